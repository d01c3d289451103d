// GamesExplorerTask: the base of the Games Explorer's play and support
// tasks ("play_task", "support_task"). A task takes the engine state's game
// identifier when it is made, that is when its element is read, so it
// belongs to the last "register_games_explorer" element before it. Every
// pass answers SUCCESS on this platform.
//
// Attributes of both tasks: "name" and "file" (substituted through the
// product data), "all_users" (substituted through Symbols, a number; true
// unless it reads as 0).
#pragma once

#include <string>

#include "Installer/Source/Engine/FileOperation.h"

class GamesExplorerTask : public FileOperation {
public:
    // The engine state's current game identifier.
    GamesExplorerTask();

    Result SetName(const char* value);
    Result SetFile(const char* value);
    Result SetAllUsers(const char* value);

    Result Validate() override { return Result(); }
    Result Execute() override { return Result(); }

    const std::string& GetName() const { return m_name; }
    const std::string& GetFile() const { return m_file; }
    bool IsForAllUsers() const { return m_allUsers; }
    const std::string& GetGameIdentifier() const { return m_gameIdentifier; }

private:
    std::string m_name;
    std::string m_file;
    bool m_allUsers = true;
    std::string m_gameIdentifier;
};
