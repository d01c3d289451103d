// The range transport of streamed files: the layout arithmetic against a
// byte-by-byte model, the digest check, and whole transfers from nginx
// serving digest-interleaved and split files that a Python script wrote with
// hashlib, from Python's http.server (which ignores ranges) and from local
// files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "System/ErrorState.h"
#include "System/File/File.h"
#include "System/File/Filestack_Streaming/StreamingTransport.h"
#include "System/Log.h"
#include "System/MD5.h"
#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

namespace {

using namespace Tarvolin::File::Transport;
using Tarvolin::File::Manifests::TransportItem;

// The digest that follows each chunk on the server is MD5 written as hexadecimal text: 16 bytes,
// two digits each.
constexpr std::int32_t kDigest = 32;

// The same size and seed give the same bytes again, so a failure can be repeated.
std::string RandomBytes(std::size_t size, std::uint64_t seed)
{
    std::string bytes(size, '\x33');
    Tarvolin::Test::FillIncompressible(reinterpret_cast<std::uint8_t*>(bytes.data()), size, seed);
    // Writes the bytes after the last multiple of eight itself: for a size of 2500 those are the 4
    // bytes from 2496 on.
    for (std::size_t i = size & ~std::size_t(7); i < size; ++i)
        bytes[i] = static_cast<char>(i * 31 + seed);
    return bytes;
}

std::string Md5Text(const std::string& data)
{
    std::uint8_t digest[Tarvolin::MD5::kDigestSize];
    Tarvolin::MD5::Compute(digest, reinterpret_cast<const std::uint8_t*>(data.data()),
                           static_cast<std::uint32_t>(data.size()));
    return Tarvolin::Test::Hex(digest, sizeof digest);
}

TransportItem Item(std::int32_t md5size, std::int32_t splitsize)
{
    TransportItem item;
    item.md5size = md5size;
    item.splitsize = splitsize;
    return item;
}

// The newest error record of this thread.
struct Record {
    std::uint32_t code = 0;
    std::uint32_t category = 0;
    std::string text;
};

// Copies the head of the error list, so the result stays valid when later transfers add or replace
// records. With no record the fields keep their zero and empty defaults, and a null text becomes
// an empty string.
Record NewestRecord()
{
    Record record;
    const Tarvolin::ErrorState::TextRecord* head = Tarvolin::ErrorState::GetTexts();
    if (head != nullptr) {
        record.code = head->code;
        record.category = head->category;
        record.text = head->text != nullptr ? head->text : "";
    }
    return record;
}

// ---- layout arithmetic ------------------------------------------------------

TEST(DigestChunks, AlignmentExamples)
{
    // Each row gives a data range, the chunk size and the file size, then the expected server
    // range and the offset of the first wanted byte in its chunk. In the last row chunk 2 starts
    // after two chunks with digests, at 2 x 1056 = 2112. It has 452 data bytes and 32 digest
    // digits, so it ends at 2595.
    const struct {
        std::int64_t first, last;
        std::int32_t c;
        std::int64_t fileSize;
        std::int64_t serverFirst, serverLast;
        std::int32_t offset;
    } cases[] = {
        // Chunk 1 of a large file: chunk 1 and its digest.
        {16384, 32767, 16384, 10 << 20, 16384 + 32, 2 * (16384 + 32) - 1, 0},
        // A whole file of 16383 bytes: up to its last byte on the server.
        {0, 16382, 16384, 16383, 0, 16383 + 32 - 1, 0},
        // A range inside a chunk widens to the chunk; one past its end to
        // the next chunk too.
        {1000, 1020, 1024, 1 << 20, 0, 1024 + 32 - 1, 1000},
        {1000, 2000, 1024, 1 << 20, 0, 2 * (1024 + 32) - 1, 1000},
        // The last, short chunk of a file.
        {2048, 2499, 1024, 2500, 2 * (1024 + 32), 2499 + 3 * 32, 0},
    };
    for (const auto& c : cases) {
        // The call rewrites first and last in place from data positions to server positions, so it
        // works on copies and the row keeps its values for the messages.
        std::int64_t first = c.first, last = c.last;
        EXPECT_EQ(AlignRangeToDigestChunks(&first, &last, c.c, c.fileSize), c.offset) << c.first;
        EXPECT_EQ(first, c.serverFirst) << c.first;
        EXPECT_EQ(last, c.serverLast) << c.first;
    }
}

TEST(DigestChunks, SplitRequestExamples)
{
    // md5size 16384, splitsize 1048576: pieces of 1048576 + 64 x 32 bytes.
    const std::int64_t piece = 1048576 + 64 * 32;
    std::vector<RangeRequest> requests;
    // The range counts server bytes, digests included, while the count is of data bytes alone:
    // 16416 to 32831 are 16416 bytes, of which 16384 are data.
    ASSERT_TRUE(BuildSplitRequests("http://h/f", 16416, 32831, 0, 1048576, 16384, 16384, &requests));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, "http://h/f.0");
    EXPECT_EQ(requests[0].first, 16416);
    EXPECT_EQ(requests[0].last, 32831);
    EXPECT_EQ(requests[0].count, 16384);

