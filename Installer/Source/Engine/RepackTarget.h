// RepackTarget: the destination that the repack operation and its
// converters write their outputs into: a plain file per output
// (FileTarget), a data or resource fork of an existing file (ForkTarget), or
// a member of an archive (KVRTarget).
//
// The current target is made by the opening operation of a "repack_into"
// element (OpenRepackTarget) in every pass from the calculating pass to the
// postflighting pass and handed to InstallerState::SetRepackTarget, which
// keeps it until the closing operation, or the end of the pass, calls
// InstallerState::ReleaseRepackTarget. A repack reaches it through
// InstallerState::GetRepackTarget.
//
// What a repack and its converters call, pass by pass ("name" is the
// output's name as the repack gives it: its "to" attribute, relative to the
// current target path, which is joined to it unchanged):
//   calculating   GetDurationFactor, GetDiskSpaceFactor (multipliers of the
//                 repack's duration weight and disk bytes)
//   conflict      ConflictCheck(name): registers the output with the
//                 conflict manager (the opening operation has already
//                 called ConflictCheckContainer)
//   preflighting  Preflight(name)
//   executing     per output: Open(name, source, size, options), then zero
//                 or more Write(data, size) and CopyFromFile (exactly one
//                 Write when SupportsIncrementalWrite is false), then Close, or Abort to
//                 drop it; or DoKVRCopy(file, name) for a stored member copy,
//                 GetKVRArchive(&archive) for a delete marker (the archive
//                 target only; the others fail)
//   postflighting Postflight(name), after the commit
// and, after an output that its converter did not finish (a failure, a
// cancel, an aborted or never opened output), DiscardOutput(name), so that
// the commit keeps what lay at the output's path.
//
// Every output is written under the working name the conflict manager gave
// its path for the current pass (InstallerState::m_passIndex): an output
// whose path was not registered for that pass, or whose registration was
// refused, is never written, so nothing lands under a final name or outside
// the target folder (the conflict manager refuses "." and ".." components).
// Sizes and offsets are 32-bit: an output that would reach 4 GiB is an
// ERROR, never wrapped onto its own start.
//
// Results follow the engine's rules: merged, never thrown; MESSAGE is a
// note for the install log (a file system that keeps no Finder attributes,
// say) and never stops an output; WARNING and worse make a converter that
// built its output in memory Abort it.
//
// Targets run on the install thread (the conflict pass and the calculating
// pass on the main thread), one call at a time; they take no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/ScriptLanguage/Result.h"
#include "Installer/Source/Engine/UninstallType.h"
#include "Packages/Kivra/KFile.h"

class KVRFile;

namespace OutputWriters {
class Output;
}

// The option pairs of a "repack" or "repack_into" element's "options"
// attribute: fields separated by '/', read in pairs (key, value); reading
// stops at the first pair whose key or value is empty. Keys are compared
// exactly by the readers; unknown keys are ignored.
using RepackOptionPairs = std::vector<std::pair<std::string, std::string>>;
RepackOptionPairs ReadRepackOptions(const std::string& options);

