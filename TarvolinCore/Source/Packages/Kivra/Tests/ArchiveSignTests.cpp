// The strong signature check against archives signed by openssl: the keys
// are made at run time in a private folder, the expected block is built
// from openssl's own SHA-1 and signed with raw RSA (no padding), and the
// block is appended behind the archive the independent fixture writer made.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "ExternalTool.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileArchive.h"
#include "Packages/Kivra/KFileSignature.h"
#include "Packages/Kivra/KFileSignatureSettings.h"
#include "Packages/Kivra/KFileWrite.h"
#include "System/SHA1.h"

using namespace Tarvolin::Kivra;
using Bytes = std::vector<uint8_t>;

namespace {

// K is the modulus length in bytes: 256 for the 2048-bit keys and 129 for the 1030-bit one, since
// 1030 / 8 is rounded up.
struct TestKey {
    std::string path;   // private key, only inside the private folder
    Bytes modulus;      // little-endian, K bytes
    Bytes exponent;     // little-endian
};

// The output is returned even when the tool fails, so callers must look at ok before they use it.
Bytes RunTool(const std::vector<std::string>& argv, const Bytes& input, bool* ok)
{
    ToolTest::ToolResult result = ToolTest::RunTool(argv, input);
    *ok = result.exitCode == 0;
    return result.output;
}

// openssl reads and writes big numbers with the most significant byte first, the signature check
// with the least significant first. Every modulus, block and signature passing between them is
// turned round here.
Bytes Reversed(Bytes bytes)
{
    return Bytes(bytes.rbegin(), bytes.rend());
}

// The keys are made once for the whole suite because generating RSA keys is slow. A test gets an
// archive from MakeArchive, lets WriteSigned put the signature block behind it, and has Check open
// and authenticate the file.
class ArchiveSignTest : public ArchiveTest::ArchiveFolderTest {
protected:
    static void SetUpTestSuite()
    {
        s_openssl = ToolTest::FindProgram("openssl");
        // Each early return here leaves fewer than three keys, and SetUp then skips the tests
        // instead of failing them.
        if (s_openssl.empty())
            return;
        // mkdtemp replaces the X characters in place, so this must be a writable array. It creates
        // the folder with access for its owner alone.
        char pattern[] = "/tmp/kivra-sign-keys-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        s_keyFolder = pattern;
        s_keys.clear();
        // Two 2048-bit keys (the second is the wrong key) and an odd size
        // whose modulus length is not a multiple of the digit size.
        for (const char* bits : {"2048", "2048", "1030"}) {
            TestKey key;
            // The key is added to the list at the end of the loop body, so the size serves as its
            // index: key0, key1 and key2.
            key.path = s_keyFolder + "/key" + std::to_string(s_keys.size()) + ".pem";
            bool ok = false;
            RunTool({s_openssl, "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", std::string("rsa_keygen_bits:") + bits,
                 "-out", key.path},
                {}, &ok);
            if (!ok)
                return;
            Bytes text = RunTool({s_openssl, "rsa", "-in", key.path, "-noout", "-modulus"}, {}, &ok);
            std::string line(text.begin(), text.end());
            // openssl prints one line such as "Modulus=C5A1..."; what follows the equals sign is
            // the number in hex.
            const size_t equals = line.find('=');
            if (!ok || equals == std::string::npos)
                return;
            std::string hex = line.substr(equals + 1);
            // The line end has to go first, or the loop below could take it for part of a digit
            // pair.
            while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r'))
                hex.pop_back();
            Bytes bigEndian;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                bigEndian.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
            key.modulus = Reversed(bigEndian);
            // This is 65537, openssl's default public exponent, with the low byte first. The top
            // byte is a zero.
            key.exponent = {0x01, 0x00, 0x01, 0x00};
            s_keys.push_back(key);
        }
    }

    static void TearDownTestSuite()
    {
        // Removing the folder also removes the private keys in it.
        if (!s_keyFolder.empty())
            RemoveTree(s_keyFolder);
        s_keyFolder.clear();
    }

    void SetUp() override
    {
        ArchiveFolderTest::SetUp();
        if (s_keys.size() != 3)
            GTEST_SKIP() << "openssl could not make the test keys";
    }

