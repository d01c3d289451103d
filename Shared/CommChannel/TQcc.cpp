/*
 * Carries messages, a fixed-size header with an optional payload, over sockets and pairs requests
 * with their replies. Connect opens a socket, shakes hands and starts a receive thread, which
 * hands each message either to the sender waiting for it or to the registered handler. Send writes
 * under m_mutex; when a reply is wanted it first takes a slot in m_pending, whose index plus one
 * travels as the request id. The same mutex guards the connections, the threads and the handler. A
 * handler must be set before Connect, and after Stop both Connect and Send refuse to work.
 */
#include "Shared/CommChannel/TQcc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "System/Assert.h"
#include "System/String.h"
#include "System/Time.h"

namespace CommChannel {

namespace {

std::uint64_t NowMs()
{
    return Tarvolin::Time::GetMicroseconds() / 1000;
}

// Writes of a closed connection must fail with an error, not end the
// process. Sends pass MSG_NOSIGNAL anyway; this covers writes of other code
// on the channel's sockets. Child-status signals are left alone.
void IgnoreBrokenPipe()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    // The setting belongs to the whole process, so repeating it from every receive thread does no
    // harm.
    sigaction(SIGPIPE, &action, nullptr);
}

// Copies of a field to and from the wire bytes, in this host's order.
template <typename T>
void Put(std::uint8_t* out, std::size_t offset, T value)
{
    // memcpy because the offset in a byte buffer need not be aligned for T.
    std::memcpy(out + offset, &value, sizeof value);
}

template <typename T>
T Get(const std::uint8_t* in, std::size_t offset)
{
    T value;
    std::memcpy(&value, in + offset, sizeof value);
    return value;
}

// Payloads up to this size go out in one write with their header, so that
// a message leaves in one segment.
constexpr std::size_t kCoalesceLimit = 65536;

} // namespace

// Carries the arguments into the new thread. Once the thread is created it owns the record and
// deletes it; if creation fails, Connect does.
struct CCommChannel::StartRecord {
    CCommChannel* channel;
    Net::Socket socket;
};

bool IsBigEndianHost()
{
    static const bool bigEndian = std::endian::native == std::endian::big;
    return bigEndian;
}

// The offsets are the wire format and must agree with DecodeCommBuf. The five extra parameters
// fill bytes 16 to 35, and the last field ends at byte 52.
void EncodeCommBuf(const CommBuf& header, std::uint8_t out[kCommBufSize])
{
    Put<std::uint8_t>(out, 0, header.byteOrder);
    Put<std::uint8_t>(out, 1, header.flags);
    Put<std::uint16_t>(out, 2, header.reserved0);
    Put<std::uint16_t>(out, 4, header.type);
    Put<std::uint16_t>(out, 6, header.reserved1);
    Put<std::uint32_t>(out, 8, header.param1);
    Put<std::uint32_t>(out, 12, header.param2);
    for (int i = 0; i < 5; ++i)
        Put<std::uint32_t>(out, 16 + 4 * static_cast<std::size_t>(i), header.moreParams[i]);
    Put<std::uint32_t>(out, 36, header.requestId);
    Put<std::uint32_t>(out, 40, header.source);
    Put<std::uint32_t>(out, 44, header.nDataSize);
    // The payload pointer has no meaning for the peer, so its place on the wire is sent as 0.
    Put<std::uint32_t>(out, 48, 0);
}

// Leaves pData alone; the caller has to set it before the header is used or freed.
void DecodeCommBuf(const std::uint8_t in[kCommBufSize], CommBuf* header)
{
    header->byteOrder = Get<std::uint8_t>(in, 0);
    header->flags = Get<std::uint8_t>(in, 1);
    header->reserved0 = Get<std::uint16_t>(in, 2);
    header->type = Get<std::uint16_t>(in, 4);
    header->reserved1 = Get<std::uint16_t>(in, 6);
    header->param1 = Get<std::uint32_t>(in, 8);
    header->param2 = Get<std::uint32_t>(in, 12);
    for (int i = 0; i < 5; ++i)
        header->moreParams[i] = Get<std::uint32_t>(in, 16 + 4 * static_cast<std::size_t>(i));
    header->requestId = Get<std::uint32_t>(in, 36);
    header->source = Get<std::uint32_t>(in, 40);
    header->nDataSize = Get<std::uint32_t>(in, 44);
    header->dataReference = Get<std::uint32_t>(in, 48);
}

