// The converters against a target that records what it is asked: the raw
// copy's pieces (reads growing by half, written in PassthroughConverter::k_piece
// at most into a target that writes incrementally, one piece otherwise),
// its kernel copy (only of inputs that carry no check of its own), its
// size check, a cancel and a failed write (closed and failed), a read
// failing in the middle of the copy (aborted, then copied whole through the
// reopened input), a damaged member refused wherever the damage lies; the
// empty file, the deletion marker outside an archive target, the copy patch that
// needs a source, a chain of patches, a failed Ogg decode, and which
// patches need a source.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Repack/ConverterInput.h"
#include "Installer/Source/Repack/Converters.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Repack/Tests/OggTestSupport.h"
#include "Installer/Source/FileOperations/Tests/RepackTestSupport.h"
#include "Packages/IOUnit/IOChecksumUnit.h"
#include "Packages/IOUnit/IOWorkerPool.h"
#include "System/ErrorState.h"

namespace {

using RepackTest::Bytes;
using RepackTest::FailingReads;
using RepackTest::FakeTarget;
using RepackTest::ToBytes;

// Every read of one file takes `s_micros` longer (the read hook runs on
// whichever thread reads).
struct SlowReads {
    static inline std::string s_path;
    static inline std::atomic<uint32_t> s_micros{0};
    static inline std::atomic<uint32_t> s_reads{0};
    static int Hook(const char* path)
    {
        if (s_path != path)
            return 0;
        ++s_reads;
        std::this_thread::sleep_for(std::chrono::microseconds(s_micros.load()));
        return 0;
    }
};

class ConverterTest : public RepackTest::RepackFixture {
protected:
    void SetUp() override
    {
        RepackFixture::SetUp();
        ASSERT_TRUE(::InstallerState.SetString(InstallerState::k_sourcePath, m_folder.Folder() + "/").IsOK());
    }
    void TearDown() override
    {
        FailingReads::Disarm();
        ::InstallerEngine.ClearCancel();
        RepackFixture::TearDown();
    }
    // An input on disk (no archive on channel 0).
    void Input(const std::string& name, const Bytes& bytes)
    {
        ASSERT_TRUE(Tarvolin::Test::WriteFile(m_folder.Path(name), bytes));
    }
    Result Run(Converter& converter, FakeTarget& target, const RepackPaths& paths, uint32_t size,
               bool estimate = false, const RepackChannels& channels = {})
    {
        return converter.Repack(&target, paths, channels, RepackDigests{}, "out", "", size, estimate);
    }
    static RepackPaths Paths(std::initializer_list<std::string> names)
    {
        RepackPaths paths;
        size_t i = 0;
        for (const std::string& name : names)
            paths[i++] = name;
        return paths;
    }
};

TEST_F(ConverterTest, RawCopyPieces)
{
    struct Case {
        const char* name;
        uint32_t size;
        bool incremental;
        std::vector<uint32_t> writes;
    };
    // Reads of the first piece, then half as much again each time (rounded
    // up to a page) up to the read piece; each read goes out in writes of at
    // most `piece`.
    constexpr uint32_t first = PassthroughConverter::k_firstReadPiece;
    constexpr uint32_t piece = PassthroughConverter::k_piece;
    constexpr uint32_t K = 1024;
    static_assert(first == 64 * K && piece == 256 * K && PassthroughConverter::k_readPiece == 1024 * K);
    // 4 MiB and a byte: reads of 64, 96, 144, 216, 324, 488 (486 rounded up
    // to a page) and 732 KiB, then of 1 MiB, the last one 1008 KiB and a
    // byte.
    const std::vector<uint32_t> fourMiBAndOne = {
        64 * K,  96 * K,  144 * K, 216 * K, 256 * K, 68 * K,  256 * K, 232 * K, 256 * K, 256 * K, 220 * K,
        256 * K, 256 * K, 256 * K, 256 * K, 256 * K, 256 * K, 256 * K, 240 * K + 1};
    const Case cases[] = {
        {"twice the first piece: one write", 2 * first, true, {2 * first}},
        {"twice the first piece and a byte: the first piece, then the rest", 2 * first + 1, true,
         {first, first + 1}},
        {"4 MiB and a byte into a file target", 0x400001, true, fourMiBAndOne},
        {"one piece less one byte", piece - 1, true, {64 * K, 96 * K, 96 * K - 1}},
        {"5 MiB into a target without incremental writes: one piece", 0x500000, false, {0x500000}},
        {"empty: no write", 0, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes content = RepackTest::RandomBytes(c.size, c.size);
        Input("in.bin", content);
        FakeTarget target(c.incremental);
        PassthroughConverter converter;
        EXPECT_EQ(Run(converter, target, Paths({"in.bin"}), c.size), Result());
        EXPECT_EQ(target.writes, c.writes);
        EXPECT_TRUE(target.written == content);
        EXPECT_EQ(target.OutputCalls(),
                  (std::vector<std::string>{"Open out in.bin " + std::to_string(c.size) + " ", "Close"}));
    }
}

// The reads after the first run on a worker while the install thread writes
// and, when it gets to a read that is not done, looks at it for a moment
// before it sleeps on it. However long a read takes (done within that
// moment, or long after it), the pieces and the bytes written are the same:
// a read is never taken before it is done, and its size never depends on
// its timing.
TEST_F(ConverterTest, RawCopyPiecesDoNotDependOnHowLongAReadTakes)
{
    constexpr uint32_t size = 3 * PassthroughConverter::k_readPiece + 4321;
    const Bytes content = RepackTest::RandomBytes(size, 59);
    Input("in.bin", content);
    SlowReads::s_path = std::filesystem::canonical(m_folder.Path("in.bin")).string();
    std::vector<uint32_t> expected;
    for (const uint32_t micros : {0u, 20u, 200u, 3000u}) {
        SCOPED_TRACE(micros);
        SlowReads::s_micros = micros;
        SlowReads::s_reads = 0;
        FaultShim::SetReadHook(&SlowReads::Hook);
        FakeTarget target;
        PassthroughConverter converter;
        const Result result = Run(converter, target, Paths({"in.bin"}), size);
        FaultShim::SetReadHook(nullptr);
        EXPECT_EQ(result, Result());
        EXPECT_GT(SlowReads::s_reads.load(), 2u);
        EXPECT_TRUE(target.written == content);
        if (expected.empty())
            expected = target.writes;
        EXPECT_EQ(target.writes, expected);
        EXPECT_EQ(target.OutputCalls().back(), "Close");
    }
}

TEST_F(ConverterTest, RawCopySizeCheck)
{
    Input("ten.bin", ToBytes("0123456789"));
    struct Case {
        uint32_t size;
        bool estimate;
        bool warns;
    };
    const Case cases[] = {{12, false, true}, {12, true, false}, {10, false, false}, {k_unknownRepackSize, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        FakeTarget target;
        PassthroughConverter converter;
        const Result result = Run(converter, target, Paths({"ten.bin"}), c.size, c.estimate);
        if (c.warns) {
            EXPECT_EQ(result, Result(Result::WARNING,
                                     "File size of \"ten.bin\" (10 bytes) doesn't match installer file list size (" +
                                         std::to_string(c.size) + " bytes). (PassthroughConverter::Repack)"));
        } else {
            EXPECT_EQ(result, Result());
        }
        // A finished output either way.
        EXPECT_EQ(target.OutputCalls().back(), "Close");
    }
}

TEST_F(ConverterTest, RawCopyCancelAndFailedWriteCloseAndFail)
{
    const Bytes content = RepackTest::RandomBytes(0x500000, 5);
    Input("in.bin", content);
    {
        SCOPED_TRACE("cancel after the first piece");
        FakeTarget target;
        target.onWrite = [] { ::InstallerEngine.Cancel(); };
        PassthroughConverter converter;
        const Result result = Run(converter, target, Paths({"in.bin"}), uint32_t(content.size()));
        EXPECT_EQ(result.GetSeverity(), Result::CANCEL);
        EXPECT_EQ(target.writes, std::vector<uint32_t>{PassthroughConverter::k_firstReadPiece});
        EXPECT_EQ(target.OutputCalls().back(), "Close");
        ::InstallerEngine.ClearCancel();
    }
    {
        SCOPED_TRACE("the second write fails");
        FakeTarget target;
        target.failWriteAt = 1;
        PassthroughConverter converter;
        const Result result = Run(converter, target, Paths({"in.bin"}), uint32_t(content.size()));
        EXPECT_EQ(result, Result(Result::ERROR, "write refused"));
        EXPECT_EQ(target.writes.size(), 2u);
        EXPECT_EQ(target.OutputCalls().back(), "Close");
        EXPECT_EQ(RetryLines(), 0u);
    }
}

TEST_F(ConverterTest, RawCopyReadFailureInTheMiddleIsRetriedWhole)
{
    const Bytes content = RepackTest::RandomBytes(0x500000, 6);
    Input("in.bin", content);
    FakeTarget target;
    // The read after the first piece fails once.
    FailingReads::Arm(m_folder.Path("in.bin"), 1, 1);
    PassthroughConverter converter;
    EXPECT_EQ(Run(converter, target, Paths({"in.bin"}), uint32_t(content.size())), Result());
    EXPECT_EQ(FailingReads::s_failed, 1);
    EXPECT_EQ(RetryLines(), 1u) << ::InstallLog.GetBody();
    EXPECT_EQ(target.OutputCalls(), (std::vector<std::string>{"Open out in.bin 5242880 ", "Abort",
                                                              "Open out in.bin 5242880 ", "Close"}));
    EXPECT_TRUE(target.written == content);
}

// The kernel copies only what nothing checks: a plain member without a
// CRC-32 and a file on disk; a member with a CRC-32 or with sectors (each
// with its checksum) is read through its chain. Whatever the kernel does
// not copy goes through Write, and the output is whole either way.
TEST_F(ConverterTest, RawCopyLeavesOnlyUncheckedInputsToTheKernel)
{
    const Bytes content = RepackTest::RandomBytes(3 * PassthroughConverter::k_kernelPiece + 12345, 56);
    Input("disk.bin", content);
    ASSERT_TRUE(RepackTest::WriteInputArchive(m_folder.Path("plain.KVR"), {{"in.bin", content}}, false, false));
    ASSERT_TRUE(RepackTest::WriteInputArchive(m_folder.Path("crc.KVR"), {{"in.bin", content}}, false, true));
    ASSERT_TRUE(RepackTest::WriteInputArchive(m_folder.Path("zlib.KVR"), {{"in.bin", content}}, true, false));
    struct Case {
        const char* name;
        const char* archive; // null: the file on disk
        uint64_t kernelBudget;
        bool kernel;         // the kernel copies from the start
        bool writes;         // some bytes go through Write
    };
    const Case cases[] = {
        {"a plain member without a CRC-32", "plain.KVR", ~uint64_t(0), true, false},
        {"a file on disk", nullptr, ~uint64_t(0), true, false},
        {"the kernel stops after 1.5 MiB", "plain.KVR", 0x180000, true, true},
        {"a plain member with a CRC-32", "crc.KVR", ~uint64_t(0), false, true},
        {"a member of sectors with checksums", "zlib.KVR", ~uint64_t(0), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::InstallerState.EndPass();
        ASSERT_TRUE(::InstallerState.SetString(InstallerState::k_sourcePath, m_folder.Folder() + "/").IsOK());
        if (c.archive != nullptr)
            Push(0, m_folder.Path(c.archive));
        FakeTarget target;
        target.kernelCopies = true;
        target.kernelBudget = c.kernelBudget;
        PassthroughConverter converter;
        EXPECT_EQ(Run(converter, target, Paths({c.archive != nullptr ? "in.bin" : "disk.bin"}),
                      uint32_t(content.size())),
                  Result());
        EXPECT_TRUE(target.written == content);
        const bool copied = std::any_of(target.calls.begin(), target.calls.end(),
                                        [](const std::string& call) { return call.rfind("Copy ", 0) == 0; });
        EXPECT_EQ(copied, c.kernel);
        EXPECT_EQ(!target.writes.empty(), c.writes);
        EXPECT_EQ(target.OutputCalls().back(), "Close");
    }
}

// A plain member with a CRC-32 whose stored bytes changed is refused, even
// into a target whose kernel copy would take it: the check is never
// bypassed.
TEST_F(ConverterTest, RawCopyOfADamagedCheckedMemberFails)
{
    const Bytes content = RepackTest::RandomBytes(2 * PassthroughConverter::k_kernelPiece, 57);
    const std::string path = m_folder.Path("crc.KVR");
    ASSERT_TRUE(RepackTest::WriteInputArchive(path, {{"in.bin", content}}, false, true));
    // One byte of the member's stored bytes flipped on the disk.
    std::vector<uint8_t> archive = Tarvolin::Test::ReadBytes(path);
    const auto at = std::search(archive.begin(), archive.end(), content.begin(), content.begin() + 64);
    ASSERT_NE(at, archive.end());
    at[1000] ^= 0x40;
    ASSERT_TRUE(Tarvolin::Test::WriteFile(path, archive));
    Push(0, path);
    FakeTarget target;
    target.kernelCopies = true;
    PassthroughConverter converter;
    const Result result = Run(converter, target, Paths({"in.bin"}), uint32_t(content.size()));
    EXPECT_EQ(result.GetSeverity(), Result::ERROR) << result.GetMessage();
    EXPECT_EQ(target.OutputCalls().back(), "Abort");
    for (const std::string& call : target.calls)
        EXPECT_NE(call.rfind("Copy ", 0), 0u) << call;
}

// A member of stored sectors, each with its checksum, with one byte changed
// on the disk: in the first piece (read on the installing thread) or in a
// piece read ahead on a worker, or the last sector. It is refused alike
// wherever the damage lies, with the same message, and the output goes.
TEST_F(ConverterTest, RawCopyOfADamagedSectorIsRefusedInEveryPiece)
{
    // Random bytes do not compress: every sector is stored as it is.
    const Bytes content = RepackTest::RandomBytes(4 * PassthroughConverter::k_readPiece + 777, 58);
    const std::string path = m_folder.Path("sectors.KVR");
    ASSERT_TRUE(RepackTest::WriteInputArchive(path, {{"in.bin", content}}, true, false));
    const std::vector<uint8_t> archive = Tarvolin::Test::ReadBytes(path);
    const auto start = std::search(archive.begin(), archive.end(), content.begin(), content.begin() + 64);
    ASSERT_NE(start, archive.end());
    ASSERT_TRUE(std::equal(content.begin(), content.end(), start)) << "the sectors are not stored as they are";
    const size_t at = size_t(start - archive.begin());
    // The pieces after the first are read on an IO worker, whose own error
    // code is whatever its last job left: leave a code on every worker, which
    // must never reach the message of this install's read.
    {
        Tarvolin::IOWorkerPool* pool = Tarvolin::IOChecksumUnit::GetWorkerPool();
        std::vector<Tarvolin::IOWorkerPool::Worker*> workers(64);
        const uint32_t lent = pool->AcquireWorkers(uint32_t(workers.size()), workers.data());
        ASSERT_GT(lent, 0u);
        for (uint32_t i = 0; i < lent; ++i) {
            ASSERT_TRUE(Tarvolin::IOWorkerPool::Worker::Post(
                workers[i], [](void*) { Tarvolin::ErrorState::SetCode(4242); }, nullptr));
        }
        for (uint32_t i = 0; i < lent; ++i)
            Tarvolin::IOWorkerPool::Worker::Wait(workers[i]);
        pool->ReleaseWorkers(lent, workers.data());
    }
    std::string firstMessage;
    for (const size_t offset : {size_t(1000), size_t(PassthroughConverter::k_firstReadPiece + 5),
                                size_t(3 * PassthroughConverter::k_readPiece + 1), content.size() - 1}) {
        SCOPED_TRACE(offset);
        std::vector<uint8_t> damaged = archive;
        damaged[at + offset] ^= 0x08;
        ASSERT_TRUE(Tarvolin::Test::WriteFile(path, damaged));
        ::InstallerState.EndPass();
        ASSERT_TRUE(::InstallerState.SetString(InstallerState::k_sourcePath, m_folder.Folder() + "/").IsOK());
        Push(0, path);
        FakeTarget target;
        PassthroughConverter converter;
        const Result result = Run(converter, target, Paths({"in.bin"}), uint32_t(content.size()));
        EXPECT_EQ(result.GetSeverity(), Result::ERROR) << result.GetMessage();
        if (firstMessage.empty())
            firstMessage = result.GetMessage();
        EXPECT_EQ(result.GetMessage(), firstMessage);
        EXPECT_EQ(result.GetMessage().find("4242"), std::string::npos) << result.GetMessage();
        ASSERT_FALSE(target.OutputCalls().empty());
        EXPECT_EQ(target.OutputCalls().back(), "Abort");
        // Nothing past the damaged sector was written.
        EXPECT_LE(target.written.size(), offset);
    }
}

TEST_F(ConverterTest, OutputsWithoutInputs)
{
    FakeTarget target;
    EmptyFileConverter empty;
    EXPECT_EQ(Run(empty, target, RepackPaths{}, 0), Result());
    EXPECT_EQ(target.calls, (std::vector<std::string>{"Open out  0 ", "Close"}));

    DeleteMarkerConverter marker;
    target.calls.clear();
    EXPECT_EQ(Run(marker, target, RepackPaths{}, 0),
              Result(Result::ERROR, "Current target is not an KVR archive. (RepackTarget::GetKVRArchive)"));
    EXPECT_TRUE(target.calls.empty());
}

TEST_F(ConverterTest, PatchesAndSounds)
{
    // Which patches need a source.
    struct Need {
        Bytes patch;
        bool needs;
    };
    const Need needs[] = {{Bytes(23, 0), true},
                          {RepackTest::MakeCarryingPatch(ToBytes("x"), 1), false},
                          {RepackTest::MakeCarryingPatch(ToBytes("x"), 16), false},
                          {RepackTest::MakeCarryingPatch(ToBytes("x"), 2), true},
                          {RepackTest::MakeCarryingPatch(ToBytes("x"), 4), true}};
    for (const Need& n : needs)
        EXPECT_EQ(PatchNeedsSource(n.patch.data(), uint32_t(n.patch.size())), n.needs) << int(n.patch[3]);
    EXPECT_TRUE(PatchNeedsSource(nullptr, 0));

    // A copy patch of a patch that needs a source writes nothing.
    const Bytes old = RepackTest::RandomBytes(20000, 1);
    Bytes mid = old;
    mid[100] ^= 1;
    Bytes fresh = mid;
    fresh.insert(fresh.end(), 500, 'z');
    Input("p1.ptc", RepackTest::MakeInstallerPatch(m_folder, "p1", old, mid, false));
    Input("p2.ptc", RepackTest::MakeInstallerPatch(m_folder, "p2", mid, fresh, true));
    Input("old.bin", old);
    {
        FakeTarget target;
        CopyPatchConverter copy;
        EXPECT_EQ(Run(copy, target, Paths({"p1.ptc"}), 1),
                  Result(Result::ERROR, "The source data for a patch file could not be located. (Patch: \"p1.ptc\". "
                                        "Output: \"out\".) (CopyPatchConverter::Repack)"));
        EXPECT_TRUE(target.calls.empty());
    }
    // The chain: patch 2 applied to patch 1's result.
    {
        FakeTarget target;
        PatchConverter chain;
        EXPECT_EQ(Run(chain, target, Paths({"old.bin", "p1.ptc", "p2.ptc"}), 1), Result());
        EXPECT_TRUE(target.written == fresh);
        EXPECT_EQ(target.OutputCalls(),
                  (std::vector<std::string>{"Open out old.bin " + std::to_string(fresh.size()) + " ", "Close"}));
    }
    // A carrying patch first: input 0 is not read (it does not exist).
    {
        Input("carry.ptc", RepackTest::MakeCarryingPatch(mid));
        FakeTarget target;
        PatchConverter chain;
        EXPECT_EQ(Run(chain, target, Paths({"missing.bin", "carry.ptc", "p2.ptc"}), 1), Result());
        EXPECT_TRUE(target.written == fresh);
    }
    // Data that is no Ogg stream: retried like a failed read, then nothing
    // is written.
    {
        Input("noise.ogg", RepackTest::RandomBytes(5000, 3));
        FakeTarget target;
        OggConverter ogg;
        const Result result = Run(ogg, target, Paths({"noise.ogg"}), 1);
        EXPECT_EQ(result.GetSeverity(), Result::ERROR) << result.GetMessage();
        EXPECT_EQ(RetryLines(), 1u);
        EXPECT_TRUE(target.calls.empty());
    }
}

// A sound whose image is out of proportion to its stream (one-byte packets
// of silence, some 2000 bytes of PCM per byte) is never held whole: it goes
// to a target that writes incrementally in pieces of 512 KiB, the image
// oggdec gives, through buffers that stay inline. An ordinary sound, and
// any sound for a target that takes one write, is written in one piece.
TEST_F(ConverterTest, AnOggImageOutOfProportionToItsStreamIsWrittenInPieces)
{
    ASSERT_TRUE(Tarvolin::Test::HaveProgram("oggenc") && Tarvolin::Test::HaveProgram("oggdec"));
    const std::string wav = m_folder.Path("tone.wav"), tone = m_folder.Path("tone.ogg");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(wav, RepackTest::MakeWav(44100, 2, 44100)));
    ASSERT_EQ(Tarvolin::Test::RunToExit({"oggenc", "-Q", "-o", tone, wav}), 0);
    const Bytes ordinary = Tarvolin::Test::ReadBytes(tone);
    const Bytes silent = OggTest::SilentPackets(ordinary, 20);
    Input("silent.ogg", silent);
    ASSERT_EQ(Tarvolin::Test::RunToExit({"oggdec", "-Q", "-o", m_folder.Path("silent.wav"), m_folder.Path("silent.ogg")}),
              0);
    const Bytes image = Tarvolin::Test::ReadBytes(m_folder.Path("silent.wav"));
    ASSERT_GT(image.size(), silent.size() * OggConverter::k_heldPCMPerStreamByte);
    ASSERT_EQ(Tarvolin::Test::RunToExit({"oggdec", "-Q", "-o", m_folder.Path("tone-dec.wav"), tone}), 0);
    const Bytes toneImage = Tarvolin::Test::ReadBytes(m_folder.Path("tone-dec.wav"));

    {
        FakeTarget target;
        OggConverter ogg;
        EXPECT_EQ(Run(ogg, target, Paths({"silent.ogg"}), 1), Result());
        EXPECT_TRUE(target.written == image) << target.written.size() << " bytes, not " << image.size();
        EXPECT_EQ(target.OutputCalls(),
                  (std::vector<std::string>{"Open out silent.ogg " + std::to_string(image.size()) + " ", "Close"}));
        ASSERT_GT(target.writes.size(), 1u);
        for (size_t i = 0; i + 1 < target.writes.size(); ++i)
            EXPECT_EQ(target.writes[i], PassthroughConverter::k_piece) << i;
        EXPECT_TRUE(ConverterBuffers::Output().IsInline());
        EXPECT_TRUE(ConverterBuffers::Load().IsInline());
    }
    // A failing write aborts the output.
    {
        FakeTarget target;
        target.failWriteAt = 2;
        OggConverter ogg;
        EXPECT_EQ(Run(ogg, target, Paths({"silent.ogg"}), 1), Result(Result::ERROR, "write refused"));
        EXPECT_EQ(target.writes.size(), 3u);
        EXPECT_EQ(target.OutputCalls().back(), "Abort");
    }
    // One write: the ordinary sound, and the silence for a target that
    // takes no more.
    Input("tone.ogg", ordinary);
    for (const bool incremental : {true, false}) {
        for (const char* name : {"tone.ogg", "silent.ogg"}) {
            if (incremental && std::string(name) == "silent.ogg")
                continue;
            SCOPED_TRACE(name);
            FakeTarget target(incremental);
            OggConverter ogg;
            EXPECT_EQ(Run(ogg, target, Paths({name}), 1), Result());
            EXPECT_EQ(target.writes.size(), 1u);
            EXPECT_TRUE(target.written == (std::string(name) == "tone.ogg" ? toneImage : image));
        }
    }
}

} // namespace
