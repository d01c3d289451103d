/*
 * Creates the message operation and stores its text as a WARNING result.
 */
#include "Installer/Source/FileOperations/Warn.h"

Result Warn::Create(FileOperation** operation, const char** attributes)
{
    return CreateMember<Warn>(operation, attributes);
}

void Warn::SetMessage(const std::string& text) { m_message = Result(Result::WARNING, text); }
