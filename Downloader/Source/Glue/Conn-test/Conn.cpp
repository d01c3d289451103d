/*
 * Runs network connections and listeners on one I/O thread and reports what happens to them
 * through callbacks. Callers hold 32-bit handles into a growing table; AcquireConn turns a handle
 * into a record and takes a reference, which ReleaseConn gives back. ConnOpen and ConnListen put
 * handles on lists that the thread walks each cycle: it retires closing records, accepts, polls,
 * moves bytes, then waits for a socket or a wake. Other threads queue data or set flags and wake
 * it. ConnStartup must come first; ConnShutdown ends the thread before it frees the table.
 */
#include "Downloader/Source/Glue/Conn-test/Conn.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Downloader/Source/SessionConfig.h"
#include "System/Mutex.h"
#include "System/Thread.h"
#include "System/Time.h"
#include "System/Using.h"

namespace Tarvolin::Downloader {

namespace Net = Tarvolin::Net;

// Bytes waiting to be sent on one connection, oldest first.
struct ConnSendQueue {
    // A queue exists only while bytes are unsent: ConnOpen and ConnSend make it together with its
    // first buffer, and Flush deletes it with its last. So a null sendQueue means nothing is
    // waiting, and Flush may call front() without a test.
    std::deque<std::vector<std::uint8_t>> buffers;
    std::size_t frontOffset = 0;  // bytes of the first buffer already sent
    std::uint64_t bytes = 0;      // unsent bytes of all buffers
};

namespace {

using Mutex = Tarvolin::Mutex;
using Lock = Tarvolin::Mutex::ScopedLock;

// Chunk 0 holds slots 0 to 63, and each later chunk holds as many slots as all chunks before it.
// The table therefore doubles with each step, from 64 to 128 and on to 65536 with the eleventh
// chunk.
constexpr std::uint32_t k_firstChunkSlots = 64;
constexpr std::uint32_t k_maximumSlots = 65536;  // the low half of a handle
constexpr std::uint32_t k_chunkCount = 11;       // 64, 64, 128, ... 32768
// Stands in slot 0. Its low half is not zero, so the search for a free record would not take the
// slot, and ValidRecord refuses slot 0 as well.
constexpr ConnHandle k_slotZeroValue = 0xFFFFFFFFu;
// Generation 1 with a zero slot half. A record whose handle has a zero low half is free.
constexpr ConnHandle k_firstGeneration = 0x10000u;

// A readable socket is read until it would block, but at most this much in
// one cycle; a writable socket is given at most as much of its queue.
constexpr std::uint32_t k_receivePerCycle = k_connReceivePerCycle;
constexpr std::uint32_t k_flushPerCycle = k_connReceivePerCycle;
// Milliseconds. The longest time between two cycles and the ceiling of the accept and I/O
// intervals.
constexpr std::uint32_t k_maximumWait = 100;
// Sockets polled in one cycle. IoPoll moves the polled handles to the back of the active list, so
// a longer list is served in turns.
constexpr std::uint32_t k_collectLimit = 32;
constexpr std::uint32_t k_listenerLimit = 16;
// Milliseconds between two starts from the queue, so that many ConnOpen calls at once do not
// become a burst of connects.
constexpr std::uint32_t k_queuedStartSpacing = 250;
// Holds back only starts from the queue. A ConnOpen with a positive allowance connects without
// asking, though its connect is counted too.
constexpr std::int32_t k_maximumInProgress = 40;
constexpr std::int32_t k_listenBacklog = 10;
constexpr std::uint32_t k_historyPruneInterval = 60000;

struct HistoryEntry {
    std::int32_t code = 0;
    std::uint32_t time = 0;
};

// An accepted socket on its way from AcceptPoll, which works under the list lock, to
// AdoptAccepted, which makes the record and calls the owner with no lock held. Until then the
// entry owns the socket, so whoever drops an entry must close it.
struct Accepted {
    ConnCallback callback = nullptr;
    std::uint32_t owner = 0;
    Net::Socket socket = Net::kNoSocket;
    SocketAddress remote{};
};

// Everything of the layer. Made once and never destroyed, so that the
// registry's shutdown at exit finds it intact whatever else is gone.
struct Layer {
    // Where locks nest they are taken in the order start/stop, list, table, send; the history lock
    // is only taken innermost. A new path that takes two of them the other way round can deadlock.
    // Owner callbacks are called with none of them held, so a callback may call back into the
    // layer.
    Mutex startStopLock;
    Mutex listLock;
    Mutex tableLock;
    Mutex sendLock;
    Mutex historyLock;
    Mutex ownerGoneLock;

    // Table (table lock).
    std::unique_ptr<ConnRecord[]> chunks[k_chunkCount];
    // Slots in use or free, always 0 or a power of two from 64 up; NewConn derives the next
    // chunk's number from it.
    std::uint32_t tableSize = 0;
    // The slot handed out last; the next search starts behind it.
    std::uint32_t lastSlot = 0;
    // The sum of the references of all records, changed together with them under the table lock.
    std::int32_t globalReferences = 0;

    // Lists of handles (list lock).
    bool listsExist = false;
    // A handle stands on at most one of these four lists. Listeners move between the first two,
    // connections go from active to closing and never back.
    std::deque<ConnHandle> listening;
    std::deque<ConnHandle> paused;
    std::deque<ConnHandle> active;
    std::deque<ConnHandle> closing;

    // Counters.
    std::atomic<std::uint32_t> connectsStarted{0};
    std::atomic<std::uint32_t> movedToClosing{0};
    std::atomic<std::uint32_t> accepted{0};
    std::atomic<std::uint32_t> listenersOpened{0};
    std::atomic<std::uint32_t> connectsFailed{0};
    std::atomic<std::uint32_t> acceptsFailed{0};

    // Connects begun and not yet ended. A record's countedInProgress says whether it is part of
    // this number.
    std::atomic<std::int32_t> inProgress{0};
    // Above 0, ConnOpen connects at once on the caller's thread; otherwise the connect waits in
    // the queue for the I/O thread. Only the sign is looked at, and a connect does not use any of
    // it up.
    std::atomic<std::int32_t> allowance{0};
    std::atomic<std::uint32_t> lastQueuedStart{0};
    // -1: the kernel's own sizes (it tunes them to each connection).
    std::atomic<std::int32_t> sendSize{k_kernelSocketBufferSize};
    std::atomic<std::int32_t> receiveSize{k_kernelSocketBufferSize};
    std::atomic<std::uint32_t> connectTimeout{0};
    std::atomic<bool> callbacksEnabled{true};
    // Milliseconds a closed record still keeps its slot. During that time its old handle finds the
    // closed record; after it the handle is stale.
    std::atomic<std::uint32_t> releaseDelay{5000};
    std::atomic<std::uint32_t> listenAddress{INADDR_ANY};

    // Wakes the I/O thread from its wait (an eventfd made at the first
    // start and kept for the life of the process, so that a thread waking
    // it while the layer stops never writes to a descriptor closed and
    // handed out again). Pending while a wake is written and not yet read.
    std::atomic<int> wakeFd{-1};
    std::atomic<bool> wakePending{false};
    std::atomic<std::uint64_t> cycles{0};

