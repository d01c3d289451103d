// One TCP connection to another peer of the same torrent, speaking the
// BitTorrent peer wire: a 68-byte handshake, then messages of a 4-byte
// big-endian length and, unless the length is 0 (a keep-alive), an id byte
// 0 to 8 and its payload. The connection manager creates one for every
// connection the connection layer reports as established, hands it the
// bytes received and runs its processing step from the session's loop;
// each connection owns its upload side (PeerUpload) and has its download
// side (PeerDownload, owned by the session's PeerDownloader).
//
// Here the bytes are framed, parsed, checked and sent; the time limits (the
// handshake within 30 s, the idle and piece time-outs, keep-alives), the
// message size limit and the handshake checks (among them the ban of peers
// that sent bad pieces, ConnectionManager) are enforced. Unparsed input
// above k_maximumInputBytes, beyond what the requests in flight can bring
// back (PeerDownload::AnswerBytes), closes the connection.
// Every line it logs goes to a log file of its own: in the folder named
// after the manager's peer id, a file named after the peer's address
// ("a.b.c.d-port.log").
//
// Everything runs under the manager's lock: the processing step and the
// senders on the session's thread, OnData on the network I/O thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Downloader/Source/Choker.h"
#include "Downloader/Source/Glue/Conn-test/Conn.h"
#include "Downloader/Source/PeerWireInterfaces.h"
#include "Downloader/Source/SessionLogger.h"

namespace Tarvolin::Downloader {

class ConnectionManager;
class PeerDownload;
class PeerUpload;

inline constexpr std::uint8_t k_handshakeProtocolLength = 19;
inline constexpr char k_handshakeProtocol[] = "BitTorrent protocol";
inline constexpr std::size_t k_handshakeSize = 68;
// Input kept unparsed beyond this, over the answers to the requests in
// flight, closes the connection: room for the messages that answer
// nothing (a bitfield, haves) and for what a peer sends us unasked.
inline constexpr std::size_t k_maximumInputBytes = 4u * 1024 * 1024;
// More than this many seconds without the peer's handshake close the
// connection.
inline constexpr std::uint32_t k_handshakeSeconds = 29;
// More bad pieces than this ban the peer (ConnectionManager::ChargeBadPiece).
inline constexpr std::int32_t k_maximumBadPieces = 5;

enum PeerMessageId : std::uint8_t {
    k_msgChoke = 0,
    k_msgUnchoke = 1,
    k_msgInterested = 2,
    k_msgNotInterested = 3,
    k_msgHave = 4,
    k_msgBitfield = 5,
    k_msgRequest = 6,
    k_msgPiece = 7,
    k_msgCancel = 8,
};

// A copy of a connection's figures for statistics.
struct PeerInfo {
    std::string address;           // "a.b.c.d:port"
    std::string peerId;
    bool locallyInitiated = false;
    bool downloadChoked = false;   // the peer chokes us
    bool uploadChoked = false;     // we choke the peer
    bool downloadInterested = false;
    bool uploadInterested = false;
    bool reserved = false;         // always clear
    std::uint64_t uploaded = 0;
    double uploadRate = 0;
    std::uint64_t downloaded = 0;
    double downloadRate = 0;       // whole bytes per second
    double completion = 0;         // 1 - missing / pieces
    std::uint32_t secondsConnected = 0;
    std::uint32_t startTime = 0;
    std::int64_t pendingSendBytes = 0;
    std::uint32_t queuedUploadRequests = 0;
    std::uint32_t activeDownloadRequests = 0;
    std::uint32_t badPieces = 0;
    bool localPeer = false;
};

class PeerConnection : public ChokerPeer {
public:
    // For handle h of the manager. `addresses` is the pair the layer gave
    // with the event; the socket's own pair replaces it while it has one.
    PeerConnection(ConnectionManager* manager, ConnHandle handle, const ConnAddressPair& addresses);
    ~PeerConnection() override;
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Takes every byte.
    void OnData(const std::uint8_t* data, std::uint32_t length);
    // One processing step: 1 normally, 0 when the piece storage reports an
    // I/O error or that a restart is needed.
    std::int32_t Process();
    void Close();

    void SendChoke();
    void SendUnchoke();
    void SendInterested();
    void SendNotInterested();
    void SendKeepAlive();
    void SendBitfield(const std::string& bytes);
    void SendRequest(std::uint32_t index, std::uint32_t begin, std::uint32_t length);
    void SendCancel(std::uint32_t index, std::uint32_t begin, std::uint32_t length);
    void SendPiece(std::uint32_t index, std::uint32_t begin, const void* data, std::uint32_t length);
    void SendHave(std::uint32_t index);
    void SendHandshake();

