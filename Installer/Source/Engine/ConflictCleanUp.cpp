// The clean-up after a run: the leftovers of a commit (old contents that
// could not be deleted, working objects that were not committed), and the
// journal settled once nothing of the run is left to set right.
#include "Installer/Source/Engine/ConflictManager.h"

#include "Installer/Source/Engine/CommitDisk.h"
#include "Installer/Source/Engine/ConflictManagerInternal.h"
#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"

using namespace ConflictInternal;

// The settling of a journal after the run: no messages (the clean-up never
// fails a run), the bounded retries.
class ConflictManager::SettleActions : public CommitJournal::Actions {
public:
    explicit SettleActions(class ConflictManager& manager) : m_manager(manager) {}
    bool Move(const std::string& from, const std::string& to) override { return m_manager.MoveWithRetry(from, to); }
    bool Remove(const std::string& path) override { return m_manager.DeleteWithRetry(path); }

private:
    class ConflictManager& m_manager;
};

bool ConflictManager::FinishCommit(ResultList& errors, const std::function<bool()>& outputsDurable)
{
    const bool committed = m_journal.IsOpen() && m_commitState == CommitState::committed;
    // Below the install folder no link is followed; one met keeps the
    // journal (what lies behind it was not looked at).
    const CommitDisk::RootScope root(m_plan.folder);
    const uint64_t refusals = CommitDisk::Refusals();
    bool clear = true;
    if (committed) {
        // What RemoveObjects deleted is gone: whatever may lie under its
        // name now is no leftover of this run.
        for (size_t i = 0; i < m_removalEntries.size() && i < m_plan.removals.size(); ++i) {
            const auto& [object, pass] = m_removalEntries[i];
            m_plan.removals[i].done = object->pass[pass].removed;
        }
        SettleActions actions(*this);
        clear = CommitJournal::RemoveOld(m_plan, actions);
        clear = CommitJournal::RemoveWorking(m_plan, true, actions) && clear;
        for (const CommitJournal::Step& step : m_plan.steps)
            clear = clear && !step.kept;
        clear = clear && CommitDisk::Refusals() == refusals;
    }
    // Every rename and removal of the install on the disk, then the
    // caller's own outputs; only then may the record of them go.
    // A sync that failed is checked object by object before the run is
    // told it failed (a sync that fails once may have lost nothing); once
    // it is reported, the journal stays for the check the message promises,
    // whatever a later sync of this run says.
    if (m_unconfirmed)
        return false;
    bool durable = true;
    if (committed && !CommitJournal::MakeDurable(m_plan) && !CommitJournal::ConfirmDurable(m_plan, true)) {
        // The journal stays: the next start finds out what reached the disk.
        errors.emplace_back(Result::ERROR,
                            FormatLocalized("{ErrorWriting%s} The installed files could not all be confirmed on the "
                                            "disk; the installer checks them when it next starts. "
                                            "(ConflictManager::FinishCommit/sync)",
                                            CommitFolder().c_str()));
        durable = false;
        m_unconfirmed = true;
    }
    if (durable && outputsDurable && !outputsDurable())
        durable = false;
    // Leftovers that could not go (and a commit that is not known to be on
    // the disk) keep the journal for the next start.
    if (committed && durable && clear) {
        m_journal.Remove();
        m_commitState = CommitState::none;
    }
    return durable;
}

std::string ConflictManager::CopyNameFor(const std::string& path) const
{
    if (!m_journal.IsOpen() || m_commitState != CommitState::committed)
        return std::string();
    return CommitJournal::CopyName(m_journal.GetPath(), path);
}

void ConflictManager::RemoveLeftovers()
{
    ResultList ignored;
    FinishCommit(ignored);
}

void ConflictManager::ReleaseJournals()
{
    m_journal.Close();
    m_heldJournals.clear();
    m_commitState = CommitState::none;
}

void ConflictManager::SettleJournal()
{
    if (!m_journal.IsOpen())
        return;
    if (m_commitState == CommitState::committed) {
        ResultList ignored;
        FinishCommit(ignored);
        return;
    }
    if (m_commitState == CommitState::undoIncomplete)
        return;
    const CommitDisk::RootScope root(m_plan.folder);
    const uint64_t refusals = CommitDisk::Refusals();
    SettleActions actions(*this);
    bool clear = CommitJournal::RemoveWorking(m_plan, false, actions);
    for (const CommitJournal::Step& step : m_plan.steps)
        clear = clear && !step.kept;
    // A link met below the install folder keeps the journal: what lies
    // behind it was not looked at.
    clear = clear && CommitDisk::Refusals() == refusals;
    // What the undo removed and put back is on the disk before the journal
    // that names it goes: a power cut then leaves either the journal or
    // nothing of the run.
    if (clear && !CommitJournal::MakeDurable(m_plan) && !CommitJournal::ConfirmDurable(m_plan, false))
        clear = false;
    if (clear) {
        m_journal.Remove();
        m_commitState = CommitState::none;
    }
}

