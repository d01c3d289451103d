/*
 * Runs the life of one open file: Open, OpenRF or Create fills m_unit and m_path, the size, read
 * and write calls go through that unit, and Close releases it and clears both. A resource fork
 * takes the same route with a unit that keeps its bytes in memory: they come from an extended
 * attribute at the open, change through ordinary Overwrite and Resize calls, and are written back
 * during Close. The Finder calls go round the unit and set attributes by path. Failures become
 * Results with localized text built from errno or the thread's last core error, so both are picked
 * up close to the call that failed.
 */
#include "Installer/Source/ScriptLanguage/InstallerFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/TypeAndCreator.h"
#include "Packages/IOUnit/IOFileUnit.h"
#include "Packages/IOUnit/IOUnit.h"
#include "System/Buffers.h"
#include "System/ErrorState.h"
#include "System/File/Beneath.h"
#include "System/File/File.h"

namespace {

// The calling thread's last core error code, as the messages print it.
int LastCoreError() { return static_cast<int>(Tarvolin::ErrorState::GetCode()); }

// Refusals that mean the file system keeps no attribute of that size.
bool MeansTooLarge(int error)
{
    return error == E2BIG || error == ENOSPC || error == ERANGE;
}

// Refusals that mean the file system keeps no such attribute (none at all,
// or none of that size): the attribute is then simply not kept.
bool MeansNotKept(int error)
{
    return error == ENOTSUP || error == EOPNOTSUPP || MeansTooLarge(error);
}

// Sets one user attribute of the file at path; 0 or the errno. Through the
// file layer, which follows no link beneath an install folder.
int SetAttribute(const std::string& path, const char* name, const void* value, size_t size)
{
    // The errno is handed back as a value, so callers can make further calls before they judge the
    // failure.
    return Tarvolin::File::SetExtendedAttribute(path.c_str(), name, value, size) ? 0 : errno;
}

// A resource fork held in memory: the content of the file's fork attribute
// at the open, changed by the writes, stored back by InstallerFile::Close.
// It has no inner unit and no file handle.
class ResourceForkUnit final : public Tarvolin::IOUnitWithIdentifier<Tarvolin::IOUnitCode("rsrc")> {
public:
    ResourceForkUnit(uint8_t ownsMemory, std::vector<uint8_t> content)
        : IOUnitWithIdentifier(ownsMemory, nullptr), m_content(std::move(content)), m_size(m_content.size())
    {
    }

