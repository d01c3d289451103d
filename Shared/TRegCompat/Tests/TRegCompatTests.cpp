#include "Shared/TRegCompat/TRegCompat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport/FaultShim.h"
#include "Shared/TRegCompat/Tests/TRegTestSupport.h"
#include "System/ErrorState.h"

namespace {

using TRegTest::ModeOf;
using TRegTest::ReadFile;
using TRegTest::WriteFile;

[[maybe_unused]] ::testing::Environment* const s_home =
    ::testing::AddGlobalTestEnvironment(new TRegTest::HomeEnvironment);

std::string PrefsPath(const char* keyname, TRegFlags flags = 0)
{
    char path[1024];
    EXPECT_TRUE(TRegGetPreferenceFilePath(keyname, flags, path, sizeof(path)));
    return path;
}

std::string LoadString(const char* key, const char* value, TRegFlags flags = 0)
{
    char buffer[256] = "untouched";
    if (!TRegLoadString(key, value, flags, buffer, sizeof(buffer)))
        return "<missing>";
    return buffer;
}

std::vector<std::uint8_t> LoadData(const char* key, const char* value, TRegFlags flags = 0)
{
    std::uint32_t size = 0;
    if (!TRegLoadData(key, value, flags, nullptr, 0, &size))
        return {0xEE};
    std::vector<std::uint8_t> data(size);
    std::uint32_t copied = 0;
    EXPECT_TRUE(TRegLoadData(key, value, flags, data.data(), size, &copied));
    EXPECT_EQ(copied, size);
    return data;
}

TEST(TRegCompatTest, FileNameAndRecordOfOneValue)
{
    ASSERT_TRUE(TRegSaveValue("Tarvolin Downloader", "Threshold", 0, 5));
    TRegSaveChanges();
    std::string path = TRegTest::HomeEnvironment::Home() +
                       "/config/com.tarvolin.Tarvolin Downloader.prefs";
    EXPECT_EQ(PrefsPath("Tarvolin Downloader"), path);
    EXPECT_EQ(ReadFile(path), "#Current User\\Tarvolin Downloader\\Threshold\n5\n");
    EXPECT_EQ(ModeOf(path), 0644u);
}

// One file holding every value type, escaped bytes, a sub-key and a deleted
// value, written in case-insensitive key order.
TEST(TRegCompatTest, GoldenFileAndReadBack)
{
    struct Case {
        const char* keyname;
        const char* valuename;
        std::uint32_t type;
        std::uint32_t integer;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"GoldenKey", "Threshold", kTRegTypeInteger, 5, ""},
        {"GoldenKey", "Negative", kTRegTypeInteger, 0xFFFFFFFFu, ""},
        {"GoldenKey", "Name", kTRegTypeString, 0, "abc"},
        {"GoldenKey", "Escapes", kTRegTypeString, 0, "50% a\nb"},
        {"GoldenKey", "High", kTRegTypeString, 0, "\xC3\xA9"},
        {"GoldenKey", "EmptyString", kTRegTypeString, 0, ""},
        {"GoldenKey", "Blob", kTRegTypeBinary, 0, std::string("A\0BC", 4)},
        {"GoldenKey", "Run", kTRegTypeBinary, 0, "\x01" "A\x02"},
        {"GoldenKey", "PercentAfter", kTRegTypeBinary, 0, "\x01%"},
        {"GoldenKey", "Empty", kTRegTypeBinary, 0, ""},
        {"GoldenKey\\Sub", "Deep", kTRegTypeInteger, 42, ""},
    };
    for (const Case& c : cases) {
        bool saved = false;
        if (c.type == kTRegTypeInteger)
            saved = TRegSaveValue(c.keyname, c.valuename, 0, c.integer);
        else if (c.type == kTRegTypeString)
            saved = TRegSaveString(c.keyname, c.valuename, 0, c.bytes.c_str());
        else
            saved = TRegSaveData(c.keyname, c.valuename, 0, c.bytes.data(),
                                 static_cast<std::uint32_t>(c.bytes.size()));
        ASSERT_TRUE(saved) << c.valuename;
    }
    ASSERT_TRUE(TRegSaveValue("GoldenKey", "Gone", 0, 7));
    ASSERT_TRUE(TRegDeleteValue("GoldenKey", "Gone", 0));
    TRegSaveChanges();

    const char* golden =
        "@Current User\\GoldenKey\\Blob\nA%00%BC\n"
        "@Current User\\GoldenKey\\Empty\n\n"
        "$Current User\\GoldenKey\\EmptyString\n\n"
        "$Current User\\GoldenKey\\Escapes\n50%% a%0A%b\n"
        "$Current User\\GoldenKey\\High\n%C3A9%\n"
        "$Current User\\GoldenKey\\Name\nabc\n"
        "#Current User\\GoldenKey\\Negative\n-1\n"
        "@Current User\\GoldenKey\\PercentAfter\n%0125%\n"
        "@Current User\\GoldenKey\\Run\n%014102%\n"
        "#Current User\\GoldenKey\\Sub\\Deep\n42\n"
        "#Current User\\GoldenKey\\Threshold\n5\n";
    EXPECT_EQ(ReadFile(PrefsPath("GoldenKey")), golden);

