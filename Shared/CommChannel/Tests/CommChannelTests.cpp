// The comm channel against a fake parent written in Python (a loopback
// server each test starts with a scenario of its own): the bytes of every
// message, the handshake, connection attempts, reply matching, the pending
// table, oversized payloads, lost and stalled peers, and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Shared/CommChannel/TQcc.h"
#include "Shared/CommChannel/Tests/FakeParentSupport.h"

using namespace CommChannel;
using CommTest::FakeParent;
using CommTest::WireHeader;
using CommTest::WireMessage;
using Clock = std::chrono::steady_clock;

namespace {

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What the handler was given.
struct Received {
    std::uint16_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t requestId = 0;
    std::uint32_t param1 = 0;
    std::uint32_t source = 0;
    std::string payload;
};

class Recorder {
public:
    static std::int32_t Handle(CommBuf* header, void* context)
    {
        Recorder* self = static_cast<Recorder*>(context);
        Received message;
        message.type = header->type;
        message.flags = header->flags;
        message.requestId = header->requestId;
        message.param1 = header->param1;
        message.source = header->source;
        if (header->nDataSize != 0)
            message.payload.assign(static_cast<const char*>(header->pData), header->nDataSize);
        std::lock_guard<std::mutex> lock(self->m_lock);
        self->m_messages.push_back(message);
        self->m_changed.notify_all();
        return 0;
    }

    bool WaitForCount(std::size_t count, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_messages.size() >= count; });
    }

    std::vector<Received> Messages()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_messages;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Received> m_messages;
};

