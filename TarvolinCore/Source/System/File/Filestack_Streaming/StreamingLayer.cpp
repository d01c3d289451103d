#include "System/File/Filestack_Streaming/StreamingLayer.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "System/ErrorState.h"
#include "System/File/Filestack_Streaming/ManifestSet.h"
#include "System/File/Filestack_Streaming/StreamBlocks.h"
#include "System/File/Filestack_Streaming/StreamingStartup.h"
#include "System/File/Path.h"
#include "System/File/Streaming.h"
#include "System/Log.h"
#include "System/String.h"

using namespace Tarvolin;
using Tarvolin::File::FileHandle;
using Tarvolin::File::FileInfo;
using Tarvolin::File::FileStackLayer;
using Tarvolin::File::FileStackRequest;
namespace Manifests = Tarvolin::File::Manifests;

namespace {

constexpr const char* kLocalReadLog = "Logs/Profiling_File_Local.log";
// A blocking read plans again when a block it relied on went missing after
// its fetch (a transfer another request made for it failed); this often.
constexpr int kMostReplans = 4;

// The lock switch is one value for the whole process: opens of two files
// on two threads would otherwise restore each other's setting.
std::mutex g_lockSwitchLock;

void RecordText(const char* text)
{
    ErrorState::AddText(0, text, ErrorState::k_categoryStreamingStorage);
}

void RecordTextWithName(const char* format, const char* name)
{
    char text[Tarvolin::File::kFolderPathSize + 128];
    String::Format(text, sizeof text, format, name != nullptr ? name : "");
    RecordText(text);
}

StdString LowerCased(const char* text)
{
    StdString lower(text != nullptr ? text : "");
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return lower;
}

// The streaming data and file of a request's handle (either may be null).
StreamingHandleData* HandleData(FileStackRequest* request)
{
    return GetStreamingHandleData(request->handle);
}

bool ExistsOnLayer(FileStackLayer* layer, const char* path)
{
    FileStackRequest request;
    request.op = File::FileStackOp::Exists;
    request.path = path;
    request.info = &request.infoBuffer;
    return File::CallLayer(layer, &request) && request.info != nullptr && request.info->kind == File::file;
}

// The ".part" name of a base path with the current instance number; false
// when it does not fit (a cut name could name another file).
bool CurrentPartName(const StdString& base, char* part, uint32_t capacity)
{
    MakePartFileName(part, capacity, base.c_str(), "part");
    const size_t length = String::Length(part);
    return length >= base.size() + 5 && std::memcmp(part, base.data(), base.size()) == 0 &&
           std::strcmp(part + length - 5, ".part") == 0;
}

// The folder a new ".part" goes into, with its missing parents: a manifest
// need not list every folder of its files as a size-0 entry.
void MakeFolderOf(FileStackLayer* below, const char* part)
{
    char folder[Tarvolin::File::kFolderPathSize];
    File::SplitPath(part, folder, sizeof folder, nullptr, 0);
    if (folder[0] == '\0')
        return;
    FileStackRequest request;
    request.op = File::FileStackOp::CreateDirectoryEx;
    request.path = folder;
    request.recursive = 1;
    File::CallLayer(below, &request);
}

// One attempt at the ".part" of the current instance: created when missing,
// then opened into the record, both with the write lock switched on.
bool OpenPartAttempt(FileStackLayer* below, FileHandle handle, const StdString& base, const char* part,
                     File::OpenMode mode)
{
    const bool exists = ExistsOnLayer(below, part);
    if (!exists)
        MakeFolderOf(below, part);
    std::lock_guard<std::mutex> hold(g_lockSwitchLock);
    const bool previous = File::s_writeLockEnabled.exchange(true);
    bool opened = exists || CreatePartFile(below, base.c_str());
    if (opened)
        opened = OpenPartFileOnLayer(handle, part, mode);
    File::s_writeLockEnabled.store(previous);
    return opened;
}

// Copies the entries from `first` on whose blocks lie Stored and back to
// back in the ".part" with one read of the layer below, holding the storage
// lock as a block-wise read does; the number of entries copied, 0 when
// fewer than two qualify (they are then read block by block).
size_t ReadStoredRun(FileStackLayer* below, FileHandle handle, StreamedFile* file, const BlockRequestList& plan,
                     size_t first, uint8_t* destination)
{
    Mutex::ScopedLock hold(GetStreamingStorageLock());
    const uint64_t firstIndex = plan[first].offset / kStreamingBlockSize;
    if (firstIndex >= file->blocks.size())
        return 0;
    const uint64_t firstPosition = file->blocks[firstIndex].storagePosition;
    size_t count = 0;
    uint64_t bytes = 0;
    for (size_t i = first; i < plan.size() && bytes < kLargestDemandRequest; ++i) {
        const BlockRequest& entry = plan[i];
        const uint64_t index = firstIndex + (i - first);
        if (entry.kind == kRequestLeading || index >= file->blocks.size() ||
            entry.offset / kStreamingBlockSize != index)
            break;
        const StreamBlock& block = file->blocks[index];
        if (block.state != kBlockStored || block.storagePosition == 0 ||
            block.storagePosition != firstPosition + (index - firstIndex) * kStreamingBlockSize)
            break;
        bytes += entry.length;
        ++count;
    }
    if (count < 2)
        return 0;
    uint32_t read = uint32_t(bytes);
    const uint64_t at = firstPosition + plan[first].offset % kStreamingBlockSize;
    if (!File::ReadAtOnLayer(below, handle, destination, at, &read) || read != bytes)
        return 0;
    return count;
}

// ---- Enumerate -----------------------------------------------------------------

struct Listing {
    std::map<StdString, bool> entries;  // name -> is a folder, names ordered as bytes
    std::set<StdString> lowerNames;     // every name of entries, lower-cased
};

bool CollectEntry(const File::EnumerationEntry* entry)
{
    Listing* listing = static_cast<Listing*>(entry->userData);
    if (entry->name == nullptr)
        return true;
    listing->entries.emplace(StdString(entry->name), entry->isFolder);
    listing->lowerNames.insert(LowerCased(entry->name));
    return true;
}

} // namespace

