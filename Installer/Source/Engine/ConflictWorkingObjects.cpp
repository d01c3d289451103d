// The working objects: every new file (empty, or a shortcut's link) and
// folder made under its working path before the install runs, their undo
// after a failure or a cancel, and a file dropped after its writer failed.
#include "Installer/Source/Engine/ConflictManager.h"

#include <time.h>

#include <algorithm>
#include <atomic>

#include "Installer/Source/Engine/CommitDisk.h"
#include "Installer/Source/Engine/ConflictManagerInternal.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"

using namespace ConflictInternal;

namespace {

// An empty file made at the path, never over anything that is there, and
// its identity; false when it could not be made.
bool CreateWorkingFile(const std::string& path, CommitJournal::Identity* id)
{
    if (!CommitDisk::CreateFile(path))
        return false;
    // A file's size changes while it is written: its identity is its device
    // and inode.
    if (CommitJournal::Probe(path, id))
        id->sized = false;
    return true;
}

// A shortcut's link at the path, and its identity (the link's own); false
// when it could not be made (an empty text: none could be formed).
bool CreateWorkingLink(const std::string& path, const std::string& text, CommitJournal::Identity* id)
{
    if (text.empty() || !CommitDisk::CreateLink(path, text))
        return false;
    CommitJournal::Probe(path, id);
    return true;
}

// A new folder at the path, and its identity; false when anything was there
// already.
bool CreateWorkingFolder(const std::string& path, CommitJournal::Identity* id)
{
    if (IsOccupied(path))
        return false;
    if (!CommitDisk::CreateFolder(path))
        return false;
    CommitJournal::Kind kind = CommitJournal::k_file;
    return CommitJournal::Probe(path, id, &kind) && kind == CommitJournal::k_folder;
}

} // namespace

bool ConflictManager::CreateAllObjects(ResultList& errors)
{
    m_installInProgress = true;
    const uint32_t highest = GetHighestPass();
    // What is about to be made is on record before anything is made, and
    // again with the identities of what was made.
    m_plan = CommitJournal::Plan();
    m_removalEntries.clear();
    m_plan.folder = ::InstallerState.GetString(InstallerState::k_installPath);
    // Below the install folder no link is followed, whoever planted it.
    const CommitDisk::RootScope root(m_plan.folder);
    // What earlier runs into this folder left is settled first, as the
    // start-up settles it; a journal that is left (one that could not be
    // set right, or a live run's) stops the install before anything is
    // made, with what the start-up says of it.
    if (!m_journal.IsOpen() && !m_plan.folder.empty()) {
        // The journals an earlier install of this process kept for the next
        // start are let go, to be settled here like any other.
        m_heldJournals.clear();
        bool settled = true;
        ResultList earlier = CommitJournal::SettleEarlierCommits(RetryingOperations(), m_plan.folder, &settled);
        if (!settled) {
            const size_t before = errors.size();
            for (Result& result : earlier)
                if (result.GetSeverity() > Result::MESSAGE)
                    errors.emplace_back(Result::ERROR, result.GetMessage());
            if (errors.size() == before)
                errors.emplace_back(Result::ERROR, FormatText("An earlier install into %s could not be set right.",
                                                              Slash(m_plan.folder).c_str()));
            return false;
        }
    }
    // From when on an object at a working name is this run's (birth times
    // come from a coarser clock, a little behind this one).
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    constexpr uint64_t k_clockMargin = 2000000000u; // ns
    const uint64_t nanoseconds = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    m_plan.since = nanoseconds > k_clockMargin ? nanoseconds - k_clockMargin : 1;
    // The file system that holds the install folder (or the folder above it
    // that will hold it), by a name that a later start knows again under
    // another device number.
    bool existing = false;
    if (CommitJournal::VolumeOf(m_plan.folder, &m_plan.volume, &existing))
        m_plan.volume.atFolder = existing;
    CollectWorkingObjects(m_plan.created, false);
    if (!m_plan.created.empty()) {
        Result written = m_journal.Write(m_plan);
        if (written.IsFailure()) {
            errors.push_back(std::move(written));
            return false;
        }
        m_commitState = CommitState::staged;
    }
    bool created = true;
    for (uint32_t pass = 0; pass <= highest && created; ++pass)
        created = CreateObjects(pass, errors);
    if (m_journal.IsOpen()) {
        CollectWorkingObjects(m_plan.created, true);
        // Now that the folder is made, its own file system.
        CommitJournal::Volume volume;
        if (CommitJournal::VolumeOf(m_plan.folder, &volume, &existing) && existing)
            m_plan.volume = volume;
        Result written = m_journal.Write(m_plan);
        if (written.IsFailure() && created) {
            errors.push_back(std::move(written));
            created = false;
        }
    }
    return created;
}

