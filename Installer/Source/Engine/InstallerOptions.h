// The installer's command line: the option table, how it is read, and how
// the values are kept and handed out.
//
// Every option has a long name only and takes a text value, given after an
// equals sign or as the next argument, the way popt reads them; the value of
// an option is the text of its last occurrence. "patchlist" may be given any
// number of times: every occurrence is added to the patch list, in order.
// The table (in table order) and the slots the values are kept in:
//
//   slot option                   read by
//    1  "path"                    start-up: the bootstrap path
//   21  "tomes"                   start-up: the folder of the installer's data
//    5  "conditions"              the engine's begin step
//    6  "errors"                  message display: messages go to this file
//    7  "nondestructive"          engine, archive repack target
//    8  "forceincremental"        patch-script generator
//    9  "externalpatchcmd"        patch-script generator
//   10  "externallocalizationxml" start-up
//   11  "externalproductdataxml"  start-up
//   12  "weaksignaturecheck"      open-archive operation
//   13  "destination"             start-up: the destination of an unattended run
//   14  "skippostlaunch"          launch-on-shutdown operation
//   15  "nopatchnotes"            engine
//   17  "hiddenProcessing"        start-up: decimal value not 0 is hidden mode
//   18  "hiddenPort"              start-up: the parent's loopback port (9111)
//   19  "toolsPatching"           start-up: decimal value not 0 is the tools flag
//   16  "patchlist"               start-up, patch-script generator (repeatable)
//
// After them, two options that are kept in no slot: "--help" (or "-h") and
// "--version" (InstallerHelpRequested, InstallerVersionRequested); the
// program answers them and ends.
//
// Reading is one call of popt's next-option operation over the whole line:
// it stops early at an option that is not in the table or at a missing
// value, and the options read before that point keep their values; the
// options after it are not read. Arguments that are not options are
// ignored. Reading prints nothing: the caller may print the warning that
// names where it stopped, and the usage text.
//
// The values are kept until exit; any thread may read them.
#pragma once

#include <popt.h>

#include <cstdint>
#include <string>
#include <vector>

// The slot numbers of the table (InstallerOption of the application hooks
// names them for the engine).
constexpr uint32_t k_optionSlotCount = 22;

// Reads the options of an argument vector (argv[0], the program, is
// skipped). Answers popt's result of the next-option call (-1 when the whole
// line was read, a negative error code when it stopped early; the start-up
// does not look at it), or 0 when no option context could be made. When it
// stopped early, warning (if given) names the option and why: 'unknown
// option "--x=1"' or 'the option "--tomes" is missing its value', followed
// by ": it and the options after it are not read"; else it is emptied.
int InstallerReadOptions(int argc, const char* const* argv, std::string* warning = nullptr);

// One line per option of the table, in table order: "  --name=VALUE  what
// it does" (the names padded to one width), "-h, --help" and "--version"
// last.
std::string InstallerOptionsUsage();
// Whether a line read asked for the usage text ("--help", "-h") or for the
// program's version ("--version").
bool InstallerHelpRequested();
bool InstallerVersionRequested();

// Reads this process's arguments (Tarvolin::Process::GetArguments: the
// system's arguments without those beginning "-psn_").
int InstallerReadCommandLine();

// The value of slot n: "" when the slot is empty or names no option.
std::string InstallerOptionValue(uint32_t n);

// A copy of the patch list: every "patchlist" value in command-line order.
std::vector<std::string> InstallerGetPatchList();
// Empties the patch list (start-up does, before it reads the line).
void InstallerClearPatchList();

// Replaces slot 1 ("path") with a copy of the text (null empties it). An
// opened document does this; a "path" option read later replaces it again.
void InstallerSetPathOption(const char* path);

// The option table's callback. For popt's reason 2 (an option was found) it
// keeps the value popt stored for the option in the option's slot (and
// frees popt's copy, so a repeated option leaves nothing behind), and for an
// option whose long name equals "patchlist" without regard to case appends
// a copy of the value to the patch list. Every other call does nothing.
void InstallerPatchListCallback(poptContext context, enum poptCallbackReason reason,
                                const struct poptOption* option, const char* value, const void* data);

// The decoded values start-up acts on. The "decimal value" of an option is
// its leading decimal integer (ParseLeadingInteger: 0 for a text that is
// not a number).
// "hiddenProcessing" set and its value not 0.
bool InstallerHiddenProcessingRequested();
// "hiddenPort" as 16 bits; 9111 when the option is empty.
uint16_t InstallerHiddenPort();
// "toolsPatching" set and its value not 0.
bool InstallerToolsPatchingRequested();

// The default port of the parent process.
constexpr uint16_t k_defaultHiddenPort = 9111;

// Empties every slot and the patch list. For tests.
void ResetInstallerOptions();
