// Raw copies into a file target through the whole install, written by the
// output writers while the next repacks run: every output whole, each one
// written by one writer thread (never by the install thread), several
// writers at work; a write failing anywhere (the first, the last of an
// output, one of a later output while an earlier one is still being
// written) fails the install with that file's error and leaves the
// destination as it was; inside a nonfatal block the install goes on
// without the failed file; a cancel while outputs are still being written
// leaves nothing; when two outputs fail, the one first in operation order is
// the failure reported, whichever failed first.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/FileOperations/Tests/RepackTargetTestSupport.h"
#include "Installer/Source/FileOperations/Tests/RepackTestSupport.h"
#include "Installer/Source/Repack/Converters.h"

namespace {

using RepackTest::Bytes;

// What the write hook does at one write of one output: fail it with
// `error` (0: let it through), optionally only after another rule fired
// (waitFor, at most 5 s), or cancel the install and let the write through.
struct WriteRule {
    std::string output; // the output's final name, relative to the install folder
    int write;          // 0-based, among that output's writes
    int error;
    std::string waitFor; // the output of a rule that must have fired first
    bool cancel = false;
};

// The hook on every write of the test program: counts the writes of each
// watched output (by its working file, which lies beside the final path
// under a longer name), notes the thread that made each, and plays the
// rules.
struct Writes {
    static inline std::mutex s_mutex;
    static inline std::condition_variable s_fired;
    static inline std::string s_folder; // canonical install folder, with a trailing slash
    static inline std::vector<std::string> s_outputs;
    static inline std::vector<WriteRule> s_rules;
    static inline std::map<std::string, int> s_counts;
    static inline std::map<std::string, std::set<std::thread::id>> s_threads;
    static inline std::set<std::string> s_firedRules;

    static void Watch(const std::string& folder, const std::vector<std::string>& outputs,
                      const std::vector<WriteRule>& rules)
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_folder = std::filesystem::canonical(folder).string() + "/";
        s_outputs = outputs;
        s_rules = rules;
        s_counts.clear();
        s_threads.clear();
        s_firedRules.clear();
    }

    static int Hook(const char* path)
    {
        const std::string text = path;
        std::unique_lock<std::mutex> lock(s_mutex);
        if (text.rfind(s_folder, 0) != 0)
            return 0;
        const std::string relative = text.substr(s_folder.size());
        for (const std::string& output : s_outputs) {
            if (relative.size() <= output.size() || relative.rfind(output, 0) != 0 || relative[output.size()] != '.')
                continue;
            const int index = s_counts[output]++;
            s_threads[output].insert(std::this_thread::get_id());
            for (const WriteRule& rule : s_rules) {
                if (rule.output != output || rule.write != index)
                    continue;
                if (!rule.waitFor.empty()) {
                    s_fired.wait_for(lock, std::chrono::seconds(30),
                                     [&] { return s_firedRules.count(rule.waitFor) != 0; });
                }
                s_firedRules.insert(output);
                s_fired.notify_all();
                if (rule.cancel)
                    ::InstallerEngine.Cancel();
                return rule.error;
            }
            return 0;
        }
        return 0;
    }
};

class PendingRepackTest : public RepackTest::RepackFixture {
protected:
    void SetUp() override
    {
        RepackFixture::SetUp();
        std::filesystem::create_directories(Disk("Game"));
        FaultShim::SetWriteHook(&Writes::Hook);
    }
    void TearDown() override
    {
        FaultShim::SetWriteHook(nullptr);
        Writes::Watch(m_folder.Folder(), {}, {});
        ::InstallerEngine.ClearCancel();
        RepackFixture::TearDown();
    }

    // One stored archive of the members (each with its checks) and the
    // script that repacks member "Data\<name>" into "Game\<name>" for each
    // name in order, a nonfatal block around those between the two
    // markers given.
    std::string Script(const RepackTest::Members& members, const std::string& blockFrom = "",
                       const std::string& blockTo = "")
    {
        const std::string archive = m_folder.Path("in/Data.KVR");
        std::filesystem::create_directories(m_folder.Path("in"));
        RepackTest::Members stored;
        for (const auto& [name, bytes] : members)
            stored.emplace_back("Data\\" + name, bytes);
        EXPECT_TRUE(RepackTest::WriteInputArchive(archive, stored));
        std::string body;
        for (const auto& [name, bytes] : members) {
            if (name == blockFrom)
                body += "<nonfatal>";
            body += "<repack from='Data\\" + name + "' to='Game\\" + name + "' size='" +
                    std::to_string(bytes.size()) + "'/>";
            if (name == blockTo)
                body += "</nonfatal>";
        }
        return "<target location='user'><pass><archive origin='root' path='" + archive +
               "' channel='0'><repack_into type='file' conflict='replace'>" + body +
               "</repack_into></archive></pass></target>";
    }

