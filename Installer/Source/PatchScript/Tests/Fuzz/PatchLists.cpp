// The patch lists' readers over arbitrary texts: the input is split at the
// byte 0x1E into patch.lst, an edition list, revert.lst, hdfiles.lst and
// optional.lst, read in that order into shared maps (no archive is open, so
// every entry size is 0). Whatever the texts, every record key, container
// folder and hard-disk path that made it into the maps passes the path
// check, and the path check never lets through an absolute path, an empty
// or ".." component or a control byte; a refusal is an ERROR naming the path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Installer/Source/PatchScript/PatchLists.h"

namespace {

// The structural rules, written apart from the reader's own check.
bool LooksUsable(std::string_view path)
{
    if (path.empty() || path[0] == '\\' || path[0] == '/')
        return false;
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F)
            return false;
    std::string component;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\' || path[i] == '/') {
            if (component.empty() || component == "..")
                return false;
            component.clear();
        } else {
            component += path[i];
        }
    }
    return true;
}

void Check(std::string_view path)
{
    if (CheckListPath(path) != nullptr || !LooksUsable(path))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1u << 20)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lists;
    size_t start = 0;
    while (lists.size() < 4) {
        const size_t end = input.find('\x1E', start);
        if (end == std::string::npos)
            break;
        lists.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    lists.push_back(input.substr(start));
    lists.resize(5);

    // The path check alone, on the whole input.
    if (CheckListPath(input) == nullptr && !LooksUsable(input))
        std::abort();

    PatchRecordMap records;
    HardDiskFileMap hardDisk;
    UninstallerFiles uninstaller;
    const ArchiveSlot slot{0};
    const auto size32 = [](const std::string& text) { return static_cast<uint32_t>(text.size()); };
    Result result = ParsePatchList(lists[0].data(), size32(lists[0]), "fuzz", records, &slot);
    if (!result.IsFailure()) {
        result.Merge(ParseEditionList(lists[1].data(), size32(lists[1]), records));
        result.Merge(ParseRevertList(lists[2].data(), size32(lists[2]), records));
        result.Merge(ParseHardDiskFileList(lists[3].data(), size32(lists[3]), "fuzz", records, hardDisk,
                                           uninstaller));
    }
    if (!result.IsFailure())
        result.Merge(ParseOptionalList(lists[4].data(), size32(lists[4]), records));
    if (result.IsFailure() && result.GetMessage().rfind("Refused path \"", 0) != 0)
        std::abort();
    if (!result.IsFailure() && !result.IsSuccess())
        std::abort();

    const std::string* previousKey = nullptr;
    for (const auto& [key, record] : records) {
        Check(key);
        if (!record.folder.empty()) {
            if (record.folder.back() != '\\')
                std::abort();
            Check(std::string_view(record.folder).substr(0, record.folder.size() - 1));
        }
        if ((record.isUninstallerFile || record.isOptional) && !record.isHardDiskFile)
            std::abort();
        if (record.isResolved != record.isDeletion || record.isMigration)
            std::abort();
        if (!record.isDeletion && record.patchArchive != &slot)
            std::abort();
        if (previousKey != nullptr && PathLess()(key, *previousKey))
            std::abort();
        previousKey = &key;
    }
    for (const auto& [path, entry] : hardDisk)
        Check(path);
    return 0;
}