    // The cache is empty now: every load reads the file again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.valuename);
        if (c.type == kTRegTypeInteger) {
            std::uint32_t value = 0;
            EXPECT_TRUE(TRegLoadValue(c.keyname, c.valuename, 0, &value));
            EXPECT_EQ(value, c.integer);
            EXPECT_EQ(LoadString(c.keyname, c.valuename), "<missing>");
        } else if (c.type == kTRegTypeString) {
            EXPECT_EQ(LoadString(c.keyname, c.valuename), c.bytes);
            std::uint32_t value = 99;
            EXPECT_FALSE(TRegLoadValue(c.keyname, c.valuename, 0, &value));
            EXPECT_EQ(value, 99u);
        } else {
            EXPECT_EQ(LoadData(c.keyname, c.valuename),
                      std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()));
        }
    }
    std::uint32_t gone = 0;
    EXPECT_FALSE(TRegLoadValue("GoldenKey", "Gone", 0, &gone));
    TRegSaveChanges();
    EXPECT_EQ(ReadFile(PrefsPath("GoldenKey")), golden) << "reading and saving again changes nothing";
}

TEST(TRegCompatTest, RootsAndTheirFolders)
{
    ASSERT_TRUE(TRegSaveValue("RootKey", "V", 0, 1));
    ASSERT_TRUE(TRegSaveValue("RootKey", "V", kTRegLocalMachine, 2));
    ASSERT_TRUE(TRegSaveValue("RootKey", "V", kTRegCindermark, 3));
    // Flag 2 is tested before flag 4.
    std::uint32_t value = 0;
    ASSERT_TRUE(TRegLoadValue("RootKey", "V", kTRegCindermark | kTRegLocalMachine, &value));
    EXPECT_EQ(value, 3u);
    TRegSaveChanges();

    const std::string& home = TRegTest::HomeEnvironment::Home();
    const std::string shared = home + "/data/Shared";
    EXPECT_EQ(PrefsPath("RootKey", kTRegLocalMachine), shared + "/Tarvolin/com.tarvolin.RootKey.prefs");
    EXPECT_EQ(PrefsPath("RootKey", kTRegCindermark), shared + "/Cindermark/com.tarvolin.RootKey.prefs");
    EXPECT_EQ(ReadFile(PrefsPath("RootKey")), "#Current User\\RootKey\\V\n1\n");
    EXPECT_EQ(ReadFile(PrefsPath("RootKey", kTRegLocalMachine)), "#Local Machine\\RootKey\\V\n2\n");
    EXPECT_EQ(ReadFile(PrefsPath("RootKey", kTRegCindermark)), "#Cindermark\\RootKey\\V\n3\n");
    // Nothing of ours is writable by other users.
    for (const std::string& path : {shared + "/Tarvolin", shared + "/Cindermark"})
        EXPECT_EQ(ModeOf(path), 0755u) << path;
    for (TRegFlags flags : {0u, 4u, 2u})
        EXPECT_EQ(ModeOf(PrefsPath("RootKey", flags)), 0644u);
}

TEST(TRegCompatTest, NamesCompareWithoutCase)
{
    ASSERT_TRUE(TRegSaveString("CaseKey", "Value", 0, "first"));
    ASSERT_TRUE(TRegSaveString("CASEKEY", "VALUE", 0, "second"));
    EXPECT_EQ(LoadString("casekey", "value"), "second");
    TRegSaveChanges();
    // One record, under the spelling that entered the cache first.
    EXPECT_EQ(ReadFile(PrefsPath("CaseKey")), "$Current User\\CaseKey\\Value\nsecond\n");
    EXPECT_EQ(LoadString("caseKEY", "vALUE"), "second");
    TRegSaveChanges();
}

TEST(TRegCompatTest, FileSpelledInAnotherCaseIsFoundAndReplaced)
{
    const std::string folder = TRegTest::HomeEnvironment::Home() + "/config";
    std::filesystem::create_directories(folder);
    const std::string onDisk = folder + "/com.tarvolin.mixedcase.prefs";
    WriteFile(onDisk, "#Current User\\mixedcase\\Count\n12\n");

    std::uint32_t count = 0;
    ASSERT_TRUE(TRegLoadValue("MixedCase", "Count", 0, &count));
    EXPECT_EQ(count, 12u);
    ASSERT_TRUE(TRegSaveValue("MixedCase", "Count", 0, 13));
    TRegSaveChanges();
    EXPECT_EQ(ReadFile(onDisk), "#Current User\\mixedcase\\Count\n13\n");
    EXPECT_FALSE(std::filesystem::exists(folder + "/com.tarvolin.MixedCase.prefs"));
}

