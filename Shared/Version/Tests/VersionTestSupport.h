#pragma once

// Support of the version-model tests: a private home for the test process
// (the registry emulation keeps its files there), a private folder per test,
// file helpers, and outside programs (python3, plistutil) started with an
// argument vector.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Shared/TRegCompat/TRegCompat.h"

extern char** environ;

namespace VersionTest {

inline std::string MakeTempFolder(const char* prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    return pattern;
}

inline void WriteFile(const std::string& path, const std::string& contents)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

inline void MakeFolder(const std::string& path) { std::filesystem::create_directories(path); }

// Runs a program found on PATH; true when it exited with 0.
inline bool Run(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "Contents/Info.plist" of a bundle holding the given string values, written
// by python's plistlib, as XML or binary.
inline bool WriteInfoPlist(const std::string& bundle, const std::vector<std::pair<std::string, std::string>>& values,
                           bool binary)
{
    MakeFolder(bundle + "/Contents");
    std::vector<std::string> arguments = {
        "python3", "-c",
        "import plistlib, sys\n"
        "d = dict(zip(sys.argv[3::2], sys.argv[4::2]))\n"
        "fmt = plistlib.FMT_BINARY if sys.argv[2] == 'bin' else plistlib.FMT_XML\n"
        "open(sys.argv[1], 'wb').write(plistlib.dumps(d, fmt=fmt))\n",
        bundle + "/Contents/Info.plist", binary ? "bin" : "xml"};
    for (const auto& [key, value] : values) {
        arguments.push_back(key);
        arguments.push_back(value);
    }
    return Run(arguments);
}

// Converts a property list file with plistutil ("bin" or "xml").
inline bool ConvertPlist(const std::string& from, const std::string& to, const char* format)
{
    return Run({"plistutil", "-i", from, "-o", to, "-f", format});
}

// A JSON string literal.
inline std::string Quote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n' || c == '\0') {
            out += c == '\n' ? "\\n" : "\\u0000";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Writes an archive with the independent fixture writer beside the tests
// (ArchiveFixtureWriter.py); members are (name, content) pairs, stored
// plainly, with a listfile.
inline bool WriteArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string json = "{\"attributes\": true, \"files\": [";
    for (size_t i = 0; i < members.size(); ++i)
        json += std::string(i ? ", " : "") + "{\"name\": " + Quote(members[i].first) +
                ", \"data\": " + Quote(members[i].second) + "}";
    json += "]}";
    return Run({"python3", std::string(TARVOLIN_SOURCE_DIR) + "/Shared/Version/Tests/ArchiveFixtureWriter.py", path,
                json});
}

// A component description of (product, name, version) records.
inline std::string Description(const std::vector<std::vector<std::string>>& components)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<components>\n";
    for (const auto& c : components)
        text += "  <component><product>" + c[0] + "</product><name>" + c[1] + "</name><version>" + c[2] +
                "</version></component>\n";
    return text + "</components>\n";
}

// Points HOME and the XDG folders of the whole test process at a fresh
// folder before any test runs, and removes it afterwards.
class HomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_home = MakeTempFolder("tarvolin-version-home-");
        ::setenv("HOME", m_home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_home + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_home + "/data").c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_home, ignored);
    }

private:
    std::string m_home;
};

// A private folder for one test, removed afterwards; the registry values of
// both families are forgotten before and after.
class FolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ForgetRegistry();
        m_folder = MakeTempFolder("tarvolin-version-");
    }
    void TearDown() override
    {
        ForgetRegistry();
        std::error_code ignored;
        std::filesystem::permissions(m_folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(m_folder, ignored);
    }
    static void ForgetRegistry()
    {
        for (const char* key : {"Orvandel", "Gravemoor II"}) {
            TRegDeleteKey(key, 0);
            TRegDeleteKey(key, kTRegLocalMachine);
        }
    }
    std::string Path(const std::string& relative) const { return m_folder + "/" + relative; }

    std::string m_folder;
};

} // namespace VersionTest
