/*
 * Reads the patch command file, from the disk file an option names or else from the open archives,
 * and applies its lines in order. A table turns each line's keyword into an enum value, and
 * ApplyLine then runs a check, fills the PatchCommand or sets a process-wide switch such as
 * FixFonts. The first failing line ends the work, and what earlier lines set stays set. The
 * overrides and the edition check wait until all lines are applied, because they depend on the
 * values those lines leave.
 */
#include "Installer/Source/PatchScript/PatchCommand.h"

#include <cctype>
#include <cstring>

#include "Installer/Source/FileOperations/AttributeNumber.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/ScriptLanguage/LineReader.h"
#include "Installer/Source/PatchScript/OvnPatcherSpecific.h"
#include "Installer/Source/PatchScript/PatcherSpecific.h"
#include "Installer/Source/PatchScript/VersionConditions.h"
#include "Shared/Version/Component.h"
#include "Shared/Version/ComponentFinder.h"
#include "System/Buffers.h"
#include "System/String.h"

namespace {

constexpr const char* k_patchCommandName = "patch.cmd";

// The prefix a launcher path may start with: the install folder.
constexpr const char* k_installPathPrefix = "$(InstallPath)\\";
// Fourteen characters for "$(InstallPath)" and one for the back slash. It must be kept in step
// with the prefix above.
constexpr size_t k_installPathPrefixLength = 15;

// The longest launcher path and repair-list path read.
constexpr size_t k_maximumLauncherPath = 255;
constexpr size_t k_maximumRepairListPath = 1023;

// The repair list's text: the core keeps a pointer to it, so it lives in
// one fixed buffer for the whole process (a later line overwrites it).
char s_repairList[k_maximumRepairListPath + 1] = {};

bool IsBlank(char c)
{
    // The cast is needed because isspace is undefined for negative values, which bytes from 0x80
    // up have where char is signed.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

// The first run of non-blank characters of text (a C string: a NUL byte
// ends it), at most limit of them, after the blanks before it.
std::string FirstWord(const std::string& text, size_t limit)
{
    const char* p = text.c_str();
    while (IsBlank(*p))
        ++p;
    size_t length = 0;
    // Reaching the limit cuts the word without an error: with limit 4 both "enUS" and "enUSx" give
    // "enUS". Text that is empty or all blanks gives an empty word.
    while (p[length] != '\0' && !IsBlank(p[length]) && length < limit)
        ++length;
    return std::string(p, length);
}

// The launcher path of a SetLauncher value: in double quotes, or the first
// word; without the install-folder prefix.
std::string LauncherPathOf(const std::string& value)
{
    std::string path;
    const char* text = value.c_str();
    // The quote must be the very first character. A quoted path may contain blanks, and when the
    // closing quote is absent the path runs to the end of the text or to the length limit.
    if (text[0] == '"') {
        const char* start = text + 1;
        size_t length = 0;
        while (start[length] != '\0' && start[length] != '"' && length < k_maximumLauncherPath)
            ++length;
        path.assign(start, length);
    } else {
        path = FirstWord(value, k_maximumLauncherPath);
    }
    // "$(InstallPath)\\Tools\\Run.exe" becomes "Tools\\Run.exe". The match is exact in case and is
    // made once. CheckLauncherPath sees the path after this step, so a second separator behind the
    // prefix is refused there as an absolute path.
    if (path.compare(0, k_installPathPrefixLength, k_installPathPrefix) == 0)
        path.erase(0, k_installPathPrefixLength);
    return path;
}

Result ReadPatchIndex(const std::string& value, PatchCommand& command)
{
    const int32_t n = ReadAttributeNumber(value);
    // The file counts archives from 1 and the command stores one less. Values 2 to 9 are taken and
    // stored as 1 to 8, so 3 is stored as 2, which GetPatchArchiveName turns back into number 3.
    // The value 1 is refused, as the first archive has no number.
    if (n <= 1 || n > GetMaxPatchIndex())
        return Result(Result::ERROR,
                      FormatLocalized("Invalid PatchIndex \"%d\". {ContactTechSupport}", static_cast<int>(n)));
    command.patchIndex = n - 1;
    return Result();
}

Result ReadLauncher(const std::string& value, PatchCommand& command)
{
    std::string path = LauncherPathOf(value);
    // An empty path passes the check and is stored as empty. The message quotes the whole value as
    // it stood in the file, not the shortened path.
    if (const char* reason = CheckLauncherPath(path))
        return Result(Result::ERROR,
                      FormatLocalized("Invalid launcher path \"%s\" (%s). {ContactTechSupport} (SetLauncher)",
                                      value.c_str(), reason));
    command.launcherPath = std::move(path);
    return Result();
}

Result CheckLanguage(const std::string& value)
{
    // Only the length of the first word counts: "en" is refused, while a longer word is cut to
    // four characters and passes. The code is not compared with the language table and nothing is
    // stored.
    if (FirstWord(value, 4).size() == 4)
        return Result();
    return Result(Result::ERROR,
                  FormatLocalized("Locale code not recognized: \"%s\". {ContactTechSupport} (SetLanguage)",
                                  value.c_str()));
}

Result CheckProductCode(const std::string& installPath, const std::string& value)
{
    // Refused here because the value is turned into a four-character code below.
    if (value.size() > 4)
        return Result(Result::ERROR, FormatLocalized("{InvalidProductCode} {ContactTechSupport}"));
    // The components the installed application describes of itself; none
    // on this platform (decode type 2 reads nothing here).
    const Version::AbsolutePathLocator locator(installPath + GetApplicationName(), 2);
    Version::ComponentList components;
    // Without components there is nothing to contradict the product code, so the patch goes on. A
    // mismatch is reported only against components that were read.
    if (!locator.Decode(components) || components.empty())
        return Result();
    const Version::FourCC code(value);
    // One component with the code is enough; the others may belong to different products.
    for (const Version::Component& component : components)
        if (component.product == code)
            return Result();
    return Result(Result::ERROR, FormatLocalized("{ProductCodesMismatch}"));
}

void KeepRepairList(const std::string& value)
{
    Tarvolin::String::Copy(s_repairList, value.c_str(), sizeof s_repairList);
    // Hands over the static buffer and not the value, whose text is gone once the line has been
    // applied.
    Tarvolin::File::SetRepairList(s_repairList);
}

Result ApplyLine(const std::string& installPath, PatchKeyword keyword, const std::string& value,
                 PatchCommand& command)
{
    switch (keyword) {
    case PatchKeyword::PatchIndex:
    case PatchKeyword::OvnPatchIndex:
        return ReadPatchIndex(value, command);
    case PatchKeyword::FileVersionLessThan:
        // The version keywords differ in two choices, which version is read and how it is
        // compared. A failing result ends the whole command file.
        return CompareVersion(installPath, value, &Version::FileVersionReader, &CompareVersionLessThan);
    case PatchKeyword::FileVersionEqualTo:
        return CompareVersion(installPath, value, &Version::FileVersionReader, &CompareVersionEqualTo);
    case PatchKeyword::FileVersionNotEqualTo:
        return CompareVersion(installPath, value, &Version::FileVersionReader, &CompareVersionNotEqualTo);
    case PatchKeyword::ProductVersionLessThan:
        return CompareVersion(installPath, value, &Version::ProductVersionReader, &CompareVersionLessThan);
    case PatchKeyword::ProductVersionEqualTo:
        return CompareVersion(installPath, value, &Version::ProductVersionReader, &CompareVersionEqualTo);
    case PatchKeyword::ProductVersionNotEqualTo:
        return CompareVersion(installPath, value, &Version::ProductVersionReader,
                              &CompareVersionNotEqualTo);
    case PatchKeyword::SetLauncher:
        return ReadLauncher(value, command);
    case PatchKeyword::Language:
        return CheckLanguage(value);
    case PatchKeyword::ComponentPatch:
        ComponentPatch = true;
        return Result();
    case PatchKeyword::Universal:
        // Index 0 selects the unnumbered archive. A later line wins: an index line after this one
        // sets the number again but leaves the universal flag on.
        command.patchIndex = 0;
        command.universal = true;
        return Result();
    case PatchKeyword::TargetVersion:
        // Only kept here; ApplyPatchCommands compares its first number with the installed edition
        // after the last line.
        NewVersionText = value;
        return Result();
    case PatchKeyword::PatchVersion:
        command.patchVersion = value;
        return Result();
    case PatchKeyword::ClosedBetaHack:
    case PatchKeyword::ToolsPatch:
        SkipEditionCheck = true;
        return Result();
    case PatchKeyword::IgnoreBackupKvr:
        IgnoreBackupKvr = true;
        return Result();
    case PatchKeyword::FixFonts:
        FixFonts = true;
        return Result();
    case PatchKeyword::ComponentVersionLessThan:
        return CompareComponentVersion(installPath, value, &CompareVersionLessThan);
    case PatchKeyword::ComponentVersionEqualTo:
        return CompareComponentVersion(installPath, value, &CompareVersionEqualTo);
    case PatchKeyword::ComponentVersionNotEqualTo:
        return CompareComponentVersion(installPath, value, &CompareVersionNotEqualTo);
    case PatchKeyword::Repairlist:
        KeepRepairList(value);
        return Result();
    case PatchKeyword::ProductCode:
        return CheckProductCode(installPath, value);
    case PatchKeyword::InstallBuild:
        command.installBuild = value;
        return Result();
    // These keywords are known but change nothing, and their values are not looked at.
    case PatchKeyword::Test:
    case PatchKeyword::Component:
    case PatchKeyword::BaseBuild:
        return Result();
    }
    return Result();
}

Result TooLarge(const std::string& name, uint32_t size)
{
    return Result(Result::ERROR,
                  FormatLocalized("%s is too large (%u bytes). {ContactTechSupport} (ReadPatchCommandFile)",
                                  name.c_str(), size));
}

// The disk file of the externalpatchcmd option, refused before it is read
// when it is too large.
Result LoadDiskFile(const std::string& path, Tarvolin::ByteBuffer* buffer)
{
    {
        // The inner block ends the life of this file object before Load opens the same path by
        // itself.
        InstallerFile file;
        Result result = file.Open(path.c_str());
        uint32_t size = 0;
        if (result.IsOK())
            result.Merge(file.GetFileSize(&size));
        if (!result.IsOK())
            return result;
        // A file of exactly the maximum size is still read. The size is tested before Load, so no
        // buffer is filled for a file that is refused.
        if (size > k_maximumPatchCommandSize)
            return TooLarge(BackslashesToSlashes(path), size);
    }
    return InstallerFile::Load(path.c_str(), buffer);
}

// "patch.cmd" from the open archives, refused before it is read when it is
// too large.
Result LoadFromArchives(Tarvolin::ByteBuffer* buffer)
{
    {
        KVRFile file;
        Result result = file.OpenFromArchive(k_patchCommandName, MD5Digest{});
        uint32_t size = 0;
        if (result.IsOK())
            result.Merge(file.GetFileSize(&size));
        // An archive set without the command file ends here with the error from opening it, so the
        // caller gets a failure and not an empty command.
        if (!result.IsOK())
            return result;
        if (size > k_maximumPatchCommandSize)
            return TooLarge(k_patchCommandName, size);
    }
    return KVRFile::Load(k_patchCommandName, buffer);
}

} // namespace

const std::map<std::string, PatchKeyword>& GetPatchKeywordTable()
{
    // Built at the first call and shared afterwards. The keys are compared by exact case, so
    // "patchindex" is not found and its line is skipped like any unknown one.
    static const std::map<std::string, PatchKeyword> table = {
        {"PatchIndex", PatchKeyword::PatchIndex},
        {"FileVersionLessThan", PatchKeyword::FileVersionLessThan},
        {"FileVersionEqualTo", PatchKeyword::FileVersionEqualTo},
        {"FileVersionNotEqualTo", PatchKeyword::FileVersionNotEqualTo},
        {"ProductVersionLessThan", PatchKeyword::ProductVersionLessThan},
        {"ProductVersionEqualTo", PatchKeyword::ProductVersionEqualTo},
        {"ProductVersionNotEqualTo", PatchKeyword::ProductVersionNotEqualTo},
        {"SetLauncher", PatchKeyword::SetLauncher},
        {"Language", PatchKeyword::Language},
        {"Test", PatchKeyword::Test},
        {"ComponentPatch", PatchKeyword::ComponentPatch},
        {"Universal", PatchKeyword::Universal},
        {"TargetVersion", PatchKeyword::TargetVersion},
        {"PatchVersion", PatchKeyword::PatchVersion},
        {"ClosedBetaHack", PatchKeyword::ClosedBetaHack},
        {"IgnoreBackupKvr", PatchKeyword::IgnoreBackupKvr},
        {"FixFonts", PatchKeyword::FixFonts},
        {"Component", PatchKeyword::Component},
        {"ComponentVersionLessThan", PatchKeyword::ComponentVersionLessThan},
        {"ComponentVersionEqualTo", PatchKeyword::ComponentVersionEqualTo},
        {"ComponentVersionNotEqualTo", PatchKeyword::ComponentVersionNotEqualTo},
        {"ToolsPatch", PatchKeyword::ToolsPatch},
        {"Repairlist", PatchKeyword::Repairlist},
        {"ProductCode", PatchKeyword::ProductCode},
        {"BaseBuild", PatchKeyword::BaseBuild},
        {"OvnPatchIndex", PatchKeyword::OvnPatchIndex},
        {"InstallBuild", PatchKeyword::InstallBuild},
    };
    return table;
}

// Returns the reason for refusing a path, or null when it may be used. The rules keep the path
// relative to the install folder and free of steps to a parent folder. An empty path is accepted.
const char* CheckLauncherPath(const std::string& path)
{
    if (path.empty())
        return nullptr;
    // Covers both kinds of separator, and with them network paths that start with two.
    if (IsSeparator(path[0]))
        return "absolute path";
    // Catches "C:Run.exe" as well as "C:\\Run.exe", since a drive letter alone already leads away
    // from the install folder.
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
        return "drive letter";
    for (char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, so names with non-ASCII letters are possible.
        if (byte < 0x20 || byte == 0x7F)
            return "control byte";
    }
    size_t start = 0;
    // Looks at each component between separators. "a\\..\\b" is refused at its second one, while
    // "a..b" and "..." pass because the whole component must equal "..". After a trailing
    // separator start equals the size and an empty component is compared, which is valid; beyond
    // the size compare would throw, so the loop must end there.
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !IsSeparator(path[end]))
            ++end;
        if (path.compare(start, end - start, "..") == 0)
            return "\"..\" component";
        start = end + 1;
    }
    return nullptr;
}

