// KVRTarget: the repack target of a "repack_into" element of type "kvr".
// Every output becomes a member of one archive, the container: the target
// path joined with the element's "container" attribute. The container file
// is the working file the conflict manager made for that path in this pass
// (ConflictCheckContainer registers it; the members are not registered one
// by one): opened as an archive on first use, or created as a new archive
// when it is empty, and flushed, closed and measured when the target is
// released.
//
// The container is written through an align unit (1 MiB blocks, four cached)
// over a verify unit (an Adler-32 of every 1 MiB block written) over a file
// unit without the system cache; every flush reads the blocks written since
// the last one back and compares them, so a flush comes every 64 MiB
// written and at release. A failed comparison is ERROR
// "{ErrorVerifying%sonDisk%s} {ContactTechSupport}". With the
// "nondestructive" option the container is a plain file unit, and members
// are stored uncompressed with CRC-32 checksums only.
//
// Members are created with the replace flag; compressed (zlib, level 2;
// CRC-32 and MD5 checksums) unless their extension is "kvr", "avi", "zip",
// "mp3", "smk" or "bik" (any case) or the container option
// "disable_compression" is a number other than 0 (stored, CRC-32 only).
//
// The calls a repack and its converters make, per output:
//   Open(name, source, size, options)  opens the container if needed; a
//                  "delete_marker" option makes a deletion marker for the
//                  name at once; the member itself is made by the first
//                  Write, with the declared size (0xFFFFFFFF: the size of
//                  that first Write)
//   Write(data, size)                  appends; more data than declared is
//                  an ERROR and nothing of it is written
//   Close()                            finishes the member; one declared
//                  shorter than written is removed by the archive library
//                  and the ERROR says so. An output with no Write becomes an
//                  empty member, so an older member of its name never
//                  survives it, unless its Open made a deletion marker,
//                  which is then the output
//   Abort()                            drops the member this output made
//                  (an older member or marker of the name is never removed)
//   DoKVRCopy(file, name)              copies an opened member in its
//                  stored form
// A member name comes from the script: ConflictCheck, Open and DoKVRCopy
// refuse, with an ERROR naming it, one that could not be found again or
// that a later reader could unpack outside its folder (CheckMemberName).
//   GetKVRArchive(&archive)            hands out the container archive
// After every Close and every copy, once 64 MiB or more were written since
// the last flush, the archive is flushed and the growth of the container
// file is added to InstallerState::m_bytesWritten; the release adds the
// rest (not after a cancel).
//
// Container options ("options" of "repack_into"): "type_and_creator" (8
// characters: set on the container file at release, when both codes are
// not 0 and the install was not cancelled), "compression_ratio" (the disk
// space factor, 0.5 by default), "disable_compression".
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Engine/RepackTarget.h"
#include "Installer/Source/ScriptLanguage/TypeAndCreator.h"
#include "Packages/Kivra/KFile.h"

namespace Tarvolin {
class IOUnit;
}

class KVRTarget : public RepackTarget {
public:
    static constexpr int32_t k_archivePriority = 2000;
    static constexpr uint32_t k_openFlags = 16;       // writable
    static constexpr uint32_t k_createFlags = 1;      // replace a member of the name
    static constexpr uint32_t k_compressedFlag = 0x200;
    static constexpr uint32_t k_copyFlags = 0x200;
    static constexpr uint32_t k_flushInterval = 0x3FFFFFF; // flush when more was written
    static constexpr uint32_t k_blockSize = 0x100000;
    static constexpr uint32_t k_cacheSlots = 4;
    static constexpr uint32_t k_bufferAlignment = 0x10000;
    static constexpr uint32_t k_cachedMode = 0x207;   // read, write, no lock, at end; made when missing
    static constexpr uint32_t k_uncachedMode = 0x247; // the same without the system cache
    static constexpr uint32_t k_undeclaredSize = 0xFFFFFFFF;

    KVRTarget(const std::string& container, const ConflictResolution& conflict, const UninstallInfo* uninstall,
              const std::string& options);
    static KVRTarget* Create(const std::string& container, const ConflictResolution& conflict,
                             const UninstallInfo* uninstall, const std::string& options)
    {
        return new KVRTarget(container, conflict, uninstall, options);
    }
    // Drops a member still being written and closes the archive (a target
    // that never reached ReleaseTarget).
    ~KVRTarget() override;

    bool SupportsIncrementalWrite() override { return true; }
    // Members are not registered one by one; their names are checked.
    Result ConflictCheck(const std::string& name) override
    {
        return CheckMemberName(name, "KVRTarget::ConflictCheck");
    }
    Result ConflictCheckContainer() override { return RegisterPath(m_container); }
    Result Preflight(const std::string&) override { return Result(); }
    Result Open(const std::string& name, const std::string& source, uint32_t size,
                const std::string& options) override;
    Result Write(const void* data, uint32_t size) override;
    Result Close() override;
    Result Abort() override;
    Result Postflight(const std::string&) override { return Result(); }
    Result ReleaseTarget() override;
    float GetDurationFactor() override { return 6.0f; }
    float GetDiskSpaceFactor() override { return m_compressionRatio; }
    Result DoKVRCopy(KVRFile& file, const std::string& name) override;
    Result GetKVRArchive(ArchiveHandle* archive) override;

    // The create flags of a member name: 1, with 0x200 unless the extension
    // is one of the six stored ones.
    static uint32_t GetMemberCreateFlags(const std::string& name);
    // SUCCESS for a name that may become a member of the container (or an
    // empty one, which Write refuses), else ERROR naming it: too long for a member name, or one that a reader
    // could unpack outside its folder (a root or drive, a ".." part) or
    // that holds control bytes (Tarvolin::Kivra::IsSafeMemberName).
    Result CheckMemberName(const std::string& name, const char* method) const;

    const std::string& GetContainer() const { return m_container; }
    const TypeAndCreator& GetTypeAndCreator() const { return m_typeAndCreator; }
    bool IsCompressionDisabled() const { return m_disableCompression; }
    ArchiveHandle GetHandle() const { return m_handle; }
    uint32_t GetCreateFlags() const { return m_createFlags; }
    uint64_t GetWritten() const { return m_written; }

private:
    Result FlushIfNeeded();
    Result ReportConsumedDiskSpace(Tarvolin::IOUnit* unit);
    // "<container> : <member>" in slash notation.
    std::string GetMemberLabel(const std::string& name) const;
    // Releases the member's unit; false when the release reported failure.
    bool ReleaseMemberUnit();

    ArchiveHandle m_handle = 0;
    std::string m_container;
    uint64_t m_containerSize = 0;
    Tarvolin::IOUnit* m_unit = nullptr;
    std::string m_name;
    uint32_t m_createFlags = 0;
    uint32_t m_remaining = 0;
    // Bytes written into the archive (members and copies), and their count
    // at the last flush. 64 bits: a container may well pass 4 GiB.
    uint64_t m_written = 0;
    uint64_t m_flushedAt = 0;
    float m_compressionRatio = 0.5f;
    TypeAndCreator m_typeAndCreator;
    bool m_disableCompression = false;
    // The current output made its member, or a deletion marker at Open.
    bool m_memberCreated = false;
    bool m_markerMade = false;
};
