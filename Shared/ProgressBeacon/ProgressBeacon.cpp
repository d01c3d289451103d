/*
 * Reports the progress of a program to an announce address as HTTP requests shaped like a tracker
 * client's. Setters fill one process-wide state under a mutex; a report turns that state and its
 * own text into a "started" request, then sends a matching "stopped" one. An address must be set,
 * directly or through a language with a known region, before a report goes out. Functions that
 * hold the mutex call others that take it again, so the mutex has to be re-entrant. The off switch
 * is an atomic outside that mutex.
 */
#include "Shared/ProgressBeacon/ProgressBeacon.h"

#include <strings.h>

#include <atomic>
#include <cstdarg>
#include <random>

#include "Shared/TRegCompat/MachineIdentifier.h"
#include "System/Mutex.h"
#include "System/String.h"

// The hosts of the regional announce addresses come from the build.
#ifndef TARVOLIN_BEACON_HOST_US
#define TARVOLIN_BEACON_HOST_US "us.beacon.tarvolin.invalid"
#endif
#ifndef TARVOLIN_BEACON_HOST_EU
#define TARVOLIN_BEACON_HOST_EU "eu.beacon.tarvolin.invalid"
#endif
#ifndef TARVOLIN_BEACON_HOST_KR
#define TARVOLIN_BEACON_HOST_KR "kr.beacon.tarvolin.invalid"
#endif
#ifndef TARVOLIN_BEACON_HOST_CN
#define TARVOLIN_BEACON_HOST_CN "cn.beacon.tarvolin.invalid"
#endif
#ifndef TARVOLIN_BEACON_HOST_TW
#define TARVOLIN_BEACON_HOST_TW "tw.beacon.tarvolin.invalid"
#endif

