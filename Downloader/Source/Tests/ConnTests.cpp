// The connection layer and the socket API against real sockets on the
// loopback: socat echo peers and canned replies, listeners of the layer
// itself, a port where nothing listens.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Source/Glue/Conn-test/Conn.h"
#include "Downloader/Source/Glue/Conn-test/SocketApi.h"
#include "Downloader/Source/SessionConfig.h"
#include "Downloader/Source/Tests/ConnTestSupport.h"
#include "System/Time.h"
#include "System/Using.h"
#include "TestSupport/TestServers.h"

namespace {

using namespace Tarvolin::Downloader;
using namespace Tarvolin::Downloader::TestHelp;
using Tarvolin::Test::FreeLoopbackPort;
using Tarvolin::Test::SocatServer;
using Tarvolin::Test::TempFolder;
using Tarvolin::Test::WriteFile;
using Clock = std::chrono::steady_clock;

// Checks the layer from outside: a row opens connections, a ConnRecorder notes the events the
// layer's own thread delivers, and the row waits with a time limit before it compares events,
// states, counters and bytes. The behaviour rows are plain functions in a table that one
// parameterized test runs, and after each run no record reference may be left over. Rows declare
// LayerScope before their recorders, so a recorder goes first and a closed event sent during the
// shutdown finds no owner to reach. DirectConnects makes a connect start at once; without it
// connects pass through the queue. Counters, history and buffer sizes outlive a scope, so rows
// compare differences or put values back.
long MillisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// A plain blocking connect from outside the layer: 0 when connected, else
// errno.
int RawConnect(std::uint16_t port, int* socketOut = nullptr)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // errno is taken in the same expression as the connect, because the close below could change
    // it.
    const int result = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    // The descriptor passes to the caller only when the connect succeeded and the caller asked for
    // it; otherwise it is closed here, so a bare RawConnect(port) serves as a probe that leaves
    // nothing open.
    if (result == 0 && socketOut != nullptr)
        *socketOut = s;
    else
        close(s);
    return result;
}

// ---- the table ------------------------------------------------------------------------

TEST(ConnTable, SlotsGenerationsAndGrowth)
{
    // The exact handles expected below need a table that starts empty with this scope. One extra
    // allocation anywhere above them would shift the slot numbers.
    LayerScope layer;
    ASSERT_TRUE(layer.started);
    EXPECT_EQ(AcquireConn(0), nullptr);
    EXPECT_EQ(Internal::TableSize(), 0u) << "the table is made by the first allocation";

    std::vector<ConnHandle> handles;
    // A handle is the generation in the upper 16 bits and the slot in the lower 16. Slot 0 is not
    // handed out, so a table of 64 holds 63 connections: the last one is 1 << 16 | 63, or 0x1003F.
    for (int i = 1; i <= 63; ++i)
        handles.push_back(Internal::NewConn());
    EXPECT_EQ(Internal::TableSize(), 64u);
    EXPECT_EQ(handles.front(), 0x10001u) << "slot 1, generation 1";
    EXPECT_EQ(handles.back(), 0x1003Fu) << "the 63rd allocation takes slot 63";

    // Hold a reference while the table grows: the record stays where it is.
    ConnRecord* held = AcquireConn(handles[5]);
    ASSERT_NE(held, nullptr);
    const ConnHandle grown = Internal::NewConn();
    EXPECT_EQ(grown, 0x10040u) << "the 64th allocation doubles the table and takes slot 64";
    EXPECT_EQ(Internal::TableSize(), 128u);
    // With the 64 slots already taken this needs slots up to 2064. That is past 2048, so the table
    // doubles from 128 five times and ends at 4096.
    for (int i = 0; i < 2000; ++i)
        handles.push_back(Internal::NewConn());
    EXPECT_EQ(Internal::TableSize(), 4096u);
    EXPECT_EQ(AcquireConn(handles[5]), held) << "records never move when the table grows";
    // Two releases, because the comparison above acquired the same record a second time. The
    // record may still be read after them, since its connection has not been freed.
    ReleaseConn(held);
    ReleaseConn(held);
    EXPECT_EQ(held->handle, handles[5]);
    // Each successful acquire needs its release, even in a check like this one; a single one left
    // out would show in the global count after the loop.
    for (ConnHandle handle : handles) {
        ConnRecord* record = AcquireConn(handle);
        ASSERT_NE(record, nullptr) << std::hex << handle;
        EXPECT_EQ(record->handle, handle);
        EXPECT_EQ(record->state.load(), k_connStateAllocated);
        EXPECT_EQ(record->socket.load(), -1);
        ReleaseConn(record);
    }
    EXPECT_EQ(Internal::GlobalReferences(), 0);

    // Invalid forms: slot 0, out of range, the wrong generation.
    EXPECT_EQ(AcquireConn(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(AcquireConn(0x10000u), nullptr);
    // In a table of 4096 slots the last index is 4095, so this names the first slot past the end.
    EXPECT_EQ(AcquireConn(0x10000u | 4096u), nullptr);
    // Slot 1 is in use but at generation 1, so a handle that claims generation 2 must be refused
    // although the slot itself is valid.
    EXPECT_EQ(AcquireConn(0x20001u), nullptr);

    // A freed slot handed out again: the old handle is refused everywhere.
    const ConnHandle first = handles.front();
    EXPECT_TRUE(FreeConn(first));
    // The second free must fail and change nothing. If it went through, an old handle could free
    // the connection that took the slot later.
    EXPECT_FALSE(FreeConn(first));
    EXPECT_EQ(AcquireConn(first), nullptr);
    EXPECT_EQ(ConnPendingSendBytes(first), -1);
    EXPECT_TRUE(IsConnClosed(first));
    ConnHandle again = 0;
    // Slots are given out in turn, so slot 1 does not come back at once: the unused ones from 2065
    // to 4095 go first, which takes 2031 allocations. The bound of 5000 only keeps a failure from
    // looping for ever.
    for (int i = 0; i < 5000 && (again & 0xFFFFu) != 1; ++i)
        again = Internal::NewConn();
    ASSERT_EQ(again & 0xFFFFu, 1u);
    EXPECT_EQ(again, 0x20001u) << "the slot comes back with the next generation";
    EXPECT_EQ(AcquireConn(first), nullptr);
    // A state of -1 means that the handle no longer names a connection. The rows below use it to
    // see that a slot was freed.
    EXPECT_EQ(Internal::StateOf(first), -1);
    EXPECT_EQ(Internal::StateOf(again), k_connStateAllocated);
    // 0 stands for a live handle with nothing waiting and -1 for a stale one, so a caller can tell
    // the two apart.
    EXPECT_EQ(ConnPendingSendBytes(again), 0) << "not established";
    ConnSend(first, "x", 1);
    EXPECT_EQ(ConnPendingSendBytes(again), 0) << "a stale handle reaches nothing";
}

// ---- the socket API's pure parts ---------------------------------------------------------

TEST(SocketApi, AddressesAndNames)
{
    SocketAddress address;
    // Filled with a pattern first, so that the zero check on sin_zero proves the function clears
    // the padding itself.
    std::memset(&address, 0xAB, sizeof address);
    // The address goes in already in network order but the port in host order; the function swaps
    // the port, and AddressOfSocketAddress swaps it back.
    MakeSocketAddress(htonl(0xC0A80102u), 6881, &address);
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(address.sin_port, htons(6881));
    for (unsigned char byte : address.sin_zero)
        EXPECT_EQ(byte, 0);
    std::uint16_t port = 0;
    EXPECT_EQ(AddressOfSocketAddress(&address, &port), htonl(0xC0A80102u));
    EXPECT_EQ(port, 6881);
    EXPECT_EQ(AddressOfSocketAddress(&address, nullptr), htonl(0xC0A80102u));

    char text[32];
    EXPECT_STREQ(FormatSocketAddress(&address, text, sizeof text), "192.168.1.2:6881");
    char small[8];
    // Eight bytes leave room for seven characters and the terminator, so the text is cut to
    // "192.168" instead of running past the buffer.
    EXPECT_STREQ(FormatSocketAddress(&address, small, sizeof small), "192.168");
    MakeSocketAddress(htonl(0xFFFFFFFFu), 65535, &address);
    // The longest text possible: 21 characters and the terminator, so a buffer of 22 bytes is
    // enough for any address.
    EXPECT_STREQ(FormatSocketAddress(&address, text, sizeof text), "255.255.255.255:65535");

    EXPECT_EQ(ResolveHostAddress("localhost"), htonl(INADDR_LOOPBACK));
    // The .invalid domain is reserved and never resolves. Failure gives 0, the same as an empty
    // name.
    EXPECT_EQ(ResolveHostAddress("nowhere.invalid"), 0u);
    EXPECT_EQ(ResolveHostAddress(""), 0u);
    EXPECT_TRUE(IsConnClosed(0));
    ConnAddressPair pair;
    // A marker byte shows whether the output was written: for handle 0 the pair must be left as
    // the caller had it.
    std::memset(&pair, 0x5A, sizeof pair);
    GetConnAddresses(0, &pair);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&pair)[0], 0x5A);

    // Before the layer runs nothing opens.
    EXPECT_FALSE(ConnIsRunning());
    // With the layer stopped each of these calls refuses by returning 0, so a caller needs no
    // separate check beforehand. The test relies on earlier tests having stopped the layer.
    EXPECT_EQ(ConnectTo(htonl(INADDR_LOOPBACK), 80, nullptr, 0, nullptr, 0), 0u);
    EXPECT_EQ(ListenOn(FreeLoopbackPort(), nullptr, 1, true), 0);
    ConnSnapshot snapshot;
    EXPECT_EQ(ConnGetSnapshot(&snapshot), 0);
}

