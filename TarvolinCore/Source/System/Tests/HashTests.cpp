// Hashes and checksums, checked against outside implementations: python3's
// hashlib and zlib, started with an argument vector (no shell) on files of a
// private temporary folder.
#include "System/Checksum.h"
#include "System/Lookup3.h"
#include "System/MD5.h"
#include "System/SHA1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport/TestSupport.h"

#include <zlib.h>

namespace Tarvolin::SHA1::Internal {
// Names the implementation in test output.
void PrintTo(Implementation implementation, std::ostream* out)
{
    *out << ImplementationName(implementation);
}
} // namespace Tarvolin::SHA1::Internal

namespace {

using Bytes = std::vector<std::uint8_t>;
using Tarvolin::SHA1::Internal::Implementation;

using Tarvolin::Test::Hex;

// Runs a program found on PATH with the given arguments and returns what it
// wrote to standard output; fails the test when it does not exit with 0.
std::string RunProgram(const std::vector<std::string>& arguments)
{
    // The full qualification matters: a plain RunProgram here would name this wrapper itself.
    const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram(arguments);
    // The failure recorded here is not fatal, so the caller goes on with an empty text and stops
    // when it finds no values in it.
    if (!run.started) {
        ADD_FAILURE() << "cannot start " << arguments[0];
        return {};
    }
    // A bad exit status marks the test as failed, but whatever the program wrote is still
    // returned.
    EXPECT_EQ(run.exitCode, 0) << arguments[0] << " failed, status " << run.status;
    return run.output;
}

// Expected values of one sample. The digests are hex text because they are compared with the
// output of Hex; the checksums arrive as decimal numbers.
struct Reference {
    std::string md5;
    std::string sha1;
    std::uint32_t crc32 = 0;
    std::uint32_t adlerFromZero = 0; // zlib.adler32(data, 0)
    std::uint32_t adlerStandard = 0; // zlib.adler32(data), which starts at 1
};

// The reference starts out empty and is filled in by SetUpTestSuite once python3 has seen the
// data.
struct Sample {
    std::string name;
    Bytes data;
    Reference reference;
};

// Inputs around the 64-byte block and the 56-byte padding limit, and a few
// MiB of random data; the reference values come from python3 once per run.
class HashReference : public ::testing::Test {
protected:
    // Builds the samples in memory, writes each to its own file, has a single python3 process
    // print one line per file, and reads the lines back in the same order. googletest calls this
    // for each suite that uses the fixture, so it runs again for SHA1Implementations, which
    // inherits it.
    static void SetUpTestSuite()
    {
        // The constant seed gives the same bytes on each run, so a failure can be repeated.
        std::mt19937 random(20061225);
        auto randomBytes = [&](std::size_t count) {
            Bytes bytes(count);
            for (auto& byte : bytes)
                byte = static_cast<std::uint8_t>(random());
            return bytes;
        };
        s_samples = new std::vector<Sample>;
        s_samples->push_back({"empty", {}, {}});
        s_samples->push_back({"one byte", {0x61}, {}});
        // Padding takes at least 9 bytes: one marker byte and an 8-byte length. 55 + 9 = 64 still
        // fits one block, while 56 needs a second; in the same way 119 + 9 = 128 fills two blocks
        // and 120 needs a third.
        for (std::size_t size : {3u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 1000u})
            s_samples->push_back({std::to_string(size) + " bytes", randomBytes(size), {}});
        // 4,194,317 bytes: 65,536 whole blocks and a tail of 13.
        s_samples->push_back({kLargeRandomName, randomBytes((4u << 20) + 13), {}});
        // Zeros add nothing to an Adler-32 that starts at 0, so it stays 0. Started at 1, the
        // upper half counts the bytes instead: 1,048,576 mod 65,521 = 240.
        s_samples->push_back({"1 MiB of zeros", Bytes(1u << 20, 0), {}});
        s_samples->push_back({"64 KiB of 0xff", Bytes(1u << 16, 0xff), {}});

        // This object has to live past the RunProgram call below, since python3 opens the files by
        // path.
        const Tarvolin::Test::TempFolder folder("tarvolin-hash-");
        ASSERT_FALSE(folder.Folder().empty()) << std::strerror(errno);

        // With -c, sys.argv[0] is "-c" itself, so argv[1:] holds just the sample paths. The order
        // of the printed values must match the order of the extractions below.
        std::vector<std::string> arguments = {"python3", "-c",
            "import sys, hashlib, zlib\n"
            "for path in sys.argv[1:]:\n"
            "    data = open(path, 'rb').read()\n"
            "    print(hashlib.md5(data).hexdigest(), hashlib.sha1(data).hexdigest(),\n"
            "          zlib.crc32(data), zlib.adler32(data, 0), zlib.adler32(data))\n"};
        // Paths are appended in sample order; that order is all that ties an output line to its
        // sample.
        for (std::size_t i = 0; i < s_samples->size(); ++i) {
            const std::string path = folder.Path("sample" + std::to_string(i));
            ASSERT_TRUE(Tarvolin::Test::WriteFile(path, (*s_samples)[i].data));
            arguments.push_back(path);
        }
        std::istringstream lines(RunProgram(arguments));
        for (Sample& sample : *s_samples) {
            Reference& r = sample.reference;
            // Extraction splits at any white space, so the line breaks do not matter. Once a value
            // is missing the stream stays failed, and the assertion stops at the first sample
            // without a full set.
            ASSERT_TRUE(lines >> r.md5 >> r.sha1 >> r.crc32 >> r.adlerFromZero >> r.adlerStandard)
                << "python3 gave no line for " << sample.name;
        }
    }

