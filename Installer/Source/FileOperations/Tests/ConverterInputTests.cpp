// Converter inputs: the archive search of a channel (reused archives first
// and only with a digest, then the stack from the top, empty entries
// skipped), the disk step at the working path, loading, the media-error
// texts, the streaming waits and the preload, the attempt schedule of the
// media-error retry under a pretend clock and a fake disc, and reopening
// archives (uncached and back, views, the signature rule, an archive that
// cannot be reopened).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Repack/ConverterInput.h"
#include "Installer/Source/Repack/Converters.h"
#include "Installer/Source/FileOperations/OpenArchive.h"
#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/FileOperations/Tests/RepackTestSupport.h"
#include "Packages/IOUnit/IOUnit.h"
#include "System/ErrorState.h"

namespace {

using RepackTest::Bytes;
using RepackTest::PretendTime;
using RepackTest::ToBytes;
using RepackTest::ToText;

// Fixture for loading inputs through the channel lists that the tests fill with Push. Archive
// writes the test archives and LoadText reads one name back as a string, so the members of a test
// carry different texts and the string tells which archive or file answered.
class ConverterInputTest : public RepackTest::RepackFixture {
protected:
    // Loads the input through the channel's list; the text or the failure.
    std::string LoadText(const std::string& path, uint32_t channel, const MD5Digest& md5 = {},
                         Result* result = nullptr)
    {
        // The null last argument is passed by every load here; only the archive list of the
        // channel decides where the search may look before the disk.
        const Result loaded =
            Converter::Load(path, md5, ::InstallerState.GetArchiveList(channel), m_buffer.get(), nullptr);
        // The result is handed out on success too, so a test can pass a pointer without knowing
        // how the load ends.
        if (result != nullptr)
            *result = loaded;
        // A failure comes back as its message in angle brackets, so a comparison with the expected
        // text fails and prints the reason.
        if (loaded.IsFailure())
            return "<" + loaded.GetMessage() + ">";
        // The size is given because the buffer holds raw bytes; the string is a copy and stays
        // good when the next load fills the same buffer.
        return std::string(reinterpret_cast<const char*>(m_buffer->GetData()), m_buffer->GetSize());
    }
    std::string Archive(const std::string& name, const RepackTest::Members& members)
    {
        const std::string path = m_folder.Path(name);
        // EXPECT and not ASSERT: an ASSERT returns without a value and cannot be used in a
        // function that returns the path.
        EXPECT_TRUE(RepackTest::WriteInputArchive(path, members)) << path;
        return path;
    }

