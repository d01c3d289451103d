// The configuration record of one download. The facade makes one with the
// defaults below in every session handle, the session copies it when it
// loads, and the engine copies it again when it initialises; the engine's
// copy is what every part of the engine reads.
//
// Three download profiles, chosen by the engine's mode, set the connection
// counts and may be overridden key by key from the session's override map
// ("[Downloader]...", "[DownloaderFast]...", "[BackgroundDownloader]...");
// the engine's profile step also sets the socket buffer sizes for new
// sockets and the direct-download threshold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Downloader/Source/DownloaderUtilities.h"

namespace Tarvolin::Downloader {

class CSessionConfig {
public:
    // Every field with its default; mode bytes A and B clear.
    CSessionConfig() = default;
    CSessionConfig(const CSessionConfig&) = default;
    CSessionConfig& operator=(const CSessionConfig&) = default;

    // The profiles: connection counts, then the profile's overrides (a key
    // that is missing, or whose value reads as -1, leaves the count).
    void ApplyNormalProfile(const OverrideMap& overrides);
    void ApplyFastProfile(const OverrideMap& overrides);
    void ApplyBackgroundProfile(const OverrideMap& overrides);

    // Whether peers may be rotated: mode byte A, mode byte B or split files.
    bool AllowsRotation() const { return m_modeA != 0 || m_modeB != 0 || m_splitFiles != 0; }

