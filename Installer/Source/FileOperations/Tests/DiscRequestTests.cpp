// The disc finder of this platform and the "disc" element: the mount-table
// reader (against findmnt on this machine and against fixture tables),
// the choice of a disc by title and check file, and RequestCD / CloseCD
// through the real parser and pass loop: a disc found, the tomes folder
// used in its place, the user asked, a refusal that cancels the install.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/FileOperations/RequestCD.h"
#include "Installer/Source/Engine/InstallerDiscVolumes.h"
#include "Installer/Source/FileOperations/Tests/OperationTestSupport.h"

namespace {

using namespace OperationTest;
using EngineTest::k_conflict;
using EngineTest::k_execute;
using EngineTest::k_preload;
using EngineTest::k_validate;

// One mountinfo line for a mount point (written escaped as the kernel does)
// and type, with the given number of optional fields.
std::string MountLine(int id, const std::string& mountPoint, const std::string& type,
                      int optionalFields = 1)
{
    // The fields follow the layout of mountinfo: number, parent, device, root, mount point,
    // options. The mount point is inserted as given, so a caller must escape it first; a raw blank
    // would shift the fields after it.
    std::string line = std::to_string(id) + " 1 11:0 / " + mountPoint + " ro,nosuid";
    // The number of these fields varies from line to line in a real table, so a reader has to look
    // for the single dash after them and cannot count to the file system type. With one of them, a
    // line goes on as "ro,nosuid shared:1 - udf /dev/sr0".
    for (int i = 0; i < optionalFields; ++i)
        line += " shared:" + std::to_string(i + 1);
    const bool optical = type == "iso9660" || type == "udf";
    return line + " - " + type + (optical ? " /dev/sr0" : " /dev/sda1") + " ro,uid=1000\n";
}

// The kernel's escaping of a mount point: blank, tab, line feed and back
// slash as three octal digits.
std::string Escape(const std::string& text)
{
    std::string escaped;
    // The text is walked once, so the back slash that begins an escape is not escaped again. "Game
    // Disc 1" becomes "Game\040Disc\0401".
    for (char c : text) {
        if (c == ' ')
            escaped += "\\040";
        else if (c == '\t')
            escaped += "\\011";
        else if (c == '\n')
            escaped += "\\012";
        else if (c == '\\')
            escaped += "\\134";
        else
            escaped += c;
    }
    return escaped;
}

TEST(MountTable, LinesAreSplitAndTheirEscapesDecoded)
{
    // Ten lines go in and six entries come out: the three marked as faulty and the empty one are
    // dropped without stopping the rest. Doubled blanks between fields do no harm, the last line
    // needs no line feed, and the incomplete escape \04 and the non-octal \9xf stay as they are.
    const std::string text =
        MountLine(20, "/", "ext4", 0) + MountLine(21, "/media/user/GAME\\040DISC", "iso9660", 1) +
        MountLine(22, "/mnt/tab\\011and\\012line", "udf", 3) +
        MountLine(23, "/mnt/back\\134slash", "fuse\\040x", 2) +
        "24 1 11:0 / /mnt/short ro\n" +                // too few fields
        "25 1 11:0 / /mnt/nosep ro shared:1 x y z w\n" + // no separator
        "26 1 11:0 / /mnt/end ro -\n" +                   // nothing after it
        "\n" + "27  1 11:0 / /mnt/blanks  ro - ext4 /dev/x rw\n" +
        "28 1 11:0 / /mnt/odd\\04 ro - \\9xfs /dev/x rw";
    const std::vector<MountEntry> table = ParseMountInfo(text);
    std::vector<std::pair<std::string, std::string>> got;
    for (const MountEntry& entry : table)
        got.emplace_back(entry.mountPoint, entry.fileSystemType);
    // The order is compared too, so the entries must come out in the order of the table.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"/", "ext4"},
                       {"/media/user/GAME DISC", "iso9660"},
                       {"/mnt/tab\tand\nline", "udf"},
                       {"/mnt/back\\slash", "fuse x"},
                       {"/mnt/blanks", "ext4"},
                       {"/mnt/odd\\04", "\\9xfs"},
                   }));
}

