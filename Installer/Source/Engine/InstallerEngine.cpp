/*
 * Takes one install run from start to finish on a single global engine object. Begin resets the
 * shared state, settles the licence and calls Init, which loads the script and goes on to
 * ChooseInstallLocation; that leads, directly or through a path sheet, to CheckConflictsAndSpace,
 * which makes the objects and starts InstallThread. The thread calls Install and then posts
 * InstallComplete to the main thread; preparation steps that are refused, cancelled or fail end in
 * InstallComplete as well, so undoing and closing a run happen there. The stages share the run
 * through globals such as InstallerState, Conditions, ConflictManager, InstallOutputs and
 * InstallLog, so two runs must not overlap. One atomic run state decides between a cancel and the
 * commit: whichever changes it first wins.
 */
#include "Installer/Source/Engine/InstallerEngine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/ScriptLanguage/ConditionHooks.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/FileListParser.h"
#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/Engine/InstallOutputs.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerDataLookup.h"
#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/Engine/InstallerPlatformSteps.h"
#include "Installer/Source/Engine/InstallerProgressBar.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/InstallerUnpack.h"
#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/Engine/InstallerPlatform.h"
#include "Installer/Source/Engine/MessageDisplay.h"
#include "Installer/Source/Engine/PatchRunValues.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Packages/Kivra/KFileLookup.h"
#include "Shared/Version/ComponentFinder.h"
#include "System/Assert.h"
#include "System/Buffers.h"
#include "System/ErrorState.h"
#include "System/File/File.h"
#include "System/File/Filestack_Streaming/BackgroundDownload.h"
#include "System/File/Filestack_Streaming/StreamBlocks.h"
#include "System/File/Filestack_Streaming/StreamingStatistics.h"
#include "System/File/Path.h"
#include "System/File/Streaming.h"
#include "System/Net/URLDownload.h"
#include "System/String.h"
#include "System/SystemInfo.h"

// The object has the name of its class, so the type needs the "class" keyword here. Inside member
// functions the plain name means the class, which is why they write ::InstallerEngine to reach
// this object.
class InstallerEngine InstallerEngine;

