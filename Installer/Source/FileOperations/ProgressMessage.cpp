/*
 * Keeps a message from the script and posts it to the progress sheet when the operation executes.
 */
#include "Installer/Source/FileOperations/ProgressMessage.h"

#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"

Result ProgressMessage::Create(FileOperation** operation, const char** attributes)
{
    static const AttributeParser<ProgressMessage> s_attributes = {
        {"message", &ProgressMessage::SetMessage},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

Result ProgressMessage::SetMessage(const char* value)
{
    m_message = ::Symbols.Substitute(value);
    return Result();
}

Result ProgressMessage::Execute()
{
    // The answer is success whatever becomes of the message, so a progress text cannot stop an
    // install.
    PostProgressSheetSetMessage(m_message, std::string(), 1);
    return Result();
}