namespace {

constexpr std::size_t k_textLimit = 1023;
constexpr const char k_hexDigits[] = "0123456789ABCDEF";

// Indexed by region number, so the order here must follow the k_region constants.
const char* const k_regionHosts[Tracker::k_regionCount] = {
    TARVOLIN_BEACON_HOST_US, TARVOLIN_BEACON_HOST_EU, TARVOLIN_BEACON_HOST_KR,
    TARVOLIN_BEACON_HOST_CN, TARVOLIN_BEACON_HOST_TW,
};

struct LocaleRegion {
    const char* locale;
    int32_t region;
};

const LocaleRegion k_localeRegions[] = {
    {"enUS", Tracker::k_regionUS}, {"esMX", Tracker::k_regionUS},
    {"deDE", Tracker::k_regionEU}, {"enGB", Tracker::k_regionEU},
    {"esES", Tracker::k_regionEU}, {"frFR", Tracker::k_regionEU},
    {"ruRU", Tracker::k_regionEU}, {"koKR", Tracker::k_regionKR},
    {"zhCN", Tracker::k_regionCN}, {"zhTW", Tracker::k_regionTW},
};

// The reporter's state, all under the mutex (the off switch apart).
struct Reporter {
    Tarvolin::Mutex mutex;
    std::string app;
    std::string version;
    std::string language;
    // While empty, reports are dropped without a request.
    std::string address;
    // An empty entry means the region uses its built-in host.
    std::string regionOverrides[Tracker::k_regionCount];
    // Made together with the key by MakeIdentity; a non-empty value marks both as made.
    std::string peerId;
    std::string key;
};

Reporter& State()
{
    // Never destroyed: a report may still run while the process exits.
    static Reporter* reporter = new Reporter;
    return *reporter;
}

// Kept out of the mutex so that switching off doesn't wait for a report that holds it during its
// requests.
std::atomic<bool> s_disabled{false};

// Null becomes an empty string. The limit counts the characters before escaping, so the encoded
// value can grow to three times that length.
std::string Bounded(const char* text)
{
    if (text == nullptr)
        return std::string();
    std::string copy(text);
    if (copy.size() > k_textLimit)
        copy.resize(k_textLimit);
    return copy;
}

// The process's generator for the key and the fallback peer id, seeded once.
std::mt19937& Generator()
{
    static std::mt19937 generator{std::random_device{}()};
    return generator;
}

// Under the mutex.
void MakeIdentity(Reporter& state)
{
    // One check covers both values: the key is made only in the pass that makes the peer id, so
    // the pair stays the same for the life of the process.
    if (!state.peerId.empty())
        return;
    std::uint8_t identifier[16];
    if (GetMachineIdentifier(identifier)) {
        state.peerId = Tracker::PeerIdFromIdentifier(identifier);
    } else {
        // Twenty characters, the same length as the identifier's hex form. The codes run from 33
        // to 254, so some are not ASCII and rely on URLEncode to travel in the request.
        for (int i = 0; i < 20; ++i)
            state.peerId += static_cast<char>(Generator()() % 222 + 33);
    }
    for (int i = 0; i < 8; ++i)
        state.key += static_cast<char>('0' + Generator()() % 9);
}

// printf-style formatting into at most 1023 characters (the core's bounded
// printf, so "%I64d" and its kin work).
std::string FormatPart(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string FormatPart(const char* format, ...)
{
    char buffer[k_textLimit + 1];
    va_list arguments;
    va_start(arguments, format);
    Tarvolin::String::VFormat(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return buffer;
}

// A formatted report part of at most 1023 characters; an escape that the
// limit cut in two is dropped whole.
std::string LimitPart(std::string part)
{
    // A part of exactly 1023 characters may already have been cut by FormatPart, hence >= and not
    // >.
    if (part.size() >= k_textLimit) {
        part.resize(k_textLimit);
        // Only a '%' in the last two places starts a broken escape: at 1021 or 1022 its digits run
        // past the end, while one at 1020 ends at 1022 and is whole. This relies on the text being
        // encoded already, so that each '%' starts an escape.
        const std::size_t percent = part.find('%', part.size() >= 2 ? part.size() - 2 : 0);
        if (percent != std::string::npos)
            part.resize(percent);
    }
    return part;
}

// Holds the mutex across both requests, so reports go out one at a time with their pairs unmixed,
// and a setter or getter on another thread waits until the pair is done.
void SendReport(const std::string& reportPart)
{
    if (s_disabled.load())
        return;
    Reporter& state = State();
    Tarvolin::Mutex::ScopedLock lock(state.mutex);
    // Checked again because the switch may have been thrown while this thread waited for the
    // mutex. Past this point both requests are sent even if reporting is disabled meanwhile.
    if (s_disabled.load() || state.address.empty())
        return;
    MakeIdentity(state);
    const std::string stats = Tracker::BuildStatsText(reportPart);
    Tracker::TrackerHttpDataDownloadCallBack callback;
    const std::string started = Tracker::BuildAnnounceRequest(state.address, &stats);
    Tarvolin::URL::DownloadURL(started.c_str(), &callback);
    // Also clears the finish count, which lets the same callback serve the second request.
    callback.WaitUntilFinished();
    const std::string stopped = Tracker::BuildAnnounceRequest(state.address, nullptr);
    Tarvolin::URL::DownloadURL(stopped.c_str(), &callback);
    callback.WaitUntilFinished();
}

} // namespace

// --- the statistics reporter ---------------------------------------------------------

void SetTrackerStatsApp(const char* text)
{
    Reporter& state = State();
    Tarvolin::Mutex::ScopedLock lock(state.mutex);
    state.app = Bounded(text);
}

void SetTrackerStatsVersion(const char* text)
{
    Reporter& state = State();
    Tarvolin::Mutex::ScopedLock lock(state.mutex);
    state.version = Bounded(text);
}

std::string SetTrackerStatsLanguage(const char* locale)
{
    Reporter& state = State();
    Tarvolin::Mutex::ScopedLock lock(state.mutex);
    state.language = Bounded(locale);
    // Only an empty address is filled in, so one set explicitly, or derived from an earlier
    // language, stays when the language changes.
    if (state.address.empty())
        state.address = Tracker::GetRegionAnnounceURL(Tracker::RegionOfLocale(state.language.c_str()));
    return state.address;
}

std::string GetTrackerStatsApp()
{
    Reporter& state = State();
    Tarvolin::Mutex::ScopedLock lock(state.mutex);
    return state.app;
}

std::string GetTrackerStatsVersion()
{
    Reporter& state = State();
    Tarvolin::Mutex::ScopedLock lock(state.mutex);
    return state.version;
}

std::string GetTrackerStatsLanguage()
{
    Reporter& state = State();
    Tarvolin::Mutex::ScopedLock lock(state.mutex);
    return state.language;
}

// Null or an empty string clears the address, which stops reports until another is set or a
// language supplies one. Unlike the app and version texts, the address is not shortened.
void SetTrackerAnnounceURL(const char* address)
{
    Reporter& state = State();
    Tarvolin::Mutex::ScopedLock lock(state.mutex);
    state.address = address != nullptr ? address : "";
}

std::string GetTrackerAnnounceURL()
{
    Reporter& state = State();
    Tarvolin::Mutex::ScopedLock lock(state.mutex);
    return state.address;
}

void ReportTrackerMessage(const char* text)
{
    // Encoded before the limit is applied, since LimitPart looks for cut escapes. A null text is
    // still reported, as an empty message.
    const std::string message = Tracker::EncodeStatsValue(text != nullptr ? text : "");
    SendReport(LimitPart(FormatPart(",msg=%s", message.c_str())));
}

void ReportTrackerStage(int32_t stage, int32_t status, int32_t error)
{
    // Stage 3 with status 1 gives ",stg=3,sta=1"; an error of 5 adds ",err=5", while 0 leaves the
    // field out.
    std::string part = FormatPart(",stg=%d,sta=%d", stage, status);
    if (error != 0)
        part += FormatPart(",err=%d", error);
    SendReport(LimitPart(part));
}

void DisableTrackerStats()
{
    s_disabled.store(true);
}

bool IsTrackerStatsDisabled()
{
    return s_disabled.load();
}

namespace Tracker {

int32_t RegionOfLocale(const char* locale)
{
    if (locale == nullptr)
        return k_regionNone;
    // The case of the letters doesn't matter, but the form does: "engb" finds enGB, "en-GB" finds
    // nothing.
    for (const LocaleRegion& entry : k_localeRegions)
        if (strcasecmp(entry.locale, locale) == 0)
            return entry.region;
    return k_regionNone;
}

std::string GetRegionAnnounceURL(int32_t region)
{
    // The region indexes both the overrides and the host table, so anything outside them ends here
    // with an empty address.
    if (region < 0 || region >= k_regionCount)
        return std::string();
    Reporter& state = State();
    Tarvolin::Mutex::ScopedLock lock(state.mutex);
    if (!state.regionOverrides[region].empty())
        return state.regionOverrides[region];
    return std::string("http://") + k_regionHosts[region] + ":" + std::to_string(k_announcePort) +
           "/announce";
}

// Affects later lookups only: an address already taken into use stays as it is. Null or an empty
// string brings the built-in host back.
void SetRegionAnnounceURL(int32_t region, const char* address)
{
    if (region < 0 || region >= k_regionCount)
        return;
    Reporter& state = State();
    Tarvolin::Mutex::ScopedLock lock(state.mutex);
    state.regionOverrides[region] = address != nullptr ? address : "";
}

// Lets a caller group several calls into one step. Other threads' setters, getters and reports
// wait until the destructor unlocks; the off switch doesn't.
ScopedStatsLock::ScopedStatsLock()
{
    State().mutex.Lock();
}

ScopedStatsLock::~ScopedStatsLock()
{
    State().mutex.Unlock();
}

std::string URLEncode(const void* bytes, std::size_t count)
{
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    std::string encoded;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char c = p[i];
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
            c == '.' || c == '-' || c == '/') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            // The high half of the byte comes first: '+' is 0x2B and becomes "%2B".
            encoded += k_hexDigits[c >> 4];
            encoded += k_hexDigits[c & 15];
        }
    }
    return encoded;
}

