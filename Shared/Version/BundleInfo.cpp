/*
 * Loads the information dictionary of an application bundle into a parsed property list tree and
 * reads string values from it. LoadFromBundle builds the path, reads the file into memory and
 * hands the bytes to LoadFromMemory, which parses them and keeps the root that GetString searches.
 * Both loaders drop the previous tree first, so a failed load leaves the object empty and
 * GetString then answers false.
 */
#include "Shared/Version/BundleInfo.h"

#include <cstring>
#include <vector>

#include <plist/plist.h>

#include "System/File/File.h"
#include "System/File/Path.h"

namespace Version {

namespace {

// Reads a whole file through the file stack, opened for reading only. False
// for a missing file, a folder, a file larger than limit, or a short read.
bool ReadWholeFile(const char* path, size_t limit, std::vector<char>& bytes)
{
    bytes.clear();
    Tarvolin::File::FileInfo info{};
    if (!Tarvolin::File::GetFileInfo(path, &info) || info.kind != Tarvolin::File::file)
        return false;
    if (info.size > limit)
        return false;
    Tarvolin::File::FileHandle handle = nullptr;
    if (!Tarvolin::File::Open(path, Tarvolin::File::kOpenRead | Tarvolin::File::kOpenMustExist, &handle))
        return false;
    bytes.resize(static_cast<size_t>(info.size));
    // An empty file counts as a successful read of nothing; LoadFromMemory is what turns its zero
    // size down.
    const bool read = bytes.empty() ||
                      Tarvolin::File::ReadExactly(handle, bytes.data(), static_cast<uint32_t>(bytes.size()));
    Tarvolin::File::Close(handle);
    if (!read)
        bytes.clear();
    return read;
}

} // namespace

BundleInfoDictionary::~BundleInfoDictionary() { Unload(); }

void BundleInfoDictionary::Unload()
{
    if (m_root != nullptr)
        plist_free(static_cast<plist_t>(m_root));
    m_root = nullptr;
}

bool BundleInfoDictionary::LoadFromBundle(const char* bundlePath)
{
    Unload();
    if (bundlePath == nullptr || *bundlePath == '\0')
        return false;
    // Room for one character beyond the limit plus the terminator: a join that fills the buffer
    // has kFolderPathSize + 1 characters and is refused below.
    char path[Tarvolin::File::kFolderPathSize + 2];
    Tarvolin::File::JoinPath(path, sizeof(path), bundlePath, "Contents/Info.plist");
    if (std::strlen(path) > Tarvolin::File::kFolderPathSize)
        return false;
    std::vector<char> bytes;
    if (!ReadWholeFile(path, k_maximumInfoDictionarySize, bytes))
        return false;
    return LoadFromMemory(bytes.data(), bytes.size());
}

bool BundleInfoDictionary::LoadFromMemory(const void* data, size_t size)
{
    Unload();
    if (data == nullptr || size == 0 || size > k_maximumInfoDictionarySize)
        return false;
    plist_t root = nullptr;
    plist_from_memory(static_cast<const char*>(data), static_cast<uint32_t>(size), &root);
    if (root == nullptr)
        return false;
    // The tree belongs to this object only once it is stored in m_root, so a root of another type,
    // such as an array, must be freed here.
    if (plist_get_node_type(root) != PLIST_DICT) {
        plist_free(root);
        return false;
    }
    m_root = root;
    return true;
}

bool BundleInfoDictionary::GetString(const char* key, std::string& value) const
{
    if (key == nullptr || m_root == nullptr)
        return false;
    plist_t node = plist_dict_get_item(static_cast<plist_t>(m_root), key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING)
        return false;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (text == nullptr)
        return false;
    // Cuts the value at an embedded zero byte, if the reported length contains one.
    value.assign(text, strnlen(text, static_cast<size_t>(length)));
    return true;
}

} // namespace Version
