// The application object through the headless front end: the blocking-sheet
// protocol under eight workers and the main thread at once (with a
// watchdog), sheets of the main thread shown inside another, the error
// sheet's contents, the disc request against a table of mounts, the hidden
// mode before the channel connects, quitting, window closing, the menu
// titles and the launch sequence with a stand-in start-up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Application/HeadlessFrontEnd.h"
#include "Installer/Source/Application/InstallerApp.h"
#include "Installer/Source/Engine/InstallerDiscVolumes.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallerInterrupts.h"
#include "Installer/Source/Engine/InstallerOptions.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Shared/SkinHandling/SkinArchive.h"
#include "TestSupport/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Fails the test (the whole program) when the work is not done in time: a
// deadlock must not hang the suite.
class Watchdog {
public:
    // Takes the time limit in seconds, which runs from construction to destruction. A test
    // therefore declares its watchdog just before the part that could block, and leaving the scope
    // calls it off.
    explicit Watchdog(int seconds)
        : m_thread([this, seconds] {
              std::unique_lock<std::mutex> lock(m_lock);
              // The predicate form swallows spurious wake-ups and returns false only when the time
              // is up with m_done still unset.
              if (!m_changed.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_done; })) {
                  std::fprintf(stderr, "watchdog: the sheets did not finish within %d s (deadlock)\n", seconds);
                  // A recorded test failure would not help here, since the blocked main thread
                  // would not get back to the framework. Aborting ends the process from this
                  // thread.
                  std::abort();
              }
          })
    {
    }
    // Calls the timer off and waits for its thread. The join is required because destroying a
    // joinable std::thread terminates the program.
    ~Watchdog()
    {
        {
            // Setting the flag under the lock keeps the notification from falling between the
            // timer's look at m_done and its going to sleep, which would leave the join waiting
            // for the full time limit.
            std::lock_guard<std::mutex> lock(m_lock);
            m_done = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_done = false;
    // Must stay the last member: members are built in declaration order, and the thread uses the
    // lock, the condition and the flag as soon as it starts.
    std::thread m_thread;
};

// A mount table and labels the test decides; ejections are recorded.
class TableSource : public OpticalMediaSource {
public:
    // Returns a copy made under the lock, so a caller can walk through it while another thread
    // adds or ejects a disc.
    std::vector<MountEntry> MountTable() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return table;
    }
    std::string Label(const MountEntry& volume) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A lookup with find leaves the map as it is for an unknown mount point, which gets an
        // empty label.
        auto found = labels.find(volume.mountPoint);
        return found != labels.end() ? found->second : std::string();
    }
    // Records the device and drops every mount whose source equals it, so a later look at the
    // table no longer meets that disc. The label stays behind, which is harmless because labels
    // are only looked up for a mount.
    bool Eject(const std::string& device) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ejected.push_back(device);
        // The wrong disc leaves the drive.
        for (auto it = table.begin(); it != table.end();)
            it = it->source == device ? table.erase(it) : it + 1;
        return true;
    }
    // Adds the mount and its label in one locked step, so no reader finds the volume without its
    // label.
    void Add(const MountEntry& entry, const std::string& label)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        table.push_back(entry);
        labels[entry.mountPoint] = label;
    }
    std::vector<std::string> Ejected()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return ejected;
    }

    // Guards the three containers below, which the test's own threads and the application's disc
    // search use at the same time. Tests go through the methods instead of touching the
    // containers.
    std::mutex m_lock;
    std::vector<MountEntry> table;
    std::map<std::string, std::string> labels;
    std::vector<std::string> ejected;
};

// Gives each test fresh options, a cleared cancel flag, the few localized strings the sheets need
// and its own mount table. These are process-wide, so whatever SetUp changes has to be undone in
// TearDown.
class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetInstallerOptions();
        ::InstallerEngine.ClearCancel();
        ::InstallerLocalization.Set("Cancel", "&Cancel");
        ::InstallerLocalization.Set("RepairButton", "&Repair");
        ::InstallerLocalization.Set("PleaseInsertCD%s", "Please insert %s");
        ::InstallerLocalization.Set("Installer", "Installer");
        ::InstallerLocalization.Set("PreparingToInstall", "Preparing to install...");
        m_previousSource = InstallerSetOpticalMediaSource(&m_source);
    }
    void TearDown() override
    {
        // The global source points at a member of this fixture, so it has to be put back before
        // the fixture is destroyed or it would dangle.
        InstallerSetOpticalMediaSource(m_previousSource);
        ::InstallerLocalization.Clear();
        ResetInstallerOptions();
        ::InstallerEngine.ClearCancel();
        ::InstallerEngine.EndInstallThreadBusy();
    }

    void ReadOptions(std::vector<const char*> arguments)
    {
        // The vector is taken by value so that the program name can go in front, where argv[0]
        // belongs. Two arguments such as "--conditions" and "alpha,beta" thus arrive with a count
        // of 3.
        arguments.insert(arguments.begin(), "installer");
        InstallerReadOptions(static_cast<int>(arguments.size()), arguments.data());
    }

    // A disc folder on this machine, in the test table with a device.
    std::string AddDisc(const std::string& label, const std::string& device, const std::string& file = "")
    {
        const std::string folder = m_folder.Path("media/" + label);
        std::filesystem::create_directories(folder);
        if (!file.empty()) {
            // The file may name subfolders: for "data/file.kvr" the folder "data" is created under
            // the disc first.
            std::filesystem::create_directories(std::filesystem::path(folder + "/" + file).parent_path());
            Tarvolin::Test::WriteFile(folder + "/" + file, "x");
        }
        // The mount is added last. A search polling on another thread would otherwise see the disc
        // while its file was still missing.
        m_source.Add({folder, "iso9660", device}, label);
        return folder;
    }

    Tarvolin::Test::TempFolder m_folder{"tarvolin-app-"};
    TableSource m_source;
    OpticalMediaSource* m_previousSource = nullptr;
};

