/*
 * Parses the one attribute the message operations share: the table calls ReadMessage, which
 * substitutes symbols and leaves the severity to the subclass's SetMessage.
 */
#include "Installer/Source/FileOperations/Message.h"

#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "System/Assert.h"

Result Message::ReadMessage(const char* value)
{
    SetMessage(::Symbols.Substitute(value));
    return Result();
}

Result Message::ReadAttributes(Message* operation, const char** attributes)
{
    static const AttributeParser<Message> s_attributes = {
        {"message", &Message::ReadMessage},
    };
    TARVOLIN_ASSERT(operation != nullptr);
    return s_attributes.Parse(operation, attributes);
}