    // A request the download side chose. The processing step sends the
    // queued requests: all of them once it has handled the messages
    // buffered, or one per message handled under a download limit.
    void QueueRequest(std::uint32_t index, std::uint32_t begin, std::uint32_t length);
    // Uploads are not paused and nothing waits in the send queue.
    bool CanSendMore();

    const std::string& GetPeerId() const { return m_peerId; }
    const std::string& GetAddressText() const { return m_addressText; }
    std::uint32_t GetAddress() const { return m_address; }       // host order
    std::uint16_t GetPort() const { return m_port; }
    ConnHandle GetHandle() const { return m_handle; }
    bool IsClosed() const { return m_closed; }
    bool IsLocallyInitiated() const { return m_locallyInitiated; }
    bool IsLocalPeer() const { return m_localPeer; }
    bool IsHandshakeSent() const { return m_handshakeSent; }
    bool IsHandshakeReceived() const { return m_handshakeReceived; }
    std::uint64_t GetBytesUploaded() const { return m_uploaded; }
    std::uint64_t GetBytesDownloaded() const { return m_downloaded; }
    std::uint64_t GetUploadCap() const { return m_uploadCap; }
    std::uint32_t GetStartTime() const { return m_startTime; }
    std::uint32_t GetSecondsSinceStart() const;
    std::size_t GetBufferedBytes() const { return m_input.size() - m_inputHead; }
    std::size_t GetQueuedRequestCount() const { return m_requests.size(); }
    PeerUpload* GetUpload() const { return m_upload.get(); }
    PeerDownload* GetDownload() const { return m_download; }
    ConnectionManager* GetManager() const { return m_manager; }
    // 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
    bool IsPrivateAddress() const;
    PeerInfo GetInfo();
    // The path of the connection's log file ("" while logging is off).
    const std::string& GetLogPath() const { return m_logger.GetPath(); }

    // ChokerPeer.
    bool IsUploadInterested() const override;
    bool IsUploadChoked() const override;
    void ChokeUpload() override;
    void UnchokeUpload() override;
    double GetUploadRate() override;
    double GetDownloadRate() override;
    bool IsDownloadSnubbed() const override;
    std::uint32_t GetIdentity() const override { return m_handle; }

    // A line of the connection's log.
    void Log(const std::string& text) const { m_logger.Write(text); }
    void Log(const char* text) const { m_logger.Write(text); }
    // Whether Log writes: a line whose text takes work to build (numbers,
    // joined parts) is built only then.
    bool IsLogging() const { return m_logger.IsOn(); }

private:
    bool CheckHandshake(const std::uint8_t* bytes);
    void HandleMessage(const std::uint8_t* message, std::uint32_t length);
    void SendMessage(std::uint8_t id, const void* payload, std::uint32_t length);
    void SendTriple(std::uint8_t id, std::uint32_t index, std::uint32_t begin, std::uint32_t length);
    // Up to `most` queued requests that are still wanted, in one send.
    void SendQueuedRequests(std::size_t most);
    // A whole message (or more) is buffered.
    bool HasWholeMessage() const;
    void CompactInput();

    ConnectionManager* m_manager;
    std::string m_addressText;
    std::uint32_t m_address = 0;
    std::uint16_t m_port = 0;
    std::string m_peerId;
    ConnHandle m_handle;
    std::vector<std::uint8_t> m_input;
    std::size_t m_inputHead = 0;
    std::deque<PeerRequest> m_requests;
    bool m_locallyInitiated = false;
    std::unique_ptr<PeerUpload> m_upload;
    PeerDownload* m_download = nullptr;
    bool m_handshakeSent = false;
    bool m_handshakeReceived = false;
    bool m_accepted = false;
    bool m_closed = false;
    std::uint32_t m_startTime = 0;
    std::uint32_t m_lastPiece = 0;
    std::uint32_t m_lastData = 0;
    std::uint32_t m_lastKeepAlive = 0;
    std::uint64_t m_uploadCap = 0;
    std::uint64_t m_uploaded = 0;
    std::uint64_t m_downloaded = 0;
    bool m_localPeer = false;
    SessionLogger m_logger;
};

// "a,b,c" of three numbers in decimal.
std::string JoinTriple(std::uint32_t a, std::uint32_t b, std::uint32_t c);

} // namespace Tarvolin::Downloader
