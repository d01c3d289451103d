// The HTML install log file: its path, the newest entry first over two
// rounds (checked by xmllint), the size boundary of the kept content, the
// templates and their built-in replacements, a save that cannot finish, and
// the title line of the patch generator.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/Engine/InstallerDataLookup.h"
#include "Installer/Source/Engine/InstallerUnpack.h"
#include "Installer/Source/PatchScript/PatcherSpecific.h"
#include "Installer/Source/Engine/Tests/EngineTestSupport.h"

namespace fs = std::filesystem;
using namespace EngineTest;
using Tarvolin::Test::TempFolder;

namespace {

// The tests compare the whole log byte for byte, so this text, down to its CRLF line ends and its
// indentation, has to change together with the header that the log writes when it has no template
// files.
const std::string k_builtInHeader =
    "<html>\r\n<head>\r\n  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\r\n"
    "  <title>Game Install Log</title>\r\n  <style type=\"text/css\">\r\n     pre { font-family: serif }\r\n"
    "  </style>\r\n</head>\r\n<body>\r\n";
const std::string k_builtInFooter = "</body>\r\n</html>\r\n";

// Runs the global log object against throwaway folders. The product data, the version texts,
// UninstallDataPath and TMPDIR belong to the whole process, so SetUp gives them known values and
// TearDown clears or restores them; otherwise one test's title or folder would show up in the
// next.
class InstallLogFileTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        // The value is copied into a string at once, because the pointer from getenv may be stale
        // after the setenv below. If TMPDIR was not set, m_tmpdir stays empty and TearDown unsets
        // the variable instead of restoring it.
        if (const char* tmpdir = getenv("TMPDIR"))
            m_tmpdir = tmpdir;
        setenv("TMPDIR", m_temporaryItems.Folder().c_str(), 1);
        ForgetInstallerTempFolder();
        InstallerSetApplicationFolder(m_application.Folder());
        InstallerProductData.Set("ProductName", "Game");
        InstallerProductData.Set("LogFileName", "Logs\\Game Install Log");
        ::InstallLog.ForgetTemplates();
        // This path leaves out the Logs folder of LogFileName: Run hands it straight to Open and
        // Save, so the writing tests do not depend on GetLogFilePath.
        m_log = m_install.Path("Game Install Log.html");
    }
    void TearDown() override
    {
        ::InstallLog.ForgetTemplates();
        ::InstallLog.Clear();
        InstallerProductData.Clear();
        OldVersionText.clear();
        NewVersionText.clear();
        UninstallDataPath.clear();
        ForgetInstallerTempFolder();
        InstallerSetApplicationFolder("");
        if (m_tmpdir.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", m_tmpdir.c_str(), 1);
        EngineFixture::TearDown();
    }

    // One run: the body's lines, then Open and Save of the log.
    Result Run(const std::vector<std::string>& lines)
    {
        ::InstallLog.Clear();
        // The lines go in between Clear and Save, so the new entry holds this run's lines alone.
        // What an earlier run left in m_log is carried over by the Open and Save that follow,
        // which is why both get the same path.
        for (const std::string& line : lines)
            ::InstallLog.AddLine(line);
        ::InstallLog.Open(m_log.c_str());
        return ::InstallLog.Save(m_log.c_str());
    }

    // Adds only the built-in tags. The caller passes title and body already escaped, and the body
    // with a CRLF after each line, the way the log itself writes its lines.
    static std::string Entry(const std::string& title, const std::string& body)
    {
        return "<h2>" + title + "</h2>\r\n<pre>\r\n" + body + "</pre>\r\n";
    }

    // Whatever is in the install folder besides the log (leftovers of a
    // save).
    std::vector<std::string> Others() const
    {
        std::vector<std::string> names;
        // Entries are told apart from the log by comparing paths as text, which works because
        // m_log was built from the same folder.
        for (const auto& entry : fs::directory_iterator(m_install.Folder()))
            if (entry.path() != m_log)
                names.push_back(entry.path().filename().string());
        return names;
    }

    TempFolder m_temporaryItems{"tarvolin-tmpdir-"};
    TempFolder m_application{"tarvolin-app-"};
    TempFolder m_install{"tarvolin-install-"};
    std::string m_log;
    std::string m_tmpdir;
};

