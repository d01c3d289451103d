// The "signature" attribute of the "archive" element through the real
// parser and pass loop, with archives signed by openssl: a good signature,
// a tampered archive, the wrong key, a key field that is not hex, the
// built-in key, the "weaksignaturecheck" option (a warning, the archive still
// used), and an archive replaced on disk between the preloading and the
// executing pass (checked again and refused).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Installer/Source/FileOperations/OpenArchive.h"
#include "Installer/Source/FileOperations/Tests/OperationTestSupport.h"

namespace {

using namespace OperationTest;
using EngineTest::k_execute;
using EngineTest::k_preload;

class ArchiveSignatureTest : public OperationFixture {
protected:
    static void SetUpTestSuite()
    {
        s_keyFolder = Tarvolin::Test::MakeTestFolder("tarvolin-keys-");
        s_haveKeys = !s_keyFolder.empty() && MakeSigningKey(s_keyFolder, "signer", &s_signer) &&
                     MakeSigningKey(s_keyFolder, "other", &s_other);
    }
    static void TearDownTestSuite() { Tarvolin::Test::RemoveTree(s_keyFolder); }

    void SetUp() override
    {
        OperationFixture::SetUp();
        if (!s_haveKeys)
            GTEST_SKIP() << "openssl could not make the test keys";
        InstallerLocalization.Set("File%sIsCorrupt", "File %s is corrupt.");
        InstallerLocalization.Set("TryDownloadingAgain", "Try downloading it again.");
        // The probe reads a member of the top archive: the archive is in use.
        UseProbes([] {
            const ArchiveEntry* top = ::InstallerState.GetTopArchive();
            Tarvolin::IOUnit* file = nullptr;
            if (top == nullptr || KFileOpenFile(top->archive, "Signed.txt", 0, &file) == 0)
                return std::string("no archive");
            Tarvolin::IOUnit::Release(file);
            return std::string("in use");
        });
    }

    // A signed archive "Signed.KVR" (member "Signed.txt").
    std::string WriteSigned(const SigningKey& key, const std::string& extra)
    {
        const std::string path = m_folder.Path("Signed.KVR");
        EXPECT_TRUE(XMLTest::WriteArchive(path, {{"Signed.txt", std::string(100000, 's')}}, true));
        EXPECT_TRUE(SignArchiveFile(path, key, extra));
        return path;
    }

    // The script opening the archive with the signature value.
    Result LoadSigned(const std::string& path, const std::string& signature)
    {
        return Load("<archive origin='root' path='" + path + "' signature='" + signature +
                    "'><log message='inside'/></archive>");
    }

    // Writes bytes to a new file and renames it over path: another file.
    static void ReplaceFile(const std::string& path, const std::string& bytes)
    {
        const std::string temporary = path + ".new";
        ASSERT_TRUE(Tarvolin::Test::WriteFile(temporary, bytes));
        ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0);
    }

    static std::string Corrupt(const std::string& path)
    {
        return "File " + path + " is corrupt. Try downloading it again.";
    }

    static std::string s_keyFolder;
    static bool s_haveKeys;
    static SigningKey s_signer;
    static SigningKey s_other;
};

std::string ArchiveSignatureTest::s_keyFolder;
bool ArchiveSignatureTest::s_haveKeys = false;
SigningKey ArchiveSignatureTest::s_signer;
SigningKey ArchiveSignatureTest::s_other;

