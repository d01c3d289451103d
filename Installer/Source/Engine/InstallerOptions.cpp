/*
 * Reads a command line through popt into numbered slots and hands the values out as copies.
 * InstallerReadOptions runs popt over s_table; popt puts each string in s_stored and calls
 * InstallerPatchListCallback, which moves it to s_values and also gathers the patch list and the
 * help and version flags. The getters see only those kept values, under s_valueLock, so other
 * threads can call them during a reading. Values stay from one reading to the next until they are
 * replaced or cleared.
 */
#include "Installer/Source/Engine/InstallerOptions.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "System/SystemInfo.h"

namespace {

// Where popt stores each option's value (a copy it made with malloc). The
// table's callback moves every value from here into the kept slots at once,
// so a repeated option never leaves popt's earlier copy behind.
char* s_stored[k_optionSlotCount] = {};

// Guards s_stored as well. Where both locks are needed this one is taken first, since the callback
// takes s_valueLock while a reading holds this one.
std::mutex s_readLock;   // one reading of a command line at a time
std::mutex s_valueLock;  // the kept values and the patch list
// The index is the n of the table's &s_stored[n]: --path is in slot 1, --tomes in slot 21. An
// option not given and one given an empty value both read as an empty string.
std::string s_values[k_optionSlotCount];
std::vector<std::string> s_patchList;
bool s_helpRequested = false;
bool s_versionRequested = false;

// The table: the callback entry first, then the options in table order.
// The casts are popt's own convention for the callback entry.
poptOption s_table[] = {
    {nullptr, '\0', POPT_ARG_CALLBACK, reinterpret_cast<void*>(&InstallerPatchListCallback), 0, nullptr,
     nullptr},
    {"path", '\0', POPT_ARG_STRING, &s_stored[1], 0,
     "the bootstrap, whose folder holds the product's data (default: this program)", "PATH"},
    {"tomes", '\0', POPT_ARG_STRING, &s_stored[21], 0,
     "the folder of the product's installer data (default: the bootstrap's folder)", "FOLDER"},
    {"conditions", '\0', POPT_ARG_STRING, &s_stored[5], 0, "conditions set for the install script", "A,B,..."},
    {"errors", '\0', POPT_ARG_STRING, &s_stored[6], 0,
     "messages are added to this file instead of being shown, and nobody is asked", "FILE"},
    {"nondestructive", '\0', POPT_ARG_STRING, &s_stored[7], 0, "the install runs and is then undone", "1"},
    {"forceincremental", '\0', POPT_ARG_STRING, &s_stored[8], 0, "a patch is applied in incremental mode", "1"},
    {"externalpatchcmd", '\0', POPT_ARG_STRING, &s_stored[9], 0,
     "a patch command file read instead of the patch archive's", "FILE"},
    {"externallocalizationxml", '\0', POPT_ARG_STRING, &s_stored[10], 0,
     "a localisation table read instead of the installer data's", "FILE"},
    {"externalproductdataxml", '\0', POPT_ARG_STRING, &s_stored[11], 0,
     "a product data table read instead of the installer data's", "FILE"},
    {"weaksignaturecheck", '\0', POPT_ARG_STRING, &s_stored[12], 0,
     "an archive whose signature does not match is a warning, not an error", "1"},
    {"destination", '\0', POPT_ARG_STRING, &s_stored[13], 0,
     "install into this folder without asking (the licence counts as accepted)", "FOLDER"},
    {"skippostlaunch", '\0', POPT_ARG_STRING, &s_stored[14], 0,
     "the program the install names is not started after it", "1"},
    {"nopatchnotes", '\0', POPT_ARG_STRING, &s_stored[15], 0, "no notes page is shown", "1"},
    {"hiddenProcessing", '\0', POPT_ARG_STRING, &s_stored[17], 0,
     "hidden mode: a parent process shows the run, over the comm channel", "1"},
    {"hiddenPort", '\0', POPT_ARG_STRING, &s_stored[18], 0, "the parent process's loopback port (default 9111)",
     "PORT"},
    {"toolsPatching", '\0', POPT_ARG_STRING, &s_stored[19], 0, "the comm channel's tools mode", "1"},
    {"patchlist", '\0', POPT_ARG_STRING, &s_stored[16], 0,
     "a patch archive in the tomes folder; repeatable, the first one holds the installer data", "FILE"},
    // Not kept in a slot: the program answers them and ends.
    {"help", 'h', POPT_ARG_NONE, nullptr, 0, "this text", nullptr},
    {"version", '\0', POPT_ARG_NONE, nullptr, 0, "the program's version", nullptr},
    POPT_TABLEEND,
};

// Moves what popt stored for the option into its kept slot.
void KeepStoredValue(const poptOption* option)
{
    if (option == nullptr || option->arg == nullptr)
        return;
    char** stored = static_cast<char**>(option->arg);
    // The slot number is the pointer's distance from the start of s_stored, so an arg that points
    // elsewhere has no slot and is left alone.
    if (stored < s_stored || stored >= s_stored + k_optionSlotCount)
        return;
    const size_t slot = static_cast<size_t>(stored - s_stored);
    {
        std::lock_guard<std::mutex> hold(s_valueLock);
        s_values[slot] = *stored != nullptr ? *stored : "";
    }
    // The null that follows the free marks the place as empty, so KeepLeftovers skips it rather
    // than reading freed memory.
    std::free(*stored);
    *stored = nullptr;
}

// Keeps whatever popt left stored (a value it saved without a callback).
void KeepLeftovers()
{
    // Starts after the callback entry, whose null longName would end the loop at once;
    // POPT_TABLEEND ends it the same way.
    for (const poptOption* option = s_table + 1; option->longName != nullptr; ++option)
        if (option->arg != nullptr && *static_cast<char**>(option->arg) != nullptr)
            KeepStoredValue(option);
}

} // namespace

