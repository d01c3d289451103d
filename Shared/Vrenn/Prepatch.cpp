// The prepatch step: a downloaded archive, its signature and its command
// list.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Packages/Kivra/KFileSignatureSettings.h"
#include "Shared/Vrenn/Vrenn.h"
#include "Shared/Vrenn/VrennKeySettings.h"
#include "System/Assert.h"
#include "System/File/Path.h"
#include "System/String.h"
#include "System/SystemInfo.h"

namespace Vrenn {

namespace {

// Checks a downloaded archive's signature, then carries out the command list inside it, working in
// the folder the archive lies in. ProcessPrepatch opens and authenticates the archive, fills in
// archiveFolder, loads the list and hands it to CarryOutPrepatchList, which cuts it at CR LF and
// picks Extract, Execute or Delete by a line's keyword. These three get their path from
// PrepatchTarget, which refuses names and links that lead out of the folder. A shared
// PrepatchResult carries flags and state: the walk goes on while its code is k_prepatchRunning,
// and Fail ends it by setting another.
constexpr uint32_t k_pathSize = Tarvolin::File::kFolderPathSize;

// The closing blank belongs to the keyword: "delete" alone is no command, while "delete " is one
// with an empty operand.
constexpr const char k_extractKeyword[] = "extract ";
constexpr const char k_executeKeyword[] = "execute ";
constexpr const char k_deleteKeyword[] = "delete ";

std::string ToSlashes(std::string text)
{
    for (char& c : text)
        if (c == '\\')
            c = '/';
    return text;
}

// The real path of an existing object, or empty.
std::string RealPath(const std::string& path)
{
    // With a null buffer realpath allocates the result itself, so it is copied and freed here. An
    // empty path stands for the current folder.
    char* resolved = realpath(path.empty() ? "." : path.c_str(), nullptr);
    if (resolved == nullptr)
        return std::string();
    std::string result(resolved);
    std::free(resolved);
    return result;
}

// Whether path (a real path) is base (a real path) or lies inside it.
bool IsInside(const std::string& base, const std::string& path)
{
    if (path == base)
        return true;
    // The root already ends in the separator, so the test below, which wants a "/" right after the
    // base, would turn down "/etc".
    if (base == "/")
        return !path.empty() && path[0] == '/';
    // The character after the prefix must be a separator: with base "/a/b", the path "/a/bc"
    // shares all four characters but has 'c' at index 4 and lies outside.
    return path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
           path[base.size()] == '/';
}

bool StartsWith(const std::string& line, const char* keyword)
{
    return line.compare(0, std::strlen(keyword), keyword) == 0;
}

// Setting the code is what stops the walk in CarryOutPrepatchList; the bool results of the three
// commands are not read there.
void Fail(PrepatchResult* result, uint32_t code, const std::string& item)
{
    result->code = code;
    result->failedItem = item;
}

// The target's folder part (with its separator), or empty when it has none.
std::string FolderOf(const std::string& target)
{
    char folder[k_pathSize];
    Tarvolin::File::SplitPath(target.c_str(), folder, sizeof folder, nullptr, 0);
    return folder;
}

bool Extract(PrepatchResult* result, ArchiveHandle archive, const std::string& line,
             const std::string& operand)
{
    // The flag is tested before the operand, so a forbidden line counts as done even when its
    // operand is empty or would be refused.
    if ((result->flags & k_prepatchForbidExtract) != 0)
        return true;
    if (operand.empty()) {
        Fail(result, k_prepatchExtractFailed, std::string());
        return false;
    }
    // Opening a file for writing follows a link at the end of the path, so the last component is
    // checked as well.
    const std::string target = PrepatchTarget(result->archiveFolder, operand, true);
    if (target.empty()) {
        Fail(result, k_prepatchExtractFailed, line);
        return false;
    }
    uint8_t* data = nullptr;
    uint32_t size = 0;
    // The entry is loaded before the target is opened, so a missing entry leaves a file already
    // there as it was. The failed item is then the archive, not the target.
    if (!KFileLoadFile(archive, operand.c_str(), &data, &size, 0, 0)) {
        Fail(result, k_prepatchExtractFailed, result->archivePath);
        return false;
    }
    if (size > static_cast<uint32_t>(INT_MAX))
        TARVOLIN_DIAGNOSTIC("unsignedBytes <= INT_MAX", "");

    bool written = false;
    const std::string folder = FolderOf(target);
    if (folder.empty() || Tarvolin::File::CreateDirectory(folder.c_str(), true)) {
        Tarvolin::File::FileHandle file = nullptr;
        constexpr Tarvolin::File::OpenMode mode =
            Tarvolin::File::kOpenWrite | Tarvolin::File::kOpenCreateTruncate;
        if (Tarvolin::File::Open(target.c_str(), mode, &file)) {
            // An empty entry has nothing to write, yet the open has already made its file, and
            // that counts as written.
            written = size == 0 || Tarvolin::File::WriteBuffer(file, data, size);
            // Close stands first in the condition so that the file is closed even after a failed
            // write; a failed close makes the whole write a failure.
            written = Tarvolin::File::Close(file) && written;
            // What was not written whole is not left as if it were.
            if (!written)
                Tarvolin::File::Delete(target.c_str());
        }
    }
    KFileUnloadFile(data);
    if (!written) {
        Fail(result, k_prepatchExtractFailed, target);
        return false;
    }
    return true;
}

// The failed item tells how far the line got: empty for a missing operand, the whole line for a
// refused name, the full target when the launch itself failed.
bool Execute(PrepatchResult* result, const std::string& line, const std::string& operand)
{
    if ((result->flags & k_prepatchForbidExecute) != 0)
        return true;
    if (operand.empty()) {
        Fail(result, k_prepatchExecuteFailed, std::string());
        return false;
    }
    const std::string target = PrepatchTarget(result->archiveFolder, operand, true);
    if (target.empty()) {
        Fail(result, k_prepatchExecuteFailed, line);
        return false;
    }
    if (!Tarvolin::Process::Launch(target.c_str(), nullptr, nullptr, true)) {
        Fail(result, k_prepatchExecuteFailed, target);
        return false;
    }
    return true;
}

bool Delete(PrepatchResult* result, const std::string& line, const std::string& operand)
{
    if ((result->flags & k_prepatchForbidDelete) != 0)
        return true;
    if (operand.empty()) {
        Fail(result, k_prepatchDeleteFailed, std::string());
        return false;
    }
    // Deleting a link removes the link itself, so where the last component leads does not matter;
    // links on the way to it are still checked.
    const std::string target = PrepatchTarget(result->archiveFolder, operand, false);
    if (target.empty()) {
        Fail(result, k_prepatchDeleteFailed, line);
        return false;
    }
    // An object that is already missing counts as deleted, so a list can be carried out again over
    // its own results.
    if (Tarvolin::File::Exists(target.c_str()) == Tarvolin::File::missing ||
        Tarvolin::File::Delete(target.c_str()))
        return true;
    Fail(result, k_prepatchDeleteFailed, target);
    return false;
}

} // namespace

// Answers the full path for an operand, or empty when it is refused. The name is first judged by
// its spelling, then walked component by component on the disk to see where existing links lead.
// followEnd says whether the caller's operation would go through a link in the last place.
std::string PrepatchTarget(const std::string& folder, const std::string& operand, bool followEnd)
{
    const std::string name = ToSlashes(operand);
    // Back slashes are already turned here, so "\etc" is caught as absolute too. A zero byte would
    // cut the name at c_str(), and the path used would differ from the one checked.
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos ||
        folder.find('\0') != std::string::npos)
        return std::string();
    std::vector<std::string> components;
    for (size_t start = 0; start <= name.size();) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string component = name.substr(start, end - start);
        // Refused by spelling alone, even where the name would come back inside, as in
        // "sub/../a.txt".
        if (component == "..")
            return std::string();
        if (!component.empty() && component != ".")
            components.push_back(component);
        start = end + 1;
    }
    // The joined path must fit whole: a cut one would name another file.
    if (folder.size() + name.size() + 2 > k_pathSize)
        return std::string();
    char joined[k_pathSize];
    Tarvolin::File::JoinPath(joined, sizeof joined, folder.c_str(), operand.c_str());
    char target[k_pathSize];
    Tarvolin::String::MakeUnixPath(joined, target, sizeof target);

    // Every link on the way (and at the end, when it is followed) must stay
    // inside the folder.
    std::string walked = ToSlashes(folder);
    // "/x/" becomes "/x" so that the components can be joined with one separator; a lone "/" is
    // kept.
    while (walked.size() > 1 && walked.back() == '/')
        walked.pop_back();
    // Links are compared with the folder's real path, because the folder itself may have been
    // reached through a link. A folder that does not exist gives empty and is refused.
    const std::string base = RealPath(walked);
    if (base.empty())
        return std::string();
    for (size_t i = 0; i < components.size(); ++i) {
        walked = walked.empty() ? components[i] : (walked == "/" ? "/" : walked + "/") + components[i];
        struct stat info;
        if (lstat(walked.c_str(), &info) != 0)
            break; // the rest does not exist yet: it is made inside
        if (!S_ISLNK(info.st_mode))
            continue;
        if (i + 1 == components.size() && !followEnd)
            break;
        // A link that leads nowhere has no real path and is refused: writing through it would make
        // a file at the place it names.
        const std::string resolved = RealPath(walked);
        if (resolved.empty() || !IsInside(base, resolved))
            return std::string();
    }
    return target;
}

