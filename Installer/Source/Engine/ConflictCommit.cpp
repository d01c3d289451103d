// The commit: the plan of renames and removals, made durable with the
// journal before the first rename, the renames themselves (undone, last
// first, when one cannot be made), and the removal of the old contents.
#include "Installer/Source/Engine/ConflictManager.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <utility>

#include "Installer/Source/Engine/CommitDisk.h"
#include "Installer/Source/Engine/ConflictManagerInternal.h"
#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/Engine/WriteBehind.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"

using namespace ConflictInternal;

// --- commit ------------------------------------------------------------------------------------------------

// The commit's actions on disk: the bounded retries, the commit's messages
// (each followed by the links refused on its way), and the journal
// rewritten when a step is marked.
class ConflictManager::CommitActions : public CommitJournal::Actions {
public:
    CommitActions(class ConflictManager& manager, ResultList& errors)
        : m_manager(manager), m_errors(errors), m_refusals(CommitDisk::Refusals())
    {
    }

    bool Move(const std::string& from, const std::string& to) override { return m_manager.MoveWithRetry(from, to); }
    bool Remove(const std::string& path) override { return m_manager.DeleteWithRetry(path); }
    void ForwardFailed(size_t step, const std::string& from, const std::string& to) override
    {
        const CommitJournal::Step& planned = m_manager.m_plan.steps[step];
        const char* format = from == planned.final ? "{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/3)"
                             : planned.trash.empty()
                                 ? "{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/1)"
                                 : "{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/2)";
        m_failure = Result(Result::ERROR, FormatLocalized(format, Slash(from).c_str(), Slash(to).c_str()) +
                                              RefusedLinkNotes(&m_refusals));
    }
    bool Skipped(size_t) override
    {
        // An optional object is left without a message.
        m_refusals = CommitDisk::Refusals();
        // Every object the commit leaves keeps its old content.
        for (size_t i = 0; i < m_manager.m_plan.steps.size(); ++i) {
            if (m_manager.m_plan.steps[i].skipped)
                m_manager.m_stepObjects[i]->keepOld = true;
        }
        Result written = m_manager.m_journal.Write(m_manager.m_plan);
        if (written.IsFailure()) {
            m_failure = std::move(written);
            return false;
        }
        return true;
    }
    void BackFailed(size_t step, const std::string& from, const std::string& to) override
    {
        if (from == m_manager.m_plan.steps[step].trash)
            m_manager.m_keptTrashPaths.push_back(from);
        m_errors.emplace_back(Result::WARNING, FormatLocalized("{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/rollback)",
                                                               Slash(from).c_str(), Slash(to).c_str()) +
                                                   RefusedLinkNotes(&m_refusals));
    }

    Result m_failure;

private:
    class ConflictManager& m_manager;
    ResultList& m_errors;
    uint64_t m_refusals; // the refusals counted when the messages last named theirs
};

namespace {

// Descriptors (O_PATH) of the folders that hold the objects a removal walk
// meets, as one chain from the file system's root: each folder is opened
// relative to its parent and never through a link, except one outside the
// install folder that was a link when it was first met (its path led
// through it then too); below the install folder a link is refused
// (CommitDisk::OpenFolderAt). So what a walk removes is in the folder the
// walk saw, even when a folder of the tree was replaced by a link
// meanwhile. The chain keeps only the folders above the current one;
// folders of the walk's earlier objects are closed as it moves on.
class FolderChain {
public:
    explicit FolderChain(uint32_t pass) : m_pass(pass) {}
    ~FolderChain()
    {
        for (const Link& link : m_links)
            CommitDisk::CloseFolder(link.fd);
    }
    FolderChain(const FolderChain&) = delete;
    FolderChain& operator=(const FolderChain&) = delete;

