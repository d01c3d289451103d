// Streaming statistics under a clock the test drives.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "System/File/Filestack_Streaming/ManifestSet.h"
#include "System/File/Filestack_Streaming/StreamingStatistics.h"

using namespace Tarvolin::File::Manifests;

namespace {

// The clock's current time in milliseconds. It moves only when a test changes it, so each elapsed
// time and each rate can be worked out exactly.
uint32_t g_now = 0;

uint32_t TestClock()
{
    return g_now;
}

struct Call {
    uint64_t first;
    uint64_t completed;
    uint64_t transferred;
    uint32_t rate;
    bool operator==(const Call& other) const
    {
        return std::tie(first, completed, transferred, rate) ==
               std::tie(other.first, other.completed, other.transferred, other.rate);
    }
};

std::vector<Call> g_calls;

// Stores each progress call as it arrives. Tests then check how many calls came as well as their
// values, and an empty list means that none was made.
void Record(uint64_t first, uint64_t completed, uint64_t transferred, uint32_t rate)
{
    g_calls.push_back({first, completed, transferred, rate});
}

class StreamingStatistics : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock starts well away from 0, so a time measured from zero and one measured from
        // the start differ: 1000 bytes 200 ms after the start make 5000 a second only if the start
        // is what counts.
        g_now = 1000000;
        g_calls.clear();
        // The clock goes in before the reset and before any start, so the times a test relies on
        // come from g_now.
        SetStreamingStatisticsClock(TestClock);
        ResetStreamingStatistics();
        SetStreamingProgressCallback(Record);
        DeleteManifestSet();
    }
    void TearDown() override
    {
        // The callback goes first, so the rest of the cleanup and later tests can no longer add to
        // g_calls.
        SetStreamingProgressCallback(nullptr);
        ResetStreamingStatistics();
        SetStreamingStatisticsClock(nullptr);
        DeleteManifestSet();
    }
};

TEST_F(StreamingStatistics, NothingIsReportedInTheFirstFiveSeconds)
{
    const uint32_t start = g_now;
    StartStreamingStatistics();
    // Runs from start to start + 4950 in 34 steps of 150 ms. Each step also asks for a
    // notification outright, which must not get round the five-second wait.
    for (g_now = start; g_now < start + 5000; g_now += 150) {
        AddTransferredBytes(1000);
        AddCompletedBytes(3);
        NotifyStreamingProgress();
    }
    EXPECT_TRUE(g_calls.empty());
    // Exactly 5000 ms is already enough. The call must carry totals that include the bytes just
    // added: 34 x 3 + 3 = 105 completed and 34 x 1000 = 34000 transferred.
    g_now = start + 5000;
    AddCompletedBytes(3);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].first, 0u);
    EXPECT_EQ(g_calls[0].completed, GetStreamingCompletedBytes());
    EXPECT_EQ(g_calls[0].transferred, GetStreamingTransferredBytes());
    EXPECT_EQ(g_calls[0].rate, GetStreamingTransferRate());
}

TEST_F(StreamingStatistics, ASteadyDownloadReportsOncePerSample)
{
    StartStreamingStatistics();
    const uint32_t start = g_now;
    // 1000 bytes every 10 ms for seven seconds: a sample each time 101 ms
    // have passed since the last, and a call for each after five seconds.
    int samples = 0;
    for (int i = 0; i < 700; ++i) {
        g_now += 10;
        const size_t before = g_calls.size();
        AddTransferredBytes(1000);
        if (g_now - start < 5000)
            ASSERT_TRUE(g_calls.empty());
        else
            samples += g_calls.size() != before;
    }
    // samples counts the steps that led to a call and g_calls holds the calls themselves, so
    // equality shows that no step made two.
    EXPECT_EQ(size_t(samples), g_calls.size());
    // The clock moves in tens, so the first step past 100 ms is at 110 ms. Samples at multiples of
    // 110 between 5000 and 7000 run from 5060 to 6930, which is 18; the bounds leave a little room
    // on either side.
    EXPECT_GE(samples, 17);
    EXPECT_LE(samples, 20);
    EXPECT_EQ(g_calls.back().rate, 100000u);
    // Counting under a lock takes the sample but leaves the call to the
    // caller.
    g_now += 200;
    const size_t before = g_calls.size();
    // The result says whether this count took a sample. The clock stands still between the two
    // calls, so the second finds no time passed and returns false.
    EXPECT_TRUE(CountTransferredBytes(1));
    EXPECT_FALSE(CountTransferredBytes(1));
    EXPECT_EQ(g_calls.size(), before);
    NotifyStreamingProgress();
    EXPECT_EQ(g_calls.size(), before + 1);
}

