// The real script parser over a whole patch script with recording
// factories: every element and attribute must be one the element reference
// names (and, where the operation's class has arrived, one it accepts), and
// the operations come out in the order of the elements as Python's XML
// reader lists them. Used by the tests of the later script sections and of
// the generation driver, and of the golden scripts of the first sections.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/Engine/FileListElements.h"
#include "Installer/Source/Engine/FileListParser.h"
#include "Installer/Source/Engine/FileOperation.h"
#include "Installer/Source/Engine/FileOperationList.h"
#include "Installer/Source/PatchScript/PatchArchiveKey.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "TestSupport/TestSupport.h"

namespace PatchScriptParse {

// Does nothing and reports success, so a script can be parsed whole without touching any file. It
// keeps no data itself; Record stores the kind and attributes in RecordedOperations().
struct RecordedOperation : FileOperation {
    Result Validate() override { return Result(); }
    Result Execute() override { return Result(); }
};

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Attributes stay in the order the parser passed them, and that order counts: Describe joins them
// as they stand before the comparison with Python's list.
struct Recorded {
    OperationKind kind;
    Attributes attributes;
};

// Factories take no context argument, so what they record goes through this one shared list.
// ExpectParsedInOrder empties it before each parse; otherwise one script's operations would be
// compared with the next one's elements.
inline std::vector<Recorded>& RecordedOperations()
{
    static std::vector<Recorded> s_recorded;
    return s_recorded;
}

// Problems are gathered here instead of failing at once, so a single parse reports every refused
// element, attribute and keyword together.
inline std::vector<std::string>& Refusals()
{
    static std::vector<std::string> s_refusals;
    return s_refusals;
}

// Gives the first row's element for the kind. A kind with no row gives "?", which
// AllowedAttributes() does not hold, so CheckAccepted reports it as an unexpected element.
inline const char* ElementOf(OperationKind kind)
{
    for (const OperationElement& element : k_operationElements)
        if (element.kind == kind)
            return element.element;
    return "?";
}

// The attributes of the elements a patch script holds, as the element
// reference names them.
inline const std::map<std::string, std::set<std::string>>& AllowedAttributes()
{
    static const std::map<std::string, std::set<std::string>> s_allowed = [] {
        std::map<std::string, std::set<std::string>> allowed = {
            {"multipass_install", {}},
            {"pass", {}},
            {"nonfatal", {}},
            {"archive", {"origin", "path", "channel", "input", "signature", "view", "optional"}},
            {"target", {"location", "destination"}},
            {"delete", {"type", "path", "warning", "optional", "__use_source_path__"}},
            {"create_folder", {"path", "conflict", "uninstall", "option_message"}},
            {"repack_into", {"type", "container", "conflict", "uninstall", "options"}},
            {"repack", {"type", "from", "input0", "input1", "md5", "to", "size", "options"}},
            {"pad_install_size", {"megabytes"}},
            {"log", {"message"}},
            {"warn", {"message"}},
            {"progress", {"message"}},
            {"launch_on_shutdown", {"path"}},
        };
        // Adds 8 names md5_input0 to md5_input7 and 64 names input0_channel0 to input7_channel7.
        // The plain names stay limited to input0 and input1, so input2_channel0 passes while
        // input2 is refused.
        for (int n = 0; n < 8; ++n) {
            allowed["repack"].insert("md5_input" + std::to_string(n));
            for (int m = 0; m < 8; ++m)
                allowed["repack"].insert("input" + std::to_string(n) + "_channel" + std::to_string(m));
        }
        return allowed;
    }();
    return s_allowed;
}

inline const std::map<std::string, std::set<std::string>>& Keywords()
{
    // Keys are "element.attribute". An attribute without a key here may hold any value; one with a
    // key must match a word exactly, case included.
    static const std::map<std::string, std::set<std::string>> s_keywords = {
        {"archive.origin", {"source", "disc", "target", "root"}},
        {"target.location",
         {"root", "user", "uninstall", "desktop", "start_menu", "start_menu_user", "my_documents_user",
          "appdata_user", "appdata_common"}},
        {"delete.type", {"file", "folder", "recursive_folder"}},
        {"repack_into.type", {"kvr", "file", "fork"}},
        {"repack_into.conflict", {"warn", "already_installed", "replace", "overlay_folders"}},
        {"create_folder.conflict", {"warn", "already_installed", "replace", "overlay_folders"}},
        {"repack_into.uninstall", {"normal", "skip", "defer", "recursive"}},
        {"create_folder.uninstall", {"normal", "skip", "defer", "recursive"}},
        {"repack.type", {"kvrcopy", "deletemarker", "patch", "copypatch"}},
    };
    return s_keywords;
}

// Checks one operation twice: against the tables above, then by letting the default factory build
// it. The attributes are name and value pointers in turn, ended by a null name; a null array
// counts as no attributes.
inline void CheckAccepted(OperationKind kind, const char** attributes)
{
    const std::string element = ElementOf(kind);
    const auto allowed = AllowedAttributes().find(element);
    if (allowed == AllowedAttributes().end()) {
        Refusals().push_back("unexpected element " + element);
        return;
    }
    for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2) {
        const std::string name = pair[0];
        if (allowed->second.count(name) == 0)
            Refusals().push_back(element + ": attribute " + name);
        // For delete with type=folders the key is "delete.type", the word is not in its set, and
        // "delete: type=folders" is recorded. The loop goes on, so one element can add several
        // refusals.
        const auto words = Keywords().find(element + "." + name);
        if (words != Keywords().end() && words->second.count(pair[1]) == 0)
            Refusals().push_back(element + ": " + name + "=" + pair[1]);
    }
    // The default factory is asked, not the installed one, which during the parse is Record itself
    // and would call back into this function. The object made is only a probe and is deleted at
    // once.
    FileOperation* real = nullptr;
    const Result made = GetDefaultOperationFactory(kind)(&real, attributes);
    delete real;
    // A message with "is not available" means the operation has no class yet, which is tolerated;
    // any other result that is not OK is a refusal.
    if (made.GetMessage().find("is not available") == std::string::npos && !made.IsOK())
        Refusals().push_back(element + ": " + made.GetMessage());
}