    // Every file below Game: name -> bytes.
    std::map<std::string, Bytes> Tree() const
    {
        std::map<std::string, Bytes> tree;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(Disk("Game")))
            tree[std::filesystem::relative(entry.path(), Disk("Game")).string()] =
                entry.is_regular_file() ? Tarvolin::Test::ReadBytes(entry.path().string()) : Bytes();
        return tree;
    }

    // The results of at least ERROR in m_errors.
    std::vector<Result> Failures() const
    {
        std::vector<Result> failures;
        for (const Result& error : m_errors)
            if (error.GetSeverity() >= Result::ERROR)
                failures.push_back(error);
        return failures;
    }

    // After a failed install: what it made is removed.
    static void Undo()
    {
        ResultList errors;
        ::ConflictManager.UncreateAllObjects(errors);
    }
};

// Sizes around the raw copy's pieces: empty, a byte, a page, the first read
// piece and one past it, up to several MiB.
const uint32_t k_sizes[] = {0,       1,        4095,     0x10000,  0x10001,        0x20000, 0x20001,
                            0x40003, 700000,   0x100000, 0x300005, 5 * 0x100000 + 777};

TEST_F(PendingRepackTest, ManyOutputsAreWholeAndEachIsWrittenByOneWriter)
{
    RepackTest::Members members;
    std::vector<std::string> watched;
    for (uint32_t i = 0; i < 36; ++i) {
        const uint32_t size = k_sizes[i % std::size(k_sizes)];
        char name[32];
        std::snprintf(name, sizeof name, "f%03u.bin", i);
        members.emplace_back(name, RepackTest::RandomBytes(size, 100 + i));
        watched.push_back(std::string("Game/") + name);
        // Every third one replaces a file that is there.
        if (i % 3 == 0) {
            ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk(watched.back()), "older content"));
        }
    }
    Writes::Watch(m_folder.Folder(), watched, {});
    ASSERT_EQ(Load(Script(members)), Result());
    ASSERT_TRUE(Install()) << Messages();

    std::set<std::thread::id> writers;
    for (const auto& [name, bytes] : members) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Tarvolin::Test::ReadBytes(Disk("Game/" + name)) == bytes);
        const auto& threads = Writes::s_threads["Game/" + name];
        if (bytes.empty())
            continue;
        EXPECT_EQ(threads.size(), 1u) << "one output, one writer";
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "written on the install thread";
        writers.insert(threads.begin(), threads.end());
    }
    EXPECT_GE(writers.size(), 2u) << "the outputs were not written by several writers";
    // Nothing beside the outputs.
    EXPECT_EQ(Tree().size(), members.size());
}

// The failing output and the write that fails, then what the install says
// and leaves: outputs A, B (4 MiB and a byte each: 19 writes), D (new, no
// file before it; 3 writes) and C (100 bytes: one write), in that order.
TEST_F(PendingRepackTest, AFailedWriteFailsTheInstallWithThatFilesErrorAndChangesNothing)
{
    const uint32_t big = 0x400001;
    const RepackTest::Members members = {{"A.bin", RepackTest::RandomBytes(big, 1)},
                                         {"B.bin", RepackTest::RandomBytes(big, 2)},
                                         {"D.bin", RepackTest::RandomBytes(300000, 4)},
                                         {"C.bin", RepackTest::RandomBytes(100, 3)}};
    const std::vector<std::string> watched = {"Game/A.bin", "Game/B.bin", "Game/D.bin", "Game/C.bin"};
    struct Case {
        const char* label;
        std::vector<WriteRule> rules;
        std::string named; // the file the reported error names
    };
    const Case cases[] = {
        {"the first write of the first output", {{"Game/A.bin", 0, ENOSPC, ""}}, "A.bin"},
        {"the last write of the first output", {{"Game/A.bin", 18, EIO, ""}}, "A.bin"},
        {"a middle write of a later output", {{"Game/B.bin", 5, ENOSPC, ""}}, "B.bin"},
        {"the last write of a new output", {{"Game/D.bin", 2, EIO, ""}}, "D.bin"},
        {"the only write of the last output", {{"Game/C.bin", 0, EIO, ""}}, "C.bin"},
        {"two fail, the later one first: the earlier one is reported",
         {{"Game/A.bin", 12, EIO, "Game/B.bin"}, {"Game/B.bin", 0, ENOSPC, ""}},
         "A.bin"},
        {"two fail in operation order", {{"Game/B.bin", 3, EIO, ""}, {"Game/C.bin", 0, ENOSPC, ""}}, "B.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ::ConflictManager.Reset();
        ::InstallLog.Clear();
        for (const char* name : {"A.bin", "B.bin", "C.bin"})
            ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk(std::string("Game/") + name), std::string("old ") + name));
        std::filesystem::remove(Disk("Game/D.bin"));
        ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk("Game/keep.txt"), "untouched"));
        const std::map<std::string, Bytes> before = Tree();

        Writes::Watch(m_folder.Folder(), watched, c.rules);
        ASSERT_EQ(Load(Script(members)), Result());
        EXPECT_FALSE(Install());
        const std::vector<Result> failures = Failures();
        ASSERT_EQ(failures.size(), 1u) << Messages();
        EXPECT_EQ(failures[0].GetSeverity(), Result::ERROR);
        EXPECT_NE(failures[0].GetMessage().find(c.named), std::string::npos) << failures[0].GetMessage();
        for (const auto& [name, bytes] : members) {
            if (name != c.named) {
                EXPECT_EQ(failures[0].GetMessage().find(name), std::string::npos) << failures[0].GetMessage();
            }
        }
        Undo();
        EXPECT_TRUE(Tree() == before) << "the destination changed";
    }
}

