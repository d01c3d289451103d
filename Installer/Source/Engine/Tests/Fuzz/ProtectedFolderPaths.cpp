// Arbitrary bytes as a folder a script would remove: the answer never
// depends on the separators used or on trailing ones, the root and the
// empty path are always refused, and a refused folder stays refused below a
// "." or ".." component. The user's folders point below /dev/null, where
// nothing can be made.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/ProtectedFolders.h"

namespace {

bool Setup()
{
    setenv("HOME", "/dev/null/tarvolin-fuzz", 1);
    setenv("XDG_CONFIG_HOME", "/dev/null/tarvolin-fuzz/config", 1);
    setenv("XDG_DATA_HOME", "/dev/null/tarvolin-fuzz/data", 1);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_ready = Setup();
    (void)s_ready;
    if (size > 4096)
        return 0;
    // A path is a C string: it ends at a zero byte.
    std::string path(reinterpret_cast<const char*>(data), size);
    path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));
    const bool refused = IsProtectedFolder(path);
    if (IsProtectedFolder(SlashesToBackslashes(path)) != refused ||
        IsProtectedFolder(BackslashesToSlashes(path)) != refused || IsProtectedFolder(path + "\\/") != refused)
        std::abort();
    if (!IsProtectedFolder("") || !IsProtectedFolder("/") || !IsProtectedFolder("\\"))
        std::abort();
    if (!IsProtectedFolder(path + "/../x") || !IsProtectedFolder("/" + path + "/./"))
        std::abort();
    return 0;
}