TEST_F(InstallLogFileTest, TheLogLivesInTheInstallFolder)
{
    ::InstallerState.AssignString(InstallerState::k_installPath, "/opt/games/Game");
    // In front of "::" the compiler looks up only types and namespaces, so InstallLog:: names the
    // class, while ::InstallLog with a dot after it is the global object of the same name.
    // InstallerState is used both ways too.
    EXPECT_EQ(InstallLog::GetLogFilePath(), "/opt/games/Game/Logs/Game Install Log.html");
    ::InstallerState.AssignString(InstallerState::k_installPath, "\\opt\\games\\Game\\");
    // Backslashes in the install path come out as slashes, and its trailing separator is not
    // doubled before "Logs".
    EXPECT_EQ(InstallLog::GetLogFilePath(), "/opt/games/Game/Logs/Game Install Log.html");
    InstallerProductData.Clear();
    EXPECT_EQ(InstallLog::GetLogFilePath(), "");

    // A name that would leave the install folder gives no log at all.
    const struct {
        const char* name;
        const char* path;
    } names[] = {
        {"Logs\\Install Log", "/opt/games/Game/Logs/Install Log.html"},
        {"..\\..\\Install Log", ""},
        {"Logs/../../Install Log", ""},
        {"/tmp/Install Log", ""},
        {"\\tmp\\Install Log", ""},
    };
    // The install path is still the one with backslashes. The refused names climb out with "..",
    // one of them only after first entering Logs, or start with a separator of either kind.
    for (const auto& entry : names) {
        SCOPED_TRACE(entry.name);
        InstallerProductData.Set("LogFileName", entry.name);
        EXPECT_EQ(InstallLog::GetLogFilePath(), entry.path);
    }
}