// The kind is a template argument because a factory is not told which kind it is called for; each
// kind therefore needs its own instance.
template <uint32_t Index>
Result Record(FileOperation** operation, const char** attributes)
{
    constexpr OperationKind kind = static_cast<OperationKind>(Index);
    Recorded recorded{kind, {}};
    // Copies names and values into strings, so the record does not depend on how long the parser
    // keeps its array.
    for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2)
        recorded.attributes.emplace_back(pair[0], pair[1]);
    RecordedOperations().push_back(std::move(recorded));
    CheckAccepted(kind, attributes);
    *operation = new RecordedOperation();
    // Succeeds even after a refusal, so the parser carries on and the order of the whole script
    // can still be compared.
    return Result();
}

// Slot i holds Record<i>, so the kinds must number 0 to k_operationKindCount - 1 without gaps for
// the installing loop to pair them rightly.
template <uint32_t... Index>
constexpr std::array<OperationFactory, k_operationKindCount> MakeRecorders(std::integer_sequence<uint32_t, Index...>)
{
    return {&Record<Index>...};
}

// Gives "Name(a=1,b=2)", or the bare name when there are no attributes. Both the recorded and the
// expected side use it, so they compare as text.
inline std::string Describe(OperationKind kind, const Attributes& attributes)
{
    std::string text = GetOperationClassName(kind);
    for (size_t i = 0; i < attributes.size(); ++i)
        text += (i == 0 ? "(" : ",") + attributes[i].first + "=" + attributes[i].second;
    return attributes.empty() ? text : text + ")";
}

