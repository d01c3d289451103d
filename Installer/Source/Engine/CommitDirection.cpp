// The direction rule: which way a journal is settled, from what lies on the
// disk now. The one place that decides it, for the commit's own undo and
// for the next start alike.
//
//   staged   nothing was renamed: back (the working objects go).
//   commit   the renames may have begun, nothing was deleted:
//            forward when every step's new object is proven (by identity:
//            device, inode, birth time; never by size) at its final name,
//            or, for a rename not made yet, at its working name with its
//            final name as planned (the old object there, or parked with
//            the name free, or nothing where nothing was);
//            else back when every parked old object is found and no final
//            name is held by anything but the step's new or old object;
//            else neither.
//   forward  every rename was made and proven, and made durable, before
//            this was recorded; old contents may be gone: forward only
//            (the old contents that remain go only where their new
//            objects are proven in place, RemoveOld).
// In every phase: when the install folder's file system (by the name the
// journal recorded; for journals of older builds, by a device number of
// the objects) does not hold the folder's place, the disk or the share is
// not connected: neither. In every phase but staged: when nothing of the
// install folder's objects is where the journal says, neither (without a
// recorded name, a disk or a share not mounted leaves an empty folder at
// its place, on the file system above it; with one, the folder was emptied
// or is another).
//   undo     back when it can be finished (as for commit), else neither.
// Neither: nothing is changed, the journal stays, and the person is told
// what stands in the way, naming the paths. So recovery never deletes an
// object unless another copy of its content is proven in place, and never
// moves a new object off its final name when its parked old one is gone.
#include "Installer/Source/Engine/CommitJournal.h"

#include <string>
#include <vector>

#include "Installer/Source/Engine/CommitDisk.h"
#include "Installer/Source/Engine/CommitJournalInternal.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"

