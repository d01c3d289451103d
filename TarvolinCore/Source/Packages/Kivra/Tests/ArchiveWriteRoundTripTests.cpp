// Round trips of the archive writer: archives made with every compression
// choice, checksum flag, member kind, sector size, table storage and format
// version read back identical through the library's reader and through the
// independent reader.
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveWriteTestSupport.h"
#include "Packages/Kivra/KFileWrite.h"
#include "System/MD5.h"
#include "zlib.h"

using namespace ArchiveWriteTest;
using Tarvolin::Kivra::KArchive;

namespace {

// Each row drives one complete archive. The label ends up in the test's name, so it has to be
// unique and hold just letters, digits and underscores.
struct RoundTripCase {
    const char* label;
    std::vector<CompressionStep> steps;
    uint32_t checksumFlags;
    // One value serves every member of the archive; 0 writes them plain, whatever steps the row
    // sets.
    uint32_t memberFlags;
    uint32_t sectorSize;      // 0: default settings
    // Has an effect on the result only together with a nonzero formatVersion: the version0_zlib
    // row sets it and still expects uncompressed tables.
    uint8_t compressTables;
    uint16_t formatVersion;
    uint32_t piece;           // write piece size (0: one call)
};

// Writes the high half of each byte first, in lower case, so 0x5A gives "5a". The result is
// compared as text with the reader's MD5 column, so the case of the digits matters.
std::string HexOf(const uint8_t* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

std::string MD5Hex(const std::vector<uint8_t>& data)
{
    uint8_t digest[16];
    Tarvolin::MD5::Compute(digest, data.data(), uint32_t(data.size()));
    return HexOf(digest, 16);
}

const std::vector<RoundTripCase>& Cases()
{
    // c splits a member into sectors, s keeps it in one piece. Both compress, and the flags
    // expected of the stored member differ between them.
    const uint32_t c = KFILE_CREATE_COMPRESSED;
    const uint32_t s = KFILE_CREATE_COMPRESSED | KFILE_CREATE_SINGLE_UNIT;
    // The values follow the field order of RoundTripCase. The zlib_fast row, for instance, reads
    // as checksum flags 4, sectored members, 512-byte sectors, tables not compressed, version 1
    // and one write call per member. A field added in the middle of the struct would shift every
    // row.
    static const std::vector<RoundTripCase> cases = {
        {"zlib", {{k_compressionZlib, 0}}, 1, c, 0, 0, 1, 0},
        {"zlib_best", {{k_compressionZlib, 1}}, 5, c, 0, 0, 1, 1000},
        {"zlib_fast", {{k_compressionZlib, 2}}, 4, c, 512, 0, 1, 0},
        {"bzip2", {{k_compressionBzip2, 0}}, 1, c, 0, 1, 1, 0},
        {"lzma", {{k_compressionLzma, 0}}, 5, c, 0, 0, 1, 7000},
        {"sparse", {{k_compressionSparse, 0}}, 1, c, 0, 0, 1, 0},
        {"sparse_zlib", {{k_compressionSparseZlib, 0}}, 1, c, 1024, 0, 1, 0},
        {"sparse_bzip2", {{k_compressionSparseBzip2, 0}}, 0, c, 0, 0, 1, 0},
        {"implode_never_gains", {{k_compressionImplode, 0}}, 1, c, 0, 0, 1, 0},
        {"no_steps", {}, 1, c, 0, 0, 1, 0},
        {"candidates", {{k_compressionZlib, 0}, {k_compressionBzip2, 0}, {k_compressionLzma, 0}}, 5, c, 0, 1, 1, 0},
        {"single_zlib", {{k_compressionZlib, 0}}, 5, s, 0, 0, 1, 3000},
        {"single_lzma", {{k_compressionLzma, 0}}, 1, s, 0, 0, 1, 0},
        {"single_no_steps", {}, 1, s, 0, 0, 1, 0},
        {"plain", {{k_compressionZlib, 0}}, 5, 0, 0, 0, 1, 100},
        {"plain_no_checksums", {{k_compressionZlib, 0}}, 0, 0, 0, 1, 1, 0},
        {"version0_zlib", {{k_compressionZlib, 0}}, 1, c, 0, 1, 0, 0},
        {"version0_plain", {}, 4, 0, 0, 0, 0, 0},
        {"large_sectors", {{k_compressionZlib, 0}}, 1, c, 65536, 0, 1, 0},
    };
    return cases;
}

// Members of every shape: empty, tiny, around a sector, many sectors (more
// than seven, written in one call so the parallel path runs), noise that
// stays stored, zeros, and a name with a slash.
std::vector<std::pair<std::string, std::vector<uint8_t>>> Members(uint32_t sectorSize)
{
    std::vector<std::pair<std::string, std::vector<uint8_t>>> members;
    members.push_back({"empty.txt", {}});
    members.push_back({"one.bin", {0x5A}});
    // These two sit on either side of a sector boundary: with 4096-byte sectors, 4096 bytes fill
    // one sector and 4097 need a second one holding a single byte.
    members.push_back({"exact.txt", TextContent(sectorSize, 1)});
    members.push_back({"exact_plus_one.txt", TextContent(sectorSize + 1, 2)});
    // Forty full sectors and a short last one: 163963 bytes at a sector size of 4096.
    members.push_back({"folder/many.txt", TextContent(sectorSize * 40 + 123, 3)});
    members.push_back({"noise.bin", NoiseContent(sectorSize * 3 + 17, 4)});
    members.push_back({"zeros.bin", std::vector<uint8_t>(sectorSize * 9, 0)});
    // Zeroes the first of every two sectors, so sectors 0, 2, 4, 6, 8 and 10 compress and the odd
    // ones stay noise. One member then mixes shrunken and stored sectors.
    std::vector<uint8_t> mixed = NoiseContent(sectorSize * 12, 5);
    for (size_t i = 0; i < mixed.size(); i += 2 * sectorSize)
        std::fill(mixed.begin() + long(i), mixed.begin() + long(std::min(mixed.size(), i + sectorSize)), 0);
    members.push_back({"mixed.bin", mixed});
    return members;
}

// The independent reader's dump is keyed by the name as the archive holds it, with backslashes.
// The library's reader is asked with the slash instead, so both spellings are exercised.
std::string StoredName(const std::string& name)
{
    std::string out = name;
    for (char& c : out)
        if (c == '/')
            c = '\\';
    return out;
}

using ArchiveWriteConcurrencyTest = ArchiveTest::ArchiveFolderTest;

class ArchiveWriteRoundTripTest : public ArchiveTest::ArchiveFolderTest,
                                  public ::testing::WithParamInterface<RoundTripCase> {};

// Compression, checksum flags and version are set before the first member is written, and the
// archive is closed before either reader opens it, because closing completes the file they read.
TEST_P(ArchiveWriteRoundTripTest, ReadsBackIdenticalThroughBothReaders)
{
    const RoundTripCase& param = GetParam();
    const std::string path = Path("round.kvr");
    ArchiveCreateSettings settings{param.sectorSize, 0, param.compressTables};
    // Null settings are passed when the row asks for neither a sector size nor compressed tables,
    // so the defaults get tested too. The bzip2 row has sector size 0 but compressed tables, so it
    // passes settings with 4096 filled in.
    const bool custom = param.sectorSize != 0 || param.compressTables != 0;
    // Also the expected value when null is passed: the header check further down then holds the
    // default sector size to 4096.
    if (settings.sectorSize == 0)
        settings.sectorSize = 4096;
    const ArchiveHandle archive = CreateArchiveFile(path, 0, custom ? &settings : nullptr);
    ASSERT_NE(archive, 0u);
    ASSERT_TRUE(KFileSetArchiveCompression(archive, uint32_t(param.steps.size()), param.steps.data()));
    ASSERT_TRUE(KFileSetChecksumFlags(archive, param.checksumFlags));
    if (param.formatVersion == 0) {
        // The version is changed directly in the archive's record, within a scope that ends before
        // any member is written.
        ArchiveTest::RecordUse record(archive);
        record->header.formatVersion = 0;
    }
    const uint32_t sectorSize = settings.sectorSize;
    const auto members = Members(sectorSize);
    // Nonzero because WriteMember sets no time for 0. The bytes all differ, so a swapped or
    // truncated half would show, and the top bit is clear, so the cast to int64_t below keeps the
    // value.
    const uint64_t time = 0x0123456789ABCDEFull;
    for (const auto& [name, content] : members) {
        ASSERT_TRUE(WriteMember(archive, name, content, param.memberFlags, param.piece, time)) << name;
    }
    ASSERT_TRUE(KFileCloseArchive(archive));

    // The independent reader.
    Dump dump;
    ASSERT_TRUE(ReadIndependently(path, &dump)) << dump.error;
    EXPECT_EQ(dump.header.version, param.formatVersion);
    EXPECT_EQ(dump.header.size, param.formatVersion == 0 ? 32u : 44u);
    // The header keeps the sector size as a shift of 512: 0 for 512, 3 for 4096 and 7 for 65536.
    EXPECT_EQ(uint32_t(512) << dump.header.sectorShift, sectorSize);
    EXPECT_EQ(dump.header.extendedPosition, 0u);
    // A hash entry takes 16 bytes, so any other stored size than 16 times the count means the
    // table was compressed.
    const bool tablesCompressed = dump.header.hashStored != dump.header.hashCount * 16;
    // The tables are small and regular enough that zlib always gains.
    EXPECT_EQ(tablesCompressed, param.formatVersion != 0 && param.compressTables != 0);
    ASSERT_EQ(dump.listfile.size(), members.size());
    for (const auto& [name, content] : members) {
        const std::string stored = StoredName(name);
        // Checked before the lookup, since operator[] on the map would insert an empty member for
        // a missing name.
        ASSERT_EQ(dump.members.count(stored), 1u) << stored;
        const Dump::Member& member = dump.members[stored];
        EXPECT_EQ(member.data, content) << stored;
        ASSERT_LT(member.block, dump.attrs.size());
        const Dump::Attr& attr = dump.attrs[member.block];
        // Taken over the uncompressed content, so the expected value is the same for every way of
        // storing the member. For the empty member it is 0.
        const uint32_t crc = uint32_t(crc32(0, content.data(), uInt(content.size())));
        // An empty member's checksum units complete at once on nothing:
        // CRC-32 0 and the MD5 of no bytes.
        const bool crcWanted = (param.checksumFlags & KFILE_CHECKSUM_CRC32) != 0;
        const bool md5Wanted = (param.checksumFlags & KFILE_CHECKSUM_MD5) != 0;
        EXPECT_EQ(attr.crc, crcWanted ? crc : 0u) << stored;
        // An unrequested MD5 is expected as 32 zero digits rather than as a missing entry, and the
        // same is expected for an empty member.
        EXPECT_EQ(attr.md5, md5Wanted && !content.empty() ? MD5Hex(content) : std::string(32, '0')) << stored;
        EXPECT_EQ(attr.time, int64_t(time)) << stored;
        const bool compressedKind = !content.empty() && param.memberFlags != 0;
        // The 0x04000000 bit goes with compressed members that are split into sectors. It depends
        // on the creation flags alone, so it is expected even for the empty member and for sectors
        // that all shrink.
        const uint32_t expectedFlags =
            0x80000000u | param.memberFlags |
            ((param.memberFlags & KFILE_CREATE_COMPRESSED) != 0 && (param.memberFlags & KFILE_CREATE_SINGLE_UNIT) == 0
                 ? 0x04000000u
                 : 0u);
        EXPECT_EQ(member.flags, expectedFlags) << stored;
        // Plain and empty members must take exactly their own size. Compressed ones are not
        // checked, as the offset table can make incompressible content larger than it was.
        if (!compressedKind) {
            EXPECT_EQ(dump.blocks[member.block].stored, content.size()) << stored;
        }
    }
    // The special members: a listfile that lists every member with CR LF
    // line ends, an attributes file of version 100 with all three arrays.
    ASSERT_TRUE(dump.hasAttributes);
    EXPECT_EQ(dump.attributesVersion, 100u);
    EXPECT_EQ(dump.attributesFlags, 7u);
    // Eight members and the two special ones make ten blocks, and as many used hash entries. The
    // listfile, checked above, names the eight alone.
    EXPECT_EQ(dump.blocks.size(), members.size() + 2);
    EXPECT_EQ(dump.header.hashCount, Tarvolin::Kivra::FinalHashTableSize(uint32_t(dump.blocks.size())));
    EXPECT_EQ(dump.used, members.size() + 2);

    // The library's reader, on the closed file.
    ArchiveHandle reopened = 0;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &reopened));
    for (const auto& [name, content] : members) {
        std::vector<uint8_t> read;
        ASSERT_TRUE(LoadMember(reopened, name, &read)) << name;
        EXPECT_EQ(read, content) << name;
    }
    EXPECT_TRUE(KFileCloseArchive(reopened));
}

