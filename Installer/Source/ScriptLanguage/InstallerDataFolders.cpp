#include "Installer/Source/ScriptLanguage/InstallerDataFolders.h"

#include "Installer/Source/ScriptLanguage/Result.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Packages/Kivra/KFileRead.h"
#include "System/Mutex.h"

namespace {

Tarvolin::Mutex& LanguageLock()
{
    static Tarvolin::Mutex lock;
    return lock;
}

std::string& LanguageName()
{
    static std::string language = "English";
    return language;
}

} // namespace

InstallerDataFolders GetInstallerDataFolders()
{
    InstallerDataFolders folders;
    folders.base = InstallerProductDefs.Contains("ProductCode")
                       ? InstallerProductDefs.Substitute("InstallCD\\{ProductCode}")
                       : std::string("InstallCD");
    folders.locale = InstallerProductDefs.Contains("LocCode")
                         ? folders.base + InstallerProductDefs.Substitute("\\{LocCode}")
                         : folders.base;
    folders.global = folders.base + "\\Global";
    return folders;
}

std::string InstallerGetLanguage()
{
    Tarvolin::Mutex::ScopedLock hold(LanguageLock());
    return LanguageName();
}

void InstallerSetLanguage(const char* language)
{
    Tarvolin::Mutex::ScopedLock hold(LanguageLock());
    LanguageName() = (language != nullptr && *language != '\0') ? language : "English";
}

std::string LocateInstallerDataFile(ArchiveHandle archive, const char* name)
{
    const char* file = name != nullptr ? name : "";
    const InstallerDataFolders folders = GetInstallerDataFolders();
    const std::string language = InstallerGetLanguage();

    const std::string candidates[] = {
        FormatText("%s\\Unpack\\%s\\%s", folders.locale.c_str(), language.c_str(), file),
        FormatText("%s\\Unpack\\%s", folders.locale.c_str(), file),
        FormatText("%s\\Unpack\\%s\\%s", folders.global.c_str(), language.c_str(), file),
        FormatText("%s\\Unpack\\%s", folders.global.c_str(), file),
        FormatText("%s\\%s", folders.base.c_str(), file),
    };
    for (const std::string& candidate : candidates) {
        ArchiveHandle found = 0;
        if (KFileFileExists(archive, candidate.c_str(), 0, &found) != KFILE_FOUND_NOWHERE)
            return candidate;
    }
    return std::string();
}