namespace CommitJournal {

using namespace Internal;

namespace Internal {

// The path is the folder (with or without its trailing separator) or lies
// below it, either in either notation; every path lies "below" an empty
// folder.
bool Below(const std::string& path, const std::string& folder)
{
    std::string prefix = SlashesToBackslashes(folder);
    while (!prefix.empty() && prefix.back() == '\\')
        prefix.pop_back();
    if (prefix.empty())
        return true;
    const std::string inside = SlashesToBackslashes(path);
    return inside.compare(0, prefix.size(), prefix) == 0 &&
           (inside.size() == prefix.size() || inside[prefix.size()] == '\\');
}

} // namespace Internal

namespace {

// What lies, for one step, where its objects may be.
struct Found {
    std::string final;     // the final name, where the steps made so far took it
    bool newAtFinal = false;
    bool newAtWorking = false;
    bool oldAtFinal = false;
    bool oldAtTrash = false;
    bool finalFree = false;
    bool workingFree = false;
};

// Which steps are made: the step's new object is at its final name, where
// the later steps made (a new folder above it) took it. Taken from the last
// step back, so that each one's later steps are known. The renames go in
// order, but they reach the disk in order only within one file system: a
// power cut can keep a later rename on one and lose an earlier one on
// another, so the steps made need not be the first ones.
std::vector<bool> StepsMade(const Plan& plan)
{
    std::vector<bool> made(plan.steps.size(), false);
    for (size_t i = plan.steps.size(); i-- > 0;) {
        const Step& step = plan.steps[i];
        if (!step.skipped)
            made[i] = Holds(LocateMade(plan, step.final, i + 1, made), step.fresh, step.kind);
    }
    return made;
}

Found Look(const Plan& plan, size_t i, const std::vector<bool>& made)
{
    const Step& step = plan.steps[i];
    Found found;
    found.final = LocateMade(plan, step.final, i + 1, made);
    found.newAtFinal = Holds(found.final, step.fresh, step.kind);
    found.finalFree = !IsOccupied(found.final);
    found.newAtWorking = Holds(step.working, step.fresh, step.kind);
    found.workingFree = !IsOccupied(step.working);
    if (!step.trash.empty()) {
        found.oldAtFinal = Holds(found.final, step.old, step.oldKind);
        found.oldAtTrash = Holds(step.trash, step.old, step.oldKind);
    }
    return found;
}

// The new object is at its final name, or can be renamed there.
bool CanGoForward(const Step& step, const Found& found)
{
    if (found.newAtFinal)
        return true;
    if (!found.newAtWorking)
        return false;
    if (step.trash.empty())
        return found.finalFree;
    return found.oldAtFinal || (found.oldAtTrash && found.finalFree);
}

// The old state can be restored: the new object off its final name (its
// working name free for it), the old one back.
bool CanGoBack(const Step& step, const Found& found)
{
    if (step.trash.empty())
        return found.newAtFinal ? found.workingFree : found.finalFree;
    if (found.oldAtFinal)
        return true;
    return found.oldAtTrash && (found.newAtFinal ? found.workingFree : found.finalFree);
}

// Something of the journal's is on this file system. With the install
// folder's file system on record: that file system holds the folder's place
// now (Rebase has given the plan's identities its device number). Else (a
// journal of an older build, a file system that tells no name): the first
// folder that exists on the way to the install folder (or to a step's
// folder) is on a device the journal recorded. A removable disk or a share
// that is not mounted leaves a folder of another file system (or none)
// there.
bool Reachable(const Plan& plan)
{
    if (!plan.volume.name.empty()) {
        Volume now;
        bool existing = false;
        return VolumeOf(plan.folder, &now, &existing) && now.name == plan.volume.name;
    }
    std::vector<uint64_t> devices;
    auto note = [&](const Identity& id) {
        if (id.known)
            devices.push_back(id.device);
    };
    for (const Step& step : plan.steps) {
        note(step.fresh);
        note(step.old);
    }
    for (const Created& created : plan.created)
        note(created.id);
    if (devices.empty())
        return true;
    std::string path = !plan.folder.empty()          ? plan.folder
                       : !plan.steps.empty()         ? plan.steps.front().final
                       : !plan.created.empty()       ? plan.created.front().path
                                                     : std::string();
    while (!path.empty() && (path.back() == '\\' || path.back() == '/'))
        path.pop_back();
    for (;;) {
        Identity id;
        if (!path.empty() && Probe(path, &id)) {
            for (const uint64_t device : devices)
                if (device == id.device)
                    return true;
            return false;
        }
        const size_t slash = path.find_last_of("\\/");
        if (slash == std::string::npos || path.empty())
            return false;
        path.erase(slash);
    }
}

// Whether anything of the steps in the install folder is where the journal
// says it may be: the new object at its final name (where the later steps
// made took it) and, before the point of no return, also at its working
// name, or the old one at its final or trash name. A plan without such
// steps counts as found.
bool FoundInTheFolder(const Plan& plan, const std::vector<bool>& made)
{
    bool any = false;
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        const Step& step = plan.steps[i];
        if (step.skipped || !Below(step.final, plan.folder))
            continue;
        any = true;
        if (made[i])
            return true;
        if (plan.phase == Phase::forward)
            continue;
        const Found found = Look(plan, i, made);
        if (found.newAtWorking || found.oldAtFinal || found.oldAtTrash)
            return true;
    }
    return !any;
}

Decision Unreachable(const Plan& plan)
{
    Decision decision;
    decision.way = Decision::neither;
    decision.problems.push_back(
        FormatText("%s cannot be reached: the disk or the network share that holds it is not connected",
                   Slash(plan.folder.empty() ? std::string("the install folder") : plan.folder).c_str()));
    decision.advice = "Connect it and start the installer again.";
    return decision;
}

// Every identity of the plan on the device `from` moved to `to`.
void Renumber(Plan& plan, uint64_t from, uint64_t to)
{
    auto move = [&](Identity& id) {
        if (id.known && id.device == from)
            id.device = to;
    };
    for (Step& step : plan.steps) {
        move(step.fresh);
        move(step.old);
    }
    for (Created& created : plan.created)
        move(created.id);
    for (Removal& removal : plan.removals)
        move(removal.id);
    plan.volume.device = to;
}

// The install folder's file system is there, and so is the folder, but
// nothing of the install is in it.
Decision Emptied(const Plan& plan)
{
    Decision decision;
    decision.way = Decision::neither;
    const std::string folder = Slash(plan.folder);
    decision.problems.push_back(FormatText(
        "nothing of the install is in %s any more (the folder was emptied, or moved and another one made in its place)",
        folder.c_str()));
    decision.advice = "Put back the folder that was there and start the installer again.";
    return decision;
}

// What lies at the path, when it is of the kind and, for a file, of the
// recorded content: its identity on the mount of now, the content carried
// over.
bool Matches(const std::string& path, const Identity& recorded, Kind kind, Identity* now)
{
    Identity found;
    Kind foundKind = k_file;
    if (path.empty() || !Probe(path, &found, &foundKind) || foundKind != kind)
        return false;
    if (kind == k_file) {
        Identity content;
        if (recorded.content.empty() || !found.sized || found.size != recorded.size ||
            !TakeContent(path, &content) || content.content != recorded.content)
            return false;
    }
    found.content = recorded.content;
    if (kind == k_file) {
        found.size = recorded.size;
        found.sized = true;
    }
    *now = found;
    return true;
}

// The file system keeps no inode numbers across a mount, and it was mounted
// again: each step's objects are found again where they may be, files by
// their recorded content, folders by their kind, and take the identities of
// now. Only the new object is ever at the working name and only the old one
// at the trash name; at the final name, where both could be, the one whose
// other place holds the other one. Where that tells nothing (a new and an
// old folder, or files of the same content, with both other places free)
// the object is the new one only past the point of no return, or for files
// (the same content either way); else it is neither, and the step is not
// decided. An object not found is unknown: nothing is renamed over it or
// deleted for it. False (nothing changed) for a journal without the
// content of every file on the file system.
bool Reidentify(Plan& plan)
{
    // Every file of the steps on it has its content on record (a journal
    // of an older build has none): else the files cannot be told at all.
    const uint64_t recorded = plan.volume.device;
    for (const Step& step : plan.steps) {
        if (step.fresh.known && step.fresh.device == recorded && step.kind == k_file && step.fresh.content.empty())
            return false;
        if (!step.trash.empty() && step.old.known && step.old.device == recorded && step.oldKind == k_file &&
            step.old.content.empty())
            return false;
    }
    // The numbers of the mount before tell nothing on this one (the same
    // number may be another object now): every working object and removal
    // on it not found again below is unknown, and stays where it is. What
    // lies on other file systems (the settings file) keeps its identity.
    const uint64_t before = plan.volume.device;
    auto on = [before](const Identity& id) { return id.known && id.device == before; };
    // (A file not found at an earlier such start is still told by its
    // content.)
    auto usable = [&](const Identity& id) { return on(id) || (!id.known && !id.content.empty()); };
    for (Created& created : plan.created)
        if (on(created.id))
            created.id = Identity();
    for (Removal& removal : plan.removals)
        if (on(removal.id))
            removal.id = Identity();
    std::vector<bool> made(plan.steps.size(), false);
    for (size_t i = plan.steps.size(); i-- > 0;) {
        Step& step = plan.steps[i];
        const std::string final = LocateMade(plan, step.final, i + 1, made);
        if (!usable(step.fresh) && !usable(step.old)) {
            made[i] = Holds(final, step.fresh, step.kind);
            continue;
        }
        const bool parks = !step.trash.empty();
        Identity fresh, old, newThere, oldThere;
        const bool newAtWorking = usable(step.fresh) && Matches(step.working, step.fresh, step.kind, &fresh);
        const bool oldAtTrash = parks && usable(step.old) && Matches(step.trash, step.old, step.oldKind, &old);
        const bool newHere = usable(step.fresh) && Matches(final, step.fresh, step.kind, &newThere);
        const bool oldHere = parks && usable(step.old) && Matches(final, step.old, step.oldKind, &oldThere);
        if (newHere && oldHere) {
            if (newAtWorking && !oldAtTrash)
                old = oldThere;
            else if (oldAtTrash && !newAtWorking)
                fresh = newThere;
            else if (!newAtWorking && !oldAtTrash && (plan.phase == Phase::forward || step.kind == k_file))
                fresh = newThere;
        } else if (newHere && !newAtWorking) {
            fresh = newThere;
        } else if (oldHere && !oldAtTrash) {
            old = oldThere;
        }
        // (Nothing found leaves the identity unknown.)
        auto keep = [](Identity& id, const Identity& recorded) {
            if (!id.known) {
                id = Identity();
                id.content = recorded.content;
                id.size = recorded.size;
                id.sized = !recorded.content.empty() && recorded.sized;
            }
        };
        keep(fresh, step.fresh);
        keep(old, step.old);
        // The working object and the parked old one go by these (a rename
        // keeps the identity on this mount).
        for (Created& created : plan.created)
            if (created.path == step.working && !created.id.known) {
                created.id = fresh;
                created.id.sized = false;
            }
        for (Removal& removal : plan.removals)
            if (parks && removal.path == step.trash && !removal.id.known)
                removal.id = old;
        step.fresh = fresh;
        step.old = old;
        made[i] = Holds(final, step.fresh, step.kind);
    }
    return true;
}

} // namespace

