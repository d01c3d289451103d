/*
 * Creates the support task from a table that names only setters inherited from GamesExplorerTask,
 * so an attribute needs a row here to reach its setter.
 */
#include "Installer/Source/FileOperations/GamesExplorerSupportTask.h"

Result GamesExplorerSupportTask::Create(FileOperation** operation, const char** attributes)
{
    static const AttributeParser<GamesExplorerSupportTask> s_attributes = {
        {"name", &GamesExplorerSupportTask::SetName},
        {"file", &GamesExplorerSupportTask::SetFile},
        {"all_users", &GamesExplorerSupportTask::SetAllUsers},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}
