// Socket helpers against socat peers on 127.0.0.1 and a closed port, and
// name resolution over a resolver result the test gives.
#include <gtest/gtest.h>
#include <poll.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "System/Net/Socket.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace {

using namespace Tarvolin::Net;

SocketAddress Loopback(std::uint16_t port)
{
    SocketAddress address;
    std::memset(&address, 0, sizeof address);
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int BufferSize(Socket s, int option)
{
    int value = 0;
    socklen_t length = sizeof value;
    getsockopt(s, SOL_SOCKET, option, &value, &length);
    return value;
}

bool IsNonBlocking(Socket s)
{
    return (fcntl(s, F_GETFL) & O_NONBLOCK) != 0;
}

// Polls one socket until it is ready or the time is over; its flags. The
// default is only a hang guard.
std::uint32_t WaitReady(Socket s, int timeoutMs = 30000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint32_t flags = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::int32_t count = 1;
        if (PollSockets(&s, &flags, &count, 50000))
            return flags;
    }
    return 0;
}

TEST(Sockets, CreateSetsTheAskedBufferSizes)
{
    Socket plain = kNoSocket;
    ASSERT_TRUE(CreateSocket(&plain, -1, -1));
    const int defaultReceive = BufferSize(plain, SO_RCVBUF);
    const int defaultSend = BufferSize(plain, SO_SNDBUF);
    EXPECT_NE(fcntl(plain, F_GETFD) & FD_CLOEXEC, 0);
    CloseSocket(&plain);

    const struct {
        std::int32_t receive, send;
        int expectedReceive, expectedSend;  // -1: the system's default
    } cases[] = {
        {0, -1, 2 * 16384, -1},
        {-1, 0, -1, 2 * 16384},
        {65536, 32768, 2 * 65536, 2 * 32768},
        {-1, -1, -1, -1},
    };
    for (const auto& c : cases) {
        Socket s = kNoSocket;
        ASSERT_TRUE(CreateSocket(&s, c.receive, c.send));
        EXPECT_EQ(BufferSize(s, SO_RCVBUF), c.expectedReceive < 0 ? defaultReceive : c.expectedReceive);
        EXPECT_EQ(BufferSize(s, SO_SNDBUF), c.expectedSend < 0 ? defaultSend : c.expectedSend);
        CloseSocket(&s);
        EXPECT_EQ(s, kNoSocket);
    }
}

TEST(Sockets, ModesAndClose)
{
    Socket s = kNoSocket;
    ASSERT_TRUE(CreateSocket(&s, -1, -1));
    EXPECT_TRUE(SetNonBlocking(s));
    EXPECT_TRUE(IsNonBlocking(s));
    EXPECT_TRUE(SetBlocking(s));
    EXPECT_FALSE(IsNonBlocking(s));
    errno = ENOTCONN;
    EXPECT_TRUE(CloseSocket(&s));
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_EQ(s, kNoSocket);
    EXPECT_TRUE(CloseSocket(&s));
    EXPECT_FALSE(SetBlocking(-1));
    EXPECT_FALSE(SetNonBlocking(-1));
}

TEST(Sockets, TranslateErrorTable)
{
    const struct {
        int error;
        std::int32_t operation;
        std::int32_t expected;
    } cases[] = {
        {0, kOperationConnect, 0},
        {EAGAIN, kOperationSend, kErrorWouldBlock},
        {EAGAIN, kOperationReceive, kErrorWouldBlock},
        {EAGAIN, kOperationConnect, EAGAIN},
        {EINPROGRESS, kOperationConnect, kErrorConnectInProgress},
        {EINPROGRESS, kOperationSend, EINPROGRESS},
        {ECONNREFUSED, kOperationConnect, ECONNREFUSED},
        {EPIPE, kOperationOther, EPIPE},
    };
    for (const auto& c : cases) {
        errno = c.error;
        EXPECT_EQ(TranslateError(c.operation), c.expected) << c.error << " " << c.operation;
    }
}

TEST(Sockets, CompareAddressesByHostOrder)
{
    auto at = [](const char* text) {
        SocketAddress a;
        std::memset(&a, 0, sizeof a);
        inet_pton(AF_INET, text, &a.sin_addr);
        return a;
    };
    const struct {
        const char *a, *b;
        std::int32_t expected;
    } cases[] = {
        {"10.0.0.1", "10.0.0.2", -1}, {"10.0.0.2", "10.0.0.1", 1}, {"1.2.3.4", "1.2.3.4", 0},
        {"9.255.255.255", "10.0.0.0", -1}, {"255.0.0.0", "0.0.0.255", 1},
    };
    for (const auto& c : cases) {
        const SocketAddress a = at(c.a), b = at(c.b);
        EXPECT_EQ(CompareAddresses(&a, &b), c.expected) << c.a << " " << c.b;
    }
}