    // Pairs with SetUpTestSuite, which allocates a new vector for each suite; without the delete
    // the earlier one would leak.
    static void TearDownTestSuite()
    {
        delete s_samples;
        s_samples = nullptr;
    }

    // Valid only between SetUpTestSuite and TearDownTestSuite, because it dereferences the shared
    // pointer without a check.
    static const std::vector<Sample>& Samples() { return *s_samples; }

    // Looks the sample up by name, so samples can be added or reordered freely. There is no
    // reference to return when the name is absent, hence the abort.
    static const Sample& LargeRandomSample()
    {
        for (const Sample& sample : Samples())
            if (sample.name == kLargeRandomName)
                return sample;
        std::abort();
    }

    static constexpr const char* kLargeRandomName = "4 MiB + 13 random";

    // Static because googletest makes a new fixture object for each test, while the samples are to
    // be shared by the whole suite.
    static std::vector<Sample>* s_samples;
};

std::vector<Sample>* HashReference::s_samples = nullptr;

// Feeds data to an update function in uneven pieces, including empty ones
// and pieces that straddle, fill and exceed the block buffer.
template <typename UpdateFunction>
void FeedInPieces(const Bytes& data, UpdateFunction update)
{
    // One round adds up to 5,461 bytes, which is 85 blocks and 21 bytes, so the next round meets
    // the block boundaries at other places. In the first round 1 + 0 + 7 leaves 8 bytes pending;
    // the 63 that follow complete the block and leave 7 over.
    static const std::uint32_t kPieces[] = {1, 0, 7, 63, 64, 65, 2, 0, 127, 129, 5000, 3};
    std::size_t offset = 0;
    // The offset ends the loop, not the piece count. An empty piece moves i on but not the offset,
    // and empty data means that update is not called at all.
    for (std::size_t i = 0; offset < data.size(); ++i) {
        // The last piece is cut to what is left: for 55 bytes the pieces are 1, 0, 7 and then 47
        // instead of 63.
        const std::size_t piece = std::min<std::size_t>(kPieces[i % std::size(kPieces)], data.size() - offset);
        update(data.data() + offset, static_cast<std::uint32_t>(piece));
        offset += piece;
    }
}

TEST_F(HashReference, MD5MatchesPythonWholeAndInPieces)
{
    for (const Sample& sample : Samples()) {
        SCOPED_TRACE(sample.name);
        const auto size = static_cast<std::uint32_t>(sample.data.size());
        std::uint8_t digest[Tarvolin::MD5::kDigestSize];

        Tarvolin::MD5::Compute(digest, sample.data.data(), size);
        EXPECT_EQ(Hex(digest, sizeof digest), sample.reference.md5);

        // No Init call comes first, unlike SHA1: a newly declared MD5 context must be ready for
        // Update. For the empty sample it even goes straight to Final.
        Tarvolin::MD5::Context context;
        FeedInPieces(sample.data, [&](const std::uint8_t* p, std::uint32_t n) {
            Tarvolin::MD5::Update(&context, p, n);
        });
        Tarvolin::MD5::Final(&context, digest);
        EXPECT_EQ(Hex(digest, sizeof digest), sample.reference.md5) << "in pieces";
    }
}

TEST_F(HashReference, ChecksumsMatchPythonZlib)
{
    for (const Sample& sample : Samples()) {
        SCOPED_TRACE(sample.name);
        const auto size = static_cast<std::uint32_t>(sample.data.size());
        const std::uint8_t* data = sample.data.data();

        // 0 is the customary start for CRC-32, so one reference is enough here, where Adler-32
        // needs two.
        EXPECT_EQ(Tarvolin::Checksum::CRC32(data, size, 0), sample.reference.crc32);
        EXPECT_EQ(Tarvolin::Checksum::Adler32(data, size, 0), sample.reference.adlerFromZero);
        EXPECT_EQ(Tarvolin::Checksum::Adler32(data, size, 1), sample.reference.adlerStandard);
        // Starting at 0 is not the standard Adler-32 (which starts at 1).
        EXPECT_NE(Tarvolin::Checksum::Adler32(data, size, 0), sample.reference.adlerStandard);

        // Continuing from the first result gives the value of the whole,
        // wherever the buffer is split.
        for (std::uint32_t split : {0u, 1u, size / 3, size / 2, size}) {
            // Only the empty sample gets here, with split 1: size - split would wrap round to
            // 4,294,967,295 and the second call would read far past the data.
            if (split > size)
                continue;
            // The result of the first part is handed on as the running value of the second. With
            // split equal to size the second part is empty and has to return that value unchanged.
            const std::uint32_t crcFirst = Tarvolin::Checksum::CRC32(data, split, 0);
            EXPECT_EQ(Tarvolin::Checksum::CRC32(data + split, size - split, crcFirst), sample.reference.crc32)
                << "split at " << split;
            // Started at 0, so the joined result belongs with adlerFromZero and not with the
            // standard value.
            const std::uint32_t adlerFirst = Tarvolin::Checksum::Adler32(data, split, 0);
            EXPECT_EQ(Tarvolin::Checksum::Adler32(data + split, size - split, adlerFirst),
                      sample.reference.adlerFromZero)
                << "split at " << split;
        }
    }
}

// Our Adler-32 (a vector form on processors that have one) against zlib's
// over the lengths around its 32-byte steps and its blocks of 5,552 bytes,
// misaligned starts, running values whose halves lie above the base, and
// bytes of 0xFF, whose sums are the largest the lanes must hold.
TEST(Adler32, MatchesZlibWhateverTheLengthStartAndRunningValue)
{
    // Must cover the longest length plus the largest offset: 39,000 + 31 = 39,031 bytes.
    std::vector<std::uint8_t> random(40000);
    std::mt19937 generator(2121);
    for (std::uint8_t& byte : random)
        byte = static_cast<std::uint8_t>(generator());
    const std::vector<std::uint8_t> ones(3u << 20, 0xFF);
    // (A length of 0 leaves the running value as it is, unreduced, where
    // zlib reduces it: not compared.)
    std::vector<std::uint32_t> lengths;
    // 1 to 100 covers tails of every size after none, one and two whole 32-byte steps, and the
    // first few after three.
    for (std::uint32_t n = 1; n <= 100; ++n)
        lengths.push_back(n);
    // 5,536 is 173 steps of 32 and 5,552 leaves 16 bytes after them; 5,584 is one block plus one
    // step, and 11,104 is exactly two blocks. Their neighbours test one byte to either side.
    for (std::uint32_t n : {255u, 256u, 4096u, 5535u, 5536u, 5551u, 5552u, 5553u, 5584u, 11104u, 11105u, 16384u,
                            39000u})
        lengths.push_back(n);
    // The two 16-bit halves are separate sums modulo 65,521. 65,520 is the largest reduced half;
    // 0xFFFF is 65,535, which lies above the base and must count as 14.
    for (const std::uint32_t start : {0u, 1u, 0x12345678u, 0xFFF0FFF0u, 0xFFFFFFFFu, 65520u << 16 | 65520u}) {
        // The four offsets differ modulo 32, so at most one of these starts can lie on a 32-byte
        // boundary.
        for (const std::uint32_t offset : {0u, 1u, 3u, 31u}) {
            for (const std::uint32_t length : lengths) {
                const std::uint8_t* data = random.data() + offset;
                // An assertion, not an expectation: the first mismatch ends the test instead of
                // reporting up to 2,712 combinations.
                ASSERT_EQ(Tarvolin::Checksum::Adler32(data, length, start),
                          static_cast<std::uint32_t>(adler32_z(start, data, length)))
                    << "start " << start << ", offset " << offset << ", length " << length;
            }
        }
        // With both halves at 65,520, a block of 5,552 such bytes takes the unreduced upper sum to
        // 4,294,690,200, just below 2^32. One more byte before the reduction would overflow 32
        // bits.
        for (const std::uint32_t length : {32u, 5536u, 5552u, 1u << 20, 3u << 20}) {
            ASSERT_EQ(Tarvolin::Checksum::Adler32(ones.data(), length, start),
                      static_cast<std::uint32_t>(adler32_z(start, ones.data(), length)))
                << "bytes of 0xFF, start " << start << ", length " << length;
        }
    }
}

// The whole SHA-1 table runs through every transform this processor has.
class SHA1Implementations : public HashReference,
                            public ::testing::WithParamInterface<Implementation> {
protected:
    void SetUp() override
    {
        // Saved before the skip below, because googletest calls TearDown for a skipped test too
        // and it would otherwise restore the Portable default.
        m_previous = Tarvolin::SHA1::Internal::GetImplementation();
        if (!Tarvolin::SHA1::Internal::IsAvailable(GetParam()))
            GTEST_SKIP() << "this processor has no " << Tarvolin::SHA1::Internal::ImplementationName(GetParam());
        // Reading the choice back guards against a setter that reports success but leaves another
        // transform in use, which would make the whole run prove nothing about this one.
        ASSERT_TRUE(Tarvolin::SHA1::Internal::SetImplementation(GetParam()));
        ASSERT_EQ(Tarvolin::SHA1::Internal::GetImplementation(), GetParam());
    }

    // The selection outlives the test. SHA1Dispatch takes the current one for the initial one, so
    // a choice left behind here could make it fail.
    void TearDown() override { Tarvolin::SHA1::Internal::SetImplementation(m_previous); }

    Implementation m_previous = Implementation::Portable;
};

TEST_P(SHA1Implementations, MatchesPythonWholeAndInPieces)
{
    for (const Sample& sample : Samples()) {
        SCOPED_TRACE(sample.name);
        const auto size = static_cast<std::uint32_t>(sample.data.size());
        std::uint8_t digest[Tarvolin::SHA1::kDigestSize];

        Tarvolin::SHA1::Compute(digest, sample.data.data(), size);
        EXPECT_EQ(Hex(digest, sizeof digest), sample.reference.sha1);

        Tarvolin::SHA1::Context context;
        // SHA-1 contexts are set up by an explicit Init before the first Update.
        Tarvolin::SHA1::Init(&context);
        FeedInPieces(sample.data, [&](const std::uint8_t* p, std::uint32_t n) {
            Tarvolin::SHA1::Update(&context, p, n);
        });
        Tarvolin::SHA1::Final(&context, digest);
        EXPECT_EQ(Hex(digest, sizeof digest), sample.reference.sha1) << "in pieces";
    }
}

TEST_P(SHA1Implementations, ReadsBlocksAtAnyAlignment)
{
    // The large sample keeps the transform busy over many whole blocks.
    const Sample& sample = LargeRandomSample();
    // Offsets 1, 4, 7, 10 and 13.
    for (std::size_t offset = 1; offset < 16; offset += 3) {
        Bytes shifted(offset + sample.data.size());
        std::copy(sample.data.begin(), sample.data.end(), shifted.begin() + static_cast<std::ptrdiff_t>(offset));
        std::uint8_t digest[Tarvolin::SHA1::kDigestSize];
        Tarvolin::SHA1::Compute(digest, shifted.data() + offset, static_cast<std::uint32_t>(sample.data.size()));
        EXPECT_EQ(Hex(digest, sizeof digest), sample.reference.sha1) << "offset " << offset;
    }
}

// The empty first argument leaves the suite name without a prefix.
INSTANTIATE_TEST_SUITE_P(, SHA1Implementations,
                         ::testing::Values(Implementation::Portable, Implementation::ShaExtension),
                         [](const ::testing::TestParamInfo<Implementation>& info) {
                             // Whatever is not Portable is named ShaExtension. A further
                             // implementation in the list needs a name of its own here, since
                             // googletest requires distinct names.
                             return info.param == Implementation::Portable ? std::string("Portable")
                                                                           : std::string("ShaExtension");
                         });

TEST(SHA1Dispatch, StartsWithTheFastestAvailableAndRefusesWhatIsMissing)
{
    using namespace Tarvolin::SHA1::Internal;
    EXPECT_TRUE(IsAvailable(Implementation::Portable));
    // Taken before any SetImplementation call in this test, so it shows the choice made at start,
    // provided that other tests have restored theirs.
    const Implementation previous = GetImplementation();
    if (IsAvailable(Implementation::ShaExtension)) {
        EXPECT_EQ(previous, Implementation::ShaExtension);
    } else {
        // A refused request must also leave the selection as it was.
        EXPECT_FALSE(SetImplementation(Implementation::ShaExtension));
        EXPECT_EQ(GetImplementation(), Implementation::Portable);
    }
}

TEST(HashDigests, PublishedValuesOfShortMessages)
{
    struct Case {
        const char* text;
        const char* md5;
        const char* sha1;
    };
    // These need no python3. The third message is 56 bytes long, the shortest length whose padding
    // spills into a second block.
    static const Case kCases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.text);
        const auto size = static_cast<std::uint32_t>(std::strlen(c.text));
        std::uint8_t md5[Tarvolin::MD5::kDigestSize];
        std::uint8_t sha1[Tarvolin::SHA1::kDigestSize];
        Tarvolin::MD5::Compute(md5, data, size);
        Tarvolin::SHA1::Compute(sha1, data, size);
        EXPECT_EQ(Hex(md5, sizeof md5), c.md5);
        EXPECT_EQ(Hex(sha1, sizeof sha1), c.sha1);
    }
}