TEST(TRegCompatTest, DeleteKeyTakesSubKeysButNotLongerNames)
{
    ASSERT_TRUE(TRegSaveValue("DelTree\\A", "V", 0, 1));
    ASSERT_TRUE(TRegSaveValue("DelTree\\A\\B", "V", 0, 2));
    ASSERT_TRUE(TRegSaveValue("DelTree\\AB", "V", 0, 3));
    ASSERT_TRUE(TRegDeleteKey("deltree\\a", 0));
    std::uint32_t value = 0;
    EXPECT_FALSE(TRegLoadValue("DelTree\\A", "V", 0, &value));
    EXPECT_FALSE(TRegLoadValue("DelTree\\A\\B", "V", 0, &value));
    ASSERT_TRUE(TRegLoadValue("DelTree\\AB", "V", 0, &value));
    EXPECT_EQ(value, 3u);
    TRegSaveChanges();
    EXPECT_EQ(ReadFile(PrefsPath("DelTree")), "#Current User\\DelTree\\AB\\V\n3\n");
}

TEST(TRegCompatTest, DeletingTheLastValueRemovesTheFile)
{
    ASSERT_TRUE(TRegSaveValue("LastValue", "Only", 0, 1));
    TRegSaveChanges();
    const std::string path = PrefsPath("LastValue");
    ASSERT_TRUE(std::filesystem::exists(path));

    std::uint32_t value = 0;
    ASSERT_TRUE(TRegLoadValue("LastValue", "Only", 0, &value));  // reads the file
    ASSERT_TRUE(TRegDeleteValue("LastValue", "Only", 0));
    TRegSaveChanges();
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A value that only its file holds (the file not read since the last save)
// is really removed: the deletion reads the file first, so the save does not
// write the value back, and the file's other values stay.
TEST(TRegCompatTest, DeletingAValueOfAnUnreadFileRemovesItFromTheFile)
{
    ASSERT_TRUE(TRegSaveValue("Unread", "Gone", 0, 9));
    ASSERT_TRUE(TRegSaveString("Unread", "Kept", 0, "stays"));
    ASSERT_TRUE(TRegSaveValue("Unread\\Sub", "Gone", 0, 3));
    TRegSaveChanges();
    const std::string path = PrefsPath("Unread");
    ASSERT_EQ(ReadFile(path), "#Current User\\Unread\\Gone\n9\n$Current User\\Unread\\Kept\nstays\n"
                              "#Current User\\Unread\\Sub\\Gone\n3\n");

    EXPECT_TRUE(TRegDeleteValue("Unread", "gone", 0));  // names compare without case
    std::uint32_t value = 0;
    EXPECT_FALSE(TRegLoadValue("Unread", "Gone", 0, &value));
    EXPECT_EQ(LoadString("Unread", "Kept"), "stays");
    TRegSaveChanges();
    EXPECT_EQ(ReadFile(path), "$Current User\\Unread\\Kept\nstays\n#Current User\\Unread\\Sub\\Gone\n3\n");

    // A value that is in no file, and a file that is not there, are no
    // failure and leave nothing behind.
    EXPECT_TRUE(TRegDeleteValue("Unread", "NeverThere", 0));
    EXPECT_TRUE(TRegDeleteValue("UnreadNoFile", "NeverThere", 0));
    EXPECT_TRUE(TRegDeleteValue("", "V", 0));
    TRegSaveChanges();
    EXPECT_EQ(ReadFile(path), "$Current User\\Unread\\Kept\nstays\n#Current User\\Unread\\Sub\\Gone\n3\n");
    EXPECT_FALSE(std::filesystem::exists(PrefsPath("UnreadNoFile")));

    // Deleting the last values of an unread file removes the file.
    EXPECT_TRUE(TRegDeleteValue("Unread", "Kept", 0));
    EXPECT_TRUE(TRegDeleteValue("Unread\\Sub", "Gone", 0));
    TRegSaveChanges();
    EXPECT_FALSE(std::filesystem::exists(path));

    // A name the emulation refuses is a failure of the deletion.
    Tarvolin::ErrorState::SetCode(0);
    EXPECT_FALSE(TRegDeleteValue("../Escape", "V", 0));
    EXPECT_EQ(Tarvolin::ErrorState::GetCode(), 8u);
    EXPECT_FALSE(TRegDeleteValue("Inject", "V\n#x", 0));
}

// A deletion while the value's file is there but cannot be read: the save
// reads the file again and the deletion wins over the file's record.
TEST(TRegCompatTest, DeletingAValueOfAFileThatCannotBeReadNowStillRemovesIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string path = PrefsPath("UnreadableDelete");
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            WriteFile(path, "#Current User\\UnreadableDelete\\Gone\n7\n"
                            "#Current User\\UnreadableDelete\\Kept\n8\n");
            struct rlimit limit;
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 64);
            ::setrlimit(RLIMIT_NOFILE, &limit);
            std::vector<int> hogs;
            for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
                hogs.push_back(fd);
            const bool deleted = TRegDeleteValue("UnreadableDelete", "Gone", 0);
            for (int fd : hogs)
                ::close(fd);
            TRegSaveChanges();
            std::fprintf(stderr, "deleted=%d file=[%s]\n", deleted ? 1 : 0, ReadFile(path).c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "deleted=1 file=\\[#Current User\\\\UnreadableDelete\\\\Kept\n8\n\\]");
}

