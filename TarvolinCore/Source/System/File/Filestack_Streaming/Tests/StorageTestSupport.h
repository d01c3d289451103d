// Shared by the storage, block and thread tests: streamed files opened over
// ".part" files on the POSIX layer the way the streaming layer opens them,
// source files of test data, the independent ".part" writer and reader in
// Python, and log channel 3 in a private folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "System/ErrorState.h"
#include "System/File/File.h"
#include "System/File/FileStack.h"
#include "System/File/Filestack_Streaming/PartStorage.h"
#include "System/File/Filestack_Streaming/StreamBlocks.h"
#include "System/Log.h"
#include "System/Thread.h"
#include "TestSupport/TestSupport.h"

namespace StorageTest {

inline Tarvolin::File::FileStackLayer* PosixLayer()
{
    Tarvolin::File::EnsureDefaultFileStack();
    return Tarvolin::File::FindFileStackLayer(&Tarvolin::File::g_PosixLayerTable);
}

inline std::string Script()
{
    return std::string(TARVOLIN_SOURCE_DIR) + "/TarvolinCore/Source/System/File/Filestack_Streaming/Tests/PartFiles.py";
}

// Test data: `size` bytes that differ in every block.
inline std::string SourceBytes(size_t size, uint64_t seed = 7)
{
    std::string bytes(size, '\0');
    Tarvolin::Test::FillIncompressible(reinterpret_cast<uint8_t*>(bytes.data()), size, seed);
    for (size_t i = size & ~size_t(7); i < size; ++i)
        bytes[i] = char(i * 31 + seed);
    return bytes;
}

inline std::string Block(const std::string& source, uint64_t index)
{
    return source.substr(size_t(index) * kStreamingBlockSize, kStreamingBlockSize);
}

// What the Python reader reports of a ".part".
struct PartReport {
    bool ran = false;
    uint64_t length = 0;
    bool hasHeader = false;
    uint32_t version = 0;
    bool nul = false;
    uint32_t flags = 0;
    uint64_t size = 0;
    uint32_t blockSize = 0;
    std::string fileversion;
    std::map<uint64_t, std::vector<uint64_t>> entries;  // index -> {state, position, reserved}
    std::vector<uint64_t> good;
    std::vector<uint64_t> bad;
    std::string output;
};

// Reports of several ".part" files of one source, in the order given.
inline std::vector<PartReport> ReadParts(const std::vector<std::string>& parts, const std::string& source)
{
    std::vector<std::string> arguments = {"python3", Script(), "read", source};
    arguments.insert(arguments.end(), parts.begin(), parts.end());
    const auto run = Tarvolin::Test::RunProgram(arguments, {.input = {}, .withStandardError = true});
    std::vector<PartReport> reports;
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string word;
        fields >> word;
        if (word == "part") {
            reports.emplace_back();
            reports.back().ran = run.exitCode == 0;
            reports.back().output = run.output;
            continue;
        }
        if (reports.empty())
            continue;
        PartReport& report = reports.back();
        if (word == "length") {
            fields >> report.length;
        } else if (word == "header") {
            int nul = 0;
            fields >> report.version >> nul >> report.flags >> report.size >> report.blockSize;
            report.nul = nul != 0;
            std::getline(fields, report.fileversion);
            if (!report.fileversion.empty() && report.fileversion[0] == ' ')
                report.fileversion.erase(0, 1);
            report.hasHeader = true;
        } else if (word == "entry") {
            uint64_t index = 0, state = 0, position = 0, reserved = 0;
            fields >> index >> state >> position >> reserved;
            report.entries[index] = {state, position, reserved};
        } else if (word == "good" || word == "bad") {
            auto& list = word == "good" ? report.good : report.bad;
            for (uint64_t index; fields >> index;)
                list.push_back(index);
        }
    }
    reports.resize(parts.size());
    return reports;
}

inline PartReport ReadPart(const std::string& part, const std::string& source)
{
    return ReadParts({part}, source).front();
}

// Writes a ".part" from a JSON description (see PartFiles.py).
inline bool WritePart(const std::string& part, const std::string& json, std::string* output = nullptr)
{
    const auto run = Tarvolin::Test::RunProgram({"python3", Script(), "write", part},
                                                {.input = json, .withStandardError = true});
    if (output != nullptr)
        *output = run.output;
    return run.exitCode == 0;
}

// Writes several: a JSON list of descriptions with their "out" paths.
inline bool WriteParts(const std::string& jsonList, std::string* output = nullptr)
{
    const auto run = Tarvolin::Test::RunProgram({"python3", Script(), "write-many"},
                                                {.input = jsonList, .withStandardError = true});
    if (output != nullptr)
        *output = run.output;
    return run.exitCode == 0;
}

