/*
 * Keeps the wanted pieces sorted into buckets by availability and chooses the next one to request
 * from a peer. A piece's availability is also the index of its bucket, and m_positions holds its
 * place there, so the three must change together; -1 marks a complete piece, which is in no
 * bucket. Have, request and completion events update these tables and the started lists, and Next
 * reads them in four stages. The picker tracks pieces only: whether a piece still has parts to
 * hand out is asked of the store on each search.
 */
#include "Downloader/Source/PiecePicker.h"

#include <algorithm>

#include "Downloader/Source/DownloaderUtilities.h"

namespace Tarvolin::Downloader {

// A negative count becomes 0 and an empty random source is replaced by the default. Reset shuffles
// with m_random, so it can run only once the members are set.
PiecePicker::PiecePicker(PeerPieceStore* store, std::int32_t pieceCount, std::uint32_t randomFirst,
                         RandomSource random)
    : m_store(store), m_pieceCount(std::max<std::int32_t>(pieceCount, 0)), m_randomFirst(randomFirst),
      m_random(random ? std::move(random) : DefaultRandomSource())
{
    Reset();
}

void PiecePicker::Reset()
{
    m_completed = 0;
    // With no haves counted yet, each piece starts in bucket 0, at the position equal to its
    // index.
    m_buckets.assign(1, {});
    m_buckets[0].reserve(static_cast<std::size_t>(m_pieceCount));
    m_positions.resize(static_cast<std::size_t>(m_pieceCount));
    m_availability.assign(static_cast<std::size_t>(m_pieceCount), 0);
    for (std::int32_t piece = 0; piece < m_pieceCount; ++piece) {
        m_buckets[0].push_back(piece);
        m_positions[piece] = piece;
    }
    m_started.clear();
    m_seedStarted.clear();
    m_randomOrder = MakeSequence(m_pieceCount);
    ShuffleWith(m_randomOrder, m_random);
    m_priority.clear();
    m_inPriority.clear();
    m_pendingPriority.clear();
    m_inPending.clear();
    // There is no priority list to search until FlushPriority brings one.
    m_priorityDone = true;
}

std::int32_t PiecePicker::GetAvailability(std::uint32_t piece) const
{
    return InRange(piece) ? m_availability[piece] : -1;
}

void PiecePicker::RemoveFrom(std::vector<std::int32_t>& list, std::int32_t piece)
{
    list.erase(std::remove(list.begin(), list.end(), piece), list.end());
}

// Removes in constant time by moving the last entry into the gap: taking 4 out of [4, 7, 9] leaves
// [9, 7] and sets the position of 9 to 0. The piece must be in this bucket. Its own position is
// stale afterwards until it is inserted again.
void PiecePicker::RemoveFromBucket(std::int32_t piece, std::int32_t bucket)
{
    std::vector<std::int32_t>& from = m_buckets[bucket];
    const std::int32_t position = m_positions[piece];
    const std::int32_t last = from.back();
    from[position] = last;
    m_positions[last] = position;
    from.pop_back();
}

void PiecePicker::InsertRandomly(std::int32_t piece, std::int32_t bucket)
{
    std::vector<std::int32_t>& to = m_buckets[bucket];
    const std::uint32_t length = static_cast<std::uint32_t>(to.size());
    // Draws one of length + 1 places, the end included. In a bucket of 3, a draw of 3 appends,
    // while a draw of 1 puts the piece at 1 and sends the entry there to the end, so no other
    // entry shifts.
    const std::uint32_t r = m_random(length + 1);
    if (r >= length) {
        m_positions[piece] = static_cast<std::int32_t>(length);
        to.push_back(piece);
        return;
    }
    const std::int32_t displaced = to[r];
    m_positions[displaced] = static_cast<std::int32_t>(length);
    to.push_back(displaced);
    to[r] = piece;
    m_positions[piece] = static_cast<std::int32_t>(r);
}

void PiecePicker::Move(std::int32_t piece, std::int32_t from, std::int32_t to)
{
    // Leaves m_availability alone; the callers set it to match the new bucket.
    RemoveFromBucket(piece, from);
    InsertRandomly(piece, to);
}

void PiecePicker::GotHave(std::uint32_t piece)
{
    if (!InRange(piece) || m_availability[piece] < 0)
        return;
    const std::int32_t a = m_availability[piece];
    // Bucket a + 1 must exist before Move indexes it. Buckets are added one at a time and stay,
    // even when empty, until Reset.
    if (a + 1 >= static_cast<std::int32_t>(m_buckets.size()))
        AddBucket();
    m_availability[piece] = a + 1;
    Move(static_cast<std::int32_t>(piece), a, a + 1);
}

void PiecePicker::LostHave(std::uint32_t piece)
{
    // A peer cannot take away more than it brought: availability stays at
    // 0 or above.
    if (!InRange(piece) || m_availability[piece] <= 0)
        return;
    const std::int32_t a = m_availability[piece];
    m_availability[piece] = a - 1;
    Move(static_cast<std::int32_t>(piece), a, a - 1);
}

void PiecePicker::Requested(std::uint32_t piece, bool fromSeed)
{
    // Complete pieces are ignored, so a late request cannot put one back on the started lists.
    if (!InRange(piece) || m_availability[piece] < 0)
        return;
    const std::int32_t p = static_cast<std::int32_t>(piece);
    if (std::find(m_started.begin(), m_started.end(), p) == m_started.end())
        m_started.push_back(p);
    // A piece requested from a seed is on both lists, since Next looks only at m_seedStarted for a
    // seed and only at m_started for other peers.
    if (fromSeed && std::find(m_seedStarted.begin(), m_seedStarted.end(), p) == m_seedStarted.end())
        m_seedStarted.push_back(p);
}

void PiecePicker::Complete(std::uint32_t piece)
{
    // A second call for the same piece stops here, which keeps m_completed from counting it twice.
    if (!InRange(piece) || m_availability[piece] == -1)
        return;
    const std::int32_t p = static_cast<std::int32_t>(piece);
    ++m_completed;
    // The availability names the bucket to remove from, so it may be overwritten only after this.
    RemoveFromBucket(p, m_availability[piece]);
    m_availability[piece] = -1;
    RemoveFrom(m_started, p);
    RemoveFrom(m_seedStarted, p);
}

void PiecePicker::Reopen(std::uint32_t piece)
{
    if (!InRange(piece) || m_availability[piece] != -1)
        return;
    const std::int32_t p = static_cast<std::int32_t>(piece);
    // Haves are not counted while a piece is complete, so it returns as the most available one.
    // With buckets 0 to 2 it is appended to bucket 2, then GotHave adds bucket 3 and moves it
    // there, and rarest first reaches it last.
    const std::int32_t top = static_cast<std::int32_t>(m_buckets.size()) - 1;
    std::vector<std::int32_t>& bucket = m_buckets[top];
    m_positions[p] = static_cast<std::int32_t>(bucket.size());
    bucket.push_back(p);
    // Must be set before GotHave, which ignores a piece whose availability is still -1.
    m_availability[piece] = top;
    --m_completed;
    GotHave(piece);
}

void PiecePicker::Bump(std::uint32_t piece)
{
    if (!InRange(piece) || m_availability[piece] < 0)
        return;
    const std::int32_t p = static_cast<std::int32_t>(piece);
    const std::int32_t a = m_availability[piece];
    // The availability is unchanged; only the order in the bucket differs, so equally rare pieces
    // are tried first. The started lists are not touched.
    RemoveFromBucket(p, a);
    std::vector<std::int32_t>& bucket = m_buckets[a];
    m_positions[p] = static_cast<std::int32_t>(bucket.size());
    bucket.push_back(p);
}

void PiecePicker::AddPriority(std::uint32_t piece)
{
    if (!InRange(piece))
        return;
    const std::int32_t p = static_cast<std::int32_t>(piece);
    // Pieces collect here without duplicates and have no effect on Next until FlushPriority.
    if (m_inPending.insert(p).second)
        m_pendingPriority.push_back(p);
}

void PiecePicker::FlushPriority()
{
    if (m_pendingPriority.empty())
        return;
    // The batch is appended from its back: adding 3, 5, 8 gives 8, 5, 3. Later batches go behind
    // earlier ones, and a piece already listed keeps its place.
    for (auto it = m_pendingPriority.rbegin(); it != m_pendingPriority.rend(); ++it)
        if (m_inPriority.insert(*it).second)
            m_priority.push_back(*it);
    m_pendingPriority.clear();
    m_inPending.clear();
    // Lets Next search the list again after a search without a hit had switched that stage off.
    m_priorityDone = false;
}

bool PiecePicker::Eligible(std::int32_t piece, const Bitfield& peerHas, bool seed,
                           const std::set<std::uint32_t>* excluded) const
{
    if (piece < 0 || piece >= m_pieceCount)
        return false;
    if (!seed && peerHas.Test(static_cast<std::uint32_t>(piece)) == 0)
        return false;
    if (excluded != nullptr && excluded->count(static_cast<std::uint32_t>(piece)) != 0)
        return false;
    // Without a store nothing is eligible, so Next returns -1.
    return m_store != nullptr && m_store->HasInactiveRequests(static_cast<std::uint32_t>(piece));
}

std::int32_t PiecePicker::Next(const Bitfield& peerHas, bool seed, const std::set<std::uint32_t>* excluded)
{
    // 1. Pieces already started, the least available of them.
    {
        const std::vector<std::int32_t>& started = seed ? m_seedStarted : m_started;
        std::vector<std::int32_t> best;
        // Means something only while best is not empty. Availabilities 3, 1, 1 leave the last two
        // pieces in best, and the random source chooses between them.
        std::int32_t lowest = 0;
        for (const std::int32_t piece : started) {
            if (!Eligible(piece, peerHas, seed, excluded))
                continue;
            const std::int32_t a = m_availability[piece];
            if (best.empty() || a < lowest) {
                best.assign(1, piece);
                lowest = a;
            } else if (a == lowest) {
                best.push_back(piece);
            }
        }
        if (!best.empty())
            return best[m_random(static_cast<std::uint32_t>(best.size()))];
    }
    // 2. The first pieces at random.
    if (m_completed < static_cast<std::int64_t>(m_randomFirst)) {
        for (const std::int32_t piece : m_randomOrder)
            if (Eligible(piece, peerHas, seed, excluded))
                return piece;
        // Until m_randomFirst pieces are complete, the later stages are not reached, even when
        // nothing was eligible here.
        return -1;
    }
    // 3. The priority pieces, in the order they were added.
    if (!m_priorityDone) {
        for (const std::int32_t piece : m_priority)
            if (Eligible(piece, peerHas, seed, excluded))
                return piece;
        m_priorityDone = true;
    }
    // 4. Rarest first; pieces no connected peer has are never picked here.
    for (std::size_t a = 1; a < m_buckets.size(); ++a)
        for (const std::int32_t piece : m_buckets[a])
            if (Eligible(piece, peerHas, seed, excluded))
                return piece;
    return -1;
}

} // namespace Tarvolin::Downloader
