// The information dictionary of an application bundle, read from the file
// "<bundle>/Contents/Info.plist" itself (XML or binary property list). Only
// string values of the top-level dictionary are looked at. Keys are looked up
// by name and never listed, and a string value is read within its stored
// length, so a key or value with a zero byte inside is harmless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Version {

// The largest information dictionary read, in bytes; a larger file counts
// as unreadable.
constexpr size_t k_maximumInfoDictionarySize = 16 * 1024 * 1024;

class BundleInfoDictionary {
public:
    BundleInfoDictionary() = default;
    BundleInfoDictionary(const BundleInfoDictionary&) = delete;
    BundleInfoDictionary& operator=(const BundleInfoDictionary&) = delete;
    ~BundleInfoDictionary();

    // Reads "<bundlePath>/Contents/Info.plist" through the file stack. A
    // missing, oversized or unreadable file, or one whose top level is not
    // a dictionary, gives false and an empty dictionary.
    bool LoadFromBundle(const char* bundlePath);
    // The same from bytes already in memory.
    bool LoadFromMemory(const void* data, size_t size);

    // True and value set when the dictionary has key with a string value
    // (cut at a zero byte inside it).
    bool GetString(const char* key, std::string& value) const;
    bool IsLoaded() const { return m_root != nullptr; }

private:
    void Unload();

    void* m_root = nullptr;  // the parsed property list
};

} // namespace Version