Result ConflictManager::RecordReplacement(uint32_t pass, const std::string& path, const std::string& replacement)
{
    static const char* const k_method = "ConflictManager::RecordReplacement";
    std::string key;
    const auto found = PrepareQueryPath(path, key) ? m_objects.find(key) : m_objects.end();
    if (pass == 0 || found == m_objects.end() || found->second.pass.size() <= pass ||
        !found->second.pass[pass].created || !LeavesFile(found->second.pass[pass].state))
        return Result(Result::ERROR, FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (%s)",
                                                     Slash(path).c_str(), k_method));
    CommitJournal::Created created;
    const CommitDisk::RootScope root(m_plan.folder);
    if (!CommitJournal::Probe(replacement, &created.id, &created.kind))
        return Result(Result::ERROR, FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (%s)",
                                                     Slash(replacement).c_str(), k_method));
    created.id.sized = false;
    created.path = ComposeWorkingPath(found->second, pass);
    m_plan.created.push_back(std::move(created));
    return m_journal.IsOpen() ? m_journal.Write(m_plan) : Result();
}

void ConflictManager::CollectWorkingObjects(std::vector<CommitJournal::Created>& list, bool made,
                                            std::vector<std::pair<const ConflictObject*, uint32_t>>* owners) const
{
    list.clear();
    if (owners != nullptr)
        owners->clear();
    const uint32_t highest = GetHighestPass();
    for (uint32_t pass = 1; pass <= highest; ++pass) {
        for (const auto& item : m_objects) {
            const ConflictObject& object = item.second;
            if (object.pass.size() <= pass)
                continue;
            const PassEntry& entry = object.pass[pass];
            if (made != entry.created)
                continue;
            CommitJournal::Created created;
            switch (entry.state) {
            case fileWillBeCreated:
            case fileWillBeReplacedByFile:
            case folderWillBeReplacedByFile: created.kind = CommitJournal::k_file; break;
            case fileWillBeReplacedByFolder:
            case folderWillBeCreated: created.kind = CommitJournal::k_folder; break;
            default: continue;
            }
            created.path = ComposeWorkingPath(object, pass);
            if (made)
                created.id = entry.madeAs;
            list.push_back(std::move(created));
            if (owners != nullptr)
                owners->emplace_back(&object, pass);
        }
    }
}

