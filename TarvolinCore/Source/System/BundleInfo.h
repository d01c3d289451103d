// The information dictionary of an application bundle, read from the file
// "<bundle>/Contents/Info.plist" itself (XML or binary property list). Only
// string values of the top-level dictionary are looked at. Keys are looked up
// by name and never listed, and a string value is read within its stored
// length, so a key or value with a zero byte inside is harmless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tarvolin {

// The largest information dictionary read, in bytes; a larger file counts
// as unreadable.
constexpr size_t k_maximumInfoDictionarySize = 16 * 1024 * 1024;

// The deepest nesting of containers (XML: of elements) accepted in an
// information dictionary; a deeper one counts as unreadable. The property
// list parser works by recursion, so a deep enough file would otherwise run
// the thread out of stack. Real dictionaries nest a handful of levels.
constexpr uint32_t k_maximumInfoDictionaryDepth = 128;

// The most values a binary information dictionary may expand to. A binary
// property list may name one object from many places, and the parser makes
// a copy for each, so a file of a few hundred bytes could otherwise expand
// to more values than memory holds. Real dictionaries hold a few hundred.
constexpr uint64_t k_maximumInfoDictionaryValues = 256 * 1024;

class BundleInfoDictionary {
public:
    BundleInfoDictionary() = default;
    BundleInfoDictionary(const BundleInfoDictionary&) = delete;
    BundleInfoDictionary& operator=(const BundleInfoDictionary&) = delete;
    ~BundleInfoDictionary();

    // Reads "<bundlePath>/Contents/Info.plist" through the file stack. A
    // missing, oversized or unreadable file, one that is not a regular file
    // (never opened in a way that could wait on it), or one whose top level
    // is not a dictionary, gives false and an empty dictionary.
    bool LoadFromBundle(const char* bundlePath);
    // The same from bytes already in memory. The nesting depth and, for a
    // binary list, the number of values it expands to are checked
    // (k_maximumInfoDictionaryDepth, k_maximumInfoDictionaryValues) before
    // the bytes are parsed; a list beyond them, or whose structure cannot be
    // walked, gives false.
    bool LoadFromMemory(const void* data, size_t size);

    // True and value set when the dictionary has key with a string value
    // (cut at a zero byte inside it).
    bool GetString(const char* key, std::string& value) const;
    bool IsLoaded() const { return m_root != nullptr; }

private:
    void Unload();

    void* m_root = nullptr;  // the parsed property list
};

} // namespace Tarvolin
