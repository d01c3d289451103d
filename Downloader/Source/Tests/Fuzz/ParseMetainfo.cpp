// Torrent files of any shape: what loads describes files that stay inside
// the download's folder and pieces that cover the data exactly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Downloader/Source/LoadResponse/TorrentMetainfo.h"

using namespace Tarvolin::Downloader;

// Parses the input once and aborts on any broken promise about the result. A refused input ends
// the run early; an accepted record has its paths and piece figures checked before it goes on to
// the encoding calls, whose results are dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TorrentMetainfo record;
    if (!ParseMetainfo(data, size, &record)) {
        // A refusal must not leave a half-filled record behind.
        if (!record.files.empty() || !record.servers.empty() || record.pieceCount != 0)
            std::abort();
        return 0;
    }
    if (record.pieceLength <= 0 || record.files.empty())
        std::abort();
    std::int64_t total = 0;
    for (const TorrentFile& file : record.files) {
        if (file.length < 0 || file.path.empty() || file.path[0] == '/')
            std::abort();
        if (file.path.find('\\') != std::string::npos || file.path.find('\0') != std::string::npos)
            std::abort();
        for (std::size_t start = 0;;) {
            const std::size_t slash = file.path.find('/', start);
            // On the last component slash is npos, and substr clips the oversized count to the
            // end: "a/../b" yields "a", "..", "b".
            const std::string piece = file.path.substr(start, slash - start);
            if (piece == "." || piece == "..")
                std::abort();
            if (slash == std::string::npos)
                break;
            start = slash + 1;
        }
        total += file.length;
    }
    // Rounds up for a short last piece: 100 bytes in pieces of 64 need 1 + 1 = 2, 128 bytes
    // exactly 2.
    if (record.pieceCount != total / record.pieceLength + (total % record.pieceLength != 0 ? 1 : 0))
        std::abort();
    // Each piece needs a 20-byte SHA-1 digest, so 3 pieces need at least 60 bytes; extra bytes
    // pass.
    if (static_cast<std::size_t>(record.pieceCount) * 20 > record.pieces.size())
        std::abort();
    (void)EncodeInfo(record);
    (void)CanonicalInfoHashDiffers(record);
    return 0;
}