    requests.clear();
    ASSERT_TRUE(BuildSplitRequests("http://h/f", 0, 16383 + 31, 0, 1048576, 16384, 16383, &requests));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].count, 16383);

    // The last chunk of piece 0 and the first of piece 1.
    requests.clear();
    // Data bytes 1032192 to 1064959, which are chunks 63 and 64. A piece holds 64 chunks, so chunk
    // 63 ends piece 0 and chunk 64 opens piece 1, where server positions start at 0 again.
    std::int64_t first = 1048576 - 16384, last = 1048576 + 16383;
    AlignRangeToDigestChunks(&first, &last, 16384, 4 << 20);
    ASSERT_TRUE(BuildSplitRequests("http://h/f", first, last, 0, 1048576, 16384, 32768, &requests));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].url, "http://h/f.0");
    EXPECT_EQ(requests[0].first, piece - (16384 + 32));
    EXPECT_EQ(requests[0].last, piece - 1);
    EXPECT_EQ(requests[0].count, 16384);
    EXPECT_EQ(requests[1].url, "http://h/f.1");
    EXPECT_EQ(requests[1].first, 0);
    EXPECT_EQ(requests[1].last, 16384 + 32 - 1);
    EXPECT_EQ(requests[1].count, 16384);

    // Items that would divide by zero.
    requests.clear();
    EXPECT_FALSE(BuildSplitRequests("u", 0, 100, 0, 0, 16384, 10, &requests));
    EXPECT_FALSE(BuildSplitRequests("u", 0, 100, 0, 1000, 0, 10, &requests));
    // Here nothing is zero, but 1000 is not a multiple of 300: a piece would hold three chunks and
    // 100 bytes over. Refused items must also leave the request list empty.
    EXPECT_FALSE(BuildSplitRequests("u", 0, 100, 0, 1000, 300, 10, &requests));
    EXPECT_TRUE(requests.empty());
}