// findmnt's raw output writes unsafe bytes as "\xHH".
std::string DecodeFindmnt(const std::string& text)
{
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound i + 3 keeps both digits inside the text, so an escape cut off at the end is
        // copied as it stands. The casts are needed because isxdigit is undefined for negative
        // values, which a plain char can have.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            decoded += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            // Together with the step of the loop this passes over all four characters: "a\x20b"
            // gives "a b".
            i += 3;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

TEST(MountTable, ReadsTheSameMountsAsFindmnt)
{
    const std::string findmnt = Tarvolin::Test::FindProgram("findmnt");
    if (findmnt.empty())
        GTEST_SKIP() << "findmnt is not installed";
    InstallerSetMountTablePath("");
    const Tarvolin::Test::ProgramResult run =
        Tarvolin::Test::RunProgram({findmnt, "-rn", "-o", "TARGET,FSTYPE"});
    ASSERT_EQ(run.exitCode, 0);
    std::vector<std::pair<std::string, std::string>> theirs;
    size_t start = 0;
    while (start < run.output.size()) {
        size_t end = run.output.find('\n', start);
        // A last line without a line feed runs to the end of the output; start then lies past the
        // end and the loop stops.
        if (end == std::string::npos)
            end = run.output.size();
        const std::string line = run.output.substr(start, end - start);
        start = end + 1;
        // The type is the last column, so the last blank separates the two. Decoding has to wait
        // until after the split, because a decoded mount point may contain blanks itself.
        const size_t blank = line.rfind(' ');
        if (blank == std::string::npos)
            continue;
        theirs.emplace_back(DecodeFindmnt(line.substr(0, blank)), DecodeFindmnt(line.substr(blank + 1)));
    }
    std::vector<std::pair<std::string, std::string>> ours;
    for (const MountEntry& entry : ReadMountTable())
        ours.emplace_back(entry.mountPoint, entry.fileSystemType);
    // Without this check two empty lists would count as agreement.
    ASSERT_FALSE(ours.empty());
    // Both lists are sorted because only the set of mounts is compared, not the order in which
    // each side reports them.
    std::sort(theirs.begin(), theirs.end());
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, theirs);
}

// A table that cannot be read gives an empty list, and the search for a disc then gives an empty
// path, not an error.
TEST(MountTable, AnUnreadableTableListsNothing)
{
    InstallerSetMountTablePath("/nonexistent/mountinfo");
    EXPECT_TRUE(ReadMountTable().empty());
    EXPECT_EQ(InstallerFindCDVolume("", ""), "");
    // The table path is kept outside the test and would still name the nonexistent file in later
    // ones.
    InstallerSetMountTablePath("");
}

// The discs are plain folders and nothing is mounted: only the lines of the fixture table make a
// folder a disc. SetUp builds the folders, writes the table and installs a probe, so each test can
// tell from the notes which source path was in force when a log element ran.
class DiscRequestTest : public OperationFixture {
protected:
    void SetUp() override
    {
        OperationFixture::SetUp();
        InstallerLocalization.Set("InstallCanceled", "The install was canceled.");
        // Two discs, a hard disk with the disc's name, the tomes folder.
        m_disc = m_folder.Path("media/Game Disc 1");
        m_other = m_folder.Path("media/EXTRAS");
        m_hardDisk = m_folder.Path("hd/Game Disc 1");
        m_tomes = m_folder.Path("tomes");
        for (const std::string& folder : {m_disc + "/Data", m_other + "/Data", m_hardDisk + "/Data",
                                          m_tomes + "/Data"})
            ASSERT_TRUE(Tarvolin::File::CreateDirectory(folder.c_str(), true)) << folder;
        ASSERT_TRUE(Tarvolin::Test::WriteFile(m_disc + "/Data/disc1.dat", "1"));
        ASSERT_TRUE(Tarvolin::Test::WriteFile(m_other + "/Data/extras.dat", "x"));
        // The hard disk has the same folder name and the same check file as the first disc, so
        // only its file system type in the table tells them apart.
        ASSERT_TRUE(Tarvolin::Test::WriteFile(m_hardDisk + "/Data/disc1.dat", "1"));
        InstallerSetTomesFolder(m_tomes);
        m_table = m_folder.Path("mountinfo");
        // This uses the table's path and the disc folders, so it has to come after they are set.
        WriteTable(true);
        // The probe records the source path and then the title, check file and name of the current
        // disc. With neither set it gives " [||]", which is why the expected notes outside a disc
        // block have two blanks after the message.
        UseProbes([] {
            const DiscRecord& disc = ::InstallerState.GetDiscRecord();
            return ::InstallerState.GetString(InstallerState::k_sourcePath) + " [" + disc.title +
                   "|" + disc.checkFile + "|" + disc.name + "]";
        });
    }

