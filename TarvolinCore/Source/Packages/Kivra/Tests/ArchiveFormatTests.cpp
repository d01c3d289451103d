// The layout helpers: header decoding, the archive cipher, the name hashes
// and file keys, and the hash-table walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Packages/Kivra/KFileCipherTables.h"
#include "Packages/Kivra/KFileFormat.h"

using namespace Tarvolin::Kivra;

namespace {

// The cipher works on whole 4-byte words and leaves the last one to three bytes plain. The lengths
// cover nothing, less than a word, exact words and words with a rest.
TEST(ArchiveCipher, RoundTripsAndLeavesTrailingBytes)
{
    for (size_t length : {0u, 1u, 3u, 4u, 5u, 8u, 11u, 64u, 1001u}) {
        for (uint32_t key : {0u, 1u, k_hashTableKey, k_blockTableKey, 0xFFFFFFFFu}) {
            SCOPED_TRACE(testing::Message() << "length " << length << " key " << key);
            std::vector<uint8_t> plain(length);
            for (size_t i = 0; i < length; ++i)
                plain[i] = uint8_t(i * 7 + 3);
            std::vector<uint8_t> data = plain;
            EncipherBytes(data.data(), data.size(), key);
            // Rounds down to a multiple of four: 11 gives 8, with three bytes left over, and 3
            // gives 0.
            const size_t whole = length & ~size_t(3);
            if (whole != 0) {
                EXPECT_NE(std::memcmp(data.data(), plain.data(), whole), 0);
            }
            // When whole is 0 this compares the entire buffer, so inputs shorter than a word must
            // come back unchanged.
            EXPECT_TRUE(std::equal(data.begin() + long(whole), data.end(), plain.begin() + long(whole)));
            // The word form gives the same bytes.
            if (whole != 0) {
                // The bytes are copied into a vector of words instead of casting the pointer,
                // which keeps alignment and aliasing correct.
                std::vector<uint32_t> words(whole / 4);
                std::memcpy(words.data(), plain.data(), whole);
                EncipherWords(words.data(), words.size(), key);
                EXPECT_EQ(std::memcmp(words.data(), data.data(), whole), 0);
            }
            // Copied while still enciphered, because DecipherBytes works in place and the next
            // call overwrites data.
            std::vector<uint8_t> wrong = data;
            DecipherBytes(data.data(), data.size(), key);
            EXPECT_EQ(data, plain);
            // The key is wrong by a single bit. Below four bytes nothing is enciphered, so any key
            // gives the plain bytes back and the check is left out.
            DecipherBytes(wrong.data(), wrong.size(), key ^ 0x100);
            if (whole != 0) {
                EXPECT_NE(wrong, plain);
            }
        }
    }
}

// The two inputs differ only in word 3. Words 0 to 2 must stay equal and words 3 to 15 must all
// differ, so each word depends on the ones before it and cannot be enciphered out of order.
TEST(ArchiveCipher, ChangingOneWordChangesEveryLaterWord)
{
    std::vector<uint32_t> a(16, 0), b(16, 0);
    b[3] = 1;
    EncipherWords(a.data(), a.size(), 42);
    EncipherWords(b.data(), b.size(), 42);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(a[i], b[i]);
    for (size_t i = 3; i < 16; ++i)
        EXPECT_NE(a[i], b[i]) << i;
}

TEST(ArchiveNameHashes, FoldCaseAndSeparators)
{
    // Names that must hash alike: letter case is ignored and '/' counts as '\'.
    const char* same[][2] = {{"Data\\Sound\\a.wav", "data/sound/A.WAV"}, {"(listfile)", "(LISTFILE)"}, {"", ""}};
    for (auto& pair : same) {
        EXPECT_EQ(HashArchiveName(pair[0]), HashArchiveName(pair[1])) << pair[0];
        EXPECT_EQ(HashName(pair[0], NameHash::index), HashName(pair[1], NameHash::index));
    }
    EXPECT_EQ(HashArchiveName(nullptr), HashArchiveName(""));
    // The last two are one Latin-1 letter in lower and upper case. They must hash apart, so case
    // folding covers ASCII letters only. The pair "ab" and "ba" shows that order matters.
    const char* different[] = {"a", "b", "ab", "ba", "a\\b", "a_b", "\xE9", "\xC9"};
    for (const char* x : different)
        for (const char* y : different)
            if (x != y) {
                EXPECT_NE(HashArchiveName(x), HashArchiveName(y)) << x << " " << y;
            }
    // The three hashes of one name differ from each other.
    EXPECT_NE(HashName("name", NameHash::index), HashName("name", NameHash::nameA));
    EXPECT_NE(HashName("name", NameHash::nameA), HashName("name", NameHash::nameB));
    const uint64_t both = HashArchiveName("name");
    // The 64-bit hash packs two others: nameA in the low 32 bits and nameB in the high 32 bits.
    EXPECT_EQ(uint32_t(both), HashName("name", NameHash::nameA));
    EXPECT_EQ(uint32_t(both >> 32), HashName("name", NameHash::nameB));
}

TEST(ArchiveNameHashes, FileKeyUsesBaseNameAndAdjustment)
{
    const uint32_t key = ComputeFileKey("x.wav", 0, 0, 0);
    // Without k_blockKeyAdjusted the numbers 100 and 5 have no effect, and the folder part of the
    // name is dropped.
    EXPECT_EQ(ComputeFileKey("dir\\x.wav", k_blockEnciphered, 100, 5), key);
    EXPECT_EQ(ComputeFileKey("a/b\\X.WAV", 0, 0, 0), key);
    const uint32_t adjusted = ComputeFileKey("x.wav", k_blockKeyAdjusted, 0x1000, 77);
    EXPECT_EQ(adjusted, (key + 0x1000) ^ 77u);
    // Only the third argument changes, by 4. Adding different values to the same key gives
    // different sums even when they wrap, and the same XOR keeps them apart.
    EXPECT_NE(ComputeFileKey("x.wav", k_blockKeyAdjusted, 0x1004, 77), adjusted);
}

TEST(ArchiveHeaderLayout, DecodesBothVersions)
{
    uint8_t bytes[44];
    // Filling the buffer with nonzero bytes makes a field that the encoder failed to write show up
    // as garbage after decoding.
    for (int i = 0; i < 44; ++i)
        bytes[i] = uint8_t(0xA0 + i);
    ArchiveHeader header;
    header.magic = k_archiveHeaderMagic;
    header.headerSize = 44;
    header.archiveSize = 1234;
    header.formatVersion = 1;
    header.sectorShift = 3;
    header.hashTablePosition = 0x11223344;
    header.blockTablePosition = 0x55667788;
    header.hashTableCount = 16;
    header.blockTableCount = 9;
    header.extendedBlockTablePosition = 0x0000123456789ABCULL;
    header.hashTablePositionHigh = 0x0102;
    header.blockTablePositionHigh = 0x0304;
    EncodeArchiveHeader(header, bytes);
    EXPECT_EQ(std::memcmp(bytes, "KVR\x1A", 4), 0);
    ArchiveHeader back;
    DecodeArchiveHeader(bytes, &back);
    // The high part supplies the bits above 32: 0x0102 over 0x11223344 gives 0x010211223344.
    EXPECT_EQ(back.HashTablePosition64(), 0x010211223344ULL);
    EXPECT_EQ(back.BlockTablePosition64(), 0x030455667788ULL);
    EXPECT_EQ(back.extendedBlockTablePosition, header.extendedBlockTablePosition);
    EXPECT_EQ(back.blockTableCount, 9u);
    // Version 0 ignores whatever follows its 32 bytes.
    bytes[12] = 0;
    // Bytes 12 and 13 hold the format version. The decode goes into the same struct, still filled
    // from version 1, so the zeros below prove that the extended fields are reset and not just
    // skipped.
    bytes[13] = 0;
    DecodeArchiveHeader(bytes, &back);
    EXPECT_EQ(back.extendedBlockTablePosition, 0u);
    EXPECT_EQ(back.HashTablePosition64(), 0x11223344u);
    EXPECT_EQ(back.BlockTablePosition64(), 0x55667788u);

    struct SizeCase {
        uint16_t version;
        uint32_t size;
        bool fits;
    };
    // Version 0 takes exactly 32 bytes and version 1 exactly 44. Later versions may be longer but
    // not shorter than 44, so 2 with 44 and 7 with 64 fit while 2 with 40 does not.
    const SizeCase sizes[] = {{0, 32, true}, {0, 44, false}, {1, 44, true}, {1, 32, false},
                              {1, 48, false}, {2, 44, true}, {7, 64, true}, {2, 40, false}};
    for (const SizeCase& c : sizes) {
        ArchiveHeader h;
        h.formatVersion = c.version;
        h.headerSize = c.size;
        EXPECT_EQ(h.HeaderSizeFitsVersion(), c.fits) << c.version << "/" << c.size;
    }
}

// A table of count slots with the given names placed as a writer places
// them (from the start slot, first free or deleted slot).
std::vector<HashEntry> Place(uint32_t count, const std::vector<const char*>& names)
{
    std::vector<HashEntry> table(count, HashEntry{~0u, ~0u, 0xFFFF, 0xFF, 0xFF, k_hashSlotEmpty});
    uint32_t block = 0;
    for (const char* name : names) {
        uint32_t slot = StartSlot(HashName(name, NameHash::index), count);
        // Indexes below k_hashSlotDeleted mark slots in use. The loop ends only if a free slot
        // exists, so count must be at least the number of names.
        while (table[slot].blockIndex < k_hashSlotDeleted)
            slot = (slot + 1) % count;
        // Block indexes follow the order of the names, which lets a test check that names[i] leads
        // to block i.
        table[slot] = HashEntry{HashName(name, NameHash::nameA), HashName(name, NameHash::nameB), 0, 0, 0, block++};
    }
    return table;
}

TEST(ArchiveHashWalk, FindsAcrossCollisionsDeletionsAndWraps)
{
    // Single slot: the walk starts and ends at slot 0.
    std::vector<HashEntry> one = Place(1, {"only"});
    EXPECT_EQ(FindHashSlot(one.data(), 1, "only"), 0);
    EXPECT_EQ(FindHashSlot(one.data(), 1, "other"), -1);

    // A full table: every name found, a missing one ends after one cycle.
    const std::vector<const char*> names = {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7"};
    // With eight names in eight slots there is no empty slot to stop at, so the search for a
    // missing name must notice that it has come back to its start.
    std::vector<HashEntry> full = Place(8, names);
    for (uint32_t i = 0; i < names.size(); ++i) {
        const int32_t slot = FindHashSlot(full.data(), 8, names[i]);
        ASSERT_GE(slot, 0) << names[i];
        EXPECT_EQ(full[size_t(slot)].blockIndex, i);
    }
    EXPECT_EQ(FindHashSlot(full.data(), 8, "missing"), -1);

    // Deleting every slot but one keeps that one reachable from any start.
    for (uint32_t i = 0; i + 1 < names.size(); ++i)
        full[size_t(FindHashSlot(full.data(), 8, names[i]))].blockIndex = k_hashSlotDeleted;
    // Deleted slots have to be stepped over. Taking one for the end of the chain would lose
    // entries placed behind it.
    EXPECT_GE(FindHashSlot(full.data(), 8, names.back()), 0);
    // Only blockIndex was changed, so the deleted slots still carry matching name hashes and must
    // be rejected by their index.
    for (uint32_t i = 0; i + 1 < names.size(); ++i)
        EXPECT_EQ(FindHashSlot(full.data(), 8, names[i]), -1) << names[i];

    // Locale or platform entries are never found.
    std::vector<HashEntry> local = Place(4, {"x"});
    const int32_t slot = FindHashSlot(local.data(), 4, "x");
    ASSERT_GE(slot, 0);
    local[size_t(slot)].locale = 1;
    EXPECT_EQ(FindHashSlot(local.data(), 4, "x"), -1);
    // Set back to zero so that the platform alone causes the next miss.
    local[size_t(slot)].locale = 0;
    local[size_t(slot)].platform = 1;
    EXPECT_EQ(FindHashSlot(local.data(), 4, "x"), -1);
    EXPECT_EQ(FindHashSlot(nullptr, 0, "x"), -1);
}

TEST(ArchiveCipherTable, IsFixedAndSpread)
{
    const uint32_t* table = GetCipherTable();
    // The first words of the generator, so that a change to it shows.
    uint64_t state = k_cipherGeneratorSeed + 0x9E3779B97F4A7C15ULL;
    // One step of the SplitMix64 generator worked out here; the first table word is the high half
    // of its output.
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    EXPECT_EQ(table[0], uint32_t(z >> 32));
    // A sorted copy puts equal words side by side, so a single pass over neighbours finds any
    // repeat.
    std::vector<uint32_t> sorted(table, table + k_cipherTableSize);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "no repeated words";
}

} // namespace
