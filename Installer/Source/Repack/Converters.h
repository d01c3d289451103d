// Converters: the transformation a "repack" element applies between its
// inputs and its one output, chosen by the element's "type":
//
//   keyword        class                   disk  duration  inputs (0 and 1)
//   "raw"          PassthroughConverter    1.0   1.0       1
//   "emptyfile"    EmptyFileConverter      1.0   1.0       0
//   "kvrcopy"      KivraCopyConverter      1.0   0.2       1
//   "deletemarker" DeleteMarkerConverter   1.0   1.0       0
//   "ogg"          OggConverter            1.9   18.0      1
//   "patch"        PatchConverter          1.0   1.5       2 (more than 1)
//   "copypatch"    CopyPatchConverter      1.0   1.0       1
//
// A converter reads its inputs through the shared input operations of the
// base class (ConverterInput.h: the archive search of the input's channel,
// the disk step, the streaming waits, the media-error retry) and writes
// through the current repack target (RepackTargets/RepackTarget.h). The raw
// copy streams its input in pieces, and so does the Ogg converter its
// largest images; the others build the whole output in one of the three
// shared buffers and hand it over with WriteOutput.
//
// What every converter guarantees its caller: an output that is not
// finished (an input or target failure, a cancel) is aborted at the target
// or left unopened, never closed as if complete, except where the raw copy
// closes it after a failed write or a cancel: the result is then ERROR or
// CANCEL and the caller drops the output (RepackTarget::DiscardOutput).
// Inputs of 4 GiB or more are refused with an ERROR.
//
// Converters hold no state; they run on the install thread, one call at a
// time (the shared buffers are not reentrant); the factor and input-count
// questions come from the main thread's validating and calculating passes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/ScriptLanguage/Result.h"
#include "Installer/Source/Engine/StackBuffer.h"

class InstallerFile;
class RepackTarget;

namespace Tarvolin {
class IOUnit;
}
namespace OutputWriters {
class Output;
}

// The inputs of one repack: path (back-slash form, empty = no such input),
// archive channel and expected MD5 digest (all zero = none) of inputs 0-7.
constexpr uint32_t k_repackInputCount = 8;
using RepackPaths = std::array<std::string, k_repackInputCount>;
using RepackChannels = std::array<uint32_t, k_repackInputCount>;
using RepackDigests = std::array<MD5Digest, k_repackInputCount>;

// The output size of a repack whose "size" is not known.
constexpr uint32_t k_unknownRepackSize = 0xFFFFFFFF;

using ConverterBuffer = StackBuffer<4194304>;

// The three process-wide buffers (made empty at program start, never
// destroyed before exit): the load buffer, the output buffer and the spare
// buffer. Their contents mean something only during the call that filled
// them.
namespace ConverterBuffers {
ConverterBuffer& Load();
ConverterBuffer& Output();
ConverterBuffer& Spare();
} // namespace ConverterBuffers

// True when a digest is all zero (none given).
bool IsEmptyDigest(const MD5Digest& md5);

class Converter {
public:
    Converter() = default;
    virtual ~Converter() = default;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Makes the output `to` of the target from the inputs; size is the
    // script's size of the output (k_unknownRepackSize: none), estimate
    // whether that size is only an estimate.
    virtual Result Repack(RepackTarget* target, const RepackPaths& path, const RepackChannels& channel,
                          const RepackDigests& md5, const std::string& to, const std::string& options,
                          uint32_t size, bool estimate) = 0;
    // Multipliers of the repack's size into disk bytes and duration weight.
    virtual float GetDiskSpaceFactor() { return 1.0f; }
    virtual float GetDurationFactor() { return 1.0f; }
    // Whether the converter takes n inputs (counted among inputs 0 and 1).
    virtual bool AcceptsInputCount(uint32_t n) { return n == 1; }

    // --- shared input operations (ConverterInput.cpp) -------------------------------

    // Opens an input for reading into the caller's kvrFile (from an archive
    // of the list) or diskFile (from disk; a null diskFile allows no disk
    // step). unit receives the unit to read (the caller's objects keep it),
    // resolvedPath the name opened, storedCRC the CRC-32 the archive records
    // for the file (0 for a disk file); each may be null. Severity at most
    // WARNING: opened.
    static Result OpenInput(const std::string& path, const MD5Digest& md5, const ArchiveList& list,
                            KVRFile& kvrFile, InstallerFile* diskFile, Tarvolin::IOUnit** unit,
                            std::string* resolvedPath, uint32_t* storedCRC);
    // Opens the input and reads it whole into buffer.
    static Result Load(const std::string& path, const MD5Digest& md5, const ArchiveList& list,
                       ConverterBuffer* buffer, uint32_t* storedCRC);
    // The ERROR of a failed read of whatever of the two is open.
    static Result ReportMediaError(KVRFile& kvrFile, const InstallerFile* diskFile);
    // The preloading pass's work for one input: the streaming prefetch of
    // its stored bytes, or the whole-file fetch of a streamed disk file.
    static Result Preload(const std::string& path, const MD5Digest& md5, const ArchiveList& list);

    // --- output ------------------------------------------------------------------------

    // Writes an output built in memory: Open (ERROR or CANCEL returned as
    // it is), one Write unless the buffer is empty, then Close, or Abort
    // once the result reached WARNING.
    static Result WriteOutput(RepackTarget* target, const ConverterBuffer& buffer, const std::string& to,
                              const std::string& sourceName, const std::string& options);
};

