// Connects to a silent address: inside a network namespace of its own, made
// by the test (unshare), an nftables rule drops every SYN to 10.77.0.1, so a
// connect there never completes and never fails by itself. The test program
// runs itself again inside the namespace for the cases below; where
// namespaces or nftables are not available the test is skipped.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
using Tarvolin::Test::RunProgram;
using Clock = std::chrono::steady_clock;

constexpr const char* k_childVariable = "TARVOLIN_CONN_NETNS_CHILD";
constexpr const char* k_silentAddress = "10.77.0.1";
// How long a test waits for what a deadline or a close of the layer's own
// ends: room for a loaded machine, still far below the two minutes after
// which the system gives a connect without an answer up.
constexpr int k_deadlineWaitMs = 30000;

bool InsideNamespace()
{
    const char* value = std::getenv(k_childVariable);
    return value != nullptr && std::string(value) == "1";
}

std::uint32_t Silent()
{
    return inet_addr(k_silentAddress);
}

long Milliseconds(Clock::time_point from)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count());
}

TEST(ConnSilentAddress, InNetworkNamespace)
{
    if (InsideNamespace())
        GTEST_SKIP() << "this is the inner run";
    for (const char* program : {"unshare", "ip", "nft", "socat"})
        if (!Tarvolin::Test::HaveProgram(program) && access((std::string("/usr/sbin/") + program).c_str(), X_OK) != 0)
            GTEST_SKIP() << program << " is not installed";
    const auto probe = RunProgram({"unshare", "-rn", "nft", "list", "ruleset"}, {.input = "", .withStandardError = true});
    if (probe.exitCode != 0)
        GTEST_SKIP() << "no network namespace with nftables here: " << probe.output;
    const std::string self = Tarvolin::Test::SelfExecutable();
    ASSERT_FALSE(self.empty());
    const auto run = RunProgram({"unshare", "-rn", "env", std::string(k_childVariable) + "=1", self,
                                 "--gtest_filter=ConnInsideNamespace.*"},
                                {.input = "", .withStandardError = true});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

// Runs a program of the namespace's set-up; its output on failure.
void RunSetup(const std::vector<std::string>& arguments)
{
    const auto run = RunProgram(arguments, {.input = "", .withStandardError = true});
    ASSERT_EQ(run.exitCode, 0) << arguments[0] << ": " << run.output;
}

TEST(ConnInsideNamespace, SilentAddress)
{
    if (!InsideNamespace())
        GTEST_SKIP() << "runs inside the namespace that ConnSilentAddress makes";
    RunSetup({"ip", "link", "set", "lo", "up"});
    RunSetup({"ip", "addr", "add", std::string(k_silentAddress) + "/32", "dev", "lo"});
    RunSetup({"nft", "add", "table", "ip", "silent"});
    RunSetup({"nft", "add", "chain", "ip", "silent", "input", "{ type filter hook input priority 0; policy accept; }"});
    RunSetup({"nft", "add", "rule", "ip", "silent", "input", "ip", "daddr", k_silentAddress, "tcp", "flags", "syn", "drop"});

    Tarvolin::Test::SocatServer echo;
    ASSERT_TRUE(echo.StartEcho());
    LayerScope layer;
    ASSERT_TRUE(layer.started);
    ConnRecorder owner;

    // A lone connect with a time-out: no socket ever becomes ready, and the
    // deadline still ends it.
    {
        ConnSetConnectTimeout(300);
        DirectConnects direct;
        const auto start = Clock::now();
        const ConnHandle handle = ConnectTo(Silent(), 6881, ConnRecorder::Callback(), owner.Owner(), nullptr, 0);
        ConnSetConnectTimeout(0);
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(Internal::StateOf(handle), k_connStateConnecting);
        // Ended by the deadline (not sooner), long before the system would
        // give the connect up (the wait's bound).
        ASSERT_TRUE(owner.WaitFor(handle, k_connEventFailed, k_deadlineWaitMs));
        const long elapsed = Milliseconds(start);
        EXPECT_GE(elapsed, 290);
        std::int32_t code = 0;
        std::uint32_t time = 0;
        ASSERT_TRUE(ConnLookupHistory(k_silentAddress, 6881, &code, &time));
        EXPECT_EQ(code, k_connHistoryFailed);
        EXPECT_EQ(Internal::ConnectsInProgress(), 0);
    }

    // Without a time-out it keeps trying; its owner may end it.
    {
        DirectConnects direct;
        const ConnHandle handle = ConnectTo(Silent(), 6882, ConnRecorder::Callback(), owner.Owner(), "early", 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        EXPECT_EQ(Internal::StateOf(handle), k_connStateConnecting);
        EXPECT_TRUE(owner.EventsOf(handle).empty());
        EXPECT_EQ(Internal::ConnectsInProgress(), 1);
        CloseConn(handle);
        ASSERT_TRUE(owner.WaitFor(handle, k_connEventClosed, k_deadlineWaitMs));
        EXPECT_EQ(owner.EventsOf(handle), std::vector<std::int32_t>{k_connEventClosed});
        EXPECT_EQ(Internal::ConnectsInProgress(), 0) << "a connect given up no longer counts as in progress";
    }

    // Forty connects in progress hold back a queued one; it starts once one
    // of them ends.
    {
        std::vector<ConnHandle> silent;
        {
            DirectConnects direct;
            for (int i = 0; i < 40; ++i)
                silent.push_back(ConnectTo(Silent(), static_cast<std::uint16_t>(7000 + i), ConnRecorder::Callback(),
                                           owner.Owner(), nullptr, 0));
        }
        EXPECT_EQ(Internal::ConnectsInProgress(), 40);
        const ConnHandle queued =
            ConnectTo(htonl(INADDR_LOOPBACK), echo.Port(), ConnRecorder::Callback(), owner.Owner(), "queued", 6);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        EXPECT_EQ(Internal::StateOf(queued), k_connStateQueued) << "40 connects in progress";
        ConnSnapshot snapshot;
        ASSERT_EQ(ConnGetSnapshot(&snapshot), 1);
        EXPECT_EQ(snapshot.pendingConnects, 41u);
        // It starts once the closed one no longer counts, long before any
        // of the others would end (the wait's bound).
        CloseConn(silent.front());
        ASSERT_TRUE(owner.WaitFor(queued, k_connEventConnected, k_deadlineWaitMs));
        EXPECT_TRUE(owner.WaitForReceived(queued, "queued"));
        for (ConnHandle handle : silent)
            CloseConn(handle);
        EXPECT_TRUE(WaitUntil([] { return Internal::ConnectsInProgress() == 0; }, k_deadlineWaitMs));
    }

    // Several time-outs at once all fire.
    {
        ConnSetConnectTimeout(250);
        DirectConnects direct;
        std::vector<ConnHandle> handles;
        for (int i = 0; i < 5; ++i)
            handles.push_back(ConnectTo(Silent(), static_cast<std::uint16_t>(8000 + i), ConnRecorder::Callback(),
                                        owner.Owner(), nullptr, 0));
        ConnSetConnectTimeout(0);
        for (ConnHandle handle : handles)
            EXPECT_TRUE(owner.WaitFor(handle, k_connEventFailed, k_deadlineWaitMs));
    }
}

} // namespace
