/*
 * Runs one torrent download from set-up to release. Initialise builds the parts in the order in
 * which they depend on each other, Run then drives them with a tick of about 10 ms until the stop
 * flag or an error stop ends it, and Teardown lets them go again. Within a tick, disk space,
 * direct download, status, connections, tracker and reasons are handled in turn. The tick lock is
 * taken before the connection manager's lock; the locks for status, queue, reasons and peer id are
 * held for short stretches, and the status callback runs outside the status lock.
 */
#include "Downloader/Source/btsession/BTSession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Downloader/Source/Choker.h"
#include "Downloader/Source/Glue/Conn-test/Limiter.h"
#include "Downloader/Source/LocalPeerDiscovery.h"
#include "Downloader/Source/PeerDownloader.h"
#include "Downloader/Source/PiecePicker.h"
#include "Downloader/Source/RateMeasure.h"
#include "Downloader/Source/RegionAddressTable.h"
#include "Downloader/Source/ReportParameter.h"
#include "Downloader/Source/btsession/StreamingRequestBridge.h"
#include "Downloader/Source/storage/TorrentStorage.h"
#include "Shared/TRegCompat/TRegCompat.h"
#include "System/Checksum.h"
#include "System/File/Path.h"
#include "System/Log.h"
#include "System/SHA1.h"
#include "System/Time.h"

namespace Tarvolin::Downloader {

namespace {

// Null means the core's clock. A replacement must count in milliseconds, since EngineSeconds
// divides its value by 1000.
EngineClock g_engineClock = nullptr;

std::uint64_t CoreMilliseconds64()
{
    return Tarvolin::Time::GetMicroseconds() / 1000;
}

// Searches from the back and skips empty parts, so trailing slashes do not matter: "/data/game/"
// gives "game". A path with slashes alone, or an empty one, gives an empty string.
std::string LastComponent(const std::string& path)
{
    const std::vector<std::string> parts = Split(path, '/');
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        if (!it->empty())
            return *it;
    return "";
}

bool EqualNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    // The characters go through unsigned char because tolower is undefined for a negative char,
    // which bytes above 127 would otherwise be where char is signed.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The components of a path, empty ones dropped.
std::vector<std::string> Components(const std::string& path)
{
    std::vector<std::string> out;
    for (const std::string& part : Split(path, '/'))
        if (!part.empty())
            out.push_back(part);
    return out;
}

// Components drops the empty part before a leading slash, so the slash is put back here. The parts
// are therefore taken as starting at the root.
std::string JoinAbsolute(const std::vector<std::string>& parts)
{
    std::string path(1, '/');
    path += JoinPath(parts, '/');
    return path;
}

std::string WorkingFolder()
{
    char buffer[4096];
    Tarvolin::File::GetWorkingDirectory(buffer, sizeof(buffer));
    std::string text = buffer;
    // Callers append "/" and a name, so trailing slashes are cut; the size test keeps the root
    // folder "/" from becoming empty.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// The address of the default interface (no packet is sent: a UDP socket is
// only connected); empty when there is no route.
std::string DefaultInterfaceAddress()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return "";
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(9);
    inet_pton(AF_INET, "192.0.2.1", &remote.sin_addr);
    std::string text;
    // Connecting a datagram socket makes the kernel pick a route and with it a local address,
    // which getsockname then reads. Without a route connect fails and the text stays empty.
    if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0) {
        sockaddr_in local{};
        socklen_t length = sizeof(local);
        char buffer[INET_ADDRSTRLEN] = {};
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            inet_ntop(AF_INET, &local.sin_addr, buffer, sizeof(buffer)) != nullptr)
            text = buffer;
    }
    close(fd);
    return text;
}

std::uint32_t Clamp32(double rate)
{
    // Written as a negation so that a NaN rate gives 0 as well; converting NaN or a value beyond
    // 32 bits to an integer would be undefined.
    if (!(rate > 0))
        return 0;
    if (rate >= 4294967295.0)
        return 4294967295u;
    return static_cast<std::uint32_t>(rate);
}

// The run's tick.
constexpr std::chrono::milliseconds k_tickPeriod{10};

// Below this much free space (and less than is left to download) downloads
// pause; a reading of the free space is trusted for at most this long.
constexpr std::uint64_t k_lowFreeSpace = 524288;
constexpr std::chrono::milliseconds k_freeSpaceRecheck{1000};

std::uint32_t Limit(std::uint32_t value, std::uint32_t low, std::uint32_t high)
{
    return value < low ? low : (value > high ? high : value);
}

} // namespace

void SetEngineClock(EngineClock clock)
{
    g_engineClock = clock;
}

// The 32-bit count wraps after about 49.7 days, so times are compared by their difference. With a
// due time of 4294967290 and a clock that has wrapped to 5, the unsigned difference is 11, and the
// time counts as reached.
std::uint32_t EngineMilliseconds()
{
    return static_cast<std::uint32_t>(g_engineClock != nullptr ? g_engineClock() : CoreMilliseconds64());
}

// Divides the 64-bit count before narrowing it. Dividing EngineMilliseconds instead would send the
// seconds back to 0 at each wrap of the millisecond count.
std::uint32_t EngineSeconds()
{
    return static_cast<std::uint32_t>((g_engineClock != nullptr ? g_engineClock() : CoreMilliseconds64()) / 1000);
}

// One lock for the whole process, made on first use. It covers both the claiming and the releasing
// of instance marks, by whichever session does it.
Tarvolin::Mutex& ClaimLock()
{
    static Tarvolin::Mutex lock;
    return lock;
}

// The square root of the mean squared difference, in whole numbers. Nine samples of 1000 and one
// of 1100 have the mean 1010: nine differences of 10 add 10 each, the one of 90 adds 810, and the
// root of 900 is 30. A difference of 3 or less adds nothing, as 9 / 10 is 0.
std::uint64_t SampleDeviation(const std::uint32_t samples[10], std::uint64_t mean)
{
    // Each difference is below 2^32, so its square fits in 64 bits; dividing
    // each by 10 before adding keeps the sum of ten below 2^64.
    std::uint64_t sum = 0;
    for (int i = 0; i < 10; ++i) {
        const std::uint64_t difference = mean > samples[i] ? mean - samples[i] : samples[i] - mean;
        sum += difference * difference / 10;
    }
    return static_cast<std::uint64_t>(std::sqrt(static_cast<long double>(sum)));
}

// The name is "TQDN", the torrent id in decimal, a dash and the Base64 form of the printable peer
// id, so torrent 42 starts with "TQDN42-". DecodeLocalServiceName takes the same layout apart, so
// the two must change together.
std::string MakeLocalServiceName(std::uint32_t torrentId, const std::string& peerId)
{
    const std::string printable = Printable(peerId, false);
    // Base64 turns three bytes into four characters, so twice the length plus 8 leaves room for
    // padding and a terminator.
    std::string encoded(printable.size() * 2 + 8, '\0');
    const std::size_t length = Base64Encode(printable.data(), printable.size(), encoded.data(), encoded.size());
    // Takes the shorter of the terminated length and the returned count, so that neither a counted
    // terminator nor zero filler ends up in the name.
    encoded.resize(std::strlen(encoded.c_str()) < length ? std::strlen(encoded.c_str()) : length);
    char head[32];
    std::snprintf(head, sizeof(head), "%s%u-", "TQDN", torrentId);
    return head + encoded;
}

// Reads the id up to the first dash and the Base64 text after it. The id is written as soon as the
// dash is found, even when a later check fails; the peer id is written only on success. Callers
// should use both only after true.
bool DecodeLocalServiceName(const std::string& name, std::uint32_t* torrentId, std::string* printablePeerId)
{
    if (name.size() <= 3 || name.compare(0, 4, "TQDN") != 0)
        return false;
    const std::string rest = name.substr(4);
    const std::size_t dash = rest.find('-');
    if (dash == std::string::npos)
        return false;
    const std::string idText = rest.substr(0, dash);
    *torrentId = static_cast<std::uint32_t>(std::strtoul(idText.c_str(), nullptr, 10));
    const std::string encoded = rest.substr(dash + 1);
    if (encoded.empty() || encoded.size() > k_base64MaximumCount)
        return false;
    // Decoded text is shorter than its Base64 form, so this buffer has room to spare; a returned
    // length of 0 or beyond the buffer counts as a failed decoding.
    std::string decoded(encoded.size() + 4, '\0');
    const std::size_t length = Base64Decode(encoded.data(), encoded.size(), decoded.data(), decoded.size());
    if (length == 0 || length > decoded.size())
        return false;
    decoded.resize(length);
    // The text is cut at its first zero byte, and nothing left after that is a failure too. The
    // result is a map key in LocalPeerChanged, where an empty name would stand for no peer.
    if (decoded.find('\0') != std::string::npos)
        decoded.resize(decoded.find('\0'));
    if (decoded.empty())
        return false;
    *printablePeerId = decoded;
    return true;
}

// ---- construction ----------------------------------------------------------------------

BTSession::BTSession(StatusCallback status, LogCallback log, ChooseCallback chooseFolder, ChooseCallback chooseFile,
                     std::int32_t pathMemoryMode, CReportParameter* report, PortNoticeCallback portNotice,
                     UpnpCallback upnp, void* user)
    : m_statusCallback(status), m_logCallback(log), m_chooseFolder(chooseFolder), m_chooseFile(chooseFile),
      m_portNotice(portNotice), m_upnp(upnp), m_user(user), m_pathMemoryMode(pathMemoryMode), m_report(report)
{
    // IsStalled measures from this time until the downloaded total first changes. Left at zero, it
    // could report a stall at its first call.
    m_status.stallReferenceTime = EngineSeconds();
}

BTSession::~BTSession()
{
    // Teardown resets each of these, so after an explicit Teardown nothing is done twice. Teardown
    // also pushes a last status, so the callback and its user pointer must still be usable when
    // the session is destroyed.
    if (m_manager || m_wrapper || m_storage || m_tracker || m_claim != nullptr || m_discovery)
        Teardown();
}

// ---- small services --------------------------------------------------------------------

void BTSession::Log(const char* text)
{
    if (m_logCallback != nullptr)
        m_logCallback(text, m_user);
}

void BTSession::FileLog(std::int32_t channel, const char* fileName, const char* format, ...)
{
    char buffer[1024];
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    // The finished text is passed on through "%s", so a percent sign in the session's name or in
    // the message is not read as a format again. Messages longer than 1023 characters are cut.
    std::string text = m_name.empty() ? std::string(buffer) : m_name + buffer;
    Tarvolin::Log::Write(channel, fileName, "%s", text.c_str());
}

void BTSession::FileLog(const char* text)
{
    FileLog(Tarvolin::Log::kChannelDefault, "Logs/Downloader.log", "%s", text);
}

