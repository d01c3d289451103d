// The install-script parser: which operations a script makes, in which
// order and with which attributes, under given conditions. The operation
// classes come with the install engine; here recording factories stand in
// for their Create functions and note the kind and the attributes.

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/Engine/FileListElements.h"
#include "Installer/Source/Engine/FileListParser.h"
#include "Installer/Source/Engine/FileOperation.h"
#include "Installer/Source/Engine/FileOperationList.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "TestSupport/TestSupport.h"

namespace {

// What a recording factory made.
class RecordedOperation : public FileOperation {
public:
    // The attribute texts are copied because Parse destroys its parser before a test calls
    // Describe, so pointers into the parser's data could be gone by then.
    RecordedOperation(OperationKind kind, const char** attributes) : m_kind(kind)
    {
        // The array holds name and value pointers in turn and ends at a null name. A null array is
        // accepted too and records no attributes.
        for (const char** pair = attributes; pair && pair[0]; pair += 2)
            m_attributes.emplace_back(pair[0], pair[1]);
    }
    Result Validate() override { return Result(); }
    Result Execute() override { return Result(); }

    // "Class(name=value,...)".
    std::string Describe() const
    {
        // With no attributes the text is the bare class name, without brackets.
        // EveryElementTagMakesItsOperation relies on this when it compares directly with
        // GetOperationClassName.
        std::string text = GetOperationClassName(m_kind);
        if (m_attributes.empty())
            return text;
        text += "(";
        for (size_t i = 0; i < m_attributes.size(); ++i) {
            if (i > 0)
                text += ",";
            // Attributes keep the order in which the factory received them, so expected strings
            // also fix the order: path=a.kvr,channel=2 does not match channel=2,path=a.kvr.
            text += m_attributes[i].first + "=" + m_attributes[i].second;
        }
        return text + ")";
    }

private:
    OperationKind m_kind;
    std::vector<std::pair<std::string, std::string>> m_attributes;
};

// A null array and an array whose first entry is null both count as no attributes.
bool HasAttributes(const char** attributes) { return attributes && attributes[0]; }

// Behaves as the operation classes promise: the three classes made by an
// opening tag without attributes refuse any attribute and make nothing; the
// others make their operation first and report an attribute named "bad".
template <uint32_t Index>
Result Record(FileOperation** operation, const char** attributes)
{
    // The kind is a template argument because the factory signature has no parameter for it. Each
    // kind therefore needs a function of its own, which knows what to record.
    constexpr OperationKind kind = static_cast<OperationKind>(Index);
    *operation = nullptr;
    // The refusal comes before the allocation, so these three kinds leave the operation null when
    // they report an error. That is why multipass_install with an attribute still yields
    // FinishInstall in the expected list but no BeginInstall.
    if constexpr (kind == OperationKind::BeginInstall || kind == OperationKind::OpenPass ||
                  kind == OperationKind::BeginNonfatal) {
        if (HasAttributes(attributes)) {
            // The class name in the text lets a row tell which factory refused. An install tag
            // with an attribute, for example, is expected to report OpenPass::Create.
            return Result(Result::ERROR, std::string("Unrecognized attribute. {ContactTechSupport} (") +
                                             GetOperationClassName(kind) + "::Create)");
        }
    }
    *operation = new RecordedOperation(kind, attributes);
    // The operation has already been handed out here, so the caller receives an object together
    // with an ERROR. The target row with bad='1' uses this to check that such an operation stays
    // in the list and still gets its closing partner.
    for (const char** pair = attributes; pair && pair[0]; pair += 2)
        if (std::string(pair[0]) == "bad")
            return Result(Result::ERROR, "Unrecognized attribute \"bad\". (AttributeParser::Parse)");
    return Result();
}

// The sequence 0, 1, 2 and so on up to k_operationKindCount - 1 expands into one Record instance
// per kind. Entry i records kind i, and a new kind gets its recorder without a change here.
template <uint32_t... Index>
constexpr std::array<OperationFactory, k_operationKindCount>
MakeRecorders(std::integer_sequence<uint32_t, Index...>)
{
    return {&Record<Index>...};
}

// SetUp indexes this table by the numeric value of the kind, so its order must stay that of the
// OperationKind values.
const std::array<OperationFactory, k_operationKindCount> k_recorders =
    MakeRecorders(std::make_integer_sequence<uint32_t, k_operationKindCount>());

std::vector<std::string> Describe(const FileOperationList& list)
{
    // The result has one text per operation in list order, so comparing it with an expected vector
    // checks kinds, attributes, order and count at once.
    std::vector<std::string> described;
    // The cast is unchecked. It holds because each operation in these lists was made by a Record
    // instance; a factory installed by a test that makes another class would break it.
    for (FileOperation* operation : list)
        described.push_back(static_cast<RecordedOperation*>(operation)->Describe());
    return described;
}

// Installs the recording factories, and leaves the global condition set,
// symbols, product data and engine state as it found them.
class FileListParserTest : public ::testing::Test {
protected:
    // Parsing reads and changes global state, so each test starts from cleared conditions, symbols
    // and product data and a known priority counter. Tests that need other values set them in
    // their body, after this has run.
    void SetUp() override
    {
        for (uint32_t i = 0; i < k_operationKindCount; ++i)
            SetOperationFactory(static_cast<OperationKind>(i), k_recorders[i]);
        ::Conditions.ClearTemporary();
        ::Symbols.Clear();
        InstallerProductData.Clear();
        ::InstallerState.m_priorityCounter = InstallerState::k_initialPriorityCounter;
    }
    void TearDown() override
    {
        // Each slot is set to null, including one where a test put its own factory, as
        // CreateThatMakesNothing does for Flunk.
        for (uint32_t i = 0; i < k_operationKindCount; ++i)
            SetOperationFactory(static_cast<OperationKind>(i), nullptr);
        ::Conditions.ClearTemporary();
        ::Symbols.Clear();
        // This also runs after a failed ASSERT, which leaves the test body early. Archives a test
        // had no chance to close are closed here, and the counter returns to its initial value for
        // the next test.
        InstallerProductData.Clear();
        ::InstallerState.CloseReusedArchives();
        ::InstallerState.m_priorityCounter = InstallerState::k_initialPriorityCounter;
    }

