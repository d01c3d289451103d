// Helpers of the downloader's tests: the Python that has the libtorrent
// bindings, the test data folder, hexadecimal input and a clock for the
// measures that the test moves by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Downloader/Source/RateMeasure.h"
#include "TestSupport/TestSupport.h"

namespace Tarvolin::Downloader::TestHelp {

// A Python 3 that imports libtorrent (the Debian package installs it for the
// system's Python, which need not be the first one on PATH); "" when none.
inline std::string LibtorrentPython()
{
    static const std::string s_found = [] {
        for (const std::string candidate : {"/usr/bin/python3", "python3"}) {
            const auto run = Tarvolin::Test::RunProgram({candidate, "-c", "import libtorrent"},
                                                        {.input = "", .withStandardError = true});
            if (run.exitCode == 0)
                return candidate;
        }
        return std::string();
    }();
    return s_found;
}

inline std::string DataPath(const std::string& name)
{
    return std::string(TARVOLIN_TEST_DATA_DIR) + "/" + name;
}

inline std::string FromHex(const std::string& hex)
{
    std::string bytes;
    auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
    return bytes;
}

inline std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The measures' clock, set by hand. Installed for the holder's life.
class ManualClock {
public:
    explicit ManualClock(std::uint64_t start) { s_now = start; SetMeasureClock(&Now); }
    ~ManualClock() { SetMeasureClock(nullptr); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    void Set(std::uint64_t now) { s_now = now; }
    void Advance(std::uint64_t nanoseconds) { s_now += nanoseconds; }
    std::uint64_t Get() const { return s_now; }

private:
    static std::uint64_t Now() { return s_now; }
    static inline std::uint64_t s_now = 0;
};

inline constexpr std::uint64_t k_second = 1000000000ull;

} // namespace Tarvolin::Downloader::TestHelp
