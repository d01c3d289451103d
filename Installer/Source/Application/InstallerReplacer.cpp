/*
 * Fetches a newer installer, stores it in a per-user folder by product and version, and hands the
 * run over to the newest stored copy. A background thread enters through InstallerReplacerThread
 * and carries RunUpdate from query to download, unpacking and move, then posts the launch step to
 * the main thread. That step does not use what the thread just stored directly: it searches the
 * store again and compares versions, as a launch at start-up does. The query's answer is kept
 * under one mutex, the log path and bundle override under another. Code holding the query mutex
 * may take the second one, so the reverse order must not be introduced.
 */
#include "Installer/Source/Application/InstallerReplacer.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Application/InstallerStartup.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/Result.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Shared/Version/ComponentFinder.h"
#include "Shared/Vrenn/Vrenn.h"
#include "System/Assert.h"
#include "System/Event.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/Log.h"
#include "System/String.h"
#include "System/SystemInfo.h"
#include "System/Thread.h"

namespace {

constexpr uint32_t k_pathSize = Tarvolin::File::kFolderPathSize;
// The longer name has 21 characters and needs 22 bytes with its terminator, so it fits the 24-byte
// rows; a longer name needs wider rows.
constexpr const char k_replacementsFolders[2][24] = {"Tarvolin", "InstallerReplacements"};
constexpr const char k_logName[] = "InstallerReplacement.log";
constexpr const char k_archiveName[] = "replacement-installer.KVR";

// The query's cache and the log path: one query per process.
std::mutex s_queryLock;
// Records that a query was tried, not that it succeeded, so an empty s_replacement can be a final
// answer.
bool s_queried = false;
std::string s_replacement;

// Guards s_logPath and s_runningBundle. It is not recursive, and WriteLog takes it through
// GetReplacementLogPath, so nothing may write to the log while holding it.
std::mutex s_stateLock;
std::string s_logPath;
std::string s_runningBundle;

// Raised by the starter and lowered by the thread's entry function; a direct call of
// InstallerReplacerThread does not count.
std::atomic<int> s_threadsRunning{0};

// Joins second onto first (one separator between them); false when the
// result would not fit a path buffer whole.
bool Join(std::string* path, const std::string& first, const std::string& second)
{
    // The 2 covers the separator and the terminating zero: parts of 10 and 5 characters need 17
    // bytes. On false, *path keeps its old value.
    if (first.size() + second.size() + 2 > k_pathSize)
        return false;
    // Building in a local buffer lets path and first be the same string, as in
    // GetReplacementFolder's Join(&folder, folder, level).
    char joined[k_pathSize];
    Tarvolin::File::JoinPath(joined, sizeof joined, first.c_str(), second.c_str());
    *path = joined;
    return true;
}

// Makes every missing folder of path below base, each private to the user
// (0700). Folders that exist are left as they are; false when a level is
// not a folder or cannot be made.
bool MakePrivateFolders(const std::string& base, const std::string& path)
{
    // Lengths are all that is compared here, so the caller must pass a path that begins with base,
    // as GetReplacementFolder's results do with SharedDataPath.
    if (path.size() < base.size())
        return false;
    // Starting behind base means base itself is not made; if it is missing, the first mkdir fails.
    // With base "/a" and path "/a/b/c", the loop makes "/a/b" and then "/a/b/c".
    size_t at = base.size();
    while (at < path.size()) {
        while (at < path.size() && path[at] == '/')
            ++at;
        if (at >= path.size())
            break;
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string level = path.substr(0, end);
        if (mkdir(level.c_str(), 0700) != 0) {
            struct stat info;
            // errno has to be tested before stat is called, because stat may overwrite it. An
            // existing level is fine as long as it is a folder, which also covers another thread
            // having made it in the meantime.
            if (errno != EEXIST || stat(level.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
                return false;
        }
        at = end;
    }
    return true;
}

std::string SharedDataPath()
{
    char shared[k_pathSize + 1];
    if (!Tarvolin::File::GetSharedDataPath(shared, sizeof shared))
        return std::string();
    return shared;
}

// Whether a folder of the store may be trusted: a folder (not a link)
// owned by this user that neither the group nor others may write in.
bool IsPrivateFolder(const std::string& path)
{
    struct stat info;
    // lstat describes a link itself rather than its target, so a link fails the folder test. By
    // mode, 0755 passes, while 0775 fails because its group write bit is set.
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The attribute needs this separate declaration, as GCC does not take it in this place on a
// definition. It makes the compiler check each call's arguments against its format.
void WriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WriteLog(const char* format, ...)
{
    // The first call also creates the replacements folder. While no path can be had, the line is
    // dropped and the next call tries again.
    const std::string path = GetReplacementLogPath();
    if (path.empty())
        return;
    va_list arguments;
    va_start(arguments, format);
    Tarvolin::Log::VWrite(Tarvolin::Log::kChannelSelfUpdate, path.c_str(), format, arguments);
    va_end(arguments);
}

// The product definitions' product code ("" without one).
std::string ProductCode()
{
    return ::InstallerProductDefs.Substitute("{ProductCode}");
}

// Gives the bundle's program its owner's execute right: files unpacked from
// an archive carry no permissions, and the program is run directly.
void MakeBundleProgramRunnable(const std::string& bundle)
{
    const std::string program = Tarvolin::Process::GetApplicationFolderProgram(bundle.c_str());
    struct stat info;
    // chmod follows links, so the lstat test for a regular file comes first. Mode 0700 replaces
    // the whole permission set, so group and others lose whatever access they had.
    if (!program.empty() && lstat(program.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        chmod(program.c_str(), 0700);
}

int32_t ReplacerThreadEntry(void* /*argument*/)
{
    const int32_t result = InstallerReplacerThread();
    // Lowered last, after the log flush inside InstallerReplacerThread, so
    // InstallerReplacerThreadRunning stays true until the update's work is over.
    s_threadsRunning.fetch_sub(1);
    return result;
}

int32_t LaunchAndQuitOnMainThread(void* /*argument*/)
{
    LaunchNewerReplacementAndQuit();
    return 0;
}

// One update attempt (the thread's steps).
int32_t RunUpdate()
{
    // 1. Where the replacement is.
    const std::string address = QueryReplacementInstaller();
    // An empty address covers both no query being possible and an answer without an address;
    // QueryReplacementInstaller has already logged the former.
    if (address.empty())
        return 0;

    // 2, 3. A private folder to unpack in, and the archive's place in it.
    char temporary[k_pathSize] = "";
    if (!Tarvolin::File::MakeTempFolder("Installer", temporary, sizeof temporary)) {
        WriteLog("Failed to create temporary folder at '%s'\n", temporary);
        return 0;
    }
    // The archive shares its folder with the unpacked files: step 9 looks for the bundle here, and
    // step 13 moves this whole folder into the store.
    const std::string archive = FormatText("%s/%s", temporary, k_archiveName);
    WriteLog("Downloading from '%s' to '%s'\n", address.c_str(), archive.c_str());

    // 4, 5. The download.
    int32_t status = 0;
    bool downloaded = false;
    {
        // The event is declared before the fetcher that holds its address, so it outlives the
        // fetcher. Status and file result are copied to the outer variables because the fetcher
        // ends with this block.
        REvent event;
        Vrenn::FileFetcher fetcher(address.c_str(), archive.c_str(), &event, k_replacementDownloadTimeoutMs);
        Tarvolin::URL::DownloadURL(address.c_str(), &fetcher);
        // A request the URL download refused never finishes: nothing to
        // wait for then.
        if (fetcher.GetResult() >= 0)
            Tarvolin::Event::Wait(&event);
        Tarvolin::Event::Destroy(&event);
        status = fetcher.GetStatus();
        downloaded = !fetcher.GetFilePath().empty();
    }
    // Any 2xx status passes, so 204 goes on to the next test while 404 stops here. A good status
    // alone is not enough: the fetcher must also have named a file.
    if (status < 200 || status > 299) {
        WriteLog("File download failed (HTTP error %d).\n", status);
        return 0;
    }
    if (!downloaded) {
        WriteLog("File download failed.\n");
        return 0;
    }
    WriteLog("File download succeeded.\n");

    // 6, 7. Authenticate and unpack; nothing of it may run here.
    Vrenn::PrepatchResult prepatch;
    Vrenn::ProcessPrepatch(&prepatch, archive.c_str(), Vrenn::k_prepatchForbidExecute);
    // The switch only adds the reason to the log. The test after it decides, so a code without a
    // case here still ends the update unless it is k_prepatchDone.
    switch (prepatch.code) {
    case Vrenn::k_prepatchOpenFailed: WriteLog("Failed to open archive.\n"); break;
    case Vrenn::k_prepatchNotSigned: WriteLog("Failed to authenticate archive.\n"); break;
    case Vrenn::k_prepatchListMissing: WriteLog("Failed to load prepatch.lst file.\n"); break;
    case Vrenn::k_prepatchExtractFailed: WriteLog("Failed to extract prepatch.lst file.\n"); break;
    case Vrenn::k_prepatchDeleteFailed:
        WriteLog("Failed to delete a file specified in prepatch.lst.\n");
        break;
    // k_prepatchForbidExecute was passed above, so this code is unexpected and raises a diagnostic
    // instead of a log line.
    case Vrenn::k_prepatchExecuteFailed:
        TARVOLIN_DIAGNOSTIC("prepatch.code != 7", "should not be executing anything here");
        break;
    default: break;
    }
    if (prepatch.code != Vrenn::k_prepatchDone) {
        WriteLog("Prepatch file parsing failed!\n");
        return 0;
    }
    WriteLog("Prepatch file parsing succeeded.\n");

    // 8. The archive is not kept.
    if (Tarvolin::File::Delete(archive.c_str())) {
        WriteLog("Removed kivra archive '%s'.\n", archive.c_str());
    } else {
        // A failed delete does not stop the update; the archive then travels into the store with
        // the rest of the folder.
        TARVOLIN_DIAGNOSTIC("Delete(archive)",
                            FormatText("Failed to delete downloaded replacement installer archive from '%s'.",
                                       archive.c_str())
                                .c_str());
        WriteLog("Failed to remove file '%s'.\n", archive.c_str());
    }

    // 9, 10. Its version.
    std::string bundle;
    if (!Join(&bundle, temporary, FormatText("Installer.%s", "app")))
        return 0;
    Version::VersionNumber version;
    if (!Version::GetFileVersion(bundle, &version))
        return 0;
    // Done before the move, so the bundle already has a runnable program when it appears in the
    // store.
    MakeBundleProgramRunnable(bundle);
    // This text becomes the folder's name, and ConsiderVersionFolder later parses it back into a
    // version, so both directions must agree.
    const std::string versionText = version.ToString();
    WriteLog("Replacement installer's version is '%s'.\n", versionText.c_str());

    // 11, 12. The product's folder of the store.
    const std::string productFolder = GetReplacementFolder(ProductCode().c_str());
    WriteLog("Replacement installer folder is '%s'.\n", productFolder.c_str());
    // Empty when there is no shared data path, when the product code is empty or not a plain
    // folder name, or when the joined path would be too long.
    if (productFolder.empty())
        return 0;
    if (!MakePrivateFolders(SharedDataPath(), productFolder)) {
        const std::string text =
            FormatText("Failed to create replacement installer folder at '%s'.", productFolder.c_str());
        TARVOLIN_DIAGNOSTIC("CreateDirectory(productFolder)", text.c_str());
        WriteLog("%s\n", text.c_str());
        return 0;
    }

    // 13 to 15. The version's folder: the whole unpacked folder, moved.
    std::string target;
    if (!Join(&target, productFolder, versionText))
        return 0;
    WriteLog("Moving replacement installer to '%s'.\n", target.c_str());
    if (!Tarvolin::File::Move(temporary, target.c_str())) {
        const std::string text =
            FormatText("Failed to move replacement installer from '%s' to '%s'.", temporary, target.c_str());
        TARVOLIN_DIAGNOSTIC("Move(temporary, target)", text.c_str());
        WriteLog("%s\n", text.c_str());
        return 0;
    }
    WriteLog("Move succeeded.\n");
    WriteLog("Success!\n");

    // 16. The newest stored replacement takes over at once.
    RunOnMainThread(LaunchAndQuitOnMainThread, nullptr, true);
    // The 1 reports that a replacement was stored. Whether it is launched is settled separately by
    // LaunchNewerReplacementInstaller, which leaves it in place if it is not newer than the
    // running installer.
    return 1;
}

// Carries the search through the enumeration callback: folder is the product's folder, and best
// stays invalid until a usable version folder is found.
struct FindState {
    std::string folder;
    Version::VersionNumber best;
};

// Returns true in every case, so that one unusable entry does not end the enumeration.
bool ConsiderVersionFolder(const Tarvolin::File::EnumerationEntry* entry)
{
    FindState* state = static_cast<FindState*>(entry->userData);
    if (!entry->isFolder || entry->name == nullptr)
        return true;
    const Version::VersionNumber version = Version::VersionNumber::FromString(entry->name);
    if (!version.IsValid() || !(version > state->best))
        return true;
    std::string path;
    if (!Join(&path, state->folder, version.ToString()))
        return true;
    if (!IsPrivateFolder(path)) {
        WriteLog("Replacement installer folder '%s' is not private to this user.  Ignoring it.\n",
                 path.c_str());
        return true;
    }
    // Set only after the privacy test, so a higher version in a rejected folder does not hide a
    // lower one that can be used.
    state->best = version;
    return true;
}

} // namespace

bool InstallerReplacerStartThread()
{
    // Counted before the thread exists, because it may run to its end before CreateDetached
    // returns. Counting afterwards could let the counter drop below zero; a failed creation takes
    // the count back.
    s_threadsRunning.fetch_add(1);
    if (Tarvolin::Thread::CreateDetached(ReplacerThreadEntry, nullptr, nullptr))
        return true;
    s_threadsRunning.fetch_sub(1);
    return false;
}

bool InstallerReplacerThreadRunning() { return s_threadsRunning.load() > 0; }

int32_t InstallerReplacerThread()
{
    // Declared first so that it is destroyed last, after the update and the flush.
    Tarvolin::AutoreleasePool pool;
    const int32_t result = RunUpdate();
    // Placed here rather than in RunUpdate so that each of its early returns is followed by the
    // flush.
    Tarvolin::Log::Flush(Tarvolin::Log::kChannelSelfUpdate);
    return result;
}

std::string QueryReplacementInstaller()
{
    // Held through the network wait: a second caller blocks until the first query ends and then
    // gets the stored answer instead of asking again.
    std::lock_guard<std::mutex> hold(s_queryLock);
    if (s_queried)
        return s_replacement;
    // Set before the checks below, so every failure is remembered as an empty answer and not
    // retried until ResetInstallerReplacer.
    s_queried = true;

    if (!::InstallerProductData.Contains("ReplacementInstallerURL")) {
        WriteLog("This installer's data does not support downloadable replacements.\n");
        return s_replacement;
    }
    const std::string format = ::InstallerProductData.Substitute("{ReplacementInstallerURL}");
    // The format comes from the product data: it is filled only when it asks
    // for exactly the three values passed.
    if (!IsReplacementQueryFormat(format)) {
        WriteLog("Replacement installer query '%s' does not take a product code, a build number and "
                 "a platform.  Not asking.\n",
                 format.c_str());
        return s_replacement;
    }
    char address[k_pathSize];
    const std::string code = ProductCode();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // The arguments must match the "sis" signature checked above, and the cast gives the integer
    // conversion an int. With format "q/%s/%d/%s", code "abc" and version 1.2.3.4567, the address
    // becomes "q/abc/4567/OSX".
    Tarvolin::String::Format(address, sizeof address, format.c_str(), code.c_str(),
                             static_cast<int>(GetRunningInstallerVersion()[3]), k_replacementPlatformWord);
#pragma GCC diagnostic pop
    WriteLog("Looking for replacement installer information at '%s'.\n", address);

    {
        REvent event;
        Vrenn::TextFetcher fetcher(address, &event, k_replacementQueryTimeoutMs, k_replacementAnswerLimit);
        Tarvolin::URL::DownloadURL(address, &fetcher);
        if (fetcher.GetResult() >= 0)
            Tarvolin::Event::Wait(&event);
        Tarvolin::Event::Destroy(&event);
        // Read inside the block, while the fetcher still exists, and stored while s_queryLock is
        // held.
        s_replacement = ReplacementAddressFromAnswer(fetcher.GetText());
    }
    ::Conditions.Set(k_replacementAvailableCondition, !s_replacement.empty());
    return s_replacement;
}

bool LaunchNewerReplacementInstaller()
{
    if (!::InstallerProductDefs.Contains("ProductCode"))
        return false;
    const std::string code = ProductCode();
    if (code.empty())
        return false;
    const std::string path = FindNewestLocalReplacement(code.c_str());
    if (path.empty()) {
        WriteLog("No local replacement installer.\n");
        return false;
    }
    Version::VersionNumber version;
    // The folder name only picked the candidate; the version compared below is read from the
    // bundle itself.
    if (!Version::GetFileVersion(path, &version)) {
        TARVOLIN_DIAGNOSTIC("GetFileVersion(replacement)",
                            FormatText("Unable to determine replacement installer's version number (%s).",
                                       path.c_str())
                                .c_str());
        return false;
    }
    const Version::VersionNumber running = GetRunningInstallerVersion();
    // Equal versions must be refused too. A launched replacement runs this same search and finds
    // itself as the newest copy; with a plain "less than" it would launch itself again without
    // end.
    if (version <= running) {
        WriteLog("Newest replacement installer (%s) is not newer than this installer (%s).  Ignoring.\n",
                 version.ToString().c_str(), running.ToString().c_str());
        return false;
    }
    const std::string launching = FormatText("Launching replacement installer version '%s' at '%s'.",
                                             version.ToString().c_str(), path.c_str());
    ::InstallLog.AddLine(launching);
    WriteLog("%s\n", launching.c_str());

    // The replacement takes the single-instance name itself.
    InstallerReleaseSingleInstance();
    const std::string arguments = BuildReplacementArguments();
    if (Tarvolin::Process::LaunchWithArguments(path.c_str(), arguments.c_str(), nullptr, nullptr, true))
        return true;
    const std::string failed = FormatText("Failed to launch replacement installer from '%s'.", path.c_str());
    ::InstallLog.AddLine(failed);
    WriteLog("%s\n", failed.c_str());
    return false;
}

void LaunchNewerReplacementAndQuit()
{
    if (LaunchNewerReplacementInstaller())
        InstallerTerminate();
}

Version::VersionNumber GetRunningInstallerVersion()
{
    std::string bundle;
    {
        // The override is copied under the lock and the lock released before any file is read, so
        // other threads' log lines do not wait for that.
        std::lock_guard<std::mutex> hold(s_stateLock);
        bundle = s_runningBundle;
    }
    if (bundle.empty()) {
        char path[k_pathSize];
        if (!Tarvolin::File::GetApplicationBundlePath(path, sizeof path)) {
            TARVOLIN_DIAGNOSTIC("GetApplicationBundlePath", "Unable to determine the Installer's path or build number.");
            // Failure is reported as a default-constructed version, here and below, so callers
            // need no separate error result.
            return Version::VersionNumber();
        }
        bundle = path;
    }
    Version::VersionNumber version;
    if (!Version::GetFileVersion(bundle, &version))
        return Version::VersionNumber();
    return version;
}

std::string GetReplacementFolder(const char* productCode)
{
    const std::string shared = SharedDataPath();
    if (shared.empty()) {
        TARVOLIN_DIAGNOSTIC("GetSharedDataPath", "Unable to determine shared data path.");
        return std::string();
    }
    std::string folder = shared;
    // With shared data path "/s" this gives "/s/Tarvolin" and then
    // "/s/Tarvolin/InstallerReplacements".
    for (const char* level : k_replacementsFolders)
        if (!Join(&folder, folder, level))
            return std::string();
    if (productCode != nullptr) {
        // The code names one folder of the store, nothing else.
        const std::string code = productCode;
        // Null and empty differ: null asks for the store's root, where the log lives, while an
        // empty code is refused because joining it would name that root as a product folder. Codes
        // such as ".." or "a/b" would lead to another level.
        if (code.empty() || code == "." || code == ".." || code.find_first_of("/\\") != std::string::npos)
            return std::string();
        if (!Join(&folder, folder, code))
            return std::string();
    }
    return folder;
}

std::string GetReplacementLogPath()
{
    std::lock_guard<std::mutex> hold(s_stateLock);
    if (s_logPath.empty()) {
        // Without a shared data folder there is no log (rather than one in
        // whatever the working folder is).
        const std::string folder = GetReplacementFolder(nullptr);
        std::string path;
        // The path is kept only when all three steps succeed. Otherwise s_logPath stays empty and
        // the next call starts over.
        if (!folder.empty() && MakePrivateFolders(SharedDataPath(), folder) && Join(&path, folder, k_logName))
            s_logPath = path;
    }
    return s_logPath;
}

std::string FindNewestLocalReplacement(const char* productCode)
{
    FindState state;
    state.folder = GetReplacementFolder(productCode);
    if (state.folder.empty())
        return std::string();
    bool listed = false;
    // A product without a folder is the ordinary case of nothing stored yet, so it passes silently
    // instead of being logged as not private.
    if (Tarvolin::File::Exists(state.folder.c_str()) != Tarvolin::File::missing) {
        // The product folder is tested before its contents, because whoever may write in it could
        // rename or replace the version folders, whatever their own modes are.
        if (!IsPrivateFolder(state.folder)) {
            WriteLog("Replacement installer folder '%s' is not private to this user.  Ignoring it.\n",
                     state.folder.c_str());
            return std::string();
        }
        listed = Tarvolin::File::EnumerateDirectoriesLast(state.folder.c_str(), &state, ConsiderVersionFolder,
                                                          true);
    }
    // listed is false for a missing folder and for a failed enumeration; an invalid best means
    // that no entry passed ConsiderVersionFolder.
    if (!listed || !state.best.IsValid())
        return std::string();
    std::string versionFolder;
    std::string path;
    // The order matters: the second Join uses the versionFolder that the first one fills in.
    if (!Join(&versionFolder, state.folder, state.best.ToString()) ||
        !Join(&path, versionFolder, FormatText("Installer.%s", "app")))
        return std::string();
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode))
        return std::string();
    return path;
}

std::string BuildReplacementArguments()
{
    Tarvolin::Process::ArgumentList list;
    Tarvolin::Process::GetArguments(&list);
    std::vector<std::string> arguments;
    // Starts at 1 because entry 0 is the program itself.
    for (size_t i = 1; i < list.Count(); ++i)
        arguments.emplace_back(list[i]);
    return BuildReplacementArgumentsFrom(arguments, InstallerBootstrapPath());
}

std::string BuildReplacementArgumentsFrom(const std::vector<std::string>& arguments,
                                          const std::string& bootstrapPath)
{
    std::vector<std::string> items;
    bool hasPath = false;
    for (const std::string& argument : arguments) {
        std::string item;
        // Items are separated by line feeds, so a value with spaces needs no quotes: --path="/a b"
        // becomes --path=/a b.
        for (char c : argument)
            if (c != '"')
                item += c;
        // 7 is the length of "--path=". The test uses the text without quotes, so an argument
        // quoted as a whole is recognised, and "--PATH=/x" counts as well.
        if (strncasecmp(item.c_str(), "--path=", 7) == 0)
            hasPath = true;
        items.push_back(std::move(item));
    }
    if (!hasPath && !bootstrapPath.empty())
        items.push_back(FormatText("%s%s", "--path=", bootstrapPath.c_str()));
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        // Line feeds go between items only: "-a" and "--path=/x" give two lines with no line feed
        // at the end, and no items give an empty text.
        if (i > 0)
            text += '\n';
        text += items[i];
    }
    return text;
}

std::string ReplacementAddressFromAnswer(const std::string& answer)
{
    // Stopping at either character keeps a CR LF line end out of the address. An answer that
    // starts with a line end gives an empty address, which callers take as no replacement.
    const size_t end = answer.find_first_of("\r\n");
    return end == std::string::npos ? answer : answer.substr(0, end);
}

bool IsReplacementQueryFormat(const std::string& format)
{
    std::string signature;
    // The zero-byte test comes first because c_str() readers stop there, and the signature would
    // describe only the part before it. Conversions in another order, such as "%d %s %s", do not
    // give "sis" and are refused.
    return format.find('\0') == std::string::npos && GetFormatSignature(format.c_str(), &signature) &&
           signature == "sis";
}

void SetRunningInstallerBundlePath(const std::string& bundlePath)
{
    std::lock_guard<std::mutex> hold(s_stateLock);
    // Takes effect at the next GetRunningInstallerVersion call, since that function keeps no
    // version between calls.
    s_runningBundle = bundlePath;
}

void ResetInstallerReplacer()
{
    {
        // Released before s_stateLock is taken, so the two are not nested here. The bundle
        // override and the ReplacementInstallerAvailable condition keep their values.
        std::lock_guard<std::mutex> hold(s_queryLock);
        s_queried = false;
        s_replacement.clear();
    }
    std::lock_guard<std::mutex> hold(s_stateLock);
    s_logPath.clear();
}