// Needs no running layer: owner values, the history and the gone marks work without its thread.
// The history addresses used here appear in no other test, because entries last beyond a single
// test.
TEST(ConnLayer, OwnerValuesHistoryAndGoneOwners)
{
    const std::uint32_t a = ConnNewOwnerValue();
    const std::uint32_t b = ConnNewOwnerValue();
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);

    const std::uint32_t now = Tarvolin::Time::GetMilliseconds();
    ConnRecordHistory("10.1.2.3", 6881, k_connHistoryFailed, now - 1000);
    std::int32_t code = 0;
    std::uint32_t time = 0;
    ASSERT_TRUE(ConnLookupHistory("10.1.2.3", 6881, &code, &time));
    EXPECT_EQ(code, k_connHistoryFailed);
    EXPECT_EQ(time, now - 1000);
    EXPECT_FALSE(ConnLookupHistory("10.1.2.3", 6882, &code, &time)) << "the port is part of the key";
    ConnRecordHistory("10.1.2.3", 6881, k_connHistoryConnected, now);
    ASSERT_TRUE(ConnLookupHistory("10.1.2.3", 6881, &code, &time));
    EXPECT_EQ(code, k_connHistoryConnected) << "a later entry replaces the earlier";

    // Entries older than the longest window a caller reads are gone.
    for (int i = 0; i < 50; ++i)
        ConnRecordHistory(("10.9.0." + std::to_string(i)).c_str(), 1, k_connHistoryFailed,
                          now - k_connHistoryKeepMs - 1000);
    // The size is read after the 50 old entries were recorded, so the difference below comes from
    // the lookup alone.
    const std::size_t before = Internal::HistorySize();
    EXPECT_FALSE(ConnLookupHistory("10.9.0.7", 1, &code, &time));
    // Looking up an expired entry both misses and removes it, and it removes just that one: the
    // size falls by exactly 1.
    EXPECT_EQ(Internal::HistorySize(), before - 1);

    EXPECT_FALSE(ConnIsOwnerGone(a));
    ConnMarkOwnerGone(a);
    // Marking the same owner twice must be harmless, and it must not spill over to another owner.
    ConnMarkOwnerGone(a);
    EXPECT_TRUE(ConnIsOwnerGone(a));
    EXPECT_FALSE(ConnIsOwnerGone(b));
}

// ---- the layer's behaviour, one row a case ---------------------------------------------------

