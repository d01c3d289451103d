// The piece picker from tables, with a scripted random source: buckets by
// availability and their random placement, started pieces first, the
// random first pieces, priority pieces, rarest first, Bump, Reopen, Reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "Downloader/Source/Tests/PeerTestSupport.h"

namespace Tarvolin::Downloader {
namespace {

using TestHelp::MemoryPieceStore;
using TestHelp::ScriptedRandom;

// Every piece with availability a >= 0 is in bucket a exactly once; a
// complete piece is in no bucket and in neither started list.
void ExpectInvariant(const PiecePicker& picker)
{
    const auto& buckets = picker.GetBuckets();
    ASSERT_FALSE(buckets.empty());
    for (std::int32_t piece = 0; piece < picker.GetPieceCount(); ++piece) {
        SCOPED_TRACE(piece);
        const std::int32_t a = picker.GetAvailability(static_cast<std::uint32_t>(piece));
        int seen = 0;
        for (std::size_t b = 0; b < buckets.size(); ++b) {
            const int here = static_cast<int>(std::count(buckets[b].begin(), buckets[b].end(), piece));
            if (here != 0) {
                EXPECT_EQ(static_cast<std::int32_t>(b), a);
            }
            seen += here;
        }
        EXPECT_EQ(seen, a >= 0 ? 1 : 0);
        if (a < 0) {
            EXPECT_EQ(std::count(picker.GetStarted().begin(), picker.GetStarted().end(), piece), 0);
            EXPECT_EQ(std::count(picker.GetSeedStarted().begin(), picker.GetSeedStarted().end(), piece), 0);
        }
    }
}

Bitfield Has(std::uint32_t count, const std::set<std::uint32_t>& pieces)
{
    Bitfield field(count);
    for (const std::uint32_t p : pieces)
        field.Set(p, 1);
    return field;
}

Bitfield All(std::uint32_t count)
{
    Bitfield field(count);
    for (std::uint32_t p = 0; p < count; ++p)
        field.Set(p, 1);
    return field;
}

struct PickerFixture {
    explicit PickerFixture(std::uint32_t pieces, std::uint32_t randomFirst = 4, std::vector<std::uint32_t> draws = {})
        : random(std::move(draws)), store(std::string(std::size_t(pieces) * 4, 'x'), 4, 4, false),
          picker(&store, static_cast<std::int32_t>(pieces), randomFirst, random.Source())
    {
    }
    ScriptedRandom random;
    MemoryPieceStore store;
    PiecePicker picker;
};

TEST(PiecePicker, CreationAndResetStateAndEmptyPeers)
{
    PickerFixture f(6);
    const auto& buckets = f.picker.GetBuckets();
    ASSERT_EQ(buckets.size(), 1u);
    EXPECT_EQ(buckets[0], (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5}));
    // The random order is a permutation made with the source: the
    // Fisher-Yates draws 6, 5, 4, 3, 2.
    std::vector<std::int32_t> order = f.picker.GetRandomOrder();
    EXPECT_EQ(f.random.Bounds(), (std::vector<std::uint32_t>{6, 5, 4, 3, 2}));
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(f.picker.IsPriorityDone());
    EXPECT_FALSE(f.picker.IsComplete());

    // No connected peer: every piece is in bucket 0. The random first
    // pieces come from the random order for a peer that has them; after
    // that, nothing is picked from bucket 0.
    const Bitfield all = All(6);
    EXPECT_EQ(f.picker.Next(all, false), f.picker.GetRandomOrder()[0]);
    for (std::uint32_t p = 0; p < 4; ++p)
        f.picker.Complete(p);
    EXPECT_EQ(f.picker.Next(all, false), -1);
    EXPECT_EQ(f.picker.Next(all, true), -1);
    ExpectInvariant(f.picker);

