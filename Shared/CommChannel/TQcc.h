#pragma once
// The comm channel: a small message protocol over TCP with which the
// installer talks to the process that started it (a launcher on the same
// machine). Each message is a 52-byte header (CommBuf) with an optional
// payload; a sender may ask for a reply and wait for it, matched by a
// request id; each connection has a receive thread that hands incoming
// messages to a handler.
//
// Wire format: two length-prefixed blocks, each a 32-bit byte count and
// that many bytes: the header block (count 52, the header) and, only when
// the header's nDataSize is not 0, the payload block (count nDataSize, the
// payload). Every integer, the counts included, goes in the sender's own
// byte order (little-endian here); receivers do not convert.
//
// Header layout (offsets in bytes):
//    0  1  byte order of the sender: 1 big-endian, 0 little-endian
//    1  1  flags: 1 a reply is wanted, 2 this message is a reply
//    2  2  reserved, 0
//    4  2  message type
//    6  2  reserved, 0
//    8  4  first parameter
//   12  4  second parameter
//   16 20  further parameters, 0 in every message of this system
//   36  4  request id
//   40  4  source connection: 0 when sent; the receiver writes the socket
//   44  4  nDataSize: payload byte count, 0 for none
//   48  4  payload reference: always 0 on the wire (a 64-bit pointer does
//          not fit); the payload's address travels beside the header in
//          memory (CommBuf::pData) and a receiver sets it to its own buffer
//
// Request ids: 1 to 100 are the pending-reply slots (slot index + 1); ids of
// messages that want no reply come from a counter that starts at 101 and is
// incremented before each use (the first is 102), going back to 101 where it
// would turn negative; a reply carries the id of the request it answers.
//
// Threads: sends come from any thread; one recursive mutex makes a whole
// message one unit and guards the pending table, the connection list and
// the thread list. The wait for a reply runs outside it. The message handler
// runs on the connection's receive thread, one message at a time.
//
// Time-outs are of wall-clock time on the monotonic clock: 10 s for a reply,
// 5 s of connection attempts, 3 s for each read inside a block.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "System/Mutex.h"
#include "System/Net/Socket.h"
#include "System/Thread.h"

namespace CommChannel {

namespace Net = Tarvolin::Net;

// Header size on the wire.
inline constexpr std::uint32_t kCommBufSize = 52;
// Payloads are below this; a header announcing more ends its connection.
inline constexpr std::uint32_t kMaxDataSize = 1024 * 1024 * 10;

// Header flags.
enum : std::uint8_t {
    kFlagWantsReply = 1,
    kFlagIsReply = 2,
};

// Message type of the handshake that opens every connection.
inline constexpr std::uint16_t kTypeHandshake = 0x7000;

// Pending-reply slots; ids 1 to 100.
inline constexpr std::uint32_t kPendingCapacity = 100;
// The counter of ids of messages without reply starts here.
inline constexpr std::int32_t kFirstCountedId = 101;

// Wall-clock bounds (milliseconds).
inline constexpr std::uint32_t kReplyTimeoutMs = 10000;
inline constexpr std::uint32_t kConnectTimeoutMs = 5000;
inline constexpr std::uint32_t kConnectRetryPauseMs = 500;
inline constexpr std::uint32_t kReadTimeoutMs = 3000;
inline constexpr std::uint32_t kEmptyReadPauseMs = 1000;
// A waiting sender looks at its entry at least this often.
inline constexpr std::uint32_t kReplyPollMs = 500;
// A receive thread looks for a stop at least this often between messages.
inline constexpr std::uint32_t kIdlePollMs = 500;

// True on a big-endian processor.
bool IsBigEndianHost();

// A message header as the program holds it: the 52 bytes of the wire in
// their fields, and the payload's address beside them.
struct CommBuf {
    std::uint8_t byteOrder = 0;
    std::uint8_t flags = 0;
    std::uint16_t reserved0 = 0;
    std::uint16_t type = 0;
    std::uint16_t reserved1 = 0;
    std::uint32_t param1 = 0;
    std::uint32_t param2 = 0;
    std::uint32_t moreParams[5] = {};
    std::uint32_t requestId = 0;
    std::uint32_t source = 0;
    std::uint32_t nDataSize = 0;
    std::uint32_t dataReference = 0;  // 0 on the wire
    // In memory only. Sending: the nDataSize bytes to send (not owned).
    // Received: the channel's buffer (null without payload); it belongs to
    // the channel while a handler runs, and to the waiting sender once it
    // is delivered as a reply (FreeCommBufData frees it).
    void* pData = nullptr;
};

// The header's 52 wire bytes in this host's order (the payload reference
// as 0), and back (the reference read as it came; pData untouched).
void EncodeCommBuf(const CommBuf& header, std::uint8_t out[kCommBufSize]);
void DecodeCommBuf(const std::uint8_t in[kCommBufSize], CommBuf* header);

// Initialises a header for a new message (request null) or for the reply to
// a received one: everything 0 (pData null); with a request, its id is
// copied and, when it wanted a reply, the reply flag is set. A null header
// is a programming error.
void InitCommBuf(CommBuf* header, const CommBuf* request);

// Frees the payload of a reply delivered to a waiting sender; pData and
// nDataSize become 0.
void FreeCommBufData(CommBuf* header);

// The handler of received messages: 0 when it handled the message. It runs
// on the connection's receive thread; the payload is valid until it returns.
using MessageHandler = std::int32_t (*)(CommBuf* header, void* context);

class CCommChannel {
public:
    // Mode 1: a client channel (one connected socket that sends go to by
    // default); 0 otherwise.
    explicit CCommChannel(std::uint32_t mode);
    // Stops the channel, closes every listed socket, frees the table.
    virtual ~CCommChannel();
    CCommChannel(const CCommChannel&) = delete;
    CCommChannel& operator=(const CCommChannel&) = delete;