// A non-blocking connect is in progress, then connected; one to a closed
// port fails with ECONNREFUSED once the socket reports ready.
TEST(Sockets, ConnectInProgressThenConnectedOrRefused)
{
    Tarvolin::Test::SocatServer peer;
    ASSERT_TRUE(peer.StartRecorder(peer.Folder().Path("received.txt"))) << peer.Output();

    SocketAddress address = Loopback(peer.Port());
    address.sin_family = 0;
    Socket s = kNoSocket;
    const bool atOnce = Connect(&address, &s, 0, -1, false);
    EXPECT_EQ(address.sin_family, AF_INET);
    ASSERT_NE(s, kNoSocket);
    EXPECT_TRUE(IsNonBlocking(s));
    if (!atOnce) {
        EXPECT_EQ(TranslateError(kOperationConnect), kErrorConnectInProgress);
    }
    EXPECT_EQ(CheckConnect(s, 0), 0);
    const std::uint32_t flags = WaitReady(s);
    EXPECT_NE(flags & kPollWritable, 0u);
    EXPECT_EQ(CheckConnect(s, flags), 1);
    const char hello[] = "hello from the socket test";
    EXPECT_EQ(Send(s, hello, sizeof hello - 1), static_cast<ssize_t>(sizeof hello - 1));
    CloseSocket(&s);
    // The recorder ends once it has written all it received to the file.
    ASSERT_TRUE(peer.WaitForExit(30000)) << peer.Output();
    EXPECT_EQ(Tarvolin::Test::ReadFile(peer.Folder().Path("received.txt")), hello);

    // Nothing listens here.
    const Tarvolin::Test::RefusingPort closed;
    SocketAddress nowhere = Loopback(closed.Port());
    Socket refused = kNoSocket;
    if (!Connect(&nowhere, &refused, -1, -1, false) && refused != kNoSocket) {
        const std::uint32_t ready = WaitReady(refused);
        errno = 0;
        EXPECT_EQ(CheckConnect(refused, ready), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
        CloseSocket(&refused);
    } else {
        EXPECT_EQ(refused, kNoSocket);
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    // A blocking connect to it fails at once and leaves no socket.
    Socket blocking = kNoSocket;
    EXPECT_FALSE(Connect(&nowhere, &blocking, -1, -1, true));
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(blocking, kNoSocket);
}

// Listen, a socat client connects and sends a file, Accept takes it
// (non-blocking like its listener) and Receive reads what it sent.
TEST(Sockets, ListenAndAcceptAPeer)
{
    Socket listener = kNoSocket;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && listener == kNoSocket; ++attempt) {
        port = Tarvolin::Test::FreeLoopbackPort();
        Listen(port, &listener, true, 10, 0, 0, htonl(INADDR_LOOPBACK));
    }
    ASSERT_NE(listener, kNoSocket);
    EXPECT_TRUE(IsNonBlocking(listener));

    // Nothing to accept yet.
    Socket none = 123;
    EXPECT_FALSE(Accept(listener, &none, nullptr));
    EXPECT_EQ(none, kNoSocket);

    Tarvolin::Test::TempFolder folder("tarvolin-socket-");
    const std::string payload(100000, 'p');
    ASSERT_TRUE(Tarvolin::Test::WriteFile(folder.Path("payload"), payload));
    Tarvolin::Test::BackgroundProgram client;
    ASSERT_TRUE(client.Start({"socat", "-u", "OPEN:" + folder.Path("payload"),
                              "TCP:127.0.0.1:" + std::to_string(port)},
                             folder.Path("client.txt")));
    EXPECT_NE(WaitReady(listener) & kPollReadable, 0u);
    Socket accepted = kNoSocket;
    SocketAddress peer;
    std::memset(&peer, 0, sizeof peer);
    ASSERT_TRUE(Accept(listener, &accepted, &peer));
    EXPECT_EQ(peer.sin_family, AF_INET);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_TRUE(IsNonBlocking(accepted));
    EXPECT_NE(fcntl(accepted, F_GETFD) & FD_CLOEXEC, 0);

    std::string received;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buffer[16384];
    while (std::chrono::steady_clock::now() < end) {
        const ssize_t n = Receive(accepted, buffer, sizeof buffer);
        if (n > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else {
            ASSERT_EQ(TranslateError(kOperationReceive), kErrorWouldBlock) << std::strerror(errno);
            WaitReady(accepted, 100);
        }
    }
    EXPECT_EQ(received, payload);
    CloseSocket(&accepted);
    CloseSocket(&listener);
    client.WaitForExit(3000);

    // A port that is taken cannot be listened on again.
    Socket first = kNoSocket, second = kNoSocket;
    ASSERT_TRUE(Listen(port, &first, true, 10, -1, -1, htonl(INADDR_LOOPBACK)));
    EXPECT_FALSE(Listen(port, &second, false, 10, -1, -1, htonl(INADDR_LOOPBACK)));
    EXPECT_EQ(second, kNoSocket);
    CloseSocket(&first);
}

// Writing to a peer that has gone fails with EPIPE or ECONNRESET, and the
// process (whose SIGPIPE is left at its default, which would end it) lives.
TEST(Sockets, SendToAClosedPeerFailsWithoutSignal)
{
    struct sigaction previous;
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &fallback, &previous);

    Tarvolin::Test::SocatServer peer;
    const std::string empty = peer.Folder().Path("empty.txt");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(empty, std::string()));
    ASSERT_TRUE(peer.StartReply(empty, ",linger=0")) << peer.Output();
    SocketAddress address = Loopback(peer.Port());
    Socket s = kNoSocket;
    ASSERT_TRUE(Connect(&address, &s, -1, -1, true));
    // socat answers with nothing and closes; the peer is then gone.
    char byte;
    EXPECT_LE(Receive(s, &byte, 1), 0);
    peer.WaitForExit(3000);
    // The first send may still be taken; the peer's reset then ends the
    // next one (waited for, bounded).
    int error = 0;
    const std::string chunk(65536, 'x');
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (error == 0 && std::chrono::steady_clock::now() < end) {
        if (Send(s, chunk.data(), chunk.size()) < 0) {
            error = errno;
        } else {
            pollfd reset{s, POLLERR | POLLHUP, 0};
            poll(&reset, 1, 100);
        }
    }
    EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << std::strerror(error);
    CloseSocket(&s);
    sigaction(SIGPIPE, &previous, nullptr);
}

