#pragma once

// Support of the registry and permission tests: a private home for the test
// process (so that no test touches the user's real preferences) and small
// file helpers over TestSupport/TestSupport.h.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "TestSupport/TestSupport.h"

namespace TRegTest {

using Tarvolin::Test::ReadFile;
using Tarvolin::Test::RemoveTree;
using Tarvolin::Test::WriteFile;

// A fresh private folder; fails the test when it cannot be made.
inline std::string MakeTempFolder(const char* prefix)
{
    const std::string folder = Tarvolin::Test::MakeTestFolder(prefix);
    EXPECT_FALSE(folder.empty());
    return folder;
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
        RemoveTree(m_home);
    }
    static const std::string& Home() { return m_home; }

private:
    static inline std::string m_home;
};

} // namespace TRegTest