void InitCommBuf(CommBuf* header, const CommBuf* request)
{
    if (header == nullptr)
        Tarvolin::Debug::AssertExpression("pCur != NULL", __FILE__, __LINE__);
    *header = CommBuf{};
    if (request != nullptr) {
        // The copied id leads the answer back to the slot of the waiting sender. The reply flag is
        // set only when the request asked for an answer, and it also makes Send keep this id
        // instead of counting a new one.
        header->requestId = request->requestId;
        if ((request->flags & kFlagWantsReply) != 0)
            header->flags |= kFlagIsReply;
    }
}

void FreeCommBufData(CommBuf* header)
{
    if (header == nullptr)
        return;
    // The payload must come from the malloc family, as the one allocated by the receive thread
    // does. Clearing the pointer makes a second call harmless.
    std::free(header->pData);
    header->pData = nullptr;
    header->nDataSize = 0;
}

// --- construction ----------------------------------------------------------------

CCommChannel::CCommChannel(std::uint32_t mode) : m_mode(mode)
{
    // Sized once for the channel's life, so an index into the slots stays valid while senders
    // wait.
    m_pending.resize(kPendingCapacity);
    m_stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CCommChannel::~CCommChannel()
{
    // The threads must have ended before their sockets, the lists and the mutex go away.
    Stop();
    {
        Tarvolin::Mutex::ScopedLock lock(m_mutex);
        for (Connection& connection : m_connections)
            Net::CloseSocket(&connection.socket);
        m_connections.clear();
        m_pending.clear();
    }
    if (m_stopEvent >= 0)
        close(m_stopEvent);
    m_mutex.Destroy();
}

// In mode 1, Send without a socket uses the current connection, and IsConnected looks at that
// connection whatever socket it is given.
CClientChannel::CClientChannel() : CCommChannel(1) {}

CClientChannel::~CClientChannel() = default;

void CCommChannel::SetMessageHandler(MessageHandler handler, void* context)
{
    // Both values change under one lock, so a receive thread cannot pair a new handler with an old
    // context. A call already under way still uses the former pair.
    Tarvolin::Mutex::ScopedLock lock(m_mutex);
    m_handler = handler;
    m_context = context;
}

void CCommChannel::SetTimedReceive(bool on)
{
    // Read again before each wait of a receive, so a change does not affect a wait already begun.
    m_timedReceive.store(on);
}

// --- waiting ---------------------------------------------------------------------

int CCommChannel::WaitReadable(Net::Socket socket, int timeoutMs)
{
    // The stop event is watched beside the socket, so that Stop ends even a wait without a limit.
    // The result is 1 for readable, 0 for a timeout and -1 for stop or failure; a negative timeout
    // waits without limit.
    pollfd descriptors[2] = {{socket, POLLIN, 0}, {m_stopEvent, POLLIN, 0}};
    const std::uint64_t end = NowMs() + static_cast<std::uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (m_stop.load())
            return -1;
        int wait = -1;
        if (timeoutMs >= 0) {
            const std::uint64_t now = NowMs();
            // The rest is worked out anew on each pass, so interrupting signals cannot stretch the
            // wait.
            wait = now >= end ? 0 : static_cast<int>(end - now);
        }
        // Without a stop event only the first descriptor is given to poll; the second one's
        // revents then stay 0.
        const int ready = poll(descriptors, m_stopEvent >= 0 ? 2 : 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || m_stop.load() || (descriptors[1].revents & POLLIN) != 0)
            return -1;
        if (ready == 0)
            return 0;
        // An error or a hang-up is readable too: the read tells which.
        if ((descriptors[0].revents & POLLNVAL) != 0)
            return -1;
        return 1;
    }
}

int CCommChannel::WaitWritable(Net::Socket socket, int timeoutMs)
{
    pollfd descriptors[2] = {{socket, POLLOUT, 0}, {m_stopEvent, POLLIN, 0}};
    for (;;) {
        if (m_stop.load())
            return -1;
        const int ready = poll(descriptors, m_stopEvent >= 0 ? 2 : 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || m_stop.load() || (descriptors[1].revents & POLLIN) != 0 ||
            (descriptors[0].revents & POLLNVAL) != 0)
            return -1;
        return ready == 0 ? 0 : 1;
    }
}

