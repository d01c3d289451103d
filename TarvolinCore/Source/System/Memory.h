// The core allocator, raw memory helpers, the process stop and the
// standard-library allocator adapter.
//
// Every allocation of the system goes through Tarvolin::Memory::Allocate and
// Tarvolin::Memory::Free. Each call carries a tag (flags, caller's source
// file, line and a short name); only flag bit 0 (zero-fill) has a meaning, the
// rest of the tag is accepted and ignored. The tag's file and line default to
// the caller's position, so `Allocate(n)` and `Free(p)` are enough.
//
// None of the allocating functions (other than AllocateSystem) ever returns
// null: when memory runs out, or a requested size cannot be represented, the
// process stops through Tarvolin::Debug::FatalError("Out of memory").
//
// Sizes are size_t here, not 32-bit: a caller's 64-bit size must never be
// cut down silently to a smaller block than it asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

// Every user of the core reaches it through this header, so including the
// registry here gives each such file its start-up counter: the core's module
// objects are made before that file's static objects and go after them,
// whatever the link order (see Using.h).
#include "System/Using.h"

namespace Tarvolin::Debug {

// Writes message (when non-null) and a newline to standard error, raises
// SIGTRAP when a debugger is attached to the process, then aborts. Never
// returns.
[[noreturn]] void FatalError(const char* message);

} // namespace Tarvolin::Debug

namespace Tarvolin::Memory {

// Allocation flag: the block is zero-filled. No other bit has a meaning.
constexpr uint32_t k_zeroFill = 1u;

// The core allocator. flags bit 0 zero-fills; never returns null. A size of 0
// gives a valid, unique block that must still be freed.
void* Allocate(size_t size, uint32_t flags = 0, const char* file = __builtin_FILE(),
               int32_t line = __builtin_LINE(), const char* name = "");
// The same allocator, the form used inside the core.
void* AllocateInternal(size_t size, uint32_t flags = 0, const char* file = __builtin_FILE(),
                       int32_t line = __builtin_LINE(), const char* name = "");
// Flags 0 with the allocator's own position; pairs with FreeUntagged.
void* AllocateUntagged(size_t size);

// Resizes a block keeping its contents (a null pointer allocates). The flags
// have no effect (no zero-fill of the grown part). Never returns null: a size
// of 0 keeps a valid minimal block instead of freeing.
void* Reallocate(void* pointer, size_t size, uint32_t flags = 0, const char* file = __builtin_FILE(),
                 int32_t line = __builtin_LINE(), const char* name = "");
void* ReallocateInternal(void* pointer, size_t size, uint32_t flags = 0,
                         const char* file = __builtin_FILE(), int32_t line = __builtin_LINE(),
                         const char* name = "");

// Releases a block of the allocator; null is ignored.
void Free(void* pointer, uint32_t flags = 0, const char* file = __builtin_FILE(),
          int32_t line = __builtin_LINE(), const char* name = "");
void FreeUntagged(void* pointer);

// The system heap with no failure check: may return null, the caller tests.
// Release with Free or FreeUntagged.
void* AllocateSystem(size_t size);

// C-callable replacements for libraries that allocate through us. Tagged
// "malloc", "calloc", "realloc"; CCalloc zero-fills count * size and stops
// the process ("Out of memory") when that product does not fit a size_t
// rather than allocating a smaller block. CFree ignores null; CStrdup is
// Tarvolin::String::Duplicate (null for null).
void* CMalloc(size_t size, const char* file, int32_t line);
void* CCalloc(size_t count, size_t size, const char* file, int32_t line);
void* CRealloc(void* pointer, size_t size, const char* file, int32_t line);
void CFree(void* pointer, const char* file, int32_t line);
char* CStrdup(const char* text, const char* file, int32_t line);

// Copies count bytes; overlapping ranges are moved, others copied. Returns dst.
void* Copy(void* dst, const void* src, size_t count);
// Fills count bytes with value (argument order dst, count, value). Returns dst.
void* Fill(void* dst, size_t count, uint8_t value);

// Standard-library allocator adapter over Allocate (flags 0) and Free.
template <class T>
struct Allocator {
    using value_type = T;
    using size_type = size_t;
    using difference_type = ptrdiff_t;
    using propagate_on_container_move_assignment = std::true_type;
    using is_always_equal = std::true_type;

    static_assert(alignof(T) <= alignof(std::max_align_t),
                  "the core allocator gives max_align_t alignment only");

    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {}

    T* allocate(size_t n)
    {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T))
            Debug::FatalError("Out of memory");
        return static_cast<T*>(Allocate(n * sizeof(T), 0, __FILE__, __LINE__, "std::allocator"));
    }
    void deallocate(T* p, size_t) noexcept { Free(p, 0, __FILE__, __LINE__, "std::allocator"); }

    template <class U>
    bool operator==(const Allocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const Allocator<U>&) const noexcept { return false; }
};

} // namespace Tarvolin::Memory

namespace Tarvolin {

// Standard string and vector whose memory comes from the core allocator.
// Use them where the core keeps standard containers; they convert to and
// from std::string through their data and size (they are distinct types).
using StdString = std::basic_string<char, std::char_traits<char>, Memory::Allocator<char>>;
template <class T>
using StdVector = std::vector<T, Memory::Allocator<T>>;

} // namespace Tarvolin