bool ConflictManager::CreateObjects(uint32_t pass, ResultList& errors)
{
    if (pass == 0)
        return true;
    // What the pass makes, in the map's order (a folder before what it
    // holds).
    enum class Outcome : char { untried, made, failed };
    struct Making {
        ConflictObject* object = nullptr;
        bool folder = false;
        // A shortcut's link (its text), which the install may go on without.
        const std::string* link = nullptr;
        std::string path;
        Outcome outcome = Outcome::untried;
        CommitJournal::Identity id;
    };
    std::vector<Making> items;
    for (auto& item : m_objects) {
        ConflictObject& object = item.second;
        if (object.pass.size() <= pass)
            continue;
        const PassEntry& entry = object.pass[pass];
        if (entry.created)
            continue;
        switch (entry.state) {
        case fileWillBeCreated:
        case fileWillBeReplacedByFile:
        case folderWillBeReplacedByFile:
        case fileWillBeReplacedByFolder:
        case folderWillBeCreated: {
            Making making;
            making.object = &object;
            making.folder = GetKindAfter(entry.state) == k_folder;
            if (!making.folder && entry.link)
                making.link = &entry.linkText;
            making.path = ComposeWorkingPath(object, pass);
            items.push_back(std::move(making));
            break;
        }
        default: break;
        }
    }

    // The folders first, in order. The first one that cannot be made (and
    // is not optional) ends the step: nothing after it is tried.
    size_t end = items.size();
    for (size_t i = 0; i < items.size(); ++i) {
        Making& making = items[i];
        if (!making.folder)
            continue;
        making.outcome = CreateWorkingFolder(making.path, &making.id) ? Outcome::made : Outcome::failed;
        if (making.outcome == Outcome::failed && !making.object->optional) {
            end = i;
            break;
        }
    }

    // Then the files before that. A folder takes one creation at a time, so
    // a large pass gives each worker the files of one folder at a time (the
    // runs of the order that share a folder). A file that cannot be made
    // ends the walk past it; every file before it is still tried, so the
    // error reported is the first in the order, as it would be one by one.
    // Runs are taken in ascending order: one not taken yet when a failure
    // stops the workers lies wholly after it.
    std::vector<size_t> files;
    std::vector<size_t> runs; // where each run begins in files, and files' end
    for (size_t i = 0; i < end; ++i) {
        if (items[i].folder)
            continue;
        if (files.empty() || items[i].object->parent != items[files.back()].object->parent)
            runs.push_back(files.size());
        files.push_back(i);
    }
    runs.push_back(files.size());
    std::atomic<size_t> firstFailure{end};
    ForChunks(
        runs.size() - 1, []() { return 0; },
        [&](int&, size_t first, size_t last, const std::atomic<bool>&) {
            for (size_t run = first; run < last; ++run) {
                for (size_t k = runs[run]; k < runs[run + 1]; ++k) {
                    const size_t i = files[k];
                    if (i > firstFailure.load(std::memory_order_relaxed))
                        return false;
                    Making& making = items[i];
                    const bool made = making.link != nullptr ? CreateWorkingLink(making.path, *making.link, &making.id)
                                                             : CreateWorkingFile(making.path, &making.id);
                    making.outcome = made ? Outcome::made : Outcome::failed;
                    if (making.outcome == Outcome::failed && !making.object->optional && making.link == nullptr) {
                        size_t seen = firstFailure.load(std::memory_order_relaxed);
                        while (i < seen && !firstFailure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
                        }
                        return false;
                    }
                }
            }
            return true;
        },
        1, WorkersFor(files.size()));

    // Whatever was made is marked, so that the undo removes it, also past
    // the failure; the messages are those of the order up to the failure.
    for (Making& making : items) {
        if (making.outcome != Outcome::made)
            continue;
        PassEntry& entry = making.object->pass[pass];
        entry.created = true;
        entry.madeAs = making.id;
    }
    const size_t failure = firstFailure.load();
    for (size_t i = 0; i < items.size() && i <= failure; ++i) {
        const Making& making = items[i];
        // A shortcut that could not be made is the shortcut's to tell (the
        // install's staging, or its postflighting pass).
        if (making.outcome != Outcome::failed || making.link != nullptr)
            continue;
        Result result = LowerToWarning(
            making.folder
                ? Result(Result::ERROR, FormatLocalized("{CouldntCreateFolder%s} (ConflictManager::CreateObjects)",
                                                        Slash(making.path).c_str()))
                : Result(Result::ERROR,
                         FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (ConflictManager::CreateObjects)",
                                         Slash(making.path).c_str())),
            making.object->optional);
        const bool failed = result.IsFailure();
        errors.push_back(std::move(result));
        if (failed)
            return false;
    }
    return true;
}

