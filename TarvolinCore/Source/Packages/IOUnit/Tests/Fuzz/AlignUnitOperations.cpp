// Drives an align unit with any parameters (block size, slots, modes, block
// origin) through a sequence of reads, writes, size changes, flushes and
// reopenings taken from the input, over an inner unit that refuses any read
// past its end, and compares every result with a plain byte-array model.
// A difference, or a request past the inner end, stops the run.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Packages/IOUnit/IOAlignUnit.h"

namespace {

using Tarvolin::IOUnit;

// The trap ends the process abnormally, which libFuzzer records as a crash with the input that led
// to it. Being noreturn, it needs no return statement after it in the callers.
[[noreturn]] void Fail()
{
    __builtin_trap();
}

class StrictUnit : public Tarvolin::IOUnitWithIdentifier<Tarvolin::IOUnitCode("strc")> {
public:
    StrictUnit(uint8_t ownsMemory, std::vector<uint8_t>* bytes)
        : IOUnitWithIdentifier(ownsMemory, nullptr), m_bytes(bytes)
    {
    }
    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        // The sign test comes first, so the cast cannot turn a negative offset into a huge one,
        // and the 64-bit sum cannot wrap. With 10 bytes held, 4 bytes at 6 pass and 4 bytes at 7
        // trap.
        if (offset < 0 || uint64_t(offset) + size > m_bytes->size())
            Fail();  // the align unit must never ask past the end
        if (size)
            std::memcpy(buffer, m_bytes->data() + offset, size);
        if (bytesRead)
            *bytesRead = size;
        return true;
    }
    bool Write(const uint8_t* buffer, int64_t offset, uint32_t size) override
    {
        if (offset < 0)
            Fail();
        // A write past the end fills the gap with zeros, just as the model does, so both agree on
        // bytes that nobody wrote.
        if (uint64_t(offset) + size > m_bytes->size())
            m_bytes->resize(size_t(offset) + size, 0);
        if (size)
            std::memcpy(m_bytes->data() + offset, buffer, size);
        return true;
    }
    bool Flush() override { return true; }
    bool GetSize(uint64_t* size) override
    {
        *size = m_bytes->size();
        return true;
    }
    bool SetSize(uint64_t size) override
    {
        m_bytes->resize(size_t(size), 0);
        return true;
    }
    Tarvolin::File::FileHandle GetFileHandle() override { return nullptr; }

private:
    // Borrowed: the vector lives in the fuzz function and outlasts each unit, so a reopened unit
    // finds the bytes that the last one left.
    std::vector<uint8_t>* m_bytes;
};

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    // Reads a big-endian number: bytes 01 02 give 258. Once the input has run out, zeros stand in
    // and the position stays put, so a step cut short still has defined values.
    uint32_t Take(uint32_t bytes)
    {
        uint32_t v = 0;
        for (uint32_t i = 0; i < bytes; ++i)
            v = (v << 8) | (at < size ? data[at++] : 0);
        return v;
    }
    bool Empty() const { return at >= size; }
};