// Escapes less than URLEncode: printable punctuation stays readable, except the characters that
// would break the query or be decoded as something else. "50% & up" becomes "50%25%20%26%20up".
std::string EncodeStatsValue(const std::string& value)
{
    std::string encoded;
    for (const char ch : value) {
        // Unsigned, or bytes from 0x80 up could turn negative and index outside the digit table.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || c == '&' || c == '#' || c == '%' || c == '+') {
            encoded += '%';
            encoded += k_hexDigits[c >> 4];
            encoded += k_hexDigits[c & 15];
        } else {
            encoded += ch;
        }
    }
    return encoded;
}

// Uses the first 10 of the 16 bytes, two hex digits each, which gives the 20 characters of a peer
// id.
std::string PeerIdFromIdentifier(const std::uint8_t identifier[16])
{
    std::string peerId;
    for (int i = 0; i < 10; ++i) {
        peerId += k_hexDigits[identifier[i] >> 4];
        peerId += k_hexDigits[identifier[i] & 15];
    }
    return peerId;
}

std::string GetPeerId()
{
    Reporter& state = State();
    Tarvolin::Mutex::ScopedLock lock(state.mutex);
    MakeIdentity(state);
    return state.peerId;
}

std::string GetKey()
{
    Reporter& state = State();
    Tarvolin::Mutex::ScopedLock lock(state.mutex);
    MakeIdentity(state);
    return state.key;
}

