// The install heading and finish, must-exist, delete, create-folder and
// shortcut operations pass by pass, through the real parser and pass loop
// and the real conflict manager: what each reads from its attributes, what
// it registers in the conflict pass and what it reports, up to the point
// where the engine would create the staged objects. The installs carried
// through to the commit are in StagedOperationTests.cpp.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/FileOperations/BeginInstall.h"
#include "Installer/Source/FileOperations/CreateFolder.h"
#include "Installer/Source/FileOperations/CreateShortcut.h"
#include "Installer/Source/FileOperations/DeleteFile.h"
#include "Installer/Source/FileOperations/MustExist.h"
#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/FileOperations/Tests/StagedOperationTestSupport.h"
#include "Installer/Source/ScriptLanguage/Tests/XMLTestSupport.h"

namespace {

using namespace StagedTest;
using Manager = class ConflictManager;

// Runs small install scripts through the engine pass by pass and compares what is reported, logged
// and registered, without carrying an install through to the commit. Conflicts() loads a script
// and runs its conflict pass; State() and Object() then read back what the global conflict manager
// holds for a path in a given pass. Other tests call Load() and then Run() with single passes,
// validation first. The conflict manager, installer state, symbols, conditions and install log are
// process-wide. Tests that loop over a table therefore reset the ones they use in each round, or a
// row would see the entries of the row before it.
class StagedPassTest : public StagedFixture {
protected:
    // The results of the conflict pass of the script.
    ResultList Conflicts(const std::string& script)
    {
        ResultList errors;
        // The return value is dropped on purpose: callers judge the pass by the results it
        // reported, and a script that is meant to fail is a normal case here.
        CheckConflicts(script, &errors);
        return errors;
    }
    // The one result of the conflict pass (SUCCESS when it reported none).
    Result Conflict(const std::string& script)
    {
        const ResultList errors = Conflicts(script);
        // The count check is not fatal, so a script that reports two results fails here and still
        // returns its last one for the caller's own comparison. The trace of the running table row
        // then appears with both failures.
        EXPECT_LE(errors.size(), 1u);
        return errors.empty() ? Result() : errors.back();
    }
    // The key under which the conflict manager files a path of the install folder. An empty name
    // yields the key of the folder itself, without the trailing slash that joining would leave;
    // the row that deletes the whole install folder depends on this.
    std::string InstallKey(const std::string& relative = {}) const
    {
        return relative.empty() ? Key("install") : Key("install/" + relative);
    }
};

// --- install heading and finish ----------------------------------------------------------

TEST_F(StagedPassTest, HeadingNamesTheProductWithTheInstallerKindOfTheConditions)
{
    // The three placeholders take the product name with its suffix, the install path and the time,
    // in that order.
    InstallerLocalization.Set("Installing%sTo%sOn%s", "Installing %s to %s on %s");
    InstallerProductData.Set("DisplayProductName", "Saga");
    // The rows with two conditions fix the precedence: MigrationInstallDV wins over
    // 24xMigrationInstallDV, and either wins over FullInstallDV. The last row shows that condition
    // names are case-sensitive, since the lower-case name adds no suffix.
    const struct {
        std::vector<const char*> conditions;
        const char* suffix;
    } rows[] = {
        {{}, ""},
        {{"MigrationInstallDV"}, " - 2.x.x Migration Installer"},
        {{"24xMigrationInstallDV"}, " - 2.4.x Migration Installer"},
        {{"FullInstallDV"}, " - Full Installer"},
        {{"FullInstallDV", "MigrationInstallDV"}, " - 2.x.x Migration Installer"},
        {{"FullInstallDV", "24xMigrationInstallDV"}, " - 2.4.x Migration Installer"},
        {{"24xMigrationInstallDV", "MigrationInstallDV"}, " - 2.x.x Migration Installer"},
        {{"fullinstalldv"}, ""},
    };
    // ctime's form: "Wed Jun 30 21:49:08 1993".
    const std::regex time("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}");
    for (const auto& row : rows) {
        std::string conditions;
        // The conditions are set before the script is loaded and cleared at the end of the round,
        // so that they do not add up from row to row. The joined names serve only as the trace
        // text.
        for (const char* condition : row.conditions) {
            ::Conditions.SetTemporary(condition, true);
            conditions += std::string(condition) + " ";
        }
        SCOPED_TRACE(conditions);
        ::InstallLog.Clear();
        // The script is as small as it can be, so after the log was cleared the heading is the one
        // text that the passes up to preflight leave in it.
        ASSERT_EQ(Load("<multipass_install><pass/></multipass_install>"), Result());
        ASSERT_TRUE(Run(k_validate));
        ASSERT_TRUE(Run(k_preflight));
        const std::string head = "Installing Saga" + std::string(row.suffix) + " to " + Disk("install") + "/ on ";
        const std::string body = ::InstallLog.GetBody();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. For the FullInstallDV row the prefix is "Installing Saga - Full Installer to ",
        // then the install path with its slash, then " on ".
        ASSERT_EQ(body.rfind(head, 0), 0u) << body;
        // Guards the two substr calls below: with less than the head and the two characters of the
        // line end, the unsigned subtractions would wrap around.
        ASSERT_GE(body.size(), head.size() + 2);
        EXPECT_EQ(body.substr(body.size() - 2), "\r\n");
        // What lies between the head and the closing "\r\n". The expression must match this whole
        // text, so a line feed left over from ctime would fail here.
        const std::string stamp = body.substr(head.size(), body.size() - head.size() - 2);
        EXPECT_TRUE(std::regex_match(stamp, time)) << stamp;
        ::Conditions.ClearTemporary();
    }
}

TEST_F(StagedPassTest, HeadingTimeIsCtimeWithoutItsLineEnd)
{
    // ctime ends its text with a line feed, which would break the heading line in the log if it
    // were kept.
    const std::string text = BeginInstall::GetTimeText();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The same clock as date's form of ctime, at most a few seconds apart.
    const Tarvolin::Test::ProgramResult date =
        Tarvolin::Test::RunProgram({"env", "LC_ALL=C", "date", "+%a %b %e %H:%M:%S %Y"});
    ASSERT_EQ(date.exitCode, 0);
    // Only the weekday, month and day are compared, ten characters such as "Wed Jun 30", and below
    // that the year. The time of day is left out because the two clock readings may be seconds
    // apart. The C locale keeps the names English, and %e pads a one-digit day with a blank as
    // ctime does.
    EXPECT_EQ(text.substr(0, 10), date.output.substr(0, 10));
    // The output of date still ends in a line feed, so its year starts five characters from the
    // end and not four: in "Wed Jun 30 21:49:08 1993\n", 25 characters long, it is at index 20.
    EXPECT_EQ(text.substr(text.size() - 4), date.output.substr(date.output.size() - 5, 4));
}

TEST_F(StagedPassTest, HeadingAndFinishMakeNoEstimateAndTakeNoAttributes)
{
    ASSERT_EQ(Load("<multipass_install><pass><delete path='x'/></pass></multipass_install>"), Result());
    // The root element contributes two operations, the heading at index 0 and the finish at index
    // 3. The pass is at 1 and the delete at 2; the indexes below rely on this order.
    ASSERT_EQ(List().GetCount(), 4u);
    ASSERT_TRUE(Run(k_validate));
    ASSERT_TRUE(Run(k_calculate));
    // After the calculate pass m_duration is a share of the total and no longer a raw weight.
    // Heading and finish weigh nothing, so the delete gets 1024/1024 = 1.0.
    EXPECT_EQ(List()[0]->m_duration, 0.0f);
    EXPECT_EQ(List()[3]->m_duration, 0.0f);
    EXPECT_EQ(List()[2]->m_duration, 1.0f); // the delete's 1024 is the whole
    // The byte total is kept apart from the weights: the delete weighs 1024 for the progress but
    // adds no bytes.
    EXPECT_EQ(List().GetTotalBytes(), 0u);

    const Result refused = Load("<multipass_install product='x'><pass/></multipass_install>");
    EXPECT_EQ(refused, Result(Result::ERROR, "Unrecognized attribute. Contact support. (BeginInstall::Create)"));
}

TEST_F(StagedPassTest, FinishRegistersTheInstallLogForTheFirstPass)
{
    // The finish takes the name of the log from the product data and adds ".html". The test after
    // this one leaves the name unset and gets no entry.
    InstallerProductData.Set("LogFileName", "Saga Log");
    const std::string log = InstallKey("Saga Log.html");
    // The log belongs to pass 1 whatever the script holds: one pass, two passes or no pass element
    // at all. The states differ only by what is already on disk at its path.
    const struct {
        const char* name;
        std::string script;
        const char* onDisk; // "file", "folder" or nothing
        int state;          // of the log's entry for pass 1
    } rows[] = {
        {"new log", "<multipass_install><pass/></multipass_install>", nullptr, Manager::fileWillBeCreated},
        {"no pass element", "<multipass_install></multipass_install>", nullptr, Manager::fileWillBeCreated},
        {"the old log is replaced without a word", "<multipass_install><pass/><pass/></multipass_install>",
         "file", Manager::fileWillBeReplacedByFile},
        // Refused (a folder is in the way), but optional: not even a warning.
        {"a folder in the way", "<multipass_install><pass/></multipass_install>", "folder", Manager::folderIsHere},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ::ConflictManager.Reset();
        // Clears what the previous row left, since the file of the third row would otherwise be in
        // the way of the folder of the fourth.
        Tarvolin::Test::RemoveTree(Disk("install/Saga Log.html"));
        if (row.onDisk != nullptr && std::string(row.onDisk) == "file")
            MakeFile("install/Saga Log.html", "<html>old</html>");
        else if (row.onDisk != nullptr)
            MakeFolder("install/Saga Log.html");
        ResultList errors;
        EXPECT_TRUE(CheckConflicts(row.script, &errors));
        // The message is streamed only when the expectation fails, that is when the list is not
        // empty, so front() has an element to return.
        EXPECT_TRUE(errors.empty()) << errors.front().GetMessage();
        EXPECT_EQ(State(log, 1), row.state);
        const Manager::ConflictObject* object = Object(log);
        ASSERT_NE(object, nullptr);
        // The refused log still has an entry, because the conflict manager noted the folder it
        // found there, but it carries no registration to check. For the others the uninstall info
        // is compared by address: the entry must point to the shared Normal() object and not to an
        // equal copy.
        if (row.state != Manager::folderIsHere) {
            EXPECT_EQ(object->pass[1].uninstallInfo, &UninstallInfo::Normal());
            EXPECT_TRUE(object->optional);
        }
    }
}

TEST_F(StagedPassTest, FinishRegistersNothingWithoutALogNameAndReportsSuccessAtPostflight)
{
    // No log name is set here, and an empty pass registers nothing of its own, so the conflict
    // manager must end up without a single entry.
    ASSERT_TRUE(CheckConflicts("<multipass_install><pass/></multipass_install>", nullptr));
    EXPECT_TRUE(::ConflictManager.GetObjects().empty());

    ::InstallLog.Clear();
    InstallerLocalization.Set("InstallSuccessful", "Saga is installed.");
    ResultList errors;
    // The finish writes its success text to the install log in postflight. As the log was cleared
    // just before, the body must be exactly that text and its line end.
    EXPECT_TRUE(Run(k_postflight, &errors));
    EXPECT_TRUE(errors.empty()); // a MESSAGE is no warning
    EXPECT_EQ(::InstallLog.GetBody(), "Saga is installed.\r\n");
}

TEST_F(StagedPassTest, FinishLeavesALogPathThatALaterPassAlreadyHolds)
{
    // The script makes a shortcut named like the log in its second pass:
    // the first pass can no longer take the path, and the script keeps it.
    InstallerProductData.Set("LogFileName", "Saga Log");
    // The source of the shortcut has to exist, or the shortcut would be refused and would not hold
    // the path when the finish comes to register the log.
    MakeFile("install/readme.txt");
    ResultList errors;
    EXPECT_TRUE(CheckConflicts("<multipass_install><pass/>" +
                                   InPass("<create_shortcut origin='user' path='readme.txt' "
                                          "shortcut_name='Saga Log.html'/>") +
                                   "</multipass_install>",
                               &errors));
    EXPECT_TRUE(errors.empty());
    // The finish comes last in the operation list, so the entry for pass 2 is already there when
    // it tries pass 1. Its attempt must leave no trace in pass 1, no result, and the claim of pass
    // 2 as it was.
    EXPECT_EQ(State(InstallKey("Saga Log.html"), 1), Manager::nothingIsHere);
    EXPECT_EQ(State(InstallKey("Saga Log.html"), 2), Manager::fileWillBeCreated);
}

// --- must-exist ----------------------------------------------------------------------------

TEST_F(StagedPassTest, MustExistOnDiskReportsTheStoredResultWhenMissing)
{
    InstallerLocalization.Set("RequiredFile%sMissing", "File %s is missing.");
    InstallerLocalization.Set("RequiredFolder%sMissing", "Folder %s is missing.");
    MakeFile("install/Data/a.txt");
    MakeFolder("install/Maps");
    // An item of the wrong kind counts as missing, in both directions. The warning and error
    // attributes fill one stored result, so the later one in the element wins, and an empty
    // warning still replaces the default error. The messages show the path with forward slashes
    // although the script uses back slashes. A stored result is not reported when the item is
    // there.
    const struct {
        const char* attributes;
        Result expected;
    } rows[] = {
        {"type='file' path='Data\\a.txt'", Result()},
        {"type='folder' path='Maps'", Result()},
        {"type='file' path='Maps'", Result(Result::ERROR, "File Maps is missing.")},
        {"type='folder' path='Data\\a.txt'", Result(Result::ERROR, "Folder Data/a.txt is missing.")},
        {"type='file' path='Data\\b.txt'", Result(Result::ERROR, "File Data/b.txt is missing.")},
        {"type='file' path='Data\\b.txt' warning='Patch first.'", Result(Result::WARNING, "Patch first.")},
        {"type='file' path='Data\\b.txt' error='Install first.'", Result(Result::ERROR, "Install first.")},
        {"type='file' path='Data\\b.txt' warning='W' error='E'", Result(Result::ERROR, "E")},
        {"type='file' path='Data\\b.txt' error='E' warning='W'", Result(Result::WARNING, "W")},
        {"type='file' path='Data\\b.txt' warning=''", Result(Result::WARNING, "")},
        {"type='file' path='Data\\a.txt' error='E'", Result()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.attributes);
        EXPECT_EQ(Conflict(InPass(std::string("<must_exist ") + row.attributes + "/>")), row.expected);
    }
}

TEST_F(StagedPassTest, MustExistAttributesAndValidation)
{
    // Parsing and validation are checked apart, because a parse error does not take the operation
    // off the list. The refused type "File" leaves the type unset, so validation complains as
    // well; the unknown attribute "kind" spoils nothing that validation looks at.
    const struct {
        const char* element;
        Result parsed;
        Result validated;
    } rows[] = {
        {"<must_exist type='file'/>", Result(),
         Result(Result::ERROR, "Path not specified. Contact support. (MustExist::Validate)")},
        {"<must_exist path='a'/>", Result(),
         Result(Result::ERROR, "Type not specified. Contact support. (MustExist::Validate)")},
        {"<must_exist path='a' type='File'/>",
         Result(Result::ERROR, "Unrecognized item type \"File\". Contact support. (MustExist::SetItemType)"),
         Result(Result::ERROR, "Type not specified. Contact support. (MustExist::Validate)")},
        {"<must_exist path='a' type='file' kind='x'/>",
         Result(Result::ERROR, "Unrecognized attribute \"kind\". (AttributeParser::Parse)"), Result()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.element);
        EXPECT_EQ(Load(row.element), row.parsed);
        ASSERT_EQ(List().GetCount(), 1u);
        ResultList errors;
        // The return value is ignored because the rows mix good and bad elements; the last
        // reported result tells them apart.
        Run(k_validate, &errors);
        EXPECT_EQ(errors.empty() ? Result() : errors.back(), row.validated);
    }
    // Substituted path and texts; the type is a keyword.
    ::Symbols.Set("Name", "Saga");
    ASSERT_EQ(Load("<must_exist path='{Name}.txt' type='file' warning='{Name} first'/>"), Result());
    // The list hands out base pointers, so the cast is what reaches the getters. It gives null if
    // the parser made another kind of operation, hence the assertion before they are used.
    const auto* check = dynamic_cast<const MustExist*>(List()[0]);
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->GetPath(), "Saga.txt");
    EXPECT_EQ(check->GetStoredResult(), Result(Result::WARNING, "Saga first"));
}

