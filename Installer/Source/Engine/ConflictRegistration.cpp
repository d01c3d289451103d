// The conflict pass: files and folders registered pass by pass, the
// transitions of their states, the conflict rules applied to what is on
// disk, and a folder's contents brought into the map.
#include "Installer/Source/Engine/ConflictManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "Installer/Source/Engine/ConflictManagerInternal.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "System/Assert.h"
#include "System/File/File.h"

using namespace ConflictInternal;

// --- registration ------------------------------------------------------------------------------------

Result ConflictManager::CreateFoldersForPath(uint32_t pass, const std::string& folderKey,
                                             const UninstallInfo& info, ConflictObject** folderObject,
                                             bool namedFolder)
{
    static const char* const k_method = "ConflictManager::CreateFoldersForPath";
    ConflictObject& target = GetObject(pass, folderKey);
    if (folderObject != nullptr)
        *folderObject = &target;
    // The chain starts at the target and climbs through parent, so the loop below runs it
    // backwards: for \a\b it holds b, a, root, and the root is settled first, b last. A component
    // is thus looked at only once all the folders that hold it have been accepted.
    std::vector<ConflictObject*> chain;
    for (ConflictObject* o = &target; o != nullptr; o = o->parent)
        chain.push_back(o);
    for (size_t i = chain.size(); i-- > 0;) {
        ConflictObject& component = *chain[i];
        // The entry of this pass is indexed a few lines down, so each component's pass list has to
        // reach that far first, parents included.
        ExtendPasses(component, pass);
        const Result unambiguous = CheckUnambiguous(component, k_method);
        if (unambiguous.IsFailure())
            return unambiguous;
        PassEntry& entry = component.pass[pass];
        // Only a folder the caller named itself is the path proper. AddFolder passes true; AddFile
        // passes false, because its target here is merely the folder around the file.
        const bool isPath = &component == &target && namedFolder;
        // Recursive uninstall information goes to the named folder alone, other types also to the
        // parents made on the way. AddFolder for \a\b with both folders new: a recursive info is
        // set on b only, any other type on a and b.
        const bool takesInfo = isPath || info.m_type != UninstallInfo::k_recursive;
        const std::string slash = Slash(*component.key);
        switch (entry.state) {
        case nothingIsHere:
        case fileWillBeRemoved: {
            const Result free = CheckFinalNameFree(component, k_method);
            if (free.IsFailure())
                return free;
            // The entry keeps the address of info, not a copy, so the caller's object has to
            // outlive the entry's use of it.
            if (takesInfo)
                entry.uninstallInfo = &info;
            entry.state = entry.state == nothingIsHere ? folderWillBeCreated : fileWillBeReplacedByFolder;
            AssignWorkingName(component, pass);
            break;
        }
        // A folder marked for removal earlier in this pass is kept after all. Only this
        // component's entry changes: contents marked for removal stay marked, so the folder ends
        // up holding just what is registered from now on and what was never marked.
        case folderWillBeRemoved:
            if (takesInfo)
                entry.uninstallInfo = &info;
            entry.state = folderIsHere;
            break;
        // This pass already puts a file at the path, and one pass can't leave both a file and a
        // folder there.
        case fileWillBeCreated:
        case fileWillBeReplacedByFile:
        case folderWillBeReplacedByFile:
            return Result(Result::ERROR,
                          FormatLocalized("{CouldntCreateFolder%s} {ContactTechSupport} "
                                          "(ConflictManager::CreateFoldersForPath/overlapping)",
                                          slash.c_str()));
        // A file on disk is never displaced silently. It has to be deleted in the same pass first:
        // DeleteFile turns fileIsHere into fileWillBeRemoved, which the first case then accepts as
        // fileWillBeReplacedByFolder.
        case fileIsHere:
            return Result(Result::ERROR,
                          FormatLocalized("{CouldntCreateFolder%s} ", slash.c_str()) +
                              FormatLocalized("{File%sAlreadyExists} (ConflictManager::CreateFoldersForPath)",
                                              FileNameOf(*component.key).c_str()));
        // The pass already leaves a folder here, so registering it again changes nothing and the
        // uninstall information set first stays in place.
        case fileWillBeReplacedByFolder:
        case folderWillBeCreated:
        case folderIsHere:
            break;
        default:
            TARVOLIN_ASSERT(!"missing case");
            break;
        }
    }
    return Result();
}

// The key of a path to register for making: prepared, with no control
// character in a name still to be made and no link on the way.
Result ConflictManager::PrepareNewPath(const std::string& path, bool stripTrailing, const char* method,
                                       std::string& key)
{
    // The key has to exist before the two checks that read it. The first failure ends the
    // sequence; what earlier steps reported without failing travels on in merged.
    Result merged = PreparePath(path, stripTrailing, method, key);
    if (merged.IsFailure())
        return merged;
    merged.Merge(CheckNoControlCharacterToMake(key, method));
    if (merged.IsFailure())
        return merged;
    merged.Merge(CheckNoLinkOnTheWay(key, method));
    return merged;
}