class RepackTarget {
public:
    // Copies the conflict resolution; keeps the pointer to the uninstall
    // value of the opening operation, which outlives the target (it may be
    // null only for a target that registers nothing).
    RepackTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall)
        : m_conflict(conflict), m_uninstall(uninstall)
    {
    }
    // Strategy warn, no uninstall value (targets that register nothing).
    RepackTarget() : m_uninstall(nullptr) {}
    // Drops the target without finishing it (a target that was never
    // handed to the engine state); a held target ends through
    // ReleaseTarget.
    virtual ~RepackTarget() = default;
    RepackTarget(const RepackTarget&) = delete;
    RepackTarget& operator=(const RepackTarget&) = delete;

    // True when Write may be called several times for one output.
    virtual bool SupportsIncrementalWrite() = 0;
    // Registers the output (conflict pass).
    virtual Result ConflictCheck(const std::string& name) = 0;
    // Registers the target's own container, if it has one (conflict pass,
    // called by the opening operation).
    virtual Result ConflictCheckContainer() = 0;
    // Prepares one output (preflighting pass).
    virtual Result Preflight(const std::string& name) = 0;
    // Starts one output. source: the first input's path as the script
    // wrote it (empty when there is none); size: the output's byte count as
    // the converter knows it (0xFFFFFFFF: not known, archive target only);
    // options: the repack's "options" text.
    virtual Result Open(const std::string& name, const std::string& source, uint32_t size,
                        const std::string& options) = 0;
    // Appends size bytes to the output being written.
    virtual Result Write(const void* data, uint32_t size) = 0;
    // Appends up to size bytes that lie at offset in the plain file open as
    // descriptor, copied by the kernel so that they never pass through this
    // process; answers how many bytes were appended. A target that cannot
    // (every one but the file target, by default) answers 0, and so does one
    // that the kernel refuses; the caller then writes the rest with Write,
    // which also reports any failure.
    virtual uint32_t CopyFromFile(int descriptor, uint64_t offset, uint32_t size);
    // Hands the output just opened to the output writers (OutputWriters.h):
    // the caller then hands its bytes to the answered output instead of
    // calling Write, and Close (or Abort) finishes it as before, Close
    // queueing the output's close behind its last write and answering at
    // once. The output's result is then the one OutputWriters::Output::Wait
    // answers. stopsRun: a failed write ends the install (not in a nonfatal
    // block). Null (the default) when the target writes only on the calling
    // thread; the caller then writes as before.
    virtual std::shared_ptr<OutputWriters::Output> DeferOutput(bool stopsRun);
    // Whether DeferOutput may hand outputs to the writers.
    virtual bool DefersOutputs() const { return false; }
    // Finishes the output.
    virtual Result Close() = 0;
    // Drops the output being written.
    virtual Result Abort() = 0;
    // Work after the install for one output (postflighting pass).
    virtual Result Postflight(const std::string& name) = 0;
    // Finishes the whole target and destroys it (delete this): the object
    // is gone when the call returns, whatever the result says, and the
    // caller forgets its pointer.
    virtual Result ReleaseTarget() = 0;
    // Multiplier of a repack's duration weight.
    virtual float GetDurationFactor() = 0;
    // Multiplier of a repack's disk bytes.
    virtual float GetDiskSpaceFactor() = 0;
    // Copies an opened archive member into the target archive under name
    // in its stored form. Not an archive target: ERROR "Current target is
    // not an KVR archive. (RepackTarget::DoKVRCopy)".
    virtual Result DoKVRCopy(KVRFile& file, const std::string& name);
    // Hands out the target archive (opened on first use). Not an archive
    // target: ERROR "Current target is not an KVR archive.
    // (RepackTarget::GetKVRArchive)" and *archive untouched.
    virtual Result GetKVRArchive(ArchiveHandle* archive);
    // Drops an unfinished output of the current pass. The targets that
    // register every output path (file, fork) hand it back to the conflict
    // manager (ConflictManager::DiscardCreatedFile), which then commits the
    // content that was there before; by default (the archive target, whose
    // aborted member never reaches its container) nothing happens.
    virtual void DiscardOutput(const std::string& name);

    const ConflictResolution& GetConflictResolution() const { return m_conflict; }
    const UninstallInfo* GetUninstallInfo() const { return m_uninstall; }

    // The output path of a name: the engine state's target path with the
    // name appended unchanged.
    static std::string GetOutputPath(const std::string& name);
    // Registers a path with the conflict manager for the current pass
    // (AddFileOrWarn, not optional) with this target's values.
    Result RegisterPath(const std::string& path);
    // The working path (slash notation) the current pass writes the path's
    // content to. ERROR "{CouldntOpenFile%s} {ContactTechSupport}
    // (<method>)" naming the path when the conflict manager does not create
    // the path in this pass (never registered, or refused), so nothing is
    // written outside the staged working files.
    static Result GetStagedWorkingPath(const std::string& path, const char* method, std::string* workingPath);
    // DiscardOutput of a target whose outputs are registered paths.
    static void DiscardRegisteredOutput(const std::string& name);

protected:
    ConflictResolution m_conflict;
    const UninstallInfo* m_uninstall;
};