    // Start and stop (start/stop lock; read without it too).
    std::atomic<bool> started{false};
    std::atomic<bool> starting{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> stopped{true};
    Tarvolin::Thread::Handle ioThread = nullptr;
    std::atomic<bool> stopRequest{false};
    std::atomic<bool> exited{false};

    // This host's address, looked up once per start (table lock).
    bool hostAddressKnown = false;
    SocketAddress hostAddress{};

    // Snapshot (list lock).
    std::uint32_t snapshotSerial = 0;
    std::string snapshotText;
    bool snapshotHasText = false;

    // History (history lock).
    std::unordered_map<std::string, HistoryEntry> history;
    std::uint32_t lastPrune = 0;

    // Gone owners (owner-gone lock).
    std::unordered_set<std::uint32_t> ownerGone;
    std::atomic<std::uint32_t> nextOwner{0};
};

Layer& L()
{
    static Layer* const s_layer = new Layer;
    return *s_layer;
}

std::uint32_t Now()
{
    return Tarvolin::Time::GetMilliseconds();
}

// Milliseconds from `from` to `to` on the wrapping clock, as a signed count.
std::int32_t Since(std::uint32_t to, std::uint32_t from)
{
    // The unsigned difference survives the wrap of the clock: from 0xFFFFFFF0 to 0x10 it is 0x20,
    // or 32 ms. The sign is right as long as the two times lie less than 2^31 ms (about 24 days)
    // apart.
    return static_cast<std::int32_t>(to - from);
}

// Ends the I/O thread's wait at once: something that thread must act on
// (data queued, a close asked for, a connection or listener added, the
// stop) happened on another thread.
void WakeIoThread()
{
    Layer& l = L();
    const int fd = l.wakeFd.load();
    // The exchange lets only the first of several wakes write; the others rely on that one still
    // being unread. The caller must make its change visible before it calls here, since the I/O
    // thread looks for work right after it has read the wake.
    if (fd < 0 || l.wakePending.exchange(true))
        return;
    const std::uint64_t one = 1;
    // A counter that cannot grow any more means a wake is pending anyway.
    [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
}

// ---- table (table lock held) ------------------------------------------------------

ConnRecord& RecordAt(std::uint32_t slot)
{
    Layer& l = L();
    if (slot < k_firstChunkSlots)
        return l.chunks[0][slot];
    // The highest set bit names the chunk and the rest is the place in it. Slot 200 has width 8,
    // so it is chunk 2 at 200 - 128 = 72; slot 64 has width 7, so it is chunk 1 at 0.
    const std::uint32_t width = static_cast<std::uint32_t>(std::bit_width(slot));
    const std::uint32_t chunk = width - 6;
    return l.chunks[chunk][slot - (1u << (width - 1))];
}

void AddChunk(std::uint32_t chunk, std::uint32_t firstSlot, std::uint32_t count)
{
    Layer& l = L();
    l.chunks[chunk] = std::make_unique<ConnRecord[]>(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        ConnRecord& record = l.chunks[chunk][i];
        // The slot number is fixed for the life of the chunk; only the handle changes as the
        // record is used, freed and used again.
        record.slot = firstSlot + i;
        record.handle = k_firstGeneration;
    }
}

ConnRecord* ValidRecord(ConnHandle handle)
{
    Layer& l = L();
    // Handle 0 is never given out, and with an empty table there are no chunks that RecordAt could
    // index.
    if (handle == 0 || l.tableSize == 0)
        return nullptr;
    const std::uint32_t slot = handle & 0xFFFFu;
    if (slot == 0 || slot >= l.tableSize)
        return nullptr;
    // The whole handle is compared, generation included. After slot 5 was freed and taken again,
    // the old 0x10005 no longer matches the record's 0x20005, so a late call finds nothing and
    // cannot reach the new connection.
    ConnRecord& record = RecordAt(slot);
    return record.handle == handle ? &record : nullptr;
}

ConnHandle NextGenerationValue(ConnHandle handle)
{
    // Freeing 0x10005 gives 0x20000, a free record of generation 2. After 0xFFFF the count goes on
    // at 1, because generation 0 would make a free record's value 0.
    std::uint32_t generation = (handle >> 16) + 1;
    if (generation > 0xFFFFu)
        generation = 1;
    return generation << 16;
}

// Frees the send queue and the kept bytes (send lock taken here).
void FreeBuffers(ConnRecord& record)
{
    // Flush, ConnSend and DeliverReceived use these buffers under the same lock, so none of them
    // sees a half-freed record.
    Lock hold(L().sendLock);
    delete record.sendQueue;
    record.sendQueue = nullptr;
    delete[] record.kept;
    record.kept = nullptr;
    record.keptLength = 0;
}

// ---- sockets ---------------------------------------------------------------------------

void SetSocket(ConnRecord& record, Net::Socket socket)
{
    Lock hold(L().sendLock);
    record.socket.store(socket);
}

// Closes the record's socket; only the I/O thread does this for
// connections (and the shutdown, once that thread has ended).
void CloseRecordSocket(ConnRecord& record)
{
    // ConnSend loads the socket and sends on it under this lock, so the descriptor cannot be
    // closed, and its number given to another socket, between the two steps. For a connection the
    // missing socket is also the sign on which ClosingTask retires the record.
    Lock hold(L().sendLock);
    Net::Socket socket = record.socket.load();
    if (socket != Net::kNoSocket) {
        Net::CloseSocket(&socket);
        record.socket.store(Net::kNoSocket);
    }
}

void ReadSocketAddresses(ConnRecord& record)
{
    // Each address is replaced only when its call succeeds, so a failed lookup leaves what
    // ConnOpen or AdoptAccepted put there. The length is set anew because the first call
    // overwrites it.
    Lock hold(L().sendLock);
    const Net::Socket socket = record.socket.load();
    SocketAddress address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        record.addresses.local = address;
    address = SocketAddress{};
    length = sizeof address;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        record.addresses.remote = address;
}

std::string DottedAddress(const SocketAddress& address)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

void RecordHistoryOf(const SocketAddress& address, std::int32_t code)
{
    ConnRecordHistory(DottedAddress(address).c_str(), ntohs(address.sin_port), code, Now());
}

// ---- callbacks ---------------------------------------------------------------------------

void Deliver(ConnRecord& record, ConnHandle handle, std::int32_t event, const std::uint8_t* data = nullptr,
             std::uint32_t* length = nullptr)
{
    Layer& l = L();
    // The owner is looked up before the call, so marking it gone stops later events but does not
    // wait for a callback that is already running.
    const ConnCallback callback = record.callback;
    if (callback == nullptr || !l.callbacksEnabled.load() || ConnIsOwnerGone(record.owner))
        return;
    // The address pointer leads into the record and the data pointer into a buffer of the caller,
    // so the owner has to copy what it wants to keep.
    callback(handle, &record.addresses, event, record.owner, data, length);
}

void EndInProgress(ConnRecord& record)
{
    // The flag makes the count drop once per connect, however many paths get here: connected,
    // failed, or given up by ClosingTask.
    if (record.countedInProgress) {
        record.countedInProgress = false;
        L().inProgress.fetch_sub(1);
    }
}

void Connected(ConnRecord& record, ConnHandle handle)
{
    // The order matters to the owner. The addresses are read first because the event hands them
    // out, and the state is established before the event so that a ConnSend from within the
    // callback can go straight to the socket.
    ReadSocketAddresses(record);
    record.state.store(k_connStateEstablished);
    RecordHistoryOf(record.addresses.remote, k_connHistoryConnected);
    EndInProgress(record);
    Deliver(record, handle, k_connEventConnected);
}

void ConnectFailed(ConnRecord& record, ConnHandle handle)
{
    // The socket is gone and the connect no longer counted when the owner hears of the failure.
    // The failed state follows the callback; ClosingTask then retires the record without a closed
    // event.
    CloseRecordSocket(record);
    EndInProgress(record);
    Deliver(record, handle, k_connEventFailed);
    record.state.store(k_connStateFailed);
    L().connectsFailed.fetch_add(1);
}

// Starts the connect of a record with its remote address (a reference held).
void StartConnect(ConnRecord& record, ConnHandle handle, std::uint32_t now)
{
    Layer& l = L();
    if (record.connectTimeout != 0) {
        // The sum may wrap; ConnectCheck compares with Since, which allows for that. hasDeadline
        // is kept apart because 0 is a valid deadline after a wrap.
        record.deadline = now + record.connectTimeout;
        record.hasDeadline = true;
    }
    // Counted before the connect is tried, since each way it can end goes through EndInProgress.
    l.inProgress.fetch_add(1);
    record.countedInProgress = true;
    SocketAddress remote = record.addresses.remote;
    Net::Socket socket = Net::kNoSocket;
    // The sizes cross: the send size is the new socket's receive buffer.
    const bool connected = Net::Connect(&remote, &socket, l.sendSize.load(), l.receiveSize.load(), false);
    if (socket != Net::kNoSocket) {
        // Requests and other small messages go out at once, not behind the
        // acknowledgement of the data before them.
        Net::SetNoDelay(socket);
        SetSocket(record, socket);
    }
    if (connected) {
        // A connect can succeed at once; then the connected event is delivered from within this
        // call, which under ConnOpen is the caller's own thread.
        Connected(record, handle);
    } else if (socket != Net::kNoSocket) {
        record.state.store(k_connStateConnecting);
    } else {
        // No socket at all means the connect failed on the spot. The record goes on the active
        // list like any other and is retired from there by its failed state.
        record.state.store(k_connStateFailed);
        RecordHistoryOf(record.addresses.remote, k_connHistoryFailed);
        EndInProgress(record);
        l.connectsFailed.fetch_add(1);
        Deliver(record, handle, k_connEventFailed);
    }
}

// ---- the I/O thread's work -----------------------------------------------------------

struct IoThreadState {
    std::uint32_t closingInterval = 0;
    std::uint32_t closingLast = 0;
    std::uint32_t acceptInterval = 0;
    std::uint32_t acceptLast = 0;
    std::uint32_t ioInterval = 0;
    // Filled by AcceptPoll and emptied by AdoptAccepted later in the same cycle.
    std::vector<Accepted> acceptQueue;
    std::vector<pollfd> waitSet;
    // One buffer for all connections: DeliverReceived hands its bytes on and copies any rest
    // before the next socket is read.
    std::uint8_t receiveBuffer[k_receivePerCycle];
};

void LowerWait(std::uint32_t& wait, std::uint32_t value)
{
    if (value < wait)
        wait = value;
}

bool ShouldMoveToClosing(ConnRecord& record)
{
    // A queued record has no socket yet, so a missing socket counts as an end only in the other
    // states. Close requests count in every state, also while the connect is still queued.
    const std::int32_t state = record.state.load();
    return (state != k_connStateQueued && record.socket.load() == Net::kNoSocket) ||
           state == k_connStateFailed || state == k_connStateClosing || state == k_connStateClosed ||
           record.closeRequested.load();
}

// The closing sweep: under the list and table locks; answers the record
// whose closed event is due (with a reference), or null.
ConnRecord* ClosingSweep(std::uint32_t now, ConnHandle* dueHandle)
{
    // Takes each record at most one step further per sweep. A peer's close runs like this: the
    // record without a socket goes from established to closing; the next sweep returns it for its
    // closed event; the one after that makes it releasing; once releaseDelay has passed the slot
    // is freed.
    Layer& l = L();
    for (auto it = l.closing.begin(); it != l.closing.end();) {
        ConnRecord* record = ValidRecord(*it);
        if (record == nullptr) {
            it = l.closing.erase(it);
            continue;
        }
        // Someone still works with the record through AcquireConn, so neither its socket nor its
        // slot may go away yet. A reference that is never given back keeps the record here.
        if (record->references > 0) {
            ++it;
            continue;
        }
        // The socket goes first and the state moves with the next sweep, so by the time the owner
        // gets the closed event the socket is already closed.
        if (record->socket.load() != Net::kNoSocket) {
            CloseRecordSocket(*record);
            ++it;
            continue;
        }
        switch (record->state.load()) {
        // Skips the closing state, and with it the closed event: the owner has had the failed
        // event instead.
        case k_connStateFailed:
            record->state.store(k_connStateClosed);
            break;
        case k_connStateEstablished:
        case k_connStateListening:
        case k_connStateListenerPaused:
            record->state.store(k_connStateClosing);
            break;
        case k_connStateClosing:
            // The reference holds the record while the caller drops both locks for the callback.
            // Returning here also means that one sweep delivers at most one closed event.
            ++record->references;
            ++l.globalReferences;
            *dueHandle = *it;
            return record;
        case k_connStateClosed:
            record->state.store(k_connStateReleasing);
            record->releaseTime = now + l.releaseDelay.load();
            break;
        case k_connStateReleasing:
            if (Since(now, record->releaseTime) >= 0) {
                // The new generation makes old handles stale and zeroes the slot half, which
                // offers the slot to NewConn.
                FreeBuffers(*record);
                record->handle = NextGenerationValue(record->handle);
                it = l.closing.erase(it);
                continue;
            }
            break;
        default:
            break;
        }
        ++it;
    }
    return nullptr;
}

void ClosingTask(IoThreadState& io, std::uint32_t now, std::uint32_t& wait)
{
    Layer& l = L();
    // A negative value means the clock seems to have gone back; the sweep then runs at once and
    // does not wait for the clock to catch up.
    const std::int32_t elapsed = Since(now, io.closingLast);
    if (elapsed >= 0 && static_cast<std::uint32_t>(elapsed) < io.closingInterval) {
        LowerWait(wait, io.closingInterval - static_cast<std::uint32_t>(elapsed));
        return;
    }
    io.closingLast = now;
    std::uint32_t next = 100;
    ConnRecord* due = nullptr;
    ConnHandle dueHandle = 0;
    {
        Lock lists(l.listLock);
        Lock table(l.tableLock);
        if (!l.active.empty()) {
            bool moved = false;
            for (auto it = l.active.begin(); it != l.active.end();) {
                ConnRecord* record = ValidRecord(*it);
                if (record == nullptr) {
                    it = l.active.erase(it);
                    continue;
                }
                if (!ShouldMoveToClosing(*record)) {
                    ++it;
                    continue;
                }
                const std::int32_t state = record->state.load();
                // Turns a wanted close into the closing state, from which the owner gets its
                // closed event. A record that has already failed keeps its state and gets none.
                if (record->closeRequested.load() &&
                    (state == k_connStateQueued || state == k_connStateConnecting ||
                     state == k_connStateEstablished))
                    record->state.store(k_connStateClosing);
                // A connect given up here no longer counts as in progress.
                EndInProgress(*record);
                l.closing.push_back(*it);
                it = l.active.erase(it);
                l.movedToClosing.fetch_add(1);
                moved = true;
            }
            // A record that moved just now needs another sweep for its closed event, so the next
            // one is due at once and not in 100 ms.
            if (moved)
                next = 0;
        }
        if (!l.closing.empty())
            due = ClosingSweep(now, &dueHandle);
    }
    if (due != nullptr) {
        // Called after the locks are released, as the owner may open, send or close from here. The
        // state moves on only afterwards, and the reference goes last.
        Deliver(*due, dueHandle, k_connEventClosed);
        due->state.store(k_connStateClosed);
        ReleaseConn(due);
    }
    io.closingInterval = next;
    LowerWait(wait, next);
}

// Polls the listeners (under the list lock, so that a listener paused from
// another thread never has its socket closed while it is polled here);
// answers whether one was readable.
bool AcceptPoll(IoThreadState& io)
{
    Layer& l = L();
    Lock lists(l.listLock);
    std::vector<ConnRecord*> records;
    std::vector<Net::Socket> sockets;
    {
        Lock table(l.tableLock);
        for (ConnHandle handle : l.listening) {
            // Bounds the sockets of one poll; as each is accepted from once at most, it also
            // bounds the connections taken in one pass.
            if (records.size() >= k_listenerLimit)
                break;
            ConnRecord* record = ValidRecord(handle);
            if (record == nullptr || record->state.load() != k_connStateListening ||
                record->socket.load() == Net::kNoSocket)
                continue;
            // Keeps the record in place while the table lock is released for the poll.
            ++record->references;
            ++l.globalReferences;
            records.push_back(record);
            sockets.push_back(record->socket.load());
        }
    }
    bool readable = false;
    if (!records.empty()) {
        std::vector<std::uint32_t> flags(records.size(), 0);
        std::int32_t count = static_cast<std::int32_t>(records.size());
        Net::PollSockets(sockets.data(), flags.data(), &count, 0);
        for (std::size_t i = 0; i < records.size(); ++i) {
            if ((flags[i] & Net::kPollReadable) == 0)
                continue;
            readable = true;
            Accepted entry;
            // One connection per listener and pass. If more are waiting, the listener is still
            // readable and the next pass takes the next one.
            if (Net::Accept(sockets[i], &entry.socket, &entry.remote)) {
                Net::SetNoDelay(entry.socket);
                // Copied now, so AdoptAccepted does not need the listener, which may have been
                // paused or given up by then.
                entry.callback = records[i]->callback;
                entry.owner = records[i]->owner;
                RecordHistoryOf(entry.remote, k_connHistoryAccepted);
                io.acceptQueue.push_back(entry);
            } else {
                l.acceptsFailed.fetch_add(1);
            }
        }
    }
    Lock table(l.tableLock);
    for (ConnRecord* record : records) {
        --record->references;
        --l.globalReferences;
    }
    return readable;
}

void AcceptTask(IoThreadState& io, std::uint32_t now, std::uint32_t& wait)
{
    Layer& l = L();
    const std::int32_t elapsed = Since(now, io.acceptLast);
    if (elapsed >= 0 && static_cast<std::uint32_t>(elapsed) < io.acceptInterval) {
        LowerWait(wait, io.acceptInterval - static_cast<std::uint32_t>(elapsed));
        return;
    }
    io.acceptLast = now;
    bool haveListeners;
    {
        Lock lists(l.listLock);
        haveListeners = !l.listening.empty();
    }
    // With connections coming in the interval halves, 100, 50, 25; without them it grows by 20 up
    // to 100. WaitForActivity sets it to 0 as soon as a listener reports something, so a long
    // interval does not delay an accept.
    if (haveListeners && AcceptPoll(io))
        io.acceptInterval /= 2;
    else
        io.acceptInterval += 20;
    if (io.acceptInterval > k_maximumWait)
        io.acceptInterval = k_maximumWait;
    LowerWait(wait, io.acceptInterval);
}

void AdoptAccepted(IoThreadState& io)
{
    Layer& l = L();
    for (Accepted& entry : io.acceptQueue) {
        // Without a free slot, or once the layer is stopping, NewConn answers 0, AcquireConn then
        // finds no record, and the socket has to be closed here because nothing else owns it.
        const ConnHandle handle = Internal::NewConn();
        ConnRecord* record = AcquireConn(handle);
        if (record == nullptr) {
            Net::CloseSocket(&entry.socket);
            continue;
        }
        l.accepted.fetch_add(1);
        record->callback = entry.callback;
        record->owner = entry.owner;
        {
            Lock hold(l.sendLock);
            // The peer's address from the accept stands in until ReadSocketAddresses asks the
            // socket, and remains if that fails.
            record->addresses = ConnAddressPair{};
            record->addresses.remote = entry.remote;
        }
        SetSocket(*record, entry.socket);
        ReadSocketAddresses(*record);
        // Has to happen before the state says established: from then on ConnSend may write to the
        // socket, and a blocking one would hold the send lock while it waits.
        Net::SetNonBlocking(entry.socket);
        record->state.store(k_connStateEstablished);
        Deliver(*record, handle, k_connEventConnected);
        ReleaseConn(record);
        // The handle joins the active list only after its connected event, so the owner cannot get
        // data for a connection it has not heard of.
        Lock lists(l.listLock);
        if (l.listsExist)
            l.active.push_back(handle);
    }
    io.acceptQueue.clear();
}

// Hands `fresh` bytes of the receive buffer to the owner, behind the bytes
// it left unconsumed last time; what it leaves now is kept.
void DeliverReceived(IoThreadState& io, ConnRecord& record, ConnHandle handle, std::uint32_t fresh)
{
    Layer& l = L();
    std::unique_ptr<std::uint8_t[]> joined;
    // Without kept bytes the receive buffer is handed on as it is; a joined copy is made only when
    // there is a rest to put in front.
    const std::uint8_t* data = io.receiveBuffer;
    std::uint32_t length = fresh;
    {
        Lock hold(l.sendLock);
        if (record.kept != nullptr) {
            length = record.keptLength + fresh;
            joined.reset(new std::uint8_t[length]);
            std::memcpy(joined.get(), record.kept, record.keptLength);
            std::memcpy(joined.get() + record.keptLength, io.receiveBuffer, fresh);
            delete[] record.kept;
            record.kept = nullptr;
            record.keptLength = 0;
            data = joined.get();
        }
    }
    // Starts out as everything, so a callback that leaves it alone has taken all bytes. The same
    // goes when Deliver makes no call: bytes for a gone owner are dropped and not kept.
    std::uint32_t consumed = length;
    Deliver(record, handle, k_connEventData, data, &consumed);
    if (consumed >= length)
        return;
    // With 3 kept bytes and 5 fresh ones the owner sees 8; if it takes 6, the last 2 are kept and
    // come again in front of the next bytes. They are not offered again until something new
    // arrives.
    const std::uint32_t rest = length - consumed;
    if (rest > k_connMaximumKeptBytes) {
        // The owner keeps asking for more without taking any: end it.
        CloseRecordSocket(record);
        return;
    }
    std::uint8_t* kept = new std::uint8_t[rest];
    std::memcpy(kept, data + consumed, rest);
    Lock hold(l.sendLock);
    delete[] record.kept;
    record.kept = kept;
    record.keptLength = rest;
}

// Reads a readable established socket until it would block (at most
// k_receivePerCycle bytes) and hands what came to the owner in one data
// event. Answers whether anything happened: bytes came, or the socket was
// closed (the peer closed it, or an error).
bool Receive(IoThreadState& io, ConnRecord& record, ConnHandle handle)
{
    const Net::Socket socket = record.socket.load();
    std::uint32_t fresh = 0;
    bool ended = false;
    // The bound keeps one busy peer from holding up the others. What is left in the socket makes
    // it readable again in a later cycle.
    while (fresh < k_receivePerCycle) {
        const ssize_t received = Net::Receive(socket, io.receiveBuffer + fresh, k_receivePerCycle - fresh);
        if (received == 0) {
            ended = true;
            break;
        }
        if (received < 0) {
            // Having nothing more to read is the normal end of the loop; any other error ends the
            // connection just as a close by the peer does.
            ended = Net::TranslateError(Net::kOperationReceive) != Net::kErrorWouldBlock;
            break;
        }
        fresh += static_cast<std::uint32_t>(received);
    }
    // Bytes that came before the end still reach the owner.
    if (fresh > 0)
        DeliverReceived(io, record, handle, fresh);
    if (ended)
        CloseRecordSocket(record);
    return fresh > 0 || ended;
}

// Sends queued buffers, oldest first, until the socket would block or
// k_flushPerCycle bytes went (send lock held). Answers whether any byte
// went or the socket was closed on an error.
bool Flush(ConnRecord& record)
{
    std::size_t sentNow = 0;
    while (record.sendQueue != nullptr && sentNow < k_flushPerCycle) {
        ConnSendQueue& queue = *record.sendQueue;
        std::vector<std::uint8_t>& first = queue.buffers.front();
        // frontOffset counts what has gone from the first buffer: with 1000 bytes of which 300
        // were sent, the next call starts at 300 and 700 are left.
        const std::size_t left = first.size() - queue.frontOffset;
        const ssize_t sent = Net::Send(record.socket.load(), first.data() + queue.frontOffset, left);
        if (sent < 0) {
            if (Net::TranslateError(Net::kOperationSend) == Net::kErrorWouldBlock)
                return sentNow > 0;
            // This takes the send lock again while the caller holds it, so the lock must be one
            // that its own thread can take twice.
            CloseRecordSocket(record);
            return true;
        }
        sentNow += static_cast<std::size_t>(sent);
        queue.bytes -= static_cast<std::uint64_t>(sent);
        // A short send means the socket takes no more for now, so the rest waits for the next
        // writable poll.
        if (static_cast<std::size_t>(sent) < left) {
            queue.frontOffset += static_cast<std::size_t>(sent);
            return true;
        }
        queue.buffers.pop_front();
        queue.frontOffset = 0;
        if (queue.buffers.empty()) {
            // Deleting the empty queue lets ConnSend write straight to the socket again and stops
            // WaitForActivity from waiting for a writable one.
            delete record.sendQueue;
            record.sendQueue = nullptr;
        }
    }
    return sentNow > 0;
}

// Answers whether the connect ended (connected or failed).
bool ConnectCheck(ConnRecord& record, ConnHandle handle, std::uint32_t flags, std::uint32_t now)
{
    const std::int32_t result = Net::CheckConnect(record.socket.load(), flags);
    if (result == 1) {
        Connected(record, handle);
        return true;
    }
    // 0 means still undecided, which lasts until the deadline if there is one. Any result other
    // than 0 and 1 is a failure.
    if (result == 0 && !(record.hasDeadline && Since(now, record.deadline) >= 0))
        return false;
    RecordHistoryOf(record.addresses.remote, k_connHistoryFailed);
    ConnectFailed(record, handle);
    return true;
}

// Answers whether it got work done: a connect ended, bytes came or went,
// or a socket closed. (A writable socket with nothing to send is ready in
// every poll without being work.)
bool IoPoll(IoThreadState& io, std::uint32_t now)
{
    Layer& l = L();
    std::vector<ConnRecord*> records;
    std::vector<ConnHandle> handles;
    ConnHandle chosen = 0;
    {
        Lock lists(l.listLock);
        Lock table(l.tableLock);
        std::vector<ConnHandle> kept;
        std::size_t seen = 0;
        const std::size_t total = l.active.size();
        // Takes handles off the front until 32 sockets are found. Those that are neither polled
        // nor started go to kept, and stale handles to neither, which drops them from the list.
        while (seen < total && records.size() < k_collectLimit) {
            const ConnHandle handle = l.active[seen++];
            ConnRecord* record = ValidRecord(handle);
            if (record == nullptr)
                continue;
            const std::int32_t state = record->state.load();
            if ((state == k_connStateConnecting || state == k_connStateEstablished) &&
                record->socket.load() != Net::kNoSocket) {
                ++record->references;
                ++l.globalReferences;
                records.push_back(record);
                handles.push_back(handle);
                continue;
            }
            if (state == k_connStateQueued && chosen == 0) {
                std::uint32_t last = l.lastQueuedStart.load();
                const std::int32_t since = Since(now, last);
                // A last start more than a second ago, or seemingly in the future after a wrap, is
                // replaced by one exactly 250 ms back, so the test below passes. A start 100 ms
                // ago does not pass, and the record stays queued.
                if (since < 0 || since > 1000)
                    last = now - k_queuedStartSpacing;
                if (Since(now, last) >= static_cast<std::int32_t>(k_queuedStartSpacing)) {
                    // Noted even when the limit of 40 then refuses the start, so the next try also
                    // comes 250 ms later.
                    l.lastQueuedStart.store(now);
                    if (l.inProgress.load() < k_maximumInProgress) {
                        chosen = handle;
                        continue;
                    }
                }
            }
            kept.push_back(handle);
        }
        // Turns the list round: with 40 connected handles this cycle polls 32 and puts them behind
        // the other 8, which the next cycle takes first.
        l.active.erase(l.active.begin(), l.active.begin() + static_cast<std::ptrdiff_t>(seen));
        l.active.insert(l.active.end(), kept.begin(), kept.end());
        l.active.insert(l.active.end(), handles.begin(), handles.end());
    }
    if (chosen != 0) {
        // Started outside the locks because StartConnect may call the owner. The handle is on no
        // list meanwhile and is put back below, whatever the outcome; a failed one is retired from
        // there.
        if (ConnRecord* record = AcquireConn(chosen)) {
            StartConnect(*record, chosen, now);
            ReleaseConn(record);
        }
        Lock lists(l.listLock);
        if (l.listsExist)
            l.active.push_back(chosen);
    }
    bool worked = false;
    if (!records.empty()) {
        std::vector<Net::Socket> sockets(records.size());
        std::vector<std::uint32_t> flags(records.size(), 0);
        for (std::size_t i = 0; i < records.size(); ++i)
            sockets[i] = records[i]->socket.load();
        std::int32_t count = static_cast<std::int32_t>(records.size());
        Net::PollSockets(sockets.data(), flags.data(), &count, 0);
        // Every collected record is looked at, ready or not, so that a
        // connect deadline passes also in a cycle where nothing is ready.
        for (std::size_t i = 0; i < records.size(); ++i) {
            ConnRecord& record = *records[i];
            // ConnSend met an error on another thread and left the close to this one, which may
            // have the descriptor in its poll set.
            if (record.broken.load()) {
                CloseRecordSocket(record);
                worked = true;
                continue;
            }
            if (record.state.load() == k_connStateConnecting)
                worked = ConnectCheck(record, handles[i], flags[i], now) || worked;
            else if ((flags[i] & Net::kPollReadable) != 0 && record.socket.load() != Net::kNoSocket)
                worked = Receive(io, record, handles[i]) || worked;
            // Taken only now, as the calls above may run owner callbacks. The socket is tested
            // again because Receive may have closed it, and the state because a connect that ended
            // just now may already send its first bytes.
            Lock hold(l.sendLock);
            if ((flags[i] & Net::kPollWritable) != 0 && record.socket.load() != Net::kNoSocket &&
                record.sendQueue != nullptr && record.state.load() == k_connStateEstablished)
                worked = Flush(record) || worked;
        }
    }
    Lock lists(l.listLock);
    Lock table(l.tableLock);
    for (ConnRecord* record : records) {
        --record->references;
        --l.globalReferences;
    }
    return worked;
}

void IoTask(IoThreadState& io, std::uint32_t now, std::uint32_t& wait)
{
    Layer& l = L();
    bool haveActive;
    {
        Lock lists(l.listLock);
        haveActive = !l.active.empty();
    }
    const bool worked = haveActive && IoPoll(io, now);
    // Work cuts the interval to a quarter, 100, 25, 6, 1, 0, so a busy layer soon runs without
    // pause; idle cycles add 10 ms each up to 100.
    if (worked)
        io.ioInterval /= 4;
    else
        io.ioInterval += 10;
    if (io.ioInterval > k_maximumWait)
        io.ioInterval = k_maximumWait;
    LowerWait(wait, io.ioInterval);
}

// Waits up to `wait` milliseconds for a socket of the layer to become
// ready or for a wake-up (WakeIoThread). Readable established sockets,
// established sockets with bytes queued (writable), connecting sockets and
// listeners are waited on. The set is only a hint for when to run the next
// cycle, which polls again under the locks before it acts; so a listener
// that another thread pauses during the wait costs at most a wake-up.
void WaitForActivity(IoThreadState& io, std::uint32_t wait)
{
    Layer& l = L();
    io.waitSet.clear();
    const int wakeFd = l.wakeFd.load();
    // Put first, so that a wake is found at index 0 after the poll. Without the descriptor the
    // wait simply runs to a socket or to its time.
    if (wakeFd >= 0)
        io.waitSet.push_back(pollfd{wakeFd, POLLIN, 0});
    std::size_t firstListener;
    std::size_t listenersEnd;
    {
        Lock lists(l.listLock);
        Lock table(l.tableLock);
        firstListener = io.waitSet.size();
        for (ConnHandle handle : l.listening) {
            const ConnRecord* record = ValidRecord(handle);
            if (record != nullptr && record->state.load() == k_connStateListening &&
                record->socket.load() != Net::kNoSocket)
                io.waitSet.push_back(pollfd{record->socket.load(), POLLIN, 0});
        }
        listenersEnd = io.waitSet.size();
        // Needed for the look at sendQueue, which ConnSend may be creating on another thread.
        Lock hold(l.sendLock);
        for (ConnHandle handle : l.active) {
            const ConnRecord* record = ValidRecord(handle);
            if (record == nullptr)
                continue;
            const Net::Socket socket = record->socket.load();
            const std::int32_t state = record->state.load();
            short events = 0;
            // Writability is asked for only with bytes queued. An idle socket is nearly always
            // writable and would end every wait at once.
            if (state == k_connStateEstablished)
                events = static_cast<short>(POLLIN | (record->sendQueue != nullptr ? POLLOUT : 0));
            else if (state == k_connStateConnecting)
                events = POLLOUT;
            if (socket != Net::kNoSocket && events != 0)
                io.waitSet.push_back(pollfd{socket, events, 0});
        }
    }
    const int ready = poll(io.waitSet.data(), io.waitSet.size(), static_cast<int>(wait));
    // On a timeout or an interrupted wait there is nothing to read; the next cycle runs in either
    // case.
    if (ready <= 0)
        return;
    if (wakeFd >= 0 && (io.waitSet[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t drained = read(wakeFd, &count, sizeof count);
        // Wakes from now on write again; one that came before this point is
        // seen by the cycle that runs now.
        l.wakePending.store(false);
    }
    // A connection waits at a listener: the accept task runs next cycle.
    for (std::size_t i = firstListener; i < listenersEnd; ++i)
        if (io.waitSet[i].revents != 0)
            io.acceptInterval = 0;
}

std::int32_t ConnIoThread(void*)
{
    Layer& l = L();
    // Made on the heap, which keeps the receive buffer off this thread's stack.
    auto io = std::make_unique<IoThreadState>();
    // The intervals start at 0, so the first cycle runs both tasks.
    io->closingLast = io->acceptLast = Now();
    while (!l.stopRequest.load()) {
        l.cycles.fetch_add(1, std::memory_order_relaxed);
        const std::uint32_t now = Now();
        std::uint32_t closingWait = k_maximumWait;
        std::uint32_t acceptWait = k_maximumWait;
        std::uint32_t ioWait = k_maximumWait;
        // One time serves the whole cycle. AdoptAccepted comes last, after AcceptTask has let go
        // of the list lock, so accepted sockets are first polled in the next cycle.
        ClosingTask(*io, now, closingWait);
        AcceptTask(*io, now, acceptWait);
        IoTask(*io, now, ioWait);
        AdoptAccepted(*io);
        std::uint32_t wait = closingWait;
        LowerWait(wait, acceptWait);
        LowerWait(wait, ioWait);
        if (wait > k_maximumWait)
            wait = k_maximumWait;
        // No fixed sleep: the wait ends as soon as a socket is ready or
        // another thread wakes the thread, else when a task is due.
        if (!l.stopRequest.load())
            WaitForActivity(*io, wait);
    }
    // Accepted sockets that were never adopted.
    for (Accepted& entry : io->acceptQueue)
        Net::CloseSocket(&entry.socket);
    // Set after the last use of the sockets; ConnShutdown waits for it before it joins the thread.
    l.exited.store(true);
    return 0;
}

// ---- snapshot text ---------------------------------------------------------------------

void AppendLine(std::string& text, std::size_t limit, const char* line)
{
    const std::size_t length = std::strlen(line);
    // A line goes in whole or not at all, so the text stays below the limit and never ends in half
    // a line. A shorter line may still fit after a longer one was left out.
    if (text.size() + length < limit)
        text.append(line, length);
}

void DescribeListener(std::string& text, const ConnRecord& record)
{
    // The address bytes lie in network order, so they print from left to right as the dotted form.
    // The listener's port is printed as ConnListen got it, while the ports of connections go
    // through ntohs.
    const std::uint8_t* remote = reinterpret_cast<const std::uint8_t*>(&record.addresses.remote.sin_addr);
    char line[128];
    std::snprintf(line, sizeof line, "[%s:%d] %d.%d.%d.%d:%d\n", "L", record.state.load(), remote[0], remote[1],
                  remote[2], remote[3], record.listenPort);
    AppendLine(text, 1024, line);
}

void DescribeConnection(std::string& text, std::size_t limit, const ConnRecord& record)
{
    const std::int32_t state = record.state.load();
    const char* letter;
    // 'p' covers queued and connecting, 'c' established; for the other states the letter tells
    // whether a socket is still open ('?') or not ('x').
    if (state == k_connStateQueued || state == k_connStateConnecting)
        letter = "p";
    else if (state == k_connStateEstablished)
        letter = "c";
    else
        letter = record.socket.load() != Net::kNoSocket ? "?" : "x";
    const std::uint8_t* remote = reinterpret_cast<const std::uint8_t*>(&record.addresses.remote.sin_addr);
    char line[128];
    std::snprintf(line, sizeof line, "[%s:%d] %d -> %d.%d.%d.%d:%d\n", letter, state,
                  ntohs(record.addresses.local.sin_port), remote[0], remote[1], remote[2], remote[3],
                  ntohs(record.addresses.remote.sin_port));
    AppendLine(text, limit, line);
}

void ShutdownForRegistry()
{
    // Drops the result, which the registry's function type has no place for.
    ConnShutdown();
}

// The module's entry in the registry for the life of the process.
struct ConnModule {
    ConnModule()
    {
        // The module is acquired before its dependencies and its shutdown function are registered
        // under the same name.
        Tarvolin::Using::Acquire(k_connModule);
        Tarvolin::Using::AddDependency(k_connModule, Tarvolin::Using::k_memoryModule);
        Tarvolin::Using::AddDependency(k_connModule, Tarvolin::Using::k_fileModule);
        Tarvolin::Using::AddDependency(k_connModule, Tarvolin::Using::k_debugModule);
        Tarvolin::Using::SetShutdownFunction(k_connModule, &ShutdownForRegistry);
    }
    ~ConnModule() { Tarvolin::Using::Release(k_connModule); }
    ConnModule(const ConnModule&) = delete;
    ConnModule& operator=(const ConnModule&) = delete;
};

ConnModule s_connModule;

} // namespace

// ---- start and stop ----------------------------------------------------------------------

std::int32_t ConnStartup()
{
    Layer& l = L();
    // Asked before the lock too, so a call during a stop answers 0 at once and does not wait for
    // the stop to finish.
    if (l.stopping.load())
        return 0;
    {
        Lock hold(l.startStopLock);
        if (l.stopping.load())
            return 0;
        // A second start changes nothing and counts nothing: one ConnShutdown ends the layer
        // however many starts came before it.
        if (l.started.load() || l.starting.load())
            return 1;
        l.starting.store(true);
        l.stopped.store(false);
        Net::Startup();
        {
            Lock lists(l.listLock);
            l.listsExist = true;
        }
        {
            Lock table(l.tableLock);
            // The host's address may have changed since the last run, so the first ConnOpen looks
            // it up again.
            l.hostAddressKnown = false;
        }
        l.stopRequest.store(false);
        l.exited.store(false);
        if (l.wakeFd.load() < 0)
            l.wakeFd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        // Set before the thread exists, because NewConn refuses handles until then. A failed start
        // takes it back below.
        l.started.store(true);
        if (!Tarvolin::Thread::Create(&ConnIoThread, nullptr, &l.ioThread, "Network I/O Thread", false, 0)) {
            // Without its thread the layer cannot run.
            l.started.store(false);
            l.stopped.store(true);
            l.starting.store(false);
            Lock lists(l.listLock);
            l.listsExist = false;
            return 0;
        }
        l.starting.store(false);
    }
    // Sizes the session's profile step chose before the layer ran apply now,
    // and later ones come straight here.
    const SocketBufferSizes recorded = GetRecordedSocketBufferSizes();
    if (recorded.calls != 0)
        ConnSetBufferSizes(recorded.sendSize, recorded.receiveSize);
    SetSocketBufferSizeReceiver(&ConnSetBufferSizes);
    return 1;
}

std::int32_t ConnShutdown()
{
    Layer& l = L();
    // Must not be called from an owner callback on the I/O thread: it waits for that thread to
    // end, which then could not happen.
    if (l.stopping.load())
        return 0;
    Lock hold(l.startStopLock);
    if (!l.started.load() || l.stopped.load())
        return 1;
    // From here NewConn gives out no more handles, so the table does not grow while it is taken
    // apart.
    l.stopping.store(true);
    SetSocketBufferSizeReceiver(nullptr);
    // Set before the wake, so the thread finds it when it leaves its wait; otherwise the stop
    // could take as long as that wait.
    l.stopRequest.store(true);
    WakeIoThread();
    while (!l.exited.load())
        Tarvolin::Thread::Sleep(1);
    Tarvolin::Thread::Join(l.ioThread);
    Tarvolin::Thread::Release(l.ioThread);
    l.ioThread = nullptr;
    {
        Lock lists(l.listLock);
        l.listening.clear();
        l.paused.clear();
        l.active.clear();
        l.closing.clear();
        // A ConnOpen that got its handle before the stop finds this false and leaves the lists
        // alone.
        l.listsExist = false;
    }
    {
        Lock table(l.tableLock);
        for (std::uint32_t slot = 1; slot < l.tableSize; ++slot) {
            ConnRecord& record = RecordAt(slot);
            // Free records were never given a socket or had it closed before, so they are passed
            // over.
            if ((record.handle & 0xFFFFu) == 0)
                continue;
            CloseRecordSocket(record);
            record.state.store(k_connStateClosed);
            FreeBuffers(record);
        }
        // The records go whatever their references say, so a pointer from AcquireConn must not be
        // used past a stop.
        for (auto& chunk : l.chunks)
            chunk.reset();
        l.tableSize = 0;
        l.lastSlot = 0;
        l.globalReferences = 0;
    }
    Net::Shutdown();
    {
        Lock lists(l.listLock);
        // A text pointer from an earlier snapshot is invalid from here on.
        l.snapshotText.clear();
        l.snapshotText.shrink_to_fit();
        l.snapshotHasText = false;
    }
    // stopping is cleared last, so the lock-free test in ConnStartup keeps answering 0 until the
    // other two flags are right.
    l.stopped.store(true);
    l.started.store(false);
    l.stopping.store(false);
    return 1;
}

void ConnEnableCallbacks(bool on)
{
    L().callbacksEnabled.store(on);
}

bool ConnIsRunning()
{
    return L().started.load() && !L().stopped.load();
}

// ---- settings --------------------------------------------------------------------------------

void ConnSetBufferSizes(std::int32_t sendSize, std::int32_t receiveSize)
{
    // Read when a socket is made, so sockets that are already open keep their sizes.
    L().sendSize.store(sendSize);
    L().receiveSize.store(receiveSize);
}

void ConnSetConnectTimeout(std::uint32_t milliseconds)
{
    // ConnOpen copies this into the record, so a change reaches only connections opened later. 0
    // means no deadline.
    L().connectTimeout.store(milliseconds);
}

void ConnAddConnectAllowance(std::int32_t delta)
{
    L().allowance.fetch_add(delta);
}

// ---- connections ----------------------------------------------------------------------------

ConnHandle Internal::NewConn()
{
    Layer& l = L();
    Lock table(l.tableLock);
    if (!l.started.load() || l.stopping.load())
        return 0;
    if (l.tableSize == 0) {
        AddChunk(0, 0, k_firstChunkSlots);
        // Slot 0 is marked as taken for good, which leaves 63 slots of the first 64.
        l.chunks[0][0].handle = k_slotZeroValue;
        l.tableSize = k_firstChunkSlots;
        l.lastSlot = 0;
    }
    std::uint32_t slot = 0;
    const std::uint32_t usable = l.tableSize - 1;
    for (std::uint32_t i = 0; i < usable; ++i) {
        // Walks the slots 1 to usable once round, starting behind the last one given out. With 64
        // slots and lastSlot 63, 63 % 63 + 1 is 1. A slot just freed is thus taken again as late
        // as possible.
        const std::uint32_t candidate = (l.lastSlot + i) % usable + 1;
        if ((RecordAt(candidate).handle & 0xFFFFu) == 0) {
            slot = candidate;
            break;
        }
    }
    if (slot == 0) {
        // Full: one more chunk as large as the table so far. Records already
        // handed out stay where they are.
        if (l.tableSize >= k_maximumSlots)
            return 0;
        // At 64 slots bit_width is 7, so chunk 1 is added with slots 64 to 127 and slot 64 is
        // handed out; at 128 it is chunk 2.
        const std::uint32_t chunk = static_cast<std::uint32_t>(std::bit_width(l.tableSize)) - 6;
        AddChunk(chunk, l.tableSize, l.tableSize);
        slot = l.tableSize;
        l.tableSize *= 2;
    }
    ConnRecord& record = RecordAt(slot);
    // A free record's low half is 0, so the slot can be put in by OR: 0x20000 with slot 5 becomes
    // 0x20005.
    record.handle |= slot;
    l.lastSlot = slot;
    // Everything of the former user is cleared, since FreeConn only changes the handle.
    record.closeRequested.store(false);
    record.broken.store(false);
    record.state.store(k_connStateAllocated);
    record.socket.store(Net::kNoSocket);
    record.addresses = ConnAddressPair{};
    record.listenPort = 0;
    record.outgoing = false;
    record.countedInProgress = false;
    record.owner = 0;
    record.callback = nullptr;
    record.connectTimeout = 0;
    record.deadline = 0;
    record.hasDeadline = false;
    record.releaseTime = 0;
    FreeBuffers(record);
    return record.handle;
}

ConnHandle ConnOpen(const SocketAddress* remote, ConnCallback callback, std::uint32_t owner,
                    const void* initialData, std::uint32_t length)
{
    Layer& l = L();
    if (!l.started.load() || remote == nullptr)
        return 0;
    const ConnHandle handle = Internal::NewConn();
    // Also covers a failed NewConn, as handle 0 finds no record.
    ConnRecord* record = AcquireConn(handle);
    if (record == nullptr)
        return 0;
    l.connectsStarted.fetch_add(1);
    RecordHistoryOf(*remote, k_connHistoryStarted);
    record->callback = callback;
    record->owner = owner;
    if (initialData != nullptr && length != 0) {
        Lock hold(l.sendLock);
        record->sendQueue = new ConnSendQueue;
        const auto* bytes = static_cast<const std::uint8_t*>(initialData);
        // Copied, so the caller's buffer is free after the call. The bytes wait in the queue and
        // are the first to go once the connection stands.
        record->sendQueue->buffers.emplace_back(bytes, bytes + length);
        record->sendQueue->bytes = length;
    }
    // This host's address stands as the local one until the socket tells;
    // it is looked up once per start, outside the locks (a resolver may be
    // slow).
    SocketAddress local{};
    bool known;
    {
        Lock table(l.tableLock);
        known = l.hostAddressKnown;
        local = l.hostAddress;
    }
    // Two first calls at the same time may both look the address up; each stores a full result, so
    // the later one simply stands.
    if (!known) {
        local = SocketAddress{};
        local.sin_family = AF_INET;
        Net::ResolveAddress(nullptr, &local);
        Lock table(l.tableLock);
        l.hostAddress = local;
        l.hostAddressKnown = true;
    }
    {
        Lock hold(l.sendLock);
        record->addresses.remote = *remote;
        record->addresses.remote.sin_family = AF_INET;
        record->addresses.local = local;
    }
    record->outgoing = true;
    record->connectTimeout = l.connectTimeout.load();
    const std::uint32_t now = Now();
    // In this branch the connected or failed event can reach the owner before ConnOpen has
    // returned the handle to it.
    if (l.allowance.load() > 0) {
        l.lastQueuedStart.store(now);
        StartConnect(*record, handle, now);
    } else {
        record->state.store(k_connStateQueued);
    }
    ReleaseConn(record);
    {
        // Only now can the I/O thread see the connection, after its state and addresses are
        // complete.
        Lock lists(l.listLock);
        if (l.listsExist)
            l.active.push_back(handle);
    }
    WakeIoThread();
    return handle;
}

std::int32_t ConnListen(std::uint16_t port, ConnCallback callback, std::uint32_t owner, bool enable,
                        bool reuseAddress)
{
    Layer& l = L();
    if (!l.started.load())
        return 0;
    // Held to the end, so AcceptPoll does not run while a listener changes, and two calls for the
    // same port cannot both miss it.
    Lock lists(l.listLock);
    if (!l.listsExist)
        return 0;
    // Look for the port's listener, listening or paused.
    ConnHandle handle = 0;
    bool wasListening = false;
    {
        Lock table(l.tableLock);
        for (std::deque<ConnHandle>* list : {&l.listening, &l.paused}) {
            for (auto it = list->begin(); it != list->end(); ++it) {
                ConnRecord* record = ValidRecord(*it);
                if (record != nullptr && record->listenPort == port) {
                    handle = *it;
                    wasListening = list == &l.listening;
                    // The handle comes off its list here and has to be put on one again on every
                    // way out that keeps the listener.
                    list->erase(it);
                    break;
                }
            }
            if (handle != 0)
                break;
        }
    }
    ConnRecord* record = nullptr;
    if (handle != 0) {
        record = AcquireConn(handle);
        // Without callback and owner the call asks to pause or resume the port's listener. A call
        // with either of them wants a new one and gets 0, as the port is taken; a request for the
        // state it already has answers 1.
        const bool request = callback == nullptr && owner == 0;
        if (!request || (wasListening && enable) || (!wasListening && !enable)) {
            (wasListening ? l.listening : l.paused).push_back(handle);
            ReleaseConn(record);
            return request ? 1 : 0;
        }
    } else {
        handle = Internal::NewConn();
        record = AcquireConn(handle);
        if (record == nullptr)
            return 0;
        record->listenPort = port;
        record->callback = callback;
        record->owner = owner;
    }
    if (!enable) {
        record->state.store(k_connStateListenerPaused);
        // The I/O thread may be waiting on this socket: shut down, it stops
        // listening at once (and that wait ends), even before the close
        // lets go of it.
        if (const Net::Socket socket = record->socket.load(); socket != Net::kNoSocket)
            ::shutdown(socket, SHUT_RDWR);
        CloseRecordSocket(*record);
        l.paused.push_back(handle);
        ReleaseConn(record);
        WakeIoThread();
        return 1;
    }
    record->state.store(k_connStateListening);
    Net::Socket socket = Net::kNoSocket;
    // Resuming opens a new socket, because pausing closed the old one; callback, owner and handle
    // stay the same.
    if (Net::Listen(port, &socket, reuseAddress, k_listenBacklog, l.sendSize.load(), l.receiveSize.load(),
                    l.listenAddress.load())) {
        SetSocket(*record, socket);
        l.listenersOpened.fetch_add(1);
        l.listening.push_back(handle);
        ReleaseConn(record);
        WakeIoThread();
        return 1;
    }
    ReleaseConn(record);
    // The handle is on no list at this point, so freeing the slot is all that is left to undo,
    // also for a paused listener that could not be resumed.
    FreeConn(handle);
    return 0;
}

void ConnSend(ConnHandle handle, const void* data, std::uint32_t length)
{
    Layer& l = L();
    ConnRecord* record = AcquireConn(handle);
    if (record == nullptr)
        return;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    bool wake = false;
    {
        Lock hold(l.sendLock);
        std::uint32_t sent = 0;
        const Net::Socket socket = record->socket.load();
        // Sent directly only with no queue: with bytes still waiting the new ones would overtake
        // them. While the connect is under way the data is queued too.
        if (record->state.load() == k_connStateEstablished && record->sendQueue == nullptr &&
            socket != Net::kNoSocket && !record->broken.load() && length != 0 && bytes != nullptr) {
            const ssize_t result = Net::Send(socket, bytes, length);
            if (result >= 0) {
                sent = static_cast<std::uint32_t>(result);
            } else if (Net::TranslateError(Net::kOperationSend) != Net::kErrorWouldBlock) {
                // Broken: the I/O thread closes it; nothing is queued.
                record->broken.store(true);
                // Treats all bytes as done with, so none are queued on a connection that is about
                // to be closed.
                sent = length;
            }
        }
        if (sent < length && bytes != nullptr && !record->broken.load()) {
            // A queue that starts now needs the I/O thread to wait for the
            // socket to take more.
            if (record->sendQueue == nullptr) {
                record->sendQueue = new ConnSendQueue;
                wake = true;
            }
            // Only the unsent tail is copied: if the socket took 300 of 1000 bytes, the last 700
            // are queued.
            record->sendQueue->buffers.emplace_back(bytes + sent, bytes + length);
            record->sendQueue->bytes += length - sent;
        }
        wake = wake || record->broken.load();
    }
    ReleaseConn(record);
    if (wake)
        WakeIoThread();
}

ConnRecord* AcquireConn(ConnHandle handle)
{
    Layer& l = L();
    // Lookup and count happen under one lock, so the record cannot be freed between them. The
    // sweep leaves a record with references alone, so each success needs one ReleaseConn.
    Lock table(l.tableLock);
    ConnRecord* record = ValidRecord(handle);
    if (record != nullptr) {
        ++record->references;
        ++l.globalReferences;
    }
    return record;
}

void ReleaseConn(ConnRecord* record)
{
    if (record == nullptr)
        return;
    Layer& l = L();
    Lock table(l.tableLock);
    // The closing record is not retired here; a later sweep finds the count at 0 and goes on with
    // it.
    --record->references;
    --l.globalReferences;
}

bool FreeConn(ConnHandle handle)
{
    Layer& l = L();
    Lock table(l.tableLock);
    ConnRecord* record = ValidRecord(handle);
    if (record == nullptr)
        return false;
    // Only the handle changes: references, socket and buffers are not looked at, so the record
    // must hold none that still matter.
    record->handle = NextGenerationValue(handle);
    return true;
}

std::int64_t ConnPendingSendBytes(ConnHandle handle)
{
    Layer& l = L();
    // Handle 0 asks for the sum over the whole table. Both forms count established connections
    // only, so data given to ConnOpen shows as 0 until the connect is through.
    if (handle == 0) {
        Lock table(l.tableLock);
        Lock hold(l.sendLock);
        std::int64_t sum = 0;
        for (std::uint32_t slot = 1; slot < l.tableSize; ++slot) {
            const ConnRecord& record = RecordAt(slot);
            if ((record.handle & 0xFFFFu) != 0 && record.state.load() == k_connStateEstablished &&
                record.sendQueue != nullptr)
                sum += static_cast<std::int64_t>(record.sendQueue->bytes);
        }
        return sum;
    }
    ConnRecord* record = AcquireConn(handle);
    // -1 sets a stale handle apart from a connection with nothing left to send.
    if (record == nullptr)
        return -1;
    std::int64_t bytes = 0;
    {
        Lock hold(l.sendLock);
        if (record->state.load() == k_connStateEstablished && record->sendQueue != nullptr)
            bytes = static_cast<std::int64_t>(record->sendQueue->bytes);
    }
    ReleaseConn(record);
    return bytes;
}

void ConnRequestClose(ConnRecord* record)
{
    if (record == nullptr)
        return;
    // Only asks. The I/O thread does the closing in a later sweep, and the closed event follows
    // from there, so this may be called from inside a callback.
    record->closeRequested.store(true);
    WakeIoThread();
}

bool ConnCopyAddresses(ConnRecord& record, ConnAddressPair* out)
{
    Lock hold(L().sendLock);
    // Once the socket is closed the answer is false, although the record still has its last
    // addresses.
    if (record.socket.load() == Net::kNoSocket || out == nullptr)
        return false;
    *out = record.addresses;
    return true;
}

// ---- history and gone owners --------------------------------------------------------------

namespace {

std::string HistoryKey(const char* dottedAddress, std::uint16_t port)
{
    char key[96];
    std::snprintf(key, sizeof key, "%s:%u", dottedAddress != nullptr ? dottedAddress : "", port);
    return key;
}

} // namespace

bool ConnLookupHistory(const char* dottedAddress, std::uint16_t port, std::int32_t* code, std::uint32_t* time)
{
    Layer& l = L();
    const std::string key = HistoryKey(dottedAddress, port);
    const std::uint32_t now = Now();
    Lock hold(l.historyLock);
    const auto found = l.history.find(key);
    if (found == l.history.end())
        return false;
    // An old entry is dropped when it is asked for, which keeps the answer right between two
    // prunes. The unsigned difference holds over a wrap of the clock.
    if (now - found->second.time > k_connHistoryKeepMs) {
        l.history.erase(found);
        return false;
    }
    if (code != nullptr)
        *code = found->second.code;
    if (time != nullptr)
        *time = found->second.time;
    return true;
}

void ConnRecordHistory(const char* dottedAddress, std::uint16_t port, std::int32_t code, std::uint32_t time)
{
    Layer& l = L();
    const std::string key = HistoryKey(dottedAddress, port);
    const std::uint32_t now = Now();
    Lock hold(l.historyLock);
    // Walks the whole map at most once a minute, so entries nobody asks for do not pile up and
    // most calls stay cheap.
    if (now - l.lastPrune >= k_historyPruneInterval) {
        l.lastPrune = now;
        for (auto it = l.history.begin(); it != l.history.end();) {
            if (now - it->second.time > k_connHistoryKeepMs)
                it = l.history.erase(it);
            else
                ++it;
        }
    }
    // One entry per key: the newest outcome replaces the one before, as "connected" does
    // "started".
    l.history[key] = HistoryEntry{code, time};
}

std::uint32_t ConnNewOwnerValue()
{
    std::uint32_t value;
    do {
        value = L().nextOwner.fetch_add(1) + 1;
    } while (value == 0);
    return value;
}

void ConnMarkOwnerGone(std::uint32_t owner)
{
    Layer& l = L();
    Lock hold(l.ownerGoneLock);
    // Marking stops the events only; the owner's connections stay open until they are closed on
    // their own account.
    l.ownerGone.insert(owner);
}

bool ConnIsOwnerGone(std::uint32_t owner)
{
    Layer& l = L();
    Lock hold(l.ownerGoneLock);
    return l.ownerGone.count(owner) != 0;
}

// ---- snapshot ------------------------------------------------------------------------------------

std::int32_t ConnGetSnapshot(ConnSnapshot* snapshot)
{
    Layer& l = L();
    if (snapshot == nullptr)
        return 0;
    // All three locks are held to the end, so the counts and the text describe one and the same
    // moment.
    Lock lists(l.listLock);
    Lock table(l.tableLock);
    if (!l.started.load() || l.stopped.load() || l.tableSize == 0)
        return 0;
    Lock hold(l.sendLock);
    ConnSnapshot result;
    result.connectsStarted = l.connectsStarted.load();
    result.movedToClosing = l.movedToClosing.load();
    result.accepted = l.accepted.load();
    result.listenersOpened = l.listenersOpened.load();
    result.connectsFailed = l.connectsFailed.load();
    result.acceptsFailed = l.acceptsFailed.load();
    std::string pending, established, closing, listening;
    for (ConnHandle handle : l.active) {
        const ConnRecord* record = ValidRecord(handle);
        if (record == nullptr)
            continue;
        ++result.activeEntries;
        const std::int32_t state = record->state.load();
        if (state == k_connStateQueued || state == k_connStateConnecting) {
            ++result.pendingConnects;
            DescribeConnection(pending, 1024, *record);
        } else {
            // Counts each active record that is neither queued nor connecting, so one that failed
            // or lost its socket is included until the next sweep moves it.
            ++(record->outgoing ? result.establishedOutgoing : result.establishedIncoming);
            DescribeConnection(established, 4096, *record);
        }
    }
    for (ConnHandle handle : l.closing) {
        const ConnRecord* record = ValidRecord(handle);
        if (record == nullptr)
            continue;
        ++result.closingEntries;
        DescribeConnection(closing, 4096, *record);
    }
    for (ConnHandle handle : l.listening) {
        const ConnRecord* record = ValidRecord(handle);
        if (record == nullptr)
            continue;
        ++result.listeners;
        DescribeListener(listening, *record);
    }
    l.snapshotText.clear();
    l.snapshotHasText = false;
    // The serial grows only when there is text, so an unchanged serial means that no new text was
    // made.
    if (!pending.empty() || !established.empty() || !closing.empty() || !listening.empty()) {
        l.snapshotText = listening + pending + closing + established;
        l.snapshotHasText = true;
        ++l.snapshotSerial;
    }
    result.serial = l.snapshotSerial;
    // The pointer leads into the layer's own string and holds until the next snapshot or the stop;
    // a caller that needs the text longer has to copy it.
    result.text = l.snapshotHasText ? l.snapshotText.c_str() : nullptr;
    *snapshot = result;
    return 1;
}

// ---- for tests ----------------------------------------------------------------------------------

std::uint32_t Internal::TableSize()
{
    Lock table(L().tableLock);
    return L().tableSize;
}

std::int32_t Internal::GlobalReferences()
{
    Lock table(L().tableLock);
    return L().globalReferences;
}

std::int32_t Internal::StateOf(ConnHandle handle)
{
    Lock table(L().tableLock);
    const ConnRecord* record = ValidRecord(handle);
    // -1 stands for a handle that is no longer valid, as after the release delay.
    return record != nullptr ? record->state.load() : -1;
}

Tarvolin::Net::Socket Internal::SocketOf(ConnHandle handle)
{
    Lock table(L().tableLock);
    const ConnRecord* record = ValidRecord(handle);
    return record != nullptr ? record->socket.load() : Net::kNoSocket;
}

std::int32_t Internal::ConnectsInProgress()
{
    return L().inProgress.load();
}

void Internal::SetReleaseDelay(std::uint32_t milliseconds)
{
    L().releaseDelay.store(milliseconds);
}

void Internal::SetListenAddress(std::uint32_t address)
{
    L().listenAddress.store(address);
}

std::uint64_t Internal::IoCycles()
{
    return L().cycles.load(std::memory_order_relaxed);
}

std::size_t Internal::HistorySize()
{
    Lock hold(L().historyLock);
    return L().history.size();
}

} // namespace Tarvolin::Downloader