    // Set by the owner before connecting.
    void SetMessageHandler(MessageHandler handler, void* context);
    // The timed receive (on by default): every read waits at most 3 s for
    // bytes, and a read that finds the peer gone is retried three times a
    // second apart. Off: a read waits as long as it takes (a stop still ends
    // it) and a gone peer fails it at once.
    void SetTimedReceive(bool on);

    // Connects a client channel to host:port: attempts for 5 s, 500 ms
    // apart, then the handshake (type 0x7000, answered by a header whose
    // type is 0), then the connection's receive thread. 0, or -1 with no
    // connection (no host, no handler, no socket, failed handshake).
    std::int32_t Connect(std::uint16_t port, const char* host);

    // Sends the header (and its payload when nDataSize is not 0) on the
    // socket, -1 meaning the connected socket of a client channel; any
    // other socket must be one of the channel's connections. The byte-order
    // byte is set. With a reply buffer the reply flag is set, a pending slot
    // gives the request id, and the call waits (at most 10 s) for the reply,
    // which is written into the buffer. Without one, a header that is not a
    // reply gets the next counted id. 0 on success; -1 when the send failed,
    // no slot was free, or the reply did not come (time up, connection
    // gone). A channel that stops ends a wait with 0 and the buffer zeroed.
    std::int32_t Send(CommBuf* header, CommBuf* reply, Net::Socket socket = Net::kNoSocket);

    // Client channel: whether the connected socket is set. Otherwise
    // whether the socket is one of the connections.
    bool IsConnected(Net::Socket socket = Net::kNoSocket);

    // Sets the stop flag: every receive of this channel and every waiting
    // send ends; then waits for the receive threads. Done at destruction;
    // a stopped channel stays stopped. Other channels are not affected.
    void Stop();

    // The receive loop of one connection on the calling thread (what each
    // receive thread runs): lists the socket as a connection, hands every
    // message to reply delivery or the handler, and ends at a failed
    // receive or a stop; then the connection is removed and the socket
    // closed. For a host of accepted connections, and for tests.
    void ServeConnection(Net::Socket socket);

    std::uint32_t Mode() const { return m_mode; }

private:
    struct Connection {
        Net::Socket socket = Net::kNoSocket;
        char name[50] = {};
    };
    // What a waiting sender learns; lives on its stack.
    struct Waiter {
        CommBuf* reply = nullptr;
        int outcome = 0;  // 0 waiting, 1 delivered, -1 expired
    };
    struct PendingEntry {
        Waiter* waiter = nullptr;
        std::uint32_t requestId = 0;  // 0: free
        Net::Socket socket = Net::kNoSocket;
        std::uint64_t registeredMs = 0;
        std::uint32_t timeoutMs = 0;
    };
    struct StartRecord;

    static std::int32_t ReceiveThread(void* argument);

    Net::Socket OpenSocket(std::uint16_t port, const char* host);
    bool Handshake(Net::Socket socket);

    // Waits until the socket is readable (1), the time is up (0) or the
    // channel stops or polling fails (-1). timeoutMs < 0: no limit.
    int WaitReadable(Net::Socket socket, int timeoutMs);
    // Waits for writability the same way.
    int WaitWritable(Net::Socket socket, int timeoutMs);
    // Sleeps, ending early when the channel stops; false when it stopped.
    bool Pause(std::uint32_t ms);

    bool ReceiveExactly(Net::Socket socket, void* buffer, std::uint32_t length);
    bool ReceiveBlock(Net::Socket socket, void* buffer, std::uint32_t limit, std::uint32_t* count);
    bool SendAll(Net::Socket socket, const void* data, std::size_t length, int* wouldBlockFailures);
    bool SendMessage(Net::Socket socket, const CommBuf& header);

    // Under the mutex.
    bool HasConnection(Net::Socket socket) const;
    void RemoveConnection(Net::Socket socket);
    void FreeExpiredEntries(std::uint64_t nowMs);
    void FreeEntry(std::uint32_t index, int outcome);
    std::int32_t RegisterEntry(Waiter* waiter, Net::Socket socket);
    std::uint32_t NextCountedId();
    // Hands a received reply to its waiting sender; false when it is not
    // one (it then goes to the handler).
    bool DeliverReply(CommBuf* header, Net::Socket socket);
    // Joins and forgets the receive threads that have ended.
    void ReapThreads(bool all);

    std::vector<Tarvolin::Thread::Handle> m_threads;
    const std::uint32_t m_mode;
    std::vector<Connection> m_connections;
    std::vector<PendingEntry> m_pending;
    std::uint32_t m_pendingInUse = 0;
    std::uint32_t m_nextSearch = 0;
    std::int32_t m_counter = kFirstCountedId;
    std::uint32_t m_replyTimeoutMs = kReplyTimeoutMs;
    Tarvolin::Mutex m_mutex;
    std::condition_variable_any m_replyChanged;
    MessageHandler m_handler = nullptr;
    void* m_context = nullptr;
    std::atomic<bool> m_stop{false};
    int m_stopEvent = -1;  // eventfd, readable once the channel stops
    std::uint32_t m_connectTimeoutMs = kConnectTimeoutMs;
    std::atomic<bool> m_timedReceive{true};
    std::uint16_t m_port = 0;
    std::atomic<Net::Socket> m_connected{Net::kNoSocket};
    char m_host[100] = {};
};

// The installer's kind of channel: a client with one outgoing connection.
class CClientChannel : public CCommChannel {
public:
    CClientChannel();
    ~CClientChannel() override;
};

} // namespace CommChannel
