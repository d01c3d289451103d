// The install log's body: escaped lines, the result prefixes, Clear.
#include <gtest/gtest.h>

#include <string>

#include "Installer/Source/Engine/Tests/EngineTestSupport.h"

using namespace EngineTest;

namespace {

class InstallLogTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        InstallerLocalization.Set("Warning", "Attention");
        InstallerLocalization.Set("Error", "Failure");
    }
};

TEST_F(InstallLogTest, ResultsAreAddedWithTheirPrefixesAndEscaped)
{
    const struct {
        Result result;
        const char* line; // null: nothing added
    } cases[] = {
        {Result(Result::WARNING, "size < 4 GiB & \"x\""),
         "Attention: size &lt; 4 GiB &amp; &quot;x&quot;"},
        {Result(Result::ERROR, "no <disc>"), "Failure: no &lt;disc&gt;"},
        {Result(Result::MESSAGE, "Created C:\\Game\\"), "Created C:\\Game\\"},
        {Result(Result::CANCEL, "stopped"), "stopped"},
        {Result(Result::SUCCESS, "done"), "done"},
        {Result(), nullptr},
        {Result(Result::ERROR, ""), nullptr},
        // A key inside the message is not replaced again.
        {Result(Result::WARNING, "{Error}"), "Attention: {Error}"},
    };
    std::string expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result.GetMessage());
        ::InstallLog.AddResult(c.result);
        if (c.line != nullptr)
            expected += std::string(c.line) + "\r\n";
        EXPECT_EQ(::InstallLog.GetBody(), expected);
    }
    ::InstallLog.AddLine("Installing <Game> to /opt/game");
    expected += "Installing &lt;Game&gt; to /opt/game\r\n";
    EXPECT_EQ(::InstallLog.GetBody(), expected);
    EXPECT_FALSE(::InstallLog.IsEmpty());

    ::InstallLog.Clear();
    EXPECT_TRUE(::InstallLog.IsEmpty());
    EXPECT_EQ(::InstallLog.GetBody(), "");
}

TEST_F(InstallLogTest, AnEmptySuccessLeavesTheBodyEmpty)
{
    EXPECT_TRUE(::InstallLog.IsEmpty());
    ::InstallLog.AddResult(Result());
    EXPECT_TRUE(::InstallLog.IsEmpty());
    ::InstallLog.AddLine("");
    EXPECT_EQ(::InstallLog.GetBody(), "\r\n"); // an empty line is a line
}

} // namespace
