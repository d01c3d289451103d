// The XML parser base: callback routing, chunked file and archive-member
// loads and their failures, compared where possible with what Python's expat binding reports
// for the same bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/ScriptLanguage/Tests/XMLTestSupport.h"
#include "Installer/Source/ScriptLanguage/XMLParser.h"
#include "TestSupport/TestSupport.h"

using XMLTest::MemoryUnit;
using XMLTest::RecordingParser;
using Tarvolin::Test::TempFolder;

namespace {

constexpr size_t k_chunk = XMLParser::k_chunkSize;

// Feeds each file to Python's expat as the file loader's chunk path does
// (128 KiB chunks, the last one final, one empty final chunk for an empty
// file) and then in one final piece as the memory loader (and the file
// loader within its whole-document limit) does, and prints the
// callbacks in RecordingParser's notation, then "D" or "X <error string>
// <line>", then "=" after each of the two runs.
const char* const k_pythonScript = R"PY(
import sys, pyexpat
def h(s):
    return s.encode('utf-8', 'surrogatepass').hex()
def run(data, mode):
    out = ["B"]
    p = pyexpat.ParserCreate()
    p.ordered_attributes = True
    def start(name, attrs):
        line = "S " + h(name)
        for i in range(0, len(attrs), 2):
            line += " " + h(attrs[i]) + "=" + h(attrs[i + 1])
        out.append(line)
    p.StartElementHandler = start
    p.EndElementHandler = lambda n: out.append("E " + h(n))
    p.CharacterDataHandler = lambda t: out.append("C " + h(t))
    try:
        if mode == "memory":
            p.Parse(data, True)
        else:
            chunk = 131072
            offset = 0
            while True:
                remaining = len(data) - offset
                final = remaining <= chunk
                p.Parse(data[offset:offset + (remaining if final else chunk)], final)
                if final:
                    break
                offset += chunk
        out.append("D")
    except pyexpat.ExpatError as e:
        out.append("X " + pyexpat.ErrorString(e.code) + " " + str(e.lineno))
    return out
lines = []
for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    for mode in ("file", "memory"):
        lines += run(data, mode)
        lines.append("=")
sys.stdout.write("\n".join(lines) + "\n")
)PY";

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The two runs of every file, in order: file mode, memory mode.
std::vector<std::vector<std::string>> PythonEvents(const std::vector<std::string>& paths)
{
    std::vector<std::string> argv = {"python3", "-c", k_pythonScript};
    argv.insert(argv.end(), paths.begin(), paths.end());
    const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram(argv);
    EXPECT_EQ(run.exitCode, 0) << "python3 could not run the expat script";
    std::vector<std::vector<std::string>> runs(1);
    for (const std::string& line : SplitLines(run.output)) {
        if (line == "=")
            runs.emplace_back();
        else
            runs.back().push_back(line);
    }
    runs.pop_back();
    return runs;
}

// Our events plus the outcome in the script's notation.
std::vector<std::string> OurEvents(RecordingParser& parser, const Result& result)
{
    std::vector<std::string> events = parser.events;
    static const std::regex expat("^Expat: (.*) at line ([0-9]+)[ .]");
    std::smatch match;
    if (std::regex_search(result.GetMessage(), match, expat))
        events.push_back("X " + match[1].str() + " " + match[2].str());
    return events;
}

// A document of exactly size bytes: head, filler text, tail. The filler is
// lines of 'a' so that line numbers of later errors are large.
std::string Padded(const std::string& head, size_t size, const std::string& tail)
{
    std::string text = head;
    while (text.size() + tail.size() < size)
        text.push_back((text.size() % 80 == 79) ? '\n' : 'a');
    text += tail;
    return text;
}

struct DocumentCase {
    const char* label;
    std::string bytes;
};

