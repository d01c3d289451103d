// The "repack_into" element: OpenRepackTarget and CloseRepackTarget read by
// the real parser and run through the real passes, with a stand-in of the
// repack (bound to the "log" element) that drives the current target the
// way the repack operation does, and the conflict manager staging and
// committing what it writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/FileOperations/OpenRepackTarget.h"
#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/Repack/RepackTargets/FileTarget.h"
#include "Installer/Source/Repack/RepackTargets/ForkTarget.h"
#include "Installer/Source/Repack/RepackTargets/KVRTarget.h"
#include "Installer/Source/FileOperations/Tests/RepackTargetTestSupport.h"

namespace {

using EngineTest::Pass;
using RepackTargetTest::GetfattrHex;
using RepackTargetTest::HexOf;
using RepackTargetTest::Seen;
using RepackTargetOperationTest = RepackTargetTest::ScriptFixture;

// The symbol is used in both the container and the conflict text, to show that each is
// substituted. In conflict='replace/{Pack}' the part before the slash picks the strategy and the
// rest becomes the message.
TEST_F(RepackTargetOperationTest, AttributesAreBoundAndChecked)
{
    ::Symbols.Set("Pack", "Data\\pack.KVR");
    ASSERT_EQ(Load("<repack_into type='kvr' container='{Pack}' conflict='replace/{Pack}' uninstall='skip' "
                   "options='compression_ratio/0.75'></repack_into>"),
              Result());
    // One element makes two operations: the opening one at index 0 and the closing one at index 1,
    // with any contents between them. The element is empty here, hence exactly two.
    ASSERT_EQ(List().GetCount(), 2u);
    auto* open = dynamic_cast<OpenRepackTarget*>(List()[0]);
    ASSERT_NE(open, nullptr);
    EXPECT_NE(dynamic_cast<CloseRepackTarget*>(List()[1]), nullptr);
    EXPECT_EQ(open->GetType(), OpenRepackTarget::k_typeKVR);
    EXPECT_EQ(open->GetContainer(), "Data\\pack.KVR");
    EXPECT_EQ(open->GetOptions(), "compression_ratio/0.75");
    EXPECT_EQ(open->GetConflictResolution().m_strategy, ConflictResolution::k_replace);
    EXPECT_EQ(open->GetConflictResolution().m_message, "Data\\pack.KVR");
    EXPECT_EQ(open->GetUninstallInfo().m_type, UninstallInfo::k_skip);

    // Defaults: strategy warn, uninstall normal.
    ASSERT_EQ(Load("<repack_into type='file'></repack_into>"), Result());
    open = dynamic_cast<OpenRepackTarget*>(List()[0]);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->GetType(), OpenRepackTarget::k_typeFile);
    EXPECT_EQ(open->GetConflictResolution().m_strategy, ConflictResolution::k_warn);
    EXPECT_EQ(open->GetUninstallInfo().m_type, UninstallInfo::k_normal);

    struct Case {
        const char* script;
        const char* message;
    };
    // Type keywords are matched exactly, so "File" fails for its capital and "{Pack}" for its
    // braces, although the symbol is set.
    const Case refused[] = {
        {"<repack_into type='File'></repack_into>",
         "Unrecognized repack type \"File\". <ContactTechSupport> (OpenRepackTarget::SetRepackType)"},
        {"<repack_into type='{Pack}'></repack_into>", // keywords are not substituted
         "Unrecognized repack type \"{Pack}\". <ContactTechSupport> (OpenRepackTarget::SetRepackType)"},
        {"<repack_into type='fork' place='x'></repack_into>", "Unrecognized attribute \"place\". (AttributeParser::Parse)"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.script);
        const Result loaded = Load(c.script);
        EXPECT_EQ(loaded.GetSeverity(), Result::ERROR);
        // Only a part of the message is compared, so the parser may put more text around the
        // reason.
        EXPECT_NE(loaded.GetMessage().find(c.message), std::string::npos) << loaded.GetMessage();
    }
}

TEST_F(RepackTargetOperationTest, ValidationRefusesAMissingTypeAndFolderUninstallTypes)
{
    // A missing type passes the load without complaint and is caught by the validating pass, so a
    // script has to be validated before its targets can be relied on.
    ASSERT_EQ(Load("<repack_into></repack_into>"), Result());
    ResultList errors;
    EXPECT_FALSE(Run(EngineTest::k_validate, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], Result(Result::ERROR, "Repack type left unspecified. <ContactTechSupport> "
                                               "(OpenRepackTarget::Validate)"));
    // Validation makes no target even when it succeeds, so none may be current after it fails.
    EXPECT_EQ(::InstallerState.GetRepackTarget(), nullptr);

    ASSERT_EQ(Load("<repack_into type='file' uninstall='recursive'></repack_into>"), Result());
    // Run adds to the list it is given; without the clear, the count of one below would include
    // the first script's error.
    errors.clear();
    EXPECT_FALSE(Run(EngineTest::k_validate, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].GetSeverity(), Result::ERROR);
}

