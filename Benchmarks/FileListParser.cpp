// The install-script parser on a generated script of about 200,000 elements
// against expat alone with empty handlers on the same bytes. The parser's
// operations are made by a small factory that keeps its attribute values, so
// the figure is the parser's own cost (dispatch tables, skip tests, the
// rewrites of deprecated elements, list appends) plus one allocation per
// operation. The parser and expat run in turn, best of several rounds, and
// the ratio (time parser / time expat; goal: within 2x) is printed and
// added to the summary table. Nothing here passes or fails.
//
// TARVOLIN_SCRIPT_BENCH_ELEMENTS sets the number of elements (default
// 200000), TARVOLIN_BENCH_ROUNDS the rounds (default 5).
//
// Then a document of one long token (an attribute of 16 MiB, as a file):
// loaded from the file as the loaders do it up to 64 MiB (read whole, one
// piece), loaded through the chunk path that larger files keep (128 KiB
// chunks, each of which makes expat scan the unfinished token again), and
// expat alone over the same file read whole. Each load and expat run in
// turn (the chunked one in two rounds: it is quadratic in the token's
// length); both ratios to expat are printed and added to the summary table
// (goal for the whole-file load: within 1.5x).
// TARVOLIN_LONG_TOKEN_MIB sets the token's size (default 16).
#include "Installer/Source/Engine/FileListElements.h"
#include "Installer/Source/Engine/FileListParser.h"
#include "Installer/Source/Engine/FileOperation.h"
#include "Installer/Source/Engine/FileOperationList.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Installer/Source/ScriptLanguage/XMLParser.h"

#include "BenchmarkSupport.h"

#include <expat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