TEST_F(ArchiveSignatureTest, OnlyTheRightKeyOverTheUnchangedArchiveAuthenticates)
{
    struct Row {
        const char* what;
        bool signWithOther;
        const char* signedExtra;
        bool tamper;           // one byte of the archive flipped after signing
        bool unsignedArchive;
        std::string signature; // the attribute; "KEY" and "OTHER" stand for the keys' fields
        bool weak;
        uint32_t severity;
    };
    const Row rows[] = {
        {"good", false, "", false, false, "KEY", false, Result::SUCCESS},
        {"good with extra text", false, "Extra7", false, false, "KEY:Extra7", false, Result::SUCCESS},
        {"other extra text", false, "Extra7", false, false, "KEY:Extra8", false, Result::ERROR},
        {"tampered", false, "", true, false, "KEY", false, Result::ERROR},
        {"wrong key", false, "", false, false, "OTHER", false, Result::ERROR},
        {"signed by the other key", true, "", false, false, "KEY", false, Result::ERROR},
        {"not signed", false, "", false, true, "KEY", false, Result::ERROR},
        {"built-in key", false, "", false, false, "built-in", false, Result::ERROR},
        // The exponent with a stray trailing character would still decode to
        // the right bytes (the odd digit is not used); the field is refused.
        {"non-hex key field", false, "", false, false, "KEY-BAD-EXPONENT", false, Result::ERROR},
        {"weak check, tampered", false, "", true, false, "KEY", true, Result::WARNING},
        {"weak check, wrong key", false, "", false, false, "OTHER", true, Result::WARNING},
        {"weak check, good", false, "", false, false, "KEY", true, Result::SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = m_folder.Path("Signed.KVR");
        if (row.unsignedArchive) {
            ASSERT_TRUE(XMLTest::WriteArchive(path, {{"Signed.txt", "plain"}}, false));
        } else {
            WriteSigned(row.signWithOther ? s_other : s_signer, row.signedExtra);
        }
        if (row.tamper) {
            std::string bytes = Tarvolin::Test::ReadFile(path);
            bytes[bytes.size() / 3] ^= 0x01;
            ASSERT_TRUE(Tarvolin::Test::WriteFile(path, bytes));
        }
        std::string signature = row.signature;
        if (signature.rfind("KEY", 0) == 0 || signature.rfind("OTHER", 0) == 0) {
            const SigningKey& key = signature.rfind("KEY", 0) == 0 ? s_signer : s_other;
            const size_t colon = signature.find(':');
            const std::string extra = colon == std::string::npos ? "" : signature.substr(colon + 1);
            const bool badExponent = signature == "KEY-BAD-EXPONENT";
            signature = SignatureAttribute(key, extra);
            if (badExponent)
                signature.insert(signature.rfind('/'), "z");
        }
        if (row.weak)
            m_app.options[k_optionWeakSignatureCheck] = "1";
        else
            m_app.options.erase(k_optionWeakSignatureCheck);

        ASSERT_EQ(LoadSigned(path, signature), Result());
        ProbeNotes().clear();
        ResultList errors;
        EXPECT_EQ(Run(k_execute, &errors), row.severity != Result::ERROR);
        if (row.severity == Result::SUCCESS) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], Result(row.severity, Corrupt(path)));
        }
        // A passed or weakly failed check leaves the archive in use; a failed
        // one stops the pass before anything reads from it.
        EXPECT_EQ(NotesOf(k_execute),
                  row.severity == Result::ERROR ? std::vector<std::string>{}
                                                : std::vector<std::string>{"inside in use"});
        EXPECT_EQ(::InstallerState.GetArchiveCount(), 0u);
    }
}

