/*
 * Provides the path, disk-space, archive, registry and folder-tree helpers of the install
 * operations. Paths are mostly built with back slashes and turned to forward slashes for direct
 * system calls such as lstat. The tree helpers work from the lists of ScanFolderTree, which name a
 * folder before its subfolders: walking them forwards creates parents first, walking them
 * backwards removes children first. Links are examined with lstat, so that moved files do not land
 * behind a link below the destination. The shared-archive count is the one piece of state kept
 * between calls, guarded by a mutex.
 */
#include "Installer/Source/Engine/FileUtilities.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/InstallerUnpack.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Shared/TRegCompat/TRegCompat.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/String.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The folder path in back slashes with one trailing back slash.
std::string AsFolder(const std::string& path)
{
    return EnsureTrailingChar(SlashesToBackslashes(path), '\\');
}

// Whether the path is a folder itself, not a link to one.
bool IsRealFolder(const std::string& path)
{
    // lstat reports on the link itself, where stat would follow it and take a link to a folder for
    // a folder.
    struct stat st;
    return lstat(BackslashesToSlashes(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether something, a dangling link included, is at the path.
bool IsOccupied(const std::string& path)
{
    struct stat st;
    return lstat(BackslashesToSlashes(path).c_str(), &st) == 0;
}

// Whether every folder between base (a folder path ending in a back slash)
// and the last component of relative is a real folder: then a path below
// base reaches no link's target.
bool ParentsAreRealFolders(const std::string& base, const std::string& relative)
{
    // For relative "x\y\f.txt" this checks base + "x" and base + "x\y". The last component and
    // base itself are not checked, and a name without a back slash passes at once.
    for (size_t i = 0; i < relative.size(); ++i) {
        if (relative[i] != '\\')
            continue;
        if (!IsRealFolder(base + relative.substr(0, i)))
            return false;
    }
    return true;
}

// Handed to CollectEntry through the enumeration's userData. The vectors belong to the caller and
// must outlive the enumeration.
struct ScanLists {
    std::string folder; // the listed folder, back slashes, trailing back slash
    std::vector<std::string>* files;
    std::vector<std::string>* subfolders;
};

bool CollectEntry(const Tarvolin::File::EnumerationEntry* entry)
{
    auto* lists = static_cast<ScanLists*>(entry->userData);
    std::string path = lists->folder;
    // The entry holds a bare name; the folder's trailing back slash makes this a full path that
    // can be scanned or deleted directly.
    path += entry->name;
    (entry->isFolder ? lists->subfolders : lists->files)->push_back(std::move(path));
    return true;
}

} // namespace

void FixUpPath(std::string* /*path*/) {}

void ReplaceExtension(std::string* path, const char* oldExtension, const char* newExtension)
{
    if (path == nullptr || oldExtension == nullptr)
        return;
    // extension is used below as a position inside this text, so path must not change until the
    // offset has been computed.
    const char* text = path->c_str();
    const char* extension = Tarvolin::String::FindExtension(text);
    // Case is ignored here, and a path with another extension is left untouched.
    if (!Tarvolin::String::EqualNoCase(extension, oldExtension))
        return;
    path->replace(static_cast<size_t>(extension - text), std::string::npos,
                  newExtension != nullptr ? newExtension : "");
}

// Keeps the trailing separator: "/a/b/c" gives "\a\b\", and "/a/b/" gives the same, since its last
// separator already ends it. A bare name gives an empty string.
std::string GetParentFolderPath(const std::string& path)
{
    const size_t last = path.find_last_of("/\\");
    if (last == std::string::npos)
        return "";
    std::string parent = path.substr(0, last + 1);
    for (char& c : parent) {
        if (c == '/')
            c = '\\';
    }
    return parent;
}

// Tries the path itself, then shortens it by one component at a time. For "/a/b/c.txt" the
// candidates are the whole text, "/a/b/" and "/a/". If none is a folder, the root part is
// returned, which is empty for a path without a root.
std::string FindExistingParentFolder(const std::string& path)
{
    const size_t root = Tarvolin::File::GetRootLength(path.c_str());
    size_t n = path.size();
    while (n > root) {
        const std::string candidate = path.substr(0, n);
        if (Tarvolin::File::IsDirectory(candidate.c_str()))
            return candidate;
        size_t separator = std::string::npos;
        // The search starts one character before the end of the candidate, so a trailing separator
        // is not found again and n shrinks on every round.
        for (size_t i = n - 1; i-- > 0;) {
            if (IsSeparator(path[i])) {
                separator = i;
                break;
            }
        }
        if (separator == std::string::npos)
            break;
        n = separator + 1;
    }
    return path.substr(0, std::min(root, path.size()));
}

bool IsUnderSystemFolder(const std::string& path)
{
    const std::string system = InstallerSystemFolder();
    if (system.empty())
        return false;
    // The trailing back slash stops a sibling whose name merely begins with the system folder's
    // name from matching. The folder itself, written without that slash, does not count as under
    // it.
    const std::string folder = AsFolder(system);
    const std::string candidate = SlashesToBackslashes(path);
    return candidate.size() >= folder.size() &&
           Tarvolin::String::EqualNoCaseN(candidate.c_str(), folder.c_str(),
                                          static_cast<uint32_t>(folder.size()));
}

std::string GetArchiveDisplayName(ArchiveHandle archive)
{
    // Handle 0 stands for no particular archive and is answered without a lookup.
    if (archive == 0)
        return "<any>";
    char name[1024];
    if (!KFileGetArchiveName(archive, name, sizeof name))
        return "<unknown>";
    name[sizeof name - 1] = '\0';
    return name;
}

Result CheckFreeSpace(const std::string& path, const std::string& name, const char* format,
                      uint64_t needed)
{
    // The target may not exist yet, so the space is measured at the nearest folder that does. With
    // no such folder the available space counts as 0, and only a need of 0 bytes passes.
    const std::string folder = FindExistingParentFolder(BackslashesToSlashes(path));
    const uint64_t available = folder.empty() ? 0 : Tarvolin::File::GetFreeSpace(folder.c_str());
    if (available >= needed)
        return Result();
    const std::string freeText = FormatByteSize(available, false);
    const std::string neededText = FormatByteSize(needed, false);
    // The format comes from the caller; it is filled only when it takes
    // texts only, the first of the three passed ("{DiskIsTooFullFor%s}"
    // names the product alone).
    std::string signature;
    // A format that is null, cannot be parsed, takes more than three arguments or takes anything
    // but strings is never filled; it only goes through the localisation table.
    if (format == nullptr || !GetFormatSignature(format, &signature) || signature.size() > 3 ||
        signature.find_first_not_of('s') != std::string::npos)
        return Result(Result::ERROR, InstallerLocalization.Substitute(format != nullptr ? format : ""));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    return Result(Result::ERROR, FormatLocalized(format, name.c_str(), freeText.c_str(),
                                                 neededText.c_str()));
#pragma GCC diagnostic pop
}

// True only when the locale folder and the expansion archive exist but the lexicon does not. With
// gameFolder "G\" and locale "enUS" that is "G\Data\enUS\rift-lexicon-enUS.KVR". gameFolder must
// end in a separator, because "Data" is appended directly.
bool IsExpansionLocaleArchiveMissing(const std::string& gameFolder, const std::string& locale)
{
    const std::string localeFolder = FormatText("%sData\\%s", gameFolder.c_str(), locale.c_str());
    const std::string expansion = FormatText("%sData\\rift.KVR", gameFolder.c_str());
    const std::string lexicon =
        FormatText("%s\\rift-lexicon-%s.KVR", localeFolder.c_str(), locale.c_str());
    return Tarvolin::File::IsDirectory(localeFolder.c_str()) &&
           Tarvolin::File::IsFile(expansion.c_str()) && !Tarvolin::File::IsFile(lexicon.c_str());
}

namespace {

// The shared-archive count, once decided; the mutex is held while the first
// call looks, so that calls arriving meanwhile wait for its answer.
struct SharedArchiveCountState {
    std::mutex mutex;
    bool decided = false;
    uint32_t count = 1;
};

SharedArchiveCountState& SharedArchiveCount()
{
    // A function-local static is built on first use, and C++ makes that construction thread-safe.
    static SharedArchiveCountState state;
    return state;
}

} // namespace

// Makes the next GetSharedArchiveCount look at the disk again, for instance when the game folder
// has changed.
void ForgetSharedArchiveCount()
{
    SharedArchiveCountState& state = SharedArchiveCount();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.decided = false;
    state.count = 1;
}

uint32_t GetSharedArchiveCount(const std::string& gameFolder)
{
    SharedArchiveCountState& state = SharedArchiveCount();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Once decided, the answer is returned whatever gameFolder is passed, until
    // ForgetSharedArchiveCount is called.
    if (state.decided)
        return state.count;
    // An archive counts as present in the game folder's own Data folder or in the one beside the
    // game folder.
    const auto present = [&gameFolder](const char* name) {
        const std::string here = FormatText("%sData\\%s", gameFolder.c_str(), name);
        const std::string above = FormatText("%s..\\Data\\%s", gameFolder.c_str(), name);
        return Tarvolin::File::IsFile(here.c_str()) || Tarvolin::File::IsFile(above.c_str());
    };
    uint32_t count = 1;
    if (present("shared.KVR"))
        count = 2;
    // The second archive counts only together with the first: "shared.KVR" alone gives 2, both
    // give 3, and "shared-2.KVR" alone leaves 1.
    if (count == 2 && present("shared-2.KVR"))
        count = 3;
    state.count = count;
    state.decided = true;
    return count;
}

// Appends to both lists without clearing them. False means that a folder could not be listed or
// the tree is deeper than depth; the lists then keep what was found up to that point. Depth 1
// allows only a folder without subfolders.
bool ScanFolderTree(const std::string& folder, std::vector<std::string>* files,
                    std::vector<std::string>* folders, int32_t depth)
{
    if (depth <= 0 || files == nullptr || folders == nullptr)
        return false;
    std::vector<std::string> subfolders;
    ScanLists lists{AsFolder(folder), files, &subfolders};
    // Links are listed as what they are (not folders) and never followed.
    if (!Tarvolin::File::Enumerate(lists.folder.c_str(), &lists, &CollectEntry, true))
        return false;
    // The direct subfolders are added before any of them is entered, which gives the parent-first
    // order that callers rely on.
    folders->insert(folders->end(), subfolders.begin(), subfolders.end());
    for (const std::string& subfolder : subfolders) {
        if (!ScanFolderTree(subfolder, files, folders, depth - 1))
            return false;
    }
    return true;
}

Result DeleteFilesWithExtension(const std::string& folder, const char* extension, int32_t depth)
{
    std::vector<std::string> files;
    std::vector<std::string> folders;
    // The scan's answer is not used: after a partial scan, the files and folders listed so far are
    // still worked on.
    ScanFolderTree(folder, &files, &folders, depth);
    for (const std::string& file : files) {
        // Unlike ReplaceExtension, this comparison is case-sensitive.
        if (Tarvolin::String::Equal(Tarvolin::String::FindExtension(file.c_str()), extension))
            Tarvolin::File::Delete(file.c_str());
    }
    // Backwards, so that a subfolder is tried before the folder holding it. The top folder is not
    // in the list and stays.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        Tarvolin::File::RemoveDirectory(it->c_str());
    return Result();
}

// Creates the folders below destination, moves the files, then removes the source folders from the
// bottom up. A folder or file that fails adds a WARNING and the rest goes on, so a tree may end up
// moved in part.
Result MoveFolderTree(const std::string& source, const std::string& destination, bool keepExisting)
{
    const std::string src = AsFolder(source);
    const std::string dst = AsFolder(destination);
    std::vector<std::string> files;
    std::vector<std::string> folders;
    // Depth 15 covers the source and 14 levels of subfolders; a folder on the 15th level fails the
    // scan. That is an ERROR before anything has been moved.
    if (!ScanFolderTree(src, &files, &folders, 15))
        return Result(Result::ERROR,
                      FormatLocalized("{CouldntCreateFolder%s}", BackslashesToSlashes(dst).c_str()));

    Result result;
    // What lies below src, for a listed path (all of them start with it).
    const auto below = [&src](const std::string& path) {
        return path.compare(0, src.size(), src) == 0 ? path.substr(src.size()) : path;
    };
    for (const std::string& folder : folders) {
        const std::string relative = below(folder);
        const std::string target = dst + relative;
        bool made = ParentsAreRealFolders(dst, relative);
        // A real folder already there is reused. A file or link in its place is not replaced, and
        // the folder is checked again after creation.
        if (made && !IsRealFolder(target))
            made = !IsOccupied(target) && Tarvolin::File::CreateDirectory(target.c_str(), true) &&
                   IsRealFolder(target);
        if (!made)
            result.Merge(Result(Result::WARNING, FormatLocalized("{CouldntCreateFolder%s}",
                                                                 BackslashesToSlashes(target).c_str())));
    }
    for (const std::string& file : files) {
        const std::string relative = below(file);
        const std::string target = dst + relative;
        // Also catches files whose folder could not be made above; they get their own WARNING and
        // stay in the source.
        if (!ParentsAreRealFolders(dst, relative)) {
            result.Merge(Result(Result::WARNING, FormatLocalized("{CouldntCreateFile%s}",
                                                                 BackslashesToSlashes(target).c_str())));
            continue;
        }
        // Without keepExisting the move is tried even when a file already has the target name.
        if (keepExisting && Tarvolin::File::IsFile(target.c_str())) {
            // The file already in place wins.
            Tarvolin::File::Delete(file.c_str());
            continue;
        }
        if (!Tarvolin::File::Move(file.c_str(), target.c_str()))
            result.Merge(Result(Result::WARNING, FormatLocalized("{CouldntCreateFile%s}",
                                                                 BackslashesToSlashes(target).c_str())));
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
        Tarvolin::File::RemoveDirectory(it->c_str());
    Tarvolin::File::RemoveDirectory(src.c_str());
    return result;
}

// Splits at the last separator of either kind: "A/B\C" gives key "A/B" and value "C". Text that
// has no separator, or has its last one at the very start or end, becomes the key unchanged, with
// an empty value. Either output may be null.
void SplitRegistryPath(const std::string& text, std::string* key, std::string* value)
{
    const size_t slash = text.rfind('/');
    const size_t backslash = text.rfind('\\');
    size_t separator = 0;
    if (slash != std::string::npos)
        separator = slash;
    if (backslash != std::string::npos && backslash > separator)
        separator = backslash;
    std::string keyPart = text;
    std::string valuePart;
    if (separator != 0 && separator + 1 != text.size()) {
        keyPart = text.substr(0, separator);
        valuePart = text.substr(separator + 1);
    }
    if (key != nullptr)
        *key = std::move(keyPart);
    if (value != nullptr)
        *value = std::move(valuePart);
}

std::string ReadRegistryPath(const std::string& key, const std::string& value, uint32_t flags)
{
    char buffer[Tarvolin::File::kFolderPathSize];
    std::string result;
    uint32_t size = 0;
    // The first call passes no buffer and only asks for the size, so an absent or empty value is
    // not tried as an alias.
    if (TRegLoadData(key.c_str(), value.c_str(), flags, nullptr, 0, &size) && size != 0 &&
        TRegLoadAliasPath(key.c_str(), value.c_str(), flags, buffer, sizeof buffer))
        result = SlashesToBackslashes(buffer);
    // The plain string is the fallback and is accepted only if something exists at that path.
    if (result.empty() && TRegLoadString(key.c_str(), value.c_str(), flags, buffer, sizeof buffer) &&
        Tarvolin::File::Exists(buffer) != Tarvolin::File::missing)
        result = SlashesToBackslashes(buffer);

    if (!result.empty() && Tarvolin::File::IsDirectory(result.c_str()))
        result = EnsureTrailingChar(result, '\\');
    if (result.empty())
        return result;
    // An install path may name the application bundle itself; the folder holding it is wanted, so
    // "\Games\Rift.app\" becomes "\Games\".
    if (value == "InstallPath") {
        // The directory step above may have added a back slash, which has to go so that the split
        // yields the last component as the name.
        const std::string stripped = StripTrailingSlashes(result);
        char folder[Tarvolin::File::kFolderPathSize];
        char name[Tarvolin::File::kFolderPathSize];
        Tarvolin::File::SplitPath(stripped.c_str(), folder, sizeof folder, name, sizeof name);
        if (Tarvolin::String::EqualNoCase(Tarvolin::String::FindExtension(name), "app"))
            result = folder;
        result = EnsureTrailingChar(result, '\\');
    }
    return result;
}

std::string ReadRegistryPath(const std::string& text, uint32_t flags)
{
    std::string key;
    std::string value;
    SplitRegistryPath(text, &key, &value);
    return ReadRegistryPath(key, value, flags);
}

// Returns the outermost symbolic link strictly between folder and path, or an empty string. For
// "/a" and "/a/b/c/f" it looks at "/a/b" and "/a/b/c", but at neither "/a" nor the final "f".
std::string FindLinkBetween(const std::string& folder, const std::string& path)
{
    std::string outer = BackslashesToSlashes(folder);
    while (outer.size() > 1 && outer.back() == '/')
        outer.pop_back();
    const std::string inner = BackslashesToSlashes(path);
    // path must lie below folder by its text, case included. The separator test keeps "/a/bc/d"
    // from counting as below "/a/b"; the root is exempt because its own slash is already the
    // separator.
    if (outer.empty() || inner.size() <= outer.size() + 1 || inner.compare(0, outer.size(), outer) != 0 ||
        (inner[outer.size()] != '/' && outer != "/"))
        return std::string();
    for (size_t at = inner.find('/', outer.size() + 1); at != std::string::npos; at = inner.find('/', at + 1)) {
        const std::string step = inner.substr(0, at);
        struct stat info;
        if (lstat(step.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            return step;
    }
    return std::string();
}

Result LinkInInstallFolderError(const std::string& link, const char* method)
{
    char target[4096];
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    // readlink does not terminate its output, hence the byte kept free above. When it fails it
    // returns -1, and the message shows an empty target.
    target[length > 0 ? length : 0] = '\0';
    return Result(Result::ERROR, FormatText("\"%s\" in the install folder is a symbolic link (to \"%s\"): nothing is "
                                            "installed through it. Remove the link or choose another folder. (%s)",
                                            link.c_str(), target, method));
}