bool VolumeOf(const std::string& path, Volume* volume, bool* existing)
{
    bool there = false;
    const bool found = CommitDisk::VolumeAt(path, volume, &there);
    if (existing != nullptr)
        *existing = found && there;
    return found;
}

Presence Rebase(Plan& plan)
{
    if (plan.volume.name.empty() || plan.folder.empty())
        return Presence::there;
    Volume now;
    bool existing = false;
    if (!VolumeOf(plan.folder, &now, &existing) || now.name != plan.volume.name)
        return Presence::absent;
    // Gone: it was there when the name was taken, or the install made
    // something in it (a folder it made itself, deleted with the folder
    // above it). A folder not made yet, with nothing made in it, was never
    // there to be deleted.
    // (The folder itself is made at a working name beside it, and takes
    // its name with the commit.)
    bool madeInIt = false;
    for (const Created& created : plan.created) {
        madeInIt = madeInIt || Below(created.path, plan.folder);
        for (const Step& step : plan.steps)
            madeInIt = madeInIt || (created.path == step.working && Below(step.final, plan.folder));
    }
    if (!existing && (plan.volume.atFolder || madeInIt))
        return Presence::folderGone;
    if (plan.volume.mount != 0 && now.mount != plan.volume.mount) {
        // Its objects told by what the journal recorded of them, on the
        // mount of now (whose number the journal takes).
        if (!Reidentify(plan))
            return Presence::renumbered;
        plan.volume.mount = now.mount;
        plan.volume.device = now.device;
        return Presence::there;
    }
    if (now.device != plan.volume.device)
        Renumber(plan, plan.volume.device, now.device);
    return Presence::there;
}

