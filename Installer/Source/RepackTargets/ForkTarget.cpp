/*
 * Installs one fork of a file, data or resource, at a staged working path. Open picks the fork
 * from the prefix of the source's file name; Write then puts the content at offset 0, after
 * applying any type, creator and Finder flags that a trailer on data fork content carries. Close
 * adds to the installer's count of bytes written, while Abort empties the fork and counts nothing.
 * ReleaseTarget destroys the object, so it has to come last.
 */
#include "Installer/Source/RepackTargets/ForkTarget.h"

#include "Installer/Source/InstallerState.h"
#include "Installer/Source/InstallerStringUtils.h"
#include "Installer/Source/TypeAndCreator.h"
#include "System/String.h"

namespace {

uint32_t ReadLittleEndian(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
}

} // namespace

Result ForkTarget::Open(const std::string& name, const std::string& source, uint32_t size,
                        const std::string& /*options*/)
{
    // Kept for Close, which counts this size even if Write drops a trailer.
    m_size = size;
    const char* sourceName = Tarvolin::String::FindFileName(source.c_str());
    const bool data = Tarvolin::String::EqualNoCaseN(sourceName, "DF.", 3);
    const bool resource = !data && Tarvolin::String::EqualNoCaseN(sourceName, "RF.", 3);
    if (!data && !resource) {
        return Result(Result::ERROR,
                      FormatLocalized("Couldn't identify destination fork of \"%s\"; the destination filename "
                                      "wasn't prefixed with either \"DF.\" or \"RF.\" {ContactTechSupport} "
                                      "(ForkTarget::Open)",
                                      BackslashesToSlashes(source).c_str()));
    }
    std::string working;
    Result staged = GetStagedWorkingPath(GetOutputPath(name), "ForkTarget::Open", &working);
    if (staged.IsFailure())
        return staged;
    if (data) {
        m_fork = k_dataFork;
        return m_file.Open(working.c_str());
    }
    m_fork = k_resourceFork;
    return m_file.OpenRF(working.c_str());
}

ForkTarget::Trailer ForkTarget::ReadTrailer(const uint8_t* data, uint32_t size)
{
    Trailer trailer;
    trailer.length = size;
    if (data == nullptr || size < k_trailerSize)
        return trailer;
    const uint8_t* at = data + size - k_trailerSize;
    if (ReadLittleEndian(at) != k_trailerMagic)
        return trailer;
    trailer.present = true;
    trailer.flags = ReadLittleEndian(at + 8);
    trailer.type = ReadLittleEndian(at + 12);
    trailer.creator = ReadLittleEndian(at + 16);
    // Without this flag the trailer is still obeyed but stays in the file as part of its content.
    if ((trailer.flags & k_trailerDropFlag) != 0)
        trailer.length = size - k_trailerSize;
    return trailer;
}

Result ForkTarget::Write(const void* data, uint32_t size)
{
    Result result;
    uint32_t length = size;
    if (m_fork == k_dataFork) {
        const Trailer trailer = ReadTrailer(static_cast<const uint8_t*>(data), size);
        if (trailer.present) {
            length = trailer.length;
            if ((trailer.flags & k_trailerTypeAndCreatorFlag) != 0) {
                const TypeAndCreator codes(trailer.type, trailer.creator);
                // Set before the content, so a failure here returns with no data written.
                result.Merge(m_file.SetTypeAndCreator(&codes));
                if (result.IsFailure())
                    return result;
            }
            if ((trailer.flags & k_trailerFinderFlagsFlag) != 0) {
                // The upper 16 bits of the trailer's flags are the Finder flags.
                result.Merge(m_file.SetFinderFlags(static_cast<uint16_t>(trailer.flags >> 16)));
                if (result.IsFailure())
                    return result;
            }
        }
    }
    result.Merge(m_file.Overwrite(0, length, data));
    return result;
}

// Counts whole blocks of 4096: 1 becomes 4096 and 4097 becomes 8192. Widening to 64 bits first
// keeps sizes near 4 GiB from wrapping.
Result ForkTarget::Close()
{
    ::InstallerState.m_bytesWritten += (static_cast<uint64_t>(m_size) + 4095) & ~uint64_t(4095);
    return m_file.Close();
}

Result ForkTarget::Abort()
{
    Result result = m_file.Resize(0);
    result.Merge(m_file.Close());
    return result;
}

Result ForkTarget::ReleaseTarget()
{
    // Requires an object made with new, which must not be touched afterwards.
    delete this;
    return Result();
}