// PollSockets and Select over a table of sockets in known states.
TEST(Sockets, PollAndSelectFromATable)
{
    // A listener with a waiting connection, an idle listener, a connected
    // pair with data waiting on one side.
    Socket busyListener = kNoSocket, idleListener = kNoSocket;
    std::uint16_t busyPort = 0;
    for (int attempt = 0; attempt < 5 && busyListener == kNoSocket; ++attempt) {
        busyPort = Tarvolin::Test::FreeLoopbackPort();
        Listen(busyPort, &busyListener, true, 10, -1, -1, htonl(INADDR_LOOPBACK));
    }
    for (int attempt = 0; attempt < 5 && idleListener == kNoSocket; ++attempt)
        Listen(Tarvolin::Test::FreeLoopbackPort(), &idleListener, true, 10, -1, -1, htonl(INADDR_LOOPBACK));
    ASSERT_NE(busyListener, kNoSocket);
    ASSERT_NE(idleListener, kNoSocket);
    SocketAddress address = Loopback(busyPort);
    Socket client = kNoSocket;
    ASSERT_TRUE(Connect(&address, &client, -1, -1, true));
    EXPECT_NE(WaitReady(busyListener) & kPollReadable, 0u);
    Socket server = kNoSocket;
    ASSERT_TRUE(Accept(busyListener, &server, nullptr));
    Socket pending = kNoSocket;
    ASSERT_TRUE(Connect(&address, &pending, -1, -1, true));
    ASSERT_EQ(Send(server, "x", 1), 1);
    // Both events the table needs have arrived: the byte at the client and
    // the second connection at the listener.
    ASSERT_NE(WaitReady(client) & kPollReadable, 0u);
    ASSERT_NE(WaitReady(busyListener) & kPollReadable, 0u);

    {
        const Socket table[] = {busyListener, idleListener, client, server};
        const std::uint32_t expected[] = {kPollReadable, 0, kPollReadable | kPollWritable, kPollWritable};
        std::uint32_t flags[4] = {9, 9, 9, 9};
        std::int32_t count = 4;
        EXPECT_TRUE(PollSockets(table, flags, &count, 0));
        EXPECT_EQ(count, 3);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(flags[i], expected[i]) << i;

        // Nothing ready: waits about the time-out.
        const Socket quiet[] = {idleListener};
        std::uint32_t quietFlags[1] = {7};
        std::int32_t quietCount = 1;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(PollSockets(quiet, quietFlags, &quietCount, 100000));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
        EXPECT_EQ(quietCount, 0);
        EXPECT_EQ(quietFlags[0], 0u);

        // A descriptor that is not open fails the whole poll, as select would.
        const Socket broken[] = {client, 1000000};
        std::uint32_t brokenFlags[2] = {7, 7};
        std::int32_t brokenCount = 2;
        EXPECT_FALSE(PollSockets(broken, brokenFlags, &brokenCount, 0));
        EXPECT_EQ(brokenCount, 0);
        EXPECT_EQ(brokenFlags[0], 0u);
    }
    {
        // Only the connected sockets are writable; a listener never is.
        Socket writeList[] = {idleListener, client, busyListener, server, kNoSocket};
        Socket readList[] = {idleListener, client, server, busyListener, kNoSocket};
        EXPECT_TRUE(Select(readList, writeList, 0));
        const std::vector<Socket> writable(writeList, std::find(writeList, writeList + 5, kNoSocket));
        const std::vector<Socket> readable(readList, std::find(readList, readList + 5, kNoSocket));
        EXPECT_EQ(writable, (std::vector<Socket>{client, server}));
        EXPECT_EQ(readable, (std::vector<Socket>{client, busyListener}));

        Socket onlyWrite[] = {idleListener, server, kNoSocket};
        EXPECT_TRUE(Select(nullptr, onlyWrite, 0));
        EXPECT_EQ(onlyWrite[0], server);
        EXPECT_EQ(onlyWrite[1], kNoSocket);

        Socket nothing[] = {idleListener, kNoSocket};
        EXPECT_FALSE(Select(nothing, nullptr, 1000));
        EXPECT_EQ(nothing[0], kNoSocket);
    }
    for (Socket* s : {&busyListener, &idleListener, &client, &server, &pending})
        CloseSocket(s);
}

