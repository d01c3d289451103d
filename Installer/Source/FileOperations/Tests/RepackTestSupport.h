// Helpers of the repack and converter tests: input archives written with
// the archive writer (CRC-32 and MD5 of every member), a repack target that
// records what a converter asks of it, a clock for the retry and the
// streaming waits that moves only when they pause, WAV data for oggenc,
// patches made by bsdiff and turned into the installer's form by the
// independent converter, and fixtures that put every global back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Repack/ConverterInput.h"
#include "Installer/Source/Repack/Converters.h"
#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerDiscVolumes.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/Engine/RepackTarget.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Installer/Source/FileOperations/Tests/OperationTestSupport.h"
#include "Installer/Source/FileOperations/Tests/RepackTargetTestSupport.h"
#include "Packages/IOUnit/IOFileUnit.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/Tests/ArchiveCreateSupport.h"
#include "System/MD5.h"
#include "TestSupport/FaultShim.h"
#include "TestSupport/TestSupport.h"

namespace RepackTest {

using Bytes = std::vector<uint8_t>;
using Members = std::vector<std::pair<std::string, Bytes>>;

inline Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline std::string ToText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline Bytes RandomBytes(size_t size, uint32_t seed)
{
    Bytes bytes(size);
    std::mt19937 random(seed);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

inline MD5Digest DigestOf(const Bytes& bytes)
{
    MD5Digest digest{};
    Tarvolin::MD5::Compute(digest.data(), bytes.data(), static_cast<uint32_t>(bytes.size()));
    return digest;
}

inline std::string DigestText(const Bytes& bytes)
{
    const MD5Digest digest = DigestOf(bytes);
    return Tarvolin::Test::Hex(digest.data(), digest.size());
}

// An archive of the members, each with its CRC-32 and MD5 recorded (none
// without `checksums`); compressed with zlib when asked.
inline bool WriteInputArchive(const std::string& path, const Members& members, bool compress = false,
                              bool checksums = true)
{
    return ArchiveWriteTest::WriteMembers(
        path, members, {.compress = compress, .checksums = checksums ? KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5 : 0u});
}

// The members of an archive as the independent fixture reader extracts
// them; empty when it refused the archive.
inline std::map<std::string, Bytes> ExtractIndependently(const std::string& path)
{
    ArchiveWriteTest::Dump dump;
    std::map<std::string, Bytes> members;
    if (!ArchiveWriteTest::ReadIndependently(path, &dump)) {
        ADD_FAILURE() << path << ": " << dump.error;
        return members;
    }
    for (const auto& [name, member] : dump.members)
        members[name] = member.data;
    return members;
}

// A 16-bit PCM WAV image: a tone per channel.
inline Bytes MakeWav(uint32_t rate, uint32_t channels, uint32_t frames)
{
    Bytes out;
    auto put = [&out](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    const uint32_t dataSize = frames * channels * 2;
    out = {'R', 'I', 'F', 'F'};
    put(dataSize + 36, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(16, 4);
    put(1, 2);
    put(channels, 2);
    put(rate, 4);
    put(rate * channels * 2, 4);
    put(channels * 2, 2);
    put(16, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put(dataSize, 4);
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            put(static_cast<uint16_t>(static_cast<int16_t>(
                    9000.0 * std::sin(2 * M_PI * (330.0 + 110.0 * c) * double(i) / double(rate)))),
                2);
    return out;
}

inline std::string PatchConverterScript()
{
    return std::string(TARVOLIN_SOURCE_DIR) + "/Installer/Source/Repack/Tests/PatchFormatConverter.py";
}

// bsdiff's patch of oldFile to newFile in the installer's flags-2 form
// (packed: flags 4); the bsdiff patch itself is left at bsdiffPath.
inline Bytes MakeInstallerPatch(const Tarvolin::Test::TempFolder& folder, const std::string& label,
                                const Bytes& oldFile, const Bytes& newFile, bool packed,
                                std::string* bsdiffPath = nullptr)
{
    const std::string oldPath = folder.Path(label + ".old");
    const std::string newPath = folder.Path(label + ".new");
    const std::string patchPath = folder.Path(label + ".bsdiff");
    EXPECT_TRUE(Tarvolin::Test::WriteFile(oldPath, oldFile));
    EXPECT_TRUE(Tarvolin::Test::WriteFile(newPath, newFile));
    EXPECT_EQ(Tarvolin::Test::RunToExit({"bsdiff", oldPath, newPath, patchPath}), 0) << label;
    const std::string diffPath = folder.Path(label + ".diff");
    const std::string packedPath = folder.Path(label + ".packed");
    EXPECT_EQ(Tarvolin::Test::RunToExit({"python3", PatchConverterScript(), oldPath, patchPath, diffPath, packedPath}),
              0)
        << label;
    if (bsdiffPath != nullptr)
        *bsdiffPath = patchPath;
    return Tarvolin::Test::ReadBytes(packed ? packedPath : diffPath);
}

// A patch that carries its target whole (flags 1, or 16 for Ogg data).
inline Bytes MakeCarryingPatch(const Bytes& payload, uint8_t flags = 1)
{
    Bytes patch(24, 0);
    patch[0] = 24;
    patch[2] = 4;
    patch[3] = flags;
    const uint32_t size = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i)
        patch[12 + i] = static_cast<uint8_t>(size >> (8 * i));
    patch.insert(patch.end(), payload.begin(), payload.end());
    return patch;
}

// --- a target that records --------------------------------------------------------------------

// Records every call as a line ("Open <name> <source> <size> <options>",
// "Write <size>", "Close", "Abort", "Discard <name>", ...), keeps the bytes
// written since the last Open, and answers what the test sets.
class FakeTarget : public RepackTarget {
public:
    explicit FakeTarget(bool incremental = true) : m_incremental(incremental) {}

    bool SupportsIncrementalWrite() override { return m_incremental; }
    Result ConflictCheck(const std::string& name) override { return Call("ConflictCheck " + name, conflictAnswer); }
    Result ConflictCheckContainer() override { return Result(); }
    Result Preflight(const std::string& name) override { return Call("Preflight " + name, preflightAnswer); }
    Result Open(const std::string& name, const std::string& source, uint32_t size,
                const std::string& options) override
    {
        written.clear();
        writes.clear();
        if (onOpen)
            onOpen();
        return Call("Open " + name + " " + source + " " + std::to_string(size) + " " + options, openAnswer);
    }
    Result Write(const void* data, uint32_t size) override
    {
        const auto* bytes = static_cast<const uint8_t*>(data);
        written.insert(written.end(), bytes, bytes + size);
        writes.push_back(size);
        if (onWrite)
            onWrite();
        const bool fail = failWriteAt >= 0 && static_cast<int>(writes.size()) == failWriteAt + 1;
        return Call("Write " + std::to_string(size), fail ? Result(Result::ERROR, "write refused") : Result());
    }
    // With kernelCopies set, stands in for the kernel's copy: reads the
    // bytes from the descriptor, at most kernelBudget of them in all.
    uint32_t CopyFromFile(int descriptor, uint64_t offset, uint32_t size) override
    {
        if (!kernelCopies)
            return 0;
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(size, kernelBudget));
        Bytes bytes(count);
        const ssize_t got = pread(descriptor, bytes.data(), count, static_cast<off_t>(offset));
        const uint32_t copied = got > 0 ? static_cast<uint32_t>(got) : 0;
        written.insert(written.end(), bytes.begin(), bytes.begin() + copied);
        kernelBudget -= copied;
        calls.push_back("Copy " + std::to_string(copied));
        return copied;
    }
    Result Close() override { return Call("Close", closeAnswer); }
    Result Abort() override { return Call("Abort", Result()); }
    Result Postflight(const std::string& name) override { return Call("Postflight " + name, Result()); }
    Result ReleaseTarget() override
    {
        delete this;
        return Result();
    }
    float GetDurationFactor() override { return durationFactor; }
    float GetDiskSpaceFactor() override { return diskFactor; }
    void DiscardOutput(const std::string& name) override { calls.push_back("Discard " + name); }

    // The calls from the last Open on, without the writes.
    std::vector<std::string> OutputCalls() const
    {
        std::vector<std::string> out;
        for (const std::string& call : calls)
            if (call.rfind("Write ", 0) != 0)
                out.push_back(call);
        return out;
    }

    bool m_incremental;
    std::vector<std::string> calls;
    Bytes written;
    std::vector<uint32_t> writes;
    Result openAnswer;
    Result closeAnswer;
    Result conflictAnswer;
    Result preflightAnswer;
    int failWriteAt = -1; // the index of the write that fails
    bool kernelCopies = false;
    uint64_t kernelBudget = ~uint64_t(0);
    std::function<void()> onWrite;
    std::function<void()> onOpen;
    float durationFactor = 1.0f;
    float diskFactor = 1.0f;

private:
    Result Call(const std::string& line, const Result& answer)
    {
        calls.push_back(line);
        return answer;
    }
};

// --- failing reads -----------------------------------------------------------------------------

// Fails reads of one file (FaultShim's read hook) with EIO: the next
// `count` reads, or all of them with a negative count.
struct FailingReads {
    static inline std::string s_path;
    static inline std::atomic<int> s_remaining{0};
    static inline std::atomic<int> s_failed{0};
    static inline std::atomic<int> s_skip{0};
    static int Hook(const char* path)
    {
        if (s_path != path)
            return 0;
        // The first `skip` reads of the path go through.
        int skip = s_skip.load();
        while (skip > 0) {
            if (s_skip.compare_exchange_weak(skip, skip - 1))
                return 0;
        }
        int remaining = s_remaining.load();
        do {
            if (remaining == 0)
                return 0;
        } while (remaining > 0 && !s_remaining.compare_exchange_weak(remaining, remaining - 1));
        ++s_failed;
        return EIO;
    }
    // The path is set while no hook runs: before the reads begin (reads may
    // run on other threads than the caller's).
    static void Arm(const std::string& path, int count, int skip = 0)
    {
        FaultShim::SetReadHook(nullptr);
        std::error_code error;
        const std::filesystem::path real = std::filesystem::canonical(path, error);
        s_path = error ? path : real.string();
        s_remaining = count;
        s_failed = 0;
        s_skip = skip;
        FaultShim::SetReadHook(&Hook);
    }
    static void Disarm()
    {
        FaultShim::SetReadHook(nullptr);
        s_remaining = 0;
    }
};

// --- clock ---------------------------------------------------------------------------------------

// Moves only when a wait pauses; onPause runs at every pause.
struct PretendTime {
    static inline uint32_t s_ms = 0;
    static inline uint32_t s_pauses = 0;
    static inline std::function<void()> s_onPause;
    static uint32_t Seconds() { return s_ms / 1000; }
    static uint32_t Milliseconds() { return s_ms; }
    static bool Sleep(uint32_t ms)
    {
        s_ms += ms;
        ++s_pauses;
        if (s_onPause)
            s_onPause();
        return true;
    }
    static void Reset()
    {
        s_ms = 0;
        s_pauses = 0;
        s_onPause = nullptr;
    }
};

// --- fixtures -------------------------------------------------------------------------------------

// The script fixture of the target tests (private folder, recording
// application, parser, pass loop and commit) with the converters' clock and
// streaming answers replaced, and every global they touch put back.
class RepackFixture : public RepackTargetTest::ScriptFixture {
protected:
    void SetUp() override
    {
        ScriptFixture::SetUp();
        PretendTime::Reset();
        m_previousClock = SetConverterClock({&PretendTime::Seconds, &PretendTime::Milliseconds, &PretendTime::Sleep});
        m_previousStreaming = SetConverterStreaming({});
        InstallerSetStreaming(false);
        ::InstallerProductData.Clear();
        ::InstallLog.Clear();
    }
    void TearDown() override
    {
        FaultShim::SetReadHook(nullptr);
        ::InstallerState.Reset();
        SetConverterClock(m_previousClock);
        SetConverterStreaming(m_previousStreaming);
        InstallerSetStreaming(false);
        ::InstallerProductData.Clear();
        ::InstallLog.Clear();
        PretendTime::Reset();
        ScriptFixture::TearDown();
    }

    // Opens the archive at path the way the archive operation does and
    // pushes it onto the channel; its handle.
    ArchiveHandle Push(uint32_t channel, const std::string& path)
    {
        ++::InstallerState.m_priorityCounter;
        ArchiveHandle archive = 0;
        Tarvolin::IOUnit* unit = Tarvolin::IOFileUnit::CreateStandalone(path.c_str(), InstallerFile::k_openReadOnlyMode);
        EXPECT_NE(unit, nullptr) << path;
        if (unit != nullptr) {
            EXPECT_TRUE(KFileOpenArchiveFromIOUnit(unit, path.c_str(),
                                                   static_cast<int32_t>(::InstallerState.m_priorityCounter), 0,
                                                   &archive));
            Tarvolin::IOUnit::Release(unit);
        }
        EXPECT_TRUE(::InstallerState.PushArchive(channel, archive).IsOK());
        return archive;
    }

    // The lines of the HTML install log's body.
    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> lines;
        const std::string& body = ::InstallLog.GetBody();
        for (size_t start = 0; start < body.size();) {
            const size_t end = body.find("\r\n", start);
            lines.push_back(body.substr(start, end - start));
            if (end == std::string::npos)
                break;
            start = end + 2;
        }
        return lines;
    }
    size_t RetryLines() const
    {
        size_t count = 0;
        for (const std::string& line : LogLines())
            if (line.rfind("Error encountered. Retrying: ", 0) == 0)
                ++count;
        return count;
    }

    // The installer disc of the product data, and a mount table that holds
    // it (or not) in the private folder.
    void DescribeDisc(const std::string& title, const std::string& checkFile)
    {
        ::InstallerProductData.Set("MacOS_InstallerData", ("Game Disc:" + title + ":" + checkFile).c_str());
    }
    void MountDisc(const std::string& title, const std::string& checkFile, bool mounted)
    {
        const std::string mountPoint = m_folder.Path("media/" + title);
        std::filesystem::create_directories(mountPoint);
        ASSERT_TRUE(Tarvolin::Test::WriteFile(mountPoint + "/" + checkFile, "disc"));
        std::string table = "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
        if (mounted)
            table += "36 20 11:0 / " + mountPoint + " ro - iso9660 /dev/sr0 ro\n";
        ASSERT_TRUE(Tarvolin::Test::WriteFile(m_folder.Path("mountinfo"), table));
        InstallerSetMountTablePath(m_folder.Path("mountinfo"));
    }

    ConverterClock m_previousClock{};
    ConverterStreaming m_previousStreaming{};
};

} // namespace RepackTest