Result ApplyPatchCommands(const std::string& installPath, const void* text, uint32_t size,
                          PatchCommand& command)
{
    const std::map<std::string, PatchKeyword>& table = GetPatchKeywordTable();
    Result result;
    LineReader reader;
    reader.SetBuffer(text, size);
    while (!reader.IsAtEnd()) {
        // The token must be read before the rest of the line, as both calls move the same reader
        // on.
        const std::string keyword = reader.ReadToken();
        const std::string value = reader.ReadLine();
        const auto found = table.find(keyword);
        // An unknown keyword is skipped without an error, and its value has already been read, so
        // the next turn starts on a new line.
        if (found == table.end())
            continue;
        result.Merge(ApplyLine(installPath, found->second, value, command));
        if (result.IsFailure())
            return result;
    }

    if (command.universal)
        OldVersionText = "Universal";
    // Raises index 0 or 1 to 2, which names archive number 3. It runs after the loop, so it also
    // overrides the 0 set by a Universal line.
    if (InstallerHasOption(k_optionForceIncremental) && command.patchIndex <= 1)
        command.patchIndex = 2;

    if (!InstallerIsStreaming() && !SkipEditionCheck) {
        const int32_t level = GetEditionLevel(installPath);
        const Version::VersionNumber target = Version::VersionNumber::FromString(NewVersionText);
        // A first number of 0 names no edition and passes. With target "3.1.0.7000" on an install
        // of level 2, the two differ and the error names level 2 as the expected one.
        if (target[0] != 0 && target[0] != level)
            result.Merge(ExpectedEditionError(level));
    }
    return result;
}

Result ReadPatchCommandFile(const std::string& installPath, PatchCommand& command)
{
    // Clears only the command. Switches such as ComponentPatch, FixFonts and SkipEditionCheck live
    // outside it and keep what an earlier read has set.
    command.Reset();
    Tarvolin::ByteBuffer bytes;
    const std::string external = InstallerGetOption(k_optionExternalPatchCmd);
    // The option wins over the archives: when it names a file that cannot be read, that error is
    // returned and the archives are not tried.
    Result result = external.empty() ? LoadFromArchives(&bytes) : LoadDiskFile(external, &bytes);
    if (result.IsFailure())
        return result;
    result.Merge(ApplyPatchCommands(installPath, bytes.data, bytes.size, command));
    return result;
}