// Random files, layouts and ranges: the sub-requests equal what a
// byte-by-byte walk of the layout gives (which piece, which server bytes,
// how many data bytes, from where), for ranges across any number of pieces.
TEST(DigestChunks, SplitRequestsMatchAByteModel)
{
    // The fixed seed makes the rounds the same on each run with a given standard library, so a
    // round number in a failure message can be found again.
    std::mt19937 random(20240611);
    for (int round = 0; round < 600; ++round) {
        // Chunks of 16 to 512 bytes and pieces of one to six chunks. Sizes this small let a short
        // range cross many pieces.
        const std::int32_t c = 1 << std::uniform_int_distribution<int>(4, 9)(random);
        const std::int32_t s = c * std::uniform_int_distribution<int>(1, 6)(random);
        const std::int64_t fileSize = std::uniform_int_distribution<std::int64_t>(1, 40000)(random);
        const std::int64_t dataFirst = std::uniform_int_distribution<std::int64_t>(0, fileSize - 1)(random);
        // The cap keeps the byte-by-byte walk short. With the smallest pieces, 16 bytes each, 6000
        // bytes still cover hundreds of them.
        const std::int64_t maxCount = std::min<std::int64_t>(fileSize - dataFirst, 6000);
        const std::int32_t count =
            static_cast<std::int32_t>(std::uniform_int_distribution<std::int64_t>(1, maxCount)(random));
        const std::int64_t dataLast = dataFirst + count - 1;

        // The model.
        struct PieceModel {
            std::int64_t firstChunk = -1, lastChunk = -1, count = 0;
        };
        std::map<std::int64_t, PieceModel> model;
        const std::int64_t chunksPerPiece = s / c;
        // Take c 16, s 32 and data bytes 20 to 49 of a file of at least 64 bytes. Piece 0 gets
        // chunk 1 with 12 bytes, piece 1 gets chunks 2 and 3 with 18. The requests are then server
        // bytes 48 to 95 of piece 0, skipping 4, and 0 to 95 of piece 1.
        for (std::int64_t b = dataFirst; b <= dataLast; ++b) {
            const std::int64_t chunk = b / c;
            // The first access creates the entry, and -1 marks that no chunk has been seen yet.
            // The map is ordered by piece number, which is the order the requests are compared in
            // below.
            PieceModel& p = model[chunk / chunksPerPiece];
            if (p.firstChunk < 0)
                p.firstChunk = chunk;
            p.lastChunk = chunk;
            ++p.count;
        }

        std::int64_t first = dataFirst, last = dataLast;
        const std::int32_t offset = AlignRangeToDigestChunks(&first, &last, c, fileSize);
        EXPECT_EQ(offset, dataFirst % c);
        std::vector<RangeRequest> requests;
        ASSERT_TRUE(BuildSplitRequests("http://h/f", first, last, offset, s, c, count, &requests));
        // An assertion that ends the test, because the loop below indexes requests by the model's
        // size.
        ASSERT_EQ(requests.size(), model.size()) << "round " << round;
        std::int64_t total = 0;
        std::size_t index = 0;
        for (const auto& [piece, p] : model) {
            const RangeRequest& r = requests[index];
            // A chunk is shorter than c only at the end of the file; its digest still follows
            // directly after the data.
            const std::int64_t lastChunkLength = std::min<std::int64_t>(c, fileSize - p.lastChunk * c);
            EXPECT_EQ(r.url, "http://h/f." + std::to_string(piece)) << round;
            // Chunk numbers count from the piece's own start, and each earlier chunk takes up c +
            // 32 server bytes.
            EXPECT_EQ(r.first, (p.firstChunk - piece * chunksPerPiece) * (c + kDigest)) << round;
            EXPECT_EQ(r.last, (p.lastChunk - piece * chunksPerPiece) * (c + kDigest) + lastChunkLength + kDigest - 1)
                << round;
            EXPECT_EQ(r.count, p.count) << round;
            // Only the first request can begin in the middle of a chunk. Later ones start with a
            // piece, which is always the start of a chunk.
            EXPECT_EQ(r.skip, index == 0 ? dataFirst - p.firstChunk * c : 0) << round;
            total += r.count;
            ++index;
        }
        EXPECT_EQ(total, count);
    }
}

TEST(DigestChunks, VerifyChecksEveryChunk)
{
    // 2500 bytes make chunks of 1024, 1024 and 452 bytes. With three digests the body is 2596
    // bytes long.
    const std::string data = RandomBytes(2500, 5);
    std::string body;
    for (std::size_t at = 0; at < data.size(); at += 1024)
        body += data.substr(at, 1024) + Md5Text(data.substr(at, 1024));
    std::string out;
    EXPECT_TRUE(VerifyDigestChunks(&out, body, 1024, 0, static_cast<std::int64_t>(body.size()) - 1));
    EXPECT_EQ(out, data);

    // Upper-case digits read alike.
    std::string upper = body;
    // Only the digest of chunk 0 is changed; the others keep their case, so one body mixes both.
    for (std::size_t at = 1024; at < 1024 + 32; ++at)
        upper[at] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[at])));
    EXPECT_TRUE(VerifyDigestChunks(&out, upper, 1024, 0, 0));

    struct Case {
        const char* what;
        std::string body;
    } bad[] = {
        {"flipped digit of chunk 0", body},
        {"flipped digit of the last chunk", body},
        {"flipped data byte", body},
        {"empty", ""},
        {"digest only", body.substr(body.size() - 32)},
        {"last chunk cut into its digest", body.substr(0, 2 * (1024 + 32) + 20)},
    };
    // The replacement is again a hexadecimal digit, so the check must fail by comparing digests
    // and not because a character cannot be read.
    bad[0].body[1024] = bad[0].body[1024] == 'a' ? 'b' : 'a';
    bad[1].body[bad[1].body.size() - 1] = bad[1].body.back() == '0' ? '1' : '0';
    // One flipped bit in the data, with its digest left as it was.
    bad[2].body[5] ^= 1;
    for (const Case& c : bad)
        EXPECT_FALSE(VerifyDigestChunks(&out, c.body, 1024, 0, 0)) << c.what;
}

