/*
 * Finds the archive for a kind of user-interface data, opens it and copies its members into the
 * temporary folder. InstallerUnpackUIFolder and InstallerUnpackUIFile turn a folder or file name
 * into archive names for InstallerUnpack, which opens the archive through
 * InstallerOpenUIDataArchive and hands its members to ExtractKVRFile. That function checks the
 * target, skips what is already there and decodes sounds. Two records are shared between threads,
 * each under its own mutex: the application folder and the installer-data names already unpacked.
 * The temporary folder must exist before anything can be unpacked.
 */
#include "Installer/Source/Engine/InstallerUnpack.h"

#include <memory>
#include <mutex>
#include <set>

#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerDataLookup.h"
#include "Installer/Source/Engine/InstallerDiscVolumes.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/Engine/InstallerOgg.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/Engine/StackBuffer.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Packages/Kivra/KFileLookup.h"
#include "System/Buffers.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/String.h"

namespace {

struct StartupFolders {
    std::mutex lock;
    // Tells "not looked up yet" from "looked up and found empty", which the text alone could not.
    bool applicationKnown = false;
    std::string application;
};

StartupFolders& Folders()
{
    // Built at the first call, which C++ makes thread-safe, so code that runs during static
    // initialisation can use it too.
    static StartupFolders s_folders;
    return s_folders;
}

// Installer-data names (kind 3) unpacked in this run.
struct UnpackedNames {
    std::mutex lock;
    // Names are compared exactly as the caller wrote them: a different letter case or slash counts
    // as another name.
    std::set<std::string> names;
};

UnpackedNames& Unpacked()
{
    static UnpackedNames s_names;
    return s_names;
}

// The location value of a kind: the first product data key of the kind
// that holds a non-empty value, substituted; "" for the internal archive.
std::string LocationOf(uint32_t kind)
{
    std::vector<const char*> keys;
    if (kind == k_uiDataPreload)
        keys = {"MacOS_PreloadUIData", "MacOS_InstallerData"};
    else if (kind == k_uiDataMain)
        keys = {"MacOS_MainUIData", "MacOS_InstallerData"};
    else
        keys = {"MacOS_InstallerData"};
    for (const char* key : keys) {
        std::string value;
        if (InstallerProductData.Get(key, &value) && !value.empty()) {
            value = InstallerProductData.Substitute(value);
            // A value can be non-empty and still come out empty after substitution; the next key
            // is then tried.
            if (!value.empty())
                return value;
        }
    }
    return std::string();
}

Result RefusedArchivePath(const std::string& path)
{
    return Result(Result::ERROR,
                  FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (InstallerOpenUIDataArchive)",
                                  BackslashesToSlashes(path).c_str()));
}

// The part of target below the temporary folder (both read with back
// slashes, the folder found at the start ignoring case); false when the
// target is not inside it.
bool PartBelowTempFolder(const std::string& target, std::string* relative)
{
    const std::string temporary = GetInstallerTempFolder();
    const std::string path = SlashesToBackslashes(target);
    // A target equal to the folder itself has no part below it and is refused by the size test.
    // With the folder "\tmp\x\", the target "/tmp/x/a/b.png" gives "a\b.png".
    if (temporary.empty() || path.size() <= temporary.size() ||
        !Tarvolin::String::EqualNoCaseN(path.c_str(), temporary.c_str(),
                                        static_cast<uint32_t>(temporary.size())))
        return false;
    *relative = path.substr(temporary.size());
    return true;
}

Result RefusedMember(const char* name)
{
    return Result(Result::ERROR,
                  FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (ExtractKVRFile)",
                                  BackslashesToSlashes(name != nullptr ? name : "").c_str()));
}

} // namespace

// --- folders -------------------------------------------------------------------------------