TEST(TRegCompatTest, LoadDataReportsSizesAndCopiesWhatFits)
{
    const std::uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(TRegSaveData("DataKey", "Six", 0, bytes, sizeof(bytes)));
    std::uint32_t size = 0;
    EXPECT_TRUE(TRegLoadData("DataKey", "Six", 0, nullptr, 0, &size));
    EXPECT_EQ(size, 6u);
    std::uint8_t small[4] = {};
    EXPECT_TRUE(TRegLoadData("DataKey", "Six", 0, small, sizeof(small), &size));
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::memcmp(small, bytes, 4), 0);
    EXPECT_TRUE(TRegLoadData("DataKey", "Six", 0, small, sizeof(small), nullptr));
    // A string is not binary data, and binary data is not a string.
    ASSERT_TRUE(TRegSaveString("DataKey", "Text", 0, "abc"));
    EXPECT_FALSE(TRegLoadData("DataKey", "Text", 0, nullptr, 0, &size));
    EXPECT_EQ(LoadString("DataKey", "Six"), "<missing>");
    TRegSaveChanges();
}

TEST(TRegCompatTest, LoadStringCutsToTheBuffer)
{
    ASSERT_TRUE(TRegSaveString("CutKey", "Long", 0, "abcdef"));
    char buffer[4];
    ASSERT_TRUE(TRegLoadString("CutKey", "Long", 0, buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "abc");
    TRegSaveChanges();
}

TEST(TRegCompatTest, EmptyNamesAnswerFalse)
{
    std::uint32_t value = 0;
    EXPECT_FALSE(TRegSaveValue("", "V", 0, 1));
    EXPECT_FALSE(TRegSaveValue("EmptyName", "", 0, 1));
    EXPECT_FALSE(TRegLoadValue("", "V", 0, &value));
    EXPECT_FALSE(TRegDeleteKey("", 0));
}

TEST(TRegCompatTest, NullArgumentsAreAssertionFailures)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::uint32_t value = 0;
    char buffer[8];
    EXPECT_DEATH(TRegLoadValue(nullptr, "V", 0, &value), "Assertion failed: keyname");
    EXPECT_DEATH(TRegLoadValue("K", nullptr, 0, &value), "Assertion failed: valuename");
    EXPECT_DEATH(TRegLoadValue("K", "V", 0, nullptr), "Assertion failed: value");
    EXPECT_DEATH(TRegLoadString("K", "V", 0, buffer, 0), "Assertion failed: buffersize");
    EXPECT_DEATH(TRegSaveString("K", "V", 0, nullptr), "Assertion failed: string");
}