TEST(DigestChunks, UsableTransportItems)
{
    // A usable md5size is positive and divides a block of 16384 bytes, and a usable splitsize is a
    // positive multiple of it. 3000/9000 fails although 9000 is a multiple, because 3000 does not
    // divide the block. 32768 fails for being larger than the block.
    const struct {
        std::int32_t md5size, splitsize;
        bool usable;
    } cases[] = {
        {16384, 1048576, true}, {1024, 1024, true}, {512, 8192, true},  {16384, 16384, true},
        {0, 1048576, false},    {-16, 1024, false}, {3000, 9000, false}, {32768, 65536, false},
        {16384, 0, false},      {16384, -16384, false}, {1024, 1536, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsUsableTransportItem(Item(c.md5size, c.splitsize)), c.usable) << c.md5size << "/" << c.splitsize;
}

// The callback keeps at most the range's length and asks to stop once it
// has it and more comes.
TEST(TransportCallback, KeepsExactlyTheRange)
{
    TransportHttpCallback callback(16);
    // Both ends belong to the range, so 100 to 109 allows ten bytes.
    callback.SetRange(100, 109);
    EXPECT_EQ(callback.GetRange().first, 100);
    EXPECT_EQ(callback.GetRange().last, 109);
    EXPECT_TRUE(callback.IsSynchronous());
    EXPECT_TRUE(callback.WantsBody());
    EXPECT_EQ(callback.GetTimeoutMs(), 10000u);
    EXPECT_TRUE(callback.OnData("0123", 4));
    EXPECT_FALSE(callback.IsCancelled());
    // Ten bytes fill the range exactly, and that alone does not cancel. Only the extra byte below
    // does, and OnData still returns true for it: the wish to stop shows in IsCancelled, not in
    // the result.
    EXPECT_TRUE(callback.OnData("456789", 6));
    EXPECT_FALSE(callback.IsCancelled());
    EXPECT_EQ(callback.body, "0123456789");
    EXPECT_TRUE(callback.OnData("x", 1));
    EXPECT_TRUE(callback.IsCancelled());
    EXPECT_EQ(callback.body, "0123456789");
    // Reset clears the body and the cancellation but keeps the range, as the next twelve bytes are
    // again cut to ten.
    callback.Reset();
    EXPECT_TRUE(callback.OnData("abcdefghijkl", 12));
    EXPECT_TRUE(callback.IsCancelled());
    EXPECT_EQ(callback.body, "abcdefghij");
    // Result 9 counts as success and 3 as failure. The later call replaces the earlier outcome.
    callback.OnFinished(9);
    EXPECT_TRUE(callback.success);
    // A wait of 0 ms only looks at the event, so it must have been set by OnFinished already.
    EXPECT_TRUE(Tarvolin::Event::TimedWait(0, &callback.done));
    callback.OnFinished(3);
    EXPECT_FALSE(callback.success);
    EXPECT_EQ(callback.resultCode, 3);
}

// ---- transfers ----------------------------------------------------------------

// Log channel 3 into a private folder for the test.
class ProfilingLog {
public:
    ProfilingLog()
    {
        // The file stack is in place before the log's first file opens, as
        // it is in the application (the log's first open would otherwise
        // install it while holding the log's lock).
        Tarvolin::File::Exists(m_folder.Folder().c_str());
        // The folder is taken as a prefix of the log's names.
        Tarvolin::Log::SetOption(Tarvolin::Log::kChannelProfiling, Tarvolin::Log::kOptionFolder,
                                 (m_folder.Folder() + "/").c_str());
        // Switched on only after the folder is set, so no line can go to the channel's usual place
        // in between.
        Tarvolin::Log::SetOption(Tarvolin::Log::kChannelProfiling, Tarvolin::Log::kOptionSwitchedOff, false);
    }
    // Switches the channel off and flushes it while the folder still exists: m_folder is destroyed
    // after this body has run.
    ~ProfilingLog()
    {
        Tarvolin::Log::SetOption(Tarvolin::Log::kChannelProfiling, Tarvolin::Log::kOptionSwitchedOff, true);
        Tarvolin::Log::Flush(Tarvolin::Log::kChannelProfiling);
    }
    // Flushes first, so that lines still held by the log are in the file. The path is checked to
    // begin with the private folder, which guards against reading some other log.
    std::string Read(const char* name)
    {
        Tarvolin::Log::Flush(Tarvolin::Log::kChannelProfiling);
        char path[1024];
        Tarvolin::Log::MakeFilePath(Tarvolin::Log::kChannelProfiling, name, path, sizeof path, false);
        EXPECT_EQ(std::string(path).rfind(m_folder.Folder() + "/", 0), 0u) << path;
        return Tarvolin::Test::ReadFile(path);
    }

private:
    Tarvolin::Test::TempFolder m_folder{"tarvolin-log-"};
};

class ServedFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder must exist before nginx is started on it. Both checks end the setup, and with
        // it the test, when they fail.
        ASSERT_FALSE(m_root.Folder().empty());
        ASSERT_TRUE(m_nginx.Start(m_root.Folder())) << m_nginx.Output();
        // Clears this thread's error records, so NewestRecord cannot return one left by an earlier
        // test.
        Tarvolin::ErrorState::SetTexts(nullptr);
    }

    // Writes a file's data, its server form and (with splitsize) its pieces.
    std::string Serve(const std::string& name, const std::string& data, std::int32_t md5size, std::int32_t splitsize)
    {
        // The plain data is written outside the served folder, so nginx can only deliver the form
        // the script makes from it.
        const std::string source = m_scratch.Path(name + ".data");
        EXPECT_TRUE(Tarvolin::Test::WriteFile(source, data));
        if (md5size == 0) {
            EXPECT_TRUE(Tarvolin::Test::WriteFile(m_root.Path(name), data));
        } else {
            // The script writes the digest-interleaved form under the served name; its pieces
            // carry the suffixes .0, .1 and so on. An md5size of 0 skips it and serves the data
            // unchanged.
            const auto run = Tarvolin::Test::RunProgram(
                {"python3", std::string(TARVOLIN_SOURCE_DIR) +
                                "/TarvolinCore/Source/System/File/Filestack_Streaming/Tests/TransportServerFiles.py",
                 source, m_root.Path(name), std::to_string(md5size), std::to_string(splitsize)},
                {.input = {}, .withStandardError = true});
            // EXPECT rather than ASSERT, because an ASSERT can only be used in a function that
            // returns nothing.
            EXPECT_EQ(run.exitCode, 0) << run.output;
        }
        // The address without a piece number. For split files the transport adds the suffix
        // itself.
        return m_nginx.Url("/" + name);
    }

    Tarvolin::Test::TempFolder m_root{"tarvolin-www-"};
    Tarvolin::Test::TempFolder m_scratch{"tarvolin-scratch-"};
    // Declared last and therefore destroyed first, so the server is gone before the folder it
    // serves.
    Tarvolin::Test::NginxServer m_nginx;
};