    // Shared by the loads of one test, so each load must also cope with what the previous one left
    // in it.
    std::unique_ptr<ConverterBuffer> m_buffer = std::make_unique<ConverterBuffer>();
};

TEST_F(ConverterInputTest, TheSearchTakesReusedArchivesOnlyWithADigestThenTheStackFromTheTop)
{
    // B is pushed after A and is therefore the upper of the two. All three archives hold "x.txt"
    // with a different letter, while "only-a.txt" exists in A alone.
    Push(0, Archive("A.KVR", {{"x.txt", ToBytes("A")}, {"only-a.txt", ToBytes("a")}}));
    Push(0, Archive("B.KVR", {{"x.txt", ToBytes("B")}}));
    ArchiveHandle reused = 0;
    ASSERT_TRUE(KFileOpenArchive(Archive("R.KVR", {{"x.txt", ToBytes("R")}}).c_str(), 1, 0, &reused));
    ::InstallerState.AddReusedArchive(reused);
    // An empty entry (an archive that did not open) on top is passed over.
    ++::InstallerState.m_priorityCounter;
    ASSERT_TRUE(::InstallerState.PushArchive(0, 0).IsOK());

    // Without a digest the reused R is not asked, the empty entry is skipped, and B is the first
    // archive from the top that has the name.
    EXPECT_EQ(LoadText("x.txt", 0), "B");
    // B does not hold this name, so the search goes down to A instead of stopping at the first
    // open archive.
    EXPECT_EQ(LoadText("only-a.txt", 0), "a");
    // With a digest the reused archive is asked first, and its member matches.
    EXPECT_EQ(LoadText("x.txt", 0, RepackTest::DigestOf(ToBytes("R"))), "R");
    // Neither R's nor B's "x.txt" has this digest: a member of the right name but the wrong digest
    // does not end the search, which goes on to A.
    EXPECT_EQ(LoadText("x.txt", 0, RepackTest::DigestOf(ToBytes("A"))), "A");

    // No archive holds it: the disk step, whose failure is reported.
    Result result;
    LoadText("nowhere.txt", 0, {}, &result);
    // The name at the end tells which step reported: (InstallerFile::Open) is the disk step, while
    // an archive's refusal would name (KVRFile::OpenFromArchive).
    EXPECT_EQ(result, Result(Result::ERROR, "<CouldntOpenFile" + std::string("nowhere.txt") +
                                                "> <ContactTechSupport> (InstallerFile::Open)"))
        << result.GetMessage();

    // The base path comes before the input path inside the archives.
    Push(2, Archive("C.KVR", {{"Sub\\y.txt", ToBytes("in sub")}}));
    ASSERT_TRUE(::InstallerState.SetString(InstallerState::k_basePath, "Sub\\").IsOK());
    // C has no "y.txt" at its root; the name is found only as "Sub\" + "y.txt", so the base path
    // must carry its own trailing separator.
    EXPECT_EQ(LoadText("y.txt", 2), "in sub");
}

TEST_F(ConverterInputTest, AChannelWithoutArchivesReadsTheWorkingPathOfAnEarlierPass)
{
    // The script side uses backslashes. The trailing one is needed because the source path is put
    // directly before the input name.
    const std::string folder = SlashesToBackslashes(m_folder.Folder()) + "\\";
    ASSERT_TRUE(::InstallerState.SetString(InstallerState::k_sourcePath, folder).IsOK());
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_folder.Path("plain.txt"), "on disk"));
    // Nothing was pushed to channel 5, so the load goes straight to the disk and finds the source
    // path plus "plain.txt".
    EXPECT_EQ(LoadText("plain.txt", 5), "on disk");

    // Pass 1 writes "made.txt" under its working name; pass 2 reads it there.
    ASSERT_EQ(::ConflictManager.AddFile(1, folder + "made.txt", UninstallInfo::Normal(),
                                        ConflictResolution(ConflictResolution::k_replace), false),
              Result());
    ::ConflictManager.GetObjectTypeBeforePass(2, folder + "made.txt");
    ResultList errors;
    ASSERT_TRUE(::ConflictManager.CreateAllObjects(errors));
    std::string working;
    ::ConflictManager.GetWorkingPathInPass(working, 1, folder + "made.txt");
    // The working path comes back with backslashes and has to be turned into a real path before
    // the test can write to it.
    ASSERT_TRUE(Tarvolin::Test::WriteFile(BackslashesToSlashes(working), "written in pass 1"));
    ::InstallerState.m_passIndex = 2;
    // The input is asked for by its final name, but the bytes were written to the path given for
    // pass 1. With the pass index at 2 the disk step has to look up that earlier working path
    // itself.
    EXPECT_EQ(LoadText("made.txt", 0), "written in pass 1");
    ::ConflictManager.UncreateAllObjects(errors);
}

TEST_F(ConverterInputTest, ACallerWithoutADiskFileGetsNoDiskStep)
{
    // The file does exist under the source path, so the failure below comes from the caller having
    // no disk file to open and not from a missing input.
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_folder.Path("x.txt"), "on disk"));
    ASSERT_TRUE(::InstallerState.SetString(InstallerState::k_sourcePath, m_folder.Folder() + "/").IsOK());
    KVRFile file;
    std::string resolved;
    // Channel 0 is still empty here: no archive can refuse the name, and the message has to come
    // from OpenInput itself.
    Result result = Converter::OpenInput("x.txt", {}, ::InstallerState.GetArchiveList(0), file, nullptr, nullptr,
                                         &resolved, nullptr);
    EXPECT_EQ(result, Result(Result::ERROR, "<Filex.txtNotFound> <ContactTechSupport> (Converter::OpenInput)"));
    EXPECT_FALSE(file.IsOpen());

    // With an archive to ask, its refusal.
    Push(0, Archive("A.KVR", {{"other.txt", ToBytes("o")}}));
    // Now there is an archive that lacks the name. Its own refusal is passed on in place of the
    // general "not found" text, and the disk is still not tried.
    result = Converter::OpenInput("x.txt", {}, ::InstallerState.GetArchiveList(0), file, nullptr, nullptr, &resolved,
                                  nullptr);
    EXPECT_EQ(result.GetSeverity(), Result::ERROR);
    EXPECT_NE(result.GetMessage().find("(KVRFile::OpenFromArchive)"), std::string::npos) << result.GetMessage();
}

