// WindowsFirewallAddApp: the "windows_firewall_add_app" element, an
// exception in the Windows firewall. On this platform it only checks its
// attributes: "display_name" and "executable", substituted through Symbols.
#pragma once

#include <string>

#include "Installer/Source/Engine/FileOperation.h"

class WindowsFirewallAddApp : public FileOperation {
public:
    static Result Create(FileOperation** operation, const char** attributes);

    Result SetDisplayName(const char* value);
    Result SetExecutable(const char* value);

    // Executable, then display name: a missing one is an ERROR.
    Result Validate() override;
    Result Execute() override { return Result(); }

    const std::string& GetDisplayName() const { return m_displayName; }
    const std::string& GetExecutable() const { return m_executable; }

private:
    std::string m_displayName;
    std::string m_executable;
};