std::string InstallerApplicationFolder()
{
    StartupFolders& folders = Folders();
    std::lock_guard<std::mutex> hold(folders.lock);
    if (!folders.applicationKnown) {
        // Set before the lookup, so a failed one is not repeated: later calls get the empty text
        // until InstallerSetApplicationFolder stores a folder.
        folders.applicationKnown = true;
        char buffer[Tarvolin::File::kFolderPathSize];
        if (Tarvolin::File::GetApplicationFolderPath(buffer, sizeof buffer))
            folders.application = buffer;
    }
    return folders.application;
}

void InstallerSetApplicationFolder(const std::string& folder)
{
    StartupFolders& folders = Folders();
    std::lock_guard<std::mutex> hold(folders.lock);
    folders.applicationKnown = true;
    // An empty folder stays empty; adding the slash would turn it into "/", the root of the file
    // system.
    folders.application = folder.empty() ? folder : EnsureTrailingChar(BackslashesToSlashes(folder), '/');
}

std::string InstallerSystemFolder() { return "\\usr\\"; }

// --- unpacking ---------------------------------------------------------------------------------

bool IsTakenFromDisc(const std::string& relative)
{
    const std::string tomes = InstallerTomesFolder();
    const std::string path = tomes.empty() ? std::string() : tomes + relative;
    // The order matters: without a tomes folder the path is empty and the answer is true before
    // either file test sees it.
    return path.empty() || IsPathOnOpticalMedia(BackslashesToSlashes(path)) || !Tarvolin::File::IsFile(path.c_str());
}

Result InstallerOpenUIDataArchive(KVRArchive* archive, uint32_t kind, uint32_t flags)
{
    if (archive == nullptr)
        return RefusedArchivePath("");
    const std::string location = LocationOf(kind);
    std::string path;
    if (location.empty()) {
        if (!Symbols.Contains("InternalArchive"))
            return RefusedArchivePath("{InternalArchive}");
        path = Symbols.Substitute("{InternalArchive}");
    } else {
        const std::string discTitle = GetField(location.c_str(), ':', 0);
        const std::string volumeName = GetField(location.c_str(), ':', 1);
        const std::string relative = GetField(location.c_str(), ':', 2);
        const std::string tomes = InstallerTomesFolder();
        path = tomes.empty() ? std::string() : tomes + relative;
        // An archive on a disc is taken from the disc that is in the drive
        // now: a mounted one of the volume name that holds it, else the one
        // the user puts in.
        if (IsTakenFromDisc(relative)) {
            std::string disc = InstallerFindCDVolume(volumeName, relative);
            if (disc.empty())
                disc = RequestCDDialog(volumeName, relative, discTitle);
            // The message is left empty on purpose: with no error log set, ShowMessage shows no
            // dialog for a lone empty CANCEL that has no second button.
            if (disc.empty())
                return Result(Result::CANCEL);
            path = EnsureTrailingChar(SlashesToBackslashes(disc), '\\') + relative;
        }
    }
    // A relative path would be taken under the archive library's base path
    // (an empty one would open that folder itself as an archive).
    if (!Tarvolin::File::IsAbsolutePath(BackslashesToSlashes(path).c_str()))
        return RefusedArchivePath(path);
    // Priority 2000 stays below the numbers from 6001 upwards that InstallerState's counter gives
    // to archives opened in a pass.
    return archive->Open(BackslashesToSlashes(path).c_str(), 2000, flags);
}