TEST_F(StagedPassTest, MustExistLooksOnlyInTheArchivesOfChannelZero)
{
    // A reused archive is on channel 0's search list in the conflict pass;
    // the "skin" is open in the process but on no channel.
    MakeFolder("game");
    ASSERT_TRUE(XMLTest::WriteArchive(Disk("game/Game.KVR"), {{"Data\\inside.txt", "in"}}, false));
    ASSERT_TRUE(XMLTest::WriteArchive(Disk("Skin.KVR"), {{"Skin\\button.png", "png"}}, false));
    ArchiveHandle skin = 0;
    // Opening the archive directly makes it readable in this process without adding it to the
    // search list of channel 0. A lookup that went through every open archive would wrongly find
    // button.png.
    ASSERT_TRUE(KFileOpenArchive(Disk("Skin.KVR").c_str(), 100, 0, &skin));
    MakeFile("install/Data/disk.txt");
    ::Symbols.Set("OriginalInstallPath", Disk("game").c_str());
    const std::string reuse = "<reuse_archive path='Game.KVR'/>";
    // In these rows the reused archive decides alone. The file disk.txt does exist in the install
    // folder and is still reported, and a folder check is refused as unsupported although the
    // archive has a name under "Data".
    const struct {
        const char* attributes;
        Result expected;
    } rows[] = {
        {"type='file' path='Data\\inside.txt'", Result()},
        // Never on disk while archives are on the list.
        {"type='file' path='Data\\disk.txt' warning='gone'", Result(Result::WARNING, "gone")},
        // Never in an archive the process holds for itself.
        {"type='file' path='Skin\\button.png' warning='gone'", Result(Result::WARNING, "gone")},
        {"type='folder' path='Data'",
         Result(Result::ERROR,
                "Only 'file' type is supported with an archive. Contact support. (MustExist::ConflictCheck)")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.attributes);
        ::InstallerState.Reset();
        ::InstallerState.AssignString(InstallerState::k_installPath, Folder("install"));
        // The reuse element stands before the pass, so the archive is on the list by the time
        // must_exist is checked. The state is reset in each round to drop the archive of the last
        // one, which is why exactly one is expected below. The reset also makes it necessary to
        // assign the install path again.
        EXPECT_EQ(Conflict(reuse + InPass(std::string("<must_exist ") + row.attributes + "/>")), row.expected);
        EXPECT_EQ(::InstallerState.GetReusedArchives().size(), 1u);
    }
    // Without archives the same names are looked for on disk.
    ::InstallerState.Reset();
    ::InstallerState.AssignString(InstallerState::k_installPath, Folder("install"));
    // The outcomes are now swapped: disk.txt is found and inside.txt is gone. This proves that the
    // choice between disk and archive follows the search list and not the path.
    EXPECT_EQ(Conflict(InPass("<must_exist type='file' path='Data\\disk.txt'/>")), Result());
    EXPECT_EQ(Conflict(InPass("<must_exist type='file' path='Data\\inside.txt' warning='gone'/>")),
              Result(Result::WARNING, "gone"));
    EXPECT_TRUE(KFileCloseArchive(skin));
}

