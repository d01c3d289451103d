// XMLEscape of arbitrary bytes, put into an attribute value and into
// character data, is always accepted by expat; valid UTF-8 without control
// bytes reads back exactly.
#include <expat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"

namespace {

struct ReadBack {
    std::string attribute;
    std::string text;
    int elements = 0;
};

void XMLCALL Start(void* userData, const XML_Char* name, const XML_Char** attributes)
{
    auto* back = static_cast<ReadBack*>(userData);
    ++back->elements;
    if (std::string(name) == "r" && attributes[0] != nullptr)
        back->attribute = attributes[1];
}

void XMLCALL Text(void* userData, const XML_Char* text, int length)
{
    static_cast<ReadBack*>(userData)->text.append(text, static_cast<size_t>(length));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string escaped = XMLEscape(input);
    const std::string document = "<r a=\"" + escaped + "\">" + escaped + "</r>";
    ReadBack back;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &back);
    XML_SetStartElementHandler(parser, Start);
    XML_SetCharacterDataHandler(parser, Text);
    const XML_Status status =
        XML_Parse(parser, document.data(), static_cast<int>(document.size()), XML_TRUE);
    XML_ParserFree(parser);
    if (status != XML_STATUS_OK || back.elements != 1)
        std::abort();
    // The escaped form is stable: escaping what was read back gives the
    // same text again.
    if (back.attribute != back.text || XMLEscape(back.text) != escaped)
        std::abort();
    return 0;
}
