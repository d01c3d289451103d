// InstallerFile's Finder information and resource fork in user extended
// attributes, read back with getfattr (attr) and the system calls.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Installer/Source/FileOperations/Tests/RepackTargetTestSupport.h"
#include "Installer/Source/ScriptLanguage/TypeAndCreator.h"
#include "TestSupport/TestSupport.h"

namespace {

using RepackTargetTest::GetfattrHex;
using RepackTargetTest::HexOf;
using RepackTargetTest::ReadAttribute;
using Tarvolin::Test::ReadFile;
using Tarvolin::Test::TempFolder;
using Tarvolin::Test::WriteFile;

class InstallerFileAttributeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Folder().empty());
        InstallerLocalization.Clear();
        if (!Tarvolin::Test::HaveProgram("getfattr"))
            GTEST_SKIP() << "getfattr (attr) is needed";
        // The test folder's file system must keep user attributes at all.
        const std::string probe = m_folder.Path("probe");
        ASSERT_TRUE(WriteFile(probe, ""));
        if (::setxattr(probe.c_str(), "user.probe", "x", 1, 0) != 0)
            GTEST_SKIP() << "the temporary folder keeps no user attributes";
    }
    void TearDown() override { InstallerLocalization.Clear(); }

    TempFolder m_folder{"tarvolin-attr-"};
};

TEST_F(InstallerFileAttributeTest, TypeCreatorAndFlagsTravelWithTheFile)
{
    const std::string path = m_folder.Path("typed.bin.temp");
    InstallerFile file;
    ASSERT_TRUE(file.Create(path.c_str()).IsSuccess());
    ASSERT_TRUE(file.Overwrite(0, 4, "data").IsSuccess());
    // A character above 127 lands in its byte unchanged.
    TypeAndCreator codes;
    ASSERT_TRUE(TypeAndCreator::FromText("O!kv\xE9vn!", &codes));
    EXPECT_EQ(codes.type, 0x4F216B76u);
    EXPECT_EQ(codes.creator, 0xE9766E21u);
    EXPECT_EQ(file.SetTypeAndCreator(&codes), Result());
    EXPECT_EQ(file.SetFinderFlags(0x4100), Result());
    ASSERT_TRUE(file.Close().IsSuccess());

    // The commit renames the working file into place: the attributes are
    // the file's own and go with it.
    const std::string final = m_folder.Path("typed.bin");
    ASSERT_EQ(::rename(path.c_str(), final.c_str()), 0);
    EXPECT_EQ(GetfattrHex(final, InstallerFile::k_typeAttribute), HexOf("O!kv"));
    EXPECT_EQ(GetfattrHex(final, InstallerFile::k_creatorAttribute), HexOf("\xE9vn!"));
    EXPECT_EQ(GetfattrHex(final, InstallerFile::k_finderFlagsAttribute), "4100");
    EXPECT_EQ(ReadFile(final), "data");

    // Flags 0 clear every flag; a second type replaces the first.
    ASSERT_TRUE(file.Open(final.c_str()).IsSuccess());
    EXPECT_EQ(file.SetFinderFlags(0), Result());
    const TypeAndCreator text(TypeAndCreator::PackCode("TEXT"), TypeAndCreator::PackCode("ttxt"));
    EXPECT_EQ(file.SetTypeAndCreator(&text), Result());
    EXPECT_EQ(GetfattrHex(final, InstallerFile::k_finderFlagsAttribute), "0000");
    EXPECT_EQ(ReadAttribute(final, InstallerFile::k_typeAttribute), "TEXT");
    EXPECT_EQ(ReadAttribute(final, InstallerFile::k_creatorAttribute), "ttxt");
}

TEST_F(InstallerFileAttributeTest, ResourceForkIsAnAttributeOfTheFile)
{
    const std::string path = m_folder.Path("Game");
    ASSERT_TRUE(WriteFile(path, "data fork"));
    {
        InstallerFile fork;
        ASSERT_TRUE(fork.OpenRF(path.c_str()).IsSuccess());
        uint32_t size = 1;
        ASSERT_TRUE(fork.GetFileSize(&size).IsSuccess());
        EXPECT_EQ(size, 0u);
        ASSERT_TRUE(fork.Overwrite(0, 8, "resource").IsSuccess());
        ASSERT_TRUE(fork.Overwrite(8, 6, " bytes").IsSuccess());
        // Nothing is stored before the close.
        EXPECT_EQ(ReadAttribute(path, InstallerFile::k_resourceForkAttribute), "<none>");
        EXPECT_EQ(fork.Close(), Result());
    }
    EXPECT_EQ(GetfattrHex(path, InstallerFile::k_resourceForkAttribute), HexOf("resource bytes"));
    EXPECT_EQ(ReadFile(path), "data fork"); // the data fork is untouched

    // Opened again, the fork reads back; finder calls on it reach the file.
    InstallerFile fork;
    ASSERT_TRUE(fork.OpenRF(path.c_str()).IsSuccess());
    uint32_t size = 0;
    ASSERT_TRUE(fork.GetFileSize(&size).IsSuccess());
    ASSERT_EQ(size, 14u);
    char buffer[14];
    ASSERT_TRUE(fork.Read(0, 14, buffer).IsSuccess());
    EXPECT_EQ(std::string(buffer, 14), "resource bytes");
    EXPECT_EQ(fork.Read(10, 8, buffer).GetSeverity(), Result::ERROR);
    EXPECT_EQ(fork.SetFinderFlags(0x0100), Result());
    EXPECT_EQ(GetfattrHex(path, InstallerFile::k_finderFlagsAttribute), "0100");
    // An unchanged fork is not written again; an emptied one goes.
    ASSERT_TRUE(fork.Close().IsSuccess());
    ASSERT_TRUE(fork.OpenRF(path.c_str()).IsSuccess());
    ASSERT_TRUE(fork.Resize(0).IsSuccess());
    EXPECT_EQ(fork.Close(), Result());
    EXPECT_EQ(ReadAttribute(path, InstallerFile::k_resourceForkAttribute), "<none>");
    EXPECT_EQ(ReadFile(path), "data fork");
}