// Names that would place a file outside its folder, or break the one-line
// records, are refused before anything is cached or written.
TEST(TRegCompatTest, UnsafeNamesAreRefused)
{
    struct Case {
        const char* keyname;
        const char* valuename;
    };
    const Case cases[] = {
        {"../Escape", "V"},
        {"..", "V"},
        {"a/b", "V"},
        {"/abs", "V"},
        {"Some..Thing", "V"},
        {"Inject", "V\n#Current User\\Inject\\Evil"},
        {"Inject\r", "V"},
        {"Inject\\Sub\x01", "V"},
        {"Inject", "V\x7F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyname);
        Tarvolin::ErrorState::SetCode(0);
        EXPECT_FALSE(TRegSaveValue(c.keyname, c.valuename, 0, 1));
        EXPECT_EQ(Tarvolin::ErrorState::GetCode(), 8u);
        std::uint32_t value = 0;
        EXPECT_FALSE(TRegLoadValue(c.keyname, c.valuename, 0, &value));
        EXPECT_FALSE(TRegSaveString(c.keyname, c.valuename, 0, "x"));
    }
    // A '/' or ".." after the first component stays inside the file's records.
    EXPECT_TRUE(TRegSaveValue("SafeKey\\a/b\\..", "V", 0, 4));
    TRegSaveChanges();
    EXPECT_EQ(ReadFile(PrefsPath("SafeKey")), "#Current User\\SafeKey\\a/b\\..\\V\n4\n");
    const std::string home = TRegTest::HomeEnvironment::Home();
    for (const char* stray : {"/com.tarvolin..prefs", "/Escape.prefs", "/config/com.tarvolin.a"})
        EXPECT_FALSE(std::filesystem::exists(home + stray)) << stray;
    char path[1024];
    EXPECT_FALSE(TRegGetPreferenceFilePath("../x", 0, path, sizeof(path)));
}

TEST(TRegCompatTest, FileWithDuplicateAndUnknownRecords)
{
    const std::string path = PrefsPath("DupKey");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path,
              "#Current User\\DupKey\\A\n1\n"
              "#Current User\\dupkey\\a\n2\n"
              "!Current User\\DupKey\\Odd\n"
              "$Current User\\DupKey\\B\nx%25%y\n"
              "#Current User\\DupKey\\C\n  -7  \n"
              "@Current User\\DupKey\\D\n%0G%\n");
    std::uint32_t value = 0;
    ASSERT_TRUE(TRegLoadValue("DupKey", "A", 0, &value));
    EXPECT_EQ(value, 1u) << "the first record wins";
    EXPECT_EQ(LoadString("DupKey", "B"), "x%y");
    ASSERT_TRUE(TRegLoadValue("DupKey", "C", 0, &value));
    EXPECT_EQ(value, static_cast<std::uint32_t>(-7));
    // A character in a run that is not a hexadecimal digit counts as 0.
    EXPECT_EQ(LoadData("DupKey", "D"), std::vector<std::uint8_t>{0x00});
    EXPECT_FALSE(TRegLoadValue("DupKey", "Odd", 0, &value));
    TRegSaveChanges();
    EXPECT_EQ(ReadFile(path),
              "#Current User\\DupKey\\A\n1\n"
              "$Current User\\DupKey\\B\nx%%y\n"
              "#Current User\\DupKey\\C\n-7\n"
              "@Current User\\DupKey\\D\n%00%\n");
}

// A record read from a file may name any key. One whose first key component
// would put its group's file outside the root's folder, or whose root is
// none of the three, is not written anywhere; the file's other records are.
TEST(TRegCompatTest, CraftedRecordsCannotPlaceFilesOutsideTheRoot)
{
    const std::string home = TRegTest::HomeEnvironment::Home();
    const std::string path = PrefsPath("Crafted");
    const std::string folder = std::filesystem::path(path).parent_path().string();
    std::filesystem::create_directories(folder);
    // With this folder in place the traversal below would resolve.
    std::filesystem::create_directories(folder + "/com.tarvolin.x");
    WriteFile(path,
              "#Current User\\Crafted\\Good\n1\n"
              "#Current User\\x/../../escaped\\V\n2\n"
              "#Local Machine\\..\\V\n3\n"
              "#Bogus Root\\Crafted\\V\n4\n");
    std::uint32_t value = 0;
    ASSERT_TRUE(TRegLoadValue("Crafted", "Good", 0, &value));
    EXPECT_EQ(value, 1u);
    TRegSaveChanges();
    EXPECT_EQ(ReadFile(path), "#Current User\\Crafted\\Good\n1\n");
    EXPECT_FALSE(std::filesystem::exists(home + "/escaped.prefs"));
    EXPECT_TRUE(std::filesystem::is_empty(folder + "/com.tarvolin.x"));
    EXPECT_FALSE(std::filesystem::exists(home + "/data/Shared/Tarvolin/com.tarvolin...prefs"));
    for (const auto& entry : std::filesystem::directory_iterator(home))
        EXPECT_TRUE(entry.is_directory()) << "left in the home folder: " << entry.path();
    std::filesystem::remove(folder + "/com.tarvolin.x");
    ASSERT_TRUE(TRegLoadValue("Crafted", "Good", 0, &value));
    TRegDeleteKey("Crafted", 0);
    TRegSaveChanges();
}

// Under the most permissive umask, nothing of the registry's own is made
// writable by anyone but its owner. Run in a fresh process, so that the
// shared folder is made under that umask.
TEST(TRegCompatTest, NothingWritableByOthersUnderAnOpenUmask)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::umask(0);
            const std::string shared = TRegTest::HomeEnvironment::Home() + "/data/Shared";
            std::filesystem::remove_all(shared);
            bool saved = TRegSaveValue("OpenUmask", "V", kTRegLocalMachine, 1) &&
                         TRegSaveValue("OpenUmask", "V", kTRegCindermark, 2) &&
                         TRegSaveValue("OpenUmask", "V", 0, 3);
            TRegSaveChanges();
            std::string failures = saved ? "" : "not saved; ";
            for (const std::string& path :
                 {shared, shared + "/Tarvolin", shared + "/Cindermark", PrefsPath("OpenUmask"),
                  PrefsPath("OpenUmask", kTRegLocalMachine), PrefsPath("OpenUmask", kTRegCindermark)}) {
                const mode_t mode = ModeOf(path);
                if (mode == 0 || (mode & 022) != 0) {
                    char octal[16];
                    std::snprintf(octal, sizeof(octal), "%o", static_cast<unsigned>(mode));
                    failures += path + " has mode " + octal + "; ";
                }
            }
            std::fprintf(stderr, "failures: [%s]\n", failures.c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "failures: \\[\\]");
}

