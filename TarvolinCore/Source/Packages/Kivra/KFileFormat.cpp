/*
 * Converts the archive headers between byte layout and structures, runs the cipher, and turns
 * names into hashes, hash slots and file keys. The cipher and the name hashes draw on different
 * sections of the one table GetCipherTable returns. Lookup and key derivation both go through
 * HashName, so a change to its folding or mixing alters which slots are found and which keys
 * decipher a file. The functions keep no state between calls and check no buffer sizes, which stay
 * the caller's duty.
 */
#include "Packages/Kivra/KFileFormat.h"

#include <cstring>

#include "Packages/Kivra/KFileCipherTables.h"

namespace Tarvolin::Kivra {

namespace {

uint32_t Read32(const uint8_t* p)
{
    // Assembling single bytes works at any alignment, and widening before the shift keeps a top
    // byte of 0x80 or more out of signed overflow.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint16_t Read16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

uint64_t Read64(const uint8_t* p)
{
    return uint64_t(Read32(p)) | (uint64_t(Read32(p + 4)) << 32);
}

void Write32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void Write16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void Write64(uint8_t* p, uint64_t v)
{
    Write32(p, uint32_t(v));
    Write32(p + 4, uint32_t(v >> 32));
}

constexpr uint32_t Rotl(uint32_t value, int bits)
{
    // bits must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
    // value.
    return (value << bits) | (value >> (32 - bits));
}

// The keystream word for the current key and seed; advances the seed by
// the keystream section's entry that the key's low byte selects.
inline uint32_t NextKeystream(uint32_t key, uint32_t* seed, const uint32_t* keystreamSection)
{
    *seed += keystreamSection[key & 0xFF];
    return Rotl(key, 3) ^ *seed;
}

// Moves key and seed on past one deciphered word.
inline void AdvanceCipher(uint32_t* key, uint32_t* seed, uint32_t plain)
{
    *key = (Rotl(*key, 13) ^ 0x5BD1E995u) + plain;
    *seed = Rotl(*seed, 7) + plain + 0x3C6EF372u;
}

} // namespace

bool ArchiveHeader::HeaderSizeFitsVersion() const
{
    if (formatVersion == 0)
        return headerSize == k_headerSizeVersion0;
    if (formatVersion == 1)
        return headerSize == k_headerSizeVersion1;
    return headerSize >= k_headerSizeVersion1;
}

// Fills the fields without judging them; magic, size and version are left for the caller to test,
// the size through HeaderSizeFitsVersion.
void DecodeArchiveHeader(const uint8_t* bytes, ArchiveHeader* out)
{
    out->magic = Read32(bytes);
    out->headerSize = Read32(bytes + 4);
    out->archiveSize = Read32(bytes + 8);
    out->formatVersion = Read16(bytes + 12);
    out->sectorShift = Read16(bytes + 14);
    out->hashTablePosition = Read32(bytes + 16);
    out->blockTablePosition = Read32(bytes + 20);
    out->hashTableCount = Read32(bytes + 24);
    out->blockTableCount = Read32(bytes + 28);
    // A version 0 header ends at offset 32, so what follows is not header data; taken as high
    // bits, it would move the 64-bit table positions. In version 1, a high part of 1 with a low
    // part of 0x200 gives 0x100000200.
    if (out->formatVersion == 0) {
        out->extendedBlockTablePosition = 0;
        out->hashTablePositionHigh = 0;
        out->blockTablePositionHigh = 0;
    } else {
        out->extendedBlockTablePosition = Read64(bytes + 32);
        out->hashTablePositionHigh = Read16(bytes + 40);
        out->blockTablePositionHigh = Read16(bytes + 42);
    }
}

void EncodeArchiveHeader(const ArchiveHeader& header, uint8_t* bytes)
{
    Write32(bytes, header.magic);
    Write32(bytes + 4, header.headerSize);
    Write32(bytes + 8, header.archiveSize);
    Write16(bytes + 12, header.formatVersion);
    Write16(bytes + 14, header.sectorShift);
    Write32(bytes + 16, header.hashTablePosition);
    Write32(bytes + 20, header.blockTablePosition);
    Write32(bytes + 24, header.hashTableCount);
    Write32(bytes + 28, header.blockTableCount);
    Write64(bytes + 32, header.extendedBlockTablePosition);
    Write16(bytes + 40, header.hashTablePositionHigh);
    Write16(bytes + 42, header.blockTablePositionHigh);
}

void DecodeUserHeader(const uint8_t* bytes, ArchiveUserHeader* out)
{
    out->magic = Read32(bytes);
    out->userDataSize = Read32(bytes + 4);
    out->headerOffset = Read32(bytes + 8);
}

void EncodeUserHeader(const ArchiveUserHeader& header, uint8_t* bytes)
{
    Write32(bytes, header.magic);
    Write32(bytes + 4, header.userDataSize);
    Write32(bytes + 8, header.headerOffset);
}

void EncipherWords(uint32_t* words, size_t count, uint32_t key)
{
    const uint32_t* keystream = GetCipherTable() + 4 * k_cipherSectionSize;
    uint32_t seed = k_cipherSeed;
    for (size_t i = 0; i < count; ++i) {
        // The plain word is saved before it is overwritten because it drives the next key and
        // seed. Both directions advance on plain words, so their keystreams agree; deciphering
        // must therefore start at the first word and go in order.
        const uint32_t plain = words[i];
        words[i] = plain ^ NextKeystream(key, &seed, keystream);
        AdvanceCipher(&key, &seed, plain);
    }
}

void DecipherWords(uint32_t* words, size_t count, uint32_t key)
{
    const uint32_t* keystream = GetCipherTable() + 4 * k_cipherSectionSize;
    uint32_t seed = k_cipherSeed;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t plain = words[i] ^ NextKeystream(key, &seed, keystream);
        words[i] = plain;
        AdvanceCipher(&key, &seed, plain);
    }
}

void EncipherBytes(uint8_t* data, size_t length, uint32_t key)
{
    const uint32_t* keystream = GetCipherTable() + 4 * k_cipherSectionSize;
    uint32_t seed = k_cipherSeed;
    // With length 10 the words at 0 and 4 are processed and bytes 8 and 9 stay. Writing the test
    // as offset <= length - 4 would wrap for lengths below 4.
    for (size_t offset = 0; offset + 4 <= length; offset += 4) {
        const uint32_t plain = Read32(data + offset);
        Write32(data + offset, plain ^ NextKeystream(key, &seed, keystream));
        AdvanceCipher(&key, &seed, plain);
    }
}

void DecipherBytes(uint8_t* data, size_t length, uint32_t key)
{
    const uint32_t* keystream = GetCipherTable() + 4 * k_cipherSectionSize;
    uint32_t seed = k_cipherSeed;
    for (size_t offset = 0; offset + 4 <= length; offset += 4) {
        const uint32_t plain = Read32(data + offset) ^ NextKeystream(key, &seed, keystream);
        Write32(data + offset, plain);
        AdvanceCipher(&key, &seed, plain);
    }
}

uint32_t HashName(const char* name, NameHash kind)
{
    const uint32_t* section = GetCipherTable() + uint32_t(kind) * k_cipherSectionSize;
    uint32_t h = k_nameHashSeed1;
    uint32_t g = k_nameHashSeed2;
    if (name != nullptr) {
        // The bytes are read as unsigned so that those from 0x80 up index forward into the
        // section.
        for (const uint8_t* p = reinterpret_cast<const uint8_t*>(name); *p != 0; ++p) {
            const uint8_t byte = FoldNameByte(*p);
            // The order matters: h mixes in the old g, then g takes the new h. Sums wrap at 32
            // bits.
            h = section[byte] ^ Rotl(h + g, 9);
            g = byte + h + g * 33u + 7u;
        }
    }
    return h;
}

// PendingList builds its sorted pairs from table entries in this same layout, so the two halves
// must not be swapped on one side only.
uint64_t HashArchiveName(const char* name)
{
    return uint64_t(HashName(name, NameHash::nameA)) |
           (uint64_t(HashName(name, NameHash::nameB)) << 32);
}

int32_t FindHashSlot(const HashEntry* table, uint32_t count, const char* name)
{
    if (table == nullptr || count == 0)
        return -1;
    // The mask reaches every slot only when count is a power of two: with 8 slots, hash 0x1D
    // starts at slot 5.
    const uint32_t start = StartSlot(HashName(name, NameHash::index), count);
    const uint32_t a = HashName(name, NameHash::nameA);
    const uint32_t b = HashName(name, NameHash::nameB);
    uint32_t slot = start;
    do {
        const HashEntry& entry = table[slot];
        // Only a never-filled slot ends the walk; stopping at a deleted one would hide names
        // stored further along.
        if (entry.blockIndex == k_hashSlotEmpty)
            return -1;
        if (entry.nameHashA == a && entry.nameHashB == b && entry.blockIndex != k_hashSlotDeleted &&
            entry.locale == 0 && entry.platform == 0)
            return int32_t(slot);
        // With 8 slots and start 6 the walk visits 6, 7, then 0 to 5, and ends even if no slot is
        // empty.
        slot = slot + 1 == count ? 0 : slot + 1;
    } while (slot != start);
    return -1;
}

uint32_t ComputeFileKey(const char* name, uint32_t blockFlags, uint64_t relativePosition,
                        uint32_t fileSize)
{
    const char* base = name != nullptr ? name : "";
    // Each separator moves base past it, so "a\b/c.txt" is keyed as "c.txt" and the folder has no
    // influence.
    for (const char* p = base; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    uint32_t key = HashName(base, NameHash::fileKey);
    // The key depends on place and size here, so moving or resizing such a file means enciphering
    // it anew. Key 0x10, position 0x100000020 and size 5 give (0x10 + 0x20) ^ 5 = 0x35.
    if ((blockFlags & k_blockKeyAdjusted) != 0)
        key = (key + uint32_t(relativePosition)) ^ fileSize;
    return key;
}

} // namespace Tarvolin::Kivra
