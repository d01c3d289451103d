#include "Installer/Source/Engine/InstallerDataLookup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/ScriptLanguage/InstallerDataFolders.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/InstallerUnpack.h"
#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/Engine/MessageDisplay.h"
#include "Installer/Source/ScriptLanguage/Result.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Packages/Kivra/KFileRead.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Mutex.h"
#include "System/String.h"
#include "System/Time.h"

namespace {

// --- the temporary folder ------------------------------------------------------------

uint32_t ClockNumber()
{
    return static_cast<uint32_t>(Tarvolin::Time::GetMicroseconds());
}

struct TempFolderState {
    std::mutex lock;
    bool made = false;
    std::string folder;
    // The run's lock on its folder (see OwnFolder), held while it lives.
    int owner = -1;
    std::atomic<InstallerTempFolderNumbers> numbers{&ClockNumber};
};

constexpr char k_folderPrefix[] = "Tarvolin Installer Temporary Data - ";

// A run holds, for as long as it lives, an exclusive lock on a file in the
// user's state folder, "temp-<the folder's eight digits>.lock", which names
// its temporary folder: a later start that can take the lock knows the run
// ended, and removes the folder should the run have been killed before its
// shutdown. A folder that no such file names (an older build's, which may
// still be running) is never touched.
std::string OwnerFilePath(const std::string& digits)
{
    char state[Tarvolin::File::kFolderPathSize];
    if (!Tarvolin::File::GetStateFolderPath(state, sizeof state))
        return std::string();
    std::string folder(state);
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder + "temp-" + digits + ".lock";
}

// The owner file of this process's folder, for the end of the process: it
// goes once the shutdown has removed the folder (a run that ends normally
// leaves no file behind).
std::string g_ownerFile;
std::string g_ownedFolder;

void RemoveOwnerFileAtExit()
{
    struct stat st;
    if (g_ownerFile.empty() || lstat(g_ownedFolder.c_str(), &st) == 0 || unlink(g_ownerFile.c_str()) != 0)
        return;
    // Its name went to the disk with the first sync of the state folder (a
    // commit journal's): its removal goes too, so that a power cut after a
    // run that ended leaves nothing of it.
    const size_t slash = g_ownerFile.find_last_of('/');
    const int folder = slash == std::string::npos || slash == 0
                           ? -1
                           : open(g_ownerFile.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
}

int OwnFolder(const std::string& path, const std::string& digits)
{
    const std::string owner = OwnerFilePath(digits);
    if (owner.empty())
        return -1;
    // A file of that name left by a run that ended is taken over.
    const int fd = open(owner.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    const std::string text = path + "\n";
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        // Held, so this run's: a file that names no folder goes again (a
        // full disk must not leave one behind).
        unlink(owner.c_str());
        close(fd);
        return -1;
    }
    static const bool registered = std::atexit(&RemoveOwnerFileAtExit) == 0;
    (void)registered;
    g_ownerFile = owner;
    g_ownedFolder = path;
    return fd;
}

TempFolderState& TempFolder()
{
    static TempFolderState s_state;
    return s_state;
}

// The file layer's private folder of the temporary-items folder, slash
// notation without a trailing slash; "" when there is none. The core makes
// and checks it (it must be the user's own and writable by nobody else)
// when it makes a private folder; one is made to learn where, and removed.
std::string PrivateTemporaryItemsFolder()
{
    char probe[Tarvolin::File::kFolderPathSize];
    if (!Tarvolin::File::MakeTempFolder("Installer", probe, sizeof probe))
        return std::string();
    rmdir(probe);
    char folder[Tarvolin::File::kFolderPathSize];
    Tarvolin::File::SplitPath(probe, folder, sizeof folder, nullptr, 0);
    return StripTrailingSlashes(BackslashesToSlashes(folder));
}

std::string MakeInstallerTempFolder(InstallerTempFolderNumbers numbers, int* owner)
{
    const std::string parent = PrivateTemporaryItemsFolder();
    if (parent.empty())
        return std::string();
    uint32_t previous = 0;
    for (int attempt = 0; attempt < 64; ++attempt) {
        uint32_t n = numbers != nullptr ? numbers() : ClockNumber();
        if (attempt > 0 && n == previous)
            n += static_cast<uint32_t>(attempt);
        previous = n;
        const std::string digits = FormatText("%08x", static_cast<unsigned>(n));
        const std::string path = parent + "/" + k_folderPrefix + digits;
        // Exclusive: whatever is there already (a folder or a link, anyone's)
        // makes mkdir fail, and another name is drawn.
        if (mkdir(path.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return std::string();
        }
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
            chmod(path.c_str(), 0700) != 0)
            return std::string();
        *owner = OwnFolder(path, digits);
        return EnsureTrailingChar(SlashesToBackslashes(path), '\\');
    }
    return std::string();
}

// --- the case check ------------------------------------------------------------------

std::atomic<bool> s_skipCaseWarnings{false};

// --- the index ---------------------------------------------------------------------------

struct IndexState {
    std::mutex lock;
    std::unique_ptr<InstallerDataIndex> index;
};

IndexState& Index()
{
    static IndexState s_state;
    return s_state;
}

// The names listed below the folder, relative to it; empty when it lists
// nothing (or cannot be listed).
std::vector<std::string> ListFolder(ArchiveHandle archive, const std::string& folder)
{
    std::vector<std::string> names;
    KVREnumerator enumerator;
    if (!enumerator.Open(archive, folder.c_str(), KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES).IsOK())
        return names;
    for (;;) {
        std::string name;
        if (!enumerator.Enumerate(&name).IsOK() || name.empty())
            break;
        names.push_back(std::move(name));
    }
    return names;
}

// Adds the first of the folders that lists any entry.
void AddFirstListedFolder(InstallerDataIndex* index, ArchiveHandle archive,
                          const std::vector<std::string>& candidates)
{
    for (const std::string& folder : candidates) {
        const std::vector<std::string> names = ListFolder(archive, folder);
        if (!names.empty()) {
            index->AddFolder(folder, names);
            return;
        }
    }
}

void BuildIndex(InstallerDataIndex* index)
{
    KVRArchive archive;
    if (!OpenInstallerDataArchive(&archive))
        return;
    const InstallerDataFolders folders = GetInstallerDataFolders();
    const std::string language = InstallerGetLanguage();
    AddFirstListedFolder(index, archive.GetHandle(),
                         {FormatText("%s\\Unpack\\%s\\", folders.global.c_str(), language.c_str()),
                          FormatText("%s\\Unpack\\", folders.global.c_str()),
                          FormatText("%s\\", folders.base.c_str())});
    AddFirstListedFolder(index, archive.GetHandle(),
                         {FormatText("%s\\Unpack\\%s\\", folders.locale.c_str(), language.c_str()),
                          FormatText("%s\\Unpack\\", folders.locale.c_str())});
    archive.Close();
}

} // namespace

// --- the temporary folder --------------------------------------------------------------

std::string GetInstallerTempFolder()
{
    TempFolderState& state = TempFolder();
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.made) {
        state.made = true;
        state.folder = MakeInstallerTempFolder(state.numbers.load(), &state.owner);
    }
    return state.folder;
}

