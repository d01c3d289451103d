// FileTarget: the repack target of a "repack_into" element of type "file".
// Every output becomes a plain file at the target path joined with the
// output's name, written under the working name the conflict manager gave
// it for the current pass (the working file exists already: the conflict
// manager makes its working files before the install thread starts).
//
//   ConflictCheck  registers the output path (AddFileOrWarn, not optional)
//   Preflight      while a file that was there before the install lies in
//                  the bundle of a running application, blinks
//                  "{WaitingForFileClose}" on the progress sheet once a
//                  second; a cancel ends the wait with CANCEL
//                  "{FilesMustBeClosed}", and so does the end of 10 minutes
//                  in an unattended run (hidden processing, or the "errors"
//                  option), which has nobody to close the program
//   Open           opens the working file; each "type_and_creator" option
//                  with an 8-character value sets the Finder type and
//                  creator (a WARNING when refused, a MESSAGE where the file
//                  system keeps no such attributes)
//   Write          writes at the end of what this output wrote so far; the
//                  count advances also when the write fails; an output that
//                  would reach 4 GiB is an ERROR and nothing more is written
//   CopyFromFile   the same by the kernel (copy_file_range) from a plain
//                  file; whatever the kernel does not copy is left to Write
//   Write, CopyFromFile and Close hand what was written to the write-behind
//                  worker (WriteBehind.h), which starts its disk write early
//   Close          adds the bytes written, rounded up to 4096, to
//                  InstallerState::m_bytesWritten, then closes the file
//   Abort          empties the file and closes it (the empty working file
//                  stays for the conflict manager)
//   Postflight     after an output named "Info.plist" (any case), touches the
//                  application bundle two folders above it, when that folder
//                  lies below the target path (a link is touched itself,
//                  never followed)
//   factors        1.0 and 1.0
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/Engine/RepackTarget.h"
#include "Installer/Source/Engine/WriteBehind.h"

class FileTarget : public RepackTarget {
public:
    // The wait of an unattended run ends after this many milliseconds.
    static constexpr uint32_t k_unattendedWaitLimit = 10 * 60 * 1000;
    // Each half of the blink.
    static constexpr uint32_t k_blinkPause = 500;

    // The clock and the pause of the preflight wait (the core's millisecond
    // clock and sleep unless replaced).
    struct WaitClock {
        uint32_t (*milliseconds)();
        bool (*sleep)(uint32_t milliseconds);
    };
    // Replaces the wait's clock; answers the one replaced.
    static WaitClock SetWaitClock(const WaitClock& clock);

    FileTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall)
        : RepackTarget(conflict, uninstall)
    {
    }
    // An output still handed to the writers is dropped.
    ~FileTarget() override;
    static FileTarget* Create(const ConflictResolution& conflict, const UninstallInfo* uninstall)
    {
        return new FileTarget(conflict, uninstall);
    }

    bool SupportsIncrementalWrite() override { return true; }
    Result ConflictCheck(const std::string& name) override;
    Result ConflictCheckContainer() override { return Result(); }
    Result Preflight(const std::string& name) override;
    Result Open(const std::string& name, const std::string& source, uint32_t size,
                const std::string& options) override;
    Result Write(const void* data, uint32_t size) override;
    uint32_t CopyFromFile(int descriptor, uint64_t offset, uint32_t size) override;
    std::shared_ptr<OutputWriters::Output> DeferOutput(bool stopsRun) override;
    bool DefersOutputs() const override { return true; }
    Result Close() override;
    Result Abort() override;
    Result Postflight(const std::string& name) override;
    Result ReleaseTarget() override;
    void DiscardOutput(const std::string& name) override { DiscardRegisteredOutput(name); }
    float GetDurationFactor() override { return 1.0f; }
    float GetDiskSpaceFactor() override { return 1.0f; }

    // Bytes written to the current output.
    uint32_t GetWritten() const { return m_written; }
    const InstallerFile& GetFile() const { return *m_file; }

    // The folder Postflight touches for an output path ("" when none: the
    // folder two levels above would not lie below the target path).
    static std::string GetBundleToTouch(const std::string& outputPath, const std::string& targetPath);

private:
    // The descriptor of the open output (-1 when the POSIX layer does not
    // serve it itself).
    int GetDescriptor() const;

    // The current output's file and write-behind state (fresh ones once an
    // output went to the writers).
    std::unique_ptr<InstallerFile> m_file = std::make_unique<InstallerFile>();
    std::unique_ptr<WriteBehind::Output> m_behind = std::make_unique<WriteBehind::Output>();
    // The working path of the current output.
    std::string m_working;
    // The current output, once handed to the writers.
    std::shared_ptr<OutputWriters::Output> m_deferred;
    uint32_t m_written = 0;
    // The output reached 4 GiB: nothing more is written to it.
    bool m_tooLarge = false;
};
