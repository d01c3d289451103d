// The sample product is a complete product: its localisation table defines
// every key that the program's sheets, messages and console texts look up.
// The keys are read from the program's own source: every "{Key}" in a
// string literal that is a direct argument of a localisation call
// (FormatLocalized, LocalizedFormat, the engine's L, start-up's Localized,
// InstallerLocalization.Substitute) or of a call that hands its text to
// one (CheckFreeSpace's message key, the change log's line format, the
// registry warning's format). Literals inside a nested call (a product
// data lookup in an argument) belong to that call, not to the table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Installer/Source/InstallerStringUtils.h"
#include "Installer/Source/SymbolTable.h"
#include "Installer/Source/TextTables.h"
#include "TestSupport/TestSupport.h"

namespace fs = std::filesystem;

namespace {

const std::string k_source = TARVOLIN_SOURCE_DIR;

// The calls whose direct string arguments are localisation formats.
const std::set<std::string> k_localisingCalls = {
    "FormatLocalized", "LocalizedFormat", "LocalizedFormatV", "L", "Localized", "InstallerLocalization.Substitute",
    // Hand their text to the table: CheckFreeSpace's message key, the
    // conflict manager's change-log lines.
    "CheckFreeSpace", "log",
};

// The source without comments; string literals kept whole (with their
// quotes), character literals blanked.
std::string WithoutComments(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n')
                ++i;
            out.push_back('\n');
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 1;
            out.push_back(' ');
        } else if (c == '"' || c == '\'') {
            const size_t start = i;
            for (++i; i < text.size() && text[i] != c; ++i)
                if (text[i] == '\\')
                    ++i;
            if (c == '"')
                out.append(text, start, i + 1 - start);
            else
                out.append("' '");
        } else {
            out.push_back(c);
        }
    }
    return out;
}

struct Use {
    std::string key;
    std::string where; // file and call
};

// The keys in the string literals at the top level of the argument list
// that starts after position open (the '(').
void KeysOfArguments(const std::string& code, size_t open, const std::string& where, std::vector<Use>* uses)
{
    static const std::regex key(R"(\{([^{}\s"]+)\})");
    int depth = 0;
    for (size_t i = open; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '"') {
            size_t end = i + 1;
            while (end < code.size() && code[end] != '"')
                end += code[end] == '\\' ? 2 : 1;
            if (depth == 1) {
                const std::string literal = code.substr(i + 1, end - i - 1);
                for (std::sregex_iterator it(literal.begin(), literal.end(), key), stop; it != stop; ++it)
                    uses->push_back({(*it)[1].str(), where});
            }
            i = end;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            return;
        }
    }
}

std::vector<Use> KeysTheProgramAsksFor()
{
    static const std::regex call(R"(([A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)?)\s*\()");
    // A format built from a literal key: the registry warning's.
    static const std::regex built(R"re(std::string\("(\{[^"]*\})[^"]*"\)\s*\+\s*tag)re");
    std::vector<Use> uses;
    for (const auto& entry : fs::recursive_directory_iterator(k_source + "/Installer/Source")) {
        const std::string path = entry.path().string();
        if (!entry.is_regular_file() || path.find("/Tests/") != std::string::npos ||
            (entry.path().extension() != ".cpp" && entry.path().extension() != ".h"))
            continue;
        const std::string code = WithoutComments(Tarvolin::Test::ReadFile(path));
        const std::string file = entry.path().lexically_relative(k_source).string();
        for (std::sregex_iterator it(code.begin(), code.end(), call), stop; it != stop; ++it) {
            std::string name = (*it)[1].str();
            // "::InstallerLocalization.Substitute" and "x.L" read the same.
            if (name.find('.') != std::string::npos && name != "InstallerLocalization.Substitute")
                name = name.substr(name.find('.') + 1);
            if (k_localisingCalls.count(name) != 0)
                KeysOfArguments(code, size_t(it->position(0) + it->length(0) - 1), file + " " + name, &uses);
        }
        for (std::sregex_iterator it(code.begin(), code.end(), built), stop; it != stop; ++it)
            uses.push_back({(*it)[1].str().substr(1, (*it)[1].length() - 2), file + " (built format)"});
    }
    return uses;
}

TEST(SampleTextTables, TheLocalisationTableDefinesEveryKeyTheProgramAsksFor)
{
    LocalizationTable sample;
    const Result loaded = LoadTextTableFromFile(&sample, (k_source + "/SampleProduct/Tomes/Localization.xml").c_str(),
                                                k_localizationElement, true);
    ASSERT_TRUE(loaded.IsOK()) << loaded.GetMessage();

    const std::vector<Use> uses = KeysTheProgramAsksFor();
    std::set<std::string> keys;
    for (const Use& use : uses)
        keys.insert(use.key);
    // The scan sees the sheets', the start-up's and the engine's texts.
    for (const char* expected : {"ConfirmAgreement", "Win32_PleaseChooseDirectory", "MacOS_InstallationSize",
                                 "MacOS_AvailableDiskSpace", "Choose", "%.1fMB", "UnableToStartUp", "LocaleString",
                                 "CertainDiskHas%sButNeeds%sToInstall%s", "InstalledFile%s",
                                 "CouldntCreateRegistryKey%s%s"})
        EXPECT_EQ(keys.count(expected), 1u) << expected << " was not found by the scan";
    EXPECT_GT(keys.size(), 100u);

    std::map<std::string, std::string> missing;
    std::map<std::string, std::string> misfit;
    for (const Use& use : uses) {
        if (!sample.Contains(use.key.c_str())) {
            missing.emplace(use.key, use.where);
            continue;
        }
        // A text whose conversions differ from its key's is shown raw.
        std::string wanted, given;
        const std::string text = sample.Substitute(("{" + use.key + "}").c_str());
        if (use.key.find('%') != std::string::npos &&
            (!GetFormatSignature(use.key.c_str(), &wanted) || !GetFormatSignature(text.c_str(), &given) || wanted != given))
            misfit.emplace(use.key, text);
    }
    for (const auto& key : missing)
        ADD_FAILURE() << "the sample's Localization.xml lacks \"" << key.first << "\" (asked for in " << key.second << ")";
    for (const auto& key : misfit)
        ADD_FAILURE() << "the sample's text for \"" << key.first << "\" has other conversions: " << key.second;
}

} // namespace
