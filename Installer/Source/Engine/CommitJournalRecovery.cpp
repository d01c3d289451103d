// The start-up's recovery: every journal that a run cut short left, settled
// the way the direction rule (CommitDirection.cpp) chooses, with one message
// per install that tells the outcome.
#include "Installer/Source/Engine/CommitJournal.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Engine/CommitDisk.h"
#include "Installer/Source/Engine/CommitJournalInternal.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"

namespace CommitJournal {

using namespace Internal;

namespace {

// The actions of a recovery: the caller's operations, whether anything was
// changed on the disk, and what could not be done, for the one message.
class Recovery : public Actions {
public:
    Recovery(Operations& operations, Plan& plan, File& file) : m_operations(operations), m_plan(plan), m_file(file) {}

    bool Move(const std::string& from, const std::string& to) override
    {
        const bool moved = m_operations.Move(from, to);
        m_changed = m_changed || moved;
        return moved;
    }
    bool Remove(const std::string& path) override
    {
        const bool removed = m_operations.Remove(path);
        m_changed = m_changed || removed;
        return removed;
    }
    void ForwardFailed(size_t, const std::string& from, const std::string& to) override { Renaming(from, to); }
    void BackFailed(size_t, const std::string& from, const std::string& to) override { Renaming(from, to); }
    bool Skipped(size_t) override
    {
        if (!m_file.Write(m_plan).IsFailure())
            return true;
        m_problems.push_back(FormatText("the journal %s could not be written", m_file.GetPath().c_str()));
        return false;
    }
    void RemoveFailed(const std::string& path, Kind) override { m_leftovers.push_back(Slash(path)); }

    bool m_changed = false;
    std::vector<std::string> m_problems;
    std::vector<std::string> m_leftovers;

private:
    void Renaming(const std::string& from, const std::string& to)
    {
        m_problems.push_back(FormatText("%s could not be renamed to %s", Slash(from).c_str(), Slash(to).c_str()));
    }

    Operations& m_operations;
    Plan& m_plan;
    File& m_file;
};

// "a, b and c"; past a few, how many more.
std::string Joined(const std::vector<std::string>& items)
{
    constexpr size_t k_shown = 6;
    const size_t shown = items.size() > k_shown ? k_shown - 1 : items.size();
    std::string text;
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0)
            text += i + 1 == items.size() ? " and " : ", ";
        text += items[i];
    }
    if (shown < items.size())
        text += " and " + std::to_string(items.size() - shown) + " more";
    return text;
}

// Every path the plan names, as recorded and where the steps take it.
std::set<std::string> NamedPaths(const Plan& plan)
{
    std::set<std::string> paths;
    const size_t steps = plan.steps.size();
    const auto add = [&](const std::string& path) {
        if (path.empty())
            return;
        paths.insert(path);
        paths.insert(Locate(plan, path, 0, steps));
    };
    for (const Step& step : plan.steps) {
        add(step.working);
        add(step.final);
        add(step.trash);
    }
    for (const Removal& removal : plan.removals)
        add(removal.path);
    for (const Created& created : plan.created)
        add(created.path);
    return paths;
}

// What a message says of a link refused on the way.
std::string LinkProblem(const std::string& link)
{
    return FormatText("\"%s\" is a symbolic link: nothing is installed through it", link.c_str());
}

constexpr char k_linkAdvice[] = "Put back what was there in place of the link (the installer never follows one) and "
                                "start the installer again.";

// What settling one journal came to: settled (the journal can go), and the
// one message about it (SUCCESS: nothing to say).
struct Outcome {
    bool settled = false;
    Result message;
};

class Settling {
public:
    Settling(Operations& operations, Plan& plan, File& file)
        : m_plan(plan), m_file(file), m_actions(operations, plan, file), m_where(Slash(plan.folder)),
          m_root(plan.folder), m_refusals(CommitDisk::Refusals())
    {
    }