// Runs inside InstallerReadOptions, from poptGetNextOpt, so s_readLock is already held and must
// not be taken here.
void InstallerPatchListCallback(poptContext /*context*/, enum poptCallbackReason reason,
                                const struct poptOption* option, const char* value,
                                const void* /*data*/)
{
    if (reason != POPT_CALLBACK_REASON_OPTION || option == nullptr)
        return;
    // Must come before the lock below: KeepStoredValue takes s_valueLock itself, and one thread
    // cannot lock a std::mutex twice.
    KeepStoredValue(option);
    std::lock_guard<std::mutex> hold(s_valueLock);
    // Slot 16 keeps just the last value while the list keeps them all: --patchlist=a --patchlist=b
    // leaves b in the slot and a, b in the list.
    if (option->longName != nullptr && strcasecmp(option->longName, "patchlist") == 0)
        s_patchList.emplace_back(value != nullptr ? value : "");
    else if (option->arg == nullptr && option->shortName == 'h')
        s_helpRequested = true;
    else if (option->arg == nullptr && option->longName != nullptr && std::strcmp(option->longName, "version") == 0)
        s_versionRequested = true;
}

// Returns popt's result: -1 when the whole line was read, a lower number for an error. 0 means
// nothing was read, because the arguments were empty or null or no context could be made. Options
// before a bad one stay in effect, and the patch list grows with each reading unless it is
// cleared.
int InstallerReadOptions(int argc, const char* const* argv, std::string* warning)
{
    if (warning != nullptr)
        warning->clear();
    if (argc <= 0 || argv == nullptr)
        return 0;
    std::lock_guard<std::mutex> reading(s_readLock);
    // popt keeps pointers into the vector while the context lives.
    poptContext context = poptGetContext(nullptr, argc, const_cast<const char**>(argv), s_table, 0);
    if (context == nullptr)
        return 0;
    // One call reads the whole line, because each entry's val is 0 and popt returns early only for
    // a non-zero one.
    const int result = poptGetNextOpt(context);
    if (result < -1 && warning != nullptr) {
        const char* option = poptBadOption(context, POPT_BADOPTION_NOALIAS);
        const std::string name = option != nullptr ? option : "";
        if (result == POPT_ERROR_BADOPT)
            *warning = "unknown option \"" + name + "\"";
        else if (result == POPT_ERROR_NOARG)
            *warning = "the option \"" + name + "\" is missing its value";
        else
            *warning = "\"" + name + "\": " + poptStrerror(result);
        *warning += ": it and the options after it are not read";
    }
    KeepLeftovers();
    poptFreeContext(context);
    return result;
}

