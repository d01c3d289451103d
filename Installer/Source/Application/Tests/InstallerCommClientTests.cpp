// The installer's comm client against a fake parent in Python (a loopback
// server each test starts): the hello and its answer, the bytes of progress,
// text and finished messages, the parent's quit and window requests carried
// out on the main thread, a parent that goes away, and one that never
// answers. A stand-in application object records quit and window toggles.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Application/InstallerCommClient.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Shared/CommChannel/Tests/FakeParentSupport.h"
#include "System/Net/MainThread.h"
#include "System/Net/Tests/NetTestSupport.h"

using CommTest::FakeParent;
using CommTest::WireHeader;
using CommTest::WireMessage;
using Clock = std::chrono::steady_clock;

namespace {

// Stands in for the application object: records the window toggles and the
// quits with the threads they came on, and makes real comm clients.
class StandInApplication : public InstallerApplication {
public:
    void ShowToggle() override { Record(&toggles); }
    void Terminate() override { Record(&terminations); }
    void ProgressSheetDisableStop() override {}
    InstallerCommClient* CreateCommClient(uint16_t port) override
    {
        return new InstallerCommChannelClient(port);
    }

    std::vector<std::thread::id> Threads()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_threads;
    }

    std::atomic<int> toggles{0};
    std::atomic<int> terminations{0};

private:
    void Record(std::atomic<int>* counter)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_threads.push_back(std::this_thread::get_id());
        }
        ++*counter;
    }

    std::mutex m_lock;
    std::vector<std::thread::id> m_threads;
};

constexpr const char* k_acceptHello =
    R"({"op": "handshake"}, {"op": "reply", "expect": 32769, "type": 28673, "param1": 0})";

class CommClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Tarvolin::Test::MainQueue::Instance().SetMainThread();
        Tarvolin::MainThread::SetBridge(&Tarvolin::Test::MainQueue::Bridge);
        m_previous = SetInstallerApplication(&m_application);
        ::InstallerEngine.ClearCancel();
    }
    void TearDown() override
    {
        ::InstallerEngine.DisconnectCommChannel();
        Tarvolin::Test::MainQueue::Instance().PumpFor(50);
        Tarvolin::MainThread::SetBridge(nullptr);
        SetInstallerApplication(m_previous);
        ::InstallerEngine.ClearCancel();
    }

    InstallerCommChannelClient* EngineClient()
    {
        return static_cast<InstallerCommChannelClient*>(::InstallerEngine.GetCommClient());
    }

    bool Pump(const std::function<bool()>& done, int timeoutMs = 5000)
    {
        return Tarvolin::Test::MainQueue::Instance().PumpUntil(done, timeoutMs);
    }

    StandInApplication m_application;
    InstallerApplication* m_previous = nullptr;
};

std::vector<std::uint8_t> Hello()
{
    WireHeader hello{1, 0x8001, 1001, static_cast<std::uint32_t>(getpid()), 1};
    return WireMessage(hello);
}

TEST_F(CommClientTest, TheHelloIntroducesTheInstallerAndTheParentsStatusDecides)
{
    for (const int status : {0, 1}) {
        SCOPED_TRACE(status);
        FakeParent parent;
        ASSERT_TRUE(parent.Start(R"([{"op": "handshake"},
            {"op": "reply", "expect": 32769, "type": 28673, "param1": )" + std::to_string(status) + "}]"));
        {
            InstallerCommChannelClient client(parent.Port());
            EXPECT_EQ(client.Connect(1001, &::InstallerEngine), status == 0) << parent.Log();
        }
        ASSERT_TRUE(parent.WaitForExit(10000));
        const std::vector<std::uint8_t> expected = CommTest::Concatenate({CommTest::WireHandshake(), Hello()});
        const std::vector<std::uint8_t> received = parent.Received();
        EXPECT_EQ(Tarvolin::Test::Hex(received.data(), received.size()),
                  Tarvolin::Test::Hex(expected.data(), expected.size()));
    }

    // An answer of another type is no acceptance either, and without a
    // parent there is nothing to connect to.
    FakeParent wrongType;
    ASSERT_TRUE(wrongType.Start(R"([{"op": "handshake"}, {"op": "reply", "type": 28674}])"));
    InstallerCommChannelClient refused(wrongType.Port());
    EXPECT_FALSE(refused.Connect(1001, &::InstallerEngine));
}

TEST_F(CommClientTest, ProgressTextAndFinishedMessagesHaveTheirLayout)
{
    FakeParent parent;
    ASSERT_TRUE(parent.Start(std::string("[") + k_acceptHello + R"(, {"op": "read", "count": 5},
        {"op": "reply", "expect": 32770, "type": 28673, "param1": 0},
        {"op": "reply", "expect": 32770, "type": 28673, "param1": 1}])"));
    {
        InstallerCommChannelClient client(parent.Port());
        ASSERT_TRUE(client.Connect(1001, &::InstallerEngine));
        EXPECT_TRUE(client.SendProgress(500000, 1000000));
        EXPECT_TRUE(client.SendText("abc", 0, 0));
        EXPECT_TRUE(client.SendText("Title||Disk full\n", 1, 1));
        EXPECT_TRUE(client.SendText("Title||Stopped\n", 3, 0));
        EXPECT_TRUE(client.SendText("", 0, 0));
        EXPECT_TRUE(client.SendFinished());   // status 0
        EXPECT_FALSE(client.SendFinished());  // status 1
    }
    ASSERT_TRUE(parent.WaitForExit(10000)) << parent.Log();

    using std::string;
    const std::vector<std::uint8_t> expected = CommTest::Concatenate({
        CommTest::WireHandshake(),
        Hello(),
        WireMessage(WireHeader{0, 0x8003, 500000, 1000000, 102}),
        WireMessage(WireHeader{0, 0x8004, 0, 0, 103}, string("abc", 4)),
        WireMessage(WireHeader{0, 0x8004, 1, 1, 104}, string("Title||Disk full\n", 18)),
        WireMessage(WireHeader{0, 0x8004, 3, 0, 105}, string("Title||Stopped\n", 16)),
        WireMessage(WireHeader{0, 0x8004, 0, 0, 106}, string(1, '\0')),  // only the zero
        WireMessage(WireHeader{1, 0x8002, 1, 0, 2}),
        WireMessage(WireHeader{1, 0x8002, 1, 0, 3}),
    });
    const std::vector<std::uint8_t> received = parent.Received();
    EXPECT_EQ(Tarvolin::Test::Hex(received.data(), received.size()),
              Tarvolin::Test::Hex(expected.data(), expected.size()));
}

