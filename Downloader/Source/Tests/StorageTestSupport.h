// Helpers of the storage tests: a stand-in session that records what the
// piece storage wrapper writes into it, a torrent's files with their flat
// data and piece digests, and the core log pointed at a private folder.
#pragma once

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Downloader/Source/DownloaderUtilities.h"
#include "Downloader/Source/SessionLogger.h"
#include "Downloader/Source/storage/TorrentStorage.h"
#include "Downloader/Source/storagewrapper/StorageWrapper.h"
#include "Downloader/Source/Tests/DownloaderTestSupport.h"
#include "System/File/Path.h"
#include "System/Log.h"
#include "TestSupport/FaultShim.h"

namespace Tarvolin::Downloader::TestHelp {

// The session as the wrapper sees it, with everything it is told kept.
class RecordingSession : public PieceStorageSession {
public:
    RecordingSession() { std::memset(infoHash, 0x5A, sizeof infoHash); }

    void SetPieceCount(std::uint32_t count) override { pieceCount = count; }
    void SetState(std::int32_t value) override { state = value; states.push_back(value); }
    std::int32_t GetState() const override { return state; }
    void SetRecheckPercent(std::int32_t percent) override
    {
        recheckPercent = percent;
        recheckPercents.push_back(percent);
    }
    void SetAmountLeft(std::int64_t left) override { amountLeft = left; }
    void SetProgressPercent(float value) override { percent = value; }
    void AddPieceEvent(std::int32_t event) override { events.push_back(event); }
    void AddReason(std::int32_t reason) override
    {
        if (!HasReason(reason))
            reasons.push_back(reason);
    }
    void RemoveReason(std::int32_t reason) override
    {
        reasons.erase(std::remove(reasons.begin(), reasons.end(), reason), reasons.end());
    }
    void PushStatus() override { ++pushes; }
    void Complete() override
    {
        ++completes;
        state = k_stateComplete;
    }
    void Finished() override { ++finishes; }
    void CheckDiskSpace() override { ++diskChecks; }
    void DataLost(std::int64_t bytes) override { dataLost += bytes; }
    void PieceLost(std::uint32_t piece) override { lost.push_back(piece); }
    void FileLog(const char* text) override { logLines.emplace_back(text); }
    bool RestartsOnBrokenPieces() const override { return restartOnBroken; }
    bool IsTestMode() const override { return testMode; }
    const std::uint8_t* GetInfoHash() const override { return infoHash; }
    std::string GetLogFolder() const override { return logFolder; }

    bool HasReason(std::int32_t reason) const
    {
        return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
    }
    bool Logged(const std::string& text) const
    {
        return std::find(logLines.begin(), logLines.end(), text) != logLines.end();
    }

    std::uint32_t pieceCount = 0;
    std::int32_t state = 0;
    std::vector<std::int32_t> states;
    std::int32_t recheckPercent = -1;
    std::vector<std::int32_t> recheckPercents;
    std::int64_t amountLeft = -1;
    float percent = -1;
    std::vector<std::int32_t> events;
    std::vector<std::int32_t> reasons;
    int pushes = 0;
    int completes = 0;
    int finishes = 0;
    int diskChecks = 0;
    std::int64_t dataLost = 0;
    std::vector<std::uint32_t> lost;
    std::vector<std::string> logLines;
    bool restartOnBroken = false;
    bool testMode = false;
    std::uint8_t infoHash[20];
    std::string logFolder = "session";
};

// One file of a test torrent, relative to the torrent's folder.
struct TestFile {
    std::string path;
    std::string content;
};

// The files of a torrent in a folder, their flat data and their digests.
class TestTorrent {
public:
    TestTorrent(const std::string& folder, std::vector<TestFile> files, std::uint32_t pieceLength)
        : m_folder(folder), m_files(std::move(files)), m_pieceLength(pieceLength)
    {
        for (const TestFile& file : m_files)
            m_data += file.content;
        for (std::size_t begin = 0; begin < m_data.size(); begin += pieceLength)
            m_digests.push_back(Sha1OfString(m_data.substr(begin, pieceLength)));
    }

    std::vector<StorageFileEntry> Entries() const
    {
        std::vector<StorageFileEntry> entries;
        for (const TestFile& file : m_files)
            entries.push_back({Path(file.path), static_cast<std::int64_t>(file.content.size())});
        return entries;
    }
    std::string Path(const std::string& relative) const { return m_folder + "/" + relative; }
    const std::string& Data() const { return m_data; }
    const std::vector<Sha1Digest>& Digests() const { return m_digests; }
    std::uint32_t PieceLength() const { return m_pieceLength; }
    std::uint32_t PieceCount() const { return static_cast<std::uint32_t>(m_digests.size()); }
    std::string Piece(std::uint32_t piece) const
    {
        return m_data.substr(std::size_t(piece) * m_pieceLength, m_pieceLength);
    }
    const std::vector<TestFile>& Files() const { return m_files; }
    const std::string& Folder() const { return m_folder; }

