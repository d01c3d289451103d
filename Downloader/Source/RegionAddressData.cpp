// The maker's server networks as the downloader knows them: each region's
// version host and the fixed address blocks. This is the one place these
// values live.
//
// The blocks lie in 198.18.0.0/15, a range set aside for network tests that
// is never routed on the internet, and the host names under ".example",
// which never names a real host: a build for real networks puts its own
// values here.

#include "Downloader/Source/RegionAddressTable.h"

namespace Tarvolin::Downloader {

const RegionAddressConfig& DefaultRegionAddressConfig()
{
    static const RegionAddressConfig s_config{
        // Version hosts, in the order they are resolved.
        {
            {"NA", "123", "na.version.tarvolin.example"},
            {"EU", "13", "eu.version.tarvolin.example"},
            {"KR", "12", "kr.version.tarvolin.example"},
            {"CN", "123", "cn.version.tarvolin.example"},
            {"TW", "2", "tw.version.tarvolin.example"},
        },
        // Fallback blocks: 8 addresses each.
        {
            {"NA", "1", {198, 18, 1}, 0, 8},
            {"NA", "2", {198, 18, 1}, 8, 8},
            {"NA", "3", {198, 18, 1}, 16, 8},
            {"EU", "1", {198, 18, 2}, 0, 8},
            {"EU", "3", {198, 18, 2}, 16, 8},
            {"KR", "1", {198, 18, 3}, 0, 8},
            {"KR", "2", {198, 18, 3}, 8, 8},
            {"CN", "1", {198, 18, 4}, 0, 8},
            {"CN", "2", {198, 18, 4}, 8, 8},
            {"CN", "3", {198, 18, 4}, 16, 8},
            {"TW", "2", {198, 18, 5}, 8, 8},
        },
        // Blocks added on the first lookup: 8 addresses each, DR's 72.
        {
            {"NA", "4", {198, 18, 1}, 24, 8},
            {"NA", "5", {198, 18, 1}, 32, 8},
            {"NA", "6", {198, 18, 1}, 40, 8},
            {"NA", "7", {198, 18, 1}, 48, 8},
            {"EU", "2", {198, 18, 2}, 8, 8},
            {"EU", "4", {198, 18, 2}, 24, 8},
            {"EU", "5", {198, 18, 2}, 32, 8},
            {"EU", "6", {198, 18, 2}, 40, 8},
            {"EU", "7", {198, 18, 2}, 48, 8},
            {"CN", "4", {198, 18, 4}, 24, 8},
            {"CN", "5", {198, 18, 4}, 32, 8},
            {"CN", "6", {198, 18, 4}, 40, 8},
            {"CN", "7", {198, 18, 4}, 48, 8},
            {"CN", "8", {198, 18, 4}, 56, 8},
            {"CN", "9", {198, 18, 4}, 64, 8},
            {"CN", "A", {198, 18, 4}, 72, 8},
            {"DR", "1", {198, 18, 6}, 0, 72},
            {"DR", "2", {198, 18, 6}, 128, 72},
        },
    };
    return s_config;
}

} // namespace Tarvolin::Downloader