TEST_F(InstallLogFileTest, EachRunAddsItsEntryOnTop)
{
    OldVersionText = "1.0.0.1";
    NewVersionText = "1.0.0.2";
    const std::string title = "Game (<span class=\"ver\">1.0.0.1</span> - <span class=\"ver\">1.0.0.2</span>)";
    EXPECT_EQ(Run({"Installing Game", "Warning: <disk> & more"}), Result());
    // Markup characters in a logged line are escaped, while the title keeps its span tags: those
    // come from the title's own template and not from the text of a run.
    const std::string first = Entry(title, "Installing Game\r\nWarning: &lt;disk&gt; &amp; more\r\n");
    EXPECT_EQ(Tarvolin::Test::ReadFile(m_log), k_builtInHeader + first + k_builtInFooter);

    NewVersionText = "1.0.0.3";
    const std::string secondTitle =
        "Game (<span class=\"ver\">1.0.0.1</span> - <span class=\"ver\">1.0.0.3</span>)";
    EXPECT_EQ(Run({"Installing Game again"}), Result());
    const std::string second = Entry(secondTitle, "Installing Game again\r\n");
    // Two runs share one header and one footer, so the second save has to insert its entry right
    // after the header and not append a second document.
    EXPECT_EQ(Tarvolin::Test::ReadFile(m_log), k_builtInHeader + second + first + k_builtInFooter);
    EXPECT_TRUE(Others().empty());

    // The skip ends the test here, after the byte comparisons, so those still count on a machine
    // without xmllint.
    if (!Tarvolin::Test::HaveProgram("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    Tarvolin::Test::ProgramOptions options;
    options.withStandardError = true;
    const auto checked = Tarvolin::Test::RunProgram({"xmllint", "--html", "--noout", m_log}, options);
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    EXPECT_EQ(checked.output, "");
    // And the file holds what xmllint reads: both entries' headings.
    const auto headings = Tarvolin::Test::RunProgram({"xmllint", "--html", "--xpath", "//h2", m_log}, options);
    EXPECT_EQ(headings.exitCode, 0) << headings.output;
    EXPECT_LT(headings.output.find("1.0.0.3"), headings.output.find("1.0.0.2")) << headings.output;
}

TEST_F(InstallLogFileTest, OldContentIsKeptOnlyWithinItsBoundsAndFrame)
{
    // The five built-in parts together.
    const size_t parts = k_builtInHeader.size() + std::string("<h2></h2>\r\n<pre>\r\n</pre>\r\n").size() +
                         k_builtInFooter.size();
    // Builds a log of exactly the given size. The size must be at least that of header and footer
    // together, or the unsigned subtraction wraps. For framed(parts) the filler is 26 bytes, the
    // length of an entry with empty title and body; one byte more is the smallest log that is
    // kept.
    const auto framed = [](size_t size, char fill) {
        return k_builtInHeader + std::string(size - k_builtInHeader.size() - k_builtInFooter.size(), fill) +
               k_builtInFooter;
    };
    const struct {
        std::string existing;
        bool kept;
    } cases[] = {
        {framed(262143, 'x'), true},
        {framed(262144, 'x'), false},
        {framed(parts + 1, 'x'), true},
        {framed(parts, 'x'), false},
        {"<HTML>" + framed(1000, 'x').substr(6), false}, // other templates
        {framed(1000, 'x') + "\r\n", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(Tarvolin::Test::WriteFile(m_log, c.existing));
        EXPECT_EQ(Run({"new"}), Result());
        const std::string entry = Entry("Game (<span class=\"ver\"></span> - <span class=\"ver\"></span>)", "new\r\n");
        // A kept log loses only its header here, since the new entry goes between that header and
        // the rest; the rest already ends with the footer. A log that is not kept leaves nothing
        // but the new entry.
        const std::string expected =
            k_builtInHeader + entry +
            (c.kept ? c.existing.substr(k_builtInHeader.size()) : k_builtInFooter);
        EXPECT_EQ(Tarvolin::Test::ReadFile(m_log), expected) << c.existing.size();
    }
}

TEST_F(InstallLogFileTest, TemplatesComeFromTheInstallerDataOrAllFromTheBuiltInParts)
{
    // The parts are written in the order header, entry start, title, title to content, lines,
    // content to end, footer. They end in a bare newline, so the CRLF after "one" in the expected
    // text can only come from the log's own line ending.
    const std::vector<std::pair<std::string, std::string>> templates{
        {"BaseHeader.html", "<html><head><title>Log</title></head><body>\n"},
        {"EntryStartToTitle.html", "<div><h1>"},
        {"EntryTitleToContent.html", "</h1><pre>"},
        {"EntryContentToEnd.html", "</pre></div>\n"},
        {"BaseFooter.html", "</body></html>\n"},
    };
    fs::create_directories(m_application.Path("InstallLogTemplate"));
    for (const auto& [name, text] : templates)
        ASSERT_TRUE(Tarvolin::Test::WriteFile(m_application.Path("InstallLogTemplate/" + name), text));
    const std::string title = "Game (<span class=\"ver\"></span> - <span class=\"ver\"></span>)";

    EXPECT_EQ(Run({"one"}), Result());
    EXPECT_EQ(Tarvolin::Test::ReadFile(m_log), "<html><head><title>Log</title></head><body>\n<div><h1>" + title +
                                                   "</h1><pre>one\r\n</pre></div>\n</body></html>\n");

    // With one part missing, all five are the built-in ones; the log made
    // with the other templates is not theirs and starts anew.
    fs::remove(m_application.Path("InstallLogTemplate/EntryContentToEnd.html"));
    ::InstallLog.ForgetTemplates();
    // ForgetTemplates has to come before this run, because the five parts loaded for the first run
    // would otherwise still be in use.
    EXPECT_EQ(Run({"two"}), Result());
    EXPECT_EQ(Tarvolin::Test::ReadFile(m_log), k_builtInHeader + Entry(title, "two\r\n") + k_builtInFooter);

    // The parts are loaded once per process.
    fs::remove_all(m_application.Path("InstallLogTemplate"));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_application.Path("InstallLogTemplate"), "not a folder"));
    EXPECT_EQ(Run({"three"}), Result());
    EXPECT_EQ(Tarvolin::Test::ReadFile(m_log),
              k_builtInHeader + Entry(title, "three\r\n") + Entry(title, "two\r\n") + k_builtInFooter);
}

TEST_F(InstallLogFileTest, ASaveThatCannotFinishLeavesTheEarlierLog)
{
    EXPECT_EQ(Run({"first"}), Result());
    const std::string before = Tarvolin::Test::ReadFile(m_log);

    // Writes past 16 KiB fail, as on a full disk.
    const std::vector<std::string> lines(2000, std::string(60, 'y'));
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
    // again without privileges. The 2000 lines of 60 characters make about 124000 bytes with their
    // line ends, far past 16384.
    struct rlimit limited = saved;
    limited.rlim_cur = 16384;
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
    // limit fails with an error that Save can report.
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const Result result = Run(lines);
    // The limit and the signal handler are put back before anything is checked, so that a failed
    // check cannot leave the rest of the test program with a 16 KiB file limit.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    EXPECT_EQ(result.GetSeverity(), Result::ERROR) << result.GetMessage();
    EXPECT_EQ(Tarvolin::Test::ReadFile(m_log), before);
    EXPECT_TRUE(Others().empty());

    // A log in a folder that does not exist: nothing is made.
    const std::string nowhere = m_install.Path("missing/log.html");
    ::InstallLog.Open(nowhere.c_str());
    EXPECT_EQ(::InstallLog.Save(nowhere.c_str()).GetSeverity(), Result::ERROR);
    EXPECT_FALSE(fs::exists(m_install.Path("missing")));
}

TEST_F(InstallLogFileTest, ThePatchGeneratorsTitleAndUninstallPath)
{
    const std::string empty = " (<span class=\"ver\"></span> - <span class=\"ver\"></span>)";
    EXPECT_EQ(GetPatchLogTitle(), "Game" + empty);
    // The name and the versions are text, shown as written.
    InstallerProductData.Set("ProductName", "Sword & <Shield> %s %n");
    OldVersionText = "1.0 <beta>";
    NewVersionText = "2.0";
    // The percent signs come through unchanged, so the product name is not used as a format
    // string, and the versions are escaped like the name.
    EXPECT_EQ(GetPatchLogTitle(), "Sword &amp; &lt;Shield&gt; %s %n (<span class=\"ver\">1.0 &lt;beta&gt;</span> - "
                                  "<span class=\"ver\">2.0</span>)");
    InstallerProductData.Clear();
    OldVersionText.clear();
    NewVersionText.clear();
    EXPECT_EQ(GetPatchLogTitle(), empty);

    // No patch generated: no uninstall path of its own.
    EXPECT_EQ(GetPatcherUninstallPath(), "");
    UninstallDataPath = "/opt/games/Game/";
    EXPECT_EQ(GetPatcherUninstallPath(), "/opt/games/Game/");
}

} // namespace