std::vector<DocumentCase> DocumentCases()
{
    std::vector<DocumentCase> cases;
    cases.push_back({"attributes and text",
                     "<?xml version=\"1.0\"?>\n<root a=\"1\" b='two &amp; more'>\n"
                     "  <child x=\"&lt;&#65;&gt;\">text</child>\r\n<empty/>tail</root>\n"});
    cases.push_back({"entities, CDATA, comments",
                     "<r><!-- note --><![CDATA[raw <stuff> & ]]>a&quot;b&#x263A;c<?pi x?>\r\rd</r>"});
    cases.push_back({"exactly one chunk", Padded("<t>", k_chunk, "</t>")});
    cases.push_back({"one byte past a chunk", Padded("<t>", k_chunk + 1, "</t>")});
    cases.push_back({"one byte short of a chunk", Padded("<t>", k_chunk - 1, "</t>")});
    cases.push_back({"exactly two chunks", Padded("<t>", 2 * k_chunk, "</t>")});
    {
        // A start tag that straddles the first chunk boundary.
        std::string text = Padded("<t>", k_chunk - 5, "");
        text += "<inner attr=\"value\">x</inner></t>";
        cases.push_back({"tag across the boundary", text});
    }
    {
        // A three-byte UTF-8 character split by the chunk boundary.
        std::string text = Padded("<t>", k_chunk - 1, "");
        text += "\xE2\x82\xAC and more</t>";
        cases.push_back({"character across the boundary", text});
    }
    cases.push_back({"empty file", ""});
    cases.push_back({"mismatched tag on line 3", "<a>\n<b>\n</a>\n"});
    cases.push_back({"error in the second chunk",
                     Padded("<t>", k_chunk + 100, "<oops></t>")});
    cases.push_back({"junk after the document element", "<a/>\n<b/>"});
    cases.push_back({"invalid UTF-8", "<a>\xC3\x28</a>"});
    cases.push_back({"UTF-16 with byte-order mark",
                     std::string("\xFF\xFE<\0a\0>\0\xAC\x20<\0/\0a\0>\0", 18)});
    cases.push_back({"undefined entity", "<a>&nope;</a>"});
    return cases;
}

} // namespace

