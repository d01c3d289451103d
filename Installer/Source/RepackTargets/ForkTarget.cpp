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

Result ForkTarget::Write(const void* data, uint32_t size)
{
    Result result;
    uint32_t length = size;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (m_fork == k_dataFork && size >= k_trailerSize && bytes != nullptr) {
        const uint8_t* trailer = bytes + size - k_trailerSize;
        if (ReadLittleEndian(trailer) == k_trailerMagic) {
            const uint32_t flags = ReadLittleEndian(trailer + 8);
            if ((flags & k_trailerDropFlag) != 0)
                length = size - k_trailerSize;
            if ((flags & k_trailerTypeAndCreatorFlag) != 0) {
                const TypeAndCreator codes(ReadLittleEndian(trailer + 12), ReadLittleEndian(trailer + 16));
                result.Merge(m_file.SetTypeAndCreator(&codes));
                if (result.IsFailure())
                    return result;
            }
            if ((flags & k_trailerFinderFlagsFlag) != 0) {
                result.Merge(m_file.SetFinderFlags(static_cast<uint16_t>(flags >> 16)));
                if (result.IsFailure())
                    return result;
            }
        }
    }
    result.Merge(m_file.Overwrite(0, length, data));
    return result;
}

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
    delete this;
    return Result();
}