namespace {

class BenchOperation : public FileOperation {
public:
    explicit BenchOperation(const char** attributes)
    {
        for (const char** pair = attributes; pair && pair[0]; pair += 2)
            m_firstValue = pair[1];
    }
    Result Validate() override { return Result(); }
    Result Execute() override { return Result(); }

private:
    std::string m_firstValue;
};

Result MakeOperation(FileOperation** operation, const char** attributes)
{
    *operation = new BenchOperation(attributes);
    return Result();
}

size_t ElementCount()
{
    const char* text = std::getenv("TARVOLIN_SCRIPT_BENCH_ELEMENTS");
    const long value = text ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 ? static_cast<size_t>(value) : 200000;
}

// A script in the shape of real ones: archives holding repack targets with
// repacks, condition blocks with both branches, and some logs. Returns the
// number of elements written.
std::string GenerateScript(size_t wanted, size_t* elements)
{
    std::string script = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<multipass_install>\n<pass>\n";
    size_t count = 2;
    for (size_t block = 0; count < wanted; ++block) {
        const std::string n = std::to_string(block);
        script += "  <archive path=\"Data\\Archive" + n + ".kvr\" channel=\"1\">\n"
                  "    <repack_into type=\"file\" conflict=\"replace\" uninstall=\"1\">\n";
        count += 2;
        for (int i = 0; i < 6; ++i) {
            script += "      <repack input0=\"Data\\File" + n + "_" + std::to_string(i) +
                      ".dat\" to=\"Files\\File" + n + "_" + std::to_string(i) +
                      ".dat\" size=\"" + std::to_string(1000 + i) + "\"/>\n";
            ++count;
        }
        script += "    </repack_into>\n  </archive>\n"
                  "  <if true_condition=\"MacOS\" and_false_condition=\"Win32\">\n"
                  "    <then><log message=\"Block " + n + "\"/></then>\n"
                  "    <else><warn message=\"Other " + n + "\"/></else>\n"
                  "  </if>\n";
        count += 5;
    }
    script += "</pass>\n</multipass_install>\n";
    *elements = count;
    return script;
}

const std::string& Script()
{
    static size_t s_elements = 0;
    static const std::string s_script = GenerateScript(ElementCount(), &s_elements);
    static const bool s_printed = [] {
        std::printf("script: %zu elements, %zu bytes\n", s_elements, s_script.size());
        return true;
    }();
    (void)s_printed;
    return s_script;
}

void EmptyStart(void*, const char*, const char**) {}
void EmptyEnd(void*, const char*) {}
void EmptyText(void*, const char*, int) {}

bool ExpatOver(const char* bytes, size_t size, bool text)
{
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetElementHandler(parser, &EmptyStart, &EmptyEnd);
    if (text)
        XML_SetCharacterDataHandler(parser, &EmptyText);
    const bool ok = XML_Parse(parser, bytes, static_cast<int>(size), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!ok)
        std::fprintf(stderr, "expat rejected the document\n");
    return ok;
}

bool ExpatScript() { return ExpatOver(Script().data(), Script().size(), true); }

// One parse of the script into a fresh list (made and cleared outside the
// clock).
double TimeFileListParser()
{
    const std::string& script = Script();
    FileOperationList list;
    const double seconds = Tarvolin::Bench::SecondsOf([&] {
        FileListParser parser(&list);
        const Result result = parser.LoadXMLFromMemory(script.data(), static_cast<int32_t>(script.size()));
        if (!result.IsSuccess())
            std::fprintf(stderr, "the parser rejected the script: %s\n", result.GetText());
        return result.IsSuccess();
    });
    list.Clear();
    return seconds;
}

// --- one long token ------------------------------------------------------------

// A parser that only counts what expat hands it.
class CountingParser : public XMLParser {
public:
    Result BeginDocument() override { return Result(); }
    Result StartElement(const char*, const char** attributes) override
    {
        for (const char** a = attributes; a && a[0]; a += 2)
            attributeBytes += std::strlen(a[1]);
        return Result();
    }
    Result CharacterData(const char*, int32_t) override { return Result(); }
    Result EndElement(const char*) override { return Result(); }
    Result EndDocument() override { return Result(); }
    size_t attributeBytes = 0;
};

struct LongTokenDocument {
    std::string bytes;
    std::string folder;
    std::string path;
    size_t tokenSize = 0;
};

const LongTokenDocument& LongToken()
{
    static const LongTokenDocument s_document = [] {
        LongTokenDocument d;
        d.tokenSize = size_t{Tarvolin::Bench::EnvironmentNumber("TARVOLIN_LONG_TOKEN_MIB", 16, 60)} << 20;
        d.bytes = "<t a=\"" + std::string(d.tokenSize, 'v') + "\"/>";
        d.folder = Tarvolin::Test::MakeTestFolder("tarvolin-bench-xml-");
        d.path = d.folder + "/long.xml";
        if (d.folder.empty() || !Tarvolin::Test::WriteFile(d.path, d.bytes))
            d.path.clear();
        std::printf("long token: %zu MiB attribute, %zu bytes\n", d.tokenSize >> 20, d.bytes.size());
        return d;
    }();
    return s_document;
}

// expat over the document file, read whole as the whole-file load reads it.
bool ExpatLongTokenFile()
{
    const LongTokenDocument& document = LongToken();
    std::FILE* file = std::fopen(document.path.c_str(), "rb");
    if (file == nullptr)
        return false;
    std::string bytes(document.bytes.size(), '\0');
    const bool read = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    std::fclose(file);
    return read && ExpatOver(bytes.data(), bytes.size(), false);
}

bool LoadLongToken(uint64_t wholeDocumentLimit)
{
    const LongTokenDocument& document = LongToken();
    if (document.path.empty())
        return false;
    CountingParser parser;
    parser.SetWholeDocumentLimit(wholeDocumentLimit);
    const Result result = parser.LoadXMLFromFile(document.path.c_str());
    if (!result.IsSuccess() || parser.attributeBytes != document.tokenSize) {
        std::fprintf(stderr, "the long token did not load: %s\n", result.GetText());
        return false;
    }
    return true;
}

} // namespace

int main()
{
    for (uint32_t i = 0; i < k_operationKindCount; ++i)
        SetOperationFactory(static_cast<OperationKind>(i), &MakeOperation);
    ::Conditions.Set("MacOS", true);
    Script();

    using Tarvolin::Bench::Alternate;
    using Tarvolin::Bench::ReportComparison;
    using Tarvolin::Bench::SecondsOf;
    Tarvolin::Bench::PrintLoad();
    const int rounds = Tarvolin::Bench::Rounds(5);
    ReportComparison("install script parser", "expat, empty handlers",
                     Alternate(rounds, TimeFileListParser, [] { return SecondsOf(ExpatScript); }), 2.0);
    if (LongToken().path.empty()) {
        std::fprintf(stderr, "the long-token document could not be written\n");
    } else {
        ReportComparison("XML long token, whole-file load", "expat over the file read whole",
                         Alternate(
                             rounds,
                             [] { return SecondsOf([] { return LoadLongToken(XMLParser::k_wholeDocumentLimit); }); },
                             [] { return SecondsOf(ExpatLongTokenFile); }),
                         1.5);
        ReportComparison("XML long token, 128 KiB chunks", "expat over the file read whole",
                         Alternate(std::min(rounds, 2), [] { return SecondsOf([] { return LoadLongToken(0); }); },
                                   [] { return SecondsOf(ExpatLongTokenFile); }),
                         0);
    }
    if (!LongToken().folder.empty())
        Tarvolin::Test::RemoveTree(LongToken().folder);
    return 0;
}