    // Writes every file (hidden ones too, for outside tools) under its name.
    bool WriteAll(bool hiddenToo = false) const
    {
        for (const TestFile& file : m_files) {
            if (!hiddenToo && file.path.find(".hidden_file__") != std::string::npos)
                continue;
            if (!WriteWithFolders(Path(file.path), file.content))
                return false;
        }
        return true;
    }

    static bool WriteWithFolders(const std::string& path, const std::string& content)
    {
        const std::size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            std::error_code ignored;
            std::filesystem::create_directories(path.substr(0, slash), ignored);
        }
        return Tarvolin::Test::WriteFile(path, content);
    }

private:
    std::string m_folder;
    std::vector<TestFile> m_files;
    std::uint32_t m_pieceLength;
    std::string m_data;
    std::vector<Sha1Digest> m_digests;
};

// Bytes that differ from piece to piece and file to file.
inline std::string PatternBytes(std::size_t size, std::uint32_t seed)
{
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x);
    }
    return bytes;
}

// The core log (channel 0) and the downloader's test-mode log (channel 1)
// write into a private folder for the holder's life. Both channels and the
// downloader's log settings are as a process starts them, at the start and
// again at the end: an engine run in test mode switches channel 1 off when
// it ends, the facade switches the downloader's logging off without a
// "Logging" value, and a test must not depend on which tests ran before it
// in the same process. The downloader's folder choices start afresh.
class PrivateLogFolder {
public:
    explicit PrivateLogFolder(const std::string& folder) : m_folder(folder)
    {
        for (const std::int32_t channel : {Log::kChannelDefault, Log::kChannelDownloaderTestMode}) {
            Log::SetOption(channel, Log::kOptionFolder, (folder + "/").c_str());
            Log::SetOption(channel, Log::kOptionSwitchedOff, 0);
        }
        StartSettings();
    }
    ~PrivateLogFolder()
    {
        Log::Flush(Log::kChannelDefault);
        StartSettings();
        char application[File::kFolderPathSize];
        if (File::GetStateFolderPath(application, sizeof application))
            for (const std::int32_t channel : {Log::kChannelDefault, Log::kChannelDownloaderTestMode})
                Log::SetOption(channel, Log::kOptionFolder, application);
        for (const std::int32_t channel : {Log::kChannelDefault, Log::kChannelDownloaderTestMode})
            Log::SetOption(channel, Log::kOptionSwitchedOff, 0);
    }
    PrivateLogFolder(const PrivateLogFolder&) = delete;
    PrivateLogFolder& operator=(const PrivateLogFolder&) = delete;

    // The text of the lines of a log file, each without its time prefix
    // ("hh:mm:ss.tttt "), header lines ('#') left out.
    std::vector<std::string> Lines(const std::string& name) const
    {
        Log::Flush(Log::kChannelDefault);
        std::vector<std::string> lines;
        for (const std::string& line : SplitLines(Tarvolin::Test::ReadFile(m_folder + "/" + name))) {
            if (line.empty() || line[0] == '#')
                continue;
            lines.push_back(line.size() > 14 && line[2] == ':' && line[13] == ' ' ? line.substr(14) : line);
        }
        return lines;
    }

private:
    static void StartSettings()
    {
        DownloaderLogSettings& settings = DownloaderLogSettings::Get();
        settings.ForgetFolderChoices();
        settings.SetEnabled(1);
        settings.SetLevel(0);
    }

    std::string m_folder;
};

// Sets a file's modification time a whole number of seconds away from now
// (the core reads whole seconds).
inline bool ShiftModificationTime(const std::string& path, long seconds)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return false;
    struct utimbuf times;
    times.actime = info.st_atime;
    times.modtime = info.st_mtime + seconds;
    return ::utime(path.c_str(), &times) == 0;
}

// For the holder's life, the fault shim fails with EIO every sync of one
// kind (fsync, or sync_file_range: the start of a writeback) of the files
// whose paths end in "/" + name, on whichever thread syncs. One at a time.
class FailingSyncs {
public:
    FailingSyncs(FaultShim::Sync call, const std::string& name)
    {
        s_call.store(call);
        s_name = "/" + name;
        s_failed.store(0);
        FaultShim::SetSyncHook(&Hook);
    }
    ~FailingSyncs() { FaultShim::SetSyncHook(nullptr); }
    FailingSyncs(const FailingSyncs&) = delete;
    FailingSyncs& operator=(const FailingSyncs&) = delete;
    // The calls failed so far.
    int Failed() const { return s_failed.load(); }

private:
    static int Hook(FaultShim::Sync call, const char* path)
    {
        const std::string text = path;
        if (call != s_call.load() || text.size() < s_name.size() ||
            text.compare(text.size() - s_name.size(), s_name.size(), s_name) != 0)
            return 0;
        s_failed.fetch_add(1);
        return EIO;
    }
    static inline std::atomic<FaultShim::Sync> s_call{FaultShim::Sync::Fsync};
    // Written before the hook is set, read only while it is.
    static inline std::string s_name;
    static inline std::atomic<int> s_failed{0};
};

} // namespace Tarvolin::Downloader::TestHelp