// A non-null statsText selects the "started" form, null the "stopped" one. The text is appended as
// it is, so it must be encoded already and begin with '&'.
std::string BuildAnnounceRequest(const std::string& address, const std::string* statsText)
{
    const std::string peerId = GetPeerId();
    const std::string key = GetKey();
    std::string request = address;
    request += "?info_hash=";
    request += URLEncode(k_markerInfoHash, 20);
    request += "&peer_id=";
    request += URLEncode(peerId.data(), peerId.size());
    request += "&key=";
    request += URLEncode(key.data(), key.size());
    request += "&port=" + std::to_string(k_announcePort);
    request += "&uploaded=0";
    if (statsText != nullptr) {
        request += "&downloaded=0&left=1&event=started";
        request += *statsText;
    } else {
        request += "&downloaded=1&left=0&event=stopped";
    }
    return request;
}

// The report part brings its own leading comma and is not encoded here. With app "Setup", version
// "1.0", language "enUS" and ",stg=3,sta=1" the result is
// "&stats=app=Setup,ver=1.0,lang=enUS,stg=3,sta=1".
std::string BuildStatsText(const std::string& reportPart)
{
    Reporter& state = State();
    Tarvolin::Mutex::ScopedLock lock(state.mutex);
    return "&stats=app=" + EncodeStatsValue(state.app) + ",ver=" + EncodeStatsValue(state.version) +
           ",lang=" + EncodeStatsValue(state.language) + reportPart;
}

// --- the request callback ------------------------------------------------------------

TrackerHttpDataDownloadCallBack::TrackerHttpDataDownloadCallBack() = default;

// The callback must outlive its requests, because OnFinished sets this event.
TrackerHttpDataDownloadCallBack::~TrackerHttpDataDownloadCallBack()
{
    Tarvolin::Event::Destroy(&m_event);
}

bool TrackerHttpDataDownloadCallBack::WantsBody()
{
    return true;
}

std::uint32_t TrackerHttpDataDownloadCallBack::GetTimeoutMs()
{
    return m_timeoutMs;
}

bool TrackerHttpDataDownloadCallBack::IsSynchronous()
{
    return m_synchronous;
}

bool TrackerHttpDataDownloadCallBack::OnData(const char* data, std::uint32_t length)
{
    // Nothing clears this between requests, so a reused callback gathers the bodies one after the
    // other.
    m_received.append(data, length);
    return true;
}

void TrackerHttpDataDownloadCallBack::OnFinished(std::int32_t result)
{
    m_lastResult = result;
    ++m_unwaitedFinishes;
    // Set last, so that a thread released by the event finds the result and the count already
    // stored.
    Tarvolin::Event::Set(&m_event);
}

void TrackerHttpDataDownloadCallBack::SetTimeoutMs(std::uint32_t timeoutMs)
{
    m_timeoutMs = timeoutMs;
}

void TrackerHttpDataDownloadCallBack::WaitUntilFinished()
{
    // Synchronous requests finish on this thread before DownloadURL returns.
    if (m_unwaitedFinishes == 0)
        return;
    Tarvolin::Event::Wait(&m_event);
    m_unwaitedFinishes = 0;
}

namespace Internal {

// Leaves the peer id and key alone, so the identity survives a reset. Reporting is switched on
// again, but nothing is sent until an address is set.
void ResetTrackerStats()
{
    Reporter& state = State();
    Tarvolin::Mutex::ScopedLock lock(state.mutex);
    state.app.clear();
    state.version.clear();
    state.language.clear();
    state.address.clear();
    for (std::string& address : state.regionOverrides)
        address.clear();
    s_disabled.store(false);
}

} // namespace Internal

} // namespace Tracker