    // The parser lives only for this call while m_list belongs to the fixture. A second Parse in
    // the same test therefore appends to the earlier operations unless the test clears the list
    // first.
    Result Parse(const std::string& script)
    {
        FileListParser parser(&m_list);
        // The length is passed explicitly as a 32-bit value, so a script must stay below 2 GB. The
        // largest one here is under 200 KB.
        return parser.LoadXMLFromMemory(script.data(), static_cast<int32_t>(script.size()));
    }

    FileOperationList m_list;
};

// One row of the table: the state set up before the parse, the script, and what must come out of
// it.
struct ScriptCase {
    // Also the source of the test's name, where every character other than a letter or digit
    // becomes an underscore. Two rows must still differ after that change.
    const char* name;
    std::vector<std::string> conditions; // temporary conditions set for the case
    // Key and value pairs put into InstallerProductData before the parse.
    std::vector<std::pair<std::string, std::string>> productData;
    std::string script;
    // The complete expected list in order. An empty vector means that the script must make no
    // operation at all.
    std::vector<std::string> operations;
    // Compared for equality, so a row expecting SUCCESS also fails on a mere warning.
    uint32_t severity;
    const char* messagePart; // found in the result's text, when given
};

// GoogleTest finds this function by argument-dependent lookup and uses it to print the parameter.
// Without it a failure would show the raw bytes of the struct.
void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

const char* const k_moveWarningLine3 =
    "The <move> tag is deprecated. (Used on line 3 of the installer file list.)";

// The nested row shows how to read the conditions. Only A is set, so the outer "then" runs and
// logs 1. B is not set, so its "then" is skipped and its "else" logs 3. Inside that,
// false_condition='A' fails because A is set, so 4 is skipped and the inner "else" logs 5. The
// outer "else" with 6 is skipped, which leaves 1, 3, 5. The row after it checks the opposite
// danger: a true inner "if" must not switch a skipped block back on.
const ScriptCase k_scripts[] = {
    {"multipass with a pass and a log",
     {}, {},
     "<multipass_install><pass><log message='hello'/></pass></multipass_install>",
     {"BeginInstall", "OpenPass", "Installer::Log(message=hello)", "FinishInstall"},
     Result::SUCCESS, nullptr},
    {"closing tags make their operations after the content",
     {}, {},
     "<base path='B'><source location='root'><archive path='a.kvr' channel='2'>"
     "<repack_into type='file'><repack input0='x' to='y'/></repack_into>"
     "</archive></source></base>",
     {"OpenBasePath(path=B)", "OpenSourcePath(location=root)", "OpenArchive(path=a.kvr,channel=2)",
      "OpenRepackTarget(type=file)", "Repack(input0=x,to=y)", "CloseRepackTarget", "CloseArchive",
      "CloseSourcePath", "CloseBasePath"},
     Result::SUCCESS, nullptr},
    {"text, comments and processing instructions make nothing",
     {}, {},
     "<?xml version='1.0'?>\n<!-- note --><pass> text <?tool x?> more <![CDATA[<log/>]]></pass>",
     {"OpenPass"}, Result::SUCCESS, nullptr},
    {"if without attributes skips its content, else is handled",
     {}, {},
     "<if><log message='a'/><else><log message='b'/></else></if><log message='c'/>",
     {"Installer::Log(message=b)", "Installer::Log(message=c)"}, Result::SUCCESS, nullptr},
    {"nested if/then/else under conditions",
     {"A"}, {},
     "<if true_condition='A'><then><log message='1'/>"
     "  <if true_condition='B'><then><log message='2'/></then>"
     "    <else><log message='3'/>"
     "      <if false_condition='A'><log message='4'/><else><log message='5'/></else></if>"
     "    </else></if>"
     "</then><else><log message='6'/></else></if>",
     {"Installer::Log(message=1)", "Installer::Log(message=3)", "Installer::Log(message=5)"},
     Result::SUCCESS, nullptr},
    {"an inner true if inside a skipped block stays skipped",
     {"A"}, {},
     "<if true_condition='Z'><if true_condition='A'><log message='in'/></if>"
     "<else><log message='else'/></else></if><log message='after'/>",
     {"Installer::Log(message=else)", "Installer::Log(message=after)"}, Result::SUCCESS, nullptr},
    {"temporary conditions count like persistent ones",
     {"Temp"}, {},
     "<if true_condition='Temp' and_false_condition='Other'><warn message='w'/></if>",
     {"Warn(message=w)"}, Result::SUCCESS, nullptr},
    {"a named dataset skips its content, elements after it apply",
     {}, {},
     "<dataset name='HighRes'><log message='in'/><if><else><log message='deep'/></else></if>"
     "</dataset><log message='after'/>",
     {"Installer::Log(message=after)"}, Result::SUCCESS, nullptr},
    {"a dataset without a name is an error on its line and skips",
     {}, {},
     "<pass>\n<dataset>\n<log message='in'/></dataset><log message='after'/></pass>",
     {"OpenPass", "Installer::Log(message=after)"}, Result::ERROR,
     "A dataset tag is missing its name. (Used on line 2 of the installer file list.)"},
    {"an if with an unknown condition attribute is an error and skips",
     {"A"}, {},
     "<if\n true_condition='A' when='A'><log message='in'/></if><log message='after'/>",
     {"Installer::Log(message=after)"}, Result::ERROR, "Unrecognized attribute \"when\"."},
    {"an else outside any if skips its content without an error",
     {}, {},
     "<pass><else><log message='in'/></else><log message='after'/></pass>",
     {"OpenPass", "Installer::Log(message=after)"}, Result::SUCCESS, nullptr},
    {"an unknown element is reported, even inside a false if",
     {}, {},
     "<pass><if><bogus/></if><log message='after'/></pass>",
     {"OpenPass", "Installer::Log(message=after)"}, Result::ERROR,
     "Unrecognized attribute \"bogus\". (AttributeParser::Parse)"},
    {"element names are case-sensitive",
     {}, {}, "<Pass/>", {}, Result::ERROR, "Unrecognized attribute \"Pass\"."},
    {"multipass_install with an attribute makes no start operation",
     {}, {},
     "<multipass_install x='1'><pass/></multipass_install>",
     {"OpenPass", "FinishInstall"}, Result::ERROR, "(BeginInstall::Create)"},
    {"a target with a bad attribute is still made and closed",
     {}, {},
     "<target location='root' bad='1'><log message='x'/></target>",
     {"OpenTargetPath(location=root,bad=1)", "Installer::Log(message=x)", "CloseTargetPath"},
     Result::ERROR, "Unrecognized attribute \"bad\"."},
    {"install without Win32",
     {}, {},
     "<install><log message='x'/></install>",
     {"BeginInstall", "OpenPass", "Installer::Log(message=x)", "FinishInstall"}, Result::SUCCESS,
     nullptr},
    {"install with Win32 creates the uninstall data",
     {"Win32"}, {},
     "<install><log message='x'/></install>",
     {"BeginInstall", "OpenPass", "Installer::Log(message=x)",
      "OpenTargetPath(location=uninstall)", "CreateUninstallData(path=Uninstall.xml)",
      "CloseTargetPath", "FinishInstall"},
     Result::SUCCESS, nullptr},
    {"install with Win32 and an uninstall key updates the uninstall data",
     {"Win32"}, {{"BaseUninstallRegistryKey", "Software\\Maker"}},
     "<install></install>",
     {"BeginInstall", "OpenPass", "OpenTargetPath(location=uninstall)",
      "UpdateUninstallData(path=Uninstall.xml)", "CloseTargetPath", "FinishInstall"},
     Result::SUCCESS, nullptr},
    {"install with an attribute reports the pass refusal",
     {}, {},
     "<install x='1'/>", {"FinishInstall"}, Result::ERROR,
     "Unrecognized attribute. {ContactTechSupport} (OpenPass::Create)"},
    {"install inside a false if makes nothing",
     {}, {}, "<if><install><log message='x'/></install></if>", {}, Result::SUCCESS, nullptr},
    {"move with from and to",
     {}, {},
     "<pass>\n\n<move from='Data\\a.dat' to='b.dat'/></pass>",
     {"OpenPass", "DeleteFile(type=file,path=Data\\a.dat,__use_source_path__=1)",
      "OpenRepackTarget(type=file)", "Repack(input0=Data\\a.dat,to=b.dat,size=1?)",
      "CloseRepackTarget"},
     Result::WARNING, k_moveWarningLine3},
    {"optional move runs its repack nonfatally",
     {}, {},
     "<pass>\n\n<move from='a' to='b' optional='1'/></pass>",
     {"OpenPass", "DeleteFile(type=file,path=a,optional=1,__use_source_path__=1)",
      "OpenRepackTarget(type=file)", "BeginNonfatal", "Repack(input0=a,to=b,size=1?)",
      "EndNonfatal", "CloseRepackTarget"},
     Result::WARNING, k_moveWarningLine3},
    {"move with optional 0 is not optional",
     {}, {},
     "<move from='a' to='b' optional='0'/>",
     {"DeleteFile(type=file,path=a,optional=0,__use_source_path__=1)",
      "OpenRepackTarget(type=file)", "Repack(input0=a,to=b,size=1?)", "CloseRepackTarget"},
     Result::WARNING, "The <move> tag is deprecated."},
    {"move with a non-numeric optional is not optional",
     {}, {},
     "<move from='a' to='b' optional='yes'/>",
     {"DeleteFile(type=file,path=a,optional=yes,__use_source_path__=1)",
      "OpenRepackTarget(type=file)", "Repack(input0=a,to=b,size=1?)", "CloseRepackTarget"},
     Result::WARNING, "The <move> tag is deprecated."},
    {"move inside a false if still warns",
     {}, {},
     "<if>\n\n<move from='a' to='b'/></if>", {}, Result::WARNING, k_moveWarningLine3},
    {"move with an unknown attribute makes nothing",
     {}, {},
     "<move from='a' to='b' size='1'/>", {}, Result::ERROR,
     "Unrecognized attribute \"size\". <ContactTechSupport> (FileListParser::SynthesizeMoveOp)"},
    {"copy: the later of input0 and from is the source; type and creator become options",
     {}, {},
     "<pass>\n<copy input0='first' to='t' from='second' size='10' type_and_creator='TEXTttxt'"
     " conflict='replace' uninstall='1'/></pass>",
     {"OpenPass",
      "OpenRepackTarget(type=file,conflict=replace,uninstall=1,options=type_and_creator/TEXTttxt)",
      "Repack(input0=second,to=t,size=10)", "CloseRepackTarget"},
     Result::WARNING,
     "The <copy> and <extract> tags are deprecated. (Used on line 2 of the installer file list.)"},
    {"extract without type and creator gives the target no options",
     {}, {},
     "<extract from='s' to='t'/>",
     {"OpenRepackTarget(type=file)", "Repack(input0=s,to=t)", "CloseRepackTarget"},
     Result::WARNING, "The <copy> and <extract> tags are deprecated."},
    {"copy with an unknown attribute makes nothing",
     {}, {},
     "<copy from='s' to='t' optional='1'/>", {}, Result::ERROR,
     "Unrecognized attribute \"optional\". <ContactTechSupport> (FileListParser::SynthesizeCopyOp)"},
    {"deprecated elements read their values through the symbols",
     {}, {},
     "<replace symbol='Src' with='Data\\x'/><copy from='{Src}' to='{Src}.bak'/>",
     {"OpenRepackTarget(type=file)", "Repack(input0=Data\\x,to=Data\\x.bak)",
      "CloseRepackTarget"},
     Result::WARNING, nullptr},
    {"replace without symbol",
     {}, {},
     "<replace with='x'/>", {}, Result::ERROR,
     "A replace tag is missing its symbol. <ContactTechSupport> (FileListParser::CreateSymbol)\n"},
    {"replace with an unknown attribute",
     {}, {}, "<replace symbol='S' value='x'/>", {}, Result::ERROR,
     "Unrecognized attribute \"value\". (AttributeParser::Parse)"},
    {"reuse_archive without path",
     {}, {},
     "<reuse_archive/>", {}, Result::ERROR,
     "A reuse archive tag is missing its path. <ContactTechSupport> (FileListParser::ReuseArchive)\n"},
    {"a reused archive that does not open is not reported",
     {}, {}, "<reuse_archive path='Missing\\none.kvr'/>", {}, Result::SUCCESS, nullptr},
    {"closing pass and log add nothing",
     {}, {}, "<pass></pass><log message='m'></log>", {"OpenPass", "Installer::Log(message=m)"},
     Result::SUCCESS, nullptr},
    {"operations around an error stay in the list",
     {}, {},
     "<log message='1'/><nope/><log message='2'/>",
     {"Installer::Log(message=1)", "Installer::Log(message=2)"}, Result::ERROR,
     "Unrecognized attribute \"nope\"."},
};

// Combining the fixture with the parameter interface gives each row its own SetUp and TearDown, so
// conditions, symbols and product data of one row cannot reach the next.
class ScriptTable : public FileListParserTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptTable, MakesTheExpectedOperations)
{
    const ScriptCase& c = GetParam();
    // Conditions have to be in place before Parse, because the parser decides while it reads which
    // content to skip.
    for (const std::string& name : c.conditions)
        ::Conditions.SetTemporary(name.c_str(), true);
    // The install row with BaseUninstallRegistryKey depends on this: with the key present the
    // parser is expected to make UpdateUninstallData instead of CreateUninstallData.
    for (const auto& [key, value] : c.productData)
        InstallerProductData.Set(key.c_str(), value.c_str());

