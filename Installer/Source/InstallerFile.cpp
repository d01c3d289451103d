/*
 * Turns operations on one disk file into localised Result messages over a core file IO unit. Open
 * and OpenRF bring the path into slash form and meet in OpenConverted, while Create makes its unit
 * itself. Both ways set the unit and the path together on success, and the later calls test that
 * pair through IsOpen before they touch the unit. Close takes both back. Load runs the open, size
 * query and read on a local object, which closes itself on return.
 */
#include "Installer/Source/InstallerFile.h"

#include <sys/stat.h>

#include <cerrno>

#include "Installer/Source/InstallerStringUtils.h"
#include "Packages/IOUnit/IOFileUnit.h"
#include "Packages/IOUnit/IOUnit.h"
#include "System/Buffers.h"
#include "System/ErrorState.h"

namespace {

// The calling thread's last core error code, as the messages print it.
int LastCoreError() { return static_cast<int>(Tarvolin::ErrorState::GetCode()); }

} // namespace

// The qualified call binds to this class's Close: by now the derived part is already destroyed, so
// an override cannot run from here. A derived class that holds unwritten data has to close itself
// in its own destructor.
InstallerFile::~InstallerFile()
{
    InstallerFile::Close();
}

Result InstallerFile::OpenConverted(const std::string& path)
{
    if (IsOpen()) {
        return Result(Result::ERROR,
                      FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::Open)",
                                      path.c_str(), m_path.c_str()));
    }
    // Read-write is tried first and read-only is the fallback for a file that may not be written.
    // Nothing records which mode won, so Overwrite or Resize can still fail on an object that
    // opened successfully.
    Tarvolin::IOUnit* unit = Tarvolin::IOFileUnit::CreateStandalone(path.c_str(), k_openReadWriteMode);
    if (unit == nullptr)
        unit = Tarvolin::IOFileUnit::CreateStandalone(path.c_str(), k_openReadOnlyMode);
    // An empty path counts as a failure even if a unit came back: the path doubles as the open
    // flag, so the object would look closed while it held a reference. That unit is released here.
    if (unit == nullptr || path.empty()) {
        if (unit != nullptr)
            Tarvolin::IOUnit::Release(unit);
        return Result(Result::ERROR,
                      FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (InstallerFile::Open)",
                                      path.c_str()));
    }
    m_unit = unit;
    m_path = path;
    return Result();
}

Result InstallerFile::Open(const char* path)
{
    return OpenConverted(BackslashesToSlashes(path ? path : ""));
}

Result InstallerFile::OpenRF(const char* path)
{
    const char* callerPath = path ? path : "";
    // Tested here as well as in OpenConverted, so that the message names OpenRF and the caller's
    // own path, not the fork path built below.
    if (IsOpen()) {
        return Result(Result::ERROR,
                      FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::OpenRF)",
                                      callerPath, m_path.c_str()));
    }
    const std::string forkPath = FormatText("%s/..namedfork/rsrc", callerPath);
    return OpenConverted(BackslashesToSlashes(forkPath));
}

Result InstallerFile::Create(const char* path)
{
    // Unlike Open, an open object is no error here. Close is called virtually, so a derived class
    // can finish its own work first; after a failing close the object is closed all the same.
    if (IsOpen()) {
        Result closed = Close();
        if (closed.IsFailure())
            return closed;
    }
    const std::string converted = BackslashesToSlashes(path ? path : "");
    Tarvolin::IOUnit* unit =
        converted.empty() ? nullptr : Tarvolin::IOFileUnit::CreateStandalone(converted.c_str(), k_createMode);
    if (unit == nullptr) {
        return Result(Result::ERROR,
                      FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::Create)",
                                      converted.c_str()));
    }
    m_unit = unit;
    m_path = converted;
    return Result();
}

Result InstallerFile::Close()
{
    Result result;
    if (IsOpen() && m_unit != nullptr) {
        if (!Tarvolin::IOUnit::Release(m_unit)) {
            result = Result(Result::ERROR,
                            FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (InstallerFile::Close)",
                                            LastCoreError(), m_path.c_str()));
        }
    }
    // Cleared whether or not the release worked, so a second Close does not release the unit
    // again. The message above needs the path, hence the clearing comes last.
    m_unit = nullptr;
    m_path.clear();
    return result;
}

Result InstallerFile::Resize(uint32_t size)
{
    if (!IsOpen())
        return Result(Result::ERROR, FormatLocalized("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::Resize)"));
    if (!m_unit->SetSize(static_cast<uint64_t>(size))) {
        return Result(Result::ERROR,
                      FormatLocalized("{Error%dCreating%sWith%dBytes} {ContactTechSupport} (InstallerFile::Resize)",
                                      LastCoreError(), m_path.c_str(), static_cast<int>(size)));
    }
    return Result();
}