    // A null bytesRead asks for all or nothing; otherwise a short read succeeds and reports its
    // count. With 10 bytes held, 4 bytes wanted at offset 8 leave 2 available: false without
    // bytesRead, else 2 bytes and true. InstallerFile::Read passes null and so gets the strict
    // form.
    bool Read(uint8_t* buffer, int64_t offset, uint32_t size, uint32_t* bytesRead) override
    {
        if (offset < 0 || m_tooLarge)
            return false;
        const uint64_t start = static_cast<uint64_t>(offset);
        // An offset at or past the end gives 0 here rather than an unsigned wrap-around to a huge
        // count.
        const uint64_t available = start < m_content.size() ? m_content.size() - start : 0;
        if (bytesRead == nullptr && available < size)
            return false;
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(available, size));
        // With nothing to copy, start may lie beyond the content and data() may be null, so
        // neither the pointer sum nor the copy is made.
        if (count > 0)
            std::memcpy(buffer, m_content.data() + start, count);
        if (bytesRead != nullptr)
            *bytesRead = count;
        return true;
    }
    // Bytes past the present end extend the fork. A write that would take it over the attribute
    // limit still succeeds, but drops the content; the loss comes out when Store answers E2BIG at
    // the close.
    bool Write(const uint8_t* buffer, int64_t offset, uint32_t size) override
    {
        if (offset < 0)
            return false;
        m_changed = true;
        const uint64_t end = static_cast<uint64_t>(offset) + size;
        m_size = std::max(m_size, end);
        // The limit itself is allowed: one byte written at offset 65535 ends at 65536 and is held,
        // two bytes there end at 65537 and are not.
        if (m_size > InstallerFile::k_maximumAttributeSize) {
            // No Linux file system keeps a fork this large: it is not held.
            m_tooLarge = true;
            // Swapping with an empty vector gives the memory back, which clear() need not do.
            std::vector<uint8_t>().swap(m_content);
            return true;
        }
        // Grows only, so a write inside the fork never cuts its tail. A gap is zero-filled: with 4
        // bytes held, 2 bytes written at offset 10 resize to 12 and leave bytes 4 to 9 zero.
        if (m_content.size() < end)
            m_content.resize(static_cast<size_t>(end));
        if (size > 0)
            std::memcpy(m_content.data() + offset, buffer, size);
        return true;
    }
    // Nothing is persisted here: the bytes stay in memory until Store runs, so a flush is no
    // guarantee that the attribute is up to date.
    bool Flush() override { return true; }
    // Answers the length as written or set, which can be above what is held once the content has
    // been dropped as too large.
    bool GetSize(uint64_t* size) override
    {
        *size = m_size;
        return true;
    }
    bool SetSize(uint64_t size) override
    {
        m_changed = true;
        m_size = size;
        if (size > InstallerFile::k_maximumAttributeSize) {
            m_tooLarge = true;
            std::vector<uint8_t>().swap(m_content);
        } else if (!m_tooLarge) {
            // A longer length appends zero bytes and a shorter one cuts the tail, as a file's
            // length change would.
            m_content.resize(static_cast<size_t>(size));
        } else if (size == 0) {
            m_tooLarge = false;
        }
        return true;
    }
    Tarvolin::File::FileHandle GetFileHandle() override { return nullptr; }

    // Stores the content in the file's fork attribute when it changed
    // (removes the attribute for an empty fork): 0 or the errno.
    int Store(const std::string& file)
    {
        // An untouched fork is not rewritten, so opening one just to read it works on a file whose
        // attributes cannot be written.
        if (!m_changed)
            return 0;
        if (m_tooLarge)
            return E2BIG;
        m_changed = false;
        if (m_content.empty()) {
            // ENODATA means there was no attribute to remove, which is the wanted end state, as
            // when a fork that was empty at the open is resized to 0.
            if (Tarvolin::File::RemoveExtendedAttribute(file.c_str(), InstallerFile::k_resourceForkAttribute) ||
                errno == ENODATA)
                return 0;
            return errno;
        }
        return SetAttribute(file, InstallerFile::k_resourceForkAttribute, m_content.data(), m_content.size());
    }

private:
    // Must stay declared before m_size: members are initialised in declaration order, and the
    // constructor takes m_size from this vector after the parameter has been moved into it.
    std::vector<uint8_t> m_content;
    uint64_t m_size = 0;
    // Set by each accepted Write or SetSize without comparing bytes, so writing the same content
    // again still causes a store.
    bool m_changed = false;
    // While set, Read fails and a changed fork is refused by Store, because the bytes are no
    // longer complete.
    bool m_tooLarge = false;
};

// The fork attribute of the file: true with its bytes (none when the file
// has no such attribute or its file system keeps none); false with the
// errno for any other failure.
bool LoadResourceFork(const std::string& file, std::vector<uint8_t>* content, int* error)
{
    // Asks for the size with a null buffer, then fetches the value. Another process can change the
    // attribute between the two calls, so growth is retried, four attempts in all, after which
    // ERANGE is reported.
    content->clear();
    for (int attempt = 0; attempt < 4; ++attempt) {
        const long size = Tarvolin::File::GetExtendedAttribute(file.c_str(), InstallerFile::k_resourceForkAttribute,
                                                               nullptr, 0);
        if (size < 0) {
            // No attribute, or no support for attributes, counts as an empty fork, so the open
            // succeeds; lack of support then shows up when a changed fork is stored.
            if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP)
                return true;
            *error = errno;
            return false;
        }
        // A size the file system reports is checked before it is allocated.
        if (static_cast<size_t>(size) > InstallerFile::k_maximumAttributeSize) {
            *error = E2BIG;
            return false;
        }
        content->resize(static_cast<size_t>(size));
        const long read = Tarvolin::File::GetExtendedAttribute(file.c_str(), InstallerFile::k_resourceForkAttribute,
                                                               content->data(), content->size());
        if (read >= 0) {
            // The value may have shrunk since the size query; without this the tail would keep the
            // zero bytes of the first resize.
            content->resize(static_cast<size_t>(read));
            return true;
        }
        if (errno != ERANGE) { // ERANGE: it grew meanwhile; ask again
            *error = errno;
            content->clear();
            return false;
        }
    }
    *error = ERANGE;
    content->clear();
    return false;
}

} // namespace