// A preference file that is there but cannot be read at the moment (here:
// no descriptor left) does not count as empty: the save reads it again
// before writing, so its other values survive.
TEST(TRegCompatTest, FileThatCouldNotBeReadKeepsItsValues)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string path = PrefsPath("Unreadable");
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            WriteFile(path, "#Current User\\Unreadable\\Old\n7\n");
            struct rlimit limit;
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 64);
            ::setrlimit(RLIMIT_NOFILE, &limit);
            std::vector<int> hogs;
            for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
                hogs.push_back(fd);
            const bool saved = TRegSaveValue("Unreadable", "New", 0, 8);
            for (int fd : hogs)
                ::close(fd);
            TRegSaveChanges();
            std::fprintf(stderr, "saved=%d file=[%s]\n", saved ? 1 : 0, ReadFile(path).c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "saved=1 file=\\[#Current User\\\\Unreadable\\\\New\n8\n#Current User\\\\Unreadable\\\\Old\n7\n\\]");
}

// A file speaks only for its own group. Records of another group, of
// another root, of an unknown type or with a value that cannot be read make
// no entries, so the save neither writes nor deletes another group's file,
// and never makes a file in another root.
TEST(TRegCompatTest, FileHoldsOnlyItsOwnGroup)
{
    const std::string home = TRegTest::HomeEnvironment::Home();
    const std::string own = PrefsPath("OwnGroup");
    const std::string other = PrefsPath("OtherGroup");
    const std::string third = PrefsPath("ThirdGroup");
    const std::string fourth = PrefsPath("FourthGroup");
    std::filesystem::create_directories(std::filesystem::path(own).parent_path());
    const std::string otherText = "#Current User\\OtherGroup\\V\n1\n#Current User\\OtherGroup\\W\n2\n";
    const std::string thirdText = "#Current User\\ThirdGroup\\X\n3\n";
    const std::string fourthText = "#Current User\\FourthGroup\\Y\n4\n";
    WriteFile(other, otherText);
    WriteFile(third, thirdText);
    WriteFile(fourth, fourthText);
    WriteFile(own,
              "#Current User\\OwnGroup\\Good\n5\n"
              "#Current User\\OtherGroup\\V\n99\n"
              "#current user\\ownGROUP\\Case\n6\n"
              "!Current User\\ThirdGroup\\X\n"
              "#Current User\\FourthGroup\\Y\nnot a number\n"
              "#Local Machine\\OwnGroup\\Shared\n7\n"
              "#Cindermark\\OwnGroup\\Shared\n8\n"
              "#Current User\\NoValueName\n9\n"
              "#Current User\\OwnGroup\\Bad\nnot a number\n");
    std::uint32_t value = 0;
    ASSERT_TRUE(TRegLoadValue("OwnGroup", "Good", 0, &value));
    EXPECT_EQ(value, 5u);
    ASSERT_TRUE(TRegLoadValue("OwnGroup", "Case", 0, &value));
    EXPECT_EQ(value, 6u);
    EXPECT_FALSE(TRegLoadValue("OwnGroup", "Bad", 0, &value));
    EXPECT_FALSE(TRegLoadValue("OwnGroup", "Shared", kTRegLocalMachine, &value));
    TRegSaveChanges();
    EXPECT_EQ(ReadFile(other), otherText);
    EXPECT_EQ(ReadFile(third), thirdText);
    EXPECT_EQ(ReadFile(fourth), fourthText);
    EXPECT_EQ(ReadFile(own), "#current user\\ownGROUP\\Case\n6\n#Current User\\OwnGroup\\Good\n5\n");
    EXPECT_FALSE(std::filesystem::exists(PrefsPath("OwnGroup", kTRegLocalMachine)));
    EXPECT_FALSE(std::filesystem::exists(PrefsPath("OwnGroup", kTRegCindermark)));
    // The other group's own file is what its values come from.
    ASSERT_TRUE(TRegLoadValue("OtherGroup", "V", 0, &value));
    EXPECT_EQ(value, 1u);
    for (const char* key : {"OwnGroup", "OtherGroup", "ThirdGroup", "FourthGroup"})
        TRegDeleteKey(key, 0);
    TRegSaveChanges();
}

