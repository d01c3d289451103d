/*
 * Packs outputs as members of one KVR archive, built in the working file of the container path.
 * The archive is opened on first need by GetKVRArchive and then shared through m_handle until
 * ReleaseTarget. A converted output goes through Open, Write and then Close or Abort, with its
 * member made only at the first Write or at Close; DoKVRCopy instead takes a whole member from
 * another archive. Both routes add to m_written, which paces the flushes, while disk usage is
 * measured by the growth of the container.
 */
#include "Installer/Source/Repack/RepackTargets/KVRTarget.h"

#include <cstdlib>

#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Packages/IOUnit/IOAlignUnit.h"
#include "Packages/IOUnit/IOFileUnit.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/IOUnit/IOVerifyUnit.h"
#include "Packages/Kivra/Compression.h"
#include "Packages/Kivra/KFileLookup.h"
#include "System/ErrorState.h"
#include "System/String.h"

namespace {

// Two separate error sources: the archive functions keep their own last error, while the IO units
// report through the core's error state. A message must read the one that belongs to the call that
// failed.
int LastArchiveError() { return static_cast<int>(KFileGetLastError()); }
int LastCoreError() { return static_cast<int>(Tarvolin::ErrorState::GetCode()); }

// Members of these kinds are compressed already.
constexpr const char* k_storedExtensions[] = {"kvr", "avi", "zip", "mp3", "smk", "bik"};

} // namespace

KVRTarget::KVRTarget(const std::string& container, const ConflictResolution& conflict,
                     const UninstallInfo* uninstall, const std::string& options)
    : RepackTarget(conflict, uninstall), m_container(container)
{
    // The options are only stored here. The container is not touched until a member needs it, so
    // constructing the target cannot fail on a file.
    for (const auto& [key, value] : ReadRepackOptions(options)) {
        if (key == "type_and_creator")
            TypeAndCreator::FromText(value, &m_typeAndCreator);
        else if (key == "compression_ratio")
            m_compressionRatio = static_cast<float>(std::strtod(value.c_str(), nullptr));
        else if (key == "disable_compression")
            m_disableCompression = std::strtol(value.c_str(), nullptr, 10) != 0;
    }
}

// The open member goes before the archive it belongs to. After a normal ReleaseTarget the handle
// is already 0 and nothing is closed twice; on its early error exit the archive is closed here.
KVRTarget::~KVRTarget()
{
    ReleaseMemberUnit();
    if (m_handle != 0)
        KFileCloseArchive(m_handle);
}

// Decides by the extension alone, in any letter case; the content is not looked at. A listed
// extension gets the plain create flags, and every other name also gets the compressed flag.
uint32_t KVRTarget::GetMemberCreateFlags(const std::string& name)
{
    const char* extension = Tarvolin::String::FindExtension(name.c_str());
    for (const char* stored : k_storedExtensions)
        if (Tarvolin::String::EqualNoCase(extension, stored))
            return k_createFlags;
    return k_createFlags | k_compressedFlag;
}

std::string KVRTarget::GetMemberLabel(const std::string& name) const
{
    return BackslashesToSlashes(m_container + " : " + name);
}

// The length test is strict because the terminating zero must fit into k_memberNameSize as well. A
// zero inside the string is refused, since the archive functions get the name as a C string and
// would see only the part before it.
Result KVRTarget::CheckMemberName(const std::string& name, const char* method) const
{
    // An empty name makes no member: Write says so.
    if (name.empty() || (name.size() < Tarvolin::Kivra::k_memberNameSize && name.find('\0') == std::string::npos &&
                         Tarvolin::Kivra::IsSafeMemberName(name.c_str())))
        return Result();
    return Result(Result::ERROR,
                  FormatLocalized("Archive member name \"%s\" is refused: a member name is at most %u "
                                  "characters, relative, without \"..\" parts and without control "
                                  "characters. {ContactTechSupport} (%s)",
                                  ShowText(GetMemberLabel(name)).c_str(), Tarvolin::Kivra::k_memberNameSize - 1,
                                  method));
}