// The edge cases read back identical: chunk 1 of a large file, a whole
// 16383-byte file, a range in one piece, across two and across many pieces,
// unaligned ranges, and a file served as it is.
TEST_F(ServedFiles, RangesReadBackIdentical)
{
    ProfilingLog log;
    // Three full pieces of 1048576 bytes and a fourth with only 5000, which gives a short last
    // chunk in a short last piece.
    const std::string large = RandomBytes(3 * 1048576 + 5000, 11);
    const std::string small = RandomBytes(16383, 12);
    const std::string manyPieces = RandomBytes(200000, 13);
    const TransportItem real = Item(16384, 1048576);
    // Four chunks to a piece, so the 200000 bytes of the small-piece file are spread over 49
    // pieces.
    const TransportItem tiny = Item(1024, 4096);
    const std::string largeUrl = Serve("large.bin", large, 16384, 1048576);
    const std::string smallUrl = Serve("small.bin", small, 16384, 1048576);
    const std::string manyUrl = Serve("many.bin", manyPieces, 1024, 4096);
    const std::string plainUrl = Serve("plain.bin", large, 0, 0);

    const struct {
        const char* what;
        std::string url;
        const TransportItem* item;
        const std::string* data;
        std::int64_t offset;
        std::int32_t count;
    } cases[] = {
        {"chunk 1 of a large file", largeUrl, &real, &large, 16384, 16384},
        {"whole 16383-byte file", smallUrl, &real, &small, 0, 16383},
        {"four blocks in one piece", largeUrl, &real, &large, 1048576 + 16384, 4 * 16384},
        {"across two pieces", largeUrl, &real, &large, 1048576 - 2 * 16384, 4 * 16384},
        {"the file's end in the last piece", largeUrl, &real, &large, 3 * 1048576, 5000},
        {"across many pieces", manyUrl, &tiny, &manyPieces, 4096 - 1024, 11 * 4096 + 1024},
        {"the whole many-piece file", manyUrl, &tiny, &manyPieces, 0, 200000},
        {"unaligned inside one chunk", manyUrl, &tiny, &manyPieces, 1500, 100},
        {"unaligned across pieces", manyUrl, &tiny, &manyPieces, 4000, 9000},
        {"plain range", plainUrl, nullptr, &large, 1048576 - 7, 70000},
        {"plain last byte", plainUrl, nullptr, &large, static_cast<std::int64_t>(large.size()) - 1, 1},
    };
    for (const auto& c : cases) {
        TransportRequest request;
        request.transport = c.item;
        request.url = c.url;
        // The fill value makes bytes that the transfer did not write show up as differences in the
        // comparison.
        std::vector<char> buffer(static_cast<std::size_t>(c.count), '\x77');
        EXPECT_TRUE(ReadStreamedRange(request, buffer.data(), static_cast<std::int64_t>(c.data->size()), c.offset,
                                      c.count))
            << c.what << ": " << NewestRecord().text;
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), c.data->begin() + c.offset)) << c.what;
    }
    // Only the ranges that span pieces are logged as split.
    const std::string split = log.Read("Logs/Profiling_KVRSplit.log");
    EXPECT_NE(split.find("Got split " + largeUrl + ", "), std::string::npos) << split;
    EXPECT_NE(split.find("Got split " + manyUrl + ", "), std::string::npos) << split;
    std::size_t splitLines = 0;
    for (std::size_t at = 0; (at = split.find("Got split ", at)) != std::string::npos; ++at)
        ++splitLines;
    // The four ranges that cross a piece boundary: two pieces, twelve pieces (bytes 3072 to
    // 49151), all 49, and the unaligned 4000 to 12999, which touches four. The rest stay inside
    // one piece or use the plain file.
    EXPECT_EQ(splitLines, 4u) << split;
    EXPECT_TRUE(log.Read("Logs/Streaming_Error.log").empty());

    // Every request asked exactly the server range it was answered with.
    EXPECT_TRUE(m_nginx.Settle()) << m_nginx.AccessLogNow();
    const std::string access = m_nginx.AccessLogNow();
    // A status of 200 would mean that a whole file was sent in answer to a range.
    EXPECT_EQ(access.find(" 200 "), std::string::npos) << access;
    // Chunk 1 of the large file: with its digest it starts at 16384 + 32 = 16416 and ends at
    // 32831.
    EXPECT_NE(access.find("GET /large.bin.0 206 \"bytes=16416-32831\""), std::string::npos) << access;
}

