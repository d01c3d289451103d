// The patch-script generation driver.
#include "Installer/Source/PatchScript/PatchGenerator.h"

#include <cstring>
#include <utility>
#include <vector>

#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerOptions.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/PatchScript/InstalledArchiveModel.h"
#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/PatchScript/LanguageSelection.h"
#include "Installer/Source/PatchScript/OvnPatcherSpecific.h"
#include "Installer/Source/PatchScript/PatchArchiveKey.h"
#include "Installer/Source/PatchScript/PatchCommand.h"
#include "Installer/Source/PatchScript/PatchLists.h"
#include "Installer/Source/PatchScript/PatchScriptWriters.h"
#include "Installer/Source/PatchScript/PatcherSpecific.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Packages/Kivra/KFileSignature.h"
#include "System/File/File.h"
#include "System/String.h"

namespace {

// The priority the patch archives are opened at, and the open flag of a
// patch delivered as a program: the archive is the last one it carries.
constexpr int32_t k_patchArchivePriority = 1000;
constexpr uint32_t k_openSearchHeader = KFILE_OPEN_LAST_HEADER;
// The registry flags of the install-path lookup when product data gives none.
constexpr uint32_t k_defaultRegistryFlags = 4;

PatchGeneratorHost s_host;

std::string HostTomesFolder() { return s_host.tomesFolder ? s_host.tomesFolder() : InstallerTomesFolder(); }

std::vector<std::string> HostPatchList()
{
    return s_host.patchList ? s_host.patchList() : InstallerGetPatchList();
}

void HostSetDestinationPath(const std::string& path)
{
    if (s_host.setDestinationPath)
        s_host.setDestinationPath(path);
    else
        InstallerSetDestinationPath(path);
}

void HostInitializeStreaming(const std::string& manifest)
{
    // The streaming layer is start-up's to start: without its hook the
    // game's data is read from the disk.
    if (s_host.initializeStreaming)
        s_host.initializeStreaming(manifest);
}

std::string ProductData(const char* key) { return ::InstallerProductData.Substitute(key); }

bool IsBaseCode(const char* code) { return std::strncmp(code, "base", k_languageCodeSize) == 0; }

// Closes the patch archives the generation opened, on every way out.
class OpenedArchives {
public:
    ~OpenedArchives() { Close(); }
    void Close()
    {
        for (const ArchiveSlot& slot : m_slots)
            KFileCloseArchive(slot.handle);
        m_slots.clear();
    }
    // The slots must stay in place while records point at them: the vector
    // is filled before any list is read and not changed afterwards.
    std::vector<ArchiveSlot> m_slots;
};

// The key text's hex field as bytes, in the order written.
std::vector<uint8_t> DecodeHex(const std::string& field)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < field.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(Tarvolin::String::HexDigitValue(field[i]) * 16 +
                                             Tarvolin::String::HexDigitValue(field[i + 1])));
    return bytes;
}

// The check the script's own <archive> element makes at run time, made
// here before the archive's lists shape the script.
Result AuthenticatePatchArchive(ArchiveHandle archive)
{
    const std::string key = GetPatchArchiveKeyText();
    const std::vector<uint8_t> modulus = DecodeHex(GetField(key.c_str(), '/', 0));
    const std::vector<uint8_t> exponent = DecodeHex(GetField(key.c_str(), '/', 1));
    const std::string extra = GetField(key.c_str(), '/', 2);
    uint32_t outcome = 0;
    if (KFileAuthenticateArchiveEx(archive, &outcome, modulus.data(), static_cast<uint32_t>(modulus.size()),
                                   exponent.data(), static_cast<uint32_t>(exponent.size()),
                                   extra.empty() ? nullptr : extra.c_str()))
        return Result();
    const uint32_t severity = InstallerHasOption(k_optionWeakSignatureCheck) ? Result::WARNING : Result::ERROR;
    return Result(severity, FormatLocalized("{File%sIsCorrupt} {TryDownloadingAgain} (GeneratePatchFileList)",
                                            BackslashesToSlashes(GetArchiveDisplayName(archive)).c_str()));
}

// Where the game is installed: the tomes folder when the application lies
// there, else the registry emulation's install path; "" when neither.
std::string FindInstallPath()
{
    const std::string tomes = HostTomesFolder();
    if (!tomes.empty() &&
        Tarvolin::File::Exists(BackslashesToSlashes(tomes + GetApplicationName()).c_str()) != 0)
        return tomes;
    const std::string flagsText = ProductData("{BaseInstallRegistryFlags}");
    const uint32_t flags =
        flagsText.empty() ? k_defaultRegistryFlags : static_cast<uint32_t>(std::atoi(flagsText.c_str()));
    return ReadRegistryPath(ProductData("{BaseInstallRegistryKey}"), flags);
}

// The internal archive as the only patch-list entry: its path relative to
// the tomes folder when it begins with it, else whole (an absolute entry is
// opened as it is).
std::string InternalArchiveEntry(ArchiveHandle internalArchive, const std::string& tomes)
{
    std::string path;
    if (internalArchive != 0)
        path = GetArchiveDisplayName(internalArchive);
    if (path.empty() || path == "<unknown>")
        ::Symbols.Get("InternalArchive", &path);
    path = SlashesToBackslashes(path);
    // Only a prefix counts. The rest is joined to the tomes folder again,
    // so when the two differ in letter case the path stays whole: this file
    // system takes the archive's own spelling only.
    if (!tomes.empty() && path.compare(0, tomes.size(), tomes) == 0)
        return path.substr(tomes.size());
    return path;
}

bool IsAbsolute(const std::string& path) { return !path.empty() && (path[0] == '\\' || path[0] == '/'); }

} // namespace

