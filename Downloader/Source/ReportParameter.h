// The statistics report of a download session: counters of one run of its
// engine (bytes by source and destination, local peers, NAT and UPnP
// results, bad data, times) and the identity to report them under. When a
// run ends and the report is enabled, the session sends the record as one
// line of comma-separated name,value pairs through the installer's progress
// beacon, under the report's own product code, version and locale; the
// beacon's own texts are saved before and put back after, with the beacon's
// lock held throughout so that no other report runs in between.
#pragma once

#include <cstdint>
#include <string>

#include "Downloader/Source/storagewrapper/StorageWrapper.h"

namespace Tarvolin::Downloader {

// The device text keeps at most this many characters before escaping.
inline constexpr std::size_t k_reportDeviceLength = 20;

class CReportParameter {
public:
    // Texts empty, not enabled, the background byte 0, then Reset.
    CReportParameter();
    virtual ~CReportParameter();
    CReportParameter(const CReportParameter&) = default;
    CReportParameter& operator=(const CReportParameter&) = default;

    // The counters of one run back to their start: bj, nbj 0, bn and upnp
    // -1, the totals, the bad-data counters and the times 0. Enabled, the
    // texts, bg, dev and ti stay.
    void Reset();
    // Stores the identity and enables the report.
    void SetIdentity(const std::string& productCode, const std::string& version, const std::string& locale);
    // Only when enabled and the start time is not 0: sends BuildText through
    // the beacon under the report's identity, then restores the beacon's.
    void Send();
    // The report's line, from "bg," to ",ti," and the info hash.
    std::string BuildText() const;
    // The "bad" value: the fifth counter shifted left by 16, plus 1, 2, 4, 8
    // for each of the first four counters that is not 0, and 16 when a flush
    // of the storage failed (the sixth counter is not 0).
    std::uint32_t BadDataValue() const;

    std::int32_t m_enabled = 0;
    std::string m_productCode;
    std::string m_version;
    std::string m_locale;
    std::uint8_t m_background = 0;         // bg
    std::uint8_t m_localDiscovery = 0;     // bj: the local peer service was registered
    std::uint32_t m_localPeerCount = 0;    // nbj: most local peers known, plus 1
    std::int32_t m_behindNat = -1;         // bn: -1 unknown, 1 the tracker saw another address, 0 the same
    std::int32_t m_upnp = -1;              // upnp: -1 unknown, 2 mapped, 0 not
    std::string m_device;                  // dev: the UPnP gateway's model name
    std::uint64_t m_uploaded = 0;          // up
    std::uint64_t m_downloaded = 0;        // dn
    std::uint64_t m_downloadedFromPeers = 0;   // dnp2p
    std::uint64_t m_uploadedFast = 0;      // upi
    std::uint64_t m_downloadedFast = 0;    // dni
    std::uint64_t m_downloadedLocal = 0;   // dnb
    std::uint64_t m_uploadedLocal = 0;     // upb
    // Incremented by the piece storage wrapper.
    StorageReportCounters m_badData;
    std::string m_infoHash;                // ti: 40 upper-case hexadecimal digits
    // Seconds of the core's monotonic clock.
    std::uint32_t m_startTime = 0;
    std::uint32_t m_completionTime = 0;
    std::uint32_t m_endTime = 0;
};

} // namespace Tarvolin::Downloader
