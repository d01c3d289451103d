// The streaming layer of the file stack (FileStack_Streaming): pushed on
// top of the stack when streaming starts (StreamingStartup.h), so that
// every file operation of the process passes through it. A path the
// streaming manifest lists is served from its ".part" storage
// (PartStorage.h), missing 16384-byte blocks fetched over the network by
// the background threads (StreamBlocks.h, BackgroundDownload.h); a listed
// file that already lies complete on disk, and every path the manifest does
// not list, goes unchanged to the layer below.
//
// Ten operations are the layer's own:
//   Open         one shared handle per streamed file for all its openers
//                (an open count on the StreamedFile, one handle reference
//                per opener); the ".part" opened with the write lock, up to
//                25 instance numbers tried; flag-4 files get a handle
//                without storage that cannot be read or written
//   ReadAt       block-wise, with on-demand download; flags 0 or odd:
//                blocking; nonzero even: non-blocking, missing ranges zero
//                filled, or with bit 0x2 the read fails at the first one
//   WriteAt      with flag 0x80: whole downloaded blocks into storage
//   Close        flush; the last close finishes the file
//   Flush        cancels the handle's queued prefetches, writes its pending
//                blocks, flushes below
//   GetFileInfo  the manifest size in place of the disk size
//   Exists       a listed path is a file, or a folder when its size is 0
//   Enumerate    the real listing merged with the manifest's files
//   Read         refused for streamed handles
//   Shutdown     the full stop (StopStreamingCompletely), then passed on
// Every other operation passes on, except that a streamed handle refuses
// Write and SetEndOfFile (they would land in the ".part" and corrupt it).
//
// Soundness rules of this layer (beyond the plain operation table):
//   - the ".part" is always opened read-write and must-exist (created first
//     when missing); the caller's truncate, exclusive and delete-on-open
//     bits belong to the streamed file, never to its storage;
//   - closing one opener, or a flush, cancels only the queued requests no
//     blocking reader waits for: another opener's read never fails for it;
//     the last close cancels the rest;
//   - a 0x80 write must cover whole blocks (block-aligned start; whole
//     blocks, or up to the file's end); anything else is refused;
//   - a WriteAt without 0x80 on a streamed handle is refused;
//   - reads of 2^31 bytes and more are planned in 64 bits;
//   - a non-blocking read never waits for a block in flight;
//   - stored blocks that also follow one another in the ".part" are read
//     with one read of the layer below;
//   - a new ".part" gets its folder made first (a manifest need not list
//     every folder as a size-0 entry);
//   - Enumerate adds a listed file that is not on disk under the
//     manifest's spelling and merges ignoring case, one entry per file.
#pragma once

#include <cstdint>

#include "System/File/FileStack.h"
#include "System/File/Filestack_Streaming/ManifestItem.h"
#include "System/File/Filestack_Streaming/PartStorage.h"
#include "System/Memory.h"

// The ReadAt flags word of the streaming layer.
constexpr uint32_t kStreamingReadFailAtMissing = 0x2;  // non-blocking: fail at the first missing range
// The WriteAt flags word: the data are whole downloaded blocks for storage.
constexpr uint32_t kStreamingWriteToStorage = 0x80;

// How many ".part" names one open tries before it gives up.
constexpr int32_t kPartFileOpenAttempts = 25;

// The context of one open: the file key, the manifest item found for it and
// the streamed file of the registry (null until the storage has one).
struct StreamedFileKey {
    Tarvolin::StdString key;
    Tarvolin::File::Manifests::FileItem* item = nullptr;
    StreamedFile* file = nullptr;
};

// Looks a path up: its key (ManifestNameKey) and the manifest item. False
// when the path is not listed, and while streaming does not run (stopped,
// or a start still reading its manifest).
bool FindStreamedFileKey(const char* path, StreamedFileKey* out);

// The path a listed file's ".part" is named after: the manifest's own
// spelling of the file (FileItem::localPath), or the given path when the
// item has none.
Tarvolin::StdString StreamedFilePartBase(const Tarvolin::File::Manifests::FileItem* item, const char* path);

class FileStack_Streaming {
public:
    // The layer's static table (its identity); PushFileStack copies it.
    static const Tarvolin::File::FileStackLayer& Table();

    static bool StreamingOpen(Tarvolin::File::FileStackLayer* layer, Tarvolin::File::FileStackRequest* request);
    static bool StreamingReadAt(Tarvolin::File::FileStackLayer* layer, Tarvolin::File::FileStackRequest* request);
    static bool StreamingWriteAt(Tarvolin::File::FileStackLayer* layer, Tarvolin::File::FileStackRequest* request);
    static bool StreamingClose(Tarvolin::File::FileStackLayer* layer, Tarvolin::File::FileStackRequest* request);
    static bool StreamingFlush(Tarvolin::File::FileStackLayer* layer, Tarvolin::File::FileStackRequest* request);
    static bool StreamingGetFileInfo(Tarvolin::File::FileStackLayer* layer,
                                     Tarvolin::File::FileStackRequest* request);
    static bool StreamingExists(Tarvolin::File::FileStackLayer* layer, Tarvolin::File::FileStackRequest* request);
    static bool StreamingEnumerate(Tarvolin::File::FileStackLayer* layer, Tarvolin::File::FileStackRequest* request);
    static bool StreamingReadSequential(Tarvolin::File::FileStackLayer* layer,
                                        Tarvolin::File::FileStackRequest* request);
    static bool StreamingShutdown(Tarvolin::File::FileStackLayer* layer, Tarvolin::File::FileStackRequest* request);
    static bool StreamingPassThrough(Tarvolin::File::FileStackLayer* layer,
                                     Tarvolin::File::FileStackRequest* request);
    // Write and SetEndOfFile: refused for streamed handles, else passed on.
    static bool StreamingRefuseOnStreamed(Tarvolin::File::FileStackLayer* layer,
                                          Tarvolin::File::FileStackRequest* request);
};

// Enumerate's step 3: the names of the manifest's files (size above 0)
// whose folder is `folder` (made absolute, compared ignoring case), in the
// manifest's spelling of the name; appended to `names`.
void ListStreamedFilesInFolder(const char* folder, Tarvolin::StdVector<Tarvolin::StdString>& names);
