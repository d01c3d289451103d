/*
 * Creates log operations through Message's shared CreateMember and gives their text MESSAGE
 * severity.
 */
#include "Installer/Source/FileOperations/Log.h"

namespace Installer {

Result Log::Create(FileOperation** operation, const char** attributes)
{
    return CreateMember<Log>(operation, attributes);
}

void Log::SetMessage(const std::string& text) { m_message = Result(Result::MESSAGE, text); }

} // namespace Installer
