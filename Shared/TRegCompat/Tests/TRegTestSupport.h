#pragma once

// Support of the registry and permission tests: a private home for the test
// process (so that no test touches the user's real preferences) and small
// file helpers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace TRegTest {

inline std::string MakeTempFolder(const char* prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    return pattern;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

inline mode_t ModeOf(const std::string& path)
{
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

// Points HOME and the XDG folders of the whole test process at a fresh
// folder before any test runs, and removes it afterwards.
class HomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_home = MakeTempFolder("tarvolin-treg-home-");
        ::setenv("HOME", m_home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_home + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_home + "/data").c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_home, ignored);
    }
    static const std::string& Home() { return m_home; }

private:
    static inline std::string m_home;
};

} // namespace TRegTest
