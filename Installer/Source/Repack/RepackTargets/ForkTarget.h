// ForkTarget: the repack target of a "repack_into" element of type "fork".
// Every output goes into one fork of the file at the target path joined
// with the output's name: the data fork when the file name of the output's
// source begins with "DF.", the resource fork when it begins with "RF."
// (either in any letter case), so two members of an archive can fill both
// forks of one file. The file must exist: it is the working file the
// conflict manager made for the output's path in this pass; the target never
// creates files. On this platform the resource fork is the file's
// InstallerFile::k_resourceForkAttribute (InstallerFile::OpenRF).
//
// A data-fork payload may end in a 32-byte trailer (little-endian words):
// the magic ":VER" (0x5245563A), a word not read, the flags, the Finder
// type, the Finder creator, 12 bytes not read. Flag 1 leaves the trailer out
// of the data written; flag 2 sets the type and creator (a WARNING when
// refused, and the payload is still written); flag 8 sets the Finder flags
// to the flags word's high 16 bits (an ERROR when refused, and nothing is
// written). The metadata goes onto the working file with its payload and
// travels with it when the conflict manager renames it into place.
//
// An output may arrive in several Writes, which go to the fork at once:
// the last 32 bytes of a data-fork payload are held back until Close,
// where they are looked at as a trailer, so memory does not grow with the
// payload (a large member is copied in pieces). On a failure to set the
// Finder flags the fork is emptied: nothing of the payload stays. Close
// adds the size given to Open, rounded up to 4096, to
// InstallerState::m_bytesWritten; Abort empties the fork and closes it.
// ConflictCheck registers the output path as FileTarget does; the other
// passes do nothing; both factors are 1.0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/Engine/RepackTarget.h"

class ForkTarget : public RepackTarget {
public:
    enum Fork : uint32_t { k_dataFork = 0, k_resourceFork = 1 };

    // The trailer at the end of a data-fork payload.
    static constexpr uint32_t k_trailerSize = 32;
    static constexpr uint32_t k_trailerMagic = 0x5245563A; // ":VER" read little-endian
    static constexpr uint32_t k_trailerDropFlag = 1;
    static constexpr uint32_t k_trailerTypeAndCreatorFlag = 2;
    static constexpr uint32_t k_trailerFinderFlagsFlag = 8;

    // What a data-fork payload's trailer asks for.
    struct Trailer {
        bool present = false;   // the payload ends in a trailer
        uint32_t length = 0;    // bytes of the payload to write
        uint32_t flags = 0;
        uint32_t type = 0;
        uint32_t creator = 0;
    };
    // Reads the trailer of a data-fork payload of size bytes (none in fewer
    // than 32 bytes or without the magic; the whole payload is then written).
    static Trailer ReadTrailer(const uint8_t* data, uint32_t size);

    ForkTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall)
        : RepackTarget(conflict, uninstall)
    {
    }
    static ForkTarget* Create(const ConflictResolution& conflict, const UninstallInfo* uninstall)
    {
        return new ForkTarget(conflict, uninstall);
    }

    bool SupportsIncrementalWrite() override { return true; }
    Result ConflictCheck(const std::string& name) override { return RegisterPath(GetOutputPath(name)); }
    Result ConflictCheckContainer() override { return Result(); }
    Result Preflight(const std::string&) override { return Result(); }
    Result Open(const std::string& name, const std::string& source, uint32_t size,
                const std::string& options) override;
    Result Write(const void* data, uint32_t size) override;
    Result Close() override;
    Result Abort() override;
    Result Postflight(const std::string&) override { return Result(); }
    Result ReleaseTarget() override;
    void DiscardOutput(const std::string& name) override { DiscardRegisteredOutput(name); }
    float GetDurationFactor() override { return 1.0f; }
    float GetDiskSpaceFactor() override { return 1.0f; }

    uint32_t GetFork() const { return m_fork; }
    const InstallerFile& GetFile() const { return m_file; }

private:
    // Writes bytes at the fork's end.
    Result Append(const uint8_t* data, uint32_t size);

    InstallerFile m_file;
    uint32_t m_fork = k_dataFork;
    uint32_t m_size = 0;
    // Bytes written to the fork so far, and the last bytes of a data-fork
    // payload held back (at most k_trailerSize).
    uint32_t m_written = 0;
    std::vector<uint8_t> m_tail;
};
