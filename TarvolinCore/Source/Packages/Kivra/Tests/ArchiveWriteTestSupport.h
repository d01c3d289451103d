// Shared pieces of the archive writer tests: creating an archive file,
// writing members, reading them back through the library, and the
// independent reader (ArchiveFixtureReader.py, run through python3 with an
// argument vector) whose dump the tests compare with what was written.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Packages/Kivra/KFileRead.h"
#include "Packages/Kivra/KFileWrite.h"
#include "ArchiveCreateSupport.h"
#include "ArchiveTestSupport.h"

namespace ArchiveWriteTest {

inline std::string ReaderScript()
{
    return std::string(TARVOLIN_SOURCE_DIR) + "/TarvolinCore/Source/Packages/Kivra/Tests/ArchiveFixtureReader.py";
}

inline std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    if (hex == "-")
        return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string FromHexText(const std::string& hex)
{
    const std::vector<uint8_t> bytes = FromHex(hex);
    return std::string(bytes.begin(), bytes.end());
}

// What the independent reader found in an archive.
struct Dump {
    struct Header {
        uint64_t start = 0, size = 0, archiveSize = 0, version = 0, sectorShift = 0, hashPosition = 0,
                 blockPosition = 0, hashCount = 0, blockCount = 0, extendedPosition = 0, hashStored = 0;
    } header;
    struct Block {
        uint64_t position, stored, size, flags;
    };
    struct Attr {
        uint32_t crc;
        int64_t time;
        std::string md5;
    };
    struct Member {
        uint32_t block;
        uint32_t flags;
        std::vector<uint8_t> data;
    };
    std::vector<Block> blocks;
    uint32_t used = 0;
    std::vector<std::string> listfile;
    bool hasAttributes = false;
    uint32_t attributesVersion = 0, attributesFlags = 0;
    std::vector<Attr> attrs;
    std::map<std::string, Member> members;
    std::string error; // the reader's complaint when it refused the archive
};

// Runs the independent reader; false (with dump->error) when it refused.
inline bool ReadIndependently(const std::string& path, Dump* dump)
{
    Tarvolin::Test::ProgramOptions options;
    const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram({"python3", ReaderScript(), path}, options);
    if (run.exitCode != 0) {
        dump->error = "reader exit " + std::to_string(run.exitCode);
        return false;
    }
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "header") {
            Dump::Header& h = dump->header;
            in >> h.start >> h.size >> h.archiveSize >> h.version >> h.sectorShift >> h.hashPosition >>
                h.blockPosition >> h.hashCount >> h.blockCount >> h.extendedPosition >> h.hashStored;
        } else if (kind == "block") {
            Dump::Block b{};
            in >> b.position >> b.stored >> b.size >> b.flags;
            dump->blocks.push_back(b);
        } else if (kind == "used") {
            in >> dump->used;
        } else if (kind == "listfile") {
            std::string hex;
            in >> hex;
            dump->listfile.push_back(FromHexText(hex));
        } else if (kind == "attributes") {
            dump->hasAttributes = true;
            in >> dump->attributesVersion >> dump->attributesFlags;
        } else if (kind == "attr") {
            uint32_t index;
            Dump::Attr a{};
            in >> index >> a.crc >> a.time >> a.md5;
            dump->attrs.push_back(a);
        } else if (kind == "member") {
            std::string name, data;
            Dump::Member m{};
            in >> name >> m.block >> m.flags >> data;
            m.data = FromHex(data);
            dump->members[FromHexText(name)] = m;
        }
    }
    return true;
}

// CreateFileUnit and CreateArchiveFile: ArchiveCreateSupport.h.

// Writes a member in pieces of `piece` bytes (0: in one call) and closes it.
inline bool WriteMember(ArchiveHandle archive, const std::string& name, const std::vector<uint8_t>& content,
                        uint32_t flags, uint32_t piece = 0, uint64_t fileTime = 0)
{
    Tarvolin::IOUnit* file = nullptr;
    if (!KFileCreateFile(archive, name.c_str(), uint32_t(content.size()), flags, &file))
        return false;
    bool ok = true;
    if (fileTime != 0)
        ok = KFileSetFileTime(file, fileTime);
    size_t done = 0;
    while (ok && done < content.size()) {
        const size_t count = piece == 0 ? content.size() - done : std::min<size_t>(piece, content.size() - done);
        ok = KFileWriteFile(file, content.data() + done, uint32_t(count));
        done += count;
    }
    const bool closed = KFileCloseFile(file);
    return ok && closed;
}

// A member's content through the library's reader; false when it is not
// there or cannot be read.
inline bool LoadMember(ArchiveHandle archive, const std::string& name, std::vector<uint8_t>* out)
{
    // An empty member is only opened and measured: a read of 0 bytes from a
    // plain member is refused further down the read chain.
    Tarvolin::IOUnit* file = nullptr;
    if (KFileOpenFile(archive, name.c_str(), 0, &file) == 0)
        return false;
    uint64_t size64 = 0;
    const bool sized = file->GetSize(&size64);
    KFileCloseFile(file);
    if (!sized)
        return false;
    if (size64 == 0) {
        out->clear();
        return true;
    }
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (!KFileLoadFile(archive, name.c_str(), &data, &size, 0, 0))
        return false;
    out->assign(data, data + size);
    KFileUnloadFile(data);
    return true;
}

// Text-like content that compresses well, and content that does not.
inline std::vector<uint8_t> TextContent(size_t size, uint32_t seed)
{
    static const char* const words[] = {"archive ", "sector ", "member ", "table ", "header ", "\r\n", "block "};
    std::vector<uint8_t> out;
    uint32_t state = seed * 2654435761u + 1;
    while (out.size() < size) {
        state = state * 1664525u + 1013904223u;
        const char* word = words[(state >> 16) % 7];
        for (const char* p = word; *p != '\0' && out.size() < size; ++p)
            out.push_back(uint8_t(*p));
    }
    return out;
}

inline std::vector<uint8_t> NoiseContent(size_t size, uint32_t seed)
{
    std::vector<uint8_t> out(size);
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 7;
    for (uint8_t& byte : out) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = uint8_t(state >> 24);
    }
    return out;
}

} // namespace ArchiveWriteTest