TEST_F(InstallerFileAttributeTest, AForkTooLargeForTheFileSystemIsAWarning)
{
    struct Case {
        uint32_t size;
        bool alwaysRefused; // above what any Linux file system keeps
    };
    // ext4 keeps about one block of attributes, tmpfs up to 64 KiB.
    for (const Case c : {Case{8000, false}, Case{InstallerFile::k_maximumAttributeSize + 1, true},
                         Case{3u << 20, true}}) {
        SCOPED_TRACE(c.size);
        // A file of its own for each size: where the smaller fork is kept
        // (tmpfs), a later case would find it still there.
        const std::string path = m_folder.Path("Big" + std::to_string(c.size));
        ASSERT_TRUE(WriteFile(path, "data"));
        std::vector<char> payload(c.size, 'r');
        InstallerFile fork;
        ASSERT_TRUE(fork.OpenRF(path.c_str()).IsSuccess());
        ASSERT_TRUE(fork.Overwrite(0, c.size, payload.data()).IsSuccess());
        const Result closed = fork.Close();
        if (closed.IsSuccess() && !c.alwaysRefused) {
            EXPECT_EQ(ReadAttribute(path, InstallerFile::k_resourceForkAttribute).size(), c.size);
            continue;
        }
        EXPECT_EQ(closed.GetSeverity(), Result::WARNING);
        EXPECT_EQ(closed.GetMessage(), "<ResourceForkOf" + path + "NotKept> (InstallerFile::Close)");
        EXPECT_FALSE(fork.IsOpen());
        EXPECT_EQ(ReadAttribute(path, InstallerFile::k_resourceForkAttribute), "<none>");
        EXPECT_EQ(ReadFile(path), "data");
    }
}

TEST_F(InstallerFileAttributeTest, RefusedForkAndFinderCallsOnMissingFiles)
{
    InstallerFile fork;
    // A folder has no fork here.
    const Result folder = fork.OpenRF(m_folder.Folder().c_str());
    EXPECT_EQ(folder.GetMessage(),
              "<CouldntOpenFile" + m_folder.Folder() + "/..namedfork/rsrc> <ContactTechSupport> (InstallerFile::Open)");
    // The file a fork belongs to went away: the reference step fails, the
    // type as a warning and the flags as an error, naming the file.
    const std::string path = m_folder.Path("Gone");
    ASSERT_TRUE(WriteFile(path, "x"));
    ASSERT_TRUE(fork.OpenRF(path.c_str()).IsSuccess());
    ASSERT_EQ(::unlink(path.c_str()), 0);
    const TypeAndCreator codes(1, 2);
    const Result typed = fork.SetTypeAndCreator(&codes);
    EXPECT_EQ(typed.GetSeverity(), Result::WARNING);
    EXPECT_EQ(typed.GetMessage(),
              "<Error-2Reading" + path + "> <ContactTechSupport> (InstallerFile::SetTypeAndCreator/FSPathMakeRef)");
    EXPECT_EQ(fork.SetFinderFlags(1).GetSeverity(), Result::ERROR);
    // Nothing changed: nothing to store.
    EXPECT_EQ(fork.Close(), Result());
    // A changed fork of a file that is gone cannot be stored.
    ASSERT_TRUE(WriteFile(path, "x"));
    ASSERT_TRUE(fork.OpenRF(path.c_str()).IsSuccess());
    ASSERT_TRUE(fork.Overwrite(0, 1, "r").IsSuccess());
    ASSERT_EQ(::unlink(path.c_str()), 0);
    const Result closed = fork.Close();
    EXPECT_EQ(closed.GetSeverity(), Result::ERROR);
    EXPECT_EQ(closed.GetMessage(),
              "<ErrorWriting" + path + "/..namedfork/rsrc> <ContactTechSupport> (InstallerFile::Close)");
    EXPECT_FALSE(fork.IsOpen());
}

} // namespace
