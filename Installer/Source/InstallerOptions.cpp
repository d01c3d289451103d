#include "Installer/Source/InstallerOptions.h"

#include <strings.h>

#include <cstdlib>
#include <mutex>

#include "Installer/Source/Conditions.h"
#include "System/SystemInfo.h"

namespace {

// Where popt stores each option's value (a copy it made with malloc). The
// table's callback moves every value from here into the kept slots at once,
// so a repeated option never leaves popt's earlier copy behind.
char* s_stored[k_optionSlotCount] = {};

std::mutex s_readLock;   // one reading of a command line at a time
std::mutex s_valueLock;  // the kept values and the patch list
std::string s_values[k_optionSlotCount];
std::vector<std::string> s_patchList;

// The table: the callback entry first, then the options in table order.
// The casts are popt's own convention for the callback entry.
poptOption s_table[] = {
    {nullptr, '\0', POPT_ARG_CALLBACK, reinterpret_cast<void*>(&InstallerPatchListCallback), 0, nullptr,
     nullptr},
    {"path", '\0', POPT_ARG_STRING, &s_stored[1], 0, nullptr, nullptr},
    {"tomes", '\0', POPT_ARG_STRING, &s_stored[21], 0, nullptr, nullptr},
    {"conditions", '\0', POPT_ARG_STRING, &s_stored[5], 0, nullptr, nullptr},
    {"errors", '\0', POPT_ARG_STRING, &s_stored[6], 0, nullptr, nullptr},
    {"nondestructive", '\0', POPT_ARG_STRING, &s_stored[7], 0, nullptr, nullptr},
    {"forceincremental", '\0', POPT_ARG_STRING, &s_stored[8], 0, nullptr, nullptr},
    {"externalpatchcmd", '\0', POPT_ARG_STRING, &s_stored[9], 0, nullptr, nullptr},
    {"externallocalizationxml", '\0', POPT_ARG_STRING, &s_stored[10], 0, nullptr, nullptr},
    {"externalproductdataxml", '\0', POPT_ARG_STRING, &s_stored[11], 0, nullptr, nullptr},
    {"weaksignaturecheck", '\0', POPT_ARG_STRING, &s_stored[12], 0, nullptr, nullptr},
    {"destination", '\0', POPT_ARG_STRING, &s_stored[13], 0, nullptr, nullptr},
    {"skippostlaunch", '\0', POPT_ARG_STRING, &s_stored[14], 0, nullptr, nullptr},
    {"nopatchnotes", '\0', POPT_ARG_STRING, &s_stored[15], 0, nullptr, nullptr},
    {"hiddenProcessing", '\0', POPT_ARG_STRING, &s_stored[17], 0, nullptr, nullptr},
    {"hiddenPort", '\0', POPT_ARG_STRING, &s_stored[18], 0, nullptr, nullptr},
    {"toolsPatching", '\0', POPT_ARG_STRING, &s_stored[19], 0, nullptr, nullptr},
    {"patchlist", '\0', POPT_ARG_STRING, &s_stored[16], 0, nullptr, nullptr},
    POPT_TABLEEND,
};

// Moves what popt stored for the option into its kept slot.
void KeepStoredValue(const poptOption* option)
{
    if (option == nullptr || option->arg == nullptr)
        return;
    char** stored = static_cast<char**>(option->arg);
    if (stored < s_stored || stored >= s_stored + k_optionSlotCount)
        return;
    const size_t slot = static_cast<size_t>(stored - s_stored);
    {
        std::lock_guard<std::mutex> hold(s_valueLock);
        s_values[slot] = *stored != nullptr ? *stored : "";
    }
    std::free(*stored);
    *stored = nullptr;
}

// Keeps whatever popt left stored (a value it saved without a callback).
void KeepLeftovers()
{
    for (const poptOption* option = s_table + 1; option->longName != nullptr; ++option)
        if (*static_cast<char**>(option->arg) != nullptr)
            KeepStoredValue(option);
}

} // namespace

void InstallerPatchListCallback(poptContext /*context*/, enum poptCallbackReason reason,
                                const struct poptOption* option, const char* value,
                                const void* /*data*/)
{
    if (reason != POPT_CALLBACK_REASON_OPTION || option == nullptr)
        return;
    KeepStoredValue(option);
    if (option->longName != nullptr && strcasecmp(option->longName, "patchlist") == 0) {
        std::lock_guard<std::mutex> hold(s_valueLock);
        s_patchList.emplace_back(value != nullptr ? value : "");
    }
}

int InstallerReadOptions(int argc, const char* const* argv)
{
    if (argc <= 0 || argv == nullptr)
        return 0;
    std::lock_guard<std::mutex> reading(s_readLock);
    // popt keeps pointers into the vector while the context lives.
    poptContext context = poptGetContext(nullptr, argc, const_cast<const char**>(argv), s_table, 0);
    if (context == nullptr)
        return 0;
    const int result = poptGetNextOpt(context);
    KeepLeftovers();
    poptFreeContext(context);
    return result;
}

int InstallerReadCommandLine()
{
    Tarvolin::Process::ArgumentList arguments;
    Tarvolin::Process::GetArguments(&arguments);
    return InstallerReadOptions(static_cast<int>(arguments.Count()), arguments.Vector());
}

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

void InstallerSetPathOption(const char* path)
{
    std::lock_guard<std::mutex> hold(s_valueLock);
    s_values[1] = path != nullptr ? path : "";
}

bool InstallerHiddenProcessingRequested()
{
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
    std::lock_guard<std::mutex> reading(s_readLock);
    std::lock_guard<std::mutex> hold(s_valueLock);
    for (std::string& value : s_values)
        value.clear();
    s_patchList.clear();
}
