// Path helpers and the folders the system works in.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "FileTestSupport.h"
#include "System/File/File.h"
#include "System/File/Path.h"

using namespace Tarvolin::File;

namespace {

// Checks the path text helpers against tables of cases, and the folder getters against an
// environment the test sets up itself. Each table row runs on new buffers, and the size given to a
// helper is often smaller than the real array, so that cutting can be seen. The folder tests use
// the fixture's scratch folder as HOME, TMPDIR or an XDG folder, set before the getter is called.
// ScopedEnv puts each variable back at the end of its scope, so one case does not leak into the
// next.
struct TrailingCase {
    const char* path;
    uint32_t size;
    // Zero leaves the choice to the helper, which follows the path: "C:\\dir" gets a back slash,
    // while "/a/b\\", "name" and the empty path get a slash. Any other value is used as given.
    char separator;
    const char* expected;
};

TEST(PathHelpers, AddTrailingSeparator)
{
    const TrailingCase cases[] = {
        {"C:\\dir", 64, 0, "C:\\dir\\"},
        {"/a/b\\", 64, 0, "/a/b/"},       // the other kind is replaced
        {"", 64, 0, "/"},
        {"abc", 4, 0, "ab/"},             // a full buffer loses its last character
        {"/a/", 64, 0, "/a/"},
        {"a", 64, '\\', "a\\"},
        {"x", 1, 0, "x"},                 // size below 2: nothing
        {"name", 64, 0, "name/"},
    };
    for (const TrailingCase& c : cases) {
        // The array has 64 bytes whatever c.size says, so the copy fits for every row. With size
        // 4, "abc" and its terminator fill the buffer, and the separator has to take the place of
        // the 'c'.
        char buffer[64] = {};
        std::strcpy(buffer, c.path);
        AddTrailingSeparator(buffer, c.size, c.separator);
        EXPECT_STREQ(buffer, c.expected) << c.path;
    }
    // There is no result to compare; the test passes if the call returns.
    AddTrailingSeparator(nullptr, 64, 0);
}

struct JoinCase {
    const char* first;
    const char* second;
    uint32_t size;
    const char* expected;
};

TEST(PathHelpers, JoinPath)
{
    // One separator stands between the parts, however many the inputs bring, and the second part
    // takes the kind used by the first. A null second part still leaves the separator ("/a/"),
    // while an empty or null first part adds none. In the last row seven characters and the
    // terminator fill the 8 bytes.
    const JoinCase cases[] = {
        {"/Users/me", "/Library/Prefs", 64, "/Users/me/Library/Prefs"},
        {"", "/abs/x", 64, "abs/x"},
        {nullptr, "x", 64, "x"},
        {"C:\\dir", "a/b", 64, "C:\\dir\\a\\b"},
        {"/a/", "\\\\b", 64, "/a/b"},
        {"/a", nullptr, 64, "/a/"},
        {"/abc", "defgh", 8, "/abc/de"},    // cut to the buffer
    };
    for (const JoinCase& c : cases) {
        char buffer[64];
        EXPECT_EQ(JoinPath(buffer, c.size, c.first, c.second), buffer);
        EXPECT_STREQ(buffer, c.expected) << (c.first ? c.first : "(null)") << " + " << (c.second ? c.second : "(null)");
    }
    EXPECT_EQ(JoinPath(nullptr, 10, "a", "b"), nullptr);
}

struct SplitCase {
    const char* path;
    int32_t folderSize;
    uint32_t nameSize;
    const char* folder;
    const char* name;
};

TEST(PathHelpers, SplitPath)
{
    // The folder keeps its trailing separator when there is room. With 6 and 3 bytes,
    // "/long/folder/" is cut to "/long" and "name" to "na", each with its terminator inside the
    // given size.
    const SplitCase cases[] = {
        {"file.txt", 64, 64, "", "file.txt"},
        {"/a/b/", 64, 64, "/a/b/", ""},
        {"/a/b/c.kvr", 64, 64, "/a/b/", "c.kvr"},
        {"C:\\x\\y", 64, 64, "C:\\x\\", "y"},
        {"/long/folder/name", 6, 3, "/long", "na"},
        {nullptr, 64, 64, "", ""},
    };
    for (const SplitCase& c : cases) {
        // The buffers start with text so that the null path passes only if both are really set to
        // empty.
        char folderBuffer[64] = "junk";
        char nameBuffer[64] = "junk";
        SplitPath(c.path, folderBuffer, c.folderSize, nameBuffer, c.nameSize);
        EXPECT_STREQ(folderBuffer, c.folder) << (c.path ? c.path : "(null)");
        EXPECT_STREQ(nameBuffer, c.name) << (c.path ? c.path : "(null)");
    }
    char name[16];
    // A caller that wants only the name may pass a null folder buffer with size 0.
    SplitPath("/a/b", nullptr, 0, name, sizeof name);
    EXPECT_STREQ(name, "b");
}

TEST(Folders, ApplicationIsTheRunningExecutable)
{
    char bundle[4096];
    ASSERT_TRUE(GetApplicationBundlePath(bundle, sizeof bundle));
    const std::string self = Tarvolin::Test::SelfExecutable();
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(std::string(bundle), self);
    char folderPath[4096];
    ASSERT_TRUE(GetApplicationFolderPath(folderPath, sizeof folderPath));
    // Adding 1 keeps the slash, so the folder path ends in a separator: "/x/bin/tests" gives
    // "/x/bin/".
    const std::string expected = self.substr(0, self.rfind('/') + 1);
    EXPECT_EQ(std::string(folderPath), expected);
    // Too small for the answer: false, never a cut path, buffer untouched.
    char small[8] = "keep";
    EXPECT_FALSE(GetApplicationBundlePath(small, sizeof small));
    EXPECT_STREQ(small, "keep");
    EXPECT_FALSE(GetApplicationFolderPath(small, sizeof small));
    EXPECT_STREQ(small, "keep");
    EXPECT_FALSE(GetApplicationBundlePath(nullptr, 100));
}

// Sets an environment variable for the scope of a test.
class ScopedEnv {
public:
    // A null value means the variable is to be unset. The old value is copied, because the pointer
    // from getenv may no longer be valid after the variable is changed.
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = getenv(name)) {
            m_had = true;
            m_old = old;
        }
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // m_had tells a variable that was unset from one that was empty; only the first is removed
    // again. Nested objects are destroyed in reverse order, so two for the same name also end at
    // the first value.
    ~ScopedEnv()
    {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    // Not copied, so the text must outlive the object; the tests pass literals.
    const char* m_name;
    bool m_had = false;
    std::string m_old;
};

class FolderTest : public FileTest::ScratchTest {};

TEST_F(FolderTest, SharedDataAndPreferencesFollowXdgAndAreMadeWhenMissing)
{
    // HOME points into the scratch folder, so the default folders are made there and not in the
    // real home of whoever runs the tests.
    ScopedEnv home("HOME", dir.c_str());
    {
        ScopedEnv data("XDG_DATA_HOME", nullptr);
        ScopedEnv config("XDG_CONFIG_HOME", "relative/ignored");
        char buffer[1024];
        ASSERT_TRUE(GetSharedDataPath(buffer, sizeof buffer));
        EXPECT_EQ(std::string(buffer), dir + "/.local/share");
        ASSERT_TRUE(GetPreferencesPath(buffer, sizeof buffer));
        EXPECT_EQ(std::string(buffer), dir + "/.config");
        struct stat st;
        ASSERT_EQ(stat(buffer, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask covers the bits for group and others: the new folder must be closed to both.
        EXPECT_EQ(st.st_mode & 077, 0u);
    }
    {
        const std::string custom = Path("data/");
        ScopedEnv data("XDG_DATA_HOME", custom.c_str());
        char buffer[1024];
        ASSERT_TRUE(GetSharedDataPath(buffer, sizeof buffer));
        EXPECT_EQ(std::string(buffer), Path("data"));
        EXPECT_TRUE(IsDirectory(buffer));
        // Buffers below 1024 bytes are refused without asking.
        char small[1023];
        EXPECT_FALSE(GetSharedDataPath(small, sizeof small));
        EXPECT_FALSE(GetTemporaryItemsPath(small, sizeof small));
        EXPECT_FALSE(GetPreferencesPath(small, sizeof small));
    }
    {
        // A folder whose path does not fit is refused, not cut.
        const std::string deep = "/" + std::string(1100, 'x');
        // The path has 1101 characters and cannot fit in the 1024 bytes of the buffer.
        ScopedEnv data("XDG_DATA_HOME", deep.c_str());
        char buffer[1024];
        EXPECT_FALSE(GetSharedDataPath(buffer, sizeof buffer));
    }
}

TEST_F(FolderTest, TemporaryItemsAreTmpdirElseTmpButNeverTheRuntimeFolder)
{
    char buffer[1024];
    const std::string runtime = Path("run");
    mkdir(runtime.c_str(), 0700);
    const std::string tmp = Path("tmp");
    mkdir(tmp.c_str(), 0700);
    const std::string readOnly = Path("readonly");
    mkdir(readOnly.c_str(), 0500);
    Tarvolin::Test::WriteFile(Path("plain"), "x");
    // The user's own runtime folder is there and private: still not taken.
    ScopedEnv r("XDG_RUNTIME_DIR", runtime.c_str());
    struct Case {
        const char* what;
        const char* tmpdir;   // null: unset
        std::string expected;
    };
    const std::string missing = Path("missing");
    const std::string plain = Path("plain");
    const std::string trailing = tmp + "/";
    // The rows hold pointers into the strings above, which therefore have to be named variables
    // that outlive the loop. Every unusable value leads to "/tmp" and still counts as success.
    const Case cases[] = {
        {"TMPDIR set", tmp.c_str(), tmp},
        {"trailing separator dropped", trailing.c_str(), tmp},
        {"unset", nullptr, "/tmp"},
        {"empty", "", "/tmp"},
        {"relative", "relative/tmp", "/tmp"},
        {"missing", missing.c_str(), "/tmp"},
        {"a file", plain.c_str(), "/tmp"},
    };
    for (const Case& c : cases) {
        ScopedEnv t("TMPDIR", c.tmpdir);
        ASSERT_TRUE(GetTemporaryItemsPath(buffer, sizeof buffer)) << c.what;
        EXPECT_EQ(std::string(buffer), c.expected) << c.what;
    }
    if (geteuid() != 0) {
        // Root may write anywhere; for anyone else a folder without write
        // permission is not usable.
        ScopedEnv t("TMPDIR", readOnly.c_str());
        ASSERT_TRUE(GetTemporaryItemsPath(buffer, sizeof buffer));
        EXPECT_STREQ(buffer, "/tmp");
    }
    chmod(readOnly.c_str(), 0700);
}

TEST_F(FolderTest, MakeTempFolderMakesAFreshPrivateFolder)
{
    const std::string runtime = Path("run");
    mkdir(runtime.c_str(), 0700);
    ScopedEnv t("TMPDIR", runtime.c_str());
    char first[1024], second[1024];
    ASSERT_TRUE(MakeTempFolder(nullptr, first, sizeof first));
    ASSERT_TRUE(MakeTempFolder("Setup", second, sizeof second));
    EXPECT_TRUE(std::regex_match(std::string(first), std::regex(runtime + "/Tarvolin/Temp_[0-9A-F]{8}")))
        << first;
    EXPECT_TRUE(std::regex_match(std::string(second), std::regex(runtime + "/Tarvolin/Setup_[0-9A-F]{8}")))
        << second;
    // lstat is used so that a link to a folder would not pass for a folder.
    for (const char* path : {first, second}) {
        struct stat st;
        ASSERT_EQ(lstat(path, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
    }
    struct stat parent;
    ASSERT_EQ(lstat((runtime + "/Tarvolin").c_str(), &parent), 0);
    EXPECT_EQ(parent.st_mode & 0777, 0700u);
    // A prefix cannot lead out of the folder; an out buffer too small for
    // the path fails and leaves nothing behind.
    EXPECT_FALSE(MakeTempFolder("../evil", first, sizeof first));
    char tiny[8];
    EXPECT_FALSE(MakeTempFolder("Cut", tiny, sizeof tiny));
    // Only the first two calls may have made an entry. The refused prefix and the buffer that was
    // too small must not raise the count.
    int made = 0;
    Enumerate((runtime + "/Tarvolin").c_str(), &made,
              [](const EnumerationEntry* e) { ++*static_cast<int*>(e->userData); return true; }, true);
    EXPECT_EQ(made, 2);
}

TEST_F(FolderTest, MakeTempFolderAvoidsAParentOthersCanWrite)
{
    const std::string shared = Path("shared");
    mkdir(shared.c_str(), 0700);
    ScopedEnv r("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv t("TMPDIR", shared.c_str());
    // Someone made "Tarvolin" writable for all; it must not be used.
    ASSERT_EQ(mkdir((shared + "/Tarvolin").c_str(), 0700), 0);
    // mkdir's mode is reduced by the umask, so the permissions for all have to be set by a
    // separate chmod.
    ASSERT_EQ(chmod((shared + "/Tarvolin").c_str(), 0777), 0);
    char out[1024];
    ASSERT_TRUE(MakeTempFolder("T", out, sizeof out));
    const std::string expected = shared + "/Tarvolin-" + std::to_string(geteuid()) + "/T_";
    // Only the start is compared, since the end of the name differs from call to call.
    EXPECT_EQ(std::string(out).substr(0, expected.size()), expected);
    // A link in its place is not followed either.
    Tarvolin::Test::RemoveTree(shared + "/Tarvolin-" + std::to_string(geteuid()));
    // The link leads to a private folder of the same user, so the refusal can only come from it
    // being a link. With "Tarvolin" still open to all, no usable parent is left and the call
    // fails.
    ASSERT_EQ(symlink(shared.c_str(), (shared + "/Tarvolin-" + std::to_string(geteuid())).c_str()), 0);
    EXPECT_FALSE(MakeTempFolder("T", out, sizeof out));
}

} // namespace
