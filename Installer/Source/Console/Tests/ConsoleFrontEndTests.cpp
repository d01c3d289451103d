// The text helpers of the console's sheets.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Console/ConsoleFrontEnd.h"
#include "TestSupport/TestSupport.h"

namespace {

// Compares two text helpers with fixed expectations: one turns licence HTML into plain text, the
// other turns a typed folder into an absolute path. The path cases depend on HOME and the working
// directory, so both are settled before the first call.
TEST(ConsoleText, TheLicenceLosesItsTagsAndKeepsItsParagraphs)
{
    // Non-empty results end in one newline, and input without text gives an empty string. Four
    // CRLF pairs shrink to a single blank line.
    const struct {
        const char* html;
        const char* text;
    } rows[] = {
        {"<html><body><h1>Terms</h1><p>You &amp; us.</p><p>No &lt;warranty&gt;.</p></body></html>",
         "Terms\n\nYou & us.\n\nNo <warranty>.\n"},
        {"plain\r\n\r\n\r\n\r\ntext", "plain\n\ntext\n"},
        {"<p>a<br>b</p>", "a\nb\n"},
        {"&unknown; &quot;q&quot;", "&unknown; \"q\"\n"},
        {"<p unclosed", ""},
        {"", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ConsoleFrontEnd::HtmlToText(row.html), row.text) << row.html;
}

TEST(ConsoleText, ATypedFolderBecomesAnAbsoluteOne)
{
    Tarvolin::Test::TempFolder home("tarvolin-console-home-");
    Tarvolin::Test::ScopedEnvironment environment;
    environment.Set("HOME", home.Folder());
    char working[4096];
    // Fatal, because the relative case below would otherwise read an unfilled buffer.
    ASSERT_NE(getcwd(working, sizeof working), nullptr);
    // An empty answer stays empty instead of becoming the working directory.
    EXPECT_EQ(ConsoleFrontEnd::FolderOfAnswer(""), "");
    EXPECT_EQ(ConsoleFrontEnd::FolderOfAnswer("/games/saga/"), "/games/saga");
    EXPECT_EQ(ConsoleFrontEnd::FolderOfAnswer("~"), home.Folder());
    EXPECT_EQ(ConsoleFrontEnd::FolderOfAnswer("~/Games"), home.Folder() + "/Games");
    EXPECT_EQ(ConsoleFrontEnd::FolderOfAnswer("Games"), std::string(working) + "/Games");
    // The root keeps its slash, unlike "/games/saga/" above.
    EXPECT_EQ(ConsoleFrontEnd::FolderOfAnswer("/"), "/");
}

} // namespace