// ---- keys ----------------------------------------------------------------------------

bool FindStreamedFileKey(const char* path, StreamedFileKey* out)
{
    // Only a running layer serves the manifest. While a start is still
    // reading it the layer (on the stack since an earlier start) passes on,
    // as before its first start: the folders of size-0 entries are made on
    // disk then, which an answer of "folder" from here would prevent.
    if (path == nullptr || out == nullptr || !IsStreamingInitialized() || !HasManifestNameKeyCache())
        return false;
    StdString key = ManifestNameKey(path);
    if (key.empty())
        return false;
    Manifests::FileItem* item = GetStreamedFileItem(key.c_str());
    if (item == nullptr)
        return false;
    out->key = std::move(key);
    out->item = item;
    out->file = nullptr;
    return true;
}

StdString StreamedFilePartBase(const Manifests::FileItem* item, const char* path)
{
    if (item != nullptr && !item->localPath.empty())
        return item->localPath;
    return StdString(path != nullptr ? path : "");
}

// ---- Open ----------------------------------------------------------------------------

bool FileStack_Streaming::StreamingOpen(FileStackLayer* layer, FileStackRequest* request)
{
    FileStackLayer* below = layer != nullptr ? layer->next : nullptr;
    StreamedFileKey context;
    if (below == nullptr || !FindStreamedFileKey(request->path, &context) || context.item->size <= 0)
        return File::PassToNextLayer(layer, request);
    const Manifests::FileItem* item = context.item;
    const uint64_t size = uint64_t(item->size);
    const char* key = context.key.c_str();

    // A complete copy on disk is the file itself.
    FileInfo onDisk{};
    if (File::GetFileInfoOnLayer(below, request->path, &onDisk) && onDisk.kind == File::file && onDisk.size == size)
        return File::PassToNextLayer(layer, request);

    if ((uint32_t(item->flags) & kStreamedFileNoStorage) != 0) {
        request->handle = CreateStreamingHandleRecord(request->path, below, key, nullptr, size);
        return true;
    }

    StreamedFile* file = GetStreamedFile(below, key, request->path, size, item->fileversion.c_str(),
                                         uint32_t(item->flags));
    if (file == nullptr)
        return File::PassToNextLayer(layer, request);
    context.file = file;

    Mutex::ScopedLock hold(file->lock);
    if (file->openCount > 0) {
        FileHandle shared = file->handle;
        if (GetStreamingHandleData(shared) != nullptr) {
            RetainStreamedHandle(shared);
            ++file->openCount;
            request->handle = shared;
            return true;
        }
        file->openCount = 0;
    }
    // A handle whose openers are gone may still be held by requests in
    // flight; its descriptor holds the ".part"'s lock, so it is taken up
    // again instead of opening the ".part" a second time.
    if (FileHandle lingering = AcquireLingeringStreamedHandle(file)) {
        file->openCount = 1;
        request->handle = lingering;
        return true;
    }

    // The storage is opened for reading and writing and must exist (it is
    // created first when missing). The caller's other bits (truncate,
    // create exclusively, delete on open) concern the streamed file and
    // would destroy or orphan the stored blocks; only no-cache is kept.
    const File::OpenMode mode =
        File::kOpenRead | File::kOpenWrite | File::kOpenMustExist | (request->mode & File::kOpenNoCache);
    const StdString base = StreamedFilePartBase(item, request->path);
    FileHandle handle = CreateStreamingHandleRecord(request->path, below, key, file, size);
    bool opened = false;
    char openedName[Tarvolin::File::kFolderPathSize] = {};
    for (int32_t attempt = 0; attempt < kPartFileOpenAttempts && !opened; ++attempt) {
        if (!CurrentPartName(base, openedName, sizeof openedName))
            break;
        opened = OpenPartAttempt(below, handle, base, openedName, mode);
        // Held by another process: this and every later ".part" name of
        // this process carries the next instance number.
        if (!opened)
            RaisePartFileInstance();
    }
    if (!opened) {
        RecordText("FileStack_Streaming::StreamingOpen - Unable to open a unique instance of the .part file");
        ReleaseStreamedHandle(handle);
        return File::PassToNextLayer(layer, request);
    }
    file->handle = handle;
    file->partName = openedName;
    if (!ParsePartFile(below, handle)) {
        RecordText("FileStack_Streaming::StreamingOpen - Failed to parse .part file");
        file->partName.clear();
        ReleaseStreamedHandle(handle);
        return File::PassToNextLayer(layer, request);
    }
    file->openCount = 1;
    request->handle = handle;
    return true;
}

