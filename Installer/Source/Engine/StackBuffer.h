// StackBuffer<N>: a byte buffer {size, data, N bytes of inline storage}
// whose data lies in the inline storage while the size is at most N and in
// a heap array (the core allocator's) above that. The converters keep their
// whole files in StackBuffer<4194304> objects: the patch applier and the Ogg
// decoder write their output into one.
//
// Resize(n) keeps the first min(old size, n) bytes:
//  - n <= N: the data moves back into the inline storage and a heap array
//    is freed (inline data just changes its size);
//  - n > N and n != the current size: a new heap array of n bytes receives
//    the kept bytes, and the old heap array, if any, is freed;
//  - n > N and n == the current size: the storage stays as it is.
// Bytes beyond the kept ones are not cleared.
//
// An object holds N bytes inline, so large ones belong in static storage or
// on the heap, not on a thread's stack. Not copyable or movable (the data
// may point into the object itself); no lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "System/Memory.h"

template <uint32_t N>
class StackBuffer {
    static_assert(N > 0, "a stack buffer needs inline storage");

public:
    static constexpr uint32_t k_inlineSize = N;

    StackBuffer() noexcept : m_size(0), m_data(m_inline) {}
    ~StackBuffer() { FreeHeap(); }
    StackBuffer(const StackBuffer&) = delete;
    StackBuffer& operator=(const StackBuffer&) = delete;

    void Resize(uint32_t n)
    {
        const uint32_t keep = std::min(m_size, n);
        if (n <= N) {
            if (!IsInline()) {
                std::memcpy(m_inline, m_data, keep);
                FreeHeap();
            }
        } else if (n != m_size) {
            uint8_t* fresh = static_cast<uint8_t*>(Tarvolin::Memory::Allocate(n, 0, __FILE__, __LINE__, "StackBuffer"));
            if (keep > 0)
                std::memcpy(fresh, m_data, keep);
            FreeHeap();
            m_data = fresh;
        }
        m_size = n;
    }

    uint32_t GetSize() const noexcept { return m_size; }
    uint8_t* GetData() noexcept { return m_data; }
    const uint8_t* GetData() const noexcept { return m_data; }
    bool IsInline() const noexcept { return m_data == m_inline; }

private:
    void FreeHeap() noexcept
    {
        if (!IsInline())
            Tarvolin::Memory::Free(m_data, 0, __FILE__, __LINE__, "StackBuffer");
        m_data = m_inline;
    }

    uint32_t m_size;
    uint8_t* m_data;
    uint8_t m_inline[N];
};
