// The file stack: management of the layers, the null layer, the bootstrap
// table and the front ends of the file API.
#include "System/File/FileStack.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "System/ErrorState.h"
#include "System/File/Path.h"
#include "System/Memory.h"
#include "System/String.h"
#include "System/Using.h"

namespace Tarvolin::File {

// Turns file calls into request records and dispatches them through a linked list of function
// tables, one slot per operation. A front end fills in a request and sends it to the table in
// g_top; the chosen slot answers it or passes it to the next layer, and results come back in the
// same request. g_top starts at a static bootstrap table whose slots install the POSIX layer over
// the null layer and then send the request again. Pushed layers go on top. After shutdown g_top is
// null, which makes later calls fail instead of installing the stack again.
std::atomic<bool> s_writeLockEnabled{false};

// PeekFileInfo returns the address of this very object on failure, and GetFileInfoByHandle
// recognises the failure by that address, not by the contents. Its regular field is 0, so
// OpenRegularFile also refuses a handle whose query failed.
const FileInfo kUnknownFileInfo = {nullptr, ~uint64_t(0), 0, 0, 0, 0, 0, 0};

namespace {

// ---- null layer ------------------------------------------------------------

bool NullAnswer(FileStackLayer*, FileStackRequest* request)
{
    // The bottom of the stack fails each request that reaches it, except Shutdown: a layer that
    // passes Shutdown down the chain gets true at the end.
    return request->op == FileStackOp::Shutdown;
}

// ---- bootstrap -------------------------------------------------------------

bool InstallDefaultFileStack(FileStackLayer* layer, FileStackRequest* request);

// Being constexpr, it lets the bootstrap and null tables be initialised as constants, so their
// slots are filled before any dynamic initialiser can make a file call. The identity is the
// address of the table being built, which is why each table passes its own.
constexpr FileStackLayer MakeUniformTable(const FileStackLayer* identity, FileStackSlot slot)
{
    FileStackLayer table{identity, nullptr, {}};
    for (uint32_t i = 0; i < kFileStackSlotCount; ++i)
        table.slots[i] = slot;
    return table;
}

// The stack top when the process starts; replaced by the default stack on
// the first request and never part of the stack afterwards.
FileStackLayer g_bootstrapTable = MakeUniformTable(&g_bootstrapTable, InstallDefaultFileStack);

// Three states: the bootstrap table (nothing requested yet), a heap copy made by CopyTable
// (running), and null (shut down). Stores use release and loads acquire, so a thread that sees a
// new top also sees its filled slots and next pointer.
std::atomic<FileStackLayer*> g_top{&g_bootstrapTable};

// Guards the installation of the default stack, so that two first requests
// on two threads cannot both install one.
std::mutex g_installLock;

// Makes the heap copy that is linked into the stack, so one constant table can serve as a
// template. Slots the table leaves null are taken from the layer below; as that layer was filled
// the same way, one step is enough however deep the stack is. CallLayer hands an inherited
// function the upper layer, not the one it came from.
FileStackLayer* CopyTable(const FileStackLayer* table, FileStackLayer* next)
{
    auto* copy = static_cast<FileStackLayer*>(
        Memory::Allocate(sizeof(FileStackLayer), Memory::k_zeroFill));
    *copy = *table;
    // Keeps the address of the source table, because the copy has an address of its own and
    // FindFileStackLayer searches by the table the caller knows.
    copy->identity = table->identity != nullptr ? table->identity : table;
    copy->next = next;
    if (next != nullptr) {
        for (uint32_t i = 0; i < kFileStackSlotCount; ++i)
            if (copy->slots[i] == nullptr)
                copy->slots[i] = next->slots[i];
    }
    return copy;
}

// Runs as a slot of the bootstrap table. Sending the same request again cannot come back here,
// since g_top no longer points to the bootstrap table once EnsureDefaultFileStack returns true.
bool InstallDefaultFileStack(FileStackLayer*, FileStackRequest* request)
{
    if (!EnsureDefaultFileStack())
        return false;
    return SendToTop(request);
}

} // namespace

const FileStackLayer g_NullLayerTable = MakeUniformTable(&g_NullLayerTable, NullAnswer);

// ---- stack management ------------------------------------------------------

FileStackLayer* GetFileStackTop()
{
    return g_top.load(std::memory_order_acquire);
}

// Answers whether a usable stack exists, installing the default one on first use. A null top means
// shut down and gives false; it is never replaced by a new stack.
bool EnsureDefaultFileStack()
{
    FileStackLayer* top = g_top.load(std::memory_order_acquire);
    if (top != &g_bootstrapTable)
        return top != nullptr;
    std::lock_guard<std::mutex> guard(g_installLock);
    // Looked at again under the lock: another thread may have installed the stack between the
    // first look and the lock, and a second installation would drop its layers.
    top = g_top.load(std::memory_order_acquire);
    if (top != &g_bootstrapTable)
        return top != nullptr;
    // Built from the bottom up, because CopyTable fills empty slots from a layer that must already
    // be complete. Operations the POSIX table leaves null therefore end in NullAnswer.
    FileStackLayer* nullLayer = CopyTable(&g_NullLayerTable, nullptr);
    FileStackLayer* posix = CopyTable(&g_PosixLayerTable, nullLayer);
    g_top.store(posix, std::memory_order_release);
    Using::SetShutdownFunction(Using::k_fileModule, ShutdownFileStack);
    return true;
}

// Puts a copy of the table on top and returns that copy, which the stack owns and
// ShutdownFileStack frees. The default stack is installed first, so a pushed layer never has the
// bootstrap table below it. Null when table is null or the stack has been shut down.
FileStackLayer* PushFileStack(const FileStackLayer* table)
{
    if (table == nullptr || !EnsureDefaultFileStack())
        return nullptr;
    FileStackLayer* top = g_top.load(std::memory_order_acquire);
    if (top == nullptr)
        return nullptr;
    FileStackLayer* copy = CopyTable(table, top);
    // The copy is complete and linked before it becomes visible.
    g_top.store(copy, std::memory_order_release);
    return copy;
}

// Lets the layers handle Shutdown while the stack is still in place, then clears the top and frees
// the copies. No other thread may be inside a file call by then, since the tables it would use are
// freed. A second call finds a null top and does nothing.
void ShutdownFileStack()
{
    FileStackLayer* top = g_top.load(std::memory_order_acquire);
    if (top == nullptr)
        return;
    // A Shutdown sent to the bootstrap table would install the default stack just to end it. If
    // nothing was ever requested, only the top is cleared.
    if (top != &g_bootstrapTable) {
        FileStackRequest request;
        request.op = FileStackOp::Shutdown;
        CallLayer(top, &request);
    }
    g_top.store(nullptr, std::memory_order_release);
    for (FileStackLayer* layer = top; layer != nullptr && layer != &g_bootstrapTable;) {
        // Read before the layer is freed, as the pointer lies in the freed memory.
        FileStackLayer* next = layer->next;
        Memory::Free(layer);
        layer = next;
    }
}

// Returns the uppermost copy when the same table was pushed twice. It does not install the default
// stack: before the first request it sees only the bootstrap table, so a search for the POSIX
// table gives null.
FileStackLayer* FindFileStackLayer(const FileStackLayer* table)
{
    for (FileStackLayer* layer = GetFileStackTop(); layer != nullptr; layer = layer->next)
        if (layer->identity == table)
            return layer;
    return nullptr;
}

// The single place where a slot is called. A null layer, which is what the top is after shutdown,
// gives false, and so does an operation outside the slot range; the front ends rely on this and do
// not check the top themselves.
bool CallLayer(FileStackLayer* layer, FileStackRequest* request)
{
    if (layer == nullptr || request == nullptr)
        return false;
    const uint32_t index = FileStackSlotIndex(request->op);
    if (index >= kFileStackSlotCount || layer->slots[index] == nullptr)
        return false;
    return layer->slots[index](layer, request);
}

// For a layer's own functions: hands the request on unchanged, with everything already written
// into it. The lowest layer has no next, so the answer there is false.
bool PassToNextLayer(FileStackLayer* layer, FileStackRequest* request)
{
    if (layer == nullptr || layer->next == nullptr)
        return false;
    return CallLayer(layer->next, request);
}

bool SendToTop(FileStackRequest* request)
{
    return CallLayer(GetFileStackTop(), request);
}

// ---- front ends ------------------------------------------------------------

namespace {

bool Send(FileStackRequest& request, uint32_t op)
{
    request.op = op;
    return SendToTop(&request);
}

// One transfer of *count bytes to or from buffer, sent to `layer`, or to the
// top when layer is null; on success *count is what was transferred.
// clearCount sets *count to 0 first, so that a failed read reports nothing
// read; the other transfers leave it as it was on failure.
bool Transfer(FileStackLayer* layer, uint32_t op, FileHandle handle, void* buffer, uint64_t offset,
              uint32_t* count, uint32_t ioFlags, bool clearCount)
{
    if (count == nullptr)
        return false;
    FileStackRequest request;
    request.op = op;
    request.handle = handle;
    request.buffer = buffer;
    request.offset = offset;
    request.count = *count;
    request.ioFlags = ioFlags;
    // Must come after *count was copied into the request; otherwise the layer would be asked for 0
    // bytes.
    if (clearCount)
        *count = 0;
    if (!(layer != nullptr ? CallLayer(layer, &request) : SendToTop(&request)))
        return false;
    *count = request.count;
    return true;
}

bool RefuseAll(const EnumerationEntry*)
{
    return false;
}

struct DirectoriesLastContext {
    const char* folder;
    void* userData;
    EnumerateCallback callback;
    StdVector<StdString> folders;
    bool stopped = false;
};

// Sits between the layer and the caller's callback. The entry's userData is the context here, so
// files are forwarded in a new entry that carries the caller's own userData and folder. Folder
// names are copied, as an entry's name is valid only during the callback.
bool CollectEntry(const EnumerationEntry* entry)
{
    auto* context = static_cast<DirectoriesLastContext*>(entry->userData);
    if (entry->isFolder) {
        context->folders.emplace_back(entry->name);
        return true;
    }
    const EnumerationEntry forwarded{context->folder, entry->name, context->userData, false};
    if (!context->callback(&forwarded)) {
        context->stopped = true;
        return false;
    }
    return true;
}

} // namespace

bool SetWorkingDirectory(const char* path)
{
    FileStackRequest request;
    request.path = path;
    return Send(request, FileStackOp::SetWorkingDirectory);
}

bool Close(FileHandle handle)
{
    FileStackRequest request;
    request.handle = handle;
    return Send(request, FileStackOp::Close);
}

bool GetWorkingDirectory(char* buffer, int32_t size)
{
    if (buffer != nullptr && size > 0)
        buffer[0] = '\0';
    FileStackRequest request;
    request.textBuffer = buffer;
    request.textSize = size;
    return Send(request, FileStackOp::GetWorkingDirectory);
}

bool Enumerate(const char* path, void* userData, EnumerateCallback callback, bool noFollowLinks)
{
    FileStackRequest request;
    request.path = path;
    request.userData = userData;
    request.callback = callback;
    request.mode = noFollowLinks ? 1 : 0;
    request.reserved2 = 0;
    return Send(request, FileStackOp::Enumerate);
}

// RefuseAll stops the listing at the first entry, so the answer rests on Enumerate failing when it
// is stopped. False therefore also covers a folder that could not be listed.
bool IsDirectoryEmpty(const char* path)
{
    return Enumerate(path, nullptr, RefuseAll, true);
}

// Files reach the callback while the listing runs, folders only after it has ended: entries a.txt,
// sub, b.txt arrive as a.txt, b.txt, sub. The callback can thus work on a folder without the
// listing of its parent still being open. A failed listing returns before any folder is reported.
bool EnumerateDirectoriesLast(const char* path, void* userData, EnumerateCallback callback,
                              bool noFollowLinks)
{
    if (callback == nullptr)
        return false;
    DirectoriesLastContext context{path, userData, callback, {}, false};
    if (!Enumerate(path, &context, CollectEntry, noFollowLinks))
        return false;
    for (const StdString& name : context.folders) {
        const EnumerationEntry entry{path, name.c_str(), userData, true};
        if (!callback(&entry))
            return false;
    }
    return true;
}

// A failed query also answers missing, so the result alone does not tell an absent object from one
// that could not be looked at.
uint32_t Exists(const char* path)
{
    if (path == nullptr)
        return missing;
    FileStackRequest request;
    request.path = path;
    request.info = &request.infoBuffer;
    if (!Send(request, FileStackOp::Exists) || request.info == nullptr)
        return missing;
    return request.info->kind;
}

bool IsDirectory(const char* path)
{
    return Exists(path) == folder;
}

bool IsFile(const char* path)
{
    return Exists(path) == file;
}

bool Flush(FileHandle handle)
{
    FileStackRequest request;
    request.handle = handle;
    return Send(request, FileStackOp::Flush);
}

bool GetFileInfoOnLayer(FileStackLayer* layer, const char* path, FileInfo* out)
{
    if (layer == nullptr)
        return false;
    FileStackRequest request;
    request.op = FileStackOp::GetFileInfo;
    request.path = path;
    request.infoMask = 0;
    request.reserved1 = -1;
    request.info = &request.infoBuffer;
    if (!CallLayer(layer, &request) || request.info == nullptr)
        return false;
    if (out != nullptr)
        *out = *request.info;
    return true;
}

// Works as the very first file call too: the top is then the bootstrap table, whose slot installs
// the default stack and sends the request again.
bool GetFileInfo(const char* path, FileInfo* out)
{
    return GetFileInfoOnLayer(GetFileStackTop(), path, out);
}

bool GetFileInfoByHandle(FileHandle handle, FileInfo* out)
{
    const FileInfo* info = PeekFileInfo(handle);
    if (info == &kUnknownFileInfo)
        return false;
    if (out != nullptr)
        *out = *info;
    return true;
}

const FileInfo* PeekFileInfo(FileHandle handle)
{
    FileStackRequest request;
    request.handle = handle;
    request.infoMask = 0;
    request.reserved1 = -1;
    if (!Send(request, FileStackOp::GetFileInfo) || request.info == nullptr)
        return &kUnknownFileInfo;
    // A copy of the calling thread's own: a layer's record may be refreshed
    // by another thread that uses the same handle.
    thread_local FileInfo copy;
    // The returned pointer stays the same for a thread, and its next successful call overwrites
    // the record. Copy the contents to keep them, as GetFileInfoByHandle does.
    copy = *request.info;
    return &copy;
}

uint64_t GetFreeSpace(const char* path)
{
    FileStackRequest request;
    request.path = path;
    // The layer answers in offset, the request's 64-bit field; GetRootLength and Tell read their
    // results from it too.
    return Send(request, FileStackOp::GetFreeSpace) ? request.offset : 0;
}

bool Tell(FileHandle handle, uint64_t* position)
{
    FileStackRequest request;
    request.handle = handle;
    request.offset = 0;
    request.whence = kSeekCurrent;
    if (!Send(request, FileStackOp::Tell))
        return false;
    if (position != nullptr)
        *position = request.offset;
    return true;
}

uint32_t GetRootLength(const char* path)
{
    FileStackRequest request;
    request.path = path;
    return Send(request, FileStackOp::GetRootLength) ? static_cast<uint32_t>(request.offset) : 0;
}

bool IsInUse(const char* path)
{
    FileStackRequest request;
    request.path = path;
    return Send(request, FileStackOp::IsInUse);
}

bool CreateDirectoryEx(const char* path, bool recursive, bool secondFlag)
{
    FileStackRequest request;
    request.path = path;
    request.recursive = recursive ? 1 : 0;
    request.secondFlag = secondFlag ? 1 : 0;
    return Send(request, FileStackOp::CreateDirectoryEx);
}

bool CreateDirectory(const char* path, bool recursive)
{
    return CreateDirectoryEx(path, recursive, false);
}

bool Move(const char* from, const char* to)
{
    FileStackRequest request;
    request.path = from;
    request.secondPath = to;
    return Send(request, FileStackOp::Move);
}

bool Rename(const char* from, const char* to)
{
    FileStackRequest request;
    request.path = from;
    request.secondPath = to;
    // The only difference from Move, which leaves mode at its default: the same operation is sent,
    // and this value tells the layer not to fall back to copying.
    request.mode = kMoveWithoutCopy;
    return Send(request, FileStackOp::Move);
}

bool Open(const char* path, OpenMode mode, FileHandle* out)
{
    if (out == nullptr)
        return false;
    FileStackRequest request;
    request.path = path;
    request.mode = mode;
    request.handle = nullptr;
    if (!Send(request, FileStackOp::Open))
        return false;
    *out = request.handle;
    return true;
}

bool OpenRegularFile(const char* path, OpenMode mode, FileHandle* out)
{
    if (out == nullptr)
        return false;
    FileHandle handle = nullptr;
    if (!Open(path, mode, &handle))
        return false;
    if (!PeekFileInfo(handle)->regular) {
        // Closed before the error is recorded, so that nothing Close leaves in the thread's error
        // state can replace the reason given here. The caller's *out stays untouched.
        Close(handle);
        ErrorState::SetCode(kCodeNotARegularFile);
        char text[kFolderPathSize + 64];
        String::Format(text, sizeof text, "Open - Not a regular file - %s", path);
        ErrorState::AddText(kCodeNotARegularFile, text, ErrorState::k_categoryCore);
        return false;
    }
    *out = handle;
    return true;
}

// Opens and closes at once, so what happens to an existing file depends on mode alone: with
// kOpenExclusive it fails, with kOpenCreateTruncate the file is emptied.
bool Create(const char* path, OpenMode mode)
{
    FileHandle handle = nullptr;
    if (!Open(path, mode, &handle))
        return false;
    Close(handle);
    return true;
}

bool Read(FileHandle handle, void* buffer, uint32_t* count)
{
    return Transfer(nullptr, FileStackOp::Read, handle, buffer, 0, count, 0, true);
}

bool ReadExactly(FileHandle handle, void* buffer, uint32_t size)
{
    uint32_t count = size;
    // A short read counts as failure: asking for 16 bytes with 10 left gives count 10 and false,
    // though those 10 bytes may already be in the buffer.
    return Read(handle, buffer, &count) && count == size;
}

bool ReadAt(FileHandle handle, void* buffer, uint64_t offset, uint32_t* count, uint32_t ioFlags)
{
    return Transfer(nullptr, FileStackOp::ReadAt, handle, buffer, offset, count, ioFlags, true);
}

bool ReadAtOnLayer(FileStackLayer* layer, FileHandle handle, void* buffer, uint64_t offset,
                   uint32_t* count)
{
    // Checked here because Transfer takes a null layer to mean the top of the stack. Unlike
    // ReadAt, this leaves *count as it was on failure.
    if (layer == nullptr)
        return false;
    return Transfer(layer, FileStackOp::ReadAt, handle, buffer, offset, count, 0, false);
}

bool RemoveDirectory(const char* path)
{
    FileStackRequest request;
    request.path = path;
    request.recursive = 0;
    return Send(request, FileStackOp::RemoveDirectory);
}

bool SetEndOfFile(FileHandle handle, uint64_t offset, uint32_t whence)
{
    FileStackRequest request;
    request.handle = handle;
    request.offset = offset;
    request.whence = whence;
    return Send(request, FileStackOp::SetEndOfFile);
}

bool Seek(FileHandle handle, uint64_t offset, uint32_t whence)
{
    FileStackRequest request;
    request.handle = handle;
    request.offset = offset;
    request.whence = whence;
    return Send(request, FileStackOp::Seek);
}

bool Delete(const char* path)
{
    FileStackRequest request;
    request.path = path;
    return Send(request, FileStackOp::Delete);
}

bool Write(FileHandle handle, const void* buffer, uint32_t* count)
{
    // The const is cast away because one request type serves both directions; a layer must not
    // write to the buffer in a write operation.
    return Transfer(nullptr, FileStackOp::Write, handle, const_cast<void*>(buffer), kCurrentPosition, count, 0,
                    false);
}

bool WriteBuffer(FileHandle handle, const void* buffer, uint32_t size)
{
    uint32_t count = size;
    return Write(handle, buffer, &count);
}

bool WriteAt(FileHandle handle, const void* buffer, uint64_t offset, uint32_t* count,
             uint32_t ioFlags)
{
    return Transfer(nullptr, FileStackOp::WriteAt, handle, const_cast<void*>(buffer), offset, count, ioFlags,
                    false);
}

bool WriteBufferAt(FileHandle handle, const void* buffer, uint64_t offset, uint32_t size,
                   uint32_t ioFlags)
{
    uint32_t count = size;
    return WriteAt(handle, buffer, offset, &count, ioFlags);
}

bool WriteAtOnLayer(FileStackLayer* layer, FileHandle handle, const void* buffer, uint64_t offset,
                    uint32_t* count)
{
    if (layer == nullptr)
        return false;
    return Transfer(layer, FileStackOp::WriteAt, handle, const_cast<void*>(buffer), offset, count, 0, false);
}

bool IsAbsolutePath(const char* path)
{
    FileStackRequest request;
    request.path = path;
    return Send(request, FileStackOp::IsAbsolute);
}

bool MakeAbsolutePath(const char* path, char* buffer, int32_t size, bool resolveLinks)
{
    FileStackRequest request;
    request.path = path;
    request.textBuffer = buffer;
    request.textSize = size;
    request.resolveLinks = resolveLinks ? 1 : 0;
    return Send(request, FileStackOp::MakeAbsolutePath);
}

bool CopyFile(const char* from, const char* to, bool overwrite)
{
    FileStackRequest request;
    request.path = from;
    request.secondPath = to;
    request.overwrite = overwrite ? 1 : 0;
    return Send(request, FileStackOp::Copy);
}

bool SetNoCache(FileHandle handle, bool noCache)
{
    FileStackRequest request;
    request.handle = handle;
    request.mode = noCache ? kOpenNoCache : 0;
    return Send(request, FileStackOp::SetNoCache);
}

bool SetFileInfo(const char* path, FileHandle handle, const FileInfo* info, uint32_t infoMask)
{
    if (info == nullptr)
        return false;
    FileStackRequest request;
    request.path = path;
    request.handle = handle;
    // The layer works on a copy, so whatever it changes in the record does not reach the caller's
    // const one.
    request.infoBuffer = *info;
    request.info = &request.infoBuffer;
    request.infoMask = infoMask;
    return Send(request, FileStackOp::SetFileInfo);
}

} // namespace Tarvolin::File