// Answers of the stress test: a function of the request's text, so every
// request can tell whether it got its own.
int32_t AnswerFor(const std::string& message)
{
    // Unsigned, so that overflow on long texts wraps in a defined way instead of being undefined.
    unsigned sum = 0;
    for (char c : message)
        sum = sum * 31 + static_cast<unsigned char>(c);
    // Yields button 1 or 2. As 31 is odd, the result depends only on how many characters have an
    // odd code: "w0-r0" has two (w and -) and gives 1, "w0-r1" has three and gives 2. Neighbouring
    // requests therefore often expect different answers, and a mix-up shows.
    return static_cast<int32_t>(sum % 2) + 1;
}

// Each worker compares its answers with what its own request must yield, which catches answers
// handed to the wrong thread. The front end's event list is replayed afterwards to prove that
// sheets did not overlap.
TEST_F(ApplicationTest, EightWorkersAndTheMainThreadEachGetTheirOwnAnswerOneSheetAtATime)
{
    HeadlessFrontEnd frontEnd;
    InstallerApp app(&frontEnd);
    app.SetDiscPollInterval(5);
    // The sheet's message is the second argument of ShowMessageDialog, here the request's name, so
    // the front end and the asking thread compute the answer from the same text.
    frontEnd.SetErrorAnswer([](const ErrorSheetContents& sheet) { return AnswerFor(sheet.message); });
    // Discs named "gone-..." never come: those requests are cancelled.
    frontEnd.SetDiscAnswer(
        [](const DiscRequestContents& dialog) { return dialog.text.find(" gone") != std::string::npos; });

    constexpr int k_workers = 8;
    constexpr int k_requests = 12;
    std::map<std::string, std::string> discPaths;
    for (int w = 0; w < k_workers; ++w) {
        const std::string label = "disc-" + std::to_string(w);
        // The expected answer is the disc's folder written with backslashes and one closing
        // backslash. The empty device matters at the end of the test, where no ejection may have
        // been recorded.
        discPaths[label] = SlashesToBackslashes(AddDisc(label, "", "check.dat")) + "\\";
    }

    Watchdog watchdog(60);
    std::atomic<int> finished{0};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    // Workers only collect their failures; the main thread reports them once all workers have been
    // joined.
    auto fail = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(failuresLock);
        failures.push_back(text);
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < k_workers; ++w) {
        workers.emplace_back([&, w] {
            for (int r = 0; r < k_requests; ++r) {
                const std::string name = "w" + std::to_string(w) + "-r" + std::to_string(r);
                // Of the requests 0 to 11, numbers 3, 7 and 11 ask for a disc. Numbers 3 and 11
                // leave 3 when divided by 8 and name a disc that is present; number 7 names one
                // that does not exist and is cancelled.
                if (r % 4 == 3) {
                    const bool present = r % 8 == 3;
                    const std::string label = present ? "disc-" + std::to_string(w) : "gone-" + name;
                    // The word " gone" goes into the title because the front end's answer function
                    // sees the sheet's text and decides by that whether to cancel.
                    const std::string title = present ? name : name + " gone";
                    const std::string found = RequestCDDialog(label, "check.dat", title);
                    const std::string expected = present ? discPaths[label] : std::string();
                    if (found != expected)
                        fail(name + ": disc answer \"" + found + "\", expected \"" + expected + "\"");
                } else {
                    const int32_t answer =
                        ShowMessageDialog({Result(Result::ERROR, "problem of " + name)}, name, "&OK", "&Repair");
                    if (answer != AnswerFor(name))
                        fail(name + ": answer " + std::to_string(answer));
                }
            }
            // The count goes up before the wake-up, so that the main loop finds the new value when
            // it evaluates its condition again.
            ++finished;
            app.Queue().Wake();
        });
    }
    // The main thread asks too, while the workers are at it: at once.
    const int32_t mainAnswer = ShowMessageDialog({Result(Result::WARNING, "main")}, "main-request", "OK", "Cancel");
    EXPECT_EQ(mainAnswer, AnswerFor("main-request"));
    // The main thread has to keep its queue running while workers still wait for sheets. Joining
    // them first would block the very thread that serves them.
    app.Queue().RunUntil([&] { return finished.load() == k_workers; }, true, 10);
    for (std::thread& worker : workers)
        worker.join();
    // Runs what is still queued after the last worker ended, so the event list is complete before
    // it is examined.
    app.Queue().RunPending(true);

    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty vector.
    EXPECT_TRUE(failures.empty()) << failures.front();

    // Every request was shown once, one sheet at a time, each worker's in
    // its order.
    int up = 0;
    std::map<std::string, int> shown;
    std::map<int, int> lastOfWorker;
    for (const std::string& event : frontEnd.Events()) {
        if (event.rfind("error ", 0) == 0 || event.rfind("disc ", 0) == 0) {
            // Counts the sheets on screen: a shown event adds one and a hidden event takes one
            // away. Any value other than 1 right after a sheet appears means that two overlapped.
            ++up;
            EXPECT_EQ(up, 1) << "a second sheet came up over another: " << event;
            const size_t w = event.find(" w");
            if (w != std::string::npos) {
                // Reads the numbers out of the request's name. In "disc Please insert w2-r7 gone"
                // the text after " w" starts with "2-r7", from which stoi takes 2, and the text
                // after "-r" starts with "7 gone", from which it takes 7. The main thread's
                // request has no " w" and is passed over.
                const int worker = std::stoi(event.substr(w + 2));
                const int request = std::stoi(event.substr(event.find("-r", w) + 2));
                auto last = lastOfWorker.find(worker);
                if (last != lastOfWorker.end()) {
                    EXPECT_GT(request, last->second) << event;
                }
                lastOfWorker[worker] = request;
            }
            // The key is the text after the event's second space: "disc Please insert w2-r3" is
            // counted under "insert w2-r3". The names are unique, so a count of 2 would mean a
            // request shown twice.
            ++shown[event.substr(event.find(' ', event.find(' ') + 1) + 1)];
        } else if (event == "error-hidden" || event == "disc-hidden") {
            --up;
        }
    }
    EXPECT_EQ(up, 0);
    int errorSheets = 0;
    // Only workers' messages start with "w", so "main-request" is not counted. With 12 requests of
    // which 3 ask for discs, each worker shows 9 error sheets, 72 in all.
    for (const ErrorSheetContents& sheet : frontEnd.ErrorSheets())
        errorSheets += sheet.message.rfind("w", 0) == 0 ? 1 : 0;
    EXPECT_EQ(errorSheets, k_workers * (k_requests - k_requests / 4));
    for (const auto& [text, count] : shown)
        EXPECT_EQ(count, 1) << text;
    // Only the cancelled requests looked without finding: the wrong discs
    // of the table have no device, so nothing was ejected.
    EXPECT_TRUE(m_source.Ejected().empty());
}

