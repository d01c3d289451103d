// Finding files: priority order over the open archives, deletion markers,
// digests, views, folder-backed archives, the disk checks, and removing a
// name from a hash table.
#include "ArchiveReadTestSupport.h"

#include <cstring>
#include <fstream>

#include <sys/stat.h>

#include "Packages/Kivra/KFileArchiveFileUnit.h"
#include "Packages/Kivra/KFileFormat.h"
#include "Packages/Kivra/KFileLookup.h"
#include "System/MD5.h"

using namespace ArchiveReadTest;
using Tarvolin::IOUnit;
namespace Kivra = Tarvolin::Kivra;

namespace {

// The tests build small archives, open them with chosen priorities and check which one answers for
// a name, through the load, exists and open calls. Handle 0 searches over the open archives, so
// there the priority given at open decides, while a handle of one archive limits the search to it.
// Read turns a failed load into "<missing>", which lets a test compare content and absence in the
// same way. The disk tests put different text on disk and in the archive, so the content shows the
// source. The last test works below these calls, on the hash table itself, and holds the record's
// lock while it changes it.
class Lookups : public ArchiveReadTestBase {
protected:
    // The content of a member, or "<missing>".
    std::string Read(ArchiveHandle archive, const char* name, uint32_t flags = 0)
    {
        uint8_t* data = nullptr;
        uint32_t size = 0;
        if (!KFileLoadFile(archive, name, &data, &size, 0, flags))
            return "<missing>";
        // Copied by size, not up to a zero byte, and before the unload below releases the buffer.
        std::string text(reinterpret_cast<char*>(data), size);
        KFileUnloadFile(data);
        return text;
    }

    std::string OneFile(const std::string& archive, const std::string& name, const std::string& text)
    {
        return Archive(archive, R"({"files": [{"name": )" + Quote(name) + R"(, "data": )" + Quote(text) + "}]}");
    }
};

TEST_F(Lookups, PriorityThenNewestAnswersFirst)
{
    // Priorities 1 and 5 settle shared.txt, whatever the order of opening. The two archives at
    // priority 3 tie on same.txt, and there the one opened last wins.
    const ArchiveHandle low = Open(OneFile("low.kvr", "shared.txt", "low"), 1);
    const ArchiveHandle high = Open(OneFile("high.kvr", "shared.txt", "high"), 5);
    const ArchiveHandle older = Open(OneFile("older.kvr", "same.txt", "older"), 3);
    const ArchiveHandle newer = Open(OneFile("newer.kvr", "same.txt", "newer"), 3);
    EXPECT_EQ(Read(0, "shared.txt"), "high");
    // The upper-case spelling also checks that a lookup ignores case.
    EXPECT_EQ(Read(0, "SAME.TXT"), "newer");
    // Asking one archive asks only that one.
    EXPECT_EQ(Read(low, "shared.txt"), "low");
    EXPECT_EQ(Read(older, "same.txt"), "older");
    ArchiveHandle found = 0;
    EXPECT_EQ(KFileFileExists(0, "same.txt", 0, &found), 1u);
    EXPECT_EQ(found, newer);
    EXPECT_EQ(KFileFileExists(0, "shared.txt", 0, &found), 1u);
    EXPECT_EQ(found, high);
}

TEST_F(Lookups, DeletionMarkerHidesLowerArchives)
{
    Open(OneFile("base.kvr", "gone.txt", "old"), 0);
    // At priority 10 the marker is met before base.kvr at 0 and ends the search there, although
    // the old content is still stored below it.
    const ArchiveHandle patch =
        Open(Archive("patch.kvr", R"({"files": [{"name": "gone.txt", "marker": true}]})"), 10);
    IOUnit* file = nullptr;
    EXPECT_EQ(KFileOpenFile(0, "gone.txt", 0, &file), 0u);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_NOT_FOUND);
    // Starts at 7 so that the 0 checked below proves that a miss writes the handle too.
    ArchiveHandle found = 7;
    EXPECT_EQ(KFileFileExists(0, "gone.txt", 0, &found), 0u);
    EXPECT_EQ(found, 0u);
    EXPECT_TRUE(Kivra::IsFileDeleted(0, "gone.txt"));
    EXPECT_TRUE(Kivra::IsFileDeleted(patch, "gone.txt"));
    // A name that is merely absent does not count as deleted; only a marker does.
    EXPECT_FALSE(Kivra::IsFileDeleted(0, "other.txt"));
}

