#pragma once
// The module registry: named use counts, dependencies between modules and
// the shutdown cascade.
//
// The core's modules and a few long-lived objects are held alive by named
// use counts. A module is entered by name on first mention; each user
// acquires it and releases it later; a module may declare that it uses
// others. When a module's count falls to zero or below, its shutdown
// function runs once and its uses of other modules are released, which can
// shut those down in turn. The registry starts nothing: modules initialise
// themselves lazily. It is what orders the shutdown at process exit.
//
// Everything here lives in constant-initialised static storage, so the
// registry works before any other static object has been constructed.
//
// Start-up order: every translation unit that includes this header holds a
// start-up counter object (below). The first one constructed anywhere in the
// process builds the core's static module objects, in one fixed sequence,
// before anything else of that translation unit; the last one destroyed at
// exit destroys them in reverse. So any static object that uses the core
// (and therefore includes this header, directly or not) is constructed after
// the core's module objects and destroyed before them, whatever the link
// order. See Using.cpp for the sequence.
//
// Modules set their own shutdown functions when they start
// (SetShutdownFunction on their module name); the start-up sequence only
// makes the entries, holds their uses and declares their dependencies.

#include <cstdint>
#include <pthread.h>

namespace Tarvolin::Using {

// A shutdown function: no arguments, no result.
using ShutdownFunction = void (*)();

// Names of the core's modules.
inline constexpr const char* k_memoryModule = "Tarvolin::Memory";
inline constexpr const char* k_fileModule = "Tarvolin::File";
inline constexpr const char* k_logModule = "Tarvolin::Log";
inline constexpr const char* k_threadModule = "Tarvolin::Thread";
inline constexpr const char* k_threadLocalStorageModule = "Tarvolin::ThreadLocalStorage";
inline constexpr const char* k_kivraModule = "Tarvolin::Kivra";
inline constexpr const char* k_debugModule = "Tarvolin::Debug";
inline constexpr const char* k_globalUseModule = "Tarvolin::Using::GlobalUse";

// Limits of a registry.
inline constexpr std::uint32_t k_maximumModules = 32;
inline constexpr std::uint32_t k_nameSlots = 64;  // a power of two
inline constexpr std::uint32_t k_namePoolSize = 1024;
inline constexpr std::uint32_t k_maximumDependencyLinks = 128;

// "No link": the end of a dependency list.
inline constexpr std::uint16_t k_noLink = 0xFFFF;

// One dependency of a module: the used module's index and the next link of
// the same list (an index into the registry's link table, or k_noLink).
struct DependencyLink {
    std::uint16_t index = 0;
    std::uint16_t next = k_noLink;
};

// One module.
struct Entry {
    const char* name = nullptr;  // points into the registry's name pool
    std::uint16_t index = 0;     // creation order, 0..31
    std::int16_t uses = 0;
    // The function run when the module shuts down. A new entry gets an
    // empty function; it is cleared (null) once it has run.
    ShutdownFunction shutdown = nullptr;
    std::uint16_t dependencyCount = 0;
    std::uint16_t dependencies = k_noLink;  // head of the list, in order added
};

// A registry. The process has one (the free functions below use it); the
// class exists on its own so that separate registries can be examined.
//
// Beyond the limits (a 33rd module, a 129th dependency link) the process
// stops with a message: the system needs about a dozen modules, so hitting
// a limit is a programming error. A full name pool cuts the new name short
// (possibly to nothing); lookup goes by hash only, so that is harmless.
//
// The operations take the registry's recursive lock, so they are safe to
// call from any thread, also from a shutdown function. Shutdown functions
// run with that lock released, so a shutdown may take its own locks (and
// another thread may use the registry meanwhile) without the registry's
// lock ever being held around them. A Release that arrives while a cascade
// runs leaves the shutdowns it frees to that cascade.
class UsingRegistry {
public:
    constexpr UsingRegistry() = default;
    UsingRegistry(const UsingRegistry&) = delete;
    UsingRegistry& operator=(const UsingRegistry&) = delete;