    // A document has one root element; "then" is neutral and adds no line.
    const bool declared = c.script.rfind("<?xml", 0) == 0;
    // An XML declaration is only allowed at the very start of a document, so a script that has one
    // cannot be wrapped and must bring its own single root. The other rows may hold several
    // elements side by side, such as an "if" followed by a log.
    const Result result = Parse(declared ? c.script : "<then>" + c.script + "</then>");
    EXPECT_EQ(Describe(m_list), c.operations);
    EXPECT_EQ(result.GetSeverity(), c.severity) << result.GetMessage();
    // A row without a message part leaves the text unchecked; its severity is still compared.
    if (c.messagePart != nullptr) {
        // Only a part has to match, so a row can name the piece that matters and leave out the
        // line number or the rest of the text.
        EXPECT_NE(result.GetMessage().find(c.messagePart), std::string::npos)
            << result.GetMessage();
    }
}

// Each row becomes a separate test whose name comes from the function below.
INSTANTIATE_TEST_SUITE_P(Scripts, ScriptTable, ::testing::ValuesIn(k_scripts),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) {
                             std::string name;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "nested if/then/else" turns into nested_if_then_else. The
                             // cast is needed because isalnum is undefined for negative char
                             // values.
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// --- the tables as a whole -------------------------------------------------------

TEST_F(FileListParserTest, EveryElementTagMakesItsOperation)
{
    // The loop runs over the parser's own table, so an element added there is checked without a
    // change to this test.
    for (const OperationElement& element : k_operationElements) {
        // Parse appends, and the position checks below need a list that holds only the current
        // element's operations.
        m_list.Clear();
        const std::string name = element.element;
        const Result result = Parse("<" + name + "></" + name + ">");
        EXPECT_EQ(result.GetSeverity(), Result::SUCCESS) << name << ": " << result.GetMessage();
        // The operation of this tag is in the list, at the start's or the
        // end's position.
        const std::vector<std::string> made = Describe(m_list);
        bool found = false;
        // An operation bound to the start tag must come first and one bound to the end tag last.
        // For an archive element the list is OpenArchive, CloseArchive: the first is looked for at
        // index 0 and the second at index 1, the last of two.
        for (size_t i = 0; i < made.size(); ++i)
            if (made[i] == GetOperationClassName(element.kind))
                found = element.tag == ElementTag::Start ? i == 0 : i + 1 == made.size();
        EXPECT_TRUE(found) << name;
        // An empty element makes at most one operation for its start tag and one for its end tag.
        EXPECT_LE(made.size(), 2u) << name;
    }
}

TEST_F(FileListParserTest, EveryElementNameIsAccepted)
{
    const char* const names[] = {
        "install", "multipass_install", "pass", "nonfatal", "if", "then", "else", "dataset",
        "replace", "reuse_archive", "disc", "base", "source", "target", "archive", "repack_into",
        "repack", "delete", "create_folder", "must_exist", "create_shortcut", "registry_key",
        "remove_registry_key", "launch_on_shutdown", "pad_install_size", "create_uninstall_data",
        "update_uninstall_data", "flunk", "warn", "log", "progress", "install_directx",
        "add_remove_programs", "update_add_remove_programs_version", "register_games_explorer",
        "play_task", "support_task", "windows_firewall_add_app", "move", "copy", "extract",
    };
    // Guards the list above against a name being dropped or added by accident. Change the number
    // together with the list.
    ASSERT_EQ(sizeof(names) / sizeof(names[0]), 41u);
    for (const char* name : names) {
        // Inside a false "if" nothing acts, so only unbound names can fail
        // ("dataset" checks its name whatever the skip state).
        const std::string attributes = std::string(name) == "dataset" ? " name='D'" : "";
        const std::string script = std::string("<if><") + name + attributes + "/></if>";
        const Result result = Parse(script);
        // Warnings are let through because move, copy and extract report that they are deprecated
        // even inside skipped content. The comparison relies on ERROR being greater than WARNING.
        EXPECT_LE(result.GetSeverity(), Result::WARNING) << name << ": " << result.GetMessage();
    }
    // The list is not cleared between names, so this one check covers all the parses of the loop.
    EXPECT_TRUE(m_list.GetCount() == 0);
}

// --- what Create reports --------------------------------------------------------

Result MakesNothing(FileOperation** operation, const char**)
{
    *operation = nullptr;
    // Success without an operation is the contradictory answer that the parser has to turn into an
    // error of its own.
    return Result();
}

// Unlike MakesNothing, this gives a reason along with the missing operation, so the parser has a
// result to pass on.
Result WarnsAndMakesNothing(FileOperation** operation, const char**)
{
    *operation = nullptr;
    return Result(Result::WARNING, "careful");
}

TEST_F(FileListParserTest, CreateThatMakesNothing)
{
    // Replaces the recorder that SetUp installed, for this kind only. The pass in the script is
    // still recorded as usual.
    SetOperationFactory(OperationKind::Flunk, &MakesNothing);
    Result result = Parse("<pass>\n\n\n<flunk message='x'/></pass>");
    EXPECT_EQ(result.GetSeverity(), Result::ERROR);
    EXPECT_NE(result.GetMessage().find("Unknown XML parse error on line 4."), std::string::npos)
        << result.GetMessage();

    // The first parse left its OpenPass in the list, which would spoil the count of zero below.
    m_list.Clear();
    SetOperationFactory(OperationKind::Flunk, &WarnsAndMakesNothing);
    result = Parse("<flunk message='x'/>");
    // The whole result is compared, so the factory's own message must arrive unchanged, without a
    // line number or other text added.
    EXPECT_EQ(result, Result(Result::WARNING, "careful"));
    EXPECT_EQ(m_list.GetCount(), 0u);
}

TEST_F(FileListParserTest, EveryOperationClassIsAvailable)
{
    // No class is left to a stand-in that would make the script unusable.
    const char* noAttributes[] = {nullptr};
    for (uint32_t i = 0; i < k_operationKindCount; ++i) {
        const OperationKind kind = static_cast<OperationKind>(i);
        FileOperation* operation = nullptr;
        // The default factories are asked for directly, so the recorders that SetUp installed play
        // no part and the objects made here are real operations.
        const Result result = GetDefaultOperationFactory(kind)(&operation, noAttributes);
        // The severity is not checked, so a class may complain about its missing attributes. It
        // must not report itself as unavailable, and it must still make an object.
        EXPECT_EQ(result.GetMessage().find("is not available"), std::string::npos)
            << GetOperationClassName(kind) << ": " << result.GetMessage();
        EXPECT_NE(operation, nullptr) << GetOperationClassName(kind);
        // The operation was never put into a list, so the test has to free it. After a failed
        // check the pointer may be null, which delete accepts.
        delete operation;
    }
}

TEST_F(FileListParserTest, CopyAndExtractAreTheSame)
{
    // The text starts with a space and ends by closing the tag, so it can follow either element
    // name directly.
    const std::string attributes =
        " from='a' to='b' size='3' type_and_creator='PICTxxxx' conflict='ask' uninstall='0'/>";
    Parse("<copy" + attributes);
    // The first result has to be taken as text before the list is cleared for the second parse.
    const std::vector<std::string> copied = Describe(m_list);
    m_list.Clear();
    Parse("<extract" + attributes);
    EXPECT_EQ(Describe(m_list), copied);
    // Without this, two empty lists would also count as the same. The three operations are
    // OpenRepackTarget, Repack and CloseRepackTarget.
    EXPECT_EQ(copied.size(), 3u);
}

// One long value used many times: the expansion is bounded. Past the limit
// the element gives an ERROR naming its line and makes nothing (the script
// of 161 KB below would expand to 2.6 GB); within it the values arrive whole.
TEST_F(FileListParserTest, SubstitutionIsBounded)
{
    const std::string value(100000, 'v');
    std::string uses;
    // Each use adds 3 characters to the script but stands for 100,000 bytes, so a full expansion
    // would need 27,000 times 100,000, or 2,700,000,000 bytes.
    for (int i = 0; i < 27000; ++i)
        uses += "{S}";
    for (const char* element : {"copy", "move"}) {
        SCOPED_TRACE(element);
        m_list.Clear();
        const Result result = Parse("<pass><replace symbol='S' with='" + value + "'/>\n\n<" + element +
                                    " from='" + uses + "' to='t'/></pass>");
        EXPECT_EQ(result.GetSeverity(), Result::ERROR);
        EXPECT_NE(result.GetMessage().find("line 3 "), std::string::npos) << result.GetMessage();
        EXPECT_NE(result.GetMessage().find("1048576 bytes"), std::string::npos) << result.GetMessage();
        // Only the pass may remain. For the move this also means that no DeleteFile is left behind
        // without the repack that belongs to it.
        EXPECT_EQ(Describe(m_list), std::vector<std::string>{"OpenPass"});
    }

    // 10 uses of 100,000 bytes fit.
    m_list.Clear();
    // The first 30 characters are exactly 10 uses of {S}, which expand to 1,000,000 bytes and stay
    // below the limit of 1,048,576.
    const Result result =
        Parse("<pass><replace symbol='S' with='" + value + "'/><copy from='" + uses.substr(0, 30) + "' to='t'/></pass>");
    // The warning is the usual one for the deprecated copy tag; the expansion itself adds no
    // error.
    EXPECT_EQ(result.GetSeverity(), Result::WARNING) << result.GetMessage();
    const std::vector<std::string> made = Describe(m_list);
    // This stops the test if the count is wrong, because made[2] is read next. The four are
    // OpenPass, OpenRepackTarget, Repack and CloseRepackTarget.
    ASSERT_EQ(made.size(), 4u);
    // The next attribute must follow the millionth character directly, so a value that is cut
    // short or too long does not match.
    EXPECT_NE(made[2].find("input0=" + std::string(1000000, 'v') + ",to=t"), std::string::npos);
}

// A substituted text never passes the limit, also where no one can be told.
TEST(SymbolTableLimit, ResultsStopAtTheLimit)
{
    // A local table keeps the global symbols out of this test, which does not use the fixture. The
    // word "class" makes the name mean the type even where a variable or function of the same name
    // is visible.
    class SymbolTable table;
    table.Set("K", std::string(600000, 'k').c_str());
    std::string out;
    EXPECT_TRUE(table.Substitute("{K}", &out));
    EXPECT_EQ(out.size(), 600000u);
    // The full text would be 1 + 600,000 + 600,000 = 1,200,001 characters, so the call reports
    // false.
    EXPECT_FALSE(table.Substitute("a{K}{K}", &out));
    // A text that is too long is cut at exactly the limit instead of being emptied, so a false
    // return still leaves a usable length in the output.
    EXPECT_EQ(out.size(), SymbolTable::k_maximumSubstitutedLength);
    EXPECT_EQ(out.substr(0, 2), "ak");
    // This overload returns the text itself and cannot report the cut, so the length is all there
    // is to check.
    EXPECT_EQ(table.Substitute(std::string("{K}b{K}")).size(), SymbolTable::k_maximumSubstitutedLength);
    // Sized so that this filler and the 600,000 characters of K together give exactly the limit.
    const std::string exact(SymbolTable::k_maximumSubstitutedLength - 600000, 'x');
    // Reaching the limit exactly still counts as success; one character more, as in the last
    // check, does not.
    EXPECT_TRUE(table.Substitute(exact + "{K}", &out));
    EXPECT_EQ(out.size(), SymbolTable::k_maximumSubstitutedLength);
    EXPECT_FALSE(table.Substitute(exact + "{K}!", &out));
}

// --- parse-time elements ------------------------------------------------------------

TEST_F(FileListParserTest, ReplaceStoresTheTextAsWritten)
{
    ::Symbols.SetPermanent("Kept", "permanent");
    // The four elements cover a value that itself looks like a symbol, a missing value, a skipped
    // element and a name that already has a permanent value.
    const Result result = Parse("<then><replace symbol='Game' with='{Other}'/>"
                                "<replace symbol='Empty'/>"
                                "<if><replace symbol='Skipped' with='x'/></if>"
                                "<replace symbol='Kept' with='changed'/></then>");
    EXPECT_EQ(result.GetSeverity(), Result::SUCCESS) << result.GetMessage();
    std::string value;
    ASSERT_TRUE(::Symbols.Get("Game", &value));
    // The braces are kept because the value is stored without being expanded, even though no
    // symbol Other exists.
    EXPECT_EQ(value, "{Other}");
    // A replace without a value defines the symbol as empty text instead of leaving it undefined.
    // A missing symbol name, by contrast, is an error in the table above.
    ASSERT_TRUE(::Symbols.Get("Empty", &value));
    EXPECT_EQ(value, "");
    // Skipped content must not define symbols either, although a replace never shows up in the
    // operation list.
    EXPECT_FALSE(::Symbols.Contains("Skipped"));
    ASSERT_TRUE(::Symbols.Get("Kept", &value));
    // A replace hides a permanent value of the same name for now. The next test shows that
    // LoadFromFile brings the permanent value back.
    EXPECT_EQ(value, "changed");
}

TEST_F(FileListParserTest, LoadFromFileRevertsEarlierReplacements)
{
    Tarvolin::Test::TempFolder folder;
    // Without a temporary folder the files cannot be written, so the test stops here.
    ASSERT_FALSE(folder.Folder().empty());
    const std::string first = folder.Path("first.xml");
    const std::string second = folder.Path("second.xml");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(first, "<pass><replace symbol='Game' with='One'/><log message='a'/></pass>"));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(second, "<pass/>"));
    ::Symbols.SetPermanent("Game", "Base");

    // The replacement made while loading must still be there after the call returns, since the
    // symbol is read back right after it.
    EXPECT_EQ(FileListParser::LoadFromFile(first.c_str(), &m_list).GetSeverity(), Result::SUCCESS);
    std::string value;
    ASSERT_TRUE(::Symbols.Get("Game", &value));
    EXPECT_EQ(value, "One");

    EXPECT_EQ(FileListParser::LoadFromFile(second.c_str(), &m_list).GetSeverity(),
              Result::SUCCESS);
    ASSERT_TRUE(::Symbols.Get("Game", &value));
    // The second script has no replace, so the load itself must have undone the first one. The
    // symbol falls back to its permanent value and is not removed.
    EXPECT_EQ(value, "Base");
    // Loading reverts symbols but not operations: the second file's OpenPass is appended to the
    // two operations of the first.
    EXPECT_EQ(Describe(m_list), (std::vector<std::string>{"OpenPass", "Installer::Log(message=a)", "OpenPass"}));

    const Result missing = FileListParser::LoadFromFile(folder.Path("none.xml").c_str(),
                                                        &m_list);
    // A file that cannot be opened must give an error and not count as an empty script.
    EXPECT_EQ(missing.GetSeverity(), Result::ERROR);
}