std::string BTSession::GetLogFolder() const
{
    return DownloaderLogSettings::Get().ChooseFolder("");
}

void BTSession::PushStatus()
{
    // The callback gets a copy made under the status lock and runs outside
    // it: the session's completion report takes the manager's sessions lock,
    // and the manager's worker takes this lock inside that one.
    SessionStatus copy;
    {
        Tarvolin::Mutex::ScopedLock hold(m_statusLock);
        // A value of -1 means undecided. The first push that has both addresses settles it, 1 when
        // the tracker saw another address than the local one, and later pushes leave it alone.
        // This comes before the callback test so that the report is filled without a callback too.
        if (m_report != nullptr && m_report->m_behindNat == -1 && !m_status.trackerAddress.empty() &&
            !m_status.localAddress.empty())
            m_report->m_behindNat = m_status.trackerAddress != m_status.localAddress ? 1 : 0;
        if (m_statusCallback == nullptr)
            return;
        copy = m_status;
    }
    m_statusCallback(copy, m_user);
}

void BTSession::SetTransferSwitches(std::uint8_t downloadPaused, std::uint8_t reducedMode)
{
    // Tick reads these two switches under the tick lock, so both change together between ticks and
    // never in the middle of one.
    Tarvolin::Mutex::ScopedLock hold(m_tickLock);
    m_config.m_downloadPaused = downloadPaused;
    m_config.m_reducedMode = reducedMode;
}

std::uint8_t BTSession::GetDownloadPausedSwitch()
{
    Tarvolin::Mutex::ScopedLock hold(m_tickLock);
    return m_config.m_downloadPaused;
}

std::uint8_t BTSession::GetReducedModeSwitch()
{
    Tarvolin::Mutex::ScopedLock hold(m_tickLock);
    return m_config.m_reducedMode;
}

// The figure is from the last status refresh, not a live count.
std::uint32_t BTSession::GetPendingConnects()
{
    Tarvolin::Mutex::ScopedLock hold(m_statusLock);
    return m_status.connections.pendingConnects;
}

// True from step 23 of Initialise until step 4 of Teardown, the span in which ConnectQueuedPeers
// may use the manager.
bool BTSession::IsReadyForPeers()
{
    Tarvolin::Mutex::ScopedLock hold(m_queueLock);
    return m_initialised;
}

// The return value of 1 is Initialise's own failure result, so a step can end with "return
// Fail(...)". With a null message no log line is written.
std::int32_t BTSession::Fail(std::int32_t code, const char* message)
{
    if (message != nullptr)
        m_logger.Write(message);
    m_errorCode = code;
    m_status.state = k_engineFailed;
    m_state.store(k_engineFailed);
    return 1;
}

// The state is kept twice: in the status that goes to the callback, and in an atomic that can be
// read without the status lock. Both must be set together, as Fail does as well.
void BTSession::SetState(std::int32_t state)
{
    m_status.state = state;
    m_state.store(state);
}

// Both fields carry the bytes still to come: the tracker's "left" figure is read from totalSize2.
// The amount must not be negative, because the cast would turn it into a huge number.
void BTSession::SetAmountLeft(std::int64_t amountLeft)
{
    Tarvolin::Mutex::ScopedLock hold(m_statusLock);
    m_status.totalSize2 = static_cast<std::uint64_t>(amountLeft);
    m_status.totalSize3 = static_cast<std::uint64_t>(amountLeft);
}

// The wrapper gets this session at step 15 of Initialise, before the progress measure exists. A
// loss reported in between can be dropped, because the measure starts from the wrapper's own
// amount left.
void BTSession::DataLost(std::int64_t bytes)
{
    if (m_progress)
        m_progress->DataLost(bytes);
}

void BTSession::PieceLost(std::uint32_t piece)
{
    if (m_picker)
        m_picker->Reopen(piece);
}

std::uint32_t BTSession::GetDownloadRate()
{
    return m_downMeasure ? Clamp32(m_downMeasure->GetRate()) : 0;
}

std::uint32_t BTSession::GetQueuedPeerCount()
{
    Tarvolin::Mutex::ScopedLock hold(m_queueLock);
    return static_cast<std::uint32_t>(m_peerQueue.size());
}

std::string BTSession::GetPeerId() const
{
    Tarvolin::Mutex::ScopedLock hold(m_idLock);
    return m_peerId;
}

std::string BTSession::GetTrackerKey() const
{
    Tarvolin::Mutex::ScopedLock hold(m_idLock);
    return m_trackerKey;
}

// Id and key are replaced under the same lock that announce threads read them through. The new id
// comes from the folder base that Initialise recorded.
void BTSession::RenewPeerId()
{
    Tarvolin::Mutex::ScopedLock hold(m_idLock);
    MakePeerId(&m_peerId, &m_trackerKey, m_peerIdBase);
}

TrackerAnnounceFigures BTSession::GetAnnounceFigures()
{
    TrackerAnnounceFigures figures;
    Tarvolin::Mutex::ScopedLock hold(m_statusLock);
    figures.uploaded = static_cast<std::int64_t>(m_status.uploaded);
    figures.downloaded = static_cast<std::int64_t>(m_status.downloaded);
    figures.left = static_cast<std::int64_t>(m_status.totalSize2);
    const SessionConnectionStatistics& c = m_status.connections;
    // The numbers keep the fixed order of the tracker's "stats" parameter. Index 6 is left at zero
    // here, because the tracker client puts its own count of failed announces there.
    figures.stats[0] = static_cast<std::int32_t>(c.connectionCount);
    figures.stats[1] = static_cast<std::int32_t>(c.snapshotZero);
    figures.stats[2] = static_cast<std::int32_t>(c.maxIncomingPublic);
    figures.stats[3] = static_cast<std::int32_t>(c.maxOutgoingPublic);
    figures.stats[4] = static_cast<std::int32_t>(c.maxIncomingPrivate);
    figures.stats[5] = static_cast<std::int32_t>(c.maxOutgoingPrivate);
    figures.stats[7] = static_cast<std::int32_t>(c.connectsFailed);
    figures.stats[8] = static_cast<std::int32_t>(c.acceptsFailed);
    // The numbers are one-based positions in trackerCounters, in the order in which they are sent:
    // stats[9] takes trackerCounters[2], stats[10] takes trackerCounters[0], and stats[14] takes
    // trackerCounters[5].
    const int order[6] = {3, 1, 5, 4, 2, 6};
    for (int i = 0; i < 6; ++i)
        figures.stats[9 + i] = m_status.trackerCounters[order[i] - 1];
    figures.noInternetPeer = m_noInternetPeerFlagged;
    return figures;
}

void BTSession::ResetAnnouncePeaks()
{
    Tarvolin::Mutex::ScopedLock hold(m_statusLock);
    // The peaks set here restart at the present count and not at zero, since connections open now
    // belong to the next period as well. RefreshStatus raises them from there.
    SessionConnectionStatistics& c = m_status.connections;
    c.maxOutgoing = c.outgoing;
    c.maxIncoming = c.incoming;
    c.maxIncomingPublic = c.incomingPublic;
    c.maxOutgoingPublic = c.outgoingPublic;
    c.maxIncomingPrivate = c.incomingPrivate;
}

void BTSession::ResetCompletionAnnounceMarks(bool completedAnnounce)
{
    // Tick sets both marks just before the completed announce. If that announce's fetch ends
    // first, both are cleared. If another announce's fetch ends before it, only the second mark
    // goes, and the completed one then finds it clear and leaves the first set.
    if (m_completionMarkB && completedAnnounce)
        m_completionMarkA = false;
    m_completionMarkB = false;
}

void BTSession::SetTrackerReportedAddress(const std::string& address)
{
    Tarvolin::Mutex::ScopedLock hold(m_statusLock);
    m_status.trackerAddress = address;
}

// ---- reasons ---------------------------------------------------------------------------

void BTSession::AddReason(std::int32_t code)
{
    Tarvolin::Mutex::ScopedLock hold(m_reasonLock);
    // Tick adds the same code again on each pass while its cause lasts, so duplicates are kept out
    // here. New codes go to the back, and the order matters: the status shows the first two.
    if (std::find(m_reasons.begin(), m_reasons.end(), code) == m_reasons.end())
        m_reasons.push_back(code);
}

void BTSession::RemoveReason(std::int32_t code)
{
    Tarvolin::Mutex::ScopedLock hold(m_reasonLock);
    m_reasons.erase(std::remove(m_reasons.begin(), m_reasons.end(), code), m_reasons.end());
}

bool BTSession::HasReason(std::int32_t code)
{
    Tarvolin::Mutex::ScopedLock hold(m_reasonLock);
    return std::find(m_reasons.begin(), m_reasons.end(), code) != m_reasons.end();
}

std::vector<std::int32_t> BTSession::GetReasons()
{
    Tarvolin::Mutex::ScopedLock hold(m_reasonLock);
    return m_reasons;
}

// Gives 1 without reasons, 3 when one of the four listed codes is present and 2 otherwise. Reasons
// 2 and 12 together give 3; reason 2 alone gives 2.
std::int32_t BTSession::ReasonSeverity()
{
    Tarvolin::Mutex::ScopedLock hold(m_reasonLock);
    if (m_reasons.empty())
        return 1;
    for (std::int32_t code : m_reasons)
        if (code == 8 || code == 12 || code == 13 || code == 17)
            return 3;
    return 2;
}

void BTSession::UpdateReasonsInStatus()
{
    const std::vector<std::int32_t> reasons = GetReasons();
    m_status.severity = ReasonSeverity();
    // Slots without a reason get 0. Of the reasons 2, 14 and 12, in that order, the status shows 2
    // and 14, while the severity of 3 still comes from the unseen 12.
    m_status.firstReason = reasons.size() > 0 ? reasons[0] : 0;
    m_status.secondReason = reasons.size() > 1 ? reasons[1] : 0;
}

// ---- the peer filter and the warm-up ---------------------------------------------------

bool BTSession::IsAddressFiltered(std::uint32_t address)
{
    // The switches work in pairs: the first drops addresses inside the region table and the second
    // those outside it; the third and fourth do the same for the built-in ranges. Any match
    // filters the address, so both switches of a pair together filter every address.
    if (m_config.m_peerFilter[0] != 0 && RegionAddressTableContains(GetRegionAddressTable(), address))
        return true;
    if (m_config.m_peerFilter[1] != 0 && !RegionAddressTableContains(GetRegionAddressTable(), address))
        return true;
    if (m_config.m_peerFilter[2] != 0 && IsInBuiltInRanges(address))
        return true;
    if (m_config.m_peerFilter[3] != 0 && !IsInBuiltInRanges(address))
        return true;
    return false;
}

