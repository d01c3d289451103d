/*
 * Finds a data file in an archive by trying a fixed list of folders, from the most specific to the
 * most general, built from the product definitions and the current language. The language is
 * shared by all threads and is read and written under one lock. The lookup returns a path and
 * leaves opening the file to its caller.
 */
#include "Installer/Source/InstallerDataLookup.h"

#include "Installer/Source/Result.h"
#include "Installer/Source/SymbolTable.h"
#include "Packages/Kivra/KFileRead.h"
#include "System/File/Path.h"
#include "System/Mutex.h"

namespace {

// The lock and the name are statics inside functions, so they exist whenever they are first used,
// even during the start-up of other global objects.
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

std::string InstallerGetLanguage()
{
    Tarvolin::Mutex::ScopedLock hold(LanguageLock());
    // The copy is made while the lock is held; a reference would let the caller read the name
    // during a change.
    return LanguageName();
}

void InstallerSetLanguage(const char* language)
{
    Tarvolin::Mutex::ScopedLock hold(LanguageLock());
    // Null or an empty name puts "English" back, so the language folder in a path is never blank.
    LanguageName() = (language != nullptr && *language != '\0') ? language : "English";
}

std::string LocateInstallerDataFile(ArchiveHandle archive, const char* name)
{
    const char* file = name != nullptr ? name : "";
    // With ProductCode "AB" the base is "InstallCD\AB".
    const std::string base = InstallerProductDefs.Contains("ProductCode")
                                 ? InstallerProductDefs.Substitute("InstallCD\\{ProductCode}")
                                 : std::string("InstallCD");
    const std::string locale = InstallerProductDefs.Contains("LocCode")
                                   ? base + InstallerProductDefs.Substitute("\\{LocCode}")
                                   : base;
    const std::string global = base + "\\Global";
    // Read once, so that both language folders below use the same name even if another thread
    // changes it meanwhile.
    const std::string language = InstallerGetLanguage();

    const std::string candidates[] = {
        FormatText("%s\\Unpack\\%s\\%s", locale.c_str(), language.c_str(), file),
        FormatText("%s\\Unpack\\%s", locale.c_str(), file),
        FormatText("%s\\Unpack\\%s\\%s", global.c_str(), language.c_str(), file),
        FormatText("%s\\Unpack\\%s", global.c_str(), file),
        FormatText("%s\\%s", base.c_str(), file),
    };
    for (const std::string& candidate : candidates) {
        ArchiveHandle found = 0;
        if (KFileFileExists(archive, candidate.c_str(), 0, &found) != KFILE_FOUND_NOWHERE)
            return candidate;
    }
    return std::string();
}

void MakePath(std::string* out, const char* first, const char* second)
{
    if (out == nullptr)
        return;
    // Room for 1024 characters and the end zero. Joining here first also allows an input to point
    // into *out.
    char joined[1025];
    Tarvolin::File::JoinPath(joined, sizeof joined, first != nullptr ? first : "",
                             second != nullptr ? second : "");
    *out = joined;
}
