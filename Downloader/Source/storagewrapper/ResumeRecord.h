// The resume record: which pieces are had, where each placed piece lives
// (places) and which slots are still free (holes), guarded by the torrent's
// info hash, a fingerprint of the files and a CRC-32 chain. It never stands
// in a file of its own: it rides as the payload of the storage's trailer
// (TorrentStorage.h). Composing and reading happen in memory, on the same
// bytes a file would hold.
//
// Layout (little-endian words, offsets in bytes):
//     0  128  tag text (k_resumeTagText and its zero byte; the rest zero)
//   128   20  info hash
//   148    4  checksum
//   152    4  files fingerprint
//   156    4  places count P
//   160    4  holes count H
//   164    4  have length B + 1
//   168    4  piece count (the have bitfield's length in bits)
//   172    4  compressed size CP of the places (0 when P is 0)
//   176    4  compressed size CH of the holes (0 when H is 0)
//   180   76  reserved (zero)
//   256   CP  places: P pairs {piece, slot} in ascending piece order, one zlib stream
//         CH  holes: H slots in the holes' order, one zlib stream
//        B+1  the have bitfield's bytes and one zero byte
// Checksum: CRC-32 from 0 over the 8P place bytes, the 4H hole bytes, the
// B + 1 have bytes, then the four words have length, piece count, places
// count, holes count.
//
// A record is taken over only when every value in it is sound: see
// ParseResumeRecord.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Tarvolin::Downloader {

// The tag text with its five marker bytes; its zero byte ends it.
inline constexpr char k_resumeTagText[] = "Tarvolin Downloader Meta File v1.0\x0D\x1A\x01\x02\x09";
// Bytes compared: the text and its zero byte.
inline constexpr std::uint32_t k_resumeTagLength = sizeof(k_resumeTagText);
inline constexpr std::uint32_t k_resumeTagField = 128;
inline constexpr std::uint32_t k_resumeHeaderSize = 256;
// No record is larger, whatever the piece count.
inline constexpr std::uint32_t k_largestResumeRecord = 64u << 20;

// Header field offsets.
namespace ResumeField {
inline constexpr std::uint32_t infoHash = 128;
inline constexpr std::uint32_t checksum = 148;
inline constexpr std::uint32_t fingerprint = 152;
inline constexpr std::uint32_t placesCount = 156;
inline constexpr std::uint32_t holesCount = 160;
inline constexpr std::uint32_t haveLength = 164;
inline constexpr std::uint32_t pieceCount = 168;
inline constexpr std::uint32_t placesSize = 172;
inline constexpr std::uint32_t holesSize = 176;
} // namespace ResumeField

// The smallest record: a header and the have section of a torrent without
// pieces (its one zero byte).
inline constexpr std::uint32_t k_smallestResumeRecord = k_resumeHeaderSize + 1;

// The largest record a torrent of that many pieces can have: both sections
// at zlib's bound for P = H = the piece count, and the have bytes; at most
// k_largestResumeRecord.
std::uint32_t LargestResumeRecordSize(std::uint32_t pieceCount);

// What a record carries besides its guards.
struct ResumeTables {
    std::uint32_t pieceCount = 0;
    // {piece, slot}, in ascending piece order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> places;
    std::vector<std::uint32_t> holes;
    // ceil(pieceCount / 8) bytes of the have bitfield (byte form).
    std::string haveBytes;
};

// The record of the tables; false (nothing written) when a section cannot
// be compressed.
bool ComposeResumeRecord(const std::uint8_t infoHash[20], std::uint32_t fingerprint, const ResumeTables& tables,
                         std::vector<std::uint8_t>* record);

// Why a record was refused.
enum class ResumeRecordError {
    none = 0,
    tooShort,        // no whole header
    tag,             // the tag text differs
    infoHash,        // another torrent's
    fingerprint,     // the files changed since
    counts,          // piece count not the torrent's, a count above it, a have length that does not fit it
    sections,        // a compressed size of 0 with entries (or the reverse), sections past the end
    places,          // not decompressible to exactly 8 * P bytes, a number out of range, a piece or slot twice
    holes,           // not decompressible to exactly 4 * H bytes, a slot out of range or used twice
    streaming,       // in streaming mode: a piece placed outside its own slot, or a hole
    checksum,        // the chain differs
};

struct ResumeExpectations {
    const std::uint8_t* infoHash = nullptr;   // 20 bytes
    std::uint32_t fingerprint = 0;
    std::uint32_t pieceCount = 0;
    // Streaming mode: every piece lives at its own slot and there are no
    // holes.
    bool ownSlotsOnly = false;
};

// Reads a record (the payload without the trailer's tail). Every value is
// checked before anything is answered: the tag, the info hash and the
// fingerprint; the stored piece count equal to the expected one, both
// counts not above it, the have length ceil(pieceCount / 8) + 1; a
// compressed size for each non-empty section only, all sections within the
// payload; places and holes decompressing to exactly 8 * P and 4 * H bytes;
// piece and slot numbers below the piece count, no piece placed twice, no
// slot used twice, places and holes disjoint; the checksum. `tables` is
// filled only when the answer is none.
ResumeRecordError ParseResumeRecord(const std::uint8_t* payload, std::size_t size,
                                    const ResumeExpectations& expected, ResumeTables* tables);

const char* ResumeRecordErrorName(ResumeRecordError error);

} // namespace Tarvolin::Downloader
