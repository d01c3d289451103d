// RegisterInGamesExplorer: the "register_games_explorer" element, the
// registration of the game with the Windows Games Explorer. Its "guid"
// attribute (substituted through Symbols) replaces the engine state's game
// identifier (InstallerState::m_installerGUID) at once, while the script is
// read, so every task element after it takes that identifier. Also
// "executable". Every pass answers SUCCESS.
#pragma once

#include <string>

#include "Installer/Source/Engine/FileOperation.h"

class RegisterInGamesExplorer : public FileOperation {
public:
    static Result Create(FileOperation** operation, const char** attributes);

    Result SetGUID(const char* value);
    Result SetExecutable(const char* value);

    Result Validate() override { return Result(); }
    Result Execute() override { return Result(); }

    const std::string& GetExecutable() const { return m_executable; }

private:
    std::string m_executable;
};