// Registers a file to be written in the given pass. The parent folders are registered first, then
// the path length, a folder in the way and the final name are checked, and only after that does
// the switch move the file's own state. Results that are not failures are gathered in merged and
// returned with the success.
Result ConflictManager::AddFile(uint32_t pass, const std::string& path, const UninstallInfo& info,
                                const ConflictResolution& resolution, bool optional)
{
    static const char* const k_method = "ConflictManager::AddFile";
    TARVOLIN_ASSERT(!m_installInProgress);
    // Pass 0 stands for what is on disk, as FindObjectsRecursive reads it, so changes can be
    // registered from pass 1 on.
    if (pass == 0)
        return PassZeroError(k_method);
    std::string key;
    Result merged = PrepareNewPath(path, false, k_method, key);
    if (merged.IsFailure())
        return merged;
    // The parents come before the file because the length check below composes the working path of
    // object.parent, and a folder new in this pass gets its working name only here.
    merged.Merge(CreateFoldersForPath(pass, ParentKeyOf(key), info, nullptr, false));
    if (merged.IsFailure())
        return merged;

    ConflictObject& object = GetObject(pass, key);
    // One registration that is not optional is enough to make the object required; a later
    // optional one doesn't undo that, since nothing here sets the mark again.
    if (!optional)
        ClearOptional(object);
    const Result unambiguous = CheckUnambiguous(object, k_method);
    if (unambiguous.IsFailure())
        return merged.Merge(unambiguous);

    PassEntry& entry = object.pass[pass];
    const uint32_t state = entry.state;
    // In these three states the pass leaves a folder at the path. folderWillBeRemoved is not among
    // them: such a folder makes room, and the switch below turns it into
    // folderWillBeReplacedByFile.
    const bool refused =
        state == fileWillBeReplacedByFolder || state == folderWillBeCreated || state == folderIsHere;
    // The length that counts is that of the path the file is written at,
    // working name included.
    std::string name;
    size_t length = 0;
    if (refused) {
        length = ComposeWorkingPath(object, pass).size();
    } else {
        // The name is chosen now so that its length can be judged, but it is handed to
        // TakeWorkingName only after the state has changed. A refusal in between therefore leaves
        // without taking it.
        name = ChooseWorkingName(object, pass);
        // The added 1 is the separator: a parent working path of 20 characters and a name of 8
        // give 20 + 1 + 8 = 29. An object without a parent counts its name alone.
        length = (object.parent != nullptr ? ComposeWorkingPath(*object.parent, pass).size() + 1 : 0) + name.size();
    }
    if (length > k_maximumPathLength)
        return merged.Merge(Result(Result::ERROR, FormatLocalized("{PathTooLong}")));

    // This comes after the length check, so a path that is both too long and taken by a folder is
    // reported as too long.
    if (refused) {
        return merged.Merge(Result(Result::ERROR,
                                   FormatLocalized("{CouldntCreateFile%s} ", Slash(key).c_str()) +
                                       FormatLocalized("{Folder%sAlreadyExists} (ConflictManager::AddFile)",
                                                       FileNameOf(key).c_str())));
    }
    const Result free = CheckFinalNameFree(object, k_method);
    if (free.IsFailure())
        return merged.Merge(free);

    // The pass being registered has to be the newest one the object knows, so registrations for
    // one path go in ascending pass order. For pass 2 the list must hold exactly three entries, 0
    // to 2.
    TARVOLIN_ASSERT(pass == (object.pass.size() - 1));
    switch (state) {
    case nothingIsHere:
        entry.state = fileWillBeCreated;
        entry.uninstallInfo = &info;
        break;
    // The file was given up earlier in this pass, so the new one takes its place without asking
    // the resolution; only fileIsHere below does that.
    case fileWillBeRemoved:
        entry.state = fileWillBeReplacedByFile;
        entry.uninstallInfo = &info;
        break;
    // A second registration in the same pass keeps the state and the first uninstall information.
    // The lines after the switch still run, so a link mark set in between is dropped.
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case folderWillBeReplacedByFile:
        break;
    // A file nobody has spoken for in this pass is about to be overwritten. The resolution decides
    // what is reported about it, and it is told whether the file is read-only.
    case fileIsHere:
        entry.state = fileWillBeReplacedByFile;
        entry.uninstallInfo = &info;
        merged.Merge(ConflictResolution::ReplaceFile(resolution, *object.key, object.readOnly));
        break;
    case folderWillBeRemoved:
        entry.state = folderWillBeReplacedByFile;
        entry.uninstallInfo = &info;
        break;
    default:
        TARVOLIN_ASSERT(!"missing case");
        break;
    }
    // Whatever registers the file last writes it: a shortcut marks it again
    // (MakeAsLink) after its registration.
    entry.link = false;
    entry.linkText.clear();
    TakeWorkingName(object, pass, name);
    return merged;
}