TEST_F(ArchiveSignatureTest, AFileReplacedBetweenThePreloadingAndExecutingPassesIsCheckedAgain)
{
    const std::string path = WriteSigned(s_signer, "");
    const std::string good = Tarvolin::Test::ReadFile(path);
    std::string tampered = good;
    tampered[100] ^= 0x40;
    ASSERT_EQ(LoadSigned(path, SignatureAttribute(s_signer, "")), Result());
    SetStreamingInitialized(true);

    ResultList errors;
    EXPECT_TRUE(Run(k_preload, &errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(dynamic_cast<OpenArchive*>(List()[0])->HasCheckedFile());

    // Another file under the same name, same size: refused.
    ReplaceFile(path, tampered);
    EXPECT_FALSE(Run(k_execute, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], Result(Result::ERROR, Corrupt(path)));

    // The good file put back (a new file again): checked and accepted.
    errors.clear();
    ReplaceFile(path, good);
    EXPECT_TRUE(Run(k_execute, &errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(NotesOf(k_execute).back(), "inside in use");
}

TEST_F(ArchiveSignatureTest, TheSameFileIsTrustedAndARewrittenOneIsNot)
{
    const std::string path = WriteSigned(s_signer, "");
    ASSERT_EQ(LoadSigned(path, SignatureAttribute(s_signer, "")), Result());
    SetStreamingInitialized(true);
    ResultList errors;
    ASSERT_TRUE(Run(k_preload, &errors));

    // Rewritten in place: same device and inode, but a new modification time.
    std::string bytes = Tarvolin::Test::ReadFile(path);
    bytes[200] ^= 0x01;
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data() + 200, 1, 200), 1);
    const timespec later[2] = {before.st_atim,
                               {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
    ASSERT_EQ(futimens(fd, later), 0);
    close(fd);
    EXPECT_FALSE(Run(k_execute, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].GetSeverity(), Result::ERROR);

    // Mended in place: checked again, accepted, and then trusted while the
    // file stays as it is.
    errors.clear();
    bytes[200] ^= 0x01;
    ASSERT_TRUE(Tarvolin::Test::WriteFile(path, bytes));
    EXPECT_TRUE(Run(k_preload, &errors));
    EXPECT_TRUE(Run(k_execute, &errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(dynamic_cast<OpenArchive*>(List()[0])->HasCheckedFile());

    // The identity alone decides: a byte changed in place with the size and
    // the modification time kept as they were is not hashed again.
    struct stat now;
    ASSERT_EQ(stat(path.c_str(), &now), 0);
    const int same = open(path.c_str(), O_WRONLY);
    ASSERT_GE(same, 0);
    const char flipped = static_cast<char>(bytes[300] ^ 0x01);
    ASSERT_EQ(pwrite(same, &flipped, 1, 300), 1);
    const timespec kept[2] = {now.st_atim, now.st_mtim};
    ASSERT_EQ(futimens(same, kept), 0);
    close(same);
    EXPECT_TRUE(Run(k_execute, &errors));
    EXPECT_TRUE(errors.empty());
}

TEST_F(ArchiveSignatureTest, AFailedWeakCheckIsRepeatedInTheNextPass)
{
    const std::string path = WriteSigned(s_signer, "");
    m_app.options[k_optionWeakSignatureCheck] = "yes";
    ASSERT_EQ(LoadSigned(path, SignatureAttribute(s_other, "")), Result());
    SetStreamingInitialized(true);
    for (const Pass pass : {k_preload, k_execute}) {
        ResultList errors;
        EXPECT_TRUE(Run(pass, &errors));
        ASSERT_EQ(errors.size(), 1u) << EngineTest::PassName(pass);
        EXPECT_EQ(errors[0], Result(Result::WARNING, Corrupt(path)));
        EXPECT_FALSE(dynamic_cast<OpenArchive*>(List()[0])->HasCheckedFile());
    }
}

TEST_F(ArchiveSignatureTest, AnArchiveReopenedByNameIsCheckedAgainWhenItsFileChanged)
{
    const std::string path = WriteSigned(s_signer, "Tx");
    const std::string good = Tarvolin::Test::ReadFile(path);
    ASSERT_EQ(LoadSigned(path, SignatureAttribute(s_signer, "Tx")), Result());
    ASSERT_TRUE(Run(k_execute));

    // What the media-error retry does: close, then open by the name again.
    auto reopen = [&] {
        ArchiveHandle archive = 0;
        EXPECT_TRUE(KFileOpenArchive(path.c_str(), 6001, 0, &archive));
        const Result result = RecheckReopenedArchive(archive, path);
        KFileCloseArchive(archive);
        return result;
    };
    EXPECT_EQ(reopen(), Result());
    std::string tampered = good;
    tampered[50] ^= 0x02;
    ReplaceFile(path, tampered);
    EXPECT_EQ(reopen(), Result(Result::ERROR, Corrupt(path)));
    m_app.options[k_optionWeakSignatureCheck] = "1";
    EXPECT_EQ(reopen().GetSeverity(), Result::WARNING);
    ReplaceFile(path, good);
    EXPECT_EQ(reopen(), Result());

    // A name no check was asked for: nothing to check.
    ArchiveHandle other = 0;
    const std::string plain = EngineTest::WriteLabelledArchive(m_folder, "Plain");
    ASSERT_TRUE(KFileOpenArchive(plain.c_str(), 1, 0, &other));
    EXPECT_EQ(RecheckReopenedArchive(other, plain), Result());
    KFileCloseArchive(other);
}

} // namespace