// The inner question is asked while the main thread is already serving the worker's sheet. Were it
// made to wait its turn, neither sheet could be finished, because the outer one is answered only
// after the inner.
TEST_F(ApplicationTest, ASheetOfTheMainThreadIsShownAtOnceInsideAWorkersSheet)
{
    HeadlessFrontEnd frontEnd;
    InstallerApp app(&frontEnd);
    // The worker's sheet waits; the main thread's own comes up inside it
    // and is answered 2; then the worker's is answered 1.
    frontEnd.SetErrorAnswer([&](const ErrorSheetContents& sheet) -> int32_t {
        if (sheet.message == "outer") {
            // Posted instead of called directly, so that this callback returns first and the outer
            // sheet is up and waiting when the inner one opens.
            app.Queue().Post(
                [&] {
                    const int32_t inner = ShowMessageDialog({Result(Result::MESSAGE, "x")}, "inner", "OK", "Two");
                    EXPECT_EQ(inner, 2);
                    // Runs after the inner dialog has returned, so the click reaches the outer
                    // sheet.
                    app.ClickErrorSheetButton(1);
                },
                false);
            // Zero leaves the sheet up without an answer; the click posted above supplies it
            // later.
            return 0;
        }
        return 2;
    });
    Watchdog watchdog(30);
    int32_t outer = 0;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        outer = ShowMessageDialog({Result(Result::ERROR, "y")}, "outer", "OK", "Two");
        // Set after the answer is stored, so the loop below cannot end before there is an answer
        // to compare.
        done = true;
        app.Queue().Wake();
    });
    app.Queue().RunUntil([&] { return done.load(); }, true, 10);
    worker.join();
    EXPECT_EQ(outer, 1);
    const std::vector<std::string> events = frontEnd.Events();
    ASSERT_EQ(events.size(), 4u);
    // Takes the last word of the event, which for these one-word messages is the message itself.
    EXPECT_EQ(events[0].substr(events[0].rfind(' ') + 1), "outer");
    EXPECT_EQ(events[1].substr(events[1].rfind(' ') + 1), "inner");
    EXPECT_EQ(events[2], "error-hidden");
    EXPECT_EQ(events[3], "error-hidden");
}

TEST_F(ApplicationTest, TheErrorSheetShowsTheCallersTexts)
{
    ::InstallerProductData.Set("DisplayProductName", "Sample Product");
    HeadlessFrontEnd frontEnd;
    InstallerApp app(&frontEnd);
    // Presses the second button whenever there is one. The expected results 2, 1, 2 below thus
    // also tell whether that button was shown.
    frontEnd.SetErrorAnswer([](const ErrorSheetContents& sheet) { return sheet.secondButtonShown ? 2 : 1; });

    // Two buttons, then one, then two again: the second disappears and
    // comes back at its first size. A hidden button cannot be pressed.
    const ResultList results = {
        Result(Result::SUCCESS, "Done"),         Result(Result::MESSAGE, "Note"),
        Result(Result::WARNING, "Careful"),      Result(Result::ERROR, "Broken, see http://example.invalid/help."),
        Result(Result::CANCEL, "Stopped"),       Result(Result::WARNING, ""),
    };
    // Six results go in but five lines come out: the last one has an empty text and gets no line.
    EXPECT_EQ(ShowMessageDialog(results, "Title", "&Cancel", "&Repair"), 2);
    // A null second label hides the second button. The mnemonic mark is removed wherever it
    // stands, so "O&K" is shown as "OK".
    EXPECT_EQ(ShowMessageDialog({Result(Result::ERROR, "One")}, "Only", "O&K", nullptr), 1);
    EXPECT_EQ(ShowMessageDialog({}, "Empty", "OK", "Go &on"), 2);
    // The application keeps the answer of the latest sheet, here the third.
    EXPECT_EQ(app.GetErrorResult(), 2);

    const std::vector<ErrorSheetContents> sheets = frontEnd.ErrorSheets();
    ASSERT_EQ(sheets.size(), 3u);
    const ErrorSheetContents& first = sheets[0];
    EXPECT_EQ(first.windowTitle, "Sample Product");
    EXPECT_EQ(first.message, "Title");
    EXPECT_EQ(first.background, "pref_backgnd.png");
    EXPECT_EQ(first.firstButton, "Cancel");
    EXPECT_EQ(first.firstButtonImages, "btn_cancel");
    EXPECT_TRUE(first.secondButtonShown);
    EXPECT_EQ(first.secondButton, "Repair");
    EXPECT_EQ(first.secondButtonImages, "btn_repair");
    // Kept to compare with the third sheet: the size is empty while the button is hidden and has
    // to return to this value afterwards.
    const SheetSize firstSize = first.secondButtonSize;
    EXPECT_GT(firstSize.width, 0);
    ASSERT_EQ(first.lines.size(), 5u);
    // Success and cancel results have no picture of their own and appear as "Message".
    const char* pictures[] = {"Message", "Message", "Warning", "Error", "Message"};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(first.lines[i].picture, pictures[i]) << i;
    ASSERT_EQ(first.lines[3].links.size(), 1u);
    // A link is a pair of start offset and length within the line's text. In this line it reaches
    // to the end, including the closing full stop.
    EXPECT_EQ(first.lines[3].text.substr(first.lines[3].links[0].first, first.lines[3].links[0].second),
              "http://example.invalid/help.");
    // The plain text of the list puts the picture name in brackets before each text, a blank line
    // between entries and a single line break after the last.
    EXPECT_EQ(first.listText, "[Message] Done\n\n[Message] Note\n\n[Warning] Careful\n\n[Error] Broken, see "
                              "http://example.invalid/help.\n\n[Message] Stopped\n");

    EXPECT_EQ(sheets[1].firstButton, "OK");
    EXPECT_EQ(sheets[1].firstButtonImages, "btn_ok");
    EXPECT_FALSE(sheets[1].secondButtonShown);
    EXPECT_EQ(sheets[1].secondButtonSize, SheetSize{});
    EXPECT_EQ(sheets[2].secondButtonSize, firstSize);
    EXPECT_EQ(sheets[2].secondButton, "Go on");
    // "Go on" is neither the cancel nor the repair label and gets the pictures of the OK button.
    EXPECT_EQ(sheets[2].secondButtonImages, "btn_ok");
    EXPECT_EQ(sheets[2].listText, "");
    ::InstallerProductData.Clear();
}

