/*
 * Writes the heading of a run's log entry during preflight, joining the product name, a suffix
 * chosen by the script conditions, the install path and the local time. The two helpers only
 * compute text and keep no state.
 */
#include "Installer/Source/FileOperations/BeginInstall.h"

#include <cstring>
#include <ctime>

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"

Result BeginInstall::Create(FileOperation** operation, const char** attributes)
{
    return CreateWithoutAttributes<BeginInstall>(operation, attributes, "BeginInstall");
}

std::string BeginInstall::GetInstallerKindSuffix()
{
    struct Kind {
        const char* condition;
        const char* suffix;
    };
    static const Kind k_kinds[] = {
        {"MigrationInstallDV", " - 2.x.x Migration Installer"},
        {"24xMigrationInstallDV", " - 2.4.x Migration Installer"},
        {"FullInstallDV", " - Full Installer"},
    };
    // Table order decides when several conditions are set: with both "MigrationInstallDV" and
    // "FullInstallDV" the migration suffix is used.
    for (const Kind& kind : k_kinds) {
        if (::Conditions.IsSet(kind.condition))
            return kind.suffix;
    }
    return std::string();
}

std::string BeginInstall::GetTimeText()
{
    char text[256] = {};
    const std::time_t now = std::time(nullptr);
    // A time that cannot be converted leaves the heading without one instead of failing the
    // install.
    if (ctime_r(&now, text) == nullptr)
        return std::string();
    text[sizeof text - 1] = '\0';
    // ctime_r ends its text with a line feed, which would otherwise land inside the heading.
    if (char* newline = std::strrchr(text, '\n'))
        *newline = '\0';
    return text;
}

Result BeginInstall::Preflight()
{
    const std::string time = GetTimeText();
    // Each suffix brings its own " - ", so an empty one leaves the name unchanged.
    const std::string name = ::InstallerProductData.Substitute("{DisplayProductName}") + GetInstallerKindSuffix();
    const std::string installPath = BackslashesToSlashes(::InstallerState.GetString(InstallerState::k_installPath));
    ::InstallLog.AddLine(FormatLocalized("{Installing%sTo%sOn%s}", name.c_str(), installPath.c_str(), time.c_str()));
    return Result();
}