// Whether a patch needs its source: true when it is shorter than its
// 24-byte header or its flags byte is neither 1 (copy) nor 16 (Ogg).
bool PatchNeedsSource(const uint8_t* data, uint32_t length);

// The raw copy. Into a target that writes incrementally, an input goes in
// writes of k_piece bytes at most: a quarter of the calls that 64 KiB writes
// make for the same bytes, and no slower through the page cache in the
// measurements made here (writes of 4 MiB are). It is read in pieces, the
// first one of k_firstReadPiece on the calling thread, each next one half
// as large again (NextReadPiece) up to k_readPiece, on an IO worker while
// the one before it is written, so that the per-sector checks and the
// expansion of compressed sectors (in parallel, over the piece's sectors)
// overlap the writes from the first 64 KiB of every input above twice that
// size on. An input that
// carries no check of its own (a plain member without a CRC-32, a file on
// disk) is copied by the kernel into a target that can take it (the file
// target), k_kernelPiece bytes at a time, without passing through this
// process. A target that cannot write incrementally gets the whole input in
// one write. Into a target that hands its outputs to the output writers
// (RepackTarget::DeferOutput), the same pieces are read on the calling
// thread into buffers of the writers' pool and written by the output's
// writer, while the calling thread goes on to the next output.
class PassthroughConverter : public Converter {
public:
    static constexpr uint32_t k_piece = 0x40000;
    static constexpr uint32_t k_readPiece = 0x100000;
    static constexpr uint32_t k_firstReadPiece = 0x10000;
    static constexpr uint32_t k_kernelPiece = 0x100000;
    // The read piece after one of `piece` bytes (before the cap at
    // k_readPiece): half as large again, rounded up to 4096 bytes.
    static uint32_t NextReadPiece(uint32_t piece);

    Result Repack(RepackTarget* target, const RepackPaths& path, const RepackChannels& channel,
                  const RepackDigests& md5, const std::string& to, const std::string& options, uint32_t size,
                  bool estimate) override;

private:
    // One attempt's copy of the opened input into the opened output: a
    // cancel or a write failure is merged into result, a failed read into
    // failedRead (the output is then aborted and the input read again).
    static void CopyPieces(RepackTarget* target, Tarvolin::IOUnit* unit, KVRFile& kvrFile, InstallerFile& diskFile,
                           uint64_t fileSize, Result* result, Result* failedRead);
    // The rest of that copy from offset on, handed to the output writers.
    static void CopyToWriter(OutputWriters::Output& output, Tarvolin::IOUnit* unit, KVRFile& kvrFile,
                             InstallerFile& diskFile, uint64_t offset, uint64_t fileSize, Result* result,
                             Result* failedRead);
};

class EmptyFileConverter : public Converter {
public:
    Result Repack(RepackTarget* target, const RepackPaths& path, const RepackChannels& channel,
                  const RepackDigests& md5, const std::string& to, const std::string& options, uint32_t size,
                  bool estimate) override;
    bool AcceptsInputCount(uint32_t n) override { return n == 0; }
};

class KivraCopyConverter : public Converter {
public:
    Result Repack(RepackTarget* target, const RepackPaths& path, const RepackChannels& channel,
                  const RepackDigests& md5, const std::string& to, const std::string& options, uint32_t size,
                  bool estimate) override;
    float GetDurationFactor() override { return 0.2f; }
};

class DeleteMarkerConverter : public Converter {
public:
    Result Repack(RepackTarget* target, const RepackPaths& path, const RepackChannels& channel,
                  const RepackDigests& md5, const std::string& to, const std::string& options, uint32_t size,
                  bool estimate) override;
    bool AcceptsInputCount(uint32_t n) override { return n == 0; }
};

// The WAV image of an Ogg Vorbis stream. An image of up to
// k_heldPCMPerStreamByte bytes of PCM per byte of the stream is built in
// the output buffer and written in one piece; a larger one (a stream of
// long silences decodes to some thousand times its size), when the target
// writes incrementally, is decoded once more and written in pieces of
// PassthroughConverter::k_piece bytes, so the memory a sound takes stays in
// proportion to its stream.
class OggConverter : public Converter {
public:
    static constexpr uint32_t k_heldPCMPerStreamByte = 64;

    Result Repack(RepackTarget* target, const RepackPaths& path, const RepackChannels& channel,
                  const RepackDigests& md5, const std::string& to, const std::string& options, uint32_t size,
                  bool estimate) override;
    float GetDiskSpaceFactor() override { return 1.9f; }
    float GetDurationFactor() override { return 18.0f; }
};

// Input 0 is the source; inputs 1 to 7 are patches applied in index order,
// each to the output of the one before.
class PatchConverter : public Converter {
public:
    Result Repack(RepackTarget* target, const RepackPaths& path, const RepackChannels& channel,
                  const RepackDigests& md5, const std::string& to, const std::string& options, uint32_t size,
                  bool estimate) override;
    float GetDurationFactor() override { return 1.5f; }
    bool AcceptsInputCount(uint32_t n) override { return n > 1; }
};

// A patch that carries its target (flags 1 or 16); it needs no source.
class CopyPatchConverter : public Converter {
public:
    Result Repack(RepackTarget* target, const RepackPaths& path, const RepackChannels& channel,
                  const RepackDigests& md5, const std::string& to, const std::string& options, uint32_t size,
                  bool estimate) override;
};