Decision Decide(const Plan& plan)
{
    Decision decision;
    if (!Reachable(plan))
        return Unreachable(plan);
    switch (plan.phase) {
    case Phase::staged:
        decision.way = Decision::back;
        return decision;
    case Phase::forward:
    case Phase::commit:
    case Phase::undo:
        break;
    }
    const std::vector<bool> made = StepsMade(plan);
    // None of the install folder's objects where the journal says: a disk
    // or a share that is not mounted leaves an empty folder at its place,
    // on the file system above it. Nothing is decided until it is back.
    // Where the journal names the folder's file system, Reachable has told
    // that it is there: the folder was emptied, or moved and another made
    // in its place.
    if (!FoundInTheFolder(plan, made))
        return plan.volume.name.empty() ? Unreachable(plan) : Emptied(plan);
    if (plan.phase == Phase::forward) {
        decision.way = Decision::forward;
        decision.next = plan.steps.size();
        return decision;
    }

    std::vector<std::string> notForward;
    std::vector<std::string> notBack;
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        const Step& step = plan.steps[i];
        if (step.skipped)
            continue;
        const Found found = Look(plan, i, made);
        const std::string final = Slash(found.final);
        if (!CanGoForward(step, found)) {
            if (!found.newAtFinal && !found.newAtWorking && (found.finalFree || found.oldAtFinal))
                notForward.push_back(FormatText("the new %s is gone (it was %s)", final.c_str(), Slash(step.working).c_str()));
            else if (!found.newAtFinal && !found.oldAtFinal && !found.finalFree)
                notForward.push_back(FormatText("%s holds something the install did not put there", final.c_str()));
            else
                notForward.push_back(FormatText("%s is not as the install left it", final.c_str()));
        }
        if (!CanGoBack(step, found)) {
            if (!step.trash.empty() && !found.oldAtFinal && !found.oldAtTrash)
                notBack.push_back(FormatText("the old %s is gone (it was put aside as %s)", final.c_str(),
                                             Slash(step.trash).c_str()));
            else if (found.newAtFinal && !found.workingFree)
                notBack.push_back(FormatText("%s is taken", Slash(step.working).c_str()));
            else
                notBack.push_back(FormatText("%s holds something the install did not put there", final.c_str()));
        }
    }
    if (plan.phase == Phase::commit && notForward.empty()) {
        decision.way = Decision::forward;
        // From the first step not made on, passing over those made (the
        // first one not made may be half made: its old object parked).
        decision.made = made;
        decision.next = 0;
        while (decision.next < made.size() && (made[decision.next] || plan.steps[decision.next].skipped))
            ++decision.next;
        return decision;
    }
    if (notBack.empty()) {
        decision.way = Decision::back;
        return decision;
    }
    decision.way = Decision::neither;
    // What stands in the way of either, each once.
    for (const std::vector<std::string>* list : {&notForward, &notBack}) {
        for (const std::string& problem : *list) {
            bool seen = false;
            for (const std::string& known : decision.problems)
                seen = seen || known == problem;
            if (!seen)
                decision.problems.push_back(problem);
        }
    }
    decision.advice = "Put back what is named there (or move away what is not the install's) and start the "
                      "installer again.";
    return decision;
}

} // namespace CommitJournal
