// The retrying renames and removals of the commit, its undo and the
// clean-up: a few attempts with growing pauses, bounded in time for each
// operation and for one commit in all, each one written to the install log.
#include "Installer/Source/Engine/ConflictManager.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "Installer/Source/Engine/CommitDisk.h"
#include "Installer/Source/Engine/ConflictManagerInternal.h"
#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "System/File/File.h"
#include "System/Thread.h"
#include "System/Time.h"

using namespace ConflictInternal;

namespace {

ConflictManager::RetryClock g_retryClock = {&Tarvolin::Time::GetMilliseconds, &Tarvolin::Thread::Sleep};

// The kind of what a deletion removes: a link is removed as a file, never
// through its target.
uint32_t KindForRemoval(const std::string& path)
{
    switch (CommitDisk::TypeOf(path)) {
    case CommitDisk::Type::nothing: return Tarvolin::File::Exists(path.c_str());
    case CommitDisk::Type::folder: return ConflictManager::k_folder;
    default: return ConflictManager::k_file;
    }
}

// The attempt schedule of both retrying operations: one attempt, then while
// the limit has not passed, a "will retry" line, a pause of 100, 200, 300 ...
// ms and another attempt, at most 50 attempts; a "failed" line at the end.
// A limit of 0 allows the one attempt only, and so does a failure that no
// later attempt can mend (final: a link refused, a rename across file
// systems). The time spent goes to spent.
template <class Attempt, class Line, class Final>
bool RetryUntilLimit(uint32_t limit, uint32_t& spent, Attempt attempt, Line line, Final final)
{
    const ConflictManager::RetryClock clock = g_retryClock;
    const uint32_t start = clock.milliseconds();
    if (attempt())
        return true;
    uint32_t attempts = 1;
    uint32_t pause = ConflictManager::k_retryPauseStep;
    bool done = false;
    while (limit > 0 && !final()) {
        const uint32_t elapsed = clock.milliseconds() - start;
        if (elapsed > limit)
            break;
        InstallLog.AddLine(line(true, attempts, elapsed));
        clock.sleep(pause);
        pause += ConflictManager::k_retryPauseStep;
        if (attempt()) {
            done = true;
            break;
        }
        ++attempts;
        if (attempts >= ConflictManager::k_retryAttempts)
            break;
    }
    const uint32_t elapsed = clock.milliseconds() - start;
    spent += elapsed;
    if (!done)
        InstallLog.AddLine(line(false, attempts, elapsed));
    return done;
}

// The log lines of a retried deletion of the path.
auto DeletionLine(const std::string& path)
{
    return [&path](bool willRetry, uint32_t attempts, uint32_t elapsed) {
        return willRetry ? FormatText("Error deleting %s.  Will retry.  (%d attempt(s) in %dms)", path.c_str(),
                                      static_cast<int>(attempts), static_cast<int>(elapsed))
                         : FormatText("Failed to delete %s.  (%d attempt(s) in %dms)", path.c_str(),
                                      static_cast<int>(attempts), static_cast<int>(elapsed));
    };
}

} // namespace

uint32_t ConflictManager::AvailableRetry() const
{
    return m_retrySpent >= k_retryBudget ? 0 : std::min(k_retryLimit, k_retryBudget - m_retrySpent);
}

ConflictManager::RetryClock ConflictManager::SetRetryClock(const RetryClock& clock)
{
    const RetryClock previous = g_retryClock;
    g_retryClock = clock;
    return previous;
}

bool ConflictManager::RetryAttempt(const std::function<bool()>& attempt,
                                   const std::function<std::string(bool, uint32_t, uint32_t)>& line,
                                   const std::function<bool()>& final)
{
    return RetryUntilLimit(AvailableRetry(), m_retrySpent, attempt, line, final);
}

bool ConflictManager::DeleteWithRetry(const std::string& path)
{
    if (path.empty())
        return false;
    const uint32_t kind = KindForRemoval(path);
    if (kind == k_nothing)
        return false;
    return RetryUntilLimit(
        AvailableRetry(), m_retrySpent,
        [&]() {
            return CommitDisk::Remove(path, kind == k_folder);
        },
        DeletionLine(path), &CommitDisk::LastFailureIsFinal);
}

bool ConflictManager::RemoveAtWithRetry(int folder, const ConflictObject& object, uint32_t pass, bool asFolder,
                                        const FirstAttempt* made)
{
    const std::string& name = NameInPass(object, pass);
    // The kind planned first; what lies there now decides.
    int flags = asFolder ? AT_REMOVEDIR : 0;
    if (made != nullptr) {
        flags = made->flags;
        errno = made->error;
    } else if (CommitDisk::RemoveOnceAt(folder, name.c_str(), flags)) {
        return true;
    }
    // Nothing there: no retry and no log line.
    if (errno == ENOENT)
        return false;
    // The attempt just made was the first of the schedule.
    bool first = true;
    const std::string path = ComposeWorkingPath(object, pass);
    return RetryUntilLimit(
        AvailableRetry(), m_retrySpent,
        [&]() {
            if (first) {
                first = false;
                return false;
            }
            return CommitDisk::RemoveAt(folder, name.c_str(), flags);
        },
        DeletionLine(path), []() { return false; }); // a name in an open folder: no link on the way
}

bool ConflictManager::MoveWithRetry(const std::string& from, const std::string& to)
{
    if (from.empty() || to.empty())
        return false;
    // The first attempt comes before any look at the source: a rename that
    // goes (every one of a commit, as a rule) needs none. Only a failure
    // asks whether there is anything to move; with nothing there, the move
    // is not retried, nor when no attempt can ever make it (the first one
    // counts in the log lines).
    if (CommitDisk::Move(from, to))
        return true;
    if (!IsOccupied(from))
        return false;
    bool first = true;
    return RetryUntilLimit(
        AvailableRetry(), m_retrySpent,
        [&]() {
            if (first) {
                first = false;
                return false;
            }
            return CommitDisk::Move(from, to);
        },
        [&](bool willRetry, uint32_t attempts, uint32_t elapsed) {
            return willRetry ? FormatText("Error moving %s to %s.  Will retry.  (%d attempt(s) in %dms)", from.c_str(),
                                          to.c_str(), static_cast<int>(attempts), static_cast<int>(elapsed))
                             : FormatText("Failed to move %s to %s.  (%d attempt(s) in %dms)", from.c_str(),
                                          to.c_str(), static_cast<int>(attempts), static_cast<int>(elapsed));
        },
        &CommitDisk::LastFailureIsFinal);
}

bool ConflictManager::Retrying::Move(const std::string& from, const std::string& to)
{
    return m_manager.MoveWithRetry(from, to);
}

bool ConflictManager::Retrying::Remove(const std::string& path)
{
    return m_manager.DeleteWithRetry(path);
}

void ConflictManager::Retrying::RenewRetries()
{
    m_manager.ResetRetryBudget();
}

CommitJournal::Operations& ConflictManager::RetryingOperations()
{
    return m_retrying;
}