    Outcome Run()
    {
        Outcome outcome = Settle();
        if (m_folderGone && outcome.settled)
            outcome.message = FolderGone(m_actions.m_changed);
        return outcome;
    }

private:
    Outcome Settle()
    {
        // The install folder's file system, found by its name whatever
        // device number it has now.
        switch (Rebase(m_plan)) {
        case Presence::there:
        case Presence::absent: // Decide tells it is not connected
            break;
        case Presence::folderGone:
            // Nothing is left to set right in the folder; what the install
            // changed elsewhere (the settings file) is settled as ever.
            m_folderGone = true;
            for (Step& step : m_plan.steps)
                if (Below(step.final, m_plan.folder)) {
                    step.skipped = true;
                    step.kept = false;
                }
            break;
        case Presence::renumbered:
            return Cannot({FormatText("the disk that holds %s was mounted again, and its file system does not keep "
                                      "the identities of its files from one mount to the next, so the install's "
                                      "files cannot be told from others",
                                      m_where.c_str())},
                          "Check what the folder holds (the installer removes nothing it cannot tell is its "
                          "own) and install again.");
        }
        // A link on the way to anything the journal names (planted after
        // the run was cut short) is never followed: nothing is changed.
        const std::vector<std::string> links = CommitDisk::LinksOnTheWay(NamedPaths(m_plan));
        if (!links.empty()) {
            std::vector<std::string> problems;
            for (const std::string& link : links)
                problems.push_back(LinkProblem(link));
            return Cannot(problems, k_linkAdvice);
        }
        Decision decision = Decide(m_plan);
        if (decision.way == Decision::neither)
            return Cannot(decision.problems, decision.advice);
        if (decision.way == Decision::forward && m_plan.phase == Phase::commit) {
            if (!Forward(m_plan, decision.next, m_actions, &decision.made)) {
                // A rename that cannot be made: nothing is deleted yet, so
                // the commit is undone when it can be.
                Plan undo = m_plan;
                undo.phase = Phase::undo;
                decision = Decide(undo);
                if (decision.way != Decision::back) {
                    std::vector<std::string> problems = m_actions.m_problems;
                    problems.insert(problems.end(), decision.problems.begin(), decision.problems.end());
                    return Cannot(problems, "Start the installer again once nothing holds these files.");
                }
            } else {
                const Outcome passed = PassThePointOfNoReturn();
                if (!passed.message.IsSuccess())
                    return passed;
            }
        }
        return decision.way == Decision::forward ? Finish() : Undo();
    }

    // The install folder's file system is there, the folder is not: it was
    // deleted or moved, and what the journal names in it went with it.
    Result FolderGone(bool changedElsewhere) const
    {
        return Result(Result::WARNING,
                      "The install into " + m_where + " that was cut short was neither completed nor undone there: " +
                          m_where + " is no longer on its disk (it was deleted or moved), so nothing was left to set "
                                    "right in it." +
                          (!changedElsewhere                        ? std::string()
                           : m_plan.phase == Phase::undo ? std::string(" What it changed outside that folder was undone.")
                                                                    : std::string(" What it changed outside that folder "
                                                                                  "was completed.")));
    }

    // Every rename made: proven, on the disk, and then on record, before
    // anything old is deleted.
    Outcome PassThePointOfNoReturn()
    {
        const size_t count = m_plan.steps.size();
        std::vector<std::string> missing;
        for (size_t i = 0; i < count; ++i) {
            const Step& step = m_plan.steps[i];
            if (!step.skipped && !Holds(Locate(m_plan, step.final, i + 1, count), step.fresh, step.kind))
                missing.push_back(FormatText("%s is not the install's new file", Slash(step.final).c_str()));
        }
        if (!missing.empty())
            return Cannot(missing, "Start the installer again once nothing holds these files.");
        if (!SyncFileSystems(m_plan))
            return Cannot({FormatText("the disk holding %s reported an error when it was synced", m_where.c_str())},
                          "Check the disk and start the installer again.");
        m_plan.phase = Phase::forward;
        const Result written = m_file.Write(m_plan);
        if (written.IsFailure()) {
            m_plan.phase = Phase::commit;
            return Cannot({FormatText("the journal %s could not be written", m_file.GetPath().c_str())},
                          "Make room on the disk that holds it and start the installer again.");
        }
        return Outcome();
    }