void BTSession::OnPeerInterested()
{
    std::int32_t expected = 1;
    // The exchange succeeds only when the warm-up stands at 1, so of several interested peers one
    // moves it to 2 and restarts the reference time. RefreshStatus measures the warm-up period
    // from that time.
    if (m_warmUp.compare_exchange_strong(expected, 2))
        m_status.referenceTime = EngineSeconds();
}

// ---- initialise ------------------------------------------------------------------------

bool BTSession::ChooseDestination(const TorrentMetainfo& meta)
{
    const std::string key = std::string(k_pathKeyPrefix) + m_infoHashText;
    char buffer[k_pathBufferSize] = {};
    // With path memory on, a path stored under the torrent's info hash is used without asking. It
    // returns before the unlink below, so a partly downloaded file at that path is kept.
    if (m_pathMemoryMode == 1 && TRegLoadString(key.c_str(), "Path", 0, buffer, sizeof(buffer)) && buffer[0] != 0) {
        m_destination = buffer;
        return true;
    }
    std::snprintf(buffer, sizeof(buffer), "%s", meta.name.c_str());
    const bool oneFile = meta.files.size() < 2;
    // A torrent without a file list counts as one file too. The buffer goes in holding the
    // torrent's name and comes back holding the chosen path; without a callback, or when it
    // declines, Initialise ends with k_errorNoPath.
    ChooseCallback choose = oneFile ? m_chooseFile : m_chooseFolder;
    if (choose == nullptr || !choose(buffer, m_user))
        return false;
    buffer[sizeof(buffer) - 1] = 0;
    // A freshly chosen file path is cleared of an existing file, so the download does not start on
    // foreign content. A chosen folder is left as it is.
    if (oneFile)
        ::unlink(buffer);
    if (m_pathMemoryMode == 1)
        TRegSaveString(key.c_str(), "Path", 0, buffer, 0);
    m_destination = buffer;
    return true;
}

// Works out the absolute path of each file and the base folder for the status. For the torrent
// "Game" with the file "data/a.bin", the destination "/d" gives "/d/Game/data/a.bin". The
// destination "/d/game" already ends in the name, whatever its case, and gives
// "/d/game/data/a.bin".
void BTSession::BuildFileList(const TorrentMetainfo& meta)
{
    m_fileEntries.clear();
    m_totalSize = 0;
    std::string baseFolder;
    if (meta.files.empty()) {
        m_totalSize = static_cast<std::uint64_t>(meta.totalLength);
        std::string path;
        if (!m_destination.empty()) {
            path = m_destination;
            if (m_labelled) {
                if (path.back() != '/')
                    path += "/";
                path += meta.name;
            }
        } else {
            path = WorkingFolder() + "/" + meta.name;
        }
        m_fileEntries.push_back({path, meta.totalLength});
        // A path without a slash gives an empty folder here, which the status turns into "./"
        // below.
        baseFolder = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    } else {
        std::vector<std::string> base = Components(m_destination.empty() ? WorkingFolder() : m_destination);
        const bool nameInDestination = !base.empty() && EqualNoCase(base.back(), meta.name);
        if (!meta.ignoreRoot && !nameInDestination)
            base.push_back(meta.name);
        baseFolder = base.empty() ? std::string("./") : JoinAbsolute(base);
        for (const TorrentFile& file : meta.files) {
            m_totalSize += static_cast<std::uint64_t>(file.length);
            std::vector<std::string> parts = base;
            for (const std::string& part : Components(file.path))
                parts.push_back(part);
            m_fileEntries.push_back({JoinAbsolute(parts), file.length});
        }
    }
    m_status.baseFolder = baseFolder.empty() ? std::string("./") : baseFolder;
    m_status.downloadLabel = meta.downloadLabel.empty() ? m_status.baseFolder : meta.downloadLabel;
    // All three sizes start at the full amount because nothing has been checked on disk yet.
    // SetAmountLeft later changes the second and third; the first stays the whole size.
    m_status.totalSize = m_totalSize;
    m_status.totalSize2 = m_totalSize;
    m_status.totalSize3 = m_totalSize;
}

