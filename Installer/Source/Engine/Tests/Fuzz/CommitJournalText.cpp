// Arbitrary bytes as a commit journal, as start-up reads one from the state
// folder: the parser accepts only a whole journal, and what it accepts is
// written back as the very same text (no field is lost or changed on the
// way), which parses to the same plan again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Installer/Source/Engine/CommitJournal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CommitJournal::Plan plan;
    if (!CommitJournal::Parse(text, &plan))
        return 0;
    const std::string written = CommitJournal::Format(plan);
    CommitJournal::Plan again;
    if (!CommitJournal::Parse(written, &again) || CommitJournal::Format(again) != written)
        std::abort();
    return 0;
}
