// InstallerState: the one global engine state shared by operations,
// targets and converters. The install engine owns this class and grows it
// (archive channels, repack target, nonfatal depth, paths); what is here is
// what the script parser needs: the archive priority counter and the
// archives that "reuse_archive" keeps open for the whole install.
//
// No lock: the state is used by one pass (or one parse) at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "Installer/Source/Result.h"
#include "Packages/Kivra/KFile.h"

// One archive on a channel or in the reused list, with its priority.
struct ArchiveEntry {
    ArchiveHandle archive = 0;
    int32_t priority = 0;
};

class InstallerState {
public:
    // Value of the priority counter after construction and after each pass.
    static constexpr uint32_t k_initialPriorityCounter = 6000;

    InstallerState() = default;
    // Closes the reused archives.
    ~InstallerState();
    InstallerState(const InstallerState&) = delete;
    InstallerState& operator=(const InstallerState&) = delete;

    // Appends the archive to the reused list with priority -1 (searched
    // after every channel's archives, for the rest of the install) and marks
    // the cached search lists stale.
    void AddReusedArchive(ArchiveHandle archive);
    // Closes the reused archives, last added first. A failed close stops
    // the loop with ERROR "{Error%dClosing%s} {ContactTechSupport}
    // (InstallerState::PopArchive)".
    Result CloseReusedArchives();
    const std::vector<ArchiveEntry>& GetReusedArchives() const { return m_reusedArchives; }

    // Archive priorities are taken from this counter; the opening
    // operations and "reuse_archive" increase it.
    uint32_t m_priorityCounter = k_initialPriorityCounter;
    // True while the cached search lists must be rebuilt.
    bool m_searchListDirty = true;

private:
    std::vector<ArchiveEntry> m_reusedArchives;
};

extern class InstallerState InstallerState;
