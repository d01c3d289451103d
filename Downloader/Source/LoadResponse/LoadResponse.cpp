/*
 * Reads a bencoded torrent file into a TorrentMetainfo record and can encode the record's info
 * dictionary again. LoadResponse reads the file and hands the bytes to ParseMetainfo, which resets
 * the record and lets Parse fill it in place; a refusal at any step ends in another reset, so a
 * half-filled record does not get out. The info hash is taken from the raw bytes whose range the
 * decoder noted, while EncodeInfo rebuilds the dictionary from the fields only for comparison and
 * logging. ExpandServerAddresses turns the direct download text into single server addresses.
 */
#include <algorithm>
#include <climits>
#include <vector>

#include "Downloader/Source/Bencode.h"
#include "Downloader/Source/DownloaderUtilities.h"
#include "Downloader/Source/LoadResponse/TorrentMetainfo.h"
#include "Downloader/Source/SessionLogger.h"
#include "System/File/File.h"

namespace Tarvolin::Downloader {

namespace {

// A value of another kind reads as empty text, so an optional key of the wrong kind does not by
// itself refuse the torrent.
std::string TextOf(const BencodeValue& value)
{
    return value.GetKind() == BencodeValue::String ? value.GetText() : std::string();
}

std::int64_t IntegerOf(const BencodeValue& value)
{
    return value.GetKind() == BencodeValue::Integer ? value.GetInteger() : 0;
}

// The low 32 bits, as the record's 32-bit fields keep them.
std::int32_t Low32(std::int64_t value)
{
    // Going through unsigned types cuts the value to its low half before the sign is read again:
    // 4294967297 gives 1 and 4294967295 gives -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

ServerEntry MakeServer(const std::string& url, std::uint32_t begin, std::uint32_t end)
{
    ServerEntry entry;
    entry.url = url;
    entry.begin = begin;
    entry.end = end;
    SplitURL(url, &entry.scheme, &entry.host, &entry.path);
    return entry;
}

// A name or path piece that keeps every file inside the download's folder.
bool IsSafePiece(const std::string& piece)
{
    if (piece == "." || piece == "..")
        return false;
    // The explicit length 3 is what puts the zero byte into the set; without it the string would
    // end before that byte. An empty piece passes, so callers test for emptiness themselves.
    return piece.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Appends to the record as it goes, so a false answer can leave some files behind; ParseMetainfo
// clears them.
bool ReadFiles(const BencodeValue& list, TorrentMetainfo* record)
{
    // A torrent without files has nothing to place.
    if (list.GetKind() != BencodeValue::List || list.GetList().empty())
        return false;
    std::int64_t sum = 0;
    for (const BencodeValue& item : list.GetList()) {
        // The lookups run before the kinds are tested, so operator[] has to give a value of some
        // other kind when the key is missing.
        const BencodeValue& length = item["length"];
        const BencodeValue& path = item["path"];
        if (item.GetKind() != BencodeValue::Dictionary || length.GetKind() != BencodeValue::Integer ||
            path.GetKind() != BencodeValue::List)
            return false;
        // Skipping a bad file would shift every byte position after it, so
        // one bad file refuses the torrent.
        if (length.GetInteger() < 0 || length.GetInteger() > INT64_MAX - sum)
            return false;
        // The test above compares with INT64_MAX - sum, so neither it nor this addition can
        // overflow, and GetDataLength can add the same lengths again.
        sum += length.GetInteger();
        std::string joined;
        for (const BencodeValue& piece : path.GetList()) {
            const std::string text = TextOf(piece);
            if (!IsSafePiece(text))
                return false;
            // The separator is written only once something has been joined: "a", "", "b" gives
            // "a//b", while "", "a" gives plain "a".
            if (!joined.empty())
                joined += '/';
            joined += text;
        }
        if (joined.empty() || joined.front() == '/')
            return false;
        record->files.push_back({joined, length.GetInteger()});
    }
    return true;
}

bool Parse(const std::uint8_t* buffer, std::size_t length, TorrentMetainfo* record)
{
    std::size_t position = 0;
    ValueSpans spans;
    const BencodeValue top = DecodeDictionaryWithSpans(buffer, length, &position, &spans);
    if (top.IsNone())
        return false;

    // The key tests matter where a default is not 0: "choose path" and "autolaunch" stay -1 when
    // absent, but become 0 when present with a value that is not an integer.
    if (top.HasKey("announce"))
        record->announce = TextOf(top["announce"]);
    if (top.HasKey("creation date"))
        record->creationDate = Low32(IntegerOf(top["creation date"]));
    if (top.HasKey("launch target"))
        record->launchTarget = TextOf(top["launch target"]);
    // Read after "launch target" so that it overwrites that value; swapping the two blocks would
    // reverse which one wins.
    if (top.HasKey("mac launch target"))
        record->launchTarget = TextOf(top["mac launch target"]);
    if (top.HasKey("autolaunch"))
        record->autolaunch = Low32(IntegerOf(top["autolaunch"]));
    if (top.HasKey("download label"))
        record->downloadLabel = TextOf(top["download label"]);
    if (top.HasKey("done label"))
        record->doneLabel = TextOf(top["done label"]);
    if (top.HasKey("show eula"))
        record->showEula = Low32(IntegerOf(top["show eula"]));
    if (top.HasKey("choose path"))
        record->choosePath = Low32(IntegerOf(top["choose path"]));
    if (top.HasKey("direct download"))
        record->directDownload = TextOf(top["direct download"]);
    if (top.HasKey("notes url"))
        record->notesUrl = TextOf(top["notes url"]);
    if (top.HasKey("locale"))
        record->locale = TextOf(top["locale"]);
    if (top.HasKey("disable p2p"))
        record->disableP2P = IntegerOf(top["disable p2p"]) != 0;
    if (top.HasKey("ignore root"))
        record->ignoreRoot = IntegerOf(top["ignore root"]) != 0;

    // These servers get the range 0 to 0xFFFFFFFF, so Serves is true for every piece index.
    if (top.HasKey("direct download"))
        for (const std::string& url : ExpandServerAddresses(record->directDownload))
            record->servers.push_back(MakeServer(url, 0, 0xFFFFFFFFu));

    const BencodeValue& serverList = top["server list"];
    if (serverList.GetKind() == BencodeValue::List) {
        for (const BencodeValue& item : serverList.GetList()) {
            const BencodeValue& begin = item["begin"];
            const BencodeValue& end = item["end"];
            const BencodeValue& url = item["url"];
            // A malformed server entry is skipped, unlike a malformed file, because no byte
            // position depends on it.
            if (begin.GetKind() != BencodeValue::Integer || end.GetKind() != BencodeValue::Integer ||
                url.GetKind() != BencodeValue::String)
                continue;
            // The casts keep the low 32 bits, so an "end" of -1 becomes 0xFFFFFFFF, which sets no
            // upper limit.
            record->servers.push_back(MakeServer(url.GetText(), static_cast<std::uint32_t>(begin.GetInteger()),
                                                 static_cast<std::uint32_t>(end.GetInteger())));
        }
    }

    record->downloadType = Low32(IntegerOf(top["download type"]));
    record->alignmentLength = 0;
    record->alignmentLength = IntegerOf(top["alignment length"]);

    const BencodeValue& info = top["info"];
    // The span holds the start and end offsets of the "info" value within the buffer; the hash
    // below needs them.
    const auto span = spans.find("info");
    if (info.GetKind() != BencodeValue::Dictionary || span == spans.end())
        return false;
    record->name = TextOf(info["name"]);
    record->pieces = TextOf(info["pieces"]);
    record->pieceLength = IntegerOf(info["piece length"]);
    // Taken from the top dictionary, not from "info", so the info hash does not cover it.
    record->chunkLength = IntegerOf(top["chunk length"]);
    if (record->chunkLength == 0)
        record->chunkLength = record->pieceLength;
    // Only whole 20-byte digests count: 45 bytes give 2 pieces.
    const std::size_t pieceCount = record->pieces.size() / 20;
    if (pieceCount > INT32_MAX)
        return false;
    record->pieceCount = static_cast<std::int32_t>(pieceCount);

    // An empty name gets through here. The list form accepts it, while the single-file form
    // refuses it below, where the name becomes the file's path.
    if (!IsSafePiece(record->name))
        return false;
    if (info.HasKey("files")) {
        if (!ReadFiles(info["files"], record))
            return false;
    } else {
        // Only this branch sets totalLength; a file list leaves it 0, and EncodeInfo picks its
        // form by that.
        record->totalLength = IntegerOf(info["length"]);
        if (record->totalLength < 0 || record->name.empty())
            return false;
        record->files.push_back({record->name, record->totalLength});
    }

    // Has to come before the division below, which a piece length of 0 would break.
    if (record->pieceLength <= 0)
        return false;
    const std::int64_t data = record->GetDataLength();
    // Rounds up without adding to the length first, which could overflow: 1000 bytes in pieces of
    // 256 give 3 + 1 = 4, 1024 bytes give 4 + 0, and no data gives 0.
    const std::int64_t expected = data / record->pieceLength + (data % record->pieceLength != 0 ? 1 : 0);
    if (expected != record->pieceCount)
        return false;

    // Hashes the bytes as received, since a dictionary encoded again would lose unknown keys. It
    // comes last, so a refused torrent costs no hash.
    Sha1OfBuffer(record->infoHash.data(), buffer + span->second.first, span->second.second - span->second.first);
    return true;
}

} // namespace

std::int64_t TorrentMetainfo::GetDataLength() const
{
    std::int64_t sum = 0;
    for (const TorrentFile& file : files)
        sum += file.length;
    return sum;
}

std::string TorrentMetainfo::GetInfoHashText() const
{
    return ToHex(infoHash.data(), infoHash.size());
}

bool ParseMetainfo(const std::uint8_t* buffer, std::size_t length, TorrentMetainfo* record)
{
    if (record == nullptr)
        return false;
    record->Reset();
    if (buffer == nullptr || length == 0)
        return false;
    // Parse writes into the caller's record directly, so a failure part way needs the second
    // reset.
    if (!Parse(buffer, length, record)) {
        record->Reset();
        return false;
    }
    return true;
}

bool LoadResponse(const char* path, TorrentMetainfo* record)
{
    if (record == nullptr)
        return false;
    record->Reset();
    if (path == nullptr || path[0] == '\0')
        return false;
    File::FileHandle handle = nullptr;
    if (!File::Open(path, File::kOpenRead | File::kOpenMustExist, &handle))
        return false;
    File::FileInfo info;
    // The size is looked at only when the query succeeded. The limit of 256 MiB also makes the
    // 32-bit cast in the read below lossless.
    bool read = File::GetFileInfoByHandle(handle, &info) && info.size <= k_maximumTorrentFileSize;
    std::vector<std::uint8_t> buffer;
    if (read) {
        // The extra zero byte gives even an empty file a buffer. It is not counted in the length
        // passed on, so an empty file is refused for its length of 0.
        buffer.assign(static_cast<std::size_t>(info.size) + 1, 0);
        read = File::ReadExactly(handle, buffer.data(), static_cast<std::uint32_t>(info.size));
    }
    // Closed before the result is tested, so a failed read does not leak the handle.
    File::Close(handle);
    if (!read)
        return false;
    if (!ParseMetainfo(buffer.data(), static_cast<std::size_t>(info.size), record))
        return false;
    // A difference is only logged: the load still succeeds and the record keeps the hash of the
    // raw bytes.
    if (CanonicalInfoHashDiffers(*record)) {
        const Sha1Digest canonical = Sha1OfString(EncodeInfo(*record));
        SessionLogger logger;
        logger.Open(nullptr, GetLogFileName());
        logger.Write("torrent " + std::string(path) + ": info hash " + record->GetInfoHashText() +
                     " from the info bytes as written; the canonical info dictionary would give " +
                     ToHex(canonical.data(), canonical.size()));
    }
    return true;
}

// Bencoded dictionaries need their keys in sorted order, so the order of the appends is part of
// the result: "files" or "length", then "name", "piece length" and "pieces".
std::string EncodeInfo(const TorrentMetainfo& record)
{
    std::string out = "d";
    if (record.totalLength != 0) {
        out += EncodeString("length") + EncodeInteger(record.totalLength);
    } else {
        out += EncodeString("files") + "l";
        for (const TorrentFile& file : record.files) {
            out += 'd';
            out += EncodeString("length") + EncodeInteger(file.length) + EncodeString("path") + "l";
            // Undoes the join made in ReadFiles, one list item per path piece.
            for (const std::string& piece : Split(file.path, '/'))
                out += EncodeString(piece);
            // The first "e" ends the path list, the second the file's dictionary.
            out += "ee";
        }
        out += "e";
    }
    out += EncodeString("name") + EncodeString(record.name);
    out += EncodeString("piece length") + EncodeInteger(record.pieceLength);
    out += EncodeString("pieces") + EncodeString(record.pieces);
    out += "e";
    return out;
}

bool CanonicalInfoHashDiffers(const TorrentMetainfo& record)
{
    const Sha1Digest canonical = Sha1OfString(EncodeInfo(record));
    return !std::equal(canonical.begin(), canonical.end(), record.infoHash.begin());
}

std::vector<std::string> ExpandServerAddresses(const std::string& text)
{
    static const std::string k_http = "http://";
    std::vector<std::string> out;
    for (const std::string& address : Split(text, '|')) {
        // Tested here and in the innermost loop, so both a long list and a wide range stop at the
        // limit.
        if (out.size() >= k_maximumServerAddresses)
            break;
        const std::size_t hostStart = k_http.size();
        const std::size_t slash = address.compare(0, hostStart, k_http) == 0 ? address.find('/', hostStart)
                                                                              : std::string::npos;
        const std::size_t open = slash != std::string::npos ? address.find('[', hostStart) : std::string::npos;
        const std::size_t close = slash != std::string::npos ? address.find(']', hostStart) : std::string::npos;
        // A missing bracket is npos, which is larger than any slash position and so fails these
        // tests. The last condition asks for at least one character before the bracket.
        bool range = slash != std::string::npos && open < slash && close < slash && open <= close &&
                     open > hostStart;
        for (std::size_t i = hostStart; range && i < open; ++i)
            if (!((address[i] >= '0' && address[i] <= '9') || address[i] == '.'))
                range = false;
        if (!range) {
            out.push_back(address);
            continue;
        }
        const std::string prefix = address.substr(0, open);
        const std::string suffix = address.substr(slash);
        for (const std::string& item : Split(address.substr(open + 1, close - open - 1), ',')) {
            const std::vector<std::string> ends = Split(item, '-');
            const std::int64_t first = StringToInt64(ends[0].c_str());
            // An item that does not split into exactly two parts stands for its first number
            // alone.
            const std::int64_t last = ends.size() == 2 ? StringToInt64(ends[1].c_str()) : first;
            // A reversed range such as "5-2" adds nothing.
            if (first > last)
                continue;
            // The end is tested after the push and before the increment, so a range ending at the
            // largest 64-bit number does not overflow i.
            for (std::int64_t i = first;; ++i) {
                if (out.size() >= k_maximumServerAddresses)
                    return out;
                out.push_back(prefix + Int64ToString(i) + suffix);
                if (i == last)
                    break;
            }
        }
    }
    return out;
}

} // namespace Tarvolin::Downloader