TEST_F(ConverterInputTest, MediaErrorTexts)
{
    const std::string archive = Archive("A.KVR", {{"Data\\x.txt", ToBytes("A")}});
    Push(0, archive);
    // Set before the member is opened, and still reported afterwards: a successful open leaves the
    // error code as it is.
    Tarvolin::ErrorState::SetCode(105);
    KVRFile member;
    ASSERT_TRUE(member.OpenFromArchive("Data\\x.txt", ::InstallerState.GetTopArchive()->archive).IsOK());
    // The member's backslash is shown as a slash, and both the archive and its disk are named:
    // "Data\x.txt" becomes "Data/x.txt" in the text.
    EXPECT_EQ(Converter::ReportMediaError(member, nullptr),
              Result(Result::ERROR, "<MediaError105ReadingData/x.txtin" + archive +
                                        "onDisk/> <ContactTechSupport> (Converter::Load)"));
    InstallerFile disk;
    ASSERT_TRUE(disk.Open(archive.c_str()).IsOK());
    Tarvolin::ErrorState::SetCode(5);
    // The member is still open, but a given disk file takes its place: the text names only that
    // file, with no member.
    EXPECT_EQ(Converter::ReportMediaError(member, &disk),
              Result(Result::ERROR, "<MediaError5Reading" + archive + "onDisk/> <ContactTechSupport> (Converter::Load)"));
    KVRFile closed;
    // With neither file open, name and disk both become "<unknown>"; the code is still the 5 set
    // above.
    EXPECT_EQ(Converter::ReportMediaError(closed, nullptr),
              Result(Result::ERROR, "<MediaError5Reading<unknown>onDisk<unknown>> <ContactTechSupport> (Converter::Load)"));
}

// --- streaming -----------------------------------------------------------------------------------------

struct StreamingProbe {
    // The hooks log here in the order they are called, in the exact text the tests compare.
    // Everything is static because the hooks are plain function pointers without an object.
    static inline std::vector<std::string> s_calls;
    static inline std::vector<int32_t> s_states; // answered in turn, the last one for ever
    // The three answers start as true and Reset puts them back, so a test sets only the one that
    // should fail.
    static inline bool s_streamedFile = true;
    static inline bool s_prefetchAnswer = true;
    static inline bool s_wholeFileAnswer = true;

    static bool IsStreamedFile(const char* path)
    {
        s_calls.push_back(std::string("streamed? ") + path);
        return s_streamedFile;
    }
    // Not logged, so this question does not show up in the expected call lists.
    static bool IsStreamedHandle(Tarvolin::File::OpaqueFileHandle*) { return true; }
    static bool WholeFile(const char* path)
    {
        s_calls.push_back(std::string("whole ") + path);
        return s_wholeFileAnswer;
    }
    static bool Prefetch(Tarvolin::File::OpaqueFileHandle*, uint64_t offset, uint32_t size, int32_t priority,
                         const char* name)
    {
        s_calls.push_back("prefetch " + std::to_string(offset) + " " + std::to_string(size) + " " +
                          std::to_string(priority) + " " + name);
        return s_prefetchAnswer;
    }
    static int32_t State(const char* path, uint64_t offset, uint32_t size, const char* name)
    {
        // A run of polls is logged as one line, or the list would depend on how often the wait
        // asks. Only the "state " prefix is compared, so a poll for another range directly after
        // the first would not be logged either.
        if (s_calls.empty() || s_calls.back().rfind("state ", 0) != 0)
            s_calls.push_back(std::string("state ") + path + " " + std::to_string(offset) + " " +
                              std::to_string(size) + " " + name);
        // With nothing set the answer is 1, the bytes are there. For {2, 2, 2, 1} the calls get 2,
        // 2, 2, 1 and then 1 again, because the last entry is never removed.
        const int32_t state = s_states.empty() ? 1 : s_states.front();
        if (s_states.size() > 1)
            s_states.erase(s_states.begin());
        return state;
    }
    static void Reset()
    {
        s_calls.clear();
        s_states.clear();
        s_streamedFile = true;
        s_prefetchAnswer = true;
        s_wholeFileAnswer = true;
    }
};

