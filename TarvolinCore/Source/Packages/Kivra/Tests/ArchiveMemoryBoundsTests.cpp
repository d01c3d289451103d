// What an archive can make the library allocate: a member's cache block is
// never larger than the member, a size the tables claim is refused when the
// stored bytes cannot expand to it under the member's codec, and compressed
// tables are bounded by their entry count whatever codec stored them.
#include "ArchiveReadTestSupport.h"

#include <malloc.h>

#include <cstring>

#include "TestSupport/TestSupport.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace ArchiveReadTest;
using Tarvolin::IOUnit;

namespace {

// Bytes the process has allocated just now.
uint64_t AllocatedBytes()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

std::string Text(size_t size)
{
    std::string text;
    while (text.size() < size)
        text += "The installer reads a member of a few thousand bytes. " + std::to_string(text.size()) + "; ";
    text.resize(size);
    return text;
}

class ArchiveMemoryBounds : public ArchiveReadTestBase {
protected:
    // Opens name in archive; expects the open to fail with error when error
    // is not 0.
    void ExpectOpen(ArchiveHandle archive, const char* name, uint32_t error)
    {
        IOUnit* file = nullptr;
        const uint32_t found = KFileOpenFile(archive, name, 0, &file);
        if (error == 0) {
            EXPECT_EQ(found, 1u) << name << ": last error " << KFileGetLastError();
        } else {
            EXPECT_EQ(found, 0u) << name;
            EXPECT_EQ(KFileGetLastError(), error) << name;
        }
        if (file != nullptr)
            KFileCloseFile(file);
    }
};

} // namespace

// A header of 2 GiB sectors over a member of 10 KB: a small read caches the
// member, not a sector's worth of memory.
TEST_F(ArchiveMemoryBounds, CacheBlockIsNeverLargerThanTheMember)
{
    const std::string text = Text(10000);
    const ArchiveHandle archive = Open(Archive("huge-sectors.kvr", R"({"sector_shift": 22, "files": [
        {"name": "small", "data": )" + Quote(text) + R"(, "layout": "sectored", "method": 2},
        {"name": "sparse", "data": )" + Quote(text) + R"(, "layout": "sectored", "method": 32}]})"));
    for (const char* name : {"small", "sparse"}) {
        SCOPED_TRACE(name);
        IOUnit* file = nullptr;
        ASSERT_EQ(KFileOpenFile(archive, name, 0, &file), 1u);
        const uint64_t before = AllocatedBytes();
        uint8_t buffer[100];
        uint32_t got = 0;
        ASSERT_TRUE(KFileReadFile(file, buffer, sizeof buffer, &got));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), got), text.substr(0, 100));
        const uint64_t during = AllocatedBytes();
        EXPECT_LT(during, before + (4u << 20)) << "the read allocated " << (during - before) << " bytes";
        KFileCloseFile(file);
    }
    bool ok = false;
    EXPECT_EQ(LoadMember(archive, "small", &ok), std::vector<uint8_t>(text.begin(), text.end()));
    EXPECT_TRUE(ok);
}

