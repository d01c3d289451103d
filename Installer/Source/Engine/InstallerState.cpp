/*
 * Holds what the engine's operations share during a run: open archives on channels, archives kept
 * for reuse, the repack target, the path slots and a few counters. Archives are pushed with the
 * current priority counter and popped by highest priority across channels, while lookups go
 * through a cached search list of one channel plus the reused archives. EndPass drops what belongs
 * to one pass; Reset runs it first and then clears what outlives a pass, the reused archives
 * included. There is one global instance and no lock.
 */
#include "Installer/Source/Engine/InstallerState.h"

#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/RepackTarget.h"
#include "System/Using.h"

class InstallerState InstallerState;

namespace {

// Indexed by path slot for the messages of SetString, so the order must follow the slot constants.
const char* const k_stringNames[InstallerState::k_stringCount] = {
    "The install path", "The uninstall path", "The source path", "The base path",
    "The target path",
};

// These empty values are returned by reference for an index out of range, so they must outlive the
// call.
const std::vector<ArchiveEntry> k_noEntries;
const ArchiveList k_noArchives;
const std::string k_noText;

// Closes the entry's archive; the message names it in slash notation.
Result CloseArchiveEntry(const ArchiveEntry& entry)
{
    if (entry.archive == 0)
        return Result();
    // The name is fetched while the handle is still open, because the error text needs it after
    // the close was tried.
    const std::string name = BackslashesToSlashes(GetArchiveDisplayName(entry.archive));
    if (!KFileCloseArchive(entry.archive)) {
        return Result(Result::ERROR,
                      FormatLocalized("{Error%dClosing%s} {ContactTechSupport} "
                                      "(InstallerState::PopArchive)",
                                      static_cast<int>(KFileGetLastError()), name.c_str()));
    }
    return Result();
}

} // namespace

// Archives still open when the object goes are closed here; the results of those closes are
// dropped.
InstallerState::~InstallerState() { Reset(); }

// --- archive channels ---------------------------------------------------------------------

Result InstallerState::CheckChannel(uint32_t channel, const char* method)
{
    if (IsValidChannel(channel))
        return Result();
    return Result(Result::ERROR, FormatText("Archive channel %u is out of range (0 to 7). (%s)",
                                            channel, method != nullptr ? method : ""));
}

void InstallerState::InvalidateSearchList(int32_t channel)
{
    // A change in a channel other than the cached one leaves the list valid. A negative channel
    // means the reused archives changed, and as they are part of every channel's list, the cache
    // is dropped whichever channel it holds.
    if (channel >= 0 && static_cast<uint32_t>(channel) != m_searchListChannel)
        return;
    m_searchListDirty = true;
    m_searchList.clear();
}

Result InstallerState::PushArchive(uint32_t channel, ArchiveHandle archive)
{
    Result checked = CheckChannel(channel, "InstallerState::PushArchive");
    if (checked.IsFailure())
        return checked;
    m_archiveStack[channel].push_back(
        ArchiveEntry{archive, static_cast<int32_t>(m_priorityCounter)});
    // The search list holds pointers into the channel's vector, and push_back may move its
    // entries, so the list must be dropped here. For the same reason a list from GetArchiveList
    // must not be used after a push or pop.
    InvalidateSearchList(static_cast<int32_t>(channel));
    return Result();
}

int32_t InstallerState::GetHighestChannel() const
{
    // Every non-empty channel takes part, whatever its top priority, so
    // that every pushed entry can be popped.
    int32_t highest = -1;
    uint32_t highestPriority = 0;
    for (uint32_t channel = 0; channel < k_channelCount; ++channel) {
        const std::vector<ArchiveEntry>& stack = m_archiveStack[channel];
        if (stack.empty())
            continue;
        const uint32_t priority = static_cast<uint32_t>(stack.back().priority);
        // The test for a negative highest lets the first non-empty channel in even at priority 0.
        // The strict comparison gives a tie to the lower channel: with top priorities 3, 3 and 4
        // on channels 0, 2 and 5, the answer is 5, and once channel 5 is empty it is 0.
        if (highest < 0 || priority > highestPriority) {
            highest = static_cast<int32_t>(channel);
            highestPriority = priority;
        }
    }
    return highest;
}

const ArchiveEntry* InstallerState::GetTopArchive() const
{
    const int32_t channel = GetHighestChannel();
    if (channel < 0)
        return nullptr;
    // Points into the channel's vector, so it holds only until that channel is next pushed or
    // popped.
    return &m_archiveStack[static_cast<uint32_t>(channel)].back();
}

Result InstallerState::PopArchive()
{
    const int32_t channel = GetHighestChannel();
    if (channel < 0)
        return Result("Archive stack is unbalanced. (InstallerState::PopArchive)");
    std::vector<ArchiveEntry>& stack = m_archiveStack[static_cast<uint32_t>(channel)];
    // Copied because pop_back destroys the original. The entry leaves the stack before its archive
    // is closed, so a failed close is reported once and does not block the entries below.
    const ArchiveEntry entry = stack.back();
    stack.pop_back();
    InvalidateSearchList(channel);
    return CloseArchiveEntry(entry);
}

// Counts the channel entries only; the reused archives are not included, which is what EndPass
// relies on to match its pops.
size_t InstallerState::GetArchiveCount() const
{
    size_t count = 0;
    for (const std::vector<ArchiveEntry>& stack : m_archiveStack)
        count += stack.size();
    return count;
}

