// The piece picker of a session: which piece a peer's download side asks
// for next. Every wanted piece sits in a bucket by its availability (how
// many connected peers have it), in random order inside the bucket. Pieces
// already started are finished first, the first few pieces are picked at
// random, the session's priority pieces (those the streaming layer needs)
// come next, and otherwise the rarest piece a peer has is picked.
//
// Indexes out of range are ignored everywhere, and an availability never
// falls below 0. No lock of its own: the session's thread uses it under
// the connection manager's lock (the streaming bridge under the session's
// tick lock).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "Downloader/Source/Bitfield.h"
#include "Downloader/Source/PeerWireInterfaces.h"

namespace Tarvolin::Downloader {

class PiecePicker {
public:
    // `randomFirst` pieces are picked at random before rarest first (the
    // configuration's rarest-first cutoff). The store answers which pieces
    // still have parts to request.
    PiecePicker(PeerPieceStore* store, std::int32_t pieceCount, std::uint32_t randomFirst,
                RandomSource random = DefaultRandomSource());

    // The state of construction again, for the same number of pieces.
    void Reset();

    void GotHave(std::uint32_t piece);
    void LostHave(std::uint32_t piece);
    // A part of the piece was requested (from a peer that has every piece
    // when `fromSeed`).
    void Requested(std::uint32_t piece, bool fromSeed);
    void Complete(std::uint32_t piece);
    // A complete piece becomes wanted again.
    void Reopen(std::uint32_t piece);
    // A piece that failed its check goes to the end of its bucket.
    void Bump(std::uint32_t piece);
    void AddPriority(std::uint32_t piece);
    void FlushPriority();

    // The piece to request from a peer that has `peerHas` (every piece when
    // `seed`), or -1; never one of `excluded` (may be null).
    std::int32_t Next(const Bitfield& peerHas, bool seed, const std::set<std::uint32_t>* excluded = nullptr);

    bool IsComplete() const { return m_completed == m_pieceCount; }

    // For tests and statistics.
    std::int32_t GetPieceCount() const { return m_pieceCount; }
    std::int32_t GetCompletedCount() const { return m_completed; }
    // -1 for a complete piece (and an index out of range).
    std::int32_t GetAvailability(std::uint32_t piece) const;
    const std::vector<std::vector<std::int32_t>>& GetBuckets() const { return m_buckets; }
    const std::vector<std::int32_t>& GetStarted() const { return m_started; }
    const std::vector<std::int32_t>& GetSeedStarted() const { return m_seedStarted; }
    const std::vector<std::int32_t>& GetRandomOrder() const { return m_randomOrder; }
    const std::vector<std::int32_t>& GetPriority() const { return m_priority; }
    const std::vector<std::int32_t>& GetPendingPriority() const { return m_pendingPriority; }
    bool IsPriorityDone() const { return m_priorityDone; }

private:
    bool InRange(std::uint32_t piece) const { return piece < static_cast<std::uint32_t>(m_pieceCount); }
    bool Eligible(std::int32_t piece, const Bitfield& peerHas, bool seed,
                  const std::set<std::uint32_t>* excluded) const;
    // Takes the piece out of bucket `from` and puts it at a random place of
    // bucket `to`.
    void Move(std::int32_t piece, std::int32_t from, std::int32_t to);
    void RemoveFromBucket(std::int32_t piece, std::int32_t bucket);
    void InsertRandomly(std::int32_t piece, std::int32_t bucket);
    void AddBucket() { m_buckets.emplace_back(); }
    static void RemoveFrom(std::vector<std::int32_t>& list, std::int32_t piece);

    PeerPieceStore* m_store;
    std::int32_t m_pieceCount;
    std::uint32_t m_randomFirst;
    std::int32_t m_completed = 0;
    std::vector<std::vector<std::int32_t>> m_buckets;
    std::vector<std::int32_t> m_positions;
    std::vector<std::int32_t> m_availability;
    std::vector<std::int32_t> m_started;
    std::vector<std::int32_t> m_seedStarted;
    std::vector<std::int32_t> m_randomOrder;
    std::vector<std::int32_t> m_priority;
    std::set<std::int32_t> m_inPriority;
    std::vector<std::int32_t> m_pendingPriority;
    std::set<std::int32_t> m_inPending;
    bool m_priorityDone = true;
    RandomSource m_random;
};

} // namespace Tarvolin::Downloader
