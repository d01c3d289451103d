/*
 * Creates the operation through CreateMember and keeps its message text as an ERROR result.
 */
#include "Installer/Source/FileOperations/Flunk.h"

Result Flunk::Create(FileOperation** operation, const char** attributes)
{
    return CreateMember<Flunk>(operation, attributes);
}

void Flunk::SetMessage(const std::string& text) { m_message = Result(Result::ERROR, text); }
