/*
 * Decides which peers may download from us by ranking the interested ones by rate and choking or
 * unchoking each connection. Arrivals, losses and the round robin change the shared list
 * m_connections, and Rechoke then works out the whole decision afresh from the current state. List
 * order matters, because slots left over after the preferred peers are filled from the front.
 */
#include "Downloader/Source/Choker.h"

#include <algorithm>
#include <set>

namespace Tarvolin::Downloader {

Choker::Choker(PeerSession* engine, std::int32_t maxUploads, std::int32_t minUploads, RandomSource random)
    : m_engine(engine), m_maxUploads(maxUploads), m_minUploads(minUploads),
      m_random(random ? std::move(random) : DefaultRandomSource())
{
}

void Choker::ConnectionMade(ChokerPeer* connection)
{
    // RandomInRange(-2, n + 1): the front with probability 3 / (n + 3),
    // otherwise one of the positions 1..n.
    const std::uint32_t n = static_cast<std::uint32_t>(m_connections.size());
    // With n = 2 the draws 0 to 4 give p from -2 to 2: draws 0, 1 and 2 land at the front, 3 at
    // position 1 and 4 at the end.
    const std::int64_t p = -2 + static_cast<std::int64_t>(m_random(n + 3));
    const std::size_t position = static_cast<std::size_t>(std::clamp<std::int64_t>(p, 0, n));
    m_connections.insert(m_connections.begin() + static_cast<std::ptrdiff_t>(position), connection);
    Rechoke();
}

void Choker::ConnectionLost(ChokerPeer* connection)
{
    const auto it = std::find(m_connections.begin(), m_connections.end(), connection);
    if (it == m_connections.end())
        return;
    m_connections.erase(it);
    // Only a peer that held a slot and wanted it leaves something to hand on.
    if (connection->IsUploadInterested() && !connection->IsUploadChoked())
        Rechoke();
}

// A choked peer that becomes interested is not served here; it waits for the next rechoke.
void Choker::Interested(ChokerPeer* connection)
{
    if (!connection->IsUploadChoked())
        Rechoke();
}

void Choker::NotInterested(ChokerPeer* connection)
{
    if (!connection->IsUploadChoked())
        Rechoke();
}

void Choker::RoundRobin()
{
    ++m_roundRobinCount;
    if (m_roundRobinCount % 3 == 0) {
        for (std::size_t i = 0; i < m_connections.size(); ++i) {
            ChokerPeer* c = m_connections[i];
            if (c->IsUploadChoked() && c->IsUploadInterested()) {
                // The first waiting peer becomes first in line for the minimum slots: A, B, C, D
                // with C waiting turns into C, D, A, B.
                std::rotate(m_connections.begin(), m_connections.begin() + static_cast<std::ptrdiff_t>(i),
                            m_connections.end());
                break;
            }
        }
    }
    Rechoke();
}

void Choker::Rechoke()
{
    const bool seeding = m_engine != nullptr && m_engine->IsCompleted();
    struct Ranked {
        double key;
        std::uint32_t identity;
        ChokerPeer* connection;
    };
    std::vector<Ranked> preferred;
    for (ChokerPeer* c : m_connections) {
        const bool snubbed = !seeding && c->IsDownloadSnubbed();
        if (snubbed || !c->IsUploadInterested())
            continue;
        const double rate = seeding ? c->GetUploadRate() : c->GetDownloadRate();
        // Negating the rate lets the ascending sort put the fastest peer first.
        preferred.push_back({-rate, c->GetIdentity(), c});
    }
    std::sort(preferred.begin(), preferred.end(), [](const Ranked& a, const Ranked& b) {
        if (a.key != b.key)
            return a.key < b.key;
        return a.identity < b.identity;
    });
    // Maximum uploads below 1 prefers nobody; the optimistic slot stays.
    if (m_maxUploads < 1)
        preferred.clear();
    else if (preferred.size() >= static_cast<std::size_t>(m_maxUploads))
        preferred.resize(static_cast<std::size_t>(m_maxUploads - 1));
    std::set<ChokerPeer*> isPreferred;
    for (const Ranked& r : preferred)
        isPreferred.insert(r.connection);

    // With a maximum of 4 and six candidates, three stay preferred and one slot is left for the
    // optimistic unchoke; with three candidates all stay.
    std::int64_t count = static_cast<std::int64_t>(preferred.size());
    bool hit = false;
    const std::int32_t warm = m_engine != nullptr ? m_engine->GetWarmUpState() : 0;
    std::size_t r = 0;
    if (!m_connections.empty())
        r = m_random(static_cast<std::uint32_t>(m_connections.size()));

    // Choking and unchoking only sends; it does not change the list.
    const std::vector<ChokerPeer*> connections = m_connections;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        ChokerPeer* c = connections[i];
        if (warm == 0) {
            if (isPreferred.count(c) != 0) {
                c->UnchokeUpload();
            } else if (count < m_minUploads || (!hit && i == r)) {
                c->UnchokeUpload();
                // An uninterested peer is unchoked too but uses up no slot, so the search for an
                // interested one goes on.
                if (c->IsUploadInterested()) {
                    ++count;
                    hit = true;
                }
            } else {
                c->ChokeUpload();
            }
        } else if (warm == 2) {
            if (!hit && i == r) {
                c->UnchokeUpload();
                hit = true;
            } else {
                c->ChokeUpload();
            }
        } else {
            c->ChokeUpload();
        }
    }
}

} // namespace Tarvolin::Downloader
