#include "System/Memory.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "System/String.h"

namespace Tarvolin::Debug {

namespace {

// Whether a debugger is tracing us: a non-zero TracerPid in /proc/self/status.
// Only async-signal-safe calls, since we may be on a failing path.
bool DebuggerAttached()
{
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    size_t used = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer + used, sizeof(buffer) - 1 - used);
        if (got <= 0)
            break;
        used += static_cast<size_t>(got);
        if (used == sizeof(buffer) - 1)
            break;
    }
    ::close(fd);
    buffer[used] = '\0';
    static const char k_key[] = "TracerPid:";
    const char* field = std::strstr(buffer, k_key);
    if (!field)
        return false;
    field += sizeof(k_key) - 1;
    while (*field == ' ' || *field == '\t')
        ++field;
    return *field >= '1' && *field <= '9';
}

} // namespace

void FatalError(const char* message)
{
    if (message) {
        // One write so that concurrent failures do not interleave mid-line.
        const size_t length = std::strlen(message);
        char* line = static_cast<char*>(std::malloc(length + 2));
        if (line) {
            std::memcpy(line, message, length);
            line[length] = '\n';
            ssize_t ignored = ::write(STDERR_FILENO, line, length + 1);
            (void)ignored;
            std::free(line);
        } else {
            ssize_t ignored = ::write(STDERR_FILENO, message, length);
            ignored = ::write(STDERR_FILENO, "\n", 1);
            (void)ignored;
        }
    }
    if (DebuggerAttached())
        std::raise(SIGTRAP);
    std::abort();
}

} // namespace Tarvolin::Debug

namespace Tarvolin::Memory {

namespace {

[[noreturn]] void OutOfMemory()
{
    Debug::FatalError("Out of memory");
}

void* AllocateChecked(size_t size, uint32_t flags)
{
    // A zero-sized request still gets a unique block, so that "never null"
    // holds on every C library.
    const size_t bytes = size ? size : 1;
    void* block = (flags & k_zeroFill) ? std::calloc(1, bytes) : std::malloc(bytes);
    if (!block)
        OutOfMemory();
    return block;
}

void* ReallocateChecked(void* pointer, size_t size)
{
    // realloc(p, 0) frees p and returns null on this C library; we keep a
    // minimal block instead so that the result is never null.
    void* block = std::realloc(pointer, size ? size : 1);
    if (!block)
        OutOfMemory();
    return block;
}

} // namespace

void* Allocate(size_t size, uint32_t flags, const char*, int32_t, const char*)
{
    return AllocateChecked(size, flags);
}

void* AllocateInternal(size_t size, uint32_t flags, const char*, int32_t, const char*)
{
    return AllocateChecked(size, flags);
}

void* AllocateUntagged(size_t size)
{
    return AllocateChecked(size, 0);
}

void* Reallocate(void* pointer, size_t size, uint32_t, const char*, int32_t, const char*)
{
    return ReallocateChecked(pointer, size);
}

void* ReallocateInternal(void* pointer, size_t size, uint32_t, const char*, int32_t, const char*)
{
    return ReallocateChecked(pointer, size);
}

void Free(void* pointer, uint32_t, const char*, int32_t, const char*)
{
    std::free(pointer);
}

void FreeUntagged(void* pointer)
{
    std::free(pointer);
}

void* AllocateSystem(size_t size)
{
    return std::malloc(size ? size : 1);
}

void* CMalloc(size_t size, const char* file, int32_t line)
{
    return Allocate(size, 0, file, line, "malloc");
}

void* CCalloc(size_t count, size_t size, const char* file, int32_t line)
{
    // A product that does not fit is a request nobody can satisfy: stop as
    // for exhausted memory instead of handing out a smaller block.
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes))
        OutOfMemory();
    return Allocate(bytes, k_zeroFill, file, line, "calloc");
}

void* CRealloc(void* pointer, size_t size, const char* file, int32_t line)
{
    return Reallocate(pointer, size, 0, file, line, "realloc");
}

void CFree(void* pointer, const char* file, int32_t line)
{
    Free(pointer, 0, file, line, "free");
}

char* CStrdup(const char* text, const char* file, int32_t line)
{
    return String::Duplicate(text, file, line);
}

void* Copy(void* dst, const void* src, size_t count)
{
    if (count == 0)
        return dst;
    // Compared as addresses: the two ranges may belong to unrelated objects.
    const auto s = reinterpret_cast<uintptr_t>(src);
    const auto d = reinterpret_cast<uintptr_t>(dst);
    if (s + count > d && s < d + count)
        std::memmove(dst, src, count);
    else
        std::memcpy(dst, src, count);
    return dst;
}

void* Fill(void* dst, size_t count, uint8_t value)
{
    if (count)
        std::memset(dst, value, count);
    return dst;
}

} // namespace Tarvolin::Memory
