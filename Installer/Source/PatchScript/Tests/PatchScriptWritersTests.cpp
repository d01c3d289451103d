// The patch-script writers' own rules beyond the golden scripts: the
// PublicKey text against openssl's view of a key it made, and an archive
// signed with that key verified through the text; the left-over walk over a
// tree with links out of the install folder and a link loop; the failures
// (no temporary folder, a script path that cannot be created, a missing or
// refused delete list, paths too long for the file system, a missing base
// archive, language codes that cannot be inserted); and the rules that keep
// a file from being patched twice or a rebuilt archive from naming a member
// twice, on records built directly.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/PatchScript/Tests/PatchScriptTestSupport.h"
#include "Packages/Kivra/KFileSignature.h"
#include "System/File/File.h"
#include "TestSupport/ArchiveSigning.h"

namespace {

using namespace PatchScriptTest;

// The lines of a text (CR LF separated), without the line ends.
std::vector<std::string> Lines(const std::string& text)
{
    // A text that ends in CR LF gives no empty last line, while an empty line in the middle is
    // kept: "a\r\n\r\nb\r\n" becomes "a", "" and "b". The tests compare whole line lists and
    // counts, so they depend on this.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        // Text after the last CR LF still counts as a line. Setting the end to the text's size
        // puts the next start two past it, which ends the loop.
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The lines of a file written by one writer call into a fresh file.
class WriterTest : public PatchScriptFixture {
protected:
    // The base fixture goes first because it sets up the temporary folder, the message texts and
    // the key. The section file then goes into a folder of its own, so a test can write the real
    // script in the installer's folder through a second writer without touching this one.
    void SetUp() override
    {
        PatchScriptFixture::SetUp();
        m_path = m_folder.Path("section.xml");
        ASSERT_TRUE(m_writer.Create(m_path.c_str()).IsSuccess());
    }
    void TearDown() override
    {
        m_writer.Close();
        PatchScriptFixture::TearDown();
    }

    std::vector<std::string> Written()
    {
        // The writer buffers its lines, so it has to be closed before the file is read back. A
        // test therefore calls this once, after its last write.
        EXPECT_TRUE(m_writer.Close().IsSuccess());
        return Lines(Tarvolin::Test::ReadFile(m_path));
    }

    static LanguageSlots Slots(const std::vector<const char*>& languages)
    {
        // Slot 0 is "base", so the first language of the list has index 1. The tests rely on that
        // when they set entry 1 of the backup flags or of the carry-over lines.
        LanguageSlots slots;
        slots.Add("base");
        for (const char* code : languages)
            slots.Add(code);
        return slots;
    }

    // Declared before the writer, so the folder is destroyed after it.
    Tarvolin::Test::TempFolder m_folder{"tarvolin-section-"};
    std::string m_path;
    LineWriter m_writer;
};

// --- the public key ----------------------------------------------------------------------------

// Two hex digits per byte from the start of a field, as the archive
// operation decodes a key field.
std::vector<uint8_t> DecodeField(const std::string& field)
{
    std::vector<uint8_t> bytes;
    // The condition looks at the second digit of the pair, so an odd last digit is left out.
    // "01AB" gives the bytes 0x01 and 0xAB.
    for (size_t i = 0; i + 1 < field.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(field.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Byte pairs of a hex text in the other order.
std::string ReversePairs(const std::string& hex)
{
    std::string reversed;
    // Walks from the end in steps of two: "01AB" becomes "AB01". The unsigned counter stops at 0
    // or 1 and so cannot wrap below zero, and with an odd length the first digit is dropped.
    for (size_t i = hex.size(); i >= 2; i -= 2)
        reversed += hex.substr(i - 2, 2);
    return reversed;
}

TEST_F(WriterTest, PublicKeyTextIsTheKeyOpensslMadeAndVerifiesASignedArchive)
{
    // The key is made afresh by openssl on each run, so without the program there is nothing to
    // compare with and the test is skipped, not failed.
    if (!Tarvolin::Test::HaveProgram("openssl"))
        GTEST_SKIP() << "no openssl";
    const std::string pem = m_folder.Path("patch-key.pem");
    ASSERT_EQ(Tarvolin::Test::RunToExit({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt",
                                         "rsa_keygen_bits:2048", "-out", pem}),
              0);
    const Tarvolin::Test::ProgramResult modulusOut =
        Tarvolin::Test::RunProgram({"openssl", "rsa", "-in", pem, "-noout", "-modulus"});
    const Tarvolin::Test::ProgramResult textOut =
        Tarvolin::Test::RunProgram({"openssl", "rsa", "-in", pem, "-noout", "-text"});
    ASSERT_EQ(modulusOut.exitCode, 0);
    ASSERT_EQ(textOut.exitCode, 0);
    // "Modulus=<hex, most significant first>" and "publicExponent: 65537 (0x10001)".
    std::string modulusHex = modulusOut.output.substr(modulusOut.output.find('=') + 1);
    // Removes the line end that openssl prints, which would otherwise count in the length and be
    // parsed as hex.
    modulusHex.erase(modulusHex.find_last_not_of("\r\n") + 1);
    // 2048 bits are 256 bytes, hence 512 hex digits. The loops over digit pairs below need this
    // even length.
    ASSERT_EQ(modulusHex.size(), 512u);
    const size_t at = textOut.output.find("publicExponent: ");
    ASSERT_NE(at, std::string::npos);
    // The 16 is the length of "publicExponent: ". The conversion stops at the blank after the
    // decimal number, so the "(0x10001)" behind it does no harm.
    const unsigned long exponent = std::stoul(textOut.output.substr(at + 16));

    Tarvolin::Test::SigningKey key;
    key.path = pem;
    // Taking the pairs from the end stores the modulus with its least significant byte first, the
    // reverse of what openssl prints.
    for (size_t i = modulusHex.size(); i >= 2; i -= 2)
        key.modulus.push_back(static_cast<uint8_t>(std::stoi(modulusHex.substr(i - 2, 2), nullptr, 16)));
    // Four bytes, least significant first: 65537 is 0x00010001 and gives 01 00 01 00.
    for (int i = 0; i < 4; ++i)
        key.exponent.push_back(static_cast<uint8_t>(exponent >> (8 * i)));
    // Has to come before the header is written, as the PublicKey line takes its text from the key
    // set here. The fixture's TearDown puts the build's key back.
    SetPatchArchiveKeyForTests(key.modulus, key.exponent);

    LineWriter header;
    ASSERT_TRUE(WritePatchScriptHeader(header, PatchCommand()).IsSuccess());
    ASSERT_TRUE(header.Close().IsSuccess());
    const std::vector<std::string> lines =
        Lines(Tarvolin::Test::ReadFile(BackslashesToSlashes(GetInstallerTempFolder()) + k_patchScriptName));
    // The PublicKey replacement is the ninth and last line of the header, so a line added to the
    // header moves the index used below.
    ASSERT_EQ(lines.size(), 9u);
    const std::string prefix = "  <replace symbol=\"PublicKey\" with=\"";
    ASSERT_EQ(lines[8].substr(0, prefix.size()), prefix);
    ASSERT_EQ(lines[8].substr(lines[8].size() - 4), "\" />");
    // What is left between the prefix and the four closing characters is the bare key text.
    const std::string text = lines[8].substr(prefix.size(), lines[8].size() - prefix.size() - 4);

    // 512 digits of modulus, a slash, 8 digits of exponent, a slash and the 7 letters of "ARCHIVE"
    // make 529.
    ASSERT_EQ(text.size(), 529u);
    const std::string field0 = GetField(text.c_str(), '/', 0);
    const std::string field1 = GetField(text.c_str(), '/', 1);
    // The field holds the least significant byte first, so its pairs are reversed before the
    // comparison with openssl's text. The next check shows that the field itself is in upper case.
    EXPECT_EQ(ReversePairs(field0), ToUpper(modulusHex));
    EXPECT_EQ(field0, ToUpper(field0));
    // Built from the number instead of the byte vector, so the byte order is checked independently
    // of the loop above. For 65537 the field is "01000100".
    EXPECT_EQ(field1, FormatText("%02lX%02lX%02lX%02lX", exponent & 0xFF, (exponent >> 8) & 0xFF,
                                 (exponent >> 16) & 0xFF, (exponent >> 24) & 0xFF));
    EXPECT_EQ(GetField(text.c_str(), '/', 2), "ARCHIVE");

    // An archive signed with the key and the text's extra field verifies
    // with the fields as the archive operation decodes them; once changed
    // it does not.
    const std::string archive = m_folder.Path("patch.KVR");
    ASSERT_TRUE(PatchGeneratorTest::WriteArchive(archive, {{"patch.lst", "a;b;base\r\n"}}));
    ASSERT_TRUE(Tarvolin::Test::SignArchiveFile(archive, key, GetField(text.c_str(), '/', 2)));
    // The key for the check is decoded from the written text and not taken from the key object. An
    // error in the text would therefore show as a failed verification.
    const std::vector<uint8_t> modulus = DecodeField(field0);
    const std::vector<uint8_t> exponentBytes = DecodeField(field1);
    // The order matters: the second round changes the same file that the first one verified.
    for (const bool tamper : {false, true}) {
        if (tamper) {
            std::string bytes = Tarvolin::Test::ReadFile(archive);
            // Flipping a bit with XOR changes the byte whatever its value was. The archive must
            // still open afterwards, so that the result of the authentication is what tells the
            // two rounds apart.
            bytes[bytes.size() / 3] ^= 0x40;
            ASSERT_TRUE(Tarvolin::Test::WriteFile(archive, bytes));
        }
        const ArchiveHandle handle = PatcherTest::OpenArchive(archive);
        ASSERT_NE(handle, 0u);
        uint32_t outcome = 0;
        const std::string extra = GetField(text.c_str(), '/', 2);
        EXPECT_EQ(KFileAuthenticateArchiveEx(handle, &outcome, modulus.data(), static_cast<uint32_t>(modulus.size()),
                                             exponentBytes.data(), static_cast<uint32_t>(exponentBytes.size()),
                                             extra.c_str()),
                  !tamper);
        // Closed within the round, so that the file is not held open when the next round rewrites
        // it.
        KFileCloseArchive(handle);
    }
}

TEST_F(WriterTest, BuildKeyTextHasTheThreeFieldsOfA2048BitKey)
{
    const std::string text = GetPatchArchiveKeyText();
    ASSERT_EQ(text.size(), 529u);
    // The first character that is not an upper-case hex digit is the slash after the modulus,
    // which fixes the length of that field at 512.
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), 512u);
    // Compares the tail with itself except for the slashes and the last word, so these are pinned
    // while the 8 exponent digits stay free. The next check limits those to hex digits.
    EXPECT_EQ(text.substr(512), "/" + text.substr(513, 8) + "/ARCHIVE");
    EXPECT_EQ(text.substr(513, 8).find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // A short key shows the plain rule: the bytes are written in the order given, without reversal
    // or padding to a fixed length. Two empty vectors then bring the build's own key back.
    SetPatchArchiveKeyForTests({0x01, 0xAB}, {0x03});
    EXPECT_EQ(GetPatchArchiveKeyText(), "01AB/03/ARCHIVE");
    SetPatchArchiveKeyForTests({}, {});
    EXPECT_EQ(GetPatchArchiveKeyText(), text);
}

// --- section 1 failures -------------------------------------------------------------------------

TEST_F(WriterTest, HeaderWithoutItsFileWritesNothing)
{
    // The script's name taken by a folder: the create fails.
    std::filesystem::create_directories(BackslashesToSlashes(GetInstallerTempFolder()) + k_patchScriptName);
    // A separate writer, because the header call creates the script file itself, whereas the
    // fixture's writer is already open on the section file.
    LineWriter header;
    const Result created = WritePatchScriptHeader(header, PatchCommand());
    EXPECT_EQ(created.GetSeverity(), Result::ERROR);
    EXPECT_NE(created.GetMessage().find("(InstallerFile::Create)"), std::string::npos) << created.GetMessage();
    // A failed create must leave the writer closed and its buffer empty, or header lines could end
    // up in whatever the writer is opened on next.
    EXPECT_FALSE(header.IsOpen());
    EXPECT_EQ(header.GetBufferedSize(), 0u);
}

// --- section 2 --------------------------------------------------------------------------------------

class DeleteListTest : public WriterTest {
protected:
    // Writes the section with delete.lst (or none) in an open archive.
    Result WriteWith(const std::string* list, const std::string& installPath)
    {
        // An unrelated member keeps the archive from being empty when there is no list, so the
        // failure comes from the missing delete.lst and not from opening the archive.
        Members members = {{"other.txt", "x"}};
        if (list != nullptr)
            members.emplace_back(k_deleteListName, *list);
        const std::string path = m_folder.Path("patch.KVR");
        EXPECT_TRUE(PatchGeneratorTest::WriteArchive(path, members));
        const ArchiveHandle handle = PatcherTest::OpenArchive(path);
        EXPECT_NE(handle, 0u);
        // The call gets no archive handle: the list is looked up in the archives open at that
        // moment. The archive must therefore be opened before it and stay open until it returns.
        const Result result = WritePatchDeleteList(m_writer, installPath);
        KFileCloseArchive(handle);
        return result;
    }

    PatchGeneratorTest::FakeInstall m_install;
    // The four lines the section writes before it reads the list. The failure tests compare with
    // them to show that no delete line followed.
    const std::vector<std::string> m_heading = {"", MakeRuleLine(2), "  <!-- Remove hard disk files -->",
                                                MakeRuleLine(2)};
};

// The heading is written before the list is loaded, so it is in the file even though the section
// fails. The message has to carry both the list's name and the loader's function.
TEST_F(DeleteListTest, MissingListIsTheLoadersErrorAfterTheHeading)
{
    InstallerLocalization.Set("Error%dOpening%sInArchive%s", "Error %d opening %s in %s.");
    const Result result = WriteWith(nullptr, m_install.InstallPath());
    EXPECT_EQ(result.GetSeverity(), Result::ERROR);
    EXPECT_NE(result.GetMessage().find("delete.lst"), std::string::npos) << result.GetMessage();
    EXPECT_NE(result.GetMessage().find("(KVRFile::OpenFromArchive)"), std::string::npos) << result.GetMessage();
    EXPECT_EQ(Written(), m_heading);
}

TEST_F(DeleteListTest, EntriesThatLeaveTheInstallFolderAreRefusedWithTheirLine)
{
    struct Case {
        std::string list;
        std::string message;
    };
    const Case cases[] = {
        {"Ok.txt\r\n/etc/passwd\r\n", "Refused path \"/etc/passwd\" (absolute path) in line 2 of delete.lst."},
        {"Data\\..\\..\\Elsewhere\r\n", "Refused path \"Data\\..\\..\\Elsewhere\" (\"..\" component) in line 1"},
        {"a\r\n\r\nC:\\Windows\r\n", "Refused path \"C:\\Windows\" (drive letter) in line 3"},
        {"Bad\x01Name\n", "Refused path \"Bad\\x01Name\" (control byte) in line 1"},
        {"Caf\xE9.txt\r", "(not UTF-8) in line 1"},
        {"Data\\\\Twice\r\n", "(empty component) in line 1"},
    };
    for (const Case& c : cases) {
        // Reading the result closes the writer, so each case sets the fixture up again to get an
        // open writer on a fresh section file. The members themselves, such as the folders, stay
        // the same.
        TearDown();
        SetUp();
        const Result result = WriteWith(&c.list, m_install.InstallPath());
        EXPECT_EQ(result.GetSeverity(), Result::ERROR) << c.list;
        EXPECT_NE(result.GetMessage().find(c.message), std::string::npos) << result.GetMessage();
        EXPECT_NE(result.GetMessage().find("(WritePatchDeleteList)"), std::string::npos);
        // The first case has the acceptable entry Ok.txt ahead of the refused one, and still only
        // the heading is written. The whole list is thus checked before the first delete line goes
        // out.
        EXPECT_EQ(Written(), m_heading) << c.list;
    }
}

TEST_F(DeleteListTest, PathTooLongForTheFileSystemIsAnError)
{
    m_install.File("Keep.txt");
    // The second name has 304 bytes, 300 letters and ".txt", against a limit of 255 for one name.
    const std::string list = "Keep.txt\r\n" + std::string(300, 'n') + ".txt\r\n";
    const Result result = WriteWith(&list, m_install.InstallPath());
    EXPECT_EQ(result.GetSeverity(), Result::ERROR);
    EXPECT_NE(result.GetMessage().find("is too long for the file system (a name longer than 255 bytes)"),
              std::string::npos)
        << result.GetMessage();
    const std::vector<std::string> lines = Written();
    // Unlike a refused path, a name that is too long is found while the lines are being written.
    // The line for Keep.txt, at index 6, is therefore already out when the error is returned.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[6], "   <delete type=\"file\" path=\"Keep.txt\" />");
}

// --- section 3 --------------------------------------------------------------------------------------

TEST_F(WriterTest, LeftoverWalkStaysInsideTheInstallFolder)
{
    PatchGeneratorTest::FakeInstall install;
    Tarvolin::Test::TempFolder outside("tarvolin-outside-");
    for (const char* name : {"one.Temporary", "two.Trash", "Deep/three.Temporary"})
        PatcherTest::MakeFiles(outside.Folder(), {name});
    // The five bytes of content come back as the 5 in the comment behind the delete line.
    install.File("Sub/inside.Temporary", "12345");
    install.File("Sub/keep.txt");
    const std::string folder = install.Folder();
    // A link to the outside folder, links that loop back up, a leftover
    // name linking to an outside file, a name the script would read as a
    // way out, and a pipe.
    ASSERT_EQ(symlink(outside.Folder().c_str(), (folder + "/Outside").c_str()), 0);
    // The link to "." makes the folder contain itself and the one in Sub leads back to its parent,
    // so a walk that followed links would come round again to folders it had already seen.
    ASSERT_EQ(symlink(".", (folder + "/Loop").c_str()), 0);
    ASSERT_EQ(symlink("..", (folder + "/Sub/Back").c_str()), 0);
    ASSERT_EQ(symlink((outside.Folder() + "/one.Temporary").c_str(), (folder + "/link.Temporary").c_str()), 0);
    // On this file system the backslashes are ordinary characters of one file name. In the script
    // they would separate folders and lead out of the install folder, so the file must not be
    // listed.
    ASSERT_TRUE(Tarvolin::Test::WriteFile(folder + "/Sub/..\\..\\escape.Temporary", std::string("x")));
    ASSERT_EQ(mkfifo((folder + "/pipe.Trash").c_str(), 0600), 0);

    ASSERT_TRUE(WritePatchCleanup(m_writer, install.InstallPath(), Slots({})).IsSuccess());
    const std::vector<std::string> lines = Written();
    std::vector<std::string> deletes;
    // A search limited to position 0 works as a starts-with test. The cache lines have a deeper
    // indent and begin with a type, so they are not collected here.
    for (const std::string& line : lines)
        if (line.rfind("   <delete path=", 0) == 0)
            deletes.push_back(line);
    // Of all the leftover names set up above, one real file inside the folder remains. Its path is
    // escaped for XML, since the install path goes into an attribute.
    EXPECT_EQ(deletes, std::vector<std::string>{"   <delete path=\"" + XMLEscape(install.InstallPath()) +
                                                "Sub\\inside.Temporary\" /><!--  5 -->"});
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "  <!-- deleting left-over temporary files -->");
    EXPECT_EQ(lines[1], "  <target location=\"root\">");
}

TEST_F(WriterTest, CleanupOfAMissingInstallFolderHasOnlyTheCacheLines)
{
    PatchGeneratorTest::FakeInstall install;
    ASSERT_TRUE(WritePatchCleanup(m_writer, install.InstallPath() + "Gone\\", Slots({"enGB"})).IsSuccess());
    // A missing folder is no error: the left-over section is simply absent. The QDB lines are
    // written for enGB but not for "base", which is in slot 0.
    EXPECT_EQ(Written(), (std::vector<std::string>{
                             "  <!-- cleaning up QDBs -->",
                             "  <target location=\"user\">",
                             "    <create_folder path=\"Cache\" conflict=\"overlay_folders\" uninstall=\"recursive\" />",
                             "    <delete type=\"recursive_folder\" path=\"Cache\\QDB\" optional=\"1\" />",
                             "    <create_folder path=\"Cache\\QDB\\enGB\" uninstall=\"recursive\" />",
                             "    <delete type=\"recursive_folder\" path=\"Data\\enGB\\QDB\" optional=\"1\" />",
                             "  </target>",
                         }));
}

TEST_F(WriterTest, CodesThatCannotBeInsertedAsTheyAreAreRefused)
{
    PatchGeneratorTest::FakeInstall install;
    // In the script a double hyphen is not allowed inside an XML comment, a quote would end an
    // attribute and an angle bracket would open a tag. A single hyphen is refused as well.
    for (const char* code : {"e--S", "a\"b", "<x>", "fr-F"}) {
        LanguageSlots slots = Slots({"enUS"});
        // Copied straight into the slot after "base" and "enUS" instead of going through Add. For
        // the codes of three characters the fourth byte is the terminating zero.
        std::memcpy(slots.codes[2], code, 4);
        RepackQueue queue;
        BackupRebuildLines lines;
        PatchRecordMap records;
        const Result cleanup = WritePatchCleanup(m_writer, install.InstallPath(), slots);
        const Result disk = WritePatchDiskFiles(m_writer, install.InstallPath(), slots, BackupFlags{}, records,
                                                HardDiskFileMap(), queue, lines, PatchCommand());
        lines.diskPatchLines.push_back(BackupLine{"base", "     <repack />", "x"});
        const Result backup = WriteBackupArchives(m_writer, slots, install.InstallPath(), BackupFlags{}, lines);
        for (const Result* result : {&cleanup, &disk, &backup}) {
            EXPECT_EQ(result->GetSeverity(), Result::ERROR) << code;
            EXPECT_NE(result->GetMessage().find("Invalid language code"), std::string::npos) << result->GetMessage();
        }
    }
    // Only the backup section's heading got out.
    EXPECT_EQ(Written().size(), 4u * 4u);
}

TEST(PatchScriptRules, PredicatesAndNames)
{
    // The ending is compared without regard to case and must be the last one of the last path
    // component, after either kind of slash. A folder called Game.Trash does not make its files
    // leftovers.
    EXPECT_TRUE(IsLeftoverFile("\\Game\\a.Temporary"));
    EXPECT_TRUE(IsLeftoverFile("/Game/b.TRASH"));
    EXPECT_FALSE(IsLeftoverFile("/Game/Temporary"));
    EXPECT_FALSE(IsLeftoverFile("/Game.Trash/file"));
    EXPECT_FALSE(IsLeftoverFile("/Game/c.Temporary.txt"));

    LanguageSlots slots;
    slots.Add("base");
    slots.Add("enUS");
    // Codes are compared with their case, and "base" counts as a slot like the languages.
    EXPECT_TRUE(ContainerInLanguageSlots("enUS", slots));
    EXPECT_TRUE(ContainerInLanguageSlots("base", slots));
    EXPECT_FALSE(ContainerInLanguageSlots("ENUS", slots));
    EXPECT_FALSE(ContainerInLanguageSlots("frFR", slots));
    EXPECT_FALSE(ContainerInLanguageSlots("cdmk", slots));

    // The second argument replaces all but the first letter of the component after "Versions": the
    // B of Base100 plus "ase200" gives Base200, and the B of B7 plus "uild9" gives Build9. The
    // path comes back unchanged when nothing follows that component, when there is no "Versions",
    // or when its case differs.
    EXPECT_EQ(GetRevertSourceName("Versions\\Base100\\Game.app\\Info", "ase200"), "Versions\\Base200\\Game.app\\Info");
    EXPECT_EQ(GetRevertSourceName("Game\\Versions\\B7\\x", "uild9"), "Game\\Versions\\Build9\\x");
    EXPECT_EQ(GetRevertSourceName("Versions\\Base100", "ase200"), "Versions\\Base100");
    EXPECT_EQ(GetRevertSourceName("Data\\Info", "ase200"), "Data\\Info");
    EXPECT_EQ(GetRevertSourceName("versions\\base100\\x", "ase200"), "versions\\base100\\x");

    // A null result means the path fits. The limit of 255 bytes applies to one name, here tested
    // on both sides of the border.
    EXPECT_EQ(CheckFileSystemPath("\\a\\" + std::string(255, 'n')), nullptr);
    EXPECT_NE(CheckFileSystemPath("\\a\\" + std::string(256, 'n')), nullptr);
    // Adds 201 bytes at a time and stops at 4221. No single name is over 255 bytes, so it is the
    // total length that is refused, while the first 4095 bytes pass.
    std::string deep;
    while (deep.size() < 4200)
        deep += "\\" + std::string(200, 'd');
    EXPECT_NE(CheckFileSystemPath(deep), nullptr);
    EXPECT_EQ(CheckFileSystemPath(deep.substr(0, 4095)), nullptr);

    for (const char* good : {"base", "enUS", "zh1"})
        EXPECT_TRUE(IsScriptSafeCode(good)) << good;
    for (const char* bad : {"", "en-U", "enUSx", "e\"US", "e US"})
        EXPECT_FALSE(IsScriptSafeCode(bad)) << bad;

    // The long argument shows that a line is not cut off at a fixed buffer size. For the rule
    // line, the number is the indent in blanks before the comment.
    EXPECT_EQ(FormatScriptLine("%s|%u", std::string(5000, 'w').c_str(), 7u), std::string(5000, 'w') + "|7");
    EXPECT_EQ(MakeRuleLine(3), "   <!-- " + std::string(72, '=') + " -->");
}

// --- section 6 on records built directly --------------------------------------------------------

// A hard-disk record of the container.
PatchRecord HardDiskRecord(const char* entry, const char* container, uint32_t size)
{
    // In the written patch the entry becomes input1 and the size becomes the number before the
    // question mark, as in size="10?". The target path is not part of this call, since it is the
    // key in the record map.
    PatchRecord record(entry, nullptr, false, false, size, false, nullptr, container);
    record.isHardDiskFile = true;
    return record;
}

class DiskFilesTest : public WriterTest {
protected:
    Result Write(const LanguageSlots& slots, const PatchCommand& command = PatchCommand())
    {
        // The section removes the records it has dealt with from the map and adds lines for the
        // later archive rebuild. The tests look at both members after the call.
        return WritePatchDiskFiles(m_writer, m_install.InstallPath(), slots, m_flags, m_records, m_hardDiskFiles,
                                   m_queue, m_lines, command);
    }
    // The written lines without the heading, the comments and the target.
    std::vector<std::string> Patches()
    {
        std::vector<std::string> patches;
        for (const std::string& line : Written())
            if (line.find("<repack") != std::string::npos)
                patches.push_back(ReplaceAll(line, m_install.InstallPath(), "{I}\\"));
        return patches;
    }

    PatchGeneratorTest::FakeInstall m_install;
    // Runs parallel to the language slots: entry 1 belongs to the first language after "base".
    BackupFlags m_flags{};
    PatchRecordMap m_records;
    HardDiskFileMap m_hardDiskFiles;
    RepackQueue m_queue;
    BackupRebuildLines m_lines;
};

TEST_F(DiskFilesTest, ASecondRecordOfOneFileGetsNoSecondPatch)
{
    // Two patch archives listed the same file.
    m_records.emplace("Launcher.cfg", HardDiskRecord("one\\Launcher.patch", "enUS", 10));
    // The keys differ in case alone, so both stand in the map although they name one file. The
    // expected patch is that of the first record, with size 10.
    m_records.emplace("launcher.CFG", HardDiskRecord("two\\Launcher.patch", "enUS", 20));
    ASSERT_TRUE(Write(Slots({"enUS"})).IsSuccess());
    EXPECT_EQ(Patches(), std::vector<std::string>{"    <repack_into type=\"file\" conflict=\"replace\"><repack "
                                                  "type=\"patch\" input0=\"{I}\\Launcher.cfg\" input1=\"one\\Launcher."
                                                  "patch\" to=\"{I}\\Launcher.cfg\" size=\"10?\" /></repack_into>"});
    EXPECT_TRUE(m_records.empty());
    // Both records still leave a line for the archive rebuild, since it is WriteBackupArchives
    // that keeps a member from being named twice.
    ASSERT_EQ(m_lines.diskPatchLines.size(), 2u);
}

TEST_F(DiskFilesTest, UniversalPatchDoesNotCopyOverAFilePatchedFromTheBackup)
{
    // A base file patched from the English backup stays for the French
    // language, which has no backup archive; a universal patch skips the
    // disk step, and the copy step must not write the file again.
    m_records.emplace("Shared.dll", HardDiskRecord("p\\Shared.dll", "base", 30));
    HardDiskFileEntry entry("base");
    entry.inBackup = true;
    entry.backupSize = 50;
    m_hardDiskFiles.emplace("Shared.dll", entry);
    // The scan of the backup archive is not run here, so its result is entered by hand: the
    // contents, the flag of slot 1 and the file's entry have to agree on the 50 bytes.
    BackupContents["enUS"]["Shared.dll"] = 50;
    m_flags[1] = true;
    PatchCommand command;
    command.universal = true;
    ASSERT_TRUE(Write(Slots({"enUS", "frFR"}), command).IsSuccess());
    // The size is the 50 of the backup copy and not the 30 of the record. input0 has no install
    // path because the file is read from the archive. The last line is the opening of the copy
    // step, with no patch for Shared.dll in it.
    EXPECT_EQ(Patches(), (std::vector<std::string>{
                             "     <repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" "
                             "input0=\"Shared.dll\" input1=\"p\\Shared.dll\" to=\"{I}\\Shared.dll\" size=\"50?\" "
                             "/></repack_into>",
                             "\t  <repack_into type=\"file\" conflict=\"replace\">",
                         }));
    EXPECT_TRUE(m_records.empty());
    ASSERT_EQ(m_lines.backupPatchLines.size(), 1u);
    EXPECT_EQ(m_lines.backupPatchLines[0].container, "enUS");
}

TEST_F(DiskFilesTest, RecordsThatReachTheRevertStepUnpatchedOrWithoutAPlace)
{
    // Universal: a hard-disk record with a source reaches the revert step
    // without being a revert patch and is passed over; an uninstaller file
    // without an uninstall path gets no copy patch (its "to" would be
    // relative, under whatever folder the installer runs in).
    PatchRecord sourced = HardDiskRecord("p\\Sourced.dat", "enUS", 5);
    sourced.sourceContainer = InternString("Data\\enUS\\speech-enUS.KVR");
    m_records.emplace("Sourced.dat", sourced);
    PatchRecord uninstaller = HardDiskRecord("p\\Uninstall.exe", "base", 6);
    uninstaller.isUninstallerFile = true;
    m_records.emplace("Uninstall.exe", uninstaller);
    PatchRecord revert = HardDiskRecord("p\\Info.patch", "enUS", 7);
    revert.isRevertPatch = true;
    // With the build "ase2" the source is read from Versions\Base2, while the result still goes to
    // Base1 as the key says.
    m_records.emplace("Versions\\Base1\\Info", revert);
    // The revert step reads from the language's base archive and stops with an error when that is
    // missing, so it has to exist here.
    m_install.Archive(GetBaseArchiveName("enUS"), {{"x", "y"}});
    PatchCommand command;
    command.universal = true;
    command.installBuild = "ase2";
    ASSERT_TRUE(Write(Slots({"enUS"}), command).IsSuccess());
    EXPECT_EQ(Patches(), (std::vector<std::string>{
                             "\t  <repack_into type=\"file\" conflict=\"replace\">",
                             "     <repack_into type=\"file\" conflict=\"replace\"><repack type=\"patch\" "
                             "input0=\"Versions\\Base2\\Info\" input1=\"p\\Info.patch\" to=\"{I}\\Versions\\Base1\\Info\" "
                             "size=\"7?\" /></repack_into>",
                         }));
    // The revert record and the uninstaller record are used up, the latter without a patch. The
    // record with a source stays in the map for a later step.
    ASSERT_EQ(m_records.size(), 1u);
    EXPECT_EQ(m_records.begin()->first, "Sourced.dat");
}

TEST_F(DiskFilesTest, MissingBaseArchiveStopsTheSection)
{
    PatchRecord revert = HardDiskRecord("p\\Info.patch", "frFR", 7);
    revert.isRevertPatch = true;
    m_records.emplace("Info.txt", revert);
    // English gets its base archive and French does not, so the section fails at the second
    // language, after one complete block.
    m_install.Archive(GetBaseArchiveName("enUS"), {{"x", "y"}});
    const Result result = Write(Slots({"enUS", "frFR"}));
    EXPECT_EQ(result.GetSeverity(), Result::ERROR);
    EXPECT_EQ(result.GetMessage(), "File Data\\frFR\\base-frFR.KVR not found. Contact support.");
    const std::vector<std::string> lines = Written();
    ASSERT_FALSE(lines.empty());
    // The English block is complete; nothing follows the failure.
    EXPECT_EQ(lines.back(), "    </archive>");
    // The comment appears once, for English: the French archive is looked for before anything is
    // written for that language.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "    <!-- patching HD files from base.KVR -->"), 1);
}

TEST_F(DiskFilesTest, FilePathTooLongForTheFileSystemIsAnError)
{
    const std::string name = std::string(260, 'x') + ".cfg";
    m_records.emplace(name, HardDiskRecord("p\\x.patch", "enUS", 1));
    // Short.cfg sorts before the name of x letters, so its patch is written first and the error
    // comes at the second record.
    m_records.emplace("Short.cfg", HardDiskRecord("p\\short.patch", "enUS", 2));
    const Result result = Write(Slots({"enUS"}));
    EXPECT_EQ(result.GetSeverity(), Result::ERROR);
    EXPECT_NE(result.GetMessage().find("too long for the file system"), std::string::npos) << result.GetMessage();
    EXPECT_NE(result.GetMessage().find("(WritePatchDiskFiles)"), std::string::npos);
    const std::vector<std::string> patches = Patches();
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_NE(patches[0].find("Short.cfg"), std::string::npos);
}

// --- section 8 ------------------------------------------------------------------------------------

TEST_F(WriterTest, RebuildNamesEachMemberOnceInTheOrderOfTheBlocks)
{
    BackupRebuildLines lines;
    // The index is the language slot, here enUS. The carried A.txt takes that name first, so the
    // patch line for a.TXT below is dropped: members are compared without regard to case.
    lines.carryOverLines[1].emplace("A.txt", BackupLine{"enUS", "      <carry A/>", "A.txt"});
    lines.backupPatchLines = {{"enUS", "      <backup a/>", "a.TXT"}, {"enUS", "      <backup B/>", "B.txt"},
                              {"frFR", "      <backup C fr/>", "C.txt"}};
    // In English, B.txt is already named by the backup block, so D.txt alone is left here. In
    // French, C.txt is written, because the backup line for it belonged to a block that is not
    // written.
    lines.basePatchLines = {{"enUS", "     <base B/>", "B.txt"}, {"frFR", "     <base C fr/>", "C.txt"},
                            {"enUS", "     <base D/>", "D.txt"}};
    // Lines of "base" are offered to both languages and dropped where the name is taken. C.txt
    // goes to English, since French has it from its base archive, and D.txt goes to French, since
    // English has it from there. E.txt belongs to English alone.
    lines.diskPatchLines = {{"base", "     <disk C/>", "C.txt"}, {"base", "     <disk D/>", "D.txt"},
                            {"enUS", "     <disk E/>", "E.txt"}};
    BackupFlags flags{};
    flags[1] = true;
    PatchGeneratorTest::FakeInstall install;
    ASSERT_TRUE(WriteBackupArchives(m_writer, Slots({"enUS", "frFR"}), install.InstallPath(), flags, lines).IsSuccess());
    std::vector<std::string> written = Written();
    for (std::string& line : written)
        line = ReplaceAll(line, install.InstallPath(), "{I}\\");
    const std::string repackInto = "    <repack_into type=\"kvr\" options=\"type_and_creator/O!kvOvn!\" "
                                   "conflict=\"replace\" container=";
    // The whole text is compared because the order of the blocks decides which line wins a name:
    // carried members, backup patches, base patches, then disk patches.
    EXPECT_EQ(written, (std::vector<std::string>{
                           "",
                           MakeRuleLine(4),
                           "    <!-- Update (rebuild) backup.KVR archives -->",
                           MakeRuleLine(4),
                           "    <!-- updating backup.KVR -->",
                           repackInto + "\"Data\\enUS\\backup-enUS.KVR\">",
                           "     <archive origin=\"root\" channel=\"0\" path=\"{I}\\Data\\enUS\\backup-enUS.KVR\">",
                           "      <carry A/>",
                           "      <backup B/>",
                           "     </archive>",
                           "     <archive origin=\"root\" channel=\"0\" path=\"{I}\\Data\\enUS\\base-enUS.KVR\">",
                           "     <base D/>",
                           "     </archive>",
                           "     <disk C/>",
                           "     <disk E/>",
                           "    </repack_into>",
                           // The French backup holds no file: no backup block.
                           "    <!-- updating backup.KVR -->",
                           repackInto + "\"Data\\frFR\\backup-frFR.KVR\">",
                           "     <archive origin=\"root\" channel=\"0\" path=\"{I}\\Data\\frFR\\base-frFR.KVR\">",
                           "     <base C fr/>",
                           "     </archive>",
                           "     <disk D/>",
                           "    </repack_into>",
                       }));
}

} // namespace
