#pragma once
// Socket helpers: IPv4 TCP sockets with chosen buffer sizes, blocking and
// non-blocking mode, connect and its later check, listen, accept, send and
// receive that never raise SIGPIPE, close, one-shot polling of many sockets,
// translation of errno into the two special codes of the connection layer,
// and host-name resolution that hands the addresses back in a random order.
//
// Sockets belong to their callers; nothing here keeps state of its own
// apart from the shuffling generator of ResolveHost and the resolver that a
// test may put in place of the system's.
//
// Every socket made here is close-on-exec, so a program that the process
// launches never inherits one.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace Tarvolin::Net {

// A socket is a descriptor; -1 means none.
using Socket = int;
inline constexpr Socket kNoSocket = -1;

// The IPv4 socket address record (16 bytes: family, port and address in
// network order, 8 zero bytes). The helpers set only the family, port and
// address of records they are given.
using SocketAddress = sockaddr_in;

// Operation codes of TranslateError.
enum Operation : std::int32_t {
    kOperationOther = 0,
    kOperationConnect = 7000,
    kOperationSend = 7001,
    kOperationReceive = 7002,
};

// Special results of TranslateError.
enum SpecialError : std::int32_t {
    kErrorConnectInProgress = 9000,
    kErrorWouldBlock = 9001,
};

// Poll flags of one socket.
enum PollFlag : std::uint32_t {
    kPollReadable = 1,
    kPollWritable = 2,
};

// Start and end use of the socket layer: nothing to do on this system.
// Both answer true.
bool Startup();
bool Shutdown();

// A TCP socket (IPv4, stream, TCP). For each size that is not -1, first the
// receive buffer, then the send buffer: the size is set unless the socket
// already has it; 0 means 16384. (The kernel keeps twice the size asked for
// and reports that, so "already has it" compares with what it reports for
// the wanted size.) False when no socket can be made; the variable is -1
// then. A size the kernel refuses is not a failure.
bool CreateSocket(Socket* socket, std::int32_t receiveBufferSize, std::int32_t sendBufferSize);

// Clear or set O_NONBLOCK; false when fcntl fails.
bool SetBlocking(Socket socket);
bool SetNonBlocking(Socket socket);

// Sends every write as soon as it can (TCP_NODELAY): a small message, such
// as a request behind the data a peer is sending us, is not held back until
// the peer acknowledges what went before. False when the option cannot be
// set.
bool SetNoDelay(Socket socket);

// Closes an open socket (made blocking first) and sets the variable to -1.
// errno is the same afterwards as before. Always true.
bool CloseSocket(Socket* socket);

// Sets the address's family, creates the socket with the buffer sizes,
// puts it in the asked mode and connects. True when connected at once.
// False otherwise: while the connect is in progress (TranslateError of the
// connect gives 9000) the socket stays open for CheckConnect; on any other
// failure it is closed and the variable is -1. errno tells which.
bool Connect(SocketAddress* address, Socket* socket, std::int32_t receiveBufferSize,
             std::int32_t sendBufferSize, bool blocking);

// After a poll of a connecting socket: 0 when the flags hold neither
// readable nor writable (not ready yet); otherwise the socket's pending
// error decides: none answers 1 (connected), any other is stored in errno
// and answers -1 (failed).
std::int32_t CheckConnect(Socket socket, std::uint32_t pollFlags);

// Creates a socket, with reuseAddress sets SO_REUSEADDR, makes it
// non-blocking, binds it to the port and listens with the backlog. The
// address is every interface unless another (in network order, such as
// htonl(INADDR_LOOPBACK)) is given. Every failure closes the socket (the
// variable is -1) and answers false.
bool Listen(std::uint16_t port, Socket* socket, bool reuseAddress, std::int32_t backlog,
            std::int32_t receiveBufferSize, std::int32_t sendBufferSize,
            std::uint32_t bindAddress = INADDR_ANY);

// Accepts one connection; the peer's address goes to `address` when given.
// The new socket is non-blocking when the listening socket is (a listening
// socket made by Listen is), as accepted sockets are on the systems this
// code first ran on. Writing to it after the peer has gone fails with an
// error and never raises SIGPIPE when done through Send. False when there is
// nothing to accept or accepting failed (the variable is -1 then).
bool Accept(Socket listening, Socket* socket, SocketAddress* address);

// send and recv that never raise SIGPIPE (MSG_NOSIGNAL) and resume after an
// interruption; the byte count, or -1 with errno set (EAGAIN on a
// non-blocking socket that would block; EPIPE or ECONNRESET when the peer
// has gone). Receive answers 0 when the peer has closed.
ssize_t Send(Socket socket, const void* data, std::size_t length);
ssize_t Receive(Socket socket, void* buffer, std::size_t length);

// Polls `*count` sockets once for reading and writing, waiting at most
// timeoutMicroseconds (0: just looks). flags[i] gets 1 when socket i is
// readable plus 2 when it is writable; an error or hang-up counts as both,
// so that CheckConnect sees a refused connect. *count becomes the number of
// ready sockets (0 when polling failed, also when a descriptor is not
// open). Answers whether any was ready.
bool PollSockets(const Socket* sockets, std::uint32_t* flags, std::int32_t* count,
                 std::uint64_t timeoutMicroseconds);

// One poll over two lists of sockets, each ended by -1 or null: afterwards
// each list holds only its ready sockets (readable for the first, writable
// for the second), in their former order, again ended by -1. Answers
// whether any was ready. A socket may stand in both lists.
bool Select(Socket* readList, Socket* writeList, std::uint64_t timeoutMicroseconds);

// errno after an operation: 0 when errno is 0; 9001 when a send or receive
// would block (EAGAIN); 9000 when a connect is in progress (EINPROGRESS);
// errno otherwise.
std::int32_t TranslateError(std::int32_t operation);

// Orders two addresses by their IPv4 address taken as a host-order number:
// -1, 0 or 1.
std::int32_t CompareAddresses(const SocketAddress* a, const SocketAddress* b);

// Resolves a host name (null: this host's name) into at most *count IPv4
// addresses, each in a zeroed record with family and port 0. The addresses
// are sorted by CompareAddresses and then shuffled with a generator of this
// module's own (the C library's generator is never touched), so their order
// depends only on that generator, not on the resolver's. *count becomes the
// number given back. False when the name does not resolve or has no IPv4
// address.
bool ResolveHost(const char* hostName, SocketAddress* addresses, std::int32_t* count);

// ResolveHost with room for 64 addresses; on success the first address of
// the shuffled list is copied into the record's address field (family and
// port untouched).
bool ResolveAddress(const char* hostName, SocketAddress* address);

// The resolver behind ResolveHost: fills at most `room` addresses (network
// order) for the name, in the resolver's order, and answers how many it
// found (0 when the name does not resolve).
using Resolver = std::int32_t (*)(const char* hostName, in_addr* addresses, std::int32_t room);

// Puts a resolver in place of the system's (getaddrinfo for IPv4); null
// restores the system's. For tests; not to be changed while another thread
// resolves.
void SetResolver(Resolver resolver);

} // namespace Tarvolin::Net