// A flipped digest digit on the server fails the transfer with reason 4,
// after every attempt, logged and recorded under category 21.
TEST_F(ServedFiles, FlippedDigestDigitFails)
{
    ProfilingLog log;
    const std::string data = RandomBytes(40000, 21);
    // With splitsize equal to md5size each piece holds a single chunk, so damage to one piece
    // touches exactly one block of the file.
    const std::string url = Serve("flipped.bin", data, 16384, 16384);
    std::string piece = Tarvolin::Test::ReadFile(m_root.Path("flipped.bin.1"));
    ASSERT_EQ(piece.size(), 16384u + 32);
    // Changes the eighth digit of the digest to another valid digit; data and file size stay as
    // they were.
    piece[16384 + 7] = piece[16384 + 7] == 'f' ? 'e' : 'f';
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_root.Path("flipped.bin.1"), piece));

    const TransportItem item = Item(16384, 16384);
    TransportRequest request{&item, url, 3};
    std::vector<char> buffer(16384);
    // The first block comes from piece 0, which is intact, so it must still succeed.
    EXPECT_TRUE(ReadStreamedRange(request, buffer.data(), 40000, 0, 16384));
    EXPECT_FALSE(ReadStreamedRange(request, buffer.data(), 40000, 16384, 16384));
    const Record record = NewestRecord();
    EXPECT_EQ(record.text, "MD5 check failed - " + url);
    EXPECT_EQ(record.category, 21u);
    EXPECT_EQ(record.code, 0u);
    EXPECT_NE(log.Read("Logs/Streaming_Error.log").find("0 - MD5 check failed - " + url + "\n"), std::string::npos);
    // Waits for the third request first and lets the log settle next, so the exact count that
    // follows would also catch a fourth attempt.
    EXPECT_TRUE(m_nginx.WaitForLogged("GET /flipped.bin.1 206", 3)) << m_nginx.AccessLogNow();
    EXPECT_TRUE(m_nginx.Settle()) << m_nginx.AccessLogNow();
    EXPECT_EQ(m_nginx.Logged("GET /flipped.bin.1 206"), 3u) << m_nginx.AccessLogNow();
}

