/*
 * Records a program below the target folder to be started at shutdown. Validate refuses an empty
 * path or one with a parent component and reads the option that skips the launch; Postflight then
 * hands the full path to the application hook, so Validate has to run first for the option to
 * count.
 */
#include "Installer/Source/FileOperations/LaunchOnShutdown.h"

#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"

// Compares whole components, split at either kind of slash: "a/../b" and "a\.." match, "a..b" does
// not.
bool PathHasParentComponent(const std::string& path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

Result LaunchOnShutdown::Create(FileOperation** operation, const char** attributes)
{
    static const AttributeParser<LaunchOnShutdown> s_attributes = {
        {"path", &LaunchOnShutdown::SetPath},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

Result LaunchOnShutdown::SetPath(const char* value)
{
    m_path = ::Symbols.Substitute(value);
    return Result();
}

Result LaunchOnShutdown::Validate()
{
    if (m_path.empty())
        return Result(Result::ERROR, FormatLocalized("Path not specified. {ContactTechSupport} "
                                                     "(LaunchOnShutdown::Validate)"));
    if (PathHasParentComponent(m_path))
        return Result(Result::ERROR,
                      FormatLocalized("Path \"%s\" leaves the target folder. {ContactTechSupport} "
                                      "(LaunchOnShutdown::Validate)",
                                      BackslashesToSlashes(m_path).c_str()));
    m_skip = InstallerHasOption(k_optionSkipPostLaunch);
    return Result();
}

Result LaunchOnShutdown::Postflight()
{
    // The path tests are repeated here, so a path that Validate would refuse is not handed over
    // even if Postflight is called without it.
    if (m_skip || m_path.empty() || PathHasParentComponent(m_path))
        return Result();
    InstallerSetLaunchOnShutdown(::InstallerState.GetString(InstallerState::k_targetPath) + m_path);
    return Result();
}
