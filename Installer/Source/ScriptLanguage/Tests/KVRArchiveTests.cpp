// The archive wrappers: opening and closing archives with their messages,
// and a closed member wrapper.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <set>
#include <string>

#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Installer/Source/ScriptLanguage/Tests/XMLTestSupport.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/KFileEnumerator.h"
#include "System/Checksum.h"
#include "TestSupport/TestSupport.h"

using Tarvolin::Test::TempFolder;

namespace {

// Asks the library itself whether it still knows the handle, apart from what the wrapper says
// about its state. The name is fetched only for the return value.
bool IsRegistered(ArchiveHandle handle)
{
    char name[1024];
    return KFileGetArchiveName(handle, name, sizeof name);
}

// Localised texts for the keys of the messages under test, removed again
// at the end so that other tests see the table as it was.
class LocalizedMessages : public testing::Test {
protected:
    void SetUp() override
    {
        // Each text takes its arguments in the order of its key: for Error%dOpening%s first the
        // number, then the path.
        InstallerLocalization.Set("Error%dOpening%s", "Error %d opening \"%s\".");
        InstallerLocalization.Set("File%sAlreadyOpenedAs%s", "Cannot open \"%s\": \"%s\" is open.");
        InstallerLocalization.Set("ContactTechSupport", "Contact support.");
    }
    void TearDown() override { InstallerLocalization.RevertToPermanent(); }
};

} // namespace

TEST_F(LocalizedMessages, OpenFailuresNameThePathAndTheLibrarysError)
{
    TempFolder folder;
    const std::string missing = folder.Path("Missing.KVR");
    const std::string notAnArchive = folder.Path("Plain.KVR");
    // The file exists and can be read, so opening it can fail only because of its content.
    Tarvolin::Test::WriteFile(notAnArchive, std::string(4096, 'z'));

    struct Case {
        const char* label;
        std::string path;
        bool throughUnit;
    };
    const Case cases[] = {
        {"missing, by path", missing, false},
        {"missing, through a unit", missing, true},
        {"not an archive, through a unit", notAnArchive, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KVRArchive archive;
        // Both ways of opening sign their errors as KVRArchive::Open, so one expected text serves
        // all the cases.
        const Result result = c.throughUnit ? archive.OpenThroughIOUnit(c.path.c_str(), 0, 0)
                                            : archive.Open(c.path.c_str(), 0, 0);
        EXPECT_FALSE(archive.IsOpen());
        // Handle 0 stands for no archive; a failed open must not leave another value behind.
        EXPECT_EQ(archive.GetHandle(), 0u);
        EXPECT_EQ(result.GetSeverity(), Result::ERROR);
        // Reads the library's last error after the open. A library call placed between the two
        // could change the number and break the comparison.
        const std::string expected = "Error " + std::to_string(KFileGetLastError()) + " opening \"" +
                                     c.path + "\". Contact support. (KVRArchive::Open)";
        EXPECT_EQ(result.GetMessage(), expected);
        // Without this check, a message with "Error 0" would match an expected text that also says
        // 0.
        EXPECT_NE(KFileGetLastError(), 0u);
    }
}

TEST_F(LocalizedMessages, ASecondOpenFailsAndKeepsTheFirstArchive)
{
    TempFolder folder;
    const std::string first = folder.Path("FirstData");
    const std::string second = folder.Path("SecondData");
    // Open takes a plain folder as an archive, so empty folders are enough here and no archive
    // file has to be written.
    ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(second.c_str(), 0700), 0);

    // Declared outside the block so that the handle can still be looked up once the wrapper is
    // gone.
    ArchiveHandle handle = 0;
    {
        KVRArchive archive;
        ASSERT_EQ(archive.Open(first.c_str(), 0, 0), Result());
        handle = archive.GetHandle();
        EXPECT_TRUE(archive.IsOpen());

        const Result again = archive.Open(second.c_str(), 0, 0);
        EXPECT_EQ(again.GetSeverity(), Result::ERROR);
        // The open archive is named as the library names it (the written
        // archive's test below shows the whole path).
        char name[1024];
        ASSERT_TRUE(KFileGetArchiveName(handle, name, sizeof name));
        const std::string displayName = name;
        // The path asked for comes first, then the archive already open.
        EXPECT_EQ(again.GetMessage(), "Cannot open \"" + second + "\": \"" + displayName +
                                          "\" is open. Contact support. (KVRArchive::Open)");
        EXPECT_EQ(archive.GetHandle(), handle);
        EXPECT_TRUE(IsRegistered(handle));
        // Opening through a unit is refused in the same way and must not replace the handle
        // either.
        EXPECT_EQ(archive.OpenThroughIOUnit(second.c_str(), 0, 0).GetSeverity(), Result::ERROR);
        EXPECT_EQ(archive.GetHandle(), handle);

        EXPECT_EQ(archive.Close(), Result());
        EXPECT_FALSE(archive.IsOpen());
        // Checks the library as well as the wrapper: a Close that only reset the wrapper would
        // pass the line above and fail here.
        EXPECT_FALSE(IsRegistered(handle));
        EXPECT_EQ(archive.Close(), Result()); // closing a closed archive

        // A closed wrapper can be opened again. It is left open on purpose, so that the end of the
        // block has something to close.
        ASSERT_EQ(archive.Open(second.c_str(), 0, 0), Result());
        // The handle of the first archive has been checked already, so the variable can take the
        // new one.
        handle = archive.GetHandle();
    }
    // The destructor closed it.
    EXPECT_FALSE(IsRegistered(handle));
}

