// The installer program with its windowed front end, end to end, on a
// virtual display of the test's own, driven through the test control
// channel and, in the smoke test, by real pointer input from xdotool: the
// sample product as it ships (its own texts, skin and notes page), walked
// through sheet by sheet with a screenshot of each kept in the build folder
// (TestArtefacts/); and a variant of it (a long licence, a notes page that
// shows its address's locale) for the licence, link and folder rules. Links
// are checked against a recording opener that stands first in PATH as
// "xdg-open".
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Gtk/Tests/GtkTestDisplay.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Installer/Source/ScriptLanguage/TextTables.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileRead.h"
#include "TestSupport/ReadHold.h"
#include "TestSupport/TestSupport.h"

namespace fs = std::filesystem;
using GtkTest::ControlClient;
using GtkTest::VirtualDisplay;
using Tarvolin::Test::ProgramResult;
using Tarvolin::Test::RunProgram;

namespace {

const std::string k_program = TARVOLIN_INSTALLER_PROGRAM;
const std::string k_packer = TARVOLIN_PACK_SAMPLE;
const std::string k_sample = std::string(TARVOLIN_SOURCE_DIR) + "/SampleProduct";
const std::string k_suppressions = TARVOLIN_LSAN_SUPPRESSIONS;
const std::string k_artefacts = TARVOLIN_TEST_ARTEFACTS;

// The sample's own text for a key (its Localization.xml).
std::string SampleText(const char* key)
{
    static LocalizationTable* s_table = [] {
        auto* table = new LocalizationTable();
        LoadTextTableFromFile(table, (k_sample + "/Tomes/Localization.xml").c_str(), k_localizationElement, true);
        return table;
    }();
    return s_table->Substitute((std::string("{") + key + "}").c_str());
}

// A picture of a packed product's skin archive, written to a file.
bool ExtractSkinPicture(const std::string& tomes, const char* name, const std::string& path)
{
    ArchiveHandle archive = 0;
    if (!KFileOpenArchive((tomes + "/DezoVuradaz.kvr").c_str(), 0, 0, &archive))
        return false;
    uint8_t* data = nullptr;
    uint32_t size = 0;
    const bool loaded = KFileLoadFile(archive, name, &data, &size, 0, 0);
    const bool written =
        loaded && Tarvolin::Test::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size));
    KFileUnloadFile(data);
    KFileCloseArchive(archive);
    return written;
}

// The colours ("RRGGBB") of a row of a picture, from its left edge.
std::vector<std::string> PixelRow(const std::string& png, int y, int width)
{
    const ProgramResult pixels = RunProgram({"convert", png, "-crop", std::to_string(width) + "x1+0+" + std::to_string(y),
                                             "+repage", "txt:-"});
    std::vector<std::string> row;
    static const std::regex colour("#([0-9A-Fa-f]{6})");
    std::istringstream lines(pixels.output);
    for (std::string line; std::getline(lines, line);) {
        std::smatch found;
        if (line[0] != '#' && std::regex_search(line, found, colour))
            row.push_back(found[1].str());
    }
    return row;
}

// A licence far longer than its view, with links of four schemes.
std::string LongLicence()
{
    std::string html = "<html><head><title>Licence</title></head><body><h1>Licence Agreement</h1>\n"
                       "<p><a id=\"http\" href=\"http://example.test/licence\">terms on the web</a> "
                       "<a id=\"mailto\" href=\"mailto:licence@example.test\">write to us</a> "
                       "<a id=\"file\" href=\"file:///etc/hostname\">a local file</a> "
                       "<a id=\"script\" href=\"javascript:document.title='script ran'\">a script</a></p>\n";
    for (int i = 1; i <= 150; ++i)
        html += "<p>Clause " + std::to_string(i) + ". The person who installs this product agrees to clause " +
                std::to_string(i) + ".</p>\n";
    html += "<p id=\"end\">End of the licence.</p></body></html>\n";
    return html;
}

// The notes page writes the locale of its address's query into its title.
const char k_notes[] =
    "<html><head><title>Notes</title><script>document.title = decodeURIComponent(location.search.substring(1));"
    "</script></head>"
    "<body><h2>Sample Quest 1.1</h2>"
    "<p><a id=\"http\" href=\"https://example.test/notes\">notes on the web</a> "
    "<a id=\"file\" href=\"file:///etc/hostname\">a local file</a></p></body></html>\n";

// The opener that records what it was given, one line per call.
const char k_recorder[] = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$TARVOLIN_OPENER_RECORD\"\n";

