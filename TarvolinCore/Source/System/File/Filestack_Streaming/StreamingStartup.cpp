#include "System/File/Filestack_Streaming/StreamingStartup.h"

#include <strings.h>
#include <sys/stat.h>

#include <mutex>

#include "System/ErrorState.h"
#include "System/File/FileStack.h"
#include "System/File/Filestack_Streaming/BackgroundDownload.h"
#include "System/File/Filestack_Streaming/ManifestReader.h"
#include "System/File/Filestack_Streaming/ManifestSet.h"
#include "System/File/Filestack_Streaming/PartStorage.h"
#include "System/File/Filestack_Streaming/StreamBlocks.h"
#include "System/File/Filestack_Streaming/StreamingLayer.h"
#include "System/File/Filestack_Streaming/StreamingStatistics.h"
#include "System/File/Path.h"
#include "System/File/Streaming.h"
#include "System/String.h"

using namespace Tarvolin;
using Tarvolin::File::FileHandle;
namespace Manifests = Tarvolin::File::Manifests;

namespace {

// Start-up and shutdown run on the caller's thread; this only keeps two
// callers from interleaving them.
std::recursive_mutex g_lifeLock;

void Record(const char* text)
{
    ErrorState::AddText(0, text, ErrorState::k_categoryStreamingStorage);
}

uint32_t CountRequests(uint32_t priority)
{
    return GetStreamingRequestCount(int32_t(priority));
}

bool HandleIsStreamed(Tarvolin::File::OpaqueFileHandle* handle)
{
    return GetHandleStreamedFile(handle) != nullptr;
}

void ResolvePartName(char* path, uint32_t size)
{
    if (path == nullptr || size == 0 || !IsStreamingInitialized())
        return;
    const StdString key = ManifestNameKey(path);
    StreamedFile* file = key.empty() ? nullptr : GetStreamedFile(nullptr, key.c_str(), nullptr, 0, nullptr, 0);
    if (file == nullptr)
        return;
    // The name the layer opened; the name the current instance number
    // gives when it never opened one.
    StdString name;
    {
        Mutex::ScopedLock hold(file->lock);
        name = file->partName;
    }
    if (name.empty()) {
        StreamedFileKey context;
        const Manifests::FileItem* item = FindStreamedFileKey(path, &context) ? context.item : nullptr;
        const StdString base = StreamedFilePartBase(item, path);
        char part[Tarvolin::File::kFolderPathSize];
        MakePartFileName(part, sizeof part, base.c_str(), "part");
        name = part;
    }
    String::Copy(path, name.c_str(), size);
}

// What a failed start made goes again.
void UndoStart(bool storageWasReady)
{
    DestroyStreamingQueues();
    if (!storageWasReady)
        StopStreamingStorage();
    Manifests::DeleteManifestSet();
    DeleteManifestNameKeyCache();
    SetStreamingTrial(false);
    SetStreamingFolder(nullptr);
}

} // namespace

// ---- start-up and shutdown --------------------------------------------------------------

bool InitializeStreaming(const char* manifest, const char* dataPath)
{
    std::lock_guard<std::recursive_mutex> life(g_lifeLock);
    if (IsStreamingInitialized())
        return true;

    char saved[Tarvolin::File::kFolderPathSize];
    if (!File::GetWorkingDirectory(saved, sizeof saved) || saved[0] == '\0') {
        Record("InitializeStreaming - Failed to get working directory");
        return false;
    }

    const bool isURL = manifest != nullptr && strncasecmp(manifest, "http://", 7) == 0;
    char folder[Tarvolin::File::kFolderPathSize];
    if (manifest != nullptr && manifest[0] != '\0' && !isURL) {
        char absolute[Tarvolin::File::kFolderPathSize];
        if (!File::MakeAbsolutePath(manifest, absolute, sizeof absolute)) {
            Record("InitializeStreaming - Failed to make absolute manifest path");
            return false;
        }
        File::SplitPath(absolute, folder, sizeof folder, nullptr, 0);
    } else {
        String::Copy(folder, saved, sizeof folder);
    }

    if (dataPath != nullptr) {
        char absolute[Tarvolin::File::kFolderPathSize];
        if (File::MakeAbsolutePath(dataPath, absolute, sizeof absolute) &&
            File::Exists(absolute) == Tarvolin::File::folder)
            String::Copy(folder, absolute, sizeof folder);
        else
            Record("InitializeStreaming - Invalid data path specified");
    }

    // The folder the manifests are read in: where the working folder would
    // have been changed to.
    if (File::Exists(folder) != Tarvolin::File::folder) {
        Record("InitializeStreaming - Failed to change working directory");
        return false;
    }
    SetStreamingFolder(folder);

    // A manifest set left by an earlier run (ShutdownStreaming keeps it for
    // the storage) is not read into again: its items are resolved already.
    Manifests::DeleteManifestSet();
    CreateManifestNameKeyCache();
    const bool storageWasReady = IsStreamingStorageReady();
    if (!LoadStreamingManifest(manifest)) {
        Record("InitializeStreaming - Could not load manifest");
        UndoStart(storageWasReady);
        return false;
    }
    if (!StartStreamingStorage()) {
        Record("InitializeStreaming - Could not initialize storage");
        UndoStart(storageWasReady);
        return false;
    }
    // The queues with the file state table and the threads' events, then
    // the threads; they wait for requests until the layer is on the stack.
    if (!CreateStreamingQueues() || !StartBackgroundDownloadThreads()) {
        Record("InitializeStreaming - Could not initialize storage");
        UndoStart(storageWasReady);
        return false;
    }

    const Tarvolin::File::FileStackLayer* table = &FileStack_Streaming::Table();
    SetStreamingLayerIdentity(table);
    SetStreamingRequestCounter(CountRequests);
    SetStreamedFilePartNameResolver(ResolvePartName);
    SetStreamedFileHandleQuery(HandleIsStreamed);
    if (File::FindFileStackLayer(table) == nullptr && File::PushFileStack(table) == nullptr) {
        Record("InitializeStreaming - Could not initialize storage");
        UndoStart(storageWasReady);
        return false;
    }
    SetStreamingInitialized(true);
    // Nothing to restore: the working folder was never changed.
    return true;
}

