#include "System/File/Filestack_Streaming/PartStorage.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "System/ErrorState.h"
#include "System/Event.h"
#include "System/File/Filestack_Streaming/StreamingStatistics.h"
#include "System/Log.h"
#include "System/String.h"
#include "System/Thread.h"

using namespace Tarvolin;
using Tarvolin::File::FileHandle;
using Tarvolin::File::FileInfo;
using Tarvolin::File::FileStackLayer;
using Tarvolin::File::FileStackRequest;
using Tarvolin::File::PosixFileRecord;

namespace {

constexpr const char* kInitializationLog = "Logs/Profiling_Storage_Initialization.log";
constexpr uint32_t kTablePieceBytes = 1u << 20;  // the table is read and zeroed in pieces of this size

// Files larger than this are not kept in storage (their block array alone
// would take more memory than a manifest should be able to ask for).
constexpr uint64_t kLargestStoredFile = 64ull << 30;

// The handle record the streaming layer gives out: the POSIX layer's
// fields first, then the streaming data, then the name.
struct HandleRecord {
    PosixFileRecord posix;
    StreamingHandleData data;
};

using Registry = std::map<StdString, StreamedFile*, std::less<>,
                          Memory::Allocator<std::pair<const StdString, StreamedFile*>>>;

Mutex& StorageLock()
{
    // Never destroyed: the storage functions may still be reached while the
    // process ends.
    static Mutex* lock = new Mutex();
    return *lock;
}

std::atomic<bool> g_ready{false};
std::atomic<bool> g_stop{false};
std::atomic<bool> g_stopped{false};
REvent* g_event = nullptr;          // made and destroyed under the storage lock
Registry* g_registry = nullptr;     // under the storage lock
std::deque<PendingWrite*, Memory::Allocator<PendingWrite*>> g_queue;  // under the storage lock
std::atomic<int32_t> g_instance{0};
std::atomic<bool> g_hold{false};

// The last reference of a handle and a file's lingering handle are decided
// under this lock; it is taken last (nothing else is locked inside it).
std::mutex g_handleLock;

// The write queue's bound: bytes of pending blocks, reserved before an
// element is made and given back when its data are freed.
std::mutex g_budgetLock;
std::condition_variable g_budgetChanged;
uint64_t g_pendingBytes = 0;
std::atomic<uint64_t> g_queueLimit{kDefaultWriteQueueLimit};

void RecordText(const char* text)
{
    ErrorState::AddText(0, text, ErrorState::k_categoryStreamingStorage);
}

HandleRecord* Record(FileHandle handle)
{
    return reinterpret_cast<HandleRecord*>(handle);
}

void PutU32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

void PutU64(uint8_t* at, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

uint32_t GetU32(const uint8_t* at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

uint64_t GetU64(const uint8_t* at)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

// The length of block `index` of a file of `size` bytes.
uint32_t BlockLength(uint64_t size, uint64_t index)
{
    const uint64_t start = index * kStreamingBlockSize;
    if (start >= size)
        return 0;
    const uint64_t rest = size - start;
    return rest < kStreamingBlockSize ? uint32_t(rest) : kStreamingBlockSize;
}

bool ReadExactlyOnLayer(FileStackLayer* layer, FileHandle handle, void* buffer, uint64_t offset, uint32_t size)
{
    uint32_t count = size;
    return File::ReadAtOnLayer(layer, handle, buffer, offset, &count) && count == size;
}

bool WriteExactlyOnLayer(FileStackLayer* layer, FileHandle handle, const void* buffer, uint64_t offset,
                         uint32_t size)
{
    uint32_t count = size;
    return File::WriteAtOnLayer(layer, handle, buffer, offset, &count) && count == size;
}

bool TruncateOnLayer(FileStackLayer* layer, FileHandle handle, uint64_t size)
{
    FileStackRequest request;
    request.op = File::FileStackOp::SetEndOfFile;
    request.handle = handle;
    request.offset = size;
    request.whence = File::kSeekBegin;
    return File::CallLayer(layer, &request);
}

// ---- the write queue's bound ----------------------------------------------------

void ReserveBudget(uint32_t bytes)
{
    std::unique_lock<std::mutex> lock(g_budgetLock);
    g_budgetChanged.wait(lock, [bytes] {
        return g_pendingBytes == 0 || g_pendingBytes + bytes <= g_queueLimit.load(std::memory_order_relaxed) ||
               g_stop.load(std::memory_order_acquire) || !g_ready.load(std::memory_order_acquire);
    });
    g_pendingBytes += bytes;
}

void ReturnBudget(uint32_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(g_budgetLock);
        g_pendingBytes = bytes > g_pendingBytes ? 0 : g_pendingBytes - bytes;
    }
    g_budgetChanged.notify_all();
}

// Frees an element's data (its budget goes back).
void FreeElementData(PendingWrite* element)
{
    if (element->data == nullptr)
        return;
    Memory::Free(element->data);
    element->data = nullptr;
    ReturnBudget(element->length);
}

// ---- writing a block ------------------------------------------------------------------

// Under the storage lock.
bool WriteBlockToStorage(PendingWrite* element)
{
    StreamedFile* file = element->file;
    const uint64_t index = element->offset / kStreamingBlockSize;
    if (file == nullptr || element->data == nullptr || index >= file->blocks.size())
        return false;
    StreamBlock& block = file->blocks[index];
    // A block claimed by a new download (or forgotten) meanwhile is not ours
    // to write any more.
    if (block.state != kBlockDownloaded && block.state != kBlockStored)
        return false;
    // Nothing may be written before the header and table are in place.
    if (!file->parsed || file->storageEnd < PartDataStart(file->blocks.size())) {
        block.state = kBlockMissing;
        NoteBlockNotPresent(file, index);
        return false;
    }
    const uint8_t* source = element->data;
    uint8_t* padded = nullptr;
    if (element->length < kStreamingBlockSize) {
        padded = static_cast<uint8_t*>(Memory::Allocate(kStreamingBlockSize, Memory::k_zeroFill));
        std::memcpy(padded, element->data, element->length);
        source = padded;
    }
    const bool isNew = block.storagePosition == 0;
    const uint64_t position = isNew ? file->storageEnd : block.storagePosition;
    const bool written = WriteExactlyOnLayer(element->layer, element->handle, source, position, kStreamingBlockSize);
    Memory::Free(padded);
    if (!written) {
        block.state = kBlockMissing;
        NoteBlockNotPresent(file, index);
        return false;
    }
    if (isNew) {
        block.storagePosition = position;
        file->storageEnd += kStreamingBlockSize;
    }
    block.state = kBlockStored;
    if (!WriteBlockEntry(element->layer, file, element->handle, index)) {
        if (isNew) {
            block.storagePosition = 0;
            file->storageEnd -= kStreamingBlockSize;
        }
        block.state = kBlockMissing;
        NoteBlockNotPresent(file, index);
        return false;
    }
    return true;
}

// Writes and removes every element, oldest first; the storage lock is held
// for one element at a time.
void DrainQueue()
{
    for (;;) {
        while (g_hold.load(std::memory_order_acquire) && !g_stop.load(std::memory_order_acquire))
            Thread::Sleep(1);
        PendingWrite* element = nullptr;
        {
            Mutex::ScopedLock lock(StorageLock());
            if (g_queue.empty())
                return;
            element = g_queue.front();
            g_queue.pop_front();
            if (element->pending)
                WriteBlockToStorage(element);
            element->pending = 0;
        }
        FreeElementData(element);
        ReleaseStreamedHandle(element->handle);
        Memory::Free(element);
    }
}

int32_t StorageThread(void*)
{
    while (!g_stop.load(std::memory_order_acquire)) {
        Event::Wait(g_event);
        DrainQueue();
    }
    // What arrived before the stop is still written.
    DrainQueue();
    g_stopped.store(true, std::memory_order_release);
    return 0;
}

} // namespace

// ---- records -------------------------------------------------------------------------

StreamedFile::StreamedFile() = default;

StreamedFile::~StreamedFile()
{
    lock.Destroy();
}

// ---- handle records --------------------------------------------------------------------

FileHandle CreateStreamingHandleRecord(const char* path, FileStackLayer* layerBelow, const char* key,
                                       StreamedFile* file, uint64_t size)
{
    const size_t length = String::Length(path);
    void* memory = Memory::Allocate(sizeof(HandleRecord) + length + 1, Memory::k_zeroFill);
    HandleRecord* record = new (memory) HandleRecord();
    char* name = reinterpret_cast<char*>(record + 1);
    if (length > 0)
        std::memcpy(name, path, length);
    name[length] = '\0';
    record->posix.fd = -1;
    record->posix.name = name;
    record->posix.upperRecord = &record->data;
    record->posix.info = FileInfo{};
    record->posix.info.name = name;
    record->posix.info.size = size;
    record->posix.info.attributes = File::kAttributeFile;
    record->posix.info.kind = File::file;
    record->posix.info.regular = 1;
    record->posix.infoValid = 1;
    record->data.keepStreamedSize = 1;
    record->data.marker = kStreamingHandleMarker;
    record->data.file = file;
    record->data.layerBelow = layerBelow;
    record->data.key = key != nullptr ? key : "";
    return reinterpret_cast<FileHandle>(record);
}

bool OpenPartFileOnLayer(FileHandle handle, const char* partPath, File::OpenMode mode)
{
    StreamingHandleData* data = GetStreamingHandleData(handle);
    if (data == nullptr || data->layerBelow == nullptr || partPath == nullptr)
        return false;
    HandleRecord* record = Record(handle);
    const FileInfo streamed = record->posix.info;
    // The layer below reports the ".part"'s own size only while the size is
    // not kept.
    data->keepStreamedSize = 0;
    FileStackRequest request;
    request.op = File::FileStackOp::Open;
    request.path = partPath;
    request.mode = mode;
    request.handle = handle;
    const bool opened = File::CallLayer(data->layerBelow, &request) && request.handle == handle;
    if (opened) {
        data->partInfo = record->posix.info;
        data->partInfo.name = nullptr;
    }
    record->posix.info = streamed;
    record->posix.infoValid = 1;
    data->keepStreamedSize = 1;
    return opened;
}

StreamingHandleData* GetStreamingHandleData(FileHandle handle)
{
    if (handle == nullptr)
        return nullptr;
    PosixFileRecord* posix = reinterpret_cast<PosixFileRecord*>(handle);
    HandleRecord* record = Record(handle);
    if (posix->upperRecord != &record->data || record->data.marker != kStreamingHandleMarker)
        return nullptr;
    return &record->data;
}

StreamedFile* GetHandleStreamedFile(FileHandle handle)
{
    StreamingHandleData* data = GetStreamingHandleData(handle);
    return data != nullptr ? data->file : nullptr;
}

const char* GetStreamedHandleName(FileHandle handle)
{
    if (handle == nullptr)
        return "";
    const char* name = reinterpret_cast<PosixFileRecord*>(handle)->name;
    return name != nullptr ? name : "";
}

void RetainStreamedHandle(FileHandle handle)
{
    StreamingHandleData* data = GetStreamingHandleData(handle);
    if (data != nullptr)
        data->references.fetch_add(1, std::memory_order_relaxed);
}

bool ReleaseStreamedHandle(FileHandle handle)
{
    StreamingHandleData* data = GetStreamingHandleData(handle);
    if (data == nullptr)
        return true;
    bool closed = true;
    {
        std::lock_guard<std::mutex> lock(g_handleLock);
        if (data->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
            return true;
        if (data->file != nullptr && data->file->handle == handle)
            data->file->handle = nullptr;
        // Closed before another opener of the file can ask for a new
        // descriptor: the old one holds the ".part"'s write lock.
        HandleRecord* record = Record(handle);
        if (record->posix.fd >= 0) {
            FileStackRequest request;
            request.op = File::FileStackOp::Close;
            request.handle = handle;
            closed = File::CallLayer(data->layerBelow, &request);
            record->posix.fd = -1;
        }
    }
    HandleRecord* record = Record(handle);
    record->data.marker = 0;
    record->~HandleRecord();
    Memory::Free(record);
    return closed;
}

FileHandle AcquireLingeringStreamedHandle(StreamedFile* file)
{
    if (file == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_handleLock);
    FileHandle handle = file->handle;
    StreamingHandleData* data = GetStreamingHandleData(handle);
    if (data == nullptr || data->references.load(std::memory_order_acquire) <= 0)
        return nullptr;
    data->references.fetch_add(1, std::memory_order_relaxed);
    return handle;
}

// ---- storage ---------------------------------------------------------------------------

bool StartStreamingStorage()
{
    Mutex::ScopedLock lock(StorageLock());
    if (g_ready.load(std::memory_order_acquire))
        return true;
    g_stop.store(false, std::memory_order_release);
    g_stopped.store(false, std::memory_order_release);
    g_registry = new Registry();
    g_event = new REvent();
    if (!Thread::CreateDetached(StorageThread, nullptr, "Streaming Storage Thread")) {
        Event::Destroy(g_event);
        delete g_event;
        g_event = nullptr;
        delete g_registry;
        g_registry = nullptr;
        return false;
    }
    g_ready.store(true, std::memory_order_release);
    return true;
}

void StopStreamingStorage()
{
    {
        Mutex::ScopedLock lock(StorageLock());
        if (!g_ready.load(std::memory_order_acquire))
            return;
        g_stop.store(true, std::memory_order_release);
        Event::Set(g_event);
    }
    g_budgetChanged.notify_all();
    while (!g_stopped.load(std::memory_order_acquire))
        Thread::Sleep(10);
    std::deque<PendingWrite*, Memory::Allocator<PendingWrite*>> left;
    {
        Mutex::ScopedLock lock(StorageLock());
        g_ready.store(false, std::memory_order_release);
        // Blocks queued after the thread's last pass (a producer racing the
        // stop) are written here.
        for (PendingWrite* element : g_queue) {
            if (element->pending)
                WriteBlockToStorage(element);
            element->pending = 0;
        }
        left.swap(g_queue);
        Event::Destroy(g_event);
        delete g_event;
        g_event = nullptr;
    }
    for (PendingWrite* element : left) {
        FreeElementData(element);
        ReleaseStreamedHandle(element->handle);
        Memory::Free(element);
    }
    Mutex::ScopedLock lock(StorageLock());
    if (g_registry != nullptr) {
        std::lock_guard<std::mutex> handles(g_handleLock);
        for (auto& [key, file] : *g_registry) {
            // A handle still open from now on is a plain handle of the layer
            // below: nothing may reach the record that goes here.
            if (StreamingHandleData* data = GetStreamingHandleData(file->handle))
                data->file = nullptr;
            delete file;
        }
        delete g_registry;
        g_registry = nullptr;
    }
}

bool IsStreamingStorageReady()
{
    return g_ready.load(std::memory_order_acquire);
}

Mutex& GetStreamingStorageLock()
{
    return StorageLock();
}

int32_t GetPartFileInstance()
{
    return g_instance.load(std::memory_order_relaxed);
}

void RaisePartFileInstance()
{
    g_instance.fetch_add(1, std::memory_order_relaxed);
}

void ResetPartFileInstance()
{
    g_instance.store(0, std::memory_order_relaxed);
}

void MakePartFileName(char* out, uint32_t capacity, const char* path, const char* extension)
{
    if (out == nullptr || capacity == 0)
        return;
    // The path may be the buffer itself.
    char name[1024];
    String::Copy(name, path != nullptr ? path : "", sizeof name);
    const int32_t instance = GetPartFileInstance();
    char numbered[1100];
    if (instance > 0)
        String::Format(numbered, sizeof numbered, "%s.%d", name, int(instance));
    else
        String::Copy(numbered, name, sizeof numbered);
    if (extension != nullptr && extension[0] != '\0')
        String::Format(out, capacity, "%s.%s", numbered, extension);
    else
        String::Copy(out, numbered, capacity);
}

bool CreatePartFile(FileStackLayer* layerBelow, const char* path)
{
    char name[1024];
    MakePartFileName(name, sizeof name, path, "part");
    FileStackRequest open;
    open.op = File::FileStackOp::Open;
    open.path = name;
    open.mode = File::kOpenRead | File::kOpenWrite | File::kOpenCreateTruncate;
    if (!File::CallLayer(layerBelow, &open) || open.handle == nullptr)
        return false;
    FileStackRequest close;
    close.op = File::FileStackOp::Close;
    close.handle = open.handle;
    File::CallLayer(layerBelow, &close);
    return true;
}

StreamedFile* GetStreamedFile(FileStackLayer*, const char* key, const char* path, uint64_t size,
                              const char* fileversion, uint32_t flags)
{
    if (key == nullptr)
        return nullptr;
    Mutex::ScopedLock lock(StorageLock());
    if (g_registry == nullptr)
        return nullptr;
    auto found = g_registry->find(std::string_view(key));
    if (found != g_registry->end())
        return found->second;
    if (path == nullptr)
        return nullptr;
    return CreateStreamedFile(key, path, size, fileversion, flags);
}

StreamedFile* CreateStreamedFile(const char* key, const char* path, uint64_t size, const char* fileversion,
                                 uint32_t flags)
{
    if (key == nullptr || size > kLargestStoredFile)
        return nullptr;
    Mutex::ScopedLock lock(StorageLock());
    if (g_registry == nullptr)
        return nullptr;
    StreamedFile* file = new StreamedFile();
    file->key = key;
    file->name = path != nullptr ? path : "";
    file->fileversion = fileversion != nullptr ? fileversion : "";
    file->flags = flags;
    file->size = size;
    file->blocks.resize(StreamingBlockCount(size));
    for (uint64_t i = 0; i < file->blocks.size(); ++i) {
        file->blocks[i].offset = i * kStreamingBlockSize;
        file->blocks[i].length = BlockLength(size, i);
    }
    auto [at, inserted] = g_registry->emplace(StdString(key), file);
    if (!inserted) {
        delete file;
        return at->second;
    }
    return file;
}

// ---- parsing and rebuilding --------------------------------------------------------------

bool ParsePartFile(FileStackLayer* layerBelow, FileHandle handle)
{
    StreamingHandleData* data = GetStreamingHandleData(handle);
    StreamedFile* file = data != nullptr ? data->file : nullptr;
    if (file == nullptr)
        return false;
    Mutex::ScopedLock lock(StorageLock());
    if (file->parsed)
        return true;
    const uint64_t partSize = data->partInfo.size;
    const uint64_t count = file->blocks.size();
    const uint64_t dataStart = PartDataStart(count);
    if (partSize < dataStart)
        return ReinitializePartFile(layerBelow, handle);

    // The header: version 2, the manifest's fileversion (NUL-terminated
    // within its 32 bytes), the manifest's flags and size, and the block
    // size. Flags that differ (a file the manifest now plans, or stores,
    // another way) rebuild the file like any other difference: taking them
    // over could leave it unreadable for good (flag 4 stores nothing).
    uint8_t header[kPartHeaderSize];
    if (!ReadExactlyOnLayer(layerBelow, handle, header, 0, kPartHeaderSize))
        return ReinitializePartFile(layerBelow, handle);
    const uint32_t version = GetU32(header);
    const char* text = reinterpret_cast<const char*>(header + 4);
    const size_t textLength = strnlen(text, kPartFileVersionTextSize);
    const uint32_t flags = GetU32(header + 36);
    const uint64_t size = GetU64(header + 40);
    const uint32_t blockSize = GetU32(header + 48);
    if (version != kPartFileVersion || blockSize != kStreamingBlockSize || size != file->size || flags != file->flags ||
        textLength >= kPartFileVersionTextSize || textLength != file->fileversion.size() ||
        std::memcmp(text, file->fileversion.data(), textLength) != 0)
        return ReinitializePartFile(layerBelow, handle);

    // The table, checked whole before anything is taken from it.
    StdVector<StreamBlock> blocks(file->blocks);
    StdVector<uint8_t> piece;
    uint64_t stored = 0;
    for (uint64_t first = 0; first < count;) {
        const uint64_t entries = std::min<uint64_t>(count - first, kTablePieceBytes / kPartEntrySize);
        piece.resize(entries * kPartEntrySize);
        if (!ReadExactlyOnLayer(layerBelow, handle, piece.data(), PartDataStart(first), uint32_t(piece.size())))
            return ReinitializePartFile(layerBelow, handle);
        for (uint64_t i = 0; i < entries; ++i) {
            const uint8_t* entry = piece.data() + i * kPartEntrySize;
            StreamBlock& block = blocks[first + i];
            block.reserved = GetU64(entry + 12);
            if (GetU32(entry) != 0) {
                block.state = kBlockStored;
                block.storagePosition = GetU64(entry + 4);
                ++stored;
            } else {
                // A block that is not stored has no data: a position left in
                // its entry would only let it overwrite another block later.
                block.state = kBlockMissing;
                block.storagePosition = 0;
            }
        }
        first += entries;
    }
    // Every stored block lies in the data area on a block boundary, inside
    // the file, and no two share a position; so they fill exactly the first
    // `stored` slots of the data area.
    const uint64_t slots = (partSize - dataStart) / kStreamingBlockSize;
    if (stored > slots)
        return ReinitializePartFile(layerBelow, handle);
    const uint64_t expected = dataStart + stored * kStreamingBlockSize;
    StdVector<uint8_t> taken(stored, 0);
    for (const StreamBlock& block : blocks) {
        if (block.state != kBlockStored)
            continue;
        const uint64_t position = block.storagePosition;
        if (position < dataStart || (position - dataStart) % kStreamingBlockSize != 0 ||
            position > expected - kStreamingBlockSize)
            return ReinitializePartFile(layerBelow, handle);
        const uint64_t slot = (position - dataStart) / kStreamingBlockSize;
        if (taken[slot])
            return ReinitializePartFile(layerBelow, handle);
        taken[slot] = 1;
    }

    file->flags = flags;
    file->blocks.swap(blocks);
    file->storageEnd = partSize;
    if (partSize > expected) {
        // Data the table does not count (a block written, its entry not).
        TruncateOnLayer(layerBelow, handle, expected);
        file->storageEnd = expected;
    }
    file->complete = 0;
    file->parsed = 1;
    file->presentHint = 0;
    return true;
}

bool ReinitializePartFile(FileStackLayer* layerBelow, FileHandle handle)
{
    StreamingHandleData* data = GetStreamingHandleData(handle);
    StreamedFile* file = data != nullptr ? data->file : nullptr;
    if (file == nullptr)
        return false;
    const char* name = GetStreamedHandleName(handle);
    Log::Write(Log::kChannelProfiling, kInitializationLog, "Reinitialized Part file '%s' started.\n", name);
    Mutex::ScopedLock lock(StorageLock());

    uint8_t header[kPartHeaderSize] = {};
    PutU32(header, kPartFileVersion);
    const size_t textLength = std::min<size_t>(file->fileversion.size(), kPartFileVersionTextSize - 1);
    std::memcpy(header + 4, file->fileversion.data(), textLength);
    PutU32(header + 36, file->flags);
    PutU64(header + 40, file->size);
    PutU32(header + 48, kStreamingBlockSize);
    if (!WriteExactlyOnLayer(layerBelow, handle, header, 0, kPartHeaderSize)) {
        RecordText("FileStack_Streaming::StreamingOpen - Failed to write .part header section");
        return false;
    }

    const uint64_t count = file->blocks.size();
    for (uint64_t i = 0; i < count; ++i) {
        StreamBlock& block = file->blocks[i];
        block.state = kBlockMissing;
        block.storagePosition = 0;
        block.reserved = 0;
    }
    StdVector<uint8_t> zeros(std::min<uint64_t>(count * kPartEntrySize, kTablePieceBytes), 0);
    for (uint64_t first = 0; first < count;) {
        const uint64_t entries = std::min<uint64_t>(count - first, kTablePieceBytes / kPartEntrySize);
        if (!WriteExactlyOnLayer(layerBelow, handle, zeros.data(), PartDataStart(first),
                                 uint32_t(entries * kPartEntrySize))) {
            RecordText("FileStack_Streaming::StreamingOpen - Failed to write .part storage section");
            return false;
        }
        first += entries;
    }
    file->complete = 0;
    file->parsed = 1;
    file->presentHint = 0;
    file->storageEnd = PartDataStart(count);
    TruncateOnLayer(layerBelow, handle, file->storageEnd);
    Log::Write(Log::kChannelProfiling, kInitializationLog, "Reinitialized Part file '%s' succeeded.\n", name);
    return true;
}

bool WriteBlockEntry(FileStackLayer* layerBelow, StreamedFile* file, FileHandle handle, uint64_t index)
{
    if (!g_ready.load(std::memory_order_acquire) || file == nullptr)
        return false;
    if ((file->flags & kStreamedFileNoStorage) != 0 || index >= file->blocks.size())
        return true;
    Mutex::ScopedLock lock(StorageLock());
    const StreamBlock& block = file->blocks[index];
    uint8_t entry[kPartEntrySize];
    PutU32(entry, uint32_t(block.state));
    PutU64(entry + 4, block.storagePosition);
    PutU64(entry + 12, block.reserved);
    if (!WriteExactlyOnLayer(layerBelow, handle, entry, PartDataStart(index), kPartEntrySize)) {
        RecordText("Failed to write storage information chunk");
        return false;
    }
    return true;
}

// ---- the write queue ---------------------------------------------------------------------

bool QueueBlockWrite(FileStackLayer* layerBelow, FileHandle handle, StreamedFile* file, void* data, uint64_t offset,
                     uint32_t length, bool takeOwnership)
{
    auto drop = [&] {
        if (takeOwnership)
            Memory::Free(data);
    };
    if (file == nullptr || handle == nullptr || data == nullptr) {
        drop();
        return false;
    }
    const uint64_t index = offset / kStreamingBlockSize;
    // Only whole blocks: a part of one would be stored as all of it.
    if (offset % kStreamingBlockSize != 0 || index >= file->blocks.size() ||
        length != BlockLength(file->size, index)) {
        drop();
        return false;
    }
    uint8_t* owned = static_cast<uint8_t*>(data);
    if (!takeOwnership) {
        owned = static_cast<uint8_t*>(Memory::Allocate(length));
        std::memcpy(owned, data, length);
    }
    ReserveBudget(length);
    bool queued = false;
    bool notify = false;
    {
        Mutex::ScopedLock lock(StorageLock());
        notify = CountTransferredBytes(length);
        StreamBlock& block = file->blocks[index];
        if (g_ready.load(std::memory_order_acquire) && !g_stop.load(std::memory_order_acquire) &&
            (file->flags & kStreamedFileNoStorage) == 0 &&
            (block.state == kBlockMissing || block.state == kBlockQueued || block.state == kBlockDownloading)) {
            PendingWrite* element = new (Memory::Allocate(sizeof(PendingWrite))) PendingWrite();
            element->layer = layerBelow;
            element->pending = 1;
            element->handle = handle;
            element->file = file;
            element->data = owned;
            element->offset = offset;
            element->length = length;
            RetainStreamedHandle(handle);
            g_queue.push_back(element);
            block.state = kBlockDownloaded;
            Event::Set(g_event);
            queued = true;
        }
    }
    if (!queued) {
        ReturnBudget(length);
        Memory::Free(owned);
    }
    if (notify)
        NotifyStreamingProgress();
    return true;
}

bool QueueBlockWrites(FileStackLayer* layerBelow, FileHandle handle, StreamedFile* file, const void* data,
                      uint64_t offset, uint32_t length)
{
    if (file == nullptr || handle == nullptr || data == nullptr || length == 0)
        return false;
    const uint64_t first = offset / kStreamingBlockSize;
    if (offset % kStreamingBlockSize != 0 || first >= file->blocks.size())
        return false;
    const uint64_t last = (offset + length - 1) / kStreamingBlockSize;
    const uint64_t end = last * kStreamingBlockSize + BlockLength(file->size, last);
    // Whole blocks only, as for one block.
    if (last >= file->blocks.size() || end != offset + length)
        return false;
    // Each block gets its own copy (the storage thread frees them one by
    // one); the run is queued with one hold of the storage lock and one
    // signal, so that the thread writing the blocks and the thread handing
    // them over do not take turns at the lock for every block.
    const uint8_t* source = static_cast<const uint8_t*>(data);
    StdVector<uint8_t*> copies;
    copies.reserve(size_t(last - first + 1));
    for (uint64_t index = first; index <= last; ++index) {
        const uint32_t blockLength = BlockLength(file->size, index);
        uint8_t* copy = static_cast<uint8_t*>(Memory::Allocate(blockLength));
        std::memcpy(copy, source + (index - first) * kStreamingBlockSize, blockLength);
        copies.push_back(copy);
    }
    ReserveBudget(length);
    uint32_t unused = 0;
    bool notify = false;
    {
        Mutex::ScopedLock lock(StorageLock());
        bool any = false;
        for (uint64_t index = first; index <= last; ++index) {
            const uint32_t blockLength = BlockLength(file->size, index);
            uint8_t*& copy = copies[size_t(index - first)];
            notify = CountTransferredBytes(blockLength) || notify;
            StreamBlock& block = file->blocks[index];
            if (g_ready.load(std::memory_order_acquire) && !g_stop.load(std::memory_order_acquire) &&
                (file->flags & kStreamedFileNoStorage) == 0 &&
                (block.state == kBlockMissing || block.state == kBlockQueued || block.state == kBlockDownloading)) {
                PendingWrite* element = new (Memory::Allocate(sizeof(PendingWrite))) PendingWrite();
                element->layer = layerBelow;
                element->pending = 1;
                element->handle = handle;
                element->file = file;
                element->data = copy;
                element->offset = index * kStreamingBlockSize;
                element->length = blockLength;
                RetainStreamedHandle(handle);
                g_queue.push_back(element);
                block.state = kBlockDownloaded;
                copy = nullptr;
                any = true;
            } else {
                unused += blockLength;
            }
        }
        if (any)
            Event::Set(g_event);
    }
    for (uint8_t* copy : copies)
        Memory::Free(copy);
    if (unused != 0)
        ReturnBudget(unused);
    if (notify)
        NotifyStreamingProgress();
    return true;
}

bool FlushPendingWrites(FileStackLayer*, FileHandle handle)
{
    Mutex::ScopedLock lock(StorageLock());
    for (PendingWrite* element : g_queue) {
        if (element->handle != handle || !element->pending)
            continue;
        WriteBlockToStorage(element);
        element->pending = 0;
        FreeElementData(element);
    }
    return true;
}

bool FinishStreamedFileOnClose(FileStackLayer* layerBelow, FileHandle handle, StreamedFile* file)
{
    if (file == nullptr)
        return false;
    if ((file->flags & kStreamedFileNoStorage) != 0)
        return true;
    Mutex::ScopedLock lock(StorageLock());
    if ((file->flags & kStreamedFileSequential) != 0) {
        bool all = true;
        for (const StreamBlock& block : file->blocks)
            all = all && block.state == kBlockStored;
        if (all) {
            file->complete = 1;
            return true;
        }
    }
    const bool result = FlushPendingWrites(layerBelow, handle);
    for (StreamBlock& block : file->blocks)
        if (block.state != kBlockStored)
            block.state = kBlockMissing;
    file->presentHint = 0;
    return result;
}

bool CopyPendingBlock(StreamedFile* file, uint64_t blockStart, uint32_t skip, void* destination, uint32_t length)
{
    Mutex::ScopedLock lock(StorageLock());
    for (auto it = g_queue.rbegin(); it != g_queue.rend(); ++it) {
        const PendingWrite* element = *it;
        if (element->file != file || element->offset != blockStart || !element->pending || element->data == nullptr)
            continue;
        if (uint64_t(skip) + length > element->length)
            return false;
        std::memcpy(destination, element->data + skip, length);
        return true;
    }
    return false;
}

void SetStreamingWriteQueueLimit(uint64_t bytes)
{
    g_queueLimit.store(bytes, std::memory_order_relaxed);
    g_budgetChanged.notify_all();
}

uint64_t GetStreamingPendingWriteBytes()
{
    std::lock_guard<std::mutex> lock(g_budgetLock);
    return g_pendingBytes;
}

void HoldStreamingStorageWrites(bool hold)
{
    g_hold.store(hold, std::memory_order_release);
}

uint32_t GetStreamingWriteQueueLength()
{
    Mutex::ScopedLock lock(StorageLock());
    return uint32_t(g_queue.size());
}