// ---- name resolution --------------------------------------------------------

std::vector<std::string> s_resolverAnswer;
std::string s_resolverAsked;

std::int32_t TestResolver(const char* name, in_addr* addresses, std::int32_t room)
{
    s_resolverAsked = name;
    std::int32_t count = 0;
    for (const std::string& text : s_resolverAnswer) {
        if (count == room)
            break;
        inet_pton(AF_INET, text.c_str(), &addresses[count++]);
    }
    return count;
}

std::string Text(const SocketAddress& address)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

class Resolution : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_resolverAnswer = {"10.0.0.5", "10.0.0.1", "10.0.0.4", "10.0.0.2", "10.0.0.3"};
        SetResolver(&TestResolver);
    }
    void TearDown() override { SetResolver(nullptr); }
};

// All addresses come back in an order of the module's own generator: every
// one of them comes first sometimes, every record is zeroed but for the
// address, and the C library's generator is untouched.
TEST_F(Resolution, ShufflesWithoutTouchingTheCLibraryGenerator)
{
    std::srand(1234);
    const int before = std::rand();
    std::srand(1234);
    std::set<std::string> firsts;
    for (int i = 0; i < 200; ++i) {
        SocketAddress addresses[8];
        std::memset(addresses, 0x5a, sizeof addresses);
        std::int32_t count = 8;
        ASSERT_TRUE(ResolveHost("five.example", addresses, &count));
        ASSERT_EQ(count, 5);
        std::set<std::string> seen;
        for (int k = 0; k < count; ++k) {
            seen.insert(Text(addresses[k]));
            EXPECT_EQ(addresses[k].sin_family, 0);
            EXPECT_EQ(addresses[k].sin_port, 0);
        }
        EXPECT_EQ(seen.size(), 5u);
        firsts.insert(Text(addresses[0]));
    }
    EXPECT_EQ(firsts.size(), 5u);
    EXPECT_EQ(std::rand(), before);
    EXPECT_EQ(s_resolverAsked, "five.example");
}

TEST_F(Resolution, RoomLimitsTheAnswer)
{
    SocketAddress addresses[2];
    std::int32_t count = 2;
    ASSERT_TRUE(ResolveHost("five.example", addresses, &count));
    EXPECT_EQ(count, 2);
    EXPECT_NE(Text(addresses[0]), Text(addresses[1]));

    s_resolverAnswer.clear();
    count = 2;
    EXPECT_FALSE(ResolveHost("none.example", addresses, &count));
    EXPECT_EQ(count, 0);
}

// No name: this host's own name is resolved.
TEST_F(Resolution, NoNameMeansThisHost)
{
    char own[256] = {};
    ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
    SocketAddress address = Loopback(4242);
    address.sin_family = 77;
    s_resolverAnswer = {"192.0.2.7"};
    ASSERT_TRUE(ResolveAddress(nullptr, &address));
    EXPECT_EQ(s_resolverAsked, own);
    EXPECT_EQ(Text(address), "192.0.2.7");
    EXPECT_EQ(address.sin_family, 77);
    EXPECT_EQ(ntohs(address.sin_port), 4242);
}

// The system's resolver (from the hosts file; no name server is asked).
TEST(ResolutionBySystem, LocalhostResolves)
{
    SocketAddress address = Loopback(1);
    address.sin_addr.s_addr = 0;
    ASSERT_TRUE(ResolveAddress("localhost", &address));
    EXPECT_EQ(ntohl(address.sin_addr.s_addr) >> 24, 127u);
}

} // namespace
