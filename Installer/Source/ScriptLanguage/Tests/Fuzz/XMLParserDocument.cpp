// Fuzzes the XML parser base: the input is a document, parsed from memory
// and through the chunked file path (over an in-memory unit), with
// callbacks that read every name, attribute and text byte they are given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Installer/Source/ScriptLanguage/XMLParser.h"
#include "Packages/IOUnit/IOUnit.h"

namespace {

// Feeds the fuzz input to the XML parser by two routes and reads everything the callbacks are
// given. TouchingParser sums string lengths and text bytes, so a bad pointer or length is really
// used. BytesUnit serves the same bytes as an IOUnit. The entry point ignores the load results, as
// only a crash or sanitizer report counts.
class TouchingParser : public XMLParser {
public:
    Result BeginDocument() override { return Result(); }
    Result StartElement(const char* name, const char** attributes) override
    {
        m_sum += std::strlen(name);
        for (const char** a = attributes; *a; a += 2)
            m_sum += std::strlen(a[0]) + std::strlen(a[1]);
        // The sum varies with the input, so some elements return a warning and others succeed: 8
        // warns, 9 does not.
        return (m_sum & 7) == 0 ? Result(Result::WARNING, name) : Result();
    }
    Result CharacterData(const char* text, int32_t length) override
    {
        // Only the given length is used; no terminating null is expected.
        for (int32_t i = 0; i < length; ++i)
            m_sum += static_cast<unsigned char>(text[i]);
        return Result();
    }
    Result EndElement(const char* name) override
    {
        m_sum += std::strlen(name);
        return Result();
    }
    Result EndDocument() override { return Result(Result::MESSAGE); }

private:
    size_t m_sum = 0;
};

class BytesUnit : public Tarvolin::IOUnitWithIdentifier<Tarvolin::IOUnitCode("fuzz")> {
public:
    BytesUnit(uint8_t ownsMemory, const uint8_t* data, size_t size)
        : IOUnitWithIdentifier(ownsMemory, nullptr), m_data(data), m_size(size)
    {
    }
    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t*) override
    {
        // A read past the end fails whole: with 10 bytes, offset 8 and size 4 copies nothing.
        if (offset < 0 || static_cast<uint64_t>(offset) + size > m_size)
            return false;
        std::memcpy(buffer, m_data + offset, size);
        return true;
    }
    bool GetSize(uint64_t* size) override
    {
        *size = m_size;
        return true;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The size is cast to int32_t below.
    if (size > 0x7FFFFFFF)
        return 0;
    TouchingParser parser;
    parser.LoadXMLFromMemory(data, static_cast<int32_t>(size));
    Tarvolin::IOUnit* unit =
        Tarvolin::IOUnitContainer::Construct<BytesUnit>(nullptr, data, size);
    parser.InternalLoad(unit, "fuzz\\document.xml");
    Tarvolin::IOUnit::Release(unit);
    return 0;
}
