/*
 * Drives the passes by calling one FileOperation member function, given as a pointer, on the
 * stored operations in order and passing each answer to HandlePhaseResult, which logs it and
 * clears the pass's continuing flag when the pass must stop. RunPass queues answers that wait for
 * unfinished work, so results are handled in list order although the work itself may overlap. The
 * calculate pass must come before the weighted ones: SumAndRescale turns m_duration into the
 * fractions by which they divide the progress range.
 */
#include "Installer/Source/Engine/FileOperationList.h"

#include <cmath>
#include <utility>
#include <vector>

#include "Installer/Source/Engine/FileOperation.h"
#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallerProgressBar.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "System/File/Streaming.h"

FileOperationList::~FileOperationList() { Clear(); }

void FileOperationList::Add(FileOperation* operation)
{
    if (operation != nullptr)
        m_operations.push_back(operation);
}

void FileOperationList::Clear()
{
    for (FileOperation* operation : m_operations)
        delete operation;
    m_operations.clear();
    m_totalBytes = 0;
}

void FileOperationList::HandlePhaseResult(Result result, ResultList& errors, bool& continuing)
{
    // The cancel test comes first, so that a nonfatal block cannot soften the answer of a canceled
    // install to MESSAGE.
    if (::InstallerEngine.IsCanceled() && result.GetSeverity() != Result::CANCEL) {
        result = Result(Result::CANCEL, IsStreamingInitialized()
                                            ? FormatLocalized("{InstallationHalted}")
                                            : FormatLocalized("{InstallCanceled}"));
    }
    if (result.GetSeverity() > Result::WARNING) {
        if (result.GetSeverity() == Result::ERROR && ::InstallerState.IsNonfatal())
            result = Result(Result::MESSAGE, result.GetMessage());
        else
            continuing = false;
    }
    // An ERROR softened above is a MESSAGE by now, so it misses this list and reaches only the
    // log.
    if (result.GetSeverity() > Result::MESSAGE)
        errors.push_back(result);
    ::InstallLog.AddResult(result);
}

bool FileOperationList::RunPass(Phase phase, bool weighted, ResultList& errors)
{
    bool continuing = true;
    const size_t count = m_operations.size();
    float start = 0.0f;
    // Operations whose results wait for an earlier pending one (or are
    // pending themselves), in list order, with what their pass call
    // answered.
    std::vector<std::pair<FileOperation*, Result>> held;
    // Empties the queue from the front. Once a result clears continuing, later entries are not
    // reported: pending ones are abandoned, finished ones just dropped.
    const auto settle = [&]() {
        for (auto& [operation, answered] : held) {
            if (!continuing) {
                if (operation->IsPending())
                    operation->Abandon();
                continue;
            }
            HandlePhaseResult(operation->IsPending() ? operation->Settle(answered) : answered, errors, continuing);
        }
        held.clear();
    };
    for (size_t i = 0; i < count && continuing; ++i) {
        FileOperation* operation = m_operations[i];
        if (operation == nullptr)
            continue;
        // This operation may depend on what the queued ones leave behind, so they are finished
        // first; if one of them stops the pass, this one never runs.
        if (!held.empty() && !operation->MayRunBesidePending()) {
            settle();
            if (!continuing)
                break;
        }
        ProgressDivision division;
        if (weighted) {
            // Weights 0.25 and 0.75 give the ranges (0, 0.25) and (0.25, 0.75), as start and
            // length.
            division.Divide(start, operation->m_duration);
            start += operation->m_duration;
        }
        Result result = (operation->*phase)();
        // A finished operation still joins the queue when an earlier one waits there; handling it
        // now would put its result ahead of the earlier one.
        if (held.empty() && !operation->IsPending()) {
            HandlePhaseResult(std::move(result), errors, continuing);
            continue;
        }
        // A failure is handled at once, after those before it, and so is
        // a cancel.
        const bool failed = result.IsFailure() || ::InstallerEngine.IsCanceled();
        held.emplace_back(operation, std::move(result));
        if (failed)
            settle();
        // The division ends here, with this operation.
    }
    // Runs before EndPass because handling a queued result still asks InstallerState whether
    // errors are nonfatal.
    settle();
    ::InstallerState.EndPass();
    return continuing;
}

void FileOperationList::SumAndRescale()
{
    m_totalBytes = 0;
    double weightSum = 0.0;
    for (FileOperation* operation : m_operations) {
        if (operation == nullptr)
            continue;
        m_totalBytes += operation->m_diskSpace;
        weightSum += operation->m_duration;
    }
    // A sum of 0 (a list of operations without duration) or one that is not
    // a finite number gives every operation weight 0: the weighted passes
    // then keep the bar where their range starts, and no NaN reaches it.
    const bool usable = std::isfinite(weightSum) && weightSum != 0.0;
    // Durations 2 and 6 sum to 8, so the factor is 0.125 and the weights become 0.25 and 0.75.
    const double factor = usable ? 1.0 / weightSum : 0.0;
    for (FileOperation* operation : m_operations) {
        if (operation == nullptr)
            continue;
        const float scaled = static_cast<float>(operation->m_duration * factor);
        operation->m_duration = (usable && std::isfinite(scaled)) ? scaled : 0.0f;
    }
}

bool FileOperationList::Validate(ResultList& errors)
{
    return RunPass(&FileOperation::Validate, false, errors);
}

bool FileOperationList::CalculateDiskSpaceAndInstallDuration(ResultList& errors)
{
    if (!RunPass(&FileOperation::CalculateDiskSpaceAndInstallDuration, false, errors))
        return false;
    SumAndRescale();
    return true;
}

bool FileOperationList::ConflictCheck(ResultList& errors)
{
    return RunPass(&FileOperation::ConflictCheck, false, errors);
}

bool FileOperationList::Preflight(ResultList& errors)
{
    return RunPass(&FileOperation::Preflight, true, errors);
}

bool FileOperationList::Preload(ResultList& errors)
{
    return RunPass(&FileOperation::Preload, true, errors);
}

bool FileOperationList::Execute(ResultList& errors)
{
    return RunPass(&FileOperation::Execute, true, errors);
}

bool FileOperationList::Postflight(ResultList& errors)
{
    return RunPass(&FileOperation::Postflight, true, errors);
}
