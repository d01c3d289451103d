// Archives of plain members made by the independent fixture writer
// (ArchiveFixtureWriter.py, run through python3 with an argument vector),
// with a listfile naming them when asked. They may hold member names that
// the library's writer refuses to make (names that climb out of a folder,
// absolute names, control bytes), for the tests of the readers that must
// never follow such names.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport/TestSupport.h"

namespace ArchiveFixture {

using Members = std::vector<std::pair<std::string, std::string>>;

// Each byte of a member's name and text is a byte of the archive; true when
// the writer succeeded.
inline bool WriteArchive(const std::string& path, Members members, bool listfile)
{
    if (listfile) {
        std::string lines;
        for (const auto& member : members)
            lines += member.first + "\r\n";
        members.emplace_back("(listfile)", lines);
    }
    const auto quote = [](const std::string& text) {
        std::string out = "\"";
        for (const unsigned char c : text) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        }
        return out + "\"";
    };
    std::string json = "[{\"archive\": {\"files\": [";
    for (size_t i = 0; i < members.size(); ++i)
        json += (i ? ", " : "") + std::string("{\"name\": ") + quote(members[i].first) +
                ", \"data\": " + quote(members[i].second) + "}";
    json += "]}}]";
    const std::string script = std::string(TARVOLIN_SOURCE_DIR) +
                               "/TarvolinCore/Source/Packages/Kivra/Tests/ArchiveFixtureWriter.py";
    return Tarvolin::Test::RunToExit({"python3", script, path, json}) == 0;
}

} // namespace ArchiveFixture