TEST(KVRFileTest, AClosedFileHoldsNothing)
{
    KVRFile file;
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.GetIOUnit(), nullptr);
    EXPECT_EQ(file.GetArchiveName(), "<unknown>");
    // Result() is the success value, so closing a file that was never opened is no error.
    EXPECT_EQ(file.Close(), Result());
}

namespace {

// A folder-backed archive over a private folder holding the given files.
class FolderArchive : public testing::Test {
protected:
    void SetUp() override
    {
        // Takes three arguments, in the order number, member, archive.
        InstallerLocalization.Set("Error%dOpening%sInArchive%s", "Error %d opening %s in %s.");
        InstallerLocalization.Set("ContactTechSupport", "Contact support.");
        ASSERT_FALSE(m_folder.Folder().empty());
        Tarvolin::Test::WriteFile(m_folder.Path("Empty.txt"), "");
        Tarvolin::Test::WriteFile(m_folder.Path("Data.bin"), m_data);
        // Comes last in SetUp, after the files are in the folder that now becomes the archive.
        ASSERT_EQ(m_archive.Open(m_folder.Folder().c_str(), 0, 0), Result());
    }
    void TearDown() override
    {
        m_archive.Close();
        InstallerLocalization.RevertToPermanent();
    }

    TempFolder m_folder;
    // Declared after m_folder and therefore destroyed before it, so the archive goes before the
    // folder it stands on.
    KVRArchive m_archive;
    // 70003 bytes in all, with "end" at offset 70000, the offset the tests read from.
    const std::string m_data = std::string(70000, 'd') + "end";
};

} // namespace

