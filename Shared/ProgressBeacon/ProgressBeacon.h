// The progress beacon: reports how an install went to the maker's regional
// tracker, in the form of a tracker announce (HTTP GET with info_hash,
// peer_id, key, port, uploaded, downloaded, left, event) with a "stats"
// parameter that carries the report: the application, its version and
// language, and either a message or a stage with its status and error.
// Each report is a pair of announces, "started" with the statistics and
// "stopped" without, sent synchronously on the caller's thread (each request
// with an idle time-out of 10 s). The answers are not examined; a report
// that fails is lost.
//
// The install engine reports the start and end of a streamed install; the
// downloader's statistics report sends its own figures under its own
// application, version and language: it holds Tracker::ScopedStatsLock
// while it saves the texts, sets its own, reports and restores them, so that
// no other report runs in between.
//
// The five regional announce addresses are "http://<host>:3871/announce";
// the hosts are a build setting (TARVOLIN_BEACON_HOST_US, _EU, _KR, _CN,
// _TW), and Tracker::SetRegionAnnounceURL puts another address in place of
// a region's (tests point a region at the loopback).
//
// The values of the statistics text (application, version, language,
// message) have '&', '#', '%', '+', blanks, control bytes and bytes above
// 0x7E percent-encoded, so that no value can add or cut request parameters;
// ',' and '=' stay, the report's own separators.
//
// Every function may be called from any thread; one mutex guards the texts
// and the address, and a report holds it for both of its requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "System/Event.h"
#include "System/Net/URLDownload.h"

// --- the statistics reporter ---------------------------------------------------------

// Copy at most 1023 characters of the text (null: empty).
void SetTrackerStatsApp(const char* text);
void SetTrackerStatsVersion(const char* text);
// Copies the locale (at most 1023 characters); when no announce address is
// set yet, chooses its region's address (none for a locale outside the
// table, compared without regard to case). Returns the address now set
// (empty for none).
std::string SetTrackerStatsLanguage(const char* locale);
std::string GetTrackerStatsApp();
std::string GetTrackerStatsVersion();
std::string GetTrackerStatsLanguage();
// Sets the announce address directly; null or empty means none, which makes
// the next SetTrackerStatsLanguage choose again.
void SetTrackerAnnounceURL(const char* address);
std::string GetTrackerAnnounceURL();
// A report with ",msg=" and the message.
void ReportTrackerMessage(const char* text);
// A report with ",stg=", ",sta=" and, only when error is not 0, ",err=".
void ReportTrackerStage(int32_t stage, int32_t status, int32_t error);
// No report is sent any more in this process (called at shutdown).
void DisableTrackerStats();
bool IsTrackerStatsDisabled();

namespace Tracker {

// The port every announce names, and the regional addresses use.
inline constexpr int32_t k_announcePort = 3871;
// The info hash every announce carries: a marker, not a torrent.
inline constexpr const char* k_markerInfoHash = "RTDIORAEHKGVSVRBQZLH";

enum Region : int32_t {
    k_regionNone = -1,
    k_regionUS = 0,
    k_regionEU,
    k_regionKR,
    k_regionCN,
    k_regionTW,
    k_regionCount,
};

// The region of a locale ("enUS", "esMX": US; "deDE", "enGB", "esES",
// "frFR", "ruRU": EU; "koKR": KR; "zhCN": CN; "zhTW": TW), compared without
// regard to case; k_regionNone for any other.
int32_t RegionOfLocale(const char* locale);
// The region's announce address: the one set for it, else
// "http://<host>:3871/announce" with the host of the build setting. Empty
// for k_regionNone.
std::string GetRegionAnnounceURL(int32_t region);
// Puts an address in place of the region's (null or empty: back to the
// build setting's). An address already chosen is not changed.
void SetRegionAnnounceURL(int32_t region, const char* address);

// Holds the reporter's mutex for the scope (recursive: the reporter's own
// calls work inside it).
class ScopedStatsLock {
public:
    ScopedStatsLock();
    ~ScopedStatsLock();
    ScopedStatsLock(const ScopedStatsLock&) = delete;
    ScopedStatsLock& operator=(const ScopedStatsLock&) = delete;
};

// The announce rule of URL encoding: digits, ASCII letters, '_', '.', '-'
// and '/' stay; every other byte becomes '%' and two upper-case
// hexadecimal digits.
std::string URLEncode(const void* bytes, std::size_t count);
// The encoding of a statistics value (see above).
std::string EncodeStatsValue(const std::string& value);

// The peer id: the machine identifier's first 10 bytes as 20 upper-case
// hexadecimal digits.
std::string PeerIdFromIdentifier(const std::uint8_t identifier[16]);
// The peer id and the key of this process (made on first use): the peer id
// from the machine identifier, or 20 random characters of codes 33 to 254
// without one; the key 8 random digits "0" to "8". The random draws come
// from a generator seeded once per process.
std::string GetPeerId();
std::string GetKey();

// The request of an announce: the address, then "?info_hash=" and the
// marker, "&peer_id=", "&key=" (URL-encoded), "&port=3871", "&uploaded=0",
// then for the first announce of a report (statsText given)
// "&downloaded=0&left=1&event=started" and the statistics text, for the
// second "&downloaded=1&left=0&event=stopped".
std::string BuildAnnounceRequest(const std::string& address, const std::string* statsText);
// "&stats=app=<app>,ver=<version>,lang=<language>" with the values encoded,
// followed by the report's own part.
std::string BuildStatsText(const std::string& reportPart);

// The callback of the beacon's requests: synchronous, a body wanted, an idle
// time-out of 10 s; it keeps what arrives (the reporter does not use it)
// and signals its event when the request has finished.
class TrackerHttpDataDownloadCallBack : public Tarvolin::URL::DownloadCallback {
public:
    TrackerHttpDataDownloadCallBack();
    ~TrackerHttpDataDownloadCallBack() override;
    TrackerHttpDataDownloadCallBack(const TrackerHttpDataDownloadCallBack&) = delete;
    TrackerHttpDataDownloadCallBack& operator=(const TrackerHttpDataDownloadCallBack&) = delete;

    bool WantsBody() override;
    std::uint32_t GetTimeoutMs() override;
    bool IsSynchronous() override;
    bool OnData(const char* data, std::uint32_t length) override;
    void OnFinished(std::int32_t result) override;

    void SetTimeoutMs(std::uint32_t timeoutMs);
    // Waits for the end of a request that DownloadURL accepted; returns at
    // once when it refused the request (it then never calls OnFinished).
    void WaitUntilFinished();

    const std::string& GetReceived() const { return m_received; }
    std::int32_t GetLastResult() const { return m_lastResult; }

private:
    std::string m_received;
    std::uint32_t m_timeoutMs = 10000;
    REvent m_event;
    bool m_synchronous = true;
    int m_unwaitedFinishes = 0;
    std::int32_t m_lastResult = -1;
};

namespace Internal {
// Puts the reporter back as at process start (texts, address, region
// addresses and the off switch), for tests; the peer id and key stay.
void ResetTrackerStats();
} // namespace Internal

} // namespace Tracker
