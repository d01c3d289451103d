/*
 * Turns the tables of places, holes and have bits into one byte record and back, without touching
 * a file. Composing takes the CRC-32 of each section's plain bytes, compresses the two number
 * lists, and fills the header's words once checksum and sizes are known. Parsing tests the header
 * first, then unpacks and checks each section while it rebuilds the same CRC, so both functions
 * must feed the CRC in the same order. Neither keeps state between calls, and both leave the
 * caller's output alone until their last check has passed.
 */
#include "Downloader/Source/storagewrapper/ResumeRecord.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "System/Checksum.h"

namespace Tarvolin::Downloader {

namespace {

// Shifts put the lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03
// 02 01. `at` needs four writable bytes but no alignment.
void PutWord(std::uint8_t* at, std::uint32_t value)
{
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
    at[2] = static_cast<std::uint8_t>(value >> 16);
    at[3] = static_cast<std::uint8_t>(value >> 24);
}

// Each byte is widened to 32 unsigned bits before its shift; a plain byte would become a signed
// int, and a high bit shifted by 24 would overflow it.
std::uint32_t GetWord(const std::uint8_t* at)
{
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// Takes the CRC so far and returns it continued over `data`, so calls over adjoining ranges add up
// to one checksum. An empty range gives `crc` back unchanged.
std::uint32_t Crc(std::uint32_t crc, const std::uint8_t* data, std::size_t size)
{
    // Sections are bounded by the piece count, far below 4 GiB; chunk anyway
    // so the 32-bit length of the core's call never wraps.
    while (size > 0) {
        const std::uint32_t step = static_cast<std::uint32_t>(std::min<std::size_t>(size, 1u << 30));
        crc = Checksum::CRC32(data, step, crc);
        data += step;
        size -= step;
    }
    return crc;
}

// Rounds up without adding 7 first, which could wrap for a huge count. 16 pieces need 2 bytes, 17
// need 2 + 1 = 3, and none need 0.
std::uint32_t HaveBytesFor(std::uint32_t pieceCount)
{
    return pieceCount / 8 + (pieceCount % 8 != 0 ? 1 : 0);
}

// The chain's last step: the four count words as the header holds them.
std::uint32_t CrcOfCounts(std::uint32_t crc, std::uint32_t haveLength, std::uint32_t pieceCount,
                          std::uint32_t placesCount, std::uint32_t holesCount)
{
    // This order belongs to the format and differs from the header's, where the places and holes
    // counts stand before the have length and piece count.
    std::uint8_t words[16];
    PutWord(words, haveLength);
    PutWord(words + 4, pieceCount);
    PutWord(words + 8, placesCount);
    PutWord(words + 12, holesCount);
    return Crc(crc, words, sizeof words);
}

// One-shot compression of a section at zlib's default level.
bool CompressSection(const std::vector<std::uint8_t>& plain, std::vector<std::uint8_t>* packed)
{
    // zlib's bound covers the worst case, so the output cannot run out of room. `size` goes in as
    // the capacity and comes back as the bytes used, to which the buffer is then cut.
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    packed->assign(size, 0);
    if (compress(packed->data(), &size, plain.data(), static_cast<uLong>(plain.size())) != Z_OK)
        return false;
    packed->resize(size);
    return true;
}

// One-shot decompression into exactly `expected` bytes.
bool DecompressSection(const std::uint8_t* packed, std::uint32_t packedSize, std::size_t expected,
                       std::vector<std::uint8_t>* plain)
{
    // A stream that holds more than `expected` bytes fails in uncompress for lack of room; one
    // that holds fewer succeeds with a smaller `size`, which the last line refuses.
    plain->assign(expected, 0);
    uLongf size = static_cast<uLongf>(expected);
    if (uncompress(plain->data(), &size, packed, packedSize) != Z_OK)
        return false;
    return size == expected;
}

} // namespace

// Summed in 64 bits and capped only at the end. For 1000 pieces zlib's usual bound gives 8014
// bytes for the places and 4013 for the holes; with the header's 256 and 125 + 1 have bytes that
// makes 12409.
std::uint32_t LargestResumeRecordSize(std::uint32_t pieceCount)
{
    const std::uint64_t places = compressBound(static_cast<uLong>(std::uint64_t(pieceCount) * 8));
    const std::uint64_t holes = compressBound(static_cast<uLong>(std::uint64_t(pieceCount) * 4));
    const std::uint64_t total = k_resumeHeaderSize + places + holes + HaveBytesFor(pieceCount) + 1;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(total, k_largestResumeRecord));
}

// The tables are written as given, neither sorted nor checked. haveBytes must have the length that
// fits pieceCount, and no piece or slot may appear twice, or ParseResumeRecord refuses the result.
bool ComposeResumeRecord(const std::uint8_t infoHash[20], std::uint32_t fingerprint, const ResumeTables& tables,
                         std::vector<std::uint8_t>* record)
{
    // Zeroed first, so the space behind the tag text and the reserved bytes go out as zeros.
    std::uint8_t header[k_resumeHeaderSize] = {};
    std::memcpy(header, k_resumeTagText, k_resumeTagLength);
    std::memcpy(header + ResumeField::infoHash, infoHash, 20);

    const std::uint32_t placesCount = static_cast<std::uint32_t>(tables.places.size());
    const std::uint32_t holesCount = static_cast<std::uint32_t>(tables.holes.size());
    std::uint32_t crc = 0;

    std::vector<std::uint8_t> places;
    // An empty list stays without a stream and its size word stays 0. Compressing nothing would
    // still give some bytes, and the parser refuses a size without entries.
    if (placesCount > 0) {
        std::vector<std::uint8_t> plain(std::size_t(placesCount) * 8);
        for (std::size_t i = 0; i < tables.places.size(); ++i) {
            PutWord(&plain[i * 8], tables.places[i].first);
            PutWord(&plain[i * 8 + 4], tables.places[i].second);
        }
        // Taken before compression, so the checksum does not depend on how zlib packs the bytes.
        crc = Crc(crc, plain.data(), plain.size());
        if (!CompressSection(plain, &places))
            return false;
    }
    std::vector<std::uint8_t> holes;
    if (holesCount > 0) {
        std::vector<std::uint8_t> plain(std::size_t(holesCount) * 4);
        for (std::size_t i = 0; i < tables.holes.size(); ++i)
            PutWord(&plain[i * 4], tables.holes[i]);
        crc = Crc(crc, plain.data(), plain.size());
        if (!CompressSection(plain, &holes))
            return false;
    }
    // The closing zero byte counts in the have length: 17 pieces give 3 + 1 = 4.
    std::string have = tables.haveBytes;
    have.push_back('\0');
    const std::uint32_t haveLength = static_cast<std::uint32_t>(have.size());
    crc = Crc(crc, reinterpret_cast<const std::uint8_t*>(have.data()), have.size());
    crc = CrcOfCounts(crc, haveLength, tables.pieceCount, placesCount, holesCount);

    PutWord(header + ResumeField::checksum, crc);
    PutWord(header + ResumeField::fingerprint, fingerprint);
    PutWord(header + ResumeField::placesCount, placesCount);
    PutWord(header + ResumeField::holesCount, holesCount);
    PutWord(header + ResumeField::haveLength, haveLength);
    PutWord(header + ResumeField::pieceCount, tables.pieceCount);
    PutWord(header + ResumeField::placesSize, static_cast<std::uint32_t>(places.size()));
    PutWord(header + ResumeField::holesSize, static_cast<std::uint32_t>(holes.size()));

    // The header holds no offsets. The parser finds each section by adding up the sizes before it,
    // so this order is fixed.
    record->clear();
    record->reserve(sizeof header + places.size() + holes.size() + have.size());
    record->insert(record->end(), header, header + sizeof header);
    record->insert(record->end(), places.begin(), places.end());
    record->insert(record->end(), holes.begin(), holes.end());
    record->insert(record->end(), have.begin(), have.end());
    return true;
}

// The first failing check decides the answer. `tables` may be null when only the verdict matters.
ResumeRecordError ParseResumeRecord(const std::uint8_t* payload, std::size_t size,
                                    const ResumeExpectations& expected, ResumeTables* tables)
{
    // Must come first: the header reads below do not test the length themselves.
    if (payload == nullptr || size < k_resumeHeaderSize)
        return ResumeRecordError::tooShort;
    if (std::memcmp(payload, k_resumeTagText, k_resumeTagLength) != 0)
        return ResumeRecordError::tag;
    if (expected.infoHash == nullptr || std::memcmp(payload + ResumeField::infoHash, expected.infoHash, 20) != 0)
        return ResumeRecordError::infoHash;
    if (GetWord(payload + ResumeField::fingerprint) != expected.fingerprint)
        return ResumeRecordError::fingerprint;

    const std::uint32_t stored = GetWord(payload + ResumeField::checksum);
    const std::uint32_t placesCount = GetWord(payload + ResumeField::placesCount);
    const std::uint32_t holesCount = GetWord(payload + ResumeField::holesCount);
    const std::uint32_t haveLength = GetWord(payload + ResumeField::haveLength);
    const std::uint32_t pieceCount = GetWord(payload + ResumeField::pieceCount);
    const std::uint32_t placesSize = GetWord(payload + ResumeField::placesSize);
    const std::uint32_t holesSize = GetWord(payload + ResumeField::holesSize);

    // Checked before a count sizes a buffer, which limits the unpacked lists to 8 and 4 bytes per
    // piece of the torrent.
    if (pieceCount != expected.pieceCount || placesCount > pieceCount || holesCount > pieceCount ||
        haveLength != HaveBytesFor(pieceCount) + 1)
        return ResumeRecordError::counts;
    if ((placesCount == 0) != (placesSize == 0) || (holesCount == 0) != (holesSize == 0))
        return ResumeRecordError::sections;
    // Added in 64 bits, since a large size word would wrap a 32-bit sum to a small one. Bytes
    // behind the needed ones are ignored.
    const std::uint64_t needed = std::uint64_t(k_resumeHeaderSize) + placesSize + holesSize + haveLength;
    if (needed > size)
        return ResumeRecordError::sections;
    if (expected.ownSlotsOnly && holesCount != 0)
        return ResumeRecordError::streaming;

    const std::uint8_t* at = payload + k_resumeHeaderSize;
    std::uint32_t crc = 0;
    // Which slots are taken, by places or holes, and which pieces are placed.
    std::vector<std::uint8_t> slotUsed(pieceCount, 0);
    std::vector<std::uint8_t> piecePlaced(pieceCount, 0);

    ResumeTables result;
    result.pieceCount = pieceCount;
    if (placesCount > 0) {
        std::vector<std::uint8_t> plain;
        if (!DecompressSection(at, placesSize, std::size_t(placesCount) * 8, &plain))
            return ResumeRecordError::places;
        result.places.reserve(placesCount);
        for (std::uint32_t i = 0; i < placesCount; ++i) {
            const std::uint32_t piece = GetWord(&plain[std::size_t(i) * 8]);
            const std::uint32_t slot = GetWord(&plain[std::size_t(i) * 8 + 4]);
            // The range tests stand first, so the two lookups behind them stay inside their
            // tables.
            if (piece >= pieceCount || slot >= pieceCount || piecePlaced[piece] || slotUsed[slot])
                return ResumeRecordError::places;
            if (expected.ownSlotsOnly && piece != slot)
                return ResumeRecordError::streaming;
            piecePlaced[piece] = 1;
            slotUsed[slot] = 1;
            result.places.emplace_back(piece, slot);
        }
        crc = Crc(crc, plain.data(), plain.size());
        at += placesSize;
    }
    // slotUsed still holds the slots of the places, so this loop catches a hole on a placed
    // piece's slot as well as a hole listed twice.
    if (holesCount > 0) {
        std::vector<std::uint8_t> plain;
        if (!DecompressSection(at, holesSize, std::size_t(holesCount) * 4, &plain))
            return ResumeRecordError::holes;
        result.holes.reserve(holesCount);
        for (std::uint32_t i = 0; i < holesCount; ++i) {
            const std::uint32_t slot = GetWord(&plain[std::size_t(i) * 4]);
            if (slot >= pieceCount || slotUsed[slot])
                return ResumeRecordError::holes;
            slotUsed[slot] = 1;
            result.holes.push_back(slot);
        }
        crc = Crc(crc, plain.data(), plain.size());
        at += holesSize;
    }
    // `at` has moved past both packed sections and points at the have bytes. Their closing zero
    // byte is part of the checksum.
    crc = Crc(crc, at, haveLength);
    crc = CrcOfCounts(crc, haveLength, pieceCount, placesCount, holesCount);
    // Can only be compared here, because the chain runs over the unpacked bytes.
    if (crc != stored)
        return ResumeRecordError::checksum;

    // Pairs compare by piece first and no piece occurs twice, so this sorts by piece. A record in
    // another order is accepted.
    std::sort(result.places.begin(), result.places.end());
    // The counts check made haveLength at least 1, so the subtraction cannot wrap.
    result.haveBytes.assign(reinterpret_cast<const char*>(at), haveLength - 1);
    if (tables != nullptr)
        *tables = std::move(result);
    return ResumeRecordError::none;
}

// There is no default case, so a compiler can warn when a new error lacks a name. The answers are
// literals and need no freeing.
const char* ResumeRecordErrorName(ResumeRecordError error)
{
    switch (error) {
    case ResumeRecordError::none: return "none";
    case ResumeRecordError::tooShort: return "too short";
    case ResumeRecordError::tag: return "tag";
    case ResumeRecordError::infoHash: return "info hash";
    case ResumeRecordError::fingerprint: return "fingerprint";
    case ResumeRecordError::counts: return "counts";
    case ResumeRecordError::sections: return "sections";
    case ResumeRecordError::places: return "places";
    case ResumeRecordError::holes: return "holes";
    case ResumeRecordError::streaming: return "streaming";
    case ResumeRecordError::checksum: return "checksum";
    }
    return "unknown";
}

} // namespace Tarvolin::Downloader