namespace {

const char* const k_failureSound = "Audio\\InstallFailed.wav";
const char* const k_defaultFileListPath = "InstallCD\\InstallerFileList\\InstallerFileList.xml";
// Bytes the install folder's volume must keep free after a failed install
// before the disk-full hint is left out.
constexpr uint64_t k_diskFullHintBytes = 41943040;

// The localised text of a key written in braces ("{OK}"): titles and
// button labels.
std::string L(const char* key) { return InstallerLocalization.Substitute(key); }

void PlayFailureSound() { InstallerPlaySound(k_failureSound, 1); }

// The failures of a list (ERROR and CANCEL), in order.
ResultList FailuresOf(const ResultList& results)
{
    ResultList failures;
    for (const Result& result : results)
        if (result.IsFailure())
            failures.push_back(result);
    return failures;
}

// Slash notation without trailing slashes (the root stays "/").
std::string NormalFolder(const std::string& folder)
{
    // For example "\data\demo\\" becomes "/data/demo". An empty folder stays empty, and the size
    // test keeps "/" from being stripped to nothing.
    std::string path = BackslashesToSlashes(folder);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// b lies inside a (or is a), compared without regard to case.
bool FolderHolds(const std::string& a, const std::string& b)
{
    const std::string outer = NormalFolder(a);
    const std::string inner = NormalFolder(b);
    if (Tarvolin::String::EqualNoCase(outer.c_str(), inner.c_str()))
        return true;
    // The slash ends the prefix on a whole component: "/games/demo" holds "/games/demo/x" but not
    // "/games/demo2". The root already ends in one, and "//" would match nothing.
    const std::string prefix = outer == "/" ? outer : outer + "/";
    return inner.size() > prefix.size() &&
           Tarvolin::String::EqualNoCaseN(inner.c_str(), prefix.c_str(), static_cast<uint32_t>(prefix.size()));
}

// Button 1 is the agreement; a different answer leaves the condition false, and Begin then ends
// the run.
void EulaCallback(int32_t button) { ::Conditions.Set("eulaAccepted", button == 1); }

// Shows a failure of the script load or the first two passes, then ends
// the run.
void FailInitialization(const ResultList& results)
{
    // The order matters: the message is shown before InstallComplete, because that call resets the
    // installer state and may terminate the application.
    PlayFailureSound();
    const std::string title = L("{InstallerCouldntInitialize}");
    const std::string ok = L("{OK}");
    ShowMessage(results, title, ok.c_str(), nullptr, 1);
    InstallerEngine::InstallComplete(nullptr);
}

// The running application's build number for the progress beacon: the
// fourth part of its bundle version, -1 when it cannot be read.
std::string RunningVersionText()
{
    char bundle[Tarvolin::File::kFolderPathSize];
    Version::VersionNumber version;
    // The bundle path is needed before a version can be read from it, so the second call runs only
    // after the first succeeds. A version of 1.2.3.4567 gives "4567".
    if (!Tarvolin::File::GetApplicationBundlePath(bundle, sizeof bundle) ||
        !Version::GetFileVersion(bundle, &version))
        return "-1";
    return FormatText("%d", version[3]);
}

} // namespace

// --- the engine object ----------------------------------------------------------------

InstallerEngine::~InstallerEngine()
{
    // The client was handed this engine when it connected, so it goes first, while the engine's
    // other members still exist.
    DisconnectCommChannel();
    m_operations.Clear();
}

// Asks the run to stop. From k_running the state becomes k_canceled and Install cannot begin its
// commit. Once the state is k_committing the request can't stop the run; it is only noted in
// m_lateCancel, so that InstallThread does not wait for the user at the end. A repeated cancel
// changes nothing.
void InstallerEngine::Cancel()
{
    PostProgressSheetDisableStop();
    // A failed exchange writes the state it found into expected, which is how the second test can
    // tell a running commit from an earlier cancel.
    uint32_t expected = k_running;
    if (!m_runState.compare_exchange_strong(expected, k_canceled, std::memory_order_acq_rel) &&
        expected == k_committing)
        m_lateCancel.store(true, std::memory_order_release);
}

// Records a part of an otherwise successful install that could not be done. The name matters for
// shortcuts alone, and a shortcut reported twice is listed once.
void InstallerEngine::SetIncomplete(Undone part, const std::string& name)
{
    {
        std::lock_guard<std::mutex> guard(m_undoneLock);
        switch (part) {
        case Undone::shortcut:
            if (std::find(m_undoneShortcuts.begin(), m_undoneShortcuts.end(), name) == m_undoneShortcuts.end())
                m_undoneShortcuts.push_back(name);
            break;
        case Undone::installLog: m_undoneLog = true; break;
        case Undone::registryValues: m_undoneRegistry = true; break;
        }
    }
    // Raised after the part is recorded, so a reader who sees the flag finds the detail under the
    // lock as well.
    m_incomplete.store(true, std::memory_order_release);
}

std::string InstallerEngine::GetIncompleteText() const
{
    std::vector<std::string> parts;
    {
        std::lock_guard<std::mutex> guard(m_undoneLock);
        for (const std::string& shortcut : m_undoneShortcuts)
            parts.push_back("the shortcut " + BackslashesToSlashes(shortcut));
        if (m_undoneLog)
            parts.push_back("the install log");
        if (m_undoneRegistry)
            parts.push_back("the registry values");
    }
    // The flag can be up with no part recorded; the caller still gets a phrase that fits into a
    // sentence. An empty text means nothing was left undone.
    if (parts.empty())
        return IsIncomplete() ? "something the installation should do" : std::string();
    std::string text = parts[0];
    // The last part is joined with " and ", the ones before it with commas: with one shortcut, the
    // log and the registry values the text reads "the shortcut X, the install log and the registry
    // values".
    for (size_t i = 1; i < parts.size(); ++i)
        text += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return text;
}

void InstallerEngine::ClearCancel()
{
    m_runState.store(k_running, std::memory_order_release);
    m_lateCancel.store(false, std::memory_order_release);
}

// The point of no return: true means the run is now committing and Cancel can no longer stop it.
// False means a cancel or a pending interrupt signal came first, or that the state was not
// k_running for another reason, such as a commit already begun.
bool InstallerEngine::BeginCommit()
{
    uint32_t expected = k_running;
    // A signal that arrived but has not yet been turned into a cancel must count before the commit
    // starts, so it is moved into the run state here.
    if (InterruptSignals::Pending() != 0)
        m_runState.compare_exchange_strong(expected, k_canceled, std::memory_order_acq_rel);
    // The exchange above may have overwritten expected with the state it found. Without this reset
    // the next exchange could succeed from k_canceled and commit a cancelled run.
    expected = k_running;
    return m_runState.compare_exchange_strong(expected, k_committing, std::memory_order_acq_rel);
}

// Claims the single install-thread slot. The exchange lets one caller through; a second one gets
// false until EndInstallThreadBusy.
bool InstallerEngine::BeginInstallThreadBusy()
{
    bool expected = false;
    return m_installThreadBusy.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

// Gives back the earlier value, so false tells the caller that the slot was not held;
// InstallThread's guard reports that as a diagnostic.
bool InstallerEngine::EndInstallThreadBusy()
{
    return m_installThreadBusy.exchange(false, std::memory_order_acq_rel);
}

void InstallerEngine::Clear()
{
    m_operations.Clear();
    ::InstallerState.Reset();
}

// A disabled channel counts as success and leaves an existing connection alone. When enabled, an
// old client is dropped first, and the connected flag goes up only after Connect has succeeded.
bool InstallerEngine::ConnectCommChannel(bool enabled, uint16_t port, bool /*toolsPatching*/)
{
    if (!enabled)
        return true;
    DisconnectCommChannel();
    m_commClient.reset(GetInstallerApplication().CreateCommClient(port));
    if (m_commClient == nullptr || !m_commClient->Connect(k_commClientId, this))
        return false;
    m_commConnected.store(true, std::memory_order_release);
    return true;
}

void InstallerEngine::DisconnectCommChannel()
{
    // The flag falls before the client is destroyed, so it does not announce a connection whose
    // client is already gone. ReportProgress and ReportMessage test both.
    m_commConnected.store(false, std::memory_order_release);
    m_commClient.reset();
}

void InstallerEngine::ToggleInstallerWindow() { InstallerShowToggle(); }

void InstallerEngine::QuitInstaller() { InstallerTerminate(); }

void InstallerEngine::ReportProgress(uint32_t progress, uint32_t total)
{
    if (IsCommConnected() && m_commClient != nullptr)
        m_commClient->SendProgress(progress, total);
}

void InstallerEngine::ReportMessage(const std::string& text)
{
    if (IsCommConnected() && m_commClient != nullptr)
        m_commClient->SendText(text.c_str(), 0, 0);
}

// --- begin, script load and install location ------------------------------------------------

void InstallerEngine::Reset(const std::string& conditions)
{
    ::Conditions.ClearTemporary();
    ::InstallerProgressBar.Reset();
    ::ConflictManager.Reset();
    ::InstallerState.Reset();
    ::InstallLog.Clear();
    ::InstallOutputs.Reset();
    ::InstallOutputs.SetStaging(false);
    // The operations, the cancel state and the success flag belong to one run. A success left over
    // from the run before would make InstallComplete treat a failed run as finished and skip the
    // undoing.
    m_operations.Clear();
    ClearCancel();
    m_success.store(false, std::memory_order_release);
    m_incomplete.store(false, std::memory_order_release);
    {
        std::lock_guard<std::mutex> guard(m_undoneLock);
        m_undoneShortcuts.clear();
        m_undoneLog = false;
        m_undoneRegistry = false;
    }
    m_notesPage.clear();
    // Forgetting the cached path makes GetFileListPathOfRun look up the symbol again for the new
    // run.
    m_fileListPathKnown = false;
    m_fileListPath.clear();
    // Fields are taken by number until GetField returns an empty one, so "A,B" sets the two
    // temporary conditions A and B, and empty text sets none.
    for (uint32_t n = 0;; ++n) {
        const std::string field = GetField(conditions.c_str(), ',', n);
        if (field.empty())
            break;
        ::Conditions.SetTemporary(field.c_str(), true);
    }
}

// Starts a run on the given conditions, a comma-separated list. While an install thread is busy
// the call does nothing but leave a diagnostic, because Reset would clear the state that thread is
// using.
void InstallerEngine::Begin(const std::string& conditions)
{
    if (GetInstallThreadBusy()) {
        TARVOLIN_DIAGNOSTIC("!m_installThreadBusy", FormatText("m_installThreadBusy = %d", 1).c_str());
        return;
    }
    Reset(conditions);
    // These two are unpacked here rather than on the thread: the licence page is looked up a few
    // lines below, and the preload data has to be there before the main data arrives.
    InstallerUnpackUIFolder("EULA", k_uiDataMain, 0);
    InstallerUnpackUIFolder("Unpack", k_uiDataPreload, 0);
    // Without the thread the main data is still unpacked file by file, as
    // each one is asked for.
    BeginThread(&InstallerEngine::UnpackThread, this);

    // No question is asked when a destination was given up front or when there is no licence page;
    // both count as accepted.
    const std::string eula = GetInstallerFilePath("EULA.html", nullptr);
    if (!InstallerDestinationPath().empty() || eula.empty()) {
        ::Conditions.Set("eulaAccepted", true);
    } else {
        ::Conditions.Set("eulaAccepted", false);
        // The condition is set to false before the sheet and read right after it, so the answer
        // must have come through EulaCallback by the time this call returns. A sheet closed
        // without calling back counts as a refusal.
        InstallerShowRtfSheet(eula, L("{EndUserLicenseAgreement}"), L("{Agree}"), L("{Disagree}"),
                              &EulaCallback, true);
    }
    if (::Conditions.IsSet("eulaAccepted"))
        Init();
    else
        InstallComplete(nullptr);
}

// Unpacks the main interface data in the background. Nothing is to be done when the preload and
// main names are equal apart from letter case, since Begin has unpacked that data already, or when
// the state is already done.
int32_t InstallerEngine::UnpackThread(void* argument)
{
    InstallerEngine& engine = *static_cast<InstallerEngine*>(argument);
    const std::string preload = InstallerProductData.Substitute("{MacOS_PreloadUIData}");
    const std::string main = InstallerProductData.Substitute("{MacOS_MainUIData}");
    if (Tarvolin::String::EqualNoCase(preload.c_str(), main.c_str()) || engine.GetUnpackState() == k_unpackDone)
        return 0;
    engine.SetUnpackState(k_unpacking);
    const Result unpacked = InstallerUnpackUIFolder("Unpack", k_uiDataMain, 0);
    if (unpacked.GetSeverity() <= Result::MESSAGE) {
        engine.SetUnpackState(k_unpackDone);
        return 0;
    }
    const ResultList results{
        Result(Result::ERROR, FormatLocalized("{CouldntCreateFolder%s}", "<temporary data>")), unpacked};
    const std::string ok = L("{OK}");
    ShowMessage(results, L("{UnableToStartUp}"), ok.c_str(), nullptr, 1);
    // Up to a warning the message above is enough and the run goes on. Anything worse is shown
    // once more as a failed install, and the application ends.
    if (unpacked.GetSeverity() > Result::WARNING) {
        PlayFailureSound();
        ShowSingleMessage(unpacked, L("{InstallFailed}"), ok.c_str(), nullptr, 1);
        InstallerTerminate();
    }
    return 0;
}

// The path is resolved at the first request of a run and kept until Reset, so later callers get
// the same path even if the script changes the symbol in between.
const std::string& InstallerEngine::GetFileListPathOfRun()
{
    if (!m_fileListPathKnown) {
        m_fileListPath = ::Symbols.Contains("InstallerFileListPath") ? ::Symbols.Substitute("{InstallerFileListPath}")
                                                                     : std::string(k_defaultFileListPath);
        m_fileListPathKnown = true;
    }
    return m_fileListPath;
}

std::string GetInstallerFileListPath() { return ::InstallerEngine.GetFileListPathOfRun(); }

// Loads the operations, checks them and goes on to choosing the folder. A file list found on its
// own takes precedence over the one in the main data archive. Each failure is shown and ends the
// run before this returns, so a caller must not report it again.
Result InstallerEngine::Init()
{
    Result lookup;
    const std::string local = GetInstallerFilePath("InstallerFileList.xml", &lookup);
    Result parsed;
    // A cancelled lookup must not fall back to the archive; it is carried into the common failure
    // test below.
    if (lookup.GetSeverity() == Result::CANCEL) {
        parsed = lookup;
    } else if (!local.empty() && Tarvolin::File::IsFile(local.c_str())) {
        parsed = FileListParser::LoadFromFile(local.c_str(), &m_operations);
    } else {
        KVRArchive archive;
        const Result opened = InstallerOpenUIDataArchive(&archive, k_uiDataMain, 0);
        if (opened.GetSeverity() > Result::WARNING) {
            FailInitialization(ResultList{opened});
            return opened;
        }
        // Opening may succeed without an open archive; the loader then gets handle 0.
        parsed = FileListParser::LoadFromArchive(archive.IsOpen() ? archive.GetHandle() : 0,
                                                 GetFileListPathOfRun().c_str(), &m_operations);
        archive.Close();
    }
    if (parsed.GetSeverity() > Result::WARNING) {
        FailInitialization(ResultList{parsed});
        return parsed;
    }

    ResultList errors;
    // The sizes are calculated only for operations that passed validation. CheckConflictsAndSpace
    // and the path sheet use the total worked out here.
    if (!m_operations.Validate(errors) || !m_operations.CalculateDiskSpaceAndInstallDuration(errors)) {
        if (errors.empty())
            errors.push_back(MergeAll(errors));
        FailInitialization(errors);
        return MergeAll(errors);
    }
    // A warning from loading joins those from validation, so the user is asked once about all of
    // them.
    if (parsed.GetSeverity() == Result::WARNING)
        errors.push_back(parsed);
    if (!errors.empty()) {
        const std::string install = L("{Install}");
        const std::string cancel = L("{Cancel}");
        // An interrupt while the question was up cancels, whatever the
        // answer.
        if (ShowMessage(errors, L("{ConflictWarning}"), install.c_str(), cancel.c_str(), 1) == 2 || IsCanceled()) {
            PlayFailureSound();
            InstallComplete(nullptr);
            return Result(Result::CANCEL);
        }
    }
    ChooseInstallLocation();
    return parsed;
}

// Turns three product flags into one number for the path sheet: 0 no rule, 1 existing folder, 2
// new folder, 3 the first flag, 4 the first flag together with a new folder. For instance, the
// first and third flags set give 4, and the third alone gives 2.
int32_t InstallerEngine::GetFolderRule(Result* problem) const
{
    bool cant = ParseLeadingInteger(InstallerProductData.Substitute("{CantInstallUnderOvnFolder}").c_str()) != 0;
    bool existing = ParseLeadingInteger(InstallerProductData.Substitute("{MustInstallInExistingFolder}").c_str()) != 0;
    bool fresh = ParseLeadingInteger(InstallerProductData.Substitute("{MustInstallInNewFolder}").c_str()) != 0;
    if (problem != nullptr)
        *problem = Result();
    // The two folder demands contradict each other, so both are dropped and the error goes to a
    // caller who passed a place for it. A caller who passed null gets 0 or 3 with no sign of the
    // conflict.
    if (existing && fresh) {
        if (problem != nullptr)
            *problem = Result(Result::ERROR,
                              "MustInstallInExistingFolder and MustInstallInNewFolder cannot both be set.");
        existing = fresh = false;
    }
    if (cant)
        return fresh ? 4 : 3;
    if (existing)
        return 1;
    if (fresh)
        return 2;
    return 0;
}

// Takes the first folder source that applies: the destination option, the product's forced path,
// the path stored in the registry, and last the user's choice in a sheet. The first three go
// straight to the check with nothing to append; in the sheet's case the check runs as its
// callback.
void InstallerEngine::ChooseInstallLocation()
{
    const std::string destination = InstallerDestinationPath();
    if (!destination.empty()) {
        CheckConflictsAndSpace(destination.c_str(), nullptr);
        return;
    }
    if (::Symbols.Contains("ForceInstallPath")) {
        const std::string forced = ::Symbols.Substitute("{ForceInstallPath}");
        CheckConflictsAndSpace(forced.c_str(), nullptr);
        return;
    }
    if (InstallerProductData.Contains("BaseInstallRegistryKey")) {
        std::string stored =
            ReadRegistryPath(InstallerProductData.Substitute("{BaseInstallRegistryKey}"), 4);
        // A key that is named but holds no path is no decision; the sheet is shown instead.
        if (!stored.empty()) {
            stored = EnsureTrailingChar(stored, '\\');
            CheckConflictsAndSpace(stored.c_str(), nullptr);
            return;
        }
    }
    // The sheet enforces the rule, so a rule that cannot hold is refused
    // before it is asked to.
    Result problem;
    const int32_t rule = GetFolderRule(&problem);
    if (problem.IsFailure()) {
        FailInitialization(ResultList{problem});
        return;
    }
    InstallerPathSheetRequest request;
    request.defaultFolder = InstallerBaseInstallLocation();
    request.productName = InstallerProductData.Substitute("{DisplayProductName}");
    request.append = InstallerProductData.Substitute("{AppendToInstallLocation}");
    // The total comes from the disk-space calculation in Init, which therefore has to run before
    // this.
    request.installSize = m_operations.GetTotalBytes();
    request.desktopShortcut = false;
    request.folderRule = rule;
    InstallerShowPathSheet(request, &InstallerEngine::CheckConflictsAndSpace);
}

std::string GetProductTitle()
{
    if (InstallerProductData.Contains("OverrideTitle"))
        return InstallerProductData.Substitute("{OverrideTitle}");
    return InstallerProductData.Substitute("{DisplayProductName}");
}

int32_t PlaySoundThread(void* soundName)
{
    InstallerPlaySound(soundName != nullptr ? static_cast<const char*>(soundName) : "", 1);
    return 0;
}

// --- conflict and space check ------------------------------------------------------------------

void InstallerEngine::CheckConflictsAndSpace(const char* chosen, const char* append)
{
    // Runs as a callback without an object, so it works on the global engine. A null folder means
    // that none was chosen, which ends the run without a message.
    InstallerEngine& engine = ::InstallerEngine;
    if (chosen == nullptr) {
        InstallComplete(nullptr);
        return;
    }
    // The install path ends in one separator, wherever the folder came from
    // (the destination option, a product's forced or stored path, a sheet):
    // the script's paths and the registry values are joined onto it.
    const std::string installFolder = WithOneTrailingBackslash(chosen);
    const char* folder = installFolder.c_str();
    ::InstallerState.AssignString(InstallerState::k_installPath, folder);
    ::InstallerState.AssignString(InstallerState::k_uninstallPath, GetPatcherUninstallPath());
    ResultList errors;

    const std::string product = InstallerProductData.Substitute("{DisplayProductName}");
    const Result space = CheckFreeSpace(folder, product, "{CertainDiskHas%sButNeeds%sToInstall%s}",
                                        engine.m_operations.GetTotalBytes());
    // Problems are gathered rather than shown one at a time. Nothing is made until the list has
    // been tested for failures, and plain messages from this test are dropped.
    if (space.GetSeverity() > Result::MESSAGE)
        errors.push_back(space);

    // The state first gets the chosen folder alone and is overwritten below once the appended name
    // has passed, so a refused name leaves the plain folder behind for the clean-up.
    std::string full = folder;
    // The folder the product data adds stays inside the chosen one.
    if (append != nullptr && append[0] != '\0' && !Tarvolin::Kivra::IsSafeRelativeName(append)) {
        errors.emplace_back(Result::ERROR,
                            FormatLocalized("{CouldntCreateFolder%s} The name leaves the chosen folder. "
                                            "{ContactTechSupport} (InstallerEngine::CheckConflictsAndSpace)",
                                            BackslashesToSlashes(append).c_str()));
        append = nullptr;
    }
    if (append != nullptr && append[0] != '\0') {
        // With "\Games\" chosen and "Demo/Data" appended the result is "\Games\Demo\Data\". The
        // state must receive the same text as full, because InstallComplete reads it back to
        // remove the no-follow root added further down.
        full = EnsureTrailingChar(SlashesToBackslashes(EnsureTrailingChar(full, '\\') + append), '\\');
        ::InstallerState.AssignString(InstallerState::k_installPath, full);
    }
    const Result allowed = InstallerCanInstallToPath(full);
    if (allowed.GetSeverity() > Result::MESSAGE)
        errors.push_back(allowed);

    if (!ContainsFailure(errors)) {
        // The registry values, the shortcuts and the log go through the
        // commit with the files.
        ::InstallOutputs.Reset();
        ::InstallOutputs.SetStaging(true);
        // The check runs before any object is made. One that returns false without saying why gets
        // an error of its own below, so the run cannot slip through as a success.
        const bool checked = engine.m_operations.ConflictCheck(errors);
        if (checked && !ContainsFailure(errors)) {
            // From here on nothing the install writes follows a link below the install folder.
            Tarvolin::File::AddNoFollowRoot(BackslashesToSlashes(full).c_str());
            ::ConflictManager.CreateAllObjects(errors);
        }
        else if (!ContainsFailure(errors))
            errors.emplace_back(Result::ERROR, "The conflict check did not finish. (InstallerEngine::CheckConflictsAndSpace)");
    }

    const std::string ok = L("{OK}");
    // Objects may already exist at this point. InstallComplete undoes them, because the success
    // flag is still false from Reset. Warnings are left out of the message so that the reason for
    // the stop stands alone.
    if (ContainsFailure(errors)) {
        PlayFailureSound();
        ShowMessage(FailuresOf(errors), L("{InstallFailed}"), ok.c_str(), nullptr, 1);
        InstallComplete(nullptr);
        return;
    }
    if (!errors.empty()) {
        const std::string install = L("{Install}");
        const std::string cancel = L("{Cancel}");
        // Just the first button continues. Here the objects already exist, and InstallComplete
        // takes them back when the answer is no.
        if (ShowMessage(errors, L("{ConflictWarning}"), install.c_str(), cancel.c_str(), 1) != 1 ||
            engine.IsCanceled()) {
            InstallComplete(nullptr);
            return;
        }
    }

    engine.m_notesPage.clear();
    if (!InstallerHasOption(k_optionNoPatchNotes)) {
        // The notes are an extra: an error here leads to the fallback below and does not stop the
        // install, but a cancel does end the run.
        const Result notes = InstallerUnpack("InstallCD\\Notes\\", 1, k_uiDataInstaller, 0);
        if (notes.GetSeverity() == Result::CANCEL) {
            InstallComplete(nullptr);
            return;
        }
        if (notes.GetSeverity() != Result::ERROR) {
            engine.m_notesPage = GetInstallerFilePath("Notes.html", nullptr);
            if (!engine.m_notesPage.empty() && !Tarvolin::File::IsFile(engine.m_notesPage.c_str()))
                engine.m_notesPage.clear();
        }
        // Second choice for the notes: the page "patch.html" from the archive, copied to the
        // temporary folder because the progress sheet is given a file path. If any step fails the
        // page stays empty and the install goes on without notes.
        if (engine.m_notesPage.empty()) {
            KVRArchive archive;
            const Result opened = InstallerOpenUIDataArchive(&archive, k_uiDataInstaller, 0);
            if (opened.GetSeverity() == Result::CANCEL) {
                InstallComplete(nullptr);
                return;
            }
            if (opened.GetSeverity() < Result::ERROR) {
                Tarvolin::ByteBuffer page;
                const Result loaded =
                    KVRFile::LoadFromArchive("patch.html", archive.IsOpen() ? archive.GetHandle() : 0, &page);
                if (loaded.GetSeverity() == Result::CANCEL) {
                    InstallComplete(nullptr);
                    return;
                }
                const std::string temporary = GetInstallerTempFolder();
                if (loaded.GetSeverity() < Result::ERROR && !temporary.empty()) {
                    // The name is joined without a separator, so the temporary folder's path has
                    // to end in one.
                    const std::string path = BackslashesToSlashes(temporary) + "patch.html";
                    InstallerFile file;
                    Result written = file.Create(path.c_str());
                    if (written.IsOK() && page.size != 0)
                        written.Merge(file.Overwrite(0, page.size, page.data));
                    // Closing is merged into the result because a write may fail as late as that;
                    // the page is used only when creating, writing and closing all went well
                    // enough.
                    written.Merge(file.Close());
                    if (written.GetSeverity() <= Result::WARNING)
                        engine.m_notesPage = path;
                }
            }
        }
    }

    // With no usable path the log is not opened here; SaveInstallLog reports that at the end if
    // the product names a log file.
    const std::string logPath = InstallLog::GetLogFilePath();
    if (!logPath.empty())
        ::InstallLog.Open(logPath.c_str());

    // Cancelled while the run was prepared (an interrupt signal): what
    // was made goes again, nothing is installed.
    if (engine.IsCanceled()) {
        InstallComplete(nullptr);
        return;
    }
    if (!BeginThread(&InstallerEngine::InstallThread, &engine)) {
        // The objects are made: a run that cannot go on must undo them.
        PlayFailureSound();
        ShowSingleMessage(Result(Result::ERROR, "The install could not be started. (InstallerEngine::CheckConflictsAndSpace)"),
                          L("{InstallFailed}"), ok.c_str(), nullptr, 1);
        InstallComplete(nullptr);
    }
}

// --- the install thread ---------------------------------------------------------------------------

int32_t InstallerEngine::InstallThread(void* argument)
{
    // Runs Install and everything that follows it: the tracker reports, the undoing, the log and
    // the closing message. A second thread that finds the slot taken leaves without posting
    // InstallComplete, since the run belongs to the first one.
    InstallerEngine& engine = *static_cast<InstallerEngine*>(argument);
    if (!engine.BeginInstallThreadBusy()) {
        TARVOLIN_DIAGNOSTIC("!m_busy", "another install thread is running");
        return 0;
    }
    // Gives the slot back on leaving the block below, so the flag has fallen before
    // InstallComplete is queued. A Begin that follows the completion is then not turned away as
    // busy.
    struct BusyGuard {
        InstallerEngine& engine;
        ~BusyGuard()
        {
            if (!engine.EndInstallThreadBusy())
                TARVOLIN_DIAGNOSTIC("m_busy", "the install thread was not marked busy");
        }
    };

    bool success = false;
    {
        BusyGuard busy{engine};
        PostProgressSheetShow(engine.m_notesPage);
        PostProgressSheetSetMessage(FormatLocalized("{PreparingToInstall}"), std::string(), 1);

        // Asked once and kept, so that the reports at the end match those at the start even if
        // streaming changes in between.
        const bool streaming = IsStreamingInitialized();
        if (streaming) {
            SetTrackerStatsApp("PEXA");
            SetTrackerStatsLanguage(InstallerProductDefs.Substitute("{LocCode}"));
            SetTrackerStatsVersion(RunningVersionText());
            ReportTrackerStage(0, 0, 0);
        }

        ResultList errors;
        success = engine.Install(errors);
        // InstallComplete runs later on the main thread and learns the outcome from this flag
        // alone.
        engine.SetSuccess(success);

        if (streaming) {
            Tarvolin::StdString stats;
            GetStreamingStatsText(stats);
            ReportTrackerMessage(std::string(stats.c_str()));
            // The final stage carries the outcome: 0 for success, 1 for a cancelled run, 2 for a
            // failure. A non-destructive run reports 1, because Install marks it as cancelled.
            ReportTrackerStage(2, success ? 0 : (engine.IsCanceled() ? 1 : 2), 0);
            EnableStreamingBackgroundDownload(false, true);
            ClearStreamingFileStates();
            InstallerPauseDownload();
        }

        const std::string installPath = ::InstallerState.GetString(InstallerState::k_installPath);
        const std::string repair = FormatText("%s\\Repair.exe", installPath.c_str());
        const bool errorsOption = InstallerHasOption(k_optionErrors);
        bool offerRepair = false;
        std::string title;
        if (success) {
            title = FormatLocalized("{InstalledWithWarnings}");
            InstallerPostNotification(GetProductTitle(), FormatLocalized("{InstallSuccessful}"));
            // Saved by the install body already, before its journal went;
            // anything added since goes too.
            const Result logged = engine.SaveInstallLog();
            // A log that could not be saved is a warning and a note of incompleteness; the install
            // still counts as successful.
            if (logged.GetSeverity() >= Result::WARNING) {
                errors.push_back(logged);
                engine.SetIncomplete(Undone::installLog);
            }
            PostProgressSheetSetMessage(FormatLocalized("{InstallSuccessful}"), std::string(), 1);
            // A stop that came during the commit is answered now: nobody is
            // waited for.
            if (!engine.IsCommConnected() && !engine.m_notesPage.empty() && !errorsOption &&
                !engine.WasStopAskedLate())
                PostProgressSheetWaitForOK();
        } else {
            // The hint is given when less than 41943040 bytes (40 MiB) are free. It is worked out
            // before the undoing, while the files that filled the disk may still be there.
            const Result hint = CheckFreeSpace(installPath, InstallerProductData.Substitute("{DisplayProductName}"),
                                               "{DiskIsTooFullFor%s}", k_diskFullHintBytes);
            if (hint.GetSeverity() > Result::MESSAGE) {
                errors.push_back(hint);
                ::InstallLog.AddResult(hint);
            }
            PostProgressSheetSetMessage(FormatLocalized(streaming ? "{StoppingInstallation}" : "{CleaningUp}"),
                                        std::string(), 1);
            ::ConflictManager.UncreateAllObjects(errors);
            RunOnMainThread(&PlaySoundThread, const_cast<char*>(k_failureSound), true);
            title = FormatLocalized(streaming ? "{InstallStopped}" : "{InstallFailed}");
            // Repair is offered when the run failed by itself, not after a cancel, and when the
            // install folder still holds the program after the undoing.
            if (!engine.IsCanceled() && !errorsOption && Tarvolin::File::IsFile(BackslashesToSlashes(repair).c_str())) {
                errors.emplace_back(Result::MESSAGE, FormatLocalized("{ClickRepairButton}"));
                offerRepair = true;
            }
            const Result logged = engine.SaveInstallLog();
            if (logged.GetSeverity() >= Result::WARNING)
                errors.push_back(logged);
        }
        PostProgressSheetHide();

        if (!errors.empty()) {
            std::vector<Tarvolin::ErrorState::TextRecord*> downloads;
            Tarvolin::ErrorState::CollectByCategory(Tarvolin::ErrorState::GetTexts(),
                                                    Tarvolin::ErrorState::k_categoryStreamingDownload, downloads);
            // The download errors are walked from the back, so they are added in the reverse of
            // the order in which they were collected.
            for (auto it = downloads.rbegin(); it != downloads.rend(); ++it)
                errors.emplace_back(Result::ERROR, (*it)->text != nullptr ? (*it)->text : "");
            const std::string ok = FormatLocalized("{OK}");
            const std::string repairButton = FormatLocalized("{RepairButton}");
            const int32_t answer =
                ShowMessage(errors, title, ok.c_str(), offerRepair ? repairButton.c_str() : nullptr, 1);
            // Answer 2 is the second button, which exists only when a repair was offered.
            if (answer == 2)
                Tarvolin::Process::Launch(BackslashesToSlashes(repair).c_str(), nullptr, nullptr, true);
        } else if (errorsOption) {
            const std::string ok = FormatLocalized("{OK}");
            ShowSingleMessage(Result(Result::MESSAGE, FormatLocalized("{InstallSuccessful}")),
                              FormatLocalized("{Installer}"), ok.c_str(), nullptr, 1);
        }
    }
    // The busy flag has fallen by now. The completion changes shared state and may prompt or quit,
    // so it runs on the main thread.
    RunOnMainThread(&InstallerEngine::InstallComplete, nullptr, false);
    return 0;
}

// --- the install body ------------------------------------------------------------------------------

bool InstallerEngine::Install(ResultList& errors)
{
    {
        // Each range is a start and a length. Together they cover the whole bar: 0 to 0.01, to
        // 0.02, to 0.98, to 0.99 and to 1. Changing one length means moving the starts after it.
        ProgressDivision range(0.0f, 0.01f);
        if (!m_operations.Preflight(errors))
            return false;
    }
    {
        ProgressDivision range(0.01f, 0.01f);
        if (IsStreamingInitialized()) {
            InstallerResumeDownload();
            SetStreamingBackgroundThrottle(5000, 1000);
        }
        if (IsStreamingInitialized()) {
            if (!m_operations.Preload(errors))
                return false;
            Tarvolin::URL::InstallURLCache();
            EnableStreamingBackgroundDownload(true, true);
        }
    }
    {
        ProgressDivision range(0.02f, 0.96f);
        // False from any phase just leaves; InstallThread undoes the objects and shows the errors
        // gathered so far.
        if (!m_operations.Execute(errors))
            return false;
    }
    // The whole work is done up to the commit and then given up: marked as cancelled, it is undone
    // like a stopped run, and no repair is offered.
    if (InstallerHasOption(k_optionNondestructive)) {
        m_runState.store(k_canceled, std::memory_order_release);
        errors.push_back(MakeCancelResult(
            "Installation completed successfully in non-destructive mode. All changes have been undone."));
        return false;
    }
    // From here on the run cannot be stopped: the commit must finish, and
    // the script's last pass after it.
    if (!BeginCommit()) {
        errors.push_back(Result(Result::CANCEL, FormatLocalized(IsStreamingInitialized() ? "{InstallationHalted}"
                                                                                          : "{InstallCanceled}")));
        return false;
    }
    // Cancel could no longer stop the run, so the button goes; a stop asked for after this is
    // merely noted.
    PostProgressSheetDisableStop();
    {
        ProgressDivision range(0.98f, 0.01f);
        // The registry values, the shortcuts and the log so far, under
        // their working names and on the disk, so that the commit (and a
        // recovery of it) renames them with the files.
        ::InstallOutputs.Stage(errors);
        if (!::ConflictManager.ResolveConflicts(errors))
            return false;
        ::InstallOutputs.Committed();
        ::InstallerProgressBar.SetProgress(0.5f);
        ::InstallOutputs.LogChanges();
        ::InstallerProgressBar.SetProgress(1.0f);
    }
    {
        ProgressDivision range(0.99f, 0.01f);
        // The files already have their final names when this pass fails. The run still counts as
        // failed, and the warning says that files may remain.
        if (!m_operations.Postflight(errors)) {
            const Result warning(Result::WARNING, FormatLocalized("{FilesMayBeLeftBehind} (InstallerEngine::Install)"));
            ::InstallLog.AddResult(warning);
            errors.push_back(warning);
            return false;
        }
    }

    // The log's final version, then everything the install renamed is made
    // durable; only then does the commit's journal go (with the leftovers
    // it recorded; runs cut short are set right by the next start). When the
    // install cannot be confirmed on the disk the run has failed.
    const Result logged = SaveInstallLog();
    if (logged.GetSeverity() >= Result::WARNING) {
        errors.push_back(logged);
        SetIncomplete(Undone::installLog);
    }
    // The log has to be saved before this, since its working name is part of what the journal can
    // recover.
    if (!::ConflictManager.FinishCommit(errors))
        return false;
    // An install moved out of the original install folder.
    const std::string installPath = ::InstallerState.GetString(InstallerState::k_installPath);
    std::string original;
    // The folder comes from the script, so it must be an absolute path to a real folder before
    // anything in it is moved.
    if (::Symbols.Contains("OriginalInstallPath") &&
        IsUsableLeftoverFolder(original = ::Symbols.Substitute("{OriginalInstallPath}"))) {
        const std::string source = NormalFolder(original);
        // Neither folder may hold the other: with "/games" as the original and "/games/new" as the
        // target, the move would carry a folder into itself. An empty original needs no move.
        if (::Conditions.IsSet("VistaFolderMove") && !Tarvolin::File::IsDirectoryEmpty(source.c_str()) &&
            !FolderHolds(original, installPath) && !FolderHolds(installPath, original)) {
            MoveFolderTree(original, installPath, true);
            Tarvolin::File::RemoveDirectory(source.c_str());
        }
    }
    // Working copies of the log may be wanted by a recovery as long as the journal exists, so they
    // are cleared after FinishCommit.
    RemoveStaleInstallLogCopies(InstallLog::GetLogFilePath());

    ::InstallerProgressBar.PopToDepth(1);
    ::InstallerProgressBar.SetProgress(1.0f);
    return true;
}

// --- completion --------------------------------------------------------------------------------------

Result InstallerEngine::SaveInstallLog()
{
    Result result;
    if (!::InstallLog.IsEmpty()) {
        const std::string path = InstallLog::GetLogFilePath();
        // Within a committed run its new version has the commit's name for
        // it, which the next start finds should the run be cut short.
        if (!path.empty())
            result = ::InstallLog.Save(path.c_str(), ::ConflictManager.CopyNameFor(path));
        else if (InstallerProductData.Contains("LogFileName"))
            result = Result(Result::ERROR,
                            FormatLocalized("{CouldntCreateFile%s} The name leaves the install folder. "
                                            "(InstallerEngine::SaveInstallLog)",
                                            BackslashesToSlashes(InstallerProductData.Substitute("{LogFileName}.html"))
                                                .c_str()));
    }
    ::InstallLog.Clear();
    // The install itself is done either way.
    if (result.GetSeverity() > Result::WARNING)
        result = Result(Result::WARNING, result.GetMessage());
    return result;
}

// Undoes what the run made and tells the user only when the undoing itself had something to
// report.
void InstallerEngine::InstallFailedCleanup()
{
    ResultList undone;
    ::ConflictManager.UncreateAllObjects(undone);
    if (!undone.empty()) {
        const std::string ok = L("{OK}");
        ShowMessage(undone, L("{InstallFailed}"), ok.c_str(), nullptr, 1);
    }
}

// Ends every run that was begun, on whichever path it stopped. It may be called with nothing made
// yet, or after InstallThread has already undone the objects, so undoing has to tolerate being
// repeated.
int32_t InstallerEngine::InstallComplete(void* /*ignored*/)
{
    InstallerEngine& engine = ::InstallerEngine;
    const bool success = engine.GetSuccess();
    if (success) {
        UninstallHookAfterInstall();
        InstallerSetFolderPermissions();
    } else if (!engine.IsCommConnected()) {
        engine.InstallFailedCleanup();
    } else {
        // Hidden processing shows nothing here, but nothing the run made
        // may stay behind either.
        ResultList undone;
        ::ConflictManager.UncreateAllObjects(undone);
    }
    SetPatcherConditions(::Conditions);
    ::Conditions.SetTemporary("InstallComplete", success);
    // The condition is cleared in both its permanent and its temporary form before the prompt, so
    // the same request is not put again by a later run.
    if (::Conditions.IsSet("PromptForRestart")) {
        ::Conditions.Set("PromptForRestart", false);
        ::Conditions.SetTemporary("PromptForRestart", false);
        const std::string message =
            success ? FormatLocalized("{Win32_SuccessfulInstall%sRestartMessage}",
                                      InstallerProductData.Substitute("{DisplayProductName}").c_str())
                    : FormatLocalized("{Win32_GenericRestartMessage}");
        InstallerPromptForRestart(message);
    }
    // The root was added under the install path, so it has to be removed before the state that
    // holds the path is reset on the next statement.
    Tarvolin::File::RemoveNoFollowRoot(
        BackslashesToSlashes(::InstallerState.GetString(InstallerState::k_installPath)).c_str());
    ::InstallerState.Reset();
    if (success && engine.IsCommConnected() && engine.GetCommClient() != nullptr)
        engine.GetCommClient()->SendFinished();
    // A run with a preset destination or an automatic start has nobody waiting at the window, so
    // the application ends with it, whether it succeeded or not.
    if (!InstallerDestinationPath().empty() || InstallerAutostartInstall())
        InstallerTerminate();
    return 0;
}

// --- leftovers ------------------------------------------------------------------------------------------

bool IsUsableLeftoverFolder(const std::string& folder)
{
    const std::string path = NormalFolder(folder);
    if (path.empty() || path[0] != '/')
        return false;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string component = path.substr(start, end - start);
        if (component == "." || component == "..")
            return false;
        start = end + 1;
    }
    struct stat info;
    // lstat looks at the link itself. NormalFolder has removed trailing slashes, which matters
    // here: with one at the end, the system would follow the link and report its target.
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Deletes working copies of the log that earlier runs left next to it. It is a best effort: a path
// that is not absolute or names no file, or a folder that cannot be opened, ends it silently.
void RemoveStaleInstallLogCopies(const std::string& logPath)
{
    const std::string path = NormalFolder(logPath);
    const size_t slash = path.find_last_of('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 == path.size())
        return;
    const std::string folderPath = slash == 0 ? std::string("/") : path.substr(0, slash);
    // The dot belongs to the prefix, so the name after it has exactly eight digits and ".new",
    // twelve characters in all.
    const std::string prefix = path.substr(slash + 1) + ".";
    const int folder = open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return;
    std::vector<std::string> stale;
    // closedir also closes the descriptor given to fdopendir, and folder is still needed for the
    // deletions, so the listing gets a duplicate. If fdopendir fails, the duplicate remains ours
    // and is closed here.
    const int listing = dup(folder);
    DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr;
    if (entries == nullptr && listing >= 0)
        close(listing);
    while (entries != nullptr) {
        const dirent* entry = readdir(entries);
        if (entry == nullptr)
            break;
        // For a log named "Install.html" the prefix "Install.html." has 13 characters, so a match
        // such as "Install.html.0012AB9F.new" is 25 long. The length test comes first and keeps
        // the subtraction in the suffix test from wrapping.
        const std::string name = entry->d_name;
        // "<log name>.%08X.new": eight upper-case hexadecimal digits.
        if (name.size() != prefix.size() + 12 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - 4, 4, ".new") != 0)
            continue;
        bool digits = true;
        // The cast is required because isdigit is undefined for negative char values. Lower-case
        // digits do not match, so such a file is left alone.
        for (size_t i = prefix.size(); i < prefix.size() + 8; ++i)
            digits = digits && (std::isdigit(static_cast<unsigned char>(name[i])) || (name[i] >= 'A' && name[i] <= 'F'));
        if (digits)
            stale.push_back(name);
    }
    if (entries != nullptr)
        closedir(entries);
    // The names were collected first because deleting entries while readdir walks the folder could
    // disturb the listing.
    for (const std::string& name : stale) {
        struct stat info;
        // The file is examined and deleted relative to the folder opened above, so renaming the
        // path meanwhile does not lead elsewhere. Links and folders that bear a matching name are
        // kept.
        if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            unlinkat(folder, name.c_str(), 0);
    }
    close(folder);
}
