// Helpers of the XML parser, symbol table and text table tests beyond the
// shared ones of TestSupport/TestSupport.h (private temporary folders, whole
// files, outside programs): an in-memory IO unit that fails on demand,
// archives written by the archive writer, and a parser that records its
// callbacks.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/ScriptLanguage/XMLParser.h"
#include "Packages/IOUnit/IOUnit.h"
// KFileWrite.h needs the archive record declared first.
#include "Packages/Kivra/KFileArchive.h"
#include "Packages/Kivra/KFileWrite.h"
#include "Packages/Kivra/Tests/ArchiveCreateSupport.h"
#include "System/ErrorState.h"
#include "TestSupport/TestSupport.h"

namespace XMLTest {

// An in-memory unit; size and read failures on demand, with an error code
// left in the thread's error state as a failing unit does.
class MemoryUnit : public Tarvolin::IOUnitWithIdentifier<Tarvolin::IOUnitCode("xmlt")> {
public:
    MemoryUnit(uint8_t ownsMemory, std::string bytes)
        : IOUnitWithIdentifier(ownsMemory, nullptr), m_bytes(std::move(bytes))
    {
    }

    static MemoryUnit* Make(std::string bytes)
    {
        return Tarvolin::IOUnitContainer::Construct<MemoryUnit>(nullptr, std::move(bytes));
    }

    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t*) override
    {
        reads.push_back({offset, size});
        if (failReadAt >= 0 && offset >= failReadAt) {
            Tarvolin::ErrorState::SetCode(failCode);
            return false;
        }
        if (offset < 0 || static_cast<uint64_t>(offset) + size > m_bytes.size())
            return false;
        std::memcpy(buffer, m_bytes.data() + offset, size);
        return true;
    }
    bool GetSize(uint64_t* size) override
    {
        if (failGetSize) {
            Tarvolin::ErrorState::SetCode(failCode);
            return false;
        }
        *size = m_bytes.size();
        return true;
    }

    struct ReadCall {
        int64_t offset;
        uint32_t size;
    };
    std::vector<ReadCall> reads;
    int64_t failReadAt = -1;
    bool failGetSize = false;
    uint32_t failCode = 0;

private:
    std::string m_bytes;
};

// Writes a new archive at path with the archive writer: the members in
// order, CRC-32 recorded, zlib-compressed when compress is set. True when
// every step (and the final write-back on close) succeeded.
inline bool WriteArchive(const std::string& path,
                         const std::vector<std::pair<std::string, std::string>>& members,
                         bool compress)
{
    return ArchiveWriteTest::WriteMembers(path, members, {.compress = compress, .checksums = KFILE_CHECKSUM_CRC32});
}

inline std::string Hex(const char* data, size_t length)
{
    return Tarvolin::Test::Hex(reinterpret_cast<const uint8_t*>(data), length);
}
inline std::string Hex(const std::string& text) { return Hex(text.data(), text.size()); }

// Records every callback as one line: "B", "S <name> <attr>=<value>...",
// "C <text>", "E <name>", "D", names and texts in hex. A callback returns
// the result the test queued for that element name, else SUCCESS.
class RecordingParser : public XMLParser {
public:
    Result BeginDocument() override
    {
        events.push_back("B");
        return beginResult;
    }
    Result StartElement(const char* name, const char** attributes) override
    {
        std::string line = "S " + Hex(name, std::strlen(name));
        for (const char** a = attributes; *a; a += 2)
            line += " " + Hex(a[0], std::strlen(a[0])) + "=" + Hex(a[1], std::strlen(a[1]));
        events.push_back(line);
        for (const auto& [element, result] : startResults)
            if (element == name)
                return result;
        return Result();
    }
    Result CharacterData(const char* text, int32_t length) override
    {
        events.push_back("C " + Hex(text, static_cast<size_t>(length)));
        return Result();
    }
    Result EndElement(const char* name) override
    {
        events.push_back("E " + Hex(name, std::strlen(name)));
        return Result();
    }
    Result EndDocument() override
    {
        events.push_back("D");
        return endResult;
    }

    std::vector<std::string> events;
    std::vector<std::pair<std::string, Result>> startResults;
    Result beginResult;
    Result endResult;
};

} // namespace XMLTest
