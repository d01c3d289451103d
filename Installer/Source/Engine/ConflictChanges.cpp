// The net changes of a run: the change sets the uninstall data and the
// install log's list of changes are made from.
#include "Installer/Source/Engine/ConflictManager.h"

#include "Installer/Source/Engine/ConflictManagerInternal.h"
#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "System/ErrorState.h"

using namespace ConflictInternal;

namespace {

bool Creates(uint32_t state)
{
    switch (state) {
    case ConflictManager::fileWillBeCreated:
    case ConflictManager::fileWillBeReplacedByFile:
    case ConflictManager::fileWillBeReplacedByFolder:
    case ConflictManager::folderWillBeCreated:
    case ConflictManager::folderWillBeReplacedByFile:
        return true;
    default:
        return false;
    }
}

// Once the working objects are made: the install will not put the object in
// place. Its working object could not be made (an optional one), or the
// commit had to leave it (an optional one, with what it holds).
bool LeftOut(const ConflictManager::ConflictObject& object)
{
    if (object.keepOld && !object.committed)
        return true;
    for (size_t i = object.pass.size(); i-- > 0;) {
        if (Creates(object.pass[i].state))
            return !object.pass[i].created;
    }
    return false;
}

} // namespace

void ConflictManager::CollectChanges(Changes& changes) const
{
    for (const auto& [key, object] : m_objects) {
        // The lists say what the install puts on the disk: the uninstall
        // data must never claim a file it did not put there (an uninstaller
        // would remove a person's own file of that name).
        if (m_installInProgress && LeftOut(object))
            continue;
        int files = 0;
        int folders = 0;
        ChangeMap* last = nullptr;
        for (const PassEntry& entry : object.pass) {
            switch (entry.state) {
            case fileWillBeRemoved:
                --files;
                last = nullptr;
                break;
            case fileWillBeCreated:
                ++files;
                last = &changes.filesReplaced;
                break;
            case fileWillBeReplacedByFile:
                last = &changes.filesReplaced;
                break;
            case fileWillBeReplacedByFolder:
                ++folders;
                --files;
                last = &changes.foldersReplaced;
                break;
            case folderWillBeRemoved:
                --folders;
                last = nullptr;
                break;
            case folderWillBeCreated:
                ++folders;
                last = &changes.foldersReplaced;
                break;
            case folderWillBeReplacedByFile:
                ++files;
                --folders;
                last = &changes.filesReplaced;
                break;
            default:
                break;
            }
        }
        if (files < -1 || files > 1)
            Tarvolin::Debug::Output(FormatText("Unbalanced file count %d. path=%s\n", files, key.c_str()).c_str());
        if (folders < -1 || folders > 1)
            Tarvolin::Debug::Output(FormatText("Unbalanced folder count %d. path=%s\n", folders, key.c_str()).c_str());
        if (files + folders < -1 || files + folders > 1) {
            Tarvolin::Debug::Output(
                FormatText("Unbalanced object count %d+%d. path=%s\n", files, folders, key.c_str()).c_str());
        }
        const UninstallInfo* info = object.pass.back().uninstallInfo;
        if (files < 0)
            changes.filesRemoved.insert(key);
        else if (files > 0)
            changes.filesCreated.emplace(key, info);
        if (folders < 0)
            changes.foldersRemoved.insert(key);
        else if (folders > 0)
            changes.foldersCreated.emplace(key, info);
        if (last != nullptr && files == 0 && folders == 0)
            last->emplace(key, info);
    }
}

void ConflictManager::LogChanges() const
{
    Changes changes;
    CollectChanges(changes);
    auto log = [](const char* format, const std::string& path) {
        InstallLog.AddLine(FormatLocalized(format, Slash(path).c_str()));
    };
    for (const auto& item : changes.foldersCreated)
        log("{InstalledFolder%s}", item.first);
    for (const auto& item : changes.foldersReplaced)
        log("{InstalledFolder%s}", item.first);
    for (const auto& item : changes.filesCreated)
        log("{InstalledFile%s}", item.first);
    for (const auto& item : changes.filesReplaced)
        log("{InstalledFile%s}", item.first);
    for (const std::string& path : changes.filesRemoved)
        log("{DeletedFile%s}", path);
    for (const std::string& path : changes.foldersRemoved)
        log("{DeletedFolder%s}", path);
}
