// InstallerStartup: the installer's start-up sequence, step by step.
//
// Linux forms:
//   - the streaming layer and the downloader session are started with
//     absolute paths in the tomes folder; the process's working folder
//     (which every thread shares) is not changed for it;
//   - the bootstrap's bundle keeps the product folders' layout:
//     "{BootstrapEXE}" is "<bootstrap>/Contents/MacOSClassic/InstallerLauncher"
//     and "{Bundle}" "<bootstrap>/Contents/Resources/";
//   - the single-instance name is a socket in the user's private runtime
//     folder (InstallerSingleInstance.h);
//   - first of all, every install of this user that a run cut short is
//     finished or undone from its commit journal (CommitJournal.h).
#include "Installer/Source/Application/InstallerStartup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Installer/Source/Application/InstallerApp.h"
#include "Installer/Source/Engine/CommitJournal.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/FileOperations/OperationTable.h"
#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Application/InstallerBootstrapSiblings.h"
#include "Installer/Source/Engine/InstallerDataLookup.h"
#include "Installer/Source/Engine/InstallerDiscVolumes.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallerOptions.h"
#include "Installer/Source/Application/InstallerReplacer.h"
#include "Installer/Source/Application/InstallerShutdown.h"
#include "Installer/Source/Application/InstallerSingleInstance.h"
#include "Installer/Source/Application/InstallerStartupDownloader.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/InstallerUnpack.h"
#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/Engine/MessageDisplay.h"
#include "Installer/Source/PatchScript/PatchGenerator.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Installer/Source/ScriptLanguage/TextTables.h"
#include "Packages/Kivra/KFile.h"
#include "Shared/SkinHandling/SkinArchive.h"
#include "System/File/File.h"
#include "System/File/Filestack_Streaming/PrereadCache.h"
#include "System/File/Filestack_Streaming/StreamingStartup.h"
#include "System/File/Filestack_Streaming/StreamingStatistics.h"
#include "System/File/Path.h"
#include "System/File/Streaming.h"

