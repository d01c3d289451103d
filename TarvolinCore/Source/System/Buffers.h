// Small owned arrays:
//  - ByteBuffer: {size, data}, whole files, archive members, generated texts;
//  - ScopedArray<T>: {count, data}, a heap array freed with its holder;
//  - InlineBuffer<T, N>: {count, data, inline storage of N}, data points at
//    the inline storage while count <= N and at a heap array beyond, so that
//    per-call work buffers live on the caller's stack up to N elements.
// They use the standard array allocation (new[]/delete[]); none is copyable,
// all are movable except InlineBuffer (its data may point into itself).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "System/String.h"

namespace Tarvolin {

class ByteBuffer {
public:
    ByteBuffer() noexcept = default;
    // size uninitialised bytes; no allocation for 0.
    explicit ByteBuffer(uint32_t n) : size(n), data(n ? new uint8_t[n] : nullptr) {}
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& other) noexcept : size(other.size), data(other.data)
    {
        other.size = 0;
        other.data = nullptr;
    }
    ByteBuffer& operator=(ByteBuffer&& other) noexcept
    {
        if (this != &other) {
            delete[] data;
            size = other.size;
            data = other.data;
            other.size = 0;
            other.data = nullptr;
        }
        return *this;
    }
    ~ByteBuffer() { delete[] data; }

    // 0 frees the data (null); the current size changes nothing; any other n
    // allocates n bytes, keeps the first min(old, n) and frees the old array.
    void Resize(uint32_t n)
    {
        if (n == size)
            return;
        if (n == 0) {
            delete[] data;
            data = nullptr;
            size = 0;
            return;
        }
        uint8_t* fresh = new uint8_t[n];
        if (data)
            std::memcpy(fresh, data, std::min(size, n));
        delete[] data;
        data = fresh;
        size = n;
    }

    // data is null exactly when size is 0.
    uint32_t size = 0;
    uint8_t* data = nullptr;
};

template <class T>
class ScopedArray {
public:
    ScopedArray() noexcept = default;
    explicit ScopedArray(uint32_t n) { Allocate(n); }
    ScopedArray(const ScopedArray&) = delete;
    ScopedArray& operator=(const ScopedArray&) = delete;
    ScopedArray(ScopedArray&& other) noexcept : count(other.count), data(other.data)
    {
        other.count = 0;
        other.data = nullptr;
    }
    ScopedArray& operator=(ScopedArray&& other) noexcept
    {
        if (this != &other) {
            delete[] data;
            count = other.count;
            data = other.data;
            other.count = 0;
            other.data = nullptr;
        }
        return *this;
    }
    ~ScopedArray() { delete[] data; }

    // count value-initialised elements on the heap (null for 0); an earlier
    // array is freed first.
    T* Allocate(uint32_t n)
    {
        delete[] data;
        data = n ? new T[n]() : nullptr;
        count = n;
        return data;
    }

    T& operator[](size_t i) { return data[i]; }
    const T& operator[](size_t i) const { return data[i]; }

    uint32_t count = 0;
    T* data = nullptr;
};

template <class T, size_t N>
class InlineBuffer {
    static_assert(N > 0, "an inline buffer needs inline storage");

public:
    InlineBuffer() noexcept : count(0), data(m_inline) {}
    InlineBuffer(const InlineBuffer&) = delete;
    InlineBuffer& operator=(const InlineBuffer&) = delete;
    ~InlineBuffer() { FreeHeap(); }

    // Sets count and points data at the inline storage (count <= N) or at a
    // new heap array. Meant for a fresh holder; an earlier heap array is freed.
    T* Allocate(uint32_t n)
    {
        FreeHeap();
        count = n;
        data = (n <= N) ? m_inline : new T[n]();
        return data;
    }

    // Keeps the first min(old, new) elements: a count <= N moves them back
    // inline and frees a heap array; a count > N different from the old one
    // moves them to a new heap array and frees the old heap array.
    T* Resize(uint32_t n)
    {
        if (n == count)
            return data;
        const uint32_t keep = std::min(count, n);
        if (n <= N) {
            if (IsHeap()) {
                std::move(data, data + keep, m_inline);
                delete[] data;
                data = m_inline;
            }
        } else {
            T* fresh = new T[n]();
            std::move(data, data + keep, fresh);
            FreeHeap();
            data = fresh;
        }
        count = n;
        return data;
    }

    // Sizes the buffer to strlen(text) + 1 and copies the text in (a null
    // text gives an empty text). For character buffers.
    char* AssignString(const char* text)
    {
        static_assert(std::is_same_v<T, char>, "AssignString is for character buffers");
        // A text beyond the 32-bit count is cut (Copy keeps count - 1 bytes)
        // rather than letting length + 1 wrap to a tiny buffer.
        const size_t length = String::Length(text);
        Allocate(length < 0xFFFFFFFFu ? static_cast<uint32_t>(length + 1) : 0xFFFFFFFFu);
        String::Copy(data, text, count);
        return data;
    }

    bool IsInline() const noexcept { return data == m_inline; }
    T& operator[](size_t i) { return data[i]; }
    const T& operator[](size_t i) const { return data[i]; }

    uint32_t count;
    T* data;

private:
    bool IsHeap() const noexcept { return data != m_inline; }
    void FreeHeap()
    {
        if (IsHeap())
            delete[] data;
        data = m_inline;
    }

    T m_inline[N];
};

} // namespace Tarvolin

using Tarvolin::ByteBuffer;
using Tarvolin::InlineBuffer;
using Tarvolin::ScopedArray;