// Returns 0 when the session is ready to run, 1 on failure with the error code set, and, when the
// stop flag came during the storage check, 2 if all data was there or 3 if not. The flags and the
// override map are kept as pointers, so they must outlive the session. After a failure the parts
// made so far stay until Teardown.
std::int32_t BTSession::Initialise(const CSessionConfig& config, std::atomic<std::uint8_t>* stop,
                                   std::atomic<std::uint8_t>* downloadActive, std::atomic<std::uint8_t>* connected,
                                   const TorrentMetainfo& meta, const OverrideMap* overrides, std::int32_t mode,
                                   const char* torrentPath)
{
    // 1.
    m_config = config;
    m_meta = meta;
    m_stop = stop != nullptr ? stop : &m_ownStop;
    m_downloadActive = downloadActive;
    m_connected = connected;
    m_overrides = overrides;
    static const OverrideMap k_noOverrides;
    const OverrideMap& overrideMap = overrides != nullptr ? *overrides : k_noOverrides;

    // 2.
    std::int32_t threshold = static_cast<std::int32_t>(m_threshold.load());
    // The profile may change both the configuration and the threshold, so it is applied before
    // anything reads them. The range test comes first, so a mode outside 0 to 2 never reaches it.
    if (mode < 0 || mode > 2 || !ApplyEngineProfile(m_config, mode, overrideMap, &threshold)) {
        m_errorCode = k_errorUnknownMode;
        return 1;
    }
    m_threshold = static_cast<std::uint32_t>(threshold);
    m_currentMode = mode;
    m_requestedMode = mode;
    m_status.mode = mode;
    const std::uint8_t background = mode == k_modeBackground ? 1 : 0;

    // 3.
    m_tracker = std::make_unique<TrackerClient>();
    Log("Downloader initializing...");

    // 4.
    const std::string info = EncodeInfo(meta);
    // The hash is taken over the info dictionary encoded anew, so EncodeInfo must give back
    // exactly the bytes the torrent was made from. A single different byte would name another
    // torrent to trackers and peers.
    Tarvolin::SHA1::Compute(m_infoHash, reinterpret_cast<const std::uint8_t*>(info.data()),
                            static_cast<std::uint32_t>(info.size()));
    // A 32-bit number made from the hash, short enough for a local service name. LocalPeerChanged
    // compares it to pass over peers of other torrents.
    m_torrentId = Tarvolin::Checksum::Adler32(m_infoHash, 20, 0);
    m_infoHashText = ToHex(m_infoHash, 20);
    for (char& c : m_infoHashText)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    m_status.infoHash = m_infoHashText;
    if (m_report != nullptr)
        m_report->m_infoHash = m_infoHashText;

    // 5. The working folder is only read here, never changed.
    m_destination = m_config.m_destination;
    if (m_config.m_pathChoice != 0) {
        if (!ChooseDestination(meta)) {
            m_errorCode = k_errorNoPath;
            return 1;
        }
    }
    const std::string& target = m_config.m_targetFolder;
    if (!m_destination.empty() && !target.empty()) {
        std::vector<std::string> parts = Components(m_destination);
        // Avoids a doubled folder when destination and target end alike: for a torrent of several
        // files, "/apps/Game" with the target "Common/game" gives "/apps/Common/game", not
        // "/apps/Game/Common/game".
        if (meta.files.size() >= 2 && !parts.empty() && EqualNoCase(parts.back(), LastComponent(target)))
            parts.pop_back();
        for (const std::string& part : Components(target))
            parts.push_back(part);
        m_downloadFolder = JoinAbsolute(parts);
    } else if (!target.empty()) {
        // Without a destination the target folder is taken from the application's folder, not from
        // the working folder.
        char application[4096] = {};
        char joined[4096] = {};
        Tarvolin::File::GetApplicationFolderPath(application, sizeof(application));
        Tarvolin::File::JoinPath(joined, sizeof(joined), application, target.c_str());
        m_downloadFolder = joined;
    }
    m_status.downloadFolder = m_downloadFolder;

    // 6.
    if (m_destination.empty()) {
        m_downloadPath = WorkingFolder() + "/" + meta.name;
        if (meta.files.size() == 1)
            m_downloadPath += "/" + meta.files[0].path;
    } else {
        m_downloadPath = m_destination;
        // This path is what the instance mark below is claimed for. The name is added only when
        // the destination does not end in it, and a labelled session adds its info hash, so each
        // torrent has a path of its own there.
        if (meta.files.size() >= 2 && LastComponent(m_destination) != meta.name) {
            if (m_downloadPath.back() != '/')
                m_downloadPath += "/";
            m_downloadPath += meta.name;
        }
        if (m_labelled)
            m_downloadPath += "/" + m_infoHashText;
    }

    // 7.
    for (int attempt = 0; attempt < 5 && m_claim == nullptr; ++attempt) {
        // A mark still held by a session that is just ending gets a little time: five tries with
        // four pauses of 10 ms. The claim lock is taken after the pause, so other sessions can
        // claim or release meanwhile.
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Tarvolin::Mutex::ScopedLock hold(ClaimLock());
        m_claim = ClaimInstanceMark(m_downloadPath.c_str());
    }
    if (m_claim == nullptr) {
        m_errorCode = k_errorInstance;
        return 1;
    }

    // 8.
    if (!m_destination.empty())
        m_peerIdBase = m_destination;
    else if (!meta.ignoreRoot)
        m_peerIdBase = WorkingFolder() + "/" + meta.name;
    {
        Tarvolin::Mutex::ScopedLock hold(m_idLock);
        // The base stays in m_peerIdBase because RenewPeerId makes later ids from the same folder.
        MakePeerId(&m_peerId, &m_trackerKey, m_peerIdBase);
    }
    // The log is opened under a name made from the peer id, so it cannot be opened before the id
    // exists.
    m_logger.Open(Printable(m_peerId, true).c_str(), "peer.log");
    m_logger.Write("infohash: " + m_infoHashText);

    // 9.
    std::vector<std::string> trackers;
    // An announce override replaces the torrent's whole tracker list. Empty entries are dropped,
    // so "a||b" gives two trackers. A list that ends up empty is noticed only at step 22, where
    // choosing a tracker fails.
    for (const std::string& entry :
         Split(m_config.m_announceOverride.empty() ? meta.announce : m_config.m_announceOverride, '|'))
        if (!entry.empty())
            trackers.push_back(entry);
    m_tracker->SetTrackers(trackers);

    // 10, 11.
    BuildFileList(meta);
    // One 20-byte digest for each piece. When the string is too short the loop stops at the last
    // whole digest: 50 bytes for 3 pieces fill two, and the third stays zero-filled.
    m_digests.assign(static_cast<std::size_t>(meta.pieceCount), Sha1Digest{});
    for (std::int32_t i = 0; i < meta.pieceCount && static_cast<std::size_t>(20 * i + 20) <= meta.pieces.size(); ++i)
        std::memcpy(m_digests[static_cast<std::size_t>(i)].data(), meta.pieces.data() + 20 * i, 20);

    // 12.
    SetState(k_engineInitialising);
    PushStatus();
    m_logger.Write("initializing storage...");
    m_storage = std::make_unique<TorrentStorage>();
    m_storage->SetStopFlag(m_stop);
    m_storage->SetBackgroundMode(background);
    m_storage->SetPieceCount(static_cast<std::uint32_t>(meta.pieceCount));

    // 13.
    std::uint8_t preallocate = m_config.m_preallocate;
    std::uint8_t check = m_config.m_checkExisting;
    // Streaming forces preallocation on and the check of existing data off, whatever the
    // configuration says. It also needs an alignment length in the torrent.
    if (m_config.m_streamingMode != 0) {
        preallocate = 1;
        check = 0;
        if (meta.alignmentLength <= 0)
            return Fail(k_errorStorage, "It's not a valid torrent file for streaming.");
        // The bridge serves one session at a time, so a second streaming session fails here and
        // leaves the running one undisturbed.
        if (IsStreamingBridgeActive() || !m_storage->SetStreamingMode(meta.alignmentLength, meta.pieceLength))
            return Fail(k_errorStorage, "could not set the storage to the streaming mode");
        if (!StartStreamingBridge(this))
            return Fail(k_errorStorage, "could not create the thread for streaming");
        // Set only once the bridge runs for this session, so that Teardown does not stop a bridge
        // that belongs to another one.
        m_streamingBridge = true;
    } else if (meta.alignmentLength > 0) {
        preallocate = 1;
    }

    // 14.
    if (torrentPath != nullptr && torrentPath[0] != 0)
        m_storage->SetMetaPath(torrentPath);
    std::vector<StorageFileEntry> entries = m_fileEntries;
    if (m_config.m_splitFiles != 0) {
        entries.clear();
        const std::int64_t part = meta.chunkLength > 0 ? meta.chunkLength : meta.pieceLength;
        std::int64_t left = static_cast<std::int64_t>(m_totalSize);
        // Stores the torrent as numbered files of equal length with the rest in the last: 250
        // bytes in parts of 100 give "0" and "1" with 100 each and "2" with 50. The test of part
        // keeps a length of zero from looping forever.
        for (std::uint64_t k = 0; left > 0 && part > 0; ++k) {
            const std::int64_t length = left < part ? left : part;
            entries.push_back({m_destination + "/" + std::to_string(k), length});
            left -= length;
        }
    }
    if (!m_storage->Initialize(entries, preallocate, background))
        return Fail(k_errorStorage, "could not initialize storage");

    // 15.
    m_logger.Write(m_name + "starting m_storageWrapper->Initialize");
    m_wrapper = std::make_unique<StorageWrapper>();
    const bool wrapperReady = m_wrapper->Initialize(
        this, m_storage.get(), static_cast<std::uint32_t>(m_config.m_sliceSize), m_digests,
        static_cast<std::uint32_t>(meta.pieceLength), check, m_stop, background, m_config.m_resumeData,
        m_report != nullptr ? &m_report->m_badData : nullptr);
    m_logger.Write(m_name + "starting m_storageWrapper->Initialize ended.");
    if (!wrapperReady)
        return Fail(k_errorStorage, "could not initialize storage");

    // 16.
    if (IsStopFlagSet())
        return m_wrapper->GetAmountLeft() == 0 ? 2 : 3;

    // 17.
    std::uint64_t freeSpace;
    if (!m_destination.empty()) {
        // With split files the listed paths are not the ones storage uses, so the destination
        // folder stands for the volume. HasEnoughDiskSpace asks about the same path later.
        m_diskSpacePath = m_config.m_splitFiles != 0 || m_fileEntries.empty() ? m_destination : m_fileEntries[0].path;
        freeSpace = GetFreeDiskSpace(m_diskSpacePath.c_str());
    } else {
        m_diskSpacePath.clear();
        freeSpace = GetFreeDiskSpace("");
    }
    // Read after the check of existing data, so pieces already on disk do not count towards the
    // space needed.
    const std::uint64_t left = static_cast<std::uint64_t>(m_wrapper->GetAmountLeft());
    if (freeSpace < left) {
        // Without strict disk space the session goes on, and CheckDiskSpace pauses and resumes
        // downloading from then on. With it the session ends, and the detail carries the
        // shortfall: 700 bytes left with 500 free gives 200.
        if (m_config.m_strictDiskSpace == 0) {
            m_logger.Write("Insufficient disk space, but going on to keep uploading.");
            AddReason(k_reasonLowDiskAtStart);
        } else {
            m_errorDetail = static_cast<std::int64_t>(left - freeSpace);
            return Fail(k_errorDiskSpace, nullptr);
        }
    }

    // 18.
    m_diskPaused = false;
    m_logger.Write("storage initialized.");
    m_choker = std::make_unique<Choker>(this, m_config.m_maxUploads, m_config.m_minUploads);
    const double period = m_config.m_ratePeriod;
    m_upMeasure = std::make_unique<RateMeasure>(period, m_config.m_uploadFudge);
    m_downMeasure = std::make_unique<RateMeasure>(period, 1.0);
    m_peerDownMeasure = std::make_unique<RateMeasure>(period, 1.0);
    m_localDownMeasure = std::make_unique<RateMeasure>(period, 1.0);
    m_localUpMeasure = std::make_unique<RateMeasure>(period, 1.0);
    m_fastUpMeasure = std::make_unique<RateMeasure>(period, 1.0);
    m_fastDownMeasure = std::make_unique<RateMeasure>(period, 1.0);
    // The measure starts from what the check found missing, so the wrapper has to be ready first.
    // The piece view refers to the wrapper and the picker to the view, which fixes the order of
    // these lines.
    m_progress = std::make_unique<ProgressMeasure>(m_wrapper->GetAmountLeft());
    m_pieces = std::make_unique<StorageWrapperPieces>(*m_wrapper);
    m_picker = std::make_unique<PiecePicker>(m_pieces.get(), meta.pieceCount,
                                             static_cast<std::uint32_t>(m_config.m_rarestFirstCutoff));
    // Pieces found on disk are marked complete here, so the picker does not ask peers for them
    // again.
    for (std::uint32_t piece = 0; piece < static_cast<std::uint32_t>(meta.pieceCount); ++piece)
        if (m_wrapper->HavePiece(piece))
            m_picker->Complete(piece);

    // 19.
    if (m_config.m_adaptiveThreshold != 0) {
        std::uint32_t value = 0;
        // A threshold saved by an earlier run replaces the one from the profile. It has to be
        // loaded before step 20 passes it to the direct downloader, and the flag tells the tracker
        // client that it was loaded.
        if (TRegLoadValue(k_thresholdKey, "Threshold", 0, &value)) {
            m_threshold = value;
            m_thresholdLoaded = true;
        }
    }

    // 20.
    m_direct = std::make_unique<HttpDirectDownloader>(
        *this, *m_wrapper, m_picker.get(), *m_downMeasure, *m_progress, *m_fastDownMeasure, period,
        static_cast<std::uint32_t>(meta.pieceLength), meta.chunkLength > 0 ? meta.chunkLength : meta.pieceLength,
        static_cast<std::uint32_t>(meta.pieceCount), m_threshold, meta.servers);
    if (m_config.m_fixedDirectDownloadThreshold != 0)
        m_direct->SetCeiling(static_cast<std::uint32_t>(m_config.m_fixedDirectDownloadThreshold));

    // 21.
    // A negative count (an override such as "-5") asks for nothing, as it
    // says; it must not wrap round into an unbounded one.
    PeerDownloaderSettings downloaderSettings;
    downloaderSettings.backlog = static_cast<std::uint32_t>(std::max(0, m_config.m_requestBacklog));
    downloaderSettings.maxRequests = static_cast<std::uint32_t>(std::max(0, m_config.m_maxRequests));
    downloaderSettings.ratePeriod = period;
    downloaderSettings.snubTime = static_cast<std::uint32_t>(m_config.m_snubTime);
    // A request size of zero could never cover a piece, so it is at least 1.
    downloaderSettings.requestSize = static_cast<std::uint32_t>(std::max(1, m_config.m_sliceSize));
    m_downloader = std::make_unique<PeerDownloader>(
        this, m_pieces.get(), m_picker.get(), downloaderSettings, static_cast<std::uint32_t>(meta.pieceCount),
        DownloaderMeasures{m_downMeasure.get(), m_peerDownMeasure.get(), m_localDownMeasure.get(),
                           m_fastDownMeasure.get(), &m_downloadedTotal});
    // The peer id is copied under its lock and the manager is made outside
    // it: the manager's constructor takes the process-wide live-manager
    // lock, which the network I/O thread holds while it takes a manager's
    // lock, and the session's thread takes the session's own locks under the
    // manager's. No lock of the session's is held around that constructor.
    std::string peerId;
    {
        Tarvolin::Mutex::ScopedLock hold(m_idLock);
        peerId = m_peerId;
    }
    m_manager = std::make_unique<ConnectionManager>(
        this, m_downloader.get(), m_choker.get(), m_pieces.get(), ConnectionManagerSettings::FromConfig(m_config),
        m_infoHash, peerId, ManagerMeasures{m_upMeasure.get(), m_localUpMeasure.get(), m_fastUpMeasure.get()});
    m_counts = std::make_unique<ConnectionManagerCounts>(*m_manager);

    // 22.
    m_tracker->Attach(this, &m_config, m_counts.get());
    if (!m_tracker->ChooseTracker()) {
        // The manager already exists when this step fails, so it is shut down at once and not left
        // open until Teardown.
        m_manager->ShutDown();
        return Fail(k_errorNoTracker, nullptr);
    }

    // 23.
    if (m_config.m_addressReport != 0) {
        m_localAddress = DefaultInterfaceAddress();
        m_localAddress = m_localAddress.substr(0, m_localAddress.find(':'));
    }
    {
        // From here ConnectQueuedPeers acts on the queue, so the manager and everything it was
        // given must be complete. The flag is read under the same queue lock.
        Tarvolin::Mutex::ScopedLock hold(m_queueLock);
        m_initialised = true;
    }
    m_logger.Write("tracker has been initialized.");
    m_logger.Write("creating a port to listen...");
    // The notice comes twice: with 0 before a port is opened, and with 1 at step 25 once the
    // result is known.
    if (m_portNotice != nullptr)
        m_portNotice(m_listenPort, 0, m_user);

    // 24.
    bool listening = false;
    const bool listenFlag = m_config.m_listenAny != 0;
    if (m_config.m_listenPort != 0 && m_manager->Listen(static_cast<std::uint16_t>(m_config.m_listenPort), listenFlag))
        listening = true;
    // Tries the range from its first port until one opens, but only when the fixed port is unset
    // or failed. A range of 6881 to 6889 means at most nine tries, and a first port of 0 means
    // none.
    for (std::int32_t port = m_config.m_firstPort; !listening && port <= m_config.m_lastPort && port > 0 && port < 65536;
         ++port)
        listening = m_manager->Listen(static_cast<std::uint16_t>(port), listenFlag);
    if (listening) {
        m_listenPort = m_manager->GetListenPort();
    } else {
        // The port shown, mapped and announced is 0: none could be opened.
        m_listenPort = 0;
        m_logger.Write("couldn't start server");
        AddReason(k_reasonNoListenPort);
    }

    // 25.
    m_status.peerId = m_peerId;
    m_status.listenPort = m_listenPort;
    m_status.localAddress = m_localAddress;
    // A session that is already complete keeps that state; RefreshStatus follows the same rule.
    if (m_status.state != k_engineComplete)
        SetState(k_engineRunning);
    if (m_portNotice != nullptr)
        m_portNotice(m_listenPort, 1, m_user);
    if (m_upnp != nullptr)
        m_upnp(m_localAddress.c_str(), m_listenPort, m_user);
    // Comes after listening because the registration carries the listen port.
    RegisterLocalPeer();
    if (m_report != nullptr)
        m_report->m_startTime = EngineSeconds();
    return 0;
}