// The texts of the calling thread's error state in one category, oldest
// first.
inline std::vector<std::string> Texts(uint32_t category = 20)
{
    std::vector<Tarvolin::ErrorState::TextRecord*> records;
    Tarvolin::ErrorState::CollectByCategory(Tarvolin::ErrorState::GetTexts(), category, records);
    std::vector<std::string> texts;
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        texts.emplace_back((*it)->text != nullptr ? (*it)->text : "");
    return texts;
}

// Log channel 3 into a private folder for the test's lifetime.
class ProfilingLog {
public:
    ProfilingLog()
    {
        // The file stack is in place before the log's first file opens.
        Tarvolin::File::Exists(m_folder.Folder().c_str());
        Tarvolin::Log::SetOption(Tarvolin::Log::kChannelProfiling, Tarvolin::Log::kOptionFolder,
                                 (m_folder.Folder() + "/").c_str());
        Tarvolin::Log::SetOption(Tarvolin::Log::kChannelProfiling, Tarvolin::Log::kOptionSwitchedOff, false);
        Tarvolin::Log::SetOption(Tarvolin::Log::kChannelProfiling, Tarvolin::Log::kOptionNoTimePrefix, true);
    }
    ~ProfilingLog()
    {
        Tarvolin::Log::SetOption(Tarvolin::Log::kChannelProfiling, Tarvolin::Log::kOptionSwitchedOff, true);
        Tarvolin::Log::SetOption(Tarvolin::Log::kChannelProfiling, Tarvolin::Log::kOptionNoTimePrefix, false);
        Tarvolin::Log::Flush(Tarvolin::Log::kChannelProfiling);
    }
    std::string Read(const char* name) const
    {
        Tarvolin::Log::Flush(Tarvolin::Log::kChannelProfiling);
        char path[1024];
        Tarvolin::Log::MakeFilePath(Tarvolin::Log::kChannelProfiling, name, path, sizeof path, false);
        return Tarvolin::Test::ReadFile(path);
    }

private:
    Tarvolin::Test::TempFolder m_folder{"tarvolin-log-"};
};

// States written as letters: M Missing, Q Queued, L Downloaded, S Stored,
// D Downloading.
inline int32_t StateOf(char letter)
{
    switch (letter) {
    case 'Q': return kBlockQueued;
    case 'L': return kBlockDownloaded;
    case 'S': return kBlockStored;
    case 'D': return kBlockDownloading;
    default: return kBlockMissing;
    }
}

inline std::string States(StreamedFile* file)
{
    static const char kLetters[] = "MQLSD";
    std::string text;
    for (uint64_t index = 0; index < file->blocks.size(); ++index)
        text += kLetters[GetBlockState(file, index)];
    return text;
}

inline void SetStates(StreamedFile* file, const std::string& letters)
{
    Tarvolin::Mutex::ScopedLock lock(GetStreamingStorageLock());
    for (size_t index = 0; index < letters.size(); ++index) {
        file->blocks[index].state = StateOf(letters[index]);
        NoteBlockNotPresent(file, index);
    }
}

// Opens a streamed file the way the streaming layer does: its record
// (made once per run), the handle that still lives or a new one over its
// ".part" (created when missing), and the parse. Null on failure.
inline Tarvolin::File::FileHandle OpenStreamedFile(Tarvolin::File::FileStackLayer* below, const std::string& path,
                                                   uint64_t size, const std::string& fileversion, uint32_t flags,
                                                   bool* parsed = nullptr)
{
    StreamedFile* file = GetStreamedFile(below, path.c_str(), path.c_str(), size, fileversion.c_str(), flags);
    if (file == nullptr)
        return nullptr;
    if (Tarvolin::File::FileHandle lingering = AcquireLingeringStreamedHandle(file))
        return lingering;
    Tarvolin::File::FileHandle handle = CreateStreamingHandleRecord(path.c_str(), below, path.c_str(), file, size);
    char part[1024];
    MakePartFileName(part, sizeof part, path.c_str(), "part");
    if (Tarvolin::File::Exists(part) != Tarvolin::File::file && !CreatePartFile(below, path.c_str())) {
        ReleaseStreamedHandle(handle);
        return nullptr;
    }
    if (!OpenPartFileOnLayer(handle, part,
                             Tarvolin::File::kOpenRead | Tarvolin::File::kOpenWrite | Tarvolin::File::kOpenMustExist)) {
        ReleaseStreamedHandle(handle);
        return nullptr;
    }
    file->handle = handle;
    const bool ok = ParsePartFile(below, handle);
    if (parsed != nullptr)
        *parsed = ok;
    if (!ok) {
        ReleaseStreamedHandle(handle);
        return nullptr;
    }
    return handle;
}