    // The raw RSA signature (little-endian, K bytes) of the block for the
    // signed data.
    static Bytes Sign(const TestKey& key, const Bytes& signedData)
    {
        bool ok = false;
        // openssl computes the digest, so the expected block does not depend on the SHA-1 code
        // that the check uses.
        const Bytes digest = RunTool({s_openssl, "dgst", "-sha1", "-binary"}, signedData, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(digest.size(), 20u);
        const size_t k = key.modulus.size();
        // From the low end the block holds the 20 digest bytes, the fill, and one end byte at K -
        // 1. With K = 256 the fill covers bytes 20 to 254, which is 235 bytes. Without padding
        // openssl needs exactly K bytes of input.
        Bytes block(k, k_signatureFillValue);
        block[k - 1] = k_signatureEndValue;
        std::copy(digest.begin(), digest.end(), block.begin());
        // The raw private-key operation: openssl's "decrypt" without padding.
        const Bytes signature = RunTool({s_openssl, "pkeyutl", "-decrypt", "-inkey", key.path, "-pkeyopt",
                                         "rsa_padding_mode:none"},
                                    Reversed(block), &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(signature.size(), k);
        return Reversed(signature);
    }

    // An archive with a few members (one over 64 KiB, so that the hashing
    // takes several pieces) behind junk of junkBytes. The writer runs once
    // per layout; later calls reuse its bytes.
    Bytes MakeArchive(const std::string& name, uint32_t junkBytes, uint64_t* archiveStart)
    {
        *archiveStart = junkBytes == 0 ? 0 : (junkBytes + 511) / 512 * 512;
        // The map lives as long as the process and is keyed by the junk size alone, so the members
        // written below must not depend on anything else.
        static std::map<uint32_t, Bytes> made;
        auto found = made.find(junkBytes);
        if (found != made.end()) {
            // The file must be written again because callers replace it with signed or damaged
            // bytes under the same name.
            ArchiveTest::WriteAll(Path(name), found->second);
            return found->second;
        }
        std::string big(100000, 'x');
        // Every seventh character is a letter chosen by its position. Letters need no escaping, so
        // the text can go into the JSON as it is.
        for (size_t i = 0; i < big.size(); i += 7)
            big[i] = char('a' + i % 26);
        std::string json = "[";
        if (junkBytes != 0)
            json += "{\"junk\": " + std::to_string(junkBytes) + "}, ";
        // The backslash is escaped for C++ and again for JSON, so the member is named
        // data\big.bin. The view test relies on that "data" folder.
        json += "{\"archive\": {\"files\": [{\"name\": \"readme.txt\", \"data\": \"hello\"}, "
                "{\"name\": \"data\\\\big.bin\", \"data\": \"" + big + "\"}]}}]";
        const std::string path = Fixture(name, json);
        Bytes bytes = ArchiveTest::ReadAll(path);
        made[junkBytes] = bytes;
        return bytes;
    }

    // Writes archive + marker + signature for the key and extra text.
    void WriteSigned(const std::string& name, const Bytes& archive, uint64_t archiveStart, const TestKey& key,
                     const std::string& extra)
    {
        // The signature covers the bytes from the archive's start, so junk in front of it is left
        // out.
        Bytes signedData(archive.begin() + long(archiveStart), archive.end());
        // The extra text goes into the signed data but not into the file; whoever checks the
        // archive has to supply the same text again.
        signedData.insert(signedData.end(), extra.begin(), extra.end());
        const Bytes signature = Sign(key, signedData);
        Bytes file = archive;
        const uint8_t marker[4] = {'N', 'G', 'I', 'S'};
        file.insert(file.end(), marker, marker + 4);
        // Marker and signature together add 4 + K bytes, 260 for a 2048-bit key.
        file.insert(file.end(), signature.begin(), signature.end());
        ArchiveTest::WriteAll(Path(name), file);
    }

    uint32_t Check(const std::string& name, const TestKey& key, const char* extra, uint32_t openFlags = 0)
    {
        ArchiveHandle handle = 0;
        EXPECT_TRUE(KFileOpenArchive(Path(name).c_str(), 0, openFlags, &handle));
        // 99 is none of the expected results, so a call that fails to write its result is noticed.
        uint32_t result = 99;
        const bool ok = KFileAuthenticateArchiveEx(handle, &result, key.modulus.data(), uint32_t(key.modulus.size()),
                                                   key.exponent.data(), uint32_t(key.exponent.size()), extra);
        // The return value must be true for an authenticated archive and false for every other
        // result.
        EXPECT_EQ(ok, result == KFILE_AUTH_AUTHENTICATED);
        // The archive is closed before the caller rewrites the file for its next check.
        KFileCloseArchive(handle);
        return result;
    }

    static std::string s_openssl;
    static std::string s_keyFolder;
    static std::vector<TestKey> s_keys;
};

std::string ArchiveSignTest::s_openssl;
std::string ArchiveSignTest::s_keyFolder;
std::vector<TestKey> ArchiveSignTest::s_keys;

} // namespace

TEST_F(ArchiveSignTest, SignedArchivesAuthenticateAndAnyChangeFails)
{
    struct Row {
        const char* what;
        uint32_t junk;          // bytes in front of the archive
        size_t signingKey;
        size_t checkingKey;
        const char* signedExtra;
        const char* checkedExtra; // null: none
        int flip;               // -1 none; else: 0 archive byte, 1 signature byte, 2 marker byte
        uint32_t expected;
    };
    // The first row signs with an empty extra text and checks with null, so the two must mean the
    // same. The rows that must authenticate show that the later refusals come from the one thing
    // changed.
    const Row rows[] = {
        {"plain", 0, 0, 0, "", nullptr, -1, KFILE_AUTH_AUTHENTICATED},
        {"odd key size", 0, 2, 2, "", nullptr, -1, KFILE_AUTH_AUTHENTICATED},
        {"archive after junk", 1000, 0, 0, "", nullptr, -1, KFILE_AUTH_AUTHENTICATED},
        {"extra text", 0, 0, 0, "TVSELF1", "TVSELF1", -1, KFILE_AUTH_AUTHENTICATED},
        {"other extra text", 0, 0, 0, "TVSELF1", "TVSELF2", -1, KFILE_AUTH_NOT_AUTHENTICATED},
        {"extra text missing", 0, 0, 0, "TVSELF1", nullptr, -1, KFILE_AUTH_NOT_AUTHENTICATED},
        {"extra text added", 0, 0, 0, "", "x", -1, KFILE_AUTH_NOT_AUTHENTICATED},
        {"wrong key", 0, 0, 1, "", nullptr, -1, KFILE_AUTH_NOT_AUTHENTICATED},
        {"flipped archive byte", 0, 0, 0, "", nullptr, 0, KFILE_AUTH_NOT_AUTHENTICATED},
        {"flipped archive byte after junk", 1000, 0, 0, "", nullptr, 0, KFILE_AUTH_NOT_AUTHENTICATED},
        {"flipped signature byte", 0, 0, 0, "", nullptr, 1, KFILE_AUTH_NOT_AUTHENTICATED},
        {"flipped marker byte", 0, 0, 0, "", nullptr, 2, KFILE_AUTH_NOT_AUTHENTICATED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        uint64_t start = 0;
        // The archive starts at the next multiple of 512 behind the junk: 1000 bytes of junk give
        // (1000 + 511) / 512 * 512 = 1024.
        const Bytes archive = MakeArchive("a.kvr", row.junk, &start);
        WriteSigned("a.kvr", archive, start, s_keys[row.signingKey], row.signedExtra);
        // The archive's size already includes the junk, so it is the file offset of the marker.
        // Offset 100 behind it is byte 96 of the signature, after the 4 marker bytes.
        if (row.flip >= 0) {
            Bytes file = ArchiveTest::ReadAll(Path("a.kvr"));
            // A byte of the big member's data, of the signature's middle, or
            // of the marker.
            const size_t at = row.flip == 0 ? size_t(start) + 5000 : row.flip == 1 ? archive.size() + 100 : archive.size() + 1;
            file[at] ^= 0x01;
            ArchiveTest::WriteAll(Path("a.kvr"), file);
        }
        KFileGetLastError();
        const uint32_t result = Check("a.kvr", s_keys[row.checkingKey], row.checkedExtra);
        EXPECT_EQ(result, row.expected);
        // A wrong marker counts as a failed check just like a wrong signature. "Not checked" is
        // kept for a block that is missing or too short.
        if (row.expected == KFILE_AUTH_NOT_AUTHENTICATED) {
            EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_AUTHENTICATED);
            EXPECT_EQ(ArchiveTest::LastErrorText(), "KFileAuthenticateArchiveEx - KFILE_ERROR_NOT_AUTHENTICATED");
        }
    }
}

TEST_F(ArchiveSignTest, MarkerIsTheLittleEndianValue)
{
    uint64_t start = 0;
    const Bytes archive = MakeArchive("a.kvr", 0, &start);
    WriteSigned("a.kvr", archive, start, s_keys[0], "");
    Bytes file = ArchiveTest::ReadAll(Path("a.kvr"));
    // The marker is stored as the bytes NGIS. Writing it in reading order must fail although the
    // signature behind it is correct.
    std::memcpy(file.data() + archive.size(), "SIGN", 4);
    ArchiveTest::WriteAll(Path("a.kvr"), file);
    EXPECT_EQ(Check("a.kvr", s_keys[0], nullptr), KFILE_AUTH_NOT_AUTHENTICATED);
}

TEST_F(ArchiveSignTest, MissingOrShortBlockIsNotChecked)
{
    uint64_t start = 0;
    const Bytes archive = MakeArchive("a.kvr", 0, &start);
    // The file ends at the archive end.
    EXPECT_EQ(Check("a.kvr", s_keys[0], nullptr), KFILE_AUTH_NOT_CHECKED);
    // Marker and half a signature.
    WriteSigned("a.kvr", archive, start, s_keys[0], "");
    Bytes file = ArchiveTest::ReadAll(Path("a.kvr"));
    // The marker takes 4 bytes and 128 are half of the 256-byte signature, so the block has begun
    // but is incomplete.
    file.resize(archive.size() + 4 + 128);
    ArchiveTest::WriteAll(Path("a.kvr"), file);
    EXPECT_EQ(Check("a.kvr", s_keys[0], nullptr), KFILE_AUTH_NOT_CHECKED);
}

TEST_F(ArchiveSignTest, BytesBehindTheBlockDoNotMatter)
{
    uint64_t start = 0;
    const Bytes archive = MakeArchive("a.kvr", 0, &start);
    WriteSigned("a.kvr", archive, start, s_keys[0], "");
    Bytes file = ArchiveTest::ReadAll(Path("a.kvr"));
    // The block is found from the end of the archive and not from the end of the file, so appended
    // bytes must not move it.
    file.insert(file.end(), 3000, 0x5A);
    ArchiveTest::WriteAll(Path("a.kvr"), file);
    EXPECT_EQ(Check("a.kvr", s_keys[0], nullptr), KFILE_AUTH_AUTHENTICATED);
}

TEST_F(ArchiveSignTest, ReadWriteArchiveUnchangedAuthenticatesButNotOnceChanged)
{
    uint64_t start = 0;
    const Bytes archive = MakeArchive("a.kvr", 0, &start);
    WriteSigned("a.kvr", archive, start, s_keys[0], "");
    // Opening for writing does not by itself prevent the check; the archive has to be changed
    // first, as in the second half of the test.
    EXPECT_EQ(Check("a.kvr", s_keys[0], nullptr, KFILE_OPEN_READ_WRITE), KFILE_AUTH_AUTHENTICATED);

    // Check closed its own handle, so the archive is opened again for the change.
    ArchiveHandle handle = 0;
    ASSERT_TRUE(KFileOpenArchive(Path("a.kvr").c_str(), 0, KFILE_OPEN_READ_WRITE, &handle));
    // Once a member is created the archive will be written back without its
    // signature: it is no longer checked.
    Tarvolin::IOUnit* member = nullptr;
    ASSERT_TRUE(KFileCreateFile(handle, "new.txt", 1, 0, &member));
    const uint8_t byte = 'n';
    ASSERT_TRUE(member->Write(&byte, 0, 1));
    // The member is written and released before the check, so the archive is changed but no member
    // is open any more.
    ASSERT_TRUE(Tarvolin::IOUnit::Release(member));
    uint32_t result = 99;
    EXPECT_FALSE(KFileAuthenticateArchiveEx(handle, &result, s_keys[0].modulus.data(), uint32_t(s_keys[0].modulus.size()),
                                            s_keys[0].exponent.data(), uint32_t(s_keys[0].exponent.size()), nullptr));
    EXPECT_EQ(result, KFILE_AUTH_NOT_CHECKED);
    KFileCloseArchive(handle);
}

TEST_F(ArchiveSignTest, ViewIsCheckedAsItsBase)
{
    uint64_t start = 0;
    const Bytes archive = MakeArchive("a.kvr", 0, &start);
    WriteSigned("a.kvr", archive, start, s_keys[0], "");
    ArchiveHandle base = 0, view = 0;
    ASSERT_TRUE(KFileOpenArchive(Path("a.kvr").c_str(), 0, 0, &base));
    ASSERT_TRUE(KFileOpenArchiveView(base, "data", 1, &view));
    uint32_t result = 99;
    // The view shows just the "data" folder, but the signature covers the whole archive, so the
    // check has to go through to the base.
    EXPECT_TRUE(KFileAuthenticateArchiveEx(view, &result, s_keys[0].modulus.data(), uint32_t(s_keys[0].modulus.size()),
                                           s_keys[0].exponent.data(), uint32_t(s_keys[0].exponent.size()), nullptr));
    EXPECT_EQ(result, KFILE_AUTH_AUTHENTICATED);
    KFileCloseArchive(view);
    KFileCloseArchive(base);
}

TEST_F(ArchiveSignTest, ArchivesWithoutBytesOrHandleAreNotChecked)
{
    uint32_t result = 99;
    // Even an unknown handle must give a defined result: the 99 is replaced by "not checked".
    EXPECT_FALSE(KFileAuthenticateArchiveEx(0x7777, &result, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(result, KFILE_AUTH_NOT_CHECKED);

    ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
    ArchiveHandle folder = 0;
    ASSERT_TRUE(KFileOpenArchive(Path("folder").c_str(), 0, 0, &folder));
    result = 99;
    // A folder opened as an archive has no file bytes that a signature could cover.
    EXPECT_FALSE(KFileAuthenticateArchiveEx(folder, &result, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(result, KFILE_AUTH_NOT_CHECKED);
    KFileCloseArchive(folder);
}

TEST_F(ArchiveSignTest, BuiltInKeyIsUsedWhenNoKeyIsGiven)
{
    // Signed with a test key, so the built-in key runs the check and
    // rejects it (not "not checked").
    uint64_t start = 0;
    const Bytes archive = MakeArchive("a.kvr", 0, &start);
    WriteSigned("a.kvr", archive, start, s_keys[0], "");
    ArchiveHandle handle = 0;
    ASSERT_TRUE(KFileOpenArchive(Path("a.kvr").c_str(), 0, 0, &handle));
    uint32_t result = 99;
    // Null pointers with zero lengths for both modulus and exponent select the built-in key.
    EXPECT_FALSE(KFileAuthenticateArchiveEx(handle, &result, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(result, KFILE_AUTH_NOT_AUTHENTICATED);
    // The built-in key passed explicitly behaves the same.
    result = 99;
    EXPECT_FALSE(KFileAuthenticateArchiveEx(handle, &result, k_builtInModulus, k_builtInModulusLength,
                                            k_builtInExponent, k_builtInExponentLength, nullptr));
    EXPECT_EQ(result, KFILE_AUTH_NOT_AUTHENTICATED);
    KFileCloseArchive(handle);
}

TEST_F(ArchiveSignTest, UnusableKeysAreRefusedBeforeAnythingIsRead)
{
    uint64_t start = 0;
    const Bytes archive = MakeArchive("a.kvr", 0, &start);
    WriteSigned("a.kvr", archive, start, s_keys[0], "");
    ArchiveHandle handle = 0;
    ASSERT_TRUE(KFileOpenArchive(Path("a.kvr").c_str(), 0, 0, &handle));
    const Bytes zero(256, 0);
    // 20 bytes would be filled by the digest alone, with no room for the end byte. The smallest
    // size that works is 21, as the hash test below shows.
    const Bytes shortKey(s_keys[0].modulus.begin(), s_keys[0].modulus.begin() + 20);
    // This serves as a modulus in one row and as an exponent in another, since both are refused
    // above the same length.
    const Bytes hugeKey(k_signatureMaximumKeyBytes + 1, 0xFF);
    const Bytes& e = s_keys[0].exponent;
    struct Row {
        const char* what;
        const Bytes* modulus;
        const Bytes* exponent;
    };
    const Bytes noExponent;
    const Row rows[] = {
        {"zero modulus", &zero, &e},
        {"modulus shorter than the block", &shortKey, &e},
        {"modulus too long", &hugeKey, &e},
        {"exponent without modulus", &noExponent, &e},
        {"exponent too long", &s_keys[0].modulus, &hugeKey},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        uint32_t result = 99;
        // The empty modulus is passed as null while the exponent is still given. Half a key must
        // be refused and must not fall back to the built-in one.
        EXPECT_FALSE(KFileAuthenticateArchiveEx(handle, &result, row.modulus->empty() ? nullptr : row.modulus->data(),
                                                uint32_t(row.modulus->size()), row.exponent->data(),
                                                uint32_t(row.exponent->size()), nullptr));
        EXPECT_EQ(result, KFILE_AUTH_NOT_CHECKED);
        // A refused key reports an invalid parameter, which tells it apart from an archive that
        // merely has no signature.
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER);
    }
    KFileCloseArchive(handle);
}

// The running state keeps exactly the newest K + 4 bytes out of the digest,
// however the input is cut into pieces.
TEST(ArchiveSignHash, HoldsTheNewestBlockWhateverThePieces)
{
    std::mt19937 random(7);
    Bytes data(5000);
    for (uint8_t& b : data)
        b = uint8_t(random());
    // 21 is the smallest K that Create accepts; the other two are the lengths of 1024-bit and
    // 2048-bit keys.
    for (uint32_t k : {21u, 128u, 256u}) {
        const uint32_t n = k + 4;
        for (int round = 0; round < 20; ++round) {
            SignatureHash* state = SignatureHash::Create(k, 4);
            ASSERT_NE(state, nullptr);
            size_t fed = 0;
            // The first round feeds one byte less than the hold size, so nothing may reach the
            // digest. The other rounds feed between 4701 and 5000 bytes.
            const size_t total = round == 0 ? n - 1 : data.size() - size_t(random() % 300);
            while (fed < total) {
                // Pieces below, at and above the hold size.
                const size_t piece = std::min<size_t>(total - fed, random() % 3 == 0 ? n + random() % 40 : random() % n);
                // A piece can have length 0, because random() % n can be 0, so an empty update
                // must change nothing.
                SignatureHash::Update(state, data.data() + fed, uint32_t(piece));
                fed += piece;
            }
            const size_t heldCount = std::min<size_t>(total, n);
            ASSERT_EQ(state->heldCount, heldCount);
            // The held bytes must be in input order with the oldest first, wherever the pieces
            // were cut.
            EXPECT_EQ(Bytes(state->held, state->held + heldCount), Bytes(data.begin() + long(total - heldCount), data.begin() + long(total)));
            uint8_t digest[20], expected[20];
            // The digest must cover everything but the held bytes: with K = 256 and 5000 bytes
            // fed, 260 are held and the first 4740 are hashed.
            Tarvolin::SHA1::Final(&state->sha1, digest);
            Tarvolin::SHA1::Compute(expected, data.data(), uint32_t(total - heldCount));
            EXPECT_EQ(Bytes(digest, digest + 20), Bytes(expected, expected + 20));
            SignatureHash::Destroy(state);
        }
    }
    // Both ends of the allowed range are refused with null, one step below the smallest K and one
    // above the largest.
    EXPECT_EQ(SignatureHash::Create(20, 4), nullptr);
    EXPECT_EQ(SignatureHash::Create(k_signatureMaximumKeyBytes + 1, 4), nullptr);
}