    // Fields in the record's order (32-bit signed unless stated; a byte is
    // an unsigned 8-bit switch, 0 off).
    std::int32_t m_listenPort = 3871;            // first port tried; 0 = none
    std::int32_t m_reserved0 = 0;
    std::int32_t m_firstPort = 6881;             // the port range tried after it
    std::int32_t m_lastPort = 6999;              // inclusive
    std::int32_t m_reserved1 = 0;
    std::int32_t m_rateLimit = 0;                // kilobytes per second; 0 = none
    std::int32_t m_minUploads = 4;               // choker
    std::int32_t m_maxUploads = 20;              // choker
    std::int32_t m_maxAllowIn = 55;              // connection manager: most connections
    std::int32_t m_maxRequests = 200;            // downloader: request limit
    std::int32_t m_reserved2 = 10;
    std::int32_t m_sliceSize = 16384;            // bytes per request
    std::int32_t m_maxMessageLength = 131072;    // peer wire
    std::int32_t m_connectionsPerRound = 1;      // queued peers per worker round; connections per peer id
    std::int32_t m_reserved3 = 3;
    std::int32_t m_ratePeriod = 20;              // seconds
    std::int32_t m_uploadFudge = 5;              // seconds
    std::int32_t m_rarestFirstCutoff = 4;        // piece picker
    std::int32_t m_snubTime = 30;                // seconds
    std::int32_t m_requestBacklog = 5;           // requests in flight per peer
    std::int32_t m_statusInterval = 1000;        // milliseconds
    std::int32_t m_pieceTimeout = 300;           // seconds
    // Seconds without data before a peer is closed. Peers send keep-alives
    // about every two minutes, so a shorter time-out would drop healthy idle
    // peers of other clients.
    std::int32_t m_idleTimeout = 180;
    std::int32_t m_keepAliveInterval = 40;       // seconds
    std::int32_t m_reserved4 = 30;
    std::int32_t m_fixedDirectDownloadThreshold = 0;  // when not 0: the threshold and the HTTP ceiling
    std::uint8_t m_testMode = 0;                 // "Logs/downloader-testmode.log"
    std::string m_directServerOverride;          // when set, a tracker's servers are not applied
    std::uint8_t m_addressReport = 1;            // the tracker's address parameter
    std::uint8_t m_listenAny = 1;                // the listen call's flag
    std::uint8_t m_checkExisting = 1;            // check existing data at start
    std::int32_t m_pathChoice = -1;              // 0: use the destination as given
    std::uint8_t m_delayedStart = 0;
    std::uint8_t m_option3 = 1;
    std::uint8_t m_reserved5 = 1;
    std::string m_reservedText0;
    std::int32_t m_reserved6 = -2;
    std::uint8_t m_preallocate = 0;
    std::uint8_t m_connectionDump = 0;
    std::string m_announceOverride;              // '|'-separated tracker list; empty: the torrent's
    std::uint8_t m_trackerOff = 0;
    // Refuse peers inside the region address table, outside it, inside the
    // built-in ranges, outside them.
    std::uint8_t m_peerFilter[4] = {0, 0, 0, 0};
    std::uint8_t m_dropSeeds = 0;
    std::uint8_t m_downloadPaused = 0;
    std::uint8_t m_reserved7[2] = {0, 0};
    std::uint8_t m_splitFiles = 0;               // numbered parts; enables peer rotation
    std::uint8_t m_strictDiskSpace = 0;          // too little space fails instead of pausing
    std::uint8_t m_resumeData = 1;
    std::uint8_t m_restartOnBrokenPieces = 0;
    std::uint8_t m_reserved8[2] = {0, 0};
    std::string m_reservedTexts0[5];
    std::vector<std::string> m_reservedTextList;
    std::string m_reservedText1;
    std::string m_destination;                   // set when the session is made
    std::string m_targetFolder;
    std::string m_reservedTexts1[2];
    std::string m_cookieName;                    // for the HTTP direct piece download
    std::string m_cookieValue;
    std::string m_reservedText2;
    std::uint8_t m_streamingMode = 0;
    std::uint8_t m_alternativeConnectedReasons = 0;
    std::uint8_t m_modeA = 0;
    std::uint8_t m_modeB = 0;
    std::string m_reservedText3;
    std::int32_t m_reserved9 = 20;
    std::int32_t m_upnpSetting = 10;             // 0 disables UPnP
    std::uint8_t m_trackerTimersOff = 0;
    std::uint8_t m_localDiscoveryOff = 0;
    std::uint8_t m_reserved10[2] = {0, 0};
    std::string m_reservedText4;
    std::uint8_t m_adaptiveThreshold = 1;
    std::uint8_t m_reserved11 = 0;
    std::uint8_t m_fixedThrottle = 0;
    std::uint8_t m_reducedMode = 0;
};

// The engine's modes.
enum EngineMode : std::int32_t {
    k_modeNormal = 0,
    k_modeBackground = 1,
    k_modeFast = 2,
};

// Where the profile step hands the socket buffer sizes for sockets made
// from then on. The connection layer puts its own receiver in; until then
// the sizes are only recorded (GetRecordedSocketBufferSizes).
using SocketBufferSizeReceiver = void (*)(std::int32_t sendSize, std::int32_t receiveSize);
// Null puts the recording receiver back.
void SetSocketBufferSizeReceiver(SocketBufferSizeReceiver receiver);
struct SocketBufferSizes {
    std::int32_t sendSize = 0;
    std::int32_t receiveSize = 0;
    std::uint32_t calls = 0;   // sizes handed to the recording receiver so far
};
SocketBufferSizes GetRecordedSocketBufferSizes();

// Socket buffer sizes the profile step hands over: a size of -1 leaves the
// buffer to the kernel, which grows it with the connection's window; the
// background profile asks for small buffers.
inline constexpr std::int32_t k_kernelSocketBufferSize = -1;
inline constexpr std::int32_t k_backgroundSocketBufferSize = 3072;

// The engine's profile step for a mode: the profile on the engine's
// configuration; the fixed direct-download threshold (when not 0) as the
// engine's threshold; the profile's socket buffer sizes (send 3072 and
// receive 3072 in background, else the kernel's own sizes); the profile's
// threshold override; and, when both are present, the profile's buffer
// overrides. False, with nothing changed, for an unknown mode.
bool ApplyEngineProfile(CSessionConfig& config, std::int32_t mode, const OverrideMap& overrides,
                        std::int32_t* threshold);

// Whether an IPv4 address (network byte order) lies in one of the built-in
// address ranges. The list is empty, so the answer is always false.
bool IsInBuiltInRanges(std::uint32_t address);

} // namespace Tarvolin::Downloader