TEST_F(ServedFiles, MissingFileFailsAfterItsAttempts)
{
    ProfilingLog log;
    // No transport item, so the address is requested as it stands, with four attempts allowed.
    TransportRequest request{nullptr, m_nginx.Url("/absent.bin"), 4};
    std::vector<char> buffer(100);
    EXPECT_FALSE(ReadStreamedRange(request, buffer.data(), 1000, 0, 100));
    const Record record = NewestRecord();
    EXPECT_EQ(record.text, "DownloadURL failed - File not found - " + request.url);
    EXPECT_EQ(record.code, 3u);
    EXPECT_EQ(record.category, 21u);
    EXPECT_NE(log.Read("Logs/Streaming_Error.log").find("3 - DownloadURL failed - File not found - " + request.url),
              std::string::npos);
    EXPECT_TRUE(m_nginx.Settle(4)) << m_nginx.AccessLogNow();
    const std::string access = m_nginx.AccessLogNow();
    // The access log has one line for each request, so four line ends are the four attempts.
    EXPECT_EQ(std::count(access.begin(), access.end(), '\n'), 4) << access;
}

// Items the transport cannot use, ranges outside the file, and no
// attempts, fail before any request is made.
TEST_F(ServedFiles, UnusableRequestsMakeNoRequest)
{
    const std::string data = RandomBytes(40000, 22);
    // The file really is served, so a request made by mistake would be answered and leave a line
    // in the access log.
    const std::string url = Serve("file.bin", data, 16384, 16384);
    const TransportItem good = Item(16384, 16384);
    const TransportItem zero = Item(0, 16384);
    const TransportItem odd = Item(3000, 6000);
    const TransportItem noSplit = Item(16384, 0);
    const TransportItem unevenSplit = Item(1024, 1536);
    // The offset 32768 plus 16384 bytes reaches 49152, past the 40000 of the file. The row without
    // attempts has a usable item and range, so it fails with the general text: nothing was tried
    // that could give a cause.
    const struct {
        const char* what;
        const TransportItem* item;
        std::int64_t offset;
        std::int32_t count;
        std::int32_t attempts;
        const char* text;
    } cases[] = {
        {"md5size 0", &zero, 0, 16384, 5, "Transport item or range not usable"},
        {"md5size not dividing a block", &odd, 0, 3000, 5, "Transport item or range not usable"},
        {"splitsize 0", &noSplit, 0, 16384, 5, "Transport item or range not usable"},
        {"splitsize not a multiple", &unevenSplit, 0, 1024, 5, "Transport item or range not usable"},
        {"past the file's end", &good, 32768, 16384, 5, "Transport item or range not usable"},
        {"negative offset", &good, -16384, 16384, 5, "Transport item or range not usable"},
        {"no bytes", &good, 0, 0, 5, "Transport item or range not usable"},
        {"no attempts", &good, 0, 16384, 0, "Unknown error"},
    };
    std::vector<char> buffer(16384);
    for (const auto& c : cases) {
        TransportRequest request{c.item, url, c.attempts};
        EXPECT_FALSE(ReadStreamedRange(request, buffer.data(), 40000, c.offset, c.count)) << c.what;
        EXPECT_EQ(NewestRecord().text, std::string(c.text) + " - " + url) << c.what;
    }
    // Settling first gives a late log line time to appear; otherwise the log could look empty too
    // early.
    EXPECT_TRUE(m_nginx.Settle());
    EXPECT_TRUE(m_nginx.AccessLogNow().empty()) << m_nginx.AccessLogNow();
}