// The pointer is cleared before the release, so a release that fails is not tried a second time by
// Abort or the destructor. Returns true when no member is open; false means the member could not
// be finished.
bool KVRTarget::ReleaseMemberUnit()
{
    if (m_unit == nullptr)
        return true;
    Tarvolin::IOUnit* unit = m_unit;
    m_unit = nullptr;
    return Tarvolin::IOUnit::Release(unit);
}

// Opens the archive at the first call and answers the same handle afterwards. The archive
// parameter may be null when the caller only needs m_handle to be set. m_handle is assigned only
// after a successful open, so a failed attempt leaves it 0 and the next call starts over.
Result KVRTarget::GetKVRArchive(ArchiveHandle* archive)
{
    if (m_handle != 0) {
        if (archive != nullptr)
            *archive = m_handle;
        return Result();
    }
    std::string working;
    Result result = GetStagedWorkingPath(m_container, "KVRTarget::Open", &working);
    if (result.IsFailure())
        return result;
    const std::string container = BackslashesToSlashes(m_container);
    const bool nondestructive = InstallerHasOption(k_optionNondestructive);
    Tarvolin::IOUnit* chain = nullptr;
    // The nondestructive option works on a plain cached file. Otherwise each unit wraps the one
    // before it, so a request meets the align unit first, then the verify unit, and the uncached
    // file last; verify and align share one block size.
    if (nondestructive) {
        chain = Tarvolin::IOFileUnit::CreateStandalone(working.c_str(), k_cachedMode);
    } else {
        chain = Tarvolin::IOFileUnit::CreateStandalone(working.c_str(), k_uncachedMode);
        chain = Tarvolin::IOVerifyUnit::CreateStandalone(0, k_blockSize, chain);
        chain = Tarvolin::IOAlignUnit::CreateStandalone(0, k_blockSize, k_cacheSlots, 1, 1, k_bufferAlignment, chain);
    }
    if (chain == nullptr) {
        return Result(Result::ERROR, FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} "
                                                     "(KVRTarget::Open/IOUnit)",
                                                     container.c_str()) +
                                         InstallerFile::RefusedLinkNote());
    }
    uint64_t size = 0;
    if (!chain->GetSize(&size)) {
        // The error code is taken before the release, which could replace it.
        const int error = LastCoreError();
        Tarvolin::IOUnit::Release(chain);
        return Result(Result::ERROR, FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} "
                                                     "(KVRTarget::Open)",
                                                     error, container.c_str()));
    }
    // The size before any member is written is the baseline for ReportConsumedDiskSpace, so bytes
    // already in the container are not counted as written by this run.
    m_containerSize = size;
    ArchiveHandle handle = 0;
    // An empty working file cannot be opened as an archive, so a new one is created in it; a file
    // with content is opened and its members are kept.
    const bool opened =
        size != 0 ? KFileOpenArchiveFromIOUnit(chain, working.c_str(), k_archivePriority, k_openFlags, &handle)
                  : KFileCreateArchive(chain, working.c_str(), k_archivePriority, 0, &handle, nullptr);
    // The archive holds its own reference.
    Tarvolin::IOUnit::Release(chain);
    if (!opened || handle == 0) {
        return Result(Result::ERROR, FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} "
                                                     "(KVRTarget::Open/KFile)",
                                                     container.c_str()));
    }
    m_handle = handle;
    // These settings belong to the archive and are made once, right after opening. Without
    // compression only CRC32 is kept; otherwise MD5 is added and one zlib step is set.
    if (nondestructive || m_disableCompression) {
        KFileSetChecksumFlags(m_handle, KFILE_CHECKSUM_CRC32);
        KFileSetArchiveCompression(m_handle, 0, nullptr);
    } else {
        static const CompressionStep k_step = {k_compressionZlib, 2};
        KFileSetChecksumFlags(m_handle, KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5);
        KFileSetArchiveCompression(m_handle, 1, &k_step);
    }
    if (archive != nullptr)
        *archive = m_handle;
    return result;
}