TEST_F(FolderArchive, MembersOpenReadAndLoad)
{
    KVRFile file;
    ASSERT_EQ(file.OpenFromArchive("Data.bin", m_archive.GetHandle()), Result());
    EXPECT_TRUE(file.IsOpen());
    EXPECT_NE(file.GetIOUnit(), nullptr);
    uint32_t size = 0;
    EXPECT_EQ(file.GetFileSize(&size), Result());
    EXPECT_EQ(size, m_data.size());
    std::string bytes(3, '\0');
    // Offset 70000 is just behind the run of 'd', so a wrong offset would bring back a 'd' and not
    // "end".
    EXPECT_EQ(file.Read(70000, 3, bytes.data()), Result());
    EXPECT_EQ(bytes, "end");
    EXPECT_EQ(file.GetFileName(), "Data.bin");

    // A read past the end fails, names the file and leaves the file open.
    const Result failed = file.Read(70000, 10, bytes.data());
    EXPECT_EQ(failed.GetSeverity(), Result::ERROR);
    EXPECT_NE(failed.GetMessage().find("Data.bin"), std::string::npos) << failed.GetMessage();
    EXPECT_NE(failed.GetMessage().find("(KVRFile::Read)"), std::string::npos);
    EXPECT_TRUE(file.IsOpen());

    // A second open on the same object replaces the unit (the first one is
    // released: the leak checker would see it otherwise).
    ASSERT_EQ(file.OpenFromArchive("Empty.txt", m_archive.GetHandle()), Result());
    // The size falls from 70003 to 0, which shows that the object now reads the second member.
    EXPECT_EQ(file.GetFileSize(&size), Result());
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(file.Close(), Result());
    EXPECT_FALSE(file.IsOpen());

    // One buffer serves the three loads, so its size must go from 70003 down to 0 and up again.
    // Loading replaces what was there and does not append.
    Tarvolin::ByteBuffer buffer;
    EXPECT_EQ(KVRFile::LoadFromArchive("Data.bin", m_archive.GetHandle(), &buffer), Result());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data), buffer.size), m_data);
    EXPECT_EQ(KVRFile::LoadFromArchive("Empty.txt", m_archive.GetHandle(), &buffer), Result());
    EXPECT_EQ(buffer.size, 0u);
    // archive 0 searches every open archive.
    EXPECT_EQ(KVRFile::Load("Data.bin", &buffer), Result());
    EXPECT_EQ(buffer.size, m_data.size());
}

TEST_F(FolderArchive, AMissingMemberIsAnErrorThatNamesTheArchive)
{
    // Holds five bytes that must survive the failed load, checked at the end of this part.
    Tarvolin::ByteBuffer buffer(5);
    std::memcpy(buffer.data, "keep!", 5);
    // Archive 0 means a search through the open archives, so the message has "<any>" where an
    // archive would be named.
    const Result missing = KVRFile::LoadFromArchive("Sub\\Missing.txt", 0, &buffer);
    EXPECT_EQ(missing.GetSeverity(), Result::ERROR);
    // The member appears with a slash although it was asked for with a back slash. The number is
    // read after the load, so no library call may come between them.
    EXPECT_EQ(missing.GetMessage(), "Error " + std::to_string(KFileGetLastError()) +
                                        " opening Sub/Missing.txt in <any>. Contact support. "
                                        "(KVRFile::OpenFromArchive)");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data), buffer.size), "keep!");

    KVRFile file;
    // This overload takes a digest in place of an archive handle.
    EXPECT_EQ(file.OpenFromArchive("Missing.txt", MD5Digest{}).GetSeverity(), Result::ERROR);
    EXPECT_FALSE(file.IsOpen());
    // A file found through every open archive has no archive to name.
    ASSERT_EQ(file.OpenFromArchive("Data.bin", MD5Digest{}), Result());
    // This is the same text a closed file gives, so the archive name cannot be used to tell
    // whether a file is open.
    EXPECT_EQ(file.GetArchiveName(), "<unknown>");
}

