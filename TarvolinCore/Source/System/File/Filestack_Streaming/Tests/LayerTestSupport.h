// Shared by the tests of the streaming layer on the file stack: a game tree
// the tests generate (the files' own bytes, the server's copy in its
// layout, complete copies on disk where asked) under a top manifest they
// write, streaming started on it through InitializeStreaming, and reads
// through the whole file stack.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "System/ErrorState.h"
#include "System/File/File.h"
#include "System/File/FileStack.h"
#include "System/File/Filestack_Streaming/BackgroundDownload.h"
#include "System/File/Filestack_Streaming/ManifestSet.h"
#include "System/File/Filestack_Streaming/PartStorage.h"
#include "System/File/Filestack_Streaming/StreamBlocks.h"
#include "System/File/Filestack_Streaming/StreamingLayer.h"
#include "System/File/Filestack_Streaming/StreamingStartup.h"
#include "System/File/Filestack_Streaming/StreamingStatistics.h"
#include "System/File/Streaming.h"
#include "System/String.h"
#include "System/File/Filestack_Streaming/Tests/StorageTestSupport.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace LayerTest {

constexpr uint64_t B = kStreamingBlockSize;

using Clock = std::chrono::steady_clock;

inline long long Since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// One entry of a game tree.
struct GameFile {
    std::string name;          // relative to the data folder, in the manifest's spelling
    uint64_t size = 0;         // 0: a folder entry
    uint32_t flags = 0;        // the manifest's flags
    int32_t md5size = 0;       // above 0: the server keeps it digest-interleaved
    int32_t splitsize = 0;     //   in pieces of this many data bytes
    bool onDisk = false;       // a complete copy lies in the data folder before streaming starts
    uint64_t seed = 1;
    std::vector<std::string> servers = {};  // the servers it may come from (validserver); empty: any
};

// A server line of the manifest.
struct ManifestServer {
    std::string name;
    std::string location;      // a URL prefix ending in '/'
    int32_t candeactivate = 0;
    int32_t maxretry = 5;
    int32_t usage = 100;       // the weight all day
};

// A private folder holding the tree's own bytes (source/), the server's
// copy (www/, under "game/"), and the data folder with the manifest
// (data/Installer.mfil).
class GameTree {
public:
    GameTree() : m_root("tarvolin-tree-")
    {
        std::filesystem::create_directories(Source(""));
        std::filesystem::create_directories(Www(""));
        std::filesystem::create_directories(Data(""));
    }

    std::string Root() const { return m_root.Folder(); }
    std::string Source(const std::string& name) const { return m_root.Path("source/" + name); }
    std::string Www(const std::string& name) const { return m_root.Path("www/game/" + name); }
    std::string WwwRoot() const { return m_root.Path("www"); }
    std::string Data(const std::string& name) const { return m_root.Path("data/" + name); }
    std::string DataFolder() const { return m_root.Path("data"); }
    std::string ManifestPath() const { return Data("Installer.mfil"); }
    const std::vector<GameFile>& Files() const { return m_files; }

    // The bytes of a file of the tree.
    std::string Bytes(const std::string& name) const { return Tarvolin::Test::ReadFile(Source(name)); }

    // Writes the files (source, server copy, copies on disk) and the
    // manifest naming the servers; `extra` goes at the manifest's end.
    bool Write(const std::vector<GameFile>& files, const std::vector<ManifestServer>& servers,
               const std::string& extra = {})
    {
        m_files = files;
        std::ostringstream manifest;
        manifest << "version=2\n";
        for (const ManifestServer& server : servers) {
            manifest << "server=" << server.name << "\nlocation=" << server.location
                     << "\ncandeactivate=" << server.candeactivate << "\nmaxretry=" << server.maxretry
                     << "\ntimeslotid=slot-" << server.name << "\n";
            manifest << "timeslot=slot-" << server.name << "\nusage=" << server.usage << "\n";
        }
        manifest << "serverpath=game\npath=game/\n";
        for (const GameFile& file : files) {
            if (file.size == 0) {
                manifest << "file=" << file.name << "\nsize=0\n";
                continue;
            }
            const std::string bytes = StorageTest::SourceBytes(size_t(file.size), file.seed);
            if (!WriteTo(Source(file.name), bytes))
                return false;
            if (file.onDisk && !WriteTo(Data(file.name), bytes))
                return false;
            if (file.md5size > 0) {
                std::filesystem::create_directories(std::filesystem::path(Www(file.name)).parent_path());
                const auto run = Tarvolin::Test::RunProgram(
                    {"python3",
                     std::string(TARVOLIN_SOURCE_DIR) +
                         "/TarvolinCore/Source/System/File/Filestack_Streaming/Tests/TransportServerFiles.py",
                     Source(file.name), Www(file.name), std::to_string(file.md5size),
                     std::to_string(file.splitsize)},
                    {.input = {}, .withStandardError = true});
                if (run.exitCode != 0)
                    return false;
                manifest << "transport=t-" << file.name << "\nmd5size=" << file.md5size
                         << "\nsplitsize=" << file.splitsize << "\n";
            } else if (!WriteTo(Www(file.name), bytes)) {
                return false;
            }
            manifest << "file=" << file.name << "\nsize=" << file.size << "\nname=" << file.name
                     << "\npath=game\nfileversion=v" << file.seed << "\nflags=" << file.flags << "\n";
            if (file.md5size > 0)
                manifest << "transportitem=t-" << file.name << "\n";
            for (const std::string& server : file.servers)
                manifest << "validserver=" << server << "\n";
        }
        manifest << extra;
        return WriteTo(ManifestPath(), manifest.str());
    }

