#include "Installer/Source/Engine/InstallOutputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallerShortcut.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/Engine/UninstallType.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "System/File/File.h"
#include "System/String.h"

class InstallOutputs InstallOutputs;

namespace {

// The log's pass (FinishInstall registers it for the first).
constexpr uint32_t k_logPass = 1;
constexpr mode_t k_fileMode = 0644;

// The uninstall type of the preference files: an uninstaller has no
// business with them (the values are removed by name).
const UninstallInfo& NotRecorded()
{
    static const UninstallInfo info(UninstallInfo::k_skip);
    return info;
}

// A result of the staging step, as the pass loop records one.
void Record(const Result& result, ResultList& results)
{
    if (result.GetSeverity() > Result::MESSAGE)
        results.push_back(result);
    ::InstallLog.AddResult(result);
}

// A failure to write a working file that no later attempt mends.
bool IsLastingFailure(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
    case EISDIR:
    case ENOTDIR:
    case ENOENT:
    case ENAMETOOLONG:
        return true;
    default:
        return false;
    }
}

std::string FolderOf(const std::string& slashPath)
{
    const size_t slash = slashPath.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : slashPath.substr(0, slash);
}

// The list of changes as the HTML install log shows it, without the objects
// registered for the preference files.
std::vector<std::string> ChangeTexts()
{
    ConflictManager::Changes changes;
    ::ConflictManager.CollectChanges(changes);
    std::vector<std::string> lines;
    const auto add = [&lines](const char* format, const ConflictManager::ChangeMap& map) {
        for (const auto& [path, info] : map)
            if (info != &NotRecorded())
                lines.push_back(FormatLocalized(format, BackslashesToSlashes(path).c_str()));
    };
    add("{InstalledFolder%s}", changes.foldersCreated);
    add("{InstalledFolder%s}", changes.foldersReplaced);
    add("{InstalledFile%s}", changes.filesCreated);
    add("{InstalledFile%s}", changes.filesReplaced);
    for (const std::string& path : changes.filesRemoved)
        lines.push_back(FormatLocalized("{DeletedFile%s}", BackslashesToSlashes(path).c_str()));
    for (const std::string& path : changes.foldersRemoved)
        lines.push_back(FormatLocalized("{DeletedFolder%s}", BackslashesToSlashes(path).c_str()));
    return lines;
}

} // namespace

void InstallOutputs::Reset()
{
    m_registry.Clear();
    m_files.clear();
    m_shortcuts.clear();
    m_staged.clear();
    m_made.clear();
}