// ---- ReadAt ----------------------------------------------------------------------------

bool FileStack_Streaming::StreamingReadAt(FileStackLayer* layer, FileStackRequest* request)
{
    StreamingHandleData* data = HandleData(request);
    StreamedFile* file = data != nullptr ? data->file : nullptr;
    if (file == nullptr)
        return File::PassToNextLayer(layer, request);
    FileHandle handle = request->handle;
    FileStackLayer* below = data->layerBelow;
    const uint64_t offset = request->offset;
    const uint64_t wanted = request->count;
    const uint32_t flags = request->ioFlags;
    const bool blocking = flags == 0 || (flags & 1) != 0;
    const bool failAtMissing = !blocking && (flags & kStreamingReadFailAtMissing) != 0;
    uint8_t* out = static_cast<uint8_t*>(request->buffer);
    request->count = 0;
    if (out == nullptr || offset >= file->size || wanted == 0)
        return false;
    const uint64_t end = offset + std::min<uint64_t>(wanted, file->size - offset);

    uint64_t position = offset;  // every byte before it is in the buffer
    const uint64_t failuresBefore = GetStreamedFileFailures(file, nullptr);
    // A blocking read that fails says why, in the reader's own error state.
    auto fail = [&](const StdString& why) {
        request->count = uint32_t(position - offset);
        if (blocking) {
            char text[2048];
            String::Format(text, sizeof text, "FileStack_Streaming::StreamingReadAt - Read of %s at %llu failed - %s",
                           GetStreamedHandleName(handle), (unsigned long long)position, why.c_str());
            ErrorState::AddText(0, text, ErrorState::k_categoryStreamingDownload);
        }
        return false;
    };
    for (int replans = 0;; ++replans) {
        const BlockRequestList plan = PlanBlockRequests(file, position, end - position, true);
        if (plan.empty())
            return false;
        if (blocking) {
            bool missing = false;
            for (const BlockRequest& entry : plan)
                missing = missing || entry.kind > kRequestInFlight;
            StdString why;
            if (missing && !FetchMissingBlocks(handle, plan.data(), plan.size(), &why))
                return fail(why);
        }
        bool again = false;
        for (size_t i = 0; i < plan.size(); ++i) {
            const BlockRequest& entry = plan[i];
            if (entry.kind == kRequestLeading)
                continue;
            uint8_t* destination = out + (entry.offset - offset);
            // Stored blocks that follow one another in the ".part" too
            // come in one read.
            if (const size_t run = ReadStoredRun(below, handle, file, plan, i, destination)) {
                for (size_t j = i; j < i + run; ++j)
                    if (plan[j].kind == kRequestLocal)
                        Log::Write(Log::kChannelProfiling, kLocalReadLog, "%10lld, %10d - %s\n",
                                   (long long)plan[j].offset, int(plan[j].length), GetStreamedHandleName(handle));
                position = plan[i + run - 1].offset + plan[i + run - 1].length;
                i += run - 1;
                continue;
            }
            // A non-blocking read copies only what was there when it was
            // planned; it never waits for a block in flight.
            const bool ok = (blocking || entry.kind == kRequestLocal) &&
                            ReadLocalBlock(below, handle, file, destination, entry.offset, entry.length);
            if (ok) {
                if (entry.kind == kRequestLocal)
                    Log::Write(Log::kChannelProfiling, kLocalReadLog, "%10lld, %10d - %s\n",
                               (long long)entry.offset, int(entry.length), GetStreamedHandleName(handle));
            } else if (!blocking && !failAtMissing) {
                std::memset(destination, 0, entry.length);
            } else if (blocking && replans < kMostReplans) {
                again = true;
                break;
            } else if (blocking) {
                position = entry.offset;
                return fail(DescribeStreamingFailure(file, "a block it waited for did not arrive", failuresBefore));
            } else {
                request->count = uint32_t(position - offset);
                return false;
            }
            position = entry.offset + entry.length;
        }
        if (!again)
            break;
    }
    request->count = uint32_t(position - offset);
    return true;
}

