// Shared helpers of the manifest readers: failure texts in the error state
// and the limits every reader applies.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tarvolin::File::Manifests {

// Error category of manifest failures.
constexpr uint32_t kManifestErrorCategory = 20;

// The largest manifest held whole, from disk or downloaded.
constexpr size_t kMaximumManifestBytes = size_t(64) << 20;

// How deep manifests may name further manifests.
constexpr int kMaximumManifestDepth = 16;

// How many manifests one reading (a manifest with every manifest it names)
// may read in all: top manifests can each name several others, so depth
// alone would let a few lines name a tree of thousands of millions.
constexpr int kMaximumManifestsRead = 1024;

// The largest ".part" block table a file's size may need: 20 bytes per
// 16384-byte block, at most 64 MiB (files of a little over 51 GiB).
constexpr int64_t kStreamingBlockSize = 16384;
constexpr int64_t kPartBlockEntryBytes = 20;
constexpr int64_t kMaximumPartTableBytes = int64_t(64) << 20;

// Whether a manifest's file size can be served: not negative and its block
// table within the limit.
bool IsServableFileSize(int64_t size);

// Formats into 1024 bytes (cut there) and records the text under the code
// with the manifest category.
void RecordManifestText(uint32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A parser of one kind of manifest over a writable, NUL-terminated text.
using ManifestParser = bool (*)(char* text, size_t length);

// Reads a manifest file (relative paths against the streaming folder)
// within the nesting limits and parses it; loadFailed is recorded when it
// cannot be loaded, parseFailed (when not null) when it does not parse.
bool ReadManifestFile(const char* path, ManifestParser parse, const char* reader, const char* loadFailed,
                      const char* parseFailed);
// Downloads a manifest (five attempts) within the nesting limits and parses
// the body. After the last failed attempt: with a result code, "<reader> -
// DownloadURL failed - <URL>" and then secondText (when not null) under
// that code; without one, noErrorText under 0.
bool ReadManifestURL(const char* url, ManifestParser parse, const char* reader, const char* noErrorText,
                     const char* secondText);
// Parses a copy of length bytes of text (up to a NUL before them).
bool ReadManifestBuffer(const char* text, size_t length, ManifestParser parse);

} // namespace Tarvolin::File::Manifests
