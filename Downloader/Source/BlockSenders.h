// Who sent which block of the pieces being downloaded, so that a piece that
// fails its check is charged to the peers whose blocks were bad, and only
// to them: the peer whose block happened to complete a bad copy is not to
// blame for the others' blocks.
//
// While a piece is in progress the sender of each block is kept (a block
// that arrives again replaces the first: its bytes are the ones the copy is
// made of). When the copy fails its check:
// - every block of the whole piece came from one peer: that peer is
//   charged at once;
// - otherwise the copy is kept as a digest of each block with its sender,
//   and the piece is on parole: the download side fetches its next copy
//   from one peer only (PeerDownloader), so that the next failure has one
//   peer to blame, or the next copy passes.
// When a copy passes, every kept copy of the piece is compared with it block
// by block: the sender of a block that differs is charged, once per copy.
// A peer that sent the right bytes is never charged for a copy.
//
// Memory: for a piece in progress, one small record per block received;
// for a piece on parole, at most k_keptCopiesPerPiece copies of a 20-byte
// digest per block; and no more than k_keptBlocks block digests in all (the
// oldest copies are dropped first: their senders go uncharged, never the
// other way round). No data is kept.
//
// No lock of its own: the download side uses it under the connection
// manager's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "Downloader/Source/DownloaderUtilities.h"
#include "Downloader/Source/PeerWireInterfaces.h"

namespace Tarvolin::Downloader {

class BlockSenders {
public:
    static constexpr std::size_t k_keptCopiesPerPiece = 4;
    static constexpr std::size_t k_keptBlocks = 65536;

    // A block of the piece from the sender, about to be stored.
    void BlockArrived(std::uint32_t piece, std::uint32_t begin, std::uint32_t length, const PeerIdentity& sender);
    // The copy of the piece made of the blocks so far was checked; `bytes`
    // are its `size` bytes. The senders to charge with one bad piece each
    // (a sender once for each bad copy it had blocks in).
    std::vector<PeerIdentity> PieceChecked(std::uint32_t piece, bool passed, const std::uint8_t* bytes,
                                           std::size_t size);
    // The piece came in by another way (or is no longer wanted): what was
    // kept of it goes.
    void Forget(std::uint32_t piece);

    // A bad copy of the piece is kept: its next copy comes from one peer.
    bool IsOnParole(std::uint32_t piece) const { return m_parole.count(piece) != 0; }
    const std::set<std::uint32_t>& GetParolePieces() const { return m_parole; }
    // The peers that sent the blocks of the piece's copy in progress.
    std::vector<PeerIdentity> GetCopySenders(std::uint32_t piece) const;
    // Every piece something is kept of (blocks in progress or bad copies).
    std::vector<std::uint32_t> GetTrackedPieces() const;
    // Block digests kept in all.
    std::size_t GetKeptBlockCount() const { return m_keptBlocks; }

private:
    struct Block {
        std::uint32_t length = 0;
        std::uint32_t sender = 0;  // index into the senders of its record
    };
    struct KeptBlock {
        std::uint32_t begin = 0;
        std::uint32_t length = 0;
        std::uint32_t sender = 0;  // index into the senders of its copy
        Sha1Digest digest{};
    };
    struct Copy {
        std::uint64_t serial = 0;
        std::vector<PeerIdentity> senders;
        std::vector<KeptBlock> blocks;
    };
    struct Record {
        std::vector<PeerIdentity> senders;
        std::map<std::uint32_t, Block> blocks;  // by begin
        std::deque<Copy> copies;                // oldest first
    };

    void KeepCopy(std::uint32_t piece, Record& record, const std::uint8_t* bytes, std::size_t size);
    void DropOldestCopy(std::uint32_t piece, Record& record);
    void Erase(std::map<std::uint32_t, Record>::iterator it);
    void DropOverLimit();

    std::map<std::uint32_t, Record> m_records;
    std::set<std::uint32_t> m_parole;
    std::uint64_t m_nextSerial = 1;
    std::size_t m_keptBlocks = 0;
};

} // namespace Tarvolin::Downloader