// Closing the window has to count as an answer, or the thread that asked would go on waiting. It
// comes out as button 1 even though a second button is present.
TEST_F(ApplicationTest, ClosingTheErrorSheetPressesItsFirstButton)
{
    HeadlessFrontEnd frontEnd;
    InstallerApp app(&frontEnd);
    frontEnd.SetErrorAnswer([&](const ErrorSheetContents&) -> int32_t {
        // The close is queued so that it happens while the sheet is up, after this callback has
        // returned 0 for no answer yet.
        app.Queue().Post([&] { app.WindowWillClose(InstallerWindow::k_errorSheet); }, false);
        return 0;
    });
    EXPECT_EQ(ShowMessageDialog({Result(Result::ERROR, "x")}, "t", "One", "Two"), 1);
}

// One request goes through the whole search: it meets the wrong disc, has it ejected, keeps
// polling and finds the right disc once another thread has inserted it.
TEST_F(ApplicationTest, TheDiscRequestFindsEjectsAndCancels)
{
    HeadlessFrontEnd frontEnd;
    InstallerApp app(&frontEnd);
    app.SetDiscPollInterval(20);
    // A wrong disc is in the drive; the right one comes after a while.
    AddDisc("WRONG", "/dev/sr0");
    std::atomic<bool> cancel{false};
    frontEnd.SetDiscAnswer([&](const DiscRequestContents&) { return cancel.load(); });
    std::thread inserter([&] {
        // Once the wrong disc has left the drive.
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (m_source.Ejected().empty() && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Added only after the ejection. It uses the same device name, and the table drops every
        // mount of an ejected device, so an earlier insertion could vanish together with the wrong
        // disc.
        AddDisc("Game Disc 2", "/dev/sr0", "data/file.kvr");
    });
    Watchdog watchdog(30);
    // Label and file are deliberately written differently from the disc: the label differs in case
    // and the path uses a backslash. Both must still match "Game Disc 2" and "data/file.kvr".
    const std::string found = RequestCDDialog("game disc 2", "data\\file.kvr", "Disc 2");
    inserter.join();
    EXPECT_EQ(found, SlashesToBackslashes(m_folder.Path("media/Game Disc 2")) + "\\");
    const std::vector<std::string> ejected = m_source.Ejected();
    ASSERT_FALSE(ejected.empty());
    EXPECT_EQ(ejected[0], "/dev/sr0");
    std::vector<std::string> events = frontEnd.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "disc Please insert Disc 2");
    EXPECT_EQ(events[1], "disc-hidden");

    // Empty names: any optical volume holding the file; any volume at all.
    EXPECT_EQ(RequestCDDialog("", "data/file.kvr", "x"), found);
    // The wrong disc has left the table by now, so the only volume that can match is the one found
    // before.
    EXPECT_EQ(RequestCDDialog("", "", "x"), found);
    // The wrong file on the right disc is no answer: cancelled.
    cancel = true;
    // The cancel flag has to be set before this call, since the request would otherwise keep
    // polling for a file that does not come until the watchdog fires.
    EXPECT_EQ(RequestCDDialog("Game Disc 2", "other.kvr", "x"), "");
}

