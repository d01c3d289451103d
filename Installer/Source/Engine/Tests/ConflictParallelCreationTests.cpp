// The working objects of a large install, made and probed on several
// threads: a creation that fails reports the first failure in the order of
// the objects and leaves nothing behind, and the commit's journal records
// for every step and every working object the very file on the disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Installer/Source/Engine/Tests/ConflictTestSupport.h"

using namespace ConflictTest;

namespace {

class ConflictParallelCreationTest : public ConflictFixture {
protected:
    void TearDown() override
    {
        Manager::SetParallelism(Manager::Parallelism());
        ConflictFixture::TearDown();
    }

    // The walks on at most this many threads, from the first item on (one:
    // everything on the calling thread).
    static void UseWorkers(unsigned workers)
    {
        Manager::Parallelism parallelism;
        parallelism.workers = workers;
        parallelism.from = workers > 1 ? 1 : 1000000;
        Manager::SetParallelism(parallelism);
    }

    // An install into "Game", which holds one old file: twelve folders of
    // fifty files each (several runs of one folder's files for every
    // worker), new or already there (empty) as `newFolders` says, a new
    // file beside them and the old file replaced. Answers the files in the
    // manager's order; `optional` ones are registered so.
    std::vector<std::string> Register(bool newFolders, const std::set<std::string>& optional = {})
    {
        ::ConflictManager.Reset();
        Tarvolin::Test::RemoveTree(Disk("Game"));
        MakeFile("Game/old.txt", "old");
        std::vector<std::string> files;
        char name[64];
        for (int folder = 0; folder < 12; ++folder) {
            if (!newFolders) {
                std::snprintf(name, sizeof name, "Game/D%02d", folder);
                MakeFolder(name);
            }
            for (int file = 0; file < 50; ++file) {
                std::snprintf(name, sizeof name, "Game/D%02d/f%02d.dat", folder, file);
                files.push_back(name);
            }
        }
        files.push_back("Game/top.txt");
        files.push_back("Game/old.txt");
        for (const std::string& file : files) {
            EXPECT_LE(::ConflictManager.AddFileOrWarn(1, Key(file), m_info, m_replace, optional.count(file) != 0)
                          .GetSeverity(),
                      Result::WARNING)
                << file;
        }
        std::vector<std::string> ordered;
        for (const auto& [key, object] : ::ConflictManager.GetObjects()) {
            if (object.pass.size() > 1 && Manager::GetKindAfter(object.pass[1].state) == Manager::k_file)
                ordered.push_back(key.substr(Key().size() + 1));
        }
        for (std::string& file : ordered)
            file = BackslashesToSlashes(file);
        EXPECT_EQ(ordered.size(), files.size());
        return ordered;
    }
    std::string Working(const std::string& file) const
    {
        std::string working;
        ::ConflictManager.GetWorkingPathInPass(working, 1, Key(file));
        return BackslashesToSlashes(working);
    }
    // The journal of the run as it is on the disk now.
    CommitJournal::Plan Journal() const
    {
        CommitJournal::Plan plan;
        EXPECT_TRUE(CommitJournal::Parse(Tarvolin::Test::ReadFile(::ConflictManager.GetJournalPath()), &plan));
        return plan;
    }
    static bool SameFile(const std::string& path, const CommitJournal::Identity& id)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 && id.known && id.device == st.st_dev && id.inode == st.st_ino;
    }
    std::string CreationFailure(const std::string& file, uint32_t severity) const
    {
        return std::to_string(severity) + " <CouldntCreateFile" + Working(file) +
               "> <ContactTechSupport> (ConflictManager::CreateObjects)";
    }
};

