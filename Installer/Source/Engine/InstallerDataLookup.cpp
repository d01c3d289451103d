#include "Installer/Source/Engine/InstallerDataLookup.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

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
    std::atomic<InstallerTempFolderNumbers> numbers{&ClockNumber};
};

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

std::string MakeInstallerTempFolder(InstallerTempFolderNumbers numbers)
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
        const std::string path = FormatText("%s/Tarvolin Installer Temporary Data - %08x",
                                            parent.c_str(), static_cast<unsigned>(n));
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
        state.folder = MakeInstallerTempFolder(state.numbers.load());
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