// Sleeps unless the channel stops: true when the full time has passed, false on stop, so callers
// can give up at once.
bool CCommChannel::Pause(std::uint32_t ms)
{
    if (m_stopEvent < 0) {
        Tarvolin::Thread::Sleep(ms);
        return !m_stop.load();
    }
    pollfd descriptor = {m_stopEvent, POLLIN, 0};
    const std::uint64_t end = NowMs() + ms;
    for (;;) {
        if (m_stop.load())
            return false;
        const std::uint64_t now = NowMs();
        if (now >= end)
            return true;
        // A timeout or an interruption goes round again, and the clock decides whether the pause
        // is over.
        const int ready = poll(&descriptor, 1, static_cast<int>(end - now));
        if (ready > 0)
            return false;
    }
}

// --- blocks ------------------------------------------------------------------------

bool CCommChannel::ReceiveExactly(Net::Socket socket, void* buffer, std::uint32_t length)
{
    std::uint8_t* bytes = static_cast<std::uint8_t*>(buffer);
    std::uint32_t received = 0;
    int emptyReads = 0;
    while (received < length) {
        const bool timed = m_timedReceive.load();
        if (WaitReadable(socket, timed ? static_cast<int>(kReadTimeoutMs) : -1) <= 0)
            return false;
        const ssize_t n = Net::Receive(socket, bytes + received, length - received);
        if (n > 0) {
            received += static_cast<std::uint32_t>(n);
            // Only empty reads in a row count; data in between gives the peer its full number of
            // chances back.
            emptyReads = 0;
            continue;
        }
        if (n == 0) {
            // The peer has closed its side; a timed receive gives it three
            // more chances a second apart, as the parent's own library does.
            if (!timed || ++emptyReads >= 4)
                return false;
            if (!Pause(kEmptyReadPauseMs))
                return false;
            continue;
        }
        // Readiness can prove false by the time of the read; that is no failure, and the loop
        // waits again.
        if (Net::TranslateError(Net::kOperationReceive) == Net::kErrorWouldBlock ||
            errno == EWOULDBLOCK)
            continue;
        return false;
    }
    return true;
}

// A block is a 4-byte length followed by that many bytes. A length above limit is refused before
// the buffer is touched. A shorter block succeeds and leaves the rest of the buffer as it was, so
// callers prepare it beforehand.
bool CCommChannel::ReceiveBlock(Net::Socket socket, void* buffer, std::uint32_t limit,
                                std::uint32_t* count)
{
    std::uint32_t size = 0;
    if (!ReceiveExactly(socket, &size, sizeof size))
        return false;
    if (size > limit)
        return false;
    if (!ReceiveExactly(socket, buffer, size))
        return false;
    if (count != nullptr)
        *count = size;
    return true;
}