    // The descriptor of the folder; -1 when it cannot be opened as one (it
    // is gone, or is a link now where a folder was).
    int Open(const ConflictObject* folder)
    {
        // Most often the folder of the object before.
        if (!m_links.empty() && m_links.back().folder == folder)
            return m_links.back().fd;
        std::vector<const ConflictObject*>& path = m_path;
        path.clear();
        for (const ConflictObject* o = folder; o != nullptr; o = o->parent)
            path.push_back(o);
        // Keep the longest part of the chain that leads to the folder.
        size_t kept = 0;
        while (kept < m_links.size() && kept < path.size() && m_links[kept].folder == path[path.size() - 1 - kept])
            ++kept;
        while (m_links.size() > kept) {
            CommitDisk::CloseFolder(m_links.back().fd);
            m_links.pop_back();
        }
        for (size_t i = path.size() - kept; i-- > 0;) {
            const ConflictObject* o = path[i];
            std::string shown;
            int fd;
            if (m_links.empty()) {
                shown = Slash(DiskPath(NameInPass(*o, m_pass)));
                fd = CommitDisk::OpenFolderAt(-1, std::string(), shown.c_str(), o->link);
            } else {
                const Link& parent = m_links.back();
                shown = parent.path == "/" ? "/" + NameInPass(*o, m_pass) : parent.path + "/" + NameInPass(*o, m_pass);
                fd = CommitDisk::OpenFolderAt(parent.fd, parent.path, NameInPass(*o, m_pass).c_str(), o->link);
            }
            if (fd < 0)
                return -1;
            m_links.push_back({o, fd, std::move(shown)});
        }
        return m_links.empty() ? -1 : m_links.back().fd;
    }

private:
    struct Link {
        const ConflictObject* folder;
        int fd;
        std::string path; // slash notation
    };
    uint32_t m_pass;
    std::vector<Link> m_links;
    std::vector<const ConflictObject*> m_path; // reused by Open
};

} // namespace

namespace {

// The entry replaces what was there (a file or a folder) with a new object.
bool Replaces(uint32_t state)
{
    return state == ConflictManager::fileWillBeReplacedByFile || state == ConflictManager::fileWillBeReplacedByFolder ||
           state == ConflictManager::folderWillBeReplacedByFile;
}

} // namespace

bool ConflictManager::KeepsOldContent(const ConflictObject& object, uint32_t pass)
{
    // A replacement whose new object was never made (an optional one the
    // creation step could not make) leaves the old content, and what it
    // holds, where they are: nothing takes their place.
    for (const ConflictObject* o = &object; o != nullptr; o = o->parent) {
        if (o->pass.size() > pass && Replaces(o->pass[pass].state) && !o->pass[pass].created)
            return true;
    }
    return false;
}

std::string ConflictManager::ComposeCommittedPath(const ConflictObject& object, uint32_t pass,
                                                  const std::unordered_map<const ConflictObject*, size_t>& stepOf) const
{
    bool renamed = false;
    for (const ConflictObject* o = &object; o != nullptr && !renamed && !stepOf.empty(); o = o->parent)
        renamed = stepOf.count(o) != 0;
    if (!renamed)
        return ComposeWorkingPath(object, pass);
    std::vector<std::string> names;
    for (const ConflictObject* o = &object; o != nullptr; o = o->parent) {
        std::string name = o->pass[std::min<size_t>(pass, o->pass.size() - 1)].workingName;
        const auto step = stepOf.find(o);
        if (step != stepOf.end()) {
            const CommitJournal::Step& planned = m_plan.steps[step->second];
            const std::string finalName = FileNameOf(planned.final);
            if (!planned.trash.empty() && Tarvolin::String::EqualNoCase(name.c_str(), finalName.c_str()))
                name = FileNameOf(planned.trash);
            else if (Tarvolin::String::EqualNoCase(name.c_str(), FileNameOf(planned.working).c_str()))
                name = finalName;
        }
        names.push_back(std::move(name));
    }
    std::string path;
    for (size_t i = names.size(); i-- > 0;) {
        if (i + 1 != names.size())
            path += '\\';
        path += names[i];
    }
    return path;
}