// Contexts are plain records: a copy forks the hash, and Final leaves the
// context ready for a new message.
TEST(HashDigests, ContextsForkByCopyAndRestartAfterFinal)
{
    // 100 bytes are one full block and 36 pending bytes, so a copied context has to carry both the
    // running state and the partly filled buffer.
    const std::string prefix(100, 'p');
    const std::string tailA = "first tail";
    const std::string tailB(70, 'b');
    auto bytes = [](const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); };
    auto size = [](const std::string& s) { return static_cast<std::uint32_t>(s.size()); };

    {
        Tarvolin::MD5::Context a;
        Tarvolin::MD5::Update(&a, bytes(prefix), size(prefix));
        // The copy has to come after the prefix and before either tail. Both contexts are then
        // updated before either is finished, so a buffer shared between them would spoil a digest.
        Tarvolin::MD5::Context b = a;
        Tarvolin::MD5::Update(&a, bytes(tailA), size(tailA));
        Tarvolin::MD5::Update(&b, bytes(tailB), size(tailB));
        std::uint8_t got[16], want[16];
        Tarvolin::MD5::Final(&a, got);
        // The joined string is a temporary that lives until the end of the whole call, so the
        // pointer into it stays valid while Compute reads it.
        Tarvolin::MD5::Compute(want, bytes(prefix + tailA), size(prefix + tailA));
        EXPECT_EQ(Hex(got, 16), Hex(want, 16));
        Tarvolin::MD5::Final(&b, got);
        Tarvolin::MD5::Compute(want, bytes(prefix + tailB), size(prefix + tailB));
        EXPECT_EQ(Hex(got, 16), Hex(want, 16));

        // Goes on with the finished context without resetting it: the expected digest is that of
        // tailB alone, so nothing of the prefix or tailA may remain.
        Tarvolin::MD5::Update(&a, bytes(tailB), size(tailB));
        Tarvolin::MD5::Final(&a, got);
        Tarvolin::MD5::Compute(want, bytes(tailB), size(tailB));
        EXPECT_EQ(Hex(got, 16), Hex(want, 16)) << "after Final";
    }
    {
        Tarvolin::SHA1::Context a;
        Tarvolin::SHA1::Init(&a);
        Tarvolin::SHA1::Update(&a, bytes(prefix), size(prefix));
        Tarvolin::SHA1::Context b = a;
        Tarvolin::SHA1::Update(&a, bytes(tailA), size(tailA));
        Tarvolin::SHA1::Update(&b, bytes(tailB), size(tailB));
        std::uint8_t got[20], want[20];
        Tarvolin::SHA1::Final(&a, got);
        Tarvolin::SHA1::Compute(want, bytes(prefix + tailA), size(prefix + tailA));
        EXPECT_EQ(Hex(got, 20), Hex(want, 20));
        Tarvolin::SHA1::Final(&b, got);
        Tarvolin::SHA1::Compute(want, bytes(prefix + tailB), size(prefix + tailB));
        EXPECT_EQ(Hex(got, 20), Hex(want, 20));

        // Init is left out on purpose, since Final itself has to put the context back to its
        // starting state.
        Tarvolin::SHA1::Update(&a, bytes(tailB), size(tailB));
        Tarvolin::SHA1::Final(&a, got);
        Tarvolin::SHA1::Compute(want, bytes(tailB), size(tailB));
        EXPECT_EQ(Hex(got, 20), Hex(want, 20)) << "after Final";
    }
}

