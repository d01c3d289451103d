// InstallerState: the one global record of what the install script has
// opened so far, shared by operations, targets and converters: the archives
// on each of eight input channels, the archives reused for the whole run,
// the current repack target, the current disc, five path slots, the
// nonfatal depth, the pass index and a few counters.
//
// Opening operations set state in every pass that needs it and their
// closing operations undo it; whatever a pass leaves behind is cleaned up by
// EndPass, which every pass loop runs at its end. Reset (the engine reset)
// also drops what lasts for a whole run.
//
// Preconditions that a badly nested script can break (a pop with every
// stack empty, a channel outside 0 to 7, a second repack target, a path slot
// already set, a nonfatal end at depth 0) are answered with an ERROR
// result; nothing here stops the program.
//
// Archive priorities: an opening operation increments m_priorityCounter
// before it opens an archive and uses the new value both as the archive
// library's open priority and, through PushArchive, as the entry's priority.
// The first archive opened in a pass therefore has priority 6001.
//
// No lock: the state is used by one pass (or one parse) at a time, from the
// main thread for the validate, calculate and conflict-check passes and the
// engine reset, from the install thread for the others.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/Result.h"
#include "Packages/Kivra/KFile.h"

class RepackTarget;

// One archive on a channel or in the reused list, with its priority. The
// archive may be 0: an opening operation whose archive did not open still
// pushes its entry, so that its closing operation pops its own.
struct ArchiveEntry {
    ArchiveHandle archive = 0;
    int32_t priority = 0;
};

// A channel's search list: pointers to the entries of the channel's stack
// (first pushed first) followed by the reused archives (first added first).
// A caller may replace an entry's archive handle in place through them.
using ArchiveList = std::vector<ArchiveEntry*>;

// The disc currently requested.
struct DiscRecord {
    std::string title;
    std::string checkFile;
    std::string name;
};

class InstallerState {
public:
    // Value of the priority counter after construction and after each pass.
    static constexpr uint32_t k_initialPriorityCounter = 6000;
    static constexpr uint32_t k_channelCount = 8;

    // Path slots (m_string), by stringIndex.
    enum StringIndex : uint32_t {
        k_installPath = 0,   // the chosen install folder (set by the engine)
        k_uninstallPath = 1, // the uninstall data's folder (set by the engine)
        k_sourcePath = 2,    // source-path and disc-request blocks
        k_basePath = 3,      // base-path blocks
        k_targetPath = 4,    // target-path blocks
        k_stringCount = 5,
    };

    // Everything empty, no target, counter 6000, search list dirty for
    // channel 0.
    InstallerState() = default;
    // Reset.
    ~InstallerState();
    InstallerState(const InstallerState&) = delete;
    InstallerState& operator=(const InstallerState&) = delete;

    // --- archive channels -------------------------------------------------------

    static bool IsValidChannel(uint32_t channel) { return channel < k_channelCount; }
    // ERROR "Archive channel %u is out of range (0 to 7). (<method>)" for a
    // channel above 7, else SUCCESS.
    static Result CheckChannel(uint32_t channel, const char* method);

    // Appends {archive, m_priorityCounter} to the channel's stack (the
    // archive may be 0). ERROR and nothing pushed for a channel above 7.
    Result PushArchive(uint32_t channel, ArchiveHandle archive);
    // The channel whose top entry has the greatest priority (compared as
    // unsigned numbers); the lowest channel number wins a tie; -1 when
    // every stack is empty.
    int32_t GetHighestChannel() const;
    // The top entry of the highest channel, or null.
    const ArchiveEntry* GetTopArchive() const;
    // Removes the top entry of the highest channel and closes its archive:
    // ERROR "Archive stack is unbalanced. (InstallerState::PopArchive)" when
    // every stack is empty; ERROR "{Error%dClosing%s} {ContactTechSupport}
    // (InstallerState::PopArchive)" (the library's last error, the archive's
    // name) when the close fails; the entry is gone either way.
    Result PopArchive();
    // Entries on all eight stacks.
    size_t GetArchiveCount() const;
    // The channel's stack, bottom first (empty for a channel above 7).
    const std::vector<ArchiveEntry>& GetChannel(uint32_t channel) const;

    // Appends {archive, -1} to the reused archives (kept for the whole run,
    // searched after every channel's own archives).
    void AddReusedArchive(ArchiveHandle archive);
    // Closes the reused archives, last added first; a failed close stops the
    // loop with the same ERROR text as PopArchive.
    Result CloseReusedArchives();
    const std::vector<ArchiveEntry>& GetReusedArchives() const { return m_reusedArchives; }

