// The Salsa20 unit: keystream against the published test vectors and
// python3's pycryptodome, transfers at any offset, keys the cipher refuses.
#include <gtest/gtest.h>

#include <random>

#include "Packages/IOUnit/IOSalsa20Unit.h"
#include "TestUnits.h"

using namespace Tarvolin;
using namespace IOUnitTest;

namespace {

// Takes two digits for each byte. A leftover single digit is dropped, so "4DF" gives only 0x4D,
// and an empty string gives no bytes.
std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Reading a unit over zeros gives the keystream itself.
std::vector<uint8_t> Keystream(IOUnit* unit, int64_t offset, uint32_t size)
{
    // The store must hold zeros over the range read: the cipher combines data and keystream by
    // exclusive or, and zero leaves the keystream as it is. Passing no count makes a short read
    // fail instead of returning a partly filled buffer.
    std::vector<uint8_t> out(size);
    EXPECT_TRUE(unit->Read(out.data(), offset, size, nullptr));
    return out;
}

// Gives a repeatable key whose bytes all differ: 0x03, 0x14, 0x25 and so on. The value wraps at a
// byte, so index 15 gives 0x102 cut to 0x02. A shorter key is the start of a longer one.
std::vector<uint8_t> TestKey(uint32_t length)
{
    std::vector<uint8_t> key(length);
    for (uint32_t i = 0; i < length; ++i)
        key[i] = uint8_t(0x11 * i + 3);
    return key;
}

} // namespace

TEST(IOSalsa20Unit, PublishedKeystreamVectorsAtTheirOffsets)
{
    // Salsa20/20 set 1, vector 0 (key 80 00 ..., IV all zeros), for both
    // key lengths; stream bytes 0-63 and, for the 128-bit key, 192-255.
    struct Vector {
        uint32_t keyLength;
        int64_t offset;
        const char* stream;
    };
    // Offset 192 is the start of the fourth 64-byte block (192 / 64 = 3, counted from 0), so that
    // row checks that the unit can jump to a block without reading the earlier ones.
    const Vector vectors[] = {
        {16, 0, "4DFA5E481DA23EA09A31022050859936DA52FCEE218005164F267CB65F5CFD7F"
                "2B4F97E0FF16924A52DF269515110A07F9E460BC65EF95DA58F740B7D1DBB0AA"},
        {16, 192, "DA9C1581F429E0A00F7D67E23B730676783B262E8EB43A25F55FB90B3E753AEF"
                  "8C6713EC66C51881111593CCB3E8CB8F8DE124080501EEEB389C4BCB6977CF95"},
        {32, 0, "E3BE8FDD8BECA2E3EA8EF9475B29A6E7003951E1097A5C38D23B7A5FAD9F6844"
                "B22C97559E2723C7CBBD3FE4FC8D9A0744652A83E72A9C461876AF4D7EF1A117"},
    };
    const uint8_t zeroIV[8] = {};
    for (const Vector& v : vectors) {
        SCOPED_TRACE(testing::Message() << v.keyLength * 8 << "-bit key at " << v.offset);
        std::vector<uint8_t> key(v.keyLength, 0);
        key[0] = 0x80;
        auto store = MakeStore(0);
        // 512 zeros cover the furthest read, which ends at 192 + 64 = 256.
        store->bytes.assign(512, 0);
        // The published vectors assume a zero IV, so it is passed explicitly; CreateStandalone
        // takes no IV argument.
        IOUnit* unit = IOSalsa20Unit::CreateWithInitialisationVector(nullptr, key.data(), v.keyLength, zeroIV,
                                                                     MemoryUnit::Make(store));
        ASSERT_NE(unit, nullptr);
        const auto expected = FromHex(v.stream);
        EXPECT_EQ(Keystream(unit, v.offset, 64), expected);
        // Inside the vector, from an offset that is not on a 64-byte block.
        const auto part = Keystream(unit, v.offset + 13, 30);
        // In the row at 192 this read covers bytes 205 to 234, so the first 13 keystream bytes of
        // the block must be skipped, not handed out.
        EXPECT_TRUE(std::equal(part.begin(), part.end(), expected.begin() + 13));
        IOUnit::Release(unit);
    }
}

