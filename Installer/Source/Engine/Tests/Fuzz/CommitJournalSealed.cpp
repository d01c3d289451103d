// Arbitrary bytes as a journal's body, sealed with the last line a whole
// journal ends with (the count of lines and the checksum), so that the
// parser behind the checksum sees them: it accepts what is a journal of
// either version and refuses the rest, what it accepts is written back as a
// version that parses to the same plan again, and reading what is left of a
// journal cut off anywhere in it never fails but tells the staging apart.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Installer/Source/Engine/CommitJournal.h"
#include "System/Checksum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string body(reinterpret_cast<const char*>(data), size);
    if (body.empty() || body.back() != '\n')
        body += '\n';
    size_t lines = 0;
    for (const char c : body)
        lines += c == '\n' ? 1 : 0;
    char end[64];
    std::snprintf(end, sizeof end, "end %zu %08x\n", lines,
                  Tarvolin::Checksum::CRC32(reinterpret_cast<const uint8_t*>(body.data()),
                                            static_cast<uint32_t>(body.size()), 0));
    const std::string text = body + end;

    CommitJournal::Plan plan;
    if (CommitJournal::Parse(text, &plan)) {
        const std::string written = CommitJournal::Format(plan);
        CommitJournal::Plan again;
        if (!CommitJournal::Parse(written, &again) || CommitJournal::Format(again) != written)
            std::abort();
        // Every removal's steps are steps of the plan.
        for (const CommitJournal::Removal& removal : again.removals)
            for (const uint32_t owner : removal.owners)
                if (owner >= again.steps.size())
                    std::abort();
    }
    // Cut off at a point the input chooses: what is left is read or not,
    // and a journal read that way holds no removals.
    const std::string cut = text.substr(0, size > 0 ? data[0] * text.size() / 256 : 0);
    CommitJournal::Plan salvaged;
    if (CommitJournal::Salvage(cut, &salvaged) && !salvaged.removals.empty())
        std::abort();
    return 0;
}
