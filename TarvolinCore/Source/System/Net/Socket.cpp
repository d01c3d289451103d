/*
 * Wraps the system's IPv4 TCP calls so that callers deal with plain descriptors, simple results
 * and errno. Connect and Listen build on CreateSocket and clean up through CloseSocket, which
 * keeps errno for the caller to read. A non-blocking connection goes from Connect to PollSockets,
 * whose flags are then handed to CheckConnect. PollSockets and Select share one poll routine and
 * one reading of its events. Name resolution stands apart: ResolveHost asks the installed resolver
 * or the system's, sorts the answers and shuffles them.
 */
#include "System/Net/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

namespace Tarvolin::Net {
namespace {

constexpr std::int32_t kDefaultBufferSize = 16384;
constexpr std::int32_t kResolveAddressRoom = 64;

std::atomic<Resolver> s_resolver{nullptr};

// Sets one buffer size unless the socket already has it. Linux doubles the
// size it is given (for its own bookkeeping) and reports the doubled value,
// so that is what an already-set size looks like.
void SetBufferSize(Socket socket, int option, std::int32_t wanted)
{
    if (wanted == -1)
        return;
    if (wanted == 0)
        wanted = kDefaultBufferSize;
    int current = 0;
    socklen_t length = sizeof current;
    // For a wanted size of 16384 the kernel reports 32768, and the socket is left alone. The
    // doubling is done in 64 bits because twice a large wanted size would not fit an int.
    if (getsockopt(socket, SOL_SOCKET, option, &current, &length) == 0 &&
        static_cast<std::int64_t>(current) == 2 * static_cast<std::int64_t>(wanted))
        return;
    int value = wanted;
    setsockopt(socket, SOL_SOCKET, option, &value, sizeof value);
}

bool SetMode(Socket socket, bool nonBlocking)
{
    const int flags = fcntl(socket, F_GETFL);
    if (flags < 0)
        return false;
    // Only O_NONBLOCK changes; the descriptor's other status flags are written back as they were
    // read.
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted == flags)
        return true;
    return fcntl(socket, F_SETFL, wanted) == 0;
}

// The time-out of one poll as a timespec; values past what the system can
// wait for are cut to about 68 years.
timespec ToTimespec(std::uint64_t microseconds)
{
    timespec value;
    const std::uint64_t seconds = microseconds / 1000000u;
    value.tv_sec = seconds > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<time_t>(seconds);
    // The remainder below one second becomes nanoseconds: 2500000 microseconds give 2 seconds and
    // 500000000 nanoseconds.
    value.tv_nsec = static_cast<long>((microseconds % 1000000u) * 1000u);
    return value;
}

// One poll over the descriptors; false when it failed or a descriptor is not
// open (as one select over them would fail as a whole).
bool PollOnce(std::vector<pollfd>& descriptors, std::uint64_t timeoutMicroseconds)
{
    const timespec timeout = ToTimespec(timeoutMicroseconds);
    int ready;
    do {
        ready = ppoll(descriptors.data(), descriptors.size(), &timeout, nullptr);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return false;
    // ppoll does not fail for a descriptor that is not open; it marks the entry POLLNVAL and
    // counts it as ready. Turning that into EBADF gives callers one failure path.
    for (const pollfd& descriptor : descriptors)
        if (descriptor.revents & POLLNVAL) {
            errno = EBADF;
            return false;
        }
    return true;
}

std::uint32_t FlagsOf(short revents)
{
    std::uint32_t flags = 0;
    // An error or hang-up gives 3 whatever else is set, so a caller waiting for either direction
    // wakes up and meets the error in its next call.
    if (revents & (POLLERR | POLLHUP)) {
        flags = kPollReadable | kPollWritable;
    } else {
        if (revents & (POLLIN | POLLPRI | POLLRDHUP))
            flags |= kPollReadable;
        if (revents & POLLOUT)
            flags |= kPollWritable;
    }
    return flags;
}

std::int32_t SystemResolver(const char* hostName, in_addr* addresses, std::int32_t room)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Without a fixed socket type getaddrinfo may list the same address once per type, which would
    // use up the room with repeats.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* result = nullptr;
    if (getaddrinfo(hostName, nullptr, &hints, &result) != 0)
        return 0;
    std::int32_t found = 0;
    for (addrinfo* entry = result; entry != nullptr && found < room; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr ||
            entry->ai_addrlen < static_cast<socklen_t>(sizeof(sockaddr_in)))
            continue;
        addresses[found++] = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    }
    freeaddrinfo(result);
    return found;
}

// The shuffling generator: seeded once from the system's entropy, drawn
// under its own lock.
std::mutex s_generatorLock;

// The caller must hold s_generatorLock for as long as it draws from the returned generator, since
// drawing changes its state.
std::mt19937& Generator()
{
    static std::mt19937 generator{std::random_device{}()};
    return generator;
}

} // namespace

bool Startup()
{
    return true;
}

bool Shutdown()
{
    return true;
}

