/*
 * Streams one output at a time into a single fork of a working file that is opened, not made,
 * here. Open picks the fork and resets the counters, Write passes bytes on through Append, and
 * Close or Abort ends the output. Resource-fork bytes go straight through, while data-fork bytes
 * pass through m_tail, so that Close can still decide whether the last ones are payload or
 * trailer. m_written is the offset of the next append.
 */
#include "Installer/Source/Repack/RepackTargets/ForkTarget.h"

#include <algorithm>

#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/TypeAndCreator.h"
#include "System/String.h"

namespace {

// Built byte by byte, so neither the host's byte order nor the pointer's alignment matters: 3A 56
// 45 52 gives 0x5245563A.
uint32_t ReadLittleEndian(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
}

} // namespace

Result ForkTarget::Open(const std::string& name, const std::string& source, uint32_t size,
                        const std::string& /*options*/)
{
    // The target is reused for further outputs, so nothing of the previous one may remain, above
    // all not its held-back tail.
    m_size = size;
    m_written = 0;
    m_tail.clear();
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
    // Close passes the data of a vector that may be empty, so a null pointer is accepted here.
    if (data == nullptr || size < k_trailerSize)
        return trailer;
    const uint8_t* at = data + size - k_trailerSize;
    if (ReadLittleEndian(at) != k_trailerMagic)
        return trailer;
    trailer.present = true;
    trailer.flags = ReadLittleEndian(at + 8);
    trailer.type = ReadLittleEndian(at + 12);
    trailer.creator = ReadLittleEndian(at + 16);
    if ((trailer.flags & k_trailerDropFlag) != 0)
        trailer.length = size - k_trailerSize;
    return trailer;
}

// The offset advances only on success, so m_written counts just the bytes the file accepted.
Result ForkTarget::Append(const uint8_t* data, uint32_t size)
{
    Result result = m_file.Overwrite(m_written, size, data);
    if (result.IsOK())
        m_written += size;
    return result;
}

Result ForkTarget::Write(const void* data, uint32_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (m_fork != k_dataFork)
        return Append(bytes, size);
    // All but the last 32 bytes of what came so far go to the fork: those
    // may be the trailer.
    const size_t held = m_tail.size();
    if (held + size <= k_trailerSize) {
        m_tail.insert(m_tail.end(), bytes, bytes + size);
        return Result();
    }
    // With 20 bytes held and 20 arriving, 8 pass, all from the tail; 12 old and 20 new bytes stay.
    // With 32 held and 100 arriving, 100 pass: the 32 held, then 68 new ones.
    const size_t passing = held + size - k_trailerSize;
    const size_t fromTail = std::min(passing, held);
    Result result = Append(m_tail.data(), uint32_t(fromTail));
    if (result.IsOK() && passing > fromTail)
        result.Merge(Append(bytes, uint32_t(passing - fromTail)));
    if (result.IsFailure())
        return result;
    m_tail.erase(m_tail.begin(), m_tail.begin() + long(fromTail));
    const size_t taken = passing - fromTail;
    m_tail.insert(m_tail.end(), bytes + taken, bytes + size);
    return result;
}

// The disk space counted is the size declared to Open, not m_written: 5000 becomes 8192. It is
// widened to 64 bits first, so that rounding up a size near 4 GiB cannot wrap.
Result ForkTarget::Close()
{
    Result result;
    if (m_fork == k_dataFork) {
        const Trailer trailer = ReadTrailer(m_tail.data(), uint32_t(m_tail.size()));
        if (trailer.present) {
            if ((trailer.flags & k_trailerTypeAndCreatorFlag) != 0) {
                const TypeAndCreator codes(trailer.type, trailer.creator);
                result.Merge(m_file.SetTypeAndCreator(&codes));
            }
            // Flags of 0x4000000A ask for both settings (2 and 8) and give Finder flags of 0x4000.
            if (!result.IsFailure() && (trailer.flags & k_trailerFinderFlagsFlag) != 0)
                result.Merge(m_file.SetFinderFlags(static_cast<uint16_t>(trailer.flags >> 16)));
            if (result.IsFailure()) {
                // As if nothing had been written.
                result.Merge(m_file.Resize(0));
                result.Merge(m_file.Close());
                return result;
            }
        }
        // With a trailer to drop, the tail is exactly those 32 bytes and the length is 0;
        // otherwise the whole tail is payload.
        result.Merge(Append(m_tail.data(), trailer.length));
        m_tail.clear();
    }
    ::InstallerState.m_bytesWritten += (static_cast<uint64_t>(m_size) + 4095) & ~uint64_t(4095);
    result.Merge(m_file.Close());
    return result;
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