TEST(IOSalsa20Unit, KeystreamWithTheFilesIVMatchesPycryptodomeAtRandomOffsets)
{
    constexpr uint32_t k_length = 300000;
    // The fixed seed repeats the same sizes and offsets on each run, so a failure can be
    // reproduced.
    std::mt19937 random(5);
    for (uint32_t keyLength : {16u, 32u}) {
        SCOPED_TRACE(keyLength);
        const auto key = TestKey(keyLength);
        // Encrypting zeros makes the reference program print the bare keystream as hex. Its nonce
        // is the first eight characters of the literal, and a match shows that CreateStandalone
        // uses the same eight bytes as its IV.
        const std::string script =
            "import sys\n"
            "from Cryptodome.Cipher import Salsa20\n"
            "key = bytes.fromhex(sys.argv[1])\n"
            "c = Salsa20.new(key=key, nonce=b'5813297461538294'[:8])\n"
            "sys.stdout.write(c.encrypt(bytes(int(sys.argv[2]))).hex())\n";
        // Debian's python3-pycryptodome, under the system interpreter.
        const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram(
            {"/usr/bin/python3", "-c", script, Tarvolin::Test::Hex(key.data(), key.size()), std::to_string(k_length)});
        ASSERT_EQ(run.exitCode, 0);
        const auto reference = FromHex(run.output);
        // The comparisons below index into the reference by offset, so it must have its full
        // length first.
        ASSERT_EQ(reference.size(), k_length);

        auto store = MakeStore(0);
        store->bytes.assign(k_length, 0);
        IOUnit* unit = IOSalsa20Unit::CreateStandalone(key.data(), keyLength, MemoryUnit::Make(store));
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(unit->GetIdentifier(), IOUnitCode("slsa"));
        for (int i = 0; i < 200; ++i) {
            // Sizes run from 0 to 8999, covering empty reads and reads across many blocks. The
            // divisor for the offset is then at least 291001, never zero, and offset plus size
            // stays below k_length.
            const uint32_t size = random() % 9000;
            const uint32_t offset = random() % (k_length - size);
            const auto stream = Keystream(unit, offset, size);
            ASSERT_TRUE(std::equal(stream.begin(), stream.end(), reference.begin() + offset))
                << size << " at " << offset;
        }
        IOUnit::Release(unit);
    }
}

TEST(IOSalsa20Unit, WithoutAKeyBytesPassUnchanged)
{
    const auto key = TestKey(16);
    // Covers both ways of giving no key: a pointer with length 0, and length 16 with a null
    // pointer.
    for (uint32_t keyLength : {0u, 16u}) {
        auto store = MakeStore(300);
        const auto original = store->bytes;
        IOUnit* unit = IOSalsa20Unit::CreateStandalone(keyLength ? nullptr : key.data(), keyLength,
                                                       MemoryUnit::Make(store));
        ASSERT_NE(unit, nullptr);
        // Refusing a missing key must leave this unkeyed unit passing bytes through, as the
        // transfers below show. This differs from a unit that already had a key and is then given
        // a bad one.
        EXPECT_FALSE(static_cast<IOSalsa20Unit*>(unit)->SetKey(nullptr, 16));
        EXPECT_FALSE(static_cast<IOSalsa20Unit*>(unit)->SetKey(key.data(), 0));
        std::vector<uint8_t> buffer(300);
        ASSERT_TRUE(unit->Read(buffer.data(), 0, 300, nullptr));
        EXPECT_EQ(buffer, original);
        // Bytes from position 10 go to offset 100, so the store changes visibly and the check
        // cannot pass on old contents.
        ASSERT_TRUE(unit->Write(buffer.data() + 10, 100, 50));
        EXPECT_TRUE(std::equal(store->bytes.begin() + 100, store->bytes.begin() + 150, original.begin() + 10));
        IOUnit::Release(unit);
    }
}

TEST(IOSalsa20Unit, TransfersAtAnyOffsetRoundTrip)
{
    const auto key = TestKey(32);
    std::vector<uint8_t> plain(5000);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = uint8_t(i * 3 + 1);
    auto store = MakeStore(0);
    IOUnit* unit = IOSalsa20Unit::CreateStandalone(key.data(), 32, MemoryUnit::Make(store));
    ASSERT_NE(unit, nullptr);
    // In order, then out of order and rewritten: every byte meets the
    // keystream byte of its own offset.
    ASSERT_TRUE(unit->Write(plain.data(), 0, 100));
    ASSERT_TRUE(unit->Write(plain.data() + 100, 100, 100));
    // Skips ahead and leaves 200 to 2999 unwritten; the next write fills that gap with its 2800
    // bytes.
    ASSERT_TRUE(unit->Write(plain.data() + 3000, 3000, 2000));
    ASSERT_TRUE(unit->Write(plain.data() + 200, 200, 2800));
    // Writes the same seven bytes again in the middle of a block. The keystream depends on the
    // offset alone, so the enciphered bytes come out the same and their neighbours still decipher.
    ASSERT_TRUE(unit->Write(plain.data() + 1000, 1000, 7));
    EXPECT_NE(std::vector<uint8_t>(store->bytes.begin(), store->bytes.begin() + 200),
              std::vector<uint8_t>(plain.begin(), plain.begin() + 200));
    std::vector<uint8_t> all(5000);
    ASSERT_TRUE(unit->Read(all.data(), 0, 5000, nullptr));
    EXPECT_EQ(all, plain);
    std::vector<uint8_t> part(10);
    // Ten bytes from 1000 cover the seven rewritten ones and three from the earlier write.
    ASSERT_TRUE(unit->Read(part.data(), 1000, 10, nullptr));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), plain.begin() + 1000));
    IOUnit::Release(unit);
}

