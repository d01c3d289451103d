// Helpers of the console program's end-to-end tests: the programs and the
// sample product, a folder tree as the sha256sum program sees it, and the
// checksum of one file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport/TestSupport.h"

namespace SampleTree {

inline const std::string k_installer = TARVOLIN_CONSOLE_INSTALLER;
inline const std::string k_packer = TARVOLIN_PACK_SAMPLE;
inline const std::string k_sample = std::string(TARVOLIN_SOURCE_DIR) + "/SampleProduct";

// A tree: relative path to "d", "l:<target>" or "f:<sha256>".
using Tree = std::map<std::string, std::string>;

inline Tree Snapshot(const std::string& root)
{
    namespace fs = std::filesystem;
    Tree tree;
    std::vector<std::string> files;
    if (!fs::exists(root))
        return tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(root).string();
        if (it->is_symlink())
            tree[relative] = "l:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            tree[relative] = "d";
        else
            files.push_back(relative);
    }
    if (!files.empty()) {
        std::vector<std::string> arguments = {"sha256sum", "--"};
        for (const std::string& file : files)
            arguments.push_back(root + "/" + file);
        const Tarvolin::Test::ProgramResult sums = Tarvolin::Test::RunProgram(arguments);
        EXPECT_EQ(sums.exitCode, 0);
        std::istringstream lines(sums.output);
        for (const std::string& file : files) {
            std::string line;
            std::getline(lines, line);
            tree[file] = "f:" + line.substr(0, 64);
        }
    }
    return tree;
}

inline std::string Sha256(const std::string& path)
{
    const Tarvolin::Test::ProgramResult sum = Tarvolin::Test::RunProgram({"sha256sum", "--", path});
    return sum.exitCode == 0 ? sum.output.substr(0, 64) : std::string("unreadable ") + path;
}

} // namespace SampleTree
