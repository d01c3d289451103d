// Told about every copy of a piece that the piece storage checked in memory
// after a block from a peer completed it: whether it matched its digest,
// and the bytes that were checked. The download side uses it to learn which
// peers sent the blocks of a bad copy (PeerDownloader, BlockSenders).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tarvolin::Downloader {

class PieceCheckObserver {
public:
    virtual ~PieceCheckObserver() = default;
    // `bytes` (`size` bytes, the whole piece) are valid for the call only.
    virtual void PieceChecked(std::uint32_t piece, bool passed, const std::uint8_t* bytes, std::size_t size) = 0;
};

} // namespace Tarvolin::Downloader
