// The clean-up after a run: the leftovers of a commit (old contents that
// could not be deleted, working objects that were not committed), and the
// journal settled once nothing of the run is left to set right.
#include "Installer/Source/Engine/ConflictManager.h"

#include "Installer/Source/Engine/ConflictManagerInternal.h"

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

void ConflictManager::RemoveLeftovers()
{
    if (!m_journal.IsOpen() || m_commitState != CommitState::committed)
        return;
    // What RemoveObjects deleted is gone: whatever may lie under its name
    // now is no leftover of this run.
    for (size_t i = 0; i < m_removalEntries.size() && i < m_plan.removals.size(); ++i) {
        const auto& [object, pass] = m_removalEntries[i];
        m_plan.removals[i].done = object->pass[pass].removed;
    }
    SettleActions actions(*this);
    bool clear = CommitJournal::RemoveOld(m_plan, actions);
    clear = CommitJournal::RemoveWorking(m_plan, true, actions) && clear;
    // A placeholder the postflighting pass did not replace (its run failed
    // before it came to the shortcut) is no shortcut.
    CommitJournal::RemovePlaceholders(m_plan, actions);
    for (const CommitJournal::Step& step : m_plan.steps)
        clear = clear && !step.kept;
    // The renames reach the disk before the record of them goes; when the
    // disk cannot say they did, the record stays for the next start.
    clear = CommitJournal::MakeDurable(m_plan) && clear;
    if (clear) {
        m_journal.Remove();
        m_commitState = CommitState::none;
    }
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
        RemoveLeftovers();
        return;
    }
    if (m_commitState == CommitState::undoIncomplete)
        return;
    SettleActions actions(*this);
    bool clear = CommitJournal::RemoveWorking(m_plan, false, actions);
    for (const CommitJournal::Step& step : m_plan.steps)
        clear = clear && !step.kept;
    if (clear) {
        m_journal.Remove();
        m_commitState = CommitState::none;
    }
}

