// LineReader and LineWriter.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/LineReader.h"
#include "Installer/Source/ScriptLanguage/LineWriter.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Installer/Source/ScriptLanguage/Tests/TextTestSupport.h"
#include "TestSupport/TestSupport.h"

namespace {

using namespace std::string_literals;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::TempFolder;
using Tarvolin::Test::WriteFile;

// One read step: 'T' token, 'L' line, and what it must return.
struct Step {
    // The loop tests only for 'T'; any other letter reads a line.
    char kind;
    // An empty string is a real expectation: an empty token, an empty line, or a read at the end.
    std::string expected;
};

TEST(LineReader, TokensAndLines)
{
    // ReadToken stops at white space or NUL and then skips the blanks, tabs and NULs behind it: of
    // "ab  c" it returns "ab" and takes both blanks, so ReadLine gives "c". A leading blank gives
    // an empty token, yet the blanks are still skipped. Vertical tab and form feed end a token but
    // stay in the text. CR LF counts as one line end, LF CR as two, hence the empty line between
    // "d" and "e".
    const struct {
        const char* name;
        std::string text;
        std::vector<Step> steps;
    } cases[] = {
        {"key value lines", "ab  c\r\n\r\nd",
         {{'T', "ab"}, {'L', "c"}, {'T', ""}, {'L', ""}, {'T', "d"}, {'L', ""}}},
        {"leading blank", " \t value here\n", {{'T', ""}, {'L', "value here"}}},
        {"token stops at NUL, NUL skipped like a blank", "ke\0y\0 v\0al\n"s,
         {{'T', "ke"}, {'T', "y"}, {'L', "v\0al"s}}},
        {"line ends: CR LF, CR, LF, LF CR", "a\r\nb\rc\nd\n\re",
         {{'L', "a"}, {'L', "b"}, {'L', "c"}, {'L', "d"}, {'L', ""}, {'L', "e"}, {'L', ""}}},
        {"last line without an end", "k v w  ", {{'T', "k"}, {'L', "v w  "}}},
        {"token does not skip line ends", "a\r\nb", {{'T', "a"}, {'T', ""}, {'L', ""}, {'T', "b"}}},
        {"vertical tab and form feed end a token", "a\vb\fc", {{'T', "a"}, {'L', "\vb\fc"}}},
        {"high bytes are not white space", "\xA0\xE9 x", {{'T', "\xA0\xE9"}, {'T', "x"}}},
        {"CR at the very end", "x\r", {{'L', "x"}}},
        {"empty text", "", {{'T', ""}, {'L', ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LineReader reader;
        // The size is passed along, so NULs inside a text do not cut it short.
        ASSERT_TRUE(reader.SetBuffer(c.text.data(), static_cast<uint32_t>(c.text.size())).IsSuccess());
        // The steps share one reader, and each begins where the one before it stopped.
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const std::string got = c.steps[i].kind == 'T' ? reader.ReadToken() : reader.ReadLine();
            EXPECT_EQ(got, c.steps[i].expected);
        }
        // Reads at the end go on returning "", just as for an empty line, so only IsAtEnd tells
        // the two apart.
        EXPECT_TRUE(reader.IsAtEnd());
        EXPECT_EQ(reader.ReadToken(), "");
        EXPECT_EQ(reader.ReadLine(), "");
    }
}

TEST(LineReader, ReadsOnlyTheGivenSize)
{
    const char text[] = "abc def\nNOT PART";
    LineReader reader;
    // Six bytes cover "abc de". The line must end there, although the array goes on and the next
    // line end comes later.
    reader.SetBuffer(text, 6);
    EXPECT_EQ(reader.ReadToken(), "abc");
    EXPECT_EQ(reader.ReadLine(), "de");
    EXPECT_TRUE(reader.IsAtEnd());
}

TEST(LineReaderDeathTest, TakesOneTextInItsLife)
{
    // In this style the child process runs the test program afresh instead of continuing from a
    // fork, which keeps it reliable when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, which must die with the assertion's text on its error
    // output. A reader therefore takes SetBuffer once; a second text needs a new reader.
    EXPECT_DEATH(
        {
            LineReader reader;
            reader.SetBuffer("a", 1);
            reader.SetBuffer("b", 1);
        },
        "m_buffer == NULL");
}

class LineWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Folder().empty());
        // The messages compared below, such as "<ErrorWriting/dev/full>", appear in this form only
        // with an empty table.
        InstallerLocalization.Clear();
    }
    void TearDown() override { InstallerLocalization.Clear(); }
    std::string PathOf(const char* name) const { return m_folder.Path(name); }

    TempFolder m_folder;
};