// Keeps the memory of one run small.
constexpr uint64_t k_limit = 1 << 16;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in{data, size};
    // The order of these Take calls is the input format. Moving one changes what every saved input
    // means.
    const uint32_t blockSize = 1 + in.Take(2) % 4096;
    const uint32_t slots = 1 + in.Take(1) % 4;
    const uint8_t flags = uint8_t(in.Take(1));
    const bool wholeRuns = flags & 1, exact = flags & 2, noWriteBack = flags & 4;
    // The low three bits are the modes and the high four the alignment, from 1 to 32768. Flags
    // 0x35 give whole runs, no exact size, no write-back, and an alignment of 1 << 3 = 8.
    const uint32_t alignment = 1u << (flags >> 4);
    const uint64_t phase = in.Take(2) % blockSize;
    std::vector<uint8_t> inner(in.Take(2) % (k_limit / 2));
    for (size_t i = 0; i < inner.size(); ++i)
        inner[i] = uint8_t(i * 31 + 7);

    std::vector<uint8_t> model;
    // Rebuilds the model from the inner bytes, so anything to be checked against the old model
    // must be checked before this runs.
    auto open = [&]() -> IOUnit* {
        IOUnit* strict = Tarvolin::IOUnitContainer::Construct<StrictUnit>(nullptr, &inner);
        IOUnit* unit = Tarvolin::IOAlignUnit::Create(nullptr, int64_t(phase), blockSize, slots, wholeRuns,
                                                     exact, alignment, noWriteBack, strict);
        if (unit == nullptr)
            Fail();
        model = inner;
        // Without an exact size the unit reports whole blocks counted from the origin. With 1000
        // bytes, origin 100 and block size 512, 900 % 512 = 388, so 124 zeros are added and the
        // size is 1124.
        if (!exact && model.size() > phase) {
            const uint64_t rest = (model.size() - phase) % blockSize;
            if (rest)
                model.resize(model.size() + blockSize - rest, 0);
        }
        return unit;
    };
    // Bytes before the origin are left out, since the unit refuses access to them. Where the inner
    // unit is shorter than the model, the model must hold zeros there; extra inner bytes are not
    // compared.
    auto checkInner = [&] {
        const size_t common = std::min(inner.size(), model.size());
        for (size_t i = phase; i < common; ++i)
            if (inner[i] != model[i])
                Fail();
        for (size_t i = std::max<size_t>(common, phase); i < model.size(); ++i)
            if (model[i] != 0)
                Fail();
    };

    IOUnit* unit = open();
    std::vector<uint8_t> buffer;
    while (!in.Empty()) {
        const uint32_t op = in.Take(1) % 16;
        // Offset and length are taken for each operation, even a flush, so a step uses six input
        // bytes. Offsets reach two blocks past the size.
        const uint64_t offset = in.Take(3) % (model.size() + 2 * blockSize + 1);
        const uint32_t length = in.Take(2) % (4 * blockSize + 8);
        if (op < 6) {
            const bool withCount = op & 1;
            buffer.assign(length, 0);
            uint32_t count = 0;
            const bool ok = unit->Read(buffer.data(), int64_t(offset), length, withCount ? &count : nullptr);
            bool expected;
            uint64_t n = 0;
            // The order of the cases matters. Before the origin even an empty read fails; without
            // a count the whole range must fit. At size 1000, 20 bytes at 990 give a count of 10,
            // or fail when no count is asked for.
            if (offset < phase)
                expected = false;
            else if (!withCount && offset + length > model.size())
                expected = false;
            else if (length == 0)
                expected = true;
            else if (offset > model.size())
                expected = false;
            else {
                expected = true;
                n = std::min<uint64_t>(length, model.size() - offset);
            }
            if (ok != expected || (ok && withCount && count != n))
                Fail();
            // n is tested first because an empty read may succeed at an offset beyond the model,
            // where there is nothing to compare.
            if (ok && n && std::memcmp(buffer.data(), model.data() + offset, n) != 0)
                Fail();
        } else if (op < 11) {
            if (offset + length > k_limit)
                continue;
            buffer.resize(length);
            for (uint32_t i = 0; i < length; ++i)
                buffer[i] = uint8_t(in.at + i);
            const bool ok = unit->Write(buffer.data(), int64_t(offset), length);
            // An empty write is also refused before the origin. After it, an empty write succeeds
            // but must not grow the size, hence the length test below.
            if (ok != (offset >= phase))
                Fail();
            if (ok && length) {
                if (offset + length > model.size())
                    model.resize(offset + length, 0);
                std::memcpy(model.data() + offset, buffer.data(), length);
            }
        } else if (op < 13) {
            if (offset > k_limit)
                continue;
            // A size before the origin is accepted too; only reads and writes are bound to it.
            if (!unit->SetSize(offset))
                Fail();
            model.resize(offset, 0);
        } else if (op < 15) {
            if (!unit->Flush())
                Fail();
            checkInner();
        } else {
            if (!IOUnit::Release(unit))
                Fail();
            // Must come before open(), which replaces the model with the inner bytes and would
            // hide a lost write-back.
            checkInner();
            unit = open();
        }
        uint64_t reported = 0;
        if (!unit->GetSize(&reported) || reported != model.size())
            Fail();
    }
    if (!IOUnit::Release(unit))
        Fail();
    checkInner();
    return 0;
}
