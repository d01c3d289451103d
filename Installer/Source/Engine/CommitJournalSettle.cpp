// Settling a journal's plan: the renames of either direction, the old
// contents and the working objects left, and the choice of direction.
#include "Installer/Source/Engine/CommitJournal.h"

#include <map>
#include <set>
#include <utility>

#include "Installer/Source/Engine/CommitDisk.h"
#include "Installer/Source/Engine/CommitJournalInternal.h"

namespace CommitJournal {

using namespace Internal;

namespace {

bool HasPrefixFolder(const std::string& path, const std::string& folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path[folder.size()] == '\\' || path[folder.size()] == '/');
}

// The object at the path is one of ours: the recorded one. A working object
// whose identity was not taken yet (a run cut short while the objects were
// being made) is an empty file, or a link (as the shortcut maker of older
// builds put in place of one), born since the run began to make them where
// the journal and the file system tell it. (A writer that replaces its
// working object has the journal name the new one first:
// ConflictManager::RecordReplacement.)
bool IsOurWorkingObject(const Plan& plan, const std::string& path, const Created& created)
{
    const CommitDisk::Type type = CommitDisk::TypeOf(path);
    Identity found;
    if (type == CommitDisk::Type::nothing || !Probe(path, &found))
        return false;
    if (created.kind == k_folder)
        return type == CommitDisk::Type::folder && (!created.id.known || SameObject(found, created.id));
    if (type != CommitDisk::Type::file && type != CommitDisk::Type::link)
        return false;
    if (created.id.known)
        return SameObject(found, created.id);
    if (plan.since != 0 && found.born != 0 && found.born < plan.since)
        return false;
    return type == CommitDisk::Type::link || found.size == 0;
}

// "<name>.%08x.link" beside a shortcut's name: the shortcut maker's working
// link (or, once exchanged, the empty file it replaced).
bool IsWorkingLinkOf(const std::string& entry, const std::string& name)
{
    static const char k_link[] = ".link";
    const size_t length = name.size() + 1 + 8 + sizeof k_link - 1;
    if (entry.size() != length || entry.compare(0, name.size(), name) != 0 || entry[name.size()] != '.' ||
        entry.compare(entry.size() - (sizeof k_link - 1), std::string::npos, k_link) != 0)
        return false;
    for (size_t i = name.size() + 1; i < name.size() + 9; ++i) {
        const char c = entry[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace

namespace Internal {

namespace {

// Where `path` lies once the steps [from, to) are made, or of those only
// the ones `made` marks: a working name of a step, or a name beneath its
// working folder, becomes the one beneath its final name.
std::string Relocate(const Plan& plan, std::string path, size_t from, size_t to, const std::vector<bool>* made)
{
    for (size_t j = from; j < to && j < plan.steps.size(); ++j) {
        const Step& step = plan.steps[j];
        if (step.skipped || (made != nullptr && (j >= made->size() || !(*made)[j])))
            continue;
        if (path == step.working)
            path = step.final;
        else if (HasPrefixFolder(path, step.working))
            path = step.final + path.substr(step.working.size());
    }
    return path;
}

} // namespace

std::string Locate(const Plan& plan, std::string path, size_t from, size_t to)
{
    return Relocate(plan, std::move(path), from, to, nullptr);
}

std::string LocateMade(const Plan& plan, std::string path, size_t from, const std::vector<bool>& made)
{
    return Relocate(plan, std::move(path), from, plan.steps.size(), &made);
}

// The shortcut maker puts its link in place of a committed empty file after
// the commit, through a working link "<name>.%08x.link" beside it. A run
// cut short there leaves that working link (before the exchange), or the
// empty file under the link's name (after it). Those go: the committed
// empty file itself, or a link beside a committed empty file or beside a
// link of the same target.
void RemoveShortcutLeftovers(const Plan& plan, Actions& actions)
{
    // By folder: each step's file and where it lies now (a new folder above
    // it took it along).
    std::map<std::string, std::vector<std::pair<const Step*, std::string>>> byFolder;
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        const Step& step = plan.steps[i];
        if (step.skipped || step.kind != k_file)
            continue;
        const std::string final = Locate(plan, step.final, i + 1, plan.steps.size());
        const CommitDisk::Type type = CommitDisk::TypeOf(final);
        if (type == CommitDisk::Type::nothing)
            continue;
        if (type == CommitDisk::Type::link || Holds(final, step.fresh, k_file)) {
            const size_t slash = final.find_last_of("\\/");
            if (slash != std::string::npos)
                byFolder[final.substr(0, slash)].emplace_back(&step, final);
        }
    }
    std::vector<std::string> names;
    for (const auto& [folder, steps] : byFolder) {
        if (!CommitDisk::ListNames(folder, &names))
            continue;
        std::vector<std::pair<std::string, std::pair<const Step*, std::string>>> found;
        for (const std::string& entry : names) {
            for (const auto& step : steps)
                if (IsWorkingLinkOf(entry, step.second.substr(folder.size() + 1)))
                    found.emplace_back(entry, step);
        }
        for (const auto& [name, step] : found) {
            const std::string path = folder + "\\" + name;
            const std::string& final = step.second;
            const CommitDisk::Type type = CommitDisk::TypeOf(path);
            if (type == CommitDisk::Type::nothing)
                continue;
            const bool placeholder = Holds(path, step.first->fresh, k_file);
            const bool link = type == CommitDisk::Type::link &&
                              (Holds(final, step.first->fresh, k_file) ||
                               CommitDisk::LinkText(path) == CommitDisk::LinkText(final));
            if ((placeholder || link) && !actions.Remove(path))
                actions.RemoveFailed(path, k_file);
        }
    }
}

bool SyncFileSystems(const Plan& plan)
{
    std::set<std::string> folders;
    const auto add = [&](const std::string& path) {
        const size_t slash = path.find_last_of("\\/");
        folders.insert(slash == std::string::npos || slash == 0 ? std::string("/") : Slash(path.substr(0, slash)));
    };
    for (const Step& step : plan.steps) {
        add(step.final);
        add(step.working);
    }
    // The working objects' folders: what settling removed there reaches
    // the disk before the journal that names it goes (a staged journal has
    // no steps yet).
    for (const Created& created : plan.created)
        add(created.path);
    // The folders the old contents were deleted from (one outside every
    // step's folder may lie on a file system of its own).
    for (const Removal& removal : plan.removals)
        add(removal.path);
    return CommitDisk::SyncFileSystems(folders);
}

} // namespace Internal

bool Forward(Plan& plan, size_t first, Actions& actions, const std::vector<bool>* made)
{
    for (size_t i = first; i < plan.steps.size(); ++i) {
        Step& step = plan.steps[i];
        if (step.skipped || (made != nullptr && i < made->size() && (*made)[i]))
            continue;
        // An optional object the commit has to leave; a folder takes what
        // was committed inside it along (it stays inside the working folder,
        // to go with it).
        const auto skip = [&]() {
            step.skipped = true;
            if (step.kind == k_folder) {
                for (size_t j = 0; j < i; ++j) {
                    if (HasPrefixFolder(plan.steps[j].working, step.working))
                        plan.steps[j].skipped = true;
                }
            }
            return actions.Skipped(i);
        };
        if (!step.trash.empty()) {
            // Parked already (a run cut short between the two renames), or
            // to be parked now: only the object that was planned.
            const bool parked = Holds(step.trash, step.old, step.oldKind) && !IsOccupied(step.final);
            if (!parked && (!Holds(step.final, step.old, step.oldKind) || !actions.Move(step.final, step.trash))) {
                if (step.optional) {
                    if (!skip())
                        return false;
                    continue;
                }
                actions.ForwardFailed(i, step.final, step.trash);
                return false;
            }
            if (!actions.Move(step.working, step.final)) {
                if (step.optional) {
                    if (!actions.Move(step.trash, step.final)) {
                        step.kept = true;
                        actions.BackFailed(i, step.trash, step.final);
                    }
                    if (!skip())
                        return false;
                    continue;
                }
                actions.ForwardFailed(i, step.working, step.final);
                return false;
            }
        } else if (!actions.Move(step.working, step.final)) {
            if (step.optional) {
                if (!skip())
                    return false;
                continue;
            }
            actions.ForwardFailed(i, step.working, step.final);
            return false;
        }
    }
    return true;
}

bool Back(Plan& plan, Actions& actions)
{
    bool ok = true;
    for (size_t i = plan.steps.size(); i-- > 0;) {
        Step& step = plan.steps[i];
        if (Holds(step.final, step.fresh, step.kind) &&
            (IsOccupied(step.working) || !actions.Move(step.final, step.working))) {
            actions.BackFailed(i, step.final, step.working);
            ok = false;
            continue;
        }
        if (!step.trash.empty() && Holds(step.trash, step.old, step.oldKind) && !IsOccupied(step.final)) {
            if (actions.Move(step.trash, step.final)) {
                step.kept = false;
            } else {
                step.kept = true;
                actions.BackFailed(i, step.trash, step.final);
                ok = false;
            }
        }
    }
    return ok;
}

bool RemoveOld(const Plan& plan, Actions& actions)
{
    bool ok = true;
    for (const Removal& removal : plan.removals) {
        if (removal.done)
            continue;
        bool keep = false;
        const Step* parkedBy = nullptr;
        for (const uint32_t owner : removal.owners) {
            const Step& step = plan.steps[owner];
            keep = keep || step.skipped;
            if (step.trash == removal.path)
                parkedBy = &step;
        }
        if (keep || !Holds(removal.path, removal.id, removal.kind))
            continue;
        // A parked old object goes only once something took its name; with
        // its name free (the new object is not there after all) it goes
        // back.
        if (parkedBy != nullptr && !IsOccupied(parkedBy->final)) {
            if (!actions.Move(removal.path, parkedBy->final)) {
                actions.BackFailed(static_cast<size_t>(parkedBy - plan.steps.data()), removal.path, parkedBy->final);
                ok = false;
            }
            continue;
        }
        if (!actions.Remove(removal.path)) {
            actions.RemoveFailed(removal.path, removal.kind);
            ok = false;
        }
    }
    return ok;
}

std::vector<std::string> RemovePlaceholders(const Plan& plan, Actions& actions)
{
    std::vector<std::string> freed;
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        const Step& step = plan.steps[i];
        if (!step.placeholder || step.skipped || step.kind != k_file || !step.fresh.known || !step.fresh.sized ||
            step.fresh.size != 0)
            continue;
        // Where it lies once the later steps (a new folder above it) are
        // done; only the very file, still empty.
        const std::string path = Locate(plan, step.final, i + 1, plan.steps.size());
        Identity now;
        if (!Holds(path, step.fresh, k_file) || !Probe(path, &now) || now.size != 0)
            continue;
        if (actions.Remove(path))
            freed.push_back(path);
        else
            actions.RemoveFailed(path, k_file);
    }
    return freed;
}

bool RemoveWorking(const Plan& plan, bool forward, Actions& actions)
{
    std::set<std::string> committed;
    if (forward)
        for (const Step& step : plan.steps)
            if (!step.skipped)
                committed.insert(step.working);
    const size_t steps = plan.steps.size();
    bool ok = true;
    std::vector<std::string> candidates;
    for (int pass = 0; pass < 2; ++pass) {
        const Kind kind = pass == 0 ? k_file : k_folder;
        for (size_t i = plan.created.size(); i-- > 0;) {
            const Created& created = plan.created[i];
            if (created.kind != kind || committed.count(created.path) != 0)
                continue;
            // Where the commit's folder renames took it; and, for an object
            // inside a skipped folder that was committed inside the working
            // folder, its final name there.
            candidates.assign(1, forward ? Locate(plan, created.path, 0, steps) : created.path);
            for (const Step& step : plan.steps) {
                if (step.skipped && step.working == created.path)
                    candidates.push_back(forward ? Locate(plan, step.final, 0, steps) : step.final);
            }
            for (const std::string& path : candidates) {
                if (!IsOurWorkingObject(plan, path, created))
                    continue;
                if (!actions.Remove(path)) {
                    // A folder that still holds something is not ours to
                    // empty.
                    if (kind == k_file || IsOccupied(path))
                        actions.RemoveFailed(path, kind);
                    ok = false;
                }
                break;
            }
        }
    }
    return ok;
}

bool MakeDurable(const Plan& plan) { return SyncFileSystems(plan); }

bool ConfirmDurable(const Plan& plan, bool forward)
{
    std::set<std::string> objects;
    const auto folderOf = [](const std::string& path) {
        const size_t slash = path.find_last_of("\\/");
        return slash == std::string::npos || slash == 0 ? std::string("/") : Slash(path.substr(0, slash));
    };
    const size_t count = plan.steps.size();
    for (size_t i = 0; i < count; ++i) {
        const Step& step = plan.steps[i];
        if (step.skipped)
            continue;
        // Forward: the new object at its final name, where the later
        // renames took it; back: the old one at its own name, if any.
        const std::string final = forward ? Locate(plan, step.final, i + 1, count) : step.final;
        if (forward || !step.trash.empty())
            objects.insert(Slash(final));
        objects.insert(folderOf(final));
        objects.insert(folderOf(step.working));
        if (!step.trash.empty())
            objects.insert(folderOf(step.trash));
    }
    // The folders the old contents (where the renames left them) and the
    // working objects left were removed from.
    if (forward)
        for (const Removal& removal : plan.removals)
            objects.insert(folderOf(removal.path));
    for (const Created& created : plan.created)
        objects.insert(folderOf(forward ? Locate(plan, created.path, 0, count) : created.path));
    // The file systems once more (which leaves little for the objects' own
    // syncs to write); what they report may be any file's of theirs, so the
    // objects' own syncs decide.
    SyncFileSystems(plan);
    return CommitDisk::SyncObjects(objects);
}

std::string CopyName(const std::string& journalPath, const std::string& path)
{
    constexpr size_t k_digits = 16;
    const size_t slash = journalPath.find_last_of('/');
    const std::string name = slash == std::string::npos ? journalPath : journalPath.substr(slash + 1);
    const size_t prefix = sizeof k_prefix - 1;
    const size_t suffix = sizeof k_suffix - 1;
    if (path.empty() || name.size() != prefix + k_digits + suffix || name.compare(0, prefix, k_prefix) != 0 ||
        name.compare(prefix + k_digits, suffix, k_suffix) != 0)
        return std::string();
    for (size_t i = prefix; i < prefix + k_digits; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::string();
    }
    return path + "." + name.substr(prefix, k_digits) + k_newSuffix;
}

bool RemoveCopies(const Plan& plan, const std::string& journalPath, Actions& actions)
{
    bool ok = true;
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        const Step& step = plan.steps[i];
        if (step.skipped || step.kind != k_file)
            continue;
        const std::string copy = CopyName(journalPath, Locate(plan, step.final, i + 1, plan.steps.size()));
        if (copy.empty() || CommitDisk::TypeOf(copy) != CommitDisk::Type::file)
            continue;
        if (!actions.Remove(copy)) {
            actions.RemoveFailed(copy, k_file);
            ok = false;
        }
    }
    return ok;
}

} // namespace CommitJournal