// Builds the text in two passes, since the description column depends on the longest name. That is
// "--externallocalizationxml=FILE" with 30 characters, so "-h, --help" with 10 is followed by 22
// spaces.
std::string InstallerOptionsUsage()
{
    std::vector<std::pair<std::string, std::string>> lines;
    size_t width = 0;
    for (const poptOption* option = s_table + 1; option->longName != nullptr; ++option) {
        std::string name = option->shortName != '\0' ? std::string("-") + option->shortName + ", " : std::string();
        name += std::string("--") + option->longName;
        if (option->argDescrip != nullptr)
            name += std::string("=") + option->argDescrip;
        width = std::max(width, name.size());
        lines.emplace_back(name, option->descrip != nullptr ? option->descrip : "");
    }
    std::string text;
    for (const auto& line : lines)
        text += "  " + line.first + std::string(width + 2 - line.first.size(), ' ') + line.second + "\n";
    return text;
}

bool InstallerHelpRequested()
{
    std::lock_guard<std::mutex> hold(s_valueLock);
    return s_helpRequested;
}

bool InstallerVersionRequested()
{
    std::lock_guard<std::mutex> hold(s_valueLock);
    return s_versionRequested;
}

// The argument list can be local: popt's pointers into it are done with once InstallerReadOptions
// has freed the context, before it returns.
int InstallerReadCommandLine()
{
    Tarvolin::Process::ArgumentList arguments;
    Tarvolin::Process::GetArguments(&arguments);
    return InstallerReadOptions(static_cast<int>(arguments.Count()), arguments.Vector());
}

// Gives a copy, so the caller holds no reference into s_values once the lock is released. A slot
// number out of range reads like an option not given.
std::string InstallerOptionValue(uint32_t n)
{
    if (n >= k_optionSlotCount)
        return std::string();
    std::lock_guard<std::mutex> hold(s_valueLock);
    return s_values[n];
}

std::vector<std::string> InstallerGetPatchList()
{
    std::lock_guard<std::mutex> hold(s_valueLock);
    return s_patchList;
}

void InstallerClearPatchList()
{
    std::lock_guard<std::mutex> hold(s_valueLock);
    s_patchList.clear();
}

// Fills the same slot as --path, so whichever comes last wins; null clears it.
void InstallerSetPathOption(const char* path)
{
    std::lock_guard<std::mutex> hold(s_valueLock);
    s_values[1] = path != nullptr ? path : "";
}

bool InstallerHiddenProcessingRequested()
{
    // Giving the option is not enough: its value must also parse to a non-zero number.
    const std::string value = InstallerOptionValue(17);
    return !value.empty() && ParseLeadingInteger(value.c_str()) != 0;
}

uint16_t InstallerHiddenPort()
{
    const std::string value = InstallerOptionValue(18);
    if (value.empty())
        return k_defaultHiddenPort;
    return static_cast<uint16_t>(ParseLeadingInteger(value.c_str()));
}

bool InstallerToolsPatchingRequested()
{
    const std::string value = InstallerOptionValue(19);
    return !value.empty() && ParseLeadingInteger(value.c_str()) != 0;
}

void ResetInstallerOptions()
{
    // Waits for a reading in progress to end, in the lock order that reading uses; the reverse
    // order could deadlock with the callback.
    std::lock_guard<std::mutex> reading(s_readLock);
    std::lock_guard<std::mutex> hold(s_valueLock);
    for (std::string& value : s_values)
        value.clear();
    s_patchList.clear();
    s_helpRequested = false;
    s_versionRequested = false;
}