// ---- completion and teardown -----------------------------------------------------------

void BTSession::Complete()
{
    // Makes Run return 2 and skip its last flush. Only the state changes here; the completed
    // announce depends on the mark that Finished sets.
    m_completed = true;
    SetState(k_engineComplete);
    m_status.percent = 100.0f;
    m_status.complete = 1;
    m_logger.Write("Download completed");
    // The remembered path has served its purpose once the download is complete. Without it,
    // ChooseDestination asks again the next time.
    if (m_pathMemoryMode == 1)
        TRegDeleteKey((std::string(k_pathKeyPrefix) + m_infoHashText).c_str(), 0);
}

void BTSession::Finished()
{
    // Tick watches this mark and sends the completed announce once when it sees it.
    m_finished = true;
    m_status.finishTime = EngineSeconds();
    if (m_report != nullptr)
        m_report->m_completionTime = m_status.finishTime;
}

void BTSession::Teardown()
{
    // 1.
    PushStatus();
    // 2.
    if (m_streamingBridge) {
        // The bridge goes first, because its requests end in StreamingRequest, which reads and
        // writes through the storage parts released below.
        StopStreamingBridge(this);
        m_streamingBridge = false;
    }
    // 3.
    if (m_upnp != nullptr && m_initialised)
        m_upnp("", 0xFFFFFFFFu, m_user);
    // 4.
    {
        // Clearing the flag under the queue lock makes ConnectQueuedPeers return early, before the
        // manager is shut down. Peers still waiting are dropped.
        Tarvolin::Mutex::ScopedLock hold(m_queueLock);
        m_initialised = false;
        m_peerQueue.clear();
    }
    // 5.
    if (m_config.m_adaptiveThreshold != 0 && m_direct)
        TRegSaveValue(k_thresholdKey, "Threshold", 0, m_threshold, 0);
    // 6. (What came since the last file completed reaches the disk here.)
    if (m_wrapper) {
        // The flush comes before the resume data, so that the saved state does not speak of pieces
        // that have not reached the disk.
        m_wrapper->FlushAll();
        m_wrapper->SaveResumeData();
    }
    if (m_manager)
        m_manager->ShutDown();
    // The manager goes first, because it holds plain pointers to the downloader, the choker, the
    // piece view and the measures. The direct downloader and the peer downloader follow before the
    // wrapper, picker and measures they were given. Changing this order could leave one of them
    // with a dangling pointer.
    m_manager.reset();
    m_counts.reset();
    m_direct.reset();
    m_downloader.reset();
    m_wrapper.reset();
    m_pieces.reset();
    m_storage.reset();
    m_choker.reset();
    m_upMeasure.reset();
    m_downMeasure.reset();
    m_progress.reset();
    m_peerDownMeasure.reset();
    m_picker.reset();
    m_tracker.reset();
    m_localDownMeasure.reset();
    m_localUpMeasure.reset();
    m_fastUpMeasure.reset();
    m_fastDownMeasure.reset();
    // 7.
    if (m_claim != nullptr) {
        // The mark is released only after wrapper and storage are gone, so another session cannot
        // claim the path while this one still has its files in use.
        Tarvolin::Mutex::ScopedLock hold(ClaimLock());
        ReleaseInstanceMark(m_claim);
        m_claim = nullptr;
    }
    // 8.
    m_discovery.reset();
}

// ---- the run loop ----------------------------------------------------------------------

std::int32_t BTSession::Run()
{
    const std::uint32_t now = EngineMilliseconds();
    // A due time of now makes the first tick run the tracker step and the status refresh at once.
    m_nextAnnounce = now;
    m_nextStatus = now;
    // A run ended by the stop flag returns 3; ErrorStop puts 1 here.
    m_runResult = 3;
    m_status.referenceTime = EngineSeconds();
    // A report that already holds a completion time counts its run from then, otherwise from now.
    if (m_report != nullptr)
        m_report->m_startTime = m_report->m_completionTime != 0 ? m_report->m_completionTime : EngineSeconds();
    if (m_discovery && m_discovery->IsRegistered()) {
        m_discovery->SetPeerCallback(&BTSession::AddRemoveLocalPeer, this);
        m_discovery->Browse(k_localPeerServiceType);
    }
    if (m_config.m_testMode != 0) {
        Tarvolin::Log::SetOption(0, Tarvolin::Log::kOptionSwitchedOff, 0);
        Tarvolin::Log::SetOption(1, Tarvolin::Log::kOptionSwitchedOff, 0);
        Tarvolin::Log::Write(1, "Logs/downloader-testmode.log", "%s", "Downloader Test Mode Log\n");
    }
    // The loop keeps real time (a test's engine clock may stand still).
    using Clock = std::chrono::steady_clock;
    Clock::time_point nextTick = Clock::now() + k_tickPeriod;
    while (!IsStopFlagSet() && m_errorStop.load() == 0) {
        // Rounded up to whole milliseconds: with 0.4 ms left the loop waits 1 ms, where rounding
        // down would wait 0 and spin.
        const auto untilTick = std::chrono::ceil<std::chrono::milliseconds>(nextTick - Clock::now());
        if (untilTick.count() > 0) {
            // Data came for a connection: its messages are handled now (the
            // blocks they bring free room for more requests).
            if (WaitForWakeUp(static_cast<std::uint32_t>(untilTick.count()))) {
                // The tick lock first and the manager's lock second, as in Tick and
                // StreamingRequest. Taking them the other way round in one place could deadlock
                // two threads.
                Tarvolin::Mutex::ScopedLock hold(m_tickLock);
                if (m_manager && m_wrapper) {
                    Tarvolin::Mutex::ScopedLock managerHold(m_manager->GetLock());
                    ProcessConnections();
                }
            }
            // Back to the loop's head, so the stop flags are tested after each wait. The tick's
            // due time is unchanged, so frequent wake-ups do not put the tick off.
            continue;
        }
        // Counted from now and not from the missed time, so a late tick is not followed by a burst
        // of ticks catching up.
        nextTick = Clock::now() + k_tickPeriod;
        {
            Tarvolin::Mutex::ScopedLock hold(m_tickLock);
            Tick();
        }
        // Cleared before the poll, so a change reported during it is still marked in the next
        // tick.
        m_localPeersChanged = false;
        if (m_discovery && m_discovery->IsRegistered())
            m_discovery->Poll();
    }
    if (m_config.m_testMode != 0) {
        Tarvolin::Log::Write(1, "Logs/downloader-testmode.log", "%s", "Done\n");
        Tarvolin::Log::SetOption(1, Tarvolin::Log::kOptionSwitchedOff, 1);
    }
    // What came since the last file completed reaches the disk now, so
    // that a failure is known when the run's result and report are.
    if (m_wrapper && !m_completed) {
        Tarvolin::Mutex::ScopedLock hold(m_tickLock);
        m_wrapper->FlushAll();
        StopOnFlushFailure();
    }
    // Uses the measures, which live until Teardown, and follows the last flush, so totals are
    // taken when no more ticks can change them here.
    FillReportTotals();
    // The stopped announce is sent while the manager still runs. This can take some seconds: Stop
    // waits for a running announce first and then for its own, each with a limit.
    if (m_tracker)
        m_tracker->Stop();
    if (m_manager)
        m_manager->ShutDown();
    // Completion outranks the other results: a session that has completed returns 2 even when an
    // error stop ended its run later.
    return m_completed ? 2 : m_runResult;
}

// Several calls before the run thread looks count as one, and only the first notifies. The pending
// mark stays set, so a wake-up that comes while the run thread is busy ends its next wait at once.
void BTSession::WakeUp()
{
    {
        std::lock_guard<std::mutex> hold(m_wakeLock);
        if (m_wakePending)
            return;
        m_wakePending = true;
    }
    m_wakeSignal.notify_one();
}

bool BTSession::WaitForWakeUp(std::uint32_t milliseconds)
{
    std::unique_lock<std::mutex> hold(m_wakeLock);
    // The condition guards against wake-ups without cause and returns at once when a signal came
    // before the wait. The mark is taken back under the lock; false means that the time ran out.
    m_wakeSignal.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return m_wakePending; });
    const bool woken = m_wakePending;
    m_wakePending = false;
    return woken;
}

// Returns false when the session has to stop. The caller holds the tick lock and the manager's
// lock. The wrapper's error marks are looked at only when ProcessAll returns 0.
bool BTSession::ProcessConnections()
{
    if (m_manager->ProcessAll() != 0)
        return true;
    if (m_wrapper->HasIoError()) {
        bool paused = false;
        if (m_config.m_strictDiskSpace == 0 && !m_diskPaused && IsDiskFullError(m_storage->GetLastError())) {
            // A full disk may be a pause and not an error. The cached reading is dropped first,
            // since it could still claim enough space. If the volume then reports enough after
            // all, nothing is paused and the write error ends the session below.
            m_freeSpace.known = false;
            CheckDiskSpace();
            paused = m_diskPaused;
        }
        if (!paused) {
            ErrorStop(k_errorIo, m_storage->GetLastError(),
                      "IO Error occurred, shutting down. Error: " + std::to_string(m_storage->GetLastError()));
            return false;
        }
    } else if (m_wrapper->NeedsRestart()) {
        // A code of 0 ends the run with result 1 but leaves the error code as it was, so this stop
        // does not show up as an error of its own.
        ErrorStop(0, 0, "Verification Error occurred, rehashing.");
        return false;
    }
    return true;
}