// Puts the probe in place of the streaming layer and one archive on channel 0. The tests then set
// the probe's answers, load or preload "x.txt", and compare the logged calls with the range
// measured in SetUp.
class ConverterStreamingTest : public ConverterInputTest {
protected:
    void SetUp() override
    {
        ConverterInputTest::SetUp();
        StreamingProbe::Reset();
        SetConverterStreaming({&StreamingProbe::IsStreamedFile, &StreamingProbe::IsStreamedHandle,
                               &StreamingProbe::WholeFile, &StreamingProbe::Prefetch, &StreamingProbe::State});
        // The padding member keeps "x.txt" from being the first one, so a call that named the
        // start of the archive would be noticed.
        m_archive = Archive("S.KVR", {{"pad.bin", Bytes(1000, 'p')}, {"x.txt", ToBytes("streamed bytes")}});
        Push(0, m_archive);
        KVRFile member;
        // Offset and stored size are read from the archive just written rather than fixed in the
        // test, so a change in the packing does not break the expected calls.
        ASSERT_TRUE(member.OpenFromArchive("x.txt", ::InstallerState.GetTopArchive()->archive).IsOK());
        member.GetArchiveOffset(&m_offset);
        ASSERT_TRUE(member.GetCompressedFileSize(&m_stored).IsOK());
    }
    void TearDown() override
    {
        StreamingProbe::Reset();
        ConverterInputTest::TearDown();
    }
    // Must stay in step with the text that StreamingProbe::State logs, part by part.
    std::string StateCall() const
    {
        return "state " + m_archive + " " + std::to_string(m_offset) + " " + std::to_string(m_stored) + " x.txt";
    }

    // The archive of channel 0 and the byte range of "x.txt" in it, as stored and not as unpacked:
    // waits and prefetches are asked for in these terms.
    std::string m_archive;
    uint64_t m_offset = 0;
    uint32_t m_stored = 0;
};

TEST_F(ConverterStreamingTest, AStreamedArchiveIsReadOnceItsBytesAreThere)
{
    StreamingProbe::s_states = {2, 2, 2, 1};
    EXPECT_EQ(LoadText("x.txt", 0), "streamed bytes");
    EXPECT_EQ(StreamingProbe::s_calls, (std::vector<std::string>{"streamed? " + m_archive, StateCall()}));
    // One pause for each answer of 2 and none after the 1: four polls, three pauses.
    EXPECT_EQ(PretendTime::s_pauses, 3u);

    // An archive the layer does not serve: no wait.
    StreamingProbe::Reset();
    StreamingProbe::s_streamedFile = false;
    // The probe's Reset does not touch the pretend clock, so the pauses of the first load are
    // cleared by hand.
    PretendTime::s_pauses = 0;
    EXPECT_EQ(LoadText("x.txt", 0), "streamed bytes");
    EXPECT_EQ(StreamingProbe::s_calls, std::vector<std::string>{"streamed? " + m_archive});
    EXPECT_EQ(PretendTime::s_pauses, 0u);
}

TEST_F(ConverterStreamingTest, AWaitEndsWithACancel)
{
    InstallerLocalization.Set("InstallationHalted", "Halted.");
    InstallerLocalization.Set("InstallCanceled", "Canceled.");
    for (const bool streamingRuns : {true, false}) {
        SCOPED_TRACE(streamingRuns);
        SetStreamingInitialized(streamingRuns);
        ::InstallerEngine.ClearCancel();
        // The bytes never arrive, so only the cancel can end this wait.
        StreamingProbe::s_states = {2};
        PretendTime::s_pauses = 0;
        PretendTime::s_onPause = [] {
            if (PretendTime::s_pauses == 5)
                ::InstallerEngine.Cancel();
        };
        Result result;
        LoadText("x.txt", 0, {}, &result);
        // The same cancel is worded differently depending on whether streaming is initialized,
        // hence the two rounds.
        EXPECT_EQ(result, Result(Result::CANCEL, streamingRuns ? "Halted." : "Canceled."));
        // The cancel comes during the fifth pause and is noticed before a sixth one starts.
        EXPECT_EQ(PretendTime::s_pauses, 5u);
    }
    SetStreamingInitialized(false);
}

TEST_F(ConverterStreamingTest, AnUnattendedWaitEndsAfterItsLimit)
{
    StreamingProbe::s_states = {2};
    // Attended: the wait goes on past the limit, until the bytes are there.
    PretendTime::s_onPause = [] {
        // The pauses move the pretend clock, so the hook can let the bytes arrive five seconds
        // after the limit. A wait that gave up at the limit would never get there.
        if (PretendTime::s_ms >= k_unattendedWaitLimit + 5000)
            StreamingProbe::s_states = {1};
    };
    EXPECT_EQ(LoadText("x.txt", 0), "streamed bytes");
    EXPECT_GE(PretendTime::s_ms, k_unattendedWaitLimit + 5000);

    // With the "errors" option nobody is there to wait for: CANCEL at the
    // limit.
    m_app.options[k_optionErrors] = m_folder.Path("errors.log");
    // The hook left the state at 1, which would end the wait at once. The clock is also put back,
    // since the limit is compared with its absolute value below.
    StreamingProbe::s_states = {2};
    PretendTime::Reset();
    Result result;
    LoadText("x.txt", 0, {}, &result);
    EXPECT_EQ(result.GetSeverity(), Result::CANCEL);
    // Exactly the limit: the wait neither stops a step early nor pauses once more after reaching
    // it.
    EXPECT_EQ(PretendTime::s_ms, k_unattendedWaitLimit);
}

