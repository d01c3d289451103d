#include "System/SharedString.h"

#include <cstring>

#include "System/Memory.h"

namespace Tarvolin {

namespace {

// The block: a 32-bit use count followed by the characters and their NUL, in
// one allocation of strlen + 8 bytes.
constexpr size_t k_blockOverhead = 8;

inline char* BlockText(uint32_t* block)
{
    return reinterpret_cast<char*>(block + 1);
}

} // namespace

SharedString::SharedString() noexcept : m_text(""), m_block(nullptr) {}

SharedString::SharedString(const char* text)
{
    if (!text)
        text = "";
    const size_t length = std::strlen(text);
    m_block = static_cast<uint32_t*>(
        Memory::Allocate(length + k_blockOverhead, 0, __FILE__, __LINE__, "SharedString"));
    *m_block = 1;
    char* characters = BlockText(m_block);
    std::memcpy(characters, text, length + 1);
    m_text = characters;
}

SharedString::SharedString(const SharedString& other) noexcept
    : m_text(other.m_text), m_block(other.m_block)
{
    if (m_block)
        ++*m_block;
}

SharedString::SharedString(SharedString&& other) noexcept : m_text(other.m_text), m_block(other.m_block)
{
    other.m_text = "";
    other.m_block = nullptr;
}

SharedString& SharedString::operator=(const SharedString& other) noexcept
{
    // Raise the source's count before releasing ours: self-assignment and
    // assignment between handles of one block keep the block alive.
    uint32_t* block = other.m_block;
    const char* text = other.m_text;
    if (block)
        ++*block;
    Release();
    m_block = block;
    m_text = text;
    return *this;
}

SharedString& SharedString::operator=(SharedString&& other) noexcept
{
    if (this != &other) {
        Release();
        m_text = other.m_text;
        m_block = other.m_block;
        other.m_text = "";
        other.m_block = nullptr;
    }
    return *this;
}

SharedString::~SharedString()
{
    Release();
}

SharedString SharedString::Borrow(const char* text) noexcept
{
    return SharedString(text, BorrowTag{});
}

uint32_t SharedString::UseCount() const noexcept
{
    return m_block ? *m_block : 0;
}

void SharedString::Release() noexcept
{
    if (m_block && --*m_block == 0)
        Memory::Free(m_block, 0, __FILE__, __LINE__, "SharedString");
    m_block = nullptr;
}

} // namespace Tarvolin