Result InstallerUnpack(const char* name, uint32_t folderFlag, uint32_t kind, uint32_t flags)
{
    const std::string wanted = name != nullptr ? name : "";
    if (kind == k_uiDataInstaller) {
        UnpackedNames& unpacked = Unpacked();
        // The lock covers just the lookup and is taken again for the insert, so it is not held
        // while the archive opens, which may wait for the user to put in a disc.
        std::lock_guard<std::mutex> hold(unpacked.lock);
        if (unpacked.names.count(wanted) != 0)
            return Result();
    }
    KVRArchive archive;
    Result result = InstallerOpenUIDataArchive(&archive, kind, flags);
    if (!result.IsOK())
        return result;
    if (kind == k_uiDataInstaller) {
        UnpackedNames& unpacked = Unpacked();
        std::lock_guard<std::mutex> hold(unpacked.lock);
        // Recorded before any member is copied, so the name stays recorded even when a copy below
        // fails.
        unpacked.names.insert(wanted);
    }
    // When Open succeeded but left this object without an open archive, the handle comes from the
    // library's own list instead; 0 there means there is nothing to read from.
    const ArchiveHandle handle = archive.IsOpen() ? archive.GetHandle() : KFileGetNextArchive(0);
    if (handle == 0)
        return RefusedArchivePath(wanted);
    const std::string temporary = GetInstallerTempFolder();
    if (temporary.empty())
        return RefusedMember(wanted.c_str());

    if (folderFlag == 0) {
        std::string member = wanted;
        // The archive holds the sound as Ogg Vorbis: a request for "click.wav" reads "click.ogg",
        // and ExtractKVRFile writes it as "click.wav" again.
        ReplaceExtension(&member, "wav", "ogg");
        const std::string relative = GetInstallerDataArchivePath(GetInstallerDataIndex(), member, 0);
        result.Merge(ExtractKVRFile((temporary + relative).c_str(), handle, member.c_str()));
        return result;
    }

    // The ending backslash keeps a folder "Art" from also matching "Art2\". Enumerated names lack
    // this prefix, so it is put back to read the member but left out of the target: "Art\a\b.png"
    // lands at "a\b.png" in the temporary folder.
    const std::string prefix = EnsureTrailingChar(SlashesToBackslashes(wanted), '\\');
    KVREnumerator enumerator;
    result.Merge(enumerator.Open(handle, prefix.c_str(), KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES));
    while (result.IsOK()) {
        std::string file;
        const Result next = enumerator.Enumerate(&file);
        if (!next.IsOK()) {
            result.Merge(next);
            break;
        }
        // An empty name with a good result marks the end of the enumeration.
        if (file.empty())
            break;
        result.Merge(ExtractKVRFile((temporary + file).c_str(), handle, (prefix + file).c_str()));
    }
    return result;
}

Result InstallerUnpackUIFolder(const char* folder, uint32_t kind, uint32_t flags)
{
    const char* name = folder != nullptr ? folder : "";
    const std::string product = InstallerProductDefs.Contains("ProductCode")
                                    ? InstallerProductDefs.Substitute("\\{ProductCode}")
                                    : std::string();
    if (!InstallerProductDefs.Contains("LocCode"))
        return InstallerUnpack(FormatText("InstallCD\\%s\\", name).c_str(), 1, kind, flags);
    // With ProductCode "ABC", LocCode "enUS" and the folder "Art", this unpacks
    // "InstallCD\ABC\enUS\Art\", and the call below "InstallCD\ABC\Global\Art\".
    Result result = InstallerUnpack(
        InstallerProductDefs
            .Substitute(FormatText("InstallCD%s\\{LocCode}\\%s\\", product.c_str(), name))
            .c_str(),
        1, kind, flags);
    // The localized folder has to come first: both folders unpack to the same place and
    // ExtractKVRFile leaves an existing target alone, so a localized picture wins over the global
    // one of the same name.
    if (result.GetSeverity() <= Result::WARNING)
        result.Merge(InstallerUnpack(FormatText("InstallCD%s\\Global\\%s\\", product.c_str(), name).c_str(),
                                     1, kind, flags));
    return result;
}