// Inside a nonfatal block, a failed write drops that file only: the outputs
// after it in the block and after the block are installed, the failure is
// in the log, and the file that was there stays.
TEST_F(PendingRepackTest, AFailedWriteInsideANonfatalBlockDropsOnlyThatFile)
{
    const RepackTest::Members members = {{"A.bin", RepackTest::RandomBytes(0x300005, 11)},
                                         {"B.bin", RepackTest::RandomBytes(0x300005, 12)},
                                         {"D.bin", RepackTest::RandomBytes(700000, 14)},
                                         {"C.bin", RepackTest::RandomBytes(0x20001, 13)}};
    for (const int write : {0, 3}) {
        SCOPED_TRACE(write);
        ::ConflictManager.Reset();
        ::InstallLog.Clear();
        ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk("Game/B.bin"), "old B"));
        Writes::Watch(m_folder.Folder(), {"Game/A.bin", "Game/B.bin", "Game/D.bin", "Game/C.bin"},
                      {{"Game/B.bin", write, EIO, ""}});
        ASSERT_EQ(Load(Script(members, "B.bin", "D.bin")), Result());
        ASSERT_TRUE(Install()) << Messages();
        EXPECT_TRUE(Failures().empty()) << Messages();
        EXPECT_TRUE(RepackTest::ToText(Tarvolin::Test::ReadBytes(Disk("Game/B.bin"))) == "old B");
        for (const char* name : {"A.bin", "D.bin", "C.bin"}) {
            SCOPED_TRACE(name);
            const auto& bytes = std::find_if(members.begin(), members.end(),
                                             [&](const auto& member) { return member.first == name; })
                                    ->second;
            EXPECT_TRUE(Tarvolin::Test::ReadBytes(Disk(std::string("Game/") + name)) == bytes);
        }
        EXPECT_NE(::InstallLog.GetBody().find("B.bin"), std::string::npos) << ::InstallLog.GetBody();
        std::filesystem::remove(Disk("Game/A.bin"));
        std::filesystem::remove(Disk("Game/C.bin"));
        std::filesystem::remove(Disk("Game/D.bin"));
    }
}

// A cancel while outputs are still being written (the stop pressed during a
// write of the second one) ends the install with CANCEL and leaves the
// destination as it was.
TEST_F(PendingRepackTest, ACancelWhileOutputsAreBeingWrittenLeavesNothing)
{
    RepackTest::Members members;
    std::vector<std::string> watched;
    for (uint32_t i = 0; i < 8; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        members.emplace_back(name, RepackTest::RandomBytes(0x200003 + i, 20 + i));
        watched.push_back("Game/" + name);
    }
    ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk("Game/f0.bin"), "old f0"));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk("Game/f1.bin"), "old f1"));
    const std::map<std::string, Bytes> before = Tree();
    WriteRule cancel{"Game/f1.bin", 2, 0, ""};
    cancel.cancel = true;
    Writes::Watch(m_folder.Folder(), watched, {cancel});
    ASSERT_EQ(Load(Script(members)), Result());
    EXPECT_FALSE(Install());
    ASSERT_FALSE(m_errors.empty());
    EXPECT_EQ(m_errors.back().GetSeverity(), Result::CANCEL) << Messages();
    Undo();
    ::InstallerEngine.ClearCancel();
    EXPECT_TRUE(Tree() == before) << "the destination changed";
}

} // namespace
