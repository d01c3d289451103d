/*
 * Carries the engine's calls for Windows features to the application object, whose built-in steps
 * here do nothing and succeed, and makes the alias records that stand for existing files. The
 * engine calls the free functions; each application step is reached through
 * GetInstallerApplication, so an application with steps of its own is asked in the same way.
 * Making an alias record does not involve the application: it asks the file system directly.
 */
#include "Installer/Source/Engine/InstallerPlatformSteps.h"

#include <climits>
#include <cstdlib>

#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "System/File/File.h"

// --- built-in steps of the application ------------------------------------------------

Result InstallerApplication::CreateAddRemoveProgramsEntry(
    const std::string& /*product*/, const std::string& /*iconPath*/,
    const std::string& /*uninstallerPath*/, const std::string& /*installFolder*/,
    const std::string& /*displayedVersion*/, uint64_t /*installedSize*/)
{
    return Result();
}

Result InstallerApplication::UpdateAddRemoveProgramsVersion(const std::string& /*product*/,
                                                            const std::string& /*version*/)
{
    return Result();
}

Result InstallerApplication::InstallDirectX(uint32_t /*firstVersion*/, uint32_t /*secondVersion*/,
                                            const std::string& /*version*/, bool* /*restart*/)
{
    // *restart is not written, so a caller has to set its flag before the call to read a defined
    // value afterwards.
    return Result();
}

// --- the engine's calls ---------------------------------------------------------------------

Result InstallerCreateAddRemoveProgramsEntry(const std::string& product,
                                             const std::string& iconPath,
                                             const std::string& uninstallerPath,
                                             const std::string& installFolder,
                                             const std::string& displayedVersion,
                                             uint64_t installedSize)
{
    return GetInstallerApplication().CreateAddRemoveProgramsEntry(
        product, iconPath, uninstallerPath, installFolder, displayedVersion, installedSize);
}

Result InstallerUpdateAddRemoveProgramsVersion(const std::string& product,
                                               const std::string& version)
{
    return GetInstallerApplication().UpdateAddRemoveProgramsVersion(product, version);
}

Result InstallerInstallDirectX(uint32_t firstVersion, uint32_t secondVersion,
                               const std::string& version, bool* restart)
{
    // Stands in when the caller gives no restart flag, so that a step may write through the
    // pointer without testing it. What it writes there is dropped.
    bool ignored = false;
    return GetInstallerApplication().InstallDirectX(firstVersion, secondVersion, version,
                                                    restart != nullptr ? restart : &ignored);
}

Result UninstallHookAfterInstall() { return Result(); }

bool InstallerMakeAliasRecord(const std::string& path, std::string* record)
{
    if (record == nullptr)
        return false;
    // Emptied before the first test of the path, so that a false answer does not leave an older
    // record behind.
    record->clear();
    const std::string unix = BackslashesToSlashes(path);
    if (unix.empty() || Tarvolin::File::Exists(unix.c_str()) == Tarvolin::File::missing)
        return false;
    // The record names the object itself, wherever the path's links lead;
    // a path that the system cannot resolve (one only a layer of the file
    // stack serves) is kept as it was given.
    if (char* resolved = ::realpath(unix.c_str(), nullptr)) {
        *record = resolved;
        // realpath allocated this text with malloc because it was given a null buffer; the record
        // holds its own copy by now.
        std::free(resolved);
    } else {
        *record = unix;
    }
    // Matters for the path kept as given, since realpath leaves no trailing slash: "/a/b//"
    // becomes "/a/b". The size test keeps the root "/" from being emptied.
    while (record->size() > 1 && record->back() == '/')
        record->pop_back();
    return !record->empty();
}