// ---- WriteAt -------------------------------------------------------------------------------

bool FileStack_Streaming::StreamingWriteAt(FileStackLayer* layer, FileStackRequest* request)
{
    StreamingHandleData* data = HandleData(request);
    StreamedFile* file = data != nullptr ? data->file : nullptr;
    if (file == nullptr)
        return File::PassToNextLayer(layer, request);
    FileHandle handle = request->handle;
    if ((request->ioFlags & kStreamingWriteToStorage) == 0) {
        // The layer below would write into the ".part" at the streamed
        // file's offset: over its header, table and blocks.
        RecordTextWithName("FileStack_Streaming::StreamingWriteAt - A streamed file is written only with whole "
                           "blocks - %s", GetStreamedHandleName(handle));
        return false;
    }
    const uint64_t offset = request->offset;
    const uint64_t count = request->count;
    const uint8_t* source = static_cast<const uint8_t*>(request->buffer);
    // Whole blocks only: a part of a block would be stored as all of it.
    const bool whole = source != nullptr && count > 0 && offset < file->size && count <= file->size - offset &&
                       offset % kStreamingBlockSize == 0 &&
                       (count % kStreamingBlockSize == 0 || offset + count == file->size);
    if (!whole) {
        RecordTextWithName("FileStack_Streaming::StreamingWriteAt - Write does not cover whole blocks - %s",
                           GetStreamedHandleName(handle));
        request->count = 0;
        return false;
    }
    const BlockRequestList plan = PlanBlockRequests(file, offset, count, true);
    if (plan.empty()) {
        request->count = 0;
        return false;
    }
    // Each run of blocks still to come goes to the write queue in one
    // piece (a copy).
    for (size_t i = 0; i < plan.size();) {
        if (plan[i].kind != kRequestMissing && plan[i].kind != kRequestQueued) {
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < plan.size() && (plan[end].kind == kRequestMissing || plan[end].kind == kRequestQueued) &&
               plan[end].offset == plan[end - 1].offset + plan[end - 1].length)
            ++end;
        const uint64_t runStart = plan[i].offset;
        const uint64_t runEnd = plan[end - 1].offset + plan[end - 1].length;
        QueueBlockWrites(data->layerBelow, handle, file, source + (runStart - offset), runStart,
                         uint32_t(runEnd - runStart));
        i = end;
    }
    return true;
}

// ---- Close and Flush ----------------------------------------------------------------------

bool FileStack_Streaming::StreamingClose(FileStackLayer* layer, FileStackRequest* request)
{
    FileHandle handle = request->handle;
    StreamingHandleData* data = GetStreamingHandleData(handle);
    if (data == nullptr)
        return File::PassToNextLayer(layer, request);
    StreamedFile* file = data->file;
    if (file == nullptr) {
        // A handle without storage (flag 4), or one whose file went with
        // the storage: its own reference goes, and the descriptor with the
        // last one.
        bool flushed = true;
        if (reinterpret_cast<Tarvolin::File::PosixFileRecord*>(handle)->fd >= 0)
            flushed = File::Flush(handle);
        return ReleaseStreamedHandle(handle) && flushed;
    }
    // What a flush of the handle would cancel goes (the prefetches of the
    // handle); what arrived is written by the storage thread after the
    // close, which waits neither for that nor for the disk: the ".part"
    // stays consistent without it, as its table never names a block whose
    // bytes are not synced to the disk (a caller that wants every byte that
    // arrived on the disk flushes the handle first).
    CancelStreamingRequests(handle, false);
    Mutex::ScopedLock hold(file->lock);
    if (--file->openCount > 0)
        return ReleaseStreamedHandle(handle);
    file->openCount = 0;
    // The last opener: nothing is waited for any more.
    CancelStreamingRequests(handle, true);
    const bool finished = FinishStreamedFileOnClose(data->layerBelow, handle, file);
    const bool closed = ReleaseStreamedHandle(handle);
    return finished && closed;
}

