// Arbitrary bytes as a patch command file, read against a private install
// folder whose game bundle has a version (so that version conditions can
// hold). Whatever the text: the Result is SUCCESS or ERROR; the patch index
// stays in 0..8; a launcher path that was kept lies inside the install
// folder (no leading separator or drive, no ".." component, no control
// byte, at most 255 characters); a universal patch that was read whole has
// the old version "Universal"; the repair list never passes 1023 characters.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Installer/Source/PatchScript/OvnPatcherSpecific.h"
#include "Installer/Source/PatchScript/PatchCommand.h"
#include "Installer/Source/PatchScript/PatcherSpecific.h"
#include "System/String.h"

namespace {

std::string s_home;
std::string s_installPath;

void RemoveHome()
{
    std::error_code ignored;
    if (!s_home.empty())
        std::filesystem::remove_all(s_home, ignored);
}

// The structural rules of a kept launcher path, written apart from the
// reader's own check.
bool StaysInside(const std::string& path)
{
    if (path.size() > 255)
        return false;
    if (path.empty())
        return true;
    if (path[0] == '/' || path[0] == '\\')
        return false;
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return false;
    std::string component;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && (static_cast<unsigned char>(path[i]) < 0x20 || path[i] == 0x7F))
            return false;
        if (i == path.size() || path[i] == '\\' || path[i] == '/') {
            if (component == "..")
                return false;
            component.clear();
        } else {
            component += path[i];
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A private home (the component conditions read the registry emulation)
    // and install folder, removed at exit.
    char pattern[] = "/tmp/tarvolin-fuzz-patchcmd-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        std::abort();
    s_home = pattern;
    std::atexit(&RemoveHome);
    setenv("HOME", s_home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (s_home + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (s_home + "/data").c_str(), 1);
    const std::string game = s_home + "/Game";
    std::filesystem::create_directories(game + "/Orvandel.app/Contents");
    std::ofstream(game + "/Orvandel.app/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\"><dict><key>TarvolinFileVersion</key><string>3.0.9.1234</string>"
           "<key>CFBundleVersion</key><string>3.0.9</string></dict></plist>\n";
    s_installPath = game + "\\";
    for (char& c : s_installPath)
        if (c == '/')
            c = '\\';
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    ComponentPatch = false;
    IgnoreBackupKvr = false;
    FixFonts = false;
    SkipEditionCheck = false;
    OldVersionText.clear();
    NewVersionText.clear();
    Tarvolin::File::SetRepairList(nullptr);

    PatchCommand command;
    const Result result = ApplyPatchCommands(s_installPath, data, static_cast<uint32_t>(size), command);
    if (result.GetSeverity() != Result::SUCCESS && result.GetSeverity() != Result::ERROR)
        std::abort();
    if (command.patchIndex < 0 || command.patchIndex > 8)
        std::abort();
    if (!StaysInside(command.launcherPath))
        std::abort();
    // The edition check comes after "Universal" is applied.
    const bool readWhole = result.IsSuccess() || result == ExpectedEditionError(GetEditionLevel(s_installPath));
    if (command.universal && readWhole && OldVersionText != "Universal")
        std::abort();
    if (const char* repairList = Tarvolin::File::GetRepairList())
        if (std::strlen(repairList) > 1023)
            std::abort();
    return 0;
}
