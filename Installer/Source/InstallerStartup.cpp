/*
 * Keeps the start-up values in process-wide variables behind small accessors. The two path strings
 * share one mutex and are handed out as copies, so a later set cannot change what a caller already
 * holds; the flag and the descriptor are atomics and need no lock.
 */
#include "Installer/Source/InstallerStartup.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

std::mutex s_valuesLock;
std::string s_bootstrapPath;
std::string s_destinationPath;
std::atomic<bool> s_autostart{false};
std::atomic<int> s_instanceSocket{-1};

} // namespace

std::string InstallerBootstrapPath()
{
    std::lock_guard<std::mutex> hold(s_valuesLock);
    return s_bootstrapPath;
}

void InstallerSetBootstrapPath(const std::string& path)
{
    std::lock_guard<std::mutex> hold(s_valuesLock);
    s_bootstrapPath = path;
}

void InstallerSetInstanceSocket(int descriptor) { s_instanceSocket.store(descriptor); }

int InstallerGetInstanceSocket() { return s_instanceSocket.load(); }

void InstallerReleaseSingleInstance()
{
    // The exchange takes the descriptor and leaves -1 in one step, so when two threads release at
    // once only one of them closes it.
    const int descriptor = s_instanceSocket.exchange(-1);
    if (descriptor >= 0)
        close(descriptor);
}

std::string InstallerDestinationPath()
{
    std::lock_guard<std::mutex> hold(s_valuesLock);
    return s_destinationPath;
}

void InstallerSetDestinationPath(const std::string& path)
{
    std::lock_guard<std::mutex> hold(s_valuesLock);
    s_destinationPath = path;
}

bool InstallerAutostartInstall() { return s_autostart.load(); }

void InstallerSetAutostartInstall(bool autostart) { s_autostart.store(autostart); }
