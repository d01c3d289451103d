/*
 * Records the sender of each arriving block and, once a piece is checked, works out which senders
 * to charge. BlockArrived fills a record per piece, and PieceChecked consumes it: a failed copy
 * either charges its only sender or is kept as digests, and a passing copy is compared with those
 * digests. Two things must stay in step with the kept copies: m_keptBlocks is the sum of their
 * blocks, and m_parole holds just the pieces that have one. Copies are therefore removed through
 * DropOldestCopy or Erase, which update both.
 */
#include "Downloader/Source/BlockSenders.h"

#include <algorithm>

namespace Tarvolin::Downloader {

namespace {

// The index of the sender in the list, added when it is not there.
std::uint32_t IndexOf(std::vector<PeerIdentity>& senders, const PeerIdentity& sender)
{
    // Entries are only appended, so indices already stored in blocks stay valid.
    const auto it = std::find(senders.begin(), senders.end(), sender);
    if (it != senders.end())
        return static_cast<std::uint32_t>(it - senders.begin());
    senders.push_back(sender);
    return static_cast<std::uint32_t>(senders.size() - 1);
}

bool Inside(std::uint32_t begin, std::uint32_t length, std::size_t size)
{
    // Widened to 64 bits, as a begin of 0xFFFFFFF0 with a length of 0x20 would otherwise wrap to
    // 16 and seem to fit.
    return std::uint64_t(begin) + length <= size;
}

} // namespace

void BlockSenders::BlockArrived(std::uint32_t piece, std::uint32_t begin, std::uint32_t length,
                                const PeerIdentity& sender)
{
    Record& record = m_records[piece];
    // A replaced block may leave its first sender in the list with no block to its name, so the
    // list alone does not tell who made the copy.
    record.blocks[begin] = {length, IndexOf(record.senders, sender)};
}

std::vector<PeerIdentity> BlockSenders::PieceChecked(std::uint32_t piece, bool passed, const std::uint8_t* bytes,
                                                     std::size_t size)
{
    std::vector<PeerIdentity> charges;
    const auto it = m_records.find(piece);
    if (it == m_records.end())
        return charges;
    Record& record = it->second;
    if (passed) {
        for (const Copy& copy : record.copies) {
            // A set, so that several bad blocks in one copy charge their sender once; a second bad
            // copy charges it again.
            std::set<std::uint32_t> bad;
            for (const KeptBlock& block : copy.blocks) {
                if (!Inside(block.begin, block.length, size))
                    continue;
                Sha1Digest digest;
                Sha1OfBuffer(digest.data(), bytes + block.begin, block.length);
                if (digest != block.digest)
                    bad.insert(block.sender);
            }
            for (const std::uint32_t sender : bad)
                charges.push_back(copy.senders[sender]);
        }
        Erase(it);
        return charges;
    }

    // Did one peer send the whole piece? Its blocks must cover it without a
    // gap.
    bool whole = !record.blocks.empty();
    // The map runs in order of begin, so each block must start where the last one ended. Blocks
    // 0+16384 and 16384+16384 from one peer end at 32768 and cover a piece of that size; a gap or
    // an overlap ends the test.
    std::uint64_t end = 0;
    const std::uint32_t first = whole ? record.blocks.begin()->second.sender : 0;
    for (const auto& [begin, block] : record.blocks) {
        if (begin != end || block.sender != first) {
            whole = false;
            break;
        }
        end = std::uint64_t(begin) + block.length;
    }
    if (whole && end == size)
        charges.push_back(record.senders[first]);
    else
        KeepCopy(piece, record, bytes, size);
    // Only now may these go, as KeepCopy reads them. Earlier bad copies stay, so a piece on parole
    // remains so even when this failure was charged to one peer.
    record.blocks.clear();
    record.senders.clear();
    if (record.copies.empty())
        Erase(it);
    DropOverLimit();
    return charges;
}

void BlockSenders::KeepCopy(std::uint32_t piece, Record& record, const std::uint8_t* bytes, std::size_t size)
{
    Copy copy;
    copy.serial = m_nextSerial++;
    for (const auto& [begin, block] : record.blocks) {
        if (!Inside(begin, block.length, size))
            continue;
        KeptBlock kept;
        kept.begin = begin;
        kept.length = block.length;
        // The sender is entered in the copy's own list, as the record's list is cleared after this
        // call.
        kept.sender = IndexOf(copy.senders, record.senders[block.sender]);
        Sha1OfBuffer(kept.digest.data(), bytes + begin, block.length);
        copy.blocks.push_back(kept);
    }
    if (copy.blocks.empty())
        return;
    while (record.copies.size() >= k_keptCopiesPerPiece)
        DropOldestCopy(piece, record);
    m_keptBlocks += copy.blocks.size();
    record.copies.push_back(std::move(copy));
    m_parole.insert(piece);
}

void BlockSenders::DropOldestCopy(std::uint32_t piece, Record& record)
{
    m_keptBlocks -= record.copies.front().blocks.size();
    record.copies.pop_front();
    if (record.copies.empty())
        m_parole.erase(piece);
}

void BlockSenders::Forget(std::uint32_t piece)
{
    const auto it = m_records.find(piece);
    if (it != m_records.end())
        Erase(it);
}

void BlockSenders::Erase(std::map<std::uint32_t, Record>::iterator it)
{
    for (const Copy& copy : it->second.copies)
        m_keptBlocks -= copy.blocks.size();
    // Must precede the erase from m_records, which destroys the key that it->first refers to.
    m_parole.erase(it->first);
    m_records.erase(it);
}

void BlockSenders::DropOverLimit()
{
    // Rare (a great many bad copies at once): the oldest is looked for.
    while (m_keptBlocks > k_keptBlocks) {
        // The end iterator stands for none found yet. Each deque has its oldest copy in front, so
        // comparing the front serials finds the oldest of all.
        auto oldest = m_records.end();
        for (auto it = m_records.begin(); it != m_records.end(); ++it)
            if (!it->second.copies.empty() &&
                (oldest == m_records.end() || it->second.copies.front().serial < oldest->second.copies.front().serial))
                oldest = it;
        if (oldest == m_records.end())
            return;
        DropOldestCopy(oldest->first, oldest->second);
        // A record with blocks still in progress has to stay, or their senders would be lost.
        if (oldest->second.copies.empty() && oldest->second.blocks.empty())
            m_records.erase(oldest);
    }
}

std::vector<PeerIdentity> BlockSenders::GetCopySenders(std::uint32_t piece) const
{
    std::vector<PeerIdentity> senders;
    const auto it = m_records.find(piece);
    if (it == m_records.end())
        return senders;
    // Goes by the blocks, not the senders list, so a peer whose blocks were all replaced is left
    // out.
    std::set<std::uint32_t> used;
    for (const auto& entry : it->second.blocks)
        if (used.insert(entry.second.sender).second)
            senders.push_back(it->second.senders[entry.second.sender]);
    return senders;
}

std::vector<std::uint32_t> BlockSenders::GetTrackedPieces() const
{
    std::vector<std::uint32_t> pieces;
    for (const auto& entry : m_records)
        pieces.push_back(entry.first);
    return pieces;
}

} // namespace Tarvolin::Downloader