    // The fixture table, with or without the discs.
    void WriteTable(bool withDiscs)
    {
        std::string text = MountLine(1, "/", "ext4") + MountLine(2, Escape(m_hardDisk), "ext4");
        // The order matters: EXTRAS stands before Game Disc 1, so it is the one found when neither
        // title nor check file is given.
        if (withDiscs)
            text += MountLine(3, Escape(m_other), "udf") + MountLine(4, Escape(m_disc), "iso9660");
        ASSERT_TRUE(Tarvolin::Test::WriteFile(m_table, text));
        InstallerSetMountTablePath(m_table);
    }

    static std::string Folder(const std::string& slashPath)
    {
        // Discs are reported with back slashes and a closing one, so "media/EXTRAS" is expected as
        // "media\EXTRAS\".
        return SlashesToBackslashes(slashPath) + "\\";
    }

    std::string m_disc, m_other, m_hardDisk, m_tomes, m_table;
};

TEST_F(DiscRequestTest, DiscsAreChosenByTitleAndCheckFile)
{
    const std::vector<MountEntry> table = ReadMountTable();
    // The root, the hard disk and the two discs. If the table were not read, the rows that expect
    // an empty result would pass for the wrong reason.
    ASSERT_EQ(table.size(), 4u);
    struct Row {
        const char* title;
        const char* checkFile;
        std::string expected;
    };
    const Row rows[] = {
        {"game disc 1", "", Folder(m_disc)},               // title without regard to case
        {"GAME DISC 1", "Data\\disc1.dat", Folder(m_disc)}, // either notation
        {"Game Disc 1", "Data/disc1.dat", Folder(m_disc)},
        {"", "Data/extras.dat", Folder(m_other)},  // any optical disc holding the file
        {"", "Data/disc1.dat", Folder(m_disc)},    // the hard disk of that name is not a disc
        {"", "", Folder(m_other)},                 // the first disc of the table
        {"Extras", "Data/disc1.dat", ""},          // the titled disc lacks the file
        {"Game Disc", "", ""},                     // the whole name, not a prefix
        {"Data", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.title) + " / " + row.checkFile);
        // The first call gets the table handed in, the second reads it from the path set by the
        // fixture; both must choose the same disc.
        EXPECT_EQ(FindCDVolumeInTable(table, row.title, row.checkFile), row.expected);
        EXPECT_EQ(InstallerFindCDVolume(row.title, row.checkFile), row.expected);
    }
    // A mount point with a back slash of its own cannot be named in the
    // installer's notation.
    ASSERT_TRUE(Tarvolin::File::CreateDirectory(m_folder.Path("media/a\\b").c_str(), true));
    EXPECT_EQ(FindCDVolumeInTable({{m_folder.Path("media/a\\b"), "iso9660", ""}}, "", ""), "");
    // The mount point that cannot be named is passed over and the search goes on to the next disc.
    EXPECT_EQ(FindCDVolumeInTable({{m_folder.Path("media/a\\b"), "iso9660", ""}, {m_disc, "udf", ""}}, "", ""),
              Folder(m_disc));
}

