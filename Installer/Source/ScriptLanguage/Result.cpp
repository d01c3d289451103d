/*
 * Names severities for the log and reduces a list of results to a yes-or-no answer or to the one
 * result that Result::Merge keeps.
 */
#include "Installer/Source/ScriptLanguage/Result.h"

#include <algorithm>

namespace {

// Indexed by severity; each seven characters wide as the error log prints it.
const char* const k_severityNames[] = {"SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL"};

} // namespace

const char* Result::GetSeverityName(uint32_t severity)
{
    // Constructors accept any number, so the bound protects the table; a negative int becomes a
    // huge unsigned value and gives "UNKNOWN".
    if (severity <= CANCEL)
        return k_severityNames[severity];
    return "UNKNOWN";
}

Result MakeCancelResult(const char* message)
{
    return Result(Result::CANCEL, message);
}

bool ContainsFailure(const ResultList& results)
{
    return std::any_of(results.begin(), results.end(),
                       [](const Result& result) { return result.IsFailure(); });
}

Result MergeAll(const ResultList& results)
{
    Result kept;
    // WARNING a, ERROR b, ERROR c, WARNING d leaves ERROR c.
    for (const Result& result : results)
        kept.Merge(result);
    return kept;
}