bool FileStack_Streaming::StreamingFlush(FileStackLayer* layer, FileStackRequest* request)
{
    StreamingHandleData* data = HandleData(request);
    if (data != nullptr && data->file != nullptr) {
        // Only prefetches: a blocking reader of another opener keeps what
        // it waits for.
        CancelStreamingRequests(request->handle, false);
        if (!FlushPendingWrites(data->layerBelow, request->handle))
            return false;
    }
    return File::PassToNextLayer(layer, request);
}

// ---- information -----------------------------------------------------------------------------

bool FileStack_Streaming::StreamingGetFileInfo(FileStackLayer* layer, FileStackRequest* request)
{
    if (request->path == nullptr) {
        if (!File::PassToNextLayer(layer, request))
            return false;
        StreamingHandleData* data = HandleData(request);
        if (data != nullptr && request->info != nullptr && HasManifestNameKeyCache()) {
            const Manifests::FileItem* item = GetStreamedFileItem(data->key.c_str());
            if (item != nullptr && item->size > 0)
                request->info->size = uint64_t(item->size);
        }
        return true;
    }
    StreamedFileKey context;
    if (!FindStreamedFileKey(request->path, &context))
        return File::PassToNextLayer(layer, request);
    if (request->info == nullptr)
        request->info = &request->infoBuffer;
    FileInfo& info = *request->info;
    info = FileInfo{};
    info.name = request->path;
    info.size = context.item->size > 0 ? uint64_t(context.item->size) : 0;
    info.attributes = File::kAttributeFile;
    info.regular = 1;
    info.kind = context.item->size <= 0 ? File::folder : File::file;
    return true;
}

bool FileStack_Streaming::StreamingExists(FileStackLayer* layer, FileStackRequest* request)
{
    if (request->path == nullptr) {
        if (request->info != nullptr)
            request->info->kind = File::missing;
        return true;
    }
    StreamedFileKey context;
    if (!FindStreamedFileKey(request->path, &context))
        return File::PassToNextLayer(layer, request);
    if (request->info == nullptr)
        request->info = &request->infoBuffer;
    request->info->kind = context.item->size == 0 ? File::folder : File::file;
    return true;
}

// ---- Enumerate --------------------------------------------------------------------------------

void ListStreamedFilesInFolder(const char* folder, StdVector<StdString>& names)
{
    if (folder == nullptr || !IsStreamingInitialized() || !HasManifestNameKeyCache())
        return;
    char absolute[Tarvolin::File::kFolderPathSize];
    if (!File::MakeAbsolutePath(folder, absolute, sizeof absolute))
        return;
    char unixFolder[Tarvolin::File::kFolderPathSize];
    String::MakeUnixPath(absolute, unixFolder, sizeof unixFolder);
    StdString wanted(unixFolder);
    if (wanted.empty() || wanted.back() != '/')
        wanted += '/';
    for (const auto& [key, item] : Manifests::GetManifestSet().files) {
        if (item.size <= 0)
            continue;
        const size_t slash = key.rfind('/');
        if (slash == StdString::npos || slash + 1 != wanted.size() || slash + 1 >= key.size() ||
            strncasecmp(key.c_str(), wanted.c_str(), wanted.size()) != 0)
            continue;
        // The manifest's spelling of the name when it has one, else the key's.
        StdString name = key.substr(slash + 1);
        const size_t localSlash = item.localPath.rfind('/');
        if (localSlash != StdString::npos) {
            StdString local = item.localPath.substr(localSlash + 1);
            if (LowerCased(local.c_str()) == name)
                name = std::move(local);
        }
        names.push_back(std::move(name));
    }
}

