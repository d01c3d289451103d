// The module registry and the core's start-up sequence.

#include "System/Using.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "System/Thread.h"
#include "System/ThreadLocalStorage.h"

namespace Tarvolin::Using {

namespace {

constinit UsingRegistry g_registry;

void EmptyShutdown() {}

[[noreturn]] void LimitReached(const char* what)
{
    std::fprintf(stderr, "Tarvolin::Using: too many %s\n", what);
    std::abort();
}

// Linear probing from a hash's home slot: the slot that holds the hash, or
// the free slot where its search ends.
template <typename Slot>
std::uint32_t ProbeForHash(const Slot (&slots)[k_nameSlots], std::uint32_t h)
{
    std::uint32_t slot = h & (k_nameSlots - 1);
    while (slots[slot].hash != 0 && slots[slot].hash != h)
        slot = (slot + 1) & (k_nameSlots - 1);
    return slot;
}

} // namespace

class UsingRegistry::Lock {
public:
    explicit Lock(pthread_mutex_t* mutex) : m_mutex(mutex) { pthread_mutex_lock(m_mutex); }
    ~Lock() { pthread_mutex_unlock(m_mutex); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    pthread_mutex_t* m_mutex;
};

Entry* UsingRegistry::FindOrCreateLocked(const char* name)
{
    const std::uint32_t h = Hash(name);
    // Names are not compared: two names with one hash are one module.
    const std::uint32_t slot = ProbeForHash(m_slots, h);
    if (m_slots[slot].hash != 0)
        return &m_entries[m_slots[slot].index];
    // There are twice as many slots as modules, so a free slot was found.
    if (m_moduleCount >= k_maximumModules)
        LimitReached("modules");

    Entry& entry = m_entries[m_moduleCount];
    entry.index = static_cast<std::uint16_t>(m_moduleCount);
    entry.uses = 0;
    entry.shutdown = &EmptyShutdown;
    entry.dependencyCount = 0;
    entry.dependencies = k_noLink;

    // Copy the name after the previous one, cut at the pool's end. With the
    // pool full, the name is the NUL that ends the pool.
    const std::uint32_t room = k_namePoolSize - m_namePoolUsed;
    if (room == 0) {
        entry.name = &m_namePool[k_namePoolSize - 1];
    } else {
        char* copy = &m_namePool[m_namePoolUsed];
        std::uint32_t length = 0;
        if (name != nullptr)
            while (length + 1 < room && name[length] != '\0') {
                copy[length] = name[length];
                ++length;
            }
        copy[length] = '\0';
        m_namePoolUsed += length + 1;
        entry.name = copy;
    }

    m_slots[slot].hash = h;
    m_slots[slot].index = entry.index;
    ++m_occupiedSlots;
    ++m_moduleCount;
    return &entry;
}

void UsingRegistry::RunCascade()
{
    // Shutdown functions run with the registry's lock released: a shutdown
    // takes locks of its own (the log's, the archive library's), and other
    // threads take those before they reach the registry (a first file-stack
    // use from inside a log write), so running them under this lock would
    // order the two both ways.
    //
    // One cascade runs at a time. A Release that arrives while one runs (a
    // shutdown function releasing a module, or another thread) only marks
    // that the walk has to look again; the running cascade picks up what it
    // changed before it ends.
    pthread_mutex_lock(&m_lock);
    if (m_inCascade) {
        m_cascadeAgain = true;
        pthread_mutex_unlock(&m_lock);
        return;
    }
    m_inCascade = true;
    bool called;
    do {
        called = false;
        m_cascadeAgain = false;
        for (std::uint32_t slot = 0; slot < k_nameSlots; ++slot) {
            if (m_slots[slot].hash == 0)
                continue;
            Entry& entry = m_entries[m_slots[slot].index];
            if (entry.shutdown == nullptr || entry.uses > 0)
                continue;
            const ShutdownFunction shutdown = entry.shutdown;
            pthread_mutex_unlock(&m_lock);
            shutdown();
            pthread_mutex_lock(&m_lock);
            // The function is cleared only once it has returned; only the
            // cascade clears it, and only one cascade runs.
            entry.shutdown = nullptr;
            std::uint16_t link = entry.dependencies;
            while (link != k_noLink) {
                DependencyLink& l = m_links[link];
                --m_entries[l.index].uses;
                const std::uint16_t next = l.next;
                l.next = m_freeLinks;  // the link can serve again
                m_freeLinks = link;
                link = next;
            }
            entry.dependencies = k_noLink;
            entry.dependencyCount = 0;
            called = true;
        }
    } while (called || m_cascadeAgain);
    m_inCascade = false;
    pthread_mutex_unlock(&m_lock);
}

Entry* UsingRegistry::FindOrCreate(const char* name)
{
    Lock lock(&m_lock);
    return FindOrCreateLocked(name);
}

Entry* UsingRegistry::Acquire(const char* name)
{
    Lock lock(&m_lock);
    Entry* entry = FindOrCreateLocked(name);
    ++entry->uses;
    return entry;
}

void UsingRegistry::Release(const char* name)
{
    {
        Lock lock(&m_lock);
        Entry* entry = FindOrCreateLocked(name);
        --entry->uses;
    }
    RunCascade();
}

DependencyLink* UsingRegistry::AddDependency(const char* name, const char* usedName)
{
    Lock lock(&m_lock);
    Entry* user = FindOrCreateLocked(name);
    Entry* used = FindOrCreateLocked(usedName);

    std::uint16_t* tail = &user->dependencies;
    while (*tail != k_noLink) {
        DependencyLink& l = m_links[*tail];
        if (l.index == used->index)
            return &l;
        tail = &l.next;
    }

    std::uint16_t link;
    if (m_freeLinks != k_noLink) {
        link = m_freeLinks;
        m_freeLinks = m_links[link].next;
    } else {
        if (m_linkCount >= k_maximumDependencyLinks)
            LimitReached("module dependencies");
        link = static_cast<std::uint16_t>(m_linkCount++);
    }
    m_links[link].index = used->index;
    m_links[link].next = k_noLink;
    *tail = link;
    ++user->dependencyCount;
    ++used->uses;
    return &m_links[link];
}

Entry* UsingRegistry::SetShutdownFunction(const char* name, ShutdownFunction function)
{
    Lock lock(&m_lock);
    Entry* entry = FindOrCreateLocked(name);
    entry->shutdown = function != nullptr ? function : &EmptyShutdown;
    return entry;
}

Entry* UsingRegistry::Find(const char* name)
{
    Lock lock(&m_lock);
    const std::uint32_t slot = ProbeForHash(m_slots, Hash(name));
    return m_slots[slot].hash != 0 ? &m_entries[m_slots[slot].index] : nullptr;
}

Entry* UsingRegistry::EntryAt(std::uint32_t index)
{
    Lock lock(&m_lock);
    return index < m_moduleCount ? &m_entries[index] : nullptr;
}

DependencyLink* UsingRegistry::LinkAt(std::uint16_t link)
{
    return link < k_maximumDependencyLinks ? &m_links[link] : nullptr;
}

UsingRegistry& GetRegistry() { return g_registry; }

Entry* Acquire(const char* name) { return g_registry.Acquire(name); }
void Release(const char* name) { g_registry.Release(name); }
DependencyLink* AddDependency(const char* name, const char* usedName)
{
    return g_registry.AddDependency(name, usedName);
}
Entry* SetShutdownFunction(const char* name, ShutdownFunction function)
{
    return g_registry.SetShutdownFunction(name, function);
}
Entry* FindOrCreate(const char* name) { return g_registry.FindOrCreate(name); }
Entry* Find(const char* name) { return g_registry.Find(name); }

ScopedUse::ScopedUse(const char* name) : m_name(name) { g_registry.Acquire(m_name); }

ScopedUse::ScopedUse(const char* name, ShutdownFunction shutdown) : m_name(name)
{
    g_registry.SetShutdownFunction(m_name, shutdown);
    g_registry.Acquire(m_name);
}

ScopedUse::~ScopedUse() { g_registry.Release(m_name); }

// ---------------------------------------------------------------------------
// The core's static module objects.
//
// Built in this order by the first start-up counter, destroyed in reverse by
// the last. Each module sets its own shutdown function when it starts
// (archive library, file stack, log); the thread-local storage module's is
// set here, and the thread module's by its initialisation in step 9.
//
// Items of the sequence that belong to subsystems outside the core are not
// here: the streaming repair index (step 2) and the streaming manifests'
// defaults with their holders of "Tarvolin::File" (step 5) are that
// subsystem's own static objects, which come after these and go before them;
// the process-launch set-up (step 8) needs no work on this system, where a
// launch always passes an argument vector.

namespace {

// A step of the sequence that only calls the registry.
struct Step {
    explicit Step(void (*run)()) { run(); }
};

struct CoreModules {
    // 1. The archive library's module and its dependencies, and the
    //    dependency of thread-local storage on memory.
    ScopedUse kivra{k_kivraModule};
    Step kivraDependencies{[] {
        AddDependency(k_kivraModule, k_memoryModule);
        AddDependency(k_kivraModule, k_fileModule);
        AddDependency(k_kivraModule, k_threadLocalStorageModule);
        AddDependency(k_threadLocalStorageModule, k_memoryModule);
    }};
    // 3. A holder of one use of the global use.
    ScopedUse globalUseHolder{k_globalUseModule};
    // 4. The file stack's module.
    ScopedUse file{k_fileModule};
    Step fileDependencies{[] { AddDependency(k_fileModule, k_memoryModule); }};
    // 6. The log's module.
    ScopedUse log{k_logModule};
    Step logDependencies{[] { AddDependency(k_logModule, k_fileModule); }};
    // 7. Memory (empty shutdown).
    ScopedUse memory{k_memoryModule, &EmptyShutdown};
    // 9. Threads, the dependency of thread-local storage on them, and the
    //    thread module's initialisation (the main thread's record).
    ScopedUse thread{k_threadModule};
    Step threadDependencies{[] {
        AddDependency(k_threadModule, k_memoryModule);
        AddDependency(k_threadLocalStorageModule, k_threadModule);
        Thread::InitializeModule();
    }};
    // 10. Thread-local storage.
    ScopedUse threadLocalStorage{k_threadLocalStorageModule, &ThreadLocalStorage::Shutdown};
    // 11. The global use, with its dependencies.
    ScopedUse globalUse{k_globalUseModule};
    Step globalUseDependencies{[] {
        AddDependency(k_globalUseModule, k_fileModule);
        AddDependency(k_globalUseModule, k_memoryModule);
    }};
};

alignas(CoreModules) unsigned char g_coreStorage[sizeof(CoreModules)];
constinit int g_startupCount = 0;
constinit bool g_started = false;

} // namespace

CoreStartup::CoreStartup()
{
    // Static construction runs on one thread, so a plain counter serves.
    if (g_startupCount++ == 0) {
        new (g_coreStorage) CoreModules;
        g_started = true;
    }
}

CoreStartup::~CoreStartup()
{
    if (--g_startupCount == 0) {
        g_started = false;
        std::launder(reinterpret_cast<CoreModules*>(g_coreStorage))->~CoreModules();
    }
}

bool CoreStartup::IsStarted() { return g_started; }

} // namespace Tarvolin::Using
