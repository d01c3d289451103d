/*
 * Reads the two attributes of a firewall exception and checks that both are given; no firewall is
 * touched. The setters have to run before Validate, which judges the text they stored.
 */
#include "Installer/Source/FileOperations/WindowsFirewallAddApp.h"

#include "Installer/Source/ScriptLanguage/SymbolTable.h"

Result WindowsFirewallAddApp::Create(FileOperation** operation, const char** attributes)
{
    static const AttributeParser<WindowsFirewallAddApp> s_attributes = {
        {"display_name", &WindowsFirewallAddApp::SetDisplayName},
        {"executable", &WindowsFirewallAddApp::SetExecutable},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

Result WindowsFirewallAddApp::SetDisplayName(const char* value)
{
    m_displayName = ::Symbols.Substitute(value != nullptr ? value : "");
    return Result();
}

Result WindowsFirewallAddApp::SetExecutable(const char* value)
{
    m_executable = ::Symbols.Substitute(value != nullptr ? value : "");
    return Result();
}

Result WindowsFirewallAddApp::Validate()
{
    // The test sees the text after substitution, so a symbol that resolves to nothing fails like a
    // missing attribute. When both are empty, only the executable is reported.
    if (m_executable.empty())
        return Result(Result::ERROR,
                      FormatLocalized("Executable left unspecified. {ContactTechSupport} "
                                      "(WindowsFirewallAddApp::Validate)"));
    if (m_displayName.empty())
        return Result(Result::ERROR,
                      FormatLocalized("Display name left unspecified. {ContactTechSupport} "
                                      "(WindowsFirewallAddApp::Validate)"));
    return Result();
}
