// The patch-script generator's process-wide values and the entry points
// through which the install engine reaches it.
//
// The generator fills the values on the start-up thread, before the engine
// starts, and nothing resets them; an ordinary install (no patch generated)
// leaves them empty or off. They are read afterwards by the engine on the
// main thread and the install thread, with no lock: thread start-up orders
// the writes before those reads. The values the engine reads, and what it
// makes of them, are in PatchRunValues.h; the generator's conditions hook in
// ConditionHooks.h.
//
// The game's own file names and rules are in OvnPatcherSpecific.h; the patch
// records in PatchLists.h; the language slots in LanguageSelection.h.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/ScriptLanguage/ConditionHooks.h"
#include "Installer/Source/Engine/PatchRunValues.h"
#include "Packages/Kivra/KFile.h"

// --- switches of the patch command file -----------------------------------------

// "ComponentPatch": the check of the installed languages against the patch's
// containers is skipped.
extern bool ComponentPatch;
// "IgnoreBackupKvr": the existing backup archives are neither read nor used.
extern bool IgnoreBackupKvr;
// "FixFonts": the font files of the font archives are blanked before the
// archive model opens them.
extern bool FixFonts;
// "ClosedBetaHack" and "ToolsPatch" (one switch): the edition check is
// skipped, and installed languages the patch does not carry are dropped
// instead of failing the generation.
extern bool SkipEditionCheck;

// --- the string pool --------------------------------------------------------------
//
// Names that records and the archive model share (archive names relative to
// the install folder) are pooled: equal texts (exact, case-sensitive) give
// the same pointer, so holders compare them by pointer. Pooled texts live
// until the process ends. The pool grows in blocks of k_stringPoolBlockSize
// bytes that never move; a text is never cut (a longer one gets a block of
// its own). Safe to call from any thread.

inline constexpr uint32_t k_stringPoolBlockSize = 8192;

// The pooled copy of the text. The empty text (and a null one) gives one
// fixed empty text.
const char* InternString(const char* text);
// The pool index of a pooled text (0 is the fixed empty text); the pointer
// must be one InternString gave. k_noPooledString for any other pointer.
inline constexpr uint32_t k_noPooledString = 0xFFFFFFFFu;
uint32_t GetPooledStringIndex(const char* pooled);
// The pooled text of an index; null for an index the pool has not given.
const char* GetPooledString(uint32_t index);

// An archive's 32-bit user value holds the pool index of its name plus one
// (0: no name), since a pointer does not fit. SetArchivePooledName pools the
// name, stores its value in the open archive and returns the pooled name
// (null when the library refused the handle). GetArchivePooledName gives
// the pooled name back, null for an archive without one (user value 0, an
// unknown handle, or a value the pool did not give).
const char* SetArchivePooledName(ArchiveHandle archive, const char* name);
const char* GetArchivePooledName(ArchiveHandle archive);

// --- tests only ---------------------------------------------------------------------

// Forgets the generator's once-per-process results (the expansion level, the
// installed languages, the language selection, and whatever else registered
// a reset) so that the next call computes them again. The program never
// calls it: a generation runs once per process and keeps what it computed.
void ResetPatcherOnceResults();

// Adds a function that ResetPatcherOnceResults calls (each holder of a
// once-per-process result registers one, usually from a static object).
void RegisterPatcherOnceReset(void (*reset)());