// --- delete ----------------------------------------------------------------------------------

TEST_F(StagedPassTest, DeleteAttributesAndValidation)
{
    // A path is required only for a plain file, the default type; for both folder types an empty
    // path means the target folder itself. The refused type "Folder" leaves that default in place,
    // so with a path given the element still passes validation, unlike must_exist, which has no
    // default type.
    const struct {
        const char* element;
        Result parsed;
        Result validated;
    } rows[] = {
        {"<delete/>", Result(), Result(Result::ERROR, "Path not specified. Contact support. (DeleteFile::Validate)")},
        {"<delete type='folder'/>", Result(), Result()},
        {"<delete type='recursive_folder'/>", Result(), Result()},
        {"<delete type='Folder' path='a'/>",
         Result(Result::ERROR, "Unrecognized delete type \"Folder\". (DeleteFile::SetType)"), Result()},
        {"<delete path='a' recursive='1'/>",
         Result(Result::ERROR, "Unrecognized attribute \"recursive\". (AttributeParser::Parse)"), Result()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.element);
        EXPECT_EQ(Load(row.element), row.parsed);
        ASSERT_EQ(List().GetCount(), 1u);
        ResultList errors;
        Run(k_validate, &errors);
        EXPECT_EQ(errors.empty() ? Result() : errors.back(), row.validated);
    }
    ::Symbols.Set("One", "1");
    // Symbols are replaced before a flag is read: optional becomes " 1x" and still counts as true,
    // so a leading blank and trailing text do not matter.
    ASSERT_EQ(Load("<delete type='folder' path='{One}' optional=' {One}x' __use_source_path__='{One}' "
                   "warning='w{One}'/>"),
              Result());
    const auto* deletion = dynamic_cast<const DeleteFile*>(List()[0]);
    ASSERT_NE(deletion, nullptr);
    EXPECT_EQ(deletion->GetType(), DeleteFile::k_folder);
    EXPECT_EQ(deletion->GetPath(), "1");
    EXPECT_TRUE(deletion->IsOptional());
    EXPECT_TRUE(deletion->UsesSourcePath());
    EXPECT_EQ(deletion->GetWarning(), Result(Result::WARNING, "w1"));
}

