// Stress: sixteen threads open, send on and close 5000 connections to socat
// echo peers while callbacks on the I/O thread open further connections;
// slots are released soon after their close, so they are handed out again
// many times while the table grows past 1024 slots. Every connection must
// get back exactly what was sent on it (a stale handle that reached a new
// connection would add bytes to it), and no record may be touched after it
// is freed (AddressSanitizer).
//
// Growth and reuse hold by construction, not by the machine's speed (the
// closing sweep gives one closed event per sweep, so how many slots come
// back during the run depends on how fast it goes). A holder takes 1100
// slots while the first third of the connections run, which grows the table
// past 1024 while the threads hold references. Before the rest are opened,
// it gives half of them back, so that the table cannot grow, takes slots
// until one comes with a later generation (the round robin has passed the
// table's end: no never-used slot is left) and then gives back all it holds.
// Until every one of those is taken again the table cannot grow, so each of
// the next allocations reuses a slot.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Source/Glue/Conn-test/Conn.h"
#include "Downloader/Source/Glue/Conn-test/SocketApi.h"
#include "Downloader/Source/Tests/ConnTestSupport.h"
#include "TestSupport/TestServers.h"

namespace {

using namespace Tarvolin::Downloader;
using namespace Tarvolin::Downloader::TestHelp;
using Clock = std::chrono::steady_clock;

constexpr int k_threads = 16;
constexpr int k_connections = 5000;
constexpr int k_inFlightPerThread = 4;
constexpr int k_childEvery = 8;
// Slots the holder takes during the first third of the run.
constexpr int k_heldSlots = 1100;
// Connections opened before the holder gives its slots back.
constexpr int k_beforeReuse = k_connections / 3;

struct Connection {
    bool child = false;
    int thread = -1;  // the opening thread, which waits for it
    ConnHandle handle = 0;
    std::string expected;
    std::string received;
    int connected = 0;
    int closed = 0;
    int failed = 0;
    int eventsAfterClose = 0;
};

struct Stress {
    std::mutex lock;
    std::condition_variable changed[k_threads];  // one for each opening thread
    std::map<std::uint32_t, std::unique_ptr<Connection>> byOwner;
    std::uint16_t ports[2] = {0, 0};
    std::atomic<int> children{0};
    std::atomic<int> callbackOpenFailures{0};
};

Stress* s_stress = nullptr;

std::string Payload(std::uint32_t owner, std::size_t filler)
{
    std::string text = "<" + std::to_string(owner) + ":";
    for (std::size_t i = 0; i < filler; ++i)
        text += static_cast<char>('a' + (owner + i) % 26);
    return text + ">";
}

std::uint8_t StressCallback(ConnHandle handle, const ConnAddressPair*, std::int32_t event, std::uint32_t owner,
                            const std::uint8_t* data, std::uint32_t* length);

// Opens a further connection from inside a callback.
void OpenChild(std::uint32_t parentOwner)
{
    Stress& s = *s_stress;
    const std::uint32_t owner = ConnNewOwnerValue();
    auto connection = std::make_unique<Connection>();
    connection->child = true;
    connection->expected = Payload(owner, 40 + owner % 50);
    const std::string payload = connection->expected;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.byOwner[owner] = std::move(connection);
    }
    const ConnHandle handle = ConnectTo(htonl(INADDR_LOOPBACK), s.ports[parentOwner % 2], &StressCallback, owner,
                                        payload.data(), static_cast<std::uint32_t>(payload.size()));
    if (handle == 0) {
        s.callbackOpenFailures.fetch_add(1);
        return;
    }
    std::lock_guard<std::mutex> hold(s.lock);
    s.byOwner[owner]->handle = handle;
    s.children.fetch_add(1);
}

std::uint8_t StressCallback(ConnHandle handle, const ConnAddressPair*, std::int32_t event, std::uint32_t owner,
                            const std::uint8_t* data, std::uint32_t* length)
{
    Stress& s = *s_stress;
    bool openChild = false;
    bool closeIt = false;
    int waiter = -1;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        const auto found = s.byOwner.find(owner);
        if (found == s.byOwner.end())
            return 0;
        Connection& c = *found->second;
        waiter = c.thread;
        if (c.handle == 0)
            c.handle = handle;
        if (c.closed != 0 || c.failed != 0)
            ++c.eventsAfterClose;
        switch (event) {
        case k_connEventConnected:
            ++c.connected;
            openChild = !c.child && owner % k_childEvery == 0;
            break;
        case k_connEventData:
            c.received.append(reinterpret_cast<const char*>(data), *length);
            closeIt = c.child && c.received.size() >= c.expected.size();
            break;
        case k_connEventClosed:
            ++c.closed;
            break;
        case k_connEventFailed:
            ++c.failed;
            break;
        default:
            break;
        }
    }
    if (waiter >= 0)
        s.changed[waiter].notify_one();
    if (openChild)
        OpenChild(owner);
    if (closeIt)
        CloseConn(handle);
    return 0;
}