bool CCommChannel::SendAll(Net::Socket socket, const void* data, std::size_t length,
                           int* wouldBlockFailures)
{
    const std::uint8_t* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t sent = 0;
    while (sent < length) {
        const ssize_t n = Net::Send(socket, bytes + sent, length - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        // A send that takes nothing is treated like a full buffer.
        const bool wouldBlock =
            n == 0 || Net::TranslateError(Net::kOperationSend) == Net::kErrorWouldBlock ||
            errno == EWOULDBLOCK;
        // The count belongs to the caller and spans a whole message: the third failure ends it, so
        // a message waits at most twice for the peer.
        if (!wouldBlock || ++*wouldBlockFailures >= 3)
            return false;
        // A full send buffer: wait (bounded) until the peer has read some.
        if (WaitWritable(socket, static_cast<int>(kReadTimeoutMs)) < 0)
            return false;
    }
    return true;
}

// Writes the header block and, if there is a payload, the payload block, each behind its own
// length. The payload is only read and stays the caller's. Send holds m_mutex around this call,
// which keeps the blocks of two messages from mixing on one socket.
bool CCommChannel::SendMessage(Net::Socket socket, const CommBuf& header)
{
    if (header.nDataSize != 0 && header.pData == nullptr)
        return false;
    std::vector<std::uint8_t> bytes(4 + kCommBufSize);
    Put<std::uint32_t>(bytes.data(), 0, kCommBufSize);
    EncodeCommBuf(header, bytes.data() + 4);
    const bool coalesce = header.nDataSize != 0 && header.nDataSize <= kCoalesceLimit;
    if (coalesce) {
        bytes.resize(bytes.size() + 4 + header.nDataSize);
        Put<std::uint32_t>(bytes.data(), 4 + kCommBufSize, header.nDataSize);
        // The payload follows two length fields and the header, hence the 8. With 100 bytes of
        // payload the buffer is kCommBufSize + 108 bytes long.
        std::memcpy(bytes.data() + 8 + kCommBufSize, header.pData, header.nDataSize);
    }
    int wouldBlockFailures = 0;
    if (!SendAll(socket, bytes.data(), bytes.size(), &wouldBlockFailures))
        return false;
    // A payload of 65536 bytes has already gone out here; one of 65537 is sent below straight from
    // the caller's memory, without a copy.
    if (header.nDataSize == 0 || coalesce)
        return true;
    std::uint8_t count[4];
    Put<std::uint32_t>(count, 0, header.nDataSize);
    return SendAll(socket, count, sizeof count, &wouldBlockFailures) &&
           SendAll(socket, header.pData, header.nDataSize, &wouldBlockFailures);
}

// --- connections -------------------------------------------------------------------

bool CCommChannel::HasConnection(Net::Socket socket) const
{
    if (socket < 0)
        return false;
    for (const Connection& connection : m_connections)
        if (connection.socket == socket)
            return true;
    return false;
}

// Only takes the entry off the list; closing the socket is left to the caller, who must hold
// m_mutex.
void CCommChannel::RemoveConnection(Net::Socket socket)
{
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
        if (it->socket == socket) {
            m_connections.erase(it);
            return;
        }
}

bool CCommChannel::IsConnected(Net::Socket socket)
{
    Tarvolin::Mutex::ScopedLock lock(m_mutex);
    if (m_mode == 1)
        return m_connected.load() != Net::kNoSocket;
    return HasConnection(socket);
}

Net::Socket CCommChannel::OpenSocket(std::uint16_t port, const char* host)
{
    Net::SocketAddress address{};
    if (!Net::ResolveAddress(host, &address))
        return Net::kNoSocket;
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const std::uint64_t first = NowMs();
    for (;;) {
        Net::Socket socket = Net::kNoSocket;
        bool connected = Net::Connect(&address, &socket, -1, -1, false);
        if (!connected && socket != Net::kNoSocket) {
            std::uint32_t flags = 0;
            std::int32_t count = 1;
            // An attempt still in progress is waited for; the time in milliseconds is widened
            // before it is multiplied by 1000.
            Net::PollSockets(&socket, &flags, &count,
                             static_cast<std::uint64_t>(m_connectTimeoutMs) * 1000);
            if (Net::CheckConnect(socket, flags) == 1)
                connected = true;
            else
                Net::CloseSocket(&socket);  // failed, or not ready in time
        }
        if (connected)
            return socket;
        // Checked after an attempt, so even a timeout of 0 tries once. Since an attempt can itself
        // wait for the full timeout, the whole call may last longer than that.
        if (m_stop.load() || NowMs() - first >= m_connectTimeoutMs)
            return Net::kNoSocket;
        if (!Pause(kConnectRetryPauseMs))
            return Net::kNoSocket;
    }
}

bool CCommChannel::Handshake(Net::Socket socket)
{
    CommBuf header;
    header.type = kTypeHandshake;
    std::uint8_t bytes[4 + kCommBufSize];
    Put<std::uint32_t>(bytes, 0, kCommBufSize);
    EncodeCommBuf(header, bytes + 4);
    int wouldBlockFailures = 0;
    if (!SendAll(socket, bytes, sizeof bytes, &wouldBlockFailures))
        return false;
    // The answer goes over what was sent; a shorter block leaves the rest.
    if (!ReceiveBlock(socket, bytes + 4, kCommBufSize, nullptr))
        return false;
    // The answer is accepted when its type field, at offset 4 of the header, is 0.
    return Get<std::uint16_t>(bytes + 4, 4) == 0;
}

std::int32_t CCommChannel::Connect(std::uint16_t port, const char* host)
{
    if (host == nullptr)
        return -1;
    {
        Tarvolin::Mutex::ScopedLock lock(m_mutex);
        if (m_handler == nullptr || m_stop.load())
            return -1;
        Tarvolin::String::Copy(m_host, host, sizeof m_host);
        m_port = port;
    }
    Net::Socket socket;
    {
        Tarvolin::Mutex::ScopedLock lock(m_mutex);
        // Threads of earlier connections that have ended are joined here, so reconnecting does not
        // pile up handles.
        ReapThreads(false);
        socket = OpenSocket(port, m_host);
    }
    if (socket == Net::kNoSocket)
        return -1;
    // Runs without the mutex, so a slow peer does not hold up other users of the channel. The
    // socket is not listed yet, so Send cannot put a message in between.
    if (!Handshake(socket)) {
        Net::CloseSocket(&socket);
        return -1;
    }
    Tarvolin::Mutex::ScopedLock lock(m_mutex);
    // Listed before the thread can reach its end, which takes the mutex.
    StartRecord* record = new StartRecord{this, socket};
    Tarvolin::Thread::Handle handle = nullptr;
    if (!Tarvolin::Thread::Create(&CCommChannel::ReceiveThread, record, &handle, nullptr, false, 0)) {
        delete record;
        Net::CloseSocket(&socket);
        return -1;
    }
    m_threads.push_back(handle);
    Connection connection;
    connection.socket = socket;
    m_connections.push_back(connection);
    // The newest connection becomes the one that Send uses by default in mode 1.
    m_connected.store(socket);
    return 0;
}

std::int32_t CCommChannel::ReceiveThread(void* argument)
{
    StartRecord* record = static_cast<StartRecord*>(argument);
    CCommChannel* channel = record->channel;
    const Net::Socket socket = record->socket;
    delete record;
    channel->ServeConnection(socket);
    return 0;
}

// Body of a receive thread: one message after another until the channel stops, the peer goes away
// or a block is refused. It owns the socket and closes it at the end.
void CCommChannel::ServeConnection(Net::Socket socket)
{
    IgnoreBrokenPipe();
    {
        Tarvolin::Mutex::ScopedLock lock(m_mutex);
        // Connect holds the mutex until it has listed the socket, so its threads find the entry
        // here; the check prevents a second one.
        if (!HasConnection(socket)) {
            Connection connection;
            connection.socket = socket;
            m_connections.push_back(connection);
        }
    }
    std::uint8_t bytes[kCommBufSize];
    while (!m_stop.load()) {
        const int ready = WaitReadable(socket, static_cast<int>(kIdlePollMs));
        if (ready < 0)
            break;
        // Nothing arrived within the idle time; the loop only looks at the stop flag again.
        if (ready == 0)
            continue;
        // A header block shorter than usual leaves its missing fields 0.
        std::memset(bytes, 0, sizeof bytes);
        if (!ReceiveBlock(socket, bytes, kCommBufSize, nullptr))
            break;
        CommBuf header;
        DecodeCommBuf(bytes, &header);
        // The value from the wire is replaced by the local socket number, which a handler can give
        // to Send to answer on the same connection.
        header.source = static_cast<std::uint32_t>(socket);
        header.pData = nullptr;
        if (header.nDataSize != 0) {
            if (header.nDataSize > kMaxDataSize) {
                // Refused before anything is allocated: the connection ends.
                Tarvolin::Debug::ReportDiagnostic("CommBuf.nDataSize < 1024*1024*10", "", __FILE__,
                                                 __LINE__);
                break;
            }
            // Zeroed, because the payload block may be shorter than the header announced.
            header.pData = std::calloc(header.nDataSize, 1);
            if (header.pData == nullptr)
                break;
            if (!ReceiveBlock(socket, header.pData, header.nDataSize, nullptr)) {
                std::free(header.pData);
                break;
            }
        }
        // A delivered reply has passed its payload to the waiting sender, so it must not be freed
        // here.
        if (DeliverReply(&header, socket))
            continue;
        MessageHandler handler;
        void* context;
        {
            // Copied under the mutex but called without it, since Send takes the mutex itself. The
            // handler runs on the thread that reads this connection, so no reply on the same
            // connection can arrive until it returns.
            Tarvolin::Mutex::ScopedLock lock(m_mutex);
            handler = m_handler;
            context = m_context;
        }
        if (handler != nullptr)
            handler(&header, context);
        // The payload lives only as long as the handler call. A handler that wants to keep it can
        // set pData to null in the header, and nothing is freed.
        std::free(header.pData);
    }
    Tarvolin::Mutex::ScopedLock lock(m_mutex);
    // Unlisting and closing happen under one lock, so Send cannot choose a number the system has
    // given to another file.
    RemoveConnection(socket);
    Net::Socket closing = socket;
    if (m_connected.load() == socket)
        m_connected.store(Net::kNoSocket);
    Net::CloseSocket(&closing);
    // Wakes senders waiting for a reply on this connection; they find it gone and fail without
    // waiting for their timeout.
    m_replyChanged.notify_all();
}

// The caller holds m_mutex. Without all, only finished threads are joined, so the call does not
// wait for one that still needs the mutex.
void CCommChannel::ReapThreads(bool all)
{
    for (auto it = m_threads.begin(); it != m_threads.end();) {
        if (all || Tarvolin::Thread::GetState(*it) == Tarvolin::Thread::kStateFinished) {
            Tarvolin::Thread::Join(*it);
            Tarvolin::Thread::Release(*it);
            it = m_threads.erase(it);
        } else {
            ++it;
        }
    }
}

void CCommChannel::Stop()
{
    // The flag and the event come before the mutex, because Connect may hold it while it waits for
    // a server and must be woken to let go. The event is not read back, so it stays set for every
    // later wait.
    m_stop.store(true);
    if (m_stopEvent >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_stopEvent, &one, sizeof one);
    }
    std::vector<Tarvolin::Thread::Handle> threads;
    {
        Tarvolin::Mutex::ScopedLock lock(m_mutex);
        m_replyChanged.notify_all();
        // The handles are taken out and joined without the mutex, since each ending thread needs
        // it to remove its connection. Handlers run on these threads, so Stop must be called from
        // another one.
        threads.swap(m_threads);
    }
    // Every receive ends at once on the stop event; the handler a thread
    // may be running finishes first.
    for (Tarvolin::Thread::Handle handle : threads) {
        Tarvolin::Thread::Join(handle);
        Tarvolin::Thread::Release(handle);
    }
    m_connected.store(Net::kNoSocket);
}