// Reads the thread's last core error, so call it before anything else that could set that code.
// The text starts with a space because callers append it directly to a finished message.
std::string InstallerFile::RefusedLinkNote()
{
    if (Tarvolin::ErrorState::GetCode() != Tarvolin::File::Beneath::kCodeLinkRefused)
        return std::string();
    return FormatText(" \"%s\" is a symbolic link: nothing is installed through it.",
                      Tarvolin::File::Beneath::LastRefusedLink());
}

InstallerFile::~InstallerFile()
{
    // The qualified call states what happens anyway: during this destructor an override of Close
    // in a derived class is no longer reached. A derived class with data of its own to flush must
    // do that in its own destructor.
    InstallerFile::Close();
}

// Takes a path already in slash notation. Success does not tell whether the unit came from the
// read-write or the read-only attempt.
Result InstallerFile::OpenConverted(const std::string& path)
{
    if (IsOpen()) {
        return Result(Result::ERROR,
                      FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::Open)",
                                      path.c_str(), m_path.c_str()));
    }
    Tarvolin::IOUnit* unit = Tarvolin::IOFileUnit::CreateStandalone(path.c_str(), k_openReadWriteMode);
    if (unit == nullptr)
        unit = Tarvolin::IOFileUnit::CreateStandalone(path.c_str(), k_openReadOnlyMode);
    // An empty path is refused even if a unit was made, since IsOpen goes by m_path: the object
    // would hold a unit and yet count as closed.
    if (unit == nullptr || path.empty()) {
        // Taken before the release and the formatting below, so that neither can disturb the error
        // code the note depends on.
        const std::string note = unit == nullptr ? RefusedLinkNote() : std::string();
        if (unit != nullptr)
            Tarvolin::IOUnit::Release(unit);
        return Result(Result::ERROR,
                      FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (InstallerFile::Open)",
                                      path.c_str()) + note);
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
    if (IsOpen()) {
        return Result(Result::ERROR,
                      FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (InstallerFile::OpenRF)",
                                      callerPath, m_path.c_str()));
    }
    // This path is never opened; it serves as the name in GetName and messages. The disk is
    // reached through file.
    const std::string forkPath = BackslashesToSlashes(FormatText("%s/..namedfork/rsrc", callerPath));
    const std::string file = BackslashesToSlashes(callerPath);
    // Built once because both refusals below answer with the same text.
    const Result refused(Result::ERROR,
                         FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (InstallerFile::Open)",
                                         forkPath.c_str()));
    struct stat info;
    if (file.empty() || ::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return refused;
    std::vector<uint8_t> content;
    int error = 0;
    if (!LoadResourceFork(file, &content, &error))
        return refused;
    auto* fork = Tarvolin::IOUnitContainer::Construct<ResourceForkUnit>(nullptr, std::move(content));
    m_unit = fork;
    m_path = forkPath;
    // A non-empty m_forkOwner is what marks the object as a fork: it makes Close store the bytes
    // and points the Finder calls at the data file instead of the fork's name.
    m_forkOwner = file;
    return Result();
}