TEST_F(ConverterStreamingTest, PreloadQueuesThePrefetchOfTheStoredBytes)
{
    const ArchiveList& list = ::InstallerState.GetArchiveList(0);
    // An empty name is no error and reaches no hook.
    EXPECT_EQ(Converter::Preload("", {}, list), Result());
    EXPECT_TRUE(StreamingProbe::s_calls.empty());

    EXPECT_EQ(Converter::Preload("x.txt", {}, list), Result());
    // The range is that of the stored bytes, and the 5 is the priority passed on to the layer. No
    // "streamed?" or "state" line is expected: preloading queues the read and does not wait for
    // it.
    const std::string prefetch =
        "prefetch " + std::to_string(m_offset) + " " + std::to_string(m_stored) + " 5 x.txt";
    EXPECT_EQ(StreamingProbe::s_calls, std::vector<std::string>{prefetch});

    StreamingProbe::Reset();
    StreamingProbe::s_prefetchAnswer = false;
    // A refused prefetch is only a MESSAGE, unlike the ERROR for a name that no archive holds.
    EXPECT_EQ(Converter::Preload("x.txt", {}, list),
              Result(Result::MESSAGE, "<ErrorReading" + m_archive + " : x.txt> (Converter::Preload)"));

    // Not in any archive: the last archive's refusal, no disk step.
    StreamingProbe::Reset();
    const Result missing = Converter::Preload("missing.txt", {}, list);
    EXPECT_EQ(missing.GetSeverity(), Result::ERROR);
    EXPECT_NE(missing.GetMessage().find("(KVRFile::OpenFromArchive)"), std::string::npos);
    EXPECT_TRUE(StreamingProbe::s_calls.empty());

    // A disk input of a streamed file is fetched whole.
    const std::string disk = m_folder.Path("loose.bin");
    // "loose.bin" is never created. Preload only resolves the path and hands it to the hooks, so
    // its success does not show that the file exists.
    ASSERT_TRUE(::InstallerState.SetString(InstallerState::k_sourcePath, m_folder.Folder() + "/").IsOK());
    const ArchiveList& empty = ::InstallerState.GetArchiveList(6);
    EXPECT_EQ(Converter::Preload("loose.bin", {}, empty), Result());
    EXPECT_EQ(StreamingProbe::s_calls, (std::vector<std::string>{"streamed? " + disk, "whole " + disk}));
    StreamingProbe::s_wholeFileAnswer = false;
    // A disk input has no member, so the text names the file alone, without the " : name" part
    // used for archives.
    EXPECT_EQ(Converter::Preload("loose.bin", {}, empty),
              Result(Result::MESSAGE, "<ErrorReading" + disk + "> (Converter::Preload)"));
}

// --- the attempt schedule --------------------------------------------------------------------------------

