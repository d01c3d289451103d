// Arbitrary paths and attribute values from a script: the "conflict" and
// "uninstall" values parse or are refused, and any mix of registrations and
// queries with names joined to an install folder keeps the conflict
// manager's map inside that folder, in normal form, with every object's
// parent link and working names in order.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/UninstallType.h"

namespace {

// An empty private folder that the run registers paths in; nothing is
// created on disk, and the folder goes at exit.
struct PrivateFolder {
    PrivateFolder()
    {
        char pattern[] = "/tmp/tarvolin-fuzz-conflict-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            slash = pattern;
        key = SlashesToBackslashes(slash.empty() ? "/nonexistent-fuzz-folder" : slash);
    }
    ~PrivateFolder()
    {
        if (!slash.empty())
            rmdir(slash.c_str());
    }
    std::string slash;
    std::string key;
};

const std::string& InstallFolder()
{
    static const PrivateFolder s_folder;
    return s_folder.key;
}

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

void CheckMap()
{
    const std::string& base = InstallFolder();
    for (const auto& [key, object] : ConflictManager.GetObjects()) {
        // Inside the install folder, or one of the folders on the way to it.
        const bool inside = StartsWith(key, base + "\\") || key == base;
        const bool onTheWay = StartsWith(base, key) && (key.empty() || base[key.size()] == '\\');
        if (!inside && !onTheWay)
            abort();
        if (key.find("\\\\") != std::string::npos || (!key.empty() && key.back() == '\\'))
            abort();
        if (object.key != &key || object.pass.empty())
            abort();
        if (object.parent != nullptr && !StartsWith(key, *object.parent->key + "\\"))
            abort();
        for (const ConflictManager::PassEntry& entry : object.pass) {
            if (entry.state >= ConflictManager::k_stateCount || entry.uninstallInfo == nullptr)
                abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    ConflictResolution resolution;
    ConflictResolution::Parse(resolution, input.c_str());
    uint32_t type = 0;
    UninstallInfo::SetUninstallType(type, input.c_str());
    if (type > UninstallInfo::k_recursive || resolution.m_strategy > ConflictResolution::k_overlayFolders)
        abort();

    ConflictManager.Reset();
    static const UninstallInfo s_info;
    // Passes only go up, as in the conflict pass of a script.
    uint32_t pass = 0;
    size_t start = 0;
    while (start < input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        const std::string line = input.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        const uint8_t op = static_cast<uint8_t>(line[0]);
        pass += (op >> 4) & 1;
        const std::string path = InstallFolder() + "\\" + line.substr(1);
        const ConflictResolution lineResolution((op >> 2) % 4);
        std::string working;
        bool empty = false;
        switch (op % 8) {
        case 0: ConflictManager.AddFile(pass, path, s_info, lineResolution, (op & 0x40) != 0); break;
        case 1: ConflictManager.AddFolder(pass, path, s_info, lineResolution, (op & 0x40) != 0); break;
        case 2: ConflictManager.DeleteFile(pass, path); break;
        case 3: ConflictManager.DeleteFolder(pass, path); break;
        case 4: ConflictManager.IsFolderEmpty(pass, path, empty); break;
        case 5: ConflictManager.GetWorkingPathInPass(working, pass, path); break;
        case 6: ConflictManager.GetWorkingPath(working, pass, path); break;
        default:
            ConflictManager.GetObjectTypeAfterPass(pass, path);
            ConflictManager.IsChangedInLaterPass(pass, path);
            break;
        }
        // A working path is always the folder's own or inside it.
        if (!working.empty() && !StartsWith(working, InstallFolder()))
            abort();
    }
    CheckMap();
    ConflictManager::Changes changes;
    ConflictManager.CollectChanges(changes);
    ConflictManager.Reset();
    return 0;
}