TEST_F(Lookups, ClosedArchiveIsSearchedOnlyWithFlag16)
{
    const ArchiveHandle archive = Open(OneFile("a.kvr", "kept.txt", "kept"));
    IOUnit* file = nullptr;
    // This open member keeps the archive's record in place after the close below, so there is
    // still something for the flagged lookups to find.
    ASSERT_EQ(KFileOpenFile(archive, "kept.txt", 0, &file), 1u);
    ASSERT_TRUE(KFileCloseArchive(archive));
    EXPECT_EQ(KFileFileExists(0, "kept.txt", 0, nullptr), 0u);
    EXPECT_EQ(KFileFileExists(0, "kept.txt", KFILE_LOOKUP_CLOSED_ARCHIVES, nullptr), 1u);
    EXPECT_EQ(Read(0, "kept.txt", KFILE_LOOKUP_CLOSED_ARCHIVES), "kept");
    EXPECT_TRUE(KFileCloseFile(file));
}

TEST_F(Lookups, DigestFindsTheLowestBlockWithThatContent)
{
    const std::string twin = "the same bytes twice";
    const ArchiveHandle archive = Open(Archive("d.kvr", R"({"attributes": true, "files": [
        {"name": "first.txt", "data": )" + Quote(twin) + R"(},
        {"name": "other.txt", "data": "something else"},
        {"name": "second.txt", "data": )" + Quote(twin) + "}]}"));
    uint8_t digest[16];
    Tarvolin::MD5::Compute(digest, reinterpret_cast<const uint8_t*>(twin.data()), uint32_t(twin.size()));
    IOUnit* byDigest = nullptr;
    IOUnit* byName = nullptr;
    // No member has this name, so only the digest can lead to a file.
    ASSERT_EQ(KFileOpenFileEx(archive, "any name at all", digest, 0, &byDigest), 1u);
    ASSERT_EQ(KFileOpenFile(archive, "first.txt", 0, &byName), 1u);
    // Both twins have the same content and digest, so the offset is what tells first.txt from
    // second.txt.
    EXPECT_EQ(KFileGetFileArchiveOffset(byDigest), KFileGetFileArchiveOffset(byName));
    EXPECT_EQ(std::memcmp(Tarvolin::AsKivraUnit(byDigest)->GetFileMD5(), digest, 16), 0);
    KFileCloseFile(byDigest);
    KFileCloseFile(byName);

    // Over all archives, and with a digest nobody has.
    ASSERT_EQ(KFileOpenFileEx(0, nullptr, digest, 0, &byDigest), 1u);
    KFileCloseFile(byDigest);
    // One flipped bit gives a digest that fits no member. The open below passes a name that does
    // exist, so its failure shows that there is no fallback from digest to name.
    digest[0] ^= 1;
    EXPECT_EQ(KFileOpenFileEx(0, "first.txt", digest, 0, &byDigest), 0u);
}

TEST_F(Lookups, ViewShowsAFolderOfItsBase)
{
    const ArchiveHandle base = Open(Archive("v.kvr", R"({"files": [
        {"name": "Data\\Sub\\inner.txt", "data": "inner"},
        {"name": "Data\\top.txt", "data": "top"},
        {"name": "top.txt", "data": "root"}]})"));
    ArchiveHandle view = 0;
    ASSERT_TRUE(KFileOpenArchiveView(base, "Data", 4, &view));
    EXPECT_EQ(Read(view, "top.txt"), "top");
    EXPECT_EQ(Read(view, "sub/INNER.txt"), "inner");
    EXPECT_EQ(Read(0, "top.txt"), "top") << "the view has the higher priority";
    ArchiveHandle nested = 0;
    // Folders of nested views add up: "Sub" within the view of "Data" turns inner.txt into
    // Data\Sub\inner.txt in the base.
    ASSERT_TRUE(KFileOpenArchiveView(view, "Sub", 6, &nested));
    EXPECT_EQ(Read(nested, "inner.txt"), "inner");
    ArchiveHandle found = 0;
    // Only the nested view knows the bare name; the first view would need Sub\inner.txt and the
    // base the full path.
    EXPECT_EQ(KFileFileExists(0, "inner.txt", 0, &found), 1u);
    EXPECT_EQ(found, nested);

    // With lookup flag 1 a view also looks on disk for its folder and name.
    ASSERT_EQ(mkdir(Path("Data").c_str(), 0700), 0);
    ArchiveTest::WriteAll(Path("Data/top.txt"), {'d', 'i', 's', 'k'});
    // The archive still holds "top" under this name, so "disk" shows that the disk is asked first.
    EXPECT_EQ(Read(view, "top.txt", KFILE_LOOKUP_DISK_PATH), "disk");
}

