// The model file system of the power-cut tests (TestSupport/ModelFileSystem.*):
// what survives a cut after a sequence of operations, made through the
// mount as a program makes them (syncfs through the preloaded fault shim,
// as the program under test reaches it), and that it behaves as a file
// system where the installer relies on it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "TestSupport/ModelFileSystem.h"
#include "TestSupport/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// A tree: relative path to "d", "l:<target>" or "f:<content>".
using Tree = std::map<std::string, std::string>;

Tree Snapshot(const std::string& root)
{
    Tree tree;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const std::string relative = it->path().lexically_relative(root).string();
        if (it->is_symlink())
            tree[relative] = "l:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            tree[relative] = "d";
        else
            tree[relative] = "f:" + Tarvolin::Test::ReadFile(it->path().string());
    }
    return tree;
}

class ModelFileSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Folder().empty());
        ASSERT_TRUE(fs::create_directory(m_folder.Path("mount")));
        const std::string why = m_model.Start(m_folder.Path("mount"), m_folder.Path("backing"));
        if (!why.empty())
            GTEST_SKIP() << why;
    }
    void TearDown() override { m_model.Stop(); }

    std::string At(const std::string& name) const { return m_folder.Path("mount") + (name.empty() ? "" : "/" + name); }

    // A syncfs of the mount by an outside program, which reaches the server
    // through the preloaded shim as the installer's does.
    bool Syncfs()
    {
        const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram(
            {"env", "LD_PRELOAD=" + std::string(TARVOLIN_FAULT_PRELOAD),
             "TARVOLIN_FAULT_SYNCFS_NOTIFY=" + m_model.ShimEntry(), "sync", "-f", At("")},
            {.input = {}, .withStandardError = true});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        return run.exitCode == 0;
    }

    Tarvolin::Test::TempFolder m_folder{"tarvolin-model-fs-"};
    Tarvolin::Test::ModelFileSystem m_model;
};

// One operation of a sequence, on paths relative to the mount.
struct Op {
    enum Kind {
        k_write,     // creates when missing, writes `text` at offset 0 (no truncation)
        k_rewrite,   // opens with O_TRUNC and writes `text`
        k_append,    // appends `text`
        k_fsync,     // fsync of the file or folder
        k_fdatasync, // fdatasync of the file
        k_syncfs,    // syncfs of the mount (through the shim)
        k_rename,    // path -> text
        k_unlink,
        k_mkdir,
        k_rmdir,
        k_link,      // a hard link `text` to path
        k_symlink,   // a link at path whose target is `text`
        k_truncate,  // to `size`
        k_cut,
    } kind;
    std::string path = {};
    std::string text = {};
    off_t size = 0;
};

void Apply(const Op& op, const std::string& root, const std::function<bool()>& syncfs)
{
    const std::string path = root + "/" + op.path;
    auto writeAll = [&](int flags, off_t offset) {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
        ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
        const ssize_t n = offset < 0 ? write(fd, op.text.data(), op.text.size())
                                     : pwrite(fd, op.text.data(), op.text.size(), offset);
        EXPECT_EQ(n, ssize_t(op.text.size())) << path;
        EXPECT_EQ(close(fd), 0);
    };
    switch (op.kind) {
    case Op::k_write:
        writeAll(O_CREAT, 0);
        break;
    case Op::k_rewrite:
        writeAll(O_CREAT | O_TRUNC, -1);
        break;
    case Op::k_append:
        writeAll(O_APPEND, -1);
        break;
    case Op::k_fsync:
    case Op::k_fdatasync: {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        EXPECT_EQ(op.kind == Op::k_fsync ? fsync(fd) : fdatasync(fd), 0);
        close(fd);
        break;
    }
    case Op::k_syncfs:
        EXPECT_TRUE(syncfs());
        break;
    case Op::k_rename:
        EXPECT_EQ(rename(path.c_str(), (root + "/" + op.text).c_str()), 0) << path;
        break;
    case Op::k_unlink:
        EXPECT_EQ(unlink(path.c_str()), 0) << path;
        break;
    case Op::k_mkdir:
        EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        break;
    case Op::k_rmdir:
        EXPECT_EQ(rmdir(path.c_str()), 0) << path;
        break;
    case Op::k_link:
        EXPECT_EQ(link(path.c_str(), (root + "/" + op.text).c_str()), 0) << path;
        break;
    case Op::k_symlink:
        EXPECT_EQ(symlink(op.text.c_str(), path.c_str()), 0) << path;
        break;
    case Op::k_truncate:
        EXPECT_EQ(truncate(path.c_str(), op.size), 0) << path;
        break;
    case Op::k_cut:
        break;
    }
}