TEST_F(ConverterInputTest, TheAttemptSchedule)
{
    struct Row {
        const char* name;
        bool describeDisc;     // the product data names the installer disc
        bool mounted;          // ... and it is mounted
        bool supply;           // the user puts the disc in when asked
        bool streaming;
        bool cancel;
        bool unattended;       // the "errors" option
        bool inTomes;          // the installer's data lies in the tomes folder
        std::vector<uint32_t> seconds; // the clock before each attempt
        std::string answers;   // T or F per attempt
        int discRequests;
        // How many "Retrying" lines the log must hold. The first retry is silent: the rows with a
        // single T expect 0, and "TTF" expects 1.
        size_t retryLines;
        bool uncached;
    };
    // Take the supplied disc: at 0 s a silent retry, at 1, 31 and 61 s one that is logged and asks
    // for the disc, at 62 s the end. A refused disc leads to the same uncached reopening as no
    // disc at all. Streaming or a cancel leaves just the first retry.
    const Row rows[] = {
        {"no disc described", false, false, false, false, false, false, false, {0, 1, 2}, "TTF", 0, 1, true},
        {"the disc is mounted", true, true, false, false, false, false, false, {0, 1, 2}, "TTF", 0, 1, true},
        {"the disc supplied, then too late", true, false, true, false, false, false, false, {0, 1, 31, 61, 62},
         "TTTTF", 3, 3, false},
        {"the disc refused", true, false, false, false, false, false, false, {0, 1, 2}, "TTF", 2, 1, true},
        {"while streaming", true, false, true, true, false, false, false, {0, 1}, "TF", 0, 0, false},
        {"cancelled", true, false, true, false, true, false, false, {0, 1}, "TF", 0, 0, false},
        {"unattended, nobody to ask", true, false, true, false, false, true, false, {0, 1, 2}, "TTF", 0, 1, true},
        // No disc to change: a media error is not asked about.
        {"the installer's data in the tomes folder", true, false, true, false, false, false, true, {0, 1, 2}, "TTF",
         0, 1, true},
    };
    std::filesystem::create_directories(m_folder.Path("tomes"));
    // The same file name the disc is described with, so in the last row the installer's data is
    // found here and no disc has to be asked for.
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_folder.Path("tomes/Setup.dat"), "installer data"));
    const std::string archive = Archive("A.KVR", {{"x.txt", ToBytes("A")}});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ::InstallerState.EndPass();
        // Pushed anew for each row, since a row with an uncached retry replaces the handle that
        // the end of the row compares.
        const ArchiveHandle before = Push(0, archive);
        ::InstallLog.Clear();
        ::InstallerProductData.Clear();
        ::InstallerEngine.ClearCancel();
        m_app.discRequests.clear();
        m_app.options.clear();
        MountDisc("GAMEDISC", "Setup.dat", row.mounted);
        if (row.describeDisc)
            DescribeDisc("GAMEDISC", "Setup.dat");
        // An empty answer stands for the user refusing the request.
        m_app.discAnswer = row.supply ? m_folder.Path("media/GAMEDISC") : "";
        InstallerSetStreaming(row.streaming);
        if (row.cancel)
            ::InstallerEngine.Cancel();
        if (row.unattended)
            m_app.options[k_optionErrors] = m_folder.Path("errors.log");
        // The folder "empty tomes" is never created, so in the other rows nothing is found there.
        InstallerSetTomesFolder(row.inTomes ? m_folder.Path("tomes") : m_folder.Path("empty tomes"));

        // One object for all attempts of a row: it carries the attempt count, the start time and
        // whether the archives were already reopened.
        MediaErrorRetry retry;
        bool reopenRequested = false;
        std::string answers;
        int reopenRequests = 0;
        for (uint32_t second : row.seconds) {
            PretendTime::s_ms = second * 1000;
            // One letter per attempt, T for another try. The true allows the disc request;
            // AttemptFiftyOnlyAsksForTheDisc covers false.
            answers += MediaErrorRetry::Next(retry, Result(Result::ERROR, "read failed"), true, reopenRequested) ? 'T'
                                                                                                                  : 'F';
            if (reopenRequested)
                ++reopenRequests;
            // Cleared after each attempt so that a request is counted once and not again for the
            // attempts that follow.
            reopenRequested = false;
        }
        EXPECT_EQ(answers, row.answers);
        EXPECT_EQ(static_cast<int>(m_app.discRequests.size()), row.discRequests);
        // A reopening is asked for only after the user supplied the disc. The refused row has two
        // requests and still expects 0 here.
        EXPECT_EQ(reopenRequests, row.supply && !row.streaming && !row.cancel && !row.unattended ? row.discRequests : 0);
        if (row.discRequests > 0) {
            EXPECT_EQ(m_app.discRequests[0], "GAMEDISC|Setup.dat|Game Disc");
        }
        EXPECT_EQ(RetryLines(), row.retryLines);
        if (row.retryLines > 0) {
            EXPECT_EQ(LogLines()[0], "Error encountered. Retrying: read failed");
        }
        EXPECT_EQ(retry.reopenedUncached, row.uncached);
        // The uncached retry reopened the channel's archive.
        EXPECT_EQ(::InstallerState.GetTopArchive()->archive != before, row.uncached);
        // The streaming flag and the tomes folder are global and outlive the row, so both are put
        // back for whatever runs next.
        InstallerSetStreaming(false);
    }
    InstallerSetTomesFolder("");
}

TEST_F(ConverterInputTest, AttemptFiftyOnlyAsksForTheDisc)
{
    MountDisc("GAMEDISC", "Setup.dat", false);
    DescribeDisc("GAMEDISC", "Setup.dat");
    m_app.discAnswer = m_folder.Path("media/GAMEDISC");
    MediaErrorRetry retry;
    // Starting at 49 makes the next call attempt 50 without running the ones before it. At 1000 s
    // the time is far past the 62 s at which the schedule above gives up, yet the supplied disc
    // still earns a retry.
    retry.attempt = 49;
    retry.startSeconds = 0;
    PretendTime::s_ms = 1000 * 1000;
    bool reopenRequested = false;
    EXPECT_TRUE(MediaErrorRetry::Next(retry, Result(Result::ERROR, "e"), true, reopenRequested));
    EXPECT_TRUE(reopenRequested);
    EXPECT_EQ(retry.attempt, 50u);
    // After attempt 50 the answer is no, and the user is not asked again.
    EXPECT_FALSE(MediaErrorRetry::Next(retry, Result(Result::ERROR, "e"), true, reopenRequested));
    EXPECT_EQ(m_app.discRequests.size(), 1u);
    // Without the disc request (the copy patch), never a disc question.
    retry = MediaErrorRetry();
    retry.attempt = 49;
    reopenRequested = false;
    // The same attempt with the disc request not allowed: no retry, and the count of requests
    // stays at 1.
    EXPECT_FALSE(MediaErrorRetry::Next(retry, Result(Result::ERROR, "e"), false, reopenRequested));
    EXPECT_EQ(m_app.discRequests.size(), 1u);
}