// Both lengths must be nonzero; ProcessPrepatch skips the signature call otherwise.
bool HasSelfUpdateKey()
{
    return k_selfUpdateModulusLength != 0 && k_selfUpdateExponentLength != 0;
}

// Expects the code to be k_prepatchRunning on entry; with another code no line is run and the
// result stays as it is. For "delete a\r\nxyz" the first line ends at 8, the cursor moves to 10,
// and "xyz" has no CR LF, so the walk ends there and the list counts as done.
void CarryOutPrepatchList(PrepatchResult* result, ArchiveHandle archive, const uint8_t* bytes,
                          size_t size)
{
    size_t cursor = 0;
    while (bytes != nullptr && cursor < size && bytes[cursor] != 0 &&
           result->code == k_prepatchRunning) {
        size_t end = cursor;
        // The bound on end + 1 keeps the look at the second byte of the pair inside the list.
        while (end + 1 < size && !(bytes[end] == '\r' && bytes[end + 1] == '\n'))
            ++end;
        if (end + 1 >= size)
            break; // no CR LF after the cursor: not a command
        const std::string line(reinterpret_cast<const char*>(bytes) + cursor, end - cursor);
        cursor = end + 2;
        // The operand is the rest of the line, untrimmed. A line with none of the keywords is
        // passed over without an error.
        if (StartsWith(line, k_extractKeyword))
            Extract(result, archive, line, line.substr(std::strlen(k_extractKeyword)));
        else if (StartsWith(line, k_executeKeyword))
            Execute(result, line, line.substr(std::strlen(k_executeKeyword)));
        else if (StartsWith(line, k_deleteKeyword))
            Delete(result, line, line.substr(std::strlen(k_deleteKeyword)));
    }
    if (result->code == k_prepatchRunning) {
        result->code = k_prepatchDone;
        result->failedItem.clear();
    }
}