void ConflictManager::PlanCommit(uint32_t highest)
{
    m_plan.steps.clear();
    m_plan.removals.clear();
    m_stepObjects.clear();
    m_removalEntries.clear();
    // Every working object made, and the renames: contents before their
    // folders, each working object to its final name.
    std::vector<std::pair<const ConflictObject*, uint32_t>> owners;
    CollectWorkingObjects(m_plan.created, true, &owners);
    // An object's step commits its last working object, the one of its
    // highest pass with one.
    std::unordered_map<const ConflictObject*, size_t> madeLast;
    for (size_t i = 0; i < owners.size(); ++i)
        madeLast[owners[i].first] = i;
    constexpr size_t k_notMade = SIZE_MAX;
    std::vector<size_t> stepMade; // each step's working object in the list, or k_notMade
    for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it) {
        ConflictObject& object = it->second;
        int64_t commitPass = -1;
        for (size_t i = 0; i < object.pass.size(); ++i) {
            if (object.pass[i].removed)
                commitPass = -1;
            if (object.pass[i].created)
                commitPass = static_cast<int64_t>(i);
        }
        if (commitPass < 0)
            continue;
        CommitJournal::Step step;
        step.working = ComposeWorkingPath(object, static_cast<uint32_t>(commitPass));
        step.final = GetParentFolderPath(step.working) + FileNameOf(it->first);
        if (Tarvolin::String::EqualNoCase(step.working.c_str(), step.final.c_str()))
            continue;
        step.optional = object.optional;
        step.kind = GetKindAfter(object.pass[static_cast<size_t>(commitPass)].state) == k_folder ? CommitJournal::k_folder
                                                                                                : CommitJournal::k_file;
        const auto made = madeLast.find(&object);
        stepMade.push_back(made != madeLast.end() && owners[made->second].second == static_cast<uint32_t>(commitPass)
                               ? made->second
                               : k_notMade);
        m_plan.steps.push_back(std::move(step));
        m_stepObjects.push_back(&object);
    }

    // What lies at each working name now (a writer may have put a new file
    // in its place; the step's new object is the same probe), and at each
    // final name (anything there, a dangling link too, is parked). The
    // probes are independent of each other: a large plan makes them on
    // several threads.
    const size_t createdCount = m_plan.created.size();
    std::vector<CommitJournal::Identity> madeNow(createdCount);
    std::vector<CommitJournal::Kind> kindNow(createdCount, CommitJournal::k_file);
    std::vector<char> foundNow(createdCount, 0);
    std::vector<char> taken(m_plan.steps.size(), 0);
    ForChunks(
        createdCount + m_plan.steps.size(), []() { return 0; },
        [&](int&, size_t first, size_t end, const std::atomic<bool>&) {
            for (size_t i = first; i < end; ++i) {
                if (i < createdCount) {
                    foundNow[i] = CommitJournal::Probe(m_plan.created[i].path, &madeNow[i], &kindNow[i]);
                    continue;
                }
                CommitJournal::Step& step = m_plan.steps[i - createdCount];
                if (stepMade[i - createdCount] == k_notMade)
                    CommitJournal::Probe(step.working, &step.fresh, &step.kind);
                taken[i - createdCount] = CommitJournal::Probe(step.final, &step.old, &step.oldKind);
            }
            return true;
        });
    for (size_t i = 0; i < createdCount; ++i) {
        CommitJournal::Created& created = m_plan.created[i];
        created.id = CommitJournal::Identity();
        if (foundNow[i]) {
            created.id = madeNow[i];
            created.id.sized = false;
        }
    }
    std::unordered_map<const ConflictObject*, size_t> stepOf;
    std::set<std::string, Tarvolin::String::LessNoCase> trashNames;
    for (size_t k = 0; k < m_plan.steps.size(); ++k) {
        CommitJournal::Step& step = m_plan.steps[k];
        const size_t made = stepMade[k];
        if (made != k_notMade && foundNow[made]) {
            step.fresh = madeNow[made];
            step.kind = kindNow[made];
        }
        if (taken[k]) {
            // Never a name on disk, nor the final name of another object,
            // nor another step's trash name.
            std::string trash = step.final + ".Trash";
            while (IsOccupied(trash) || m_objects.count(trash) != 0 || trashNames.count(trash) != 0)
                trash = RandomName(step.final, "Trash");
            trashNames.insert(trash);
            step.trash = trash;
        }
        stepOf.emplace(m_stepObjects[k], k);
    }
    // Where the file system numbers its inodes anew at each mount, a later
    // mount tells the steps' files only by their content: the new files are
    // complete here, and the old ones are as they were.
    if (m_plan.volume.mount != 0) {
        ForChunks(
            m_plan.steps.size(), []() { return 0; },
            [&](int&, size_t first, size_t end, const std::atomic<bool>&) {
                for (size_t k = first; k < end; ++k) {
                    CommitJournal::Step& step = m_plan.steps[k];
                    if (step.kind == CommitJournal::k_file && step.fresh.known)
                        CommitJournal::TakeContent(step.working, &step.fresh);
                    if (!step.trash.empty() && step.oldKind == CommitJournal::k_file && step.old.known)
                        CommitJournal::TakeContent(step.final, &step.old);
                }
                return true;
            });
    }
    // The old contents, in the order RemoveObjects deletes them, where they
    // lie once every rename is made; each one's identity is taken in its
    // folder as RemoveObjects opens it. The probes are independent of each
    // other: a large plan makes them on several threads, and the removals
    // enter the plan in the walk's order.
    std::vector<const ConflictObject*> objects;
    std::vector<CommitJournal::Removal> found;
    std::vector<char> probed;
    for (uint32_t pass = 1; pass <= highest; ++pass) {
        objects.clear();
        for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it) {
            const ConflictObject& object = it->second;
            if (object.pass.size() <= pass)
                continue;
            const PassEntry& entry = object.pass[pass];
            if (GetKindBefore(entry.state) == k_nothing || entry.state == fileIsHere || entry.state == folderIsHere ||
                entry.removed || KeepsOldContent(object, pass))
                continue;
            objects.push_back(&object);
        }
        found.assign(objects.size(), CommitJournal::Removal());
        probed.assign(objects.size(), 0);
        ForChunks(
            objects.size(), [pass]() { return FolderChain(pass - 1); },
            [&](FolderChain& folders, size_t first, size_t end, const std::atomic<bool>&) {
                for (size_t i = first; i < end; ++i) {
                    const ConflictObject& object = *objects[i];
                    CommitJournal::Removal& removal = found[i];
                    if (!(object.parent == nullptr
                              ? CommitJournal::Probe(ComposeWorkingPath(object, pass - 1), &removal.id, &removal.kind)
                              : CommitJournal::ProbeAt(folders.Open(object.parent), NameInPass(object, pass - 1),
                                                       &removal.id, &removal.kind)))
                        continue;
                    probed[i] = 1;
                    removal.path = ComposeCommittedPath(object, pass - 1, stepOf);
                    for (const ConflictObject* o = &object; o != nullptr; o = o->parent) {
                        const auto step = stepOf.find(o);
                        if (step != stepOf.end())
                            removal.owners.push_back(static_cast<uint32_t>(step->second));
                    }
                }
                return true;
            });
        for (size_t i = 0; i < objects.size(); ++i) {
            if (!probed[i])
                continue;
            m_plan.removals.push_back(std::move(found[i]));
            m_removalEntries.emplace_back(objects[i], pass);
        }
    }
}