// --- pending replies ------------------------------------------------------------------

void CCommChannel::FreeEntry(std::uint32_t index, int outcome)
{
    PendingEntry& entry = m_pending[index];
    if (entry.requestId == 0)
        return;
    if (entry.waiter != nullptr)
        entry.waiter->outcome = outcome;
    entry = PendingEntry{};
    --m_pendingInUse;
    m_replyChanged.notify_all();
}

void CCommChannel::FreeExpiredEntries(std::uint64_t nowMs)
{
    for (std::uint32_t i = 0; i < m_pending.size(); ++i) {
        const PendingEntry& entry = m_pending[i];
        // A slot expires only after more than its timeout: with 5000 ms, an age of 5000 still
        // counts as waiting and 5001 does not.
        if (entry.requestId != 0 && nowMs - entry.registeredMs > entry.timeoutMs)
            FreeEntry(i, -1);
    }
}

std::int32_t CCommChannel::RegisterEntry(Waiter* waiter, Net::Socket socket)
{
    if (m_pendingInUse >= kPendingCapacity)
        return -1;
    const std::uint32_t capacity = static_cast<std::uint32_t>(m_pending.size());
    for (std::uint32_t step = 0; step < capacity; ++step) {
        // The search starts behind the slot used last, so a freed slot rests for a while and a
        // late reply to an expired request is less likely to meet a new one.
        const std::uint32_t index = (m_nextSearch + step) % capacity;
        PendingEntry& entry = m_pending[index];
        if (entry.requestId != 0)
            continue;
        entry.waiter = waiter;
        // One more than the index, because 0 marks a free slot: index 0 has id 1.
        entry.requestId = index + 1;
        entry.socket = socket;
        entry.registeredMs = NowMs();
        entry.timeoutMs = m_replyTimeoutMs;
        *waiter->reply = CommBuf{};
        ++m_pendingInUse;
        m_nextSearch = (index + 1) % capacity;
        return static_cast<std::int32_t>(index);
    }
    return -1;
}

