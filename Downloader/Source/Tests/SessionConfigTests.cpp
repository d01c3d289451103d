/*
 * Checks the session settings from their defaults through the three profiles to the socket buffer
 * sizes handed on. Override maps go into a profile method, which writes its counts into the
 * configuration. ApplyEngineProfile picks the profile by mode, may replace the caller's threshold
 * through a pointer, and passes buffer sizes to a registered receiver. That receiver and the
 * recorded sizes are shared by the whole process, so a fixture installs and removes the receiver
 * around its tests and the recorded call count is compared as a difference.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <utility>
#include <vector>

#include "Downloader/Source/SessionConfig.h"

namespace Tarvolin::Downloader {
namespace {

TEST(SessionConfig, Defaults)
{
    const CSessionConfig config;
    // The labels serve only the failure messages. Values are matched to the expected array by
    // position, so a new field needs an entry at the same index in both.
    const std::pair<const char*, std::int32_t> numbers[] = {
        {"listen port", config.m_listenPort},         {"first port", config.m_firstPort},
        {"last port", config.m_lastPort},             {"rate limit", config.m_rateLimit},
        {"minUploads", config.m_minUploads},          {"maxUploads", config.m_maxUploads},
        {"maxAllowIn", config.m_maxAllowIn},          {"maxRequests", config.m_maxRequests},
        {"slice size", config.m_sliceSize},           {"message length", config.m_maxMessageLength},
        {"per round", config.m_connectionsPerRound},  {"rate period", config.m_ratePeriod},
        {"upload fudge", config.m_uploadFudge},       {"rarest first", config.m_rarestFirstCutoff},
        {"snub time", config.m_snubTime},             {"backlog", config.m_requestBacklog},
        {"status interval", config.m_statusInterval}, {"piece time-out", config.m_pieceTimeout},
        {"idle time-out", config.m_idleTimeout},      {"keep-alive", config.m_keepAliveInterval},
        {"fixed threshold", config.m_fixedDirectDownloadThreshold},
        {"path choice", config.m_pathChoice},         {"upnp", config.m_upnpSetting},
        {"reserved -2", config.m_reserved6},
    };
    const std::int32_t expected[] = {3871, 6881, 6999, 0, 4, 20, 55, 200, 16384, 131072, 1, 20, 5, 4,
                                     30, 5, 1000, 300, 180, 40, 0, -1, 10, -2};
    // Has to stop the test on a mismatch, because the loop indexes the second array with the
    // length of the first.
    ASSERT_EQ(std::size(numbers), std::size(expected));
    for (std::size_t i = 0; i < std::size(numbers); ++i)
        EXPECT_EQ(numbers[i].second, expected[i]) << numbers[i].first;
    const std::pair<const char*, std::uint8_t> switches[] = {
        {"address report", config.m_addressReport}, {"listen any", config.m_listenAny},
        {"check", config.m_checkExisting},          {"option 3", config.m_option3},
        {"resume data", config.m_resumeData},       {"adaptive threshold", config.m_adaptiveThreshold},
    };
    for (const auto& [name, value] : switches)
        EXPECT_EQ(value, 1) << name;
    for (const std::uint8_t value : {config.m_testMode, config.m_delayedStart, config.m_preallocate,
                                     config.m_trackerOff, config.m_dropSeeds, config.m_downloadPaused,
                                     config.m_splitFiles, config.m_strictDiskSpace, config.m_streamingMode,
                                     config.m_modeA, config.m_modeB, config.m_localDiscoveryOff,
                                     config.m_peerFilter[0], config.m_peerFilter[3], config.m_reducedMode})
        EXPECT_EQ(value, 0);
    EXPECT_TRUE(config.m_destination.empty());
    EXPECT_TRUE(config.m_announceOverride.empty());
    // Rotation is off while both the split-files switch and mode A are 0; either one alone turns
    // it on, as the profile test shows.
    EXPECT_FALSE(config.AllowsRotation());
}

TEST(SessionConfig, CopiesAreIndependent)
{
    CSessionConfig facade;
    facade.m_destination = "/games/Data";
    facade.m_strictDiskSpace = 1;
    facade.m_cookieName = "session";
    facade.m_reservedTextList = {"a", "b"};
    CSessionConfig copy = facade;
    EXPECT_EQ(copy.m_destination, "/games/Data");
    EXPECT_EQ(copy.m_strictDiskSpace, 1);
    EXPECT_EQ(copy.m_cookieName, "session");
    // Changes a string, a list and a number in the copy, so a member shared between the two
    // objects would show up in the source.
    copy.m_destination = "/elsewhere";
    copy.m_reservedTextList.push_back("c");
    copy.m_maxUploads = 1;
    EXPECT_EQ(facade.m_destination, "/games/Data");
    EXPECT_EQ(facade.m_reservedTextList.size(), 2u);
    EXPECT_EQ(facade.m_maxUploads, 20);
    CSessionConfig assigned;
    assigned = copy;
    EXPECT_EQ(assigned.m_destination, "/elsewhere");
}

// The five counts compared after a profile is applied. They are filled by position and have one
// type, so swapped values would still compile; maxRequests comes before maxAllowIn here, unlike in
// the defaults table.
struct Counts {
    std::int32_t minUploads, maxUploads, maxRequests, maxAllowIn, requestBacklog;
    bool operator==(const Counts&) const = default;
};

Counts CountsOf(const CSessionConfig& config)
{
    return {config.m_minUploads, config.m_maxUploads, config.m_maxRequests, config.m_maxAllowIn,
            config.m_requestBacklog};
}

// Lets the test framework print a failed comparison readably, for example 4/20/200/55/5 for the
// plain normal profile.
std::ostream& operator<<(std::ostream& out, const Counts& c)
{
    return out << c.minUploads << "/" << c.maxUploads << "/" << c.maxRequests << "/" << c.maxAllowIn << "/"
               << c.requestBacklog;
}

TEST(SessionConfig, ProfilesAndTheirOverrides)
{
    const OverrideMap none;
    // A key is the section in brackets followed by the name, and case is ignored in both. Each
    // profile reads its own section: the background profile keeps maxUploads at 2 although
    // [Downloader] sets it to 0. A number too large for 32 bits is clamped, so 99999999999 becomes
    // 2147483647.
    const OverrideMap overrides = {
        {"[Downloader]maxUploads", "0"},
        {"[downloader]MINUPLOADS", "-1"},       // counts as absent
        {"[Downloader]requestBacklog", "junk"}, // reads as 0
        {"[DownloaderFast]maxAllowIn", "300"},
        {"[BackgroundDownloader]maxRequests", "3"},
        {"[BackgroundDownloader]minUploads", "99999999999"},
    };
    const struct {
        // A pointer to the member function lets one loop run all three profiles.
        void (CSessionConfig::*apply)(const OverrideMap&);
        const OverrideMap* map;
        Counts expected;
    } cases[] = {
        {&CSessionConfig::ApplyNormalProfile, &none, {4, 20, 200, 55, 5}},
        {&CSessionConfig::ApplyFastProfile, &none, {4, 100, 200, 100, 10}},
        {&CSessionConfig::ApplyBackgroundProfile, &none, {2, 2, 8, 20, 2}},
        {&CSessionConfig::ApplyNormalProfile, &overrides, {4, 0, 200, 55, 0}},
        {&CSessionConfig::ApplyFastProfile, &overrides, {4, 100, 200, 300, 10}},
        {&CSessionConfig::ApplyBackgroundProfile, &overrides, {2147483647, 2, 3, 20, 2}},
    };
    // In the normal case with overrides, maxUploads "0" is taken as a real zero, minUploads "-1"
    // leaves the built-in 4, and "junk" turns the backlog from 5 into 0, which gives 4/0/200/55/0.
    for (const auto& c : cases) {
        CSessionConfig config;
        config.m_maxUploads = 77;   // every profile sets its counts anew
        (config.*c.apply)(*c.map);
        EXPECT_EQ(CountsOf(config), c.expected);
    }

    // The mode bytes widen the normal profile; its overrides still apply.
    CSessionConfig modeA;
    modeA.m_modeA = 1;
    modeA.ApplyNormalProfile(none);
    // Mode A raises maxUploads from 20 to 100 and maxAllowIn from 55 to 1000, and also sets a rate
    // limit where the default is 0.
    EXPECT_EQ(CountsOf(modeA), (Counts{4, 100, 200, 1000, 5}));
    EXPECT_EQ(modeA.m_rateLimit, 10000);
    EXPECT_TRUE(modeA.AllowsRotation());
    CSessionConfig modeB;
    modeB.m_modeB = 1;
    modeB.ApplyNormalProfile(overrides);
    // Mode B lifts maxAllowIn from 55 to 100, which no override touches, while the zeros for
    // maxUploads and the backlog come from the overrides.
    EXPECT_EQ(CountsOf(modeB), (Counts{4, 0, 200, 100, 0}));
    EXPECT_EQ(modeB.m_connectionsPerRound, 75);
    EXPECT_EQ(modeB.m_rateLimit, 0);
    CSessionConfig split;
    split.m_splitFiles = 1;
    EXPECT_TRUE(split.AllowsRotation());
}

// Receives the socket buffer sizes in place of the connection layer.
std::vector<std::pair<std::int32_t, std::int32_t>> s_handed;
// Appends instead of overwriting, so a test can see how many times sizes were handed over and in
// which order.
void Receive(std::int32_t sendSize, std::int32_t receiveSize)
{
    s_handed.emplace_back(sendSize, receiveSize);
}

// Registers the receiver for one test at a time. It is global, so leaving it set would make later
// tests feed s_handed too.
class EngineProfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_handed.clear();
        SetSocketBufferSizeReceiver(&Receive);
    }
    void TearDown() override { SetSocketBufferSizeReceiver(nullptr); }
};

TEST_F(EngineProfileTest, ThresholdAndSocketBuffers)
{
    using Sizes = std::vector<std::pair<std::int32_t, std::int32_t>>;
    // Normal and fast leave the buffers to the kernel.
    constexpr std::int32_t kernel = k_kernelSocketBufferSize;
    // The threshold field is the value expected after the call, which starts from 5000. The sizes
    // list holds every handover in order: the profile's own pair first, then the override pair if
    // both halves are given.
    const struct {
        std::int32_t mode;
        OverrideMap overrides;
        std::int32_t fixedThreshold;
        std::int32_t threshold;
        Sizes sizes;
        std::int32_t maxUploads;
    } cases[] = {
        {k_modeNormal, {}, 0, 5000, {{kernel, kernel}}, 20},
        {k_modeFast, {}, 0, 5000, {{kernel, kernel}}, 100},
        {k_modeBackground, {}, 0, 5000, {{3072, 3072}}, 2},
        {k_modeNormal, {}, 1234, 1234, {{kernel, kernel}}, 20},
        // the profile's own threshold override wins over the fixed one
        {k_modeNormal, {{"[Downloader]directDownloadThreshold", "777"}}, 1234, 777, {{kernel, kernel}}, 20},
        {k_modeBackground, {{"[Downloader]directDownloadThreshold", "777"}}, 0, 5000, {{3072, 3072}}, 2},
        {k_modeBackground, {{"[BackgroundDownloader]directDownloadThreshold", "9"}}, 0, 9, {{3072, 3072}}, 2},
        {k_modeFast, {{"[DownloaderFast]directDownloadThreshold", "-1"}}, 0, 5000, {{kernel, kernel}}, 100},
        // buffer overrides only in pairs
        {k_modeNormal, {{"[Downloader]SendBufSize", "1000"}}, 0, 5000, {{kernel, kernel}}, 20},
        {k_modeNormal,
         {{"[Downloader]SendBufSize", "1000"}, {"[Downloader]RcvBufSize", "2000"}},
         0, 5000, {{kernel, kernel}, {1000, 2000}}, 20},
        {k_modeFast,
         {{"[DownloaderFast]sendbufsize", "1"}, {"[DownloaderFast]rcvbufsize", "2"}, {"[Downloader]maxUploads", "3"}},
         0, 5000, {{kernel, kernel}, {1, 2}}, 100},
        {k_modeBackground,
         {{"[BackgroundDownloader]SendBufSize", "5"}, {"[BackgroundDownloader]RcvBufSize", "6"}},
         0, 5000, {{3072, 3072}, {5, 6}}, 2},
    };
    for (const auto& c : cases) {
        // The whole list is compared, so pairs left from the previous case would fail this one.
        s_handed.clear();
        CSessionConfig config;
        config.m_fixedDirectDownloadThreshold = c.fixedThreshold;
        // A fixed threshold of 0 leaves this value alone, while 1234 replaces it. An override in
        // the profile's own section then beats both, so 777 wins over 1234; "-1" counts as absent
        // and keeps 5000.
        std::int32_t threshold = 5000;
        ASSERT_TRUE(ApplyEngineProfile(config, c.mode, c.overrides, &threshold));
        EXPECT_EQ(threshold, c.threshold) << c.mode;
        // An override pair is a second handover, not a replacement: the last background case gives
        // 3072/3072 and then 5/6.
        EXPECT_EQ(s_handed, c.sizes) << c.mode;
        EXPECT_EQ(config.m_maxUploads, c.maxUploads) << c.mode;
    }

    // An unknown mode changes nothing.
    s_handed.clear();
    CSessionConfig config;
    // No profile sets maxUploads to 7 by itself, so finding it afterwards shows that none was
    // applied.
    config.m_maxUploads = 7;
    std::int32_t threshold = 5000;
    EXPECT_FALSE(ApplyEngineProfile(config, 3, {}, &threshold));
    EXPECT_EQ(config.m_maxUploads, 7);
    EXPECT_EQ(threshold, 5000);
    EXPECT_TRUE(s_handed.empty());
}

TEST(EngineProfile, SizesAreRecordedWithoutAConnectionLayer)
{
    // Earlier tests in the same process may already have raised the call count, so only its growth
    // is checked.
    const SocketBufferSizes before = GetRecordedSocketBufferSizes();
    CSessionConfig config;
    std::int32_t threshold = 5000;
    ASSERT_TRUE(ApplyEngineProfile(config, k_modeBackground, {}, &threshold));
    const SocketBufferSizes after = GetRecordedSocketBufferSizes();
    // Background without overrides hands over one pair, hence exactly one more call.
    EXPECT_EQ(after.calls, before.calls + 1);
    EXPECT_EQ(after.sendSize, 3072);
    EXPECT_EQ(after.receiveSize, 3072);
}

TEST(SessionConfig, BuiltInRangesAreEmpty)
{
    for (const char* text : {"0.0.0.0", "10.1.2.3", "127.0.0.1", "192.0.2.1", "255.255.255.255"}) {
        in_addr address{};
        // The parser returns 1 only for a valid address. It fills s_addr in network byte order,
        // and that is the form passed to the range check.
        ASSERT_EQ(inet_pton(AF_INET, text, &address), 1);
        EXPECT_FALSE(IsInBuiltInRanges(address.s_addr)) << text;
    }
}

} // namespace
} // namespace Tarvolin::Downloader
