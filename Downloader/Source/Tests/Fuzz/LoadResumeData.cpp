// Resume trailers of any shape, taken over by the piece storage wrapper of a
// torrent of 37 pieces whose one file is hidden (so nothing touches the
// disk and the files' fingerprint is 0). An input whose first byte is even
// is the trailer's payload as it stands; an odd one describes tables that
// are composed into a record with the right guards and checksum, then has
// some of its bytes changed, so that the checks behind the checksum are
// reached too. Whatever is taken over must be a consistent set of tables;
// whatever is refused must leave none of it behind.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Downloader/Source/storage/TorrentStorage.h"
#include "Downloader/Source/storagewrapper/ResumeRecord.h"
#include "Downloader/Source/storagewrapper/StorageWrapper.h"

using namespace Tarvolin::Downloader;

namespace {

constexpr std::uint32_t k_pieces = 37;
constexpr std::uint32_t k_pieceLength = 64;
constexpr std::int64_t k_total = (k_pieces - 1) * k_pieceLength + 20;

class QuietSession : public PieceStorageSession {
public:
    QuietSession() { std::memset(m_hash, 0x5A, sizeof m_hash); }
    void SetPieceCount(std::uint32_t) override {}
    void SetState(std::int32_t state) override { m_state = state; }
    std::int32_t GetState() const override { return m_state; }
    void SetRecheckPercent(std::int32_t) override {}
    void SetAmountLeft(std::int64_t) override {}
    void SetProgressPercent(float) override {}
    void AddPieceEvent(std::int32_t) override {}
    void AddReason(std::int32_t) override {}
    void RemoveReason(std::int32_t) override {}
    void PushStatus() override {}
    void Complete() override {}
    void Finished() override {}
    void CheckDiskSpace() override {}
    void DataLost(std::int64_t) override {}
    void PieceLost(std::uint32_t) override {}
    void FileLog(const char* text) override { loaded = loaded || std::strcmp(text, "Loading meta data file...\n") == 0; }
    bool RestartsOnBrokenPieces() const override { return false; }
    bool IsTestMode() const override { return false; }
    const std::uint8_t* GetInfoHash() const override { return m_hash; }
    std::string GetLogFolder() const override { return ""; }

    bool loaded = false;

private:
    std::uint8_t m_hash[20];
    std::int32_t m_state = 0;
};

// Reads small numbers off the input, 0 once it runs out.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::uint32_t Byte()
    {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
};

std::vector<std::uint8_t> Structured(const std::uint8_t* data, std::size_t size, const QuietSession& session)
{
    Reader in{data, size};
    ResumeTables tables;
    // Mostly the right piece count, now and then another.
    const std::uint32_t countChoice = in.Byte();
    tables.pieceCount = countChoice < 200 ? k_pieces : countChoice - 200;
    const std::uint32_t places = in.Byte() % 48;
    for (std::uint32_t i = 0; i < places; ++i)
        tables.places.emplace_back(in.Byte() % 40, in.Byte() % 40);
    const std::uint32_t holes = in.Byte() % 48;
    for (std::uint32_t i = 0; i < holes; ++i)
        tables.holes.push_back(in.Byte() % 40);
    const std::uint32_t haveBytes = (tables.pieceCount + 7) / 8;
    for (std::uint32_t i = 0; i < haveBytes; ++i)
        tables.haveBytes.push_back(static_cast<char>(in.Byte()));
    std::vector<std::uint8_t> record;
    if (!ComposeResumeRecord(session.GetInfoHash(), 0, tables, &record))
        return record;
    // A few bytes changed at chosen places.
    const std::uint32_t changes = in.Byte() % 4;
    for (std::uint32_t i = 0; i < changes && !record.empty(); ++i) {
        const std::uint32_t at = (in.Byte() << 8 | in.Byte()) % record.size();
        record[at] ^= static_cast<std::uint8_t>(in.Byte() | 1);
    }
    return record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > (1u << 20))
        return 0;
    QuietSession session;
    std::vector<std::uint8_t> payload = (data[0] & 1) != 0 ? Structured(data + 1, size - 1, session)
                                                           : std::vector<std::uint8_t>(data + 1, data + size);
    std::vector<std::uint8_t> trailer = payload;
    const std::uint32_t minus = static_cast<std::uint32_t>(-static_cast<std::int64_t>(payload.size()));
    for (const std::uint32_t word : {k_metaTrailerTag, minus})
        for (int shift = 0; shift < 32; shift += 8)
            trailer.push_back(static_cast<std::uint8_t>(word >> shift));

    TorrentStorage storage;
    if (!storage.Initialize({{"fuzz.hidden_file__", k_total}}, 0, 0))
        std::abort();
    storage.SetMetaData(trailer);
    std::vector<Sha1Digest> digests(k_pieces);
    StorageWrapper wrapper;
    if (!wrapper.Initialize(&session, &storage, 16, digests, k_pieceLength, 1, nullptr, 0, 1, nullptr))
        std::abort();
    // Loading consumes the trailer, taken over or not.
    if (!storage.GetMetaData().empty())
        std::abort();

    std::int64_t left = k_total;
    std::set<std::int32_t> slots;
    for (std::uint32_t piece = 0; piece < k_pieces; ++piece) {
        const std::int32_t slot = wrapper.GetPlace(piece);
        if (slot >= static_cast<std::int32_t>(k_pieces) || (slot >= 0 && !slots.insert(slot).second))
            std::abort();
        if (wrapper.HavePiece(piece))
            left -= wrapper.GetPieceSize(piece);
        if (!session.loaded && (wrapper.HavePiece(piece) || slot != static_cast<std::int32_t>(piece)))
            std::abort();
    }
    for (const std::int32_t hole : wrapper.GetHoles())
        if (hole < 0 || hole >= static_cast<std::int32_t>(k_pieces) || !slots.insert(hole).second)
            std::abort();
    if (left != wrapper.GetAmountLeft() || (!session.loaded && !wrapper.GetHoles().empty()))
        std::abort();
    return 0;
}
