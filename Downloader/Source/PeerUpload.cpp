/*
 * Serves blocks to one peer, with a queue between the requests it sends and the room its
 * connection has for output. Changes of the peer's interest go on to the choker, while Choke and
 * Unchoke decide whether its requests are taken. A request that passes the checks is queued and
 * sending is tried at once; what finds no room waits for the next SendQueued. Losing interest or
 * being choked empties the queue, so requests wait only for a peer that is interested and
 * unchoked.
 */
#include "Downloader/Source/PeerUpload.h"

#include <memory>

#include "Downloader/Source/Choker.h"
#include "Downloader/Source/PeerConnection.h"

namespace Tarvolin::Downloader {

PeerUpload::PeerUpload(PeerConnection* connection, Choker* choker, PeerPieceStore* store,
                       std::uint32_t maxRequestLength, double ratePeriod, double fudge)
    : m_connection(connection), m_choker(choker), m_store(store), m_maxRequestLength(maxRequestLength),
      m_ratePeriod(ratePeriod), m_measure(ratePeriod, fudge)
{
}

void PeerUpload::GotInterested()
{
    if (m_interested)
        return;
    m_interested = true;
    if (m_choker != nullptr)
        m_choker->Interested(m_connection);
}

void PeerUpload::GotNotInterested()
{
    if (!m_interested)
        return;
    m_interested = false;
    m_requests.clear();
    if (m_choker != nullptr)
        m_choker->NotInterested(m_connection);
}

void PeerUpload::Unchoke()
{
    if (!m_choked)
        return;
    m_choked = false;
    m_connection->SendUnchoke();
}

void PeerUpload::Choke()
{
    if (m_choked)
        return;
    m_choked = true;
    // Requests still queued are forgotten, not kept for the next unchoke: the peer has to ask
    // again.
    m_requests.clear();
    m_connection->SendChoke();
}

void PeerUpload::GotRequest(std::uint32_t index, std::uint32_t begin, std::uint32_t length)
{
    // These break the rules and cost the peer its connection, whereas a request while choked is
    // just dropped, since it may have crossed our choke on the way.
    if (!m_interested || length > m_maxRequestLength || m_requests.size() > k_maximumQueuedBefore) {
        m_connection->Close();
        return;
    }
    if (m_choked)
        return;
    // The block must lie inside its piece (in 64 bits, so that no begin and
    // length can wrap past the check), and be a block at all.
    const std::int64_t size = m_store != nullptr ? m_store->GetPieceSize(index) : 0;
    // Without a store the size is 0, so every request ends here. In a piece of 16384 bytes, begin
    // 16000 with length 1000 ends at 17000 and is dropped.
    if (length == 0 || std::int64_t(begin) + std::int64_t(length) > size) {
        if (m_connection->IsLogging())
            m_connection->Log("dropped request outside the piece: " + JoinTriple(index, begin, length));
        return;
    }
    m_requests.emplace(BlockKey(index, begin), length);
    SendQueued();
}

void PeerUpload::GotCancel(std::uint32_t index, std::uint32_t begin, std::uint32_t)
{
    m_requests.erase(BlockKey(index, begin));
}

void PeerUpload::SendQueued()
{
    while (!m_requests.empty() && !m_connection->IsClosed() && m_connection->CanSendMore()) {
        const auto first = m_requests.begin();
        const std::uint32_t index = first->first.first;
        const std::uint32_t begin = first->first.second;
        const std::uint32_t length = first->second;
        // Taken out before the read, so a block the store cannot give is skipped and not tried
        // forever.
        m_requests.erase(first);
        std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[length]);
        if (m_store == nullptr || !m_store->GetPiece(index, static_cast<std::int32_t>(begin),
                                                     static_cast<std::int32_t>(length), buffer.get()))
            continue;
        m_measure.Update(length);
        m_connection->SendPiece(index, begin, buffer.get(), length);
    }
}

} // namespace Tarvolin::Downloader
