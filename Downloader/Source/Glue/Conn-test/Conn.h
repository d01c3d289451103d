// The downloader's connection layer: one network I/O thread that owns every
// TCP socket of the downloader (peer connections, the listening port, the
// HTTP client's connections), drives them with non-blocking sockets and
// zero-time-out polls, and tells each connection's owner what happens
// through a callback. Between cycles the thread waits in poll until a
// socket is ready, another thread wakes it (data queued, a close asked for,
// a connection or listener added) or a task is due; it never sleeps for a
// fixed time. A readable socket is read until it would block, and a
// writable one given its queue until it would block, each at most 256 KiB
// in a cycle so that one busy connection cannot hold up the others.
//
// Owners never touch sockets. They hold a ConnHandle, send with ConnSend,
// and ask for a close through a flag (CloseConn of the socket API); the I/O
// thread does the rest, and it alone closes the sockets of connections. A
// send error met on an owner's thread only marks the connection broken; the
// I/O thread closes it in its next cycle, so a descriptor it polls is never
// closed (and perhaps handed to another file) behind its back.
//
// Handles: the slot index in the low 16 bits, the slot's generation in the
// high 16 bits; 0 is no connection. A handle is valid while its slot stores
// exactly that value. A slot comes back into use no sooner than 5 s after
// its connection closed, and then with the next generation, so a stale
// handle never reaches a new connection.
//
// The table of records lives in chunks that never move (64 slots, then
// doubling), so a record stays where it is while the table grows: growing
// never waits for references to drain and never stops the process.
//
// Lock order when nested: list lock, then table lock, then the send lock or
// the history lock. Callbacks are delivered with none of them held (and,
// from the I/O thread, with a reference on the record), so an owner may call
// any operation of the layer from its callback. Events 1 and 3 may also be
// delivered on the caller's thread before ConnOpen returns.
//
// Module name in the registry: "Tarvolin::Net::Conn" (uses
// "Tarvolin::Memory", "Tarvolin::File" and "Tarvolin::Debug"; its shutdown is
// ConnShutdown).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "System/Net/Socket.h"