bool WaitUntilDisconnected(CCommChannel& channel, int timeoutMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (channel.IsConnected()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class CommChannelTest : public ::testing::Test {
protected:
    std::unique_ptr<CClientChannel> Connected(FakeParent& parent)
    {
        auto channel = std::make_unique<CClientChannel>();
        channel->SetMessageHandler(&Recorder::Handle, &m_recorder);
        EXPECT_EQ(channel->Connect(parent.Port(), "127.0.0.1"), 0) << parent.Log();
        return channel;
    }

    Recorder m_recorder;
};

TEST_F(CommChannelTest, MessagesTravelAsLengthPrefixedBlocksInTheSendersOrder)
{
    FakeParent parent;
    ASSERT_TRUE(parent.Start(R"([{"op": "handshake"}, {"op": "read", "count": 3}])"));
    {
        auto channel = Connected(parent);
        CommBuf plain;
        InitCommBuf(&plain, nullptr);
        plain.type = 0x1234;
        plain.param1 = 7;
        plain.param2 = 0x01020304;
        ASSERT_EQ(channel->Send(&plain, nullptr), 0);
        EXPECT_EQ(plain.requestId, 102u);  // the counter starts at 101, incremented before use
        EXPECT_EQ(plain.byteOrder, 0);

        char text[] = "abc";
        CommBuf withText;
        InitCommBuf(&withText, nullptr);
        withText.type = 0x8004;
        withText.nDataSize = sizeof text;
        withText.pData = text;
        ASSERT_EQ(channel->Send(&withText, nullptr), 0);

        CommBuf last;
        InitCommBuf(&last, nullptr);
        last.type = 0x0001;
        ASSERT_EQ(channel->Send(&last, nullptr), 0);
        ASSERT_TRUE(parent.WaitForLog("message type=0x0001", 10000)) << parent.Log();
    }
    ASSERT_TRUE(parent.WaitForExit(10000)) << parent.Log();

    WireHeader plain{0, 0x1234, 7, 0x01020304, 102};
    WireHeader withText{0, 0x8004, 0, 0, 103};
    WireHeader last{0, 0x0001, 0, 0, 104};
    const std::vector<std::uint8_t> expected = CommTest::Concatenate(
        {CommTest::WireHandshake(), WireMessage(plain), WireMessage(withText, std::string("abc", 4)),
         WireMessage(last)});
    EXPECT_EQ(CommTest::WireHandshake().size(), 56u);
    EXPECT_EQ(Tarvolin::Test::Hex(parent.Received().data(), parent.Received().size()),
              Tarvolin::Test::Hex(expected.data(), expected.size()));
}

TEST_F(CommChannelTest, TheHandshakeAnswerMustCarryTypeZero)
{
    struct Case {
        int answerType;
        std::int32_t result;
    };
    for (const Case& c : {Case{0, 0}, Case{0x7001, -1}}) {
        SCOPED_TRACE(c.answerType);
        FakeParent parent;
        ASSERT_TRUE(parent.Start(R"([{"op": "handshake", "type": )" + std::to_string(c.answerType) +
                                 R"(}, {"op": "wait_eof", "ms": 10000}])"));
        CClientChannel channel;
        channel.SetMessageHandler(&Recorder::Handle, &m_recorder);
        EXPECT_EQ(channel.Connect(parent.Port(), "127.0.0.1"), c.result);
        EXPECT_EQ(channel.IsConnected(), c.result == 0);
        if (c.result != 0) {
            // The refused connection is closed at once.
            EXPECT_TRUE(parent.WaitForLog("eof", 5000)) << parent.Log();
            CommBuf header;
            InitCommBuf(&header, nullptr);
            EXPECT_EQ(channel.Send(&header, nullptr), -1);
        }
    }
}

TEST_F(CommChannelTest, ConnectNeedsAHostAndAHandler)
{
    CClientChannel withoutHandler;
    const auto start = Clock::now();
    EXPECT_EQ(withoutHandler.Connect(9, "127.0.0.1"), -1);
    CClientChannel withoutHost;
    withoutHost.SetMessageHandler(&Recorder::Handle, &m_recorder);
    EXPECT_EQ(withoutHost.Connect(9, nullptr), -1);
    EXPECT_LT(SecondsSince(start), 4.0);  // refused before any attempt (they go on for five seconds)
}

TEST_F(CommChannelTest, ConnectTriesForFiveSecondsUntilTheParentListens)
{
    // A parent that starts listening late is still reached. The clock
    // starts before the parent does, so its whole delay of 1.5 s lies
    // inside the time measured.
    FakeParent late;
    auto start = Clock::now();
    ASSERT_TRUE(late.Start(R"([{"op": "handshake"}])", 1500));
    {
        auto channel = Connected(late);
        EXPECT_GE(SecondsSince(start), 1.0);
        EXPECT_TRUE(channel->IsConnected());
    }

    // Nobody at all: the attempts end after five seconds. The port is held
    // for the test (bound, never listening), so that no other program can
    // start listening there meanwhile and answer the attempts.
    const Tarvolin::Test::RefusingPort nobody;
    ASSERT_NE(nobody.Port(), 0);
    CClientChannel channel;
    channel.SetMessageHandler(&Recorder::Handle, &m_recorder);
    start = Clock::now();
    EXPECT_EQ(channel.Connect(nobody.Port(), "127.0.0.1"), -1);
    const double took = SecondsSince(start);
    EXPECT_GE(took, 4.9);
    // The five seconds with wide room for a loaded machine (attempts that
    // never ended would hang, and the test's own time-out ends it).
    EXPECT_LT(took, 5.0 + 25.0);
    EXPECT_FALSE(channel.IsConnected());
}

TEST_F(CommChannelTest, OnlyAReplyWithTheFlagTheIdAndTheConnectionCompletesAWaitingSend)
{
    FakeParent parent;
    // The request gets slot 1. Before the real reply the parent sends: the
    // same id without the reply flag, a reply of id 0, one of id 101, one
    // for slot 2 where nobody waits; each must reach the handler.
    ASSERT_TRUE(parent.Start(R"([{"op": "handshake"}, {"op": "read"},
        {"op": "send", "type": 36865, "flags": 0, "id": 1},
        {"op": "send", "type": 36866, "flags": 2, "id": 0},
        {"op": "send", "type": 36867, "flags": 2, "id": 101},
        {"op": "send", "type": 36868, "flags": 2, "id": 2, "payload": "0102"},
        {"op": "sleep", "ms": 300},
        {"op": "send", "type": 28673, "flags": 2, "id": 1, "param1": 5}])"));
    auto channel = Connected(parent);
    CommBuf request;
    InitCommBuf(&request, nullptr);
    request.type = 0x8001;
    CommBuf reply;
    ASSERT_EQ(channel->Send(&request, &reply), 0) << parent.Log();
    EXPECT_EQ(request.requestId, 1u);
    EXPECT_EQ(request.flags, kFlagWantsReply);
    EXPECT_EQ(reply.type, 0x7001);
    EXPECT_EQ(reply.param1, 5u);
    EXPECT_EQ(reply.requestId, 1u);
    EXPECT_EQ(reply.flags, kFlagIsReply);
    EXPECT_EQ(reply.nDataSize, 0u);

    ASSERT_TRUE(m_recorder.WaitForCount(4, 5000));
    const std::vector<Received> messages = m_recorder.Messages();
    ASSERT_EQ(messages.size(), 4u);
    const std::uint16_t types[] = {0x9001, 0x9002, 0x9003, 0x9004};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(messages[i].type, types[i]);
        EXPECT_NE(messages[i].source, 0u);  // the receiver writes its socket
    }
    EXPECT_EQ(messages[3].payload, std::string("\x01\x02", 2));
}

TEST_F(CommChannelTest, AHundredRepliesMayBeOutstandingAndEachFindsItsSender)
{
    FakeParent parent;
    ASSERT_TRUE(parent.Start(R"([{"op": "handshake"},
        {"op": "hold", "count": 100, "type": 28673, "pause_ms": 1500}])"));
    auto channel = Connected(parent);

    struct Outcome {
        std::int32_t result = -2;
        std::uint32_t sentId = 0;
        CommBuf reply;
    };
    std::vector<Outcome> outcomes(100);
    std::vector<std::thread> senders;
    for (int i = 0; i < 100; ++i)
        senders.emplace_back([&, i] {
            CommBuf request;
            InitCommBuf(&request, nullptr);
            request.type = 0x8002;
            request.param1 = static_cast<std::uint32_t>(i);
            outcomes[i].result = channel->Send(&request, &outcomes[i].reply);
            outcomes[i].sentId = request.requestId;
        });
    ASSERT_TRUE(parent.WaitForLog("held 100", 15000)) << parent.Log();

    // The table is full: the 101st waiting send fails at once.
    CommBuf extra;
    InitCommBuf(&extra, nullptr);
    CommBuf extraReply;
    const auto start = Clock::now();
    EXPECT_EQ(channel->Send(&extra, &extraReply), -1);
    EXPECT_LT(SecondsSince(start), 8.0);  // not the reply's ten-second wait
    // A message without reply still goes.
    CommBuf plain;
    InitCommBuf(&plain, nullptr);
    EXPECT_EQ(channel->Send(&plain, nullptr), 0);

    for (std::thread& sender : senders)
        sender.join();
    std::vector<bool> seen(101, false);
    for (const Outcome& outcome : outcomes) {
        EXPECT_EQ(outcome.result, 0);
        ASSERT_GE(outcome.sentId, 1u);
        ASSERT_LE(outcome.sentId, 100u);
        EXPECT_FALSE(seen[outcome.sentId]);
        seen[outcome.sentId] = true;
        EXPECT_EQ(outcome.reply.requestId, outcome.sentId);
        EXPECT_EQ(outcome.reply.type, 0x7001);
    }
    // Freed slots serve again.
    CommBuf again;
    InitCommBuf(&again, nullptr);
    EXPECT_EQ(channel->Send(&again, nullptr), 0);
}

TEST_F(CommChannelTest, APayloadAnnouncedAboveTenMiBEndsTheConnectionBeforeAnyAllocation)
{
    FakeParent parent;
    ASSERT_TRUE(parent.Start(R"([{"op": "handshake"},
        {"op": "send", "type": 34952, "size": 11534336},
        {"op": "wait_eof", "ms": 8000}])"));
    CommTest::AllocationWatch watch;
    auto channel = Connected(parent);
    EXPECT_TRUE(WaitUntilDisconnected(*channel, 5000));
    EXPECT_TRUE(parent.WaitForLog("eof", 8000)) << parent.Log();
    EXPECT_TRUE(m_recorder.Messages().empty());
    if (CommTest::AllocationWatch::Available()) {
        EXPECT_LT(watch.LargestSeen(), std::size_t{10 * 1024 * 1024});
    }
    CommBuf header;
    InitCommBuf(&header, nullptr);
    EXPECT_EQ(channel->Send(&header, nullptr), -1);
}

TEST_F(CommChannelTest, PayloadsReachTheHandlerWhole)
{
    // 200000 bytes: more than one read, and a block that a single send of
    // the parent splits.
    std::string payload(200000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 + 3);
    const std::string hex = Tarvolin::Test::Hex(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                payload.size());
    FakeParent parent;
    ASSERT_TRUE(parent.Start(R"([{"op": "handshake"},
        {"op": "send", "type": 4660, "param1": 9, "payload": ")" + hex + R"("}])"));
    auto channel = Connected(parent);
    ASSERT_TRUE(m_recorder.WaitForCount(1, 10000));
    const Received message = m_recorder.Messages()[0];
    EXPECT_EQ(message.type, 0x1234);
    EXPECT_EQ(message.param1, 9u);
    EXPECT_EQ(message.payload, payload);
}

TEST_F(CommChannelTest, AParentThatClosesEndsTheConnection)
{
    FakeParent parent;
    ASSERT_TRUE(parent.Start(R"([{"op": "handshake"}, {"op": "close"}])"));
    // The timed receive gives a closed peer three more reads a second apart.
    // The parent closes right after the handshake, inside the connect, so
    // the clock starts before it.
    const auto start = Clock::now();
    auto channel = Connected(parent);
    EXPECT_TRUE(WaitUntilDisconnected(*channel, 8000));
    EXPECT_GE(SecondsSince(start), 2.5);
    CommBuf header;
    InitCommBuf(&header, nullptr);
    EXPECT_EQ(channel->Send(&header, nullptr), -1);
    CommBuf reply;
    EXPECT_EQ(channel->Send(&header, &reply), -1);
}

TEST_F(CommChannelTest, AnIdleConnectionStaysButAStallInsideABlockEndsIt)
{
    FakeParent idle;
    ASSERT_TRUE(idle.Start(R"([{"op": "handshake"}, {"op": "sleep", "ms": 3600},
        {"op": "send", "type": 1}])"));
    FakeParent stalling;
    // The count of a header block, then nothing for a minute.
    ASSERT_TRUE(stalling.Start(R"([{"op": "handshake"}, {"op": "raw", "hex": "34000000"},
        {"op": "sleep", "ms": 60000}, {"op": "send", "type": 2}])"));
    auto idleChannel = Connected(idle);
    Recorder stallRecorder;
    CClientChannel stallChannel;
    stallChannel.SetMessageHandler(&Recorder::Handle, &stallRecorder);
    // The stall begins when the count arrives, which may be before the
    // connect returns: the lower bound's clock starts before the connect,
    // the upper bound's after it.
    const auto beforeConnect = Clock::now();
    ASSERT_EQ(stallChannel.Connect(stalling.Port(), "127.0.0.1"), 0);

    const auto afterConnect = Clock::now();
    EXPECT_TRUE(WaitUntilDisconnected(stallChannel, 45000));
    const auto ended = Clock::now();
    // The read time-out of three seconds ended it (with wide room for a
    // loaded machine), not the parent's next bytes a minute on.
    EXPECT_GE(std::chrono::duration<double>(ended - beforeConnect).count(), 2.5);
    EXPECT_LT(std::chrono::duration<double>(ended - afterConnect).count(), 30.0);

    ASSERT_TRUE(m_recorder.WaitForCount(1, 10000));
    EXPECT_EQ(m_recorder.Messages()[0].type, 1);
    EXPECT_TRUE(idleChannel->IsConnected());
    EXPECT_TRUE(stallRecorder.Messages().empty());
}

TEST_F(CommChannelTest, StoppingEndsThatChannelsWaitsOnly)
{
    FakeParent silent;
    ASSERT_TRUE(silent.Start(R"([{"op": "handshake"}, {"op": "read"}])"));
    FakeParent answering;
    ASSERT_TRUE(answering.Start(R"([{"op": "handshake"},
        {"op": "reply", "expect": 32769, "type": 28673, "param1": 0}])"));

    auto first = Connected(silent);
    std::int32_t waited = -2;
    CommBuf reply;
    reply.type = 0x5555;
    std::thread sender([&] {
        CommBuf request;
        InitCommBuf(&request, nullptr);
        request.type = 0x8001;
        waited = first->Send(&request, &reply);
    });
    ASSERT_TRUE(silent.WaitForLog("message type=0x8001", 5000)) << silent.Log();
    const auto start = Clock::now();
    first->Stop();
    sender.join();
    EXPECT_LT(SecondsSince(start), 8.0);  // not the reply's ten-second wait
    EXPECT_EQ(waited, 0);           // a stop ends the wait with 0 ...
    EXPECT_EQ(reply.type, 0);       // ... and nothing delivered
    EXPECT_FALSE(first->IsConnected());
    first.reset();

    // Another channel of the process is not affected by that stop.
    auto second = Connected(answering);
    CommBuf hello;
    InitCommBuf(&hello, nullptr);
    hello.type = 0x8001;
    CommBuf answer;
    EXPECT_EQ(second->Send(&hello, &answer), 0) << answering.Log();
    EXPECT_EQ(answer.type, 0x7001);
}

TEST(CommBufTest, InitCommBufPreparesANewMessageOrTheReplyToOne)
{
    CommBuf request;
    request.type = 0x8002;
    request.flags = kFlagWantsReply;
    request.requestId = 17;
    request.param1 = 4;
    CommBuf reply;
    reply.param2 = 99;
    InitCommBuf(&reply, &request);
    EXPECT_EQ(reply.requestId, 17u);
    EXPECT_EQ(reply.flags, kFlagIsReply);
    EXPECT_EQ(reply.type, 0);
    EXPECT_EQ(reply.param2, 0u);

    request.flags = 0;  // a request that wanted no reply
    InitCommBuf(&reply, &request);
    EXPECT_EQ(reply.requestId, 17u);
    EXPECT_EQ(reply.flags, 0);

    InitCommBuf(&reply, nullptr);
    EXPECT_EQ(reply.requestId, 0u);
    std::uint8_t bytes[kCommBufSize];
    EncodeCommBuf(reply, bytes);
    for (std::uint8_t byte : bytes)
        EXPECT_EQ(byte, 0);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(InitCommBuf(nullptr, &request), "Assertion failed: pCur != NULL");
}

} // namespace