TEST_F(ApplicationTest, HiddenModeBeforeTheChannelConnectsShowsNoSheet)
{
    const std::string errors = m_folder.Path("errors.log");
    // Read before the application is built, so that hidden mode is in force from the first
    // question on.
    ReadOptions({"--hiddenProcessing", "1", "--errors", errors.c_str()});
    HeadlessFrontEnd frontEnd;
    InstallerApp app(&frontEnd);
    ASSERT_TRUE(app.IsHiddenMode());
    app.SetDiscPollInterval(10);

    // Standard error goes to a file for the test.
    const std::string errPath = m_folder.Path("stderr.txt");
    std::fflush(stderr);
    // Keeps a second descriptor for the real standard error, because dup2 below closes descriptor
    // 2 before reusing it.
    const int saved = dup(2);
    const int file = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, 2);
    // Descriptor 2 now refers to the same open file, so the first descriptor is no longer needed.
    close(file);
    // The last argument names the default button. The result with an empty text adds nothing to
    // either output compared below.
    const int32_t answer = ShowMessageDialog({Result(Result::ERROR, "Disk full"), Result(Result::WARNING, "")},
                                             "Title", "OK", "&Repair", 2);
    // Nobody answers the disc request either: it looks for its disc once
    // and gives up at once.
    ResetInstallerOptions();
    // Read again without the errors file, so that the contents expected in it come from the
    // message dialog alone.
    ReadOptions({"--hiddenProcessing", "1"});
    const auto start = Clock::now();
    const std::string disc = RequestCDDialog("absent", "", "Disc");
    const auto waited = Clock::now() - start;
    std::fflush(stderr);
    // Standard error is restored before the expectations run, so that anything printed from here
    // on reaches the real stream.
    dup2(saved, 2);
    close(saved);

    // The caller's default button is the answer.
    EXPECT_EQ(answer, 2);
    EXPECT_EQ(Tarvolin::Test::ReadFile(errPath), "Title||Disk full\n");
    // The errors file gets the same line as standard error, followed by an additional carriage
    // return and line feed.
    EXPECT_EQ(Tarvolin::Test::ReadFile(errors), "Title||Disk full\n\r\n");
    EXPECT_EQ(disc, "");
    EXPECT_LT(waited, std::chrono::seconds(20));  // it does not wait for a disc
    EXPECT_TRUE(frontEnd.Events().empty());

    // A disc that is there is found in hidden mode too.
    const std::string folder = AddDisc("HERE", "");
    EXPECT_EQ(RequestCDDialog("here", "", "Disc"), SlashesToBackslashes(folder) + "\\");
}

// A front end where nobody answers: every sheet stays up until the
// application itself answers it.
class NobodyThere : public HeadlessFrontEnd {
public:
    // Zero means that no button was pressed, so an error sheet stays until something other than
    // the front end answers it.
    NobodyThere()
    {
        SetErrorAnswer([](const ErrorSheetContents&) { return 0; });
    }
    // This override and the next only take a note. They pass no answer back, which leaves the
    // answer to the application.
    void ShowAgreement(const AgreementContents& contents) override { Note("agreement " + contents.title); }
    void ShowPathSheet(const PathSheetContents& contents) override { Note("path " + contents.defaultFolder); }
    std::vector<std::string> Notes()
    {
        std::lock_guard<std::mutex> lock(m_notesLock);
        return m_notes;
    }

private:
    void Note(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_notesLock);
        m_notes.push_back(text);
    }
    std::mutex m_notesLock;
    std::vector<std::string> m_notes;
};

// The sheet callbacks are plain function pointers without a context argument, so their results
// have to be kept in variables at file level.
int32_t s_agreementAnswer = 0;
void NoteAgreement(int32_t button) { s_agreementAnswer = button; }
bool s_pathAnswered = false;
// The initial text tells "not called yet" from "called with null", which is the cancelled answer.
// Only the pointer is kept, so the test compares it with null and does not read through it.
const char* s_pathFolder = "unset";
void NotePath(const char* folder, const char*)
{
    s_pathAnswered = true;
    s_pathFolder = folder;
}

// The answers the workers of the test below got.
struct InterruptAnswers {
    std::atomic<int32_t> warnings{0};
    std::atomic<int32_t> failure{0};
    // Starts with a text that no request returns, because the cancelled answer expected here is
    // the empty string.
    std::string disc = "unanswered";
    std::atomic<bool> okPressed{false};
};

TEST_F(ApplicationTest, AnInterruptSignalAnswersEveryQuestionUpOrToComeWithItsCancelAnswer)
{
    InterruptSignals interrupts;
    InterruptSignals::Forget();
    NobodyThere frontEnd;
    InstallerApp app(&frontEnd);
    app.SetDiscPollInterval(5);
    Watchdog watchdog(60);

    // Workers' questions: one is up when the signal comes, the others come
    // up after it, one at a time; the main loop runs until they are done.
    static InterruptAnswers answers;
    // The structure is static because the thread functions are lambdas without captures, the only
    // kind that converts to a function pointer. It outlives a single run of the test, so the text
    // is set again.
    answers.disc = "unanswered";
    app.BeginThread(
        [](void*) -> int32_t {
            // Here the cancel answer is the second button, so the expected result is 2. The next
            // worker has OK first and Repair second and must get 1: the answer follows the meaning
            // of the buttons, not a fixed position.
            answers.warnings = ShowMessageDialog({Result(Result::WARNING, "replaced")}, "warnings", "&Install", "&Cancel");
            return 0;
        },
        nullptr);
    app.BeginThread(
        [](void*) -> int32_t {
            answers.failure = ShowMessageDialog({Result(Result::ERROR, "failed")}, "failure", "&OK", "&Repair");
            return 0;
        },
        nullptr);
    app.BeginThread(
        [](void*) -> int32_t {
            answers.disc = RequestCDDialog("absent", "check.dat", "Disc 1");
            return 0;
        },
        nullptr);
    app.BeginThread(
        [](void*) -> int32_t {
            // Returns only once the progress sheet's OK has been given; nobody presses it here, so
            // the interruption has to supply it.
            PostProgressSheetWaitForOK();
            answers.okPressed = true;
            return 0;
        },
        nullptr);
    std::thread signaller([&] {
        Tarvolin::Test::WaitUntil(
            [&] {
                // Looks for the first question to appear, so that the signal arrives while one
                // sheet is really up and the other workers are still to be answered.
                for (const std::string& event : frontEnd.Events())
                    if (event.rfind("error ", 0) == 0 || event.rfind("disc ", 0) == 0)
                        return true;
                return false;
            },
            30000);
        // SIGTERM ends a process by default, so the test gets past this point only if the signal
        // is caught.
        kill(getpid(), SIGTERM);
    });
    // Runs on the main thread until the interruption has brought about the quit and the workers
    // are done. After that their answers can be read.
    app.Run();
    signaller.join();
    EXPECT_EQ(answers.warnings.load(), 2);
    EXPECT_EQ(answers.failure.load(), 1); // never the repair program
    EXPECT_EQ(answers.disc, "");
    EXPECT_TRUE(answers.okPressed.load());
    EXPECT_TRUE(::InstallerEngine.IsCanceled());
    EXPECT_TRUE(app.IsQuitRequested());

    // The main thread's own questions after it: declined and cancelled.
    InstallerShowRtfSheet("/nowhere/EULA.html", "Licence", "Agree", "Disagree", &NoteAgreement, false);
    // The agreement's callback has already run when the call returns, as no queue runs in between.
    // The path sheet's answer below is waited for with the queue running.
    EXPECT_EQ(s_agreementAnswer, 2);
    InstallerPathSheetRequest request;
    request.defaultFolder = "\\games\\";
    InstallerShowPathSheet(request, &NotePath);
    app.Queue().RunUntil([&] { return s_pathAnswered; }, true, 10);
    EXPECT_EQ(s_pathFolder, nullptr);
    // Both sheets did reach the front end before they were answered; they were not skipped.
    EXPECT_EQ(frontEnd.Notes().size(), 2u);
    InterruptSignals::Forget();
}