// True when a flush has failed, whether this call stopped the session or an earlier error had done
// so. Before the storage parts exist it is false.
bool BTSession::StopOnFlushFailure()
{
    if (!m_wrapper || !m_storage || !m_wrapper->CheckFlushes())
        return false;
    // The first error the engine stopped on stays.
    if (m_errorStop.load() != 0 && m_errorCode != 0)
        return true;
    const std::uint32_t code = m_storage->GetFlushError();
    const std::string file = m_storage->GetFlushErrorName();
    {
        Tarvolin::Mutex::ScopedLock hold(m_statusLock);
        m_status.errorFile = file;
    }
    ErrorStop(k_errorFlush, code,
              "Flush Error occurred, shutting down. Error: " + std::to_string(code) + ", file: " + file);
    return true;
}

// Only marks the session as failed; the parts stay until Teardown. The stop flag is written last,
// so whoever sees it set finds the result and the error code in place.
void BTSession::ErrorStop(std::int32_t code, std::int64_t detail, const std::string& message)
{
    SetState(k_engineFailed);
    if (code != 0) {
        m_errorCode = code;
        m_errorDetail = detail;
        Tarvolin::Mutex::ScopedLock hold(m_statusLock);
        m_status.errorCode = code;
        m_status.errorDetail = detail;
    }
    m_logger.Write(message);
    m_runResult = 1;
    m_errorStop = 1;
}

void BTSession::Tick()
{
    if (!m_manager || !m_wrapper)
        return;
    Tarvolin::Mutex::ScopedLock managerHold(m_manager->GetLock());
    // Read once and used for all steps, so they agree on the time within one tick.
    const std::uint32_t now = EngineMilliseconds();

    // 1.
    CheckDiskSpace();

    // 2.
    if (!m_diskPaused) {
        bool enabled = m_downloadActive != nullptr && m_downloadActive->load() != 0 && m_config.m_downloadPaused == 0;
        if (m_config.m_adaptiveThreshold != 0 && m_holdOffLength != 0) {
            // AdaptThreshold sets this hold-off to 1000 ms, and direct download stays off while it
            // lasts. The unsigned difference stays right when the clock wraps.
            if (now - m_holdOffStart < m_holdOffLength)
                enabled = false;
            else
                m_holdOffLength = 0;
        }
        m_direct->SetEnabled(enabled);
        m_direct->Tick();
        if (m_direct->IsForbidden()) {
            // Two stages: the first refusal adds the reason and lets the session go on. When the
            // direct downloader is still refused at a later tick and the reason is still there,
            // the session ends with 403 as its detail.
            if (HasReason(k_reasonRefused)) {
                ErrorStop(k_errorForbidden, 403, "HTTP download forbidden. Error: 403");
                return;
            }
            AddReason(k_reasonRefused);
            // Pulls the refresh into this same tick so the reason shows at once: with 300 ms to go
            // and an interval of 1000 ms, the due time moves to 700 ms ago and step 3 finds it
            // passed.
            m_nextStatus -= static_cast<std::uint32_t>(m_config.m_statusInterval);
        }
    }

    // 3.
    if (m_nextStatus - now >= static_cast<std::uint32_t>(m_config.m_statusInterval) ||
        static_cast<std::int32_t>(now - m_nextStatus) >= 0)
        RefreshStatus(now);

    // 4.
    if (IsConnectedSwitchOn()) {
        // Turning the connected switch off closes the peer connections but leaves direct download
        // running, throttled. Turning it on listens again, browses for local peers again and lifts
        // the throttle. With a fixed throttle the direct downloader's setting is not touched.
        if (m_manager->IsShutDown()) {
            m_manager->Relisten();
            if (m_discovery && m_discovery->IsRegistered())
                m_discovery->Browse(k_localPeerServiceType);
        }
        if (m_config.m_fixedThrottle == 0)
            m_direct->SetThrottled(false);
    } else {
        if (!m_manager->IsShutDown())
            m_manager->ShutDown();
        if (m_config.m_fixedThrottle == 0)
            m_direct->SetThrottled(true);
    }

    // 5. (A flush or writeback start that failed is a storage error too:
    // the disk may not hold what was written.)
    if (!ProcessConnections() || StopOnFlushFailure())
        return;

    // (Storage is flushed as files complete and at the end, not every tick.)

    // 7.
    if (m_config.m_trackerTimersOff == 0 && !IsStopFlagSet()) {
        // This is a check every 10 s, not the announce interval: the tracker client decides in its
        // own Tick whether an announce is due. The signed difference stays right when the clock
        // wraps.
        if (static_cast<std::int32_t>(now - m_nextAnnounce) >= 0) {
            m_manager->RoundRobin();
            m_nextAnnounce = now + 10000;
            m_tracker->UpdateInterval(m_currentMode == k_modeBackground, IsConnectedSwitchOn(), m_completed);
            m_tracker->Tick();
        }
        if (m_finished && !m_completedEventSent) {
            // Sent once in a session and outside the 10 s check. The marks are set before
            // Announce, because the announce thread may finish and clear them before the next line
            // here would run.
            m_completedEventSent = true;
            m_completionMarkA = true;
            m_completionMarkB = true;
            m_tracker->Announce(k_trackerEventCompleted);
        }
    }

    // 8.
    const std::uint32_t seconds = EngineSeconds();
    if (seconds - m_status.referenceTime > 299 && !m_manager->SawIncomingPeer() && !m_noInternetPeerFlagged &&
        IsConnectedSwitchOn()) {
        // After 300 s without an incoming peer the flag is set even where the reason is held back.
        // It goes to the tracker with the announce figures, and step 11 clears it when an incoming
        // peer shows up.
        if (m_config.m_delayedStart == 0 && m_pathMemoryMode != 1)
            AddReason(k_reasonNoInternetPeer);
        m_noInternetPeerFlagged = true;
    }

    // 9.
    if (IsStalled()) {
        AddReason(k_reasonStalled);
    } else if (HasReason(k_reasonStalled)) {
        // When data flows again the reason goes and direct download is switched on. This branch
        // needs the reason to be present, so the switch is not forced on at each tick.
        RemoveReason(k_reasonStalled);
        if (m_downloadActive != nullptr)
            m_downloadActive->store(1);
    }

    // 10.
    if (m_config.m_alternativeConnectedReasons == 0) {
        // Two ways to report the switch: normally one reason stands while it is off; in the
        // alternative way one of two reasons stands, one for on and one for off.
        if (!IsConnectedSwitchOn()) {
            AddReason(k_reasonConnectedOff);
        } else if (HasReason(k_reasonConnectedOff)) {
            RemoveReason(k_reasonConnectedOff);
            // The tracker should hear soon that peers can connect again. AnnounceNow only makes
            // the announce due; it goes out with the tracker's tick at step 7, which can be up to
            // 10 s later.
            m_tracker->AnnounceNow();
        }
    } else if (IsConnectedSwitchOn()) {
        AddReason(k_reasonAltConnectedOn);
        if (HasReason(k_reasonAltConnectedOff)) {
            RemoveReason(k_reasonAltConnectedOff);
            m_tracker->AnnounceNow();
        }
    } else {
        AddReason(k_reasonAltConnectedOff);
        RemoveReason(k_reasonAltConnectedOn);
    }

    // 11.
    if (m_manager->SawIncomingPeer() && m_noInternetPeerFlagged) {
        m_noInternetPeerFlagged = false;
        RemoveReason(k_reasonNoInternetPeer);
    }
}

