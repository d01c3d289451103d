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
#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Installer/Source/ScriptLanguage/TextTables.h"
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

bool IsNameCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Where the string literal that starts at position at (its '"') ends (the
// closing '"').
size_t EndOfLiteral(const std::string& code, size_t at)
{
    size_t end = at + 1;
    while (end < code.size() && code[end] != '"')
        end += code[end] == '\\' ? 2 : 1;
    return std::min(end, code.size());
}

// The "{Key}"s of a literal's text: a key has no blank, quote or brace.
void KeysOfLiteral(const std::string& literal, const std::string& where, std::vector<Use>* uses)
{
    for (size_t open = literal.find('{'); open != std::string::npos; open = literal.find('{', open + 1)) {
        const size_t close = literal.find_first_of("{}\" \t\n", open + 1);
        if (close != std::string::npos && literal[close] == '}' && close > open + 1)
            uses->push_back({literal.substr(open + 1, close - open - 1), where});
    }
}

// The keys in the string literals at the top level of the argument list
// that starts at position open (the '(').
void KeysOfArguments(const std::string& code, size_t open, const std::string& where, std::vector<Use>* uses)
{
    int depth = 0;
    for (size_t i = open; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '"') {
            const size_t end = EndOfLiteral(code, i);
            if (depth == 1)
                KeysOfLiteral(code.substr(i + 1, end - i - 1), where, uses);
            i = end;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            return;
        }
    }
}

// The keys of one source file's localising calls.
void KeysOfFile(const std::string& code, const std::string& file, std::vector<Use>* uses)
{
    for (size_t i = 0; i < code.size(); ++i) {
        if (code[i] == '"') {
            i = EndOfLiteral(code, i);
            continue;
        }
        if (!IsNameCharacter(code[i]) || (i > 0 && IsNameCharacter(code[i - 1])))
            continue;
        // A name, maybe with one member ("InstallerLocalization.Substitute").
        size_t end = i;
        while (end < code.size() && IsNameCharacter(code[end]))
            ++end;
        std::string name = code.substr(i, end - i);
        if (end + 1 < code.size() && code[end] == '.' && IsNameCharacter(code[end + 1])) {
            size_t member = end + 1;
            while (member < code.size() && IsNameCharacter(code[member]))
                ++member;
            const std::string dotted = code.substr(i, member - i);
            // "x.L(" is a call of L as well.
            name = dotted == "InstallerLocalization.Substitute" ? dotted : code.substr(end + 1, member - end - 1);
            end = member;
        }
        size_t open = end;
        while (open < code.size() && std::isspace(static_cast<unsigned char>(code[open])) != 0)
            ++open;
        if (open < code.size() && code[open] == '(' && k_localisingCalls.count(name) != 0)
            KeysOfArguments(code, open, file + " " + name, uses);
        i = end - 1;
    }
    // A format built from a literal key and the reporting tag: the registry
    // warning's.
    const std::string built = "std::string(\"{";
    for (size_t at = code.find(built); at != std::string::npos; at = code.find(built, at + 1)) {
        const size_t literal = at + built.size() - 2;
        const size_t end = EndOfLiteral(code, literal);
        if (code.compare(end + 1, 1, ")") == 0 && code.find("tag", end) == code.find_first_not_of(" )+", end + 1))
            KeysOfLiteral(code.substr(literal + 1, end - literal - 1), file + " (built format)", uses);
    }
}

std::vector<Use> KeysTheProgramAsksFor()
{
    std::vector<Use> uses;
    for (const auto& entry : fs::recursive_directory_iterator(k_source + "/Installer/Source")) {
        const std::string path = entry.path().string();
        if (!entry.is_regular_file() || path.find("/Tests/") != std::string::npos ||
            (entry.path().extension() != ".cpp" && entry.path().extension() != ".h"))
            continue;
        KeysOfFile(WithoutComments(Tarvolin::Test::ReadFile(path)), entry.path().lexically_relative(k_source).string(),
                   &uses);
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
        // A text whose conversions do not take the key's arguments is shown
        // raw. It may leave out the last ones, or pick them by position
        // (one whose key names the volume of a disc, say).
        std::string wanted, given;
        const std::string text = sample.Substitute(("{" + use.key + "}").c_str());
        if (use.key.find('%') != std::string::npos &&
            (!GetFormatSignature(use.key.c_str(), &wanted) || !GetFormatSignature(text.c_str(), &given) ||
             given.size() > wanted.size() || wanted.compare(0, given.size(), given) != 0))
            misfit.emplace(use.key, text);
    }
    for (const auto& key : missing)
        ADD_FAILURE() << "the sample's Localization.xml lacks \"" << key.first << "\" (asked for in " << key.second << ")";
    for (const auto& key : misfit)
        ADD_FAILURE() << "the sample's text for \"" << key.first << "\" has other conversions: " << key.second;
}

} // namespace
