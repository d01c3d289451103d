#include "Installer/Source/FileOperations/FinishInstall.h"

#include <string>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/UninstallType.h"

namespace {

// The log's first pass.
constexpr uint32_t k_logPass = 1;

// Whether the conflict manager already holds the path with entries for
// passes after the first (the script itself registered or looked at it in a
// later "pass"): a registration for the first pass can no longer be made
// then, and the path is left to the script.
bool IsHeldForLaterPasses(const std::string& path)
{
    std::string key;
    for (char c : SlashesToBackslashes(path)) {
        if (c == '\\' && !key.empty() && key.back() == '\\')
            continue;
        key += c;
    }
    key = StripTrailingSlashes(key);
    const ConflictManager::ObjectMap& objects = ::ConflictManager.GetObjects();
    const auto found = objects.find(key);
    return found != objects.end() && found->second.pass.size() > k_logPass + 1;
}

} // namespace

Result FinishInstall::Create(FileOperation** operation, const char** /*attributes*/)
{
    if (operation == nullptr)
        return Result("No place for the operation. (FinishInstall::Create)");
    *operation = new FinishInstall();
    return Result();
}

Result FinishInstall::ConflictCheck()
{
    const std::string logPath = InstallLog::GetLogFilePath();
    if (logPath.empty() || IsHeldForLaterPasses(logPath))
        return Result();
    Result result = ::ConflictManager.AddFileOrWarn(k_logPass, logPath, UninstallInfo::Normal(),
                                                    ConflictResolution::Replace(), true);
    if (result.GetSeverity() > Result::WARNING)
        return result;
    return Result();
}

Result FinishInstall::Postflight()
{
    return Result(Result::MESSAGE, FormatLocalized("{InstallSuccessful}"));
}
