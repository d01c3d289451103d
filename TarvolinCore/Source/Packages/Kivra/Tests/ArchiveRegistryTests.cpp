// The open-archive registry: search order, handles and their generations,
// use and open counts, views, the fields callers read and set, the base
// path and the error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileArchive.h"
#include "System/File/Path.h"

using namespace Tarvolin;
using namespace Tarvolin::Kivra;
using namespace ArchiveTest;

namespace {

// The fixture archive holds one member two folders deep and one at the top, so tests can open
// views on "top" and on "inner" below it. Tests open this one file several times, and every open
// gives a separate registry entry with its own handle.
class ArchiveRegistryTest : public ArchiveFolderTest {
protected:
    void SetUp() override
    {
        ArchiveFolderTest::SetUp();
        // The raw string keeps the doubled backslashes for the JSON reader, which turns them into
        // the single ones of top\inner\file.txt.
        m_path = Fixture("reg.kvr",
            R"([{"archive":{"files":[{"name":"top\\inner\\file.txt","data":"deep"},{"name":"root.txt","data":"r"}]}}])");
    }

    ArchiveHandle Open(int32_t priority)
    {
        // A failed open is recorded but does not stop the test, so the caller goes on with
        // whatever is in handle, 0 if the call wrote nothing.
        ArchiveHandle handle = 0;
        EXPECT_TRUE(KFileOpenArchive(m_path.c_str(), priority, 0, &handle));
        return handle;
    }

    // Passing 0 asks for the first archive in search order, and 0 comes back after the last one.
    // Comparing the collected list therefore checks order and membership at once.
    static std::vector<ArchiveHandle> Walk()
    {
        std::vector<ArchiveHandle> order;
        for (ArchiveHandle h = KFileGetNextArchive(0); h != 0; h = KFileGetNextArchive(h))
            order.push_back(h);
        return order;
    }

    std::string m_path;
};

TEST_F(ArchiveRegistryTest, OrderIsPriorityThenNewestFirst)
{
    const ArchiveHandle older = Open(0);
    const ArchiveHandle low = Open(-1);
    const ArchiveHandle high = Open(5);
    const ArchiveHandle newer = Open(0);
    // Priority 5 comes first and -1 last. The two archives of priority 0 stand between them with
    // the later open in front.
    EXPECT_EQ(Walk(), (std::vector<ArchiveHandle>{high, newer, older, low}));
    // The four handles share one path, so a lookup by name can only be judged by which entry it
    // picks: the first in search order.
    EXPECT_EQ(KFileFindOpenArchive(m_path.c_str()), high);
    std::string upper = m_path;
    for (char& c : upper)
        c = char(toupper(c));
    EXPECT_EQ(KFileFindOpenArchive(upper.c_str()), high) << "names compare ignoring case";
    EXPECT_EQ(KFileFindOpenArchive(nullptr), 0u);
    int32_t priority = 99;
    EXPECT_TRUE(KFileGetArchivePriority(low, &priority));
    EXPECT_EQ(priority, -1);

    EXPECT_TRUE(KFileCloseArchive(high));
    EXPECT_EQ(KFileGetNextArchive(high), 0u) << "a closed and released handle has no successor";
    EXPECT_EQ(Walk(), (std::vector<ArchiveHandle>{newer, older, low}));
}

TEST_F(ArchiveRegistryTest, StaleAndForgedHandlesAreRefused)
{
    const ArchiveHandle first = Open(0);
    ASSERT_TRUE(KFileCloseArchive(first));
    const ArchiveHandle second = Open(0);
    // The first handle was closed before the second open, so its slot was free to be taken again.
    // The numbers must still differ, or the old handle would reach the new archive.
    EXPECT_NE(first, second) << "a reused slot gets a new generation";
    EXPECT_EQ(Walk(), std::vector<ArchiveHandle>{second});

    // One handle is stale, two differ from the live one in the low bits or in bit 16, and two are
    // extreme values. Matching only part of a live handle must not be enough.
    const ArchiveHandle forged[] = {first, second + 1, second ^ 0x10000u, 0xFFFFFFFFu, 0x0000FFFFu};
    for (ArchiveHandle handle : forged) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(GetArchivePtr(handle, true), nullptr);
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_HANDLE);
        EXPECT_EQ(LastErrorText(), "GetArchivePtr - KFILE_ERROR_INVALID_HANDLE");
        int32_t priority = 7;
        EXPECT_FALSE(KFileGetArchivePriority(handle, &priority));
        // The refused call still writes its output: the 7 becomes 0, and the name buffer below
        // becomes an empty string.
        EXPECT_EQ(priority, 0);
        EXPECT_FALSE(KFileCloseArchive(handle));
        EXPECT_EQ(KFileGetNextArchive(handle), 0u);
        char name[8] = "junk";
        EXPECT_FALSE(KFileGetArchiveName(handle, name, sizeof name));
        EXPECT_STREQ(name, "");
    }
    // A null handle is no error.
    ErrorState::SetTexts(nullptr);
    EXPECT_EQ(GetArchivePtr(0, false), nullptr);
    // The texts were cleared just before, so a null head shows that looking up handle 0 reported
    // nothing.
    EXPECT_EQ(ErrorState::GetTexts(), nullptr);
    EXPECT_EQ(Walk(), std::vector<ArchiveHandle>{second});
}

