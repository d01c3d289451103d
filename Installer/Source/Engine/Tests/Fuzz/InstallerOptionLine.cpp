// Arbitrary bytes as a command line (arguments split at zero bytes) read
// through the real popt table: whatever it holds, every kept value is one
// of the line's own arguments or a part of one after its '=', the patch
// list holds only such values, and nothing the table stored is left behind
// (the leak check of the sanitizer sees it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallerOptions.h"

namespace {

bool ComesFromLine(const std::string& value, const std::vector<std::string>& line)
{
    for (const std::string& argument : line) {
        if (argument == value)
            return true;
        const size_t equals = argument.find('=');
        if (equals != std::string::npos && argument.compare(equals + 1, std::string::npos, value) == 0)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    std::vector<std::string> line{"Installer"};
    std::string piece;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            line.push_back(piece);
            piece.clear();
        } else {
            piece += static_cast<char>(data[i]);
        }
    }
    line.push_back(piece);
    std::vector<const char*> argv;
    for (const std::string& argument : line)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);

    ResetInstallerOptions();
    InstallerReadOptions(static_cast<int>(line.size()), argv.data());
    for (uint32_t n = 0; n < k_optionSlotCount + 2; ++n) {
        const std::string value = InstallerOptionValue(n);
        if (!value.empty() && !ComesFromLine(value, line))
            std::abort();
    }
    for (const std::string& entry : InstallerGetPatchList())
        if (!entry.empty() && !ComesFromLine(entry, line))
            std::abort();
    InstallerHiddenPort();
    InstallerHiddenProcessingRequested();
    return 0;
}
