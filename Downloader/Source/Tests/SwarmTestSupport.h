// The swarm the real-peer tests share: a private folder with its log
// folder, the connection layer running with direct connects allowed, and a
// three-file torrent made by mktorrent over generated contents under
// "src/content" (one file in a folder, not a whole number of pieces); the
// Python tool that starts seeds (Data/peer_tool.py), the sha256sums of the
// torrent's files, and the aria2c settings of a peer bound to 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Downloader/Source/LoadResponse/TorrentMetainfo.h"
#include "Downloader/Source/Tests/ConnTestSupport.h"
#include "Downloader/Source/Tests/StorageTestSupport.h"
#include "TestSupport/TestSupport.h"

namespace Tarvolin::Downloader::TestHelp {

// How long a seed or a download of the swarm may take.
constexpr int k_swarmLimitMs = 90000;

// The value of the line "key=value" of a tool's output; "" when none.
inline std::string OutputValue(const std::string& output, const std::string& key)
{
    for (const std::string& line : SplitLines(output))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

// The sizes of the swarm's three files and its piece length (2 to the
// power given).
struct SwarmShape {
    std::size_t first = 400000;
    std::size_t second = 300000;
    std::size_t third = 123457;
    int pieceLengthPower = 15;
};

class SwarmTest : public ::testing::Test {
protected:
    SwarmTest() : m_logs(m_folder.Folder() + "/logs") {}

    // Skips without mktorrent or sha256sum; contentSeed varies the files'
    // bytes from one test program to another.
    void SetUpSwarm(std::uint32_t contentSeed, const SwarmShape& shape = {})
    {
        for (const char* program : {"mktorrent", "sha256sum"})
            if (!Tarvolin::Test::HaveProgram(program))
                GTEST_SKIP() << program << " is needed";
        ASSERT_TRUE(m_layer.started);
        std::filesystem::create_directories(m_folder.Path("logs"));
        m_python = LibtorrentPython();
        m_tool = std::string(TARVOLIN_SOURCE_DIR) + "/Downloader/Source/Tests/Data/peer_tool.py";
        const TestTorrent source(m_folder.Path("src/content"),
                                 {{"a.bin", PatternBytes(shape.first, contentSeed)},
                                  {"sub/b.bin", PatternBytes(shape.second, contentSeed + 1)},
                                  {"c.bin", PatternBytes(shape.third, contentSeed + 2)}},
                                 std::uint32_t(1) << shape.pieceLengthPower);
        ASSERT_TRUE(source.WriteAll());
        m_torrent = m_folder.Path("t.torrent");
        const auto run = Tarvolin::Test::RunProgram({"mktorrent", "-l", std::to_string(shape.pieceLengthPower), "-a",
                                                     "http://127.0.0.1:1/announce",
                                                     "-o", m_torrent, m_folder.Path("src/content")},
                                                    {.input = "", .withStandardError = true});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        ASSERT_TRUE(LoadResponse(m_torrent.c_str(), &m_meta));
        ASSERT_EQ(m_meta.files.size(), 3u);
    }

    // sha256sum of the torrent's files under a root, in torrent order.
    std::vector<std::string> Digests(const std::string& root) const
    {
        std::vector<std::string> arguments = {"sha256sum", "--"};
        for (const TorrentFile& file : m_meta.files)
            arguments.push_back(root + "/" + m_meta.name + "/" + file.path);
        const auto run = Tarvolin::Test::RunProgram(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        std::vector<std::string> digests;
        for (const std::string& line : SplitLines(run.output))
            digests.push_back(line.substr(0, 64));
        return digests;
    }
    void ExpectSameFiles(const std::string& root) const
    {
        const auto expected = Digests(m_folder.Path("src"));
        ASSERT_EQ(expected.size(), 3u);
        EXPECT_EQ(Digests(root), expected);
    }

    // Starts the tool in the background; its port once it says "ready".
    std::uint16_t StartTool(Tarvolin::Test::BackgroundProgram& program, const std::vector<std::string>& arguments,
                            const std::string& name)
    {
        const std::string output = m_folder.Path(name + ".out");
        std::vector<std::string> command = {m_python, m_tool};
        command.insert(command.end(), arguments.begin(), arguments.end());
        if (!program.Start(command, output))
            return 0;
        const bool ready = WaitUntil(
            [&] {
                return Tarvolin::Test::ReadFile(output).find("ready\n") != std::string::npos || !program.Running();
            },
            k_swarmLimitMs);
        const std::string text = Tarvolin::Test::ReadFile(output);
        if (!ready || text.find("ready\n") == std::string::npos) {
            ADD_FAILURE() << name << " did not start: " << text;
            return 0;
        }
        return static_cast<std::uint16_t>(std::stoi(OutputValue(text, "port")));
    }

    // aria2c with its own settings only (no configuration file, no DHT, no
    // local discovery, no peer exchange), bound to 127.0.0.1, on `dir`;
    // the caller adds its role's settings and the torrent.
    std::vector<std::string> Aria2(const std::string& dir, std::uint16_t port) const
    {
        return {"aria2c", "--no-conf=true", "--dir=" + dir, "--listen-port=" + std::to_string(port),
                "--interface=127.0.0.1", "--disable-ipv6=true", "--enable-dht=false", "--enable-dht6=false",
                "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--summary-interval=0",
                "--console-log-level=warn", "--file-allocation=none", "--allow-overwrite=true",
                "--auto-file-renaming=false", "--stop=" + std::to_string(k_swarmLimitMs / 1000)};
    }

    Tarvolin::Test::TempFolder m_folder;
    PrivateLogFolder m_logs;
    LayerScope m_layer;
    DirectConnects m_direct;
    std::string m_python;
    std::string m_tool;
    std::string m_torrent;
    TorrentMetainfo m_meta;
};

} // namespace Tarvolin::Downloader::TestHelp