TEST_F(ApplicationTest, QuittingIsRefusedWithABeepWhileTheInstallThreadIsBusy)
{
    HeadlessFrontEnd frontEnd;
    std::atomic<int> shutdowns{0};
    InstallerApp::LaunchSteps steps;
    steps.shutdown = [&] { ++shutdowns; };
    InstallerApp app(&frontEnd, steps);
    // Marks the install thread as busy by hand, so refusal can be tested without a running
    // installation.
    ASSERT_TRUE(::InstallerEngine.BeginInstallThreadBusy());
    EXPECT_FALSE(app.ValidateMenuItem());
    EXPECT_FALSE(app.ShouldTerminate());
    EXPECT_FALSE(app.IsQuitRequested());
    // Exactly one beep: only the attempt to quit makes a sound, validating the menu item does not.
    EXPECT_EQ(frontEnd.Events(), std::vector<std::string>{"beep"});

    // The main loop ends only once the install thread is done, not at the
    // quit request.
    std::atomic<bool> installDone{false};
    std::thread install([&] {
        // The first pause gives the main loop time to start. The second one, after the quit
        // request, leaves a gap in which a loop that ended too early would return with installDone
        // still false.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        app.RequestQuit();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Set before the busy mark is lifted, because the main loop may return as soon as that
        // happens.
        installDone = true;
        ::InstallerEngine.EndInstallThreadBusy();
    });
    Watchdog watchdog(30);
    EXPECT_EQ(app.Run(), 0);
    EXPECT_TRUE(installDone.load());
    install.join();
    // Shutdown ran once, although there were both a refused attempt and an accepted request.
    EXPECT_EQ(shutdowns.load(), 1);
    EXPECT_TRUE(app.ValidateMenuItem());
    EXPECT_TRUE(app.ShouldTerminate());
}

