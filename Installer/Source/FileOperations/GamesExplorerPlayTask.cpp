/*
 * Reads the play task's attributes through one table: the setters inherited from GamesExplorerTask
 * take the common ones, and the two setters here take the arguments and working folder. A null
 * value is stored as the substitution of empty text.
 */
#include "Installer/Source/FileOperations/GamesExplorerPlayTask.h"

#include "Installer/Source/ScriptLanguage/SymbolTable.h"

Result GamesExplorerPlayTask::Create(FileOperation** operation, const char** attributes)
{
    // Pointers to the base's setters convert to this class's member type, so one table holds both
    // kinds.
    static const AttributeParser<GamesExplorerPlayTask> s_attributes = {
        {"name", &GamesExplorerPlayTask::SetName},
        {"file", &GamesExplorerPlayTask::SetFile},
        {"args", &GamesExplorerPlayTask::SetArguments},
        {"working_dir", &GamesExplorerPlayTask::SetWorkingFolder},
        {"all_users", &GamesExplorerPlayTask::SetAllUsers},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

Result GamesExplorerPlayTask::SetArguments(const char* value)
{
    m_arguments = ::Symbols.Substitute(value != nullptr ? value : "");
    return Result();
}

Result GamesExplorerPlayTask::SetWorkingFolder(const char* value)
{
    m_workingFolder = ::Symbols.Substitute(value != nullptr ? value : "");
    return Result();
}