void BTSession::RefreshStatus(std::uint32_t now)
{
    // Runs inside Tick, with the tick lock and the manager's lock held. The status lock is taken
    // only for short stretches, because PushStatus at step 11 takes it again and then calls out.
    const std::uint32_t seconds = EngineSeconds();
    {
        Tarvolin::Mutex::ScopedLock hold(m_statusLock);
        // 1, 2.
        m_status.uploaded = m_upMeasure->GetTotal();
        m_status.downloaded = m_downMeasure->GetTotal();
        m_status.peerDownloaded = m_peerDownMeasure->GetTotal();
        m_status.localDownloaded = m_localDownMeasure->GetTotal();
        m_status.fastUploaded = m_fastUpMeasure->GetTotal();
        m_status.fastDownloaded = m_fastDownMeasure->GetTotal();
        m_status.uploadRate = Clamp32(m_upMeasure->GetRate());
        m_status.downloadRate = Clamp32(m_downMeasure->GetRate());
        m_status.timeLeft = m_progress->TimeLeft();
        m_publishedRate = m_status.downloadRate;
    }
    const double downLong = m_downMeasure->GetRate(1);
    const double upLong = m_upMeasure->GetRate(1);

    // 3.
    if (m_warmUp.load() != 0 && (downLong > 10000.0 || upLong > 10000.0 || m_status.complete != 0))
        m_warmUp = 0;
    // State 2 runs from the moment a peer became interested. When the period is over the warm-up
    // returns to 1, or the period starts again if nothing has been downloaded. State 0 ends it for
    // good: more than 10000 bytes per second either way, or completion, leads there.
    const std::uint32_t period = m_currentMode == k_modeBackground ? 300 : 120;
    if (m_warmUp.load() == 2 && seconds - m_status.referenceTime >= period) {
        if (m_status.downloaded == 0)
            m_status.referenceTime = seconds;
        else
            m_warmUp = 1;
    }

    // 4.
    ConnLimiterUpdate(Clamp32(downLong), Clamp32(upLong));
    ConnLimiterConfigure(m_status.complete != 0, m_status.limiterPermissive != 0,
                         static_cast<std::int64_t>(m_status.downloaded), static_cast<std::int64_t>(m_status.uploaded),
                         static_cast<std::int64_t>(m_totalSize));

    // 5.
    if (m_config.m_rateLimit != 0) {
        // A configured rate limit ends the warm-up and leaves the manager's limits as they were;
        // the measured caps apply only without one.
        m_warmUp = 0;
    } else {
        std::uint32_t downloadCap;
        std::uint32_t uploadCap;
        if (m_currentMode == k_modeBackground) {
            // Background mode keeps within a band: a reserved rate of 50000 gives 20000, one of
            // 4000 gives 10000. During warm-up state 1 it takes 3000 down and nothing up.
            downloadCap = m_warmUp.load() == 1 ? 3000 : Limit(ConnLimiterGetReserved(), 10000, 20000);
            uploadCap = m_warmUp.load() == 1 ? 0 : Limit(ConnLimiterGetLimit(), 7500, 15000);
        } else {
            downloadCap = ConnLimiterGetReserved();
            uploadCap = ConnLimiterGetLimit();
        }
        m_status.connections.downloadCap = downloadCap;
        m_status.connections.uploadCap = uploadCap;
        m_manager->SetDownloadLimit(downloadCap);
        m_manager->SetUploadLimit(uploadCap);
    }

    // 6.
    if (m_currentMode != k_modeBackground && m_config.m_adaptiveThreshold != 0)
        AdaptThreshold(now);

    // 7.
    m_status.rateClass = (m_status.timeLeft == 0 ||
                          (m_status.timeLeft > 0 && m_status.totalSize2 / static_cast<std::uint64_t>(m_status.timeLeft) > 15359))
                             ? 1
                             : 0;

    // 8.
    m_status.maxUploadRate = std::max(m_status.maxUploadRate, m_status.uploadRate);
    m_status.maxDownloadRate = std::max(m_status.maxDownloadRate, m_status.downloadRate);

    // 9.
    ConnSnapshot snapshot;
    if (ConnGetSnapshot(&snapshot) != 0) {
        std::uint32_t allPublic = 0, allPrivate = 0, inPublic = 0, inPrivate = 0;
        const std::uint32_t all = m_manager->CountConnections(&allPublic, &allPrivate);
        const std::uint32_t incoming = m_manager->CountIncoming(&inPublic, &inPrivate);
        Tarvolin::Mutex::ScopedLock hold(m_statusLock);
        SessionConnectionStatistics& c = m_status.connections;
        // Outgoing connections are what is left after the incoming ones. The two counts come from
        // separate calls, so the smaller is subtracted: 4 in all with 5 incoming gives 0 and not a
        // wrapped number near 2^32.
        c.outgoing = all - std::min(all, incoming);
        c.incoming = incoming;
        c.maxOutgoing = std::max(c.maxOutgoing, c.outgoing);
        c.maxIncoming = std::max(c.maxIncoming, c.incoming);
        c.incomingPublic = inPublic;
        c.outgoingPublic = allPublic - std::min(allPublic, inPublic);
        c.incomingPrivate = inPrivate;
        c.outgoingPrivate = allPrivate - std::min(allPrivate, inPrivate);
        c.maxIncomingPublic = std::max(c.maxIncomingPublic, c.incomingPublic);
        c.maxOutgoingPublic = std::max(c.maxOutgoingPublic, c.outgoingPublic);
        c.maxIncomingPrivate = std::max(c.maxIncomingPrivate, c.incomingPrivate);
        c.maxOutgoingPrivate = std::max(c.maxOutgoingPrivate, c.outgoingPrivate);
        c.connectionCount = m_manager->GetConnectionCount();
        c.snapshotZero = snapshot.zero;
        c.connectsStarted = snapshot.connectsStarted;
        c.movedToClosing = snapshot.movedToClosing;
        c.accepted = snapshot.accepted;
        c.listenersOpened = snapshot.listenersOpened;
        c.connectsFailed = snapshot.connectsFailed;
        c.acceptsFailed = snapshot.acceptsFailed;
        c.failedAnnounces = m_tracker->GetFailedAnnounces();
        c.activeEntries = snapshot.activeEntries;
        c.pendingConnects = snapshot.pendingConnects;
        c.closingEntries = snapshot.closingEntries;
        c.description = snapshot.text != nullptr ? snapshot.text : "";
        c.serial = snapshot.serial;
    }

    // 10, 11.
    if (m_status.state != k_engineComplete)
        SetState(k_engineRunning);
    // The reasons go into the status before the push, so the callback sees those of this tick.
    UpdateReasonsInStatus();
    PushStatus();

    // 12.
    if (m_config.m_connectionDump != 0)
        m_manager->DumpConnectionInfo();

    // 13.
    m_status.queuedPeers = GetQueuedPeerCount();
    const bool directOn = m_downloadActive != nullptr && m_downloadActive->load() != 0 && m_config.m_downloadPaused == 0;
    m_status.peers = m_manager->GetStatistics(directOn, m_direct.get());

    // 14.
    if (m_downloadActive != nullptr && m_downloadActive->load() == 0 && !m_completed &&
        seconds >= m_status.referenceTime) {
        // Switches direct download on when it was off at the start. Run sets the reference time to
        // its own beginning, so the time test holds from the first refresh unless that time is
        // moved ahead.
        m_downloadActive->store(1);
        m_downloadAutoEnabled = true;
    }

    // 15.
    m_nextStatus = now + static_cast<std::uint32_t>(m_config.m_statusInterval);
}

void BTSession::AdaptThreshold(std::uint32_t now)
{
    std::uint32_t rate = ConnLimiterGetPeakDownload();
    const std::uint32_t reserved = ConnLimiterGetReserved();
    if (reserved != 0)
        rate = std::min(rate, reserved);
    // Raising the threshold needs no proof: one rate above it is enough. Lowering it takes the ten
    // steady samples gathered below.
    if (rate > m_threshold) {
        m_threshold = m_direct->SetThreshold(rate);
        return;
    }
    ThresholdSamples& s = m_samples;
    if (m_direct->GetRate() == 0) {
        // Without direct download there is nothing to measure, so the samples are dropped and
        // gathering starts over later.
        s.started = false;
        return;
    }
    if (!s.started) {
        // The first pass empties the window and notes the time; the rate of this moment is not
        // recorded.
        s = ThresholdSamples{};
        s.started = true;
        s.lastTime = now;
        return;
    }
    const std::uint32_t since = now - s.lastTime;
    if (since < 500)
        return;
    // Samples lie between 500 and 2000 ms apart. After a longer gap the old ones no longer
    // describe the same stretch of time, so gathering starts over.
    if (since >= 2000) {
        s.started = false;
        return;
    }
    // The window is a ring: the value about to be overwritten leaves the sum and the new one joins
    // it. A sum of 1000 with 100 in the slot and a rate of 150 becomes 1050. Slots not yet used
    // hold 0, so the first round needs no special case.
    s.sum = s.sum - s.samples[s.index] + rate;
    s.samples[s.index] = rate;
    s.lastTime = now;
    // True from the tenth sample on. From then each new sample replaces the oldest and is judged
    // at once.
    if (s.full || s.index == 9) {
        s.full = true;
        s.mean = s.sum / 10;
        s.deviation = SampleDeviation(s.samples, s.mean);
        if (m_manager->GetConnectionCount() >= 1) {
            // With a peer connected, direct download pauses for a second after each judged sample;
            // Tick carries out the pause.
            m_holdOffLength = 1000;
            m_holdOffStart = now;
        }
        // Lowers the threshold only when the rate is steady, with a deviation of 9 or less. The
        // direct downloader returns the value it took, which may differ from the rate.
        if (s.deviation <= 9 && rate < m_threshold)
            m_threshold = m_direct->SetThreshold(rate);
    }
    s.index = (s.index + 1) % 10;
}

// ---- disk space and stalls -------------------------------------------------------------

bool BTSession::HasEnoughDiskSpace()
{
    const std::int64_t left = m_wrapper ? m_wrapper->GetAmountLeft() : 0;
    const std::uint64_t written = m_storage ? m_storage->GetBytesWritten() : 0;
    const auto now = std::chrono::steady_clock::now();
    // The volume is asked again once our own writes since the last answer
    // come near what it had free, once that answer is a second old, and
    // every time while it is short of space.
    if (m_freeSpace.known && !m_diskPaused && now - m_freeSpace.time < k_freeSpaceRecheck) {
        const std::uint64_t since = written - m_freeSpace.written;
        // The cached answer holds only while a good reserve is left. With pieces of 262144 bytes
        // the margin is 1048576: a reading of 10000000 bytes with 9000000 written since leaves
        // 1000000, so the volume is asked again.
        const std::uint64_t margin = k_lowFreeSpace + 2 * std::uint64_t(m_meta.pieceLength);
        if (m_freeSpace.bytes > since && m_freeSpace.bytes - since > margin)
            return true;
    }
    const std::uint64_t freeSpace = GetFreeDiskSpace(m_diskSpacePath.c_str());
    m_freeSpace = FreeSpaceReading{true, freeSpace, written, now};
    // Either test is enough. With 300000 bytes free, 200000 still to download may go on, as
    // everything fits, but 400000 may not. Before the wrapper exists nothing is left, and the
    // answer is yes.
    return freeSpace >= k_lowFreeSpace || freeSpace >= static_cast<std::uint64_t>(left < 0 ? 0 : left);
}

void BTSession::CheckDiskSpace()
{
    if (m_config.m_strictDiskSpace != 0)
        return;
    const bool paused = !HasEnoughDiskSpace();
    // Only a change has effects, so the log lines are written and the reasons changed once for
    // each pause or resume and not at every tick.
    if (paused == m_diskPaused.load())
        return;
    m_diskPaused = paused;
    if (!paused) {
        m_logger.Write("There is enough disk space. resumed downloader.");
        RemoveReason(k_reasonDiskPaused);
        RemoveReason(k_reasonLowDiskAtStart);
        // Puts the next tracker check one second ahead, sooner than the usual 10 s.
        m_nextAnnounce = EngineMilliseconds() + 1000;
    } else {
        m_logger.Write("Insufficient disk space, paused downloading but keep uploading.");
        AddReason(k_reasonDiskPaused);
        RemoveReason(k_reasonLowDiskAtStart);
    }
}

bool BTSession::IsStalled()
{
    const std::uint32_t seconds = EngineSeconds();
    // The total changes only with a status refresh, so a stall is seen at that pace. Any change
    // restarts the count; 360 s without one is a stall unless the download stands at 100 percent.
    if (m_status.downloaded != m_status.stallReferenceTotal) {
        m_status.stallReferenceTotal = m_status.downloaded;
        m_status.stallReferenceTime = seconds;
        return false;
    }
    return seconds - m_status.stallReferenceTime > 359 && m_status.percent < 100.0f;
}

// ---- peers -----------------------------------------------------------------------------

void BTSession::QueuePeer(const std::string& address, std::uint32_t port, bool front)
{
    Tarvolin::Mutex::ScopedLock hold(m_queueLock);
    // Each peer gets a rising arrival number, because its place in the queue does not show its
    // age: front entries are newer than those behind them.
    std::pair<std::uint64_t, PeerAddress> entry{++m_peerArrivals, PeerAddress{address, port, ""}};
    if (front)
        m_peerQueue.push_front(std::move(entry));
    else
        m_peerQueue.push_back(std::move(entry));
    // Over the limit, the peer with the lowest arrival number goes, wherever it stands. Dropping
    // from one end instead could lose a local peer just put at the front.
    while (m_peerQueue.size() > k_peerQueueLimit) {
        auto oldest = m_peerQueue.begin();
        for (auto it = m_peerQueue.begin(); it != m_peerQueue.end(); ++it)
            if (it->first < oldest->first)
                oldest = it;
        m_peerQueue.erase(oldest);
    }
}

void BTSession::QueuePeers(const std::vector<PeerAddress>& peers)
{
    for (const PeerAddress& peer : peers)
        QueuePeer(peer.address, peer.port, false);
}