void ConflictManager::UncreateAllObjects(ResultList& errors)
{
    // A commit whose undo could not finish is the journal's to set right:
    // what lies where stays as it is for the next start.
    if (m_commitState == CommitState::undoIncomplete)
        return;
    const CommitDisk::RootScope root(m_plan.folder);
    for (uint32_t pass = GetHighestPass() + 1; pass-- > 0;)
        UncreateObjects(pass, errors);
    SettleJournal();
    // A journal the clean-up had to keep (something that could not be
    // removed, a link met, or what was undone not confirmed on the disk)
    // is the next start's; the person is told so. (A commit whose end was
    // not confirmed has said so already.)
    if (m_journal.IsOpen() && m_commitState != CommitState::committed && !m_toldKept) {
        m_toldKept = true;
        errors.emplace_back(Result::WARNING,
                            FormatText("What the install made could not all be removed or confirmed on the disk; it "
                                       "is recorded in %s and will be set right when the installer next starts. "
                                       "(ConflictManager::UncreateAllObjects)",
                                       m_journal.GetPath().c_str()));
    }
}

void ConflictManager::UncreateObjects(uint32_t pass, ResultList& errors)
{
    if (pass == 0)
        return;
    for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it) {
        ConflictObject& object = it->second;
        // What the commit put in place is the install now, not a leftover.
        if (object.pass.size() <= pass || object.committed)
            continue;
        PassEntry& entry = object.pass[pass];
        if (!entry.created)
            continue;
        const std::string path = ComposeWorkingPath(object, pass);
        const uint32_t kind = GetKindAfter(entry.state);
        uint64_t refusals = CommitDisk::Refusals();
        if (kind == k_file && !CommitDisk::Remove(path, false)) {
            errors.emplace_back(Result::WARNING, FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::UncreateObjects)",
                                                                 Slash(path).c_str()) +
                                                     RefusedLinkNotes(&refusals));
        } else if (kind == k_folder && !CommitDisk::Remove(path, true)) {
            errors.emplace_back(Result::WARNING,
                                FormatLocalized("{ErrorDeletingFolder%s} (ConflictManager::UncreateObjects)",
                                                Slash(path).c_str()) +
                                    RefusedLinkNotes(&refusals));
        }
        entry.created = false;
    }
}


// --- a failed output ---------------------------------------------------------------------------------------------

bool ConflictManager::DiscardCreatedFile(uint32_t pass, const std::string& path)
{
    std::string key;
    if (pass == 0 || !PrepareQueryPath(path, key))
        return false;
    const auto found = m_objects.find(key);
    if (found == m_objects.end() || found->second.pass.size() <= pass)
        return false;
    ConflictObject& object = found->second;
    PassEntry& entry = object.pass[pass];
    const uint32_t state = entry.state;
    if (state != fileWillBeCreated && state != fileWillBeReplacedByFile)
        return false;
    // The working file goes; should it stay (a removal refused), it is
    // litter under a working name, never committed.
    if (entry.created) {
        const CommitDisk::RootScope root(m_plan.folder);
        CommitDisk::Remove(ComposeWorkingPath(object, pass), false);
    }
    const PassEntry& before = object.pass[pass - 1];
    const std::string discardedName = entry.workingName;
    const std::string earlierName = before.workingName;
    const UninstallInfo* earlierInfo = before.uninstallInfo;
    entry.created = false;
    entry.state = state == fileWillBeCreated ? nothingIsHere : fileIsHere;
    entry.uninstallInfo = earlierInfo;
    entry.workingName = earlierName;
    // Later passes that carried the dropped content read the earlier one;
    // after a dropped creation they find nothing where they expected a file.
    bool nothingBefore = state == fileWillBeCreated;
    for (size_t i = static_cast<size_t>(pass) + 1; i < object.pass.size(); ++i) {
        PassEntry& later = object.pass[i];
        if (!later.created && later.workingName == discardedName)
            later.workingName = earlierName;
        if (!nothingBefore)
            continue;
        switch (later.state) {
        case fileIsHere:
            later.state = nothingIsHere;
            later.uninstallInfo = &UninstallInfo::Normal();
            continue;
        case fileWillBeReplacedByFile: later.state = fileWillBeCreated; break;
        case fileWillBeRemoved: later.state = nothingIsHere; break;
        case fileWillBeReplacedByFolder: later.state = folderWillBeCreated; break;
        default: break;
        }
        nothingBefore = false;
    }
    return true;
}