TEST_F(LineWriterTest, TouchesTheFileOncePer4096Bytes)
{
    const std::string path = PathOf("buffered.txt");
    LineWriter writer;
    ASSERT_TRUE(writer.Create(path.c_str()).IsSuccess());
    // One byte short of the 4096 that trigger a write, so the file is still empty afterwards.
    ASSERT_TRUE(writer.Write(std::string(4095, 'a')).IsSuccess());
    EXPECT_EQ(ReadFile(path).size(), 0u);
    // The 4096th byte fills the buffer, which goes to the file at once and is empty again.
    ASSERT_TRUE(writer.Write("b").IsSuccess());
    EXPECT_EQ(ReadFile(path), std::string(4095, 'a') + "b");
    EXPECT_EQ(writer.GetWritePosition(), 4096u);
    EXPECT_EQ(writer.GetBufferedSize(), 0u);

    const std::string big(10000, 'z');
    // More than two buffers' worth, and all of it reaches the file: 4096 + 10000 = 14096, with no
    // rest kept back.
    ASSERT_TRUE(writer.Write(big).IsSuccess());
    EXPECT_EQ(ReadFile(path).size(), 14096u);
    // "tail" with its CR LF is 6 bytes, which wait in the buffer until Close.
    ASSERT_TRUE(writer.WriteLine("tail").IsSuccess());
    EXPECT_EQ(ReadFile(path).size(), 14096u);
    ASSERT_TRUE(writer.Close().IsSuccess());
    EXPECT_EQ(ReadFile(path), std::string(4095, 'a') + "b" + big + "tail\r\n");
    EXPECT_FALSE(writer.IsOpen());
}

TEST_F(LineWriterTest, OpenAppendsAtTheEnd)
{
    const std::string path = PathOf("existing.txt");
    ASSERT_TRUE(WriteFile(path, std::string(100, '-')));
    LineWriter writer;
    ASSERT_TRUE(writer.Open(path.c_str()).IsSuccess());
    // The position starts at the file's size, so the first flush lands behind the old content.
    EXPECT_EQ(writer.GetWritePosition(), 100u);
    ASSERT_TRUE(writer.WriteLine("x").IsSuccess());
    ASSERT_TRUE(writer.Close().IsSuccess());
    const std::string content = ReadFile(path);
    // Fatal, because substr(100) throws when the content is shorter than that. The 103 are the old
    // 100 bytes, "x" and CR LF.
    ASSERT_EQ(content.size(), 103u);
    EXPECT_EQ(content.substr(100), "x\r\n");

    // Create truncates and starts at 0 again, also on a writer used before.
    ASSERT_TRUE(writer.Create(path.c_str()).IsSuccess());
    ASSERT_TRUE(writer.WriteLine("fresh").IsSuccess());
    ASSERT_TRUE(writer.Close().IsSuccess());
    EXPECT_EQ(ReadFile(path), "fresh\r\n");

    LineWriter missing;
    const Result opened = missing.Open(PathOf("missing.txt").c_str());
    EXPECT_EQ(opened.GetSeverity(), Result::ERROR);
    // LineWriter passes on the error of the file it wraps, so the message names InstallerFile and
    // not the writer.
    EXPECT_NE(opened.GetMessage().find("(InstallerFile::Open)"), std::string::npos);
}

TEST_F(LineWriterTest, WrittenLinesReadBackByteForByte)
{
    // Covers what a line could lose on the way: outer blanks, tabs, bytes above 0x7F, an empty
    // line, and one of 5000 characters that is longer than the write buffer.
    const std::vector<std::string> lines = {
        "first", "", "  blanks  kept  ", "tab\there", "caf\xC3\xA9 \xE2\x82\xAC", std::string(5000, 'L'),
        "key                                               value",
    };
    const std::string path = PathOf("lines.txt");
    {
        LineWriter writer;
        ASSERT_TRUE(writer.Create(path.c_str()).IsSuccess());
        for (const std::string& line : lines)
            ASSERT_TRUE(writer.WriteLine(line).IsSuccess());
    } // the destructor closes and flushes
    const std::string content = ReadFile(path);
    std::string expected;
    for (const std::string& line : lines)
        expected += line + "\r\n";
    EXPECT_EQ(content, expected);

    LineReader reader;
    reader.SetBuffer(content.data(), static_cast<uint32_t>(content.size()));
    for (const std::string& line : lines)
        EXPECT_EQ(reader.ReadLine(), line);
    // The CR LF after the last line does not count as the start of another, empty one.
    EXPECT_TRUE(reader.IsAtEnd());
}