void InstallOutputs::AddPreferenceFile(uint32_t pass, const std::string& keyname, uint32_t flags)
{
    if (!m_staging || pass == 0)
        return;
    char path[1024];
    if (!TRegGetPreferenceFilePath(keyname.c_str(), flags, path, sizeof path))
        return;
    for (const PreferenceFile& file : m_files)
        if (Tarvolin::String::EqualNoCase(file.path.c_str(), path))
            return;
    // The folder is the registry's to make, with its modes; the install
    // then only adds a file to it.
    if (!TRegMakePreferenceFolder(keyname.c_str(), flags))
        return;
    PreferenceFile file;
    file.path = path;
    file.pass = pass;
    // A file that cannot be registered (a folder in its place, a link on
    // the way) keeps its values for the shutdown's save. One that is
    // registered is a file of the install like any other: should its rename
    // fail, the whole commit is undone.
    struct stat st;
    if (::lstat(file.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return;
    ::ConflictManager.AddFile(pass, file.path, NotRecorded(), ConflictResolution::Replace(), false);
    m_files.push_back(std::move(file));
}

bool InstallOutputs::Stage(ResultList& results)
{
    if (!m_staging)
        return true;
    for (const Shortcut& shortcut : m_shortcuts)
        StageShortcut(shortcut, results);
    bool staged = true;
    for (PreferenceFile& file : m_files)
        staged = StagePreferenceFile(file, results) && staged;
    if (!staged)
        return false;
    // Last, so that it holds what the others said.
    StageLog();
    return true;
}

void InstallOutputs::StageShortcut(const Shortcut& shortcut, ResultList& results)
{
    const uint32_t pass = shortcut.pass;
    // Not registered (an optional one that met a conflict): nothing to make.
    // A later pass that takes the path owns it.
    if (!::ConflictManager.IsCreatedInPass(pass, shortcut.path) ||
        ::ConflictManager.IsChangedInLaterPass(pass, shortcut.path))
        return;
    Result made;
    if (!::ConflictManager.WasFileCreated(pass, shortcut.path)) {
        // The creation step could not make its link (a file system without
        // links): nothing takes the shortcut's place.
        made = InstallerShortcutNotMade(shortcut.source);
    } else {
        // What it leads to is there once the commit is done: where the
        // install puts it, or where it is and stays.
        std::string sourceNow;
        ::ConflictManager.GetWorkingPathInPass(sourceNow, pass, shortcut.source);
        const bool there =
            ::ConflictManager.GetObjectTypeAfterPass(pass, shortcut.source) != ConflictManager::k_nothing &&
            Tarvolin::File::Exists(BackslashesToSlashes(sourceNow).c_str()) != Tarvolin::File::missing;
        if (there) {
            // Made once the commit has put it in place: the log says so
            // then (the version of the log the commit renames already
            // holds the line), and never for a commit that is undone.
            m_made.push_back(InstallerShortcutMade(shortcut.path));
            m_staged.push_back(shortcut.path);
            return;
        }
        made = Result(Result::WARNING,
                      FormatLocalized("{CouldntCreateShortcut%s} ", shortcut.name.c_str()) +
                          FormatLocalized("{File%sNotFound} {ContactTechSupport} (CreateShortcut::Postflight)",
                                          BackslashesToSlashes(shortcut.source).c_str()));
        // The link goes again: no shortcut to nothing is committed.
        ::ConflictManager.DiscardCreatedFile(pass, shortcut.path);
    }
    if (made.GetSeverity() >= Result::WARNING && !shortcut.optional)
        ::InstallerEngine.SetIncomplete(InstallerEngine::Undone::shortcut, shortcut.path);
    Record(made, results);
}

bool InstallOutputs::StagePreferenceFile(PreferenceFile& file, ResultList& results)
{
    file.staged = false;
    if (!::ConflictManager.WasFileCreated(file.pass, file.path))
        return true;
    bool changed = false;
    for (const std::string& name : m_registry.Files())
        changed = changed || Tarvolin::String::EqualNoCase(name.c_str(), file.path.c_str());
    if (!changed) {
        // Nothing to write: the file stays as it is.
        ::ConflictManager.DiscardCreatedFile(file.pass, file.path);
        return true;
    }
    std::string working;
    ::ConflictManager.GetWorkingPathInPass(working, file.pass, file.path);
    working = BackslashesToSlashes(working);
    // The commit syncs the install folder's file system before its first
    // rename; a preference file on another one is flushed here.
    struct stat installDisk, fileDisk;
    const std::string install = BackslashesToSlashes(::InstallerState.GetString(InstallerState::k_installPath));
    const bool elsewhere = ::stat(install.c_str(), &installDisk) != 0 ||
                           ::stat(FolderOf(working).c_str(), &fileDisk) != 0 ||
                           installDisk.st_dev != fileDisk.st_dev;
    // A disk that is full for a moment, or that fails a write once, is
    // given the time a rename of the commit is given.
    std::string contents;
    bool read = false;
    int error = 0;
    const auto attempt = [&]() {
        read = m_registry.Render(file.path, &contents);
        return read && InstallLog::WriteWorkingFile(working, contents, k_fileMode, elsewhere, &error);
    };
    const auto line = [&file](bool willRetry, uint32_t attempts, uint32_t elapsed) {
        return FormatText(willRetry ? "Error writing %s.  Will retry.  (%d attempt(s) in %dms)"
                                    : "Failed to write %s.  (%d attempt(s) in %dms)",
                          file.path.c_str(), static_cast<int>(attempts), static_cast<int>(elapsed));
    };
    const auto final = [&]() { return read && IsLastingFailure(error); };
    if (::ConflictManager.RetryAttempt(attempt, line, final)) {
        file.staged = true;
        m_staged.push_back(file.path);
        return true;
    }
    // Its values cannot go with the commit, and after it they would be left
    // behind should the run be cut short, by a recovery that completes the
    // install all the same: the install stops before its commit, and its
    // values are not saved either.
    const std::string what = read ? FormatLocalized("{ErrorWriting%s}", file.path.c_str()) + " " +
                                        std::strerror(error) + "."
                                  : FormatLocalized("{ErrorReading%s}", file.path.c_str());
    Record(Result(Result::ERROR, what + FormatLocalized(" {ContactTechSupport} (InstallOutputs::StagePreferenceFile)")),
           results);
    return false;
}

void InstallOutputs::StageLog()
{
    const std::string path = InstallLog::GetLogFilePath();
    if (path.empty() || !::ConflictManager.WasFileCreated(k_logPass, path))
        return;
    std::string working;
    ::ConflictManager.GetWorkingPathInPass(working, k_logPass, path);
    mode_t mode = k_fileMode;
    struct stat old;
    if (::stat(path.c_str(), &old) == 0)
        mode = old.st_mode & 0777;
    if (InstallLog::WriteWorkingFile(BackslashesToSlashes(working), ::InstallLog.Compose(MadeLines() + ChangeLines()),
                                     mode, false)) {
        m_staged.push_back(path);
        return;
    }
    // The save after the commit writes it in place.
    ::ConflictManager.DiscardCreatedFile(k_logPass, path);
}

void InstallOutputs::Committed()
{
    if (!m_staging)
        return;
    for (const Result& made : m_made)
        ::InstallLog.AddResult(made);
    m_made.clear();
    std::vector<std::string> staged;
    const ConflictManager::ObjectMap& objects = ::ConflictManager.GetObjects();
    for (const PreferenceFile& file : m_files) {
        const auto found = objects.find(SlashesToBackslashes(file.path));
        if (!file.staged || found == objects.end() || !found->second.committed)
            continue;
        m_registry.Committed(file.path);
        staged.push_back(file.path);
    }
    for (const std::string& file : m_registry.Files()) {
        bool done = false;
        for (const std::string& name : staged)
            done = done || Tarvolin::String::EqualNoCase(name.c_str(), file.c_str());
        if (!done)
            m_registry.ApplyToCache(file);
    }
}

std::string InstallOutputs::MadeLines() const
{
    std::string lines;
    for (const Result& made : m_made) {
        lines += XMLEscape(made.GetMessage());
        lines += "\r\n";
    }
    return lines;
}

std::string InstallOutputs::ChangeLines() const
{
    std::string lines;
    for (const std::string& text : ChangeTexts()) {
        lines += XMLEscape(text);
        lines += "\r\n";
    }
    return lines;
}

void InstallOutputs::LogChanges() const
{
    for (const std::string& text : ChangeTexts())
        ::InstallLog.AddLine(text);
}