// Size claims of compressed single units and of large sectors are judged by
// the codec their stored bytes are in: what the bytes cannot expand to is
// refused at open, before a block of that size exists; what they can is
// read, also at ratios far above deflate's.
TEST_F(ArchiveMemoryBounds, ClaimsAreJudgedByTheMembersCodec)
{
    const std::string text = Text(10000);
    // Just over what is allocated without a look, and a small one.
    const std::string zeros = DataFile("zeros.bin", std::vector<uint8_t>((16u << 20) + 4096, 0));
    const std::string fewZeros = DataFile("few-zeros.bin", std::vector<uint8_t>(1u << 20, 0));
    const std::string sectorZeros = DataFile("sector-zeros.bin", std::vector<uint8_t>((32u << 20) + 1000, 0));
    struct Row {
        const char* name;
        const char* layout;
        const char* method; // JSON value
        const char* data;   // "text", "zeros", "few" or "sector"
        uint64_t fileSize;  // 0: the real size
        uint32_t error;
    };
    const std::string textData = "\"data\": " + Quote(text);
    const std::string zerosData = "\"data_file\": " + Quote(zeros);
    const std::string fewData = "\"data_file\": " + Quote(fewZeros);
    const std::string sectorData = "\"data_file\": " + Quote(sectorZeros);
    const Row rows[] = {
        {"zlib claim", "single", "2", "text", 40u << 20, KFILE_ERROR_FILE_INVALID},
        {"lzma claim", "single", "18", "text", 200u << 20, KFILE_ERROR_FILE_INVALID},
        {"bzip2 claim", "single", "16", "text", 100u << 20, KFILE_ERROR_FILE_INVALID},
        {"sparse claim", "single", "32", "few", 20u << 20, KFILE_ERROR_FILE_INVALID},
        {"zlib then sparse claim", "single", "34", "few", 32u << 20, KFILE_ERROR_FILE_INVALID},
        {"bzip2 then sparse claim", "single", "48", "few", 32u << 20, KFILE_ERROR_FILE_INVALID},
        {"dcl claim", "single", "\"dcl\"", "text", 50u << 20, KFILE_ERROR_FILE_INVALID},
        {"huge sector claim", "sectored", "2", "text", 100u << 20, KFILE_ERROR_FILE_INVALID},
        {"bzip2 zeros", "single", "16", "zeros", 0, 0},
        {"zlib then sparse zeros", "single", "34", "zeros", 0, 0},
        {"bzip2 then sparse zeros", "single", "48", "zeros", 0, 0},
        {"bzip2 zero sectors", "sectored", "16", "sector", 0, 0},
    };
    std::string files;
    for (const Row& row : rows) {
        const std::string data = std::strcmp(row.data, "text") == 0    ? textData
                                 : std::strcmp(row.data, "zeros") == 0 ? zerosData
                                 : std::strcmp(row.data, "few") == 0   ? fewData
                                                                      : sectorData;
        files += std::string(files.empty() ? "" : ", ") + "{\"name\": " + Quote(row.name) + ", " + data +
                 ", \"layout\": \"" + row.layout + "\", \"method\": " + row.method +
                 (row.fileSize != 0 ? ", \"file_size\": " + std::to_string(row.fileSize) : std::string()) + "}";
    }
    // 32 MiB sectors: above what is allocated without a look.
    const ArchiveHandle archive = Open(Archive("claims.kvr", "{\"sector_shift\": 16, \"files\": [" + files + "]}"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ExpectOpen(archive, row.name, row.error);
    }
    bool ok = false;
    EXPECT_EQ(LoadMember(archive, "bzip2 zeros", &ok), std::vector<uint8_t>((16u << 20) + 4096, 0));
    EXPECT_TRUE(ok);
    const std::vector<uint8_t> sectors = LoadMember(archive, "bzip2 zero sectors", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(sectors, std::vector<uint8_t>((32u << 20) + 1000, 0));
}

// A sparse hash table of 65,536 slots compresses far beyond deflate's ratio
// with bzip2 and LZMA; its exact expanded size bounds it, whatever the codec.
TEST_F(ArchiveMemoryBounds, SparseCompressedTablesOpenWithEveryCodec)
{
    for (const char* codec : {"zlib", "bzip2", "lzma"}) {
        SCOPED_TRACE(codec);
        const std::string path = Path(std::string(codec) + ".kvr");
        ASSERT_TRUE(ArchiveTest::WriteFixture(
            path, std::string(R"([{"archive":{"hash_count":65536,"compress":")") + codec +
                      R"(","files":[{"name":"a","data":"first"},{"name":"dir\\b","data":"second"}]}}])"));
        const ArchiveHandle archive = Open(path);
        bool ok = false;
        const std::vector<uint8_t> a = LoadMember(archive, "a", &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(std::string(a.begin(), a.end()), "first");
        const std::vector<uint8_t> b = LoadMember(archive, "dir/b", &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(std::string(b.begin(), b.end()), "second");
        ArchiveTest::RecordUse record(archive);
        EXPECT_EQ(record->hashTable.size(), 65536u);
        EXPECT_TRUE(record->tablesCompressed);
    }
}
