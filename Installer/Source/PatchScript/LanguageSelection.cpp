/*
 * Decides once per process which language slots a patch covers, by matching the installed
 * languages against the container codes of its records. GetLanguageSlots takes the lock, has
 * SetLanguage fill the shared state if nothing is selected yet, and copies the kept answer out.
 * The reset registered at start-up clears that state, so the next call computes it afresh.
 */
#include "Installer/Source/PatchScript/LanguageSelection.h"

#include <mutex>
#include <set>

#include "Installer/Source/PatchScript/OvnPatcherSpecific.h"
#include "Installer/Source/PatchScript/PatcherSpecific.h"

namespace {

struct SelectionState {
    // Recursive: GetLanguageSlots holds it while SetLanguage stores.
    std::recursive_mutex mutex;
    // Set after a failed selection too, so an ERROR is kept and returned again instead of being
    // retried.
    bool selected = false;
    LanguageSlots slots;
    Result result;
};

SelectionState& Selection()
{
    static SelectionState state;
    return state;
}

void ResetSelection()
{
    SelectionState& state = Selection();
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    state.selected = false;
    state.slots.Clear();
    state.result = Result();
}

const struct RegisterSelectionReset {
    RegisterSelectionReset() { RegisterPatcherOnceReset(&ResetSelection); }
} s_registerSelectionReset;

} // namespace

void SetLanguage(const std::string& installPath, const PatchRecordMap& records)
{
    Result result;
    LanguageSlots kept;
    LanguageSlots working;
    result.Merge(FindInstalledLanguages(installPath, &working));
    if (!result.IsFailure()) {
        std::set<std::string> codes;
        for (const auto& [key, record] : records)
            codes.insert(record.container);
        // An empty record map gives no codes, which is not base alone, so the slots are still
        // checked unless ComponentPatch is on.
        const bool baseOnly = codes.size() == 1 && *codes.begin() == GetBaseLanguageCode();
        bool failed = false;
        if (!baseOnly && !ComponentPatch) {
            size_t i = 0;
            while (i < k_languageSlotCount && !working.IsEmpty(i)) {
                if (codes.count(working[i]) != 0) {
                    ++i;
                } else if (SkipEditionCheck) {
                    // The index stays put because the later slots move up: with base, enUS, deDE
                    // and no enUS record, deDE lands in slot 1 and is checked next.
                    working.Remove(i);
                } else {
                    result.Merge(Result(Result::ERROR,
                                        FormatLocalized("{PatchMissingData%s} {ContactTechSupport} "
                                                        "(SetLanguage)",
                                                        working[i])));
                    failed = true;
                    break;
                }
            }
        }
        // On failure kept stays empty, so a partly filtered list never goes out with an ERROR.
        if (!failed)
            kept = working;
    }
    SelectionState& state = Selection();
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    state.slots = kept;
    state.result = result;
    state.selected = true;
}

Result GetLanguageSlots(const std::string& installPath, const PatchRecordMap& records,
                        LanguageSlots* out)
{
    SelectionState& state = Selection();
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    if (!state.selected)
        SetLanguage(installPath, records);
    if (out != nullptr)
        *out = state.slots;
    return state.result;
}