TEST_F(DiscRequestTest, AMountedDiscBecomesTheSourcePath)
{
    ASSERT_EQ(Load("<disc name='Disc One' with_title='game disc 1' with_file='Data/disc1.dat'>"
                   "<log message='in'/></disc><log message='after'/>"),
              Result());
    ResultList errors;
    EXPECT_TRUE(Run(k_validate, &errors));
    EXPECT_TRUE(Run(k_conflict, &errors));
    EXPECT_TRUE(Run(k_execute, &errors));
    EXPECT_TRUE(errors.empty());
    // Validation and the conflict run go through the elements inside the block but leave the
    // source path and the disc record empty. Only execution looks for the disc.
    EXPECT_EQ(NotesOf(k_validate), (std::vector<std::string>{"in  [||]", "after  [||]"}));
    EXPECT_EQ(NotesOf(k_conflict), (std::vector<std::string>{"in  [||]", "after  [||]"}));
    // Path and record hold inside the block only; the element after it sees both empty again.
    EXPECT_EQ(NotesOf(k_execute),
              (std::vector<std::string>{"in " + Folder(m_disc) + " [game disc 1|Data/disc1.dat|Disc One]",
                                        "after  [||]"}));
    // With the disc mounted the user is not disturbed: no sound is played and no request is made.
    EXPECT_TRUE(m_app.sounds.empty());
    EXPECT_TRUE(m_app.discRequests.empty());
}

TEST_F(DiscRequestTest, TheTomesFolderServesWhenItHoldsTheCheckFile)
{
    WriteTable(false);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_tomes + "/Data/disc1.dat", "1"));
    // Forward slashes in the check file are found as well.
    for (const char* checkFile : {"Data/disc1.dat", "Data\\disc1.dat"}) {
        SCOPED_TRACE(checkFile);
        ASSERT_EQ(Load(std::string("<disc name='Disc One' with_title='Game Disc 1' with_file='") +
                       checkFile + "'><log message='in'/></disc>"),
                  Result());
        EXPECT_TRUE(Run(k_execute));
        // Only the source path changes when the tomes folder is used. The disc record stays empty,
        // unlike with a disc that was found or handed in by the user.
        EXPECT_EQ(NotesOf(k_execute), std::vector<std::string>{"in " + Folder(m_tomes) + " [||]"});
    }
    EXPECT_TRUE(m_app.sounds.empty());
    EXPECT_TRUE(m_app.discRequests.empty());

    // Without a check file there is nothing to look for beside the
    // installer: the user is asked.
    ASSERT_EQ(Load("<disc name='Disc One' with_title='Game Disc 1'><log message='in'/></disc>"), Result());
    m_app.discAnswer = m_other; // slash notation, no trailing separator
    EXPECT_TRUE(Run(k_execute));
    EXPECT_EQ(m_app.sounds, std::vector<std::string>{"Audio\\DiscSwap.wav/0"});
    EXPECT_EQ(m_app.discRequests, std::vector<std::string>{"Game Disc 1||Disc One"});
    // The answer gets back slashes and a closing separator before it becomes the source path. The
    // record holds the title the script asked for, although the folder given is EXTRAS.
    EXPECT_EQ(NotesOf(k_execute),
              std::vector<std::string>{"in " + Folder(m_other) + " [Game Disc 1||Disc One]"});
    EXPECT_FALSE(::InstallerEngine.IsCanceled());
}

TEST_F(DiscRequestTest, RefusingTheDiscCancelsTheInstall)
{
    // No disc is in the table and the tomes folder does not hold disc1.dat in this test, so asking
    // the user is the only way left.
    WriteTable(false);
    ASSERT_EQ(Load("<disc name='Disc One' with_file='Data/disc1.dat'><log message='in'/></disc>"
                   "<log message='after'/>"),
              Result());
    ResultList errors;
    EXPECT_FALSE(Run(k_execute, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], Result(Result::CANCEL, "The install was canceled."));
    EXPECT_TRUE(::InstallerEngine.IsCanceled());
    EXPECT_EQ(m_app.disableStop.load(), 1);
    EXPECT_EQ(m_app.sounds.size(), 1u);
    EXPECT_EQ(m_app.discRequests, std::vector<std::string>{"|Data/disc1.dat|Disc One"});
    // Neither the element inside the block nor the one after it has run, so the cancel ends the
    // whole script and not just the block.
    EXPECT_TRUE(ProbeNotes().empty());
    EXPECT_EQ(::InstallerState.GetString(InstallerState::k_sourcePath), "");
}