bool FileStack_Streaming::StreamingEnumerate(FileStackLayer* layer, FileStackRequest* request)
{
    if (request->callback == nullptr)
        return File::PassToNextLayer(layer, request);
    Listing listing;
    FileStackRequest collect = *request;
    collect.callback = CollectEntry;
    collect.userData = &listing;
    if (!File::PassToNextLayer(layer, &collect))
        return false;
    StdVector<StdString> listed;
    ListStreamedFilesInFolder(request->path, listed);
    for (StdString& name : listed) {
        // One entry per file: a real entry of any case stands for it.
        if (listing.lowerNames.insert(LowerCased(name.c_str())).second)
            listing.entries.emplace(std::move(name), false);
    }
    for (const auto& [name, isFolder] : listing.entries) {
        const File::EnumerationEntry entry{request->path, name.c_str(), request->userData, isFolder};
        if (!request->callback(&entry))
            return false;
    }
    return true;
}

// ---- the rest -------------------------------------------------------------------------------------

bool FileStack_Streaming::StreamingReadSequential(FileStackLayer* layer, FileStackRequest* request)
{
    // A streamed file has no position of its own: only ReadAt serves it.
    if (GetHandleStreamedFile(request->handle) != nullptr)
        return false;
    return File::PassToNextLayer(layer, request);
}

bool FileStack_Streaming::StreamingShutdown(FileStackLayer* layer, FileStackRequest* request)
{
    StopStreamingCompletely();
    return File::PassToNextLayer(layer, request);
}

bool FileStack_Streaming::StreamingPassThrough(FileStackLayer* layer, FileStackRequest* request)
{
    return File::PassToNextLayer(layer, request);
}

bool FileStack_Streaming::StreamingRefuseOnStreamed(FileStackLayer* layer, FileStackRequest* request)
{
    if (GetHandleStreamedFile(request->handle) != nullptr) {
        RecordTextWithName("FileStack_Streaming - A streamed file is not written or cut in place - %s",
                           GetStreamedHandleName(request->handle));
        return false;
    }
    return File::PassToNextLayer(layer, request);
}

namespace {

const FileStackLayer g_streamingTable = {
    &g_streamingTable,
    nullptr,
    {
        FileStack_Streaming::StreamingPassThrough,       // 8  SetWorkingDirectory
        FileStack_Streaming::StreamingClose,             // 12 Close
        FileStack_Streaming::StreamingPassThrough,       // 16 Reserved
        FileStack_Streaming::StreamingPassThrough,       // 20 GetWorkingDirectory
        FileStack_Streaming::StreamingEnumerate,         // 24 Enumerate
        FileStack_Streaming::StreamingExists,            // 28 Exists
        FileStack_Streaming::StreamingFlush,             // 32 Flush
        FileStack_Streaming::StreamingGetFileInfo,       // 36 GetFileInfo
        FileStack_Streaming::StreamingPassThrough,       // 40 GetFreeSpace
        FileStack_Streaming::StreamingPassThrough,       // 44 Tell
        FileStack_Streaming::StreamingPassThrough,       // 48 GetRootLength
        FileStack_Streaming::StreamingPassThrough,       // 52 IsAbsolute
        FileStack_Streaming::StreamingPassThrough,       // 56 IsInUse
        FileStack_Streaming::StreamingPassThrough,       // 60 MakeAbsolutePath
        FileStack_Streaming::StreamingPassThrough,       // 64 CreateDirectoryEx
        FileStack_Streaming::StreamingPassThrough,       // 68 Move
        FileStack_Streaming::StreamingPassThrough,       // 72 Copy
        FileStack_Streaming::StreamingOpen,              // 76 Open
        FileStack_Streaming::StreamingReadSequential,    // 80 Read
        FileStack_Streaming::StreamingReadAt,            // 84 ReadAt
        FileStack_Streaming::StreamingPassThrough,       // 88 RemoveDirectory
        FileStack_Streaming::StreamingPassThrough,       // 92 SetNoCache
        FileStack_Streaming::StreamingRefuseOnStreamed,  // 96 SetEndOfFile
        FileStack_Streaming::StreamingPassThrough,       // 100 SetFileInfo
        FileStack_Streaming::StreamingPassThrough,       // 104 Seek
        FileStack_Streaming::StreamingPassThrough,       // 108 Delete
        FileStack_Streaming::StreamingRefuseOnStreamed,  // 112 Write
        FileStack_Streaming::StreamingWriteAt,           // 116 WriteAt
        FileStack_Streaming::StreamingShutdown,          // 120 Shutdown
    },
};

} // namespace

const FileStackLayer& FileStack_Streaming::Table()
{
    return g_streamingTable;
}
