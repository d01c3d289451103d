// The engine state: archive channels with real archives (priority order,
// ties, pops that close), the cached search lists, the end-of-pass
// clean-up and the reset, and the preconditions a badly nested script
// breaks, answered with ERROR results.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/Engine/Tests/EngineTestSupport.h"

using namespace EngineTest;

namespace {

class StateTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        ASSERT_FALSE(m_folder.Folder().empty());
    }

    // Opens a new written archive named after the label at the priority and
    // pushes it on the channel with that priority.
    ArchiveHandle Push(uint32_t channel, const std::string& label, uint32_t priority)
    {
        const std::string path = WriteLabelledArchive(m_folder, label);
        const ArchiveHandle archive = OpenArchiveAt(path, static_cast<int32_t>(priority));
        m_labels[archive] = label;
        ::InstallerState.m_priorityCounter = priority;
        EXPECT_EQ(::InstallerState.PushArchive(channel, archive), Result());
        return archive;
    }

    std::string LabelOf(const ArchiveEntry* entry)
    {
        if (entry == nullptr)
            return "none";
        return m_labels.count(entry->archive) ? m_labels[entry->archive] : "?";
    }

    std::vector<std::string> Labels(const ArchiveList& list)
    {
        std::vector<std::string> labels;
        for (const ArchiveEntry* entry : list)
            labels.push_back(LabelOf(entry));
        return labels;
    }

    Tarvolin::Test::TempFolder m_folder;
    std::map<ArchiveHandle, std::string> m_labels;
};