std::string ConflictManager::CommitFolder() const
{
    if (!m_plan.folder.empty())
        return Slash(m_plan.folder);
    if (!m_plan.steps.empty())
        return Slash(GetParentFolderPath(m_plan.steps.front().final));
    return m_plan.removals.empty() ? std::string() : Slash(GetParentFolderPath(m_plan.removals.front().path));
}

bool ConflictManager::ResolveConflicts(ResultList& errors)
{
    // Below the install folder no link is followed, whoever planted it.
    const CommitDisk::RootScope root(m_plan.folder);
    const uint32_t highest = GetHighestPass();
    Result closed = InstallerState.CloseReusedArchives();
    if (closed.IsFailure()) {
        errors.push_back(std::move(closed));
        return false;
    }
    ResetRetryBudget();
    for (auto& item : m_objects) {
        item.second.committed = false;
        item.second.keepOld = false;
    }

    // The plan, durable before the first rename: the working files (one
    // sync of each file system that holds them), then the journal.
    PlanCommit(highest);
    const bool anything = !m_plan.steps.empty() || !m_plan.removals.empty();
    if (anything) {
        // The writeback started early (WriteBehind.h) reports its write
        // errors here; the sync runs all the same.
        const bool writtenBack = WriteBehind::Finish();
        if (!CommitJournal::MakeDurable(m_plan) || !writtenBack) {
            errors.emplace_back(Result::ERROR,
                                FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/sync)",
                                                CommitFolder().c_str()));
            return false;
        }
        const CommitJournal::Phase before = m_plan.phase;
        m_plan.phase = CommitJournal::Phase::commit;
        Result written = m_journal.Write(m_plan);
        if (written.IsFailure()) {
            m_plan.phase = before;
            errors.push_back(std::move(written));
            return false;
        }
    }

    CommitActions actions(*this, errors);
    bool renamed = CommitJournal::Forward(m_plan, 0, actions);
    if (renamed && anything) {
        // The point of no return: every rename is on the disk, and then on
        // record, before anything old is deleted. Until then the commit can
        // still be undone whole. A sync that fails is checked object by
        // object before the commit is given up.
        if (!CommitJournal::MakeDurable(m_plan) && !CommitJournal::ConfirmDurable(m_plan, true)) {
            actions.m_failure = Result(Result::ERROR,
                                       FormatLocalized("{ErrorWriting%s} {ContactTechSupport} "
                                                       "(ConflictManager::ResolveConflicts/sync)",
                                                       CommitFolder().c_str()));
            renamed = false;
        } else {
            m_plan.phase = CommitJournal::Phase::forward;
            Result written = m_journal.Write(m_plan);
            if (written.IsFailure()) {
                m_plan.phase = CommitJournal::Phase::commit;
                actions.m_failure = std::move(written);
                renamed = false;
            }
        }
    }
    if (renamed) {
        for (size_t i = 0; i < m_plan.steps.size(); ++i) {
            const CommitJournal::Step& step = m_plan.steps[i];
            ConflictObject& object = *m_stepObjects[i];
            if (step.skipped)
                continue;
            const std::string workingName = FileNameOf(step.working);
            const std::string finalName = FileNameOf(step.final);
            const std::string trashName = step.trash.empty() ? std::string() : FileNameOf(step.trash);
            for (PassEntry& entry : object.pass) {
                if (!trashName.empty() && Tarvolin::String::EqualNoCase(entry.workingName.c_str(), finalName.c_str()))
                    entry.workingName = trashName;
                else if (Tarvolin::String::EqualNoCase(entry.workingName.c_str(), workingName.c_str()))
                    entry.workingName = finalName;
            }
            object.committed = true;
        }
        for (uint32_t pass = 0; pass <= highest; ++pass)
            RemoveObjects(pass, errors);
        m_commitState = CommitState::committed;
        return true;
    }

    // A rename that cannot be made (or a commit that cannot be made
    // durable): everything made is undone, last first.
    errors.push_back(actions.m_failure);
    m_plan.phase = CommitJournal::Phase::undo;
    m_journal.Write(m_plan);
    if (CommitJournal::Back(m_plan, actions)) {
        m_commitState = CommitState::undone;
    } else {
        m_commitState = CommitState::undoIncomplete;
        m_journal.Write(m_plan);
        errors.emplace_back(Result::WARNING,
                            FormatText("The changes that could not be undone are recorded in %s and will be set right "
                                       "when the installer next starts. (ConflictManager::ResolveConflicts)",
                                       m_journal.GetPath().c_str()));
    }
    for (auto& item : m_objects) {
        item.second.committed = false;
        item.second.keepOld = false;
    }
    return false;
}

