#include "Packages/Kivra/KFileArchive.h"

#include <algorithm>
#include <deque>
#include <new>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/IOUnit/IOWorkerPool.h"
#include "Packages/IOUnit/IOChecksumUnit.h"
#include "Packages/Kivra/KFileLookup.h"
#include "Packages/Kivra/KFileWrite.h"
#include "Packages/Kivra/KFileWritePipeline.h"
#include "System/ErrorState.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/String.h"
#include "System/Thread.h"
#include "System/Using.h"

namespace Tarvolin::Kivra {

namespace {

// Handles: the low 16 bits are a slot of the handle table plus one (so a
// handle is never 0), the high 16 bits the slot's generation, which moves
// on every time the slot is freed. Freed slots are reused oldest first, so
// a stale handle only names a new archive again after its slot has been
// through 65536 archives.
constexpr uint32_t k_handleSlotBits = 16;
constexpr uint32_t k_handleSlotMask = (1u << k_handleSlotBits) - 1;
constexpr uint32_t k_maximumHandleSlots = k_handleSlotMask; // slots 0..65534

struct HandleSlot {
    KArchive* record = nullptr;
    uint16_t generation = 0;
};

struct ArchiveModuleState {
    Mutex registryMutex;
    Mutex basePathMutex;
    char basePath[k_archivePathSize] = {};
    ArchiveRegistry registry;
    StdVector<HandleSlot> handleSlots;
    std::deque<uint32_t, Memory::Allocator<uint32_t>> freeSlots;
    IOWorkerPool* workerPool = nullptr;
};

Thread::OnceRecord s_moduleOnce;
ArchiveModuleState* s_module = nullptr;
// The process-wide sequence counter: starts at the most negative value.
std::atomic<uint32_t> s_sequence{0x80000000u};
std::atomic<uint32_t> s_lastError{0};

void SetBasePathToApplicationFolder(ArchiveModuleState* state)
{
    if (!File::GetApplicationFolderPath(state->basePath, int32_t(sizeof state->basePath)))
        state->basePath[0] = '\0';
}

void ShutdownModule();

IOWorkerPool* ArchiveWorkerPoolSource()
{
    return s_module != nullptr ? s_module->workerPool : nullptr;
}

void InitializeModule(void*)
{
    auto* state = static_cast<ArchiveModuleState*>(
        Memory::Allocate(sizeof(ArchiveModuleState), Memory::k_zeroFill));
    new (state) ArchiveModuleState();
    SetBasePathToApplicationFolder(state);
    void* pool = Memory::Allocate(sizeof(IOWorkerPool));
    state->workerPool = new (pool) IOWorkerPool();
    s_module = state;
    Using::SetShutdownFunction(Using::k_kivraModule, &ShutdownModule);
    // Changed archives are written back by the archive writer; the read
    // side's hooks (name index, attributes loader) are in place before any
    // table loads; the checksum units borrow workers from this module's pool.
    InstallArchiveWriter();
    InstallReadHooks();
    IOChecksumUnit::SetWorkerPoolSource(&ArchiveWorkerPoolSource);
}

ArchiveModuleState& Module()
{
    Thread::CallOnce(&s_moduleOnce, &InitializeModule, nullptr);
    return *s_module;
}

// Tears the module state down; records still open are destroyed without
// writing anything back. A later use initialises the module again.
void ShutdownModule()
{
    ArchiveModuleState* state = s_module;
    if (state == nullptr)
        return;
    state->registryMutex.Lock();
    ArchiveRegistry records;
    records.swap(state->registry);
    for (HandleSlot& slot : state->handleSlots)
        slot.record = nullptr;
    state->registryMutex.Unlock();
    for (KArchive* record : records) {
        record->handle = 0;
        DestroyArchiveRecord(record);
    }
    IOChecksumUnit::SetWorkerPoolSource(nullptr);
    state->workerPool->~IOWorkerPool();
    Memory::Free(state->workerPool);
    state->registryMutex.Destroy();
    state->basePathMutex.Destroy();
    s_module = nullptr;
    state->~ArchiveModuleState();
    Memory::Free(state);
    s_moduleOnce.done.store(0);
}

// Removes a registered record from the registry and frees its handle slot;
// under the registry mutex.
void UnregisterLocked(ArchiveModuleState& state, KArchive* record)
{
    if (record->handle == 0)
        return;
    state.registry.erase(record);
    const uint32_t slot = (record->handle & k_handleSlotMask) - 1;
    HandleSlot& entry = state.handleSlots[slot];
    entry.record = nullptr;
    ++entry.generation;
    state.freeSlots.push_back(slot);
    record->handle = 0;
}

} // namespace

bool NameLessNoCase::operator()(const StdString& a, const StdString& b) const
{
    // Letter case and the separator kind are folded as the name hashes fold
    // them, so the set holds one element per member whichever way a caller
    // spells the name.
    auto fold = [](char c) {
        const uint8_t byte = uint8_t(c);
        if (byte >= 'A' && byte <= 'Z')
            return uint8_t(byte - 'A' + 'a');
        return byte == '/' ? uint8_t('\\') : byte;
    };
    const size_t length = std::min(a.size(), b.size());
    for (size_t i = 0; i < length; ++i) {
        const uint8_t x = fold(a[i]);
        const uint8_t y = fold(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

bool RegistryOrderLess::operator()(const KArchive* a, const KArchive* b) const
{
    if (a->priority != b->priority)
        return a->priority > b->priority;
    return a->sequence > b->sequence;
}

KArchive* AllocateArchiveRecord()
{
    Module();
    void* memory = Memory::Allocate(sizeof(KArchive), Memory::k_zeroFill);
    KArchive* record = new (memory) KArchive();
    record->checksumFlags = KFILE_CHECKSUM_CRC32;
    record->compressionSteps.push_back(CompressionStep{k_compressionZlib, 0});
    return record;
}

void DestroyArchiveRecord(KArchive* record)
{
    if (record == nullptr)
        return;
    DestroyWritePipeline(record);
    FreePackedBlockInfo(record);
    FreeNameIndex(record);
    if (record->unit != nullptr) {
        IOUnit::Release(record->unit);
        record->unit = nullptr;
    }
    record->lock.Destroy();
    record->~KArchive();
    Memory::Free(record);
}

int32_t NextArchiveSequence()
{
    return int32_t(s_sequence.fetch_add(1));
}

ArchiveHandle RegisterArchive(KArchive* record)
{
    ArchiveModuleState& state = Module();
    Mutex::ScopedLock hold(state.registryMutex);
    uint32_t slot;
    if (!state.freeSlots.empty()) {
        slot = state.freeSlots.front();
        state.freeSlots.pop_front();
    } else {
        if (state.handleSlots.size() >= k_maximumHandleSlots)
            return 0;
        slot = uint32_t(state.handleSlots.size());
        state.handleSlots.push_back(HandleSlot{});
    }
    HandleSlot& entry = state.handleSlots[slot];
    entry.record = record;
    record->handle = (uint32_t(entry.generation) << k_handleSlotBits) | (slot + 1);
    state.registry.insert(record);
    return record->handle;
}

KArchive* GetArchivePtr(ArchiveHandle handle, bool takeUse)
{
    if (handle == 0)
        return nullptr;
    ArchiveModuleState& state = Module();
    {
        Mutex::ScopedLock hold(state.registryMutex);
        const uint32_t slot = (handle & k_handleSlotMask) - 1;
        if (slot < state.handleSlots.size()) {
            const HandleSlot& entry = state.handleSlots[slot];
            if (entry.record != nullptr && entry.record->handle == handle) {
                if (takeUse)
                    entry.record->useCount.fetch_add(1);
                return entry.record;
            }
        }
    }
    ReportArchiveError(KFILE_ERROR_INVALID_HANDLE, "GetArchivePtr");
    return nullptr;
}

void AddArchiveReference(KArchive* record)
{
    record->openCount.fetch_add(1);
    record->useCount.fetch_add(1);
}

void AddArchiveUse(KArchive* record)
{
    record->useCount.fetch_add(1);
}

bool ReleaseArchiveUse(KArchive* record)
{
    // Uses beyond the last end without the registry mutex.
    int32_t count = record->useCount.load();
    while (count > 1) {
        if (record->useCount.compare_exchange_weak(count, count - 1))
            return true;
    }
    // Possibly the last use: end it under the registry mutex, where new
    // uses of registered records are taken.
    ArchiveModuleState& state = Module();
    state.registryMutex.Lock();
    const int32_t remaining = record->useCount.fetch_sub(1) - 1;
    if (remaining != 0) {
        state.registryMutex.Unlock();
        if (remaining < 0)
            Debug::Printf(&Debug::Output,
                          "Potential race condition in client code for archive \"%s\"!\n",
                          record->name);
        return true;
    }
    // Uses taken by the write-back itself come and go above 0.
    record->useCount.store(1);
    bool result = true;
    // The one place where the library's lock order (a record's lock, then
    // its write pipeline's mutex, then the registry mutex) is taken the
    // other way round: the write-back runs here under the registry mutex
    // and then takes this record's lock, and, draining the record's write
    // pipeline, that pipeline's mutex. No other thread can hold either lock
    // or wait for it: every holder of a record's lock, and every holder of
    // its pipeline's mutex (a writer through a member's chain, a drain
    // before a lookup), holds a use of the record, and this is its last
    // use; new uses of a registered record are only taken under the
    // registry mutex, which this thread holds. (The pipeline's workers take
    // only its queue's lock, under which nothing else is taken.) The
    // write-back stays under the registry mutex so that an open of the same
    // archive meanwhile waits for it instead of reading a half-written
    // file. ThreadSanitizer's lock-order check is told so in
    // scripts/tsan.supp.
    if (record->writeBack != nullptr)
        result = record->writeBack(record);
    UnregisterLocked(state, record);
    state.registryMutex.Unlock();
    DestroyArchiveRecord(record);
    return result;
}

bool ReleaseArchive(KArchive* record)
{
    record->openCount.fetch_sub(1);
    return ReleaseArchiveUse(record);
}

Mutex& GetRegistryMutex()
{
    return Module().registryMutex;
}

const ArchiveRegistry& GetRegistryLocked()
{
    return Module().registry;
}

IOWorkerPool& GetArchiveWorkerPool()
{
    return *Module().workerPool;
}

ArchiveLock::ArchiveLock(ArchiveHandle handle, bool lock) : m_lock(lock)
{
    Take(handle);
}

ArchiveLock::~ArchiveLock()
{
    Drop();
}

void ArchiveLock::Reset(ArchiveHandle handle)
{
    Drop();
    Take(handle);
}

void ArchiveLock::Take(ArchiveHandle handle)
{
    m_record = GetArchivePtr(handle, true);
    if (m_record != nullptr && m_lock)
        m_record->lock.Lock();
}

void ArchiveLock::Drop()
{
    if (m_record == nullptr)
        return;
    KArchive* record = m_record;
    m_record = nullptr;
    if (m_lock)
        record->lock.Unlock();
    ReleaseArchiveUse(record);
}

bool MemoryCanHold(uint64_t bytes)
{
    constexpr uint64_t k_untried = 1u << 20;
    if (bytes <= k_untried)
        return true;
    if (bytes > SIZE_MAX / 2)
        return false;
    void* probe = Memory::AllocateSystem(size_t(bytes));
    if (probe == nullptr)
        return false;
    Memory::Free(probe);
    return true;
}

uint64_t GetArchiveDataEnd(KArchive* record)
{
    if (record->dataEnd != ~uint64_t(0))
        return record->dataEnd;
    uint64_t end = record->archiveStart + k_headerSizeVersion1;
    const uint32_t count = GetBlockCount(record);
    for (uint32_t i = 0; i < count; ++i) {
        BlockEntry entry;
        if (GetBlockEntry(&entry, record, i) && (entry.flags & k_blockExists) != 0) {
            const uint64_t blockEnd = entry.position + entry.storedSize;
            if (blockEnd > end)
                end = blockEnd;
        }
    }
    record->dataEnd = end;
    return end;
}

// --- base path -------------------------------------------------------------

bool MakeBasePathFile(const char* name, char* out)
{
    ArchiveModuleState& state = Module();
    char joined[k_archivePathSize];
    {
        Mutex::ScopedLock hold(state.basePathMutex);
        File::JoinPath(joined, sizeof joined, state.basePath, name);
    }
    if (File::MakeAbsolutePath(joined, out, int32_t(k_archivePathSize)))
        return true;
    String::Copy(out, joined, k_archivePathSize);
    return false;
}

bool MakeBasePathFileName(const char* path, char* out)
{
    const char* last = path != nullptr ? path : "";
    for (const char* p = last; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            last = p + 1;
    return MakeBasePathFile(last, out);
}

bool IsRegularFileOrUnknown(const char* path)
{
    File::FileInfo info = File::kUnknownFileInfo;
    if (!File::GetFileInfo(path, &info))
        return true;
    return info.kind != File::file || info.regular != 0;
}

bool UnitIsRegularFileOrUnknown(IOUnit* unit)
{
    const File::FileHandle handle = unit != nullptr ? unit->GetFileHandle() : nullptr;
    if (handle == nullptr)
        return true;
    File::FileInfo info = File::kUnknownFileInfo;
    if (!File::GetFileInfoByHandle(handle, &info))
        return true;
    return info.kind != File::file || info.regular != 0;
}

bool FindFileOnDisk(const char* name, uint32_t flags, char* out)
{
    char local[k_archivePathSize];
    if (out == nullptr)
        out = local;
    out[0] = '\0';
    if ((flags & 3) == 0 || name == nullptr)
        return false;
    if ((flags & 2) != 0) {
        if (MakeBasePathFileName(name, out) && File::Exists(out) == File::file && IsRegularFileOrUnknown(out))
            return true;
    }
    if ((flags & 1) != 0) {
        bool made;
        if (File::GetRootLength(name) != 0)
            made = String::Copy(out, name, k_archivePathSize) == String::Length(name);
        else
            made = MakeBasePathFile(name, out);
        if (made && File::Exists(out) == File::file && IsRegularFileOrUnknown(out))
            return true;
    }
    return false;
}

// --- errors ----------------------------------------------------------------------

void SetLastArchiveError(uint32_t code)
{
    s_lastError.store(code);
}

void ReportArchiveError(uint32_t code, const char* function, const char* path)
{
    SetLastArchiveError(code);
    const char* name = KFileGetErrorName(code);
    char text[k_archivePathSize + 128];
    if (path != nullptr)
        String::Format(text, sizeof text, "%s - %s - %s", function, name != nullptr ? name : "?", path);
    else
        String::Format(text, sizeof text, "%s - %s", function, name != nullptr ? name : "?");
    ErrorState::AddText(code, text, ErrorState::k_categoryArchive);
}

} // namespace Tarvolin::Kivra

using namespace Tarvolin;
using namespace Tarvolin::Kivra;

uint32_t KFileGetLastError()
{
    return s_lastError.load();
}

const char* KFileGetErrorName(uint32_t code)
{
    switch (code) {
    case KFILE_ERROR_FILE_NOT_FOUND: return "KFILE_ERROR_FILE_NOT_FOUND";
    case KFILE_ERROR_ACCESS_DENIED: return "KFILE_ERROR_ACCESS_DENIED";
    case KFILE_ERROR_INVALID_HANDLE: return "KFILE_ERROR_INVALID_HANDLE";
    case KFILE_ERROR_NOT_ENOUGH_MEMORY: return "KFILE_ERROR_NOT_ENOUGH_MEMORY";
    case KFILE_ERROR_HANDLE_EOF: return "KFILE_ERROR_HANDLE_EOF";
    case KFILE_ERROR_INVALID_PARAMETER: return "KFILE_ERROR_INVALID_PARAMETER";
    case KFILE_ERROR_OPERATION_FAILED: return "KFILE_ERROR_OPERATION_FAILED";
    case KFILE_ERROR_NOT_ARCHIVE: return "KFILE_ERROR_NOT_ARCHIVE";
    case KFILE_ERROR_BAD_PATHNAME: return "KFILE_ERROR_BAD_PATHNAME";
    case KFILE_ERROR_ALREADY_EXISTS: return "KFILE_ERROR_ALREADY_EXISTS";
    case KFILE_ERROR_FILE_INVALID: return "KFILE_ERROR_FILE_INVALID";
    case KFILE_ERROR_NOT_AUTHENTICATED: return "KFILE_ERROR_NOT_AUTHENTICATED";
    case KFILE_ERROR_BAD_COPY_RANGE: return "KFILE_ERROR_BAD_COPY_RANGE";
    case KFILE_ERROR_CANNOT_CREATE_COPY_FILE: return "KFILE_ERROR_CANNOT_CREATE_COPY_FILE";
    case KFILE_ERROR_COPY_READ_FAILED: return "KFILE_ERROR_COPY_READ_FAILED";
    case KFILE_ERROR_COPY_WRITE_FAILED: return "KFILE_ERROR_COPY_WRITE_FAILED";
    case KFILE_ERROR_COPY_CLOSE_FAILED: return "KFILE_ERROR_COPY_CLOSE_FAILED";
    default: return nullptr;
    }
}

// --- walking and fields ------------------------------------------------------------

ArchiveHandle KFileGetNextArchive(ArchiveHandle handle)
{
    Mutex::ScopedLock hold(GetRegistryMutex());
    const ArchiveRegistry& registry = GetRegistryLocked();
    if (handle == 0)
        return registry.empty() ? 0 : (*registry.begin())->handle;
    KArchive* record = GetArchivePtr(handle, false);
    if (record == nullptr)
        return 0;
    auto it = registry.find(record);
    if (it == registry.end())
        return 0;
    ++it;
    return it == registry.end() ? 0 : (*it)->handle;
}

ArchiveHandle KFileFindOpenArchive(const char* name)
{
    if (name == nullptr)
        return 0;
    Mutex::ScopedLock hold(GetRegistryMutex());
    for (KArchive* record : GetRegistryLocked())
        if (String::CompareNoCase(record->name, name) == 0)
            return record->handle;
    return 0;
}

namespace {

// Holds a use of a handle's record for a call.
class ScopedArchiveUse {
public:
    explicit ScopedArchiveUse(ArchiveHandle handle) : m_record(GetArchivePtr(handle, true)) {}
    ~ScopedArchiveUse()
    {
        if (m_record != nullptr)
            ReleaseArchiveUse(m_record);
    }
    ScopedArchiveUse(const ScopedArchiveUse&) = delete;
    ScopedArchiveUse& operator=(const ScopedArchiveUse&) = delete;
    KArchive* operator->() const { return m_record; }
    explicit operator bool() const { return m_record != nullptr; }

private:
    KArchive* m_record;
};

// The getters of one field: *out (when given) is cleared first, then set to
// the field of the archive in use; false when the handle names none.
template <class T, class Field>
bool GetArchiveField(ArchiveHandle handle, T* out, Field field)
{
    if (out != nullptr)
        *out = T{};
    ScopedArchiveUse record(handle);
    if (!record)
        return false;
    if (out != nullptr)
        *out = field(record);
    return true;
}

} // namespace

bool KFileGetArchivePriority(ArchiveHandle handle, int32_t* out)
{
    return GetArchiveField(handle, out, [](const ScopedArchiveUse& record) { return record->priority; });
}

bool KFileGetArchiveName(ArchiveHandle handle, char* buffer, uint32_t size)
{
    if (buffer != nullptr && size != 0)
        buffer[0] = '\0';
    ScopedArchiveUse record(handle);
    if (!record)
        return false;
    if (buffer != nullptr && size != 0)
        String::Copy(buffer, record->name, size);
    return true;
}

uint32_t KFileGetArchiveUserData(ArchiveHandle handle)
{
    ScopedArchiveUse record(handle);
    return record ? record->userValue : 0;
}

bool KFileSetArchiveUserData(ArchiveHandle handle, uint32_t value)
{
    ArchiveLock record(handle);
    if (!record)
        return false;
    record->userValue = value;
    return true;
}

bool KFileGetArchiveIOUnit(ArchiveHandle handle, IOUnit** out)
{
    return GetArchiveField(handle, out, [](const ScopedArchiveUse& record) { return record->unit; });
}

bool KFileArchiveHasIOUnit(ArchiveHandle handle, bool* hasUnit)
{
    ScopedArchiveUse record(handle);
    if (hasUnit != nullptr)
        *hasUnit = record && record->unit != nullptr;
    return true;
}

bool KFileGetChecksumFlags(ArchiveHandle handle, uint32_t* out)
{
    ArchiveLock record(handle);
    if (!record)
        return false;
    if (out != nullptr)
        *out = record->checksumFlags;
    return true;
}

bool KFileSetChecksumFlags(ArchiveHandle handle, uint32_t flags)
{
    ArchiveLock record(handle);
    if (!record)
        return false;
    record->checksumFlags = flags;
    return true;
}

bool KFileSetArchiveCompression(ArchiveHandle handle, uint32_t count, const CompressionStep* steps)
{
    ArchiveLock record(handle);
    if (!record)
        return false;
    record->compressionSteps.clear();
    if (steps != nullptr)
        record->compressionSteps.assign(steps, steps + count);
    return true;
}

bool KFileFlushArchive(ArchiveHandle handle)
{
    ArchiveLock record(handle);
    if (!record)
        return false;
    if (record->unit == nullptr)
        return true;
    // What the write pipeline holds reaches the unit first.
    const bool stored = DrainArchiveWrites(record.Get(), true);
    return record->unit->Flush() && stored;
}

bool KFileSetBasePath(const char* path)
{
    ArchiveModuleState& state = Module();
    const size_t length = String::Length(path);
    if (length >= k_archivePathSize - 1) {
        ReportArchiveError(KFILE_ERROR_BAD_PATHNAME, "KFileSetBasePath");
        return false;
    }
    Mutex::ScopedLock hold(state.basePathMutex);
    if (length == 0) {
        SetBasePathToApplicationFolder(&state);
    } else {
        String::Copy(state.basePath, path, sizeof state.basePath);
        File::AddTrailingSeparator(state.basePath, sizeof state.basePath, '\0');
    }
    return true;
}

void KFileGetBasePath(char* buffer, uint32_t size)
{
    ArchiveModuleState& state = Module();
    Mutex::ScopedLock hold(state.basePathMutex);
    String::Copy(buffer, state.basePath, size);
}