// Prepares a member without making it. Creation waits for the first Write, because the size may be
// undeclared here and the archive needs one when the member is made.
Result KVRTarget::Open(const std::string& name, const std::string& /*source*/, uint32_t size,
                       const std::string& options)
{
    // A member the converter never finished is not kept.
    if (m_unit != nullptr)
        Abort();
    Result result = CheckMemberName(name, "KVRTarget::Open");
    if (result.IsFailure())
        return result;
    result = GetKVRArchive(nullptr);
    if (result.IsFailure())
        return result;
    m_name = name;
    m_createFlags = GetMemberCreateFlags(name);
    m_remaining = size;
    m_memberCreated = false;
    m_markerMade = false;
    // When the marker cannot be made, m_markerMade stays false and Close makes an empty member
    // under the name instead.
    for (const auto& [key, value] : ReadRepackOptions(options))
        if (key == "delete_marker" && KFileCreateDeleteMarker(m_handle, name.c_str()))
            m_markerMade = true;
    return result;
}

// The member is created with its full size at the first call, and m_remaining then counts down
// what may still come. With 300 declared, writes of 200 and 100 fit; a last write of 101 would be
// refused as an overrun before any of its bytes reach the archive.
Result KVRTarget::Write(const void* data, uint32_t size)
{
    if (m_unit == nullptr) {
        // An undeclared size becomes the size of this first piece, so such an output must arrive
        // in a single Write: after a first piece of 100 bytes nothing remains, and one more byte
        // is an overrun.
        if (m_remaining == k_undeclaredSize)
            m_remaining = size;
        if (m_name.empty()) {
            return Result(Result::ERROR, FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} "
                                                         "(KVRTarget::Write/path)",
                                                         "<unknown>"));
        }
        if (!KFileCreateFile(m_handle, m_name.c_str(), m_remaining, m_createFlags, &m_unit)) {
            m_unit = nullptr;
            return Result(Result::ERROR, FormatLocalized("{Error%dOpening%s} {ContactTechSupport} "
                                                         "(KVRTarget::Write/KFileCreateFile)",
                                                         LastArchiveError(), GetMemberLabel(m_name).c_str()));
        }
        m_memberCreated = true;
    }
    if (m_remaining < size) {
        return Result(Result::ERROR,
                      FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (KVRTarget::Write/overrun)",
                                      GetMemberLabel(m_name).c_str()));
    }
    m_remaining -= size;
    // An empty piece still creates the member above, but there is nothing to hand to the archive.
    if (size > 0 && !KFileWriteFile(m_unit, static_cast<const uint8_t*>(data), size)) {
        return Result(Result::ERROR,
                      FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (KVRTarget::Write/KFileWriteFile)",
                                      GetMemberLabel(m_name).c_str()));
    }
    // Runs on over all members of the archive; FlushIfNeeded compares it with the count at the
    // last flush.
    m_written += size;
    return Result();
}

Result KVRTarget::Close()
{
    // An output without data is an empty member (or the marker its Open
    // made), never nothing: an older member of the name must not survive.
    if (m_unit == nullptr && !m_memberCreated && !m_markerMade && !m_name.empty() && m_handle != 0) {
        // A declared size is used as it stands; only the undeclared mark has to be turned into a
        // real 0.
        const uint32_t size = m_remaining == k_undeclaredSize ? 0 : m_remaining;
        if (!KFileCreateFile(m_handle, m_name.c_str(), size, m_createFlags, &m_unit)) {
            m_unit = nullptr;
            return Result(Result::ERROR, FormatLocalized("{Error%dOpening%s} {ContactTechSupport} "
                                                         "(KVRTarget::Close/KFileCreateFile)",
                                                         LastArchiveError(), GetMemberLabel(m_name).c_str()));
        }
        m_memberCreated = true;
    }
    // On failure the name and m_memberCreated are left set, so an Abort that follows can still
    // delete the member.
    if (!ReleaseMemberUnit()) {
        return Result(Result::ERROR,
                      FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (KVRTarget::Close)",
                                      LastArchiveError(), GetMemberLabel(m_name).c_str()));
    }
    m_name.clear();
    m_memberCreated = false;
    m_markerMade = false;
    // The flush comes after the member is released, so it does not run with this output's member
    // still open.
    return FlushIfNeeded();
}