TEST_F(StagedPassTest, DeleteRegistersTheRemovalForItsPass)
{
    // Only this text is defined. The other expected messages show how an undefined one comes out:
    // its key in angle brackets with the argument in place of %s, so "RequiredFile%sMissing" gives
    // "<RequiredFile.../none.txtMissing>".
    InstallerLocalization.Set("ErrorDeletingFolder%s", "Cannot delete %s.");
    const std::string install = Disk("install");
    struct Row {
        const char* name;
        const char* element;
        Result expected;
        const char* path; // relative to the install folder; null: nothing checked
        int state;        // of that path's entry for pass 1
    };
    // The state matters as much as the result. A refused folder delete must leave its file as
    // fileIsHere, and an optional delete that cannot be done is silent and changes nothing. When
    // the pass first deletes Full/b.txt, Full counts as empty though the file is still on disk,
    // because the check goes by the registrations of the pass.
    const Row rows[] = {
        {"a file", "<delete path='a.txt'/>", Result(), "a.txt", Manager::fileWillBeRemoved},
        {"a missing file", "<delete path='none.txt'/>",
         Result(Result::WARNING, "<RequiredFile" + install + "/none.txtMissing> (ConflictManager::DeleteFile/missing)"),
         "none.txt", Manager::nothingIsHere},
        {"an optional missing file", "<delete path='none.txt' optional='1'/>", Result(), "none.txt",
         Manager::nothingIsHere},
        {"an optional file where a folder is", "<delete path='Empty' optional='1'/>", Result(), "Empty",
         Manager::folderIsHere},
        {"a file where a folder is", "<delete path='Empty'/>",
         Result(Result::ERROR, "<RequiredFile" + install + "/EmptyMissing> (ConflictManager::DeleteFile/folder)"),
         "Empty", Manager::folderIsHere},
        {"a file with a warning", "<delete path='a.txt' warning='Old data goes.'/>",
         Result(Result::WARNING, "Old data goes."), "a.txt", Manager::fileWillBeRemoved},
        {"an empty folder", "<delete type='folder' path='Empty'/>", Result(), "Empty", Manager::folderWillBeRemoved},
        {"a folder that holds files", "<delete type='folder' path='Full'/>",
         Result(Result::ERROR,
                "Cannot delete " + install + "/Full. Contact support. (DeleteFile::ConflictCheck/not empty)"),
         "Full/b.txt", Manager::fileIsHere},
        {"an optional folder that holds files", "<delete type='folder' path='Full' optional='1'/>", Result(), "Full",
         Manager::folderIsHere},
        {"a folder whose files the pass removes", "<delete path='Full\\b.txt'/><delete type='folder' path='Full'/>",
         Result(), "Full", Manager::folderWillBeRemoved},
        {"a tree", "<delete type='recursive_folder' path='Full'/>", Result(), "Full/b.txt",
         Manager::fileWillBeRemoved},
        {"an optional missing tree", "<delete type='recursive_folder' path='None' optional='1'/>", Result(), "None",
         Manager::nothingIsHere},
        {"a missing tree", "<delete type='recursive_folder' path='None'/>",
         Result(Result::WARNING,
                "<RequiredFolder" + install + "/NoneMissing> Contact support. (ConflictManager::DeleteFolder/missing)"),
         "None", Manager::nothingIsHere},
        {"the install folder itself", "<delete type='recursive_folder'/>", Result(), "", Manager::folderWillBeRemoved},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ::ConflictManager.Reset();
        // Each row starts from the same tree: a.txt, Full with one file, and an empty folder
        // Empty.
        Tarvolin::Test::RemoveTree(Disk("install"));
        MakeFile("install/a.txt");
        MakeFile("install/Full/b.txt");
        MakeFolder("install/Empty");
        EXPECT_EQ(Conflict(InPass(row.element)), row.expected);
        if (row.path != nullptr) {
            EXPECT_EQ(State(InstallKey(row.path), 1), row.state);
        }
    }
}