void ConflictManager::RemoveObjects(uint32_t pass, ResultList& errors)
{
    if (pass == 0)
        return;
    // What the pass removes, in the walk's order: descending, so that a
    // folder's contents come before it.
    struct Item {
        ConflictObject* object;
        uint32_t before;
        bool asFolder;
    };
    std::vector<Item> items;
    std::vector<size_t> files; // the items removed as files relative to a folder
    for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it) {
        ConflictObject& object = it->second;
        if (object.pass.size() <= pass)
            continue;
        const PassEntry& entry = object.pass[pass];
        const uint32_t before = GetKindBefore(entry.state);
        // Only states that had something before the pass and change it.
        if (before == k_nothing || entry.state == fileIsHere || entry.state == folderIsHere || entry.removed)
            continue;
        // An optional object the commit had to leave keeps its old content,
        // and so does everything inside it.
        bool kept = false;
        for (const ConflictObject* o = &object; o != nullptr && !kept; o = o->parent)
            kept = o->keepOld;
        if (kept || KeepsOldContent(object, pass))
            continue;
        // The path is composed only where it is needed: kept trash paths
        // to compare with, a removal by path, a message.
        if (!m_keptTrashPaths.empty() && IsKeptTrashPath(ComposeWorkingPath(object, pass - 1)))
            continue;
        // A link is removed as what it is, never through its target.
        const bool asFolder = before == k_folder && !object.link;
        if (object.parent != nullptr && !asFolder)
            files.push_back(items.size());
        items.push_back({&object, before, asFolder});
    }

    // A file waits for nothing: many of them go first, on several threads,
    // each one relative to its open folder. The first that does not go
    // stops them all; it and everything not reached yet are left to the
    // walk below, which handles them (retries, messages) as it always has.
    // A worker's attempt that failed counts as the first of the item's
    // schedule there.
    std::vector<char> gone(items.size(), 0);
    std::vector<FirstAttempt> failed(items.size());
    if (WorkersFor(files.size()) > 1) {
        ForChunks(
            files.size(), [pass]() { return FolderChain(pass - 1); },
            [&](FolderChain& folders, size_t first, size_t end, const std::atomic<bool>& stop) {
                for (size_t k = first; k < end && !stop.load(std::memory_order_relaxed); ++k) {
                    const Item& item = items[files[k]];
                    const int folder = folders.Open(item.object->parent);
                    if (folder < 0)
                        return false;
                    FirstAttempt& attempt = failed[files[k]];
                    attempt.flags = 0;
                    if (!CommitDisk::RemoveOnceAt(folder, NameInPass(*item.object, pass - 1).c_str(), attempt.flags)) {
                        attempt.error = errno;
                        attempt.made = true;
                        return false;
                    }
                    gone[files[k]] = 1;
                }
                return true;
            });
    }

    // Each old object goes relative to its open folder, by the name it has
    // at the start of the pass (the path the messages show).
    FolderChain folders(pass - 1);
    for (size_t i = 0; i < items.size(); ++i) {
        ConflictObject& object = *items[i].object;
        PassEntry& entry = object.pass[pass];
        uint64_t refusals = CommitDisk::Refusals();
        bool removed = gone[i] != 0;
        if (!removed && object.parent == nullptr) {
            removed = DeleteWithRetry(ComposeWorkingPath(object, pass - 1));
        } else if (!removed) {
            const int folder = folders.Open(object.parent);
            removed = folder >= 0 && RemoveAtWithRetry(folder, object, pass - 1, items[i].asFolder,
                                                       failed[i].made ? &failed[i] : nullptr);
        }
        if (removed) {
            entry.removed = true;
            continue;
        }
        const std::string path = ComposeWorkingPath(object, pass - 1);
        if (items[i].before == k_file) {
            errors.emplace_back(Result::ERROR,
                                FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::RemoveObjects)", Slash(path).c_str()) +
                                    RefusedLinkNotes(&refusals));
        } else {
            errors.emplace_back(Result::ERROR, FormatLocalized("{ErrorDeletingFolder%s} (ConflictManager::RemoveObjects)",
                                                               Slash(path).c_str()) +
                                                   RefusedLinkNotes(&refusals));
        }
    }
}