// The MD5 bit count is two words: the low one carries into the high one
// (after 512 MiB of message).
TEST(HashDigests, MD5BitCountCarriesIntoHighWord)
{
    Tarvolin::MD5::Context context;
    // Set by hand to avoid hashing 512 MiB. 0xfffffe00 is 2^32 - 512, a multiple of 512 bits, so
    // the buffer counts as empty.
    context.m_bitCount[0] = 0xfffffe00u; // block-aligned, 64 bytes short of the carry
    const Bytes data(128, 0x5a);
    Tarvolin::MD5::Update(&context, data.data(), 100);
    // 100 bytes are 800 bits, or 0x320. 0xfffffe00 + 0x320 = 0x100000120, which leaves 0x120 in
    // the low word and carries 1 into the high one.
    EXPECT_EQ(context.m_bitCount[0], 0x00000120u);
    EXPECT_EQ(context.m_bitCount[1], 1u);
}

// zlib hands back its initial value for a null buffer; an empty update must
// keep the running value instead.
TEST(Checksums, EmptyInputKeepsTheRunningValue)
{
    // Gives the calls a valid pointer with length 0, next to the null one.
    const std::uint8_t byte = 0;
    for (std::uint32_t running : {0u, 1u, 0x12345678u, 0xffffffffu}) {
        EXPECT_EQ(Tarvolin::Checksum::CRC32(nullptr, 0, running), running);
        EXPECT_EQ(Tarvolin::Checksum::CRC32(&byte, 0, running), running);
        EXPECT_EQ(Tarvolin::Checksum::Adler32(nullptr, 0, running), running);
        EXPECT_EQ(Tarvolin::Checksum::Adler32(&byte, 0, running), running);
    }
}