// The reads of a product's archive, answered by a thread of the test (see
// ReadHold.h): the install goes on at its own pace while the test does other
// things, and can be frozen in a read of the archive while the test looks at
// it. Only the install thread reads the product's data, so the windowed
// front end goes on answering the control channel while the install is
// frozen.
class ArchiveFreeze {
public:
    ArchiveFreeze() = default;
    ~ArchiveFreeze()
    {
        if (m_thread.joinable()) {
            const char stop = 0;
            while (write(m_stop[1], &stop, 1) < 0 && errno == EINTR) {
            }
            m_thread.join();
        }
        for (int fd : m_stop)
            if (fd >= 0)
                close(fd);
        // The hold's end lets every read go on.
    }
    ArchiveFreeze(const ArchiveFreeze&) = delete;
    ArchiveFreeze& operator=(const ArchiveFreeze&) = delete;

    // Watches the archive and starts answering its reads; false when
    // fanotify cannot be had (it needs root).
    bool Start(const std::string& archive)
    {
        if (!m_hold.Watch(archive) || pipe2(m_stop, O_CLOEXEC) != 0)
            return false;
        m_thread = std::thread([this] { Serve(); });
        return true;
    }

    // The install stops in a read of the archive once `passing` more reads
    // went on; with one stopped now, that one goes on first.
    void Freeze(uint64_t passing)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_hold.Release();
        m_hold.Hold(passing);
    }
    // Whether the install waits in a read within the time given (a hang
    // guard: it never waits there when it reads no more).
    bool Frozen(int limitMs)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return m_hold.Holding(); });
    }

    // The install goes on at its own pace.
    void Thaw()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_hold.Release();
    }