Result InstallerFile::StoreResourceFork()
{
    // The cast holds only for a unit made by OpenRF, so call this only while m_forkOwner is
    // non-empty, as Close does.
    auto* fork = static_cast<ResourceForkUnit*>(m_unit);
    const int error = fork->Store(m_forkOwner);
    if (error == 0)
        return Result();
    // A file system that keeps no attributes at all keeps no fork of any
    // file: a note. A fork too large for an attribute loses what this one
    // file was given: a warning the person installing sees.
    if (MeansNotKept(error)) {
        // ENOSPC, for example, gives WARNING, while ENOTSUP gives MESSAGE.
        return Result(MeansTooLarge(error) ? Result::WARNING : Result::MESSAGE,
                      FormatLocalized("{ResourceForkOf%sNotKept} (InstallerFile::Close)", m_forkOwner.c_str()));
    }
    return Result(Result::ERROR,
                  FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (InstallerFile::Close)", m_path.c_str()));
}

Result InstallerFile::Create(const char* path)
{
    if (IsOpen()) {
        Result closed = Close();
        if (closed.IsFailure())
            return closed;
    }
    const std::string converted = BackslashesToSlashes(path ? path : "");
    // An empty path never reaches the file layer; it goes straight to the failure below.
    Tarvolin::IOUnit* unit =
        converted.empty() ? nullptr : Tarvolin::IOFileUnit::CreateStandalone(converted.c_str(), k_createMode);
    if (unit == nullptr) {
        return Result(Result::ERROR,
                      FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::Create)",
                                      converted.c_str()) + RefusedLinkNote());
    }
    m_unit = unit;
    m_path = converted;
    return Result();
}

// The order matters: the fork is stored while its unit still exists, since that unit holds the
// only copy of the changes, and the path is cleared last because the messages print it. A failing
// release replaces the result of the store.
Result InstallerFile::Close()
{
    Result result;
    if (IsOpen() && m_unit != nullptr) {
        if (!m_forkOwner.empty())
            result = StoreResourceFork();
        if (!Tarvolin::IOUnit::Release(m_unit)) {
            result = Result(Result::ERROR,
                            FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (InstallerFile::Close)",
                                            LastCoreError(), m_path.c_str()));
        }
    }
    m_unit = nullptr;
    m_path.clear();
    m_forkOwner.clear();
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
    // Any bit above the low 32 means the length does not fit: 5 GiB is 0x140000000, whose upper
    // half is 1. A file of exactly 0xFFFFFFFF bytes passes and yields that same number without a
    // warning, so callers must look at the severity too.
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
    // Succeeds without touching the unit, so a null buffer or an offset past the end is fine here.
    // Load relies on this for empty files.
    if (size == 0)
        return Result();
    if (buffer == nullptr ||
        !m_unit->Read(static_cast<uint8_t*>(buffer), static_cast<int64_t>(offset), size, nullptr)) {
        // Saved first, because finding the volume and formatting the text could change the
        // thread's code.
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
    if (buffer == nullptr ||
        !m_unit->Write(static_cast<const uint8_t*>(buffer), static_cast<int64_t>(offset), size)) {
        // The message names the file; its volume is not part of the text.
        return Result(Result::ERROR,
                      FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (InstallerFile::Overwrite)",
                                      m_path.c_str()));
    }
    return Result();
}

// The caller picks the severity of a missing file: SetTypeAndCreator asks for WARNING,
// SetFinderFlags for ERROR.
Result InstallerFile::CheckPathForFinderInfo(const char* method, uint32_t failureSeverity)
{
    // Stands in for the file-reference step: the file must still be there.
    struct stat info;
    if (::stat(GetFinderInfoPath().c_str(), &info) != 0) {
        // Copied before the message is built, as later calls may overwrite errno. It is shown
        // negated: ENOENT, 2 on Linux, prints as -2.
        const int status = -errno;
        return Result(failureSeverity,
                      FormatLocalized("{Error%dReading%s} {ContactTechSupport} (%s/FSPathMakeRef)", status,
                                      GetFinderInfoPath().c_str(), method));
    }
    return Result();
}

