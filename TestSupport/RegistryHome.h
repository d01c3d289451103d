// A private folder for the registry emulation's roots, for every test
// program whose tests save or load registry values (the installer's and the
// downloader's). Needs GoogleTest and the registry emulation (TRegCompat).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Shared/TRegCompat/TRegCompat.h"
#include "TestSupport/TestSupport.h"

namespace Tarvolin::Test {

// The emulation looks its root folders up once per process, from the XDG
// folders. This environment points them at a private folder (in the
// temporary folder) before any test of the program runs, so no test of the
// program ever reads or writes the user's own preferences or those of
// another test program running beside it, and removes the folder at the end.
class RegistryHome : public ::testing::Environment {
public:
    void SetUp() override
    {
        Folder() = MakeTestFolder("tarvolin-registry-home-");
        ASSERT_FALSE(Folder().empty());
        ::setenv("XDG_CONFIG_HOME", (Folder() + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (Folder() + "/data").c_str(), 1);
        // The emulation fixes every root's folder now, so that a later test
        // that points the XDG folders elsewhere cannot move them.
        char path[1024];
        for (TRegFlags flags : {0u, 2u, 4u})
            TRegGetPreferenceFilePath("Probe", flags, path, sizeof path);
    }
    void TearDown() override
    {
        TRegSaveChanges();
        RemoveTree(Folder());
    }
    static std::string& Folder()
    {
        static std::string s_folder;
        return s_folder;
    }
};

} // namespace Tarvolin::Test