Result InstallerFile::GetFileSize(uint32_t* size)
{
    if (!IsOpen()) {
        return Result(Result::ERROR,
                      FormatLocalized("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::GetFileSize)"));
    }
    uint64_t fullSize = 0;
    if (!m_unit->GetSize(&fullSize)) {
        return Result(Result::ERROR,
                      FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} (InstallerFile::GetFileSize)",
                                      LastCoreError(), m_path.c_str()));
    }
    // Any bit above the low 32 means the size does not fit: 4294967296 >> 32 is 1 and gives the
    // warning, while 4294967295 >> 32 is 0 and is returned as an ordinary size.
    if ((fullSize >> 32) != 0) {
        if (size)
            *size = 0xFFFFFFFFu;
        return Result(Result::WARNING,
                      FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} (InstallerFile::GetFileSize)",
                                      m_path.c_str()));
    }
    if (size)
        *size = static_cast<uint32_t>(fullSize);
    return Result();
}

Result InstallerFile::Read(uint32_t offset, uint32_t size, void* buffer)
{
    if (!IsOpen())
        return Result(Result::ERROR, FormatLocalized("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::Read)"));
    // An empty read succeeds before the buffer is looked at, so a null buffer is accepted with
    // size 0. Load depends on this for empty files.
    if (size == 0)
        return Result();
    if (buffer == nullptr ||
        !m_unit->Read(static_cast<uint8_t*>(buffer), static_cast<int64_t>(offset), size, nullptr)) {
        // The error code is taken first, because the volume lookup could replace the thread's last
        // code before the message is built.
        const int error = LastCoreError();
        const std::string volume = GetVolumeOfPath(m_path);
        return Result(Result::ERROR,
                      FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (InstallerFile::Read)",
                                      error, m_path.c_str(), volume.c_str()));
    }
    return Result();
}

Result InstallerFile::Overwrite(uint32_t offset, uint32_t size, const void* buffer)
{
    if (!IsOpen()) {
        return Result(Result::ERROR,
                      FormatLocalized("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::Overwrite)"));
    }
    if (size == 0)
        return Result();
    // A null buffer with a non-zero size ends in the same error as a failed write, without
    // reaching the unit.
    if (buffer == nullptr ||
        !m_unit->Write(static_cast<const uint8_t*>(buffer), static_cast<int64_t>(offset), size)) {
        // The message names the file; its volume is not part of the text.
        return Result(Result::ERROR,
                      FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (InstallerFile::Overwrite)",
                                      m_path.c_str()));
    }
    return Result();
}

// Shared by both Finder calls: the caller passes its own name for the message and the severity a
// vanished file should have. The errno value is negated for the message, so ENOENT (2) is printed
// as -2.
Result InstallerFile::CheckPathForFinderInfo(const char* method, uint32_t failureSeverity)
{
    // Stands in for the file-reference step: the file must still be there.
    struct stat info;
    if (::stat(m_path.c_str(), &info) != 0) {
        const int status = -errno;
        return Result(failureSeverity,
                      FormatLocalized("{Error%dReading%s} {ContactTechSupport} (%s/FSPathMakeRef)", status,
                                      m_path.c_str(), method));
    }
    return Result();
}

Result InstallerFile::SetTypeAndCreator(const void* typeAndCreator)
{
    if (!IsOpen()) {
        return Result(Result::ERROR,
                      FormatLocalized("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::SetTypeAndCreator)"));
    }
    (void)typeAndCreator;
    // A file that has gone is a WARNING here but an ERROR in SetFinderFlags.
    return CheckPathForFinderInfo("InstallerFile::SetTypeAndCreator", Result::WARNING);
}

Result InstallerFile::SetFinderFlags(uint16_t flags)
{
    if (!IsOpen()) {
        return Result(Result::ERROR,
                      FormatLocalized("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::SetFinderFlags)"));
    }
    (void)flags;
    return CheckPathForFinderInfo("InstallerFile::SetFinderFlags", Result::ERROR);
}

Result InstallerFile::Load(const char* path, Tarvolin::ByteBuffer* buffer)
{
    InstallerFile file;
    Result result = file.Open(path);
    if (result.IsFailure())
        return result;
    uint32_t size = 0;
    result.Merge(file.GetFileSize(&size));
    if (result.IsFailure())
        return result;
    // Severity and size are tested together because the size alone is ambiguous: a file of exactly
    // 4294967295 bytes gives the same number with SUCCESS and goes on to the read.
    if (result.GetSeverity() == Result::WARNING && size == 0xFFFFFFFFu) {
        // 4 GiB or more: never try to allocate it.
        return Result(Result::ERROR,
                      FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} (InstallerFile::Load)",
                                      file.GetName()));
    }
    // Without a buffer the call ends here, having shown that the file opens and its size can be
    // read.
    if (buffer == nullptr)
        return result;
    buffer->Resize(size);
    result.Merge(file.Read(0, size, buffer->data));
    if (result.IsFailure())
        buffer->Resize(0);
    return result;
}