namespace {

constexpr const char k_startupTitle[] = "Tarvolin Updater was unable to start up.";
constexpr const char k_okButton[] = "&OK";

struct ArchiveCandidate {
    const char* path;
    uint32_t flags;
};

// Tried in this order when no patch list is given.
constexpr ArchiveCandidate k_archiveCandidates[] = {
    {"{BootstrapEXE}", 0x1000 | 0x20},
    {"{Bundle}standalone.KVR", 0x1000},
    {"{BootstrapPath}ovn-patch.KVR", 0x1000},
    {"{BootstrapPath}ovn-final.KVR", 0x1000},
};

// The volume name a disc of that number must carry (empty: any disc).
constexpr const char* k_discNames[] = {"", "", "expansiononly.lst", "duskveilonly.lst"};

constexpr uint32_t k_readAheadBlockSize = 65536;
constexpr uint32_t k_readAheadCapacity = 134217728;

void ShowOne(const Result& result, const std::string& title, const std::string& button)
{
    ShowSingleMessage(result, title, button.c_str(), nullptr, 1);
}

std::string Localized(const char* key) { return ::InstallerLocalization.Substitute(key); }

// Steps 24, 25, 27, 28: the step's result replaces the overall one; worse
// than MESSAGE it is shown, worse than WARNING start-up stops.
bool ReplaceShowAndGoOn(Result* overall, Result step)
{
    *overall = std::move(step);
    if (overall->GetSeverity() > Result::MESSAGE)
        ShowOne(*overall, Localized("{UnableToStartUp}"), Localized("{OK}"));
    return !overall->IsFailure();
}

// The product data source of steps 18 and 25.
Result LoadProductDataInto(SymbolTable* table, bool clear, ArchiveHandle archive)
{
    SymbolTableParser parser(table, k_productDataElement, clear);
    const std::string external = InstallerGetOption(k_optionExternalProductDataXml);
    if (!external.empty())
        return parser.LoadXMLFromFile(external.c_str());
    return parser.LoadXMLFromInstallerData(archive, k_productDataFileName, 0);
}

// "UIRequiredSpace" as an unsigned 32-bit number, its base from its prefix.
// A value beyond 32 bits, or a negative one, counts as the largest (it must
// never wrap into a small requirement); a text without a number is 0.
uint32_t ParseRequiredSpace(const std::string& text)
{
    const char* start = text.c_str();
    while (*start == ' ' || *start == '\t')
        ++start;
    if (*start == '-')
        return UINT32_MAX;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(start, &end, 0);
    if (end == start)
        return 0;
    if (errno == ERANGE || value > UINT32_MAX)
        return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

// Steps 5 and 8: a bootstrap path or tomes folder that is not there ends
// start-up with a message that names it (and the option that gave it).
bool ReportMissing(const char* what, const std::string& path, uint32_t option, const char* optionName)
{
    if (Tarvolin::File::Exists(path.c_str()) != Tarvolin::File::missing)
        return false;
    std::string text = std::string(what) + " \"" + BackslashesToSlashes(path) + "\" does not exist";
    text += InstallerHasOption(option) ? std::string(" (") + optionName + ")." : std::string(".");
    ShowOne(Result(Result::ERROR, text), k_startupTitle, k_okButton);
    return true;
}

// What start-up did with the installs that runs cut short: one line for
// each on the standard error, and those that need the person's attention in
// a message whose title says what they are (an install that could not be
// set right, or one set right with something the person should know).
void RecoverCutShortInstalls()
{
    const ResultList results = CommitJournal::RecoverInterruptedCommits(::ConflictManager.RetryingOperations());
    // The temporary folders (the licence and notes copies) of runs that
    // were killed before their shutdown.
    RemoveAbandonedTempFolders();
    ResultList problems;
    size_t notSetRight = 0;
    for (const Result& result : results) {
        std::fprintf(stderr, "tarvolin-installer: %s\n", result.GetText());
        if (result.GetSeverity() > Result::MESSAGE) {
            problems.push_back(result);
            if (result.GetMessage().find("could not be set right") != std::string::npos)
                ++notSetRight;
        }
    }
    if (problems.empty())
        return;
    const char* title = notSetRight == problems.size() ? "An install that was cut short could not be set right."
                        : notSetRight == 0             ? "An install that was cut short was set right, with warnings."
                                                       : "Installs that were cut short need your attention.";
    ShowMessage(problems, title, k_okButton, nullptr, 1);
}

// Step 7.
void QueueSiblingBootstraps(const std::string& bootstrapFolder)
{
    if (bootstrapFolder.find(k_bootstrapFolderPrefix) == std::string::npos)
        return;
    for (const std::string& entry : CollectSiblingBootstrapEntries(bootstrapFolder))
        InstallerDeleteOnExit(entry);
}

// Step 9: streaming and the downloader, with absolute paths in the tomes
// folder.
Result StartStreaming(const std::string& tomes)
{
    const std::string folder = BackslashesToSlashes(tomes);
    const std::string manifest = folder + "Installer.mfil";
    if (!Tarvolin::File::IsFile(manifest.c_str()))
        return Result(Result::SUCCESS);
    if (!InitializeStreaming(manifest.c_str(), folder.c_str()))
        return Result(Result::ERROR,
                      "Unable to initialize streaming. Please check your Internet connection. If this "
                      "problem persists, please contact Tarvolin Technical Support.");
    InstallerSetStartupStartedStreaming(true);
    SetStreamingProgressCallback(InstallerStreamingProgress);
    if (Tarvolin::File::IsFile((folder + "Installer.tor").c_str()))
        InstallerStartupMakeDownloadSession(folder);
    return Result(Result::SUCCESS);
}

} // namespace

bool InstallerStartup()
{
    // The operation classes the install script makes.
    RegisterFileOperations();

    // 1. The overall result; the file stack's and the archive library's
    // base folders.
    Result overall(Result::SUCCESS);
    InstallerClearPatchList();
    Tarvolin::File::SetWorkingDirectory("/");
    KFileSetBasePath("/");

    // Every install of this user that a run cut short is finished or
    // undone from its journal, before anything is asked.
    RecoverCutShortInstalls();

    // 2. Deprecated symbols.
    ::Symbols.SetPermanent("BootstrapArchive", "<bootstrap archive is deprecated -- use internal archive>");
    ::Symbols.SetPermanent("SiblingArchive", "<sibling archive is deprecated -- use internal archive>");

    // 3. The command line.
    InstallerReadCommandLine();

    // 4. Application folder.
    char buffer[Tarvolin::File::kFolderPathSize];
    if (Tarvolin::File::GetApplicationFolderPath(buffer, sizeof buffer))
        InstallerSetApplicationFolder(buffer);

    // 5. Bootstrap path.
    const std::string bootstrap = InstallerBootstrapPathOfCommandLine();
    if (ReportMissing("The bootstrap", bootstrap, k_optionPath, "--path"))
        return false;
    InstallerSetBootstrapPath(bootstrap);

    // 6, 7. Other bootstrap folders beside the bootstrap's folder.
    QueueSiblingBootstraps(GetParentFolderPath(bootstrap));

    // 8. Tomes folder.
    const std::string tomes = InstallerTomesFolderOfCommandLine();
    if (ReportMissing("The tomes folder", tomes, k_optionTomes, "--tomes"))
        return false;
    InstallerSetTomesFolder(tomes);

    // 9. Streaming and the downloader.
    overall.Merge(StartStreaming(tomes));

    // 10. Read-ahead cache.
    if (PrereadCache::Create(k_readAheadBlockSize, k_readAheadCapacity)) {
        InstallerSetReadAheadCacheCreated(true);
        overall.Merge(Result(Result::SUCCESS));
    } else {
        overall.Merge(Result(Result::ERROR,
                             "Unable to initialize read ahead caching. Please check your Internet "
                             "connection. If this problem persists, please contact Tarvolin Technical "
                             "Support."));
    }

    // 11.
    if (overall.IsFailure()) {
        ShowOne(overall, k_startupTitle, k_okButton);
        return false;
    }

    // 12. Hidden mode.
    const bool tools = InstallerToolsPatchingRequested();
    if (InstallerHiddenProcessingRequested()) {
        if (!::InstallerEngine.ConnectCommChannel(true, InstallerHiddenPort(), tools)) {
            InstallerPlaySound("Audio\\InstallFailed.wav", 0);
            return false;
        }
    }

    // 13. Tome symbols.
    InstallerTomeSymbolTable tomeSymbols;
    tomeSymbols.Set("BootstrapEXE", (bootstrap + "/Contents/MacOSClassic/InstallerLauncher").c_str());
    tomeSymbols.Set("Bundle", (bootstrap + "/Contents/Resources/").c_str());
    tomeSymbols.Set("BootstrapPath", tomes.c_str());

    // 14. Disc symbols.
    for (const ArchiveCandidate& candidate : k_archiveCandidates) {
        int disc = -1;
        char rest[256] = {};
        if (std::sscanf(candidate.path, "{CD%d}%255[^?]", &disc, rest) != 2)
            continue;
        if (disc < 0 || disc >= static_cast<int>(sizeof k_discNames / sizeof k_discNames[0]))
            continue;
        const std::string found = InstallerFindCDVolume(k_discNames[disc], rest);
        if (!found.empty()) {
            char key[16];
            std::snprintf(key, sizeof key, "CD%d", disc);
            tomeSymbols.Set(key, found.c_str());
        }
    }

    // 15. The internal archive.
    KVRArchive internalArchive;
    std::string internalPath;
    const std::vector<std::string> patchList = InstallerGetPatchList();
    const bool fromPatchList = InstallerHasOption(k_optionPatchList) && !patchList.empty();
    std::string tried;
    if (fromPatchList) {
        internalPath = tomeSymbols.Substitute("{BootstrapPath}") + patchList.front();
        internalArchive.Open(internalPath.c_str(), 1000, 0);
    } else {
        for (const ArchiveCandidate& candidate : k_archiveCandidates) {
            const std::string path = tomeSymbols.Substitute(candidate.path);
            if (path.find('?') != std::string::npos)
                continue;
            tried += std::string(tried.empty() ? "" : ", ") + BackslashesToSlashes(path);
            if (internalArchive.Open(path.c_str(), 1000, candidate.flags).IsFailure())
                continue;
            if (!LocateInstallerDataFile(internalArchive.GetHandle(), k_localizationFileName).empty()) {
                internalPath = path;
                break;
            }
            internalArchive.Close();
        }
    }
    if (!internalArchive.IsOpen()) {
        // A patch list names a patch file; otherwise it is the product's
        // own installer data that is missing.
        ShowOne(Result(Result::ERROR, fromPatchList ? std::string("There is no patch file to apply.")
                                                    : "The installer's data was not found: no archive holding \"" +
                                                          std::string(k_localizationFileName) + "\" among " +
                                                          tried + "."),
                k_startupTitle, k_okButton);
        return false;
    }
    const ArchiveHandle archive = internalArchive.GetHandle();

    // 16. Product definitions (not checked).
    {
        Result loaded(Result::SUCCESS);
        bool fromArchive = true;
        if (IsStreamingInitialized()) {
            SymbolTableParser parser(&::InstallerProductDefs, k_productDefsElement, true);
            const std::string path = BackslashesToSlashes(tomes) + k_productDefsFileName;
            loaded = parser.LoadXMLFromFile(path.c_str());
            fromArchive = loaded.GetSeverity() > Result::MESSAGE;
        }
        if (fromArchive) {
            SymbolTableParser parser(&::InstallerProductDefs, k_productDefsElement, true);
            loaded = parser.LoadXMLFromInstallerData(archive, k_productDefsFileName, 0);
        }
        overall = loaded;
    }

    // 17. Localisation and the skin locale.
    {
        SymbolTableParser parser(&::InstallerLocalization, k_localizationElement, true);
        const std::string external = InstallerGetOption(k_optionExternalLocalizationXml);
        overall = external.empty() ? parser.LoadXMLFromInstallerData(archive, k_localizationFileName, 0)
                                   : parser.LoadXMLFromFile(external.c_str());
    }
    std::string locale = Localized("{LocaleString}");
    if (locale == "<LocaleString>")
        locale = "enUS";
    SetSkinLocale(locale.c_str());
    if (overall.GetSeverity() > Result::MESSAGE) {
        ShowOne(Result(Result::ERROR, "The file \"Localization.xml\" could not be loaded."), k_startupTitle,
                k_okButton);
        if (overall.IsFailure())
            return false;
    }

    // 18. Product data.
    overall = LoadProductDataInto(&::InstallerProductData, true, archive);
    if (overall.GetSeverity() > Result::MESSAGE) {
        const ResultList results = {
            Result(Result::MESSAGE, LocalizedFormat("{ErrorReading%s}", k_productDataFileName)), overall};
        ShowMessage(results, Localized("{UnableToStartUp}"), Localized("{OK}").c_str(), nullptr, 1);
        if (overall.IsFailure())
            return false;
    }

    // 19. Space for the user-interface data.
    if (::InstallerProductData.Contains("UIRequiredSpace")) {
        const uint32_t required = ParseRequiredSpace(::InstallerProductData.Substitute("{UIRequiredSpace}"));
        const uint64_t free = Tarvolin::File::GetFreeSpace(GetInstallerTempFolder().c_str());
        if (free <= required) {
            ShowOne(Result(Result::ERROR, LocalizedFormat("{DiskIsTooFullFor%s}",
                                                          ::InstallerProductData.Substitute("{ProductName}").c_str())),
                    Localized("{UnableToStartUp}"), Localized("{OK}"));
            return false;
        }
    }

    // 20. Single instance, a newer stored replacement, the self-update.
    if (InstallerCheckSingleInstance()) {
        // The running one was asked to come to the front; this one says
        // why it ends (on standard error: there is nothing to answer).
        std::fprintf(stderr, "Another installer of %s is running: it was brought to the front, and this one ends.\n",
                     ::InstallerProductData.Substitute("{DisplayProductName}").c_str());
        return false;
    }
    if (LaunchNewerReplacementInstaller())
        return false;
    InstallerReplacerStartThread();

    // 21. The expansion's locale data.
    for (const char* expansionLocale : {"ruRU", "esMX"}) {
        if (!IsExpansionLocaleArchiveMissing(tomes, expansionLocale))
            continue;
        const std::string folder = BackslashesToSlashes(tomes) + "Data/" + expansionLocale;
        DeleteFolderTreeKeepingStreamedFiles(folder.c_str());
        overall.Merge(Result(Result::WARNING, LocalizedFormat("{%sExpansionCorrupted}", expansionLocale)));
        ShowOne(overall, "Expansion Data Corrupted", Localized("{OK}"));
    }

    // 22. Run-time symbols.
    ::Symbols.SetPermanent("InternalArchive", internalPath.c_str());
    if (::InstallerProductData.Contains("ProductLocaleCode"))
        ::Symbols.SetPermanent("ProductLocaleCode",
                               ::InstallerProductData.Substitute("{ProductLocaleCode}").c_str());
    if (::InstallerProductData.Contains("OriginalInstallPathRegistryKey")) {
        std::string original =
            ReadRegistryPath(::InstallerProductData.Substitute("{OriginalInstallPathRegistryKey}"), 4);
        FixUpPath(&original);
        if (!original.empty())
            ::Symbols.SetPermanent("OriginalInstallPath", original.c_str());
    }

    // 23. Autostart and the platform conditions.
    if (::InstallerProductData.Contains("AutostartInstall"))
        InstallerSetAutostartInstall(true);
    ::Conditions.SetPlatformConditions();

    // 24. Page texts.
    {
        SymbolTableParser parser(&::PageLocalization, k_localizationElement, true);
        if (!ReplaceShowAndGoOn(&overall, parser.LoadXMLFromInstallerData(archive, k_pageLocalizationFileName, 1)))
            return false;
    }
    // 25. The product data into the page texts.
    if (!ReplaceShowAndGoOn(&overall, LoadProductDataInto(&::PageLocalization, false, archive)))
        return false;

    // 26. The product's locale condition.
    const std::string localeCondition = ::InstallerProductData.Substitute("{ProductLocaleCode}");
    if (!localeCondition.empty())
        ::Conditions.Set(localeCondition.c_str(), true);

    // 27. Page visuals.
    {
        SymbolTableParser parser(&::PageVisuals, k_metricsElement, true);
        if (!ReplaceShowAndGoOn(&overall, parser.LoadXMLFromInstallerData(archive, k_pageVisualsFileName, 1)))
            return false;
    }

    // 28. The patch script.
    PatchGeneratorHost host;
    host.initializeStreaming = [](const std::string& manifest) { InstallerInitializeStreaming(manifest); };
    SetPatchGeneratorHost(host);
    if (!ReplaceShowAndGoOn(&overall, GeneratePatchFileList(archive)))
        return false;

    // 29. The destination of an unattended run, ending in one separator
    // whatever the option ends with.
    const std::string destination = InstallerGetOption(k_optionDestination);
    if (!destination.empty())
        InstallerSetDestinationPath(WithOneTrailingBackslash(destination));

    // 30. The tome table goes and the internal archive is closed.
    return true;
}

std::string InstallerBootstrapPathOfCommandLine()
{
    std::string bootstrap = InstallerGetOption(k_optionPath).substr(0, 1023);
    char buffer[Tarvolin::File::kFolderPathSize];
    if (bootstrap.empty() && Tarvolin::File::GetApplicationBundlePath(buffer, sizeof buffer))
        bootstrap = buffer;
    return bootstrap;
}

std::string InstallerTomesFolderOfCommandLine()
{
    std::string tomes = InstallerGetOption(k_optionTomes);
    if (tomes.empty())
        tomes = GetParentFolderPath(InstallerBootstrapPathOfCommandLine());
    return EnsureTrailingChar(SlashesToBackslashes(tomes), '\\');
}

bool InstallerCheckSingleInstance()
{
    return InstallerCheckSingleInstanceNamed(
        ::InstallerProductData.Substitute("(Tarvolin) {ProductName} Installer"));
}
