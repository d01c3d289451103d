// The "conflict" and "uninstall" attribute values: parsing, the replace
// decision for an existing file, the validations and the uninstall entry's
// attribute text.
#include <gtest/gtest.h>

#include <string>

#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Installer/Source/Engine/UninstallType.h"

namespace {

// Checks how attribute text becomes a conflict strategy or an uninstall type, and what the engine
// then decides from that value. Apart from the two parsing tests, the tests build their values
// directly, so the decisions, validations and attribute text are checked independently of parsing.
// Failures come back as a Result whose text is put together from the localization and product
// tables. These tables are shared by the whole program, so the fixture fills them with short known
// texts before each test and empties them afterwards.
class UninstallTypeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InstallerLocalization.Clear();
        // This text turns up inside the expected messages for wrong attribute values, as the "Call
        // us." before the function name in parentheses.
        InstallerLocalization.Set("ContactTechSupport", "Call us.");
        // The "%s" in a key is a literal part of its name; the one in the value is replaced by the
        // file path or the product name.
        InstallerLocalization.Set("File%sIsReadOnly", "%s is read-only.");
        InstallerLocalization.Set("File%sWillBeOverwritten", "%s will be overwritten.");
        InstallerLocalization.Set("%sAlreadyInstalled", "%s is already installed.");
        // Left empty, so a test that needs a product name sets it, and another can check the
        // default.
        InstallerProductData.Clear();
    }
    void TearDown() override
    {
        InstallerLocalization.Clear();
        InstallerProductData.Clear();
    }
};