    // The forward direction past its point of no return: old objects put
    // back where an optional step left them, the old contents and the
    // working objects left removed, each only while it is the recorded one.
    Outcome Finish()
    {
        for (Step& step : m_plan.steps) {
            if (step.kept && Holds(step.trash, step.old, step.oldKind) && !IsOccupied(step.final) &&
                m_actions.Move(step.trash, step.final))
                step.kept = false;
        }
        bool settled = RemoveOld(m_plan, m_actions);
        settled = RemoveWorking(m_plan, true, m_actions) && settled;
        for (const Step& step : m_plan.steps) {
            if (step.kept) {
                m_actions.m_leftovers.push_back(Slash(step.trash));
                settled = false;
            }
        }
        // A new version of a committed file that was not renamed over it
        // (the install log's final save cut short).
        settled = RemoveCopies(m_plan, m_file.GetPath(), m_actions) && settled;
        RemoveShortcutLeftovers(m_plan, m_actions);
        // A run cut short between the commit and the making of its
        // shortcuts (a journal of an older build): their placeholders go.
        const std::vector<std::string> freed = RemovePlaceholders(m_plan, m_actions);
        settled = Synced() && settled;
        settled = NoLinkMet() && settled;
        Outcome outcome;
        outcome.settled = settled;
        if (!settled) {
            m_file.Write(m_plan);
            outcome.message = Result(Result::WARNING, "The install into " + m_where +
                                                          " that was cut short has been completed, but " +
                                                          Joined(m_actions.m_leftovers) +
                                                          " could not be removed; the installer tries again when it "
                                                          "next starts.");
            return outcome;
        }
        if (!freed.empty()) {
            std::vector<std::string> shortcuts;
            for (const std::string& path : freed)
                shortcuts.push_back(Slash(path));
            outcome.message = Result(Result::WARNING, "The install into " + m_where +
                                                          " that was cut short has been completed. The shortcut " +
                                                          Joined(shortcuts) +
                                                          " was not made before the install was cut short; the empty "
                                                          "file in its place was removed.");
        } else if (m_actions.m_changed) {
            outcome.message =
                Result(Result::MESSAGE, "The install into " + m_where + " that was cut short has been completed.");
        }
        return outcome;
    }

    // The back direction: every rename undone (on record first), then the
    // working objects removed.
    Outcome Undo()
    {
        if (m_plan.phase == Phase::commit || m_plan.phase == Phase::forward) {
            m_plan.phase = Phase::undo;
            if (m_file.Write(m_plan).IsFailure())
                return Cannot({FormatText("the journal %s could not be written", m_file.GetPath().c_str())},
                              "Make room on the disk that holds it and start the installer again.");
        }
        if (!Back(m_plan, m_actions)) {
            m_file.Write(m_plan);
            return Cannot(m_actions.m_problems, "Start the installer again once nothing holds these files.");
        }
        bool settled = RemoveWorking(m_plan, false, m_actions);
        settled = Synced() && settled;
        settled = NoLinkMet() && settled;
        Outcome outcome;
        outcome.settled = settled;
        if (!settled)
            outcome.message = Result(Result::WARNING, "The install into " + m_where +
                                                          " that was cut short has been undone, but " +
                                                          Joined(m_actions.m_leftovers) +
                                                          " could not be removed; the installer tries again when it "
                                                          "next starts.");
        else if (m_actions.m_changed)
            outcome.message =
                Result(Result::MESSAGE, "The install into " + m_where + " that was cut short has been undone.");
        return outcome;
    }

    Outcome Cannot(std::vector<std::string> problems, std::string advice) const
    {
        // Links refused on the way meanwhile (planted while this start
        // looked) are named too.
        for (const std::string& link : CommitDisk::RefusedLinksSince(m_refusals)) {
            const std::string problem = LinkProblem(link);
            if (std::find(problems.begin(), problems.end(), problem) == problems.end()) {
                problems.push_back(problem);
                advice = k_linkAdvice;
            }
        }
        Outcome outcome;
        outcome.message = Result(Result::WARNING,
                                 "The install into " + m_where + " that was cut short could not be set right: " +
                                     Joined(problems) + ". Nothing was changed that cannot be undone. " + advice +
                                     " If you have set it right yourself, remove " + m_file.GetPath() +
                                     ". The installer tries again when it next starts.");
        return outcome;
    }

    // No link was refused on the way since the start of the settling; else
    // what lies behind each is a leftover (the journal stays).
    // Syncs the file systems the journal names; a failure is noted among
    // the leftovers.
    bool Synced()
    {
        if (SyncFileSystems(m_plan))
            return true;
        m_actions.m_leftovers.push_back(
            FormatText("(the disk holding %s reported an error when it was synced)", m_where.c_str()));
        return false;
    }
    bool NoLinkMet()
    {
        const std::vector<std::string> links = CommitDisk::RefusedLinksSince(m_refusals);
        for (const std::string& link : links)
            m_actions.m_leftovers.push_back(FormatText("what lies behind the symbolic link \"%s\"", link.c_str()));
        return links.empty();
    }