struct LayerCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits or underscores, as googletest demands.
    const char* name;
    std::function<void()> run;
};

// googletest finds this by argument lookup and prints the row's name with a failure; without it
// the message would show the raw bytes of the struct.
void PrintTo(const LayerCase& layerCase, std::ostream* out)
{
    *out << layerCase.name;
}

// The connect is accepted and gives a valid handle; the refusal arrives later as a failed event.
// The row then checks that this one event is the whole story and that the history and the counters
// agree.
void RefusedPort()
{
    LayerScope layer;
    ConnRecorder owner;
    const ReservedPort reserved;
    const std::uint16_t port = reserved.Port();
    ConnHandle handle;
    {
        // The allowance matters only while ConnectTo decides between starting and queueing, so it
        // is given back at once and the outcome is awaited without it.
        DirectConnects direct;
        handle = ConnectTo(Loopback(), port, ConnRecorder::Callback(), owner.Owner(), "hi", 2);
    }
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(owner.WaitFor(handle, k_connEventFailed));
    // Once the closing sweep took it past closed, no event can come any more.
    EXPECT_TRUE(WaitUntil([&] { return Internal::StateOf(handle) == k_connStateReleasing ||
                                       Internal::StateOf(handle) == -1; }, 5000));
    EXPECT_EQ(owner.EventsOf(handle), std::vector<std::int32_t>{k_connEventFailed})
        << "a failed connect gets no closed event";
    std::int32_t code = 0;
    std::uint32_t time = 0;
    ASSERT_TRUE(ConnLookupHistory("127.0.0.1", port, &code, &time));
    EXPECT_EQ(code, k_connHistoryFailed);
    EXPECT_TRUE(IsConnClosed(handle));
    ConnSnapshot snapshot;
    ASSERT_EQ(ConnGetSnapshot(&snapshot), 1);
    // At least 1 rather than exactly 1, because failures from earlier tests in the same process
    // are counted too.
    EXPECT_GE(snapshot.connectsFailed, 1u);
    EXPECT_EQ(Internal::ConnectsInProgress(), 0);
}

// No DirectConnects here, so the three connects go through the queue and its spacing can be
// measured.
void QueuedConnectsAreSpaced()
{
    SocatServer echo;
    ASSERT_TRUE(echo.StartEcho());
    LayerScope layer;
    ConnRecorder owner;
    const auto start = Clock::now();
    std::vector<ConnHandle> handles;
    for (int i = 0; i < 3; ++i)
        handles.push_back(ConnectTo(Loopback(), echo.Port(), ConnRecorder::Callback(), owner.Owner(), nullptr, 0));
    // Read straight after the calls, while the third connect still has its waiting time ahead of
    // it.
    EXPECT_EQ(Internal::StateOf(handles[2]), k_connStateQueued);
    for (ConnHandle handle : handles)
        ASSERT_TRUE(owner.WaitFor(handle, k_connEventConnected, 5000));
    // Uses the time the recorder noted inside the callback, not the time the waiting loop above
    // noticed the event, which may be later by a polling step.
    auto connectedAt = [&](ConnHandle handle) {
        for (const RecordedEvent& event : owner.Events())
            if (event.handle == handle && event.event == k_connEventConnected)
                return event.when;
        return Clock::time_point{};
    };
    // Only lower bounds from the moment they were queued: a busy machine may
    // delay any start, never hasten one (the time between two connected
    // events could shrink when the first one's event is late).
    EXPECT_GE(MillisecondsBetween(start, connectedAt(handles[1])), 200) << "the second waits one spacing";
    // With one start per 250 ms the second connect begins about 250 ms and the third about 500 ms
    // after the first. Both bounds lie 50 ms below that, as slack.
    EXPECT_GE(MillisecondsBetween(start, connectedAt(handles[2])), 450) << "one queued start per 250 ms";
    EXPECT_LT(connectedAt(handles[0]), connectedAt(handles[1]));
    EXPECT_LT(connectedAt(handles[1]), connectedAt(handles[2]));
    ConnSnapshot snapshot;
    ASSERT_EQ(ConnGetSnapshot(&snapshot), 1);
    EXPECT_EQ(snapshot.establishedOutgoing, 3u);
    EXPECT_EQ(snapshot.pendingConnects, 0u);
}

// Runs the same exchange over both ways a connect can start. Bytes given with the open, bytes sent
// before the connect completes and bytes sent afterwards must reach the peer as one ordered
// stream.
void DataBeforeConnectArrivesInOrder(bool queued)
{
    SocatServer echo;
    ASSERT_TRUE(echo.StartEcho());
    LayerScope layer;
    ConnRecorder owner;
    ConnHandle handle;
    {
        // A pointer, so that the allowance exists only in the direct run. In the queued run it
        // must stay untouched, or the connect would start at once.
        std::unique_ptr<DirectConnects> direct;
        if (!queued)
            direct = std::make_unique<DirectConnects>();
        handle = ConnectTo(Loopback(), echo.Port(), ConnRecorder::Callback(), owner.Owner(), "one,", 4);
    }
    if (queued) {
        EXPECT_EQ(Internal::StateOf(handle), k_connStateQueued);
    }
    SendConn(handle, "two,", 4);
    // An empty send between two real ones must neither add a byte nor disturb the order.
    SendConn(handle, "", 0);
    SendConn(handle, "three", 5);
    if (queued) {
        EXPECT_EQ(ConnPendingSendBytes(handle), 0) << "only established connections count";
    }
    EXPECT_TRUE(owner.WaitForReceived(handle, "one,two,three"));
    EXPECT_EQ(owner.EventsOf(handle).front(), k_connEventConnected);
    // Once established, sends go out directly and come back in order too.
    for (int i = 0; i < 20; ++i)
        SendConn(handle, "0123456789", 10);
    std::string expected = "one,two,three";
    for (int i = 0; i < 20; ++i)
        expected += "0123456789";
    // The recorder keeps everything since the start, so the text compared is the first 13 bytes
    // followed by the 200 new ones, however the echo was split.
    EXPECT_TRUE(owner.WaitForReceived(handle, expected));
    // The whole echo is back, so nothing can still be waiting to go out.
    EXPECT_EQ(ConnPendingSendBytes(handle), 0);
    // Handle 0 reports 0 here, unlike a freed handle, which reports -1.
    EXPECT_EQ(ConnPendingSendBytes(0), 0);
    CloseConn(handle);
    EXPECT_TRUE(owner.WaitFor(handle, k_connEventClosed));
}

