// The "pass", "nonfatal", "flunk", "warn", "log", "progress",
// "launch_on_shutdown" and "pad_install_size" elements through the real
// parser and pass loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/FileOperations/LaunchOnShutdown.h"
#include "Installer/Source/FileOperations/PadInstallSize.h"
#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/FileOperations/Tests/OperationTestSupport.h"

namespace {

using namespace OperationTest;
using EngineTest::k_calculate;
using EngineTest::k_execute;
using EngineTest::k_passCount;
using EngineTest::k_postflight;
using EngineTest::k_preflight;
using EngineTest::k_validate;

// Fixture for elements that act only in certain passes. A test loads a script, runs one pass or
// all of them on the same list, and then looks at the results, the install log, the posted
// progress texts or the stored launch path.
class StateOperationTest : public OperationFixture {
protected:
    void SetUp() override
    {
        OperationFixture::SetUp();
        // The expected errors below quote this text after their own sentence, so it has to be set
        // before a script is loaded or validated.
        InstallerLocalization.Set("ContactTechSupport", "Contact support.");
    }

    // Runs every pass in order; the results of all of them.
    ResultList RunAll()
    {
        // One list gathers the results of all passes. Run's own return value is ignored, so a pass
        // that fails does not keep the later ones from running.
        ResultList errors;
        for (uint32_t pass = 0; pass < k_passCount; ++pass)
            Run(Pass(pass), &errors);
        return errors;
    }
};

// --- pass and nonfatal ----------------------------------------------------------------------

TEST_F(StateOperationTest, PassElementsNumberTheStagesInEveryPass)
{
    // The probe's text follows the message in each note, so "b 1" means that m_passIndex was 1
    // when the log element "b" ran.
    UseProbes([] { return std::to_string(::InstallerState.m_passIndex); });
    ASSERT_EQ(Load("<log message='a'/><pass><log message='b'/></pass><log message='c'/>"
                   "<pass><log message='d'/><pass><log message='e'/></pass></pass>"),
              Result());
    for (uint32_t pass = 0; pass < k_passCount; ++pass) {
        SCOPED_TRACE(EngineTest::PassName(Pass(pass)));
        EXPECT_TRUE(Run(Pass(pass)));
        // The index goes up at each opening tag and stays up after the closing one: "c", behind
        // the first block, still sees 1, and the nested block around "e" gets 3 instead of
        // returning to an earlier number.
        EXPECT_EQ(NotesOf(Pass(pass)), (std::vector<std::string>{"a 0", "b 1", "c 1", "d 2", "e 3"}));
        // The count is back at zero after each run; if it stayed at 3, the next pass would number
        // the same blocks from 4.
        EXPECT_EQ(::InstallerState.m_passIndex, 0u);
    }
}

TEST_F(StateOperationTest, PassAndNonfatalTakeNoAttributes)
{
    // The class at the end of the message shows which element refused the attribute: the opening
    // tag is an operation of its own, apart from the closing one.
    EXPECT_EQ(Load("<pass when='1'></pass>"),
              Result(Result::ERROR, "Unrecognized attribute. Contact support. (OpenPass::Create)"));
    EXPECT_EQ(Load("<nonfatal x='1'></nonfatal>"),
              Result(Result::ERROR, "Unrecognized attribute. Contact support. (BeginNonfatal::Create)"));
    // The refused start tag made nothing; the end tag still makes its own.
    EXPECT_EQ(List().GetCount(), 1u);
}

TEST_F(StateOperationTest, NonfatalBlocksCountOnlyWhileExecuting)
{
    UseProbes([] { return std::to_string(::InstallerState.GetNonfatalDepth()); });
    ASSERT_EQ(Load("<log message='a'/><nonfatal><log message='b'/><nonfatal><log message='c'/>"
                   "</nonfatal><log message='d'/></nonfatal><log message='e'/>"),
              Result());
    for (uint32_t pass = 0; pass < k_passCount; ++pass) {
        SCOPED_TRACE(EngineTest::PassName(Pass(pass)));
        EXPECT_TRUE(Run(Pass(pass)));
        // Unlike the pass index, the depth falls again at a closing tag: 1 at "b", 2 at "c" in the
        // inner block, 1 at "d", and 0 at "e".
        const std::vector<std::string> executing = {"a 0", "b 1", "c 2", "d 1", "e 0"};
        const std::vector<std::string> other = {"a 0", "b 0", "c 0", "d 0", "e 0"};
        EXPECT_EQ(NotesOf(Pass(pass)), Pass(pass) == k_execute ? executing : other);
    }
}

TEST_F(StateOperationTest, AnErrorInsideANonfatalBlockGoesOnOnlyWhileExecuting)
{
    InstallerLocalization.Set("File%sNotFound", "File %s not found.");
    // The archive fails while executing because its file does not exist, and the progress element
    // behind it shows whether the loop went on. The flunk is silent in that pass and stops only
    // the validating one.
    ASSERT_EQ(Load("<nonfatal><archive origin='root' path='/nonexistent/a.kvr'></archive>"
                   "<progress message='went on'/></nonfatal>"
                   "<nonfatal><flunk message='stop here'/></nonfatal><warn message='not reached'/>"),
              Result());
    ResultList errors;
    // The missing archive neither fails the pass nor leaves a result for the caller; its only
    // trace is in the log.
    EXPECT_TRUE(Run(k_execute, &errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(m_app.progressTexts, std::vector<std::string>{"went on||1"});
    // The log keeps the softened error as bare text.
    EXPECT_NE(::InstallLog.GetBody().find("File /nonexistent/a.kvr not found."), std::string::npos);
    EXPECT_EQ(::InstallLog.GetBody().find("Error:"), std::string::npos);

    // The validating pass is not softened.
    errors.clear();
    // The flunk ends this pass although it stands in a nonfatal block, so the warning behind it
    // adds no result.
    EXPECT_FALSE(Run(k_validate, &errors));
    EXPECT_EQ(errors, ResultList{Result(Result::ERROR, "stop here")});
}

// --- messages --------------------------------------------------------------------------------

TEST_F(StateOperationTest, MessageElementsReportInTheValidatingPass)
{
    ::Symbols.Set("Product", "Saga");
    ::Conditions.ClearTemporary();
    // Symbols are replaced while loading, which is why the later change of Product has no effect.
    // An unknown name keeps its braces, elements without a message report nothing, and the branch
    // of an unset condition stays silent.
    ASSERT_EQ(Load("<log message='Installing {Product}'/><warn message='{Product} {Unknown}'/>"
                   "<log/><warn/><flunk/>"
                   "<if true_condition='NotSet'><then><warn message='hidden'/></then></if>"
                   "<flunk message='No {Product} here'/><warn message='after the flunk'/>"),
              Result());
    ::Symbols.Set("Product", "Changed later");
    ResultList errors;
    EXPECT_FALSE(Run(k_validate, &errors));
    // The log message is not a result; it appears only in the install log. The flunk stops the
    // pass, so the last warning is in neither place.
    EXPECT_EQ(errors, (ResultList{Result(Result::WARNING, "Saga {Unknown}"),
                                  Result(Result::ERROR, "No Saga here")}));
    EXPECT_EQ(::InstallLog.GetBody(),
              "Installing Saga\r\nWarning: Saga {Unknown}\r\nError: No Saga here\r\n");

    // No other pass reports anything.
    ::InstallLog.Clear();
    errors.clear();
    // Starts at 1 to leave out the validating pass, where the flunk would fail the run.
    for (uint32_t pass = 1; pass < k_passCount; ++pass)
        EXPECT_TRUE(Run(Pass(pass), &errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(::InstallLog.IsEmpty());

    EXPECT_EQ(Load("<warn text='x'/>"),
              Result(Result::ERROR, "Unrecognized attribute \"text\". (AttributeParser::Parse)"));
}

TEST_F(StateOperationTest, ProgressTextsArePostedWhileExecutingInScriptOrder)
{
    ::Symbols.Set("Step", "two");
    ASSERT_EQ(Load("<progress message='one'/><pass><progress message='{Step}'/></pass>"
                   "<progress/>"),
              Result());
    for (uint32_t pass = 0; pass < k_passCount; ++pass)
        EXPECT_TRUE(Run(Pass(pass)));
    // Each text is posted once although every pass ran. An empty progress element still posts,
    // unlike an empty log, warn or flunk.
    EXPECT_EQ(m_app.progressTexts, (std::vector<std::string>{"one||1", "two||1", "||1"}));
}

// --- launch on shutdown ----------------------------------------------------------------------

TEST_F(StateOperationTest, TheLaunchPathIsStoredOnlyByTheFinishingPass)
{
    ::InstallerState.AssignString(InstallerState::k_installPath, "\\home\\u\\Games\\Saga\\");
    ASSERT_EQ(Load("<target location='user'><launch_on_shutdown path='First.app'/>"
                   "<launch_on_shutdown path='Tools\\Start Game.app'/></target>"),
              Result());
    // The passes before the finishing one must leave the stored path empty, even though they run
    // the same elements.
    for (uint32_t pass = 0; pass < k_postflight; ++pass) {
        EXPECT_TRUE(Run(Pass(pass)));
        EXPECT_EQ(InstallerGetLaunchOnShutdown(), "") << EngineTest::PassName(Pass(pass));
    }
    EXPECT_TRUE(Run(k_postflight));
    // The last one wins; one path in slash notation.
    EXPECT_EQ(InstallerGetLaunchOnShutdown(), "/home/u/Games/Saga/Tools/Start Game.app");

    // Inside a root target the path is used as written.
    InstallerClearLaunchOnShutdown();
    ASSERT_EQ(Load("<target location='root'><launch_on_shutdown path='\\opt\\x\\Run.app'/></target>"),
              Result());
    RunAll();
    EXPECT_EQ(InstallerGetLaunchOnShutdown(), "/opt/x/Run.app");
}

TEST_F(StateOperationTest, TheLaunchIsSkippedOrRefused)
{
    // "skippostlaunch": nothing stored after a successful install.
    m_app.options[k_optionSkipPostLaunch] = "1";
    ASSERT_EQ(Load("<target location='root'><launch_on_shutdown path='Run.app'/></target>"), Result());
    EXPECT_TRUE(RunAll().empty());
    // Index 1, because the opening target tag is the list's first operation.
    EXPECT_TRUE(dynamic_cast<LaunchOnShutdown*>(List()[1])->IsSkipped());
    EXPECT_EQ(InstallerGetLaunchOnShutdown(), "");
    // Without this the rows below would store nothing because of the option, and the check for an
    // empty path would prove nothing about refused paths.
    m_app.options.clear();

    struct Row {
        const char* path;
        const char* error;
    };
    // Any ".." component is refused, even in "Game\\..", which would only lead back to the target
    // itself. The messages show the path after its backslashes became slashes.
    const Row rows[] = {
        {"", "Path not specified. Contact support. (LaunchOnShutdown::Validate)"},
        {"..\\..\\bin\\sh", "Path \"../../bin/sh\" leaves the target folder. Contact support. "
                            "(LaunchOnShutdown::Validate)"},
        {"Game/../../x", "Path \"Game/../../x\" leaves the target folder. Contact support. "
                         "(LaunchOnShutdown::Validate)"},
        {"Game\\..", "Path \"Game/..\" leaves the target folder. Contact support. "
                     "(LaunchOnShutdown::Validate)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        ASSERT_EQ(Load(std::string("<target location='root'><launch_on_shutdown path='") + row.path +
                       "'/></target>"),
                  Result());
        ResultList errors;
        EXPECT_FALSE(Run(k_validate, &errors));
        EXPECT_EQ(errors, ResultList{Result(Result::ERROR, row.error)});
        // The finishing pass is run in spite of the failed validation: it reports success but must
        // still not store the refused path.
        EXPECT_TRUE(Run(k_postflight));
        EXPECT_EQ(InstallerGetLaunchOnShutdown(), "");
    }
    // Names that only look alike stay below the target.
    EXPECT_FALSE(PathHasParentComponent("..game\\x.."));
    EXPECT_FALSE(PathHasParentComponent("a/.../b"));
    EXPECT_TRUE(PathHasParentComponent(".."));
    // A backslash separates components just as a slash does.
    EXPECT_TRUE(PathHasParentComponent("a\\..\\b"));
}

// --- install-size padding --------------------------------------------------------------------

TEST_F(StateOperationTest, PaddingAddsMegabytesToTheInstallSize)
{
    ::Symbols.Set("Pad", "50");
    struct Row {
        const char* value; // null: no attribute
        bool valid;
        uint64_t bytes;
    };
    // The accepted range is 0 to 4000, in units of 1048576 bytes: 4000 gives 4194304000, just
    // below 2^32. Leading blanks are skipped and reading stops at the first character that is no
    // digit, so " 12abc" counts as 12.
    const Row rows[] = {
        {"4000", true, 4194304000ull},
        {"0", true, 0},
        {"{Pad}", true, 50ull << 20},
        {" 12abc", true, 12ull << 20},
        {"4001", false, 0},
        {"-1", false, 0},
        {"99999999999", false, 0},
        {nullptr, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(none)");
        // A missing attribute still loads; it is refused only when validating.
        ASSERT_EQ(Load(row.value ? std::string("<pad_install_size megabytes='") + row.value + "'/>"
                                 : std::string("<pad_install_size/>")),
                  Result());
        ResultList errors;
        EXPECT_EQ(Run(k_validate, &errors), row.valid);
        if (!row.valid) {
            EXPECT_EQ(errors, ResultList{Result(Result::ERROR,
                                                "Amount of padding is unspecified or too large. "
                                                "Contact support. (PadInstallSize::Validate)")});
            continue;
        }
        EXPECT_TRUE(Run(k_calculate));
        EXPECT_EQ(List().GetTotalBytes(), row.bytes);
        // Padding adds to the size but not to the expected duration.
        EXPECT_EQ(List()[0]->m_duration, 0.0f);
    }
    // Two of the largest add up beyond 32 bits.
    ASSERT_EQ(Load("<pad_install_size megabytes='4000'/><pad_install_size megabytes='4000'/>"), Result());
    EXPECT_TRUE(Run(k_validate));
    EXPECT_TRUE(Run(k_calculate));
    // The sum, 8388608000, is above 4294967295, so a 32-bit total would wrap.
    EXPECT_EQ(List().GetTotalBytes(), 2 * 4194304000ull);
    EXPECT_EQ(Load("<pad_install_size mb='1'/>"),
              Result(Result::ERROR, "Unrecognized attribute \"mb\". (AttributeParser::Parse)"));
}

} // namespace
