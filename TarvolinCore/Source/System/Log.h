#pragma once

// The core's log: text lines written to numbered channels, each channel with
// its own file settings. Files are opened on demand in one of 16 slots, so at
// most 16 log files are open at once; a sweep thread closes files that have
// been open or idle too long. There are no severity levels and no failure
// reports: a write that cannot be done is dropped. Channel 0's folder, and so
// every relative log name's, is the user's state folder
// (File::GetStateFolderPath: ~/.local/state/Tarvolin/ unless $XDG_STATE_HOME
// says otherwise) until a caller sets another.
//
// Channels used by the system:
//   0  the default channel, whose settings every other channel falls back to;
//      the downloader writes "Logs/Downloader.log" on it
//   1  the downloader's test-mode log "Logs/downloader-testmode.log"
//   3  profiling and streaming error logs (starts switched off)
//   4  the self-update's log

#include <cstddef>
#include <cstdint>
#include <cstdarg>

namespace Tarvolin::Log {

// The channels of the system's log users.
enum ChannelNumber : std::int32_t {
    kChannelDefault = 0,             // falls back for every channel; the downloader's log
    kChannelDownloaderTestMode = 1,
    kChannelProfiling = 3,           // profiling and streaming error logs; starts switched off
    kChannelSelfUpdate = 4,
};

// A header function returns a newly allocated text (from
// Tarvolin::Memory::Allocate or Tarvolin::String::Duplicate); the log writes it
// and frees it with Tarvolin::Memory::Free. It runs with the log's lock held.
using HeaderFunction = char* (*)(std::int32_t channel);

enum Option : std::int32_t {
    kOptionOpenMode = 0,        // const char*: fopen mode; kept, not copied
    kOptionStartHeader = 1,     // HeaderFunction: first open of a slot in this run
    kOptionNewFileHeader = 2,   // HeaderFunction: a later open that made a new file
    kOptionSwitchedOff = 3,     // flag; channel 0's flag silences every channel
    kOptionNoTimePrefix = 4,    // flag; channel 0's flag removes the time everywhere
    kOptionLongestOpenTime = 5, // milliseconds; 0 falls back to channel 0
    kOptionLongestIdleTime = 6, // milliseconds; 0 falls back to channel 0
    kOptionFolder = 7,          // const char*: copied with '\' turned into '/'; null clears
};

// The value of SetOption: an integer, a flag, a text or a header function.
struct OptionValue {
    std::uintptr_t bits;
    OptionValue(int value) : bits(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(value))) {}
    OptionValue(unsigned value) : bits(value) {}
    OptionValue(bool value) : bits(value ? 1 : 0) {}
    OptionValue(std::nullptr_t) : bits(0) {}
    OptionValue(const char* text) : bits(reinterpret_cast<std::uintptr_t>(text)) {}
    OptionValue(HeaderFunction function) : bits(reinterpret_cast<std::uintptr_t>(function)) {}
};

// Appends the formatted text (no line end is added) to the channel's file,
// after the "%02d:%02d:%02d.%04d " UTC time prefix unless the channel or
// channel 0 has its no-time-prefix flag. Nothing is written when the channel
// or channel 0 is switched off, or after shutdown.
void Write(std::int32_t channel, const char* fileName, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void VWrite(std::int32_t channel, const char* fileName, const char* format, std::va_list arguments)
    __attribute__((format(printf, 3, 0)));

// Sets one field of a channel (see Option); other option numbers are ignored.
void SetOption(std::int32_t channel, std::int32_t option, OptionValue value);

// Closes every open log file of every channel; the next write opens its file
// again in the channel's mode.
void Flush(std::int32_t channel);

// The path at which a channel's file lives: the channel's folder (or channel
// 0's), the name's folder part and the name with its %T, %Y and %% macros
// expanded. Creates the folder, parents included, when createFolder is set.
// Always true.
bool MakeFilePath(std::int32_t channel, const char* fileName, char* out, std::uint32_t size,
                  bool createFolder);

// The shutdown of the "Tarvolin::Log" module: stops the sweep thread, closes
// every file and frees the channel table. Every later call does nothing.
void Shutdown();

namespace Internal {

// Inspection and control for tests and diagnostics.
bool IsFileOpen(const char* fileName);   // the slot of that name holds an open file
std::uint32_t CountOpenFiles();          // open files over all slots
void Sweep(bool forced);                 // one sweep now (forced closes every file)
bool IsSweepThreadRunning();
std::int32_t GetChannelCount();         // entries in the channel table
std::int64_t GetStartTime();            // the log's start (a Tarvolin::Time::Timestamp)

} // namespace Internal

} // namespace Tarvolin::Log