    // The search list of the channel (empty for a channel above 7), built
    // again after any change of that channel or of the reused archives. The
    // reference stays valid, but its content is only good until the next
    // push, pop or reuse: read it again after those. A change empties the
    // cached list at once, so it never holds a pointer to a removed entry.
    const ArchiveList& GetArchiveList(uint32_t channel);

    // --- repack target ----------------------------------------------------------

    // Stores the target (not yet owned on failure): ERROR "A repack target
    // is already open. (InstallerState::SetRepackTarget)" when one is set,
    // and for a null target; the caller then still holds its target.
    Result SetRepackTarget(RepackTarget* target);
    RepackTarget* GetRepackTarget() const { return m_repackTarget; }
    // Calls the target's ReleaseTarget (which destroys it), forgets it and
    // returns that call's result; ERROR "No repack target is open.
    // (InstallerState::ReleaseRepackTarget)" when none is set.
    Result ReleaseRepackTarget();

    // --- nonfatal blocks ------------------------------------------------------------

    void BeginNonfatal() { ++m_nonfatal; }
    // ERROR "A nonfatal block ends that never began.
    // (InstallerState::EndNonfatal)" at depth 0, else depth - 1.
    Result EndNonfatal();
    bool IsNonfatal() const { return m_nonfatal > 0; }
    uint32_t GetNonfatalDepth() const { return m_nonfatal; }

    // --- paths and disc -----------------------------------------------------------------

    // Sets an empty slot: ERROR "<slot name> is already set. Blocks of one
    // kind cannot nest. (InstallerState::SetString)" when the slot holds a
    // text (the slot keeps it), and for an index out of range.
    Result SetString(uint32_t stringIndex, const std::string& text);
    // Sets a slot whatever it holds (the engine's install and uninstall
    // paths). Nothing for an index out of range.
    void AssignString(uint32_t stringIndex, const std::string& text);
    // Empties a slot (the closing operations).
    void ClearString(uint32_t stringIndex);
    // The slot's text; empty for an index out of range.
    const std::string& GetString(uint32_t stringIndex) const;

    void SetDiscRecord(const DiscRecord& record) { m_disc = record; }
    void ClearDiscRecord() { m_disc = DiscRecord(); }
    const DiscRecord& GetDiscRecord() const { return m_disc; }

    // --- life cycle -----------------------------------------------------------------------

    // The end of every pass: pops (and closes) every channel entry, a close
    // failure not stopping the clean-up; releases the repack target; clears
    // the disc and the source, base and target paths; counter 6000, pass
    // index 0. Keeps the reused archives, the install and uninstall paths,
    // the nonfatal depth and the byte counter.
    void EndPass();
    // The engine reset: EndPass; empties the install and uninstall paths;
    // desktop shortcuts allowed, no uninstall lines, nonfatal depth 0, no
    // bytes written; closes every reused archive (a failed close does not
    // keep the others open).
    void Reset();

    // --- plain members, read and written by the operations that own them ---------------

    // Archive priorities are taken from this counter (see above).
    uint32_t m_priorityCounter = k_initialPriorityCounter;
    // Index of the current "pass" block of the script: every pass-opening
    // operation adds 1 in every pass; 0 outside any and after EndPass.
    uint32_t m_passIndex = 0;
    // Bytes written by the repack targets in this run.
    uint64_t m_bytesWritten = 0;
    // Extra lines for the uninstall data, queued while the script is
    // validated.
    std::vector<std::string> m_uninstallLines;
    // Games Explorer identifier from the script; nothing clears it.
    std::string m_installerGUID;
    // 1 after construction and every Reset; read by the shortcut operation.
    uint8_t m_desktopShortcutAllowed = 1;

private:
    // Marks the cached search list stale and drops its pointers when it
    // covers the channel (any channel for the reused archives: -1).
    void InvalidateSearchList(int32_t channel);

    std::array<std::vector<ArchiveEntry>, k_channelCount> m_archiveStack;
    std::vector<ArchiveEntry> m_reusedArchives;
    ArchiveList m_searchList;
    uint32_t m_searchListChannel = 0;
    bool m_searchListDirty = true;

    RepackTarget* m_repackTarget = nullptr;
    DiscRecord m_disc;
    std::array<std::string, k_stringCount> m_string;
    uint32_t m_nonfatal = 0;
};

extern class InstallerState InstallerState;
