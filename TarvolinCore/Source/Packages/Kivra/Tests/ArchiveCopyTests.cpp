// Copying members between archives (the stored bytes as they are, or the
// content again through the target's chain), deletion markers and removing
// files from archives and from disk.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "ArchiveTestSupport.h"
#include "Packages/IOUnit/IOFileUnit.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileArchive.h"
#include "Packages/Kivra/KFileCopy.h"
#include "Packages/Kivra/KFileLookup.h"
#include "Packages/Kivra/KFileRead.h"
#include "Packages/Kivra/KFileWrite.h"
#include "System/MD5.h"
#include "System/Mutex.h"

using namespace Tarvolin;
using namespace Tarvolin::Kivra;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t k_compressed = KFILE_CREATE_COMPRESSED;
constexpr uint32_t k_singleUnit = KFILE_CREATE_COMPRESSED | KFILE_CREATE_SINGLE_UNIT;

// One member of the source archive: createFlags go to KFileCreateFile when it is added, and
// content is what the copies must read back as.
struct SourceMember {
    const char* name;
    uint32_t createFlags;
    Bytes content;
};

// 200 KiB, mostly noise (so its stored form stays over one copy chunk) and
// text at the end (so some sectors do compress).
Bytes BigContent()
{
    // The fixed seed makes each call return the same bytes, so tests can call this again for the
    // expected content instead of keeping a copy.
    std::mt19937 random(11);
    Bytes bytes(200 * 1024);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = i < bytes.size() * 9 / 10 ? uint8_t(random()) : uint8_t("text of a member "[i % 17]);
    return bytes;
}

// Built afresh on each call with equal results. The order matters: the recompression test takes
// the content of dir\single.bin by its index, 2. The members cover a large sectored one, an
// uncompressed one, a single unit longer than one 4096-byte sector, and an empty one.
std::vector<SourceMember> SourceMembers()
{
    Bytes text(5000);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = uint8_t('a' + i % 23);
    return {
        {"big.bin", k_compressed, BigContent()},
        {"plain.txt", 0, {'p', 'l', 'a', 'i', 'n'}},
        {"dir\\single.bin", k_singleUnit, text},
        {"empty", 0, {}},
    };
}

// A member unit that cannot be read, for the copy's error path.
class FailingUnit : public IOUnitWithIdentifier<IOUnitCode("fail")> {
public:
    using IOUnitWithIdentifier::IOUnitWithIdentifier;
    bool Read(uint8_t*, int64_t, uint32_t, uint32_t*) override { return false; }
    // A size above zero is reported successfully, so that a copy has content to ask for and fails
    // in Read rather than here.
    bool GetSize(uint64_t* size) override
    {
        *size = 1000;
        return true;
    }
};

class ArchiveCopyTest : public ArchiveTest::ArchiveFolderTest {
protected:
    // Returns 0 on failure. It uses EXPECT because the ASSERT macros of GoogleTest need a function
    // returning void. The unit is released here since the archive holds its own reference.
    ArchiveHandle Create(const std::string& name, uint32_t sectorSize)
    {
        IOUnit* unit = IOFileUnit::CreateStandalone(Path(name).c_str(), 0x407);
        EXPECT_NE(unit, nullptr);
        if (unit == nullptr)
            return 0;
        ArchiveCreateSettings settings{sectorSize, 0, 0};
        ArchiveHandle handle = 0;
        EXPECT_TRUE(KFileCreateArchive(unit, Path(name).c_str(), 0, 0, &handle, &settings));
        IOUnit::Release(unit);
        return handle;
    }

    // Adds one member in a single write of its declared size. A failed ASSERT returns from this
    // helper only, so the calling test runs on unless it checks for fatal failures itself.
    static void Add(ArchiveHandle archive, const char* name, const Bytes& content, uint32_t flags)
    {
        IOUnit* unit = nullptr;
        ASSERT_TRUE(KFileCreateFile(archive, name, uint32_t(content.size()), flags, &unit)) << name;
        if (!content.empty()) {
            ASSERT_TRUE(unit->Write(content.data(), 0, uint32_t(content.size()))) << name;
        }
        // The result of the release is checked as well, so that an error reported only when the
        // member is finished still fails the test.
        ASSERT_TRUE(IOUnit::Release(unit)) << name;
    }