TEST(ConnStress, ThreadsConnectionsAndGrowth)
{
    if (!Tarvolin::Test::HaveProgram("socat"))
        GTEST_SKIP() << "socat is not installed";
    Stress stress;
    s_stress = &stress;
    Tarvolin::Test::SocatServer echoA, echoB;
    ASSERT_TRUE(echoA.StartEcho(512));
    ASSERT_TRUE(echoB.StartEcho(512));
    stress.ports[0] = echoA.Port();
    stress.ports[1] = echoB.Port();
    LayerScope layer;
    ASSERT_TRUE(layer.started);
    Internal::SetReleaseDelay(20);
    DirectConnects direct;

    const auto start = Clock::now();
    std::atomic<int> opened{0};
    std::atomic<int> timedOut{0};
    std::atomic<int> openFailures{0};
    std::atomic<bool> reuseReady{false};
    std::atomic<int> barrierTimedOut{0};

    // The holder (see the top of the file).
    std::size_t tableWhileHeld = 0;
    bool holderReachedAReuse = false;
    int givenBackAtOnce = 0;
    std::thread holder([&] {
        std::vector<ConnHandle> held;
        for (int i = 0; i < k_heldSlots; ++i) {
            WaitUntil([&] { return opened.load() >= i * k_beforeReuse / k_heldSlots; }, 20000);
            held.push_back(Internal::NewConn());
        }
        WaitUntil([&] { return opened.load() >= k_beforeReuse; }, 20000);
        tableWhileHeld = Internal::TableSize();
        for (std::size_t i = 0; i < held.size(); i += 2)
            FreeConn(held[i]);
        for (int i = 0; i < 65536 && !holderReachedAReuse; ++i) {
            const ConnHandle handle = Internal::NewConn();
            held.push_back(handle);
            holderReachedAReuse = (handle >> 16) > 1;
        }
        for (const ConnHandle handle : held)
            givenBackAtOnce += FreeConn(handle) ? 1 : 0;
        reuseReady.store(true);
    });

    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1);
            std::vector<std::pair<std::uint32_t, ConnHandle>> inFlight;
            std::vector<std::pair<std::uint32_t, ConnHandle>> stale;
            for (;;) {
                while (static_cast<int>(inFlight.size()) < k_inFlightPerThread) {
                    const int index = opened.fetch_add(1);
                    if (index >= k_connections)
                        break;
                    if (index >= k_beforeReuse && !reuseReady.load() &&
                        !WaitUntil([&] { return reuseReady.load(); }, 20000))
                        barrierTimedOut.fetch_add(1);
                    const std::uint32_t owner = ConnNewOwnerValue();
                    auto connection = std::make_unique<Connection>();
                    connection->thread = t;
                    connection->expected = Payload(owner, random() % 300);
                    const std::string payload = connection->expected;
                    {
                        std::lock_guard<std::mutex> hold(stress.lock);
                        stress.byOwner[owner] = std::move(connection);
                    }
                    // Half goes with the open, the rest is sent before the
                    // connect completes.
                    const std::uint32_t half = static_cast<std::uint32_t>(payload.size() / 2);
                    const ConnHandle handle = ConnectTo(htonl(INADDR_LOOPBACK), stress.ports[owner % 2],
                                                        &StressCallback, owner, payload.data(), half);
                    if (handle == 0) {
                        openFailures.fetch_add(1);
                        continue;
                    }
                    SendConn(handle, payload.data() + half, static_cast<std::uint32_t>(payload.size()) - half);
                    inFlight.emplace_back(owner, handle);
                }
                if (inFlight.empty())
                    break;
                // Wait until one of ours has its echo (or has failed).
                std::vector<std::pair<std::uint32_t, ConnHandle>> done;
                {
                    std::unique_lock<std::mutex> hold(stress.lock);
                    const bool any = stress.changed[t].wait_for(hold, std::chrono::seconds(20), [&] {
                        for (const auto& [owner, handle] : inFlight) {
                            const Connection& c = *stress.byOwner[owner];
                            if (c.failed != 0 || c.closed != 0 || c.received.size() >= c.expected.size())
                                return true;
                        }
                        return false;
                    });
                    if (!any) {
                        timedOut.fetch_add(static_cast<int>(inFlight.size()));
                        done = inFlight;
                    } else {
                        for (const auto& entry : inFlight) {
                            const Connection& c = *stress.byOwner[entry.first];
                            if (c.failed != 0 || c.closed != 0 || c.received.size() >= c.expected.size())
                                done.push_back(entry);
                        }
                    }
                }
                for (const auto& entry : done) {
                    CloseConn(entry.second);
                    stale.push_back(entry);
                    for (auto it = inFlight.begin(); it != inFlight.end(); ++it)
                        if (it->first == entry.first) {
                            inFlight.erase(it);
                            break;
                        }
                }
                // Old handles keep being used: none may reach a connection
                // that now holds its slot.
                if (stale.size() > 8) {
                    const auto [oldOwner, old] = stale[random() % (stale.size() - 4)];
                    bool over;
                    {
                        std::lock_guard<std::mutex> hold(stress.lock);
                        over = stress.byOwner[oldOwner]->closed != 0;
                    }
                    // Only a handle whose connection is over: until then it
                    // still stands for its own connection.
                    if (over)
                        SendConn(old, "STALE", 5);
                    CloseConn(old);
                    ConnPendingSendBytes(old);
                    IsConnClosed(old);
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    holder.join();
    const long elapsed = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());

    // The children opened by callbacks finish on their own.
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> hold(stress.lock);
            for (const auto& [owner, c] : stress.byOwner)
                if (c->child && c->failed == 0 && c->received.size() < c->expected.size())
                    return false;
            return true;
        },
        20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    EXPECT_EQ(openFailures.load(), 0);
    EXPECT_EQ(timedOut.load(), 0);
    EXPECT_EQ(stress.callbackOpenFailures.load(), 0);
    EXPECT_EQ(barrierTimedOut.load(), 0);
    EXPECT_GT(tableWhileHeld, 1024u) << "the table grew while references were held";
    EXPECT_TRUE(holderReachedAReuse);
    EXPECT_GE(givenBackAtOnce, k_heldSlots / 2);
    EXPECT_EQ(Internal::GlobalReferences(), 0);
    std::map<std::uint32_t, int> slotUses;
    // A slot's first use has generation 1; each later one a higher one.
    int reuses = 0;
    {
        std::lock_guard<std::mutex> hold(stress.lock);
        EXPECT_EQ(stress.byOwner.size(), static_cast<std::size_t>(k_connections + stress.children.load()));
        EXPECT_GE(stress.children.load(), k_connections / k_childEvery / 2);
        int wrong = 0;
        for (const auto& [owner, c] : stress.byOwner) {
            ++slotUses[c->handle & 0xFFFFu];
            reuses += (c->handle >> 16) > 1 ? 1 : 0;
            if (c->failed != 0 || c->received != c->expected || c->connected != 1 || c->closed > 1 ||
                c->eventsAfterClose != 0) {
                if (++wrong <= 5)
                    ADD_FAILURE() << "owner " << owner << " handle " << std::hex << c->handle << std::dec
                                  << (c->child ? " (child)" : "") << ": connected " << c->connected << ", closed "
                                  << c->closed << ", failed " << c->failed << ", after close "
                                  << c->eventsAfterClose << ", sent '" << c->expected << "', got '" << c->received
                                  << "'";
            }
        }
        EXPECT_EQ(wrong, 0);
    }
    int reused = 0;
    for (const auto& [slot, uses] : slotUses)
        reused += uses > 1 ? 1 : 0;
    // Every connection opened after the holder gave its slots back reused a
    // slot, until all of those were taken again.
    EXPECT_GE(reuses, std::min(givenBackAtOnce, k_connections - k_beforeReuse))
        << "slots came back into use during the run";
    std::printf("stress: %d connections and %d from callbacks in %ld ms, table %u slots, %d slots reused "
                "(%d reuses; %d given back at once)\n",
                k_connections, stress.children.load(), elapsed, Internal::TableSize(), reused, reuses,
                givenBackAtOnce);
    NetShutdown();
    s_stress = nullptr;
}

} // namespace