TEST_F(StagedPassTest, DeleteOutsideAnyPassAndFromTheSourcePath)
{
    MakeFile("install/a.txt");
    // The target element alone opens no pass, so the delete has no pass to register for and is
    // refused. The optional delete of a missing tree below stays silent even here.
    EXPECT_EQ(Conflict("<target location='user'><delete path='a.txt'/></target>"),
              Result(Result::ERROR,
                     "File operations must be wrapped inside a <pass> block. (ConflictManager::DeleteFile)"));
    EXPECT_EQ(Conflict("<target location='user'><delete type='recursive_folder' path='Gone' optional='1'/></target>"),
              Result());
    // Refused before the path was even looked at.
    EXPECT_EQ(State(InstallKey("a.txt"), 0), -1);

    // The deprecated "move" deletes from the source path.
    ::ConflictManager.Reset();
    // The file lies in the uninstall tree, which the source element makes the source path. The
    // entry must appear under that key and not under the install folder, the target of an ordinary
    // delete.
    MakeFile("uninstall/old.txt");
    const ResultList moved = Conflicts(
        "<pass><source location='uninstall'><delete path='old.txt' __use_source_path__='1'/></source></pass>");
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(State(Key("uninstall/old.txt"), 1), Manager::fileWillBeRemoved);
}

TEST_F(StagedPassTest, DeleteWeighsTheSameWhateverItsType)
{
    MakeFile("install/readme.txt");
    ASSERT_EQ(Load(InPass("<delete path='a'/><delete type='recursive_folder' path='b'/>"
                          "<create_shortcut origin='user' path='readme.txt' shortcut_name='R'/>")),
              Result());
    ASSERT_TRUE(Run(k_validate));
    ASSERT_TRUE(Run(k_calculate));
    // The total is 34816, so each delete gets 1024/34816, about 0.029, and the shortcut
    // 32768/34816, about 0.941.
    const float total = 1024.0f + 1024.0f + 32768.0f;
    EXPECT_FLOAT_EQ(List()[2]->m_duration, 1024.0f / total);
    EXPECT_FLOAT_EQ(List()[3]->m_duration, 1024.0f / total);
    EXPECT_FLOAT_EQ(List()[4]->m_duration, 32768.0f / total);
    // These bytes are the shortcut's alone and not two times 1024 for the deletes: a script with
    // just a delete totals 0 bytes, as the heading test shows.
    EXPECT_EQ(List().GetTotalBytes(), 2048u);
}