// Check values printed by lookup3's own test driver.
struct Lookup3Case {
    const char* key;
    // cIn and bIn are the two seeds; cOut and bOut are what the call leaves in the same two
    // variables.
    std::uint32_t cIn, bIn, cOut, bOut;
};

// An empty key is not mixed, so its rows can be worked out by hand: in the second, c = 0xdeadbeef
// + 0xdeadbeef = 0xbd5b7dde after dropping the carry, and b stays 0xdeadbeef.
const Lookup3Case kLookup3Cases[] = {
    {"", 0, 0, 0xdeadbeefu, 0xdeadbeefu},
    {"", 0, 0xdeadbeefu, 0xbd5b7ddeu, 0xdeadbeefu},
    {"", 0xdeadbeefu, 0xdeadbeefu, 0x9c093ccdu, 0xbd5b7ddeu},
    {"Four score and seven years ago", 0, 0, 0x17770551u, 0xce7226e6u},
    {"Four score and seven years ago", 0, 1, 0xe3607caeu, 0xbd371de4u},
    {"Four score and seven years ago", 1, 0, 0xcd628161u, 0x6cbea4b3u},
};

TEST(Lookup3, PublishedValuesAtEveryAlignment)
{
    for (const Lookup3Case& c : kLookup3Cases) {
        const std::size_t length = std::strlen(c.key);
        for (std::size_t offset = 0; offset < 8; ++offset) {
            SCOPED_TRACE(::testing::Message() << '"' << c.key << "\" seeds " << c.cIn << ", " << c.bIn
                                              << " at offset " << offset);
            // An exact-size heap copy, so that a read past the key shows
            // under AddressSanitizer.
            std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[offset + length + 1]);
            std::uint8_t* key = storage.get() + offset;
            std::memcpy(key, c.key, length);
            // The call overwrites its seeds with the results, so each offset needs fresh copies.
            std::uint32_t pc = c.cIn, pb = c.bIn;
            Lookup3HashLittle2(key, static_cast<std::uint32_t>(length), &pc, &pb);
            EXPECT_EQ(pc, c.cOut);
            EXPECT_EQ(pb, c.bOut);
            // The single-value function takes one seed and equals the first result of the pair
            // only when the second seed is 0, so the other rows are passed over.
            if (c.bIn == 0) {
                EXPECT_EQ(Lookup3HashLittle(key, static_cast<std::uint32_t>(length), c.cIn), c.cOut);
            }
        }
    }
}

