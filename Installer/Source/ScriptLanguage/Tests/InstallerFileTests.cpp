// InstallerFile: the engine's wrapper of one disk file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Installer/Source/ScriptLanguage/Tests/TextTestSupport.h"
#include "System/Buffers.h"
#include "TestSupport/TestSupport.h"

namespace {

using Tarvolin::Test::ReadFile;
using Tarvolin::Test::TempFolder;
using Tarvolin::Test::WriteFile;

// Messages are checked with an empty localisation table, so each key shows
// as <key> with the arguments formatted into it.
class InstallerFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test builds its paths
        // on an empty folder name.
        ASSERT_FALSE(m_folder.Folder().empty());
        // The table is shared by the whole program, so an entry left behind by another test would
        // change the messages compared here.
        InstallerLocalization.Clear();
    }
    // Runs after a failed test too, so the texts set by LocalisedMessagesNameTheFile do not reach
    // the tests that follow.
    void TearDown() override { InstallerLocalization.Clear(); }
    std::string PathOf(const std::string& name) const { return m_folder.Path(name); }

    TempFolder m_folder;
};

// Takes one object through a whole life. The steps build on each other: each size and content
// expected below follows from the writes before it, so a step cannot be moved or dropped alone.
TEST_F(InstallerFileTest, CreateWriteReadResizeAndClose)
{
    const std::string path = PathOf("data.bin");
    InstallerFile file;
    EXPECT_FALSE(file.IsOpen());
    EXPECT_STREQ(file.GetName(), "<unknown>");
    ASSERT_TRUE(file.Create(path.c_str()).IsSuccess());
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(file.GetName(), path);
    // Starts at 1 so that the 0 expected below can only come from the call.
    uint32_t size = 1;
    ASSERT_TRUE(file.GetFileSize(&size).IsSuccess());
    EXPECT_EQ(size, 0u);

    ASSERT_TRUE(file.Overwrite(0, 5, "hello").IsSuccess());
    // Writes past the current end of 5 bytes. The gap at offsets 5 to 9 reads back as zeros and
    // the size becomes 10 + 3 = 13.
    ASSERT_TRUE(file.Overwrite(10, 3, "end").IsSuccess());
    ASSERT_TRUE(file.GetFileSize(&size).IsSuccess());
    EXPECT_EQ(size, 13u);
    char buffer[13] = {};
    ASSERT_TRUE(file.Read(0, 13, buffer).IsSuccess());
    // The length 13 has to be given, since a string built from the bare literal would stop at the
    // first NUL.
    EXPECT_EQ(std::string(buffer, 13), std::string("hello\0\0\0\0\0end", 13));

    // Asks for offsets 10 to 19 of a 13-byte file. Only 3 bytes are there, and a short read counts
    // as an error.
    const Result pastEnd = file.Read(10, 10, buffer);
    EXPECT_EQ(pastEnd.GetSeverity(), Result::ERROR);
    // A search from the back that may start only at position 0 finds the text only as a prefix.
    EXPECT_EQ(pastEnd.GetMessage().rfind("<MediaError", 0), 0u) << pastEnd.GetMessage();
    EXPECT_NE(pastEnd.GetMessage().find(path + "onDisk/>"), std::string::npos) << pastEnd.GetMessage();
    EXPECT_TRUE(file.IsOpen()); // a failed read leaves the file open

    // Cuts the 13 bytes to the first 4, which leaves the "hell" read back after Close.
    ASSERT_TRUE(file.Resize(4).IsSuccess());
    ASSERT_TRUE(file.GetFileSize(&size).IsSuccess());
    EXPECT_EQ(size, 4u);

    EXPECT_TRUE(file.Close().IsSuccess());
    EXPECT_TRUE(file.Close().IsSuccess()); // closing twice is fine
    // Close drops the path, so the name is again that of an object that was never opened.
    EXPECT_STREQ(file.GetName(), "<unknown>");
    EXPECT_EQ(ReadFile(path), "hell");

    // Create truncates an existing file.
    ASSERT_TRUE(file.Create(path.c_str()).IsSuccess());
    EXPECT_TRUE(file.GetFileSize(&size).IsSuccess());
    EXPECT_EQ(size, 0u);
}