// --- create folder ---------------------------------------------------------------------------

TEST_F(StagedPassTest, CreateFolderRegistersWithItsRuleAndUninstallType)
{
    InstallerLocalization.Set("Folder%sAlreadyExists", "%s exists.");
    InstallerLocalization.Set("FolderContentsWillBeErased", "Its contents go.");
    const std::string cache = Disk("install/Cache");
    // Without a conflict attribute an existing folder gives a warning, and text after the slash of
    // a rule replaces the standard message. The replace rule joins both texts set above and
    // registers the file inside for removal. A file state of -1 means that the conflict manager
    // has no entry for old.bin. In each row with an existing folder the folder itself stays
    // folderIsHere, even when the result is an error.
    const struct {
        const char* name;
        const char* element;
        bool existing; // Cache exists with a file inside
        Result expected;
        int cacheState;
        int fileState;
    } rows[] = {
        {"new, recursive", "<create_folder path='Cache' conflict='overlay_folders' uninstall='recursive'/>", false,
         Result(), Manager::folderWillBeCreated, -1},
        // Only "replace" looks inside the existing folder.
        {"existing, overlaid", "<create_folder path='Cache' conflict='overlay_folders'/>", true, Result(),
         Manager::folderIsHere, -1},
        {"existing, warned", "<create_folder path='Cache'/>", true, Result(Result::WARNING, cache + " exists."),
         Manager::folderIsHere, -1},
        {"existing, replaced", "<create_folder path='Cache' conflict='replace'/>", true,
         Result(Result::WARNING, cache + " exists. Its contents go."), Manager::folderIsHere,
         Manager::fileWillBeRemoved},
        {"existing, own message", "<create_folder path='Cache' conflict='warn/Cache is kept.'/>", true,
         Result(Result::WARNING, "Cache is kept."), Manager::folderIsHere, -1},
        {"existing, already installed", "<create_folder path='Cache' conflict='already_installed/Installed.'/>",
         true, Result(Result::ERROR, "Installed."), Manager::folderIsHere, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ::ConflictManager.Reset();
        Tarvolin::Test::RemoveTree(Disk("install/Cache"));
        if (row.existing)
            MakeFile("install/Cache/old.bin");
        EXPECT_EQ(Conflict(InPass(row.element)), row.expected);
        EXPECT_EQ(State(InstallKey("Cache"), 1), row.cacheState);
        EXPECT_EQ(State(InstallKey("Cache/old.bin"), 1), row.fileState);
    }
    ::ConflictManager.Reset();
    Tarvolin::Test::RemoveTree(Disk("install/Cache"));
    // The uninstall type and the option message must reach the entry of the pass, not just the
    // operation.
    ASSERT_EQ(Conflict(InPass("<create_folder path='Cache' conflict='overlay_folders' uninstall='recursive' "
                              "option_message='Keep your saves?'/>")),
              Result());
    const Manager::ConflictObject* folder = Object(InstallKey("Cache"));
    ASSERT_NE(folder, nullptr);
    ASSERT_NE(folder->pass[1].uninstallInfo, nullptr);
    EXPECT_EQ(folder->pass[1].uninstallInfo->m_type, UninstallInfo::k_recursive);
    EXPECT_EQ(folder->pass[1].uninstallInfo->m_message, "Keep your saves?");
}

TEST_F(StagedPassTest, CreateFolderAttributesAndValidation)
{
    // An empty or missing path is the target folder itself.
    Tarvolin::Test::RemoveTree(Disk("install"));
    // With the install folder removed from disk, an element without a path has something to
    // create, which shows in the state of the folder's own key.
    EXPECT_EQ(Conflict(InPass("<create_folder/>")), Result());
    EXPECT_EQ(State(InstallKey(), 1), Manager::folderWillBeCreated);

    ::Symbols.Set("Where", "Saves");
    // The conflict attribute is a rule name, a slash and a message. The symbol in the message part
    // is replaced too, which gives "Saves go.".
    ASSERT_EQ(Load("<create_folder path='{Where}' uninstall='defer' conflict='replace/{Where} go.'/>"), Result());
    const auto* folder = dynamic_cast<const CreateFolder*>(List()[0]);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->GetPath(), "Saves");
    EXPECT_EQ(folder->GetUninstallInfo().m_type, UninstallInfo::k_defer);
    EXPECT_EQ(folder->GetConflictResolution().m_strategy, ConflictResolution::k_replace);
    EXPECT_EQ(folder->GetConflictResolution().m_message, "Saves go.");

    EXPECT_EQ(Load("<create_folder path='A' colour='red'/>"),
              Result(Result::ERROR, "Unrecognized attribute \"colour\". (AttributeParser::Parse)"));
    // The unknown attribute is an error of the load, yet the operation stays on the list.
    EXPECT_EQ(List().GetCount(), 1u);
    EXPECT_EQ(Load("<create_folder path='A' uninstall='always'/>").GetSeverity(), Result::ERROR);
    EXPECT_EQ(Load("<create_folder path='A' conflict='merge'/>").GetSeverity(), Result::ERROR);

    ResultList errors;
    // Parsing takes an option message with any uninstall type, because the two attributes can only
    // be judged together. Validation refuses it here with the default type and accepts it with
    // "recursive" below.
    ASSERT_EQ(Load("<create_folder path='A' option_message='Keep?'/>"), Result());
    EXPECT_FALSE(Run(k_validate, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].GetSeverity(), Result::ERROR);
    EXPECT_NE(errors[0].GetMessage().find("(UninstallInfo::ValidateForFolder)"), std::string::npos);
    ASSERT_EQ(Load("<create_folder path='A' uninstall='recursive' option_message='Keep?'/>"), Result());
    EXPECT_TRUE(Run(k_validate));
}