const std::vector<ArchiveEntry>& InstallerState::GetChannel(uint32_t channel) const
{
    return IsValidChannel(channel) ? m_archiveStack[channel] : k_noEntries;
}

void InstallerState::AddReusedArchive(ArchiveHandle archive)
{
    // Reused archives sit outside the channels, so the priority -1 takes no part in
    // GetHighestChannel and PopArchive does not close them.
    m_reusedArchives.push_back(ArchiveEntry{archive, -1});
    InvalidateSearchList(-1);
}

// Closes the newest first and stops at the first failure. The failed entry is already off the
// list, so another call goes on with the rest.
Result InstallerState::CloseReusedArchives()
{
    while (!m_reusedArchives.empty()) {
        const ArchiveEntry entry = m_reusedArchives.back();
        m_reusedArchives.pop_back();
        InvalidateSearchList(-1);
        Result closed = CloseArchiveEntry(entry);
        if (closed.IsFailure())
            return closed;
    }
    return Result();
}

const ArchiveList& InstallerState::GetArchiveList(uint32_t channel)
{
    if (!IsValidChannel(channel))
        return k_noArchives;
    // Only one channel's list is kept at a time; asking for two channels in turn rebuilds it at
    // each change.
    if (!m_searchListDirty && m_searchListChannel == channel)
        return m_searchList;
    m_searchListChannel = channel;
    m_searchList.clear();
    // The channel's entries come first, oldest to newest, then the reused ones: A and B pushed
    // with R reused gives A, B, R.
    for (ArchiveEntry& entry : m_archiveStack[channel])
        m_searchList.push_back(&entry);
    for (ArchiveEntry& entry : m_reusedArchives)
        m_searchList.push_back(&entry);
    m_searchListDirty = false;
    return m_searchList;
}

// --- repack target ----------------------------------------------------------------------------

Result InstallerState::SetRepackTarget(RepackTarget* target)
{
    if (m_repackTarget != nullptr)
        return Result("A repack target is already open. (InstallerState::SetRepackTarget)");
    if (target == nullptr)
        return Result("No repack target was given. (InstallerState::SetRepackTarget)");
    m_repackTarget = target;
    return Result();
}

Result InstallerState::ReleaseRepackTarget()
{
    if (m_repackTarget == nullptr)
        return Result("No repack target is open. (InstallerState::ReleaseRepackTarget)");
    RepackTarget* target = m_repackTarget;
    // Cleared before the release, so that even when ReleaseTarget fails the slot is free for a new
    // target.
    m_repackTarget = nullptr;
    return target->ReleaseTarget();
}

// --- nonfatal blocks ----------------------------------------------------------------------------

Result InstallerState::EndNonfatal()
{
    // Tested before the decrement, so an unmatched end is reported and the count stays at zero.
    if (m_nonfatal == 0)
        return Result("A nonfatal block ends that never began. (InstallerState::EndNonfatal)");
    --m_nonfatal;
    return Result();
}

// --- paths ------------------------------------------------------------------------------------------

Result InstallerState::SetString(uint32_t stringIndex, const std::string& text)
{
    if (stringIndex >= k_stringCount)
        return Result(Result::ERROR, FormatText("Path slot %u does not exist. "
                                                "(InstallerState::SetString)",
                                                stringIndex));
    // A slot counts as set when its text is not empty, so a block must clear its slot at its end
    // before the next one of that kind can begin. Setting an empty text leaves the slot free.
    // AssignString skips this test and overwrites.
    if (!m_string[stringIndex].empty())
        return Result(Result::ERROR, FormatText("%s is already set. Blocks of one kind cannot "
                                                "nest. (InstallerState::SetString)",
                                                k_stringNames[stringIndex]));
    m_string[stringIndex] = text;
    return Result();
}

void InstallerState::AssignString(uint32_t stringIndex, const std::string& text)
{
    if (stringIndex < k_stringCount)
        m_string[stringIndex] = text;
}

void InstallerState::ClearString(uint32_t stringIndex)
{
    if (stringIndex < k_stringCount)
        m_string[stringIndex].clear();
}

const std::string& InstallerState::GetString(uint32_t stringIndex) const
{
    return stringIndex < k_stringCount ? m_string[stringIndex] : k_noText;
}

// --- life cycle ------------------------------------------------------------------------------------

void InstallerState::EndPass()
{
    // Each pop removes one entry, whatever its close answers.
    for (size_t count = GetArchiveCount(); count > 0; --count)
        PopArchive();
    // Tested first because ReleaseRepackTarget treats a missing target as an error. Its result,
    // like those of the pops above, is dropped, so the cleanup runs to its end.
    if (m_repackTarget != nullptr)
        ReleaseRepackTarget();
    ClearDiscRecord();
    // Only the paths of the pass are cleared; the install and uninstall paths stay for the next
    // pass until Reset.
    m_string[k_sourcePath].clear();
    m_string[k_basePath].clear();
    m_string[k_targetPath].clear();
    m_priorityCounter = k_initialPriorityCounter;
    m_passIndex = 0;
}

void InstallerState::Reset()
{
    EndPass();
    m_string[k_installPath].clear();
    m_string[k_uninstallPath].clear();
    m_desktopShortcutAllowed = 1;
    m_uninstallLines.clear();
    m_nonfatal = 0;
    m_bytesWritten = 0;
    // A failed close stops CloseReusedArchives after removing that entry;
    // the rest are closed all the same, so that no archive of this run is
    // searched in the next one.
    while (!m_reusedArchives.empty())
        CloseReusedArchives();
}