TEST_F(ArchiveRegistryTest, UsesKeepAClosedArchiveAlive)
{
    const ArchiveHandle handle = Open(0);
    KArchive* record = GetArchivePtr(handle, true); // as an open member file would
    ASSERT_NE(record, nullptr);
    int calls = 0;
    static int* s_calls;
    // The lambda can reach a static without capturing it. The pointer is set in a separate
    // assignment because a static's initialiser runs once, while the counter is a new local in
    // each run.
    s_calls = &calls;
    record->writeBack = [](KArchive*) {
        ++*s_calls;
        return false;
    };
    // The close succeeds although the write-back will fail, because the use taken above is still
    // held and the write-back has not run yet.
    EXPECT_TRUE(KFileCloseArchive(handle));
    EXPECT_EQ(calls, 0) << "the write-back waits for the last use";
    EXPECT_EQ(record->openCount.load(), 0);
    EXPECT_EQ(Walk(), std::vector<ArchiveHandle>{handle}) << "still registered while used";
    EXPECT_FALSE(KFileCloseArchive(handle)) << "a second close is refused";
    EXPECT_EQ(record->useCount.load(), 1) << "and takes no use away";
    // This takes the use count from 1 to 0, which runs the write-back and removes the archive from
    // the registry. From here on the test goes by the handle and no longer reads the record.
    EXPECT_FALSE(ReleaseArchiveUse(record)) << "the write-back's failure is the release's result";
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(Walk().empty());
    EXPECT_EQ(GetArchivePtr(handle, false), nullptr);
}

TEST_F(ArchiveRegistryTest, CloseReportsWriteBackResult)
{
    for (bool outcome : {true, false}) {
        const ArchiveHandle handle = Open(0);
        {
            // The inner block ends this use before the close. If it were still held, the close
            // would not be the last release and could not return the write-back's result.
            RecordUse record(handle);
            // The two lambdas have different types; the conditional works because both capture
            // nothing and convert to the same function pointer type.
            record->writeBack = outcome ? [](KArchive*) { return true; } : [](KArchive*) { return false; };
        }
        EXPECT_EQ(KFileCloseArchive(handle), outcome);
        // The archive leaves the registry even when its write-back failed.
        EXPECT_TRUE(Walk().empty());
    }
}

TEST_F(ArchiveRegistryTest, ViewsLookIntoTheirBase)
{
    const ArchiveHandle base = Open(0);
    ArchiveHandle view = 7, inner = 7, whole = 7;
    ASSERT_TRUE(KFileOpenArchiveView(base, "top", 10, &view));
    // The folder is joined to that of the view it is opened on, and the slash becomes a backslash:
    // "top\" and "inner/" give "top\inner\". A null folder, as below, covers the whole base.
    ASSERT_TRUE(KFileOpenArchiveView(view, "inner/", 20, &inner));
    ASSERT_TRUE(KFileOpenArchiveView(base, nullptr, 30, &whole));
    EXPECT_EQ(Walk(), (std::vector<ArchiveHandle>{whole, inner, view, base}));
    {
        // These four uses end with the block, so they do not keep anything alive during the closes
        // further down.
        RecordUse v(view), i(inner), w(whole), b(base);
        EXPECT_EQ(std::string(v->folder.c_str()), "top\\");
        EXPECT_EQ(std::string(i->folder.c_str()), "top\\inner\\");
        EXPECT_EQ(std::string(w->folder.c_str()), "");
        EXPECT_EQ(v->base, base);
        EXPECT_EQ(i->base, base) << "a view of a view looks into the innermost base";
        EXPECT_EQ(v->unit, b->unit);
        char name[260];
        ASSERT_TRUE(KFileGetArchiveName(inner, name, sizeof name));
        // A view has no file of its own and answers with the path of its base.
        EXPECT_EQ(std::string(name), m_path);
        // The view's folder joined with a member name finds it in the base.
        const std::string member = std::string(i->folder.c_str()) + "file.txt";
        EXPECT_GE(FindBlock(b.get(), member.c_str()), 0);
    }
    ArchiveHandle none = 5;
    EXPECT_FALSE(KFileOpenArchiveView(0xDEAD0001u, "x", 0, &none));
    EXPECT_EQ(none, 0u);

    // Closing the base keeps it alive for its views.
    EXPECT_TRUE(KFileCloseArchive(base));
    // The base has lost its own open, but the three views still hold it, so the list is unchanged.
    EXPECT_EQ(Walk(), (std::vector<ArchiveHandle>{whole, inner, view, base}));
    EXPECT_TRUE(KFileCloseArchive(view));
    // The inner view outlives the one it was opened from, since it refers to the base and not to
    // that view.
    EXPECT_TRUE(KFileCloseArchive(inner));
    EXPECT_EQ(Walk(), (std::vector<ArchiveHandle>{whole, base}));
    EXPECT_TRUE(KFileCloseArchive(whole));
    EXPECT_TRUE(Walk().empty()) << "the last view took the base with it";
}

