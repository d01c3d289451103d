// WriteBehind: starts the disk write of installed files while the install
// goes on, so that the commit's one sync of the file system (made before its
// first rename, CommitJournal::MakeDurable) finds little left to write.
// Without it the kernel keeps the freshly written data in memory until the
// sync, and the sync then writes the whole product with nothing else to do.
//
// An output hands its written ranges over as it goes (Output::Wrote, at
// least a window at a time) and the rest at its close (Output::Closing). A
// worker thread of its own starts the writeback of each window of bytes, in
// order across outputs (sync_file_range WRITE), and waits for a window only
// when it is two windows behind the newest started one, so neither the
// install thread nor the disk's queue waits on the other. When the disk falls
// behind (more than a bounded number of ranges held), further ranges are not
// handed over: the commit's sync writes them as it always did.
//
// Nothing here makes anything durable, and nothing here is needed for
// durability: the commit's sync stays as it is. What this unit must not do
// is hide a failure: a write error the kernel reports for a range whose
// writeback it started is kept, and Finish answers false for it, so that the
// commit fails as it does when its own sync reports an error (a sync does
// not report an error that struck before it opened the file system).
#pragma once

#include <cstdint>
#include <memory>

namespace WriteBehind {

// The bytes of one window (the writeback of a window starts when that much
// has been handed over since the last start).
constexpr uint64_t k_window = 8ull << 20;
// At most this many ranges are held (queued or in flight) at a time.
constexpr size_t k_heldRanges = 512;

struct Descriptor;

// The write-behind state of one open output; one per output at a time.
class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output();

    // The output (open as fd) now holds bytes up to end; a window's worth
    // not yet handed over is.
    void Wrote(int fd, uint64_t end);
    // The output is about to be closed with end bytes: the rest is handed
    // over (the descriptor is duplicated; the caller closes its own).
    void Closing(int fd, uint64_t end);
    // The output is dropped (emptied, or never written): nothing more of it
    // is handed over.
    void Forget();

private:
    void HandOver(int fd, uint64_t end);

    std::shared_ptr<Descriptor> m_descriptor;
    uint64_t m_handedOver = 0;
};

// Waits until every range handed over so far has been written (ranges not
// started yet are left to the caller's sync); false when the kernel reported
// a write error for any of them since the last call. The worker stops; it
// starts again with the next range.
bool Finish();

// The counts since the start (for tests): ranges and bytes handed over,
// ranges whose writeback was started, ranges refused because too many were
// held.
struct Counts {
    uint64_t handedOver = 0;
    uint64_t bytes = 0;
    uint64_t started = 0;
    uint64_t refused = 0;
};
Counts GetCounts();

// The call that starts and waits for writeback (sync_file_range unless
// replaced, e.g. by a test that makes the disk fail); answers the one
// replaced. Replace it only while no range is held (after Finish).
using SyncRange = int (*)(int fd, int64_t offset, int64_t length, unsigned int flags);
SyncRange SetSyncRange(SyncRange call);

} // namespace WriteBehind
