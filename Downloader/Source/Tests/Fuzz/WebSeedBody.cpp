// Bodies of HTTP direct (web seed) downloads matched to their pieces: for
// each piece in turn the input gives the piece's size, the body a server
// sends in pieces of arbitrary lengths, and how the download ends. A piece
// is ready only when its download finished with exactly its size, and then
// holds exactly the bytes sent; a body that grows past its piece is refused
// at once and never kept; a refused, short or failed body leaves nothing
// behind for the next piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "Downloader/Source/HttpDirectDownloader.h"

using namespace Tarvolin::Downloader;

namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint32_t Take(std::uint32_t bytes)
    {
        std::uint32_t value = 0;
        for (std::uint32_t i = 0; i < bytes && size > 0; ++i, ++data, --size)
            value = value << 8 | *data;
        return value;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in{data, size};
    auto shared = std::make_shared<HttpDirectShared>();
    bool forbidden = false;  // a 403 switches the downloads off for good
    for (std::int32_t piece = 0; in.size > 0 && piece < 64; ++piece) {
        const std::uint32_t pieceSize = in.Take(2) % 4097;
        const std::uint32_t parts = in.Take(1) % 9;
        const std::int32_t result = static_cast<std::int32_t>(in.Take(1) % 12);
        // As the downloader starts a piece.
        {
            Tarvolin::Mutex::ScopedLock hold(shared->lock);
            shared->currentPiece = piece;
            shared->currentPieceSize = pieceSize;
            shared->pieceReady = false;
            shared->buffer.clear();
        }
        auto* callback = new PieceDownloadCallback(shared, piece, pieceSize, true);
        std::string sent;
        bool refused = false;
        for (std::uint32_t part = 0; part < parts && !refused; ++part) {
            std::uint32_t length = in.Take(2) % 2048;
            if (length > in.size)
                length = static_cast<std::uint32_t>(in.size);
            const std::string bytes(reinterpret_cast<const char*>(in.data), length);
            in.data += length;
            in.size -= length;
            sent += bytes;
            const bool taken = callback->OnData(bytes.data(), length);
            if (taken != (sent.size() <= pieceSize))
                std::abort();
            refused = !taken;
        }
        // A refused body ends the download with "data refused".
        callback->OnFinished(refused ? Tarvolin::URL::kResultDataRefused : result);
        const bool whole = !refused && result == Tarvolin::URL::kResultFinished && sent.size() == pieceSize;
        Tarvolin::Mutex::ScopedLock hold(shared->lock);
        if (shared->pieceReady != whole)
            std::abort();
        if (whole) {
            if (shared->buffer != sent || shared->currentPiece != piece)
                std::abort();
        } else if (!shared->buffer.empty() || shared->currentPiece != -1) {
            std::abort();
        }
        forbidden = forbidden || (!refused && result == Tarvolin::URL::kResultForbidden);
        if (shared->forbidden != forbidden)
            std::abort();
        // As the downloader hands a ready piece over.
        shared->buffer.clear();
        shared->pieceReady = false;
        shared->currentPiece = -1;
    }
    if (shared->activeCallbacks.load() != 0)
        std::abort();
    return 0;
}
