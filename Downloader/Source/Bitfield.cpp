/*
 * Unpacks a packed bit string into one byte per bit and packs it again. The cells are rounded up
 * to whole bytes, so spare bits have a place, while the missing count covers only cells below the
 * length. The constructor sets that count and Set adjusts it, so reading it needs no scan. The
 * cell array is never null, even in an empty or moved-from set, so copying needs no special case.
 */
#include "Downloader/Source/Bitfield.h"

#include <algorithm>
#include <cstring>

namespace Tarvolin::Downloader {

Bitfield::Bitfield() : Bitfield(0, nullptr, 0) {}

Bitfield::Bitfield(std::uint32_t length, const void* bytes, std::size_t count)
    : m_length(length), m_missing(length)
{
    // A length of 10 takes 2 bytes and so 16 cells, of which the last 6 hold spare bits.
    // make_unique zeroes the cells, so those the input does not reach are absent.
    const std::size_t wholeBytes = (std::size_t(length) + 7) / 8;
    m_capacity = wholeBytes * 8;
    m_cells = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(m_capacity, 1));
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    const std::size_t used = data != nullptr ? std::min(count, wholeBytes) : 0;
    for (std::size_t byte = 0; byte < used; ++byte)
        for (std::uint32_t bit = 0; bit < 8; ++bit)
            m_cells[byte * 8 + bit] = (data[byte] >> (7 - bit)) & 1;
    for (std::uint32_t i = 0; i < length; ++i)
        if (m_cells[i] != 0)
            --m_missing;
}

Bitfield::Bitfield(const Bitfield& other)
    : m_cells(std::make_unique<std::uint8_t[]>(std::max<std::size_t>(other.m_capacity, 1))),
      m_length(other.m_length),
      m_capacity(other.m_capacity),
      m_missing(other.m_missing)
{
    std::memcpy(m_cells.get(), other.m_cells.get(), m_capacity);
}

Bitfield& Bitfield::operator=(const Bitfield& other)
{
    if (this != &other) {
        Bitfield copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Bitfield::Bitfield(Bitfield&& other) noexcept
    : m_cells(std::move(other.m_cells)),
      m_length(other.m_length),
      m_capacity(other.m_capacity),
      m_missing(other.m_missing)
{
    // The source becomes a valid empty set with a cell array of its own.
    other.m_cells = std::make_unique<std::uint8_t[]>(1);
    other.m_length = other.m_capacity = other.m_missing = 0;
}

Bitfield& Bitfield::operator=(Bitfield&& other) noexcept
{
    if (this != &other) {
        m_cells = std::move(other.m_cells);
        m_length = other.m_length;
        m_capacity = other.m_capacity;
        m_missing = other.m_missing;
        other.m_cells = std::make_unique<std::uint8_t[]>(1);
        other.m_length = other.m_capacity = other.m_missing = 0;
    }
    return *this;
}

Bitfield::~Bitfield() = default;

void Bitfield::Set(std::uint32_t index, std::uint8_t value)
{
    if (index >= m_length)
        return;
    // The old cell is taken out of the count before the new one is entered, so setting a present
    // piece again changes nothing.
    if (m_cells[index] != 0)
        ++m_missing;
    if (value != 0)
        --m_missing;
    m_cells[index] = value;
}

std::string Bitfield::ToBytes() const
{
    std::string bytes;
    bytes.reserve(m_capacity / 8);
    for (std::uint32_t start = 0; start < m_length; start += 8) {
        std::uint8_t byte = 0;
        // Reading past m_length is within bounds here, as the capacity is a multiple of 8.
        for (std::uint32_t bit = 0; bit < 8; ++bit)
            if (m_cells[start + bit] != 0)
                byte |= static_cast<std::uint8_t>(0x80 >> bit);
        bytes += static_cast<char>(byte);
    }
    return bytes;
}

} // namespace Tarvolin::Downloader
