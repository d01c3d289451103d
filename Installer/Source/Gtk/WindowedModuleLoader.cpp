/*
 * Builds the path of the windowed module from the program's own location, checks who owns and can
 * write the file and its folder, and then loads it and fetches its function table.
 * LoadWindowedModule runs UnsafeModuleReason itself before dlopen, since loading a library already
 * runs its initialisers. Problems travel as text: an empty string means no objection, and
 * LoadWindowedModule hands the text out through why, which may be null.
 */
#include "Installer/Source/Gtk/WindowedModuleLoader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef TARVOLIN_WINDOWED_MODULE_NAME
#define TARVOLIN_WINDOWED_MODULE_NAME "tarvolin-installer-windowed.so"
#endif

namespace {

// "/opt/app/setup" gives "/opt/app", "/setup" gives "/", and a name without a slash gives an empty
// string, which WindowedModulePath takes as failure.
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The owner and the write bits of one file or folder.
std::string UnsafeOwnerOrMode(const struct stat& status, const std::string& what, const std::string& path)
{
    // The effective user counts here, not the real one, as the two can differ in a set-user-ID
    // process.
    if (status.st_uid != 0 && status.st_uid != geteuid())
        return what + " " + path + " belongs to another user";
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return what + " " + path + " can be written by others";
    return std::string();
}

} // namespace

std::string WindowedModulePath()
{
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink cuts a long path without an error and adds no end zero. A result that fills all
    // 4095 bytes may be cut, so it counts as a failure, and the length n is used to build the
    // string.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer - 1)
        return std::string();
    const std::string folder = FolderOf(std::string(buffer, static_cast<size_t>(n)));
    if (folder.empty())
        return std::string();
    return (folder == "/" ? folder : folder + "/") + TARVOLIN_WINDOWED_MODULE_NAME;
}

std::string UnsafeModuleReason(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return "the module's path \"" + path + "\" is not absolute";
    struct stat status;
    // lstat describes the link itself. With stat the symbolic link test below could never match.
    if (lstat(path.c_str(), &status) != 0)
        return path + ": " + std::strerror(errno);
    if (S_ISLNK(status.st_mode))
        return path + " is a symbolic link";
    if (!S_ISREG(status.st_mode))
        return path + " is not a regular file";
    if (std::string reason = UnsafeOwnerOrMode(status, "the module", path); !reason.empty())
        return reason;
    const std::string folder = FolderOf(path);
    struct stat folderStatus;
    if (stat(folder.c_str(), &folderStatus) != 0)
        return folder + ": " + std::strerror(errno);
    return UnsafeOwnerOrMode(folderStatus, "its folder", folder);
}

const TarvolinWindowedModule* LoadWindowedModule(const std::string& path, std::string* why)
{
    std::string reason = UnsafeModuleReason(path);
    if (!reason.empty()) {
        if (why != nullptr)
            *why = reason;
        return nullptr;
    }
    // Every symbol is bound now, so that a library or a function the module
    // needs and does not find fails here and not in the middle of the run.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        // dlerror clears its message when read, so it is called once and the pointer kept.
        const char* error = dlerror();
        if (why != nullptr)
            *why = error != nullptr ? error : path + " did not load";
        return nullptr;
    }
    using Entry = const TarvolinWindowedModule* (*)(uint32_t);
    const auto entry = reinterpret_cast<Entry>(dlsym(module, k_windowedModuleEntryName));
    const TarvolinWindowedModule* table = entry != nullptr ? entry(k_windowedModuleVersion) : nullptr;
    // The order of the tests matters: the size is compared before the function pointers are read,
    // so a shorter table is not read past its end. A larger table is accepted.
    if (table == nullptr || table->version != k_windowedModuleVersion || table->size < sizeof(TarvolinWindowedModule) || table->openDisplay == nullptr ||
        table->create == nullptr || table->showMainWindow == nullptr) {
        if (why != nullptr)
            *why = path + (entry == nullptr ? " is not the windowed module (it has no entry)"
                                            : " was built for another version of the installer");
        // The table lies inside the module, so nothing may use it after this call.
        dlclose(module);
        return nullptr;
    }
    // The module's handle is dropped without dlclose, which keeps the table and its functions
    // valid for the caller.
    return table;
}