// The owner takes 3 of the 5 bytes of "hello", and the layer must keep "lo". That rest comes again
// only together with new bytes, so the second event carries "loworld" and the bytes taken add up
// to "helloworld".
void PartialConsumptionIsDeliveredAgain()
{
    SocatServer echo;
    ASSERT_TRUE(echo.StartEcho());
    LayerScope layer;
    DirectConnects direct;
    ConnRecorder owner;
    int calls = 0;
    // The recorder writes this result back through the callback's length, which is how the layer
    // learns how much was taken.
    owner.take = [&](ConnHandle, const std::string& data) -> std::uint32_t {
        return ++calls == 1 ? 3 : static_cast<std::uint32_t>(data.size());
    };
    const ConnHandle handle = ConnectTo(Loopback(), echo.Port(), ConnRecorder::Callback(), owner.Owner(), "hello", 5);
    ASSERT_TRUE(WaitUntil([&] { return owner.Received(handle).size() >= 3; }, 5000));
    // Nothing new arrives: the kept bytes stay kept, no event comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto dataEvents = [&] {
        std::vector<RecordedEvent> events;
        for (const RecordedEvent& event : owner.Events())
            if (event.event == k_connEventData)
                events.push_back(event);
        return events;
    };
    // Still one event after the pause: bytes left behind do not make the layer call the owner
    // again and again.
    ASSERT_EQ(dataEvents().size(), 1u);
    EXPECT_EQ(dataEvents()[0].data, "hello");
    SendConn(handle, "world", 5);
    ASSERT_TRUE(owner.WaitForReceived(handle, "helloworld"));
    EXPECT_EQ(dataEvents()[1].data.substr(0, 2), "lo") << "the rest comes first, then the new bytes";
    EXPECT_EQ(dataEvents()[1].data, "loworld");
}

void ListenerPauseAndResume()
{
    LayerScope layer;
    ConnRecorder owner;
    const std::uint16_t port = ListenOnFreePort(ConnRecorder::Callback(), owner.Owner());
    ASSERT_NE(port, 0);
    // The layer's counters run for the whole process.
    ConnSnapshot start;
    ASSERT_EQ(ConnGetSnapshot(&start), 1);
    ConnRecorder other;
    EXPECT_EQ(ListenOn(port, ConnRecorder::Callback(), other.Owner(), true), 0) << "the port has its listener";
    EXPECT_EQ(SetListenerEnabled(port, true, true), 1) << "already listening";

    int client = -1;
    ASSERT_EQ(RawConnect(port, &client), 0);
    ASSERT_TRUE(WaitUntil([&] { return !owner.Handles().empty(); }, 30000));
    // Nobody returns the handle of an accepted connection to the test, so it is picked up from the
    // first event the listener's owner received.
    const ConnHandle accepted = owner.Handles().front();
    ASSERT_TRUE(owner.WaitFor(accepted, k_connEventConnected));
    ConnAddressPair pair{};
    GetConnAddresses(accepted, &pair);
    EXPECT_EQ(ntohs(pair.local.sin_port), port);
    EXPECT_EQ(pair.remote.sin_addr.s_addr, Loopback());
    char dotted[32];
    FormatSocketAddress(&pair.remote, dotted, sizeof dotted);
    std::int32_t code = 0;
    std::uint32_t time = 0;
    // An accepted peer enters the history under its own address and port, not under the listener's
    // port.
    EXPECT_TRUE(ConnLookupHistory("127.0.0.1", ntohs(pair.remote.sin_port), &code, &time));
    EXPECT_EQ(code, k_connHistoryAccepted);
    ASSERT_EQ(write(client, "ping", 4), 4);
    EXPECT_TRUE(owner.WaitForReceived(accepted, "ping"));
    SendConn(accepted, "pong", 4);
    char reply[4];
    // MSG_WAITALL waits for all four bytes, so a reply that arrives in pieces does not fail the
    // check.
    EXPECT_EQ(recv(client, reply, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(reply, 4), "pong");
    close(client);
    EXPECT_TRUE(owner.WaitFor(accepted, k_connEventClosed));
    EXPECT_TRUE(IsConnClosed(accepted));
    ConnAddressPair untouched;
    std::memset(&untouched, 0x77, sizeof untouched);
    GetConnAddresses(accepted, &untouched);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&untouched)[3], 0x77) << "no socket: the output is left alone";

    // The call returns 1 whenever the listener ends up in the wanted state, also when it was there
    // before, so only the connects below show whether the socket is really gone.
    EXPECT_EQ(SetListenerEnabled(port, false, true), 1);
    EXPECT_EQ(RawConnect(port), ECONNREFUSED) << "pausing closes the socket";
    EXPECT_EQ(SetListenerEnabled(port, false, true), 1) << "already paused";
    EXPECT_EQ(SetListenerEnabled(port, true, true), 1);
    ASSERT_EQ(RawConnect(port, &client), 0) << "resuming opens a new socket on the port";
    // The listener keeps its callback and owner through the pause: the new connection reaches the
    // same recorder as a second handle.
    ASSERT_TRUE(WaitUntil([&] { return owner.Handles().size() == 2; }, 30000));
    EXPECT_TRUE(owner.WaitFor(owner.Handles()[1], k_connEventConnected));
    close(client);
    ConnSnapshot snapshot;
    ASSERT_EQ(ConnGetSnapshot(&snapshot), 1);
    EXPECT_EQ(snapshot.listeners, 1u);
    // The first snapshot was taken after the listener was made, so that opening is not in the
    // difference. Neither is the call that found it already listening.
    EXPECT_EQ(snapshot.listenersOpened - start.listenersOpened, 1u) << "the resumed one";
    // The two connects that succeeded; the one refused during the pause never reached the layer.
    EXPECT_EQ(snapshot.accepted - start.accepted, 2u);
    EXPECT_EQ(SetListenerEnabled(FreeLoopbackPort(), true, true), 1)
        << "a port without a listener gets one (with no owner)";
}