void ShutdownStreaming()
{
    std::lock_guard<std::recursive_mutex> life(g_lifeLock);
    if (!IsStreamingInitialized())
        return;
    NotifyStreamingProgress();
    // Stops both threads (abandoning transfers in flight and failing every
    // waiting reader), then frees the queues, the events and the table.
    StopBackgroundDownloadThreads();
    DestroyStreamingQueues();
    DeleteManifestNameKeyCache();
    SetStreamingInitialized(false);
}

void StopStreamingCompletely()
{
    std::lock_guard<std::recursive_mutex> life(g_lifeLock);
    ShutdownStreaming();
    StopStreamingStorage();
    Manifests::DeleteManifestSet();
}

// ---- queries --------------------------------------------------------------------------------------

bool IsStreamedFile(const char* path)
{
    if (path == nullptr || !IsStreamingInitialized())
        return false;
    const StdString key = ManifestNameKey(path);
    if (key.empty())
        return false;
    return GetStreamedFile(nullptr, key.c_str(), nullptr, 0, nullptr, 0) != nullptr;
}

namespace {

struct TreeWalk {
    StdString folder;  // ends in '/'
    bool ok = true;
};

bool DeleteTreeBelow(TreeWalk& walk);

bool DeleteEntry(const File::EnumerationEntry* entry)
{
    TreeWalk* walk = static_cast<TreeWalk*>(entry->userData);
    StdString path = walk->folder;
    path += entry->name;
    if (!entry->isFolder) {
        // Links come as files of a listing that does not follow them: the
        // link goes, never what it points at.
        if (!IsStreamedFile(path.c_str()) && !File::Delete(path.c_str()))
            walk->ok = false;
        return true;
    }
    TreeWalk below;
    below.folder = path + "/";
    if (!DeleteTreeBelow(below))
        walk->ok = false;
    if (!File::RemoveDirectory(below.folder.c_str()))
        walk->ok = false;
    return true;
}

bool DeleteTreeBelow(TreeWalk& walk)
{
    const bool listed = File::Enumerate(walk.folder.c_str(), &walk, DeleteEntry, true);
    return listed && walk.ok;
}

bool IsLink(const char* path)
{
    char unixPath[Tarvolin::File::kFolderPathSize];
    String::MakeUnixPath(path, unixPath, sizeof unixPath);
    size_t length = String::Length(unixPath);
    while (length > 1 && unixPath[length - 1] == '/')
        unixPath[--length] = '\0';
    struct stat st;
    return lstat(unixPath, &st) == 0 && S_ISLNK(st.st_mode);
}

} // namespace

bool DeleteFolderTreeKeepingStreamedFiles(const char* folder)
{
    if (folder == nullptr || File::Exists(folder) != Tarvolin::File::folder)
        return false;
    // The walk never goes through a link, and the folder named may not be
    // one either.
    if (IsLink(folder))
        return false;
    char copy[Tarvolin::File::kFolderPathSize];
    String::Copy(copy, folder, sizeof copy);
    File::AddTrailingSeparator(copy, sizeof copy, '/');
    TreeWalk walk;
    walk.folder = copy;
    if (!DeleteTreeBelow(walk))
        return false;
    return File::RemoveDirectory(copy);
}