TEST_F(ArchiveRegistryTest, ViewOfAFolderBackedArchiveOpensTheSubfolder)
{
    ASSERT_EQ(mkdir(Path("disk").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Path("disk/sub").c_str(), 0700), 0);
    ArchiveHandle folder = 0, view = 0, missing = 9;
    ASSERT_TRUE(KFileOpenArchive(Path("disk").c_str(), 0, 0, &folder));
    ASSERT_TRUE(KFileOpenArchiveView(folder, "sub", 2, &view));
    {
        RecordUse v(view);
        // A view of a folder is an independent folder archive: it has no base handle and no unit,
        // just the full path of the subfolder.
        EXPECT_EQ(v->base, 0u);
        EXPECT_EQ(v->unit, nullptr);
        std::string expected = Path("disk/sub\\");
        for (char& c : expected)
            if (c == '/')
                c = '\\';
        EXPECT_EQ(std::string(v->folder.c_str()), expected);
    }
    // The subfolder must exist when the view is opened. On failure the 9 in the output is replaced
    // by 0.
    EXPECT_FALSE(KFileOpenArchiveView(folder, "absent", 2, &missing));
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_NOT_FOUND);
}

TEST_F(ArchiveRegistryTest, FieldsReadAndSet)
{
    const ArchiveHandle handle = Open(0);
    uint32_t flags = 0;
    ASSERT_TRUE(KFileGetChecksumFlags(handle, &flags));
    EXPECT_EQ(flags, KFILE_CHECKSUM_CRC32);
    ASSERT_TRUE(KFileSetChecksumFlags(handle, KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5));
    ASSERT_TRUE(KFileGetChecksumFlags(handle, &flags));
    EXPECT_EQ(flags, 5u);

    EXPECT_EQ(KFileGetArchiveUserData(handle), 0u);
    ASSERT_TRUE(KFileSetArchiveUserData(handle, 0xC0FFEE));
    EXPECT_EQ(KFileGetArchiveUserData(handle), 0xC0FFEEu);
    // An unknown handle reads as 0, the same as user data that was never set, so the value alone
    // does not tell them apart.
    EXPECT_EQ(KFileGetArchiveUserData(0x12345u), 0u);

    {
        RecordUse record(handle);
        ASSERT_EQ(record->compressionSteps.size(), 1u);
        EXPECT_EQ(record->compressionSteps[0].method, k_compressionZlib);
    }
    const CompressionStep steps[] = {{k_compressionBzip2, 0}, {k_compressionLzma, 1}};
    ASSERT_TRUE(KFileSetArchiveCompression(handle, 2, steps));
    {
        RecordUse record(handle);
        ASSERT_EQ(record->compressionSteps.size(), 2u);
        EXPECT_EQ(record->compressionSteps[1].method, k_compressionLzma);
    }
    // Setting replaces the whole list, so the count goes from one default step to two and then to
    // none. A null pointer is accepted with a count of 0.
    ASSERT_TRUE(KFileSetArchiveCompression(handle, 0, nullptr));
    {
        RecordUse record(handle);
        EXPECT_TRUE(record->compressionSteps.empty());
    }
    EXPECT_FALSE(KFileSetArchiveCompression(0x999u, 0, nullptr));

    struct NameCase {
        uint32_t size;
        std::string expected;
    };
    // Size 0 writes nothing, 1 leaves room for the terminator alone, 5 holds four characters and
    // the terminator, and 260 takes the whole path. Cutting the name short still counts as
    // success.
    const NameCase names[] = {{0, "untouched"}, {1, ""}, {5, m_path.substr(0, 4)}, {260, m_path}};
    for (const NameCase& c : names) {
        char buffer[260] = "untouched";
        EXPECT_TRUE(KFileGetArchiveName(handle, buffer, c.size));
        EXPECT_EQ(std::string(buffer), c.expected) << c.size;
    }
    bool hasUnit = false;
    EXPECT_TRUE(KFileArchiveHasIOUnit(handle, &hasUnit));
    EXPECT_TRUE(hasUnit);
    // For an unknown handle this query succeeds and answers false, so the true left by the call
    // above must be overwritten.
    EXPECT_TRUE(KFileArchiveHasIOUnit(0x999u, &hasUnit));
    EXPECT_FALSE(hasUnit);
    EXPECT_FALSE(KFileFlushArchive(0x999u));
}