TEST_F(StateTest, PopsFollowTheHighestPriorityWithTiesToTheLowerChannel)
{
    struct PushStep {
        uint32_t channel;
        const char* label;
        uint32_t priority;
    };
    struct Case {
        const char* label;
        std::vector<PushStep> pushes;
        // Before each pop: the highest channel and its top archive; the
        // last line is the empty state.
        std::vector<std::pair<int32_t, const char*>> pops;
    };
    const Case cases[] = {
        {"interleaved channels",
         {{2, "A", 6001}, {0, "B", 6002}, {2, "C", 6003}},
         {{2, "C"}, {0, "B"}, {2, "A"}, {-1, "none"}}},
        {"a tie goes to the lower channel",
         {{5, "A", 6001}, {3, "B", 6001}, {7, "C", 6001}},
         {{3, "B"}, {5, "A"}, {7, "C"}, {-1, "none"}}},
        {"the top entry counts, not the best one below it",
         {{1, "A", 6009}, {1, "B", 6002}, {4, "C", 6005}},
         {{4, "C"}, {1, "B"}, {1, "A"}, {-1, "none"}}},
        // Priorities compare as unsigned numbers: one past the signed range
        // is the highest.
        {"unsigned comparison",
         {{0, "A", 0x80000001u}, {6, "B", 7000}},
         {{0, "A"}, {6, "B"}, {-1, "none"}}},
        // An entry of priority 0 is still found, so that the end of a pass
        // can pop it.
        {"priority zero",
         {{3, "A", 0}},
         {{3, "A"}, {-1, "none"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<ArchiveHandle> archives;
        for (const PushStep& push : c.pushes)
            archives.push_back(Push(push.channel, push.label, push.priority));
        for (size_t i = 0; i < c.pops.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(::InstallerState.GetHighestChannel(), c.pops[i].first);
            const ArchiveEntry* top = ::InstallerState.GetTopArchive();
            EXPECT_EQ(LabelOf(top), c.pops[i].second);
            if (top == nullptr)
                break;
            const ArchiveHandle popped = top->archive;
            EXPECT_TRUE(IsOpen(popped));
            EXPECT_EQ(::InstallerState.PopArchive(), Result());
            EXPECT_FALSE(IsOpen(popped)); // closed by the pop
        }
        EXPECT_EQ(::InstallerState.PopArchive(),
                  Result("Archive stack is unbalanced. (InstallerState::PopArchive)"));
        for (ArchiveHandle archive : archives)
            EXPECT_FALSE(IsOpen(archive));
    }
}

TEST_F(StateTest, SearchListsListTheChannelThenTheReusedArchives)
{
    Push(3, "A", 6001);
    Push(3, "B", 6002);
    for (const char* label : {"R1", "R2"}) {
        const ArchiveHandle reused = OpenArchiveAt(WriteLabelledArchive(m_folder, label), 1);
        m_labels[reused] = label;
        ::InstallerState.AddReusedArchive(reused);
    }
    Push(1, "Other", 6003);

    const ArchiveList& list = ::InstallerState.GetArchiveList(3);
    EXPECT_EQ(Labels(list), (std::vector<std::string>{"A", "B", "R1", "R2"}));
    EXPECT_EQ(Labels(::InstallerState.GetArchiveList(1)),
              (std::vector<std::string>{"Other", "R1", "R2"}));
    EXPECT_EQ(Labels(::InstallerState.GetArchiveList(3)),
              (std::vector<std::string>{"A", "B", "R1", "R2"}));

    // A push on another channel leaves the cached list as it is.
    const std::vector<ArchiveEntry*> cached = list;
    Push(5, "Five", 6004);
    EXPECT_EQ(list, cached);
    EXPECT_EQ(&::InstallerState.GetArchiveList(3), &list);
    EXPECT_EQ(list, cached);

    // A push on the channel itself: the cached list is emptied at once (it
    // never keeps pointers into storage that may have moved) and built again
    // on the next call. Enough pushes to move the channel's storage.
    for (int i = 0; i < 40; ++i) {
        Push(3, "C" + std::to_string(i), 6005 + i);
        EXPECT_TRUE(list.empty());
    }
    std::vector<std::string> expected = {"A", "B"};
    for (int i = 0; i < 40; ++i)
        expected.push_back("C" + std::to_string(i));
    expected.insert(expected.end(), {"R1", "R2"});
    EXPECT_EQ(Labels(::InstallerState.GetArchiveList(3)), expected);

    // A pop of that channel, and a reused archive, do the same.
    ASSERT_EQ(::InstallerState.GetHighestChannel(), 3);
    EXPECT_EQ(::InstallerState.PopArchive(), Result());
    EXPECT_TRUE(list.empty());
    expected.erase(expected.end() - 3);
    EXPECT_EQ(Labels(::InstallerState.GetArchiveList(3)), expected);
    ::InstallerState.AddReusedArchive(0);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(::InstallerState.GetArchiveList(3).size(), expected.size() + 1);

    // An entry replaced through the list is the channel's entry.
    ArchiveEntry* first = ::InstallerState.GetArchiveList(3)[0];
    const ArchiveHandle original = first->archive;
    first->archive = 0;
    EXPECT_EQ(::InstallerState.GetChannel(3)[0].archive, 0u);
    first->archive = original;

    // Channels past 7 have an empty list.
    EXPECT_TRUE(::InstallerState.GetArchiveList(8).empty());
}

TEST_F(StateTest, EndPassClosesEveryChannelAndResetClosesTheReusedArchivesToo)
{
    std::vector<ArchiveHandle> channelArchives;
    for (uint32_t channel = 0; channel < InstallerState::k_channelCount; ++channel) {
        channelArchives.push_back(Push(channel, "ch" + std::to_string(channel), 6001 + channel));
        channelArchives.push_back(Push(channel, "top" + std::to_string(channel), 6100 - channel));
    }
    EXPECT_EQ(::InstallerState.PushArchive(2, 0), Result()); // an entry without an archive
    const ArchiveHandle reused = OpenArchiveAt(WriteLabelledArchive(m_folder, "R"), 1);
    ::InstallerState.AddReusedArchive(reused);

    int releases = 0;
    ASSERT_EQ(::InstallerState.SetRepackTarget(new CountingTarget(&releases)), Result());
    ::InstallerState.AssignString(InstallerState::k_installPath, "C:\\Game\\");
    ::InstallerState.AssignString(InstallerState::k_uninstallPath, "C:\\Game\\Uninstall\\");
    ASSERT_EQ(::InstallerState.SetString(InstallerState::k_sourcePath, "D:\\"), Result());
    ASSERT_EQ(::InstallerState.SetString(InstallerState::k_basePath, "C:\\Base\\"), Result());
    ASSERT_EQ(::InstallerState.SetString(InstallerState::k_targetPath, "C:\\Game\\Data\\"), Result());
    ::InstallerState.SetDiscRecord(DiscRecord{"Disc 2", "Disc2.txt", "Second disc"});
    ::InstallerState.BeginNonfatal();
    ::InstallerState.m_passIndex = 3;
    ::InstallerState.m_bytesWritten = 1u << 20;
    ::InstallerState.m_uninstallLines.push_back("<key/>");
    ::InstallerState.m_desktopShortcutAllowed = 0;
    ::InstallerState.m_installerGUID = "{guid}";

    ::InstallerState.EndPass();
    for (ArchiveHandle archive : channelArchives)
        EXPECT_FALSE(IsOpen(archive));
    EXPECT_EQ(::InstallerState.GetArchiveCount(), 0u);
    EXPECT_EQ(::InstallerState.GetHighestChannel(), -1);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(::InstallerState.GetRepackTarget(), nullptr);
    EXPECT_EQ(::InstallerState.GetString(InstallerState::k_sourcePath), "");
    EXPECT_EQ(::InstallerState.GetString(InstallerState::k_basePath), "");
    EXPECT_EQ(::InstallerState.GetString(InstallerState::k_targetPath), "");
    EXPECT_EQ(::InstallerState.GetDiscRecord().checkFile, "");
    EXPECT_EQ(::InstallerState.m_passIndex, 0u);
    EXPECT_EQ(::InstallerState.m_priorityCounter, InstallerState::k_initialPriorityCounter);
    // Kept for the run.
    EXPECT_TRUE(IsOpen(reused));
    EXPECT_EQ(::InstallerState.GetString(InstallerState::k_installPath), "C:\\Game\\");
    EXPECT_EQ(::InstallerState.GetString(InstallerState::k_uninstallPath), "C:\\Game\\Uninstall\\");
    EXPECT_EQ(::InstallerState.GetNonfatalDepth(), 1u);
    EXPECT_EQ(::InstallerState.m_bytesWritten, 1u << 20);
    EXPECT_EQ(::InstallerState.m_uninstallLines.size(), 1u);
    // The next archive opened in a pass gets 6001.
    EXPECT_EQ(++::InstallerState.m_priorityCounter, 6001u);

    ::InstallerState.Reset();
    EXPECT_FALSE(IsOpen(reused));
    EXPECT_TRUE(::InstallerState.GetReusedArchives().empty());
    EXPECT_EQ(::InstallerState.GetString(InstallerState::k_installPath), "");
    EXPECT_EQ(::InstallerState.GetString(InstallerState::k_uninstallPath), "");
    EXPECT_EQ(::InstallerState.GetNonfatalDepth(), 0u);
    EXPECT_EQ(::InstallerState.m_bytesWritten, 0u);
    EXPECT_TRUE(::InstallerState.m_uninstallLines.empty());
    EXPECT_EQ(::InstallerState.m_desktopShortcutAllowed, 1);
    EXPECT_EQ(::InstallerState.m_installerGUID, "{guid}"); // nothing clears it
    EXPECT_EQ(::InstallerState.m_priorityCounter, InstallerState::k_initialPriorityCounter);
}

// A close that fails is reported with the library's error and the name;
// the entry is gone, and the end of a pass closes the rest regardless.
TEST_F(StateTest, AFailedCloseIsReportedAndTheCleanUpGoesOn)
{
    const ArchiveHandle below = Push(0, "Below", 6001);
    // A handle the library does not know (an archive already closed).
    const ArchiveHandle stale = OpenArchiveAt(WriteLabelledArchive(m_folder, "Stale"), 1);
    ASSERT_TRUE(KFileCloseArchive(stale));
    ::InstallerState.m_priorityCounter = 6002;
    ASSERT_EQ(::InstallerState.PushArchive(4, stale), Result());

    const Result failed = ::InstallerState.PopArchive();
    EXPECT_EQ(failed, Result(Result::ERROR, "Error " + std::to_string(KFileGetLastError()) +
                                                " closing <unknown>. Contact support. "
                                                "(InstallerState::PopArchive)"));
    EXPECT_EQ(::InstallerState.GetArchiveCount(), 1u);
    EXPECT_TRUE(IsOpen(below));

    ::InstallerState.m_priorityCounter = 6003;
    EXPECT_EQ(::InstallerState.PushArchive(6, stale), Result());
    const ArchiveHandle above = Push(1, "Above", 6004);
    ::InstallerState.EndPass();
    EXPECT_EQ(::InstallerState.GetArchiveCount(), 0u);
    EXPECT_FALSE(IsOpen(below));
    EXPECT_FALSE(IsOpen(above));

    // The reused archives: a failed close stops CloseReusedArchives, the
    // reset closes every one all the same.
    const ArchiveHandle first = OpenArchiveAt(WriteLabelledArchive(m_folder, "R1"), 1);
    ::InstallerState.AddReusedArchive(first);
    ::InstallerState.AddReusedArchive(stale);
    const ArchiveHandle last = OpenArchiveAt(WriteLabelledArchive(m_folder, "R3"), 1);
    ::InstallerState.AddReusedArchive(last);
    EXPECT_EQ(::InstallerState.CloseReusedArchives().GetSeverity(), Result::ERROR);
    EXPECT_FALSE(IsOpen(last));
    EXPECT_TRUE(IsOpen(first));
    EXPECT_EQ(::InstallerState.GetReusedArchives().size(), 1u);
    ::InstallerState.AddReusedArchive(stale);
    ::InstallerState.Reset();
    EXPECT_FALSE(IsOpen(first));
    EXPECT_TRUE(::InstallerState.GetReusedArchives().empty());
}

// What a script that nests its blocks badly runs into: ERROR results, and
// the state as it was.
TEST_F(StateTest, BrokenPreconditionsAreErrorsAndChangeNothing)
{
    int releases = 0;
    CountingTarget* held = new CountingTarget(&releases);
    ASSERT_EQ(::InstallerState.SetRepackTarget(held), Result());
    ASSERT_EQ(::InstallerState.SetString(InstallerState::k_basePath, "C:\\Outer\\"), Result());
    CountingTarget* second = new CountingTarget(&releases);

    const struct {
        const char* label;
        Result result;
        const char* expected;
    } cases[] = {
        {"pop with every stack empty", ::InstallerState.PopArchive(),
         "Archive stack is unbalanced. (InstallerState::PopArchive)"},
        {"push on channel 8", ::InstallerState.PushArchive(8, 1234),
         "Archive channel 8 is out of range (0 to 7). (InstallerState::PushArchive)"},
        {"a huge channel", ::InstallerState.PushArchive(0xFFFFFFFFu, 0),
         "Archive channel 4294967295 is out of range (0 to 7). (InstallerState::PushArchive)"},
        {"a second repack target", ::InstallerState.SetRepackTarget(second),
         "A repack target is already open. (InstallerState::SetRepackTarget)"},
        {"a path slot already set", ::InstallerState.SetString(InstallerState::k_basePath, "C:\\Inner\\"),
         "The base path is already set. Blocks of one kind cannot nest. (InstallerState::SetString)"},
        {"a slot that does not exist", ::InstallerState.SetString(5, "x"),
         "Path slot 5 does not exist. (InstallerState::SetString)"},
        {"a nonfatal end at depth 0", ::InstallerState.EndNonfatal(),
         "A nonfatal block ends that never began. (InstallerState::EndNonfatal)"},
        {"the channel check itself", InstallerState::CheckChannel(9, "OpenArchive::Validate"),
         "Archive channel 9 is out of range (0 to 7). (OpenArchive::Validate)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.result, Result(Result::ERROR, c.expected));
    }
    EXPECT_EQ(InstallerState::CheckChannel(7, "x"), Result());
    EXPECT_EQ(::InstallerState.GetArchiveCount(), 0u);
    EXPECT_EQ(::InstallerState.GetRepackTarget(), held);
    EXPECT_EQ(::InstallerState.GetString(InstallerState::k_basePath), "C:\\Outer\\");
    EXPECT_EQ(::InstallerState.GetNonfatalDepth(), 0u);
    EXPECT_EQ(::InstallerState.GetString(99), "");
    delete second; // refused, so still the caller's

    // The engine's own slots are assigned without the check.
    ::InstallerState.AssignString(InstallerState::k_installPath, "C:\\A\\");
    ::InstallerState.AssignString(InstallerState::k_installPath, "C:\\B\\");
    EXPECT_EQ(::InstallerState.GetString(InstallerState::k_installPath), "C:\\B\\");
    ::InstallerState.ClearString(InstallerState::k_basePath);
    EXPECT_EQ(::InstallerState.SetString(InstallerState::k_basePath, "C:\\Inner\\"), Result());

    // Release answers the target's own result, then a second release is an
    // error.
    EXPECT_EQ(::InstallerState.ReleaseRepackTarget(), Result());
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(::InstallerState.ReleaseRepackTarget(),
              Result("No repack target is open. (InstallerState::ReleaseRepackTarget)"));
    ASSERT_EQ(::InstallerState.SetRepackTarget(
                  new CountingTarget(&releases, Result(Result::ERROR, "flush failed"))),
              Result());
    EXPECT_EQ(::InstallerState.ReleaseRepackTarget(), Result(Result::ERROR, "flush failed"));
    EXPECT_EQ(::InstallerState.GetRepackTarget(), nullptr);
    EXPECT_EQ(::InstallerState.SetRepackTarget(nullptr).GetSeverity(), Result::ERROR);

    // Nonfatal blocks nest.
    ::InstallerState.BeginNonfatal();
    ::InstallerState.BeginNonfatal();
    EXPECT_TRUE(::InstallerState.IsNonfatal());
    EXPECT_EQ(::InstallerState.EndNonfatal(), Result());
    EXPECT_TRUE(::InstallerState.IsNonfatal());
    EXPECT_EQ(::InstallerState.EndNonfatal(), Result());
    EXPECT_FALSE(::InstallerState.IsNonfatal());
}

TEST_F(StateTest, ArchivesAreNamedForMessages)
{
    const std::string path = WriteLabelledArchive(m_folder, "Named");
    const ArchiveHandle archive = OpenArchiveAt(path, 1);
    EXPECT_EQ(GetArchiveDisplayName(archive), path);
    EXPECT_EQ(GetArchiveDisplayName(0), "<any>");
    ASSERT_TRUE(KFileCloseArchive(archive));
    EXPECT_EQ(GetArchiveDisplayName(archive), "<unknown>");
}

} // namespace