PatchGeneratorHost SetPatchGeneratorHost(PatchGeneratorHost host) { return std::exchange(s_host, std::move(host)); }

bool IsPatchRun(ArchiveHandle internalArchive)
{
    if (InstallerHasOption(k_optionExternalPatchCmd))
        return true;
    if (internalArchive == 0)
        return false;
    KVRFile file;
    return file.OpenFromArchive(k_patchCommandName, internalArchive).IsOK();
}

Result GeneratePatchFileList(ArchiveHandle internalArchive)
{
    if (!IsPatchRun(internalArchive))
        return Result();

    Result result;
    // 1-2. The install path and the destination.
    std::string installPath = FindInstallPath();
    if (installPath.empty())
        return Result(Result::ERROR, FormatLocalized("{File%sNotFound} {ContactTechSupport}", GetApplicationName()));
    installPath = EnsureTrailingChar(SlashesToBackslashes(installPath), '\\');
    HostSetDestinationPath(installPath);

    // 3. The uninstall path.
    UninstallDataPath = ReadRegistryPath(ProductData("{BaseUninstallRegistryKey}"), k_defaultRegistryFlags);
    if (!UninstallDataPath.empty())
        UninstallDataPath = GetParentFolderPath(UninstallDataPath);

    // 4. Streaming of the game's data.
    HostInitializeStreaming(installPath + GetManifestName());

    // 5. The command file.
    PatchCommand command;
    result.Merge(ReadPatchCommandFile(installPath, command));
    if (!result.IsOK())
        return result;

    // 6-7. Expansion level and patch list.
    const int32_t expansionLevel = GetExpansionLevel(installPath);
    std::vector<std::string> patchList = HostPatchList();
    const std::string tomes = HostTomesFolder();
    if (patchList.empty())
        patchList.push_back(InternalArchiveEntry(internalArchive, tomes));

    // 8. The patch archives.
    OpenedArchives opened;
    for (const std::string& entry : patchList) {
        if (entry.empty())
            continue;
        const std::string path = IsAbsolute(entry) ? entry : tomes + entry;
        const uint32_t flags =
            Tarvolin::String::EqualNoCase(std::string(PathExtension(path)).c_str(), "exe") ? k_openSearchHeader : 0;
        ArchiveHandle handle = 0;
        if (KFileOpenArchive(path.c_str(), k_patchArchivePriority, flags, &handle))
            opened.m_slots.push_back(ArchiveSlot{handle});
    }

    // 9. Their lists, each read only once its archive proved genuine.
    PatchRecordMap records;
    HardDiskFileMap hardDiskFiles;
    UninstallerFiles uninstallerFiles;
    for (const ArchiveSlot& slot : opened.m_slots) {
        result.Merge(AuthenticatePatchArchive(slot.handle));
        if (!result.IsOK())
            return result;
        result.Merge(ReadPatchLists(records, hardDiskFiles, uninstallerFiles, &slot, expansionLevel));
        if (!result.IsOK())
            return result;
    }

    // 10-12. Languages, installed archives, backup archives.
    LanguageSlots slots;
    result.Merge(GetLanguageSlots(installPath, records, &slots));
    if (!result.IsOK())
        return result;
    result.Merge(BuildArchiveModel(installPath, records, command));
    if (!result.IsOK())
        return result;
    BackupFlags backupHasFiles{};
    if (!IgnoreBackupKvr) {
        for (size_t i = 0; i < k_languageSlotCount; ++i) {
            if (slots.IsEmpty(i) || IsBaseCode(slots[i]))
                continue;
            result.Merge(ScanBackupArchive(installPath + GetBackupArchiveName(slots[i]), slots[i],
                                           backupHasFiles[i], hardDiskFiles));
            if (!result.IsOK())
                return result;
        }
    }

    // 13-16. Written in any case; the notes are looked up while the patch
    // archives are still open.
    LineWriter writer;
    uint32_t archiveCount = 0;
    RepackQueue notes;
    result.Merge(WritePatchScriptHeader(writer, command));
    result.Merge(WritePatchDeleteList(writer, installPath));
    result.Merge(WritePatchCleanup(writer, installPath, slots));
    result.Merge(WriteOpenPatchArchives(writer, opened.m_slots, archiveCount));
    QueuePatchNotes(installPath, notes);

    // 17. The patch archives are closed; the script reopens them itself.
    opened.Close();
    if (!result.IsOK())
        return result;

    // 18-19.
    result.Merge(WritePatchNotes(writer, installPath, notes));
    if (!result.IsOK())
        return result;
    RepackQueue queue;
    BackupRebuildLines lines;
    result.Merge(WritePatchDiskFiles(writer, installPath, slots, backupHasFiles, records, hardDiskFiles, queue,
                                     lines, command));
    if (!result.IsOK())
        return result;

    // 20.
    result.Merge(writer.WriteLine(""));
    result.Merge(writer.WriteLine(MakeRuleLine(3)));
    result.Merge(writer.WriteLine("   <!-- Patching to files in archives -->"));
    result.Merge(writer.WriteLine(MakeRuleLine(3)));
    result.Merge(writer.WriteLine("   <target location=\"user\">"));

    // 21-23.
    result.Merge(WriteBackupArchives(writer, slots, installPath, backupHasFiles, lines));
    if (!result.IsOK())
        return result;
    result.Merge(WritePatchArchives(writer, installPath, slots, command, records));
    if (!result.IsOK())
        return result;
    result.Merge(WritePostPatchActions(writer, command));
    if (!result.IsOK())
        return result;

    // 24-25.
    result.Merge(writer.WriteLine("   </target>"));
    result.Merge(WritePatchScriptFooter(writer, archiveCount));
    return result;
}