    static bool WriteTo(const std::string& path, const std::string& bytes)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        return Tarvolin::Test::WriteFile(path, bytes);
    }

private:
    Tarvolin::Test::TempFolder m_root;
    std::vector<GameFile> m_files;
};

// Reads a whole file through the file stack in pieces of `piece` bytes
// (blocking reads); "" with *ok false when anything fails.
inline std::string ReadThroughStack(const std::string& path, uint32_t piece = 65536, bool* ok = nullptr)
{
    if (ok != nullptr)
        *ok = false;
    Tarvolin::File::FileHandle handle = nullptr;
    if (!Tarvolin::File::Open(path.c_str(), 0x1001, &handle) || handle == nullptr)
        return {};
    Tarvolin::File::FileInfo info{};
    if (!Tarvolin::File::GetFileInfoByHandle(handle, &info)) {
        Tarvolin::File::Close(handle);
        return {};
    }
    std::string bytes(size_t(info.size), '\0');
    bool good = true;
    for (uint64_t offset = 0; offset < info.size && good; offset += piece) {
        uint32_t count = uint32_t(std::min<uint64_t>(piece, info.size - offset));
        const uint32_t asked = count;
        good = Tarvolin::File::ReadAt(handle, bytes.data() + offset, offset, &count) && count == asked;
    }
    good = Tarvolin::File::Close(handle) && good;
    if (ok != nullptr)
        *ok = good;
    return good ? bytes : std::string();
}

// Reads a whole file through the file stack in pieces of random sizes at
// random places until every byte was read; "" with *ok false on failure.
inline std::string ReadRandomly(const std::string& path, uint64_t seed, bool* ok = nullptr)
{
    if (ok != nullptr)
        *ok = false;
    Tarvolin::File::FileHandle handle = nullptr;
    if (!Tarvolin::File::Open(path.c_str(), 0x1001, &handle) || handle == nullptr)
        return {};
    const uint64_t size = Tarvolin::File::PeekFileInfo(handle)->size;
    std::string bytes(size_t(size), '\0');
    // Pieces of random length that cover the file, read in random order.
    std::mt19937_64 random(seed);
    std::vector<std::pair<uint64_t, uint32_t>> pieces;
    for (uint64_t offset = 0; offset < size;) {
        const uint32_t length = uint32_t(std::min<uint64_t>(1 + random() % 70000, size - offset));
        pieces.emplace_back(offset, length);
        offset += length;
    }
    std::shuffle(pieces.begin(), pieces.end(), random);
    bool good = true;
    for (const auto& [offset, length] : pieces) {
        uint32_t count = length;
        good = Tarvolin::File::ReadAt(handle, bytes.data() + offset, offset, &count) && count == length;
        if (!good)
            break;
    }
    good = Tarvolin::File::Close(handle) && good;
    if (ok != nullptr)
        *ok = good;
    return good ? bytes : std::string();
}

// Whether this process holds a descriptor on the file (its name among the
// links of /proc/self/fd).
inline bool HoldsDescriptorOn(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path wanted = std::filesystem::weakly_canonical(path, error);
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        std::error_code linkError;
        const std::filesystem::path target = std::filesystem::read_symlink(it->path(), linkError);
        if (!linkError && target == wanted)
            return true;
    }
    return false;
}

// Every fixture of the layer tests starts from a stopped layer and leaves
// one: the full stop, the instance number and the readers' limits back.
class LayerFixture : public ::testing::Test {
protected:
    void SetUp() override { Tarvolin::ErrorState::SetTexts(nullptr); }

    void TearDown() override
    {
        StopStreamingCompletely();
        // A transfer the stop walked away from ends on its own; the process
        // should not end while one is still in the transport.
        for (int i = 0; i < 1500 && GetStreamingTransferThreadCount() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ResetPartFileInstance();
        SetStreamingReadLimitMs(kDefaultStreamingReadLimitMs);
        SetStreamingReadCancelHook(nullptr);
        Tarvolin::ErrorState::SetTexts(nullptr);
    }

    bool Start(const GameTree& tree, const char* dataPath = nullptr)
    {
        return InitializeStreaming(tree.ManifestPath().c_str(), dataPath);
    }

    static std::vector<std::string> Texts(uint32_t category = 20) { return StorageTest::Texts(category); }

    static bool HasText(const std::string& text, uint32_t category = 20)
    {
        for (const std::string& recorded : Texts(category))
            if (recorded.find(text) != std::string::npos)
                return true;
        return false;
    }
};

} // namespace LayerTest