std::uint32_t CCommChannel::NextCountedId()
{
    // Goes back to the first counted id before the signed counter can overflow.
    if (m_counter == INT32_MAX)
        m_counter = kFirstCountedId;
    else
        ++m_counter;
    return static_cast<std::uint32_t>(m_counter);
}

bool CCommChannel::DeliverReply(CommBuf* header, Net::Socket socket)
{
    // Slot ids run from 1 to kPendingCapacity; anything else cannot belong to a waiting sender and
    // goes to the handler.
    if ((header->flags & kFlagIsReply) == 0 || header->requestId < 1 ||
        header->requestId > kPendingCapacity)
        return false;
    Tarvolin::Mutex::ScopedLock lock(m_mutex);
    const std::uint32_t index = header->requestId - 1;
    if (index >= m_pending.size())
        return false;
    PendingEntry& entry = m_pending[index];
    // The slot must still hold this id and belong to the same connection, so a peer cannot answer
    // a request sent to another one.
    if (entry.requestId != header->requestId || entry.socket != socket || entry.waiter == nullptr)
        return false;
    // The payload, if any, now belongs to the waiting sender.
    *entry.waiter->reply = *header;
    // The reply was copied first, since this marks the waiter as done. Both happen under the
    // mutex, so the sender sees a complete reply when it wakes.
    FreeEntry(index, 1);
    return true;
}

