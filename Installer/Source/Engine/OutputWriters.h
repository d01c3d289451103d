// OutputWriters: a few threads that write the outputs of consecutive repacks
// into files at the same time. A single thread cannot write a product as
// fast as the disk's page cache takes it (ext4 writes one file at a time
// under the file's lock, and the copy into the pages is the larger part of
// an install's time); several outputs written at once can.
//
// The install thread reads and checks an input piece by piece into buffers
// of a bounded pool (Take waits while every buffer is in use, so that the
// memory an install takes stays bounded when the disk falls behind), and
// hands each checked piece to the output's writer (Hand). Every output stays
// on one writer, which writes its pieces in order and then closes it (the
// target's Close runs after the output's last write), so one file is never
// written by two threads at once. Outputs of one working path are never in
// flight twice: WaitForPath lets a second output of a path begin only once
// the first one is done.
//
// An output's result (the first failed write, or the close's) is what Wait
// answers once its writer is done with it. A failed write of an output
// whose failure ends the install (StopsRun) stops the run: Take answers null
// from then on, so that no reading side hands over more, until that
// output's handle is gone (after its result was handled).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Installer/Source/ScriptLanguage/Result.h"

namespace OutputWriters {

// Writer threads and buffers of the pool.
constexpr uint32_t k_writers = 3;
constexpr uint32_t k_buffers = 12;
// The bytes of one buffer: the largest piece a reading side hands over.
constexpr uint32_t k_bufferSize = 0x100000;

// The target's side of one output, called on its writer only.
class Sink {
public:
    virtual ~Sink() = default;
    // Appends size bytes to the output.
    virtual Result Write(const void* data, uint32_t size) = 0;
    // Finishes the output, after its last write (also after a failed one).
    virtual Result Close() = 0;
    // Drops the output.
    virtual Result Abort() = 0;
};

// One buffer of the pool: k_bufferSize bytes at data.
struct Buffer {
    uint8_t* data = nullptr;
};

class Output {
public:
    // The output named path (its working path), written through sink.
    // stopsRun: a failed write of it stops the run (see above).
    Output(const std::string& path, std::unique_ptr<Sink> sink, bool stopsRun);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // A free buffer of the pool (waits while none is free); null when the
    // run stopped.
    Buffer* Take();
    // Gives back a buffer that is not handed over.
    void Give(Buffer* buffer);
    // Appends the first size bytes of the buffer to the output, in writes
    // of at most piece bytes each; the buffer goes back to the pool after
    // them. Not after Close or Abort.
    void Hand(Buffer* buffer, uint32_t size, uint32_t piece);
    // The output's close runs on its writer after its last write; answers
    // at once.
    void Close();
    // Drops the output after the writes handed over so far, and waits for
    // that: answers the abort's result.
    Result Abort();
    // Waits until the output is done (closed or aborted); answers its
    // result: every write's result merged in order (writing ends at the
    // first failure), then the close's.
    Result Wait();
    // Whether a write of this output failed (its writer skips the rest).
    bool HasFailed() const;
    // The bytes handed over so far.
    uint64_t GetHanded() const { return m_handed; }

    struct State;

private:
    std::shared_ptr<State> m_state;
    uint64_t m_handed = 0;
};

// Waits until no output of the path is in flight.
void WaitForPath(const std::string& path);

// Whether the run is stopped (a failed write of an output that stops it,
// whose handle is still there).
bool IsStopped();

} // namespace OutputWriters