TEST_F(FileListParserTest, AnXmlErrorInsideOpenLevelsEndsCleanly)
{
    // The document stops inside an "if" and a "dataset": the parse fails and
    // destroying the parser with levels still open must not stop the
    // program.
    const Result result =
        Parse("<pass><if true_condition='A'><dataset name='D'><log message='x'/>");
    EXPECT_EQ(result.GetSeverity(), Result::ERROR);
    // The prefix shows that the XML library noticed the early end, not one of the parser's own
    // checks on elements.
    EXPECT_NE(result.GetMessage().find("Expat:"), std::string::npos) << result.GetMessage();
}

TEST_F(FileListParserTest, DeepNestingInsideSkippedContentIsAnError)
{
    // The plain "if" has no true condition, so all that follows up to its closing tag is skipped
    // content.
    std::string script = "<pass>\n<if>";
    for (int i = 0; i < 31; ++i)
        script += "<if false_condition='Never'>";
    script += "\n<if false_condition='Never'><log message='x'/></if>";
    // Closes the 32 levels that are still open: the 31 from the loop and the first one.
    for (int i = 0; i < 32; ++i)
        script += "</if>";
    script += "<log message='after'/></pass>";
    const Result result = Parse(script);
    EXPECT_EQ(result.GetSeverity(), Result::ERROR);
    EXPECT_NE(result.GetMessage().find("nested too deeply. (Used on line 3"), std::string::npos)
        << result.GetMessage();
    // The log after the last closing tag must be made. This shows that the refused level did not
    // upset the count of levels, which would have left the parser skipping.
    EXPECT_EQ(Describe(m_list),
              (std::vector<std::string>{"OpenPass", "Installer::Log(message=after)"}));
}

