// Which languages a patch patches: every language installed on the disk, each
// of which the patch must carry. The result is the list of language slots
// that the installed-archive model and the section writers walk.
//
// Two results are kept for the whole process, each computed on its first
// use: the installed languages (FindInstalledLanguages, a game rule) and the
// selection (SetLanguage). A second generation in the same process reuses
// the first selection even if its records differ (ResetPatcherOnceResults
// forgets both, for tests).
#pragma once

#include <string>

#include "Installer/Source/PatchScript/LanguageSlots.h"
#include "Installer/Source/PatchScript/PatchLists.h"
#include "Installer/Source/ScriptLanguage/Result.h"

// Computes the selection into the kept result:
//   1. the installed languages (FindInstalledLanguages); a failure leaves
//      the kept slots all zero;
//   2. when the records' container codes are "base" alone, or ComponentPatch
//      is on, every installed language is kept;
//   3. otherwise each slot, "base" included, whose code no record carries is
//      removed when the edition-check switch (SkipEditionCheck) is on, and
//      fails the selection otherwise: ERROR "{PatchMissingData%s}
//      {ContactTechSupport} (SetLanguage)" with the code, the kept slots all
//      zero.
void SetLanguage(const std::string& installPath, const PatchRecordMap& records);

// Runs SetLanguage on the first call of the process only; copies the kept
// slots into *out and returns the kept Result.
Result GetLanguageSlots(const std::string& installPath, const PatchRecordMap& records,
                        LanguageSlots* out);