void SetInstallerTempFolderNumbers(InstallerTempFolderNumbers numbers)
{
    TempFolder().numbers.store(numbers != nullptr ? numbers : &ClockNumber);
}

void ForgetInstallerTempFolder()
{
    TempFolderState& state = TempFolder();
    std::lock_guard<std::mutex> hold(state.lock);
    state.made = false;
    state.folder.clear();
    if (state.owner >= 0)
        close(state.owner);
    state.owner = -1;
}

namespace {

// Removes what lies below the folder `name` of the open folder `parent`, and
// then the folder: never through a link, never into another file system,
// at most `depth` folders down. False when anything stays.
bool RemoveTreeAt(int parent, const char* name, int depth)
{
    const int folder = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return false;
    struct stat own, above;
    DIR* listing = depth > 0 && fstat(folder, &own) == 0 && fstat(parent, &above) == 0 && own.st_dev == above.st_dev
                       ? fdopendir(folder)
                       : nullptr;
    if (listing == nullptr) {
        close(folder);
        return false;
    }
    std::vector<std::pair<std::string, bool>> entries;
    while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat child;
        if (fstatat(dirfd(listing), entry->d_name, &child, AT_SYMLINK_NOFOLLOW) == 0)
            entries.emplace_back(entry->d_name, S_ISDIR(child.st_mode));
    }
    bool whole = true;
    for (const auto& [child, isFolder] : entries) {
        if (isFolder)
            whole = RemoveTreeAt(dirfd(listing), child.c_str(), depth - 1) && whole;
        else
            whole = unlinkat(dirfd(listing), child.c_str(), 0) == 0 && whole;
    }
    closedir(listing);
    return whole && unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// The folder an owner file names, when it is what the file's name says it
// is: a folder "Tarvolin Installer Temporary Data - <digits>" of this user's
// in a private folder (0700, this user's) of this user's; its parent open in
// *parent. "" otherwise.
std::string OwnedFolder(const std::string& text, const std::string& digits, int* parent)
{
    *parent = -1;
    std::string path = text;
    if (!path.empty() && path.back() == '\n')
        path.pop_back();
    const size_t slash = path.find_last_of('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos || path.substr(slash + 1) != k_folderPrefix + digits)
        return std::string();
    const int folder = open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (folder < 0 || fstat(folder, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        if (folder >= 0)
            close(folder);
        return std::string();
    }
    *parent = folder;
    return path.substr(slash + 1);
}

} // namespace

size_t RemoveAbandonedTempFolders()
{
    const std::string sample = OwnerFilePath("00000000");
    if (sample.empty())
        return 0;
    const std::string state = sample.substr(0, sample.find_last_of('/'));
    DIR* listing = opendir(state.c_str());
    if (listing == nullptr)
        return 0;
    std::vector<std::string> digits;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() == 5 + 8 + 5 && name.compare(0, 5, "temp-") == 0 && name.compare(13, 5, ".lock") == 0 &&
            name.find_first_not_of("0123456789abcdef", 5) == 13)
            digits.push_back(name.substr(5, 8));
    }
    closedir(listing);
    size_t removed = 0;
    for (const std::string& number : digits) {
        const std::string owner = state + "/temp-" + number + ".lock";
        const int fd = open(owner.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        // Held: the run lives (this run's own among them).
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        char text[Tarvolin::File::kFolderPathSize + 2];
        const ssize_t length = pread(fd, text, sizeof text - 1, 0);
        int parent = -1;
        const std::string name =
            length > 0 ? OwnedFolder(std::string(text, static_cast<size_t>(length)), number, &parent) : std::string();
        // The file goes first (while it is held): a run that makes a folder
        // of the same name once this one is gone makes a file of its own.
        struct stat mine, named;
        if (fstat(fd, &mine) == 0 && lstat(owner.c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
            mine.st_dev == named.st_dev)
            unlink(owner.c_str());
        if (parent >= 0) {
            struct stat st;
            if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
                st.st_uid == geteuid() && RemoveTreeAt(parent, name.c_str(), 32))
                ++removed;
            close(parent);
        }
        close(fd);
    }
    return removed;
}

// --- installer files on disk ------------------------------------------------------------

std::string GetInstallerFilePath(const char* name, Result* unpackResult)
{
    const char* file = name != nullptr ? name : "";
    const Result unpacked = InstallerUnpackUIFile(file);
    if (unpackResult != nullptr)
        *unpackResult = unpacked;

    const std::string language = InstallerGetLanguage();
    const std::string application = InstallerApplicationFolder();
    const std::string temporary = GetInstallerTempFolder();
    std::vector<std::string> candidates;
    if (!application.empty()) {
        candidates.push_back(FormatText("%s%s/%s", application.c_str(), language.c_str(), file));
        candidates.push_back(FormatText("%s%s", application.c_str(), file));
    }
    if (!temporary.empty()) {
        candidates.push_back(FormatText("%s%s/%s", temporary.c_str(), language.c_str(), file));
        candidates.push_back(FormatText("%s%s", temporary.c_str(), file));
    }
    for (const std::string& candidate : candidates) {
        if (Tarvolin::File::IsFile(candidate.c_str())) {
            CheckFilenameCase(file, candidate.c_str());
            return BackslashesToSlashes(candidate);
        }
    }
    return std::string();
}

void CheckFilenameCase(const char* name, const char* path)
{
    if (name == nullptr || path == nullptr || s_skipCaseWarnings.load())
        return;
    char* resolved = realpath(BackslashesToSlashes(path).c_str(), nullptr);
    if (resolved == nullptr)
        return;
    const std::string real = resolved;
    free(resolved);

    const std::string asked = name;
    // A name longer than the real path (it held "." or ".." parts, or
    // doubled separators) has no tail to compare: it counts as different.
    bool same = asked.size() <= real.size();
    const std::string tail = same ? real.substr(real.size() - asked.size()) : real;
    for (size_t i = 0; same && i < asked.size(); ++i) {
        const char a = asked[i] == '\\' ? '/' : asked[i];
        const char b = tail[i] == '\\' ? '/' : tail[i];
        same = a == b;
    }
    if (same)
        return;

    const ResultList warning{Result(
        Result::WARNING,
        FormatText("A problem with filename case has been detected. The data references a file "
                   "named \"%s\", but the actual filename is \"%s\".",
                   name, SlashesToBackslashes(tail).c_str()))};
    const std::string ok = FormatLocalized("{OK}");
    if (ShowMessage(warning, FormatLocalized("{UnableToLoadData}"), ok.c_str(), "Skip Warnings", 1) == 2)
        s_skipCaseWarnings.store(true);
}

void ResetFilenameCaseWarnings() { s_skipCaseWarnings.store(false); }

// --- inside an archive --------------------------------------------------------------------

void MakePath(std::string* out, const char* first, const char* second)
{
    if (out == nullptr)
        return;
    char joined[1025];
    Tarvolin::File::JoinPath(joined, sizeof joined, first != nullptr ? first : "",
                             second != nullptr ? second : "");
    *out = joined;
}

// --- the installer-data index ------------------------------------------------------------

void InstallerDataIndex::AddFolder(const std::string& folder, const std::vector<std::string>& names)
{
    const uint32_t index = static_cast<uint32_t>(m_folders.size());
    m_folders.push_back(folder);
    for (const std::string& name : names)
        m_names[name] = index;
}

bool InstallerDataIndex::Lookup(std::string* name) const
{
    if (name == nullptr)
        return false;
    const auto found = m_names.find(*name);
    if (found == m_names.end() || found->second >= m_folders.size())
        return false;
    *name = m_folders[found->second] + *name;
    return true;
}

InstallerDataIndex* GetInstallerDataIndex()
{
    IndexState& state = Index();
    {
        std::lock_guard<std::mutex> hold(state.lock);
        if (state.index)
            return state.index.get();
    }
    // Built without the lock: opening the archive may ask for a disc, and
    // the thread that answers must not wait here meanwhile. Of two threads
    // that build at once, the first to finish gives the index.
    auto index = std::make_unique<InstallerDataIndex>();
    BuildIndex(index.get());
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.index)
        state.index = std::move(index);
    return state.index.get();
}