// Someone else's files wait at the working names of some files (in folders
// that are there already): their exclusive creation fails. Whatever the threads, the error is that of the
// first of them in the order (optional ones before it warn), and the undo
// leaves the folder exactly as it was, also what other threads made past
// the failure.
TEST_F(ConflictParallelCreationTest, AFailedCreationReportsTheFirstInOrderAndLeavesNothing)
{
    struct Case {
        const char* name;
        std::vector<int> blocked;  // places in the order; negative from the end
        std::vector<int> optional; // of these, registered as optional
        std::vector<int> reported; // what is reported, in this order
    };
    const Case cases[] = {
        {"the first file", {0}, {}, {0}},
        {"a file in the middle", {300}, {}, {300}},
        {"the last file", {-1}, {}, {-1}},
        {"a file in the middle and the last", {-1, 300}, {}, {300}},
        {"the first file and the last", {-1, 0}, {}, {0}},
        // The later one is met first: its folder's run starts at it.
        {"a file late in one folder and the first of the next", {300, 290}, {}, {290}},
        {"an optional file, then one that is not", {450, 100}, {100}, {100, 450}},
        {"only optional files", {5, -2}, {5, -2}, {5, -2}},
    };
    for (const unsigned workers : {1u, 4u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(workers) + " worker(s)");
            const std::vector<std::string> order = Register(false);
            auto at = [&](int place) { return order[place < 0 ? order.size() + place : place]; };
            std::set<std::string> optional;
            for (const int place : c.optional)
                optional.insert(at(place));
            Register(false, optional);
            for (const int place : c.blocked)
                MakeFile(Working(at(place)).substr(Disk().size() + 1), "someone else's");
            const std::map<std::string, std::string> before = Snapshot(Disk());
            const bool onlyOptional = c.optional.size() == c.blocked.size();

            UseWorkers(workers);
            ResultList errors;
            EXPECT_EQ(::ConflictManager.CreateAllObjects(errors), onlyOptional);
            std::vector<std::string> messages;
            for (const Result& error : errors)
                messages.push_back(std::to_string(error.GetSeverity()) + " " + error.GetMessage());
            std::vector<std::string> expected;
            for (const int place : c.reported)
                expected.push_back(CreationFailure(
                    at(place), optional.count(at(place)) != 0 ? Result::WARNING : Result::ERROR));
            EXPECT_EQ(messages, expected);

            if (onlyOptional) {
                // The others are all there, empty.
                for (const std::string& file : order) {
                    if (optional.count(file) == 0) {
                        EXPECT_EQ(Read(Working(file).substr(Disk().size() + 1)), "") << file;
                    }
                }
            }
            errors.clear();
            ::ConflictManager.UncreateAllObjects(errors);
            EXPECT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();
            EXPECT_EQ(Snapshot(Disk()), before);
            EXPECT_TRUE(Journals().empty());
            ::ConflictManager.Reset();
        }
    }
}

// Every working file is made, each recorded with its identity before the
// first write; the commit's journal names for every step the very file it
// renames (identity and size, as the next start checks them) and whether
// something was at its final name, and the install is whole afterwards.
TEST_F(ConflictParallelCreationTest, ManyFoldersMakeEveryWorkingFileAndTheJournalNamesEach)
{
    for (const unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " worker(s)");
        const std::vector<std::string> order = Register(true);
        UseWorkers(workers);
        ResultList errors;
        ASSERT_TRUE(::ConflictManager.CreateAllObjects(errors)) << MergeAll(errors).GetMessage();
        EXPECT_TRUE(errors.empty()) << MergeAll(errors).GetMessage();

        const CommitJournal::Plan staged = Journal();
        std::map<std::string, CommitJournal::Identity> createdAs;
        for (const CommitJournal::Created& created : staged.created)
            createdAs[BackslashesToSlashes(created.path)] = created.id;
        std::map<std::string, std::string> contents;
        for (size_t i = 0; i < order.size(); ++i) {
            const std::string working = Working(order[i]);
            struct stat st;
            ASSERT_EQ(lstat(working.c_str(), &st), 0) << working;
            EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_size == 0) << working;
            ASSERT_EQ(createdAs.count(working), 1u) << working;
            EXPECT_TRUE(SameFile(working, createdAs[working])) << working;
            // Sizes that differ from file to file.
            contents[order[i]] = std::string(1 + i % 37, static_cast<char>('a' + i % 26));
            WriteWorking(1, order[i], contents[order[i]]);
        }

        ASSERT_TRUE(::ConflictManager.ResolveConflicts(errors)) << MergeAll(errors).GetMessage();
        const CommitJournal::Plan plan = Journal();
        std::map<std::string, CommitJournal::Identity> createdNow;
        for (const CommitJournal::Created& created : plan.created)
            createdNow[BackslashesToSlashes(created.path)] = created.id;
        size_t files = 0;
        for (const CommitJournal::Step& step : plan.steps) {
            if (step.kind != CommitJournal::k_file)
                continue;
            ++files;
            // Where the file is now: its folder was renamed too.
            std::string now = BackslashesToSlashes(step.final);
            const size_t temp = now.find(".temp/");
            if (temp != std::string::npos)
                now.erase(temp, 5);
            const std::string relative = now.substr(Disk().size() + 1);
            EXPECT_TRUE(CommitJournal::Holds(now, step.fresh, CommitJournal::k_file)) << relative;
            EXPECT_EQ(step.fresh.size, contents[relative].size()) << relative;
            EXPECT_EQ(step.trash.empty(), relative != "Game/old.txt") << relative;
            const std::string working = BackslashesToSlashes(step.working);
            ASSERT_EQ(createdNow.count(working), 1u) << working;
            EXPECT_TRUE(SameFile(now, createdNow[working])) << relative;
            EXPECT_FALSE(createdNow[working].sized) << relative;
        }
        EXPECT_EQ(files, order.size());

        ::ConflictManager.RemoveLeftovers();
        std::map<std::string, std::string> expected;
        for (int folder = 0; folder < 12; ++folder) {
            char name[32];
            std::snprintf(name, sizeof name, "Game/D%02d", folder);
            expected[name] = "<dir>";
        }
        expected["Game"] = "<dir>";
        for (const auto& [file, content] : contents)
            expected[file] = content;
        EXPECT_EQ(Snapshot(Disk()), expected);
        EXPECT_TRUE(Journals().empty());
        ::ConflictManager.Reset();
    }
}

} // namespace