// Only the returned result passes through LowerToWarning. What AddFile registered or refused stays
// as it is, so a lowered result doesn't mean that the file will be written.
Result ConflictManager::AddFileOrWarn(uint32_t pass, const std::string& path, const UninstallInfo& info,
                                      const ConflictResolution& resolution, bool optional)
{
    return LowerToWarning(AddFile(pass, path, info, resolution, optional), optional);
}

// Registers a folder, and all folders above it, to exist after the given pass. If one was already
// going to be there, the resolution then decides what happens to its contents.
Result ConflictManager::AddFolder(uint32_t pass, const std::string& path, const UninstallInfo& info,
                                  const ConflictResolution& resolution, bool optional)
{
    static const char* const k_method = "ConflictManager::AddFolder";
    TARVOLIN_ASSERT(!m_installInProgress);
    if (pass == 0)
        return PassZeroError(k_method);
    std::string key;
    Result merged = PrepareNewPath(path, true, k_method, key);
    if (merged.IsFailure())
        return merged;
    // This has to be asked before CreateFoldersForPath, which leaves a folder at the path whenever
    // it succeeds. Asked afterwards, a brand-new folder would look like one already present and
    // the resolution would be applied to it. A folder marked for removal in this pass counts as
    // absent here and skips the resolution too.
    const uint32_t kindAfter = GetObjectTypeAfterPass(pass, key);
    ConflictObject* object = nullptr;
    merged.Merge(CreateFoldersForPath(pass, key, info, &object, true));
    if (merged.IsFailure())
        return merged;
    if (!optional)
        ClearOptional(*object);
    // Unlike in AddFile, the length is measured after the registration, because the working names
    // of new folders are assigned during it.
    if (ComposeWorkingPath(*object, pass).size() > k_maximumPathLength)
        return merged.Merge(Result(Result::ERROR, FormatLocalized("{PathTooLong}")));
    // With k_replace the contents are marked for removal while the folder itself keeps the state
    // it has; k_overlayFolders leaves the contents alone.
    if (kindAfter == k_folder)
        merged.Merge(ResolveConflictsAgainstFolderContents(pass, *object->key, resolution, true));
    return merged;
}

Result ConflictManager::AddFolderOrWarn(uint32_t pass, const std::string& path, const UninstallInfo& info,
                                        const ConflictResolution& resolution, bool optional)
{
    return LowerToWarning(AddFolder(pass, path, info, resolution, optional), optional);
}

// The steps DeleteFile and DeleteFolder share before they look at the state. The folder flag also
// decides whether trailing separators are stripped. Control characters are not checked as they are
// for a new path, since no name is made here. The object is set before the last two checks, so
// callers use it only when the result is no failure.
Result ConflictManager::PrepareDeletion(uint32_t pass, const std::string& path, bool folder, const char* method,
                                        ConflictObject*& object)
{
    TARVOLIN_ASSERT(!m_installInProgress);
    if (pass == 0)
        return PassZeroError(method);
    std::string key;
    Result prepared = PreparePath(path, folder, method, key);
    if (prepared.IsFailure())
        return prepared;
    prepared = CheckNoLinkOnTheWay(key, method);
    if (prepared.IsFailure())
        return prepared;
    object = &GetObject(pass, key);
    // A read-only object is refused here, before its state is looked at, so both deletions fail
    // the same way and leave the entry unmarked.
    if (object->readOnly)
        return Result(Result::ERROR,
                      FormatLocalized("{File%sIsReadOnly} (%s)", Slash(*object->key).c_str(), method));
    return CheckUnambiguous(*object, method);
}

// Marks a file for removal in the given pass. Of all the states only fileIsHere changes; the
// others are answered by how far the request contradicts what the pass already leaves at the path.
Result ConflictManager::DeleteFile(uint32_t pass, const std::string& path)
{
    ConflictObject* found = nullptr;
    const Result prepared = PrepareDeletion(pass, path, false, "ConflictManager::DeleteFile", found);
    if (prepared.IsFailure())
        return prepared;
    ConflictObject& object = *found;
    const std::string slash = Slash(*object.key);
    PassEntry& entry = object.pass[pass];
    switch (entry.state) {
    // No file is there to delete, and the pass leaves nothing at the path anyway, so the wish is
    // already met and a warning is enough.
    case nothingIsHere:
    case folderWillBeRemoved:
        return Result(Result::WARNING,
                      FormatLocalized("{RequiredFile%sMissing} (ConflictManager::DeleteFile/missing)", slash.c_str()));
    // Deleting the same file twice in one pass is accepted quietly.
    case fileWillBeRemoved:
        return Result();
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case folderWillBeReplacedByFile:
        return Result(Result::ERROR,
                      FormatLocalized("File \"%s\" is being created and deleted in the same pass. "
                                      "{ContactTechSupport} (ConflictManager::DeleteFile)",
                                      slash.c_str()));
    // Here the pass leaves a folder at the path. That is an error and not a warning, because
    // something of another kind stands where the file was expected.
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:
    case folderIsHere:
        return Result(Result::ERROR,
                      FormatLocalized("{RequiredFile%sMissing} (ConflictManager::DeleteFile/folder)", slash.c_str()));
    case fileIsHere:
        entry.state = fileWillBeRemoved;
        return Result();
    default:
        TARVOLIN_ASSERT(!"missing case");
        return Result();
    }
}