namespace {

// The answer to a refused Finder attribute: MESSAGE when the file system
// keeps no such attribute, else the write step's failure.
Result FinderAttributeRefused(int error, const std::string& path, const char* method, uint32_t failureSeverity)
{
    // Unlike a resource fork, a Finder attribute refused for its size is also just a MESSAGE.
    if (MeansNotKept(error))
        return Result(Result::MESSAGE, FormatLocalized("{FinderInfoOf%sNotKept} (%s)", path.c_str(), method));
    return Result(failureSeverity, FormatLocalized("{Error%dWriting%s} {ContactTechSupport} (%s)", -error,
                                                   path.c_str(), method));
}

} // namespace

Result InstallerFile::SetTypeAndCreator(const void* typeAndCreator)
{
    static const char* const k_method = "InstallerFile::SetTypeAndCreator";
    if (!IsOpen()) {
        return Result(Result::ERROR,
                      FormatLocalized("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::SetTypeAndCreator)"));
    }
    Result result = CheckPathForFinderInfo(k_method, Result::WARNING);
    if (!result.IsSuccess())
        return result;
    TypeAndCreator codes;
    // A null pointer leaves the default-constructed codes in place. The bytes are copied rather
    // than read through a cast, so the caller's pointer needs no particular alignment.
    if (typeAndCreator != nullptr)
        std::memcpy(&codes, typeAndCreator, sizeof codes);
    const std::string& file = GetFinderInfoPath();
    const std::string type = TypeAndCreator::UnpackCode(codes.type);
    const std::string creator = TypeAndCreator::UnpackCode(codes.creator);
    int error = SetAttribute(file, k_typeAttribute, type.data(), type.size());
    if (error == 0)
        error = SetAttribute(file, k_creatorAttribute, creator.data(), creator.size());
    if (error != 0) {
        // Never half of the pair.
        Tarvolin::File::RemoveExtendedAttribute(file.c_str(), k_typeAttribute);
        // error still holds the refusal itself; the errno of the removal above plays no part.
        return FinderAttributeRefused(error, file, k_method, Result::WARNING);
    }
    return result;
}

Result InstallerFile::SetFinderFlags(uint16_t flags)
{
    static const char* const k_method = "InstallerFile::SetFinderFlags";
    if (!IsOpen()) {
        return Result(Result::ERROR,
                      FormatLocalized("{CouldntOpenFile} {ContactTechSupport} (InstallerFile::SetFinderFlags)"));
    }
    Result result = CheckPathForFinderInfo(k_method, Result::ERROR);
    if (!result.IsSuccess())
        return result;
    // Split by shifts so the stored order does not depend on the host: 0x0401 becomes the bytes 04
    // 01.
    const uint8_t bytes[2] = {static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags)};
    const int error = SetAttribute(GetFinderInfoPath(), k_finderFlagsAttribute, bytes, sizeof bytes);
    if (error != 0)
        return FinderAttributeRefused(error, GetFinderInfoPath(), k_method, Result::ERROR);
    return result;
}

Result InstallerFile::Load(const char* path, Tarvolin::ByteBuffer* buffer)
{
    // A local object, so every return below closes the file through the destructor.
    InstallerFile file;
    Result result = file.Open(path);
    if (result.IsFailure())
        return result;
    uint32_t size = 0;
    result.Merge(file.GetFileSize(&size));
    if (result.IsFailure())
        return result;
    // Both tests are needed: the number alone could be a true length just under 4 GiB.
    if (result.GetSeverity() == Result::WARNING && size == 0xFFFFFFFFu) {
        // 4 GiB or more: never try to allocate it.
        return Result(Result::ERROR,
                      FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} (InstallerFile::Load)",
                                      file.GetName()));
    }
    // With no buffer the call only checks that the file opens and that its size can be had.
    if (buffer == nullptr)
        return result;
    // The resize comes first because Read writes through buffer->data, which must already have
    // room for size bytes.
    buffer->Resize(size);
    result.Merge(file.Read(0, size, buffer->data));
    if (result.IsFailure())
        buffer->Resize(0);
    return result;
}