TEST(XMLParserExpatTest, FileMemberAndMemoryLoadsMatchPythonExpat)
{
    TempFolder folder;
    ASSERT_FALSE(folder.Folder().empty());
    const std::vector<DocumentCase> cases = DocumentCases();
    std::vector<std::string> paths;
    for (size_t i = 0; i < cases.size(); ++i) {
        paths.push_back(folder.Path("document" + std::to_string(i) + ".xml"));
        Tarvolin::Test::WriteFile(paths.back(), cases[i].bytes);
    }
    const std::vector<std::vector<std::string>> python = PythonEvents(paths);
    ASSERT_EQ(python.size(), 2 * cases.size());

    // The same documents as members of an archive made with the archive
    // writer: a member load is chunked like a file load.
    std::vector<std::pair<std::string, std::string>> members;
    for (size_t i = 0; i < cases.size(); ++i)
        members.emplace_back("Docs\\document" + std::to_string(i) + ".xml", cases[i].bytes);
    const std::string archivePath = folder.Path("Documents.KVR");
    ASSERT_TRUE(XMLTest::WriteArchive(archivePath, members, true));
    KVRArchive archive;
    ASSERT_EQ(archive.Open(archivePath.c_str(), 0, 0), Result());

    for (size_t i = 0; i < cases.size(); ++i) {
        const DocumentCase& c = cases[i];
        SCOPED_TRACE(c.label);
        const std::string& path = paths[i];

        // Within the whole-document limit a file is parsed in one piece,
        // as a memory load; beyond it (the limit lowered here), in chunks.
        RecordingParser fileParser;
        const Result fileResult = fileParser.LoadXMLFromFile(path.c_str());
        EXPECT_EQ(OurEvents(fileParser, fileResult), python[2 * i + 1]);
        RecordingParser chunkedFileParser;
        chunkedFileParser.SetWholeDocumentLimit(0);
        const Result chunkedFileResult = chunkedFileParser.LoadXMLFromFile(path.c_str());
        EXPECT_EQ(OurEvents(chunkedFileParser, chunkedFileResult), python[2 * i]);

        RecordingParser memberParser;
        const Result memberResult =
            memberParser.LoadXMLFromArchive(archive.GetHandle(), members[i].first.c_str());
        EXPECT_EQ(OurEvents(memberParser, memberResult), python[2 * i + 1]);
        RecordingParser chunkedMemberParser;
        chunkedMemberParser.SetWholeDocumentLimit(0);
        const Result chunkedMemberResult =
            chunkedMemberParser.LoadXMLFromArchive(archive.GetHandle(), members[i].first.c_str());
        EXPECT_EQ(OurEvents(chunkedMemberParser, chunkedMemberResult), python[2 * i]);

        RecordingParser memoryParser;
        const Result memoryResult =
            memoryParser.LoadXMLFromMemory(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
        EXPECT_EQ(OurEvents(memoryParser, memoryResult), python[2 * i + 1]);

        // An expat error is a fresh ERROR naming the file; a clean parse
        // returns the kept result (SUCCESS here).
        if (fileParser.events.back() == "D") {
            EXPECT_EQ(fileResult, Result());
        } else {
            EXPECT_EQ(fileResult.GetSeverity(), Result::ERROR);
            EXPECT_NE(fileResult.GetMessage().find(" of \"" + path + "\"."), std::string::npos)
                << fileResult.GetMessage();
            EXPECT_NE(fileResult.GetMessage().find("(XMLParser::InternalLoad)"), std::string::npos);
            EXPECT_NE(memoryResult.GetMessage().find("(XMLParser::LoadXMLFromMemory)"),
                      std::string::npos);
        }
    }
}

// Up to the whole-document limit a file is read and parsed in one piece;
// beyond it, in whole chunks ending with a final one (the limit is lowered
// here to reach that path with small documents).
TEST(XMLParserTest, FileLoadsReadWholeDocumentsOrWholeChunksAndEndWithAFinalOne)
{
    struct Case {
        size_t size;
        uint64_t limit;
        std::vector<std::pair<int64_t, uint32_t>> reads;
    };
    const uint64_t chunked = 0;
    const uint64_t whole = XMLParser::k_wholeDocumentLimit;
    const Case cases[] = {
        {0, chunked, {}},
        {1, chunked, {{0, 1}}},
        {k_chunk, chunked, {{0, k_chunk}}},
        {k_chunk + 1, chunked, {{0, k_chunk}, {k_chunk, 1}}},
        {2 * k_chunk, chunked, {{0, k_chunk}, {k_chunk, k_chunk}}},
        {0, whole, {}},
        {k_chunk, whole, {{0, k_chunk}}},
        {3 * k_chunk + 7, whole, {{0, 3 * k_chunk + 7}}},
        {3 * k_chunk + 7, 3 * k_chunk + 7, {{0, 3 * k_chunk + 7}}},
        {3 * k_chunk + 7, 3 * k_chunk + 6, {{0, k_chunk}, {k_chunk, k_chunk}, {2 * k_chunk, k_chunk},
                                            {3 * k_chunk, 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << " bytes, limit " << c.limit);
        const std::string bytes =
            c.size == 0 ? std::string() : c.size == 1 ? std::string("x") : Padded("<t>", c.size, "</t>");
        ASSERT_EQ(bytes.size(), c.size);
        MemoryUnit* unit = MemoryUnit::Make(bytes);
        RecordingParser parser;
        parser.SetWholeDocumentLimit(c.limit);
        const Result result = parser.InternalLoad(unit, "mem.xml");
        std::vector<std::pair<int64_t, uint32_t>> reads;
        for (const auto& r : unit->reads)
            reads.emplace_back(r.offset, r.size);
        EXPECT_EQ(reads, c.reads);
        if (c.size == 0) {
            // The empty final chunk: expat's "no element found" on line 1,
            // after BeginDocument and without EndDocument.
            EXPECT_EQ(parser.events, std::vector<std::string>{"B"});
            EXPECT_EQ(result.GetSeverity(), Result::ERROR);
            EXPECT_EQ(result.GetMessage().rfind("Expat: no element found at line 1 of \"mem.xml\".", 0),
                      0u)
                << result.GetMessage();
        } else if (c.size > 1) {
            EXPECT_EQ(result, Result());
            EXPECT_EQ(parser.events.back(), "D");
        }
        Tarvolin::IOUnit::Release(unit);
    }
}

// A token far longer than a chunk (an attribute of several MiB) is handed to
// expat once, from a file as from memory, and reaches the callback whole.
TEST(XMLParserTest, ALongTokenIsParsedInOnePiece)
{
    TempFolder folder;
    ASSERT_FALSE(folder.Folder().empty());
    const std::string value(2 * 1024 * 1024, 'v');
    const std::string document = "<t a=\"" + value + "\"/>";
    const std::string path = folder.Path("long.xml");
    Tarvolin::Test::WriteFile(path, document);
    RecordingParser parser;
    const Result result = parser.LoadXMLFromFile(path.c_str());
    EXPECT_EQ(result, Result());
    ASSERT_GE(parser.events.size(), 2u);
    const std::string start = parser.events[1];
    // The recording notation shows names and values in hexadecimal.
    EXPECT_EQ(start.size(), std::string("S 74 61=").size() + 2 * value.size()) << start.substr(0, 40);

    MemoryUnit* unit = MemoryUnit::Make(document);
    RecordingParser unitParser;
    EXPECT_EQ(unitParser.InternalLoad(unit, "long.xml"), Result());
    ASSERT_EQ(unit->reads.size(), 1u);
    EXPECT_EQ(unit->reads[0].size, document.size());
    Tarvolin::IOUnit::Release(unit);
}

// Where an XML file is expected, a named pipe is refused with an ERROR
// naming it, never opened (which would wait for a writer for ever). Run in
// a fresh process with an alarm, so that a hang fails the test.
TEST(XMLParserTest, ANamedPipeIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFolder folder;
    ASSERT_FALSE(folder.Folder().empty());
    const std::string path = folder.Path("pipe.xml");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EXIT(
        {
            ::alarm(20);
            RecordingParser parser;
            const Result result = parser.LoadXMLFromFile(path.c_str());
            std::fprintf(stderr, "severity=%d events=%zu [%s]\n", static_cast<int>(result.GetSeverity()),
                         parser.events.size(), result.GetMessage().c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "severity=" + std::to_string(static_cast<int>(Result::ERROR)) +
            " events=0 \\[.*pipe.xml.*\\(XMLParser::LoadXMLFromFile\\)\\]");
}

TEST(XMLParserTest, SizeAndReadFailuresAreFreshErrorsWithTheThreadsErrorCode)
{
    const std::string document = Padded("<t>", k_chunk + 10, "</t>");
    {
        MemoryUnit* unit = MemoryUnit::Make(document);
        unit->failGetSize = true;
        unit->failCode = 4242;
        RecordingParser parser;
        const Result result = parser.InternalLoad(unit, "Data\\Table.xml");
        EXPECT_EQ(result.GetSeverity(), Result::ERROR);
        EXPECT_NE(result.GetMessage().find("4242"), std::string::npos) << result.GetMessage();
        EXPECT_NE(result.GetMessage().find("Data/Table.xml"), std::string::npos);
        EXPECT_NE(result.GetMessage().find("(XMLParser::InternalLoad)"), std::string::npos);
        EXPECT_TRUE(parser.events.empty());
        Tarvolin::IOUnit::Release(unit);
    }
    {
        // The second chunk fails: the callbacks of the first have run, the
        // result is the media error, not the callbacks' merge.
        MemoryUnit* unit = MemoryUnit::Make(document);
        unit->failReadAt = static_cast<int64_t>(k_chunk);
        unit->failCode = 31;
        RecordingParser parser;
        parser.SetWholeDocumentLimit(0);
        parser.startResults.push_back({"t", Result(Result::WARNING, "seen")});
        const Result result = parser.InternalLoad(unit, "/Volumes/Disc/Data\\Table.xml");
        EXPECT_EQ(result.GetSeverity(), Result::ERROR);
        EXPECT_NE(result.GetMessage().find("31"), std::string::npos) << result.GetMessage();
        EXPECT_NE(result.GetMessage().find("/Volumes/Disc/Data/Table.xml"), std::string::npos);
        EXPECT_NE(result.GetMessage().find("/Volumes/Disc/"), std::string::npos);
        EXPECT_EQ(parser.GetResult(), Result(Result::WARNING, "seen"));
        EXPECT_EQ(parser.events.back().substr(0, 2), "C ");
        Tarvolin::IOUnit::Release(unit);
    }
}

TEST(XMLParserTest, CallbackResultsAreMergedAndNeverStopTheParse)
{
    const std::string document = "<a><bad/><w1/><w2/><after/></a>";
    RecordingParser parser;
    parser.startResults = {{"bad", Result("bad element")},
                           {"w1", Result(Result::WARNING, "first warning")},
                           {"w2", Result(Result::WARNING, "second warning")}};
    Result result = parser.LoadXMLFromMemory(document.data(), static_cast<int32_t>(document.size()));
    // The ERROR outranks the warnings that came after it; every element
    // was still handled.
    EXPECT_EQ(result, Result("bad element"));
    EXPECT_EQ(parser.events.size(), 12u);
    EXPECT_EQ(parser.events.back(), "D");

    // Warnings alone: the later text is kept.
    RecordingParser warnings;
    warnings.startResults = {{"w1", Result(Result::WARNING, "first warning")},
                             {"w2", Result(Result::WARNING, "second warning")}};
    result = warnings.LoadXMLFromMemory(document.data(), static_cast<int32_t>(document.size()));
    EXPECT_EQ(result, Result(Result::WARNING, "second warning"));

    // The kept result is not reset between loads: a clean second document
    // still returns the first one's warning.
    const std::string clean = "<x/>";
    result = warnings.LoadXMLFromMemory(clean.data(), static_cast<int32_t>(clean.size()));
    EXPECT_EQ(result, Result(Result::WARNING, "second warning"));

    // Begin and end results count too.
    RecordingParser ends;
    ends.endResult = Result(Result::MESSAGE, "done");
    EXPECT_EQ(ends.LoadXMLFromMemory(clean.data(), 4), Result(Result::MESSAGE, "done"));
}

TEST(XMLParserTest, ASyntaxErrorAfterAFailingElementWins)
{
    TempFolder folder;
    const std::string path = folder.Path("broken.xml");
    Tarvolin::Test::WriteFile(path, "<a>\n<bad/>\n<b></a>\n");
    RecordingParser parser;
    parser.startResults = {{"bad", Result("bad element")}};
    const Result result = parser.LoadXMLFromFile(path.c_str());
    EXPECT_EQ(result.GetSeverity(), Result::ERROR);
    EXPECT_EQ(result.GetMessage().rfind("Expat: mismatched tag at line 3 of", 0), 0u)
        << result.GetMessage();
    // The element's error stays in the kept result.
    EXPECT_EQ(parser.GetResult(), Result("bad element"));
}

TEST(XMLParserTest, AFileThatCannotBeOpenedRunsNoCallback)
{
    TempFolder folder;
    const std::string path = folder.Path("missing.xml");
    RecordingParser parser;
    const Result result = parser.LoadXMLFromFile(path.c_str());
    EXPECT_EQ(result.GetSeverity(), Result::ERROR);
    EXPECT_NE(result.GetMessage().find("(InstallerFile::Open)"), std::string::npos)
        << result.GetMessage();
    EXPECT_TRUE(parser.events.empty());
    EXPECT_EQ(parser.GetResult(), result);
}

TEST(XMLParserTest, OneParserLoadsSeveralDocumentsInTurn)
{
    TempFolder folder;
    const std::string first = folder.Path("first.xml");
    const std::string second = folder.Path("second.xml");
    Tarvolin::Test::WriteFile(first, "<one>1</one>");
    Tarvolin::Test::WriteFile(second, "<two>2</two>");
    RecordingParser parser;
    EXPECT_EQ(parser.LoadXMLFromFile(first.c_str()), Result());
    // A document broken half-way leaves expat mid-parse; the next load
    // starts afresh.
    const std::string broken = "<three><";
    EXPECT_EQ(parser.LoadXMLFromMemory(broken.data(), static_cast<int32_t>(broken.size()))
                  .GetSeverity(),
              Result::ERROR);
    parser.events.clear();
    EXPECT_EQ(parser.LoadXMLFromFile(second.c_str()), Result());
    EXPECT_EQ(parser.events, (std::vector<std::string>{"B", "S " + XMLTest::Hex("two"),
                                                       "C " + XMLTest::Hex("2"),
                                                       "E " + XMLTest::Hex("two"), "D"}));
}