// --- reopening ----------------------------------------------------------------------------------------

uint32_t TopUnitIdentifier(ArchiveHandle archive)
{
    Tarvolin::IOUnit* unit = nullptr;
    // An archive that gives no unit yields 0, which can never equal the "alig" code the uncached
    // check expects.
    if (!KFileGetArchiveIOUnit(archive, &unit) || unit == nullptr)
        return 0;
    return unit->GetIdentifier();
}

TEST_F(ConverterInputTest, ArchivesAreReopenedUncachedAndBack)
{
    const ArchiveHandle a = Push(0, Archive("A.KVR", {{"x.txt", ToBytes("A")}}));
    // A second channel, because ReopenAllArchives has to reach every channel and not just the
    // first.
    const ArchiveHandle b = Push(3, Archive("B.KVR", {{"y.txt", ToBytes("B")}}));
    ArchiveHandle reused = 0;
    ASSERT_TRUE(KFileOpenArchive(Archive("R.KVR", {{"z.txt", ToBytes("R")}}).c_str(), 1, 0, &reused));
    ::InstallerState.AddReusedArchive(reused);
    int32_t priority = 0;
    ASSERT_TRUE(KFileGetArchivePriority(b, &priority));

    ASSERT_TRUE(ReopenAllArchives(k_reopenUncached));
    const ArchiveHandle a2 = ::InstallerState.GetChannel(0)[0].archive;
    const ArchiveHandle b2 = ::InstallerState.GetChannel(3)[0].archive;
    EXPECT_NE(a2, a);
    EXPECT_NE(b2, b);
    // The old handle must be closed once its replacement is in the list, or every retry would
    // leave one more archive open.
    EXPECT_FALSE(EngineTest::IsOpen(a));
    // Reused archives lie outside the channels and keep their handle through the reopening.
    EXPECT_EQ(::InstallerState.GetReusedArchives()[0].archive, reused);
    EXPECT_EQ(TopUnitIdentifier(a2), Tarvolin::IOUnitCode("alig"));
    int32_t reopenedPriority = 0;
    ASSERT_TRUE(KFileGetArchivePriority(b2, &reopenedPriority));
    // The new handle takes over the priority of the one it replaces instead of getting a new one.
    EXPECT_EQ(reopenedPriority, priority);
    EXPECT_EQ(LoadText("x.txt", 0), "A");
    EXPECT_EQ(LoadText("y.txt", 3), "B");

    // Without the uncached flag the same call leads back to normal reading, and the handles change
    // once more.
    ASSERT_TRUE(ReopenAllArchives(0));
    const ArchiveHandle a3 = ::InstallerState.GetChannel(0)[0].archive;
    EXPECT_NE(a3, a2);
    EXPECT_NE(TopUnitIdentifier(a3), Tarvolin::IOUnitCode("alig"));
    EXPECT_EQ(LoadText("x.txt", 0), "A");

    // One channel only.
    ASSERT_TRUE(ReopenChannelArchives(::InstallerState.GetArchiveList(3)));
    // Only the channel whose list was passed is reopened; channel 0 keeps the handle from the step
    // before.
    EXPECT_EQ(::InstallerState.GetChannel(0)[0].archive, a3);
    EXPECT_NE(::InstallerState.GetChannel(3)[0].archive, b2);
}