// Marks a folder and everything known below it for removal in the given pass. The state is checked
// first, then the contents, and the folder's own mark is set last.
Result ConflictManager::DeleteFolder(uint32_t pass, const std::string& path)
{
    ConflictObject* found = nullptr;
    const Result prepared = PrepareDeletion(pass, path, true, "ConflictManager::DeleteFolder", found);
    if (prepared.IsFailure())
        return prepared;
    ConflictObject& object = *found;
    const std::string slash = Slash(*object.key);
    PassEntry& entry = object.pass[pass];
    switch (entry.state) {
    case nothingIsHere:
    case fileWillBeRemoved:
        return Result(Result::WARNING,
                      FormatLocalized("{RequiredFolder%sMissing} {ContactTechSupport} "
                                      "(ConflictManager::DeleteFolder/missing)",
                                      slash.c_str()));
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case fileIsHere:
    case folderWillBeReplacedByFile:
        return Result(Result::ERROR,
                      FormatLocalized("{ErrorDeletingFolder%s}", slash.c_str()) +
                          FormatLocalized(" {File%sAlreadyExists} (ConflictManager::DeleteFolder/file)",
                                          FileNameOf(*object.key).c_str()));
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:
        return Result(Result::ERROR,
                      FormatLocalized("Folder \"%s\" is being created and deleted in the same pass. "
                                      "{ContactTechSupport} (ConflictManager::DeleteFolder)",
                                      slash.c_str()));
    // A folder already marked goes through the contents again instead of returning at once, unlike
    // a file deleted twice.
    case folderWillBeRemoved:
    case folderIsHere:
        break;
    default:
        TARVOLIN_ASSERT(!"missing case");
        return Result();
    }
    // A file system root is never emptied.
    if (object.parent == nullptr) {
        return Result(Result::ERROR,
                      FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::DeleteFolder/root)",
                                      slash.c_str()));
    }
    // The contents are checked before anything is marked, so a refusal
    // leaves the folder and all its contents as they were.
    const std::string objectKey = *object.key;
    // The Replace resolution is used for its marking alone; with warn false its message about an
    // existing folder is left out, since here the removal is what was asked for.
    Result contents = ResolveConflictsAgainstFolderContents(pass, objectKey, ConflictResolution::Replace(), false);
    if (contents.IsFailure())
        return contents;
    // The walk may have added many objects to the map, so the folder is looked up again by the
    // copied key instead of relying on the reference taken before it.
    GetObject(pass, objectKey).pass[pass].state = folderWillBeRemoved;
    return contents;
}