TEST_F(ApplicationTest, WorkerThreadsAndMainThreadCalls)
{
    HeadlessFrontEnd frontEnd;
    InstallerApp app(&frontEnd);
    // The order vector needs no lock: it is filled only by calls that run on the main thread, and
    // the main thread reads it after they are done.
    struct Shared {
        std::thread::id ranOn;
        std::atomic<bool> done{false};
        std::vector<int> order;
    } shared;
    const std::thread::id main = std::this_thread::get_id();
    // A detached worker posts five calls without waiting, then one that
    // waits: they run on the main thread in posting order.
    ASSERT_TRUE(BeginThread(
        [](void* argument) -> int32_t {
            auto* s = static_cast<Shared*>(argument);
            for (int i = 0; i < 5; ++i) {
                // Each call needs its own heap record because the worker goes on to the next round
                // without waiting. The called function owns the record and deletes it.
                auto* record = new std::pair<Shared*, int>(s, i);
                RunOnMainThread(
                    [](void* a) -> int32_t {
                        auto* r = static_cast<std::pair<Shared*, int>*>(a);
                        r->first->order.push_back(r->second);
                        delete r;
                        return 0;
                    },
                    record, false);
            }
            // This call is posted last and waits, so by the time it returns the five before it
            // have run as well.
            RunOnMainThread(
                [](void* a) -> int32_t {
                    static_cast<Shared*>(a)->ranOn = std::this_thread::get_id();
                    return 0;
                },
                s, true);
            // Its call ran before this returned.
            s->done = s->ranOn != std::thread::id();
            InstallerApp::Get()->Queue().Wake();
            return 0;
        },
        &shared));
    Watchdog watchdog(30);
    app.Queue().RunUntil([&] { return shared.done.load(); }, true, 10);
    EXPECT_EQ(shared.ranOn, main);
    EXPECT_EQ(shared.order, (std::vector<int>{0, 1, 2, 3, 4}));
    // On the main thread, a waiting call runs at once.
    bool inline_ = false;
    RunOnMainThread(
        [](void* a) -> int32_t {
            *static_cast<bool*>(a) = true;
            return 0;
        },
        &inline_, true);
    // No queue was run since the call, so the value can only have been set by a direct call.
    EXPECT_TRUE(inline_);
    // The detached worker cannot be joined, yet it uses the application and a structure on this
    // stack. Waiting for the count to reach zero keeps both alive until it has finished.
    while (app.RunningWorkers() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(InstallerGetProcessId(), static_cast<uint32_t>(getpid()));
}

// The first star is replaced by the bundle name, and a second star cuts off itself and everything
// after it. "*'s Help* (ignored)" thus becomes "Sample's Help". Titles without a star stay as they
// are.
TEST(ApplicationMenu, TitlesWithStarsGetTheBundleName)
{
    const struct {
        const char* title;
        const char* expected;
    } rows[] = {
        {"About *", "About Sample"},
        {"Hide *", "Hide Sample"},
        {"Quit *Installer*", "Quit SampleInstaller"},
        {"*'s Help* (ignored)", "Sample's Help"},
        {"Window", "Window"},
        {"", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(InstallerApp::MenuTitle(row.title, "Sample"), row.expected) << row.title;
    EXPECT_EQ(InstallerApp::RemoveMnemonic("&OK"), "OK");
    // A single ampersand marks the mnemonic and is dropped, while a doubled one stands for a real
    // ampersand.
    EXPECT_EQ(InstallerApp::RemoveMnemonic("Save && Quit"), "Save & Quit");
    EXPECT_EQ(InstallerApp::RemoveMnemonic("None"), "None");
}

TEST(ApplicationLimits, TheSoftOpenFileLimitIsRaisedToTheHardOne)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Lowers the soft limit first, so there is something to raise even where it already equals the
    // hard one. The hard limit stays untouched, because an unprivileged process could not raise it
    // again.
    if (limit.rlim_max > 1024) {
        rlimit lowered = limit;
        lowered.rlim_cur = 256;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    EXPECT_TRUE(InstallerApp::RaiseOpenFileLimit());
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, now.rlim_max);
}

TEST_F(ApplicationTest, TheLaunchOpensTheSkinThenStartsUpThenBegins)
{
    // A bundle folder with its resources: no "DezoVuradaz.kvr" there, so
    // the bundle folder itself serves as the skin.
    const std::string bundle = m_folder.Path("Sample.app");
    std::filesystem::create_directories(bundle + "/Contents/Resources");
    std::filesystem::create_directories(bundle + "/enUS");
    Tarvolin::Test::WriteFile(bundle + "/enUS/btn_ok.png", "png");
    ReadOptions({"--conditions", "alpha,beta"});

    // An empty begun text means that begin must not be called. Either a destination or autostart
    // is enough to begin, while a refused start-up prevents it even when both are given, as in the
    // last row.
    struct Row {
        bool startup;
        std::string destination;
        bool autostart;
        bool launched;
        std::string begun;
    } rows[] = {
        {true, "", false, true, ""},
        {true, "\\Games\\Sample\\", false, true, "alpha,beta"},
        {true, "", true, true, "alpha,beta"},
        {false, "\\Games\\Sample\\", true, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.destination + (row.autostart ? " autostart" : "") + (row.startup ? "" : " refused"));
        // The skin archive is shared by the whole process; closing it makes each row prove that
        // the launch opened it itself.
        GetSkinArchive().Close();
        HeadlessFrontEnd frontEnd;
        std::vector<std::string> calls;
        InstallerApp::LaunchSteps steps;
        steps.startup = [&] {
            // Recording the archive's state at this moment shows the order: the skin must be open
            // before start-up runs.
            calls.push_back("startup skin=" + std::string(GetSkinArchive().IsOpen() ? "open" : "closed"));
            return row.startup;
        };
        steps.destination = [&] { return row.destination; };
        steps.autostart = [&] { return row.autostart; };
        steps.begin = [&](const std::string& conditions) { calls.push_back("begin " + conditions); };
        InstallerApp app(&frontEnd, steps);
        // The resources path is empty, so the launch has to fall back on the bundle folder. It
        // returns false when start-up refuses, and the application then asks to quit.
        EXPECT_EQ(app.DidFinishLaunching(std::string(), bundle), row.launched);
        EXPECT_EQ(app.IsQuitRequested(), !row.launched);
        std::vector<std::string> expected = {"startup skin=open"};
        if (!row.begun.empty())
            expected.push_back("begin " + row.begun);
        EXPECT_EQ(calls, expected);
        EXPECT_EQ(GetSkinArchive().GetPath(), bundle);
        EXPECT_STREQ(GetSkinArchive().GetName(), "DezoVuradaz.kvr");
        ::InstallerEngine.ClearCancel();
    }

    // Without any skin the application ends before start-up.
    GetSkinArchive().Close();
    HeadlessFrontEnd frontEnd;
    bool started = false;
    InstallerApp::LaunchSteps steps;
    steps.startup = [&] { return started = true; };
    InstallerApp app(&frontEnd, steps);
    EXPECT_FALSE(app.DidFinishLaunching(m_folder.Path("none"), m_folder.Path("missing.app")));
    // The step sets this flag as soon as it is called. It is still false here, so the launch
    // stopped before start-up, and the expectation further down can use the same flag.
    EXPECT_FALSE(started);
    EXPECT_TRUE(app.IsQuitRequested());
    GetSkinArchive().Close();

    // A front end that draws no pictures launches without any skin.
    InstallerApp::LaunchSteps pictureless;
    pictureless.startup = [&] { return started = true; };
    pictureless.skin = false;
    InstallerApp console(&frontEnd, pictureless);
    EXPECT_TRUE(console.DidFinishLaunching(m_folder.Path("none"), m_folder.Path("missing.app")));
    EXPECT_TRUE(started);
    EXPECT_FALSE(GetSkinArchive().IsOpen());
}

TEST_F(ApplicationTest, TheSkinIsInTheBundlesResourcesOrWithAPlainProgramInTheTomesFolder)
{
    const std::string bundle = m_folder.Path("Sample.app");
    // The bundle is a folder while the plain program is a file.
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    const std::string program = bundle + "/Contents/MacOS/installer";
    Tarvolin::Test::WriteFile(program, "program");
    const std::string plain = m_folder.Path("tarvolin-installer");
    Tarvolin::Test::WriteFile(plain, "program");
    using Place = InstallerApp::SkinPlace;
    EXPECT_EQ(InstallerApp::SkinPlaceFor(bundle, "\\data\\tomes\\"), (Place{bundle + "/Contents/Resources", bundle}));
    // The tomes path is turned to forward slashes and loses its closing slash. Without a bundle,
    // the same folder serves as both resources and bundle.
    EXPECT_EQ(InstallerApp::SkinPlaceFor(plain, "\\data\\tomes\\"), (Place{"/data/tomes", "/data/tomes"}));
    EXPECT_EQ(InstallerApp::SkinPlaceFor(plain, "/data/tomes/"), (Place{"/data/tomes", "/data/tomes"}));
    // The name alone does not make a bundle: this folder does not exist, so the tomes folder is
    // used.
    EXPECT_EQ(InstallerApp::SkinPlaceFor(m_folder.Path("gone.app"), "/t/"), (Place{"/t", "/t"}));

    // Opened from there: the archive of the tomes folder, else the tomes
    // folder itself as a folder of pictures.
    const std::string tomes = m_folder.Path("tomes");
    std::filesystem::create_directories(tomes);
    Tarvolin::Test::WriteFile(tomes + "/progressbar.png", "png");
    HeadlessFrontEnd frontEnd;
    InstallerApp::LaunchSteps steps;
    steps.startup = [] { return true; };
    InstallerApp app(&frontEnd, steps);
    GetSkinArchive().Close();
    const Place place = InstallerApp::SkinPlaceFor(plain, tomes);
    EXPECT_TRUE(app.DidFinishLaunching(place.resources, place.bundle));
    EXPECT_EQ(GetSkinArchive().GetPath(), tomes);
    std::vector<uint8_t> picture;
    // Reading a picture by its name shows that an ordinary folder works as a skin, not just that
    // its path was accepted.
    EXPECT_TRUE(SkinDataWithContentsOfFile("progressbar.png", &picture));
    GetSkinArchive().Close();
}

// The path sheet's answers, as the engine's callback gets them.
std::vector<std::string> s_pathAnswers;
// Copies the answer into a string at once, so nothing depends on how long the caller's pointers
// live. A null folder means cancelled; otherwise folder and appended name are joined with a bar.
void RecordPathAnswer(const char* folder, const char* append)
{
    s_pathAnswers.push_back(folder == nullptr ? std::string("(cancelled)") : std::string(folder) + "|" + append);
}

TEST_F(ApplicationTest, ARefusedFolderIsShownWithItsReasonAndTheFolderSheetComesBack)
{
    ::InstallerLocalization.Set("OK", "&OK");
    ::InstallerLocalization.Set("CannotInstallInSystemDirectory", "Not into a system folder.");
    ::InstallerLocalization.Set("FolderNotWritable%s", "Cannot write into %s.");
    ::InstallerLocalization.Set("CertainDiskHas%sButNeeds%sToInstall%s", "%1$s needs %3$s; %2$s are free.");
    const std::string good = m_folder.Path("good");
    const std::string locked = m_folder.Path("locked");
    std::filesystem::create_directories(good);
    std::filesystem::create_directories(locked);
    // File modes do not stop root: the locked folder counts only for others.
    const bool modesHold = geteuid() != 0;
    // Reading and entering are allowed but writing is not, which is what the folder check has to
    // notice.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::replace);

    // The answers are given to the path sheet one after the other, and each refused one must
    // produce one refusal. In the first case "/usr" is refused and the good folder is then handed
    // on.
    struct Case {
        uint64_t installSize;
        std::vector<std::string> answers;
        std::vector<std::string> refusals; // shown, in order
        std::string handedOn;
    };
    std::vector<Case> cases = {
        {1000, {"/usr", good}, {"Not into a system folder."}, SlashesToBackslashes(good) + "\\|Sample Quest"},
        // Too little space everywhere: refused, then cancelled.
        {uint64_t(1) << 62, {good, "-"}, {"Sample needs "}, "(cancelled)"},
    };
    if (modesHold)
        cases.push_back({1000, {locked, good}, {"Cannot write into " + locked + "."},
                         SlashesToBackslashes(good) + "\\|Sample Quest"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers.front());
        // The list is shared by all cases, and the loop below waits until it is no longer empty.
        // An old entry would end that wait at once.
        s_pathAnswers.clear();
        HeadlessFrontEnd frontEnd;
        frontEnd.SetPathAnswers(c.answers);
        InstallerApp app(&frontEnd);
        InstallerPathSheetRequest request;
        request.defaultFolder = "\\home\\someone\\";
        request.productName = "Sample";
        request.append = "Sample Quest";
        request.installSize = c.installSize;
        app.ShowPathSheet(request, &RecordPathAnswer);
        app.Queue().RunUntil([] { return !s_pathAnswers.empty(); }, true, 10);
        EXPECT_EQ(s_pathAnswers, std::vector<std::string>{c.handedOn});
        // The sheet twice, as first shown; between them the refusal.
        std::vector<std::string> events;
        // Each event is cut to five characters, "path " or "error", so only the sequence of sheets
        // is compared and not their texts.
        for (const std::string& event : frontEnd.Events())
            if (event.rfind("path ", 0) == 0 || event.rfind("error ", 0) == 0)
                events.push_back(event.substr(0, 5));
        EXPECT_EQ(events, (std::vector<std::string>{"path ", "error", "path "}));
        const std::vector<ErrorSheetContents> sheets = frontEnd.ErrorSheets();
        // Asserted, not merely expected, because the loop below uses the same index for the
        // refusals.
        ASSERT_EQ(sheets.size(), c.refusals.size());
        for (size_t i = 0; i < sheets.size(); ++i) {
            ASSERT_EQ(sheets[i].lines.size(), 1u);
            // Only the beginning is compared. The message about space goes on with sizes that
            // depend on the machine, so "Sample needs " is all that is known beforehand.
            EXPECT_EQ(sheets[i].lines[0].text.rfind(c.refusals[i], 0), 0u) << sheets[i].lines[0].text;
            EXPECT_EQ(sheets[i].message, "Installer");
        }
    }
    // Gives the owner full rights again, so the read-only mode does not outlast the test's use of
    // the folder.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
}

} // namespace