Result InstallerUnpackUIFile(const char* path)
{
    const std::string given = path != nullptr ? path : "";
    const std::string temporary = GetInstallerTempFolder();
    if (temporary.empty())
        return RefusedMember(given.c_str());
    std::string full;
    if (Tarvolin::String::FindNoCase(SlashesToBackslashes(given).c_str(), temporary.c_str(),
                                     UINT32_MAX) != nullptr)
        full = given;
    else
        MakePath(&full, temporary.c_str(), given.c_str());
    // Anything but "missing" counts as present. A sound is looked for under the name given, so
    // "click.wav" finds the decoded file.
    if (Tarvolin::File::Exists(full.c_str()) != Tarvolin::File::missing)
        return Result();

    // The leading "::" picks the global object; before "k_unpackNotStarted" the same name is read
    // as the class, since lookup in front of "::" ignores variables.
    const uint32_t kind = ::InstallerEngine.GetUnpackState() == InstallerEngine::k_unpackNotStarted
                              ? k_uiDataPreload
                              : k_uiDataMain;
    {
        // Opened just for its result, so that a severity above MESSAGE is returned before the
        // index lookup. The inner block ends this object's life before InstallerUnpack opens the
        // archive with its own.
        KVRArchive archive;
        const Result opened = InstallerOpenUIDataArchive(&archive, kind, 0);
        if (opened.GetSeverity() > Result::MESSAGE)
            return opened;
    }
    // The argument 1 asks for the name inside the archive; InstallerUnpack later passes 0 to get
    // the place below the temporary folder.
    return InstallerUnpack(GetInstallerDataArchivePath(GetInstallerDataIndex(), given, 1).c_str(), 0,
                           kind, 0);
}

Result ExtractKVRFile(const char* target, ArchiveHandle archive, const char* name)
{
    const std::string path = target != nullptr ? target : "";
    std::string relative;
    if (!PartBelowTempFolder(path, &relative) || !Tarvolin::Kivra::IsSafeRelativeName(relative.c_str()))
        return RefusedMember(name != nullptr ? name : path.c_str());
    const std::string slashPath = BackslashesToSlashes(path);
    if (Tarvolin::File::Exists(slashPath.c_str()) != Tarvolin::File::missing)
        return Result();

    // The whole member is read into memory before any folder or file is made, so a member that
    // cannot be read leaves nothing on disk.
    Tarvolin::ByteBuffer data;
    Result result = KVRFile::LoadFromArchive(name, archive, &data);
    if (!result.IsOK())
        return result;
    const std::string folder = GetParentFolderPath(slashPath);
    if (!folder.empty() && !Tarvolin::File::CreateDirectory(folder.c_str(), true))
        return Result(Result::ERROR,
                      FormatLocalized("{CouldntCreateFolder%s} {ContactTechSupport} (ExtractKVRFile)",
                                      BackslashesToSlashes(folder).c_str()));
    // A sound is kept as a WAVE of the same name: the member's Ogg Vorbis
    // stream is decoded on the way.
    std::string written = slashPath;
    const bool sound = Tarvolin::String::EqualNoCase(Tarvolin::String::FindExtension(slashPath.c_str()), "ogg");
    if (sound)
        ReplaceExtension(&written, "ogg", "wav");
    InstallerFile file;
    result.Merge(file.Create(written.c_str()));
    if (result.IsOK()) {
        if (sound) {
            // Allocated on the heap because of its size: the unpack thread comes through here too,
            // and a thread's stack may be too small for such a buffer.
            const auto wave = std::make_unique<StackBuffer<4194304>>();
            result.Merge(InstallerDecompressOgg(data.data, data.size, wave.get()));
            if (result.IsOK() && wave->GetSize() != 0)
                result.Merge(file.Overwrite(0, wave->GetSize(), wave->GetData()));
        } else if (data.size != 0) {
            // An empty member skips the write and still leaves an empty file behind.
            result.Merge(file.Overwrite(0, data.size, data.data));
        }
    }
    // Read before Close, which ends the open state. If Create failed this is false, and a file
    // that already stood at that path is not deleted. A failure of Close itself also leads to the
    // delete.
    const bool created = file.IsOpen();
    result.Merge(file.Close());
    // Half a file must not pass for the member at the next look.
    if (!result.IsOK() && created)
        Tarvolin::File::Delete(written.c_str());
    return result;
}

void ForgetUnpackedInstallerData()
{
    UnpackedNames& unpacked = Unpacked();
    std::lock_guard<std::mutex> hold(unpacked.lock);
    // Drops the names but not the files: the next unpack opens the archive again, and members
    // whose targets still exist are skipped.
    unpacked.names.clear();
}