TEST_F(Lookups, DiskLookupsUnderTheBasePath)
{
    Open(OneFile("a.kvr", "inside.txt", "archived"));
    // The base path is a folder inside the test folder, which holds a file
    // that no lookup under the base path may reach.
    ASSERT_EQ(mkdir(Path("base").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Path("base/sub").c_str(), 0700), 0);
    ASSERT_TRUE(KFileSetBasePath(Path("base").c_str()));
    ArchiveTest::WriteAll(Path("base/loose.txt"), {'l', 'o', 'o', 's', 'e'});
    ArchiveTest::WriteAll(Path("base/inside.txt"), {'d', 'i', 's', 'k'});
    ArchiveTest::WriteAll(Path("secret.txt"), {'s'});

    // Here exists is the exact result of KFileFileExists, which tells where the file was found,
    // and content is what Read must give under the same flags.
    struct Case {
        const char* name;
        uint32_t flags;
        uint32_t exists;
        const char* content;
    };
    // The two rows for Some\Folder\loose.txt show the difference between the disk flags: the file
    // name flag drops the folders and finds base/loose.txt, while the path flag keeps them and
    // finds nothing, as base has no such folder.
    const Case cases[] = {
        {"inside.txt", 0, KFILE_FOUND_IN_ARCHIVE, "archived"},
        {"inside.txt", KFILE_LOOKUP_DISK_PATH, KFILE_FOUND_ON_DISK, "disk"},
        {"loose.txt", 0, KFILE_FOUND_NOWHERE, "<missing>"},
        {"loose.txt", KFILE_LOOKUP_DISK_PATH, KFILE_FOUND_ON_DISK, "loose"},
        {"Some\\Folder\\loose.txt", KFILE_LOOKUP_DISK_FILE_NAME, KFILE_FOUND_ON_DISK, "loose"},
        {"Some\\Folder\\loose.txt", KFILE_LOOKUP_DISK_PATH, KFILE_FOUND_NOWHERE, "<missing>"},
        {"inside.txt", KFILE_LOOKUP_DISK_PATH | KFILE_LOOKUP_DISK_ONLY, KFILE_FOUND_ON_DISK, "disk"},
        {"sub", KFILE_LOOKUP_DISK_PATH, KFILE_FOUND_NOWHERE, "<missing>"}, // folders do not count
        // Names that would leave the base folder are never looked for there.
        {"../secret.txt", KFILE_LOOKUP_DISK_PATH, KFILE_FOUND_NOWHERE, "<missing>"},
        {"sub\\..\\..\\secret.txt", KFILE_LOOKUP_DISK_PATH, KFILE_FOUND_NOWHERE, "<missing>"},
        {"..", KFILE_LOOKUP_DISK_FILE_NAME, KFILE_FOUND_NOWHERE, "<missing>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KFileFileExists(0, c.name, c.flags, nullptr), c.exists) << c.name << " " << c.flags;
        if (c.content != nullptr) {
            EXPECT_EQ(Read(0, c.name, c.flags), c.content) << c.name << " " << c.flags;
        }
    }
    // Only in an archive, looked for only on disk: not found.
    EXPECT_EQ(KFileFileExists(0, "inside-only.txt", KFILE_LOOKUP_DISK_PATH | KFILE_LOOKUP_DISK_ONLY, nullptr), 0u);
    // An absolute path with flag 1 is taken as it is.
    const std::string absolute = Path("secret.txt");
    EXPECT_EQ(Read(0, absolute.c_str(), KFILE_LOOKUP_DISK_PATH), "s");

    // A disk file's unit answers with disk values.
    IOUnit* file = nullptr;
    // The result is 2 for a file on disk, where a member of an archive gives 1.
    ASSERT_EQ(KFileOpenFile(0, "loose.txt", KFILE_LOOKUP_DISK_PATH, &file), 2u);
    EXPECT_EQ(KFileGetFileCompressedSize(file), 5u);
    EXPECT_EQ(KFileGetFileArchiveOffset(file), 0u);
    EXPECT_EQ(Tarvolin::AsKivraUnit(file)->GetArchive(), nullptr);
    EXPECT_FALSE(Tarvolin::AsKivraUnit(file)->MarkDeleted());
    KFileCloseFile(file);
}

TEST_F(Lookups, FolderBackedArchiveKeepsToItsFolder)
{
    ASSERT_EQ(mkdir(Path("root").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Path("root/sub").c_str(), 0700), 0);
    ArchiveTest::WriteAll(Path("root/sub/file.txt"), {'f'});
    ArchiveTest::WriteAll(Path("secret.txt"), {'s'});
    ArchiveHandle folder = 0;
    ASSERT_TRUE(KFileOpenArchive(Path("root").c_str(), 0, 0, &folder));
    EXPECT_EQ(KFileFileExists(folder, "sub\\file.txt", 0, nullptr), KFILE_FOUND_IN_FOLDER);
    EXPECT_EQ(Read(folder, "sub/file.txt"), "f");
    EXPECT_EQ(KFileFileExists(folder, "../secret.txt", 0, nullptr), 0u);
    EXPECT_EQ(KFileFileExists(folder, "sub\\..\\..\\secret.txt", 0, nullptr), 0u);
    // Unlike a disk lookup with flag 1, a folder-backed archive does not take an absolute path as
    // it is.
    EXPECT_EQ(KFileFileExists(folder, Path("secret.txt").c_str(), 0, nullptr), 0u);

    IOUnit* file = nullptr;
    // The result is 2 as for a loose disk file, but this unit does have an archive, the folder it
    // was opened through.
    ASSERT_EQ(KFileOpenFile(folder, "sub/file.txt", 0, &file), 2u);
    EXPECT_NE(Tarvolin::AsKivraUnit(file)->GetArchive(), nullptr);
    EXPECT_NE(std::string(Tarvolin::AsKivraUnit(file)->GetFilePath()).find("root/sub/file.txt"), std::string::npos);
    KFileCloseFile(file);
}

TEST_F(Lookups, UnknownHandleFindsNothing)
{
    IOUnit* file = nullptr;
    EXPECT_EQ(KFileOpenFile(0x7FFF1234u, "x", 0, &file), 0u);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(KFileFileExists(0x7FFF1234u, "x", 0, nullptr), 0u);
}

TEST_F(Lookups, RemoveHashEntryKeepsLaterNamesOfTheChainReachable)
{
    // Six names in a table of eight slots: probe chains run into each other.
    const ArchiveHandle archive = Open(Archive("r.kvr", R"({"hash_count": 8, "listfile": false, "files": [
        {"name": "one", "data": "1"}, {"name": "two", "data": "2"},
        {"name": "three", "data": "3"}, {"name": "four", "data": "4"},
        {"name": "five", "data": "5"}, {"name": "six", "data": "6"}]})"));
    ArchiveTest::RecordUse record(archive);
    const char* names[] = {"one", "two", "three", "four", "five", "six"};
    // Names go in the order they were listed, and after each removal the remaining ones are read
    // again.
    for (size_t removed = 0; removed < 6; ++removed) {
        {
            // The inner scope gives the lock back before the reads below go through the public
            // calls.
            Tarvolin::Mutex::ScopedLock hold(record->lock);
            ASSERT_TRUE(Kivra::RemoveHashEntry(record.get(), names[removed], -1)) << names[removed];
            // A second removal finds no entry for the name and must report that instead of
            // touching another slot.
            EXPECT_FALSE(Kivra::RemoveHashEntry(record.get(), names[removed], -1));
        }
        EXPECT_EQ(Read(archive, names[removed]), "<missing>");
        // A probe stops at an empty slot, so emptying one in the middle of a chain would cut off
        // the names behind it. Each name holds its own digit, for example "four" at index 3 reads
        // "4", so a wrong slot shows up as well.
        for (size_t later = removed + 1; later < 6; ++later)
            EXPECT_EQ(Read(archive, names[later]), std::to_string(later + 1))
                << names[later] << " after removing " << names[removed];
    }
    // Every block became free space; the slots all read as empty again or
    // deleted, and none is used.
    for (const auto& entry : record->hashTable)
        EXPECT_GE(entry.blockIndex, Kivra::k_hashSlotDeleted);
    // With the listfile turned off, the six members are blocks 0 to 5.
    for (uint32_t i = 0; i < 6; ++i) {
        Kivra::BlockEntry block;
        ASSERT_TRUE(Kivra::GetBlockEntry(&block, record.get(), i));
        EXPECT_EQ(block.flags & Kivra::k_blockExists, 0u);
    }
}

} // namespace