void QueuedConnectionClosedByItsOwner()
{
    SocatServer echo;
    ASSERT_TRUE(echo.StartEcho());
    LayerScope layer;
    ConnRecorder owner;
    // This connect comes first so that the spacing holds the next one in the queue long enough to
    // be closed there.
    const ConnHandle first = ConnectTo(Loopback(), echo.Port(), ConnRecorder::Callback(), owner.Owner(), nullptr, 0);
    const ConnHandle second = ConnectTo(Loopback(), echo.Port(), ConnRecorder::Callback(), owner.Owner(), nullptr, 0);
    ASSERT_EQ(Internal::StateOf(second), k_connStateQueued);
    CloseConn(second);
    ASSERT_TRUE(owner.WaitFor(second, k_connEventClosed));
    EXPECT_EQ(owner.EventsOf(second), std::vector<std::int32_t>{k_connEventClosed})
        << "queued, closed: no socket, one closed event";
    EXPECT_TRUE(owner.WaitFor(first, k_connEventConnected));
    EXPECT_TRUE(WaitUntil([&] { return Internal::StateOf(second) == k_connStateReleasing ||
                                       Internal::StateOf(second) == -1; }, 5000));
    // Compared again once the sweep has moved the connection on, because a second event could have
    // come after the first comparison.
    EXPECT_EQ(owner.EventsOf(second), std::vector<std::int32_t>{k_connEventClosed});
}

// A gone owner's connection lives on as usual, connecting, sending and closing, but its callback
// is not called. With no events to wait for, the row follows the connection through its state.
void GoneOwnerHearsNothing()
{
    SocatServer echo;
    ASSERT_TRUE(echo.StartEcho());
    LayerScope layer;
    // The usual release delay of 5000 ms is as long as the wait below, so the row shortens it;
    // LayerScope puts it back.
    Internal::SetReleaseDelay(100);
    DirectConnects direct;
    ConnRecorder owner;
    ConnMarkOwnerGone(owner.Owner());
    const ConnHandle handle = ConnectTo(Loopback(), echo.Port(), ConnRecorder::Callback(), owner.Owner(), "abc", 3);
    ASSERT_TRUE(WaitUntil([&] { return Internal::StateOf(handle) == k_connStateEstablished; }, 30000));
    SendConn(handle, "def", 3);
    // Gives the echo time to come back, so that there is data the layer has to keep from the
    // owner.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    CloseConn(handle);
    EXPECT_TRUE(WaitUntil([&] { return Internal::StateOf(handle) == -1; }, 5000))
        << "it closes and its slot is freed as any other";
    EXPECT_TRUE(owner.Events().empty());
}

void PeerClosesAfterReply()
{
    TempFolder folder;
    ASSERT_TRUE(WriteFile(folder.Path("reply"), std::string("bye")));
    SocatServer server;
    ASSERT_TRUE(server.StartReply(folder.Path("reply")));
    LayerScope layer;
    Internal::SetReleaseDelay(200);
    DirectConnects direct;
    ConnRecorder owner;
    const ConnHandle handle = ConnectTo(Loopback(), server.Port(), ConnRecorder::Callback(), owner.Owner(), nullptr, 0);
    ASSERT_TRUE(owner.WaitFor(handle, k_connEventClosed));
    EXPECT_EQ(owner.Received(handle), "bye");
    // Only the first and the last event are fixed. The three bytes may arrive in one data event or
    // in several.
    const std::vector<std::int32_t> events = owner.EventsOf(handle);
    EXPECT_EQ(events.front(), k_connEventConnected);
    EXPECT_EQ(events.back(), k_connEventClosed);
    EXPECT_TRUE(IsConnClosed(handle));
    // The slot is released once the delay has passed, and the handle with it.
    EXPECT_TRUE(WaitUntil([&] { return Internal::StateOf(handle) == -1; }, 3000));
    EXPECT_EQ(AcquireConn(handle), nullptr);
    EXPECT_EQ(ConnPendingSendBytes(handle), -1);
    ConnSnapshot snapshot;
    ASSERT_EQ(ConnGetSnapshot(&snapshot), 1);
    EXPECT_EQ(snapshot.closingEntries, 0u);
    // With the only connection released there is nothing to describe, so the text is null and not
    // an empty string.
    EXPECT_EQ(snapshot.text, nullptr);
}

// The owner takes nothing of a 3 MiB reply, so what the layer keeps grows with every read until
// the limit stops it. The connection must still end with a closed event.
void KeptBytesAreCapped()
{
    TempFolder folder;
    std::vector<std::uint8_t> big(3u << 20);
    Tarvolin::Test::FillIncompressible(big.data(), big.size());
    ASSERT_TRUE(WriteFile(folder.Path("big"), big));
    SocatServer server;
    ASSERT_TRUE(server.StartReply(folder.Path("big")));
    LayerScope layer;
    DirectConnects direct;
    ConnRecorder owner;
    owner.take = [](ConnHandle, const std::string&) -> std::uint32_t { return 0; };
    // Every delivery starts again with all the kept bytes, so recording them in full would copy
    // megabytes each time. The full size is still noted in length.
    owner.keepBytes = 1000;
    const ConnHandle handle = ConnectTo(Loopback(), server.Port(), ConnRecorder::Callback(), owner.Owner(), nullptr, 0);
    ASSERT_TRUE(owner.WaitFor(handle, k_connEventClosed, 20000));
    std::size_t largest = 0;
    for (const RecordedEvent& event : owner.Events())
        largest = std::max<std::size_t>(largest, event.length);
    EXPECT_GT(largest, static_cast<std::size_t>(k_connMaximumKeptBytes));
    // A delivery may exceed the limit by what one cycle reads, but by no more.
    EXPECT_LE(largest, static_cast<std::size_t>(k_connMaximumKeptBytes) + k_connReceivePerCycle);
    // Event 0 is the connect and event 1 the first delivery, which must begin with the start of
    // the file.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(big.data()), 1000),
              owner.Events()[1].data.substr(0, 1000));
}

