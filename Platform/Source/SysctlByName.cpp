/*
 * Answers hardware queries such as "hw.ncpu" or "hw.memsize" by name, using what Linux offers
 * through /proc/cpuinfo, sysfs and sysconf. A query enters through SysctlByName, which checks the
 * arguments, lets Answer find a number and its width, and copies the result into the caller's
 * buffer under the size rules of sysctl; SysctlByNameInt64 wraps that for callers who want one
 * integer of either width. The processor details are parsed from text once per process and shared
 * by later queries, while the online processor count and the memory size are asked of the system
 * each time.
 */
#include "Platform/Source/SysctlByName.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace Tarvolin::Platform {
namespace {

// Newlines are not stripped: cpuinfo is already cut into lines, and the number parser stops at the
// first character that is not a digit.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Compares whole tokens, so "sse" is not found in a list that holds only "sse2" or "ssse3". Commas
// separate too, which lets "7447A, altivec supported" yield the token "altivec".
bool HasWord(std::string_view list, std::string_view word)
{
    while (!list.empty()) {
        std::size_t start = list.find_first_not_of(" \t,");
        if (start == std::string_view::npos)
            return false;
        list.remove_prefix(start);
        std::size_t end = list.find_first_of(" \t,");
        std::string_view token = list.substr(0, end);
        if (token == word)
            return true;
        if (end == std::string_view::npos)
            return false;
        list.remove_prefix(end);
    }
    return false;
}

// Decimal number at the start of s (digits, optional fraction), as a value
// scaled by 'scale'; false when s does not start with a digit or the value
// does not fit.
bool ParseScaledDecimal(std::string_view s, std::uint64_t scale, std::uint64_t* out)
{
    // Text after the number is ignored, so a unit suffix such as "MHz" does no harm. On failure
    // *out keeps its old value.
    if (s.empty() || s.front() < '0' || s.front() > '9')
        return false;
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Tested before the multiplication: up to this bound, whole * 10 + 9 still fits in 64
        // bits.
        if (whole > (UINT64_MAX - 9) / 10)
            return false;
        whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    if (whole > UINT64_MAX / scale)
        return false;
    std::uint64_t value = whole * scale;
    if (i < s.size() && s[i] == '.') {
        // Each fraction digit is worth a tenth of the place before it, in integers throughout.
        // "1666.666000" at scale 1000000 starts at 1666000000, then adds 600000, 60000 and 6000 to
        // give 1666666000. Digits worth less than one unit are dropped, so at scale 1 the whole
        // fraction is ignored.
        std::uint64_t place = scale;
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9' && place >= 10; ++i) {
            place /= 10;
            value += static_cast<std::uint64_t>(s[i] - '0') * place;
        }
    }
    *out = value;
    return true;
}

bool ParseUnsigned(std::string_view s, std::uint64_t* out)
{
    return ParseScaledDecimal(s, 1, out);
}

// An answer before it is copied out; the width decides how many bytes the caller's buffer must
// hold.
struct Value {
    bool wide;  // int64 rather than int32
    std::int64_t value;
};

const CpuInfo& CachedCpuInfo()
{
    // /proc/cpuinfo does not change while the process runs (apart from
    // the current clock rate, which is not what "hw.cpufrequency" means).
    static const CpuInfo info = [] {
        // The initializer runs once, so a failed read leaves the empty CpuInfo in place for the
        // rest of the process.
        std::string text;
        if (!ReadSystemFile("/proc/cpuinfo", &text, 8u << 20))
            return CpuInfo{};
        return ParseCpuInfo(text.data(), text.size());
    }();
    return info;
}

// Returns false for an unknown name or a value the system does not give; SysctlByName reports both
// as ENOENT.
bool Answer(const char* name, Value* answer)
{
    std::string_view n(name);
    const CpuInfo& cpu = CachedCpuInfo();
    struct Feature {
        const char* name;
        bool CpuInfo::*flag;
    };
    static const Feature features[] = {
        {"hw.optional.mmx", &CpuInfo::mmx},       {"hw.optional.sse", &CpuInfo::sse},
        {"hw.optional.sse2", &CpuInfo::sse2},     {"hw.optional.sse3", &CpuInfo::sse3},
        {"hw.optional.sse4", &CpuInfo::sse4},     {"hw.optional.altivec", &CpuInfo::altivec},
    };
    for (const Feature& f : features) {
        if (n == f.name) {
            *answer = {false, cpu.*(f.flag) ? 1 : 0};
            return true;
        }
    }
    if (n == "hw.ncpu" || n == "hw.logicalcpu") {
        // Processors online now come first; the count of cpuinfo entries is used only if sysconf
        // gives nothing usable.
        long count = sysconf(_SC_NPROCESSORS_ONLN);
        if (count <= 0)
            count = cpu.logicalProcessors;
        if (count <= 0)
            return false;
        *answer = {false, count};
        return true;
    }
    if (n == "hw.physicalcpu") {
        *answer = {false, static_cast<std::int64_t>(cpu.physicalCores)};
        return true;
    }
    // The sysfs file holds the maximum rate in kHz, so 3600000 becomes 3600000000 Hz, which needs
    // the wide form because it exceeds INT32_MAX. The rate from cpuinfo is the fallback.
    if (n == "hw.cpufrequency") {
        std::string text;
        std::uint64_t khz = 0;
        if (ReadSystemFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", &text, 256) &&
            ParseUnsigned(Trim(text), &khz) && khz > 0 && khz <= INT64_MAX / 1000) {
            *answer = {true, static_cast<std::int64_t>(khz * 1000)};
            return true;
        }
        if (cpu.frequencyHz == 0 || cpu.frequencyHz > INT64_MAX)
            return false;
        *answer = {true, static_cast<std::int64_t>(cpu.frequencyHz)};
        return true;
    }
    if (n == "hw.memsize") {
        long pages = sysconf(_SC_PHYS_PAGES);
        long pageSize = sysconf(_SC_PAGE_SIZE);
        if (pages <= 0 || pageSize <= 0)
            return false;
        std::uint64_t bytes = 0;
        // The unsigned product may wrap, and the result must also fit the signed answer, hence two
        // tests.
        if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages),
                                   static_cast<std::uint64_t>(pageSize), &bytes) ||
            bytes > INT64_MAX)
            return false;
        *answer = {true, static_cast<std::int64_t>(bytes)};
        return true;
    }
    return false;
}

} // namespace