TEST_F(UninstallTypeTest, ConflictValuesParse)
{
    // The strategy is the text before the first slash, and the message runs from there to the next
    // slash: "replace/first/second" gives replace with "first", and "second" is dropped. Case
    // matters. An unknown strategy falls back to warn with an error that quotes the whole text,
    // but its message is still taken, as "merge/Keep it" shows.
    const struct {
        const char* text;
        uint32_t strategy;
        const char* message;
        const char* error; // null: SUCCESS
    } cases[] = {
        {"warn", ConflictResolution::k_warn, "", nullptr},
        {"already_installed", ConflictResolution::k_alreadyInstalled, "", nullptr},
        {"replace", ConflictResolution::k_replace, "", nullptr},
        {"overlay_folders", ConflictResolution::k_overlayFolders, "", nullptr},
        {"warn/Please close the game first.", ConflictResolution::k_warn, "Please close the game first.", nullptr},
        {"replace/first/second", ConflictResolution::k_replace, "first", nullptr},
        {"replace/", ConflictResolution::k_replace, "", nullptr},
        {"Replace", ConflictResolution::k_warn, "",
         "Unrecognized conflict resolution \"Replace\". Call us. (ConflictResolution::Parse)"},
        {"", ConflictResolution::k_warn, "", "Unrecognized conflict resolution \"\". Call us. (ConflictResolution::Parse)"},
        {"/", ConflictResolution::k_warn, "", "Unrecognized conflict resolution \"/\". Call us. (ConflictResolution::Parse)"},
        {"merge/Keep it", ConflictResolution::k_warn, "Keep it",
         "Unrecognized conflict resolution \"merge/Keep it\". Call us. (ConflictResolution::Parse)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts with a strategy other than the warn fallback and with an old message, so a Parse
        // that left either one untouched would be noticed, also in the rows that fail.
        ConflictResolution resolution(ConflictResolution::k_replace);
        resolution.m_message = "old";
        const Result result = ConflictResolution::Parse(resolution, c.text);
        EXPECT_EQ(resolution.m_strategy, c.strategy);
        EXPECT_EQ(resolution.m_message, c.message);
        if (c.error == nullptr) {
            EXPECT_EQ(result, Result());
        } else {
            EXPECT_EQ(result, Result(Result::ERROR, c.error));
        }
    }
}

TEST_F(UninstallTypeTest, ReplaceFileDecidesInTheOrderOfItsRules)
{
    InstallerProductData.Set("DisplayProductName", "Quenmarrow");
    // The rules apply in this order: already_installed and overlay_folders refuse at once, then a
    // read-only file is an error even for replace, and only then does warn give its warning or
    // replace succeed. A custom message takes the place of the localized warning or refusal, but
    // not of the read-only error. It is returned as written, so "Uninstall %s first" keeps its
    // "%s".
    const struct {
        uint32_t strategy;
        const char* message;
        bool readOnly;
        Result expected;
    } cases[] = {
        {ConflictResolution::k_warn, "", false, Result(Result::WARNING, "/Game/a.txt will be overwritten.")},
        {ConflictResolution::k_warn, "Close {it} first", false, Result(Result::WARNING, "Close {it} first")},
        {ConflictResolution::k_warn, "", true, Result(Result::ERROR, "/Game/a.txt is read-only.")},
        {ConflictResolution::k_replace, "", false, Result()},
        {ConflictResolution::k_replace, "", true, Result(Result::ERROR, "/Game/a.txt is read-only.")},
        // Refusals that come before the read-only rule.
        {ConflictResolution::k_alreadyInstalled, "", true, Result(Result::ERROR, "Quenmarrow is already installed.")},
        {ConflictResolution::k_alreadyInstalled, "Uninstall %s first", false, Result(Result::ERROR, "Uninstall %s first")},
        {ConflictResolution::k_overlayFolders, "", true,
         Result(Result::ERROR, "Folder-overlay isn't a valid file conflict resolution strategy. Call us. "
                               "(ConflictResolution::ReplaceFile)")},
        // Unknown values act as warn.
        {17, "", false, Result(Result::WARNING, "/Game/a.txt will be overwritten.")},
    };
    for (const auto& c : cases) {
        // The label joins three values, because the strategy alone does not tell the rows apart.
        SCOPED_TRACE(testing::Message() << c.strategy << " " << c.message << " " << c.readOnly);
        ConflictResolution resolution(c.strategy);
        resolution.m_message = c.message;
        // The path goes in with backslashes, and the messages show it with slashes: "\Game\a.txt"
        // becomes "/Game/a.txt".
        EXPECT_EQ(ConflictResolution::ReplaceFile(resolution, "\\Game\\a.txt", c.readOnly), c.expected);
    }
}

TEST_F(UninstallTypeTest, TheProductNameDefaultsWhenTheProductDataHasNone)
{
    // No message is assigned and SetUp left the product data empty, so both the localized text and
    // the built-in product name are used.
    const ConflictResolution resolution(ConflictResolution::k_alreadyInstalled);
    EXPECT_EQ(ConflictResolution::ReplaceFile(resolution, "\\x", false),
              Result(Result::ERROR, "Tarvolin Updater is already installed."));
}

TEST_F(UninstallTypeTest, UninstallValuesParseExactly)
{
    // The whole text must match, including case and blanks: "Skip" and "skip " are both refused. A
    // refused text gives an error and also sets the type to normal.
    const struct {
        const char* text;
        uint32_t type;
        bool ok;
    } cases[] = {
        {"normal", UninstallInfo::k_normal, true},   {"skip", UninstallInfo::k_skip, true},
        {"defer", UninstallInfo::k_defer, true},     {"recursive", UninstallInfo::k_recursive, true},
        {"Skip", UninstallInfo::k_normal, false},    {"", UninstallInfo::k_normal, false},
        {"skip ", UninstallInfo::k_normal, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts as defer, so the rows that are refused show that the type really was set back to
        // normal.
        uint32_t type = UninstallInfo::k_defer;
        const Result result = UninstallInfo::SetUninstallType(type, c.text);
        EXPECT_EQ(type, c.type);
        if (c.ok)
            EXPECT_EQ(result, Result());
        else
            EXPECT_EQ(result, Result(Result::ERROR, std::string("Unrecognized uninstall type \"") + c.text +
                                                        "\". Call us. (UninstallInfo::SetUninstallType)"));
    }
}

TEST_F(UninstallTypeTest, ValidationsFitTheTypeToTheItem)
{
    // The file and folder versions differ only in the function name at the end, which tells the
    // two validators apart.
    const std::string fileMessage = "You can only assign a message (such as \"Remove saves?\") to a recursively "
                                    "uninstalled folder. Call us. (UninstallInfo::ValidateForFile)";
    const std::string folderMessage = "You can only assign a message (such as \"Remove saves?\") to a recursively "
                                      "uninstalled folder. Call us. (UninstallInfo::ValidateForFolder)";
    const std::string recursiveFile =
        "You can only use recursive uninstallation on folders. Call us. (UninstallInfo::ValidateForFile)";
    // A message needs a recursive type, and a recursive type needs a folder. For a file the
    // recursive rule is checked first: recursive with "Remove saves?" reports the recursive error,
    // not the one about the message.
    const struct {
        uint32_t type;
        const char* message;
        Result file;
        Result folder;
    } cases[] = {
        {UninstallInfo::k_normal, "", Result(), Result()},
        {UninstallInfo::k_skip, "", Result(), Result()},
        {UninstallInfo::k_defer, "", Result(), Result()},
        {UninstallInfo::k_recursive, "", Result(Result::ERROR, recursiveFile), Result()},
        {UninstallInfo::k_recursive, "Remove saves?", Result(Result::ERROR, recursiveFile), Result()},
        {UninstallInfo::k_normal, "Remove saves?", Result(Result::ERROR, fileMessage),
         Result(Result::ERROR, folderMessage)},
        {UninstallInfo::k_skip, "Remove saves?", Result(Result::ERROR, fileMessage),
         Result(Result::ERROR, folderMessage)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " " << c.message);
        // Both validators get the same value, so each row shows where a file and a folder are
        // treated differently.
        UninstallInfo info(c.type);
        info.m_message = c.message;
        EXPECT_EQ(UninstallInfo::ValidateForFile(info), c.file);
        EXPECT_EQ(UninstallInfo::ValidateForFolder(info), c.folder);
    }
}

TEST_F(UninstallTypeTest, AttributesAndRecordingFollowTheType)
{
    UninstallInfo recursive(UninstallInfo::k_recursive);
    // With an empty message the option_message attribute is left out altogether instead of being
    // written empty.
    EXPECT_EQ(UninstallInfo::GetAttributes(recursive), "type=\"recursive\"");
    // Contains a double quote, an ampersand and both angle brackets, which must be escaped for the
    // text to fit inside a quoted XML attribute.
    recursive.m_message = "Delete \"saves\" & <maps>?";
    EXPECT_EQ(UninstallInfo::GetAttributes(recursive),
              "type=\"recursive\" option_message=\"Delete &quot;saves&quot; &amp; &lt;maps&gt;?\"");
    // The normal type writes no attribute at all, while skip, defer and recursive are named.
    EXPECT_EQ(UninstallInfo::GetAttributes(UninstallInfo(UninstallInfo::k_normal)), "");
    EXPECT_EQ(UninstallInfo::GetAttributes(UninstallInfo(UninstallInfo::k_skip)), "type=\"skip\"");
    EXPECT_EQ(UninstallInfo::GetAttributes(UninstallInfo::Defer()), "type=\"defer\"");

    // Skip is the one type here that is not recorded, even though GetAttributes still has a text
    // for it.
    EXPECT_FALSE(UninstallInfo::IsRecorded(UninstallInfo(UninstallInfo::k_skip)));
    EXPECT_TRUE(UninstallInfo::IsRecorded(UninstallInfo::Normal()));
    EXPECT_TRUE(UninstallInfo::IsRecorded(UninstallInfo::Defer()));
    EXPECT_TRUE(UninstallInfo::IsRecorded(recursive));

    // The shared values are made once and stay.
    EXPECT_EQ(&UninstallInfo::Normal(), &UninstallInfo::Normal());
    // The shared values are handed out by reference to the same object, so a caller that changed
    // one would change it for every later user.
    EXPECT_EQ(UninstallInfo::Normal().m_type, UninstallInfo::k_normal);
    EXPECT_EQ(UninstallInfo::Defer().m_type, UninstallInfo::k_defer);
    EXPECT_EQ(ConflictResolution::Replace().m_strategy, ConflictResolution::k_replace);
    EXPECT_EQ(ConflictResolution::Replace().m_message, "");

    EXPECT_STREQ(UninstallInfo::GetDiagnosticName(0), "");
    EXPECT_STREQ(UninstallInfo::GetDiagnosticName(3), "recursiveUninstall");
    // A number past the last type gives a placeholder name here instead of stopping the program.
    EXPECT_STREQ(UninstallInfo::GetDiagnosticName(4), "???");
    // GetAttributes, in contrast, ends the process on an unknown type. The death test runs the
    // call in a child process and looks for the text in its error output, so the test program
    // itself goes on.
    EXPECT_DEATH(UninstallInfo::GetAttributes(UninstallInfo(9)), "missing case");
}

} // namespace