    Plan& m_plan;
    File& m_file;
    Recovery m_actions;
    std::string m_where;
    // Below the install folder no link is followed.
    CommitDisk::RootScope m_root;
    uint64_t m_refusals;
    bool m_folderGone = false;
};

// A journal that was cut off while it was written (a version that never
// reached the disk whole, as older builds could leave one): when it is of
// the staging, nothing was committed, and the working objects it names go,
// without a word. Empty or of the staging: true, with *settled telling
// whether nothing of it is left (else it is kept, to be tried again) and
// *links the links refused on the way; false for anything else.
bool SettleCutOff(Operations& operations, const std::string& text, bool* settled, std::vector<std::string>* links)
{
    Plan plan;
    if (!text.empty() && (!Salvage(text, &plan) || plan.phase != Phase::staged))
        return false;
    File none;
    Recovery actions(operations, plan, none);
    // Below the install folder no link is followed; one met keeps the
    // journal, to be tried again. The removals are on the disk before the
    // journal goes.
    const CommitDisk::RootScope root(plan.folder);
    const uint64_t refusals = CommitDisk::Refusals();
    // The install folder's file system under the device number it has now.
    const bool identified = Rebase(plan) != Presence::renumbered;
    *settled = identified && CommitDisk::LinksOnTheWay(NamedPaths(plan)).empty() && Decide(plan).way == Decision::back &&
               RemoveWorking(plan, false, actions);
    *links = CommitDisk::RefusedLinksSince(refusals);
    *settled = *settled && links->empty() && SyncFileSystems(plan);
    return true;
}

} // namespace

namespace {

// The journals in the state folder, and the new versions beside them;
// false (errno telling why) when the folder cannot be listed.
bool ListJournals(const std::string& folder, std::vector<std::string>* journals, std::vector<std::string>* versions)
{
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr)
        return false;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        const size_t suffix = sizeof k_suffix - 1;
        const size_t newSuffix = suffix + sizeof k_newSuffix - 1;
        if (name.compare(0, sizeof k_prefix - 1, k_prefix) != 0)
            continue;
        if (name.size() > newSuffix &&
            name.compare(name.size() - newSuffix, std::string::npos, std::string(k_suffix) + k_newSuffix) == 0)
            versions->push_back(folder + "/" + name);
        else if (name.size() > suffix && name.compare(name.size() - suffix, std::string::npos, k_suffix) == 0)
            journals->push_back(folder + "/" + name);
    }
    closedir(listing);
    return true;
}

// A folder in slash notation without its trailing separators.
std::string Bare(const std::string& folder)
{
    std::string bare = Slash(folder);
    while (bare.size() > 1 && bare.back() == '/')
        bare.pop_back();
    return bare;
}

// One folder is the other or lies inside it.
bool Overlap(const std::string& a, const std::string& b)
{
    const std::string x = Bare(a), y = Bare(b);
    if (x.empty() || y.empty())
        return false;
    const std::string& shorter = x.size() <= y.size() ? x : y;
    const std::string& longer = x.size() <= y.size() ? y : x;
    return longer.compare(0, shorter.size(), shorter) == 0 &&
           (longer.size() == shorter.size() || longer[shorter.size()] == '/' || shorter == "/");
}

// The install folder a journal names, read without taking it ("" when it
// cannot be read).
std::string FolderOf(const std::string& path)
{
    std::string text;
    Plan plan;
    if (!File::Peek(path, &text) || !(Parse(text, &plan) || Salvage(text, &plan)))
        return std::string();
    return plan.folder;
}

// A journal that could not be opened for writing or locked: no live run's
// (that one holds its lock), so nothing can be set right until it can.
Result NotTaken(const std::string& path, const std::string& folder, int error)
{
    const std::string reason = std::strerror(error);
    const std::string what = FormatText("its journal %s could not be opened for writing (%s)", path.c_str(), reason.c_str());
    const std::string advice = "Nothing was changed. Make the folder that holds the journal writable (or mount its disk "
                               "for writing) and start the installer again.";
    if (folder.empty())
        return Result(Result::WARNING,
                      "An install that was cut short could not be set right: " + what + ". " + advice);
    return Result(Result::WARNING, "The install into " + Slash(folder) + " that was cut short could not be set right: " +
                                       what + ". " + advice);
}