std::vector<PeerAddress> BTSession::GetPeerQueue()
{
    Tarvolin::Mutex::ScopedLock hold(m_queueLock);
    std::vector<PeerAddress> peers;
    for (const auto& entry : m_peerQueue)
        peers.push_back(entry.second);
    return peers;
}

void BTSession::ConnectQueuedPeers()
{
    // The peers are taken under the queue lock and connected after it is
    // released: the connection manager asks for the queue's size under its
    // own lock, so the two locks are never held the other way round.
    std::vector<PeerAddress> chosen;
    {
        Tarvolin::Mutex::ScopedLock hold(m_queueLock);
        if (!m_initialised || IsStopFlagSet() || m_peerQueue.empty() || !m_manager)
            return;
        // At least one peer in each round; a setting of zero or less would otherwise leave the
        // queue standing.
        const std::uint32_t perRound =
            m_config.m_connectionsPerRound > 0 ? static_cast<std::uint32_t>(m_config.m_connectionsPerRound) : 1;
        while (!m_peerQueue.empty() && chosen.size() < perRound) {
            chosen.push_back(m_peerQueue.front().second);
            m_peerQueue.pop_front();
        }
    }
    std::uint32_t count;
    {
        Tarvolin::Mutex::ScopedLock hold(m_statusLock);
        count = m_status.connections.incoming + m_status.connections.outgoing;
    }
    if (m_manager->IsFull(count)) {
        Tarvolin::Mutex::ScopedLock hold(m_queueLock);
        // Put back from last to first, so that A and B return as A, B. Their arrival number
        // becomes 0, which makes them the first to go when the queue overflows.
        for (auto it = chosen.rbegin(); it != chosen.rend(); ++it)
            m_peerQueue.push_front({0, *it});
        return;
    }
    // Ports outside 1 to 65535 are dropped before the cast, which would turn 65537 into 1.
    for (const PeerAddress& peer : chosen)
        if (peer.port > 0 && peer.port < 65536)
            m_manager->Connect(peer.address, static_cast<std::uint16_t>(peer.port));
}

// ---- streaming -------------------------------------------------------------------------

std::vector<std::uint32_t> BTSession::StreamingWorkList(std::uint32_t kind, const std::vector<std::uint32_t>& pieces)
{
    // Each kind of notice keeps its own last piece. A piece is handed out only when a different
    // one follows, so the one the stream is still in waits: after a start at -1, pieces 4 and 5
    // give 4, and then 5 and 6 give 5.
    std::int64_t& last = m_lastStreamPiece[kind == 1 ? 1 : 0];
    std::vector<std::uint32_t> work;
    for (std::uint32_t piece : pieces) {
        if (static_cast<std::int64_t>(piece) != last) {
            if (last != -1)
                work.push_back(static_cast<std::uint32_t>(last));
            last = piece;
        }
    }
    return work;
}

void BTSession::StreamingRequest(const StreamRangeNotice& notice)
{
    // The tick lock, then the manager's lock (the order of the tick): the
    // network I/O thread reaches the wrapper and the picker under the
    // manager's lock.
    Tarvolin::Mutex::ScopedLock hold(m_tickLock);
    // A notice may come before Initialise has made these or after Teardown has released them; it
    // is then ignored.
    if (!m_wrapper || !m_picker || !m_manager || !m_storage)
        return;
    Tarvolin::Mutex::ScopedLock managerHold(m_manager->GetLock());
    // Only the storage's own handles, and pieces within the torrent.
    const std::vector<std::uint32_t> pieces = m_wrapper->GetPiecesOfFileRange(
        notice.handle, static_cast<std::int64_t>(notice.blockStart), notice.blockLength);
    std::vector<std::uint32_t> valid;
    for (std::uint32_t piece : pieces)
        if (piece < m_wrapper->GetPieceCount())
            valid.push_back(piece);
    const std::vector<std::uint32_t> work = StreamingWorkList(notice.kind, valid);
    for (std::uint32_t piece : work) {
        if (m_wrapper->HavePiece(piece))
            continue;
        // Kind 1 takes the piece from storage and hands it in as if it had been downloaded. Other
        // kinds only move the piece forward in the picker.
        if (notice.kind != 1) {
            m_picker->AddPriority(piece);
            continue;
        }
        const std::int64_t size = m_wrapper->GetPieceSize(piece);
        if (size <= 0)
            continue;
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size));
        if (m_wrapper->ReadSlot(static_cast<std::int32_t>(piece), buffer.data(), 0, size, 2) < 0)
            continue;
        // Names the source for the piece handed in next. It is set back to BitTorrent below, so
        // that pieces from peers are not put down to streaming.
        m_wrapper->SetSource(Streaming);
        m_downloader->AddDownloaded(static_cast<std::uint64_t>(size));
        // Only a piece that PieceCameIn accepts is marked complete and added to the streamed
        // bytes.
        if (!m_wrapper->HavePiece(piece) &&
            m_wrapper->PieceCameIn(piece, 0, buffer.data(), static_cast<std::int32_t>(size), 1)) {
            m_picker->Complete(piece);
            m_streamedBytes += static_cast<std::uint64_t>(size);
        }
        m_wrapper->SetSource(BitTorrent);
    }
}

void BTSession::ResetPicker()
{
    Tarvolin::Mutex::ScopedLock hold(m_tickLock);
    if (m_picker && m_manager) {
        // The same lock order as in Tick, because the picker is reached by other threads under the
        // manager's lock.
        Tarvolin::Mutex::ScopedLock managerHold(m_manager->GetLock());
        m_picker->FlushPriority();
    }
}

void BTSession::FillReportTotals()
{
    // Step 18 makes all the measures together, so testing one of them stands for the others.
    if (m_report == nullptr || !m_upMeasure)
        return;
    m_report->m_uploaded = m_upMeasure->GetTotal();
    m_report->m_downloaded = m_downMeasure->GetTotal();
    m_report->m_downloadedFromPeers = m_peerDownMeasure->GetTotal();
    m_report->m_downloadedLocal = m_localDownMeasure->GetTotal();
    m_report->m_uploadedLocal = m_localUpMeasure->GetTotal();
    m_report->m_uploadedFast = m_fastUpMeasure->GetTotal();
    m_report->m_downloadedFast = m_fastDownMeasure->GetTotal();
}

// ---- local peers -----------------------------------------------------------------------

std::string BTSession::LocalServiceName() const
{
    return MakeLocalServiceName(m_torrentId, GetPeerId());
}

bool BTSession::RegisterLocalPeer()
{
    // The old object is destroyed first, so an earlier registration is given up before the name is
    // registered again.
    m_discovery.reset();
    m_discovery = std::make_unique<LocalPeerDiscovery>();
    // With discovery off the object stays, unregistered, and the tests in Run and Tick then skip
    // browsing and polling.
    if (m_config.m_localDiscoveryOff != 0)
        return false;
    const std::string name = LocalServiceName();
    m_logger.Write("registering DNS-SD peer... : " + name);
    m_discovery->Register(name, k_localPeerServiceType, static_cast<std::uint16_t>(m_listenPort));
    m_registrationTime = EngineMilliseconds();
    if (m_discovery->IsRegistered()) {
        Log("Found DNS-SD service and registering a local peer.");
        if (m_report != nullptr)
            m_report->m_localDiscovery = 1;
        return true;
    }
    Log("Not found DNS-SD service.");
    if (m_report != nullptr)
        m_report->m_localDiscovery = 0;
    return false;
}

void BTSession::AddRemoveLocalPeer(const LocalPeerEntry& entry, const std::string& host, std::uint16_t port,
                                   bool added, void* user)
{
    // The user pointer is the session that Run passed along with this callback.
    static_cast<BTSession*>(user)->LocalPeerChanged(entry.serviceName, host, port, added);
}

void BTSession::LocalPeerChanged(const std::string& serviceName, const std::string& host, std::uint16_t port,
                                 bool added)
{
    char line[1024];
    std::uint32_t id = 0;
    std::string peer;
    if (!DecodeLocalServiceName(serviceName, &id, &peer)) {
        std::snprintf(line, sizeof(line), "DNS-SD AddRemovePeer : decoding name failed. : %s", serviceName.c_str());
        m_logger.WriteLevel(2, line);
        return;
    }
    // The service type is shared by all torrents, so peers of other downloads turn up here too and
    // are passed over.
    if (id != m_torrentId) {
        std::snprintf(line, sizeof(line), "DNS-SD AddRemovePeer : not matched with my torrent %s : %s : %u != %u",
                      host.c_str(), serviceName.c_str(), id, m_torrentId);
        m_logger.WriteLevel(2, line);
        return;
    }
    std::snprintf(line, sizeof(line), "DNS-SD AddRemovePeer : matched with my torrent %s : %s : %u == %u",
                  host.c_str(), serviceName.c_str(), m_torrentId, m_torrentId);
    m_logger.WriteLevel(2, line);
    std::size_t known;
    {
        Tarvolin::Mutex::ScopedLock hold(m_localPeerLock);
        if (added) {
            std::snprintf(line, sizeof(line), "DNS-SD AddPeerToQueue %s (%d): %s", host.c_str(), port,
                          serviceName.c_str());
            m_logger.WriteLevel(2, line);
            // Local peers go to the front, so the next round tries them before the tracker's
            // peers. The queue lock is taken inside the local peer lock here, so code holding the
            // queue lock must not ask for the other.
            QueuePeer(host, port, true);
            // The key is the peer id in its printable form, as it came out of the service name.
            // IsPeerByDNSSD has to look it up in the same form.
            m_localPeers[peer] = 1;
        } else {
            std::snprintf(line, sizeof(line), "DNS-SD Remove Peer %s", peer.c_str());
            m_logger.WriteLevel(2, line);
            m_localPeers.erase(peer);
        }
        known = m_localPeers.size();
    }
    m_localPeersChanged = true;
    // Keeps the highest number seen, so peers that leave do not lower it. The extra one counts
    // this session: two known peers give 3.
    if (m_report != nullptr)
        m_report->m_localPeerCount = std::max<std::uint32_t>(m_report->m_localPeerCount,
                                                             static_cast<std::uint32_t>(known + 1));
}

bool BTSession::IsPeerByDNSSD(const std::string& peerId)
{
    // Service names carry this printable form, so the raw id has to be converted the same way or
    // it would not be found.
    const std::string printable = Printable(peerId, false);
    bool found;
    {
        Tarvolin::Mutex::ScopedLock hold(m_localPeerLock);
        auto it = m_localPeers.find(printable);
        found = it != m_localPeers.end() && it->second != 0;
    }
    m_logger.WriteLevel(2, "DNS-SD IsPeerByDNSSD " + printable + " returns " + (found ? "true" : "false"));
    return found;
}

} // namespace Tarvolin::Downloader
