// The choker from tables of peers with a scripted random source: the
// preferred peers by rate, the optimistic position, the minimum, the
// warm-up states, the insertion of a new connection and the round robin.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Downloader/Source/Tests/PeerTestSupport.h"

namespace Tarvolin::Downloader {
namespace {

using TestHelp::ScriptedRandom;
using TestHelp::StandInSession;

class FakePeer : public ChokerPeer {
public:
    explicit FakePeer(std::uint32_t id, bool interested = true, double down = 0, double up = 0)
        : id(id), interested(interested), downRate(down), upRate(up)
    {
    }
    bool IsUploadInterested() const override { return interested; }
    bool IsUploadChoked() const override { return choked; }
    void ChokeUpload() override { choked = true; }
    void UnchokeUpload() override { choked = false; }
    double GetUploadRate() override { return upRate; }
    double GetDownloadRate() override { return downRate; }
    bool IsDownloadSnubbed() const override { return snubbed; }
    std::uint32_t GetIdentity() const override { return id; }

    std::uint32_t id;
    bool interested;
    double downRate;
    double upRate;
    bool snubbed = false;
    bool choked = true;
};

struct ChokerFixture {
    ChokerFixture(std::int32_t maxUploads, std::int32_t minUploads)
        : choker(&session, maxUploads, minUploads, random.Source())
    {
    }
    // Adds peers at the end of the list (draw n + 2 puts a peer at
    // position n), each followed by one rechoke draw.
    FakePeer* Add(std::unique_ptr<FakePeer> peer)
    {
        const auto n = static_cast<std::uint32_t>(choker.GetConnections().size());
        random.Push(n + 2);
        random.Push(0);
        FakePeer* raw = peer.get();
        peers.push_back(std::move(peer));
        choker.ConnectionMade(raw);
        return raw;
    }
    std::vector<std::uint32_t> Unchoked() const
    {
        std::vector<std::uint32_t> ids;
        for (const ChokerPeer* c : choker.GetConnections())
            if (!c->IsUploadChoked())
                ids.push_back(c->GetIdentity());
        return ids;
    }
    StandInSession session;
    ScriptedRandom random;
    Choker choker;
    std::vector<std::unique_ptr<FakePeer>> peers;
};

TEST(Choker, TwentyFiveInterestedWithMaximumTwenty)
{
    for (const bool optimisticOnPreferred : {false, true}) {
        SCOPED_TRACE(optimisticOnPreferred);
        ChokerFixture f(20, 4);
        // Rates 1..25: peers 7..25 are the 19 fastest.
        for (std::uint32_t id = 1; id <= 25; ++id)
            f.Add(std::make_unique<FakePeer>(id, true, static_cast<double>(id)));
        // Optimistic position 0 (peer 1, slowest) or 24 (peer 25, preferred).
        f.random.Push(optimisticOnPreferred ? 24 : 0);
        f.choker.Rechoke();
        std::vector<std::uint32_t> expected;
        if (!optimisticOnPreferred)
            expected.push_back(1);
        for (std::uint32_t id = 7; id <= 25; ++id)
            expected.push_back(id);
        EXPECT_EQ(f.Unchoked(), expected);
        EXPECT_EQ(f.random.Bounds().back(), 25u);
    }
}

TEST(Choker, MinimumCountsOnlyInterestedPeers)
{
    ChokerFixture f(20, 4);
    for (std::uint32_t id = 1; id <= 6; ++id)
        f.Add(std::make_unique<FakePeer>(id, false));
    f.choker.Rechoke();
    EXPECT_EQ(f.Unchoked(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));

    // Two interested peers take up the minimum with two more.
    ChokerFixture g(20, 2);
    for (std::uint32_t id = 1; id <= 5; ++id)
        g.Add(std::make_unique<FakePeer>(id, id >= 4));
    g.peers[3]->snubbed = true;  // peer 4: not preferred, but interested
    g.random.Push(4);            // the optimistic position is peer 5, preferred
    g.choker.Rechoke();
    // Preferred: peer 5 (count 1). Walk: peer 1 unchoked (count < 2, not
    // interested), peers 2 and 3 too, peer 4 unchoked and counts (2):
    // hit set; peer 5 preferred.
    EXPECT_EQ(g.Unchoked(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
}

TEST(Choker, WarmUpStates)
{
    ChokerFixture f(20, 4);
    for (std::uint32_t id = 1; id <= 5; ++id)
        f.Add(std::make_unique<FakePeer>(id, id % 2 == 0, 100.0 * id));
    f.session.warmUp = 2;
    f.random.Push(3);
    f.choker.Rechoke();
    EXPECT_EQ(f.Unchoked(), (std::vector<std::uint32_t>{4}));
    f.random.Push(0);
    f.choker.Rechoke();
    EXPECT_EQ(f.Unchoked(), (std::vector<std::uint32_t>{1}));  // not interested, still the one

    f.session.warmUp = 1;
    f.choker.Rechoke();
    EXPECT_TRUE(f.Unchoked().empty());

    f.session.warmUp = 0;
    f.random.Push(0);
    f.choker.Rechoke();
    EXPECT_EQ(f.Unchoked().size(), 5u);
}

TEST(Choker, SeedingRanksByUploadRateAndIgnoresSnubbing)
{
    ChokerFixture f(3, 0);
    // Downloading: ranked by download rate, snubbed peers left out.
    f.Add(std::make_unique<FakePeer>(1, true, 500, 1));
    f.Add(std::make_unique<FakePeer>(2, true, 100, 900));
    f.Add(std::make_unique<FakePeer>(3, true, 300, 800));
    f.Add(std::make_unique<FakePeer>(4, true, 900, 2))->snubbed = true;
    f.random.Push(3);  // optimistic on peer 4 (snubbed, interested)
    f.choker.Rechoke();
    EXPECT_EQ(f.Unchoked(), (std::vector<std::uint32_t>{1, 3, 4}));

    f.session.completed = true;
    f.random.Push(0);  // optimistic on peer 1
    f.choker.Rechoke();
    // Seeding: ranked by upload rate (2 and 3 fastest), snubbing ignored;
    // the optimistic slot takes peer 1.
    EXPECT_EQ(f.Unchoked(), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(Choker, MaximumBelowOnePrefersNobodyButKeepsTheOptimisticSlot)
{
    for (const std::int32_t maximum : {0, -3}) {
        SCOPED_TRACE(maximum);
        ChokerFixture f(maximum, 0);
        for (std::uint32_t id = 1; id <= 4; ++id)
            f.Add(std::make_unique<FakePeer>(id, true, 10.0 * id));
        f.random.Push(2);
        f.choker.Rechoke();
        EXPECT_EQ(f.Unchoked(), (std::vector<std::uint32_t>{3}));
    }
    // Maximum 1: the preferred list is cut to 0 as well.
    ChokerFixture f(1, 0);
    for (std::uint32_t id = 1; id <= 3; ++id)
        f.Add(std::make_unique<FakePeer>(id, true, 10.0 * id));
    f.random.Push(0);
    f.choker.Rechoke();
    EXPECT_EQ(f.Unchoked(), (std::vector<std::uint32_t>{1}));
}

TEST(Choker, NewConnectionsLandAtTheFrontWithProbabilityThreeInNPlusThree)
{
    // The draw for n existing connections has n + 3 values: 0, 1 and 2 put
    // the connection first, k >= 3 at position k - 2.
    for (std::uint32_t draw = 0; draw < 6; ++draw) {
        SCOPED_TRACE(draw);
        ChokerFixture f(20, 4);
        for (std::uint32_t id = 1; id <= 3; ++id)
            f.Add(std::make_unique<FakePeer>(id, false));
        const std::size_t before = f.random.Bounds().size();
        f.random.Push(draw);
        f.random.Push(0);
        FakePeer extra(99, false);
        f.choker.ConnectionMade(&extra);
        EXPECT_EQ(f.random.Bounds()[before], 6u);  // n + 3
        const auto& list = f.choker.GetConnections();
        const std::size_t expected = draw < 3 ? 0 : draw - 2;
        ASSERT_LT(expected, list.size());
        EXPECT_EQ(list[expected], &extra);
        f.choker.ConnectionLost(&extra);
    }
    // Over the real generator the front share is near 3 / (n + 3).
    StandInSession session;
    Choker choker(&session, 20, 4);
    std::vector<FakePeer> peers;
    peers.reserve(5);
    for (std::uint32_t id = 0; id < 5; ++id)
        peers.emplace_back(id, false);
    int front = 0;
    constexpr int k_trials = 8000;
    for (int trial = 0; trial < k_trials; ++trial) {
        for (FakePeer& p : peers)
            choker.ConnectionLost(&p);
        for (std::size_t i = 0; i + 1 < peers.size(); ++i)
            choker.ConnectionMade(&peers[i]);
        choker.ConnectionMade(&peers.back());  // n = 4: front with 3/7
        front += choker.GetConnections().front() == &peers.back() ? 1 : 0;
    }
    EXPECT_NEAR(static_cast<double>(front) / k_trials, 3.0 / 7.0, 0.04);
}

TEST(Choker, RoundRobinRotatesEveryThirdCallAndLostConnectionsRechoke)
{
    ChokerFixture f(2, 0);
    FakePeer* a = f.Add(std::make_unique<FakePeer>(1, true, 30));
    FakePeer* b = f.Add(std::make_unique<FakePeer>(2, true, 20));
    FakePeer* c = f.Add(std::make_unique<FakePeer>(3, true, 10));
    // Max 2: one preferred (peer 1); optimistic at 0 is preferred already.
    f.choker.RoundRobin();
    f.choker.RoundRobin();
    EXPECT_EQ(f.choker.GetConnections().front(), a);
    EXPECT_TRUE(b->choked);
    // The third call rotates the list to the first choked, interested peer.
    f.choker.RoundRobin();
    EXPECT_EQ(f.choker.GetRoundRobinCount(), 3u);
    ASSERT_EQ(f.choker.GetConnections().size(), 3u);
    EXPECT_EQ(f.choker.GetConnections()[0], b);
    EXPECT_EQ(f.choker.GetConnections()[1], c);
    EXPECT_EQ(f.choker.GetConnections()[2], a);

    // An unchoked, interested peer that leaves makes a rechoke; a choked
    // one does not.
    const std::size_t draws = f.random.Bounds().size();
    FakePeer* choked = a->choked ? a : (b->choked ? b : c);
    f.choker.ConnectionLost(choked);
    EXPECT_EQ(f.random.Bounds().size(), draws);
    FakePeer* open = !a->choked && a != choked ? a : (!b->choked && b != choked ? b : c);
    ASSERT_FALSE(open->choked);
    f.choker.ConnectionLost(open);
    EXPECT_EQ(f.random.Bounds().size(), draws + 1);
    // Interest changes of a choked peer make no rechoke.
    FakePeer late(7, false);
    late.choked = true;
    f.choker.Interested(&late);
    f.choker.NotInterested(&late);
    EXPECT_EQ(f.random.Bounds().size(), draws + 1);
}

} // namespace
} // namespace Tarvolin::Downloader