namespace {

// An archive made with the archive writer, opened through a file unit.
class WrittenArchive : public testing::Test {
protected:
    void SetUp() override
    {
        InstallerLocalization.Set("ErrorReading%s", "Cannot read %s.");
        InstallerLocalization.Set("Error%dReading%s", "Error %d reading %s.");
        InstallerLocalization.Set("File%sAlreadyOpenedAs%s", "%s: %s is open.");
        InstallerLocalization.Set("ContactTechSupport", "Contact support.");
        // The long run of one byte packs well, which the comparison of stored and full size in
        // MemberAccessorsReportTheStoredFile depends on.
        m_data = std::string(70000, 'd') + "end";
        m_path = m_folder.Path("Written.KVR");
        // Members are stored under names with back slashes, and the tests look them up and compare
        // them in that form.
        ASSERT_TRUE(XMLTest::WriteArchive(m_path,
                                          {{"Data\\Table.bin", m_data},
                                           {"Data\\Sub\\Deep.txt", "deep"},
                                           {"Empty.txt", ""},
                                           {"Top.txt", "top"}},
                                          true));
        ASSERT_EQ(m_archive.OpenThroughIOUnit(m_path.c_str(), 0, 0), Result());
    }
    void TearDown() override
    {
        m_archive.Close();
        InstallerLocalization.RevertToPermanent();
    }

    TempFolder m_folder;
    std::string m_path;
    std::string m_data;
    KVRArchive m_archive;
};

// Collects names until the walk ends with an empty name or fails, and leaves the last result in
// *result. The set drops the order and any repeated name, so callers compare contents only.
std::set<std::string> Walk(KVREnumerator& walk, Result* result)
{
    std::set<std::string> names;
    std::string name;
    // Bounds the walk: an enumerator that never reaches its end makes a test fail and does not
    // hang it.
    for (int guard = 0; guard < 100; ++guard) {
        *result = walk.Enumerate(&name);
        // An error ends the loop whatever the name holds, so no name from a failed step gets into
        // the set.
        if (!result->IsOK() || name.empty())
            break;
        names.insert(name);
    }
    // After an error this still holds the names found before it, so a caller has to look at
    // *result as well.
    return names;
}

} // namespace

TEST_F(WrittenArchive, MemberAccessorsReportTheStoredFile)
{
    KVRFile file;
    ASSERT_EQ(file.OpenFromArchive("Data\\Table.bin", m_archive.GetHandle()), Result());
    uint32_t size = 0;
    uint32_t stored = 0;
    uint64_t offset = 0;
    EXPECT_EQ(file.GetFileSize(&size), Result());
    EXPECT_EQ(size, m_data.size());
    EXPECT_EQ(file.GetCompressedFileSize(&stored), Result());
    // Set to 0 above, so a call that left it alone would fail here.
    EXPECT_GT(stored, 0u);
    EXPECT_LT(stored, size); // compressed
    EXPECT_EQ(file.GetArchiveOffset(&offset), Result());
    EXPECT_GT(offset, 0u);
    // The checksum is that of the unpacked content, started from 0, and not of the compressed
    // bytes in the archive.
    EXPECT_EQ(file.GetCRC32(),
              Tarvolin::Checksum::CRC32(reinterpret_cast<const uint8_t*>(m_data.data()),
                                        static_cast<uint32_t>(m_data.size()), 0));
    // GetFileName keeps the back slashes, unlike the error messages, which turn them into slashes.
    EXPECT_EQ(file.GetFileName(), "Data\\Table.bin");
    // The member was opened by the archive's handle, so there is an archive to name; after a
    // search there is none.
    EXPECT_EQ(file.GetArchiveName(), m_path);

    Tarvolin::ByteBuffer buffer;
    EXPECT_EQ(KVRFile::LoadFromArchive("Data\\Table.bin", m_archive.GetHandle(), &buffer), Result());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data), buffer.size), m_data);
    EXPECT_EQ(KVRFile::LoadFromArchive("Empty.txt", m_archive.GetHandle(), &buffer), Result());
    EXPECT_EQ(buffer.size, 0u);
}

