// FileOperationList: the engine's list of script operations in document
// order (the script parser appends them), and the seven passes over it.
//
// Each pass asks every operation, in list order, for that pass's share of
// its work and turns each Result into "go on" or "stop", an entry of the
// pass's result list and a line of the HTML install log (HandlePhaseResult):
//   1. a set cancel flag (InstallerEngine::IsCanceled) turns any result but
//      CANCEL into CANCEL "{InstallationHalted}" while streaming runs, else
//      "{InstallCanceled}" (localised; the operation's text is dropped);
//   2. ERROR inside a nonfatal block (InstallerState::IsNonfatal) becomes
//      MESSAGE with the same text and the pass goes on; any other ERROR, and
//      every CANCEL, stops the pass after this operation;
//   3. WARNING, ERROR and CANCEL (as they are now) go to the result list;
//   4. every result goes to InstallLog::AddResult.
// Whatever happens, the pass ends with InstallerState::EndPass.
//
// An operation may leave work running after its pass call returns (a
// repack whose output its writer is still writing: FileOperation::IsPending).
// Its result is then handled later, as that operation's result, by the same
// rule: the operations after it that may run beside it
// (MayRunBesidePending) run on, their results held in order behind it, and
// every held result is handled, in list order, before the next operation
// that may not, as soon as a held pass call answers a failure or the
// install is canceled, and at the end of the pass (so before the engine's
// commit). Settle waits for the work and answers the result; once one of
// them stops the pass, the held operations after it are abandoned (their
// work waited for and dropped, no result), as if they had not run. What a
// held result sees at that time is what it ran under: only operations that
// may not run beside it change the state it is handled in (a nonfatal
// block, the repack target).
//
// The weighted passes (Preflight, Preload, Execute, Postflight) give each
// operation a progress sub-range of the current range in proportion to its
// weight: operation k gets (w0 + ... + w(k-1), wk) of it, and the range is
// popped again after the operation, also when the pass stops there.
//
// The calculate pass sums the disk-space figures into a 64-bit total and
// rescales the weights so that they add up to 1; a list whose weights add
// up to 0 (or to no finite number) gets weight 0 everywhere.
//
// One pass runs at a time; the list does not change between passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Installer/Source/ScriptLanguage/Result.h"

class FileOperation;

class FileOperationList {
public:
    FileOperationList() = default;
    // Deletes every operation (Clear).
    ~FileOperationList();
    FileOperationList(const FileOperationList&) = delete;
    FileOperationList& operator=(const FileOperationList&) = delete;

    // Appends the operation at the end; the list owns it from then on. A
    // null operation is not appended.
    void Add(FileOperation* operation);
    // Deletes every operation in list order, empties the list and sets the
    // total to 0.
    void Clear();

    size_t GetCount() const { return m_operations.size(); }
    bool IsEmpty() const { return m_operations.empty(); }
    FileOperation* operator[](size_t index) const { return m_operations[index]; }
    std::vector<FileOperation*>::const_iterator begin() const { return m_operations.begin(); }
    std::vector<FileOperation*>::const_iterator end() const { return m_operations.end(); }

    // Bytes the operations add on disk, summed by the calculate pass.
    uint64_t GetTotalBytes() const { return m_totalBytes; }

    // --- the seven passes -----------------------------------------------------
    // Each collects its results in errors and answers true when every
    // operation ran and none asked to stop.

    bool Validate(ResultList& errors);
    // Also sums the disk bytes and rescales the weights, only when every
    // operation succeeded (else totals and weights stay as they were).
    bool CalculateDiskSpaceAndInstallDuration(ResultList& errors);
    bool ConflictCheck(ResultList& errors);
    bool Preflight(ResultList& errors);
    // Only while streaming runs (the install body decides).
    bool Preload(ResultList& errors);
    bool Execute(ResultList& errors);
    bool Postflight(ResultList& errors);

    // The per-operation rule of the passes (above), on one result.
    static void HandlePhaseResult(Result result, ResultList& errors, bool& continuing);

private:
    using Phase = Result (FileOperation::*)();
    bool RunPass(Phase phase, bool weighted, ResultList& errors);
    // Sums the disk bytes and rescales the weights.
    void SumAndRescale();

    std::vector<FileOperation*> m_operations;
    uint64_t m_totalBytes = 0;
};
