/*
 * Formats the counters of one run as a single text line and sends it through the progress beacon
 * under a temporary identity. The owner writes the public counters directly, SetIdentity enables
 * sending, and Send has BuildText make the line, with BadDataValue packing the storage counters
 * into one number. The end time must be set before Send, since the durations are worked out from
 * it. Reset leaves the identity alone, so one record can serve several runs.
 */
#include "Downloader/Source/ReportParameter.h"

#include <cinttypes>

#include "Downloader/Source/DownloaderUtilities.h"
#include "Shared/ProgressBeacon/ProgressBeacon.h"
#include "System/String.h"

namespace Tarvolin::Downloader {

namespace {

// One "name,value," field, formatted as the core formats it.
template <typename... Arguments>
void AppendField(std::string& text, const char* format, Arguments... arguments)
{
    // The only string formatted through this buffer is the device text, which is cut to 20
    // characters beforehand; the info hash is appended directly.
    char field[1024];
    Tarvolin::String::Format(field, sizeof field, format, arguments...);
    text += field;
}

} // namespace

CReportParameter::CReportParameter()
{
    Reset();
}

CReportParameter::~CReportParameter() = default;

void CReportParameter::Reset()
{
    m_localDiscovery = 0;
    m_localPeerCount = 0;
    m_behindNat = -1;
    m_upnp = -1;
    m_uploaded = 0;
    m_downloaded = 0;
    m_downloadedFromPeers = 0;
    m_uploadedFast = 0;
    m_downloadedFast = 0;
    m_downloadedLocal = 0;
    m_uploadedLocal = 0;
    m_badData = StorageReportCounters();
    m_startTime = 0;
    m_completionTime = 0;
    m_endTime = 0;
}

void CReportParameter::SetIdentity(const std::string& productCode, const std::string& version,
                                   const std::string& locale)
{
    m_productCode = productCode;
    m_version = version;
    m_locale = locale;
    m_enabled = 1;
}

std::uint32_t CReportParameter::BadDataValue() const
{
    // The recheck count sits above the flags, which use the low five bits, so they cannot disturb
    // each other. Three rechecks with bad HTTP data and a failed flush give 196608 + 2 + 16 =
    // 196626. Only the low 16 bits of the count survive the shift.
    std::uint32_t value = m_badData.rechecks << 16;
    if (m_badData.brokenHadPiece != 0)
        value += 1;
    if (m_badData.badFromHttp != 0)
        value += 2;
    if (m_badData.badFromBitTorrent != 0)
        value += 4;
    if (m_badData.badFromStreaming != 0)
        value += 8;
    // The disk may not hold what was downloaded (a flush failed).
    if (m_badData.flushFailures != 0)
        value += 16;
    return value;
}

std::string CReportParameter::BuildText() const
{
    std::string text;
    AppendField(text, "bg,%d,", static_cast<int>(m_background));
    AppendField(text, "bj,%d,", static_cast<int>(m_localDiscovery));
    AppendField(text, "nbj,%d,", static_cast<std::int32_t>(m_localPeerCount));
    AppendField(text, "bn,%d,", m_behindNat);
    AppendField(text, "upnp,%d,", m_upnp);
    // Cutting before escaping never splits an escape sequence; the escaped text may be longer than
    // the limit.
    const std::string device = PercentEncode(m_device.substr(0, k_reportDeviceLength));
    AppendField(text, "dev,%s,", device.c_str());
    AppendField(text, "dn,%" PRId64 ",", static_cast<std::int64_t>(m_downloaded));
    AppendField(text, "dnp2p,%" PRId64 ",", static_cast<std::int64_t>(m_downloadedFromPeers));
    // Bytes that came from anywhere but peers: 1000 downloaded with 300 from peers gives 700.
    AppendField(text, "dnd,%" PRId64 ",", static_cast<std::int64_t>(m_downloaded - m_downloadedFromPeers));
    AppendField(text, "dnb,%" PRId64 ",", static_cast<std::int64_t>(m_downloadedLocal));
    AppendField(text, "dni,%" PRId64 ",", static_cast<std::int64_t>(m_downloadedFast));
    AppendField(text, "up,%" PRId64 ",", static_cast<std::int64_t>(m_uploaded));
    AppendField(text, "upi,%" PRId64 ",", static_cast<std::int64_t>(m_uploadedFast));
    AppendField(text, "upb,%" PRId64 ",", static_cast<std::int64_t>(m_uploadedLocal));
    AppendField(text, "bad,%d,", static_cast<std::int32_t>(BadDataValue()));
    std::uint32_t downloading;
    std::uint32_t seeding;
    // A completion time of 0 means the run ended unfinished, so all its time counts as
    // downloading. Start 100, completion 160 and end 200 give 60 and 40; without the completion,
    // 100 and 0.
    if (m_completionTime != 0) {
        downloading = m_completionTime - m_startTime;
        seeding = m_endTime - m_completionTime;
    } else {
        downloading = m_endTime - m_startTime;
        seeding = 0;
    }
    AppendField(text, "td,%u,", downloading);
    // No comma ends this field, because the literal appended next begins with one.
    AppendField(text, "ts,%u", seeding);
    text += ",ti,";
    text += m_infoHash;
    return text;
}

void CReportParameter::Send()
{
    // A start time of 0 marks a run that never began, for which the durations would mean nothing.
    if (m_enabled == 0 || m_startTime == 0)
        return;
    // No other report may run while the beacon carries this identity.
    Tracker::ScopedStatsLock hold;
    // Kept as own strings, since the setters below replace the beacon's texts before these are
    // needed again.
    const std::string savedApp = GetTrackerStatsApp();
    const std::string savedVersion = GetTrackerStatsVersion();
    const std::string savedLanguage = GetTrackerStatsLanguage();
    SetTrackerStatsApp(m_productCode.c_str());
    SetTrackerStatsVersion(m_version.c_str());
    SetTrackerAnnounceURL(nullptr);
    SetTrackerStatsLanguage(m_locale.c_str());
    ReportTrackerMessage(BuildText().c_str());
    // The identity goes back before hold is released at the end of the function, so the next
    // holder of the lock finds the beacon's own texts.
    SetTrackerStatsApp(savedApp.c_str());
    SetTrackerStatsVersion(savedVersion.c_str());
    SetTrackerAnnounceURL(nullptr);
    SetTrackerStatsLanguage(savedLanguage.c_str());
}

} // namespace Tarvolin::Downloader