TEST_F(WrittenArchive, EnumeratorsWalkTheArchive)
{
    Result result;
    {
        KVREnumerator walk;
        // The recursive flag is needed to reach Data\Sub. Folders are not asked for, because
        // Enumerate fails on a folder.
        ASSERT_EQ(walk.Open(m_archive.GetHandle(), "", KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES),
                  Result());
        std::set<std::string> names = Walk(walk, &result);
        EXPECT_EQ(result, Result());
        // Takes out entries the test did not add itself. Erasing a name that is not in the set
        // does nothing, so the comparison holds with or without them.
        names.erase("(listfile)");
        names.erase("(attributes)");
        EXPECT_EQ(names, (std::set<std::string>{"Data\\Table.bin", "Data\\Sub\\Deep.txt",
                                                "Empty.txt", "Top.txt"}));
        // After the end: empty names with SUCCESS, again and again.
        std::string name = "unchanged";
        // Set to true so that a call which cleared the flag at the end would be noticed.
        bool isFolder = true;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(walk.Enumerate(&name, &isFolder), Result());
            EXPECT_EQ(name, "");
        }
        EXPECT_TRUE(isFolder); // the end leaves the flag alone

        // An enumerator holds one walk at a time.
        const Result again = walk.Open(m_archive.GetHandle(), "", KFILE_ENUM_FILES);
        // Reaching the end does not release the walk: the enumerator still counts as open and
        // refuses a second Open.
        EXPECT_EQ(again.GetSeverity(), Result::ERROR);
        // The path appears twice because the archive asked for and the one held are the same.
        EXPECT_EQ(again.GetMessage(),
                  m_path + ": " + m_path + " is open. Contact support. (KVREnumerator::Open)");
    }
    {
        // One folder, not recursive: names relative to the prefix.
        KVREnumerator walk;
        ASSERT_EQ(walk.Open(m_archive.GetHandle(), "Data", KFILE_ENUM_FILES), Result());
        // "Data\" is cut from the name, and Data\Sub\Deep.txt is left out because it lies one
        // folder further down.
        EXPECT_EQ(Walk(walk, &result), std::set<std::string>{"Table.bin"});
        EXPECT_EQ(result, Result());
    }
    {
        // A folder answer is not one the wrapper takes.
        KVREnumerator walk;
        // Data contains the folder Sub, so this walk is bound to meet one. Open accepts the flags;
        // the error comes only from Enumerate.
        ASSERT_EQ(walk.Open(m_archive.GetHandle(), "Data", KFILE_ENUM_FILES | KFILE_ENUM_FOLDERS),
                  Result());
        // The names are not used here; the call is made for the result it leaves.
        Walk(walk, &result);
        EXPECT_EQ(result, Result(Result::ERROR, "Error 3 reading " + m_path +
                                                    ". Contact support. (KVREnumerator::Enumerate)"));
    }
    {
        // An archive the library does not know.
        KVREnumerator walk;
        // No library error number is given, so the text is that of ErrorReading%s, with
        // "<unknown>" for an archive that has no name.
        EXPECT_EQ(walk.Open(0x7FFF0001u, "", KFILE_ENUM_FILES),
                  Result(Result::ERROR, "Cannot read <unknown>. Contact support. (KVREnumerator::Open)"));
    }
}

// An archive opened by a back-slash path is named in slash notation.
TEST_F(WrittenArchive, ArchiveNamesInMessagesUseSlashes)
{
    std::string backslashed = m_path;
    // Only the last separator changes, as in a/b/Written.KVR to a/b\Written.KVR. A back slash is
    // an ordinary character in a POSIX file name, so the open can succeed only if the path is
    // converted.
    backslashed[backslashed.rfind('/')] = '\\';
    KVRArchive archive;
    ASSERT_EQ(archive.OpenThroughIOUnit(backslashed.c_str(), 0, 0), Result());
    char name[1024];
    ASSERT_TRUE(KFileGetArchiveName(archive.GetHandle(), name, sizeof name));
    EXPECT_EQ(std::string(name), backslashed); // the library keeps the caller's spelling
    // Both names are in slash form: the first was given that way, the second is converted from the
    // library's spelling checked above.
    EXPECT_EQ(archive.Open(m_path.c_str(), 0, 0),
              Result(Result::ERROR, m_path + ": " + m_path + " is open. Contact support. (KVRArchive::Open)"));
}
