#include "Installer/Source/ConflictManager.h"

class ConflictManager ConflictManager;

void ConflictManager::GetWorkingPath(std::string& workingPath, uint32_t, const std::string& path)
{
    // Nothing is registered yet, so every path lives under its own name.
    workingPath = path;
}