    f.picker.GotHave(5);
    f.picker.AddPriority(4);
    f.picker.Reset();
    EXPECT_EQ(f.picker.GetCompletedCount(), 0);
    ASSERT_EQ(f.picker.GetBuckets().size(), 1u);
    EXPECT_EQ(f.picker.GetBuckets()[0], (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(f.picker.GetPendingPriority().empty());
    EXPECT_EQ(f.picker.GetAvailability(5), 0);
}

TEST(PiecePicker, RandomFirstThenRarestFirst)
{
    PickerFixture f(8, 4);
    const std::vector<std::int32_t> order = f.picker.GetRandomOrder();
    // The peer lacks the first piece of the random order: the next one is
    // picked.
    std::set<std::uint32_t> has;
    for (std::uint32_t p = 0; p < 8; ++p)
        if (static_cast<std::int32_t>(p) != order[0])
            has.insert(p);
    const Bitfield peer = Has(8, has);
    for (std::uint32_t p = 0; p < 8; ++p)
        if (peer.Test(p))
            f.picker.GotHave(p);
    EXPECT_EQ(f.picker.Next(peer, false), order[1]);

    // Piece 6 gets two more peers, piece 2 stays with one: after four
    // completed pieces, the rarest wins.
    f.picker.GotHave(6);
    f.picker.GotHave(6);
    for (const std::int32_t p : {order[1], order[2], order[3], order[4]})
        f.picker.Complete(static_cast<std::uint32_t>(p));
    EXPECT_EQ(f.picker.GetCompletedCount(), 4);
    const std::int32_t next = f.picker.Next(peer, false);
    ASSERT_GE(next, 0);
    EXPECT_EQ(f.picker.GetAvailability(static_cast<std::uint32_t>(next)), 1);
    EXPECT_NE(next, 6);
    ExpectInvariant(f.picker);
}

TEST(PiecePicker, StartedPiecesAreFinishedFirstLeastAvailableAtRandom)
{
    PickerFixture f(6, 0);
    const Bitfield peer = All(6);
    for (std::uint32_t p = 0; p < 6; ++p)
        f.picker.GotHave(p);
    f.picker.GotHave(4);
    f.picker.GotHave(5);
    f.picker.GotHave(3);
    // Piece 0 (availability 1) is rarer, but 4 and 5 were started
    // (availability 2, 3 has 2 but was not started): a started one is
    // picked, among the least available started ones at random.
    f.picker.Requested(4, false);
    f.picker.Requested(5, false);
    f.picker.Requested(5, false);
    EXPECT_EQ(f.picker.GetStarted(), (std::vector<std::int32_t>{4, 5}));
    f.random.Push(1);
    EXPECT_EQ(f.picker.Next(peer, false), 5);
    EXPECT_EQ(f.random.Bounds().back(), 2u);
    // For a seed only the pieces started at seeds count.
    f.picker.Requested(3, true);
    EXPECT_EQ(f.picker.GetSeedStarted(), (std::vector<std::int32_t>{3}));
    EXPECT_EQ(f.picker.Next(peer, true), 3);
    // Completing removes a piece from both lists.
    f.picker.Complete(3);
    f.picker.Complete(4);
    EXPECT_EQ(f.picker.GetStarted(), (std::vector<std::int32_t>{5}));
    EXPECT_TRUE(f.picker.GetSeedStarted().empty());
    ExpectInvariant(f.picker);
}

TEST(PiecePicker, BucketsGrowAndPlacementDrawsIncludeTheEnd)
{
    // Draw answers: the five shuffle draws, then the placements.
    PickerFixture f(4, 0, {0, 0, 0});
    ASSERT_EQ(f.random.Bounds().size(), 3u);
    f.random.Push(0);  // piece 2 into empty bucket 1: bound 1, appended
    f.picker.GotHave(2);
    EXPECT_EQ(f.picker.GetBuckets().size(), 2u);
    EXPECT_EQ(f.random.Bounds().back(), 1u);
    f.random.Push(0);  // piece 3 into bucket 1 of length 1: r = 0 takes the front
    f.picker.GotHave(3);
    EXPECT_EQ(f.random.Bounds().back(), 2u);
    EXPECT_EQ(f.picker.GetBuckets()[1], (std::vector<std::int32_t>{3, 2}));
    f.random.Push(2);  // piece 0: r = 2 equals the length, appended
    f.picker.GotHave(0);
    EXPECT_EQ(f.picker.GetBuckets()[1], (std::vector<std::int32_t>{3, 2, 0}));
    // A piece of the top bucket that gains a peer makes a new bucket.
    f.picker.GotHave(0);
    EXPECT_EQ(f.picker.GetBuckets().size(), 3u);
    EXPECT_EQ(f.picker.GetAvailability(0), 2);
    ExpectInvariant(f.picker);

    // Losing peers: down a bucket, never below 0.
    f.picker.LostHave(0);
    f.picker.LostHave(0);
    f.picker.LostHave(0);
    EXPECT_EQ(f.picker.GetAvailability(0), 0);
    f.picker.LostHave(1);
    EXPECT_EQ(f.picker.GetAvailability(1), 0);
    // Indexes out of range change nothing.
    f.picker.GotHave(4);
    f.picker.LostHave(99);
    f.picker.Complete(4);
    f.picker.Requested(77, true);
    f.picker.Bump(5);
    f.picker.Reopen(9);
    f.picker.AddPriority(4);
    EXPECT_TRUE(f.picker.GetStarted().empty());
    EXPECT_TRUE(f.picker.GetPendingPriority().empty());
    EXPECT_EQ(f.picker.GetCompletedCount(), 0);
    ExpectInvariant(f.picker);
}

TEST(PiecePicker, CompleteOnceReopenAndBump)
{
    PickerFixture f(5, 0);
    f.picker.Complete(1);
    f.picker.Complete(1);
    EXPECT_EQ(f.picker.GetCompletedCount(), 1);
    EXPECT_EQ(f.picker.GetAvailability(1), -1);
    f.picker.LostHave(1);  // a complete piece is left alone
    f.picker.GotHave(1);
    EXPECT_EQ(f.picker.GetAvailability(1), -1);
    ExpectInvariant(f.picker);

    // Reopen: at the top bucket's availability, then up one as by a have.
    f.picker.GotHave(0);
    f.picker.Reopen(1);
    EXPECT_EQ(f.picker.GetCompletedCount(), 0);
    EXPECT_EQ(f.picker.GetAvailability(1), 2);
    EXPECT_EQ(f.picker.GetBuckets().size(), 3u);
    ExpectInvariant(f.picker);
    f.picker.Reopen(1);  // not complete: nothing
    EXPECT_EQ(f.picker.GetCompletedCount(), 0);

    // Bump: a piece that failed goes last among equals.
    PickerFixture g(4, 0);
    const Bitfield peer = All(4);
    for (std::uint32_t p = 0; p < 4; ++p)
        g.picker.GotHave(p);
    const std::int32_t first = g.picker.Next(peer, false);
    ASSERT_GE(first, 0);
    g.picker.Bump(static_cast<std::uint32_t>(first));
    EXPECT_EQ(g.picker.GetBuckets()[1].back(), first);
    EXPECT_NE(g.picker.Next(peer, false), first);
    ExpectInvariant(g.picker);
}

TEST(PiecePicker, PriorityPiecesInOrderOfAdditionThenDone)
{
    PickerFixture f(8, 0);
    for (std::uint32_t p = 0; p < 8; ++p)
        f.picker.GotHave(p);
    f.picker.AddPriority(6);
    f.picker.AddPriority(2);
    f.picker.AddPriority(6);
    EXPECT_EQ(f.picker.GetPendingPriority(), (std::vector<std::int32_t>{6, 2}));
    // Pending additions count only after a flush; the flush appends the
    // most recent first.
    EXPECT_TRUE(f.picker.IsPriorityDone());
    f.picker.FlushPriority();
    EXPECT_EQ(f.picker.GetPriority(), (std::vector<std::int32_t>{2, 6}));
    EXPECT_FALSE(f.picker.IsPriorityDone());
    f.picker.AddPriority(2);
    f.picker.AddPriority(7);
    f.picker.FlushPriority();
    EXPECT_EQ(f.picker.GetPriority(), (std::vector<std::int32_t>{2, 6, 7}));
    f.picker.FlushPriority();  // nothing pending: nothing changes

    const Bitfield peer = Has(8, {6, 7, 0});
    EXPECT_EQ(f.picker.Next(peer, false), 6);  // 2 is not at this peer
    f.store.SetHave(6);
    f.picker.Complete(6);
    EXPECT_EQ(f.picker.Next(peer, false), 7);
    f.store.SetHave(7);
    f.picker.Complete(7);
    // No priority piece left for this peer: priority is done, rarest first.
    EXPECT_EQ(f.picker.Next(peer, false), 0);
    EXPECT_TRUE(f.picker.IsPriorityDone());
}

TEST(PiecePicker, OnlyPiecesWithPartsToRequestAreEligible)
{
    PickerFixture f(3, 0);
    const Bitfield peer = All(3);
    for (std::uint32_t p = 0; p < 3; ++p)
        f.picker.GotHave(p);
    // Every part of piece 0 handed out: it is no longer picked, even as a
    // started piece.
    f.picker.Requested(0, false);
    while (f.store.HasInactiveRequests(0))
        f.store.NewRequest(0);
    const std::int32_t next = f.picker.Next(peer, false);
    EXPECT_TRUE(next == 1 || next == 2);
    f.store.SetHave(1);
    f.store.SetHave(2);
    EXPECT_EQ(f.picker.Next(peer, false), -1);
}

} // namespace
} // namespace Tarvolin::Downloader