void ProcessPrepatch(PrepatchResult* result, const char* archivePath, uint32_t flags)
{
    // The result is set afresh, so a caller may hand in one that was used before.
    result->code = k_prepatchRunning;
    result->archivePath = archivePath != nullptr ? archivePath : "";
    result->archiveFolder.clear();
    result->failedItem.clear();
    result->flags = flags;

    // The folder the lines work in is the archive path's folder part: a path
    // too long for it would be cut to some parent folder.
    ArchiveHandle archive = 0;
    if (archivePath == nullptr || std::strlen(archivePath) >= k_pathSize ||
        !KFileOpenArchive(archivePath, 0, 0, &archive)) {
        Fail(result, k_prepatchOpenFailed, result->archivePath);
        return;
    }

    // Only what the publisher of replacements signed is looked at. Without
    // a key of its own nothing is checked at all: the library would take
    // its built-in key for a missing one.
    uint32_t check = 0;
    if (HasSelfUpdateKey())
        KFileAuthenticateArchiveEx(archive, &check, k_selfUpdateModulus, k_selfUpdateModulusLength,
                                   k_selfUpdateExponent, k_selfUpdateExponentLength,
                                   Tarvolin::Kivra::k_signatureSelfUpdateExtraText);
    // The upper bound turns away values that would be negative as signed numbers, which would
    // otherwise pass for large ones.
    if (check < KFILE_AUTH_AUTHENTICATED || check > static_cast<uint32_t>(INT_MAX)) {
        TARVOLIN_DIAGNOSTIC("authenticated", "Downloaded kivra is not signed.");
        Fail(result, k_prepatchNotSigned, result->archivePath);
        KFileCloseArchive(archive);
        return;
    }

    char folder[k_pathSize];
    Tarvolin::File::SplitPath(archivePath, folder, sizeof folder, nullptr, 0);
    // Filled in after the signature has passed, so a result refused earlier keeps an empty folder.
    result->archiveFolder = folder;

    uint8_t* list = nullptr;
    uint32_t size = 0;
    if (!KFileLoadFile(archive, k_prepatchListName, &list, &size, 0, 0)) {
        Fail(result, k_prepatchListMissing, result->archivePath);
        KFileCloseArchive(archive);
        return;
    }
    // The archive stays open during the walk, since "extract " lines load their entries from it.
    CarryOutPrepatchList(result, archive, list, size);
    KFileUnloadFile(list);
    KFileCloseArchive(archive);
}

} // namespace Vrenn