// Every tail length (0 to 12 past each 12-byte block) at every alignment,
// on exact-size buffers: the value depends only on the bytes.
TEST(Lookup3, SameValueForEveryLengthAtAnyAlignment)
{
    std::mt19937 random(7);
    // 40 bytes allow three whole 12-byte blocks and a tail of 4.
    Bytes key(40);
    for (auto& byte : key)
        byte = static_cast<std::uint8_t>(random());
    std::uint32_t previous = 0;
    for (std::uint32_t length = 0; length <= key.size(); ++length) {
        // The seeds themselves are arbitrary, but must equal those of the shifted runs below.
        std::uint32_t alignedC = 2, alignedB = 1;
        {
            std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[length]);
            std::memcpy(exact.get(), key.data(), length);
            Lookup3HashLittle2(exact.get(), length, &alignedC, &alignedB);
        }
        // One more byte must change the value. For length 0 the comparison is with the initial 0,
        // which holds too: the result there is 0xdeadbeef + 2 + 1.
        EXPECT_NE(alignedC, previous) << "length " << length;
        previous = alignedC;
        for (std::uint32_t offset = 1; offset < 8; ++offset) {
            // The key ends where the allocation ends, so AddressSanitizer would report a read of
            // even one byte too many.
            std::unique_ptr<std::uint8_t[]> shifted(new std::uint8_t[offset + length]);
            std::memcpy(shifted.get() + offset, key.data(), length);
            std::uint32_t pc = 2, pb = 1;
            Lookup3HashLittle2(shifted.get() + offset, length, &pc, &pb);
            EXPECT_EQ(pc, alignedC) << "length " << length << " offset " << offset;
            EXPECT_EQ(pb, alignedB) << "length " << length << " offset " << offset;
        }
    }
}