// The calls run while the table is being filled, all on one object that was never opened; the loop
// only compares the stored results.
TEST_F(InstallerFileTest, ClosedFileCallsFail)
{
    InstallerFile file;
    uint32_t size = 0;
    char byte = 0;
    const struct {
        const char* method;
        Result result;
    } cases[] = {
        {"Resize", file.Resize(1)},
        {"GetFileSize", file.GetFileSize(&size)},
        {"Read", file.Read(0, 1, &byte)},
        {"Overwrite", file.Overwrite(0, 1, &byte)},
        {"SetTypeAndCreator", file.SetTypeAndCreator("TEXTttxt")},
        {"SetFinderFlags", file.SetFinderFlags(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(c.result.GetSeverity(), Result::ERROR);
        // A closed file has no path, so nothing is formatted into the key. The method label
        // becomes part of the expected text and must match the name in the message exactly.
        EXPECT_EQ(c.result.GetMessage(),
                  std::string("<CouldntOpenFile> <ContactTechSupport> (InstallerFile::") + c.method + ")");
    }
}

TEST_F(InstallerFileTest, OpenNeedsAnExistingFileAndConvertsBackSlashes)
{
    const std::string missing = PathOf("missing.txt");
    InstallerFile file;
    Result opened = file.Open(missing.c_str());
    EXPECT_EQ(opened.GetSeverity(), Result::ERROR);
    EXPECT_EQ(opened.GetMessage(),
              "<CouldntOpenFile" + missing + "> <ContactTechSupport> (InstallerFile::Open)");
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(ReadFile(missing).size() > 0);
    struct stat info;
    // An empty content alone would not tell a missing file from an empty one; stat does.
    EXPECT_NE(::stat(missing.c_str(), &info), 0); // the failed open made nothing

    ASSERT_TRUE(::mkdir(PathOf("sub").c_str(), 0700) == 0);
    const std::string target = PathOf("sub/file.txt");
    ASSERT_TRUE(WriteFile(target, "content"));
    // Only the part below the temporary folder is spelt with back slashes. GetName must then give
    // the slash form, equal to target.
    std::string backslashed = m_folder.Folder() + "\\sub\\file.txt";
    ASSERT_TRUE(file.Open(backslashed.c_str()).IsSuccess());
    EXPECT_EQ(file.GetName(), target);

    // A second open fails and keeps the first file.
    const std::string other = PathOf("other.txt");
    ASSERT_TRUE(WriteFile(other, "x"));
    opened = file.Open(other.c_str());
    EXPECT_EQ(opened.GetSeverity(), Result::ERROR);
    // The path asked for comes first, then the one already held.
    EXPECT_EQ(opened.GetMessage(), "<File" + other + "AlreadyOpenedAs" + target +
                                       "> <ContactTechSupport> (InstallerFile::Open)");
    EXPECT_EQ(file.GetName(), target);
    char buffer[7];
    // Reading all 7 bytes of "content" shows that the object still works on the first file, not
    // only that it kept its name.
    ASSERT_TRUE(file.Read(0, 7, buffer).IsSuccess());
    EXPECT_EQ(std::string(buffer, 7), "content");

    // OpenRF checks for an open file itself and signs the message with its own name, unlike the
    // missing-file case, which is signed by Open.
    opened = file.OpenRF(other.c_str());
    EXPECT_EQ(opened.GetMessage(), "<File" + other + "AlreadyOpenedAs" + target +
                                       "> <ContactTechSupport> (InstallerFile::OpenRF)");
}

TEST_F(InstallerFileTest, OpenRFNamesTheForkPathInSlashNotation)
{
    const std::string path = PathOf("app.rsrc");
    ASSERT_TRUE(WriteFile(path, "data fork"));
    const std::string backslashed = m_folder.Folder() + "\\app.rsrc";
    InstallerFile file;
    ASSERT_EQ(file.OpenRF(backslashed.c_str()).GetSeverity(), Result::SUCCESS);
    EXPECT_TRUE(file.IsResourceFork());
    // The fork suffix is added after the back slashes are converted; the test itself made only the
    // plain file.
    EXPECT_EQ(std::string(file.GetName()), path + "/..namedfork/rsrc");
    EXPECT_TRUE(file.Close().IsSuccess());

    // The file must exist (the fork of a missing file is not made).
    const std::string missing = PathOf("missing.rsrc");
    const Result opened = file.OpenRF(missing.c_str());
    EXPECT_EQ(opened.GetSeverity(), Result::ERROR);
    // The error is the one Open gives for the path with the suffix, hence the method name Open
    // although OpenRF was called.
    EXPECT_EQ(opened.GetMessage(), "<CouldntOpenFile" + missing +
                                       "/..namedfork/rsrc> <ContactTechSupport> (InstallerFile::Open)");
    EXPECT_FALSE(file.IsOpen());
}

TEST_F(InstallerFileTest, ReadOnlyFileOpensForReadingAndRefusesWrites)
{
    // A file that cannot be opened for writing, also by a privileged user:
    // a read-only kernel attribute file, else a 0444 file for others.
    std::string path = PathOf("readonly.txt");
    ASSERT_TRUE(WriteFile(path, "read me"));
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    // Mode bits do not bind a privileged user, so the test tries a write open instead of relying
    // on the chmod.
    int probe = ::open(path.c_str(), O_RDWR);
    if (probe >= 0) {
        ::close(probe);
        path = "/sys/devices/system/cpu/online";
        probe = ::open(path.c_str(), O_RDWR);
        // Both conditions are needed: where this path does not exist the write open fails as well,
        // and only the access check notices that.
        if (probe >= 0 || ::access(path.c_str(), R_OK) != 0) {
            if (probe >= 0)
                ::close(probe);
            // GTEST_SKIP returns from the test, so the probe has to be closed before it.
            GTEST_SKIP() << "no file here refuses writing";
        }
    }
    InstallerFile file;
    // Open succeeds although the file cannot be opened for writing; the refusal first shows at the
    // Overwrite below.
    ASSERT_TRUE(file.Open(path.c_str()).IsSuccess());
    const Result written = file.Overwrite(0, 1, "x");
    EXPECT_EQ(written.GetSeverity(), Result::ERROR);
    EXPECT_EQ(written.GetMessage(), "<ErrorWriting" + path + "> <ContactTechSupport> (InstallerFile::Overwrite)");
    EXPECT_TRUE(file.IsOpen());
}

TEST_F(InstallerFileTest, SizesOf4GiBOrMoreAreReportedNotHandled)
{
    const std::string path = PathOf("huge.bin");
    // 5 GiB is 5,368,709,120 bytes, more than the 4,294,967,295 a uint32_t can hold. The shift
    // needs the ull, as the value does not fit an int.
    ASSERT_TRUE(TextTestSupport::MakeSparseFile(path, 5ull << 30));
    InstallerFile file;
    ASSERT_TRUE(file.Open(path.c_str()).IsSuccess());
    uint32_t size = 0;
    const Result sized = file.GetFileSize(&size);
    EXPECT_EQ(sized.GetSeverity(), Result::WARNING);
    EXPECT_EQ(sized.GetMessage(), "<File" + path + "IsOver4GB> <ContactTechSupport> (InstallerFile::GetFileSize)");
    // The size is set even with the warning, and to the largest value. Plain truncation would give
    // 0x40000000, which looks like a valid 1 GiB.
    EXPECT_EQ(size, 0xFFFFFFFFu);
    file.Close();

    // Load refuses it without allocating and leaves the buffer alone.
    Tarvolin::ByteBuffer buffer(3);
    buffer.data[0] = 'k';
    const Result loaded = InstallerFile::Load(path.c_str(), &buffer);
    // The size that GetFileSize only warns about is an error for Load, signed with Load's own
    // name.
    EXPECT_EQ(loaded.GetSeverity(), Result::ERROR);
    EXPECT_NE(loaded.GetMessage().find("(InstallerFile::Load)"), std::string::npos);
    EXPECT_EQ(buffer.size, 3u);
    EXPECT_EQ(buffer.data[0], 'k');
}

TEST_F(InstallerFileTest, LoadReadsWholeFiles)
{
    // The length 4 keeps the leading NUL of the binary case, which would otherwise be an empty
    // string. The cases run from 0 to 300000 bytes.
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty.bin", ""},
        {"small.txt", "a few bytes"},
        {"binary.bin", std::string("\0\1\2\xFF", 4)},
        {"large.bin", std::string(300000, 'q')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = PathOf(c.name);
        ASSERT_TRUE(WriteFile(path, c.content));
        // Starts with 7 bytes so that no case has the right size beforehand: the empty file must
        // shrink it to 0 and "a few bytes" must grow it to 11.
        Tarvolin::ByteBuffer buffer(7);
        ASSERT_TRUE(InstallerFile::Load(path.c_str(), &buffer).IsSuccess());
        // Fatal, because the next line reads buffer.size bytes and compares them with the content.
        ASSERT_EQ(buffer.size, c.content.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data), buffer.size), c.content);
    }
    // A missing file: the open's error, the buffer untouched.
    Tarvolin::ByteBuffer buffer(2);
    buffer.data[0] = 'u';
    const std::string missing = PathOf("missing.bin");
    const Result loaded = InstallerFile::Load(missing.c_str(), &buffer);
    EXPECT_EQ(loaded.GetSeverity(), Result::ERROR);
    // Load hands on the error of Open unchanged and does not add its own name.
    EXPECT_EQ(loaded.GetMessage(), "<CouldntOpenFile" + missing + "> <ContactTechSupport> (InstallerFile::Open)");
    EXPECT_EQ(buffer.size, 2u);
    EXPECT_EQ(buffer.data[0], 'u');
}