void FreeInstallerDataIndex()
{
    IndexState& state = Index();
    std::lock_guard<std::mutex> hold(state.lock);
    state.index.reset();
}

bool OpenInstallerDataArchive(KVRArchive* archive)
{
    if (archive == nullptr)
        return false;
    const uint32_t kind = ::InstallerEngine.GetUnpackState() != InstallerEngine::k_unpackNotStarted
                              ? k_uiDataMain
                              : k_uiDataPreload;
    return InstallerOpenUIDataArchive(archive, kind, 0).IsOK();
}

std::string GetInstallerDataArchivePath(const InstallerDataIndex* index, const std::string& path,
                                        uint32_t lookupFlag)
{
    // Both sides in back slashes, so that a path in either notation is
    // found inside a folder held in the other.
    const std::string text = SlashesToBackslashes(path);
    size_t skip = 0;
    const std::string temporary = GetInstallerTempFolder();
    if (!temporary.empty() &&
        Tarvolin::String::FindNoCase(text.c_str(), temporary.c_str(), UINT32_MAX) != nullptr)
        skip = temporary.size();
    if (index != nullptr) {
        for (const std::string& folder : index->GetFolders()) {
            const std::string wanted = SlashesToBackslashes(folder);
            if (Tarvolin::String::FindNoCase(text.c_str(), wanted.c_str(), UINT32_MAX) != nullptr)
                skip = wanted.size();
        }
    }
    std::string name = skip < text.size() ? text.substr(skip) : std::string();
    ReplaceExtension(&name, "wav", "ogg");
    if (lookupFlag == 1 && index != nullptr)
        index->Lookup(&name);
    return name;
}