TEST_F(FileListParserTest, ReusedArchivesTakePrioritiesFromTheCounter)
{
    Tarvolin::Test::TempFolder folder;
    ASSERT_FALSE(folder.Folder().empty());
    // Folders open as folder-backed archives.
    std::filesystem::create_directory(folder.Path("One"));
    // Only One and Two exist on disk; the path Missing in the script is left without a folder on
    // purpose.
    std::filesystem::create_directory(folder.Path("Two"));
    ::Symbols.Set("OriginalInstallPath", folder.Folder().c_str());
    ::InstallerState.m_priorityCounter = 10;

    // The paths are relative and are found because OriginalInstallPath points to the temporary
    // folder. Two appears twice, first inside a false "if" and then for real.
    const Result result =
        Parse("<then><reuse_archive path='One'/><if><reuse_archive path='Two'/></if>"
              "<reuse_archive path='Missing'/><reuse_archive path='Two'/></then>");
    // The archive that cannot be opened raises no error or warning.
    EXPECT_EQ(result.GetSeverity(), Result::SUCCESS) << result.GetMessage();
    // The missing archive used a priority too; the skipped element did not.
    EXPECT_EQ(::InstallerState.m_priorityCounter, 13u);
    const std::vector<ArchiveEntry>& reused = ::InstallerState.GetReusedArchives();
    // Checked with ASSERT because the entries are indexed below.
    ASSERT_EQ(reused.size(), 2u);
    int32_t priority = 0;
    ASSERT_TRUE(KFileGetArchivePriority(reused[0].archive, &priority));
    // One took the counter value 10 and got priority 16.
    EXPECT_EQ(priority, 16);
    ASSERT_TRUE(KFileGetArchivePriority(reused[1].archive, &priority));
    // Missing used up 11, so Two took 12 and got 18, two above One. This gap is how the skipped
    // step shows in the archives themselves.
    EXPECT_EQ(priority, 18);
    // The entry's own priority field stays at -1; the priority in force has to be asked from the
    // archive, as above.
    EXPECT_EQ(reused[0].priority, -1);
    // Closing here comes before the temporary folder is destroyed at the end of the body, whereas
    // TearDown runs only after that. The entries reached through the reference above must not be
    // read after this call.
    EXPECT_EQ(::InstallerState.CloseReusedArchives().GetSeverity(), Result::SUCCESS);
}

} // namespace