// "4142" gives "AB"; an odd last digit is dropped.
inline std::string FromHex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// The operations the script's elements make, in order, from Python's
// reading of the file.
inline std::vector<std::string> ExpectedOperations(const std::string& path)
{
    // Values are printed in hex because the output is split on newlines and spaces: path="a b"
    // arrives as path=612062 and stays one word.
    static const char* const k_lister =
        "import sys, xml.etree.ElementTree as ET\n"
        "for event, element in ET.iterparse(sys.argv[1], events=('start', 'end')):\n"
        "    if event == 'start':\n"
        "        print(' '.join(['S', element.tag] + ['%s=%s' % (k, v.encode().hex()) for k, v in "
        "element.attrib.items()]))\n"
        "    else:\n"
        "        print('E ' + element.tag)\n";
    const Tarvolin::Test::ProgramResult listed = Tarvolin::Test::RunProgram({"python3", "-c", k_lister, path});
    EXPECT_EQ(listed.exitCode, 0);
    std::vector<std::string> expected;
    size_t start = 0;
    while (start < listed.output.size()) {
        size_t end = listed.output.find('\n', start);
        if (end == std::string::npos)
            end = listed.output.size();
        std::vector<std::string> words;
        for (size_t at = start; at < end;) {
            // A space beyond this line's end belongs to a later line, so the word is cut at the
            // end instead.
            size_t space = listed.output.find(' ', at);
            if (space == std::string::npos || space > end)
                space = end;
            words.push_back(listed.output.substr(at, space - at));
            at = space + 1;
        }
        start = end + 1;
        if (words.size() < 2)
            continue;
        const bool opening = words[0] == "S";
        const std::string& name = words[1];
        // The install element makes two operations at its start and one at its end, listed without
        // attributes. The continue keeps the table loop below from adding to them.
        if (name == "install") {
            if (opening) {
                expected.push_back("BeginInstall");
                expected.push_back("OpenPass");
            } else {
                expected.push_back("FinishInstall");
            }
            continue;
        }
        Attributes attributes;
        for (size_t i = 2; i < words.size(); ++i) {
            const size_t equals = words[i].find('=');
            attributes.emplace_back(words[i].substr(0, equals), FromHex(words[i].substr(equals + 1)));
        }
        // There is no break: an element with several rows for the same tag adds one operation per
        // row, in table order, and one with no row adds nothing.
        for (const OperationElement& element : k_operationElements) {
            if (name == element.element && (element.tag == ElementTag::Start) == opening)
                expected.push_back(Describe(element.kind, opening ? attributes : Attributes()));
        }
    }
    return expected;
}

// Parses the script with recording factories and checks what it made.
inline void ExpectParsedInOrder(const std::string& path, const std::string& what)
{
    static const std::array<OperationFactory, k_operationKindCount> s_recorders =
        MakeRecorders(std::make_integer_sequence<uint32_t, k_operationKindCount>());
    RecordedOperations().clear();
    Refusals().clear();
    for (uint32_t i = 0; i < k_operationKindCount; ++i)
        SetOperationFactory(static_cast<OperationKind>(i), s_recorders[i]);
    // ExpectedOperations lists elements without evaluating conditions, so the parser must start
    // from a known set of them.
    ASSERT_FALSE(::Conditions.IsSet("Win32"));
    ::Conditions.ClearTemporary();
    FileOperationList list;
    const Result parsed = FileListParser::LoadFromFile(path.c_str(), &list);
    // The recorders are taken out before the results are judged, so later parsing in this process
    // does not record into the shared lists.
    for (uint32_t i = 0; i < k_operationKindCount; ++i)
        SetOperationFactory(static_cast<OperationKind>(i), nullptr);

    EXPECT_TRUE(parsed.IsSuccess()) << what << ": " << parsed.GetMessage();
    std::vector<std::string> made;
    for (const Recorded& recorded : RecordedOperations())
        made.push_back(Describe(recorded.kind, recorded.attributes));
    EXPECT_EQ(made, ExpectedOperations(path)) << what;
    // Every operation the factories made must also have ended up in the list.
    EXPECT_EQ(list.GetCount(), made.size()) << what;
    EXPECT_EQ(Refusals(), std::vector<std::string>()) << what;
    std::string key;
    // Parsing must leave the key in the global symbols. It is read before they are cleared below,
    // and that clearing keeps the next script from passing with this one's key.
    EXPECT_TRUE(::Symbols.Get("PublicKey", &key)) << what;
    EXPECT_EQ(key, GetPatchArchiveKeyText()) << what;
    list.Clear();
    ::Symbols.Clear();
}

} // namespace PatchScriptParse
