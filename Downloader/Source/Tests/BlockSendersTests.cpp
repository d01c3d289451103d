// What is kept of bad copies stays bounded: a piece keeps its last few bad
// copies, all pieces together a fixed number of block digests, the oldest
// copies going first; a dropped copy charges no one when the piece passes,
// the kept ones still charge their bad senders, and never a good one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Downloader/Source/BlockSenders.h"

namespace Tarvolin::Downloader {
namespace {

const PeerIdentity k_bad{std::string(20, 'x'), 0x7F000001u, 40001};
const PeerIdentity k_good{std::string(20, 'y'), 0x7F000001u, 40002};

// A piece of two 4-byte blocks: the bad peer's block first, the good
// peer's second.
std::vector<PeerIdentity> Check(BlockSenders& senders, std::uint32_t piece, bool passed, const std::string& bytes)
{
    senders.BlockArrived(piece, 0, 4, passed ? k_good : k_bad);
    senders.BlockArrived(piece, 4, 4, k_good);
    return senders.PieceChecked(piece, passed, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

TEST(BlockSenders, KeptCopiesAreBoundedPerPieceAndInAll)
{
    const std::string good = "GOODgood";
    const std::string bad = "EVILgood";

    BlockSenders senders;
    for (int copy = 0; copy < 6; ++copy)
        EXPECT_TRUE(Check(senders, 0, false, bad).empty());
    EXPECT_TRUE(senders.IsOnParole(0));
    EXPECT_EQ(senders.GetKeptBlockCount(), 2 * BlockSenders::k_keptCopiesPerPiece);
    // The good copy charges the bad peer once for each copy kept.
    EXPECT_EQ(Check(senders, 0, true, good),
              std::vector<PeerIdentity>(BlockSenders::k_keptCopiesPerPiece, k_bad));
    EXPECT_FALSE(senders.IsOnParole(0));
    EXPECT_EQ(senders.GetKeptBlockCount(), 0u);
    EXPECT_TRUE(senders.GetTrackedPieces().empty());

    // One copy more than all pieces together may keep: the oldest goes.
    const std::uint32_t pieces = BlockSenders::k_keptBlocks / 2 + 1;
    for (std::uint32_t piece = 0; piece < pieces; ++piece)
        Check(senders, piece, false, bad);
    EXPECT_LE(senders.GetKeptBlockCount(), BlockSenders::k_keptBlocks);
    EXPECT_FALSE(senders.IsOnParole(0));
    EXPECT_TRUE(senders.IsOnParole(1));
    EXPECT_TRUE(senders.IsOnParole(pieces - 1));
    EXPECT_TRUE(Check(senders, 0, true, good).empty());
    EXPECT_EQ(Check(senders, 1, true, good), std::vector<PeerIdentity>{k_bad});
}

} // namespace
} // namespace Tarvolin::Downloader
