// The start-up's recovery: every journal that a run cut short left, settled.
#include "Installer/Source/Engine/CommitJournal.h"

#include <dirent.h>

#include <string>
#include <vector>

#include "Installer/Source/Engine/CommitJournalInternal.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"

namespace CommitJournal {

using namespace Internal;

namespace {

// The actions of a recovery: the caller's operations; the journal is
// rewritten whenever a step is marked.
class Recovery : public Actions {
public:
    Recovery(Operations& operations, Plan& plan, File& file, ResultList& results)
        : m_operations(operations), m_plan(plan), m_file(file), m_results(results)
    {
    }

    bool Move(const std::string& from, const std::string& to) override { return m_operations.Move(from, to); }
    bool Remove(const std::string& path) override { return m_operations.Remove(path); }
    void ForwardFailed(size_t, const std::string& from, const std::string& to) override { Report(from, to); }
    void BackFailed(size_t, const std::string& from, const std::string& to) override { Report(from, to); }
    bool Skipped(size_t) override { return !m_file.Write(m_plan).IsFailure(); }
    void RemoveFailed(const std::string& path, Kind kind) override
    {
        m_results.emplace_back(Result::WARNING, FormatText("The %s %s could not be deleted.",
                                                           kind == k_folder ? "folder" : "file", Slash(path).c_str()));
    }

private:
    void Report(const std::string& from, const std::string& to)
    {
        m_results.emplace_back(Result::WARNING,
                               FormatText("%s could not be renamed to %s.", Slash(from).c_str(), Slash(to).c_str()));
    }

    Operations& m_operations;
    Plan& m_plan;
    File& m_file;
    ResultList& m_results;
};

// Settles one journal this process holds; true when nothing of it is left.
bool Settle(Operations& operations, Plan& plan, File& file, ResultList& results)
{
    Recovery actions(operations, plan, file, results);
    size_t next = 0;
    bool forward = plan.phase == Phase::commit && ChooseForward(plan, &next);
    if (forward && !Forward(plan, next, actions))
        forward = false;
    if (!forward && plan.phase == Phase::commit) {
        plan.phase = Phase::undo;
        file.Write(plan);
    }
    bool settled;
    if (forward) {
        // Old objects an optional step left under their trash names.
        for (Step& step : plan.steps) {
            if (step.kept && Holds(step.trash, step.old, step.oldKind) && !IsOccupied(step.final) &&
                actions.Move(step.trash, step.final))
                step.kept = false;
        }
        settled = RemoveOld(plan, actions);
        settled = RemoveWorking(plan, true, actions) && settled;
        for (const Step& step : plan.steps)
            settled = settled && !step.kept;
    } else {
        settled = Back(plan, actions);
        settled = RemoveWorking(plan, false, actions) && settled;
    }
    if (forward) {
        RemoveShortcutLeftovers(plan, actions);
        // A run cut short between the commit and the making of its
        // shortcuts: their placeholders go, and the person is told.
        for (const std::string& path : RemovePlaceholders(plan, actions))
            results.emplace_back(Result::WARNING,
                                 FormatText("The shortcut %s was not made before the install was cut short; the empty "
                                            "file in its place was removed.",
                                            Slash(path).c_str()));
    }
    // The renames reach the disk before the record of them goes.
    if (!SyncFileSystems(plan)) {
        results.emplace_back(Result::WARNING, FormatText("The disk holding %s reported an error when it was synced.",
                                                         Slash(plan.folder).c_str()));
        settled = false;
    }
    const std::string where = Slash(plan.folder);
    if (settled) {
        results.emplace_back(Result::MESSAGE,
                             FormatText(forward ? "The install into %s that was cut short has been completed."
                                                : "The install into %s that was cut short has been undone.",
                                        where.c_str()));
    } else {
        results.emplace_back(Result::WARNING,
                             FormatText("The install into %s that was cut short could not be set right completely; "
                                        "the installer tries again when it next starts.",
                                        where.c_str()));
        file.Write(plan);
    }
    return settled;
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
    if (DIR* listing = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(listing)) {
            const std::string name = entry->d_name;
            const size_t suffix = sizeof k_suffix - 1;
            const size_t newSuffix = suffix + sizeof k_newSuffix - 1;
            if (name.compare(0, sizeof k_prefix - 1, k_prefix) != 0)
                continue;
            if (name.size() > newSuffix &&
                name.compare(name.size() - newSuffix, std::string::npos, std::string(k_suffix) + k_newSuffix) == 0)
                versions.push_back(folder + "/" + name);
            else if (name.size() > suffix && name.compare(name.size() - suffix, std::string::npos, k_suffix) == 0)
                journals.push_back(folder + "/" + name);
        }
        closedir(listing);
    }
    operations.RenewRetries();
    for (const std::string& path : journals) {
        File file;
        if (!file.Adopt(path))
            continue; // a run that is still going on
        Plan plan;
        if (!file.Read(&plan)) {
            // Every version is written whole before it takes the name: this
            // is no journal of ours, or one a failing disk broke.
            results.emplace_back(Result::WARNING, FormatText("%s is not a commit journal and was left as it is.",
                                                             path.c_str()));
            file.Close();
            continue;
        }
        if (Settle(operations, plan, file, results))
            file.Remove();
    }
    // Versions that a run cut short while it wrote them.
    for (const std::string& path : versions) {
        File file;
        if (file.Adopt(path))
            file.Remove();
    }
    return results;
}

} // namespace CommitJournal
