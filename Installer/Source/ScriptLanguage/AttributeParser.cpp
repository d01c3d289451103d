#include "Installer/Source/ScriptLanguage/AttributeParser.h"

Result MakeUnrecognizedAttributeResult(const char* name)
{
    return Result(Result::ERROR,
                  FormatText("Unrecognized attribute \"%s\". (AttributeParser::Parse)",
                             name ? name : ""));
}