private:
    void Serve()
    {
        for (;;) {
            pollfd wait[2] = {{m_hold.Descriptor(), POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (poll(wait, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (wait[1].revents != 0)
                return;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_hold.Serve();
            }
            m_changed.notify_all();
        }
    }

    Tarvolin::Test::ReadHold m_hold;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
};

class WindowedInstall : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
#if !defined(TARVOLIN_HAVE_GTK_FRONT_END) || !defined(TARVOLIN_GTK_TEST_CONTROL)
        return; // every test skips (SetUp says why)
#endif
        s_packs = new Tarvolin::Test::TempFolder("tarvolin-windowed-packs-");
        // The variant: a long licence, a notes page that shows its locale,
        // and a locale code that must be escaped in the page's address.
        const std::string source = s_packs->Path("sample");
        s_tomes = s_packs->Path("tomes");
        fs::copy(k_sample, source, fs::copy_options::recursive);
        Tarvolin::Test::WriteFile(source + "/Installer/EULA.html", LongLicence());
        Tarvolin::Test::WriteFile(source + "/Installer/Notes.html", std::string(k_notes));
        std::string data = Tarvolin::Test::ReadFile(source + "/Tomes/ProductData.xml");
        data.replace(data.find("ProductLocaleCode\tenUS"), std::strlen("ProductLocaleCode\tenUS"), "ProductLocaleCode\tde DE");
        Tarvolin::Test::WriteFile(source + "/Tomes/ProductData.xml", data);
        fs::create_directories(s_tomes);
        // The sample as it ships, with 96 MiB of data more, so that its
        // progress can be watched.
        s_sampleTomes = s_packs->Path("sample-tomes");
        fs::create_directories(s_sampleTomes);
        s_packed = RunProgram({k_packer, source, s_tomes}).exitCode == 0 &&
                   RunProgram({k_packer, k_sample, s_sampleTomes, "--bulk-mib", "96"}).exitCode == 0 &&
                   ExtractSkinPicture(s_sampleTomes, "main_backgnd.png", s_packs->Path("main_backgnd.png")) &&
                   ExtractSkinPicture(s_sampleTomes, "progressbar.png", s_packs->Path("progressbar.png")) &&
                   ExtractSkinPicture(s_sampleTomes, "progressbar_empty.png", s_packs->Path("progressbar_empty.png"));
    }
    static void TearDownTestSuite()
    {
        delete s_packs;
        s_packs = nullptr;
    }

    void SetUp() override
    {
#if !defined(TARVOLIN_HAVE_GTK_FRONT_END)
        GTEST_SKIP() << "this build has no windowed front end (GTK 3 or WebKitGTK 4.1 was not found)";
#elif !defined(TARVOLIN_GTK_TEST_CONTROL)
        GTEST_SKIP() << "the windowed front end's test control channel is not built "
                        "(TARVOLIN_GTK_TEST_CONTROL is off, as in a release build)";
#endif
        if (GtkTest::k_underThreadSanitizer) {
            GTEST_SKIP() << "WebKitGTK and JavaScriptCore are not built for ThreadSanitizer: it reports races inside their own locks (WTF::ParkingLot)";
        }
        if (!VirtualDisplay::Available()) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        ASSERT_TRUE(s_packed) << "the sample product could not be packed";
        ASSERT_FALSE(m_folder.Folder().empty());
        m_display = std::make_unique<VirtualDisplay>(m_folder.Path("display"));
        ASSERT_TRUE(m_display->Started()) << "Xvfb did not start";
        fs::create_directories(m_folder.Path("bin"));
        fs::create_directories(m_folder.Path("tmp"));
        fs::create_directories(m_folder.Path("control"));
        fs::permissions(m_folder.Path("control"), fs::perms::owner_all, fs::perm_options::replace);
        Tarvolin::Test::WriteFile(m_folder.Path("bin/xdg-open"), std::string(k_recorder));
        fs::permissions(m_folder.Path("bin/xdg-open"), fs::perms::owner_all, fs::perm_options::replace);
    }

    void TearDown() override
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            for (int i = 0; i < 100 && waitpid(m_pid, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        m_display.reset();
    }

    std::string Socket() const { return m_folder.Path("control/socket"); }
    std::string Record() const { return m_folder.Path("opened.txt"); }
    std::string Home() const { return m_folder.Path("display/home"); }

    // The folder cannot be written to by the program: for root (whom file
    // modes do not stop) it is mounted read-only in a mount namespace of
    // the program's own, for anyone else its mode says so.
    void MakeReadOnly(const std::string& folder)
    {
        if (geteuid() == 0)
            m_readOnly = folder;
        else
            fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    }

    // Starts the program on the display (with the tomes folder given, else
    // the variant's); its output goes to "output.txt".
    void Start(const std::vector<std::string>& options = {}, bool withDisplay = true, const std::string& tomes = {})
    {
        std::vector<std::string> command = {"env"};
        if (withDisplay) {
            for (const std::string& variable : m_display->Environment())
                command.push_back(variable);
        } else {
            command.insert(command.end(), {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "HOME=" + Home()});
            fs::create_directories(Home());
        }
        const char* path = getenv("PATH");
        command.push_back("PATH=" + m_folder.Path("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
        command.push_back("TMPDIR=" + m_folder.Path("tmp"));
        command.push_back("TARVOLIN_GTK_CONTROL=" + Socket());
        command.push_back("TARVOLIN_OPENER_RECORD=" + Record());
        // GTK and WebKit keep what they allocate until exit, by design.
        const char* asan = getenv("ASAN_OPTIONS");
        command.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                          "detect_leaks=1");
        command.push_back("LSAN_OPTIONS=suppressions=" + k_suppressions + ":print_suppressions=0");
        command.push_back(k_program);
        command.push_back("--tomes=" + (tomes.empty() ? s_tomes : tomes));
        command.insert(command.end(), options.begin(), options.end());
        const int output = open(m_folder.Path("output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(output, 0);
        const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const std::string env = Tarvolin::Test::FindProgram("env");
        const std::string readOnly = m_readOnly;
        Tarvolin::Test::Internal::ArgumentVector argv(command);
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(output, STDOUT_FILENO);
            dup2(output, STDERR_FILENO);
            dup2(devnull, STDIN_FILENO);
            if (!readOnly.empty() &&
                (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 mount(readOnly.c_str(), readOnly.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                 mount(nullptr, readOnly.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0))
                _exit(120);
            execv(env.c_str(), argv.data());
            _exit(121);
        }
        close(output);
        close(devnull);
        ASSERT_GT(m_pid, 0);
        if (withDisplay) {
            ASSERT_TRUE(m_client.Connect(Socket(), 60000)) << Output();
        }
    }

    std::string Output() const { return Tarvolin::Test::ReadFile(m_folder.Path("output.txt")); }

    // The program's exit code once it ended (at most the time given); -2
    // when it still runs.
    int WaitForEnd(int seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t done = waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -2;
    }

    std::string Ok(const std::string& command) { return m_client.Command(command); }

    // The agreement, read to its end through the channel, then accepted.
    void AgreeThroughChannel()
    {
        ASSERT_EQ(Ok("wait sheet agreement 60000"), "ok") << Output();
        ASSERT_EQ(Ok("wait load agreement.document 60000"), "ok");
        ASSERT_EQ(Ok("scroll agreement.document"), "ok");
        ASSERT_EQ(Ok("wait enabled agreement.button1 10000"), "ok");
        ASSERT_EQ(Ok("press agreement.button1"), "ok");
    }

    // The path sheet's folder chooser takes a folder.
    void ChooseFolder(const std::string& folder)
    {
        ASSERT_EQ(Ok("press path.select"), "ok");
        ASSERT_EQ(Ok("wait sheet chooser 20000"), "ok");
        ASSERT_EQ(Ok("choose " + folder), "ok");
        ASSERT_EQ(Ok("wait gone chooser 20000"), "ok");
    }

    void ExpectInstalled(const std::string& folder)
    {
        EXPECT_EQ(Tarvolin::Test::ReadFile(folder + "/Data/Readme.txt"),
                  Tarvolin::Test::ReadFile(k_sample + "/Files/Data/Readme.txt"));
        EXPECT_TRUE(fs::exists(folder + "/Data/Maps/Cave Depths.map"));
        const std::string log = Tarvolin::Test::ReadFile(folder + "/Sample Quest Install Log.html");
        EXPECT_NE(log.find("Installing Sample Quest to "), std::string::npos) << log;
    }

    // Fails on a text of a sheet's control that is a key the tables lack
    // ("<Key>").
    void ExpectOwnTexts(const std::string& sheet)
    {
        std::vector<std::string> controls;
        ASSERT_EQ(m_client.Command("list " + sheet, &controls), "ok");
        EXPECT_FALSE(controls.empty()) << sheet;
        static const std::regex key("<[A-Za-z0-9_%.]+>");
        for (const std::string& control : controls)
            EXPECT_FALSE(std::regex_search(control, key)) << control;
    }

    // What the screen shows of a sheet or control, as a PNG file.
    bool Screenshot(const std::string& name, const std::string& path)
    {
        int x = 0, y = 0, width = 0, height = 0;
        if (!m_client.Geometry(name, &x, &y, &width, &height))
            return false;
        const std::string area = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                                 std::to_string(y);
        return RunProgram({"import", "-display", m_display->Name(), "-window", "root", "-crop", area, "+repage", path})
                   .exitCode == 0;
    }

    // How far the drawn bar is filled: the columns of its middle row that
    // show the full picture where the full and the empty pictures differ.
    int DrawnFill(const std::string& shot)
    {
        const int middle = 12;
        const std::vector<std::string> drawn = PixelRow(shot, middle, 480);
        const std::vector<std::string> full = PixelRow(s_packs->Path("progressbar.png"), middle, 480);
        const std::vector<std::string> empty = PixelRow(s_packs->Path("progressbar_empty.png"), middle, 480);
        EXPECT_EQ(drawn.size(), 480u);
        int filled = 0;
        for (size_t x = 0; x < drawn.size() && x < full.size() && x < empty.size(); ++x)
            filled += full[x] != empty[x] && drawn[x] == full[x] ? 1 : 0;
        return filled;
    }

    // The bar's value as the control channel reads it.
    double BarValue(const std::string& bar) { return std::atof(m_client.Get(bar).title.c_str()); }

    // The folder this test's screenshots are kept in (in the build folder),
    // emptied.
    static std::string Artefacts()
    {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string folder = k_artefacts + "/" + test->test_suite_name() + "." + test->name();
        fs::remove_all(folder);
        fs::create_directories(folder);
        return folder;
    }

    static Tarvolin::Test::TempFolder* s_packs;
    static std::string s_tomes;
    static std::string s_sampleTomes;
    static bool s_packed;
    Tarvolin::Test::TempFolder m_folder{"tarvolin-windowed-"};
    std::unique_ptr<VirtualDisplay> m_display;
    ControlClient m_client;
    pid_t m_pid = -1;
    std::string m_readOnly;
};

Tarvolin::Test::TempFolder* WindowedInstall::s_packs = nullptr;
std::string WindowedInstall::s_tomes;
std::string WindowedInstall::s_sampleTomes;
bool WindowedInstall::s_packed = false;

TEST_F(WindowedInstall, TheSampleAsItShipsWalksThroughEverySheetWithItsOwnTextsAndPictures)
{
    const std::string shots = Artefacts();
    const std::string readOnly = m_folder.Path("read-only");
    fs::create_directories(readOnly);
    MakeReadOnly(readOnly);
    ArchiveFreeze freeze;
    const bool canFreeze = freeze.Start(s_sampleTomes + "/Sample Data.KVR");
    Start({}, true, s_sampleTomes);
    // Each sheet once it is up: every text is the sample's own, and what the
    // screen shows of it is kept.
    auto sheet = [&](const std::string& name, const std::string& shot) {
        ASSERT_EQ(Ok("wait sheet " + name + " 60000"), "ok") << Output();
        ExpectOwnTexts(name);
        EXPECT_TRUE(Screenshot(name, shots + "/" + shot + ".png")) << shot;
    };

    ASSERT_EQ(Ok("wait sheet agreement 60000"), "ok") << Output();
    ASSERT_EQ(Ok("wait load agreement.document 60000"), "ok");
    // The short licence is read whole at once.
    ASSERT_EQ(Ok("wait enabled agreement.button1 10000"), "ok");
    sheet("agreement", "1-licence");
    ExpectOwnTexts("main");
    ASSERT_EQ(Ok("press agreement.button1"), "ok");

    sheet("path", "2-folder");
    // A folder the program may not write into is refused with its message,
    // and the folder sheet comes back.
    ChooseFolder(readOnly);
    ASSERT_EQ(Ok("press path.install"), "ok");
    sheet("error", "3-folder-refused");
    std::string refusal = SampleText("FolderNotWritable%s");
    refusal.replace(refusal.find("%s"), 2, readOnly);
    EXPECT_NE(m_client.Get("error.list").title.find(refusal), std::string::npos) << m_client.Get("error.list").title;
    ASSERT_EQ(Ok("press error.button1"), "ok");
    sheet("path", "4-folder-again");
    const std::string games = m_folder.Path("games");
    fs::create_directories(games);
    ChooseFolder(games);
    // The progress sheet with the notes page. Its skinned bar's fill grows
    // with the install: one picture part way, one later, each taken while
    // the install stands still in a read of the product's data.
    //
    // From the install's start it moves on by k_step reads of the data at a
    // time (of some 24000) until the bar, once the main thread has run every
    // update posted before, shows more than 3%: a known point, some k_step
    // reads past the one where the bar passed 3%.
    constexpr uint64_t k_step = 64;
    if (canFreeze)
        freeze.Freeze(k_step);
    ASSERT_EQ(Ok("press path.install"), "ok");
    double early = 0;
    while (canFreeze) {
        ASSERT_TRUE(freeze.Frozen(60000)) << "the install read no more, its bar at " << early << "\n" << Output();
        ASSERT_EQ(Ok("wait idle 60000"), "ok");
        early = BarValue("notes.bar");
        if (early > 0.03)
            break;
        freeze.Freeze(k_step);
    }
    ASSERT_EQ(Ok("wait sheet notes 60000"), "ok") << Output();
    if (canFreeze) {
        ASSERT_LT(early, 0.6) << "the install was not frozen part way";
        // How far the bar on the screen is filled, its picture kept.
        auto shownFill = [&](const std::string& shot) { return Screenshot("notes.bar", shot) ? DrawnFill(shot) : 0; };
        // The screen shows the frozen value's bar once it was drawn, and
        // never more (the install stands still).
        int filledEarly = 0;
        EXPECT_TRUE(Tarvolin::Test::WaitUntil(
            [&] { return (filledEarly = shownFill(shots + "/5-bar-early.png")) > 0; }, 60000));
        freeze.Thaw();
        ExpectOwnTexts("notes");
        ASSERT_EQ(Ok("wait load notes.page 30000"), "ok");
        EXPECT_TRUE(Screenshot("notes", shots + "/6-progress.png"));
        // Later, again frozen: 0.3 of the bar (some 136 columns) more, once
        // the screen caught up with it.
        ASSERT_TRUE(Tarvolin::Test::WaitUntil([&] { return BarValue("notes.bar") >= early + 0.3; }, 60000)) << Output();
        freeze.Freeze(0);
        ASSERT_TRUE(freeze.Frozen(60000)) << Output();
        int filledLater = 0;
        EXPECT_TRUE(Tarvolin::Test::WaitUntil(
            [&] { return (filledLater = shownFill(shots + "/7-bar-later.png")) > filledEarly + 100; }, 60000));
        EXPECT_GT(filledLater, filledEarly + 100) << early << " " << BarValue("notes.bar");
        freeze.Thaw();
    }
    EXPECT_TRUE(m_client.Get("notes.bar").visible);
    EXPECT_FALSE(m_client.Get("notes.plainBar").visible);
    // The notes page shows, read with the product data's locale code.
    std::vector<std::string> page;
    ASSERT_EQ(m_client.Command("eval notes.page location.search + '|' + document.querySelector('h2').textContent", &page),
              "ok");
    EXPECT_EQ(page, std::vector<std::string>{"value ?enUS|Sample Quest 1.1"});

    // The finish names the folder; OK ends the run, whose last line names
    // it too.
    ASSERT_EQ(Ok("wait title notes.button 120000 " + SampleText("OK")), "ok") << Output();
    const std::string folder = games + "/Sample Quest";
    EXPECT_EQ(m_client.Get("notes.folder").title, "Sample Quest was installed into: " + folder);
    EXPECT_EQ(m_client.Get("notes.text").title, SampleText("InstallSuccessful"));
    // Full: from the left margin to the right one, 480 - 13 - 13 columns.
    ASSERT_TRUE(Screenshot("notes.bar", shots + "/8-bar-full.png"));
    EXPECT_EQ(DrawnFill(shots + "/8-bar-full.png"), 454);
    sheet("notes", "9-finish");
    ASSERT_EQ(Ok("press notes.button"), "ok");
    EXPECT_EQ(WaitForEnd(60), 0) << Output();
    ExpectInstalled(folder);
    const std::string output = Output();
    EXPECT_EQ(output.substr(output.rfind('\n', output.size() - 2) + 1), "Sample Quest was installed into: " + folder + "\n")
        << output;
    EXPECT_TRUE(fs::is_empty(readOnly));
    if (!canFreeze)
        GTEST_SKIP() << "the bar's pictures part way need fanotify to freeze the install's reads (root)";
}

TEST_F(WindowedInstall, TheLicenceMustBeReadToItsEndAndTheFolderRulesHoldTheInstallButton)
{
    Start();
    // The main window: its menu titled with the product's name (once
    // start-up has read it), its skinned background drawn.
    Tarvolin::Test::WaitUntil([this] { return m_client.Get("main.quit").title == "Quit Sample Quest"; }, 30000);
    EXPECT_EQ(m_client.Get("main.quit").title, "Quit Sample Quest");
    {
        // The background below the menu bar is the skin's picture.
        const std::string png = m_folder.Path("main.png");
        ASSERT_EQ(Ok("draw main " + png), "ok");
        const int menu = std::atoi(RunProgram({"identify", "-format", "%h", png}).output.c_str()) - 420;
        ASSERT_GE(menu, 0);
        const ProgramResult drawn = RunProgram({"convert", png, "-format", "%[hex:p{300,300}]", "info:"});
        const ProgramResult skin = RunProgram({"convert", s_packs->Path("main_backgnd.png"), "-format",
                                               "%[hex:p{300," + std::to_string(300 - menu) + "}]", "info:"});
        EXPECT_EQ(drawn.output.substr(0, 6), skin.output.substr(0, 6)) << drawn.output << " " << skin.output;
    }

    ASSERT_EQ(Ok("wait sheet agreement 60000"), "ok") << Output();
    ASSERT_EQ(Ok("wait load agreement.document 60000"), "ok");
    // A free-standing window centred on the main window.
    int mainX = 0, mainY = 0, mainWidth = 0, mainHeight = 0, x = 0, y = 0, width = 0, height = 0;
    ASSERT_TRUE(m_client.Geometry("main", &mainX, &mainY, &mainWidth, &mainHeight));
    ASSERT_TRUE(m_client.Geometry("agreement", &x, &y, &width, &height));
    EXPECT_NEAR(x + width / 2, mainX + mainWidth / 2, 2);
    EXPECT_NEAR(y + height / 2, mainY + mainHeight / 2, 2);
    std::vector<std::string> controls;
    ASSERT_EQ(m_client.Command("list", &controls), "ok");
    EXPECT_NE(std::find(controls.begin(), controls.end(), "control agreement.button1\tAgree\t0\t1"), controls.end());
    EXPECT_NE(std::find(controls.begin(), controls.end(), "control agreement.button2\tDisagree\t1\t1"), controls.end());
    EXPECT_EQ(m_client.Get("agreement.hint").title, SampleText("ScrollToEnd"));
    // Loaded and checked many times over: still not read to its end.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(m_client.Get("agreement.button1").enabled);
    EXPECT_EQ(Ok("press agreement.button1"), "error disabled");
    // Half way is not the end either.
    std::vector<std::string> value;
    ASSERT_EQ(m_client.Command("eval agreement.document window.scrollTo(0, document.scrollingElement.scrollHeight / 2); 1", &value), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(m_client.Get("agreement.button1").enabled);
    ASSERT_EQ(Ok("scroll agreement.document"), "ok");
    ASSERT_EQ(Ok("wait enabled agreement.button1 10000"), "ok");
    EXPECT_EQ(m_client.Get("agreement.hint").title, SampleText("ConfirmAgreement"));
    ASSERT_EQ(Ok("press agreement.button1"), "ok");

    // The path sheet: the proposed folder in the home folder.
    ASSERT_EQ(Ok("wait sheet path 30000"), "ok");
    EXPECT_TRUE(m_client.Get("path.install").enabled);
    EXPECT_EQ(m_client.Get("path.willBeInstalled").title, SampleText("Win32_PleaseChooseDirectory"));
    EXPECT_EQ(m_client.Get("path.size").title.empty(), false);
    int pathX = 0, pathY = 0, pathWidth = 0, pathHeight = 0, installX = 0, installY = 0, installWidth = 0,
        installHeight = 0;
    ASSERT_TRUE(m_client.Geometry("path", &pathX, &pathY, &pathWidth, &pathHeight));
    ASSERT_TRUE(m_client.Geometry("path.install", &installX, &installY, &installWidth, &installHeight));
    // A folder whose name holds ';' is refused. It lies one folder higher
    // than the proposed one: one row fewer, the window 24 points lower
    // with its top edge kept, the buttons 24 points higher.
    const std::string odd = m_folder.Path("odd;name");
    fs::create_directories(odd);
    ChooseFolder(odd);
    int x2 = 0, y2 = 0, width2 = 0, height2 = 0, buttonX = 0, buttonY = 0, buttonWidth = 0, buttonHeight = 0;
    // The window manager's part of a resize comes back as an event: waited
    // for (30 s, a hang guard), then it must be exactly that.
    Tarvolin::Test::WaitUntil(
        [&] {
            return m_client.Geometry("path", &x2, &y2, &width2, &height2) &&
                   m_client.Geometry("path.install", &buttonX, &buttonY, &buttonWidth, &buttonHeight) &&
                   y2 == pathY && height2 == pathHeight - 24 && buttonY == installY - 24;
        },
        30000);
    EXPECT_EQ(y2, pathY);
    EXPECT_EQ(height2, pathHeight - 24);
    EXPECT_EQ(buttonY, installY - 24);
    EXPECT_FALSE(m_client.Get("path.install").enabled);
    EXPECT_EQ(m_client.Get("path.willBeInstalled").title, SampleText("Win32_InvalidDirectory"));
    EXPECT_EQ(Ok("press path.install"), "error disabled");
    // A system folder passes the sheet's rules; the install's own check
    // refuses it with the error sheet, whose button brings the folder
    // choice back.
    ChooseFolder("/usr");
    EXPECT_TRUE(m_client.Get("path.install").enabled);
    ASSERT_EQ(Ok("press path.install"), "ok");
    ASSERT_EQ(Ok("wait sheet error 30000"), "ok") << Output();
    const auto message = m_client.Get("error.list");
    EXPECT_NE(message.title.find(SampleText("CannotInstallInSystemDirectory")), std::string::npos) << message.title;
    EXPECT_TRUE(m_client.Get("error.button1").visible);
    EXPECT_FALSE(m_client.Get("error.button2").visible);
    EXPECT_EQ(Ok("press error.button2"), "error hidden");
    ASSERT_EQ(Ok("press error.button1"), "ok");
    ASSERT_EQ(Ok("wait sheet path 30000"), "ok") << Output();
    // Cancelled there, the run ends without an install.
    ASSERT_EQ(Ok("press path.cancel"), "ok");
    EXPECT_EQ(WaitForEnd(60), 1) << Output();
    EXPECT_FALSE(fs::exists("/usr/Sample Quest"));
}

TEST_F(WindowedInstall, LinksReachTheOpenerOnlyForWebAndMailAndTheNotesPageReadsItsLocale)
{
    Start();
    ASSERT_EQ(Ok("wait sheet agreement 60000"), "ok") << Output();
    ASSERT_EQ(Ok("wait load agreement.document 60000"), "ok");
    // Links followed in the licence: each one a click on the link.
    for (const char* id : {"http", "mailto", "file", "script"}) {
        std::vector<std::string> value;
        ASSERT_EQ(m_client.Command(std::string("eval agreement.document document.getElementById('") + id + "').click(); 1",
                                   &value),
                  "ok");
    }
    // The licence stays the document of its view.
    std::vector<std::string> where;
    ASSERT_EQ(m_client.Command("eval agreement.document location.protocol + document.getElementById('end').id", &where), "ok");
    EXPECT_EQ(where, std::vector<std::string>{"value file:end"});

    ASSERT_EQ(Ok("scroll agreement.document"), "ok");
    ASSERT_EQ(Ok("wait enabled agreement.button1 10000"), "ok");
    ASSERT_EQ(Ok("press agreement.button1"), "ok");
    ASSERT_EQ(Ok("wait sheet path 30000"), "ok");
    const std::string destination = m_folder.Path("games");
    fs::create_directories(destination);
    ChooseFolder(destination);
    ASSERT_EQ(Ok("press path.install"), "ok");

    // The notes sheet: the page's script wrote the locale of its address.
    ASSERT_EQ(Ok("wait sheet notes 30000"), "ok") << Output();
    ASSERT_EQ(Ok("wait load notes.page 30000"), "ok");
    // The product data's locale code, escaped in the address (the page,
    // its own document once re-encoded by the web engine, loaded).
    ASSERT_EQ(Ok("wait title notes.page 10000 de DE"), "ok");
    for (const char* id : {"http", "file"}) {
        std::vector<std::string> value;
        ASSERT_EQ(m_client.Command(std::string("eval notes.page document.getElementById('") + id + "').click(); 1", &value),
                  "ok");
    }
    ASSERT_EQ(Ok("wait title notes.button 120000 OK"), "ok") << Output();
    ASSERT_EQ(Ok("press notes.button"), "ok");
    EXPECT_EQ(WaitForEnd(60), 0) << Output();
    ExpectInstalled(destination + "/Sample Quest");

    // The opener got the web and mail addresses, in order, and nothing
    // else; the script link ran in the page and opened nothing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string opened;
    while (std::chrono::steady_clock::now() < deadline) {
        opened = Tarvolin::Test::ReadFile(Record());
        if (opened.find("notes") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(opened, "http://example.test/licence\nmailto:licence@example.test\nhttps://example.test/notes\n");
    EXPECT_NE(Output().find("refused to open file:///etc/hostname"), std::string::npos) << Output();
}

TEST_F(WindowedInstall, TheEndIsNoticedWhileTheScrollerIsStillHeld)
{
    if (!Tarvolin::Test::HaveProgram("xdotool"))
        GTEST_SKIP() << "xdotool is not installed";
    Start();
    ASSERT_EQ(Ok("wait sheet agreement 60000"), "ok") << Output();
    ASSERT_EQ(Ok("wait load agreement.document 60000"), "ok");
    int x = 0, y = 0, width = 0, height = 0;
    ASSERT_TRUE(m_client.Geometry("agreement.document", &x, &y, &width, &height));
    auto xdotool = [&](std::vector<std::string> arguments) {
        std::vector<std::string> command = {"env", "DISPLAY=" + m_display->Name(), "xdotool"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return RunProgram(command).exitCode;
    };
    // The scroller's thumb at the top of the view's right edge, pressed
    // and dragged to the bottom, and held there.
    const std::string edge = std::to_string(x + width - 4);
    ASSERT_EQ(xdotool({"mousemove", "--sync", edge, std::to_string(y + 6)}), 0);
    ASSERT_EQ(xdotool({"mousedown", "1"}), 0);
    for (int step = 1; step <= 10; ++step)
        ASSERT_EQ(xdotool({"mousemove", "--sync", edge, std::to_string(y + 6 + (height + 40) * step / 10)}), 0);
    const std::string seen = Ok("wait enabled agreement.button1 5000");
    std::vector<std::string> where;
    m_client.Command("eval agreement.document Math.round(window.scrollY)", &where);
    ASSERT_EQ(xdotool({"mouseup", "1"}), 0);
    EXPECT_EQ(seen, "ok") << (where.empty() ? std::string() : where.front());
}

TEST_F(WindowedInstall, APersonInstallsWithThePointerAndWithoutADisplayTheConsoleDoesIt)
{
    if (!Tarvolin::Test::HaveProgram("xdotool"))
        GTEST_SKIP() << "xdotool is not installed";
    Start();
    const std::vector<std::string> display = {"env", "DISPLAY=" + m_display->Name(), "xdotool"};
    auto xdotool = [&](std::vector<std::string> arguments) {
        std::vector<std::string> command = display;
        command.insert(command.end(), arguments.begin(), arguments.end());
        return RunProgram(command).exitCode;
    };
    auto clickOn = [&](const std::string& control) {
        int x = 0, y = 0, width = 0, height = 0;
        ASSERT_TRUE(m_client.Geometry(control, &x, &y, &width, &height)) << control;
        ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(x + width / 2), std::to_string(y + height / 2)}), 0);
        ASSERT_EQ(xdotool({"click", "1"}), 0);
    };

    ASSERT_EQ(Ok("wait sheet agreement 60000"), "ok") << Output();
    ASSERT_EQ(Ok("wait load agreement.document 60000"), "ok");
    // The wheel over the licence until the accept button comes alive.
    int x = 0, y = 0, width = 0, height = 0;
    ASSERT_TRUE(m_client.Geometry("agreement.document", &x, &y, &width, &height));
    ASSERT_EQ(xdotool({"mousemove", "--sync", std::to_string(x + width / 2), std::to_string(y + height / 2)}), 0);
    for (int turn = 0; turn < 40 && !m_client.Get("agreement.button1").enabled; ++turn)
        ASSERT_EQ(xdotool({"click", "--repeat", "15", "--delay", "5", "5"}), 0);
    ASSERT_EQ(Ok("wait enabled agreement.button1 5000"), "ok");
    clickOn("agreement.button1");

    // Install into the proposed folder, then OK.
    ASSERT_EQ(Ok("wait sheet path 30000"), "ok");
    clickOn("path.install");
    ASSERT_EQ(Ok("wait sheet notes 30000"), "ok") << Output();
    ASSERT_EQ(Ok("wait title notes.button 120000 OK"), "ok") << Output();
    clickOn("notes.button");
    EXPECT_EQ(WaitForEnd(60), 0) << Output();
    ExpectInstalled(Home() + "/Sample Quest");

    // The same program without a display: the console front end.
    const std::string destination = m_folder.Path("console");
    fs::create_directories(destination);
    Start({"--destination=" + destination}, false);
    EXPECT_EQ(WaitForEnd(120), 0) << Output();
    EXPECT_NE(Output().find("Sample Quest was installed into: " + destination), std::string::npos) << Output();
    ExpectInstalled(destination);

    // Hidden mode without a display: nothing is shown or asked. Start-up
    // needs the parent process on the comm channel there; with none
    // listening the run ends by itself, refused, and installs nothing.
    const std::string hidden = m_folder.Path("hidden");
    fs::create_directories(hidden);
    Start({"--destination=" + hidden, "--hiddenProcessing=1"}, false);
    EXPECT_EQ(WaitForEnd(120), 2) << Output();
    EXPECT_EQ(Output().find("%"), std::string::npos) << Output(); // no console bar
    EXPECT_TRUE(fs::is_empty(hidden)) << Output();
}

} // namespace