TEST_F(StagedPassTest, CreateFolderTouchesNoFileInAnyPass)
{
    MakeFile("install/Cache/old.bin");
    const std::string before = TreeHash(Disk());
    // Two failed hashes would both be empty and compare equal, so an empty one must stop the test
    // here.
    ASSERT_FALSE(before.empty());
    // The replace rule registers old.bin for removal and the second element registers a new
    // folder, so the later passes have real registrations that they could wrongly act on.
    ASSERT_TRUE(CheckConflicts(InPass("<create_folder path='Cache' conflict='replace'/><create_folder path='New'/>"),
                               nullptr));
    // Without the conflict manager's creation step the other passes see
    // the registrations but change nothing.
    for (EngineTest::Pass pass : {k_preflight, k_execute, k_postflight})
        EXPECT_TRUE(Run(pass));
    EXPECT_EQ(TreeHash(Disk()), before);
}

// --- shortcut --------------------------------------------------------------------------------

TEST_F(StagedPassTest, ShortcutOriginsAndPaths)
{
    ::InstallerState.AssignString(InstallerState::k_installPath, "\\I\\");
    ::InstallerState.AssignString(InstallerState::k_uninstallPath, "\\U\\");
    const struct {
        const char* origin; // null: not given
        Result parsed;
        uint32_t value;
        const char* source;
    } rows[] = {
        {nullptr, Result(), CreateShortcut::k_originSource, "\\S\\bin\\game"},
        {"source", Result(), CreateShortcut::k_originSource, "\\S\\bin\\game"},
        {"user", Result(), CreateShortcut::k_originUser, "\\I\\bin\\game"},
        {"uninstall", Result(), CreateShortcut::k_originUninstall, "\\U\\bin\\game"},
        {"User",
         Result(Result::ERROR, "Unrecognized shortcut origin \"User\". Contact support. (CreateShortcut::SetOrigin)"),
         CreateShortcut::k_originSource, "\\S\\bin\\game"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.origin ? row.origin : "none");
        const std::string origin = row.origin ? std::string(" origin='") + row.origin + "'" : std::string();
        EXPECT_EQ(Load("<create_shortcut" + origin + " path='bin\\game' shortcut_name='Sub\\Game'/>"), row.parsed);
        const auto* shortcut = dynamic_cast<const CreateShortcut*>(List()[0]);
        ASSERT_NE(shortcut, nullptr);
        EXPECT_EQ(shortcut->GetOrigin(), row.value);
        // Source and target path are set only after the load and still show up in the joined
        // paths, so the shortcut must look them up when asked and not store them while parsing.
        ASSERT_EQ(::InstallerState.SetString(InstallerState::k_sourcePath, "\\S\\"), Result());
        ASSERT_EQ(::InstallerState.SetString(InstallerState::k_targetPath, "\\T\\"), Result());
        EXPECT_EQ(shortcut->GetSourcePath(), row.source);
        // The name is joined as it is: its back slash is a folder separator.
        EXPECT_EQ(shortcut->GetShortcutPath(), "\\T\\Sub\\Game");
        ::InstallerState.EndPass();
    }
    ::Symbols.Set("Name", "Saga");
    // Flags are numbers, not just 0 and 1: the 2 makes it a desktop shortcut, and optional='0' is
    // the same as not optional.
    ASSERT_EQ(Load("<create_shortcut path='{Name}.bin' shortcut_name='{Name}' tooltip='Play {Name}' "
                   "is_desktop_shortcut='2' optional='0' conflict='replace' uninstall='defer'/>"),
              Result());
    const auto* shortcut = dynamic_cast<const CreateShortcut*>(List()[0]);
    ASSERT_NE(shortcut, nullptr);
    EXPECT_EQ(shortcut->GetPath(), "Saga.bin");
    EXPECT_EQ(shortcut->GetShortcutName(), "Saga");
    EXPECT_EQ(shortcut->GetTooltip(), "Play Saga");
    EXPECT_TRUE(shortcut->IsDesktopShortcut());
    EXPECT_FALSE(shortcut->IsOptional());
    EXPECT_EQ(shortcut->GetConflictResolution().m_strategy, ConflictResolution::k_replace);
    EXPECT_EQ(shortcut->GetUninstallInfo().m_type, UninstallInfo::k_defer);
}

TEST_F(StagedPassTest, ShortcutValidation)
{
    // With neither attribute given only the missing source path is reported, since the test
    // expects exactly one error. Names are quoted with forward slashes. A shortcut follows the
    // uninstall rules for files, so "recursive" is refused and "skip" is accepted.
    const struct {
        const char* element;
        const char* error; // null: SUCCESS
    } rows[] = {
        {"<create_shortcut/>",
         "Shortcut source path for \"\" not specified. Contact support. (CreateShortcut::Validate)"},
        {"<create_shortcut shortcut_name='Sub\\Game'/>",
         "Shortcut source path for \"Sub/Game\" not specified. Contact support. (CreateShortcut::Validate)"},
        {"<create_shortcut path='bin\\game'/>",
         "Shortcut path for \"bin/game\" not specified. Contact support. (CreateShortcut::Validate)"},
        {"<create_shortcut path='a' shortcut_name='b' uninstall='recursive'/>", "(UninstallInfo::ValidateForFile)"},
        {"<create_shortcut path='a' shortcut_name='b' uninstall='skip'/>", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.element);
        ASSERT_EQ(Load(row.element), Result());
        ResultList errors;
        Run(k_validate, &errors);
        if (row.error == nullptr) {
            EXPECT_TRUE(errors.empty());
            continue;
        }
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].GetSeverity(), Result::ERROR);
        // The expected text is searched for inside the message, so a row may give just the part
        // that names the check.
        EXPECT_NE(errors[0].GetMessage().find(row.error), std::string::npos) << errors[0].GetMessage();
    }
}

