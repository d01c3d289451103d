// GamesExplorerSupportTask: the "support_task" element, a Games Explorer
// task that opens support material; the task's attributes only.
#pragma once

#include "Installer/Source/FileOperations/GamesExplorerTask.h"

class GamesExplorerSupportTask : public GamesExplorerTask {
public:
    static Result Create(FileOperation** operation, const char** attributes);
};