// The last close: finish the file, drop the openers' reference.
inline bool CloseStreamedFile(Tarvolin::File::FileHandle handle)
{
    StreamingHandleData* data = GetStreamingHandleData(handle);
    const bool ok = data != nullptr && FinishStreamedFileOnClose(data->layerBelow, handle, data->file);
    return ReleaseStreamedHandle(handle) && ok;
}

// Storage started in a private folder; streamed files opened there the
// way the streaming layer opens them, over the POSIX layer.
class StorageFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Folder().empty());
        m_posix = PosixLayer();
        ASSERT_NE(m_posix, nullptr);
        ASSERT_TRUE(StartStreamingStorage());
        Tarvolin::ErrorState::SetTexts(nullptr);
    }

    void TearDown() override
    {
        for (Tarvolin::File::FileHandle handle : m_open)
            Close(handle, false);
        m_open.clear();
        StopStreamingStorage();
        ResetPartFileInstance();
        SetStreamingWriteQueueLimit(kDefaultWriteQueueLimit);
        HoldStreamingStorageWrites(false);
        Tarvolin::ErrorState::SetTexts(nullptr);
    }

    std::string Path(const std::string& name) const { return m_folder.Path(name); }
    std::string PartPath(const std::string& name) const
    {
        char part[1024];
        MakePartFileName(part, sizeof part, Path(name).c_str(), "part");
        return part;
    }

    // Opens a streamed file (see OpenStreamedFile); null on failure.
    Tarvolin::File::FileHandle Open(const std::string& name, uint64_t size, const std::string& fileversion = "v1",
                                    uint32_t flags = 0, bool* parsed = nullptr,
                                    Tarvolin::File::FileStackLayer* below = nullptr)
    {
        Tarvolin::File::FileHandle handle =
            OpenStreamedFile(below != nullptr ? below : m_posix, Path(name), size, fileversion, flags, parsed);
        if (handle != nullptr)
            m_open.push_back(handle);
        return handle;
    }

    bool Close(Tarvolin::File::FileHandle handle, bool forget = true)
    {
        if (forget)
            m_open.erase(std::remove(m_open.begin(), m_open.end(), handle), m_open.end());
        return CloseStreamedFile(handle);
    }

    // Stores block `index` of `source` through the write queue and waits
    // until it has left Downloaded.
    bool StoreBlock(Tarvolin::File::FileHandle handle, const std::string& source, uint64_t index)
    {
        StreamedFile* file = GetHandleStreamedFile(handle);
        const std::string block = Block(source, index);
        if (!QueueBlockWrite(m_posix, handle, file, const_cast<char*>(block.data()), index * kStreamingBlockSize,
                             uint32_t(block.size()), false))
            return false;
        FlushPendingWrites(m_posix, handle);
        WaitForWriteQueue();
        return GetBlockState(file, index) == kBlockStored;
    }

    // Until the storage thread has removed every element (and dropped the
    // handle references they hold).
    static void WaitForWriteQueue()
    {
        for (int i = 0; i < 20000 && GetStreamingWriteQueueLength() != 0; ++i)
            Tarvolin::Thread::Sleep(1);
    }

    // The bytes of the file read through ReadLocalBlock, block by block;
    // blocks that are not there read as '?'.
    std::string ReadBack(Tarvolin::File::FileHandle handle)
    {
        StreamedFile* file = GetHandleStreamedFile(handle);
        std::string bytes;
        for (uint64_t index = 0; index < file->blocks.size(); ++index) {
            const uint32_t length = uint32_t(std::min<uint64_t>(kStreamingBlockSize, file->size - index * kStreamingBlockSize));
            std::string block(length, '?');
            if (!ReadLocalBlock(m_posix, handle, file, block.data(), index * kStreamingBlockSize, length))
                block.assign(length, '?');
            bytes += block;
        }
        return bytes;
    }

    // Indexes of the blocks in a state.
    static std::vector<uint64_t> BlocksIn(StreamedFile* file, int32_t state)
    {
        std::vector<uint64_t> indexes;
        for (uint64_t index = 0; index < file->blocks.size(); ++index)
            if (GetBlockState(file, index) == state)
                indexes.push_back(index);
        return indexes;
    }

    Tarvolin::Test::TempFolder m_folder{"tarvolin-storage-"};
    Tarvolin::File::FileStackLayer* m_posix = nullptr;
    std::vector<Tarvolin::File::FileHandle> m_open;
};

} // namespace StorageTest