bool CreateSocket(Socket* socket, std::int32_t receiveBufferSize, std::int32_t sendBufferSize)
{
    *socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (*socket < 0) {
        *socket = kNoSocket;
        return false;
    }
    // The sizes are set here, before any connect or listen, because TCP settles its window scaling
    // during the handshake.
    SetBufferSize(*socket, SO_RCVBUF, receiveBufferSize);
    SetBufferSize(*socket, SO_SNDBUF, sendBufferSize);
    return true;
}

bool SetNoDelay(Socket socket)
{
    const int one = 1;
    return setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool SetBlocking(Socket socket)
{
    return SetMode(socket, false);
}

bool SetNonBlocking(Socket socket)
{
    return SetMode(socket, true);
}

bool CloseSocket(Socket* socket)
{
    if (*socket != kNoSocket) {
        // Both fcntl and close may change errno, while Connect and Listen close the socket first
        // and leave the cause of their failure in errno.
        const int saved = errno;
        SetBlocking(*socket);
        close(*socket);
        *socket = kNoSocket;
        errno = saved;
    }
    return true;
}

bool Connect(SocketAddress* address, Socket* socket, std::int32_t receiveBufferSize,
             std::int32_t sendBufferSize, bool blocking)
{
    address->sin_family = AF_INET;
    if (!CreateSocket(socket, receiveBufferSize, sendBufferSize))
        return false;
    if (!(blocking ? SetBlocking(*socket) : SetNonBlocking(*socket))) {
        CloseSocket(socket);
        return false;
    }
    if (connect(*socket, reinterpret_cast<const sockaddr*>(address), sizeof *address) == 0)
        return true;
    // This relies on errno still being the one connect set, so no other call may come between the
    // two.
    if (TranslateError(kOperationConnect) != kErrorConnectInProgress)
        CloseSocket(socket);
    return false;
}

std::int32_t CheckConnect(Socket socket, std::uint32_t pollFlags)
{
    if ((pollFlags & (kPollReadable | kPollWritable)) == 0)
        return 0;
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so a failure is reported once: act on the first -1, as
    // asking again would find no pending error.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error == 0)
        return 1;
    errno = error;
    return -1;
}

bool Listen(std::uint16_t port, Socket* socket, bool reuseAddress, std::int32_t backlog,
            std::int32_t receiveBufferSize, std::int32_t sendBufferSize, std::uint32_t bindAddress)
{
    if (!CreateSocket(socket, receiveBufferSize, sendBufferSize))
        return false;
    if (reuseAddress) {
        int one = 1;
        // The option has to be set before bind, which is where the address conflict is decided.
        if (setsockopt(*socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
            CloseSocket(socket);
            return false;
        }
    }
    if (!SetNonBlocking(*socket)) {
        CloseSocket(socket);
        return false;
    }
    SocketAddress address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    // The port arrives in host order and is swapped here; bindAddress is already in network order
    // and is stored as it is.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = bindAddress;
    if (bind(*socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(*socket, backlog) != 0) {
        CloseSocket(socket);
        return false;
    }
    return true;
}

bool Accept(Socket listening, Socket* socket, SocketAddress* address)
{
    SocketAddress peer;
    std::memset(&peer, 0, sizeof peer);
    socklen_t length = sizeof peer;
    int flags = SOCK_CLOEXEC;
    // Linux does not pass O_NONBLOCK on to accepted sockets, so the listening socket's mode is
    // read and asked for explicitly.
    const int listeningFlags = fcntl(listening, F_GETFL);
    if (listeningFlags >= 0 && (listeningFlags & O_NONBLOCK))
        flags |= SOCK_NONBLOCK;
    int accepted;
    do {
        accepted = accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, flags);
    } while (accepted < 0 && errno == EINTR);
    if (accepted < 0) {
        *socket = kNoSocket;
        return false;
    }
    *socket = accepted;
    if (address != nullptr) {
        address->sin_family = peer.sin_family;
        address->sin_port = peer.sin_port;
        address->sin_addr = peer.sin_addr;
    }
    return true;
}

// The count may be smaller than length, above all on a non-blocking socket; the caller must send
// the rest itself.
ssize_t Send(Socket socket, const void* data, std::size_t length)
{
    ssize_t sent;
    do {
        sent = send(socket, data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

ssize_t Receive(Socket socket, void* buffer, std::size_t length)
{
    ssize_t received;
    do {
        received = recv(socket, buffer, length, MSG_NOSIGNAL);
    } while (received < 0 && errno == EINTR);
    return received;
}

// count is both input and output, so it must be set again before each call. The flags keep the
// positions of their sockets: flags of 1, 0 and 3 for three sockets make *count 2.
bool PollSockets(const Socket* sockets, std::uint32_t* flags, std::int32_t* count,
                 std::uint64_t timeoutMicroseconds)
{
    const std::int32_t total = *count > 0 ? *count : 0;
    std::vector<pollfd> descriptors(static_cast<std::size_t>(total));
    for (std::int32_t i = 0; i < total; ++i) {
        // ppoll skips negative descriptors, so a kNoSocket entry gets flags 0 and does not disturb
        // the others.
        descriptors[i].fd = sockets[i];
        descriptors[i].events = POLLIN | POLLOUT;
        descriptors[i].revents = 0;
    }
    const bool polled = PollOnce(descriptors, timeoutMicroseconds);
    std::int32_t ready = 0;
    for (std::int32_t i = 0; i < total; ++i) {
        flags[i] = polled ? FlagsOf(descriptors[i].revents) : 0;
        if (flags[i] != 0)
            ++ready;
    }
    *count = ready;
    return ready > 0;
}

bool Select(Socket* readList, Socket* writeList, std::uint64_t timeoutMicroseconds)
{
    std::vector<pollfd> descriptors;
    auto add = [&](Socket* list, short events) {
        if (list == nullptr)
            return;
        for (Socket* s = list; *s != kNoSocket; ++s)
            descriptors.push_back(pollfd{*s, events, 0});
    };
    add(readList, POLLIN);
    add(writeList, POLLOUT);
    const bool polled = PollOnce(descriptors, timeoutMicroseconds);
    bool any = false;
    std::size_t index = 0;
    // Compacts a list in place; out never passes s, so no unread entry is overwritten. index runs
    // on across both calls, which must therefore follow the order of the add calls. With a read
    // list of 5, 7 and a write list of 7, the descriptors are 5, 7, 7 and the write list starts at
    // index 2. After a failed poll both lists end up empty.
    auto keep = [&](Socket* list, std::uint32_t wanted) {
        if (list == nullptr)
            return;
        Socket* out = list;
        for (Socket* s = list; *s != kNoSocket; ++s, ++index) {
            if (polled && (FlagsOf(descriptors[index].revents) & wanted)) {
                *out++ = *s;
                any = true;
            }
        }
        *out = kNoSocket;
    };
    keep(readList, kPollReadable);
    keep(writeList, kPollWritable);
    return any;
}

// Call it straight after the failed operation: a successful call does not reset errno, so an old
// value would be translated. The operation matters, as EINPROGRESS gives 9000 for a connect but
// comes back unchanged for a send.
std::int32_t TranslateError(std::int32_t operation)
{
    const int error = errno;
    if (error == 0)
        return 0;
    if ((operation == kOperationSend || operation == kOperationReceive) &&
        (error == EAGAIN || error == EWOULDBLOCK))
        return kErrorWouldBlock;
    if (operation == kOperationConnect && error == EINPROGRESS)
        return kErrorConnectInProgress;
    return error;
}

std::int32_t CompareAddresses(const SocketAddress* a, const SocketAddress* b)
{
    const std::uint32_t left = ntohl(a->sin_addr.s_addr);
    const std::uint32_t right = ntohl(b->sin_addr.s_addr);
    return left < right ? -1 : (left > right ? 1 : 0);
}

bool ResolveHost(const char* hostName, SocketAddress* addresses, std::int32_t* count)
{
    char ownName[256];
    if (hostName == nullptr) {
        if (gethostname(ownName, sizeof ownName) != 0)
            return false;
        // gethostname may leave a cut-off name without its terminator.
        ownName[sizeof ownName - 1] = '\0';
        hostName = ownName;
    }
    const std::int32_t room = *count > 0 ? *count : 0;
    if (room == 0) {
        *count = 0;
        return false;
    }
    std::vector<in_addr> found(static_cast<std::size_t>(room));
    const Resolver resolver = s_resolver.load();
    std::int32_t number = (resolver != nullptr ? resolver : SystemResolver)(hostName, found.data(), room);
    if (number > room)
        number = room;
    if (number <= 0) {
        *count = 0;
        return false;
    }
    for (std::int32_t i = 0; i < number; ++i) {
        std::memset(&addresses[i], 0, sizeof addresses[i]);
        addresses[i].sin_addr = found[static_cast<std::size_t>(i)];
    }
    *count = number;
    // Sorting first removes the resolver's own order, so the same set of addresses and the same
    // generator state give the same result.
    std::sort(addresses, addresses + number, [](const SocketAddress& a, const SocketAddress& b) {
        return CompareAddresses(&a, &b) < 0;
    });
    std::lock_guard<std::mutex> lock(s_generatorLock);
    std::mt19937& generator = Generator();
    for (std::int32_t i = 0; i + 1 < number; ++i) {
        // Each step draws from the positions not yet settled: with 4 addresses the offsets range
        // over 0 to 3, 0 to 2 and 0 to 1, and the last address has no choice left.
        std::uniform_int_distribution<std::int32_t> pick(0, number - i - 1);
        std::swap(addresses[i], addresses[i + pick(generator)]);
    }
    return true;
}

bool ResolveAddress(const char* hostName, SocketAddress* address)
{
    SocketAddress found[kResolveAddressRoom];
    std::int32_t count = kResolveAddressRoom;
    if (!ResolveHost(hostName, found, &count))
        return false;
    // Written only on success. The port stays as the caller set it and Connect fills in the
    // family, so the record can go straight to Connect.
    address->sin_addr = found[0].sin_addr;
    return true;
}

void SetResolver(Resolver resolver)
{
    s_resolver.store(resolver);
}

} // namespace Tarvolin::Net