// Sends a message and, when reply is not null, blocks until its answer, a timeout, a lost
// connection or a stop. Returns 0 or -1. The header's byte order, flags and request id are changed
// in place; its payload stays the caller's, while a payload in the reply becomes the caller's to
// free.
std::int32_t CCommChannel::Send(CommBuf* header, CommBuf* reply, Net::Socket socket)
{
    if (header == nullptr)
        return -1;
    Waiter waiter;
    waiter.reply = reply;
    std::int32_t slot = -1;
    {
        Tarvolin::Mutex::ScopedLock lock(m_mutex);
        // Slots whose time has run out are given back before a new one is looked for.
        FreeExpiredEntries(NowMs());
        if (m_stop.load())
            return -1;
        if (socket == Net::kNoSocket) {
            if (m_mode != 1)
                return -1;
            socket = m_connected.load();
            if (socket == Net::kNoSocket)
                return -1;
        } else if (!HasConnection(socket)) {
            // Only the channel's own connections: a closed socket's number
            // may belong to another file by now.
            return -1;
        }
        header->byteOrder = IsBigEndianHost() ? 1 : 0;
        if (reply != nullptr) {
            header->flags |= kFlagWantsReply;
            // Taken before the message leaves, so that even an immediate answer finds its slot.
            slot = RegisterEntry(&waiter, socket);
            if (slot < 0)
                return -1;
            header->requestId = static_cast<std::uint32_t>(slot) + 1;
        } else if ((header->flags & kFlagIsReply) == 0) {
            header->requestId = NextCountedId();
        }
        if (!SendMessage(socket, *header)) {
            if (slot >= 0)
                FreeEntry(static_cast<std::uint32_t>(slot), -1);
            return -1;
        }
    }
    if (reply == nullptr)
        return 0;

    std::unique_lock<Tarvolin::Mutex> lock(m_mutex);
    const std::uint32_t index = static_cast<std::uint32_t>(slot);
    for (;;) {
        // Looked at before the slot, because a finished slot may already serve another request by
        // the time this thread wakes.
        if (waiter.outcome != 0)
            return waiter.outcome > 0 ? 0 : -1;
        // A stop ends the wait with an empty reply and 0, not with a failure, so the caller has to
        // look at the reply itself.
        if (m_stop.load()) {
            FreeEntry(index, -1);
            *reply = CommBuf{};
            return 0;
        }
        const PendingEntry& entry = m_pending[index];
        const std::uint64_t now = NowMs();
        if (!HasConnection(entry.socket) || now - entry.registeredMs > entry.timeoutMs) {
            FreeEntry(index, -1);
            return -1;
        }
        // One more than the time left, because expiry needs an age above the timeout. Registered
        // at 1000 with 5000 allowed, at 1500 there are 4501 ms left; the wait is cut to
        // kReplyPollMs, after which everything is checked again.
        const std::uint64_t left = entry.registeredMs + entry.timeoutMs + 1 - now;
        m_replyChanged.wait_for(lock, std::chrono::milliseconds(std::min<std::uint64_t>(left, kReplyPollMs)));
    }
}

} // namespace CommChannel