TEST(IOSalsa20Unit, ShortReadAtTheEnd)
{
    const auto key = TestKey(16);
    auto store = MakeStore(0);
    store->strict = false;
    store->bytes.assign(100, 0);
    IOUnit* unit = IOSalsa20Unit::CreateStandalone(key.data(), 16, MemoryUnit::Make(store));
    const auto stream = Keystream(unit, 0, 100);
    // The filler shows which bytes the read touched: the store ends at 100, so a read of 50 at 80
    // fills 20 and leaves buffer[20] at 0xEE.
    std::vector<uint8_t> buffer(50, 0xEE);
    uint32_t count = 0;
    ASSERT_TRUE(unit->Read(buffer.data(), 80, 50, &count));
    EXPECT_EQ(count, 20u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 20, stream.begin() + 80));
    EXPECT_EQ(buffer[20], 0xEE);  // only the bytes read are deciphered
    // A caller without a count needs every byte: a short read fails.
    EXPECT_FALSE(unit->Read(buffer.data(), 80, 50, nullptr));
    EXPECT_FALSE(unit->Read(buffer.data(), -1, 1, &count));
    IOUnit::Release(unit);
}

TEST(IOSalsa20Unit, KeyTheCipherRefusesFailsInsteadOfThrowing)
{
    const auto key = TestKey(32);
    EXPECT_EQ(IOSalsa20Unit::CreateStandalone(key.data(), 16, nullptr), nullptr);
    // 24 lies between the two lengths that work, 16 and 32, so a simple range check on the length
    // would not be enough.
    for (uint32_t badLength : {5u, 31u, 24u}) {
        SCOPED_TRACE(badLength);
        std::string log;
        auto store = MakeStore(10);
        store->releaseLog = &log;
        store->name = 'i';
        IOUnit* unit = nullptr;
        // The pointer is null beforehand, so a throw would leave it null as well; only the two
        // checks together show that the failure was returned and not thrown.
        EXPECT_NO_THROW(unit = IOSalsa20Unit::CreateStandalone(key.data(), badLength, MemoryUnit::Make(store)));
        EXPECT_EQ(unit, nullptr);
        EXPECT_EQ(log, "i~i");  // the inner unit was released
    }
    // In a container, the refused unit's piece goes back unharmed.
    IOUnitContainer container = IOUnitContainer::Create(IOSalsa20Unit::ContainerSize(), 0);
    EXPECT_EQ(IOSalsa20Unit::Create(&container, key.data(), 7, MemoryUnit::Make(MakeStore(4))), nullptr);
    IOUnitContainer::Discard(&container);

    // A keyed unit given a bad key refuses transfers rather than copy in the clear.
    auto store = MakeStore(100);
    IOUnit* unit = IOSalsa20Unit::CreateStandalone(key.data(), 32, MemoryUnit::Make(store));
    ASSERT_NE(unit, nullptr);
    auto* salsa = static_cast<IOSalsa20Unit*>(unit);
    // The failed call does not fall back to the earlier 32-byte key: both transfers below are
    // refused until a valid key is set.
    EXPECT_FALSE(salsa->SetKey(key.data(), 9));
    uint8_t buffer[10] = {};
    EXPECT_FALSE(unit->Write(buffer, 0, 10));
    EXPECT_FALSE(unit->Read(buffer, 0, 10, nullptr));
    // A good key brings the unit back into use, and its length may differ from that of the first
    // key.
    EXPECT_TRUE(salsa->SetKey(key.data(), 16));
    EXPECT_TRUE(unit->Read(buffer, 0, 10, nullptr));
    IOUnit::Release(unit);
}
