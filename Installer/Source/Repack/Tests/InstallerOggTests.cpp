// Ogg Vorbis to WAV: streams made by oggenc from WAV files written here
// decode to the PCM that `oggdec -R` gives, byte for byte, under a header
// that soxi reads back; streams with three channels or with sections that
// change rate or channel count, corrupt streams and other data are refused;
// the memory callbacks stay inside their bytes. (The leak check of the
// sanitizer build sees chunk copies left behind on any of those paths.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Repack/InstallerBSDiff.h"
#include "Installer/Source/Engine/InstallerOgg.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Installer/Source/Repack/Tests/OggTestSupport.h"
#include "TestSupport/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Tarvolin::Test::RunProgram;
using Tarvolin::Test::TempFolder;

// Tail that the tests append to each expected decode error. It holds the key in angle brackets
// because the localization table is cleared before every test, so no translated text can take its
// place.
const std::string k_suffix = ". <ContactTechSupport> (InstallerDecompressOgg)";

// Reads four bytes, lowest first, so 44 AC 00 00 gives 44100. Each byte is widened to unsigned
// before its shift; a plain uint8_t would become a signed int, and a top byte of 0x80 or more
// would then shift into the sign bit. The caller must have four bytes at p.
uint32_t U32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint32_t U16(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8);
}

// Appends the value lowest byte first whatever the byte order of the host, as RIFF files need:
// 44100 (0xAC44) becomes 44 AC 00 00.
void PutU32(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

// Keeps only the low 16 bits. A negative sample cast to uint16_t therefore lands as its two's
// complement: -2 becomes FE FF.
void PutU16(Bytes& out, uint32_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

// A 16-bit PCM WAV file of `frames` frames: a different tone per channel
// (silence for amplitude 0).
Bytes MakeWav(uint32_t rate, uint32_t channels, uint32_t frames, double amplitude)
{
    // Two bytes per sample and one sample per channel in each frame: 33075 mono frames take 66150
    // bytes, and 25 seconds of 44100 Hz stereo take 4410000.
    const uint32_t dataSize = frames * channels * 2;
    Bytes out = {'R', 'I', 'F', 'F'};
    // The RIFF size leaves out its own 8 bytes and counts what follows: 4 for "WAVE", 24 for the
    // fmt chunk with its head, 8 for the head of the data chunk, then the samples.
    PutU32(out, dataSize + 36);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    PutU32(out, 16);
    PutU16(out, 1);
    PutU16(out, channels);
    PutU32(out, rate);
    PutU32(out, rate * channels * 2);
    PutU16(out, channels * 2);
    PutU16(out, 16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    PutU32(out, dataSize);
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c) {
            // Gives 220, 443 and 666 Hz for the first three channels, so swapped or duplicated
            // channels would show up in a comparison of the PCM.
            const double tone = 220.0 * (c + 1) + 3.0 * c;
            const double t = double(i) / rate;
            // The second factor swings between 0.2 and 1.0 three times a second, so a sample never
            // exceeds the amplitude. The amplitude must stay within 32767, or the conversion to
            // int16_t is out of range.
            const int16_t v = int16_t(amplitude * std::sin(2 * M_PI * tone * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)));
            PutU16(out, uint16_t(v));
        }
    return out;
}

// Gives each test its own temporary folder and one output buffer. Encode leaves its files in the
// folder under the given name, so a test can hand the same stream to oggdec later, and a name used
// twice in one test overwrites the earlier files.
class InstallerOggTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so a missing tool shows up once as a
    // clear message and not as a series of odd decode failures.
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Folder().empty());
        ASSERT_TRUE(Tarvolin::Test::HaveProgram("oggenc") && Tarvolin::Test::HaveProgram("oggdec") &&
                    Tarvolin::Test::HaveProgram("soxi"))
            << "oggenc, oggdec (vorbis-tools) and soxi (sox) are needed (scripts/install-deps.sh)";
        InstallerLocalization.Clear();
    }
    // The localization table is shared by the whole process, so it is also emptied after the test
    // for whatever runs next.
    void TearDown() override { InstallerLocalization.Clear(); }

    // oggenc's stream of a WAV file written here; serial numbers keep the
    // sections of a joined stream apart.
    Bytes Encode(const std::string& name, const Bytes& wav, int serial = 1)
    {
        const std::string wavPath = m_folder.Path(name + ".wav"), oggPath = m_folder.Path(name + ".ogg");
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns Bytes. After a failure the caller still gets a result, which may be empty.
        EXPECT_TRUE(Tarvolin::Test::WriteFile(wavPath, wav));
        EXPECT_EQ(Tarvolin::Test::RunToExit({"oggenc", "-Q", "-s", std::to_string(serial), "-o", oggPath, wavPath}), 0)
            << name;
        return Tarvolin::Test::ReadBytes(oggPath);
    }

    // Every call puts its image into the same m_out, so the result of one decode has to be read or
    // copied before the next.
    Result Decode(const Bytes& ogg)
    {
        return InstallerDecompressOgg(ogg.data(), uint32_t(ogg.size()), m_out.get());
    }
    // Returns a copy, which stays valid when m_out is resized or filled again.
    Bytes Output() const { return Bytes(m_out->GetData(), m_out->GetData() + m_out->GetSize()); }

    TempFolder m_folder{"tarvolin-ogg-"};
    std::unique_ptr<StackBuffer<4194304>> m_out = std::make_unique<StackBuffer<4194304>>();
};