TEST_F(StreamingStatistics, OneSampleIsMeasuredFromTheStart)
{
    StartStreamingStatistics();
    g_now += 200;
    AddTransferredBytes(1000);
    // 1000 bytes in 200 ms are 5000 a second.
    EXPECT_EQ(GetStreamingTransferRate(), 5000u);

    // Fewer than 1000 bytes a second still show.
    ResetStreamingStatistics();
    StartStreamingStatistics();
    g_now += 2000;
    AddTransferredBytes(500);
    // 500 bytes in 2000 ms. Dividing to whole bytes per millisecond first would give 0, so this
    // also checks the order of the arithmetic.
    EXPECT_EQ(GetStreamingTransferRate(), 250u);

    // No time and no bytes give 0.
    ResetStreamingStatistics();
    EXPECT_EQ(GetStreamingTransferRate(), 0u);
    StartStreamingStatistics();
    EXPECT_EQ(GetStreamingTransferRate(), 0u);
}

TEST_F(StreamingStatistics, TheRateCoversTheRingUpToTheSampleBeforeTheNewest)
{
    StartStreamingStatistics();
    const uint32_t start = g_now;
    g_now = start + 1000;
    AddTransferredBytes(10000);
    g_now = start + 2000;
    AddTransferredBytes(10000);
    g_now = start + 3000;
    AddTransferredBytes(30000);  // the newest is left out
    // Without the newest sample there are 20000 bytes in 2000 ms, or 10000 a second. With it the
    // result would be 50000 bytes in 3000 ms, about 16666.
    EXPECT_EQ(GetStreamingTransferRate(), 10000u);

    // Once the ring is full the oldest samples drop out: 60 samples 200 ms
    // apart at twice the rate leave none of the first ones.
    for (int i = 0; i < 60; ++i) {
        g_now += 200;
        AddTransferredBytes(4000);
    }
    // 4000 bytes every 200 ms are 20000 a second. An early sample still in the ring would pull the
    // figure away from that exact value.
    EXPECT_EQ(GetStreamingTransferRate(), 20000u);
}

TEST_F(StreamingStatistics, DisabledOrWithoutACallbackNothingIsCalled)
{
    StartStreamingStatistics();
    g_now += 6000;
    // The clock is already past the five seconds, so it is the stop that silences the callback.
    // False keeps the counters, which go on counting while stopped; the call with true further
    // down clears them.
    StopStreamingStatistics(false);
    AddTransferredBytes(100);
    AddCompletedBytes(100);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(GetStreamingTransferredBytes(), 100u);
    StartStreamingStatistics();  // starts the five seconds again
    g_now += 300;
    AddCompletedBytes(1);
    EXPECT_TRUE(g_calls.empty());
    // Now 5300 ms after the second start, so only the missing callback prevents a call.
    g_now += 5000;
    SetStreamingProgressCallback(nullptr);
    AddCompletedBytes(1);
    EXPECT_TRUE(g_calls.empty());
    StopStreamingStatistics(true);
    EXPECT_EQ(GetStreamingTransferredBytes(), 0u);
    EXPECT_EQ(GetStreamingCompletedBytes(), 0u);
}

TEST_F(StreamingStatistics, TheTextNamesTheServersThatWereChosen)
{
    StartStreamingStatistics();
    g_now += 200;
    AddTransferredBytes(1000);
    Tarvolin::StdString text;
    GetStreamingStatsText(text);
    EXPECT_STREQ(text.c_str(), "b,5000");

    ManifestSet& set = GetManifestSet();
    for (const char* name : {"C", "A", "B"}) {
        ServerItem server;
        server.name = name;
        server.location = name;
        set.servers.insert_or_assign(name, server);
    }
    GetStreamingStatsText(text);
    // The servers are in the set but none has been chosen yet, so the text stays as it was.
    EXPECT_STREQ(text.c_str(), "b,5000");
    set.servers.at("A").timesChosen = 2;
    set.servers.at("C").timesChosen = 1;
    set.servers.at("C").active = 0;
    GetStreamingStatsText(text);
    // Each chosen server adds its name, timesChosen and active. A comes before C although C was
    // inserted first, C is listed although inactive, and B is left out.
    EXPECT_STREQ(text.c_str(), "b,5000,A,2,1,C,1,0");

    // A name of any length (a manifest's "source" base) goes in whole,
    // with its numbers.
    const std::string longName = "http://" + std::string(3000, 'h') + "/";
    ServerItem server;
    server.name = longName.c_str();
    server.timesChosen = 4;
    set.servers.insert_or_assign(server.name, server);
    GetStreamingStatsText(text);
    EXPECT_EQ(std::string(text.c_str()), "b,5000,A,2,1,C,1,0," + longName + ",4,1");
}

TEST_F(StreamingStatistics, CountingFromSeveralThreadsLosesNothing)
{
    // Nothing in this test moves g_now, so under TestClock time would stand still while the
    // threads count.
    SetStreamingStatisticsClock(nullptr);
    StartStreamingStatistics();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 20000; ++i) {
                AddTransferredBytes(3);
                AddCompletedBytes(1);
                // Reading the rate between the counts makes readers and writers meet on the same
                // statistics.
                GetStreamingTransferRate();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(GetStreamingTransferredBytes(), 4u * 20000u * 3u);
    EXPECT_EQ(GetStreamingCompletedBytes(), 4u * 20000u);
}

} // namespace