    static Bytes Load(ArchiveHandle archive, const char* name, bool* ok)
    {
        uint8_t* data = nullptr;
        uint32_t size = 0;
        *ok = KFileLoadFile(archive, name, &data, &size, 0, 0);
        // The bytes are copied out before KFileUnloadFile gives the loaded buffer back; the
        // returned vector does not depend on it.
        Bytes bytes(data, data + size);
        KFileUnloadFile(data);
        return bytes;
    }

    ArchiveHandle Reopen(const std::string& name)
    {
        ArchiveHandle handle = 0;
        EXPECT_TRUE(KFileOpenArchive(Path(name).c_str(), 0, KFILE_OPEN_READ_WRITE, &handle));
        return handle;
    }

    // Looks up the block entry behind a name. A name without a block yields an entry of zeros, not
    // a failure, so callers compare against specific values.
    static BlockEntry Entry(ArchiveHandle archive, const char* name)
    {
        BlockEntry entry{};
        ArchiveTest::RecordUse record(archive);
        const int64_t block = ArchiveTest::FindBlock(record.get(), name);
        if (block >= 0)
            GetBlockEntry(&entry, record.get(), uint32_t(block));
        return entry;
    }

    // The stored bytes of a member as they lie in the archive's file.
    Bytes Stored(const std::string& file, const BlockEntry& entry)
    {
        // This reads the file on disk, not the open archive's state, so the archive must have been
        // closed, and thereby written back, before its bytes are compared. An entry reaching past
        // the end of the file gives an empty result.
        const Bytes all = ArchiveTest::ReadAll(Path(file));
        if (entry.position + entry.storedSize > all.size())
            return {};
        return Bytes(all.begin() + long(entry.position), all.begin() + long(entry.position + entry.storedSize));
    }

    // A closed source archive "source.kvr" of sector size 4096 holding
    // SourceMembers().
    void MakeSource()
    {
        const ArchiveHandle source = Create("source.kvr", 4096);
        ASSERT_NE(source, 0u);
        for (const SourceMember& m : SourceMembers())
            Add(source, m.name, m.content, m.createFlags);
        ASSERT_TRUE(KFileCloseArchive(source));
    }
};

} // namespace