TEST_F(LineWriterTest, NeverReportsSuccessForBytesItDidNotWrite)
{
    // Bytes written while no file is open stay buffered and go into the file
    // that is created next.
    const std::string path = PathOf("late.txt");
    {
        LineWriter writer;
        EXPECT_TRUE(writer.WriteLine("early").IsSuccess());
        // With no file, Flush succeeds and keeps the bytes: "early" and CR LF make the 7 still
        // counted below.
        EXPECT_TRUE(writer.Flush().IsSuccess());
        EXPECT_EQ(writer.GetBufferedSize(), 7u);
        ASSERT_TRUE(writer.Create(path.c_str()).IsSuccess());
        ASSERT_TRUE(writer.Close().IsSuccess());
        EXPECT_EQ(ReadFile(path), "early\r\n");
    }
    // A writer closed while it still holds bytes but no file lost them.
    {
        LineWriter writer;
        writer.WriteLine("never written");
        // Close gives up the buffered bytes and reports their loss, since there is no file they
        // could go to.
        const Result closed = writer.Close();
        EXPECT_EQ(closed.GetSeverity(), Result::ERROR);
        EXPECT_NE(closed.GetMessage().find("(LineWriter::Close)"), std::string::npos);
        EXPECT_EQ(writer.GetBufferedSize(), 0u);
        EXPECT_TRUE(writer.Close().IsSuccess()); // nothing more was lost
    }
    // A failed write is returned by the call that caused it and again by Close.
    {
        LineWriter writer;
        // This Linux device can be opened but fails each write as if the disk were full.
        ASSERT_TRUE(writer.Open("/dev/full").IsOK());
        // 5000 bytes exceed the buffer, so the write to the device happens inside this call and
        // its error is returned here.
        const Result written = writer.Write(std::string(5000, 'f'));
        EXPECT_EQ(written.GetSeverity(), Result::ERROR);
        EXPECT_EQ(written.GetMessage(),
                  "<ErrorWriting/dev/full> <ContactTechSupport> (InstallerFile::Overwrite)");
        // The failed bytes are dropped and not kept for another try.
        EXPECT_EQ(writer.GetBufferedSize(), 0u);
        EXPECT_EQ(writer.GetWritePosition(), 5000u); // later lines land after the gap
        const Result closed = writer.Close();
        EXPECT_EQ(closed.GetSeverity(), Result::ERROR);
        // The writer remembers the error, so a caller that looks only at the result of Close still
        // learns of it.
        EXPECT_EQ(closed.GetMessage(), written.GetMessage());
    }
    // A failing flush inside Close is reported by Close.
    {
        LineWriter writer;
        ASSERT_TRUE(writer.Open("/dev/full").IsOK());
        // These 7 bytes fit the buffer, so the call succeeds and the device is first touched by
        // Close.
        EXPECT_TRUE(writer.WriteLine("short").IsSuccess());
        EXPECT_EQ(writer.Close().GetSeverity(), Result::ERROR);
    }
}

// The 32-bit write position never wraps: a flush that would reach 4 GiB
// writes nothing.
TEST_F(LineWriterTest, RefusesToWriteAt4GiBOrBeyond)
{
    // A write goes ahead while position plus length stays within 0xFFFFFFFF: 0xFFFFFFFD + 2 just
    // fits, 0xFFFFFFFE + 2 does not. From 4 GiB on the position is held at 0xFFFFFFFF, so even one
    // byte is refused.
    const struct {
        uint64_t fileSize;
        std::string text;
        bool written;
    } cases[] = {
        {0xFFFFFFFFull - 3, "ab", true},   // ends at 0xFFFFFFFE
        {0xFFFFFFFFull - 2, "ab", true},   // ends at 0xFFFFFFFF: still below 4 GiB
        {0xFFFFFFFFull - 1, "ab", false},  // would make the file 4 GiB
        {0x100000000ull, "x", false},      // opened at 4 GiB: size reads 0xFFFFFFFF
        {5ull << 30, "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileSize);
        const std::string path = PathOf("big.bin");
        ASSERT_TRUE(TextTestSupport::MakeSparseFile(path, c.fileSize));
        LineWriter writer;
        const Result opened = writer.Open(path.c_str());
        // IsOK also accepts a warning, which is what Open returns from 4 GiB on; the writer is
        // open all the same.
        ASSERT_TRUE(opened.IsOK());
        EXPECT_EQ(opened.GetSeverity(), c.fileSize >= 0x100000000ull ? Result::WARNING : Result::SUCCESS);
        // Succeeds in the refused cases too, because the bytes are only buffered here. The refusal
        // comes from the flush in Close.
        EXPECT_TRUE(writer.Write(c.text).IsSuccess());
        const Result closed = writer.Close();
        struct stat info;
        // Taken after Close, since the bytes reach the disk only then.
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        if (c.written) {
            EXPECT_TRUE(closed.IsSuccess()) << closed.GetMessage();
            EXPECT_EQ(static_cast<uint64_t>(info.st_size), c.fileSize + c.text.size());
        } else {
            EXPECT_EQ(closed.GetSeverity(), Result::ERROR);
            EXPECT_NE(closed.GetMessage().find("(LineWriter::Flush)"), std::string::npos);
            EXPECT_EQ(static_cast<uint64_t>(info.st_size), c.fileSize);
        }
        // Nothing may have landed at the start of the file (a wrapped position).
        std::ifstream in(path, std::ios::binary);
        // Filled with ones so that a read that fails cannot pass for the zeros expected below.
        char head[4] = {1, 1, 1, 1};
        in.read(head, sizeof head);
        EXPECT_EQ(std::string(head, 4), std::string(4, '\0'));
        // The cases share one path, so each has to leave it free for the next.
        std::remove(path.c_str());
    }
}

} // namespace