TEST_F(ConverterInputTest, AReopenedViewKeepsItsFolder)
{
    // The same name at the root and in the folder: a view reopened as the plain archive would
    // still load, but with the wrong text.
    const std::string path =
        Archive("V.KVR", {{"x.txt", ToBytes("at the root")}, {"Sub\\x.txt", ToBytes("in the view")}});
    ArchiveHandle base = 0;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 6001, 0, &base));
    ArchiveHandle view = 0;
    ASSERT_TRUE(KFileOpenArchiveView(base, "Sub", 6002, &view));
    // The view outlives the handle it was made from, so only the view is left to be reopened.
    KFileCloseArchive(base);
    ++::InstallerState.m_priorityCounter;
    ASSERT_TRUE(::InstallerState.PushArchive(0, view).IsOK());
    EXPECT_EQ(LoadText("x.txt", 0), "in the view");
    // The second round starts from the already reopened view, so the folder has to survive more
    // than one reopening.
    for (const uint32_t flags : {k_reopenUncached, 0u}) {
        ASSERT_TRUE(ReopenAllArchives(flags));
        EXPECT_NE(::InstallerState.GetChannel(0)[0].archive, view);
        EXPECT_EQ(LoadText("x.txt", 0), "in the view");
    }
}

TEST_F(ConverterInputTest, AnArchiveThatCannotBeReopenedKeepsItsHandleAndNothingIsCreated)
{
    const std::string path = Archive("A.KVR", {{"x.txt", ToBytes("A")}});
    const ArchiveHandle a = Push(0, path);
    // The file is moved away while its handle is open. On POSIX the open file stays readable under
    // its new name, but opening the old path again must fail.
    ASSERT_EQ(std::rename(path.c_str(), (path + ".away").c_str()), 0);
    EXPECT_FALSE(ReopenAllArchives(k_reopenUncached));
    EXPECT_FALSE(ReopenChannelArchives(::InstallerState.GetArchiveList(0)));
    // A failed reopening must not close or clear the entry; the old handle stays in the list and
    // serves the load below.
    EXPECT_EQ(::InstallerState.GetChannel(0)[0].archive, a);
    EXPECT_FALSE(std::filesystem::exists(path)) << "a reopen made a file where the archive was";
    EXPECT_EQ(LoadText("x.txt", 0), "A");
}

TEST_F(ConverterInputTest, AReopenedArchiveKeepsTheSignatureRuleOfItsFirstOpen)
{
    const std::string keys = m_folder.Path("keys");
    std::filesystem::create_directories(keys);
    OperationTest::SigningKey key;
    if (!OperationTest::MakeSigningKey(keys, "signer", &key))
        GTEST_SKIP() << "openssl could not make the test key";
    InstallerLocalization.Set("File%sIsCorrupt", "File %s is corrupt.");
    const std::string path = Archive("Signed.KVR", {{"x.txt", Bytes(50000, 's')}});
    ASSERT_TRUE(OperationTest::SignArchiveFile(path, key, ""));
    const std::string good = Tarvolin::Test::ReadFile(path);
    std::string tampered = good;
    // One changed bit keeps the size the same but no longer matches the signature.
    tampered[60] ^= 0x04;
    auto replace = [&](const std::string& bytes) {
        // Written beside the archive and renamed over it, so the path leads to a new file while
        // the handle already open keeps reading the old one. Writing in place would change the
        // bytes under that handle.
        ASSERT_TRUE(Tarvolin::Test::WriteFile(path + ".new", bytes));
        ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
    };

    std::vector<std::string> seen;
    // The probe runs inside the archive element, while the archive opened with the signature is on
    // channel 0. It reopens by hand what the media-error retry would reopen.
    UseProbes([&] {
        const ArchiveHandle opened = ::InstallerState.GetChannel(0)[0].archive;
        replace(tampered);
        // The tampered file opens as an archive but fails the rule of the first open, so the call
        // reports failure and the list must still hold the old handle.
        const bool refused = !ReopenChannelArchives(::InstallerState.GetArchiveList(0));
        seen.push_back(std::string(refused ? "refused" : "reopened") +
                       (::InstallerState.GetChannel(0)[0].archive == opened ? " kept" : " replaced"));
        replace(good);
        // With the good bytes back the check passes and the handle is replaced. This also shows
        // that one refusal does not block later attempts.
        const bool reopened = ReopenChannelArchives(::InstallerState.GetArchiveList(0));
        seen.push_back(std::string(reopened ? "reopened" : "refused") +
                       (::InstallerState.GetChannel(0)[0].archive == opened ? " kept" : " replaced"));
        return std::string();
    });
    ASSERT_EQ(Load("<archive origin='root' path='" + path + "' signature='" +
                   OperationTest::SignatureAttribute(key, "") + "'><log message='probe'/></archive>"),
              Result());
    ResultList errors;
    // The pass itself succeeds: the refusal inside the probe concerns only the reopening, and the
    // archive first opened stays in use.
    ASSERT_TRUE(Run(EngineTest::k_execute, &errors));
    EXPECT_EQ(seen, (std::vector<std::string>{"refused kept", "reopened replaced"}));
}

} // namespace
