/*
 * Decides which blocks to ask of which peer and deals with what comes back. A PeerDownloader owns
 * one PeerDownload per connection and holds what they share: the piece store, the picker, the
 * record of who sent which block and the endgame set. Have, bitfield, choke and unchoke messages
 * change a peer's state and may lead to RequestMore, which queues blocks until the peer's limit or
 * the session's is reached. GotPiece passes a block to the store, charges the senders the check
 * names and asks for more. Once the store reports endgame, open blocks are taken from m_endgame
 * instead of the picker.
 */
#include "Downloader/Source/PeerDownloader.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "Downloader/Source/ConnectionManager.h"
#include "Downloader/Source/PeerConnection.h"
#include "Downloader/Source/PiecePicker.h"
#include "Downloader/Source/SessionConfig.h"
#include "Downloader/Source/storagewrapper/PieceCheckObserver.h"

namespace Tarvolin::Downloader {

// ---- PeerDownloader ------------------------------------------------------------------------

PeerDownloader::PeerDownloader(PeerSession* session, PeerPieceStore* store, PiecePicker* picker,
                               const PeerDownloaderSettings& settings, std::uint32_t pieceCount,
                               const DownloaderMeasures& measures, RandomSource random)
    : m_session(session), m_store(store), m_picker(picker), m_settings(settings), m_pieceCount(pieceCount),
      m_measures(measures), m_random(random ? std::move(random) : DefaultRandomSource())
{
}

PeerDownloader::~PeerDownloader() = default;

// The downloader keeps ownership. The pointer returned stays good until RemovePeerDownload, since
// growth of the vector moves only the unique_ptrs and not the objects they hold.
PeerDownload* PeerDownloader::MakePeerDownload(PeerConnection* connection)
{
    m_downloads.push_back(std::make_unique<PeerDownload>(this, connection));
    return m_downloads.back().get();
}

// Destroys the download side; a pointer that is not in the list is ignored. It must not run inside
// a loop over m_downloads, whose iterators the erase invalidates. Disconnected has to come first,
// because only that gives back the peer's requests and its share of the availability.
void PeerDownloader::RemovePeerDownload(PeerDownload* download)
{
    const auto it = std::find_if(m_downloads.begin(), m_downloads.end(),
                                 [download](const std::unique_ptr<PeerDownload>& d) { return d.get() == download; });
    if (it != m_downloads.end())
        m_downloads.erase(it);
}

void PeerDownloader::AddDownloaded(std::uint64_t bytes)
{
    if (m_measures.downloaded != nullptr)
        *m_measures.downloaded += bytes;
}

// Summed afresh from the m_active sets on each call, so there is no separate counter to keep in
// step when requests are added, lost or answered.
std::uint32_t PeerDownloader::TotalActive() const
{
    std::uint32_t total = 0;
    for (const auto& d : m_downloads)
        total += d->GetActiveCount();
    return total;
}

std::uint32_t PeerDownloader::UnchokedCount() const
{
    std::uint32_t count = 0;
    for (const auto& d : m_downloads)
        count += d->IsChoked() ? 0 : 1;
    return count;
}

std::vector<PeerDownload*> PeerDownloader::UnchokedList() const
{
    std::vector<PeerDownload*> list;
    for (const auto& d : m_downloads)
        if (!d->IsChoked())
            list.push_back(d.get());
    return list;
}

// Builds a separate list in random order, so that the same peer does not get first choice of the
// freed blocks each time. With unchokedOnly, peers that choke us are left out; a null `except`
// leaves nobody out.
std::vector<PeerDownload*> PeerDownloader::Shuffled(const PeerDownload* except, bool unchokedOnly)
{
    std::vector<PeerDownload*> list;
    for (const auto& d : m_downloads)
        if (d.get() != except && (!unchokedOnly || !d->IsChoked()))
            list.push_back(d.get());
    ShuffleWith(list, m_random);
    return list;
}

// Wanted means that the piece still has blocks nobody has been asked for. A piece whose missing
// blocks are all in flight is not wanted.
bool PeerDownloader::Wanted(std::uint32_t piece) const
{
    return m_store->HasInactiveRequests(piece);
}

// Keeps a piece on parole with a single sender, so that the outcome of its check points to one
// peer. If A has sent the only block of piece 7, B gets true and leaves it alone, while A gets
// false and may go on. Once A chokes us or its connection closes, A no longer counts as a holder
// and B may take over.
bool PeerDownloader::HeldByOther(std::uint32_t piece, const PeerDownload* self) const
{
    if (!m_senders.IsOnParole(piece))
        return false;
    // A copy of two peers' blocks already can be finished by anyone.
    const std::vector<PeerIdentity> senders = m_senders.GetCopySenders(piece);
    if (senders.size() > 1)
        return false;
    // Another peer holds the piece while it can go on: it is connected,
    // does not choke us, and has requests of it or sent blocks of the copy.
    const PeerIdentity me = self->GetIdentity();
    for (const auto& d : m_downloads) {
        if (d.get() == self || d->m_choked || d->m_connection->IsClosed())
            continue;
        const PeerIdentity other = d->GetIdentity();
        // Identities are compared as well as objects: another connection with the same id, address
        // and port is the same peer and holds nothing against itself.
        if (other == me)
            continue;
        if (d->HasActivePiece(piece) || (!senders.empty() && senders.front() == other))
            return true;
    }
    return false;
}

// `through` only gives access to the manager. The peers charged can be others than the one behind
// that connection, as a copy may hold blocks of several senders.
void PeerDownloader::Charge(PeerConnection* through, const std::vector<PeerIdentity>& peers)
{
    for (const PeerIdentity& peer : peers)
        through->GetManager()->ChargeBadPiece(peer);
}

// Draws every block not yet asked for out of the store and lists it in m_endgame as (piece, begin)
// with its length. No peer's m_active changes here; the blocks get asked for when EndgameRequest
// finds them in the set.
void PeerDownloader::FillEndgameSet()
{
    for (std::uint32_t piece = 0; piece < m_pieceCount; ++piece) {
        while (m_store->HasInactiveRequests(piece)) {
            const auto part = m_store->NewRequest(piece);
            // A length of 0 or less means the store gave no block; without this exit the loop
            // could go round on the same piece for ever.
            if (part.second <= 0)
                break;
            m_endgame[BlockKey(piece, static_cast<std::uint32_t>(part.first))] =
                static_cast<std::uint32_t>(part.second);
        }
    }
}

void PeerDownloader::RequestPieceFromAll(std::uint32_t piece)
{
    if (piece >= m_pieceCount)
        return;
    for (const auto& d : m_downloads) {
        m_picker->Reopen(piece);
        while (m_store->HasInactiveRequests(piece)) {
            const auto part = m_store->NewRequest(piece);
            if (part.second <= 0)
                break;
            const auto begin = static_cast<std::uint32_t>(part.first);
            const auto length = static_cast<std::uint32_t>(part.second);
            m_picker->Requested(piece, d->IsSeed());
            d->m_active[BlockKey(piece, begin)] = length;
            d->m_connection->QueueRequest(piece, begin, length);
        }
    }
}

// ---- PeerDownload ----------------------------------------------------------------------------

PeerDownload::PeerDownload(PeerDownloader* owner, PeerConnection* connection)
    : m_owner(owner), m_connection(connection), m_measure(owner->m_settings.ratePeriod, 1.0),
      m_have(owner->m_pieceCount)
{
}

// The share of pieces the peer has: with 200 pieces and 50 missing it is 1 - 50/200 = 0.75. A
// torrent of no pieces counts as complete, which also avoids a division by zero.
double PeerDownload::GetCompletion() const
{
    const std::uint32_t pieces = m_have.GetLength();
    if (pieces == 0)
        return 1.0;
    return 1.0 - static_cast<double>(m_have.GetMissing()) / static_cast<double>(pieces);
}

// True from one second past the set time: with a snubTime of 60 it takes 61 whole seconds without
// a block. GotPiece restarts the clock for any block, even one it then ignores as unrequested.
bool PeerDownload::IsSnubbed() const
{
    return PeerSeconds() - m_lastBlock >= m_owner->m_settings.snubTime + 1;
}

// The count is the manager's, looked up by peer id and address without the port.
std::int32_t PeerDownload::GetBadPieces() const
{
    return m_connection->GetManager()->GetBadPieceCount(m_connection->GetPeerId(), m_connection->GetAddress());
}

// m_active is ordered by piece and then by offset, so the first key at or after (piece, 0) settles
// it. With keys (4, 0) and (6, 16384), a search for piece 5 lands on piece 6 and gives false.
bool PeerDownload::HasActivePiece(std::uint32_t piece) const
{
    const auto it = m_active.lower_bound(BlockKey(piece, 0));
    return it != m_active.end() && it->first.first == piece;
}

PeerIdentity PeerDownload::GetIdentity() const
{
    return {m_connection->GetPeerId(), m_connection->GetAddress(), m_connection->GetPort()};
}

// Sends the message only when the state changes, so callers may call it freely. m_interested thus
// mirrors what the peer was last told.
void PeerDownload::SendInterested()
{
    if (m_interested)
        return;
    m_interested = true;
    m_connection->SendInterested();
}

void PeerDownload::SendNotInterested()
{
    if (!m_interested)
        return;
    m_interested = false;
    m_connection->SendNotInterested();
}

// The rate used to size the request queue. Until the first block is older than the meter's window,
// the meter can read too low, so the average since that block is used if it is higher: 65536 bytes
// in 0.5 s give 131072 bytes per second. The least age keeps a block that has only just come from
// giving a huge or infinite rate.
double PeerDownload::PlanningRate()
{
    const double rate = std::max(0.0, GetRate());
    if (!m_gotBlock)
        return rate;
    const std::uint64_t age = MeasureNanoseconds() - m_firstBlockTime;
    if (age >= ShortRateMeter::k_window)
        return rate;
    const double seconds = static_cast<double>(std::max(age, k_youngRateLeastAge)) / 1e9;
    return std::max(rate, static_cast<double>(m_measure.GetTotal()) / seconds);
}

// How many requests this peer may have out: enough for the planned round trip, at most an even
// share of the session's slots, but never below the backlog. With maxRequests 100 and 3 unchoked
// peers the share is 33.3, rounded up to 34; a wish for 50 then gives 34, and with a backlog of 5
// a wish for 2 gives 5. Rounding up and the backlog can make the limits add up to more than
// maxRequests, so callers check the session's total too.
std::uint32_t PeerDownload::RequestLimit()
{
    const PeerDownloaderSettings& settings = m_owner->m_settings;
    // At least 1, as the size is a divisor below.
    const double size = std::max<double>(settings.requestSize, 1);
    // What the peer sends in the planned round trip.
    const double wanted = std::ceil(PlanningRate() * k_requestPlanSeconds / size);
    const double share = static_cast<double>(settings.maxRequests) / std::max<std::uint32_t>(1, m_owner->UnchokedCount());
    const double most = std::min(static_cast<double>(settings.maxRequests), std::ceil(share));
    const double limit = std::max(static_cast<double>(settings.backlog), std::min(wanted, most));
    // Capped at the largest 32-bit value first, since converting a larger double to the integer
    // type is undefined.
    return static_cast<std::uint32_t>(std::min(limit, 4294967295.0));
}

// The bytes that may still arrive for requests sent, each with its message overhead. Cancelled
// requests count as well, because their blocks may already be on the way; the connection allows
// this much input on top of its fixed limit.
std::uint64_t PeerDownload::AnswerBytes() const
{
    std::uint64_t bytes = m_cancelledBytes;
    for (const auto& entry : m_active)
        bytes += k_pieceMessageOverhead + std::uint64_t(entry.second);
    return bytes;
}

// Takes one block of the piece from the store and queues it to this peer. False means the store
// had none to give, and then *fullyRequested is left as it was.
bool PeerDownload::Request(std::uint32_t piece, bool* fullyRequested)
{
    PeerPieceStore* store = m_owner->m_store;
    const auto part = store->NewRequest(piece);
    if (part.second <= 0 || part.first < 0)
        return false;
    const auto begin = static_cast<std::uint32_t>(part.first);
    const auto length = static_cast<std::uint32_t>(part.second);
    m_owner->m_picker->Requested(piece, IsSeed());
    // GotPiece accepts a block only if it finds it here with the same length, so the entry must be
    // made for each request queued.
    m_active[BlockKey(piece, begin)] = length;
    m_connection->QueueRequest(piece, begin, length);
    *fullyRequested = !store->HasInactiveRequests(piece);
    return true;
}

// Fills the peer's queue up to its own limit and the session's. With candidates, only those pieces
// are tried and the picker is not asked even when they run out; with an empty list the picker
// chooses. Outside endgame m_choked is not tested here, so call it only while the peer does not
// choke us.
void PeerDownload::RequestMore(std::vector<std::uint32_t> candidates)
{
    PeerDownloader& owner = *m_owner;
    PeerPieceStore* store = owner.m_store;
    if (m_connection->IsClosed())
        return;
    if (owner.m_session->AreTransfersPaused()) {
        SendNotInterested();
        return;
    }
    const std::uint32_t backlog = RequestLimit();
    const std::uint32_t maxRequests = owner.m_settings.maxRequests;
    // The session's requests out: summed over the download sides once, then
    // counted on while this side asks (nothing below changes another side's).
    std::uint32_t total = owner.TotalActive();
    // Returns before interest is touched: a full queue says nothing about whether the peer still
    // has something for us.
    if (GetActiveCount() >= backlog || total >= maxRequests)
        return;
    if (store->IsEndgame()) {
        EndgameRequest();
        return;
    }
    // Fixed before the loop, because the loop empties the list: a list used up must end the
    // search, not turn it over to the picker.
    const bool fromPicker = candidates.empty();
    // The picker does not see the pieces on parole that another peer is
    // fetching.
    std::set<std::uint32_t> heldByOthers;
    if (fromPicker)
        for (const std::uint32_t piece : owner.m_senders.GetParolePieces())
            if (owner.HeldByOther(piece, this))
                heldByOthers.insert(piece);
    std::vector<std::uint32_t> fullyRequested;
    while (GetActiveCount() < backlog && total < maxRequests) {
        std::int32_t piece = -1;
        if (fromPicker) {
            piece = owner.m_picker->Next(m_have, IsSeed(), heldByOthers.empty() ? nullptr : &heldByOthers);
        } else {
            // Candidates that do not qualify are dropped from the back; one
            // that does stays there while it has parts left.
            while (!candidates.empty()) {
                const std::uint32_t candidate = candidates.back();
                if (m_have.Test(candidate) != 0 && owner.Wanted(candidate) && !owner.HeldByOther(candidate, this)) {
                    piece = static_cast<std::int32_t>(candidate);
                    break;
                }
                candidates.pop_back();
            }
        }
        if (piece < 0 || !owner.Wanted(static_cast<std::uint32_t>(piece)))
            break;
        SendInterested();
        m_lastPiece = piece;
        bool full = false;
        // The growth of m_active is counted, not the calls, so a block already entered under the
        // same key does not take a second slot in the total.
        const std::size_t before = m_active.size();
        if (!Request(static_cast<std::uint32_t>(piece), &full))
            break;
        total += static_cast<std::uint32_t>(m_active.size() - before);
        if (full)
            fullyRequested.push_back(static_cast<std::uint32_t>(piece));
    }
    // Nothing is in flight and nothing could be asked for, so the peer is told we want nothing of
    // it.
    if (m_active.empty())
        SendNotInterested();
    // Pieces whose last open block was just taken may have been the reason for our interest in
    // idle peers. Each such peer that has one of them is checked again: it either gets another
    // piece as its m_lastPiece or is told we are no longer interested.
    if (!fullyRequested.empty()) {
        for (const auto& d : owner.m_downloads) {
            if (!d->m_active.empty() || !d->m_interested)
                continue;
            if (d->m_lastPiece >= 0 && owner.Wanted(static_cast<std::uint32_t>(d->m_lastPiece)))
                continue;
            const bool hasOne = std::any_of(fullyRequested.begin(), fullyRequested.end(),
                                            [&d](std::uint32_t p) { return d->m_have.Test(p) != 0; });
            if (!hasOne)
                continue;
            const std::int32_t next = owner.m_picker->Next(d->m_have, d->IsSeed());
            if (next < 0)
                d->SendNotInterested();
            else
                d->m_lastPiece = next;
        }
    }
    // The requests just made can be the ones that start endgame. All blocks in flight then go into
    // the shared set, and each peer may be asked for blocks that others already owe us.
    if (store->IsEndgame()) {
        for (const auto& d : owner.m_downloads)
            for (const auto& [key, length] : d->m_active)
                owner.m_endgame[key] = length;
        for (const auto& d : owner.m_downloads)
            d->EndgameRequest();
    }
}

// Asks this peer for open blocks that it has and was not yet asked for. A choking peer gets only
// the update of our interest, so that it has a reason to unchoke us.
void PeerDownload::EndgameRequest()
{
    PeerDownloader& owner = *m_owner;
    // A connection closed meanwhile (a peer banned while its own block was
    // handled) asks for nothing more.
    if (m_connection->IsClosed())
        return;
    std::vector<std::pair<BlockKey, std::uint32_t>> candidates;
    for (const auto& [key, length] : owner.m_endgame)
        if (m_have.Test(key.first) != 0 && m_active.count(key) == 0 && !owner.HeldByOther(key.first, this))
            candidates.emplace_back(key, length);
    if (m_interested && m_active.empty() && candidates.empty()) {
        SendNotInterested();
        return;
    }
    if (!m_interested && !candidates.empty())
        SendInterested();
    if (m_choked)
        return;
    // Random order spreads the peers over the open blocks; in map order they would all start with
    // the same ones.
    ShuffleWith(candidates, owner.m_random);
    // Worked out in signed 64 bits, so that being over a limit gives a negative number, raised to
    // 0, and not a huge unsigned one. With a limit of 34 and 30 active, and 98 of 100 session
    // slots in use, the room is min(4, 2) = 2.
    const std::int64_t room =
        std::max<std::int64_t>(0, std::min<std::int64_t>(std::int64_t(RequestLimit()) - GetActiveCount(),
                                                         std::int64_t(owner.m_settings.maxRequests) -
                                                             owner.TotalActive()));
    for (std::size_t i = 0; i < candidates.size() && static_cast<std::int64_t>(i) < room; ++i) {
        const auto& [key, length] = candidates[i];
        m_active[key] = length;
        m_connection->SendRequest(key.first, key.second, length);
    }
}

// A choke voids the requests in flight. m_choked is set before they are given back, so that
// HeldByOther no longer sees this peer as a holder while the others are offered its pieces.
void PeerDownload::GotChoke()
{
    if (m_choked)
        return;
    m_choked = true;
    LoseRequests();
}

void PeerDownload::GotUnchoke()
{
    if (!m_choked)
        return;
    m_choked = false;
    if (m_interested)
        RequestMore({});
}

// Takes the peer out of the availability counts and frees its requests. m_have is left as it is,
// so a second call would take the same pieces off the counts again.
void PeerDownload::Disconnected()
{
    for (std::uint32_t piece = 0; piece < m_have.GetLength(); ++piece)
        if (m_have.Test(piece) != 0)
            m_owner->m_picker->LostHave(piece);
    LoseRequests();
}

void PeerDownload::LoseRequests()
{
    PeerDownloader& owner = *m_owner;
    if (m_active.empty())
        return;
    // The blocks are still listed in m_endgame, where the other peers can pick them up, so nothing
    // is given back to the store.
    if (owner.m_store->IsEndgame()) {
        m_active.clear();
        return;
    }
    std::vector<std::uint32_t> pieces;
    for (const auto& [key, length] : m_active) {
        owner.m_store->RequestLost(key.first, static_cast<std::int32_t>(key.second),
                                   static_cast<std::int32_t>(length));
        // The keys come sorted by piece, so comparing with the last entry is enough to list each
        // piece once: (3, 0), (3, 16384), (7, 0) give 3 and 7.
        if (pieces.empty() || pieces.back() != key.first)
            pieces.push_back(key.first);
    }
    // Cleared before the others are asked, so that the slots of the lost requests are free in the
    // session's total.
    m_active.clear();
    // Unchoked peers can take the blocks over at once. Those that choke us are looked at below and
    // told of our interest if they have one of the pieces.
    for (PeerDownload* d : owner.Shuffled(this, true))
        d->RequestMore(pieces);
    const bool paused = owner.m_session->AreTransfersPaused();
    for (const auto& d : owner.m_downloads) {
        if (d.get() == this || !d->m_choked || d->m_interested)
            continue;
        if (paused) {
            d->SendNotInterested();
            continue;
        }
        for (const std::uint32_t piece : pieces) {
            if (d->m_have.Test(piece) != 0 && owner.Wanted(piece)) {
                d->SendInterested();
                break;
            }
        }
    }
}

// An index out of range or a piece already known is ignored, so each piece of a peer counts once
// in the availability.
void PeerDownload::GotHave(std::uint32_t index)
{
    PeerDownloader& owner = *m_owner;
    if (index >= m_have.GetLength() || m_have.Test(index) != 0)
        return;
    m_have.Set(index, 1);
    owner.m_picker->GotHave(index);
    // Both sides have every piece, so neither has anything to give the other.
    if (owner.m_picker->IsComplete() && IsSeed()) {
        m_connection->Close();
        return;
    }
    if (owner.m_store->IsEndgame()) {
        EndgameRequest();
        return;
    }
    if (!owner.Wanted(index) || owner.m_session->AreTransfersPaused())
        return;
    if (!m_choked)
        RequestMore({index});
    else if (!m_interested)
        SendInterested();
}

// Only sets up state and interest; requests follow when the peer unchokes us or sends a have.
void PeerDownload::GotBitfield(Bitfield bitfield)
{
    PeerDownloader& owner = *m_owner;
    // A second bitfield replaces the first: what the first brought no
    // longer counts in the availability.
    for (std::uint32_t piece = 0; piece < m_have.GetLength(); ++piece)
        if (m_have.Test(piece) != 0)
            owner.m_picker->LostHave(piece);
    m_have = Bitfield(owner.m_pieceCount);
    // Copies just the bits of real pieces, so spare bits at the end of the peer's bitfield never
    // reach m_have or the picker.
    for (std::uint32_t piece = 0; piece < owner.m_pieceCount; ++piece)
        if (bitfield.Test(piece) != 0)
            m_have.Set(piece, 1);
    for (std::uint32_t piece = 0; piece < m_have.GetLength(); ++piece)
        if (m_have.Test(piece) != 0)
            owner.m_picker->GotHave(piece);
    if (owner.m_picker->IsComplete() && IsSeed()) {
        m_connection->Log("closing cuz i'm a seed and so is this guy");
        m_connection->Close();
        return;
    }
    if (owner.m_session->AreTransfersPaused())
        return;
    if (owner.m_store->IsEndgame()) {
        for (const auto& entry : owner.m_endgame) {
            if (m_have.Test(entry.first.first) != 0) {
                SendInterested();
                break;
            }
        }
        return;
    }
    for (std::uint32_t piece = 0; piece < m_have.GetLength(); ++piece) {
        if (m_have.Test(piece) != 0 && owner.Wanted(piece)) {
            SendInterested();
            break;
        }
    }
}

// Returns true only if the store holds the whole piece after this block. False covers the rest: a
// block not asked for, one that leaves the piece unfinished, one the store did not accept, and a
// store that needs a restart.
bool PeerDownload::GotPiece(std::uint32_t index, std::uint32_t begin, std::uint32_t length,
                            const std::uint8_t* data)
{
    PeerDownloader& owner = *m_owner;
    PeerPieceStore* store = owner.m_store;
    PiecePicker* picker = owner.m_picker;
    m_lastBlock = PeerSeconds();
    const BlockKey key(index, begin);
    const auto it = m_active.find(key);
    // Only the exact block asked of this peer is taken: the same place and
    // the same length.
    if (it == m_active.end() || it->second != length) {
        if (m_connection->IsLogging())
            m_connection->Log("ignored unrequested piece: " + JoinTriple(index, begin, length));
        // Perhaps the answer to a request cancelled meanwhile.
        m_cancelledBytes -= std::min(m_cancelledBytes, k_pieceMessageOverhead + std::uint64_t(length));
        return false;
    }
    if (!m_gotBlock) {
        m_gotBlock = true;
        // Starts the clock PlanningRate uses for a young connection.
        m_firstBlockTime = MeasureNanoseconds();
    }
    m_measure.Update(length);
    owner.AddDownloaded(length);
    const DownloaderMeasures& measures = owner.m_measures;
    if (measures.download != nullptr)
        measures.download->Update(length);
    if (measures.peerDownload != nullptr)
        measures.peerDownload->Update(length);
    if (measures.localDownload != nullptr && m_connection->IsLocalPeer())
        measures.localDownload->Update(length);
    if (measures.fastDownload != nullptr && owner.m_session->GetCurrentMode() == k_modeFast)
        measures.fastDownload->Update(length);

    // Removed before the store sees the block, so its slot is already free for the requests made
    // further down. `it` is invalid from here on; `key` is a copy and stays usable.
    m_active.erase(it);
    const bool endgame = store->IsEndgame();
    if (endgame)
        owner.m_endgame.erase(key);
    // The sender of every block is kept until its copy is checked; the
    // check names the peers to charge.
    struct Checked : PieceCheckObserver {
        explicit Checked(BlockSenders& senders) : senders(senders) {}
        void PieceChecked(std::uint32_t piece, bool passed, const std::uint8_t* bytes, std::size_t size) override
        {
            // Only notes the names; they are charged once PieceCameIn has returned, so a ban
            // cannot close a connection in the middle of the store's work.
            charges = senders.PieceChecked(piece, passed, bytes, size);
        }
        BlockSenders& senders;
        std::vector<PeerIdentity> charges;
    } checked(owner.m_senders);
    // Must come before PieceCameIn: the check can run inside that call and needs the sender of
    // this block too.
    if (!store->HavePiece(index))
        owner.m_senders.BlockArrived(index, begin, length, GetIdentity());
    const bool accepted =
        store->PieceCameIn(index, static_cast<std::int32_t>(begin), data, static_cast<std::int32_t>(length), &checked);
    owner.Charge(m_connection, checked.charges);
    if (accepted) {
        if (store->NeedsRestart())
            return false;
        if (store->HavePiece(index)) {
            picker->Complete(index);
            // The piece is done, so the record of its senders has served its purpose.
            owner.m_senders.Forget(index);
            // Pieces that came in by another way (HTTP, the streaming
            // layer) are not tracked any longer.
            for (const std::uint32_t piece : owner.m_senders.GetTrackedPieces())
                if (store->HavePiece(piece))
                    owner.m_senders.Forget(piece);
        }
        // Other peers may have been asked for the same block. They are sent a cancel, and the slot
        // this frees is filled at once from what is still open.
        if (store->IsEndgame()) {
            for (const auto& d : owner.m_downloads) {
                if (d.get() == this || !d->m_interested)
                    continue;
                if (!d->m_choked) {
                    const auto found = d->m_active.find(key);
                    if (found == d->m_active.end())
                        continue;
                    d->m_active.erase(found);
                    d->m_connection->SendCancel(index, begin, length);
                    // The block may be on its way already.
                    const std::uint64_t most = std::uint64_t(owner.m_settings.maxRequests) *
                                               (k_pieceMessageOverhead + std::uint64_t(owner.m_settings.requestSize));
                    // Counted so that a late answer still fits in the connection's input
                    // allowance. The cap, a full set of requests of the usual size, stops the sum
                    // from growing with cancels that are honoured and so never answered.
                    d->m_cancelledBytes = std::min(most, d->m_cancelledBytes + k_pieceMessageOverhead + length);
                    d->EndgameRequest();
                } else {
                    d->EndgameRequest();
                }
            }
        }
        // The peer that delivered is served first; idle ones get what slots remain.
        RequestMore({});
        // A peer that found every request slot taken when it unchoked us
        // asks for nothing until its next message; slots freed now are its.
        if (owner.TotalActive() < owner.m_settings.maxRequests)
            for (const auto& d : owner.m_downloads)
                if (d.get() != this && !d->m_choked && d->m_interested && d->m_active.empty())
                    d->RequestMore({});
        // With everything downloaded, a peer that also has everything is of no more use to either
        // side.
        if (picker->IsComplete())
            for (const auto& d : owner.m_downloads)
                if (d->IsSeed())
                    d->m_connection->Close();
        return store->HavePiece(index);
    }
    if (store->NeedsRestart())
        return false;
    if (store->IsEndgame()) {
        // The blocks of the refused piece are open again and go back into the endgame set, from
        // which arriving blocks had been removed.
        while (store->HasInactiveRequests(index)) {
            const auto part = store->NewRequest(index);
            if (part.second <= 0)
                break;
            owner.m_endgame[BlockKey(index, static_cast<std::uint32_t>(part.first))] =
                static_cast<std::uint32_t>(part.second);
        }
        for (const auto& d : owner.m_downloads)
            d->EndgameRequest();
    } else {
        picker->Bump(index);
        // The null exception keeps this peer in the draw as well. For a piece on parole,
        // HeldByOther then leaves it to whichever peer begins it.
        for (PeerDownload* d : owner.Shuffled(nullptr, true))
            d->RequestMore({index});
    }
    return false;
}

} // namespace Tarvolin::Downloader