struct Case {
    const char* name;
    std::vector<Op> ops; // a durable "old" file with "old content" is there first
    Tree survives;
};

// What a cut after each sequence leaves. Every sequence starts from a tree
// made durable: the file "old" holding "old content" in the folder "keep".
const Tree k_start = {{"keep", "d"}, {"keep/old", "f:old content"}};

Tree With(std::initializer_list<std::pair<const std::string, std::string>> changes, Tree tree = k_start)
{
    for (const auto& [path, value] : changes) {
        if (value.empty())
            tree.erase(path);
        else
            tree[path] = value;
    }
    return tree;
}

const std::vector<Case> k_cases = {
    {"a new file written without any sync is gone",
     {{Op::k_write, "a", "data"}},
     k_start},
    {"a new file's own fsync keeps its name and data",
     {{Op::k_write, "a", "data"}, {Op::k_fsync, "a"}},
     With({{"a", "f:data"}})},
    {"a new file's own fdatasync keeps its name and data",
     {{Op::k_write, "a", "data"}, {Op::k_fdatasync, "a"}},
     With({{"a", "f:data"}})},
    {"a new file written, another file synced: the name survives, empty",
     {{Op::k_write, "a", "data"}, {Op::k_write, "b", "other"}, {Op::k_fsync, "b"}},
     With({{"a", "f:"}, {"b", "f:other"}})},
    {"data written over a durable file is not made durable by another file's fsync",
     {{Op::k_write, "keep/old", "NEW"}, {Op::k_write, "b", "other"}, {Op::k_fsync, "b"}},
     With({{"b", "f:other"}})},
    {"an appended tail is not made durable by another file's fsync",
     {{Op::k_append, "keep/old", " and more"}, {Op::k_write, "b", "other"}, {Op::k_fdatasync, "b"}},
     With({{"b", "f:other"}})},
    {"a file rewritten with O_TRUNC, another file synced: empty",
     {{Op::k_rewrite, "keep/old", "new content"}, {Op::k_write, "b", "other"}, {Op::k_fsync, "b"}},
     With({{"keep/old", "f:"}, {"b", "f:other"}})},
    {"a durable truncate applies to the old content",
     {{Op::k_truncate, "keep/old", "", 3}, {Op::k_write, "keep/old", "XY"}, {Op::k_fsync, "keep"}},
     With({{"keep/old", "f:old"}})},
    {"a rename without a later sync is undone",
     {{Op::k_rename, "keep/old", "keep/renamed"}},
     k_start},
    {"a rename is durable after a later fsync of any file",
     {{Op::k_rename, "keep/old", "keep/renamed"}, {Op::k_write, "b", "other"}, {Op::k_fsync, "b"}},
     With({{"keep/old", ""}, {"keep/renamed", "f:old content"}, {"b", "f:other"}})},
    {"a rename is durable after an fsync of a folder; a file's data is not",
     {{Op::k_write, "a", "data"}, {Op::k_rename, "keep/old", "keep/renamed"}, {Op::k_fsync, "keep"}},
     With({{"keep/old", ""}, {"keep/renamed", "f:old content"}, {"a", "f:"}})},
    {"a file replaced by rename, its data synced, the rename not: the old file stays",
     {{Op::k_write, "keep/old.new", "new content"}, {Op::k_fsync, "keep/old.new"},
      {Op::k_rename, "keep/old.new", "keep/old"}},
     With({{"keep/old.new", "f:new content"}})},
    {"a file replaced by rename, then its folder synced: the new file",
     {{Op::k_write, "keep/old.new", "new content"}, {Op::k_fsync, "keep/old.new"},
      {Op::k_rename, "keep/old.new", "keep/old"}, {Op::k_fsync, "keep"}},
     With({{"keep/old", "f:new content"}})},
    {"a file replaced by rename without its data synced: empty (no auto_da_alloc)",
     {{Op::k_write, "keep/old.new", "new content"}, {Op::k_rename, "keep/old.new", "keep/old"},
      {Op::k_fsync, "keep"}},
     With({{"keep/old", "f:"}})},
    {"only the metadata up to the last point survives",
     {{Op::k_mkdir, "d"}, {Op::k_fsync, "keep"}, {Op::k_rename, "keep/old", "d/old"}, {Op::k_unlink, "d/old"},
      {Op::k_rmdir, "d"}},
     With({{"d", "d"}})},
    {"an unlink without a later sync is undone",
     {{Op::k_unlink, "keep/old"}},
     k_start},
    {"an unlink and a folder's removal after a sync stay",
     {{Op::k_unlink, "keep/old"}, {Op::k_rmdir, "keep"}, {Op::k_write, "b", "other"}, {Op::k_fsync, "b"}},
     {{"b", "f:other"}}},
    {"links and folders are metadata: durable at another file's fsync",
     {{Op::k_mkdir, "d"}, {Op::k_link, "keep/old", "d/hard"}, {Op::k_symlink, "d/soft", "../keep/old"},
      {Op::k_write, "b", "other"}, {Op::k_fsync, "b"}},
     With({{"d", "d"}, {"d/hard", "f:old content"}, {"d/soft", "l:../keep/old"}, {"b", "f:other"}})},
    {"a folder renamed with its contents",
     {{Op::k_mkdir, "d"}, {Op::k_write, "d/f", "inside"}, {Op::k_syncfs}, {Op::k_rename, "d", "e"},
      {Op::k_fsync, "keep/old"}},
     With({{"e", "d"}, {"e/f", "f:inside"}})},
    {"a syncfs makes every file's data durable",
     {{Op::k_write, "a", "data"}, {Op::k_mkdir, "d"}, {Op::k_write, "d/b", "more"},
      {Op::k_write, "keep/old", "OLD"}, {Op::k_syncfs}},
     With({{"a", "f:data"}, {"d", "d"}, {"d/b", "f:more"}, {"keep/old", "f:OLD content"}})},
    {"what follows the last sync is gone, what precedes it stays",
     {{Op::k_write, "a", "data"}, {Op::k_syncfs}, {Op::k_write, "a", "DA"}, {Op::k_write, "b", "late"}},
     With({{"a", "f:data"}})},
    {"work goes on after a cut, and a second cut keeps what the first left",
     {{Op::k_write, "keep/old", "lost"}, {Op::k_cut}, {Op::k_write, "keep/old", "kept"}, {Op::k_fsync, "keep/old"},
      {Op::k_write, "a", "lost too"}},
     With({{"keep/old", "f:keptcontent"}})},
};