// Settles the journals (all of them, or with `folder` those whose install
// folder overlaps it); false when one of those looked at is left.
bool SettleJournals(Operations& operations, const std::vector<std::string>& journals, const std::string* folder,
                    ResultList& results)
{
    bool all = true;
    for (const std::string& path : journals) {
        if (folder != nullptr && !Overlap(FolderOf(path), *folder))
            continue;
        File file;
        int error = 0;
        if (!file.Adopt(path, &error)) {
            if (error == EWOULDBLOCK) {
                // A run that is still going on: left alone (an install into
                // its folder waits for it).
                all = false;
                if (folder != nullptr)
                    results.emplace_back(Result::WARNING,
                                         FormatText("Another run of the installer is installing into %s (its journal %s "
                                                    "is in use). Start the install again once it has ended.",
                                                    Bare(FolderOf(path)).c_str(), path.c_str()));
            } else if (error != ENOENT) {
                results.push_back(NotTaken(path, FolderOf(path), error));
                all = false;
            }
            continue;
        }
        // Its new version, as the run cut short left it (held too, so that
        // no other start takes it meanwhile).
        File version;
        const bool haveVersion = version.Adopt(path + k_newSuffix);
        Plan plan;
        std::string text;
        const bool read = file.ReadText(&text);
        if (!read || !Parse(text, &plan)) {
            // The name holds a version that never reached the disk whole. A
            // whole new version beside it (its rename was not on the disk)
            // is the journal; else one of the staging means that nothing
            // was committed.
            if (!(haveVersion && version.Read(&plan))) {
                bool settled = false;
                std::vector<std::string> links;
                if (read && SettleCutOff(operations, text, &settled, &links)) {
                    if (settled) {
                        version.Remove();
                        file.Remove();
                    }
                    all = all && settled;
                    for (const std::string& link : links)
                        results.emplace_back(Result::WARNING,
                                             FormatText("The working files of an install that was cut short, which %s "
                                                        "names, were not removed: %s. %s",
                                                        path.c_str(), LinkProblem(link).c_str(), k_linkAdvice));
                    continue;
                }
                const std::string aside = file.SetAside();
                results.emplace_back(Result::WARNING,
                                     aside.empty()
                                         ? FormatText("%s is not a commit journal and could not be set aside.",
                                                      path.c_str())
                                         : FormatText("%s is not a commit journal that can be read; it was set aside as "
                                                      "%s for a person to look at.",
                                                      path.c_str(), aside.c_str()));
                all = all && !aside.empty();
                continue;
            }
        }
        Settling settling(operations, plan, file);
        const Outcome outcome = settling.Run();
        if (!outcome.message.IsSuccess())
            results.push_back(outcome.message);
        if (outcome.settled) {
            version.Remove();
            file.Remove();
        }
        all = all && outcome.settled;
    }
    return all;
}

} // namespace

ResultList RecoverInterruptedCommits(Operations& operations)
{
    ResultList results;
    const std::string folder = GetFolder();
    if (folder.empty())
        return results;
    std::vector<std::string> journals;
    std::vector<std::string> versions;
    if (!ListJournals(folder, &journals, &versions)) {
        // Nothing can be told of the installs that runs cut short.
        const std::string reason = std::strerror(errno);
        results.emplace_back(Result::WARNING,
                             FormatText("The journals of installs that were cut short, in %s, could not be read (%s): "
                                        "none of them could be set right. Make the folder readable and start the "
                                        "installer again.",
                                        folder.c_str(), reason.c_str()));
        return results;
    }
    operations.RenewRetries();
    SettleJournals(operations, journals, nullptr, results);
    // Versions that a run cut short while it wrote its first one: nothing
    // was made after them.
    for (const std::string& path : versions) {
        File file;
        if (file.Adopt(path))
            file.Remove();
    }
    return results;
}

ResultList SettleEarlierCommits(Operations& operations, const std::string& folder, bool* settled)
{
    ResultList results;
    *settled = true;
    const std::string state = GetFolder();
    if (state.empty() || folder.empty())
        return results;
    std::vector<std::string> journals;
    std::vector<std::string> versions;
    ListJournals(state, &journals, &versions);
    operations.RenewRetries();
    *settled = SettleJournals(operations, journals, &folder, results);
    return results;
}

} // namespace CommitJournal
