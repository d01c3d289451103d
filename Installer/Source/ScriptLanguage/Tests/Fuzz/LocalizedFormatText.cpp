// A localised text from a data file used with FormatLocalized: whatever the
// text holds, formatting reads only the arguments the caller passes, and a
// text is formatted only when each of its conversions takes one of them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/Result.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string translation = text.substr(0, text.find('\0'));
    InstallerLocalization.Clear();
    InstallerLocalization.SetPermanent("Key%s%d%.1f", translation.c_str());
    const std::string formatted = FormatLocalized("{Key%s%d%.1f} (Fuzz)", "name", 42, 2.5);
    if (formatted.size() > 1023)
        std::abort();
    const std::string substituted = translation + " (Fuzz)";
    if (!IsFormatUsableWith(substituted.c_str(), "sid") && formatted != substituted.substr(0, 1023))
        std::abort();
    // The signature check itself over the raw bytes.
    std::string signature;
    GetFormatSignature(translation.c_str(), &signature);
    return 0;
}