TEST_F(InstallerFileTest, FinderInformationNeedsTheFileToStillExist)
{
    const std::string path = PathOf("typed.txt");
    InstallerFile file;
    ASSERT_TRUE(file.Create(path.c_str()).IsSuccess());
    EXPECT_TRUE(file.SetTypeAndCreator("TEXTttxt").IsSuccess());
    EXPECT_TRUE(file.SetFinderFlags(0).IsSuccess());
    // Removes the name while the object is still open. Both calls below go by the path, so they
    // fail even though IsOpen would not have changed.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    const Result typed = file.SetTypeAndCreator("TEXTttxt");
    EXPECT_EQ(typed.GetSeverity(), Result::WARNING); // metadata only: a warning
    EXPECT_NE(typed.GetMessage().find("(InstallerFile::SetTypeAndCreator/FSPathMakeRef)"), std::string::npos);
    // The same missing file gives a warning for the type but an error for the flags.
    const Result flagged = file.SetFinderFlags(0x4000);
    EXPECT_EQ(flagged.GetSeverity(), Result::ERROR);
    EXPECT_EQ(flagged.GetMessage(), "<Error-2Reading" + path +
                                        "> <ContactTechSupport> (InstallerFile::SetFinderFlags/FSPathMakeRef)");
}

TEST_F(InstallerFileTest, LocalisedMessagesNameTheFile)
{
    InstallerLocalization.SetPermanent("CouldntOpenFile%s", "The file \"%s\" could not be opened.");
    InstallerLocalization.SetPermanent("ContactTechSupport", "Please contact support.");
    const std::string missing = PathOf("gone.txt");
    InstallerFile file;
    // The text takes the same single %s as its key, so the path goes into it. The support text and
    // the method in parentheses follow, parted by blanks.
    EXPECT_EQ(file.Open(missing.c_str()).GetMessage(),
              "The file \"" + missing + "\" could not be opened. Please contact support. (InstallerFile::Open)");
    // A translation asking for more than the path is shown unformatted.
    InstallerLocalization.Set("CouldntOpenFile%s", "File %s, error %d");
    EXPECT_EQ(file.Open(missing.c_str()).GetMessage(),
              "File %s, error %d Please contact support. (InstallerFile::Open)");
}

} // namespace