// Applies the resolution to a folder that is already there, for AddFolder (warn true) and
// DeleteFolder (warn false). Only k_replace gets past the switch: it reads the contents into the
// map, refuses if the pass makes anything among them, and then marks them for removal. The
// folder's own state is left to the caller.
Result ConflictManager::ResolveConflictsAgainstFolderContents(uint32_t pass, const std::string& folderKey,
                                                              const ConflictResolution& resolution, bool warn)
{
    ConflictObject& folder = GetObject(pass, folderKey);
    const std::string slash = Slash(*folder.key);
    // This tells a folder that was there before the pass from one the pass makes itself.
    // Registering a new folder twice in one pass thus brings neither the warning nor the
    // already-installed error.
    const bool wasFolder = GetKindBefore(folder.pass[pass].state) == k_folder;
    switch (resolution.m_strategy) {
    case ConflictResolution::k_warn:
        if (!wasFolder)
            return Result();
        return Result(Result::WARNING, !resolution.m_message.empty()
                                           ? resolution.m_message
                                           : FormatLocalized("{Folder%sAlreadyExists}", slash.c_str()));
    case ConflictResolution::k_alreadyInstalled:
        if (!wasFolder)
            return Result();
        return Result(Result::ERROR, resolution.GetAlreadyInstalledText());
    // The new contents simply join the old ones, so there is nothing to mark and nothing to
    // report.
    case ConflictResolution::k_overlayFolders:
        return Result();
    case ConflictResolution::k_replace:
        break;
    default:
        return Result();
    }

    // A file system root is never emptied.
    if (folder.parent == nullptr) {
        return Result(Result::ERROR,
                      FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                      "(ConflictManager::ResolveConflictsAgainstFolderContents/root)",
                                      slash.c_str()));
    }
    const std::string key = *folder.key;
    // The loops below see only objects in the map. Without this walk, files on disk that no one
    // registered would be missed and left behind in a folder marked for removal.
    Result found = FindObjectsRecursive(pass, key, k_folderDepth);
    if (found.IsFailure())
        return found;

    // Counts what this call newly marks, so the text about erased contents appears only when
    // something is really affected: two files and one subfolder give 3, an empty folder 0.
    uint32_t count = 0;
    ConflictObject& walked = GetObject(pass, key);
    // A link is removed as it is: nothing below it is ever marked.
    if (!walked.link) {
        const std::string prefix = key + "\\";
        const auto first = m_objects.lower_bound(prefix);
        // The climb starts at the parent, so a link inside the folder is itself marked while
        // anything registered below that link is passed over. It ends at the walked folder.
        auto belowLink = [&walked](const ConflictObject& object) {
            for (const ConflictObject* o = object.parent; o != nullptr && o != &walked; o = o->parent) {
                if (o->link)
                    return true;
            }
            return false;
        };
        // Every refusal first, so that an ERROR leaves all contents unmarked.
        for (auto it = first; it != m_objects.end() && IsInside(it->first, prefix); ++it) {
            ConflictObject& object = it->second;
            if (belowLink(object))
                continue;
            // The second loop indexes the entry of this pass without extending again; it relies on
            // this one having visited the same objects, with the same ones passed over.
            ExtendPasses(object, pass);
            switch (object.pass[pass].state) {
            // Something registered for making in this pass lies in a folder to be emptied in the
            // same pass. For example, AddFile for \a\x followed by DeleteFolder for \a ends here,
            // with x in fileWillBeCreated.
            case fileWillBeCreated:
            case fileWillBeReplacedByFile:
            case folderWillBeReplacedByFile:
                return Result(Result::ERROR,
                              FormatLocalized("File \"%s\" is being created and deleted in the same pass. "
                                              "{ContactTechSupport} "
                                              "(ConflictManager::ResolveConflictsAgainstFolderContents)",
                                              Slash(it->first).c_str()));
            case fileWillBeReplacedByFolder:
            case folderWillBeCreated:
                return Result(Result::ERROR,
                              FormatLocalized("Folder \"%s\" is being created and deleted in the same pass. "
                                              "{ContactTechSupport} "
                                              "(ConflictManager::ResolveConflictsAgainstFolderContents)",
                                              Slash(it->first).c_str()));
            default:
                break;
            }
        }
        // Nothing can refuse any more. Only objects still in place change; those already marked
        // for removal are neither touched nor counted.
        for (auto it = first; it != m_objects.end() && IsInside(it->first, prefix); ++it) {
            ConflictObject& object = it->second;
            if (belowLink(object))
                continue;
            PassEntry& entry = object.pass[pass];
            if (entry.state == fileIsHere) {
                entry.state = fileWillBeRemoved;
                ++count;
            } else if (entry.state == folderIsHere) {
                entry.state = folderWillBeRemoved;
                ++count;
            }
        }
    }
    // DeleteFolder ends here, with only what the walk itself had to report.
    if (!warn)
        return found;
    // A message of the resolution's own replaces the standard text, but the sentence about erased
    // contents is added to either one.
    std::string text = !resolution.m_message.empty() ? resolution.m_message
                                                     : FormatLocalized("{Folder%sAlreadyExists}", slash.c_str());
    if (count > 0)
        text += FormatLocalized(" {FolderContentsWillBeErased}");
    return found.Merge(Result(Result::WARNING, text));
}

// The trial opens of a tree's regular files, made ahead of the walk that
// enters the tree into the map, on a few threads: each folder is listed as
// the walk lists it (opened by its path without following a link at its
// end), each regular file in it is opened for writing once relative to the
// open folder, and the folders in it are listed in turn, as deep as the
// walk goes. The walk takes the answers by folder key and name and tries
// itself whatever it finds no answer for (a name that came meanwhile, a
// folder the map spells differently). The threads start once the tree
// proves large; the calling thread works too.
class ConflictManager::TrialOpens {
public:
    using Answers = std::unordered_map<std::string, bool>; // name: can be written

    // The tree below the folder, the folder's listing at the given depth
    // (as the walk counts it: no listing at 0).
    TrialOpens(const std::string& key, int32_t depth)
    {
        // With a depth of 0 the queue stays empty and Work returns at once, so no folder gets any
        // answers.
        if (depth > 0)
            m_queue.push_back({key, depth});
        // The constructor does the whole job: when it returns, every queued folder has been dealt
        // with and every thread joined. That is why Find can read the answers without the lock.
        Work(true);
        for (std::thread& thread : m_threads)
            thread.join();
    }
    TrialOpens(const TrialOpens&) = delete;
    TrialOpens& operator=(const TrialOpens&) = delete;

    // The answers for the files of the folder; null when it was not listed.
    const Answers* Find(const std::string& folderKey) const
    {
        const auto found = m_answers.find(folderKey);
        return found == m_answers.end() ? nullptr : &found->second;
    }

private:
    // The depth counts the levels still allowed, this folder's own included. At 1 its files are
    // tried but its subfolders are not queued.
    struct Folder {
        std::string key;
        int32_t depth;
    };