TEST_F(ArchiveRegistryTest, BasePathLimits)
{
    char saved[260];
    KFileGetBasePath(saved, sizeof saved);
    EXPECT_EQ(std::string(saved), m_folder + "/");

    // The limit is 260 bytes with separator and terminator: 258 + 1 + 1 just fits, while the 259
    // characters below would need 261.
    const std::string fits(258, 'a');
    ASSERT_TRUE(KFileSetBasePath(fits.c_str()));
    char now[260];
    KFileGetBasePath(now, sizeof now);
    EXPECT_EQ(std::string(now), fits + "/");

    const std::string tooLong(259, 'b');
    EXPECT_FALSE(KFileSetBasePath(tooLong.c_str()));
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_BAD_PATHNAME);
    EXPECT_EQ(LastErrorText(), "KFileSetBasePath - KFILE_ERROR_BAD_PATHNAME");
    KFileGetBasePath(now, sizeof now);
    EXPECT_EQ(std::string(now), fits + "/") << "a refused path leaves the old one";

    ASSERT_TRUE(KFileSetBasePath("back\\slashes"));
    KFileGetBasePath(now, sizeof now);
    EXPECT_EQ(std::string(now), "back\\slashes\\") << "the trailing separator follows the path's kind";

    // An empty path selects the application's folder.
    ASSERT_TRUE(KFileSetBasePath(""));
    KFileGetBasePath(now, sizeof now);
    char application[1024];
    ASSERT_TRUE(File::GetApplicationFolderPath(application, sizeof application));
    EXPECT_EQ(std::string(now), application);
}

TEST(ArchiveErrorNames, EveryCodeHasItsName)
{
    const std::pair<uint32_t, const char*> codes[] = {
        {2, "KFILE_ERROR_FILE_NOT_FOUND"}, {5, "KFILE_ERROR_ACCESS_DENIED"},
        {6, "KFILE_ERROR_INVALID_HANDLE"}, {38, "KFILE_ERROR_HANDLE_EOF"},
        {87, "KFILE_ERROR_INVALID_PARAMETER"}, {104, "KFILE_ERROR_OPERATION_FAILED"},
        {108, "KFILE_ERROR_NOT_ARCHIVE"}, {161, "KFILE_ERROR_BAD_PATHNAME"},
        {1006, "KFILE_ERROR_FILE_INVALID"}, {1244, "KFILE_ERROR_NOT_AUTHENTICATED"},
        {2000, "KFILE_ERROR_BAD_COPY_RANGE"}, {2001, "KFILE_ERROR_CANNOT_CREATE_COPY_FILE"},
        {2002, "KFILE_ERROR_COPY_READ_FAILED"}, {2003, "KFILE_ERROR_COPY_WRITE_FAILED"},
        {2004, "KFILE_ERROR_COPY_CLOSE_FAILED"},
    };
    for (const auto& [code, name] : codes)
        EXPECT_STREQ(KFileGetErrorName(code), name) << code;
    // Codes outside the table give null instead of a placeholder text, so callers must test for
    // it.
    EXPECT_EQ(KFileGetErrorName(0), nullptr);
    EXPECT_EQ(KFileGetErrorName(3), nullptr);

    ReportArchiveError(KFILE_ERROR_FILE_INVALID, "KFileOpenFile", "a\\b.txt");
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_INVALID);
    // The newest text is at the head of the list, and it joins function, error name and subject
    // with " - ".
    const ErrorState::TextRecord* head = ErrorState::GetTexts();
    ASSERT_NE(head, nullptr);
    EXPECT_STREQ(head->text, "KFileOpenFile - KFILE_ERROR_FILE_INVALID - a\\b.txt");
    EXPECT_EQ(head->code, KFILE_ERROR_FILE_INVALID);
    EXPECT_EQ(head->category, uint32_t(ErrorState::k_categoryArchive));
}

} // namespace
