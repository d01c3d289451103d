// Helpers of the IO unit tests: an in-memory unit that can be strict about
// its end, records its calls and fails on demand. Temporary folders and
// outside programs come from TestSupport/TestSupport.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"
#include "TestSupport/TestSupport.h"

namespace IOUnitTest {

using Tarvolin::IOUnit;

struct Call {
    char op;  // 'r' read, 'w' write, 's' set size, 'f' flush
    int64_t offset;
    uint64_t size;
};

// What a MemoryUnit holds; shared so that a test can look at it after the
// chain is gone.
struct Store {
    std::vector<uint8_t> bytes;
    std::vector<Call> calls;
    bool strict = true;            // a read past the end fails (with or without a count)
    bool failWrites = false;
    bool failReads = false;
    bool failFlush = false;
    bool failGetSize = false;
    bool failRelease = false;
    bool reportAllOnes = false;    // GetSize answers all ones
    std::string* releaseLog = nullptr;  // OnRelease / destructor order
    char name = '?';
    bool strictViolation = false;  // set when a read asked past the end

    size_t Count(char op) const
    {
        size_t n = 0;
        for (const Call& c : calls)
            n += c.op == op;
        return n;
    }
};

class MemoryUnit : public Tarvolin::IOUnitWithIdentifier<Tarvolin::IOUnitCode("test")> {
public:
    MemoryUnit(uint8_t ownsMemory, std::shared_ptr<Store> store, IOUnit* inner = nullptr)
        : IOUnitWithIdentifier(ownsMemory, inner), m_store(std::move(store))
    {
    }
    ~MemoryUnit() override
    {
        if (m_store->releaseLog)
            *m_store->releaseLog += std::string("~") + m_store->name;
    }

    static IOUnit* Make(std::shared_ptr<Store> store, IOUnit* inner = nullptr)
    {
        return Tarvolin::IOUnitContainer::Construct<MemoryUnit>(nullptr, std::move(store), inner);
    }

    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        Store& s = *m_store;
        s.calls.push_back({'r', offset, size});
        if (m_inner)
            return IOUnit::Read(buffer, offset, size, bytesRead);
        if (s.failReads || offset < 0)
            return false;
        const uint64_t end = uint64_t(offset) + size;
        if (end > s.bytes.size()) {
            if (s.strict) {
                s.strictViolation = true;
                return false;
            }
            if (bytesRead == nullptr || uint64_t(offset) >= s.bytes.size())
                return false;
            size = uint32_t(s.bytes.size() - uint64_t(offset));
        }
        if (size)
            std::memcpy(buffer, s.bytes.data() + offset, size);
        if (bytesRead)
            *bytesRead = size;
        return true;
    }
    bool Write(const uint8_t* buffer, int64_t offset, uint32_t size) override
    {
        Store& s = *m_store;
        s.calls.push_back({'w', offset, size});
        if (m_inner)
            return IOUnit::Write(buffer, offset, size);
        if (s.failWrites || offset < 0)
            return false;
        // Like a file: writing past the end extends it, with zeros in a gap.
        if (uint64_t(offset) + size > s.bytes.size())
            s.bytes.resize(size_t(offset) + size, 0);
        if (size)
            std::memcpy(s.bytes.data() + offset, buffer, size);
        return true;
    }
    bool Flush() override
    {
        m_store->calls.push_back({'f', 0, 0});
        if (m_inner)
            return IOUnit::Flush();
        return !m_store->failFlush;
    }
    bool GetSize(uint64_t* size) override
    {
        if (m_inner)
            return IOUnit::GetSize(size);
        if (m_store->failGetSize)
            return false;
        *size = m_store->reportAllOnes ? ~uint64_t(0) : m_store->bytes.size();
        return true;
    }
    bool SetSize(uint64_t size) override
    {
        m_store->calls.push_back({'s', 0, size});
        if (m_inner)
            return IOUnit::SetSize(size);
        m_store->bytes.resize(size_t(size), 0);
        return true;
    }
    Tarvolin::File::FileHandle GetFileHandle() override
    {
        return m_inner ? IOUnit::GetFileHandle() : nullptr;
    }
    bool OnRelease() override
    {
        if (m_store->releaseLog)
            *m_store->releaseLog += m_store->name;
        return !m_store->failRelease;
    }

private:
    std::shared_ptr<Store> m_store;
};

inline std::shared_ptr<Store> MakeStore(size_t size = 0, uint8_t seed = 0)
{
    auto store = std::make_shared<Store>();
    store->bytes.resize(size);
    for (size_t i = 0; i < size; ++i)
        store->bytes[i] = uint8_t(i * 7 + seed + (i >> 8));
    return store;
}

// A private folder (mkdtemp, 0700), removed with its contents at the end.
class TempFolder : public Tarvolin::Test::TempFolder {
public:
    TempFolder() : Tarvolin::Test::TempFolder("iounit-")
    {
        if (Folder().empty())
            ADD_FAILURE() << "mkdtemp failed";
    }
};

} // namespace IOUnitTest