TEST_F(ArchiveCopyTest, FastAndSlowCopiesReadBackIdentical)
{
    MakeSource();
    // A fatal failure inside MakeSource returns only from MakeSource; without this check the test
    // would go on with no usable source archive.
    if (HasFatalFailure())
        return;
    struct Row {
        const char* what;
        uint32_t targetSectorSize;
        uint32_t copyFlags;
        bool expectFast;
    };
    // The source has sectors of 4096 bytes and the copy flags are 0 in each row, so the sector
    // size alone decides which way the copy goes.
    const Row rows[] = {
        {"same sector size: stored bytes", 4096, 0, true},
        {"other sector size: content", 512, 0, false},
        {"larger sector size: content", 16384, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The sector size in the name gives each row its own file, for example target512.kvr, so
        // no row meets the members of an earlier one.
        const std::string targetName = std::string("target") + std::to_string(row.targetSectorSize) + ".kvr";
        const ArchiveHandle target = Create(targetName, row.targetSectorSize);
        ArchiveHandle source = 0;
        ASSERT_TRUE(KFileOpenArchive(Path("source.kvr").c_str(), 0, 0, &source));
        uint32_t checksumsBefore = 0;
        ASSERT_TRUE(KFileGetChecksumFlags(target, &checksumsBefore));
        for (const SourceMember& m : SourceMembers()) {
            IOUnit* unit = nullptr;
            ASSERT_EQ(KFileOpenFileEx(source, m.name, nullptr, 0, &unit), 1u) << m.name;
            EXPECT_TRUE(KFileCopyFile(unit, target, m.name, row.copyFlags)) << m.name;
            KFileCloseFile(unit);
        }
        uint32_t checksumsAfter = 0;
        ASSERT_TRUE(KFileGetChecksumFlags(target, &checksumsAfter));
        // Copying must leave the target's checksum setting as it was; a lasting change would
        // affect members added to the target afterwards.
        EXPECT_EQ(checksumsAfter, checksumsBefore);
        ASSERT_TRUE(KFileCloseArchive(target));

        // Read back after the write-back, from a fresh open.
        const ArchiveHandle reopened = Reopen(targetName);
        for (const SourceMember& m : SourceMembers()) {
            SCOPED_TRACE(m.name);
            // An empty member has no bytes to compare, so only its presence is checked; its entry
            // is still compared below.
            if (m.content.empty()) {
                EXPECT_EQ(KFileFileExists(reopened, m.name, 0, nullptr), 1u);
            } else {
                bool ok = false;
                EXPECT_EQ(Load(reopened, m.name, &ok), m.content);
                EXPECT_TRUE(ok);
            }
            const BlockEntry from = Entry(source, m.name);
            const BlockEntry to = Entry(reopened, m.name);
            EXPECT_EQ(to.fileSize, from.fileSize);
            // Only the plainly compressed member must differ after a slow copy. The test for
            // equality with k_compressed excludes the single unit, whose flags contain the same
            // bit: it is not cut into sectors, so another sector size need not change its stored
            // bytes, and neither need it change the 5 uncompressed bytes of plain.txt.
            if (row.expectFast) {
                // The stored form moved as it was: flags, sizes, checksums
                // and bytes.
                EXPECT_EQ(to.flags, from.flags);
                EXPECT_EQ(to.storedSize, from.storedSize);
                EXPECT_EQ(to.crc32, from.crc32);
                EXPECT_EQ(Bytes(to.md5, to.md5 + 16), Bytes(from.md5, from.md5 + 16));
                EXPECT_EQ(Stored(targetName, to), Stored("source.kvr", from));
            } else if (m.createFlags == k_compressed) {
                // Sectors of another size: written anew, not moved.
                EXPECT_NE(Stored(targetName, to), Stored("source.kvr", from));
            }
        }
        // The big member's stored form is over one chunk, so its copy took
        // two.
        EXPECT_GT(Entry(source, "big.bin").storedSize, k_copyChunkSize);
        EXPECT_NE(Entry(source, "big.bin").flags & 0x04000000u, 0u);
        KFileCloseArchive(reopened);
        KFileCloseArchive(source);
    }
}

TEST_F(ArchiveCopyTest, SlowCopyRecompressesWithTheTargetsSettings)
{
    MakeSource();
    if (HasFatalFailure())
        return;
    ArchiveHandle source = 0;
    ASSERT_TRUE(KFileOpenArchive(Path("source.kvr").c_str(), 0, 0, &source));
    const ArchiveHandle target = Create("target.kvr", 4096);
    // The target stores new members plainly: a slow copy follows that, a
    // fast copy keeps the source's compression.
    ASSERT_TRUE(KFileSetArchiveCompression(target, 0, nullptr));
    IOUnit* unit = nullptr;
    ASSERT_EQ(KFileOpenFileEx(source, "dir\\single.bin", nullptr, 0, &unit), 1u);
    // Called directly because source and target share the sector size 4096, where KFileCopyFile
    // would move the stored bytes. The same open unit then serves the fast copy, so the two
    // results differ only by the way they were made.
    EXPECT_TRUE(InternalCopyFileSlow(unit, target, "slow.bin", 0, true));
    EXPECT_TRUE(KFileCopyFile(unit, target, "fast.bin", 0));
    KFileCloseFile(unit);
    ASSERT_TRUE(KFileCloseArchive(target));
    const ArchiveHandle reopened = Reopen("target.kvr");
    const BlockEntry from = Entry(source, "dir\\single.bin");
    // With compression off in the target, the slow copy occupies as many bytes as its content,
    // while the fast copy keeps the smaller stored size of the source.
    EXPECT_EQ(Entry(reopened, "slow.bin").storedSize, from.fileSize);
    EXPECT_EQ(Entry(reopened, "fast.bin").storedSize, from.storedSize);
    // This is what gives the two checks above their meaning: had the source member not shrunk,
    // both sizes would be equal and the copies could not be told apart.
    EXPECT_LT(from.storedSize, from.fileSize);
    for (const char* name : {"slow.bin", "fast.bin"}) {
        bool ok = false;
        EXPECT_EQ(Load(reopened, name, &ok), SourceMembers()[2].content) << name;
    }
    KFileCloseArchive(reopened);
    KFileCloseArchive(source);
}

TEST_F(ArchiveCopyTest, CopyOntoDiskThroughAFolderBackedArchive)
{
    MakeSource();
    if (HasFatalFailure())
        return;
    // The folder must exist before it is opened: opening its path gives an archive handle whose
    // members are ordinary files in it.
    ASSERT_EQ(mkdir(Path("out").c_str(), 0700), 0);
    ArchiveHandle source = 0, folder = 0;
    ASSERT_TRUE(KFileOpenArchive(Path("source.kvr").c_str(), 0, 0, &source));
    ASSERT_TRUE(KFileOpenArchive(Path("out").c_str(), 0, 0, &folder));
    IOUnit* unit = nullptr;
    ASSERT_EQ(KFileOpenFileEx(source, "big.bin", nullptr, 0, &unit), 1u);
    EXPECT_TRUE(KFileCopyFile(unit, folder, "copied.bin", 0));
    // The slow flag also makes the copy a file on disk, under the base path.
    EXPECT_TRUE(KFileCopyFile(unit, source, "ondisk.bin", KFILE_COPY_SLOW));
    KFileCloseFile(unit);
    // The files are read directly from disk, without the library, and compared with freshly
    // generated content.
    EXPECT_EQ(ArchiveTest::ReadAll(Path("out/copied.bin")), BigContent());
    EXPECT_EQ(ArchiveTest::ReadAll(Path("ondisk.bin")), BigContent());
    // No deletion markers in a folder.
    EXPECT_FALSE(KFileCreateDeleteMarker(folder, "gone"));
    KFileCloseArchive(folder);
    KFileCloseArchive(source);
}

TEST_F(ArchiveCopyTest, FailedCopyLeavesNoMemberAndReportsItsError)
{
    const ArchiveHandle target = Create("target.kvr", 4096);
    // A bystander member: it must survive the failed copies, both in the open archive and after
    // the close.
    Add(target, "keep.txt", {'k'}, 0);
    IOUnit* failing = IOUnitContainer::Construct<FailingUnit>(nullptr, nullptr);
    struct Row {
        const char* what;
        const char* name;
        uint32_t flags;
        uint32_t error;
        const char* text;
    };
    // Both rows use the same failing unit but stop at different steps: the first gets as far as
    // reading, while the second is refused when its member is created, so the read error does not
    // appear.
    const Row rows[] = {
        {"unreadable source", "x.bin", 0, KFILE_ERROR_COPY_READ_FAILED,
         "InternalCopyFileSlow - KFILE_ERROR_COPY_READ_FAILED"},
        {"name refused by the writer", "bad\nname", 0, KFILE_ERROR_CANNOT_CREATE_COPY_FILE,
         "InternalCopyFileSlow - KFILE_ERROR_CANNOT_CREATE_COPY_FILE"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_FALSE(KFileCopyFile(failing, target, row.name, row.flags));
        // The error is read before KFileFileExists is called below, since that lookup can set the
        // last error itself.
        EXPECT_EQ(KFileGetLastError(), row.error);
        EXPECT_EQ(ArchiveTest::LastErrorText(), row.text);
        EXPECT_EQ(KFileFileExists(target, row.name, 0, nullptr), 0u);
    }
    IOUnit::Release(failing);
    EXPECT_EQ(KFileFileExists(target, "keep.txt", 0, nullptr), 1u);
    ASSERT_TRUE(KFileCloseArchive(target));
    // A fresh open shows what the close really wrote: the member of the failed copy must be
    // missing from the file too, not just from the tables in memory.
    const ArchiveHandle reopened = Reopen("target.kvr");
    EXPECT_EQ(KFileFileExists(reopened, "x.bin", 0, nullptr), 0u);
    bool ok = false;
    EXPECT_EQ(Load(reopened, "keep.txt", &ok), Bytes{'k'});
    KFileCloseArchive(reopened);
}

TEST_F(ArchiveCopyTest, DeletionMarkerHidesTheName)
{
    const ArchiveHandle archive = Create("a.kvr", 4096);
    ASSERT_TRUE(KFileCreateDeleteMarker(archive, "gone.txt"));
    // The marker occupies a block entry of its own with size 0. That is why an entry can be found
    // here while KFileFileExists answers 0 and IsFileDeleted answers true.
    const BlockEntry entry = Entry(archive, "gone.txt");
    EXPECT_EQ(entry.flags, 0x82000000u);
    EXPECT_EQ(entry.fileSize, 0u);
    EXPECT_EQ(KFileFileExists(archive, "gone.txt", 0, nullptr), 0u);
    EXPECT_TRUE(IsFileDeleted(archive, "gone.txt"));
    ASSERT_TRUE(KFileCloseArchive(archive));
    const ArchiveHandle reopened = Reopen("a.kvr");
    // The marker has to survive the close with the same flags, or the name would no longer count
    // as deleted in a later session.
    EXPECT_EQ(Entry(reopened, "gone.txt").flags, 0x82000000u);
    EXPECT_TRUE(IsFileDeleted(reopened, "gone.txt"));
    // Removing a name whose first match is a marker is refused.
    EXPECT_EQ(KFileDeleteFile(reopened, "gone.txt", 0), 0u);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_NOT_FOUND);
    KFileCloseArchive(reopened);
}

TEST_F(ArchiveCopyTest, DeleteFileFromArchivesAndFromDisk)
{
    const ArchiveHandle archive = Create("a.kvr", 4096);
    Add(archive, "one.txt", {'1'}, 0);
    Add(archive, "two.txt", {'2'}, 0);
    ASSERT_TRUE(KFileCloseArchive(archive));
    ArchiveTest::WriteAll(Path("loose.txt"), {'l'});
    ArchiveTest::WriteAll(Path("loose2.txt"), {'l'});

    const ArchiveHandle reopened = Reopen("a.kvr");
    struct Row {
        const char* what;
        bool withArchive;
        const char* name;
        uint32_t flags;
        // The return value tells where the file was removed: 1 for a member of the archive, 2 for
        // a file on disk, 0 for nothing.
        uint32_t expected;
        uint32_t error; // when expected is 0
    };
    // The rows share one open archive and depend on their order: "member" removes one.txt, and
    // "member again" expects it to be gone. The refused calls come first and must leave one.txt in
    // place for the row that removes it.
    const Row rows[] = {
        {"no archive without the disk-only flag", false, "one.txt", 0, 0, KFILE_ERROR_INVALID_PARAMETER},
        {"file-name lookup refused", true, "one.txt", 2, 0, KFILE_ERROR_INVALID_PARAMETER},
        {"missing", true, "nothing.txt", 0, 0, KFILE_ERROR_FILE_NOT_FOUND},
        {"member", true, "one.txt", 0, 1, 0},
        {"member again", true, "one.txt", 0, 0, KFILE_ERROR_FILE_NOT_FOUND},
        {"disk file under the base path", true, "loose.txt", 1, 2, 0},
        {"disk only without archive", false, "loose2.txt", 9, 2, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(KFileDeleteFile(row.withArchive ? reopened : 0, row.name, row.flags), row.expected);
        // The last error is compared only after a failure; a successful call is not expected to
        // reset it.
        if (row.expected == 0) {
            EXPECT_EQ(KFileGetLastError(), row.error);
        }
    }
    EXPECT_NE(access(Path("loose.txt").c_str(), F_OK), 0);
    EXPECT_NE(access(Path("loose2.txt").c_str(), F_OK), 0);
    ASSERT_TRUE(KFileCloseArchive(reopened));
    // Reopening shows that the removal reached the file and that two.txt, which no row touched,
    // kept its content.
    const ArchiveHandle again = Reopen("a.kvr");
    EXPECT_EQ(KFileFileExists(again, "one.txt", 0, nullptr), 0u);
    bool ok = false;
    EXPECT_EQ(Load(again, "two.txt", &ok), Bytes{'2'});
    KFileCloseArchive(again);
}

// However a caller writes a member's name (either separator, any letter
// case), removing the member takes the name out of the name set, so the
// listfile written at the close lists only what is still there.
TEST_F(ArchiveCopyTest, RemovedNamesLeaveTheListfileWhicheverSeparatorIsUsed)
{
    const ArchiveHandle archive = Create("a.kvr", 4096);
    Add(archive, "dir\\one.txt", {'1'}, 0);
    Add(archive, "dir\\two.txt", {'2'}, 0);
    Add(archive, "keep.txt", {'k'}, 0);
    ASSERT_TRUE(KFileCloseArchive(archive));

    const ArchiveHandle reopened = Reopen("a.kvr");
    // The member was added as dir\one.txt; the other letter case and the forward slash must still
    // lead to the same name.
    EXPECT_EQ(KFileDeleteFile(reopened, "DIR/one.txt", 0), 1u);
    // A copy that fails after its member was made removes it again.
    IOUnit* failing = IOUnitContainer::Construct<FailingUnit>(nullptr, nullptr);
    EXPECT_FALSE(KFileCopyFile(failing, reopened, "dir/failed.bin", 0));
    IOUnit::Release(failing);
    {
        ArchiveTest::RecordUse record(reopened);
        // RemoveHashEntry and the name set are used here directly on the record, so the test holds
        // the record's lock itself. The enclosing braces end both the lock and the use of the
        // record before the archive is closed.
        Mutex::ScopedLock hold(record->lock);
        EXPECT_TRUE(RemoveHashEntry(record.get(), "Dir/Two.TXT", -1));
        std::vector<std::string> listed;
        // An element of the name set counts as a listed name only while its second part is set, so
        // the others are passed over.
        for (const auto& element : record->nameSet)
            if (element.second)
                listed.emplace_back(element.first.c_str());
        EXPECT_EQ(listed, std::vector<std::string>{"keep.txt"});
    }
    ASSERT_TRUE(KFileCloseArchive(reopened));

    const ArchiveHandle again = Reopen("a.kvr");
    bool ok = false;
    const Bytes listfile = Load(again, "(listfile)", &ok);
    ASSERT_TRUE(ok);
    // The whole text is compared, so a leftover name, a duplicate or a missing line end would
    // show; one remaining member gives exactly one line.
    EXPECT_EQ(std::string(listfile.begin(), listfile.end()), "keep.txt\r\n");
    KFileCloseArchive(again);
}

// A lookup by MD5 answers with a live member only: the block of a removed
// member keeps its digest until the close, but holds no file.
TEST_F(ArchiveCopyTest, DigestLookupSkipsRemovedMembers)
{
    const ArchiveHandle archive = Create("a.kvr", 4096);
    // Set before the members are added, so that their blocks carry the MD5 digest that the lookup
    // searches for.
    ASSERT_TRUE(KFileSetChecksumFlags(archive, KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5));
    const Bytes content{'s', 'a', 'm', 'e'};
    uint8_t digest[16];
    MD5::Compute(digest, content.data(), uint32_t(content.size()));
    Add(archive, "first", content, 0);
    Add(archive, "other", {'o'}, 0);

    IOUnit* file = nullptr;
    // The name is null, so the digest alone selects the member. This first success shows that the
    // later failure comes from the removal.
    ASSERT_EQ(KFileOpenFileEx(archive, nullptr, digest, 0, &file), 1u);
    KFileCloseFile(file);
    ASSERT_EQ(KFileDeleteFile(archive, "first", 0), 1u);
    EXPECT_EQ(KFileOpenFileEx(archive, nullptr, digest, 0, &file), 0u);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_NOT_FOUND);

    // The same content again, in a later block.
    Add(archive, "second", content, 0);
    // Both blocks now belong to the same digest, so the search has to pass over the removed one
    // and go on to the later, live one.
    ASSERT_EQ(KFileOpenFileEx(archive, nullptr, digest, 0, &file), 1u);
    // The buffer is larger than the 4 bytes of content, and got gives the true length, so a member
    // that is too long would not pass as equal.
    uint8_t read[8] = {};
    uint32_t got = 0;
    EXPECT_TRUE(KFileReadFile(file, read, sizeof read, &got));
    EXPECT_EQ(Bytes(read, read + got), content);
    KFileCloseFile(file);
    EXPECT_TRUE(KFileCloseArchive(archive));
}