// Python's http.server ignores Range: every attempt fails (the answer is a
// 200, taken as result 1) and the transfer's text says the range was
// refused.
TEST(TransportPython, ServerThatIgnoresRangesFails)
{
    ProfilingLog log;
    // This test does not use the ServedFiles fixture, so it clears the error records itself.
    Tarvolin::ErrorState::SetTexts(nullptr);
    Tarvolin::Test::TempFolder root("tarvolin-www-");
    const std::string data = RandomBytes(50000, 31);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(root.Path("file.bin"), data));
    Tarvolin::Test::PythonHttpServer server;
    ASSERT_TRUE(server.Start(root.Folder())) << server.Output();
    TransportRequest request{nullptr, server.Url("/file.bin"), 5};
    std::vector<char> buffer(1000, 0);
    EXPECT_FALSE(ReadStreamedRange(request, buffer.data(), 50000, 1000, 1000));
    // The server did send a body, but none of it may reach the caller's buffer when the range was
    // refused.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](char b) { return b == 0; }));
    const Record record = NewestRecord();
    const std::string text = "DownloadURL failed - Range refused by the server (status 200) - " + request.url;
    EXPECT_EQ(record.text, text);
    EXPECT_EQ(record.code, 1u);
    EXPECT_NE(log.Read("Logs/Streaming_Error.log").find("1 - " + text + "\n"), std::string::npos);
    // The server is stopped before its output is read for the last time, so the count below covers
    // all its request lines.
    server.Stop();
    const std::string output = server.Output();
    std::size_t requests = 0;
    for (std::size_t at = 0; (at = output.find("\"GET /file.bin HTTP/1.1\" 200", at)) != std::string::npos; ++at)
        ++requests;
    EXPECT_EQ(requests, 5u) << output;
}

// file:// URLs (the scheme in any case) read the local file when the
// request allows them, and never otherwise; other schemes and short files
// fail.
TEST(TransportFileURL, ReadsTheLocalFile)
{
    Tarvolin::Test::TempFolder folder("tarvolin-local-");
    const std::string data = RandomBytes(70000, 41);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(folder.Path("local.bin"), data));
    std::vector<char> buffer(5000);
    for (const char* scheme : {"file://", "FILE://", "File://"}) {
        // The last field allows file addresses. The file size passed to the read is 0 and the
        // range is still read, so for these requests the range is not held against that size.
        TransportRequest request{nullptr, scheme + folder.Path("local.bin"), 5, true};
        std::fill(buffer.begin(), buffer.end(), 0);
        EXPECT_TRUE(ReadStreamedRange(request, buffer.data(), 0, 60000, 5000)) << scheme;
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), data.begin() + 60000)) << scheme;
        request.allowFileURL = false;
        // Cleared again, as the read before filled it. The count of 5000 zeros then shows that the
        // refused read wrote nothing.
        std::fill(buffer.begin(), buffer.end(), 0);
        EXPECT_FALSE(ReadStreamedRange(request, buffer.data(), 0, 60000, 5000)) << scheme;
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 5000) << scheme;
    }
    // Local files are allowed in each of these rows, so they fail for their own reasons. The first
    // asks for 5000 bytes at 66000, which is 1000 more than the 70000-byte file has.
    const struct {
        const char* what;
        std::string url;
        std::int64_t offset;
    } bad[] = {
        {"past the end", "file://" + folder.Path("local.bin"), 66000},
        {"missing", "file://" + folder.Path("absent.bin"), 0},
        {"a folder", "file://" + folder.Folder(), 0},
        {"other scheme", "ftp://127.0.0.1/x", 0},
        {"https is not a transport scheme", "https://127.0.0.1/x", 0},
        {"empty", "", 0},
    };
    for (const auto& c : bad) {
        TransportRequest request{nullptr, c.url, 5, true};
        EXPECT_FALSE(ReadStreamedRange(request, buffer.data(), 70000, c.offset, 5000)) << c.what;
    }
}

} // namespace