Result KVRTarget::Abort()
{
    // The member is released before it is deleted. The result is ignored, because the content is
    // about to be thrown away.
    ReleaseMemberUnit();
    // Only what this output made goes; the replace flag already took any
    // older member of the name when the member was made.
    if (m_memberCreated && m_handle != 0)
        KFileDeleteFile(m_handle, m_name.c_str(), 0);
    m_name.clear();
    m_memberCreated = false;
    m_markerMade = false;
    return Result();
}

// Flushes once more than k_flushInterval bytes have come in since the last flush, then brings the
// disk space counter up to date. A difference equal to the interval does not flush yet.
Result KVRTarget::FlushIfNeeded()
{
    if (m_written - m_flushedAt <= k_flushInterval)
        return Result();
    // Set before the flush, so a failed flush is not repeated until another interval has been
    // written.
    m_flushedAt = m_written;
    const std::string container = BackslashesToSlashes(m_container);
    if (!KFileFlushArchive(m_handle)) {
        return Result(Result::ERROR, FormatLocalized("{ErrorVerifying%sonDisk%s} {ContactTechSupport}",
                                                     container.c_str(), GetVolumeOfPath(container).c_str()));
    }
    Tarvolin::IOUnit* unit = nullptr;
    if (!KFileGetArchiveIOUnit(m_handle, &unit) || unit == nullptr) {
        return Result(Result::ERROR, FormatLocalized("Unable to retrieve the IOUnit for \"%s\". "
                                                     "{ContactTechSupport} (KVRTarget::FlushIfNeeded)",
                                                     container.c_str()));
    }
    // The unit is borrowed from the archive, which stays open here, so no reference is taken or
    // released.
    return ReportConsumedDiskSpace(unit);
}

// Counts the growth of the container and not the payload, since compression makes the two differ.
// A container measured at 10 MB and now at 14 MB adds 4 MB, and 14 MB becomes the next baseline.
Result KVRTarget::ReportConsumedDiskSpace(Tarvolin::IOUnit* unit)
{
    uint64_t size = 0;
    if (!unit->GetSize(&size)) {
        return Result(Result::ERROR, FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} "
                                                     "(KVRTarget::ReportConsumedDiskSpace)",
                                                     LastCoreError(), BackslashesToSlashes(m_container).c_str()));
    }
    // The container does not shrink between measurements; if it did, the
    // counter simply stays.
    if (size > m_containerSize)
        ::InstallerState.m_bytesWritten += size - m_containerSize;
    m_containerSize = size;
    return Result();
}

