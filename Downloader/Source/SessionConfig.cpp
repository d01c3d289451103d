/*
 * Turns a mode number into a session's tuning: preset counts, then values from an override map,
 * then a direct-download threshold and socket buffer sizes. ApplyEngineProfile drives this, and
 * because later steps overwrite earlier ones, their order decides which setting wins. Buffer sizes
 * are not stored in the config but passed to a replaceable, process-wide receiver; the default one
 * records the latest pair and counts the calls. A separate function tests an address against a
 * built-in list of ranges.
 */
#include "Downloader/Source/SessionConfig.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>

#include "System/Mutex.h"

namespace Tarvolin::Downloader {

namespace {

// The five counts a profile sets and its overrides may change.
struct ProfileCounts {
    // The profiles fill these by position, so reordering the fields changes what each preset
    // means: in {4, 20, 200, 55, 5} the 200 is maxRequests.
    std::int32_t minUploads;
    std::int32_t maxUploads;
    std::int32_t maxRequests;
    std::int32_t maxAllowIn;
    std::int32_t requestBacklog;
};

// Looks up each count under prefix plus name, such as "[Downloader]maxUploads". A result of -1
// counts as no override, so -1 itself cannot be set this way, while 0 and other negative values
// are taken as they are.
void ApplyOverrides(CSessionConfig& config, const OverrideMap& overrides, const std::string& prefix)
{
    struct Field {
        const char* key;
        std::int32_t CSessionConfig::*member;
    };
    static const Field k_fields[] = {
        {"minUploads", &CSessionConfig::m_minUploads},
        {"maxUploads", &CSessionConfig::m_maxUploads},
        {"maxRequests", &CSessionConfig::m_maxRequests},
        {"maxAllowIn", &CSessionConfig::m_maxAllowIn},
        {"requestBacklog", &CSessionConfig::m_requestBacklog},
    };
    for (const Field& field : k_fields) {
        const std::int32_t value = GetIntOverride(overrides, prefix + field.key);
        if (value != -1)
            config.*field.member = value;
    }
}

void SetCounts(CSessionConfig& config, const ProfileCounts& counts)
{
    config.m_minUploads = counts.minUploads;
    config.m_maxUploads = counts.maxUploads;
    config.m_maxRequests = counts.maxRequests;
    config.m_maxAllowIn = counts.maxAllowIn;
    config.m_requestBacklog = counts.requestBacklog;
}

const char* ProfilePrefix(std::int32_t mode)
{
    // The default covers normal mode; ApplyEngineProfile turns unknown modes away before asking
    // for a prefix.
    switch (mode) {
    case k_modeBackground:
        return "[BackgroundDownloader]";
    case k_modeFast:
        return "[DownloaderFast]";
    default:
        return "[Downloader]";
    }
}

// ---- socket buffer sizes ------------------------------------------------------------

struct Recorder {
    Mutex lock;
    SocketBufferSizes sizes;
};

Recorder& Recorded()
{
    // Built on first use, so it is ready even when another file's static initialization hands over
    // sizes.
    static Recorder s_recorder;
    return s_recorder;
}

void RecordSizes(std::int32_t sendSize, std::int32_t receiveSize)
{
    Recorder& recorder = Recorded();
    Mutex::ScopedLock hold(recorder.lock);
    recorder.sizes.sendSize = sendSize;
    recorder.sizes.receiveSize = receiveSize;
    // Counting calls shows a repeated hand-over even when the sizes are the same.
    ++recorder.sizes.calls;
}

// Never null, because the setter puts RecordSizes in for null; HandOverSizes therefore calls it
// without a check.
std::atomic<SocketBufferSizeReceiver> s_receiver{&RecordSizes};

void HandOverSizes(std::int32_t sendSize, std::int32_t receiveSize)
{
    s_receiver.load()(sendSize, receiveSize);
}

// Built-in address ranges, each a base (host byte order) and a number of
// bits; the list ends at the first base of 0. There are none.
struct AddressRange {
    std::uint32_t base;
    std::uint32_t bits;
};
constexpr AddressRange k_builtInRanges[] = {
    {0, 0},
};

} // namespace

void CSessionConfig::ApplyNormalProfile(const OverrideMap& overrides)
{
    SetCounts(*this, {4, 20, 200, 55, 5});
    // The two flags are independent and the second block wins where they overlap: with both set,
    // m_maxAllowIn ends at 100 while m_rateLimit stays 10000. Overrides come last and beat both.
    if (m_modeA != 0) {
        m_maxUploads = 100;
        m_rateLimit = 10000;
        m_maxAllowIn = 1000;
    }
    if (m_modeB != 0) {
        m_maxUploads = 100;
        m_maxAllowIn = 100;
        m_connectionsPerRound = 75;
    }
    ApplyOverrides(*this, overrides, ProfilePrefix(k_modeNormal));
}

// m_modeA and m_modeB are not consulted here or in the background profile, and m_rateLimit and
// m_connectionsPerRound keep whatever they held.
void CSessionConfig::ApplyFastProfile(const OverrideMap& overrides)
{
    SetCounts(*this, {4, 100, 200, 100, 10});
    ApplyOverrides(*this, overrides, ProfilePrefix(k_modeFast));
}

void CSessionConfig::ApplyBackgroundProfile(const OverrideMap& overrides)
{
    SetCounts(*this, {2, 2, 8, 20, 2});
    ApplyOverrides(*this, overrides, ProfilePrefix(k_modeBackground));
}

void SetSocketBufferSizeReceiver(SocketBufferSizeReceiver receiver)
{
    s_receiver.store(receiver != nullptr ? receiver : &RecordSizes);
}

SocketBufferSizes GetRecordedSocketBufferSizes()
{
    Recorder& recorder = Recorded();
    // Copying under the lock keeps the two sizes and the call count from the same hand-over.
    Mutex::ScopedLock hold(recorder.lock);
    return recorder.sizes;
}

bool ApplyEngineProfile(CSessionConfig& config, std::int32_t mode, const OverrideMap& overrides,
                        std::int32_t* threshold)
{
    switch (mode) {
    case k_modeNormal:
        config.ApplyNormalProfile(overrides);
        break;
    case k_modeBackground:
        config.ApplyBackgroundProfile(overrides);
        break;
    case k_modeFast:
        config.ApplyFastProfile(overrides);
        break;
    // An unknown mode leaves the config, the threshold and the receiver untouched.
    default:
        return false;
    }
    // Zero means no fixed threshold. The caller's value stays unless this or the override below
    // replaces it, and the override wins when both are given.
    if (config.m_fixedDirectDownloadThreshold != 0 && threshold != nullptr)
        *threshold = config.m_fixedDirectDownloadThreshold;

    // In the background, small buffers keep the download gentle; otherwise
    // the kernel sizes each socket's buffers to its connection (fixed small
    // buffers would cap every connection's window).
    if (mode == k_modeBackground)
        HandOverSizes(k_backgroundSocketBufferSize, k_backgroundSocketBufferSize);
    else
        HandOverSizes(k_kernelSocketBufferSize, k_kernelSocketBufferSize);

    const std::string prefix = ProfilePrefix(mode);
    const std::int32_t thresholdOverride = GetIntOverride(overrides, prefix + "directDownloadThreshold");
    if (thresholdOverride != -1 && threshold != nullptr)
        *threshold = thresholdOverride;

    const std::int32_t sendSize = GetIntOverride(overrides, prefix + "SendBufSize");
    const std::int32_t receiveSize = GetIntOverride(overrides, prefix + "RcvBufSize");
    // Both sizes must be given; with just one, the profile's pair stands. With both, the receiver
    // gets a second call, so it must accept the later pair as the one that counts.
    if (sendSize != -1 && receiveSize != -1)
        HandOverSizes(sendSize, receiveSize);
    return true;
}

bool IsInBuiltInRanges(std::uint32_t address)
{
    // The ranges are in host order while the address arrives in network order, so it is converted
    // before comparing.
    const std::uint32_t host = ntohl(address);
    for (const AddressRange& range : k_builtInRanges) {
        if (range.base == 0)
            break;
        // Here bits counts the free low bits, not a prefix length: 8 covers 256 addresses starting
        // at the base. The 64-bit arithmetic holds the full 2^32 size and keeps a range that
        // reaches the top of the address space from wrapping to 0.
        const std::uint64_t size = std::uint64_t(1) << std::min<std::uint32_t>(range.bits, 32);
        if (host >= range.base && std::uint64_t(host) < std::uint64_t(range.base) + size)
            return true;
    }
    return false;
}

} // namespace Tarvolin::Downloader
