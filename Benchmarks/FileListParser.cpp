// The install-script parser on a generated script of about 200,000 elements
// against expat alone with empty handlers on the same bytes. The parser's
// operations are made by a small factory that keeps its attribute values, so
// the figure is the parser's own cost (dispatch tables, skip tests, the
// rewrites of deprecated elements, list appends) plus one allocation per
// operation. After the runs the ratio (time parser / time expat; goal:
// within 2x) is printed. Nothing here passes or fails.
//
// TARVOLIN_SCRIPT_BENCH_ELEMENTS sets the number of elements (default 200000).
//
// Then a document of one long token (an attribute of 16 MiB, as a file):
// loaded from the file as the loaders do it up to 64 MiB (read whole, one
// piece), loaded through the chunk path that larger files keep (128 KiB
// chunks, each of which makes expat scan the unfinished token again), and
// expat alone over the same bytes in memory. The ratios of both loads to
// expat are printed (goal for the whole-file load: within 1.5x).
// TARVOLIN_LONG_TOKEN_MIB sets the token's size (default 16).
#include "Installer/Source/FileListElements.h"
#include "Installer/Source/FileListParser.h"
#include "Installer/Source/FileOperation.h"
#include "Installer/Source/FileOperationList.h"
#include "Installer/Source/SymbolTable.h"
#include "Installer/Source/XMLParser.h"

#include "BenchmarkSupport.h"

#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

void BM_Expat(benchmark::State& state)
{
    const std::string& script = Script();
    XML_Parser parser = XML_ParserCreate(nullptr);
    for (auto _ : state) {
        XML_ParserReset(parser, nullptr);
        XML_SetElementHandler(parser, &EmptyStart, &EmptyEnd);
        XML_SetCharacterDataHandler(parser, &EmptyText);
        if (XML_Parse(parser, script.data(), static_cast<int>(script.size()), 1) != XML_STATUS_OK)
            state.SkipWithError("expat rejected the script");
    }
    XML_ParserFree(parser);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(script.size()));
}

void BM_FileListParser(benchmark::State& state)
{
    const std::string& script = Script();
    for (auto _ : state) {
        state.PauseTiming();
        FileOperationList list;
        state.ResumeTiming();
        {
            FileListParser parser(&list);
            const Result result =
                parser.LoadXMLFromMemory(script.data(), static_cast<int32_t>(script.size()));
            if (!result.IsSuccess())
                state.SkipWithError(result.GetText());
        }
        state.PauseTiming();
        list.Clear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(script.size()));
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

void BM_ExpatLongToken(benchmark::State& state)
{
    const std::string& bytes = LongToken().bytes;
    XML_Parser parser = XML_ParserCreate(nullptr);
    for (auto _ : state) {
        XML_ParserReset(parser, nullptr);
        XML_SetElementHandler(parser, &EmptyStart, &EmptyEnd);
        if (XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), 1) != XML_STATUS_OK)
            state.SkipWithError("expat rejected the document");
    }
    XML_ParserFree(parser);
}

void LoadLongToken(benchmark::State& state, uint64_t wholeDocumentLimit)
{
    const LongTokenDocument& document = LongToken();
    if (document.path.empty()) {
        state.SkipWithError("the document could not be written");
        return;
    }
    for (auto _ : state) {
        CountingParser parser;
        parser.SetWholeDocumentLimit(wholeDocumentLimit);
        const Result result = parser.LoadXMLFromFile(document.path.c_str());
        if (!result.IsSuccess() || parser.attributeBytes != document.tokenSize)
            state.SkipWithError(result.GetText());
    }
}

void BM_LongTokenWholeFile(benchmark::State& state) { LoadLongToken(state, XMLParser::k_wholeDocumentLimit); }
void BM_LongTokenChunked(benchmark::State& state) { LoadLongToken(state, 0); }

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.iterations > 0)
                m_times[run.benchmark_name().substr(0, run.benchmark_name().find('/'))] =
                    run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatio() const
    {
        const auto parser = m_times.find("FileListParser");
        const auto expat = m_times.find("Expat");
        if (parser == m_times.end() || expat == m_times.end() || expat->second <= 0)
            return;
        const double ratio = parser->second / expat->second;
        std::printf("ratio parser / expat: %.3fx %s\n", ratio,
                    ratio <= 2.0 ? "(within 2x)" : "(above 2x)");
        const auto expatLong = m_times.find("ExpatLongToken");
        const auto whole = m_times.find("LongTokenWholeFile");
        const auto chunked = m_times.find("LongTokenChunked");
        if (expatLong == m_times.end() || expatLong->second <= 0)
            return;
        if (whole != m_times.end()) {
            const double r = whole->second / expatLong->second;
            std::printf("ratio long token, whole file / expat: %.3fx %s\n", r,
                        r <= 1.5 ? "(within 1.5x)" : "(above 1.5x)");
        }
        if (chunked != m_times.end())
            std::printf("ratio long token, 128 KiB chunks / expat: %.3fx\n", chunked->second / expatLong->second);
    }

private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    for (uint32_t i = 0; i < k_operationKindCount; ++i)
        SetOperationFactory(static_cast<OperationKind>(i), &MakeOperation);
    ::Conditions.Set("MacOS", true);
    Script();

    benchmark::RegisterBenchmark("Expat", BM_Expat)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("FileListParser", BM_FileListParser)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ExpatLongToken", BM_ExpatLongToken)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("LongTokenWholeFile", BM_LongTokenWholeFile)->Unit(benchmark::kMillisecond);
    // Quadratic in the token's length: a few runs only.
    benchmark::RegisterBenchmark("LongTokenChunked", BM_LongTokenChunked)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio();
    benchmark::Shutdown();
    if (!LongToken().folder.empty())
        Tarvolin::Test::RemoveTree(LongToken().folder);
    return 0;
}
