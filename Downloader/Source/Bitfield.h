// The set of pieces a party has: our own pieces, a peer's bitfield message
// and the have section of the resume record. One byte per piece keeps tests
// cheap; the count of missing pieces is kept up to date.
//
// Byte form (the peer wire's bitfield): bit i of the set is bit 7 - (i % 8)
// of byte i / 8. Spare bits of the last byte are kept as they came and come
// back from ToBytes unchanged; they never count as pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Tarvolin::Downloader {

class Bitfield {
public:
    // An empty set.
    Bitfield();
    // A set of `length` bits, unpacked from the bytes most significant bit
    // first; bits the bytes do not reach are absent. Bytes beyond the set's
    // last byte carry nothing and are not kept.
    Bitfield(std::uint32_t length, const void* bytes, std::size_t count);
    explicit Bitfield(std::uint32_t length) : Bitfield(length, nullptr, 0) {}
    Bitfield(const Bitfield& other);
    Bitfield& operator=(const Bitfield& other);
    Bitfield(Bitfield&& other) noexcept;
    Bitfield& operator=(Bitfield&& other) noexcept;
    ~Bitfield();

    std::uint32_t GetLength() const { return m_length; }
    // The cell (0 absent, non-zero present); 0 for an index at or past the
    // length.
    std::uint8_t Test(std::uint32_t index) const { return index < m_length ? m_cells[index] : 0; }
    // Sets the cell and keeps the missing count; an index at or past the
    // length is ignored.
    void Set(std::uint32_t index, std::uint8_t value);
    // Bits among the first `length` that are absent.
    std::uint32_t GetMissing() const { return m_missing; }
    // ceil(length / 8) bytes in byte form, spare bits included.
    std::string ToBytes() const;

private:
    std::unique_ptr<std::uint8_t[]> m_cells;
    std::uint32_t m_length = 0;
    std::size_t m_capacity = 0;     // cells: the length rounded up to whole bytes
    std::uint32_t m_missing = 0;
};

} // namespace Tarvolin::Downloader