CpuInfo ParseCpuInfo(const char* text, std::size_t size)
{
    CpuInfo info;
    if (text == nullptr)
        return info;
    std::string_view all(text, size);
    // A set of (package, core) pairs, so two hardware threads that share package 0 and core 3
    // count as one core.
    std::set<std::pair<std::uint64_t, std::uint64_t>> cores;
    // Per processor block: its package and core ids, when given.
    bool inBlock = false;  // core ids count only inside a processor entry
    std::uint64_t physicalId = 0;
    bool haveCore = false;
    std::uint64_t coreId = 0;
    // An entry ends only when the next "processor" line or the end of the text is reached, so this
    // must also run after the loop. The reset makes an entry without a "physical id" count as
    // package 0.
    auto endBlock = [&] {
        if (inBlock && haveCore)
            cores.insert({physicalId, coreId});
        physicalId = 0;
        haveCore = false;
        coreId = 0;
    };
    // The first rate that parses wins; a line that fails to parse leaves the search open.
    bool haveFrequency = false;
    while (!all.empty()) {
        std::size_t eol = all.find('\n');
        std::string_view line = all.substr(0, eol);
        all.remove_prefix(eol == std::string_view::npos ? all.size() : eol + 1);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view key = Trim(line.substr(0, colon));
        std::string_view value = Trim(line.substr(colon + 1));
        if (key == "processor") {
            endBlock();
            inBlock = true;
            if (info.logicalProcessors < UINT32_MAX)
                ++info.logicalProcessors;
        } else if (key == "physical id") {
            ParseUnsigned(value, &physicalId);
        } else if (key == "core id") {
            haveCore = ParseUnsigned(value, &coreId);
        } else if (key == "flags" || key == "Features") {
            // Flags are joined over all entries: a feature listed by one processor stays set.
            info.mmx = info.mmx || HasWord(value, "mmx");
            info.sse = info.sse || HasWord(value, "sse");
            info.sse2 = info.sse2 || HasWord(value, "sse2");
            // Linux lists SSE3 under the name "pni".
            info.sse3 = info.sse3 || HasWord(value, "pni");
            info.sse4 = info.sse4 || HasWord(value, "sse4_1");
            info.altivec = info.altivec || HasWord(value, "altivec");
        } else if (key == "cpu") {
            // PowerPC: "cpu : 7447A, altivec supported".
            info.altivec = info.altivec || HasWord(value, "altivec");
        } else if (!haveFrequency && key == "cpu MHz") {
            haveFrequency = ParseScaledDecimal(value, 1000000, &info.frequencyHz);
        } else if (!haveFrequency && key == "clock") {
            // PowerPC: "clock : 1666.666000MHz".
            haveFrequency = ParseScaledDecimal(value, 1000000, &info.frequencyHz);
        }
    }
    endBlock();
    info.physicalCores = cores.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(cores.size());
    return info;
}

bool ReadSystemFile(const char* path, std::string* contents, std::size_t maxBytes)
{
    contents->clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char chunk[4096];
    // Reads until end of file instead of asking for the size first, since files under /proc report
    // a size of zero. Content beyond maxBytes is cut off.
    while (contents->size() < maxBytes) {
        std::size_t want = std::min(sizeof chunk, maxBytes - contents->size());
        ssize_t got = read(fd, chunk, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        contents->append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
    return true;
}

int SysctlByName(const char* name, void* value, std::size_t* size, const void* newValue,
                 std::size_t newSize)
{
    (void)newSize;
    if (name == nullptr || size == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (newValue != nullptr) {
        errno = EPERM;
        return -1;
    }
    Value answer{};
    if (!Answer(name, &answer)) {
        errno = ENOENT;
        return -1;
    }
    std::size_t need = answer.wide ? sizeof(std::int64_t) : sizeof(std::int32_t);
    // A null buffer is a size query: the caller learns how many bytes to provide.
    if (value == nullptr) {
        *size = need;
        return 0;
    }
    // On this failure neither the buffer nor *size is changed.
    if (*size < need) {
        errno = ENOMEM;
        return -1;
    }
    if (answer.wide) {
        std::int64_t v = answer.value;
        std::memcpy(value, &v, sizeof v);
    } else {
        // A count too large for the narrow form is capped, not wrapped to a negative number.
        std::int32_t v = answer.value > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(answer.value);
        std::memcpy(value, &v, sizeof v);
    }
    *size = need;
    return 0;
}

bool SysctlByNameInt64(const char* name, std::int64_t* value)
{
    unsigned char buffer[8] = {};
    std::size_t size = sizeof buffer;
    if (SysctlByName(name, buffer, &size, nullptr, 0) != 0)
        return false;
    // The size written back tells which width was stored; a 32-bit answer is widened with its
    // sign.
    if (size == sizeof(std::int32_t)) {
        std::int32_t v;
        std::memcpy(&v, buffer, sizeof v);
        *value = v;
    } else {
        std::int64_t v;
        std::memcpy(&v, buffer, sizeof v);
        *value = v;
    }
    return true;
}

} // namespace Tarvolin::Platform