TEST_F(DiscRequestTest, ThePreloadingPassReadsFromTheTomesFolder)
{
    ASSERT_EQ(Load("<disc name='Disc One' with_title='Game Disc 1'><log message='in'/></disc>"), Result());
    SetStreamingInitialized(true);
    // The matching disc is in the table all the while, but the preloading pass takes the tomes
    // folder even without a check file. The execution after it uses the disc.
    EXPECT_TRUE(Run(k_preload));
    EXPECT_TRUE(Run(k_execute));
    EXPECT_EQ(NotesOf(k_preload), std::vector<std::string>{"in " + Folder(m_tomes) + " [||]"});
    EXPECT_EQ(NotesOf(k_execute),
              std::vector<std::string>{"in " + Folder(m_disc) + " [Game Disc 1||Disc One]"});
}

TEST_F(DiscRequestTest, TheTomesFolderIsTheRecordedOneOrThePrograms)
{
    EXPECT_EQ(InstallerTomesFolder(), Folder(m_tomes));
    // The same folder in the installer's notation and with its separator must give the same
    // result, without a second separator at the end.
    InstallerSetTomesFolder(SlashesToBackslashes(m_tomes) + "\\");
    EXPECT_EQ(InstallerTomesFolder(), Folder(m_tomes));
    InstallerSetTomesFolder("");
    const std::string program = Tarvolin::Test::SelfExecutable();
    // With no folder recorded, the result is the folder of the running program, here the test
    // itself: its path up to the last slash.
    EXPECT_EQ(InstallerTomesFolder(), Folder(program.substr(0, program.rfind('/'))));
}

TEST_F(DiscRequestTest, ValidationAndNesting)
{
    struct Row {
        const char* attributes;
        const char* error; // null: SUCCESS
    };
    // A name is required, and with it a title or a check file; either of the two is enough.
    const Row rows[] = {
        {"name='D' with_title='T'", nullptr},
        {"name='D' with_file='f'", nullptr},
        {"with_title='T' with_file='f'", "CD name left unspecified. Contact support. (RequestCD::Validate)"},
        {"name='D'",
         "CD title and check file left unspecified. Contact support. (RequestCD::Validate)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.attributes);
        ASSERT_EQ(Load(std::string("<disc ") + row.attributes + "></disc>"), Result());
        ResultList errors;
        // The run must succeed exactly for the rows without an error text.
        EXPECT_EQ(Run(k_validate, &errors), row.error == nullptr);
        if (row.error != nullptr) {
            // Access through at() throws on an empty list, so a missing error shows up as a test
            // failure and not as undefined behavior.
            EXPECT_EQ(errors.at(0), Result(Result::ERROR, row.error));
        }
    }
    EXPECT_EQ(Load("<disc name='D' title='T'></disc>"),
              Result(Result::ERROR, "Unrecognized attribute \"title\". (AttributeParser::Parse)"));

    // A disc inside a source block: refused, the source path kept.
    ::Symbols.Set("Name", "Disc One");
    ::InstallerState.AssignString(InstallerState::k_installPath, "I\\");
    ASSERT_EQ(Load("<source location='user'><nonfatal><disc name='{Name}' with_title='Game Disc 1'>"
                   "<log message='in'/></disc></nonfatal></source>"),
              Result());
    // The list holds the elements in script order, so the source block is 0, the nonfatal block 1
    // and the disc 2. The name shows that the symbol was replaced.
    EXPECT_EQ(dynamic_cast<RequestCD*>(List()[2])->GetName(), "Disc One");
    ResultList errors;
    EXPECT_TRUE(Run(k_execute, &errors));
    EXPECT_TRUE(errors.empty()) << "the error became a message inside the nonfatal block";
    // The titled disc is in the table, so its folder would appear here if the nested element had
    // taken effect. The element inside the refused block still runs and sees the path of the
    // source block.
    EXPECT_EQ(NotesOf(k_execute), std::vector<std::string>{"in I\\ [||]"});
}

} // namespace
