// The torrent file "Installer.tor": the standard torrent keys and the
// installer's own keys beside them, read into a TorrentMetainfo record, the
// HTTP servers that serve pieces directly, the canonical info dictionary and
// the info hash.
//
// The info hash is the SHA-1 of the "info" value's bytes exactly as they
// stand in the file, which is what trackers and every other peer compute.
// The canonical form (EncodeInfo) keeps only the keys this system reads, so
// for a torrent whose info dictionary holds other keys (such as "private")
// or empty path pieces it hashes differently; LoadResponse logs when it does.
//
// A torrent is refused when the files it describes cannot be placed safely
// and exactly: a name or path piece that is "." or "..", or holds '/', '\'
// or a zero byte; a file path that is empty or absolute; a negative length,
// or lengths that sum past 2^63 - 1; a piece length not above 0; a piece
// count other than the total length divided by the piece length, rounded
// up; an "info" that is not a dictionary; a "files" that is not a non-empty
// list of dictionaries each with an integer "length" and a "path" list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Tarvolin::Downloader {

// One HTTP server that serves pieces by URL.
struct ServerEntry {
    std::string url;
    std::string scheme;   // the URL's first seven characters when it holds "http://"
    std::string host;     // after the scheme up to the next '/' (a port stays in it)
    std::string path;     // after that '/'; everything after the scheme when none follows
    std::uint32_t begin = 0;            // first piece the server holds
    std::uint32_t end = 0xFFFFFFFFu;    // last piece it holds, inclusive

    // Whether the server holds the piece (begin <= index <= end, unsigned).
    bool Serves(std::uint32_t index) const { return begin <= index && index <= end; }
};

struct TorrentFile {
    std::string path;       // '/'-separated, relative
    std::int64_t length = 0;
};

struct TorrentMetainfo {
    // Fields as the file gives them; 32-bit fields take the low 32 bits of
    // the integer. Reset() gives the values written here.
    std::string announce;
    std::int32_t creationDate = 0;
    std::int32_t showEula = 0;
    std::int32_t choosePath = -1;
    std::int32_t pieceCount = 0;        // length of "pieces" / 20
    std::string pieces;                 // one 20-byte SHA-1 per piece
    std::int64_t pieceLength = 0;
    std::int64_t chunkLength = 0;       // the piece length when absent or 0
    std::int64_t totalLength = 0;       // single-file torrents only; 0 for a file list
    std::string name;
    std::string launchTarget;           // "mac launch target" wins over "launch target"
    std::string doneLabel;
    std::string downloadLabel;
    std::vector<TorrentFile> files;
    std::string directDownload;         // as written
    std::int32_t downloadType = 0;
    std::vector<ServerEntry> servers;   // "direct download" entries, then "server list" entries
    std::string notesUrl;
    std::string locale;
    std::int32_t autolaunch = -1;
    bool disableP2P = false;
    bool ignoreRoot = false;
    std::int64_t alignmentLength = 0;

    // SHA-1 of the "info" value's bytes as they stand in the file.
    std::array<std::uint8_t, 20> infoHash{};

    void Reset() { *this = TorrentMetainfo(); }

    // The sum of the file lengths (the total length of a single-file torrent).
    std::int64_t GetDataLength() const;
    // The info hash as 40 upper-case hexadecimal digits.
    std::string GetInfoHashText() const;
};

// Resets the record, reads the file through the file stack and parses it.
// False for an empty or null path, a file that cannot be read (or is larger
// than k_maximumTorrentFileSize) and a torrent ParseMetainfo refuses.
bool LoadResponse(const char* path, TorrentMetainfo* record);

inline constexpr std::uint64_t k_maximumTorrentFileSize = 256ull * 1024 * 1024;

// The parse alone, over bytes in memory. The record is reset first, and
// again when the torrent is refused.
bool ParseMetainfo(const std::uint8_t* buffer, std::size_t length, TorrentMetainfo* record);
inline bool ParseMetainfo(const std::string& bytes, TorrentMetainfo* record)
{
    return ParseMetainfo(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), record);
}

// The canonical info dictionary of the record: the single-file form
// ("length", "name", "piece length", "pieces") when the total length is not
// 0, else the file-list form ("files" with "length" and the path split on
// '/', then "name", "piece length", "pieces").
std::string EncodeInfo(const TorrentMetainfo& record);

// Whether the SHA-1 of EncodeInfo differs from the record's info hash.
bool CanonicalInfoHashDiffers(const TorrentMetainfo& record);

// A server-address list ("direct download", a tracker's direct "url"): the
// text split on '|' (empty addresses kept), each "http://" address whose
// host begins with digits and dots followed by a bracketed range list
// before its first '/' expanded into one address per number, as in
// "http://192.0.2.[1-3,7]/data/". At most k_maximumServerAddresses result.
std::vector<std::string> ExpandServerAddresses(const std::string& text);

inline constexpr std::size_t k_maximumServerAddresses = 1024;

} // namespace Tarvolin::Downloader
