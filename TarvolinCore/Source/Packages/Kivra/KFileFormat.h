// The Kivra archive layout: headers, table entries, block flags, the
// archive cipher and the name hashes. Every multi-byte integer on disk is
// little-endian; the structures below are the in-memory form, filled by the
// Decode/Encode functions from and into exact byte layouts. HashEntry and
// DiskBlockEntry are also the on-disk layout of one table entry (the host
// is little-endian), so deciphered table bytes can be used in place.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace Tarvolin::Kivra {

static_assert(std::endian::native == std::endian::little,
              "the archive tables are used in place and need a little-endian host");

// Magic words as read little-endian from the first four bytes.
constexpr uint32_t k_archiveHeaderMagic = 0x1A52564Bu; // 'K' 'V' 'R' 0x1A
constexpr uint32_t k_userHeaderMagic = 0x1B52564Bu;    // 'K' 'V' 'R' 0x1B

constexpr uint32_t k_headerSizeVersion0 = 32;
constexpr uint32_t k_headerSizeVersion1 = 44;
constexpr uint32_t k_userHeaderSize = 12;

// Header candidates lie at multiples of this from the search start.
constexpr uint32_t k_headerSearchStep = 512;

struct ArchiveHeader {
    uint32_t magic = 0;
    uint32_t headerSize = 0;
    uint32_t archiveSize = 0;
    uint16_t formatVersion = 0;
    uint16_t sectorShift = 0;
    uint32_t hashTablePosition = 0;  // low 32 bits
    uint32_t blockTablePosition = 0; // low 32 bits
    uint32_t hashTableCount = 0;
    uint32_t blockTableCount = 0;
    uint64_t extendedBlockTablePosition = 0; // version 1; 0 when none
    uint16_t hashTablePositionHigh = 0;      // version 1: bits 32 to 47
    uint16_t blockTablePositionHigh = 0;     // version 1: bits 32 to 47

    uint64_t HashTablePosition64() const
    {
        return (uint64_t(hashTablePositionHigh) << 32) | hashTablePosition;
    }
    uint64_t BlockTablePosition64() const
    {
        return (uint64_t(blockTablePositionHigh) << 32) | blockTablePosition;
    }
    // Whether the header size fits the version: 32 for version 0, 44 for
    // version 1, at least 44 for any other version.
    bool HeaderSizeFitsVersion() const;
};

// Reads the 44 bytes at bytes. For version 0 the three version 1 fields are
// taken as 0 whatever the bytes after offset 32 hold.
void DecodeArchiveHeader(const uint8_t* bytes, ArchiveHeader* out);
// Writes all 44 bytes (a version 0 header uses only the first 32).
void EncodeArchiveHeader(const ArchiveHeader& header, uint8_t* bytes);

struct ArchiveUserHeader {
    uint32_t magic = 0;
    uint32_t userDataSize = 0;
    uint32_t headerOffset = 0; // from the start of the user header
};

void DecodeUserHeader(const uint8_t* bytes, ArchiveUserHeader* out);
void EncodeUserHeader(const ArchiveUserHeader& header, uint8_t* bytes);

// Block index values of hash slots.
constexpr uint32_t k_hashSlotEmpty = 0xFFFFFFFFu;
constexpr uint32_t k_hashSlotDeleted = 0xFFFFFFFEu;

struct HashEntry {
    uint32_t nameHashA;
    uint32_t nameHashB;
    uint16_t locale;
    uint8_t platform;
    uint8_t reserved;
    uint32_t blockIndex;
};
static_assert(sizeof(HashEntry) == 16);

struct DiskBlockEntry {
    uint32_t positionLow;
    uint32_t storedSize;
    uint32_t fileSize;
    uint32_t flags;
};
static_assert(sizeof(DiskBlockEntry) == 16);

constexpr uint32_t k_tableEntrySize = 16;

// Block flags.
constexpr uint32_t k_blockExists = 0x80000000u;
constexpr uint32_t k_blockSectorChecksums = 0x04000000u;
constexpr uint32_t k_blockDeletionMarker = 0x02000000u;
constexpr uint32_t k_blockSingleUnit = 0x01000000u;
constexpr uint32_t k_blockKeyAdjusted = 0x00020000u;
constexpr uint32_t k_blockEnciphered = 0x00010000u;
constexpr uint32_t k_blockEncipheredMask = 0x000F0000u;
constexpr uint32_t k_blockCompressed = 0x00000200u;
constexpr uint32_t k_blockImploded = 0x00000100u;
constexpr uint32_t k_blockCompressedMask = 0x0000FF00u;
constexpr uint32_t k_blockStoredMask = 0x000FFF00u; // none set: a plain file

// Reserved member names.
constexpr const char* k_listfileName = "(listfile)";
constexpr const char* k_attributesName = "(attributes)";
constexpr const char* k_signatureName = "(signature)";

// The archive cipher over 32-bit words. Encipher and decipher are each
// other's inverse for the same key.
void EncipherWords(uint32_t* words, size_t count, uint32_t key);
void DecipherWords(uint32_t* words, size_t count, uint32_t key);
// The same over the whole 32-bit words of a byte range (read and written
// little-endian, any alignment); 1 to 3 trailing bytes stay as they are.
void EncipherBytes(uint8_t* data, size_t length, uint32_t key);
void DecipherBytes(uint8_t* data, size_t length, uint32_t key);

// The hashes over the cipher table's sections.
enum class NameHash : uint32_t {
    index = 0,   // start slot
    nameA = 1,
    nameB = 2,
    fileKey = 3,
};

// The fold applied to every byte before hashing: 'a'..'z' to upper case,
// '/' to '\'.
constexpr uint8_t FoldNameByte(uint8_t byte)
{
    if (byte >= 'a' && byte <= 'z')
        return uint8_t(byte - 'a' + 'A');
    if (byte == '/')
        return uint8_t('\\');
    return byte;
}

// One hash of the NUL-terminated name (null hashes as empty).
uint32_t HashName(const char* name, NameHash kind);
// Name hash A in the low half, name hash B in the high half.
uint64_t HashArchiveName(const char* name);
// The start slot of a name in a table of count slots (a power of two).
inline uint32_t StartSlot(uint32_t indexHash, uint32_t count)
{
    return indexHash & (count - 1);
}

// The walk of a hash table for a name: from the name's start slot upward,
// wrapping, until an empty slot or a full cycle; deleted slots are passed
// over. A slot matches when both name hashes are equal, it is not deleted
// and its locale and platform are 0. The first matching slot, or -1. A
// table of 0 slots finds nothing.
int32_t FindHashSlot(const HashEntry* table, uint32_t count, const char* name);

// The key of an enciphered file: the file-key hash of its base name (after
// the last '/' or '\'); with k_blockKeyAdjusted it is combined with the low
// 32 bits of the file's position relative to the archive start and its file
// size: (key + position) XOR fileSize.
uint32_t ComputeFileKey(const char* name, uint32_t blockFlags, uint64_t relativePosition,
                        uint32_t fileSize);

} // namespace Tarvolin::Kivra