TEST_F(CommClientTest, TheParentsQuitAndWindowRequestsRunOnTheMainThread)
{
    FakeParent parent;
    // Toggle, a type the installer does not know, quit; then the parent
    // reads what the installer still sends.
    ASSERT_TRUE(parent.Start(std::string("[") + k_acceptHello + R"(,
        {"op": "send", "type": 32773}, {"op": "send", "type": 39321}, {"op": "send", "type": 32770},
        {"op": "read", "count": 2}])"));
    ASSERT_TRUE(::InstallerEngine.ConnectCommChannel(true, parent.Port(), false)) << parent.Log();
    ASSERT_TRUE(parent.WaitForLog("sent type=0x8002", 5000));
    // Nothing runs on the receive thread itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m_application.toggles.load(), 0);
    EXPECT_EQ(m_application.terminations.load(), 0);

    ASSERT_TRUE(Pump([&] { return m_application.terminations.load() == 1; }));
    EXPECT_EQ(m_application.toggles.load(), 1);
    for (const std::thread::id thread : m_application.Threads())
        EXPECT_EQ(thread, std::this_thread::get_id());
    EXPECT_TRUE(::InstallerEngine.IsCanceled());  // quitting cancels the engine first

    // The unknown type left the connection open: the engine still reports,
    // and a message after the cancel goes as kind 3.
    ::InstallerEngine.ReportProgress(120000, 1000000);
    ShowMessageDialog({Result(Result::ERROR, "Out of space")}, "Installer", "OK", nullptr);
    ASSERT_TRUE(parent.WaitForLog("message type=0x8004", 5000)) << parent.Log();
    const std::string log = parent.Log();
    EXPECT_NE(log.find("message type=0x8003 flags=0 id=102 p1=120000 p2=1000000"), std::string::npos) << log;
    const std::string text = "Installer||Out of space\n";
    EXPECT_NE(log.find("message type=0x8004 flags=0 id=103 p1=3 p2=0 size=" + std::to_string(text.size() + 1) +
                       " payload=" + Tarvolin::Test::Hex(reinterpret_cast<const std::uint8_t*>(text.c_str()),
                                                         text.size() + 1)),
              std::string::npos)
        << log;

    // The handler itself: no context or another type is not handled.
    CommChannel::CommBuf header;
    header.type = 0x8005;
    EXPECT_EQ(InstallerCommChannelClient::HandleMessage(&header, nullptr), -1);
    header.type = 0x8003;
    EXPECT_EQ(InstallerCommChannelClient::HandleMessage(&header, &::InstallerEngine), -1);
}

TEST_F(CommClientTest, AParentThatClosesMakesTheNextProgressSendQuit)
{
    FakeParent parent;
    ASSERT_TRUE(parent.Start(std::string("[") + k_acceptHello + R"(, {"op": "close"}])"));
    ASSERT_TRUE(::InstallerEngine.ConnectCommChannel(true, parent.Port(), false));
    InstallerCommChannelClient* client = EngineClient();
    ASSERT_NE(client, nullptr);
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (client->IsConnected() && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(client->IsConnected());
    EXPECT_EQ(m_application.terminations.load(), 0);

    // A text that cannot go is only reported.
    EXPECT_FALSE(client->SendText("lost", 0, 0));
    Tarvolin::Test::MainQueue::Instance().PumpFor(100);
    EXPECT_EQ(m_application.terminations.load(), 0);

    EXPECT_FALSE(client->SendProgress(10000, 1000000));
    ASSERT_TRUE(Pump([&] { return m_application.terminations.load() == 1; }));
    EXPECT_TRUE(::InstallerEngine.IsCanceled());
}

TEST_F(CommClientTest, AParentThatNeverAnswersMakesSendFinishedFailAfterTenSeconds)
{
    FakeParent parent;
    ASSERT_TRUE(parent.Start(std::string("[") + k_acceptHello + R"(, {"op": "read"},
        {"op": "wait_eof", "ms": 60000}])"));
    InstallerCommChannelClient client(parent.Port());
    ASSERT_TRUE(client.Connect(1001, &::InstallerEngine));
    const auto start = Clock::now();
    EXPECT_FALSE(client.SendFinished());
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(waited, 9.9);
    // The reply's ten seconds with wide room for a loaded machine. The
    // parent goes only a minute after it read the request, so a send that
    // failed because the parent went (and not at its own limit) took far
    // longer than this.
    EXPECT_LT(waited, 10.0 + 20.0);
    EXPECT_TRUE(client.IsConnected());  // the parent is still there, only silent
}

} // namespace