TEST_F(ModelFileSystem, WhatACutLeavesAfterEachSequence)
{
    for (const Case& c : k_cases) {
        SCOPED_TRACE(c.name);
        // A fresh start: the tree of k_start, made durable.
        for (const auto& entry : fs::directory_iterator(At(""))) {
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
        ASSERT_TRUE(fs::create_directory(At("keep")));
        ASSERT_TRUE(Tarvolin::Test::WriteFile(At("keep/old"), "old content"));
        ASSERT_TRUE(m_model.Sync());
        ASSERT_EQ(Snapshot(At("")), k_start);
        for (const Op& op : c.ops) {
            Apply(op, At(""), [this] { return Syncfs(); });
            if (op.kind == Op::k_cut) {
                ASSERT_TRUE(m_model.Cut());
            }
        }
        ASSERT_TRUE(m_model.Cut());
        EXPECT_EQ(Snapshot(At("")), c.survives);
    }
}

// The syncfs of a program reaches the server through the shim, and only for
// the model's own mount; the other durability points are counted too.
TEST_F(ModelFileSystem, ASyncfsThroughTheShimReachesTheServer)
{
    const Tarvolin::Test::ModelFileSystem::Counts before = m_model.GetCounts();
    ASSERT_EQ(before.syncfs, 0);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(At("a"), "data"));
    ASSERT_TRUE(Syncfs());
    // A syncfs of another file system says nothing to the server.
    const Tarvolin::Test::ProgramResult other = Tarvolin::Test::RunProgram(
        {"env", "LD_PRELOAD=" + std::string(TARVOLIN_FAULT_PRELOAD),
         "TARVOLIN_FAULT_SYNCFS_NOTIFY=" + m_model.ShimEntry(), "sync", "-f", m_folder.Folder()});
    EXPECT_EQ(other.exitCode, 0);
    const Tarvolin::Test::ModelFileSystem::Counts after = m_model.GetCounts();
    EXPECT_EQ(after.syncfs, 1);
    ASSERT_TRUE(m_model.Cut());
    EXPECT_EQ(Tarvolin::Test::ReadFile(At("a")), "data");

    // An fsync counts as a data sync and a metadata point, a folder's fsync
    // as a metadata point alone.
    const int file = open(At("a").c_str(), O_RDONLY | O_CLOEXEC);
    const int folder = open(At("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(fsync(file), 0);
    EXPECT_EQ(fsync(folder), 0);
    close(file);
    close(folder);
    const Tarvolin::Test::ModelFileSystem::Counts last = m_model.GetCounts();
    EXPECT_EQ(last.data, after.data + 1);
    EXPECT_EQ(last.metadata, after.metadata + 2);
    EXPECT_EQ(last.cuts, 1);
}

// Identities stay across a cut: the device (the mount stays) and the inode
// number of every surviving object; a number is never given again.
TEST_F(ModelFileSystem, ACutKeepsTheDeviceAndTheInodeNumbers)
{
    ASSERT_TRUE(fs::create_directory(At("d")));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(At("d/kept"), "kept"));
    ASSERT_TRUE(m_model.Sync());
    struct stat folder, kept;
    ASSERT_EQ(lstat(At("d").c_str(), &folder), 0);
    ASSERT_EQ(lstat(At("d/kept").c_str(), &kept), 0);
    EXPECT_EQ(folder.st_dev, m_model.Device());
    ASSERT_TRUE(Tarvolin::Test::WriteFile(At("d/dropped"), "dropped"));
    struct stat dropped;
    ASSERT_EQ(lstat(At("d/dropped").c_str(), &dropped), 0);
    ASSERT_EQ(rename(At("d/kept").c_str(), At("d/moved").c_str()), 0);

    ASSERT_TRUE(m_model.Cut());
    struct stat folderAfter, keptAfter;
    ASSERT_EQ(lstat(At("d").c_str(), &folderAfter), 0);
    ASSERT_EQ(lstat(At("d/kept").c_str(), &keptAfter), 0);
    EXPECT_EQ(folderAfter.st_dev, folder.st_dev);
    EXPECT_EQ(folderAfter.st_ino, folder.st_ino);
    EXPECT_EQ(keptAfter.st_dev, kept.st_dev);
    EXPECT_EQ(keptAfter.st_ino, kept.st_ino);
    EXPECT_FALSE(fs::exists(At("d/moved")));
    EXPECT_FALSE(fs::exists(At("d/dropped")));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(At("d/new"), "new"));
    struct stat fresh;
    ASSERT_EQ(lstat(At("d/new").c_str(), &fresh), 0);
    EXPECT_NE(fresh.st_ino, dropped.st_ino);
    EXPECT_NE(fresh.st_ino, kept.st_ino);
}

