/*
 * Runs one connection of the BitTorrent peer protocol. OnData only appends received bytes to
 * m_input; Process, called again and again, sends what is queued, checks the time limits and takes
 * whole messages from the buffer, which HandleMessage passes to the upload or the download side.
 * The senders build framed messages and hand them to the manager's transport. Nothing but a
 * handshake is accepted first, and the bitfield goes out only after the peer's handshake has
 * passed. Close marks the connection closed, after which the senders do nothing and the object
 * waits to be destroyed.
 */
#include "Downloader/Source/PeerConnection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "Downloader/Source/ConnectionManager.h"
#include "Downloader/Source/DownloaderUtilities.h"
#include "Downloader/Source/Glue/Conn-test/SocketApi.h"
#include "Downloader/Source/PeerDownloader.h"
#include "Downloader/Source/PeerUpload.h"

namespace Tarvolin::Downloader {

namespace {

// Numbers travel with the highest byte first, whatever the machine's own order: 13 becomes 0, 0,
// 0, 13.
void PutU32(std::uint8_t* out, std::uint32_t value)
{
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t GetU32(const std::uint8_t* in)
{
    return (std::uint32_t(in[0]) << 24) | (std::uint32_t(in[1]) << 16) | (std::uint32_t(in[2]) << 8) |
           std::uint32_t(in[3]);
}

std::string Decimal(std::uint64_t value)
{
    return UInt64ToString(value);
}

} // namespace

std::string JoinTriple(std::uint32_t a, std::uint32_t b, std::uint32_t c)
{
    return UIntToString(a) + "," + UIntToString(b) + "," + UIntToString(c);
}

PeerConnection::PeerConnection(ConnectionManager* manager, ConnHandle handle, const ConnAddressPair& addresses)
    : m_manager(manager), m_handle(handle)
{
    ConnAddressPair pair = addresses;
    // Works on a copy, because the transport may write to the pair and the caller's addresses are
    // const.
    m_manager->GetTransport()->GetAddresses(handle, &pair);
    char text[64];
    FormatSocketAddress(&pair.remote, text, sizeof text);
    m_addressText = text;
    std::uint16_t port = 0;
    // Turned to host byte order so that the first octet is the top byte, as the shifts in
    // IsPrivateAddress need.
    m_address = ntohl(AddressOfSocketAddress(&pair.remote, &port));
    m_port = port;
    std::uint16_t localPort = 0;
    AddressOfSocketAddress(&pair.local, &localPort);
    // An accepted connection shares the listening port, while one opened from here has a local
    // port of its own.
    m_locallyInitiated = localPort != m_manager->GetListenPort();
    // A tenth of the torrent's length, but at least 2097152 bytes: 100000000 bytes give 10000000,
    // while 10000000 bytes would give 1000000 and are raised to the minimum. A negative length
    // counts as 0. Process compares the cap with m_uploaded when other peers wait.
    m_uploadCap = std::max<std::uint64_t>(
        static_cast<std::uint64_t>(std::max<std::int64_t>(m_manager->GetStore()->GetTotalLength(), 0)) / 10,
        2097152);
    const std::uint32_t now = PeerSeconds();
    // All the clocks start together, so no time limit has already run out on a new connection.
    m_startTime = m_lastPiece = m_lastData = m_lastKeepAlive = now;
    const ConnectionManagerSettings& settings = m_manager->GetSettings();
    m_upload = std::make_unique<PeerUpload>(this, m_manager->GetChoker(), m_manager->GetStore(),
                                            settings.maxMessageLength, settings.uploadRatePeriod,
                                            settings.uploadFudge);
    // Process and HandleMessage rely on this pointer being set. It is given back through
    // RemovePeerDownload in the destructor.
    m_download = m_manager->MakeDownloadSide(this);

    std::string fileName = m_addressText;
    std::replace(fileName.begin(), fileName.end(), ':', '-');
    fileName += ".log";
    m_logger.Open(Printable(m_manager->GetPeerId(), true).c_str(), fileName.c_str());
    Log("Local port is " + UIntToString(localPort));
    m_manager->GetSession()->Log("connected to: " + m_addressText);
}

PeerConnection::~PeerConnection()
{
    // Only an accepted handshake added the peer id to the manager's count, so a connection refused
    // as a duplicate must not lower it.
    if (m_accepted)
        m_manager->RemoveConnectedPeerId(m_peerId);
    // The download side goes before the upload side, while the rest of this object is still whole.
    if (m_download != nullptr && m_manager->GetDownloader() != nullptr)
        m_manager->GetDownloader()->RemovePeerDownload(m_download);
    m_download = nullptr;
    m_upload.reset();
}

std::uint32_t PeerConnection::GetSecondsSinceStart() const
{
    return PeerSeconds() - m_startTime;
}

bool PeerConnection::IsPrivateAddress() const
{
    return (m_address >> 24) == 10 || (m_address >> 20) == ((172u << 4) | 1u) || (m_address >> 16) == ((192u << 8) | 168u);
}

// Does no parsing, so a message may arrive in any number of parts. Whatever arrives also restarts
// the idle clock, before its size is judged.
void PeerConnection::OnData(const std::uint8_t* data, std::uint32_t length)
{
    if (m_closed || length == 0 || data == nullptr)
        return;
    m_lastData = PeerSeconds();
    // The answers are counted only past the fixed allowance (it takes a
    // walk over the requests).
    const std::uint64_t kept = GetBufferedBytes() + std::uint64_t(length);
    if (kept > k_maximumInputBytes &&
        kept > k_maximumInputBytes + (m_download != nullptr ? m_download->AnswerBytes() : 0)) {
        Log("peer sent more than can be kept: " + Decimal(kept));
        Close();
        return;
    }
    // Waits until at least half the buffer has been consumed, so an erase does not move more bytes
    // than were consumed since the last one.
    if (m_inputHead > 0 && m_inputHead >= m_input.size() / 2)
        CompactInput();
    m_input.insert(m_input.end(), data, data + length);
}

// Moves the bytes, so pointers into m_input become invalid. Process calls it only after its loop,
// when no message is being handled.
void PeerConnection::CompactInput()
{
    m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(m_inputHead));
    m_inputHead = 0;
}

void PeerConnection::Close()
{
    if (m_closed)
        return;
    // Set before anything else so that a nested call returns at once and the senders fall silent.
    m_closed = true;
    Log("closing connection...");
    PeerTransport* transport = m_manager->GetTransport();
    if (!transport->IsClosed(m_handle))
        Log("closed m_hNetConn");
    else
        Log("connection was already closed");
    transport->Close(m_handle);
}

// ---- senders ---------------------------------------------------------------------------------

void PeerConnection::SendMessage(std::uint8_t id, const void* payload, std::uint32_t length)
{
    // A frame is a 4-byte length, the id and the payload. The length counts the id but not itself,
    // so a "have" with 4 payload bytes carries the length 5 and takes 9 bytes.
    std::vector<std::uint8_t> message(5 + std::size_t(length));
    PutU32(message.data(), length + 1);
    message[4] = id;
    if (length > 0)
        std::memcpy(message.data() + 5, payload, length);
    m_manager->GetTransport()->Send(m_handle, message.data(), static_cast<std::uint32_t>(message.size()));
}

namespace {

// A message of three numbers (request, cancel) at the end of `out`.
void AppendTriple(std::vector<std::uint8_t>& out, std::uint8_t id, std::uint32_t index, std::uint32_t begin,
                  std::uint32_t length)
{
    // 4 bytes of length, 1 of id and three numbers of 4 bytes; the length field says 13 because it
    // leaves itself out.
    std::uint8_t message[17];
    PutU32(message, 13);
    message[4] = id;
    PutU32(message + 5, index);
    PutU32(message + 9, begin);
    PutU32(message + 13, length);
    out.insert(out.end(), message, message + sizeof message);
}

} // namespace

void PeerConnection::SendTriple(std::uint8_t id, std::uint32_t index, std::uint32_t begin, std::uint32_t length)
{
    std::vector<std::uint8_t> message;
    AppendTriple(message, id, index, begin, length);
    m_manager->GetTransport()->Send(m_handle, message.data(), static_cast<std::uint32_t>(message.size()));
}

// The closed test comes before the log line in each sender, so the log names only messages that
// were handed to the transport.
void PeerConnection::SendChoke()
{
    if (m_closed)
        return;
    Log("sent choke");
    SendMessage(k_msgChoke, nullptr, 0);
}

void PeerConnection::SendUnchoke()
{
    if (m_closed)
        return;
    Log("sent unchoke");
    SendMessage(k_msgUnchoke, nullptr, 0);
}

void PeerConnection::SendInterested()
{
    if (m_closed)
        return;
    Log("sent interested");
    SendMessage(k_msgInterested, nullptr, 0);
}

void PeerConnection::SendNotInterested()
{
    if (m_closed)
        return;
    Log("sent not interested");
    SendMessage(k_msgNotInterested, nullptr, 0);
}

void PeerConnection::SendKeepAlive()
{
    if (m_closed)
        return;
    Log("sent keepalive");
    // A keep-alive is a bare length of 0 without an id; HandleMessage ignores the same thing when
    // a peer sends it.
    const std::uint8_t zero[4] = {0, 0, 0, 0};
    m_manager->GetTransport()->Send(m_handle, zero, sizeof zero);
}

void PeerConnection::SendBitfield(const std::string& bytes)
{
    if (m_closed)
        return;
    Log("sent bitfield");
    SendMessage(k_msgBitfield, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// Goes out at once, past the m_requests queue that QueueRequest and SendQueuedRequests use.
void PeerConnection::SendRequest(std::uint32_t index, std::uint32_t begin, std::uint32_t length)
{
    if (m_closed)
        return;
    if (IsLogging())
        Log("sent request: " + JoinTriple(index, begin, length));
    SendTriple(k_msgRequest, index, begin, length);
}

void PeerConnection::SendCancel(std::uint32_t index, std::uint32_t begin, std::uint32_t length)
{
    if (m_closed)
        return;
    if (IsLogging())
        Log("sent cancel: " + JoinTriple(index, begin, length));
    SendTriple(k_msgCancel, index, begin, length);
}

void PeerConnection::SendPiece(std::uint32_t index, std::uint32_t begin, const void* data, std::uint32_t length)
{
    if (m_closed)
        return;
    if (IsLogging())
        Log("sent piece: " + JoinTriple(index, begin, length));
    // The header takes 13 bytes: length, id, index and begin. For a block of 16384 bytes the
    // length field is 16393 and the whole message 16397 bytes.
    std::vector<std::uint8_t> message(13 + std::size_t(length));
    PutU32(message.data(), length + 9);
    message[4] = k_msgPiece;
    PutU32(message.data() + 5, index);
    PutU32(message.data() + 9, begin);
    if (length > 0)
        std::memcpy(message.data() + 13, data, length);
    m_manager->GetTransport()->Send(m_handle, message.data(), static_cast<std::uint32_t>(message.size()));
    // Counted when the data is handed to the transport, not when the peer has it. Process holds
    // this total against m_uploadCap.
    m_uploaded += length;
    m_manager->AccountUpload(length);
    // Uploads to local peers are added to a separate measure on top of the general account, and
    // the manager may have no such measure.
    if (m_localPeer) {
        if (RateMeasure* local = m_manager->GetLocalUploadMeasure())
            local->Update(length);
        if (PeerSession* session = m_manager->GetSession(); session->IsLogging())
            session->Log("sent piece " + JoinTriple(index, begin, length) + " to " + m_addressText);
    }
}

void PeerConnection::SendHave(std::uint32_t index)
{
    if (m_closed)
        return;
    if (IsLogging())
        Log("sent have: " + UIntToString(index));
    std::uint8_t payload[4];
    PutU32(payload, index);
    SendMessage(k_msgHave, payload, sizeof payload);
}

void PeerConnection::SendHandshake()
{
    if (m_closed)
        return;
    Log("sent handshake");
    // The zero fill leaves the eight reserved bytes before the info hash clear, which announces no
    // protocol extensions.
    std::uint8_t handshake[k_handshakeSize] = {};
    handshake[0] = k_handshakeProtocolLength;
    std::memcpy(handshake + 1, k_handshakeProtocol, k_handshakeProtocolLength);
    std::memcpy(handshake + 28, m_manager->GetInfoHash(), 20);
    const std::string& peerId = m_manager->GetPeerId();
    // An id shorter than 20 bytes is padded with the zeros already there, and a longer one is cut.
    std::memcpy(handshake + 48, peerId.data(), std::min<std::size_t>(peerId.size(), 20));
    m_manager->GetTransport()->Send(m_handle, handshake, sizeof handshake);
}

// Only stores the request. Process sends it later, subject to the disk pause and the download
// limit.
void PeerConnection::QueueRequest(std::uint32_t index, std::uint32_t begin, std::uint32_t length)
{
    m_requests.push_back({index, begin, length});
}

void PeerConnection::SendQueuedRequests(std::size_t most)
{
    // Collects the messages so that many small requests cost one send.
    std::vector<std::uint8_t> batch;
    std::size_t sent = 0;
    // Only requests really sent count towards the limit; those dropped below are removed from the
    // queue without using it up.
    while (!m_requests.empty() && sent < most && !m_closed) {
        const PeerRequest request = m_requests.front();
        m_requests.pop_front();
        // A request handed back meanwhile (a choke) is not sent any more.
        if (!m_download->HasActive(request.index, request.begin))
            continue;
        if (IsLogging())
            Log("sent request: " + JoinTriple(request.index, request.begin, request.length));
        AppendTriple(batch, k_msgRequest, request.index, request.begin, request.length);
        ++sent;
    }
    if (!batch.empty())
        m_manager->GetTransport()->Send(m_handle, batch.data(), static_cast<std::uint32_t>(batch.size()));
}

bool PeerConnection::HasWholeMessage() const
{
    const std::size_t buffered = GetBufferedBytes();
    // The first test must stand first, as it ensures the four length bytes are there to read. A
    // keep-alive counts as a whole message.
    return buffered >= 4 && buffered >= 4 + std::size_t(GetU32(m_input.data() + m_inputHead));
}

bool PeerConnection::CanSendMore()
{
    if (m_manager->AreUploadsPaused())
        return false;
    // True only when the transport has nothing left to send, so new data waits until the earlier
    // data is gone.
    return m_manager->GetTransport()->PendingSendBytes(m_handle) == 0;
}

// ---- ChokerPeer ------------------------------------------------------------------------------

bool PeerConnection::IsUploadInterested() const
{
    return m_upload->IsInterested();
}

bool PeerConnection::IsUploadChoked() const
{
    return m_upload->IsChoked();
}

void PeerConnection::ChokeUpload()
{
    m_upload->Choke();
}

void PeerConnection::UnchokeUpload()
{
    m_upload->Unchoke();
}

double PeerConnection::GetUploadRate()
{
    return m_upload->GetRate();
}

double PeerConnection::GetDownloadRate()
{
    // Here and below, a connection without a download side reports a rate of 0 and is not snubbed.
    return m_download != nullptr ? m_download->GetRate() : 0.0;
}

bool PeerConnection::IsDownloadSnubbed() const
{
    return m_download != nullptr && m_download->IsSnubbed();
}

PeerInfo PeerConnection::GetInfo()
{
    PeerInfo info;
    info.address = m_addressText;
    info.peerId = m_peerId;
    info.locallyInitiated = m_locallyInitiated;
    info.downloadChoked = m_download != nullptr && m_download->IsChoked();
    info.uploadChoked = m_upload->IsChoked();
    info.downloadInterested = m_download != nullptr && m_download->IsInterested();
    info.uploadInterested = m_upload->IsInterested();
    info.uploaded = m_uploaded;
    info.uploadRate = m_upload->GetRate();
    info.downloaded = m_downloaded;
    // Cut to whole units, so 2047.9 shows as 2047. The clamp comes first because converting a
    // negative double to an unsigned type is undefined.
    info.downloadRate = m_download != nullptr ? static_cast<double>(static_cast<std::uint64_t>(
                                                    std::max(0.0, m_download->GetRate())))
                                              : 0.0;
    info.completion = m_download != nullptr ? m_download->GetCompletion() : 0.0;
    info.secondsConnected = GetSecondsSinceStart();
    info.startTime = m_startTime;
    info.pendingSendBytes = m_manager->GetTransport()->PendingSendBytes(m_handle);
    info.queuedUploadRequests = m_upload->GetRequestCount();
    info.activeDownloadRequests = m_download != nullptr ? m_download->GetActiveCount() : 0;
    info.badPieces = m_download != nullptr ? static_cast<std::uint32_t>(m_download->GetBadPieces()) : 0;
    info.localPeer = m_localPeer;
    return info;
}

// ---- processing --------------------------------------------------------------------------------

bool PeerConnection::CheckHandshake(const std::uint8_t* bytes)
{
    // The caller must have at least k_handshakeSize bytes buffered. State changes only after every
    // check has passed, so a refusal leaves nothing to undo.
    Log("processing handshake");
    if (bytes[0] != k_handshakeProtocolLength)
        return false;
    // A different hash means that the peer serves another torrent.
    if (std::memcmp(bytes + 28, m_manager->GetInfoHash(), 20) != 0)
        return false;
    const std::string peerId(reinterpret_cast<const char*>(bytes + 48), 20);
    Log("PeerID: " + Printable(peerId, false));
    // This connection is not counted yet, so with a limit of 1 the first connection passes and the
    // second is refused.
    if (m_manager->CountPeerId(peerId) >= m_manager->GetMaxConnectionsPerPeerId()) {
        Log("already connected to this peer");
        return false;
    }
    // A ban holds for the peer id at this address and for the address and
    // port the banned peer came from; other peers at the address are let in.
    if (m_manager->IsBanned(peerId, m_addressText, m_address)) {
        Log("dirty peer! peer sent bad data before");
        return false;
    }
    m_peerId = peerId;
    // Tells the destructor to take the peer id out of the count again; it belongs together with
    // AddConnectedPeerId below.
    m_accepted = true;
    m_localPeer = m_manager->GetSession()->IsPeerByDNSSD(m_peerId);
    m_manager->AddConnectedPeerId(m_peerId);
    // Only a peer from outside that opened the connection itself sets this, so local peers and
    // outgoing connections do not count.
    if (!m_localPeer && !m_locallyInitiated)
        m_manager->SetSawIncomingPeer();
    return true;
}

// Answers 0 when the store has an I/O error or needs a restart, and 1 otherwise, even when the
// connection was closed. Each turn of the loop handles at most one message, so time limits and
// queued uploads are looked at between messages.
std::int32_t PeerConnection::Process()
{
    PeerSession* session = m_manager->GetSession();
    PeerPieceStore* store = m_manager->GetStore();
    PeerTransport* transport = m_manager->GetTransport();
    // The lambda gives its many returns one common exit, where the buffer is compacted.
    const std::int32_t answer = [&]() -> std::int32_t {
        for (;;) {
            if (m_closed || session->IsStopRequested())
                return 1;
            // Discovery may find or lose the peer after its handshake, so the answer taken there
            // is refreshed.
            if (m_accepted && session->LocalPeersChanged())
                m_localPeer = session->IsPeerByDNSSD(m_peerId);
            m_upload->SendQueued();
            // Sending can end in Close, so the flag is tested again before going on.
            if (m_closed)
                return 1;
            if (transport->IsClosed(m_handle)) {
                Log("Connection handle was closed.");
                Close();
                return 1;
            }
            // Sent on the first call whichever side opened the connection, without waiting for the
            // peer's.
            if (!m_handshakeSent) {
                SendHandshake();
                m_handshakeSent = true;
            }
            const std::uint32_t now = PeerSeconds();
            if (!m_handshakeReceived) {
                if (now - m_startTime > k_handshakeSeconds) {
                    Close();
                    return 1;
                }
                // Part of a handshake stays buffered until a later call; the time limit above
                // bounds the wait.
                if (GetBufferedBytes() < k_handshakeSize)
                    return 1;
                m_handshakeReceived = true;
                if (!CheckHandshake(m_input.data() + m_inputHead)) {
                    Log("Invalid handshake");
                    Close();
                    return 1;
                }
                // The bitfield waits for the peer's handshake: a peer that
                // answers an incoming connection may read the handshake alone
                // and drop a connection whose next message came with it.
                if (store->HasAnyData())
                    SendBitfield(store->GetHaveBytes());
                // The choker hears of the peer only now, so connections that fail the handshake
                // take no part in choking.
                if (Choker* choker = m_manager->GetChoker())
                    choker->ConnectionMade(this);
                // Consumed only after CheckHandshake has read it in place. Messages that came
                // right behind it wait for the next call.
                m_inputHead += k_handshakeSize;
                return 1;
            }
            // Runs on its own clock: other traffic does not postpone the keep-alive.
            if (now - m_lastKeepAlive >= m_manager->GetKeepAliveInterval()) {
                SendKeepAlive();
                m_lastKeepAlive = now;
            }
            if (now - m_lastData > m_manager->GetIdleTimeout()) {
                Close();
                return 1;
            }
            // Drops a peer that sends no pieces only while data is missing and at least three
            // quarters of the places are taken: with a maximum of 40 that begins at 30
            // connections. The 64-bit products cannot overflow.
            if (store->GetAmountLeft() != 0 &&
                std::uint64_t(m_manager->GetConnectionCount()) * 4 >= std::uint64_t(m_manager->GetMaxConnections()) * 3 &&
                now - m_lastPiece > m_manager->GetPieceTimeout()) {
                Close();
                return 1;
            }
            // A seed wants nothing from this side, so it is kept only while it can still provide
            // data.
            if (m_download->IsSeed() &&
                (session->DropsSeeds() || store->GetAmountLeft() == 0 || session->AreTransfersPaused())) {
                Close();
                return 1;
            }
            const std::uint32_t limit = m_manager->GetDownloadLimit();
            // Requests held back by a disk pause or by the limit stay in the queue for a later
            // turn.
            if (!m_requests.empty() && !session->IsDiskPaused() && (limit == 0 || session->GetDownloadRate() < limit)) {
                // Under a download limit one request goes out per message
                // handled; otherwise every queued one, in one send, once the
                // messages buffered now are handled.
                if (limit != 0)
                    SendQueuedRequests(1);
                else if (!HasWholeMessage())
                    SendQueuedRequests(m_requests.size());
            }
            if (GetBufferedBytes() < 4)
                return 1;
            const std::uint8_t* frame = m_input.data() + m_inputHead;
            const std::uint32_t n = GetU32(frame);
            // Tested before waiting for the body, so an oversized length closes the connection at
            // once instead of filling the buffer.
            if (n > m_manager->GetMaxMessageLength()) {
                Log("peer trying to send too much data:" + Decimal(n));
                Close();
                return 1;
            }
            // The head has not moved, so the next call reads the same length again and goes on
            // from there.
            if (GetBufferedBytes() < 4 + std::size_t(n))
                return 1;
            HandleMessage(frame + 4, n);
            // Moved after the handler, which reads the message in place, and before the returns
            // below, so no message is handled twice.
            m_inputHead += 4 + std::size_t(n);
            if (store->HasIoError() || store->NeedsRestart())
                return 0;
            // A peer with too many bad pieces was closed when the last was
            // charged (ConnectionManager::ChargeBadPiece).
            if (m_closed)
                return 1;
            if (session->AllowsRotation()) {
                const std::uint32_t waiting = session->GetQueuedPeerCount();
                if (waiting > 0) {
                    const std::uint32_t allowance = m_manager->GetConnectionAllowance();
                    // Few waiting peers mean a long stay: 20 waiting for an allowance of 10 give a
                    // ratio of 2 and (6 - 2) * 30 = 120 seconds. A ratio of 5 or more, or an
                    // allowance of 0, gives 30 seconds.
                    const float ratio = allowance > 0 ? static_cast<float>(waiting) / static_cast<float>(allowance) : 5.0f;
                    const auto seconds = static_cast<std::uint32_t>((6.0f - std::min(ratio, 5.0f)) * 30.0f);
                    // Either limit is enough, but both apply only while other peers wait, and only
                    // after a message has been handled.
                    if (m_uploaded > m_uploadCap || now - m_startTime > seconds) {
                        Log("Peer got too many bytes or too long duration: bytes=" + Decimal(m_uploadCap) +
                            ", time=" + Decimal(seconds));
                        Close();
                        return 1;
                    }
                }
            }
        }
    }();
    // An emptied buffer costs nothing to compact. Otherwise it waits for 65536 consumed bytes, so
    // that small messages do not each move the rest.
    if (m_inputHead > 0 && (m_inputHead == m_input.size() || m_inputHead >= 65536))
        CompactInput();
    return answer;
}

void PeerConnection::HandleMessage(const std::uint8_t* message, std::uint32_t n)
{
    // A length of 0 is a keep-alive and has no id byte to read. Past this point n counts the id,
    // so the payload has n - 1 bytes.
    if (n == 0)
        return;
    const std::uint32_t pieces = m_manager->GetPieceCount();
    const std::uint8_t id = message[0];
    switch (id) {
    case k_msgChoke:
        Log("recv choke");
        m_download->GotChoke();
        return;
    case k_msgUnchoke:
        Log("recv unchoke");
        m_download->GotUnchoke();
        return;
    case k_msgInterested:
        Log("recv interested");
        m_upload->GotInterested();
        m_manager->GetSession()->OnPeerInterested();
        return;
    case k_msgNotInterested:
        Log("recv not interested");
        m_upload->GotNotInterested();
        return;
    case k_msgHave: {
        // One id byte and a 4-byte index. A wrong size here or in the fixed-size messages below
        // closes the connection.
        if (n != 5) {
            Log("Invalid size for a have msg:" + Decimal(n));
            Close();
            return;
        }
        const std::uint32_t index = GetU32(message + 1);
        if (IsLogging())
            Log("recv have " + UIntToString(index));
        // Piece indexes run from 0 to pieces - 1. The test keeps a bad index away from the
        // download side.
        if (index >= pieces) {
            Log("peer sent a HAVE for a piece > numPieces!");
            Close();
            return;
        }
        m_download->GotHave(index);
        return;
    }
    case k_msgBitfield: {
        Log("recv bitfield");
        const std::uint64_t bytes = n - 1;
        // Asks for at least one bit per piece: with 10 pieces, 1 byte holds 8 bits and is refused,
        // while 2 bytes pass. The 64-bit product cannot overflow.
        if (bytes * 8 < pieces) {
            Log("bitfield received was too small!");
            Close();
            return;
        }
        Bitfield bitfield(pieces, message + 1, static_cast<std::size_t>(bytes));
        if (IsLogging())
            Log("peer missing total: " + UIntToString(bitfield.GetMissing()) + " of " + UIntToString(pieces));
        m_download->GotBitfield(std::move(bitfield));
        return;
    }
    case k_msgRequest: {
        if (n != 13) {
            Log("Invalid size for a request msg:" + Decimal(n));
            Close();
            return;
        }
        const std::uint32_t index = GetU32(message + 1);
        const std::uint32_t begin = GetU32(message + 5);
        const std::uint32_t length = GetU32(message + 9);
        if (IsLogging())
            Log("recv request: " + JoinTriple(index, begin, length));
        if (index >= pieces) {
            Log("Request asked for piece > numPieces:" + UIntToString(index));
            Close();
            return;
        }
        // Only the index has been checked; begin and length are passed on as the peer sent them.
        m_upload->GotRequest(index, begin, length);
        return;
    }
    case k_msgPiece: {
        // Nine bytes are the id, index and begin, so a block needs at least one byte more and the
        // subtraction below cannot wrap.
        if (n <= 9) {
            Log("Invalid size for a piece msg:" + Decimal(n));
            Close();
            return;
        }
        const std::uint32_t index = GetU32(message + 1);
        const std::uint32_t begin = GetU32(message + 5);
        const std::uint32_t length = n - 9;
        // The line goes to the connection's log and the session's.
        PeerSession* session = m_manager->GetSession();
        const bool toConnection = IsLogging();
        const bool toSession = session->IsLogging();
        // The text is built once, and only when at least one of the logs wants it.
        if (toConnection || toSession) {
            const std::string text = "recv piece: " + JoinTriple(index, begin, length);
            if (toConnection)
                Log(text);
            if (toSession)
                session->Log(text);
        }
        // Any piece message of valid size restarts the piece clock and adds to the total, even if
        // its index or data is then refused.
        m_lastPiece = PeerSeconds();
        m_downloaded += length;
        if (index >= pieces) {
            Log("Piece msg index > numPieces:" + UIntToString(index));
            Close();
            return;
        }
        // During a disk pause the block is dropped without reaching GotPiece. Otherwise a true
        // answer makes the manager announce the piece to all peers.
        if (!m_manager->GetSession()->IsDiskPaused() && m_download->GotPiece(index, begin, length, message + 9))
            m_manager->SendHaveToAll(index);
        return;
    }
    case k_msgCancel: {
        if (n != 13) {
            Log("Invalid size for a cancel msg:" + Decimal(n));
            Close();
            return;
        }
        const std::uint32_t index = GetU32(message + 1);
        const std::uint32_t begin = GetU32(message + 5);
        const std::uint32_t length = GetU32(message + 9);
        if (index >= pieces) {
            Log("Cancel index > numPieces:" + UIntToString(index));
            Close();
            return;
        }
        if (IsLogging())
            Log("recv cancel: " + JoinTriple(index, begin, length));
        // Carries the same three numbers as the request it withdraws, so the upload side can match
        // them.
        m_upload->GotCancel(index, begin, length);
        return;
    }
    // The handshake announced no extensions, so other ids are not expected and end the connection.
    default:
        Log("got unknown message");
        Close();
        return;
    }
}

} // namespace Tarvolin::Downloader
