// The info hash against torrents made and read by outside programs:
// mktorrent, transmission-create and transmission-show, and the libtorrent
// bindings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "Downloader/Source/LoadResponse/TorrentMetainfo.h"
#include "Downloader/Source/Tests/DownloaderTestSupport.h"
#include "System/File/Path.h"
#include "System/Log.h"

namespace Tarvolin::Downloader {
namespace {

using Tarvolin::Test::HaveProgram;
using Tarvolin::Test::RunProgram;

// Checks the info hashes that LoadResponse computes against those of independent programs. The
// fixture writes a small folder and a single file, has several tools make torrents of them, and
// asks libtorrent and transmission-show for the hashes; Lower brings the texts to one case before
// they are compared. Further tests add installer keys to the same torrents, or use a path with an
// empty first element, and expect the hash to follow the torrent's own bytes. SetUp skips when a
// tool is absent and must have made the content before MakeTorrents runs.
std::string Lower(std::string text)
{
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// transmission-show's "Hash:" line, lower case; "" when it cannot read the file.
std::string TransmissionHash(const std::string& path)
{
    const auto run = RunProgram({"transmission-show", path});
    if (run.exitCode != 0)
        return {};
    const std::size_t at = run.output.find("Hash: ");
    if (at == std::string::npos)
        return {};
    // Skips the six characters of "Hash: " and takes the 40 hex digits of a SHA-1.
    return Lower(run.output.substr(at + 6, 40));
}

class ToolInfoHashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_python = TestHelp::LibtorrentPython();
        // The skips come before any content is made. TearDown still runs after a skip, so it must
        // not depend on the rest of SetUp.
        for (const char* program : {"mktorrent", "transmission-create", "transmission-show"})
            if (!HaveProgram(program))
                GTEST_SKIP() << program << " is not installed";
        if (m_python.empty())
            GTEST_SKIP() << "python3-libtorrent is not installed";
        ASSERT_FALSE(m_folder.Folder().empty());
        // Torrents whose canonical form hashes otherwise are noted in the
        // downloader's log: it goes to the test's folder.
        Log::SetOption(Log::kChannelDefault, Log::kOptionFolder, (m_folder.Folder() + "/").c_str());
        // A folder of several files, one of them empty, one exactly a piece,
        // and a single file of its own.
        m_content = m_folder.Path("payload");
        m_single = m_folder.Path("single.bin");
        // mkdir makes one level at a time, so each parent comes before its child.
        ASSERT_EQ(mkdir(m_content.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((m_content + "/data").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((m_content + "/data/nested").c_str(), 0700), 0);
        Make("payload/readme.txt", 100, 1);
        Make("payload/data/blob.bin", 70000, 2);
        Make("payload/data/empty.dat", 0, 3);
        Make("payload/data/nested/tail.bin", 16384, 4);
        Make("single.bin", 50000, 5);
    }

    void Make(const std::string& name, std::size_t size, std::uint64_t seed)
    {
        // Eight spare bytes give the filler a non-empty buffer even for the file of size 0; the
        // resize then cuts the content to its exact length.
        std::vector<std::uint8_t> bytes(size + 8);
        // Multiplying by an odd constant modulo 2 to the 64th keeps different seeds different and
        // spreads small ones over all the bits.
        Tarvolin::Test::FillIncompressible(bytes.data(), bytes.size(), seed * 0x9e3779b97f4a7c15ull);
        bytes.resize(size);
        ASSERT_TRUE(Tarvolin::Test::WriteFile(m_folder.Path(name), bytes));
    }

    // Makes the torrents of every tool; their paths.
    std::vector<std::string> MakeTorrents()
    {
        const std::string announce = "http://127.0.0.1:1/announce";
        std::vector<std::string> torrents;
        // Runs one tool and lists its output even if the tool failed, so the list keeps its full
        // length and a torrent that was not made also fails at LoadResponse under its own path.
        auto run = [&](const std::string& out, std::vector<std::string> arguments) {
            const auto result = RunProgram(arguments, {.input = "", .withStandardError = true});
            EXPECT_EQ(result.exitCode, 0) << arguments[0] << ": " << result.output;
            torrents.push_back(out);
        };
        const std::string m1 = m_folder.Path("mk_multi.torrent");
        // mktorrent takes the piece length as a power of two and transmission-create takes it in
        // KiB, so "-l 15" here and "-s 32" below both mean 32768 bytes.
        run(m1, {"mktorrent", "-t", "2", "-a", announce, "-l", "15", "-o", m1, m_content});
        const std::string m2 = m_folder.Path("mk_single.torrent");
        run(m2, {"mktorrent", "-t", "2", "-a", announce, "-l", "15", "-o", m2, m_single});
        const std::string m3 = m_folder.Path("mk_private.torrent");
        // The private flag and the source text are stored inside the info dictionary, so this
        // torrent hashes differently from the first one although its files are the same.
        run(m3, {"mktorrent", "-t", "2", "-p", "-s", "tarvolin", "-a", announce, "-l", "15", "-o", m3, m_content});
        const std::string t1 = m_folder.Path("tr_multi.torrent");
        run(t1, {"transmission-create", "-s", "32", "-t", announce, "-o", t1, m_content});
        const std::string t2 = m_folder.Path("tr_single.torrent");
        run(t2, {"transmission-create", "-p", "-s", "16", "-t", announce, "-o", t2, m_single});
        const auto created = RunProgram({m_python, TestHelp::DataPath("torrent_tool.py"), "create",
                                         m_folder.Folder(), m_content, m_single},
                                        {.input = "", .withStandardError = true});
        EXPECT_EQ(created.exitCode, 0) << created.output;
        // The script picks these names itself inside the folder it is given, so the list must
        // match what it writes.
        for (const char* name : {"lt_multi.torrent", "lt_single.torrent", "lt_private.torrent", "lt_hybrid.torrent"})
            torrents.push_back(m_folder.Path(name));
        return torrents;
    }

    // libtorrent's version-1 info hash of each file.
    std::map<std::string, std::string> LibtorrentHashes(const std::vector<std::string>& paths)
    {
        // One run for all paths. Each answer line is the path as passed, a tab and the hash, so
        // callers look a hash up by the same string they gave.
        std::vector<std::string> arguments = {m_python, TestHelp::DataPath("torrent_tool.py"), "hash"};
        arguments.insert(arguments.end(), paths.begin(), paths.end());
        const auto run = RunProgram(arguments, {.input = "", .withStandardError = true});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        std::map<std::string, std::string> hashes;
        for (const std::string& line : TestHelp::SplitLines(run.output)) {
            const std::size_t tab = line.find('\t');
            // Standard error is mixed into the output, so a line without a tab is taken for a
            // message and skipped.
            if (tab != std::string::npos)
                hashes[line.substr(0, tab)] = Lower(line.substr(tab + 1));
        }
        return hashes;
    }

    // Flushes while the log still points to the test's folder, then moves it to the state folder,
    // because m_folder is deleted once the fixture is destroyed.
    void TearDown() override
    {
        Log::Flush(Log::kChannelDefault);
        char application[File::kFolderPathSize];
        if (File::GetStateFolderPath(application, sizeof application))
            Log::SetOption(Log::kChannelDefault, Log::kOptionFolder, application);
    }

    std::string m_python;
    Tarvolin::Test::TempFolder m_folder{"tarvolin-toolhash-"};
    std::string m_content;
    std::string m_single;
};

TEST_F(ToolInfoHashTest, InfoHashesAgreeWithTheTools)
{
    const std::vector<std::string> torrents = MakeTorrents();
    const std::map<std::string, std::string> libtorrent = LibtorrentHashes(torrents);
    for (const std::string& path : torrents) {
        SCOPED_TRACE(path);
        TorrentMetainfo record;
        ASSERT_TRUE(LoadResponse(path.c_str(), &record));
        const std::string ours = Lower(record.GetInfoHashText());
        // Checked first because at() throws for a path libtorrent gave no answer for.
        ASSERT_EQ(libtorrent.count(path), 1u);
        EXPECT_EQ(ours, libtorrent.at(path));
        // transmission 3 does not read torrents of the second version.
        if (path.find("hybrid") == std::string::npos) {
            EXPECT_EQ(ours, TransmissionHash(path));
        }
        // The files are the ones that were hashed, to the byte (some tools
        // leave the empty file out).
        const bool single = path.find("single") != std::string::npos || path.find("hybrid") != std::string::npos;
        const std::map<std::string, std::int64_t> expected =
            single ? std::map<std::string, std::int64_t>{{"single.bin", 50000}}
                   : std::map<std::string, std::int64_t>{{"readme.txt", 100},
                                                         {"data/blob.bin", 70000},
                                                         {"data/empty.dat", 0},
                                                         {"data/nested/tail.bin", 16384}};
        // The empty file adds nothing, so the folder's total is 86484 whether or not a tool lists
        // it.
        EXPECT_EQ(record.GetDataLength(), single ? 50000 : 100 + 70000 + 16384);
        // Goes through the files found rather than those expected, so a left-out empty file
        // passes. A missing file with content would still show in the total length above.
        for (const TorrentFile& file : record.files) {
            ASSERT_EQ(expected.count(file.path), 1u) << file.path;
            EXPECT_EQ(file.length, expected.at(file.path)) << file.path;
        }
        EXPECT_EQ(record.name, single ? "single.bin" : "payload");
        // Division rounded up: 86484 bytes in pieces of 32768 give (86484 + 32767) / 32768 = 3,
        // the last piece being partly filled.
        EXPECT_EQ(record.pieceCount,
                  (record.GetDataLength() + record.pieceLength - 1) / record.pieceLength);
    }
}

TEST_F(ToolInfoHashTest, InstallerKeysKeepTheInfoHash)
{
    const std::vector<std::string> torrents = MakeTorrents();
    std::vector<std::string> extended;
    for (const std::string& path : torrents) {
        // Written to a new file, so the original stays as it was for the comparison.
        const std::string out = path + ".installer.tor";
        const auto run = RunProgram({m_python, TestHelp::DataPath("torrent_tool.py"), "installer", path, out},
                                    {.input = "", .withStandardError = true});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        extended.push_back(out);
    }
    const std::map<std::string, std::string> libtorrent = LibtorrentHashes(extended);
    for (std::size_t i = 0; i < torrents.size(); ++i) {
        SCOPED_TRACE(extended[i]);
        TorrentMetainfo original, record;
        ASSERT_TRUE(LoadResponse(torrents[i].c_str(), &original));
        ASSERT_TRUE(LoadResponse(extended[i].c_str(), &record));
        // Comparing our two results shows that the added keys leave the hash alone; libtorrent's
        // hash of the extended file then rules out the same mistake in both.
        EXPECT_EQ(record.GetInfoHashText(), original.GetInfoHashText());
        EXPECT_EQ(Lower(record.GetInfoHashText()), libtorrent.at(extended[i]));
        // These values, down to the server entries, are the ones the script's "installer" command
        // writes; a change there has to be made here too.
        EXPECT_EQ(record.launchTarget, "Game Mac.app");
        EXPECT_EQ(record.downloadLabel, "Game Data");
        EXPECT_EQ(record.chunkLength, 8192);
        EXPECT_EQ(record.alignmentLength, 4096);
        EXPECT_TRUE(record.ignoreRoot);
        EXPECT_EQ(record.showEula, 1);
        // Must stop the test on a mismatch, since the lines below index up to element 4.
        ASSERT_EQ(record.servers.size(), 5u);
        EXPECT_EQ(record.servers[2].host, "192.0.2.3");
        EXPECT_EQ(record.servers[3].host, "cdn.example");
        EXPECT_EQ(record.servers[4].end, 3u);
    }
}

TEST_F(ToolInfoHashTest, EmptyFirstPathPieceHashesAsItsBytes)
{
    const std::string path = m_folder.Path("emptypiece.tor");
    // Standard error is not asked for here, because the expected hash is read from the first 40
    // characters of the output.
    const auto run = RunProgram({m_python, TestHelp::DataPath("torrent_tool.py"), "emptypiece", path});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    TorrentMetainfo record;
    ASSERT_TRUE(LoadResponse(path.c_str(), &record));
    EXPECT_EQ(Lower(record.GetInfoHashText()), run.output.substr(0, 40));
    ASSERT_EQ(record.files.size(), 1u);
    // The empty element disappears from the parsed path, so encoding the parsed form again would
    // not give back the original bytes. That is why the canonical hash differs while the info hash
    // still agrees with the script's.
    EXPECT_EQ(record.files[0].path, "a");
    EXPECT_TRUE(CanonicalInfoHashDiffers(record));
}

} // namespace
} // namespace Tarvolin::Downloader