    // Takes folders until there are none and none is being listed. The
    // calling thread starts the others once it has met enough entries.
    void Work(bool caller)
    {
        // The lock is held throughout except while a folder is being listed, so the disk calls of
        // several workers overlap but the shared fields change one worker at a time.
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            // An empty queue alone doesn't mean the end: a worker still listing may add folders.
            // Only an empty queue with no one busy lets a worker leave.
            m_ready.wait(lock, [this] { return !m_queue.empty() || m_busy == 0; });
            if (m_queue.empty())
                break;
            Folder folder = std::move(m_queue.back());
            m_queue.pop_back();
            // Raised before the lock is released. Otherwise another worker could find the queue
            // empty and nobody busy, and leave while this folder's subfolders are still to come.
            ++m_busy;
            lock.unlock();
            Answers answers;
            std::vector<Folder> inside;
            List(folder, answers, inside);
            lock.lock();
            m_met += answers.size() + inside.size();
            // A folder that couldn't be opened gets an entry too, with no answers in it, and its
            // files are then left to the walk. The key is moved out here, which is fine because
            // the subfolders carry their own full keys.
            m_answers.emplace(std::move(folder.key), std::move(answers));
            // The first folder of the walk's order is taken next.
            for (size_t i = inside.size(); i-- > 0;)
                m_queue.push_back(std::move(inside[i]));
            // Lowered only after the subfolders are queued, under the same lock, so no waiting
            // worker can see an empty queue and a zero count while there is work left.
            --m_busy;
            // Only the calling thread starts others, and only while folders are waiting. If
            // WorkersFor still answers 1, none is started and the question comes up again after
            // the next folder, with a larger m_met. An answer of 4 starts three threads, the
            // caller being the fourth.
            if (caller && m_threads.empty() && !m_queue.empty()) {
                const unsigned workers = WorkersFor(m_met);
                for (unsigned i = 1; i < workers; ++i) {
                    try {
                        m_threads.emplace_back([this] { Work(false); });
                    } catch (const std::system_error&) {
                        break;
                    }
                }
            }
            // Wakes the waiting workers for either reason they wait: new folders in the queue, or
            // the last busy worker being done.
            m_ready.notify_all();
        }
        m_ready.notify_all();
    }

    // Works only on its arguments and the disk, never on the shared fields, so it can run without
    // the lock.
    static void List(const Folder& folder, Answers& answers, std::vector<Folder>& inside)
    {
        const int fd = open(Slash(DiskPath(folder.key)).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
        if (dir == nullptr) {
            // When fdopendir fails, the descriptor still belongs to this function. After a success
            // closedir closes it along with the listing.
            if (fd >= 0)
                close(fd);
            return;
        }
        while (const dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            unsigned char type = entry->d_type;
            // Some file systems don't give the kind in the listing, so it is asked for without
            // following a link. What is neither a regular file nor a folder stays DT_UNKNOWN and
            // gets no answer.
            if (type == DT_UNKNOWN) {
                struct stat st;
                if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
            }
            if (type == DT_REG) {
                // The open neither creates nor truncates, so the file's contents stay as they are.
                // The name may have changed hands since the listing: O_NOFOLLOW refuses a link,
                // and O_NONBLOCK keeps a pipe without a reader from holding up the worker.
                const int file = openat(dirfd(dir), entry->d_name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
                if (file >= 0)
                    close(file);
                // Any failed open counts as not writable, whatever the reason for it.
                answers.emplace(entry->d_name, file >= 0);
            } else if (type == DT_DIR && folder.depth > 1) {
                inside.push_back({folder.key + "\\" + entry->d_name, folder.depth - 1});
            }
        }
        closedir(dir);
        // In the walk's order (the map's), so that the walk finds the folder
        // it comes to next among the first ones listed.
        std::sort(inside.begin(), inside.end(), [](const Folder& a, const Folder& b) {
            return Tarvolin::String::CompareNoCase(a.key.c_str(), b.key.c_str()) < 0;
        });
    }

    // Guards the queue, the two counts and the answers while workers run. m_threads needs no
    // guard, as only the calling thread touches it.
    std::mutex m_lock;
    std::condition_variable m_ready;
    // Used as a stack: the folder at the back is taken next, which keeps the listing close to the
    // depth-first order of the walk.
    std::vector<Folder> m_queue;
    // Folders taken from the queue whose subfolders have not been added to it yet.
    size_t m_busy = 0;
    // Files with an answer and folders queued so far, the measure of the tree's size given to
    // WorkersFor.
    size_t m_met = 0;
    std::vector<std::thread> m_threads;
    std::unordered_map<std::string, Answers> m_answers;
};

// Enters what the disk holds below a folder into the map, without marking anything for removal.
// Each folder is listed in full and checked for clashing names, then its files are entered, then
// its subfolders one by one, each followed by its own contents.
Result ConflictManager::FindObjectsRecursive(uint32_t pass, const std::string& folderKey, int32_t depth)
{
    // The depth falls by one per level and running out is an error, not a quiet stop, because an
    // unseen remainder would be missing from the map. With a depth of 2 the folder and its
    // subfolders are listed, and a folder inside one of those fails.
    if (depth <= 0) {
        return Result(Result::ERROR,
                      FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                      "(ConflictManager::FindObjectsRecursive/too deep)",
                                      Slash(folderKey).c_str()));
    }
    if (!IsAbsolutePath(folderKey)) {
        return Result(Result::ERROR,
                      FormatLocalized("{File%sNotFound} {ContactTechSupport} (IsAbsolutePath/path is not absolute)",
                                      Slash(folderKey).c_str()));
    }
    ConflictObject& folder = GetObject(0, folderKey);
    // Pass 0 tells what is on disk. A folder that only a later pass makes has no contents there to
    // find, and a link is not entered, so both count as success with nothing added.
    if (folder.pass[0].state != folderIsHere || folder.link)
        return Result();
    const std::string key = *folder.key;
    const std::string slash = Slash(key);

    // The outermost call of a walk has the tree's trial opens made ahead
    // (unless every walk stays on one thread, or the file layers' own trial
    // decides).
    std::unique_ptr<TrialOpens> ahead;
    // The nested calls find m_trialOpens already set and share the outermost call's answers.
    if (m_trialOpens == nullptr && WorkersFor(std::max<size_t>(g_parallelism.from, 1)) > 1 &&
        !Tarvolin::File::s_writeLockEnabled.load(std::memory_order_relaxed)) {
        ahead = std::make_unique<TrialOpens>(key, depth);
        m_trialOpens = ahead.get();
    }
    // Clears m_trialOpens on every way out, early returns included. It is declared after ahead and
    // so destroyed before it, which means the member never points at a destroyed object. In nested
    // calls mine is null, and the outer call's pointer stays.
    struct Done {
        const TrialOpens*& walk;
        const TrialOpens* mine;
        ~Done()
        {
            if (mine != nullptr)
                walk = nullptr;
        }
    } done{m_trialOpens, ahead.get()};
    const TrialOpens::Answers* writable = m_trialOpens != nullptr ? m_trialOpens->Find(key) : nullptr;

    // The folder is listed through a descriptor of its own (never through a
    // link): each entry's kind comes from the listing, and what a new object
    // needs to know of it is asked relative to the open folder.
    struct Entry {
        std::string name;
        DiskProbe probe;
    };
    // The whole listing is gathered before the map is touched, so that a broken listing or
    // clashing names can still be refused with none of these entries added.
    struct Collected {
        std::vector<Entry> files;
        std::vector<Entry> folders;
    } collected;
    bool listed = false;
    // If the folder has meanwhile given way to a link or a file, this open fails and the walk ends
    // in an error instead of reading somewhere else.
    const int fd = open(Slash(DiskPath(key)).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr) {
        listed = true;
        for (;;) {
            // readdir returns null both at the end and on an error and sets errno only for the
            // error. It is cleared before each call because the probe of the entry before may have
            // left a value in it.
            errno = 0;
            const dirent* entry = readdir(dir);
            if (entry == nullptr) {
                // A listing that broke off must not pass for a complete one.
                listed = errno == 0;
                break;
            }
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                continue;
            Entry item{entry->d_name, DiskProbe()};
            bool isFolder = false;
            // An entry for which the probe answers false is skipped and never reaches the map.
            if (ProbeEntry(dirfd(dir), entry, key, &item.probe, &isFolder, writable))
                (isFolder ? collected.folders : collected.files).push_back(std::move(item));
        }
        closedir(dir);
    } else if (fd >= 0) {
        close(fd);
    }
    // A folder that can't be read in full must not pass for an empty one, or its contents would go
    // unnoticed when the folder is emptied or deleted.
    if (!listed) {
        return Result(Result::ERROR,
                      FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                      "(ConflictManager::FindObjectsRecursive/no folder)",
                                      slash.c_str()));
    }
    // Files and folders in the map's order (names that differ only in
    // letter case in the order listed), so that each file's place in the
    // map is found from the one before, and two names that one object would
    // stand for lie side by side.
    const auto compare = [](const Entry& a, const Entry& b) {
        return Tarvolin::String::CompareNoCase(a.name.c_str(), b.name.c_str());
    };
    const auto before = [&compare](const Entry& a, const Entry& b) { return compare(a, b) < 0; };
    std::stable_sort(collected.files.begin(), collected.files.end(), before);
    std::stable_sort(collected.folders.begin(), collected.folders.end(), before);
    // Two such names are refused before anything in the folder is marked.
    const auto sameObject = [&slash](const Entry& first, const Entry& second) {
        return Result(Result::ERROR, FormatLocalized("Folder \"%s\" holds \"%s\" and \"%s\", names that differ only in "
                                                     "letter case. {ContactTechSupport} "
                                                     "(ConflictManager::FindObjectsRecursive/case)",
                                                     slash.c_str(), first.name.c_str(), second.name.c_str()));
    };
    // After the sort, names that compare equal are neighbours, so checking each pair is enough: a,
    // B, b fails at the second pair.
    for (const std::vector<Entry>* entries : {&collected.files, &collected.folders}) {
        for (size_t i = 1; i < entries->size(); ++i) {
            if (compare((*entries)[i - 1], (*entries)[i]) == 0)
                return sameObject((*entries)[i - 1], (*entries)[i]);
        }
    }
    // A file and a folder can clash as well. Both lists are sorted, so one pass suffices, always
    // moving on in the list with the smaller name. Files a, c against folders b, C: a is before b,
    // c is after b, then c meets C and is refused. Once one list ends, the rest of the other has
    // no partner.
    for (size_t f = 0, d = 0; f < collected.files.size() && d < collected.folders.size();) {
        const int order = compare(collected.files[f], collected.folders[d]);
        if (order == 0)
            return sameObject(collected.files[f], collected.folders[d]);
        (order < 0 ? f : d) += 1;
    }

    auto hint = m_objects.end();
    for (const Entry& entry : collected.files) {
        const ConflictObject& object = GetListedObject(pass, folder, entry.name, entry.probe, hint);
        // The listing shows a file, but the map's view of the disk says otherwise, so the two
        // can't both be relied on. Links are exempt from this check.
        if (object.pass[0].state != fileIsHere && !object.link) {
            return Result(Result::ERROR,
                          FormatLocalized("{ErrorDeletingFile%s} {ContactTechSupport} "
                                          "(ConflictManager::FindObjectsRecursive/phantom file)",
                                          Slash(*object.key).c_str()));
        }
    }
    Result merged;
    for (const Entry& entry : collected.folders) {
        // The hint starts afresh for each folder, since the recursion in between enters the
        // previous folder's contents into the map.
        hint = m_objects.end();
        const ConflictObject& object = GetListedObject(pass, folder, entry.name, entry.probe, hint);
        // Copied so that the key passed down, and used in the message, doesn't depend on the
        // object while the recursion adds to the map.
        const std::string child = *object.key;
        if (object.pass[0].state != folderIsHere) {
            return merged.Merge(Result(Result::ERROR,
                                       FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                                       "(ConflictManager::FindObjectsRecursive/phantom folder)",
                                                       Slash(child).c_str())));
        }
        merged.Merge(FindObjectsRecursive(pass, child, depth - 1));
        if (merged.IsFailure())
            return merged;
    }
    return merged;
}

