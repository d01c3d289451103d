// Fuzzes the text-table reader: the input is a table document, loaded into
// a localisation table; every key it stored is then substituted, and the
// input itself is substituted through the table.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Installer/Source/ScriptLanguage/TextTables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0x7FFFFFFF)
        return 0;
    LocalizationTable table;
    LoadTextTableFromMemory(&table, data, static_cast<int32_t>(size), "localization", true);
    table.ForEach([&](const char* key, const std::string&) {
        table.Substitute(std::string("{") + key + "}");
    });
    table.Substitute(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
