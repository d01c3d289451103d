// GamesExplorerPlayTask: the "play_task" element, a Games Explorer task that
// starts the game; besides the task's attributes "args" and "working_dir"
// (substituted through Symbols).
#pragma once

#include <string>

#include "Installer/Source/FileOperations/GamesExplorerTask.h"

class GamesExplorerPlayTask : public GamesExplorerTask {
public:
    static Result Create(FileOperation** operation, const char** attributes);

    Result SetArguments(const char* value);
    Result SetWorkingFolder(const char* value);

    const std::string& GetArguments() const { return m_arguments; }
    const std::string& GetWorkingFolder() const { return m_workingFolder; }

private:
    std::string m_arguments;
    std::string m_workingFolder;
};