void SendErrorOnOwnerThread()
{
    SocatServer server;
    TempFolder folder;
    ASSERT_TRUE(WriteFile(folder.Path("empty"), std::string()));
    // Closes at once with a reset, so that the next sends fail.
    ASSERT_TRUE(server.StartReply(folder.Path("empty"), ",linger=0"));
    LayerScope layer;
    DirectConnects direct;
    ConnRecorder owner;
    const ConnHandle handle = ConnectTo(Loopback(), server.Port(), ConnRecorder::Callback(), owner.Owner(), nullptr, 0);
    ASSERT_TRUE(owner.WaitFor(handle, k_connEventConnected));
    std::vector<char> chunk(65536, 'x');
    const auto end = Clock::now() + std::chrono::seconds(5);
    // When the reset arrives is not known, so 64 KiB go out every 2 ms until the closed event
    // shows up. The deadline only ends the loop; the check after it decides.
    while (!owner.Has(handle, k_connEventClosed) && Clock::now() < end) {
        SendConn(handle, chunk.data(), static_cast<std::uint32_t>(chunk.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(owner.Has(handle, k_connEventClosed));
    EXPECT_TRUE(IsConnClosed(handle));
    EXPECT_LE(ConnPendingSendBytes(0), 0) << "nothing stays queued for a broken connection";
}

void BufferSizesCross()
{
    SocatServer echo;
    ASSERT_TRUE(echo.StartEcho());
    // Sizes the session's profile step chose before the layer ran apply
    // once it starts (background: 3072 and 3072)...
    CSessionConfig config;
    std::int32_t threshold = 0;
    // Runs before LayerScope on purpose: it proves that sizes chosen while the layer is down are
    // remembered and used at its start.
    ASSERT_TRUE(ApplyEngineProfile(config, k_modeBackground, {}, &threshold));
    LayerScope layer;
    DirectConnects direct;
    ConnRecorder owner;
    auto size = [](ConnHandle handle, int option) {
        int value = 0;
        socklen_t length = sizeof value;
        getsockopt(Internal::SocketOf(handle), SOL_SOCKET, option, &value, &length);
        return value;
    };
    ConnHandle handle = ConnectTo(Loopback(), echo.Port(), ConnRecorder::Callback(), owner.Owner(), nullptr, 0);
    // A queued connection has no socket yet. DirectConnects makes ConnectTo create it before it
    // returns, so its options can be read at once.
    ASSERT_NE(Internal::SocketOf(handle), -1);
    // Linux reports twice the size that was set, to account for its own bookkeeping: 3072 reads
    // back as 6144.
    EXPECT_EQ(size(handle, SO_RCVBUF), 2 * 3072);
    EXPECT_EQ(size(handle, SO_SNDBUF), 2 * 3072);
    // ...and later ones come straight to the layer. The normal profile
    // leaves the buffers to the kernel: no smaller than a fresh socket's,
    // and free to grow with the connection (small fixed buffers would cap
    // its window).
    ASSERT_TRUE(ApplyEngineProfile(config, k_modeNormal, {}, &threshold));
    handle = ConnectTo(Loopback(), echo.Port(), ConnRecorder::Callback(), owner.Owner(), nullptr, 0);
    ASSERT_NE(Internal::SocketOf(handle), -1);
    const int fresh = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fresh, 0);
    int freshReceive = 0, freshSend = 0;
    socklen_t length = sizeof freshReceive;
    getsockopt(fresh, SOL_SOCKET, SO_RCVBUF, &freshReceive, &length);
    length = sizeof freshSend;
    getsockopt(fresh, SOL_SOCKET, SO_SNDBUF, &freshSend, &length);
    close(fresh);
    // Makes sure the comparison below means something: the kernel's default must be above the
    // 16384 that a fixed 8192 would read back as.
    EXPECT_GT(freshReceive, 2 * 8192);
    EXPECT_GE(size(handle, SO_RCVBUF), freshReceive);
    EXPECT_GE(size(handle, SO_SNDBUF), freshSend);
    // Sizes given cross: the send size is the receive buffer.
    ConnSetBufferSizes(4096, 65536);
    const std::uint16_t port = ListenOnFreePort(ConnRecorder::Callback(), owner.Owner());
    ASSERT_NE(port, 0);
    ConnSnapshot snapshot;
    ASSERT_EQ(ConnGetSnapshot(&snapshot), 1);
    handle = ConnectTo(Loopback(), echo.Port(), ConnRecorder::Callback(), owner.Owner(), nullptr, 0);
    // The first size given shows up as the receive buffer, 4096 read back as 8192, and the second
    // as the send buffer, 65536 read back as 131072.
    EXPECT_EQ(size(handle, SO_RCVBUF), 2 * 4096);
    EXPECT_EQ(size(handle, SO_SNDBUF), 2 * 65536);
    // The sizes outlast the layer's scope, so they go back to the kernel's choice for the tests
    // that follow.
    ConnSetBufferSizes(k_kernelSocketBufferSize, k_kernelSocketBufferSize);
}

// Both ends belong to the layer. The server side answers from inside its callback, on the I/O
// thread, so the row also shows that sending from there does not lock up.
void ConnectionToOwnListener()
{
    LayerScope layer;
    DirectConnects direct;
    ConnRecorder server;
    ConnRecorder client;
    std::atomic<ConnHandle> accepted{0};
    server.onEvent = [&accepted](const RecordedEvent& event) {
        if (event.event == k_connEventData) {
            // Stored before the reply is sent, so it is certain to be set once the client has seen
            // the echo.
            accepted.store(event.handle);
            SendConn(event.handle, event.data.data(), static_cast<std::uint32_t>(event.data.size()));
        }
    };
    const std::uint16_t port = ListenOnFreePort(ConnRecorder::Callback(), server.Owner());
    ASSERT_NE(port, 0);
    const ConnHandle handle = ConnectTo(Loopback(), port, ConnRecorder::Callback(), client.Owner(), "round trip", 10);
    EXPECT_TRUE(client.WaitForReceived(handle, "round trip"));
    // Both ends send small messages at once (a request held back until the
    // peer acknowledges the data before it would cost a round trip each).
    const auto noDelay = [](ConnHandle h) {
        int value = 0;
        socklen_t length = sizeof value;
        return getsockopt(Internal::SocketOf(h), IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
    };
    EXPECT_TRUE(noDelay(handle)) << "the connection we opened";
    ASSERT_NE(accepted.load(), 0u);
    EXPECT_TRUE(noDelay(accepted.load())) << "the connection we accepted";
    ConnSnapshot snapshot;
    ASSERT_EQ(ConnGetSnapshot(&snapshot), 1);
    EXPECT_EQ(snapshot.establishedOutgoing, 1u);
    EXPECT_EQ(snapshot.establishedIncoming, 1u);
    EXPECT_EQ(snapshot.listeners, 1u);
    ASSERT_NE(snapshot.text, nullptr);
    const std::string text = snapshot.text;
    const std::string listenerLine = "[L:6] 0.0.0.0:" + std::to_string(port) + "\n";
    EXPECT_EQ(text.rfind(listenerLine, 0), 0u) << text << " (listeners come first)";
    ConnAddressPair pair{};
    GetConnAddresses(handle, &pair);
    // The kernel chose the local port, so the expected line can only be built after asking the
    // connection for its addresses.
    const std::string outgoingLine = "[c:5] " + std::to_string(ntohs(pair.local.sin_port)) + " -> 127.0.0.1:" +
                                     std::to_string(port) + "\n";
    EXPECT_NE(text.find(outgoingLine), std::string::npos) << text;
    const std::uint32_t serial = snapshot.serial;
    ASSERT_EQ(ConnGetSnapshot(&snapshot), 1);
    // The serial goes up by one with each snapshot that describes connections; one with nothing to
    // describe leaves it as it is.
    EXPECT_EQ(snapshot.serial, serial + 1);
}

// A peer that has much waiting for us: the socket is read until it would
// block, so one data event brings all that waits, not one small read, but
// never more than one cycle's share (so that other connections get their
// turn). The peer fills both sockets' buffers while our owner holds the
// first data event, so that plenty waits when it returns.
void ReadsUntilItWouldBlockWithinACycle()
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    // The bind asked for port 0, so the kernel's choice has to be read back before anyone can
    // connect to it.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::atomic<bool> holding{false};
    std::atomic<bool> full{false};
    std::atomic<std::size_t> written{0};
    std::thread peer([&] {
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0)
            return;
        // Without O_NONBLOCK a full buffer would block the send, and the thread could never report
        // that both buffers are full.
        fcntl(connection, F_SETFL, fcntl(connection, F_GETFL) | O_NONBLOCK);
        std::vector<char> chunk(65536, 'z');
        const auto end = Clock::now() + std::chrono::seconds(10);
        // Until neither buffer takes more while our side holds its first
        // data event.
        while (Clock::now() < end) {
            // Read before the send, not after it. If the hold began between a failed send and a
            // later read, buffers that our side had just been draining would be taken for full.
            const bool wasHolding = holding.load();
            const ssize_t sent = send(connection, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                written += static_cast<std::size_t>(sent);
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            if (wasHolding)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Set on every way out of the loop, also after an error or the deadline, because the I/O
        // thread is waiting for it inside the owner's callback.
        full = true;
        close(connection);
    });
    LayerScope layer;
    DirectConnects direct;
    ConnRecorder owner;
    owner.keepBytes = 0;
    bool held = false;
    owner.onEvent = [&](const RecordedEvent& event) {
        if (event.event == k_connEventData && !held) {
            held = true;
            holding = true;
            // Blocks the I/O thread itself, so nothing is read while the peer fills the buffers.
            // The limit of 10 s lets the row fail instead of hanging.
            WaitUntil([&] { return full.load(); }, 10000);
        }
    };
    const ConnHandle handle =
        ConnectTo(Loopback(), ntohs(address.sin_port), ConnRecorder::Callback(), owner.Owner(), nullptr, 0);
    // Only noted here and asserted after the join: a failed ASSERT returns at once, and destroying
    // a thread that was not joined ends the whole program.
    const bool closed = owner.WaitFor(handle, k_connEventClosed, 20000);
    peer.join();
    close(listener);
    ASSERT_TRUE(closed);
    std::size_t total = 0, largest = 0, events = 0;
    for (const RecordedEvent& event : owner.Events()) {
        if (event.event != k_connEventData)
            continue;
        ++events;
        total += event.length;
        // The first event is left out because it was read before the buffers were full, so its
        // size says nothing about reading until the socket would block.
        if (events > 1)
            largest = std::max<std::size_t>(largest, event.length);
    }
    // The peer counted only what the kernel accepted, so equal sums mean that no byte was lost or
    // delivered twice.
    EXPECT_EQ(total, written.load());
    EXPECT_GT(written.load(), 65536u) << "the peer could not fill the buffers";
    EXPECT_GT(largest, 65536u) << events << " data events for " << total << " bytes";
    EXPECT_LE(largest, static_cast<std::size_t>(k_connReceivePerCycle));
}

// An established connection with nothing to do does not keep the I/O
// thread busy: it is always writable, yet the thread waits in poll until
// something is due (a few cycles a second) instead of cycling.
void IdleConnectionsLetTheThreadWait()
{
    SocatServer echo;
    ASSERT_TRUE(echo.StartEcho());
    LayerScope layer;
    DirectConnects direct;
    ConnRecorder owner;
    const ConnHandle handle = ConnectTo(Loopback(), echo.Port(), ConnRecorder::Callback(), owner.Owner(), "x", 1);
    ASSERT_TRUE(owner.WaitForReceived(handle, "x"));
    // The waits have grown to their longest after a few idle cycles.
    const std::uint64_t settled = Internal::IoCycles() + 20;
    // Twenty cycles are let pass first, so that the short waits just after the echo do not count
    // in the measurement.
    ASSERT_TRUE(WaitUntil([&] { return Internal::IoCycles() >= settled; }, 10000));
    const std::uint64_t before = Internal::IoCycles();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint64_t cycles = Internal::IoCycles() - before;
    // The real time is measured, since a sleep may overrun on a busy machine. For exactly 500 ms
    // the limit is 50 cycles.
    const long elapsed = MillisecondsBetween(start, Clock::now());
    // At most one cycle per 10 ms even when a wait ends early; idle, about
    // one per 100 ms.
    EXPECT_LE(cycles, static_cast<std::uint64_t>(elapsed / 10)) << cycles << " cycles in " << elapsed << " ms";
    // And it still answers at once.
    SendConn(handle, "y", 1);
    EXPECT_TRUE(owner.WaitForReceived(handle, "xy"));
}

// A function listed here becomes a test of its own. The row for data sent before the connect
// stands twice, once for each way of starting.
const LayerCase k_layerCases[] = {
    {"RefusedPort", RefusedPort},
    {"QueuedConnectsAreSpaced", QueuedConnectsAreSpaced},
    {"DataBeforeQueuedConnect", [] { DataBeforeConnectArrivesInOrder(true); }},
    {"DataBeforeDirectConnect", [] { DataBeforeConnectArrivesInOrder(false); }},
    {"PartialConsumption", PartialConsumptionIsDeliveredAgain},
    {"ListenerPauseAndResume", ListenerPauseAndResume},
    {"QueuedConnectionClosed", QueuedConnectionClosedByItsOwner},
    {"GoneOwner", GoneOwnerHearsNothing},
    {"PeerClosesAfterReply", PeerClosesAfterReply},
    {"KeptBytesCapped", KeptBytesAreCapped},
    {"SendErrorOnOwnerThread", SendErrorOnOwnerThread},
    {"BufferSizesCross", BufferSizesCross},
    {"OwnListener", ConnectionToOwnListener},
    {"ReadsUntilItWouldBlock", ReadsUntilItWouldBlockWithinACycle},
    {"IdleThreadWaits", IdleConnectionsLetTheThreadWait},
};

class ConnLayerCases : public testing::TestWithParam<LayerCase> {};

TEST_P(ConnLayerCases, OnLoopback)
{
    if (!Tarvolin::Test::HaveProgram("socat"))
        GTEST_SKIP() << "socat is not installed";
    // When this returns, the row's scope has already stopped the layer, so the count below also
    // covers references dropped during the shutdown. A failed ASSERT inside a row leaves only the
    // row, and the count is still checked.
    GetParam().run();
    EXPECT_EQ(Internal::GlobalReferences(), 0);
}

// The rows' names replace the running numbers googletest would give, so a single row can be chosen
// with a filter.
INSTANTIATE_TEST_SUITE_P(Table, ConnLayerCases, testing::ValuesIn(k_layerCases),
                         [](const testing::TestParamInfo<LayerCase>& info) { return std::string(info.param.name); });

TEST(ConnLayer, SnapshotWithoutConnections)
{
    LayerScope layer;
    ConnSnapshot snapshot;
    EXPECT_EQ(ConnGetSnapshot(&snapshot), 0) << "no table yet";
    // The first allocation makes the table and the free empties it again: a snapshot now succeeds
    // but has no connection to describe.
    ASSERT_TRUE(FreeConn(Internal::NewConn()));
    ASSERT_EQ(ConnGetSnapshot(&snapshot), 1);
    EXPECT_EQ(snapshot.text, nullptr);
    const std::uint32_t serial = snapshot.serial;
    ASSERT_EQ(ConnGetSnapshot(&snapshot), 1);
    EXPECT_EQ(snapshot.serial, serial) << "nothing described, the serial stays";
    EXPECT_EQ(snapshot.zero, 0u);
    EXPECT_EQ(snapshot.activeEntries, 0u);
}

TEST(ConnLayer, RegisteredModule)
{
    Tarvolin::Using::Entry* entry = Tarvolin::Using::Find(k_connModule);
    ASSERT_NE(entry, nullptr);
    EXPECT_GE(entry->uses, 1);
    EXPECT_EQ(entry->dependencyCount, 3);
    std::vector<std::string> used;
    // The dependencies form a list linked by index, not by pointer, which ends at k_noLink. The
    // names must come out in the order compared below.
    for (std::uint16_t link = entry->dependencies; link != Tarvolin::Using::k_noLink;) {
        const Tarvolin::Using::DependencyLink* dependency = Tarvolin::Using::GetRegistry().LinkAt(link);
        used.push_back(Tarvolin::Using::GetRegistry().EntryAt(dependency->index)->name);
        link = dependency->next;
    }
    EXPECT_EQ(used, (std::vector<std::string>{"Tarvolin::Memory", "Tarvolin::File", "Tarvolin::Debug"}));
    // The module's last use ends the layer through its shutdown.
    ASSERT_EQ(ConnStartup(), 1);
    EXPECT_TRUE(ConnIsRunning());
    // Only the release that brings the count to 0 runs the shutdown, and how many uses are held at
    // this point is not fixed, so the loop drops them until none is left.
    while (entry->uses > 0)
        Tarvolin::Using::Release(k_connModule);
    EXPECT_FALSE(ConnIsRunning());
    EXPECT_FALSE(Tarvolin::Using::UsingRegistry::IsRunning(entry));
}

TEST(ConnLayer, StartAndStopAgain)
{
    {
        LayerScope layer;
        EXPECT_EQ(ConnStartup(), 1) << "already started";
        EXPECT_NE(Internal::NewConn(), 0u);
    }
    EXPECT_FALSE(ConnIsRunning());
    // A stopped layer hands out no slots and makes no table; 0 is the value no valid handle has.
    EXPECT_EQ(Internal::NewConn(), 0u);
    // Stopping a layer that is already stopped counts as success, just as starting it twice does.
    EXPECT_EQ(ConnShutdown(), 1);
    LayerScope again;
    EXPECT_TRUE(again.started);
    EXPECT_EQ(Internal::TableSize(), 0u) << "the table went with the stop";
    EXPECT_NE(Internal::NewConn(), 0u);
}

} // namespace