TEST_F(StagedPassTest, ShortcutNeedsItsSourceOnceThePassIsApplied)
{
    InstallerLocalization.Set("CouldntCreateShortcut%s", "No shortcut %s.");
    InstallerLocalization.Set("File%sNotFound", "%s is missing.");
    // The message names only the last part of the source path. The first row ends its path with a
    // back slash and must still give "game" and not an empty name.
    const std::string missing = "No shortcut " + Disk("install") + "/Play. game is missing.";
    // No row makes bin/game on disk, so a source can come only from the registrations of the pass.
    // Script order therefore decides: a create_folder before the shortcut satisfies it, one after
    // it comes too late. A source path with ".." is refused even though it leads back to the
    // registered folder. The unwanted desktop shortcut is skipped before its missing source can be
    // reported.
    const struct {
        const char* name;
        std::string script;
        Result expected;
        int state; // of the shortcut's entry for pass 1
    } rows[] = {
        {"missing", InPass("<create_shortcut origin='user' path='bin\\game\\' shortcut_name='Play'/>"),
         Result(Result::ERROR, missing), -1},
        {"missing, optional", InPass("<create_shortcut origin='user' path='bin\\game' shortcut_name='Play' optional='1'/>"),
         Result(Result::WARNING, missing), -1},
        {"made earlier in the pass",
         InPass("<create_folder path='bin\\game'/><create_shortcut origin='user' path='bin\\game' shortcut_name='Play'/>"),
         Result(), Manager::fileWillBeCreated},
        {"made later in the script",
         InPass("<create_shortcut origin='user' path='bin\\game' shortcut_name='Play'/><create_folder path='bin\\game'/>"),
         Result(Result::ERROR, missing), -1},
        {"a source that leaves its folder",
         InPass("<create_folder path='bin\\game'/><create_shortcut origin='user' path='bin\\..\\bin\\game' "
                "shortcut_name='Play'/>"),
         Result(Result::ERROR, missing), -1},
        {"a desktop shortcut that is not wanted", InPass("<create_shortcut origin='user' path='bin\\game' shortcut_name='Play' is_desktop_shortcut='1'/>"),
         Result(), -1},
    };
    for (const auto& row : rows) {
        // The row name is more than a label here: desktop shortcuts are switched off for the row
        // whose name contains "desktop" and are on for the others. Renaming a row can therefore
        // change what it tests.
        SCOPED_TRACE(row.name);
        ::ConflictManager.Reset();
        ::InstallerState.m_desktopShortcutAllowed = std::string(row.name).find("desktop") == std::string::npos;
        EXPECT_EQ(Conflict(row.script), row.expected);
        EXPECT_EQ(State(InstallKey("Play"), 1), row.state);
        ::InstallerState.m_desktopShortcutAllowed = 1;
    }
}

TEST_F(StagedPassTest, ShortcutRegistrationFollowsItsConflictRule)
{
    InstallerLocalization.Set("File%sWillBeOverwritten", "%s will be overwritten.");
    // The source exists in each row, so the results come only from what is at the path of the
    // shortcut.
    MakeFile("install/readme.txt");
    MakeFile("install/Play", "old shortcut");
    MakeFolder("install/Folder");
    const std::string play = Disk("install/Play");
    // Without a rule, overwriting a file gives a warning; replace is silent here, unlike replace
    // for a folder with contents. The already_installed rule reports its message, yet the
    // replacement is still registered. The optional flag turns errors into warnings. A folder in
    // the way is not replaced, and a name with ".." is refused before an entry is made.
    const struct {
        const char* attributes;
        Result expected;
        const char* name;
        int state;
    } rows[] = {
        {"shortcut_name='Play'", Result(Result::WARNING, play + " will be overwritten."), "Play",
         Manager::fileWillBeReplacedByFile},
        {"shortcut_name='Play' conflict='replace'", Result(), "Play", Manager::fileWillBeReplacedByFile},
        {"shortcut_name='Play' conflict='already_installed/Installed.'", Result(Result::ERROR, "Installed."), "Play",
         Manager::fileWillBeReplacedByFile},
        {"shortcut_name='Play' conflict='already_installed/Installed.' optional='1'",
         Result(Result::WARNING, "Installed."), "Play", Manager::fileWillBeReplacedByFile},
        {"shortcut_name='Folder' optional='1'", Result(Result::WARNING, "<CouldntCreateFile" + Disk("install/Folder") +
                                                                            "> <FolderFolderAlreadyExists> (ConflictManager::AddFile)"),
         "Folder", Manager::folderIsHere},
        {"shortcut_name='..\\Play'",
         Result(Result::ERROR, "Path \"" + Disk("install") + "/../Play\" has a \".\" or \"..\" component. Contact "
                               "support. (ConflictManager::AddFile)"),
         "Play", -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.attributes);
        ::ConflictManager.Reset();
        EXPECT_EQ(Conflict(InPass(std::string("<create_shortcut origin='user' path='readme.txt' ") + row.attributes +
                                  "/>")),
                  row.expected);
        EXPECT_EQ(State(InstallKey(row.name), 1), row.state);
    }
}

} // namespace
