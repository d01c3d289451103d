// SharedString: a two-word string handle {text, shared block or null}, the
// key type of the symbol tables, condition sets and registry emulation.
//
// A handle with a block owns one use of it and its text points at the
// block's characters (one core allocation of strlen + 8 bytes: a 32-bit use
// count, the characters and their NUL; the text never changes). A handle
// without a block borrows a text that somebody else keeps alive (for
// lookups). The use count is a plain integer: a SharedString and every handle
// sharing its block belong to one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "System/String.h"

namespace Tarvolin {

class SharedString {
public:
    // A borrowed empty text.
    SharedString() noexcept;
    // A new block with use count 1 holding a copy of text (null gives "").
    SharedString(const char* text);
    // Shares the source's block (count + 1), or copies a borrowed pointer.
    SharedString(const SharedString& other) noexcept;
    // Takes over the source's use; the source becomes a borrowed "".
    SharedString(SharedString&& other) noexcept;
    // Raises the source's count first, then releases the old block, so
    // assigning a handle to itself keeps its block alive.
    SharedString& operator=(const SharedString& other) noexcept;
    SharedString& operator=(SharedString&& other) noexcept;
    ~SharedString();

    // A handle {text, no block}: no copy, for lookups.
    static SharedString Borrow(const char* text) noexcept;
    template <class Traits, class Alloc>
    static SharedString BorrowFromString(const std::basic_string<char, Traits, Alloc>& text) noexcept
    {
        return Borrow(text.c_str());
    }

    const char* CStr() const noexcept { return m_text; }
    // True when the handle owns a use of a block (as opposed to borrowing).
    bool IsShared() const noexcept { return m_block != nullptr; }
    // The block's use count; 0 for a borrowed handle.
    uint32_t UseCount() const noexcept;

private:
    struct BorrowTag {};
    SharedString(const char* text, BorrowTag) noexcept : m_text(text), m_block(nullptr) {}
    void Release() noexcept;

    const char* m_text;
    uint32_t* m_block; // use count; the characters follow it
};

// Key text of a SharedString for the functors of String.h.
inline const char* KeyText(const SharedString& key) { return key.CStr(); }

} // namespace Tarvolin

using Tarvolin::SharedString;