TEST_F(RepackTargetOperationTest, EveryPassFromCalculatingOnHasAFreshTarget)
{
    // The probes record what is current at their place: one before the write, one after it, and
    // one behind the closing element. Each entry reads as pass, message, target type and state.
    ASSERT_EQ(Load("<target location='user'><pass>"
                   "<repack_into type='kvr' container='a.KVR'>"
                   "<log message='probe'/><log message='a.txt' content='A'/><log message='probe'/>"
                   "</repack_into>"
                   "<log message='probe after'/>"
                   "</pass></target>"),
              Result());
    ASSERT_TRUE(Install()) << Messages();
    // In the validating pass even the elements inside the block see "none", because targets are
    // first made in the calculating pass.
    std::vector<std::string> expected = {"Validate probe none", "Validate a.txt none", "Validate probe none",
                                         "Validate probe after none"};
    for (const char* pass : {"Calculate", "ConflictCheck", "Preflight", "Preload", "Execute", "Postflight"}) {
        const std::string p = pass;
        // Only executing really writes, so only there does the probe after a.txt find the archive
        // open. In the other passes the target stays fresh throughout, and each pass starts with a
        // new one, not with what the last pass left.
        const bool opens = p == "Execute";
        expected.push_back(p + " probe kvr fresh");
        expected.push_back(p + " a.txt kvr fresh");
        expected.push_back(p + " probe kvr " + (opens ? "open" : "fresh"));
        expected.push_back(p + " probe after none");
    }
    EXPECT_EQ(Seen(), expected);
    // The archive is read back from disk, which shows that closing the target finished it and that
    // the staged file was put in its final place.
    const RepackTargetTest::ReadBack back = RepackTargetTest::ReadArchive(Disk("a.KVR"), {"a.txt"});
    ASSERT_TRUE(back.independentOk) << back.dump.error;
    EXPECT_EQ(back.contents.at("a.txt"), std::vector<uint8_t>({'A'}));
}

TEST_F(RepackTargetOperationTest, FileForkAndArchiveTargetsInOneInstall)
{
    // An existing file gives conflict='replace' something to act on; the old text must be gone at
    // the end.
    ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk("Readme.txt"), "old"));
    ASSERT_EQ(Load("<target location='user'><pass>"
                   "<repack_into type='file' conflict='replace'>"
                   "<log message='Readme.txt' content='new readme' options='type_and_creator/TEXTttxt'/>"
                   "<log message='Game.app\\Contents\\Info.plist' content='plist'/>"
                   "</repack_into>"
                   "<repack_into type='fork'>"
                   "<log message='Tool' source='Mac\\DF.Tool' content='tool data'/>"
                   "<log message='Tool' source='Mac\\RF.Tool' content='tool resources'/>"
                   "</repack_into>"
                   "<repack_into type='kvr' container='\\Data\\pack.KVR' options='type_and_creator/O!kvOvn!'>"
                   "<log message='inside.txt' content='member text'/>"
                   "<log message='movie.bik' content='stored member'/>"
                   "</repack_into>"
                   "</pass></target>"),
              Result());
    ASSERT_TRUE(Install()) << Messages();
    // Lesser severities are let through; only an ERROR among the collected results would
    // contradict the successful install.
    for (const Result& error : m_errors)
        EXPECT_NE(error.GetSeverity(), Result::ERROR) << error.GetMessage();

    EXPECT_EQ(Tarvolin::Test::ReadFile(Disk("Readme.txt")), "new readme");
    // type_and_creator/TEXTttxt holds two codes of four characters each. The type attribute has
    // the first, "TEXT".
    EXPECT_EQ(GetfattrHex(Disk("Readme.txt"), InstallerFile::k_typeAttribute), HexOf("TEXT"));
    EXPECT_EQ(Tarvolin::Test::ReadFile(Disk("Game.app/Contents/Info.plist")), "plist");
    // Two elements write to the same output name, and the source decides the part: DF.Tool goes to
    // the file's data and RF.Tool to its resource fork attribute. The second must not replace the
    // first.
    EXPECT_EQ(Tarvolin::Test::ReadFile(Disk("Tool")), "tool data");
    EXPECT_EQ(GetfattrHex(Disk("Tool"), InstallerFile::k_resourceForkAttribute), HexOf("tool resources"));
    // The container is joined to the target path with one separator.
    const std::string container = Disk("Data/pack.KVR");
    EXPECT_EQ(GetfattrHex(container, InstallerFile::k_typeAttribute), HexOf("O!kv"));
    const RepackTargetTest::ReadBack back = RepackTargetTest::ReadArchive(container, {"inside.txt", "movie.bik"});
    ASSERT_TRUE(back.independentOk) << back.dump.error;
    EXPECT_EQ(back.contents.at("inside.txt"), std::vector<uint8_t>({'m', 'e', 'm', 'b', 'e', 'r', ' ', 't', 'e', 'x', 't'}));
    // "stored member" is 13 bytes long.
    EXPECT_EQ(back.contents.at("movie.bik").size(), 13u);
    // Both operations weigh nothing and add no bytes; the archive's
    // repacks weigh 6 and count half their bytes.
    for (FileOperation* operation : List()) {
        // Only the opening and closing operations are checked here; were they to add bytes, the
        // exact total below would be off as well.
        if (dynamic_cast<OpenRepackTarget*>(operation) || dynamic_cast<CloseRepackTarget*>(operation)) {
            EXPECT_EQ(operation->m_duration, 0.0f);
            EXPECT_EQ(operation->m_diskSpace, 0u);
        }
    }
    // The halves are rounded down for each member: 11 / 2 is 5 and 13 / 2 is 6. In all 10 + 5 + 9
    // + 14 + 5 + 6 = 49; halving the sum of 24 would give 12 instead of 11.
    EXPECT_EQ(List().GetTotalBytes(), 10u + 5u + 9u + 14u + 11u / 2 + 13u / 2);
    // Every target was released at the end of its element.
    EXPECT_EQ(::InstallerState.GetRepackTarget(), nullptr);
    // Four outputs of under 4096 bytes, and the container's growth.
    struct stat info;
    ASSERT_EQ(::stat(container.c_str(), &info), 0);
    // Each small output counts as a full 4096 bytes, and the two parts of Tool count separately,
    // so four of them make 16384. The container adds its actual size on disk.
    EXPECT_EQ(::InstallerState.m_bytesWritten, 4u * 4096u + uint64_t(info.st_size));
}