// Extended attributes and modes are metadata: durable at the next point of
// any file, gone at a cut before it.
TEST_F(ModelFileSystem, AttributesAndExtendedAttributesAreMetadata)
{
    ASSERT_TRUE(Tarvolin::Test::WriteFile(At("a"), "data"));
    ASSERT_TRUE(m_model.Sync());
    const std::string value = "typecrea";
    ASSERT_EQ(setxattr(At("a").c_str(), "user.finder", value.data(), value.size(), 0), 0) << strerror(errno);
    ASSERT_EQ(chmod(At("a").c_str(), 0600), 0);
    ASSERT_TRUE(m_model.Cut());
    char buffer[64];
    EXPECT_LT(getxattr(At("a").c_str(), "user.finder", buffer, sizeof buffer), 0);
    struct stat st;
    ASSERT_EQ(stat(At("a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u & ~0022u);

    ASSERT_EQ(setxattr(At("a").c_str(), "user.finder", value.data(), value.size(), 0), 0);
    ASSERT_EQ(chmod(At("a").c_str(), 0600), 0);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(At("b"), "other"));
    const int fd = open(At("b").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fdatasync(fd), 0);
    close(fd);
    ASSERT_TRUE(m_model.Cut());
    const ssize_t n = getxattr(At("a").c_str(), "user.finder", buffer, sizeof buffer);
    ASSERT_EQ(n, ssize_t(value.size()));
    EXPECT_EQ(std::string(buffer, size_t(n)), value);
    char names[64];
    const ssize_t listed = listxattr(At("a").c_str(), names, sizeof names);
    EXPECT_EQ(std::string(names, listed > 0 ? size_t(listed) : 0), std::string("user.finder") + '\0');
    ASSERT_EQ(stat(At("a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(removexattr(At("a").c_str(), "user.finder"), 0);
    EXPECT_LT(removexattr(At("a").c_str(), "user.finder"), 0);
    EXPECT_EQ(errno, ENODATA);
}

// What the installer relies on of a file system answers as on a disk: the
// errors of renames, removals and exclusive creates, whole-file locks, and
// the removal of an open file.
TEST_F(ModelFileSystem, AnswersAsAFileSystemDoes)
{
    ASSERT_TRUE(fs::create_directory(At("d")));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(At("d/f"), "f"));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(At("g"), "g"));
    struct Expect {
        const char* what;
        std::function<int()> call;
        int error;
    };
    const std::vector<Expect> answers = {
        {"renameat2 NOREPLACE onto a file",
         [&] { return renameat2(AT_FDCWD, At("g").c_str(), AT_FDCWD, At("d/f").c_str(), RENAME_NOREPLACE); }, EEXIST},
        {"rmdir of a folder that holds a file", [&] { return rmdir(At("d").c_str()); }, ENOTEMPTY},
        {"unlink of a folder", [&] { return unlink(At("d").c_str()); }, EISDIR},
        {"rename of a folder over a file", [&] { return rename(At("d").c_str(), At("g").c_str()); }, ENOTDIR},
        {"rename of a file over a folder", [&] { return rename(At("g").c_str(), At("d").c_str()); }, EISDIR},
        {"unlink of nothing", [&] { return unlink(At("missing").c_str()); }, ENOENT},
        {"an exclusive create of an existing name",
         [&] { return open(At("g").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }, EEXIST},
        {"a hard link to a folder", [&] { return link(At("d").c_str(), At("e").c_str()); }, EPERM},
    };
    for (const Expect& answer : answers) {
        errno = 0;
        EXPECT_EQ(answer.call(), -1) << answer.what;
        EXPECT_EQ(errno, answer.error) << answer.what << ": " << strerror(errno);
    }
    EXPECT_EQ(renameat2(AT_FDCWD, At("g").c_str(), AT_FDCWD, At("d/f").c_str(), RENAME_EXCHANGE), 0);
    EXPECT_EQ(Tarvolin::Test::ReadFile(At("g")), "f");
    EXPECT_EQ(Tarvolin::Test::ReadFile(At("d/f")), "g");

    // Whole-file locks, as the commit journals take them.
    const int first = open(At("g").c_str(), O_RDWR | O_CLOEXEC);
    const int second = open(At("g").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(flock(first, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(flock(second, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    // An open file whose name is gone stays readable and writable.
    ASSERT_EQ(unlink(At("g").c_str()), 0);
    EXPECT_EQ(pwrite(first, "xyz", 3, 0), 3);
    char back[3];
    EXPECT_EQ(pread(second, back, 3, 0), 3);
    EXPECT_EQ(std::string(back, 3), "xyz");
    close(first);
    close(second);
    EXPECT_FALSE(fs::exists(At("g")));
}

} // namespace