// Checks each image in three independent ways: its samples against oggdec's raw output, its header
// field by field, and the whole file through soxi. It then sends the same stream through the patch
// applier and expects an identical image.
TEST_F(InstallerOggTest, DecodesWhatOggdecDecodesUnderAHeaderSoxiReads)
{
    struct Case {
        const char* name;
        uint32_t rate, channels, frames;
        double amplitude;
    };
    const Case cases[] = {
        {"mono-22050", 22050, 1, 33075, 12000},
        {"stereo-44100", 44100, 2, 44100, 20000},
        {"silence", 44100, 2, 22050, 0},
        {"no-samples", 22050, 1, 0, 0},
        // Beyond the 4 MiB of inline storage.
        {"stereo-25s", 44100, 2, 44100 * 25, 15000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes ogg = Encode(c.name, MakeWav(c.rate, c.channels, c.frames, c.amplitude));
        ASSERT_FALSE(ogg.empty());
        const Result r = Decode(ogg);
        ASSERT_TRUE(r.IsSuccess()) << r.GetMessage();
        const Bytes image = Output();
        // The checks below read fixed offsets up to byte 43, so a shorter image has to stop the
        // test here.
        ASSERT_GE(image.size(), 44u);
        // The buffer must leave its inline storage exactly when the image passes 4194304 bytes. Of
        // these cases only the 25 second one, with about 4.4 million bytes, is meant to do so.
        EXPECT_EQ(m_out->IsInline(), image.size() <= 0x400000);

        const std::string rawPath = m_folder.Path(std::string(c.name) + ".raw");
        ASSERT_EQ(Tarvolin::Test::RunToExit(
                      {"oggdec", "-Q", "-R", "-o", rawPath, m_folder.Path(std::string(c.name) + ".ogg")}),
                  0);
        const Bytes raw = Tarvolin::Test::ReadBytes(rawPath);
        // Compares with == inside EXPECT_TRUE so that a mismatch prints the two sizes and not
        // megabytes of sample values.
        EXPECT_TRUE(Bytes(image.begin() + 44, image.end()) == raw)
            << "our PCM (" << image.size() - 44 << " bytes) differs from oggdec's (" << raw.size() << " bytes)";
        // Without this, two empty results would count as equal and a case with sound could pass
        // with nothing decoded.
        if (c.frames > 0) {
            EXPECT_FALSE(raw.empty());
        }

        // Points into the copy, not into m_out, which is emptied further down.
        const uint8_t* h = image.data();
        EXPECT_EQ(std::string(h, h + 4), "RIFF");
        EXPECT_EQ(U32(h + 4), image.size() - 8);
        EXPECT_EQ(std::string(h + 8, h + 16), "WAVEfmt ");
        EXPECT_EQ(U32(h + 16), 16u);
        EXPECT_EQ(U16(h + 20), 1u);
        EXPECT_EQ(U16(h + 22), c.channels);
        EXPECT_EQ(U32(h + 24), c.rate);
        // Bytes per second: 44100 Hz stereo gives 44100 * 2 * 2 = 176400.
        EXPECT_EQ(U32(h + 28), c.rate * c.channels * 2);
        EXPECT_EQ(U16(h + 32), c.channels * 2);
        EXPECT_EQ(U16(h + 34), 16u);
        EXPECT_EQ(std::string(h + 36, h + 40), "data");
        EXPECT_EQ(U32(h + 40), image.size() - 44);

        // The "-ours" suffix keeps this file apart from the WAV that Encode wrote under the same
        // case name.
        const std::string wavPath = m_folder.Path(std::string(c.name) + "-ours.wav");
        ASSERT_TRUE(Tarvolin::Test::WriteFile(wavPath, image));
        // Asks soxi for one property at a time and strips the line end, so that the answer
        // compares with plain text.
        const auto soxi = [&](const char* option) {
            std::string out = RunProgram({"soxi", option, wavPath}).output;
            while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
                out.pop_back();
            return out;
        };
        EXPECT_EQ(soxi("-t"), "wav");
        EXPECT_EQ(soxi("-r"), std::to_string(c.rate));
        EXPECT_EQ(soxi("-c"), std::to_string(c.channels));
        EXPECT_EQ(soxi("-b"), "16");
        EXPECT_EQ(soxi("-e"), "Signed Integer PCM");
        // soxi counts samples per channel, so the byte count is divided by the frame size: 176400
        // bytes of stereo are 44100.
        EXPECT_EQ(soxi("-s"), std::to_string(raw.size() / (2 * c.channels)));

        // A patch of flags 16 carries the same stream and gives the same
        // image, whatever the source.
        Bytes patch = {24, 0, 4, 16, 1, 2, 3, 4, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        // The stream follows directly after the 24 header bytes, whose fourth byte holds the
        // flags. The header's target size at offset 12 is 0 here, and the call passes no source
        // and a CRC of 0 against the header's 1, 2, 3, 4; none of this may stop the decode.
        patch.insert(patch.end(), ogg.begin(), ogg.end());
        // Drops the image of the direct decode, so the comparison below cannot pass on bytes left
        // over from it.
        m_out->Resize(0);
        ASSERT_TRUE(CMUpdate::PTCApply("Sound\\a.ogg", patch.data(), uint32_t(patch.size()), m_out.get(), nullptr, 0, 0)
                        .IsSuccess());
        EXPECT_TRUE(Output() == image);
    }
}

// Joins complete streams end to end, which Ogg allows as a chain of sections, and expects an exact
// message for each combination the decoder refuses.
TEST_F(InstallerOggTest, RefusesMoreThanTwoChannelsAndChangingSections)
{
    const Bytes three = Encode("three", MakeWav(44100, 3, 8000, 10000));
    const Bytes stereo44 = Encode("stereo44", MakeWav(44100, 2, 20000, 10000), 1);
    const Bytes stereo22 = Encode("stereo22", MakeWav(22050, 2, 20000, 10000), 2);
    const Bytes mono44 = Encode("mono44", MakeWav(44100, 1, 20000, 10000), 3);
    // Takes the first stream by value, so appending to it leaves the caller's stream usable for
    // other cases.
    const auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* what;
        Bytes ogg;
        std::string message;
    };
    // The rate message names the lower rate first in either order, so falling and rising give the
    // same text. When a stereo section is followed by one with three channels, the channel limit
    // is reported and not the change of count.
    const std::vector<Case> cases = {
        {"three channels", three, "Couldn't decompress Ogg data: channels=3"},
        {"rate falls", join(stereo44, stereo22), "Couldn't decompress Ogg data: sample rate not constant, 22050:44100"},
        {"rate rises", join(stereo22, stereo44), "Couldn't decompress Ogg data: sample rate not constant, 22050:44100"},
        {"channels change", join(mono44, stereo44),
         "Couldn't decompress Ogg data: channel count not constant, 1:2"},
        {"stereo then three", join(stereo44, Encode("three-late", MakeWav(44100, 3, 8000, 10000), 4)),
         "Couldn't decompress Ogg data: channels=3"},
    };
    for (const Case& c : cases) {
        const Result r = Decode(c.ogg);
        EXPECT_EQ(r.GetSeverity(), Result::ERROR) << c.what;
        EXPECT_EQ(r.GetMessage(), c.message + k_suffix) << c.what;
    }
    // The same stream alone decodes.
    EXPECT_TRUE(Decode(stereo22).IsSuccess());
}

TEST_F(InstallerOggTest, RefusesCorruptStreamsAndOtherData)
{
    // Eight seconds of sound give enough pages that one in the middle carries audio and not the
    // Vorbis headers at the start.
    const Bytes ogg = Encode("tone", MakeWav(44100, 2, 8 * 44100, 20000));
    // Its pages: "OggS", 27 header bytes with the segment count last, the
    // segment table, the segments.
    std::vector<std::pair<size_t, size_t>> pages;
    // Steps from page to page by computed size: a page with three segments of 255, 255 and 10
    // bytes takes 27 + 3 + 520 = 550. The loop condition and the check on the segment table keep
    // the reads inside the stream.
    for (size_t at = 0; at + 27 <= ogg.size();) {
        ASSERT_EQ(std::string(ogg.begin() + long(at), ogg.begin() + long(at) + 4), "OggS");
        const size_t segments = ogg[at + 26];
        ASSERT_LE(at + 27 + segments, ogg.size());
        size_t size = 27 + segments;
        for (size_t i = 0; i < segments; ++i)
            size += ogg[at + 27 + i];
        pages.push_back({at, size});
        at += size;
    }
    ASSERT_GE(pages.size(), 6u);

    // A page missing in the middle of the sound: vorbisfile reports the hole.
    Bytes gap = ogg;
    const auto [start, size] = pages[pages.size() / 2];
    // Cuts out one whole page, so the pages around it stay intact and only the sequence is broken.
    // The -3 expected below is vorbisfile's OV_HOLE.
    gap.erase(gap.begin() + long(start), gap.begin() + long(start + size));
    const Result hole = Decode(gap);
    EXPECT_EQ(hole.GetMessage(), "Couldn't decompress Ogg data: ov_read=-3" + k_suffix);

    Bytes noise(5000);
    // The fixed seed makes the noise the same on every run.
    std::mt19937 random(11);
    for (uint8_t& b : noise)
        b = uint8_t(random());
    // 58 bytes are the first page alone: 27 header bytes, one segment length and the 30 byte
    // identification header. The other two Vorbis headers are missing, so opening must fail.
    Bytes headerOnly(ogg.begin(), ogg.begin() + 58);
    for (const Bytes* data : {&noise, &headerOnly}) {
        const Result r = Decode(*data);
        EXPECT_EQ(r.GetSeverity(), Result::ERROR);
        // Only the start of the message is compared, since the error code after the minus sign may
        // differ between the two inputs.
        EXPECT_EQ(r.GetMessage().rfind("Couldn't decompress Ogg data: ov_open_callbacks=-", 0), 0u) << r.GetMessage();
    }
    EXPECT_EQ(InstallerDecompressOgg(nullptr, 0, m_out.get()).GetSeverity(), Result::ERROR);
}

TEST_F(InstallerOggTest, APCMTotalPastTheLimitIsAnError)
{
    const Bytes ogg = Encode("limit", MakeWav(22050, 1, 22050, 9000));
    ASSERT_TRUE(Decode(ogg).IsSuccess());
    // The limit applies to the PCM alone, so the 44 header bytes are taken off.
    const uint32_t pcm = m_out->GetSize() - 44;
    ASSERT_GT(pcm, 0u);
    // Exactly the PCM fits; one byte less does not.
    EXPECT_TRUE(InstallerDecompressOggLimited(ogg.data(), uint32_t(ogg.size()), m_out.get(), pcm).IsSuccess());
    // The message must name the limit that was passed in, not the size the sound would have
    // reached.
    const Result r = InstallerDecompressOggLimited(ogg.data(), uint32_t(ogg.size()), m_out.get(), pcm - 1);
    EXPECT_EQ(r.GetMessage(), "Couldn't decompress Ogg data: PCM data over " + std::to_string(pcm - 1) + " bytes" +
                                  k_suffix);
}

// Decoding in pieces gives InstallerDecompressOgg's image byte for byte,
// piece by piece in order, and fails the same way; the stream of one-byte
// packets of silence decodes to what oggdec makes of it.
TEST_F(InstallerOggTest, DecodingInPiecesGivesTheSameImageAndErrors)
{
    const Bytes stereo44 = Encode("stereo44", MakeWav(44100, 2, 20000, 10000), 1);
    const Bytes stereo22 = Encode("stereo22", MakeWav(22050, 2, 20000, 10000), 2);
    Bytes changing = stereo44;
    changing.insert(changing.end(), stereo22.begin(), stereo22.end());
    const Bytes silent = OggTest::SilentPackets(stereo44, 10);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_folder.Path("silent.ogg"), silent));
    ASSERT_EQ(Tarvolin::Test::RunToExit(
                  {"oggdec", "-Q", "-R", "-o", m_folder.Path("silent.raw"), m_folder.Path("silent.ogg")}),
              0);
    const Bytes silentPCM = Tarvolin::Test::ReadBytes(m_folder.Path("silent.raw"));
    // Makes sure the stream really expands more than a thousandfold; otherwise it would not
    // exercise a small input with a huge output.
    ASSERT_GT(silentPCM.size(), silent.size() * 1000) << "the stream decodes to far more than its size";

    struct Case {
        const char* what;
        Bytes ogg;
    };
    // The silent stream has to stay last, because the check after the loop reads what the final
    // Decode left in m_out.
    const std::vector<Case> cases = {{"stereo", stereo44},
                                     {"no samples", Encode("empty", MakeWav(22050, 1, 0, 0))},
                                     {"three channels", Encode("three", MakeWav(44100, 3, 8000, 10000))},
                                     {"rate falls", changing},
                                     {"no stream", Bytes(3000, 0x55)},
                                     {"silent packets", silent}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result whole = Decode(c.ogg);
        OggImage image;
        // Measuring comes first and fills the image description that the decode in pieces takes.
        // If it fails, its result is kept and must equal the error of the whole decode.
        Result pieces = InstallerMeasureOgg(c.ogg.data(), uint32_t(c.ogg.size()), &image);
        Bytes written;
        uint32_t calls = 0;
        if (pieces.IsOK()) {
            pieces = InstallerDecodeOggInPieces(c.ogg.data(), uint32_t(c.ogg.size()), image,
                                                [&](const uint8_t* bytes, uint32_t size) {
                                                    EXPECT_LE(size, 8192u);
                                                    written.insert(written.end(), bytes, bytes + size);
                                                    ++calls;
                                                    return Result();
                                                });
        }
        EXPECT_EQ(pieces, whole);
        if (whole.IsSuccess()) {
            // The pieces include the 44 byte header, so together they match the complete image and
            // not just its samples.
            EXPECT_TRUE(written == Output());
            EXPECT_EQ(image.pcmSize + 44, Output().size());
        }
    }
    EXPECT_TRUE(Bytes(m_out->GetData() + 44, m_out->GetData() + m_out->GetSize()) == silentPCM);

    // The first failing write ends the decode with its result.
    OggImage image;
    ASSERT_TRUE(InstallerMeasureOgg(silent.data(), uint32_t(silent.size()), &image).IsSuccess());
    uint32_t calls = 0;
    const Result refused = InstallerDecodeOggInPieces(silent.data(), uint32_t(silent.size()), image,
                                                      [&](const uint8_t*, uint32_t) {
                                                          // Fails on the third piece. The count of 3 checked
                                                          // below shows that the callback is not called again
                                                          // after an error.
                                                          return ++calls == 3 ? Result(Result::ERROR, "full")
                                                                              : Result();
                                                      });
    EXPECT_EQ(refused, Result(Result::ERROR, "full"));
    EXPECT_EQ(calls, 3u);
}