// Tells whether a folder holds nothing once the given pass is done, not whether it is empty on
// disk now. Asking has a side effect: the contents on disk are entered into the map.
Result ConflictManager::IsFolderEmpty(uint32_t pass, const std::string& folder, bool& empty)
{
    TARVOLIN_ASSERT(!m_installInProgress);
    // Set before anything can fail, so after a failure it still reads true; the result has to be
    // checked first.
    empty = true;
    std::string key;
    Result result = PreparePath(folder, true, "ConflictManager::IsFolderEmpty", key);
    if (result.IsFailure())
        return result;
    result.Merge(FindObjectsRecursive(pass, key, k_folderDepth));
    if (result.IsFailure())
        return result;
    const std::string prefix = *GetObject(pass, key).key + "\\";
    for (auto it = m_objects.lower_bound(prefix); it != m_objects.end() && IsInside(it->first, prefix); ++it) {
        ExtendPasses(it->second, pass);
        // Registered objects count as well as those on disk. A folder whose only file is in
        // fileWillBeRemoved is empty, and one with nothing on disk but a file in fileWillBeCreated
        // is not.
        if (!LeavesNothing(it->second.pass[pass].state)) {
            empty = false;
            break;
        }
    }
    return result;
}

// Turns a file registered for a pass into a link with the given text. It has to follow the
// registration, because AddFile clears the mark each time. Where no such registration is found it
// does nothing and reports nothing.
void ConflictManager::MakeAsLink(uint32_t pass, const std::string& path, const std::string& text)
{
    TARVOLIN_ASSERT(!m_installInProgress);
    std::string key;
    if (pass == 0 || !PrepareQueryPath(path, key))
        return;
    const auto found = m_objects.find(key);
    // Only looks: a path unknown to the map, or one whose entries don't reach this pass, is left
    // alone instead of being added or extended.
    if (found == m_objects.end() || found->second.pass.size() <= pass)
        return;
    PassEntry& entry = found->second.pass[pass];
    // The pass has to write the file itself. One in fileIsHere stays as it is on disk, so there is
    // nothing to be made as a link.
    if (LeavesFile(entry.state) && entry.state != fileIsHere) {
        entry.link = true;
        entry.linkText = text;
    }
}

