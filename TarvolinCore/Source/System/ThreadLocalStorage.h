#pragma once
// Thread-local storage slots, created on first use.
//
// Module name in the registry: "Tarvolin::ThreadLocalStorage" (its shutdown
// runs each slot's destructor on the calling thread's value).

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace Tarvolin::ThreadLocalStorage {

using CreateFunction = void* (*)(void* argument);
using DestroyFunction = void (*)(void* value);

// A slot: kept in static storage, zero at start.
struct Slot {
    pthread_key_t key{};
    DestroyFunction destructor{nullptr};
    std::atomic<std::uint8_t> created{0};
};

// Most slots whose destructors the module runs at shutdown. A slot
// created beyond the table still works for every thread; only its
// shutdown-time destructor call on the shutting-down thread is skipped
// (the system still runs it for every other thread that ends).
constexpr int kMaxListedSlots = 128;

// The calling thread's value in the slot. The slot's key is made on first
// use, with the destructor that the system runs for a thread's value when
// that thread ends. A thread without a value gets create(argument), which
// is stored and returned (a null create function leaves it null). A slot
// whose key cannot be made yields null and stays not created, so a later
// call tries again.
void* Get(Slot* slot, CreateFunction create, void* createArgument, DestroyFunction destructor);

// Replaces the calling thread's value (the slot is created as for Get).
// False when the key cannot be made. The old value is not destroyed.
bool Set(Slot* slot, void* value, DestroyFunction destructor);

// Runs, for each listed slot with a destructor, the destructor on the
// calling thread's value, if it has one, and clears that value. This is
// the module's shutdown function.
void Shutdown();

} // namespace Tarvolin::ThreadLocalStorage