// The lowest descriptor number not in use: the one the next open gets.
int NextDescriptor()
{
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

// A preference file whose read fails part-way counts as unreadable, as one
// that cannot be opened: its values stay unknown, a save leaves it as it is
// while it stays so, and nothing in it is lost once it can be read again.
TEST(TRegCompatTest, FileWhoseReadFailsPartWayIsUnreadable)
{
    const std::string path = PrefsPath("PartRead");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string text = "#Current User\\PartRead\\Old\n7\n$Current User\\PartRead\\Text\nkept\n";
    WriteFile(path, text);

    FaultShim::Arm(NextDescriptor(), FaultShim::Call::Read, {FaultShim::Cap(12), FaultShim::Failure(EIO)});
    std::uint32_t value = 0;
    EXPECT_FALSE(TRegLoadValue("PartRead", "Old", 0, &value));
    EXPECT_EQ(FaultShim::CallsSeen(), 2) << "the read did not fail where it was meant to";
    FaultShim::Disarm();
    // Unknown, not absent: no later lookup reads a value into its place.
    EXPECT_FALSE(TRegLoadValue("PartRead", "Old", 0, &value));
    ASSERT_TRUE(TRegSaveValue("PartRead", "New", 0, 8));

    FaultShim::Arm(NextDescriptor(), FaultShim::Call::Read, {FaultShim::Cap(12), FaultShim::Failure(EIO)});
    TRegSaveChanges();
    FaultShim::Disarm();
    EXPECT_EQ(ReadFile(path), text);

    TRegSaveChanges();
    EXPECT_EQ(ReadFile(path), "#Current User\\PartRead\\New\n8\n#Current User\\PartRead\\Old\n7\n"
                              "$Current User\\PartRead\\Text\nkept\n");
    TRegDeleteKey("PartRead", 0);
    ASSERT_TRUE(TRegLoadValue("PartRead", "Old", 0, &value));
    TRegDeleteKey("PartRead", 0);
    TRegSaveChanges();
}

// A named pipe in a preference file's place is never waited on (the lookup
// would otherwise hang for ever with the registry's lock held): it counts as
// unreadable, stays as it is, and the values saved meanwhile wait for it to
// go. Run in a fresh process with an alarm, so a hang fails the test.
TEST(TRegCompatTest, NamedPipeInPlaceOfAFileIsNotWaitedOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(20);
            const std::string path = PrefsPath("Piped");
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            std::filesystem::remove(path);
            const bool made = ::mkfifo(path.c_str(), 0600) == 0;
            std::uint32_t value = 0;
            const bool loaded = TRegLoadValue("Piped", "V", 0, &value);
            const bool saved = TRegSaveValue("Piped", "V", 0, 3);
            TRegSaveChanges();
            const bool stillPipe = std::filesystem::is_fifo(path);
            std::filesystem::remove(path);
            TRegSaveChanges();
            std::fprintf(stderr, "made=%d loaded=%d saved=%d pipe=%d file=[%s]\n", made, loaded, saved,
                         stillPipe, ReadFile(path).c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "made=1 loaded=0 saved=1 pipe=1 file=\\[#Current User\\\\Piped\\\\V\n3\n\\]");
}

TEST(TRegCompatTest, SavingReplacesTheFileInOneStep)
{
    ASSERT_TRUE(TRegSaveValue("Atomic", "V", 0, 1));
    TRegSaveChanges();
    const std::string path = PrefsPath("Atomic");
    const auto folder = std::filesystem::path(path).parent_path();
    ASSERT_TRUE(TRegSaveValue("Atomic", "V", 0, 2));
    TRegSaveChanges();
    EXPECT_EQ(ReadFile(path), "#Current User\\Atomic\\V\n2\n");
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(entry.path().extension(), ".prefs") << "left behind: " << entry.path();
}

// A file that cannot be replaced keeps its old content, and the values that
// were to be written stay cached for a later save.
TEST(TRegCompatTest, FailedSaveLosesNothing)
{
    ASSERT_TRUE(TRegSaveValue("Blocked", "V", 0, 1));
    ASSERT_TRUE(TRegSaveValue("Unblocked", "V", 0, 1));
    TRegSaveChanges();
    const std::string path = PrefsPath("Blocked");
    std::uint32_t value = 0;
    ASSERT_TRUE(TRegLoadValue("Blocked", "V", 0, &value));
    ASSERT_TRUE(TRegSaveValue("Blocked", "V", 0, 2));
    ASSERT_TRUE(TRegSaveValue("Unblocked", "V", 0, 2));
    // Something in the file's place that a rename cannot replace.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    WriteFile(path + "/inside", "x");
    std::vector<std::string> unsaved;
    EXPECT_FALSE(TRegSaveChanges(&unsaved));
    EXPECT_EQ(unsaved, std::vector<std::string>{path});
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(ReadFile(PrefsPath("Unblocked")), "#Current User\\Unblocked\\V\n2\n");
    ASSERT_TRUE(TRegLoadValue("Blocked", "V", 0, &value));
    EXPECT_EQ(value, 2u);

    std::filesystem::remove_all(path);
    unsaved.clear();
    EXPECT_TRUE(TRegSaveChanges(&unsaved));
    EXPECT_TRUE(unsaved.empty());
    EXPECT_EQ(ReadFile(path), "#Current User\\Blocked\\V\n2\n");
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        EXPECT_EQ(entry.path().extension(), ".prefs") << "left behind: " << entry.path();
}

// The rename of a finished file fails (a full disk, an I/O error): the
// save says so and names the file; the file keeps its old content.
int FailPreferenceRenames(bool, const char* from, const char*)
{
    return std::strstr(from, ".prefs.") != nullptr ? ENOSPC : 0;
}

TEST(TRegCompatTest, AFailedRenameIsAnsweredAndNamesTheFile)
{
    ASSERT_TRUE(TRegSaveValue("Renamed", "V", 0, 1));
    ASSERT_TRUE(TRegSaveChanges());
    const std::string path = PrefsPath("Renamed");
    ASSERT_TRUE(TRegSaveValue("Renamed", "V", 0, 2));
    FaultShim::SetRenameHook(&FailPreferenceRenames);
    std::vector<std::string> unsaved;
    const bool saved = TRegSaveChanges(&unsaved);
    FaultShim::SetRenameHook(nullptr);
    EXPECT_FALSE(saved);
    EXPECT_EQ(unsaved, std::vector<std::string>{path});
    EXPECT_EQ(ReadFile(path), "#Current User\\Renamed\\V\n1\n");
    EXPECT_TRUE(TRegSaveChanges());
    EXPECT_EQ(ReadFile(path), "#Current User\\Renamed\\V\n2\n");
}

TEST(TRegCompatTest, AliasPathsRoundTrip)
{
    ASSERT_TRUE(TRegSaveAliasPath("AliasKey", "Game", 0, "/opt/games/My Game"));
    TRegSaveChanges();
    EXPECT_EQ(ReadFile(PrefsPath("AliasKey")), "@Current User\\AliasKey\\Game\n/opt/games/My Game\n");
    char buffer[1024];
    ASSERT_TRUE(TRegLoadAliasPath("AliasKey", "Game", 0, buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "/opt/games/My Game");
    char small[5];
    ASSERT_TRUE(TRegLoadAliasPath("AliasKey", "Game", 0, small, sizeof(small)));
    EXPECT_STREQ(small, "/opt");
    EXPECT_FALSE(TRegLoadAliasPath("AliasKey", "Missing", 0, buffer, sizeof(buffer)));
    ASSERT_TRUE(TRegSaveData("AliasKey", "Empty", 0, nullptr, 0));
    EXPECT_FALSE(TRegLoadAliasPath("AliasKey", "Empty", 0, buffer, sizeof(buffer)));
    ASSERT_TRUE(TRegSaveString("AliasKey", "Text", 0, "/x"));
    EXPECT_FALSE(TRegLoadAliasPath("AliasKey", "Text", 0, buffer, sizeof(buffer)));
    TRegSaveChanges();
}

// Threads save values while another thread keeps saving the files.
TEST(TRegCompatTest, UseFromSeveralThreads)
{
    constexpr int k_threads = 6;
    constexpr int k_rounds = 150;
    std::atomic<bool> stop{false};
    std::thread saver([&] {
        while (!stop.load())
            TRegSaveChanges();
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < k_threads; ++t) {
        writers.emplace_back([t] {
            const char* key = (t % 2) == 0 ? "ThreadsEven" : "ThreadsOdd";
            std::string name = "Writer" + std::to_string(t);
            for (int i = 0; i <= k_rounds; ++i) {
                EXPECT_TRUE(TRegSaveValue(key, name.c_str(), 0, static_cast<std::uint32_t>(i)));
                std::uint32_t value = 0;
                EXPECT_TRUE(TRegLoadValue(key, name.c_str(), 0, &value));
                EXPECT_EQ(value, static_cast<std::uint32_t>(i));
                EXPECT_TRUE(TRegSaveString(key, (name + "Text").c_str(), 0, std::to_string(i).c_str()));
            }
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    stop.store(true);
    saver.join();
    TRegSaveChanges();
    for (int t = 0; t < k_threads; ++t) {
        const char* key = (t % 2) == 0 ? "ThreadsEven" : "ThreadsOdd";
        std::string name = "Writer" + std::to_string(t);
        std::uint32_t value = 0;
        ASSERT_TRUE(TRegLoadValue(key, name.c_str(), 0, &value));
        EXPECT_EQ(value, static_cast<std::uint32_t>(k_rounds));
        EXPECT_EQ(LoadString(key, (name + "Text").c_str()), std::to_string(k_rounds));
    }
    TRegSaveChanges();
}

} // namespace