TEST_F(RepackTargetOperationTest, NestingAndAMissingTargetAreErrors)
{
    ASSERT_EQ(Load("<target location='user'><pass>"
                   "<repack_into type='file'><repack_into type='kvr' container='a.KVR'></repack_into></repack_into>"
                   "</pass></target>"),
              Result());
    ResultList errors;
    // Validation accepts the nesting, since it opens no targets and so cannot see two at once. The
    // calculating pass is the first that does.
    ASSERT_TRUE(Run(EngineTest::k_validate, &errors));
    EXPECT_FALSE(Run(EngineTest::k_calculate, &errors));
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), Result(Result::ERROR, "A repack target is already open. (InstallerState::SetRepackTarget)"));
    // The end of the pass released the outer target.
    EXPECT_EQ(::InstallerState.GetRepackTarget(), nullptr);

    // In a nonfatal block of the executing pass the failed open is a
    // message, and the outer close then finds no target.
    ASSERT_EQ(Load("<nonfatal><repack_into type='file'><repack_into type='fork'></repack_into></repack_into>"
                   "</nonfatal>"),
              Result());
    // The list still holds the nesting error from the first script, which the loop below would
    // report as a failure of this one.
    errors.clear();
    ::InstallLog.Clear();
    // The inner open fails and leaves the outer target current, so the inner close releases that
    // one. The outer close then has nothing left, which gives the message looked for below.
    EXPECT_TRUE(Run(EngineTest::k_execute, &errors));
    for (const Result& error : errors)
        ADD_FAILURE() << error.GetMessage();
    EXPECT_NE(::InstallLog.GetBody().find("No repack target is open. (InstallerState::ReleaseRepackTarget)"),
              std::string::npos)
        << ::InstallLog.GetBody();
}

// An archive target's flush failure at its release fails the pass that
// closes it.
TEST_F(RepackTargetOperationTest, AFailedReleaseFailsThePass)
{
    // The member is 6291456 bytes, 6 * 1024 * 1024, and compression is off, so the archive has to
    // handle that full amount.
    ASSERT_EQ(Load("<target location='user'><pass>"
                   "<repack_into type='kvr' container='bad.KVR' options='disable_compression/1'>"
                   "<log message='big.bik' size='6291456' corrupt='1'/>"
                   "</repack_into><log message='probe after'/></pass></target>"),
              Result());
    EXPECT_FALSE(Install());
    ASSERT_FALSE(m_errors.empty());
    // The error names the container, not the member, as it arises when the archive is released.
    EXPECT_EQ(m_errors.back(), Result(Result::ERROR, "<ErrorVerifying" + Disk("bad.KVR") + "onDisk/> <ContactTechSupport>"));
    // The pass stopped at the closing element.
    EXPECT_EQ(Seen().back(), "Execute big.bik kvr fresh");
}

} // namespace