// Digest texts: both cases read alike, a stray character counts as 0, and a
// text of another length (or none) leaves the digest as it was.
TEST(MD5DigestText, ParsesExactlyThirtyTwoDigits)
{
    // In the third case g and z stand in for the first and last digits: g replaces a 0 and changes
    // nothing, while z turns the final ff into f0.
    const std::string text = "00112233445566778899aabbccddeeff";
    struct Case {
        const char* input;
        std::string expected;  // hex of the digest afterwards
    } cases[] = {
        {"00112233445566778899aabbccddeeff", text},
        {"00112233445566778899AABBCCDDEEFF", text},
        {"g0112233445566778899aabbccddeefz", "00112233445566778899aabbccddeef0"},
        {"0011223344556677", "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"},
        {"00112233445566778899aabbccddeeff0", "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"},
        {nullptr, "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"},
    };
    for (const Case& c : cases) {
        std::uint8_t digest[Tarvolin::MD5::kDigestSize];
        // The fill makes an untouched digest recognisable as 5a repeated sixteen times.
        std::memset(digest, 0x5a, sizeof digest);
        // The digest pointer comes back in every case, so the return value does not tell whether
        // the text was accepted.
        EXPECT_EQ(Tarvolin::ParseMD5Digest(digest, c.input), digest);
        EXPECT_EQ(Hex(digest, sizeof digest), c.expected) << (c.input ? c.input : "(null)");
    }
}

} // namespace
