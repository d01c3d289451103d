// Arbitrary bytes as the attribute texts of the registry and DirectX
// operations. The minimum version reads as the C library's "%x,%x" reads it
// wherever no number is held at its 32-bit limit; the queued uninstall
// lines are well-formed XML whatever the names hold, and read back they
// escape to the same text (so a name of valid text comes back unchanged).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Installer/Source/FileOperations/CreateAddRemoveProgramsEntry.h"
#include "Installer/Source/FileOperations/CreateRegistryKey.h"
#include "Installer/Source/FileOperations/InstallDirectX.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/XMLParser.h"

namespace {

struct ReadBack {
    std::string key, value, flags;
};

// Collects the attributes of the element inside the root.
class LineReader final : public XMLParser {
public:
    Result BeginDocument() override { return Result(); }
    Result StartElement(const char* name, const char** attributes) override
    {
        if (std::strcmp(name, "uninstall") == 0)
            return Result();
        ++elements;
        for (const char** pair = attributes; pair[0] != nullptr; pair += 2) {
            if (std::strcmp(pair[0], "key") == 0 || std::strcmp(pair[0], "product") == 0)
                key = pair[1];
            else if (std::strcmp(pair[0], "value") == 0)
                value = pair[1];
            else if (std::strcmp(pair[0], "flags") == 0)
                flags = pair[1];
        }
        return Result();
    }
    Result CharacterData(const char*, int32_t) override { return Result(); }
    Result EndElement(const char*) override { return Result(); }
    Result EndDocument() override { return Result(); }

    int elements = 0;
    std::string key, value, flags;
};

// Parses one line inside a root; aborts unless it is well-formed and holds
// one element.
ReadBack ReadLine(const std::string& line)
{
    const std::string xml = "<uninstall>" + line + "</uninstall>";
    LineReader reader;
    const Result result = reader.LoadXMLFromMemory(xml.data(), static_cast<int32_t>(xml.size()));
    if (!result.IsSuccess() || reader.elements != 1)
        std::abort();
    return ReadBack{reader.key, reader.value, reader.flags};
}

void CheckVersionPair(const std::string& text)
{
    uint32_t first = 7, second = 7;
    const int count = InstallDirectX::ReadVersionPair(text.c_str(), &first, &second);
    if (count < 0 || count > 2)
        std::abort();
    if (first == UINT32_MAX || second == UINT32_MAX)
        return; // held at the limit, where the C library's result is unspecified
    unsigned int a = 7, b = 7;
    int read = std::sscanf(text.c_str(), "%x,%x", &a, &b);
    if (read < 0)
        read = 0;
    if (read != count || a != first || b != second)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    // Up to the first NUL: the version text and the key name; after it the
    // value name.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t split = bytes.find('\0');
    const std::string first = bytes.substr(0, split);
    const std::string second = split == std::string::npos ? std::string() : bytes.substr(split + 1);
    const std::string valueName = second.substr(0, second.find('\0'));

    CheckVersionPair(first.substr(0, 256));

    const uint32_t flags = size >= 1 ? 1u << (data[0] % 3) : 1u;
    const ReadBack removal = ReadLine(CreateRegistryKey::MakeUninstallLine(first, valueName, flags));
    if (XMLEscape(removal.key) != XMLEscape(first) || XMLEscape(removal.value) != XMLEscape(valueName) ||
        removal.flags != std::to_string(flags))
        std::abort();
    const ReadBack entry = ReadLine(CreateAddRemoveProgramsEntry::MakeUninstallLine(first));
    if (XMLEscape(entry.key) != XMLEscape(first))
        std::abort();
    return 0;
}