// Copies a member straight from the archive of the source file into this one, without going
// through m_unit, m_name or Write. The size of the source file still counts toward the next flush.
Result KVRTarget::DoKVRCopy(KVRFile& file, const std::string& name)
{
    Result result = CheckMemberName(name, "KVRTarget::DoKVRCopy");
    if (result.IsFailure())
        return result;
    result = GetKVRArchive(nullptr);
    if (result.IsFailure())
        return result;
    uint32_t size = 0;
    result.Merge(file.GetFileSize(&size));
    if (result.IsFailure())
        return result;
    if (KFileCopyFile(file.GetIOUnit(), m_handle, name.c_str(), k_copyFlags)) {
        m_written += size;
        result.Merge(FlushIfNeeded());
        return result;
    }
    const uint32_t error = KFileGetLastError();
    // A read failure lies with the source, so the message names the source file, its archive and
    // the disk that holds it. The failures below are reported against the member in this
    // container.
    if (error == KFILE_ERROR_COPY_READ_FAILED) {
        const std::string archiveName = BackslashesToSlashes(file.GetArchiveName());
        return Result(Result::ERROR,
                      FormatLocalized("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} "
                                      "(KVRTarget::DoKVRCopy)",
                                      static_cast<int>(error), BackslashesToSlashes(file.GetFileName()).c_str(),
                                      archiveName.c_str(), GetVolumeOfPath(archiveName).c_str()));
    }
    if (error == KFILE_ERROR_COPY_WRITE_FAILED) {
        return Result(Result::ERROR, FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (KVRTarget::DoKVRCopy)",
                                                     GetMemberLabel(name).c_str()));
    }
    return Result(Result::ERROR, FormatLocalized("{Error%dWriting%s} {ContactTechSupport} (KVRTarget::DoKVRCopy)",
                                                 static_cast<int>(error), GetMemberLabel(name).c_str()));
}

// Finishes the container and deletes the object on every path, so the pointer must not be used
// after the call. The result is a local and outlives the object. When no output ever opened the
// archive, there is nothing to finish.
Result KVRTarget::ReleaseTarget()
{
    Result result;
    // A member a converter left open is not finished.
    ReleaseMemberUnit();
    if (m_handle != 0) {
        const std::string container = BackslashesToSlashes(m_container);
        Tarvolin::IOUnit* unit = nullptr;
        if (!KFileGetArchiveIOUnit(m_handle, &unit) || unit == nullptr) {
            result = Result(Result::ERROR, FormatLocalized("Unable to retrieve the IOUnit for \"%s\". "
                                                           "{ContactTechSupport} (KVRTarget::ReleaseTarget)",
                                                           container.c_str()));
            // The destructor still closes the archive.
            delete this;
            return result;
        }
        // Closing the archive drops its hold on the unit. This extra reference keeps the unit
        // alive, so the container can be measured after the close.
        Tarvolin::IOUnit::AddRef(unit);
        if (!KFileFlushArchive(m_handle)) {
            result = Result(Result::ERROR, FormatLocalized("{ErrorVerifying%sonDisk%s} {ContactTechSupport}",
                                                           container.c_str(), GetVolumeOfPath(container).c_str()));
        }
        // The close is tried even after a failed flush; its own error is reported only when the
        // flush succeeded, so the first error is the one shown.
        const bool closed = KFileCloseArchive(m_handle);
        // Keeps the destructor from closing the archive again.
        m_handle = 0;
        if (!closed && result.IsOK()) {
            result = Result(Result::ERROR, FormatLocalized("{Error%dClosing%s} {ContactTechSupport}",
                                                           LastArchiveError(), container.c_str()));
        }
        // After a cancel the archive is still closed, but its growth is not counted and no type
        // and creator are set.
        const bool canceled = ::InstallerEngine.IsCanceled();
        if (result.IsOK() && !canceled)
            result.Merge(ReportConsumedDiskSpace(unit));
        // Given back before the type and creator are set, so this reference no longer keeps the
        // unit alive when the working file is opened again through InstallerFile.
        Tarvolin::IOUnit::Release(unit);
        if (result.IsOK() && !canceled && m_typeAndCreator.IsComplete()) {
            std::string working;
            result.Merge(GetStagedWorkingPath(m_container, "KVRTarget::ReleaseTarget", &working));
            if (result.IsOK()) {
                InstallerFile file;
                result.Merge(file.Open(working.c_str()));
                if (result.IsOK()) {
                    result.Merge(file.SetTypeAndCreator(&m_typeAndCreator));
                    // Closed even when setting the codes failed; both results are merged.
                    result.Merge(file.Close());
                }
            }
        }
    }
    delete this;
    return result;
}