TEST(OggMemoryCallbacks, StayInsideTheirBytes)
{
    uint8_t bytes[10];
    for (int i = 0; i < 10; ++i)
        bytes[i] = uint8_t(i);
    OggMemorySource source;
    source.data = bytes;
    source.m_size = 10;

    // One seek from a known position. A refused seek answers -1 and must leave the cursor where it
    // was, so its expected cursor equals its start.
    struct Seek {
        uint32_t from;
        int64_t offset;
        int whence;
        int answer;
        uint32_t cursor;
    };
    // Positions 0 to 10 are valid, 10 being the end: from 3, an offset of 4 gives 7, while 8 would
    // give 11 and is refused. An unknown whence such as 7 answers 0 and moves nothing. Cut to 32
    // bits, the last two offsets would be 2 and 0, both acceptable, so the range has to be checked
    // in 64 bits.
    const Seek seeks[] = {
        {3, 10, SEEK_SET, 0, 10},  {3, 11, SEEK_SET, -1, 3}, {3, -1, SEEK_SET, -1, 3},
        {3, 4, SEEK_CUR, 0, 7},    {3, -3, SEEK_CUR, 0, 0},  {3, -4, SEEK_CUR, -1, 3},
        {3, 8, SEEK_CUR, -1, 3},   {3, 0, SEEK_END, 0, 10},  {3, -10, SEEK_END, 0, 0},
        {3, 1, SEEK_END, -1, 3},   {3, -11, SEEK_END, -1, 3}, {3, 5, 7, 0, 3},
        // Offsets that only their low 32 bits would bring inside.
        {3, (int64_t(1) << 32) + 2, SEEK_SET, -1, 3}, {3, -(int64_t(1) << 32), SEEK_CUR, -1, 3},
    };
    for (const Seek& s : seeks) {
        source.m_cursor = s.from;
        EXPECT_EQ(OggMemorySeek(&source, s.offset, s.whence), s.answer) << s.offset << " whence " << s.whence;
        EXPECT_EQ(source.m_cursor, s.cursor) << s.offset << " whence " << s.whence;
        EXPECT_EQ(OggMemoryTell(&source), long(s.cursor));
    }

    uint8_t out[16] = {};
    source.m_cursor = 2;
    EXPECT_EQ(OggMemoryRead(out, 1, 3, &source), 3u);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(source.m_cursor, 5u);
    // Whole elements only: 5 bytes left make one 4-byte element.
    EXPECT_EQ(OggMemoryRead(out, 4, 3, &source), 4u);
    EXPECT_EQ(out[0], 5);
    // The read above answers with bytes, not elements: one element of 4 bytes gives 4, where fread
    // would give 1. The cursor moves by those 4, and the odd last byte stays unread.
    EXPECT_EQ(source.m_cursor, 9u);
    // A request whose byte count overflows reads what is left.
    EXPECT_EQ(OggMemoryRead(out, 1, SIZE_MAX, &source), 1u);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(OggMemoryRead(out, 1, 16, &source), 0u);
    // An element size of 0 must give 0 and not lead to a division by zero.
    EXPECT_EQ(OggMemoryRead(out, 0, 16, &source), 0u);
    EXPECT_EQ(source.m_cursor, 10u);
    EXPECT_EQ(OggMemoryClose(&source), 0);
}

} // namespace