namespace Tarvolin::Downloader {

using SocketAddress = Tarvolin::Net::SocketAddress;

// Slot index (low 16 bits) and generation (high 16 bits); 0 = none.
using ConnHandle = std::uint32_t;

inline constexpr const char* k_connModule = "Tarvolin::Net::Conn";

// The remote socket address followed by the local one (32 bytes), handed to
// callbacks as one block.
struct ConnAddressPair {
    SocketAddress remote;
    SocketAddress local;
};
static_assert(sizeof(ConnAddressPair) == 32);

// Events of a connection.
enum ConnEvent : std::int32_t {
    k_connEventConnected = 1,  // established, outgoing or accepted
    k_connEventClosed = 2,     // an established connection or listener was closed
    k_connEventFailed = 3,     // an outgoing connect failed or timed out
    k_connEventData = 4,       // bytes received (data and length given)
};

// (handle, address pair, event, owner value, data, length). For event 4 the
// length holds the bytes given; on return it must hold how many the owner
// consumed; the rest is delivered again, in front of the next bytes
// received. For events 1 to 3 data and length are null. The answer is
// ignored.
using ConnCallback = std::uint8_t (*)(ConnHandle handle, const ConnAddressPair* addresses,
                                      std::int32_t event, std::uint32_t owner, const std::uint8_t* data,
                                      std::uint32_t* length);

// States of a record.
enum ConnState : std::int32_t {
    k_connStateAllocated = 1,
    k_connStateQueued = 3,       // outgoing, waiting for its turn to connect
    k_connStateConnecting = 4,
    k_connStateEstablished = 5,
    k_connStateListening = 6,
    k_connStateListenerPaused = 7,
    k_connStateFailed = 8,
    k_connStateClosing = 9,
    k_connStateClosed = 10,
    k_connStateReleasing = 11,
};

// Address history codes.
enum ConnHistoryCode : std::int32_t {
    k_connHistoryStarted = 1,
    k_connHistoryFailed = 2,
    k_connHistoryConnected = 3,
    k_connHistoryAccepted = 4,
};

// Entries of the history older than this are dropped: the longest window a
// caller reads (the connection manager skips addresses that failed in the
// last 600 s).
inline constexpr std::uint32_t k_connHistoryKeepMs = 600000;

// A readable socket is read until it would block, but at most this much
// in one cycle, so that one busy peer cannot keep the others waiting (and
// a data event brings at most this much on top of the kept bytes).
inline constexpr std::uint32_t k_connReceivePerCycle = 256 * 1024;

// Kept unconsumed receive bytes beyond this close the connection: an owner
// that consumes nothing while the far end goes on sending does not fill the
// memory.
inline constexpr std::uint32_t k_connMaximumKeptBytes = 1u << 20;

// What ConnGetSnapshot fills.
struct ConnSnapshot {
    std::uint32_t serial = 0;              // of the last description text
    std::uint32_t zero = 0;                // always 0
    std::uint32_t establishedOutgoing = 0;
    std::uint32_t establishedIncoming = 0;
    std::uint32_t connectsStarted = 0;
    std::uint32_t movedToClosing = 0;
    std::uint32_t accepted = 0;
    std::uint32_t listenersOpened = 0;
    std::uint32_t connectsFailed = 0;
    std::uint32_t acceptsFailed = 0;
    std::uint32_t activeEntries = 0;
    std::uint32_t closingEntries = 0;
    std::uint32_t pendingConnects = 0;     // queued or connecting, in the active list
    std::uint32_t listeners = 0;
    // One line per connection (owned by the layer, valid until the next
    // snapshot); null when there is nothing to describe.
    const char* text = nullptr;
};

// A connection record. Owners reach it only through AcquireConn and keep it
// no longer than their reference.
struct ConnSendQueue;
struct ConnRecord {
    ConnHandle handle = 0;             // the slot's stored value
    std::uint32_t slot = 0;
    std::int32_t references = 0;       // under the table lock
    std::atomic<bool> closeRequested{false};  // ConnRequestClose
    std::atomic<bool> broken{false};   // a send on an owner's thread failed
    std::atomic<std::int32_t> state{0};
    std::atomic<Tarvolin::Net::Socket> socket{Tarvolin::Net::kNoSocket};  // changed under the send lock
    ConnAddressPair addresses{};       // changed under the send lock
    std::uint16_t listenPort = 0;      // host order, for listeners
    bool outgoing = false;
    bool countedInProgress = false;    // counted among the connects in progress
    std::uint32_t owner = 0;
    ConnCallback callback = nullptr;
    ConnSendQueue* sendQueue = nullptr;  // oldest first, absent while empty; under the send lock
    std::uint8_t* kept = nullptr;      // unconsumed receive bytes; under the send lock
    std::uint32_t keptLength = 0;
    std::uint32_t connectTimeout = 0;  // ms; 0 = none
    std::uint32_t deadline = 0;        // when hasDeadline
    bool hasDeadline = false;
    std::uint32_t releaseTime = 0;     // in state 11
};

// ---- start and stop ------------------------------------------------------------

// 0 while a stop is in progress; otherwise starts the layer unless it runs
// (the socket helpers, the four lists, the I/O thread) and answers 1. Also
// puts ConnSetBufferSizes in as the receiver of the session's socket buffer
// sizes (applying sizes recorded before).
std::int32_t ConnStartup();
// Stops the I/O thread, closes every socket without delivering events and
// frees the table. 1 when it stopped the layer or there was nothing to stop;
// 0 for a call that comes while another stops it.
std::int32_t ConnShutdown();
// Switches delivery of every callback on or off (on at first).
void ConnEnableCallbacks(bool on);
// Whether the layer is started.
bool ConnIsRunning();

// ---- settings --------------------------------------------------------------------

// Buffer sizes for sockets made from now on. They cross: the send size
// becomes each new socket's receive buffer and the receive size its send
// buffer. -1 (as at first) leaves a buffer to the kernel.
void ConnSetBufferSizes(std::int32_t sendSize, std::int32_t receiveSize);
// Connect time-out copied into each later ConnOpen; 0 = none.
void ConnSetConnectTimeout(std::uint32_t milliseconds);
// While the allowance is above 0, ConnOpen starts connecting at once;
// otherwise new connections are queued (one queued start per 250 ms, at most
// 40 connects in progress).
void ConnAddConnectAllowance(std::int32_t delta);

// ---- connections ---------------------------------------------------------------

// Opens an outgoing connection; initial data (when data and length are both
// given) is queued and goes out once connected. The handle, or 0 when the
// layer is not started (or the table is full at 65535 slots).
ConnHandle ConnOpen(const SocketAddress* remote, ConnCallback callback, std::uint32_t owner,
                    const void* initialData, std::uint32_t length);
// Listens on the port, or pauses (enable clear) or resumes (enable set) the
// listener of the port when neither callback nor owner is given. 1 on
// success; 0 when the layer is not started, the port already has a listener
// (with a callback or owner given) or listening fails.
std::int32_t ConnListen(std::uint16_t port, ConnCallback callback, std::uint32_t owner, bool enable,
                        bool reuseAddress);
// Sends directly when established and nothing waits; queues the rest.
// Unknown handles are ignored.
void ConnSend(ConnHandle handle, const void* data, std::uint32_t length);
// The record with a reference taken, or null for 0 and invalid handles.
ConnRecord* AcquireConn(ConnHandle handle);
// Drops a reference; null is ignored.
void ReleaseConn(ConnRecord* record);
// Frees the slot when the handle is valid (every copy of it becomes
// invalid); whether it was valid.
bool FreeConn(ConnHandle handle);
// Bytes waiting in the send queue of an established connection (0 in other
// states), -1 for an invalid handle; for 0 the sum over every established
// connection.
std::int64_t ConnPendingSendBytes(ConnHandle handle);
// Sets the close-request flag; the I/O thread then closes the connection.
void ConnRequestClose(ConnRecord* record);
// Copies the record's address pair while it has a socket (false, `out`
// untouched, when it has none).
bool ConnCopyAddresses(ConnRecord& record, ConnAddressPair* out);

// ---- address history and gone owners ------------------------------------------

// The entry for a dotted address and port: its code and time (milliseconds
// of the core's 32-bit clock). Entries older than 600 s count as absent.
bool ConnLookupHistory(const char* dottedAddress, std::uint16_t port, std::int32_t* code,
                       std::uint32_t* time);
void ConnRecordHistory(const char* dottedAddress, std::uint16_t port, std::int32_t code, std::uint32_t time);

// A fresh owner value, never handed out before in this process (never 0).
// Owner values are compared, never dereferenced; owners that may be marked
// gone take theirs from here so that no later owner shares a gone one.
std::uint32_t ConnNewOwnerValue();
// No callback is delivered to records of an owner marked gone.
void ConnMarkOwnerGone(std::uint32_t owner);
bool ConnIsOwnerGone(std::uint32_t owner);

// ---- snapshot ----------------------------------------------------------------------

// 0 when the layer is not running (not started, stopped, or no table yet).
std::int32_t ConnGetSnapshot(ConnSnapshot* snapshot);

// The IPv4 address field of a socket address (network order).
inline std::uint32_t& SocketAddressIPv4(SocketAddress& address)
{
    return address.sin_addr.s_addr;
}
inline std::uint32_t SocketAddressIPv4(const SocketAddress& address)
{
    return address.sin_addr.s_addr;
}

namespace Internal {

// For tests: the parts of the layer that callers do not use directly.
ConnHandle NewConn();
std::uint32_t TableSize();
std::int32_t GlobalReferences();
std::int32_t StateOf(ConnHandle handle);      // -1 for invalid handles
Tarvolin::Net::Socket SocketOf(ConnHandle handle);
std::int32_t ConnectsInProgress();
// The delay between a connection's close and its slot's release (5000 ms).
void SetReleaseDelay(std::uint32_t milliseconds);
// The address listeners bind to (network order; every interface at first).
void SetListenAddress(std::uint32_t address);
// History entries held now (pruned or not).
std::size_t HistorySize();
// Cycles the I/O thread has begun since the process started.
std::uint64_t IoCycles();

} // namespace Internal

} // namespace Tarvolin::Downloader
