/*
 * Builds torrents as trees of bencode values, encodes them to bytes and checks the record that
 * ParseMetainfo or LoadResponse makes of them. Two functions give small valid torrents, new on
 * each call; a test edits its copy through references into the tree and parses again. A record is
 * often used for several parses in a row, so the checks also depend on a parse clearing what the
 * one before left. The last test writes the bytes to a temporary folder and reads the log there,
 * for which its fixture redirects the log channel.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Downloader/Source/Bencode.h"
#include "Downloader/Source/DownloaderUtilities.h"
#include "Downloader/Source/LoadResponse/TorrentMetainfo.h"
#include "Downloader/Source/SessionLogger.h"
#include "Downloader/Source/Tests/DownloaderTestSupport.h"
#include "System/File/Path.h"
#include "System/Log.h"

namespace Tarvolin::Downloader {
namespace {

using Value = BencodeValue;

Value Int(std::int64_t value) { return Value::MakeInteger(value); }
Value Str(std::string text) { return Value::MakeString(std::move(text)); }
Value List(std::vector<Value> items) { return Value::MakeList(std::move(items)); }
Value Dict(std::vector<std::pair<std::string, Value>> entries)
{
    Value::DictionaryType map;
    for (auto& [key, value] : entries)
        map.insert_or_assign(key, std::move(value));
    return Value::MakeDictionary(std::move(map));
}

// The path goes in as a list with one string for each folder or file name, as the torrent format
// wants; {"a", "b"} comes back as "a/b" in the record.
Value FileEntry(std::int64_t length, std::vector<std::string> path)
{
    std::vector<Value> pieces;
    for (std::string& piece : path)
        pieces.push_back(Str(std::move(piece)));
    return Dict({{"length", Int(length)}, {"path", List(std::move(pieces))}});
}

// A single-file torrent: 40000 bytes in pieces of 16384, so three pieces.
Value SingleFileTorrent()
{
    // The hash text is filler: 60 bytes are three SHA-1 values of 20 bytes. A test that changes
    // the length must keep the two in step, or the parse refuses the torrent.
    return Dict({{"announce", Str("http://127.0.0.1:1/announce")},
                 {"info", Dict({{"length", Int(40000)},
                                {"name", Str("file.bin")},
                                {"piece length", Int(16384)},
                                {"pieces", Str(std::string(60, 'p'))}})}});
}

// Two files of 10 and 20000 bytes: two pieces.
Value MultiFileTorrent()
{
    // The files are cut into pieces as one run of bytes, not one by one, so 10 + 20000 bytes need
    // two pieces of 16384 and 40 hash bytes.
    return Dict({{"announce", Str("http://127.0.0.1:1/announce")},
                 {"info", Dict({{"files", List({FileEntry(10, {"a", "b"}), FileEntry(20000, {"c"})})},
                                {"name", Str("folder")},
                                {"piece length", Int(16384)},
                                {"pieces", Str(std::string(40, 'p'))}})}});
}

Value& Info(Value& torrent)
{
    return torrent.MutableDictionary()["info"];
}

// Goes through the encoded bytes instead of handing over the tree, because the parser and the info
// hash both work on bytes.
bool Parse(const Value& torrent, TorrentMetainfo* record)
{
    return ParseMetainfo(EncodeValue(torrent), record);
}

TEST(Metainfo, ReadsTheStandardKeys)
{
    TorrentMetainfo record;
    ASSERT_TRUE(Parse(MultiFileTorrent(), &record));
    EXPECT_EQ(record.announce, "http://127.0.0.1:1/announce");
    EXPECT_EQ(record.name, "folder");
    EXPECT_EQ(record.pieceLength, 16384);
    EXPECT_EQ(record.chunkLength, 16384);
    EXPECT_EQ(record.pieceCount, 2);
    // 0 marks a torrent with a file list; its size comes from GetDataLength, which adds up the
    // files: 10 + 20000.
    EXPECT_EQ(record.totalLength, 0);
    ASSERT_EQ(record.files.size(), 2u);
    EXPECT_EQ(record.files[0].path, "a/b");
    EXPECT_EQ(record.files[0].length, 10);
    EXPECT_EQ(record.files[1].path, "c");
    EXPECT_EQ(record.GetDataLength(), 20010);
    // Fields without a key keep their reset values.
    EXPECT_EQ(record.choosePath, -1);
    // -1 means the key was absent, which differs from a 0 that was read.
    EXPECT_EQ(record.autolaunch, -1);
    EXPECT_TRUE(record.servers.empty());

    ASSERT_TRUE(Parse(SingleFileTorrent(), &record));
    EXPECT_EQ(record.totalLength, 40000);
    // One file, not three: the second parse cleared the list of the first. The single file stands
    // in the same list under the torrent's name.
    ASSERT_EQ(record.files.size(), 1u);
    EXPECT_EQ(record.files[0].path, "file.bin");
    EXPECT_EQ(record.files[0].length, 40000);
    EXPECT_EQ(record.pieceCount, 3);
}

TEST(Metainfo, ReadsTheInstallerKeys)
{
    Value torrent = SingleFileTorrent();
    auto& top = torrent.MutableDictionary();
    top["launch target"] = Str("Game.exe");
    top["mac launch target"] = Str("Game.app");
    top["done label"] = Str("Done");
    top["download label"] = Str("Game Data");
    top["notes url"] = Str("http://127.0.0.1:1/notes");
    top["locale"] = Str("enUS");
    // Bit 32 is set on purpose: the record keeps the low 32 bits, so 5 comes out.
    top["creation date"] = Int((std::int64_t(1) << 32) + 5);
    top["show eula"] = Int(1);
    top["choose path"] = Str("not a number");
    top["autolaunch"] = Int(0);
    top["download type"] = Int(3);
    top["disable p2p"] = Int(2);
    top["ignore root"] = Int(1);
    top["alignment length"] = Int(4096);
    top["chunk length"] = Int(8192);
    Info(torrent).MutableDictionary()["chunk length"] = Int(1024);
    TorrentMetainfo record;
    ASSERT_TRUE(Parse(torrent, &record));
    EXPECT_EQ(record.launchTarget, "Game.app");
    EXPECT_EQ(record.doneLabel, "Done");
    EXPECT_EQ(record.downloadLabel, "Game Data");
    EXPECT_EQ(record.notesUrl, "http://127.0.0.1:1/notes");
    EXPECT_EQ(record.locale, "enUS");
    EXPECT_EQ(record.creationDate, 5);
    EXPECT_EQ(record.showEula, 1);
    EXPECT_EQ(record.choosePath, 0);   // present with another type: 0
    EXPECT_EQ(record.autolaunch, 0);
    EXPECT_EQ(record.downloadType, 3);
    EXPECT_TRUE(record.disableP2P);
    EXPECT_TRUE(record.ignoreRoot);
    EXPECT_EQ(record.alignmentLength, 4096);
    // The top level's chunk length counts, the info dictionary's does not.
    EXPECT_EQ(record.chunkLength, 8192);

    // The reference still points into the torrent parsed above, so this edits it in place. A chunk
    // length of 0 counts as none, and the piece length 16384 takes its place.
    top["chunk length"] = Int(0);
    ASSERT_TRUE(Parse(torrent, &record));
    EXPECT_EQ(record.chunkLength, 16384);
}

TEST(Metainfo, MakesServerEntries)
{
    Value torrent = SingleFileTorrent();
    auto& top = torrent.MutableDictionary();
    top["direct download"] = Str("http://192.0.2.[1-3,7]/data/|http://cdn9.example[1-2]/x/|");
    top["server list"] = List({
        Dict({{"begin", Int(0)}, {"end", Int(1)}, {"url", Str("http://198.51.100.1:8080/a/b")}}),
        Dict({{"begin", Int(2)}, {"url", Str("http://198.51.100.2/")}}),                    // no end
        Dict({{"begin", Str("2")}, {"end", Int(2)}, {"url", Str("http://198.51.100.3/")}}),  // begin a string
        Int(7),
        Dict({{"begin", Int((std::int64_t(1) << 32) + 2)}, {"end", Int(-1)}, {"url", Str("nohttp/p")}}),
    });
    TorrentMetainfo record;
    ASSERT_TRUE(Parse(torrent, &record));
    // Four addresses from the brackets, one kept as written, one empty and two of the five server
    // list items: 4 + 1 + 1 + 2 = 8. The items with no end, with a string for begin, or that are
    // no dictionary are dropped.
    ASSERT_EQ(record.servers.size(), 8u);
    const char* hosts[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.7"};
    for (int i = 0; i < 4; ++i) {
        const ServerEntry& server = record.servers[i];
        EXPECT_EQ(server.url, std::string("http://") + hosts[i] + "/data/");
        EXPECT_EQ(server.scheme, "http://");
        EXPECT_EQ(server.host, hosts[i]);
        EXPECT_EQ(server.path, "data/");
        // The direct download text gives no piece range, so its entries cover every 32-bit number,
        // from 0 to the largest.
        EXPECT_EQ(server.begin, 0u);
        EXPECT_EQ(server.end, 0xFFFFFFFFu);
        EXPECT_TRUE(server.Serves(123456));
    }
    // A host with a letter before the brackets stays one address.
    EXPECT_EQ(record.servers[4].url, "http://cdn9.example[1-2]/x/");
    EXPECT_EQ(record.servers[4].host, "cdn9.example[1-2]");
    // The trailing '|' gives an entry with an empty URL.
    EXPECT_EQ(record.servers[5].url, "");
    EXPECT_EQ(record.servers[5].host, "");
    EXPECT_EQ(record.servers[5].path, "");
    // Server list entries: complete ones only, low 32 bits of the numbers.
    EXPECT_EQ(record.servers[6].host, "198.51.100.1:8080");
    EXPECT_EQ(record.servers[6].path, "a/b");
    EXPECT_EQ(record.servers[6].end, 1u);
    EXPECT_FALSE(record.servers[6].Serves(2));
    EXPECT_EQ(record.servers[7].scheme, "");
    EXPECT_EQ(record.servers[7].host, "nohttp");
    EXPECT_EQ(record.servers[7].path, "p");
    // 2^32 + 2 keeps its low half, 2, and -1 becomes 0xFFFFFFFF, the same end as the direct
    // downloads have.
    EXPECT_EQ(record.servers[7].begin, 2u);
    EXPECT_EQ(record.servers[7].end, 0xFFFFFFFFu);
    EXPECT_EQ(record.directDownload, "http://192.0.2.[1-3,7]/data/|http://cdn9.example[1-2]/x/|");
}

TEST(Metainfo, ExpandsServerAddressLists)
{
    // A missing number counts as 0, so "[]" gives 0 and "[-1]" gives 0 and 1. A range that runs
    // backwards gives nothing: "[9-7,2]" leaves 2. The last case ends at the largest signed 64-bit
    // number, where a loop that counts one past the end would overflow.
    const struct {
        std::string text;
        std::vector<std::string> expected;
    } cases[] = {
        {"", {""}},
        {"a||b", {"a", "", "b"}},
        {"http://1.2.3.[4]/p", {"http://1.2.3.4/p"}},
        {"http://1.2.3.[9-7,2]/p", {"http://1.2.3.2/p"}},
        {"http://1.2.3.[1-2,5]/p?q", {"http://1.2.3.1/p?q", "http://1.2.3.2/p?q", "http://1.2.3.5/p?q"}},
        // the suffix starts at the '/': what stands between ']' and it goes
        {"http://1.2.[1-2].9/p", {"http://1.2.1/p", "http://1.2.2/p"}},
        {"http://1.2.3.[1-2-3]/p", {"http://1.2.3.1/p"}},
        {"http://1.2.3.[]/p", {"http://1.2.3.0/p"}},
        {"http://1.2.3.[-1]/p", {"http://1.2.3.0/p", "http://1.2.3.1/p"}},
        // not range addresses: kept as they are
        {"ftp://1.2.3.[1-2]/p", {"ftp://1.2.3.[1-2]/p"}},
        {"http://1.2.3.[1-2]", {"http://1.2.3.[1-2]"}},
        {"http://1.2.3/[1-2]", {"http://1.2.3/[1-2]"}},
        {"http://1.2.3.]1-2[/p", {"http://1.2.3.]1-2[/p"}},
        {"http://[1-2]/p", {"http://[1-2]/p"}},
        {"http://1.a.3.[1-2]/p", {"http://1.a.3.[1-2]/p"}},
        {"HTTP://1.2.3.[1-2]/p", {"HTTP://1.2.3.[1-2]/p"}},
        // ends of the 64-bit range
        {"http://1.[9223372036854775806-9223372036854775807]/p",
         {"http://1.9223372036854775806/p", "http://1.9223372036854775807/p"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExpandServerAddresses(c.text), c.expected) << c.text;

    // A list yields at most 1024 addresses, however it is written.
    const std::vector<std::string> wide = ExpandServerAddresses("http://10.[0-99999999999]/p|http://x/");
    ASSERT_EQ(wide.size(), k_maximumServerAddresses);
    EXPECT_EQ(wide.back(), "http://10.1023/p");
    EXPECT_EQ(ExpandServerAddresses(std::string(100000, '|')).size(), k_maximumServerAddresses);
    const std::vector<std::string> mixed = ExpandServerAddresses("a|http://10.[1-2000]/p");
    // The "a" takes one of the 1024 places, which leaves 1023 for the range, 1 to 1023.
    ASSERT_EQ(mixed.size(), k_maximumServerAddresses);
    EXPECT_EQ(mixed[0], "a");
    EXPECT_EQ(mixed.back(), "http://10.1023/p");
}

TEST(Metainfo, CanonicalInfoAndInfoHash)
{
    TorrentMetainfo record;
    // A torrent holding only the listed keys in order hashes the same either
    // way.
    ASSERT_TRUE(Parse(SingleFileTorrent(), &record));
    // EncodeInfo rebuilds the dictionary from the record's fields, so it can hold just the keys
    // the record knows. Because the result equals the source bytes here, CanonicalInfoHashDiffers
    // must say false.
    const std::string single = EncodeInfo(record);
    EXPECT_EQ(single, EncodeValue(SingleFileTorrent()["info"]));
    EXPECT_FALSE(CanonicalInfoHashDiffers(record));
    ASSERT_TRUE(Parse(MultiFileTorrent(), &record));
    EXPECT_EQ(EncodeInfo(record), EncodeValue(MultiFileTorrent()["info"]));
    EXPECT_FALSE(CanonicalInfoHashDiffers(record));
    // The info hash is the SHA-1 of the encoded info dictionary alone, shown in hex; keys outside
    // it, such as the announce address, do not affect it.
    const Sha1Digest digest = Sha1OfString(EncodeValue(MultiFileTorrent()["info"]));
    EXPECT_EQ(record.GetInfoHashText(), ToHex(digest.data(), digest.size()));

    // Another key in the info dictionary: the hash follows the bytes, the
    // canonical form leaves the key out.
    Value privateTorrent = MultiFileTorrent();
    Info(privateTorrent).MutableDictionary()["private"] = Int(1);
    ASSERT_TRUE(Parse(privateTorrent, &record));
    const Sha1Digest withKey = Sha1OfString(EncodeValue(privateTorrent["info"]));
    EXPECT_EQ(record.GetInfoHashText(), ToHex(withKey.data(), withKey.size()));
    EXPECT_EQ(EncodeInfo(record), EncodeValue(MultiFileTorrent()["info"]));
    EXPECT_TRUE(CanonicalInfoHashDiffers(record));

    // An empty path piece first: the path is "a", re-encoded as ["a"].
    Value empty = MultiFileTorrent();
    Info(empty).MutableDictionary()["files"] = List({FileEntry(5, {"", "a"})});
    // The files now hold 5 bytes, one piece, so the hash text must shrink to 20 bytes for the
    // parse to pass.
    Info(empty).MutableDictionary()["pieces"] = Str(std::string(20, 'p'));
    ASSERT_TRUE(Parse(empty, &record));
    EXPECT_EQ(record.files[0].path, "a");
    // Reads as the key "path", a list with the one string "a", then the ends of the list and of
    // the file entry. The empty piece is gone, so the bytes and their hash differ from the source.
    EXPECT_NE(EncodeInfo(record).find("4:pathl1:aee"), std::string::npos);
    EXPECT_TRUE(CanonicalInfoHashDiffers(record));

    // An empty piece inside a path survives the round trip.
    Info(empty).MutableDictionary()["files"] = List({FileEntry(5, {"a", "", "b"})});
    ASSERT_TRUE(Parse(empty, &record));
    EXPECT_EQ(record.files[0].path, "a//b");
    // The "0:" is the empty string between the two slashes of "a//b".
    EXPECT_NE(EncodeInfo(record).find("4:pathl1:a0:1:bee"), std::string::npos);

    // A single file of length 0 is written in the file-list form.
    Value zero = SingleFileTorrent();
    Info(zero).MutableDictionary()["length"] = Int(0);
    // No bytes means no pieces; the 60 hash bytes of the sample would get this torrent refused.
    Info(zero).MutableDictionary()["pieces"] = Str("");
    ASSERT_TRUE(Parse(zero, &record));
    // A totalLength of 0 is also what a file list leaves in the record, so that field cannot tell
    // the two kinds apart.
    EXPECT_EQ(EncodeInfo(record), "d5:filesld6:lengthi0e4:pathl8:file.bineee4:name8:file.bin"
                                  "12:piece lengthi16384e6:pieces0:e");
}

TEST(Metainfo, RefusesTorrentsThatCannotBePlacedExactly)
{
    struct Case {
        const char* what;
        Value torrent;
    };
    std::vector<Case> cases;
    // Each case starts from a new valid torrent and hands its info dictionary to the change, so no
    // case sees the edits of another. The reference into the tree is done with before the torrent
    // is moved into the list.
    auto single = [&](const char* what, auto change) {
        Value torrent = SingleFileTorrent();
        change(Info(torrent).MutableDictionary());
        cases.push_back({what, std::move(torrent)});
    };
    auto multi = [&](const char* what, auto change) {
        Value torrent = MultiFileTorrent();
        change(Info(torrent).MutableDictionary());
        cases.push_back({what, std::move(torrent)});
    };
    using Map = Value::DictionaryType;
    single("name ..", [](Map& info) { info["name"] = Str(".."); });
    single("name .", [](Map& info) { info["name"] = Str("."); });
    single("name with /", [](Map& info) { info["name"] = Str("a/b"); });
    single("name with \\", [](Map& info) { info["name"] = Str("a\\b"); });
    // The explicit length 3 is needed: built from the bare literal, the string would end at the
    // zero byte and be just "a".
    single("name with a zero byte", [](Map& info) { info["name"] = Str(std::string("a\0b", 3)); });
    single("empty name", [](Map& info) { info["name"] = Str(""); });
    single("name not a string", [](Map& info) { info["name"] = Int(1); });
    single("negative length", [](Map& info) { info["length"] = Int(-1); });
    single("piece length 0", [](Map& info) { info["piece length"] = Int(0); });
    single("negative piece length", [](Map& info) { info["piece length"] = Int(-16384); });
    single("no piece length", [](Map& info) { info.erase("piece length"); });
    // 40000 bytes need three hashes; this case and the next offer two and four.
    single("a piece too few", [](Map& info) { info["pieces"] = Str(std::string(40, 'p')); });
    single("a piece too many", [](Map& info) { info["pieces"] = Str(std::string(80, 'p')); });
    multi("path piece ..", [](Map& info) { info["files"] = List({FileEntry(10, {"..", "x"})}); });
    multi("path piece .", [](Map& info) { info["files"] = List({FileEntry(10, {"a", "."})}); });
    multi("path piece with /", [](Map& info) { info["files"] = List({FileEntry(10, {"a/../../x"})}); });
    multi("path piece with \\", [](Map& info) { info["files"] = List({FileEntry(10, {"..\\x"})}); });
    multi("path piece with a zero byte",
          [](Map& info) { info["files"] = List({FileEntry(10, {std::string("x\0y", 3)})}); });
    multi("empty path", [](Map& info) { info["files"] = List({FileEntry(10, {})}); });
    multi("path of empty pieces", [](Map& info) { info["files"] = List({FileEntry(10, {"", ""})}); });
    multi("name ..", [](Map& info) { info["name"] = Str(".."); });
    // -5 + 20015 is 20010, the size the two hashes fit, so a check of the total alone would let
    // this through.
    multi("negative file length",
          [](Map& info) { info["files"] = List({FileEntry(-5, {"a"}), FileEntry(20015, {"b"})}); });
    // The sum is 2^63, one more than a signed 64-bit number can hold, so adding up the lengths has
    // to watch for overflow.
    multi("lengths past 2^63", [](Map& info) {
        info["files"] = List({FileEntry(INT64_MAX, {"a"}), FileEntry(1, {"b"})});
    });
    // The second file alone has the 20010 bytes that the hashes fit, so a missing length read as 0
    // would go unnoticed by the piece count.
    multi("file without a length", [](Map& info) {
        info["files"] = List({Dict({{"path", List({Str("a")})}}), FileEntry(20010, {"b"})});
    });
    multi("file whose path is not a list", [](Map& info) {
        info["files"] = List({Dict({{"length", Int(20010)}, {"path", Str("a")}})});
    });
    multi("file that is not a dictionary", [](Map& info) { info["files"] = List({Int(3)}); });
    multi("files not a list", [](Map& info) { info["files"] = Int(3); });
    // Zero files and zero hashes agree with each other, so the empty list has to be refused for
    // itself.
    multi("no files", [](Map& info) {
        info["files"] = List({});
        info["pieces"] = Str("");
    });
    multi("piece count off", [](Map& info) { info["pieces"] = Str(std::string(60, 'p')); });
    {
        Value torrent = SingleFileTorrent();
        torrent.MutableDictionary().erase("info");
        cases.push_back({"no info", std::move(torrent)});
        Value listInfo = SingleFileTorrent();
        listInfo.MutableDictionary()["info"] = List({});
        cases.push_back({"info a list", std::move(listInfo)});
    }
    for (const Case& c : cases) {
        TorrentMetainfo record;
        EXPECT_FALSE(Parse(c.torrent, &record)) << c.what;
        // A refused parse must not leave a half-filled record, whatever it had read before it met
        // the fault.
        EXPECT_TRUE(record.files.empty()) << c.what;
        EXPECT_TRUE(record.name.empty()) << c.what;
    }

    // Bytes that are no dictionary at all.
    TorrentMetainfo record;
    for (const std::string& bytes : {std::string(), std::string("i3e"), std::string("d4:infod"),
                                    std::string("le"), std::string("\xff")})
        EXPECT_FALSE(ParseMetainfo(bytes, &record)) << bytes;

    // What stays accepted: a "pieces" text with a remainder, an empty piece
    // among the path pieces, an empty name for a file list.
    Value spare = SingleFileTorrent();
    // 75 bytes are three hashes of 20 and 15 left over, which do not count.
    Info(spare).MutableDictionary()["pieces"] = Str(std::string(75, 'p'));
    EXPECT_TRUE(Parse(spare, &record));
    EXPECT_EQ(record.pieceCount, 3);
    Value unnamed = MultiFileTorrent();
    // For a single file the same empty name was refused above, because there the name is the
    // file's path.
    Info(unnamed).MutableDictionary()["name"] = Str("");
    EXPECT_TRUE(Parse(unnamed, &record));
    // The first byte of the top level is not looked at.
    std::string bytes = EncodeValue(SingleFileTorrent());
    bytes[0] = 'X';
    EXPECT_TRUE(ParseMetainfo(bytes, &record));
}

// Sends the default log channel into a temporary folder for the test. gtest destroys m_folder
// after TearDown, so by then the channel must have been pointed elsewhere.
class LoadResponseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Folder().empty());
        Log::SetOption(Log::kChannelDefault, Log::kOptionFolder, (m_folder.Folder() + "/").c_str());
    }
    void TearDown() override
    {
        char application[File::kFolderPathSize];
        // Writes out what is pending before the folder changes, while the temporary one still
        // exists.
        Log::Flush(Log::kChannelDefault);
        if (File::GetStateFolderPath(application, sizeof application))
            Log::SetOption(Log::kChannelDefault, Log::kOptionFolder, application);
    }
    std::string Write(const std::string& name, const std::string& bytes)
    {
        const std::string path = m_folder.Path(name);
        // EXPECT and not ASSERT: gtest's ASSERT returns without a value and does not compile in a
        // function that returns a string.
        EXPECT_TRUE(Tarvolin::Test::WriteFile(path, bytes));
        return path;
    }
    std::string LogText() { return Tarvolin::Test::ReadFile(m_folder.Path("Logs/Downloader.log")); }

    Tarvolin::Test::TempFolder m_folder{"tarvolin-metainfo-"};
};

TEST_F(LoadResponseTest, ReadsTheFileAndLogsAnInfoHashTheCanonicalFormWouldChange)
{
    TorrentMetainfo record;
    const std::string plain = Write("Installer.tor", EncodeValue(MultiFileTorrent()));
    ASSERT_TRUE(LoadResponse(plain.c_str(), &record));
    EXPECT_EQ(record.files.size(), 2u);
    EXPECT_EQ(LogText(), "");

    Value privateTorrent = MultiFileTorrent();
    Info(privateTorrent).MutableDictionary()["private"] = Int(1);
    const std::string marked = Write("private.tor", EncodeValue(privateTorrent));
    // The extra key changes the hash but not the outcome: the load succeeds, and the difference is
    // just logged.
    ASSERT_TRUE(LoadResponse(marked.c_str(), &record));
    const std::string log = LogText();
    EXPECT_NE(log.find(record.GetInfoHashText()), std::string::npos) << log;
    EXPECT_NE(log.find("canonical"), std::string::npos) << log;

    // A failed load leaves the record reset.
    EXPECT_FALSE(LoadResponse(m_folder.Path("missing.tor").c_str(), &record));
    // The record still held the two files of the private torrent, so an empty list shows that the
    // failure reset it.
    EXPECT_TRUE(record.files.empty());
    EXPECT_EQ(record.choosePath, -1);
    EXPECT_FALSE(LoadResponse("", &record));
    EXPECT_FALSE(LoadResponse(nullptr, &record));
    EXPECT_FALSE(LoadResponse(Write("empty.tor", "").c_str(), &record));
    EXPECT_FALSE(LoadResponse(m_folder.Folder().c_str(), &record));
    std::string bytes = EncodeValue(SingleFileTorrent());
    // Drops the final "e" that closes the top-level dictionary: a missing end is refused, although
    // the first byte is not looked at.
    EXPECT_FALSE(LoadResponse(Write("cut.tor", bytes.substr(0, bytes.size() - 1)).c_str(), &record));
}

} // namespace
} // namespace Tarvolin::Downloader
