#include "System/ThreadLocalStorage.h"

#include "System/Mutex.h"
#include "System/Thread.h"

namespace Tarvolin::ThreadLocalStorage {
namespace {

// Guards slot creation and the slot table. Made on first use (a local
// static works whatever the order of static construction) and never
// destroyed, so it stays usable while the process exits.
Mutex& ModuleMutex()
{
    static Mutex mutex;
    return mutex;
}

Slot* s_slots[kMaxListedSlots] = {};
int s_slotCount = 0;

bool EnsureCreated(Slot* slot, DestroyFunction destructor)
{
    if (slot->created.load(std::memory_order_acquire) != 0)
        return true;
    Thread::InitializeModule();
    Mutex::ScopedLock lock(ModuleMutex());
    if (slot->created.load(std::memory_order_relaxed) != 0)
        return true;
    if (pthread_key_create(&slot->key, destructor) != 0)
        return false;  // stays not created: a later call tries again
    slot->destructor = destructor;
    if (s_slotCount < kMaxListedSlots)
        s_slots[s_slotCount++] = slot;
    slot->created.store(1, std::memory_order_release);
    return true;
}

} // namespace

void* Get(Slot* slot, CreateFunction create, void* createArgument, DestroyFunction destructor)
{
    if (slot == nullptr || !EnsureCreated(slot, destructor))
        return nullptr;
    void* value = pthread_getspecific(slot->key);
    if (value == nullptr && create != nullptr) {
        value = create(createArgument);
        if (value != nullptr)
            pthread_setspecific(slot->key, value);
    }
    return value;
}

bool Set(Slot* slot, void* value, DestroyFunction destructor)
{
    if (slot == nullptr || !EnsureCreated(slot, destructor))
        return false;
    return pthread_setspecific(slot->key, value) == 0;
}

void Shutdown()
{
    Mutex::ScopedLock lock(ModuleMutex());
    for (int i = 0; i < s_slotCount; ++i) {
        Slot* slot = s_slots[i];
        if (slot->destructor == nullptr)
            continue;
        void* value = pthread_getspecific(slot->key);
        if (value == nullptr)
            continue;
        // Cleared first, so the system does not run the destructor again
        // when this thread ends, and a destructor that looks at its own
        // slot sees it empty.
        pthread_setspecific(slot->key, nullptr);
        slot->destructor(value);
    }
}

} // namespace Tarvolin::ThreadLocalStorage