// Threads writing archives at once share the IO worker pool; threads
// adding plain members to one archive share its tables.
TEST_F(ArchiveWriteConcurrencyTest, ThreadsWriteArchivesAtOnce)
{
    constexpr int k_threads = 4;
    const std::string sharedPath = Path("shared.kvr");
    const ArchiveHandle shared = CreateArchiveFile(sharedPath);
    ASSERT_NE(shared, 0u);
    // Threads count failures here instead of asserting, because a fatal assertion would leave just
    // the lambda and not stop the test.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        // t is captured by value because the loop goes on changing it. failures can be captured by
        // reference because the threads are joined before it goes out of scope.
        threads.emplace_back([this, t, shared, &failures] {
            const std::string path = Path("own" + std::to_string(t) + ".kvr");
            const ArchiveHandle own = CreateArchiveFile(path);
            if (own == 0) {
                ++failures;
                return;
            }
            for (int i = 0; i < 6; ++i) {
                // The seed t * 10 + i differs for every thread and round, 23 for thread 2 in round
                // 3, so content that strayed from another thread's member would not match.
                if (!WriteMember(own, "m" + std::to_string(i), TextContent(60000 + 1000 * i, uint32_t(t * 10 + i)),
                                 KFILE_CREATE_COMPRESSED))
                    ++failures;
                // Only rounds 0 to 4 write to the shared archive, which gives 4 * 5 = 20 names in
                // its listfile. The thread number in the name keeps them from colliding.
                if (i < 5 && !WriteMember(shared, "t" + std::to_string(t) + "-" + std::to_string(i),
                                          NoiseContent(3000 + i, uint32_t(t * 10 + i)), 0))
                    ++failures;
            }
            if (!KFileCloseArchive(own))
                ++failures;
        });
    }
    // Joining comes before the first assertion that could leave the test, as destroying a joinable
    // std::thread ends the program, and before the shared archive is closed under its writers.
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_EQ(failures.load(), 0);
    ASSERT_TRUE(KFileCloseArchive(shared));
    Dump dump;
    ASSERT_TRUE(ReadIndependently(sharedPath, &dump)) << dump.error;
    EXPECT_EQ(dump.listfile.size(), size_t(k_threads * 5));
    for (int t = 0; t < k_threads; ++t) {
        for (int i = 0; i < 5; ++i) {
            // A missing member needs no check of its own: operator[] yields one with no data,
            // which fails the comparison.
            EXPECT_EQ(dump.members["t" + std::to_string(t) + "-" + std::to_string(i)].data,
                      NoiseContent(3000 + i, uint32_t(t * 10 + i)));
        }
        Dump own;
        ASSERT_TRUE(ReadIndependently(Path("own" + std::to_string(t) + ".kvr"), &own)) << own.error;
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(own.members["m" + std::to_string(i)].data, TextContent(60000 + 1000 * i, uint32_t(t * 10 + i)));
        }
    }
}

// Makes one test per row and names it by its label, so a failure shows the choice that broke.
INSTANTIATE_TEST_SUITE_P(Choices, ArchiveWriteRoundTripTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.label; });

} // namespace