    // Finds or creates the entry and raises its uses by one.
    Entry* Acquire(const char* name);
    // Finds or creates the entry, lowers its uses by one, then runs the
    // shutdown cascade.
    void Release(const char* name);
    // Finds or creates both entries. When the first already lists the
    // second, returns that link and changes nothing; otherwise raises the
    // first's dependencyCount and the second's uses by one and appends a
    // new link to the first's list.
    DependencyLink* AddDependency(const char* name, const char* usedName);
    // Finds or creates the entry and stores the function (null stores the
    // empty function).
    Entry* SetShutdownFunction(const char* name, ShutdownFunction function);
    // The lookup behind all of the above.
    Entry* FindOrCreate(const char* name);

    // The entry, or null when the name was never mentioned. Creates nothing.
    Entry* Find(const char* name);
    // Entry by index (null beyond the modules made), link by index.
    Entry* EntryAt(std::uint32_t index);
    DependencyLink* LinkAt(std::uint16_t link);
    std::uint32_t ModuleCount() const { return m_moduleCount; }
    std::uint32_t OccupiedSlots() const { return m_occupiedSlots; }
    // Whether the entry still has a shutdown function, that is, has not
    // shut down.
    static bool IsRunning(const Entry* entry) { return entry != nullptr && entry->shutdown != nullptr; }

    // The name hash: FNV-1a steps started from the FNV prime; 0 becomes 1.
    static constexpr std::uint32_t Hash(const char* name)
    {
        std::uint32_t h = 16777619u;
        if (name != nullptr)
            for (const char* p = name; *p != '\0'; ++p)
                h = (h ^ static_cast<std::uint8_t>(*p)) * 16777619u;
        return h == 0 ? 1u : h;
    }

private:
    struct NameSlot {
        std::uint32_t hash = 0;  // 0: free
        std::uint16_t index = 0;
    };

    class Lock;
    Entry* FindOrCreateLocked(const char* name);
    void RunCascade();

    pthread_mutex_t m_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    Entry m_entries[k_maximumModules] = {};
    NameSlot m_slots[k_nameSlots] = {};
    DependencyLink m_links[k_maximumDependencyLinks] = {};
    char m_namePool[k_namePoolSize] = {};
    std::uint32_t m_moduleCount = 0;
    std::uint32_t m_occupiedSlots = 0;
    std::uint32_t m_linkCount = 0;
    std::uint32_t m_namePoolUsed = 0;
    std::uint16_t m_freeLinks = k_noLink;  // links of shut-down modules, for reuse
    bool m_inCascade = false;
    bool m_cascadeAgain = false;  // a Release came while the cascade ran
};

// The process's registry.
UsingRegistry& GetRegistry();

// The operations on the process's registry.
Entry* Acquire(const char* name);
void Release(const char* name);
DependencyLink* AddDependency(const char* name, const char* usedName);
Entry* SetShutdownFunction(const char* name, ShutdownFunction function);
Entry* FindOrCreate(const char* name);
Entry* Find(const char* name);

// Holds one use of a named module for its lifetime. Serves as a base of
// objects that hold a module while they live, and as the core's static
// module objects (the second constructor also sets the shutdown function).
// The name must outlive the object.
class ScopedUse {
public:
    explicit ScopedUse(const char* name);
    ScopedUse(const char* name, ShutdownFunction shutdown);
    ~ScopedUse();
    ScopedUse(const ScopedUse&) = delete;
    ScopedUse& operator=(const ScopedUse&) = delete;

    const char* GetName() const { return m_name; }

private:
    const char* m_name;
};

// The start-up counter. One instance per translation unit (below); the
// first constructed builds the core's static module objects, the last
// destroyed at exit tears them down.
class CoreStartup {
public:
    CoreStartup();
    ~CoreStartup();
    CoreStartup(const CoreStartup&) = delete;
    CoreStartup& operator=(const CoreStartup&) = delete;

    // Whether the core's static module objects exist now.
    static bool IsStarted();
};

} // namespace Tarvolin::Using

namespace {
// This translation unit's start-up counter: constructed before every static
// object defined after the inclusion of this header.
[[maybe_unused]] Tarvolin::Using::CoreStartup s_tarvolinCoreStartup;
} // namespace
