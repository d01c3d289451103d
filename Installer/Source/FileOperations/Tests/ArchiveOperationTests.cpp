// The "archive" element through the real parser and pass loop: attributes,
// origins, the failure texts, the pairing of every open with its close
// across channels (also after failures inside nonfatal blocks), views, the
// unit kept while streaming still downloads, and the strong signature check
// with archives signed by openssl (good, tampered, wrong key, the
// "weaksignaturecheck" option, a file replaced between passes).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Installer/Source/FileOperations/OpenArchive.h"
#include "Installer/Source/FileOperations/Tests/OperationTestSupport.h"
#include "Packages/IOUnit/IOUnit.h"
#include "System/File/Path.h"

namespace {

using namespace OperationTest;
using EngineTest::k_execute;
using EngineTest::k_preload;
using EngineTest::k_validate;

// Base of the archive tests: scripts are loaded into List(), run pass by pass, and watched through
// probes placed at the "log" elements. OpenAt's index counts all operations of the list, not only
// the openings, and it gives null when the entry there is of another type.
class ArchiveOperationTest : public OperationFixture {
protected:
    // The base fixture is set up first, then the failure texts are given fixed wordings, because
    // later tests compare the finished messages with literal strings.
    void SetUp() override
    {
        OperationFixture::SetUp();
        InstallerLocalization.Set("File%sNotFound", "File %s not found.");
        InstallerLocalization.Set("Error%dOpening%s", "Error %d opening %s.");
        InstallerLocalization.Set("File%sIsCorrupt", "File %s is corrupt.");
        InstallerLocalization.Set("TryDownloadingAgain", "Try downloading it again.");
    }

    // An archive "<label>.KVR" in the test folder holding "<label>.txt".
    std::string Archive(const std::string& label)
    {
        // The answer is the path of the file written, which a script can use directly with origin
        // "root".
        return EngineTest::WriteLabelledArchive(m_folder, label);
    }

    OpenArchive* OpenAt(size_t index) { return dynamic_cast<OpenArchive*>(List()[index]); }
};

// --- attributes and validation ---------------------------------------------------------

TEST_F(ArchiveOperationTest, AttributesAreReadAsTheScriptWritesThem)
{
    ::Symbols.Set("Game", "Saga");
    // The three siblings cover different readings: a symbol in the path, "input" and "channel" in
    // both orders, and a channel number with a blank before it and a letter after it.
    ASSERT_EQ(Load("<archive origin='target' path='{Game}\\Data.kvr' input='3' channel='5' "
                   "view='Sub/Dir' optional='2'></archive>"
                   "<archive origin='root' path='x' channel='4' input='1'></archive>"
                   "<archive origin='disc' path='y' optional='0' channel=' 7z'></archive>"),
              Result());
    // Each element yields an opening and a closing operation, so three archives give six entries:
    // openings at 0, 2 and 4, closings at 1, 3 and 5.
    ASSERT_EQ(List().GetCount(), 6u);
    OpenArchive* first = OpenAt(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetPath(), "Saga\\Data.kvr");
    EXPECT_EQ(first->GetOrigin(), OpenArchive::k_originTarget);
    EXPECT_EQ(first->GetChannel(), 5); // "input" and "channel" are one field: the later wins
    EXPECT_EQ(first->GetView(), "Sub/Dir");
    EXPECT_TRUE(first->IsOptional());
    EXPECT_FALSE(first->IsSignatureRequested());
    EXPECT_NE(dynamic_cast<CloseArchive*>(List()[1]), nullptr);
    EXPECT_EQ(OpenAt(2)->GetOrigin(), OpenArchive::k_originRoot);
    // Here "channel" 4 comes before "input" 1 and the result is 1, so the order in the script
    // decides and not which of the two names is used.
    EXPECT_EQ(OpenAt(2)->GetChannel(), 1);
    // "disc" was written in the script; it is stored as the same origin as "source".
    EXPECT_EQ(OpenAt(4)->GetOrigin(), OpenArchive::k_originSource);
    // From " 7z" the leading blank is skipped and reading stops at the letter, which leaves 7.
    EXPECT_EQ(OpenAt(4)->GetChannel(), 7);
    // The attribute is present with the value 0, so its value counts and not its mere presence.
    EXPECT_FALSE(OpenAt(4)->IsOptional());

    // The origin keyword is matched exactly and not substituted.
    ::Symbols.Set("Origin", "root");
    // The symbol holds "root", a valid keyword: were the origin substituted, this load would
    // succeed. The message shows the text as written, braces included.
    const Result unknown = Load("<archive origin='{Origin}' path='x'></archive>");
    EXPECT_EQ(unknown.GetSeverity(), Result::ERROR);
    EXPECT_EQ(unknown.GetMessage(),
              "Unrecognized origin \"{Origin}\". Contact support. (OpenArchive::SetOrigin)");
    // Differs from the valid keyword only in its capital letter.
    EXPECT_EQ(Load("<archive origin='Root' path='x'></archive>").GetSeverity(), Result::ERROR);
    EXPECT_EQ(Load("<archive path='x' size='1'></archive>").GetMessage(),
              "Unrecognized attribute \"size\". (AttributeParser::Parse)");
}

// The value has up to three fields split by slashes: two hex key parts and a free text. The
// expected parts are the stored bytes printed again as lower-case hex, so "0aFf10" comes back as
// "0aff10".
TEST_F(ArchiveOperationTest, SignatureFieldsAreDecodedOrLeftToTheBuiltInKey)
{
    struct Row {
        const char* value;
        std::string keyPart1;
        std::string keyPart2;
        const char* text;
    };
    // Two kinds of bad input differ. With an empty or absent second field the whole signature
    // stays empty, even the first part and the text, as in "0aff//text". With a bad character only
    // that field is dropped: "0aff/01z1/t" keeps "0aff" and "t".
    const Row rows[] = {
        {"0aFf10/010001/extra text", "0aff10", "010001", "extra text"},
        {"abc/12345/", "ab", "1234", ""}, // a trailing odd digit is not used
        {"00/01", "00", "01", ""},
        // An empty second field: nothing is stored, the built-in key checks.
        {"0aff", "", "", ""},
        {"0aff//text", "", "", ""},
        {"", "", "", ""},
        // A character that is not a hex digit refuses the field.
        {"0aff/01z1/t", "0aff", "", "t"},
        {"0a f/0101/t", "", "0101", "t"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        // Every row has to load without an error, malformed fields included. The operation of this
        // row is then expected at index 0, so a load must not append to the list of the row
        // before.
        ASSERT_EQ(Load(std::string("<archive path='x' signature='") + row.value + "'></archive>"),
                  Result());
        const OpenArchive* operation = OpenAt(0);
        // Holds for the empty value too: writing the attribute is what requests the check,
        // whatever could be decoded from it.
        EXPECT_TRUE(operation->IsSignatureRequested());
        EXPECT_EQ(Tarvolin::Test::Hex(operation->GetKeyPart1().data, operation->GetKeyPart1().size),
                  row.keyPart1);
        EXPECT_EQ(Tarvolin::Test::Hex(operation->GetKeyPart2().data, operation->GetKeyPart2().size),
                  row.keyPart2);
        EXPECT_EQ(operation->GetSignatureText(), row.text);
    }
}

// Channels 0 and 7 are the two ends of the valid range; 8 and -1 lie just outside it.
TEST_F(ArchiveOperationTest, ValidationRefusesAMissingPathAndChannelsOutsideTheEight)
{
    struct Row {
        const char* attributes;
        const char* error; // null: SUCCESS
    };
    // The last row is too large for the channel's integer type. It is held at 2147483647 instead
    // of wrapping round, so it cannot turn into a valid channel by accident.
    const Row rows[] = {
        {"path='a' channel='0'", nullptr},
        {"path='a' channel='7'", nullptr},
        {"channel='1'", "Path left unspecified. Contact support. (OpenArchive::Validate)"},
        {"path='a' channel='8'", "Invalid channel 8. Contact support. (OpenArchive::Validate)"},
        {"path='a' input='-1'", "Invalid channel -1. Contact support. (OpenArchive::Validate)"},
        {"path='a' channel='99999999999'",
         "Invalid channel 2147483647. Contact support. (OpenArchive::Validate)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.attributes);
        // Loading succeeds for the bad rows as well, since path and channel are judged in the
        // validating pass and not by the setters.
        ASSERT_EQ(Load(std::string("<archive ") + row.attributes + "></archive>"), Result());
        ResultList errors;
        const bool passed = Run(k_validate, &errors);
        EXPECT_EQ(passed, row.error == nullptr);
        if (row.error != nullptr) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], Result(Result::ERROR, row.error));
        }
    }
}

// --- opening -------------------------------------------------------------------------------

TEST_F(ArchiveOperationTest, OriginsNameTheFolderThePathIsAppendedTo)
{
    // All three files lie in one folder, which serves both as install path and as tomes folder.
    // The differing labels show which file an origin led to.
    Archive("Src");
    Archive("Tgt");
    Archive("Tome");
    // The install path is given with backslashes and a closing one, so that a file name can be
    // appended directly.
    const std::string folder = SlashesToBackslashes(m_folder.Folder()) + "\\";
    ::InstallerState.AssignString(InstallerState::k_installPath, folder);
    InstallerSetTomesFolder(m_folder.Folder());
    UseProbes(DescribeChannels);
    ASSERT_EQ(Load("<source location='user'><target location='user'>"
                   "<archive origin='disc' path='Src.KVR' channel='1'><log message='disc'/></archive>"
                   "<archive origin='source' path='Src.KVR' channel='1'><log message='source'/></archive>"
                   "<archive origin='target' path='Tgt.KVR' channel='2'><log message='target'/></archive>"
                   "<archive origin='installer' path='Tome.KVR' channel='3'><log message='installer'/></archive>"
                   "<archive origin='root' path='" + m_folder.Path("Src.KVR") + "' channel='4'>"
                   "<log message='root'/></archive>"
                   "</target></source>"),
              Result());
    EXPECT_TRUE(Run(k_execute));
    // A note is the probe's message followed by the open channels, each as channel:archive. "disc"
    // and "source" give the same archive on the same channel, as both stand for the source folder.
    EXPECT_EQ(NotesOf(k_execute),
              (std::vector<std::string>{"disc 1:Src.KVR", "source 1:Src.KVR", "target 2:Tgt.KVR",
                                        "installer 3:Tome.KVR", "root 4:Src.KVR"}));

    // The archive is named by the path it was opened with.
    ASSERT_EQ(Load("<archive origin='installer' path='Tome.KVR'><log message='name'/></archive>"),
              Result());
    // The snapshot function is swapped for one that answers the top archive's full display name,
    // where the channel description shows the file name alone.
    ProbeSnapshot() = [] {
        return GetArchiveDisplayName(::InstallerState.GetTopArchive()->archive);
    };
    EXPECT_TRUE(Run(k_execute));
    // Notes of the first script are still in the list, so only the last one is looked at. Its form
    // is message, dot, pass, blank, snapshot.
    EXPECT_EQ(ProbeNotes().back(), "name.Execute " + InstallerTomesFolder() + "Tome.KVR");

    // "bundle": the resources folder of the application bundle.
    ASSERT_EQ(Load("<archive origin='bundle' path='a'></archive>"), Result());
    // Nothing is opened for this origin; the base folder is compared with one built from the
    // bundle path asked for here.
    char bundle[4096];
    ASSERT_TRUE(Tarvolin::File::GetApplicationBundlePath(bundle, sizeof bundle));
    EXPECT_EQ(OpenAt(0)->GetBaseFolder(), std::string(bundle) + "\\Contents\\Resources\\");
}

TEST_F(ArchiveOperationTest, FailuresNameTheWorkingPathAndPushAnEmptyEntry)
{
    // The file exists but holds only the letter j, so it can be found and still not be opened as
    // an archive.
    const std::string junk = m_folder.Path("Junk.KVR");
    ASSERT_TRUE(Tarvolin::Test::WriteFile(junk, std::string(4096, 'j')));
    UseProbes(DescribeChannels);
    struct Row {
        std::string path;
        std::string expectedStart;
    };
    // The first two rows name the same missing file, once with backslashes, and expect the same
    // message: the path is reported in the form used for opening it. For the junk file only the
    // start is compared, which leaves the error number open.
    const Row rows[] = {
        {m_folder.Path("Missing.KVR"), "File " + m_folder.Path("Missing.KVR") + " not found."},
        {SlashesToBackslashes(m_folder.Path("Missing.KVR")),
         "File " + m_folder.Path("Missing.KVR") + " not found."},
        {junk, "Error "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        // The same script meets both passes. Executing goes on past the failure because of the
        // nonfatal block, while preloading stops at it.
        for (const Pass pass : {k_preload, k_execute}) {
            ASSERT_EQ(Load("<nonfatal><archive origin='root' path='" + row.path +
                           "' channel='6'><log message='inside'/></archive></nonfatal>"),
                      Result());
            // Notes pile up over the rounds of both loops, and the comparison below expects
            // exactly one.
            ProbeNotes().clear();
            ResultList errors;
            EXPECT_EQ(Run(pass, &errors), pass == k_execute) << "nonfatal only while executing";
            if (pass == k_preload) {
                // The preloading pass stops at the error; the tag still
                // names the executing method.
                ASSERT_EQ(errors.size(), 1u);
                EXPECT_EQ(errors[0].GetSeverity(), Result::ERROR);
                EXPECT_EQ(errors[0].GetMessage().rfind(row.expectedStart, 0), 0u)
                    << errors[0].GetMessage();
                EXPECT_NE(errors[0].GetMessage().find("Contact support. (OpenArchive::Execute)"),
                          std::string::npos);
                // The pass ended at the opening, so the probe inside the element was not reached.
                EXPECT_TRUE(ProbeNotes().empty());
            } else {
                EXPECT_TRUE(errors.empty());
                // The dash is an entry without an archive on channel 6. The failed opening still
                // pushed it, so the matching close has something of its own to pop.
                EXPECT_EQ(NotesOf(k_execute), std::vector<std::string>{"inside 6:-"});
            }
        }
    }
    // Optional: no failure at all.
    ASSERT_EQ(Load("<archive origin='root' path='" + junk + "' optional='1'><log message='o'/></archive>"),
              Result());
    ResultList errors;
    EXPECT_TRUE(Run(k_execute, &errors));
    EXPECT_TRUE(errors.empty());
    // The last note is taken because the ones from the loop are still there. The script names no
    // channel, and the empty entry is on channel 0.
    EXPECT_EQ(NotesOf(k_execute).back(), "o 0:-");
}

// Each script runs its executing pass; the probes ("log") note what the
// channels hold at their place, so every close is seen to pop its own entry.
struct PairingCase {
    const char* name;
    std::string script; // A, B, C, D exist; Missing does not; Junk is no archive
    // In the order the probes run. A probe behind the point where the pass stops has no note here.
    std::vector<std::string> notes;
    bool passes;
};

// Found by the test framework through the type's namespace, so a failing case is reported by its
// name.
void PrintTo(const PairingCase& c, std::ostream* out) { *out << c.name; }

class ArchivePairing : public ArchiveOperationTest,
                       public ::testing::WithParamInterface<PairingCase> {};

// Runs one script of the table and compares the channel contents at each probe. A close that
// popped the wrong entry would show up in the next note, even if the final count came out right.
TEST_P(ArchivePairing, EachCloseTakesItsOwnEntry)
{
    const PairingCase& c = GetParam();
    // Four readable archives are made for every case, used or not. Missing.KVR is deliberately not
    // among them.
    for (const char* label : {"A", "B", "C", "D"})
        Archive(label);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_folder.Path("Junk.KVR"), std::string(2048, 'j')));
    InstallerSetTomesFolder(m_folder.Folder());
    UseProbes(DescribeChannels);
    std::string script = c.script;
    // Expands the table's shorthand: P='A.KVR' becomes origin='installer' path='A.KVR'. The search
    // is case-sensitive and the inserted text has only a small p before its ='; so the same place
    // is not matched again and the loop ends.
    for (size_t at = script.find("P='"); at != std::string::npos; at = script.find("P='", at))
        script.replace(at, 3, "origin='installer' path='");
    ASSERT_EQ(Load(script), Result());
    ResultList errors;
    EXPECT_EQ(Run(k_execute, &errors), c.passes);
    EXPECT_EQ(NotesOf(k_execute), c.notes);
    // Also expected where the pass stops early. In the last case A is open when the missing
    // archive fails, and still nothing may be left on the stack afterwards.
    EXPECT_EQ(::InstallerState.GetArchiveCount(), 0u);
    // The preloading pass numbers and pairs the archives alike (where
    // nothing fails: nonfatal blocks act only while executing).
    if (c.script.find("Missing") == std::string::npos &&
        c.script.find("Junk") == std::string::npos) {
        // The executing notes serve as the expectation here as well, so both passes must hold the
        // same archives on the same channels at each probe.
        EXPECT_TRUE(Run(k_preload));
        EXPECT_EQ(NotesOf(k_preload), c.notes);
    }
}

// Notes list the channels in rising order, with entries of one channel in the order they were
// opened, and a dash for an opening that gave no archive. In the second case A on 7, B on 2 and C
// on 5 are opened in that order; the closes must take C, B and A, so neither the highest nor the
// lowest channel may decide. With nothing open, the message and its blank remain.
const PairingCase k_pairingCases[] = {
    {"nested on two channels close in reverse order",
     "<archive P='A.KVR' channel='0'><archive P='B.KVR' channel='3'><log message='1'/></archive>"
     "<log message='2'/></archive><log message='3'/>",
     {"1 0:A.KVR 3:B.KVR", "2 0:A.KVR", "3 "}, true},
    {"a higher channel opened first",
     "<archive P='A.KVR' channel='7'><archive P='B.KVR' channel='2'><archive P='C.KVR' channel='5'>"
     "<log message='1'/></archive><log message='2'/></archive><log message='3'/></archive>",
     {"1 2:B.KVR 5:C.KVR 7:A.KVR", "2 2:B.KVR 7:A.KVR", "3 7:A.KVR"}, true},
    // The empty entry of a missing archive has a priority of its own: were
    // it numbered like the outer archive, the tie would go to the lower
    // channel and the close would pop the outer archive.
    {"a missing optional archive on a higher channel than its outer one",
     "<archive P='A.KVR' channel='0'><archive P='Missing.KVR' optional='1' channel='3'>"
     "<log message='1'/></archive><log message='2'/></archive>",
     {"1 0:A.KVR 3:-", "2 0:A.KVR"}, true},
    {"a missing optional archive on a lower channel than its outer one",
     "<archive P='A.KVR' channel='3'><archive P='Missing.KVR' optional='1' channel='0'>"
     "<log message='1'/></archive><log message='2'/></archive>",
     {"1 0:- 3:A.KVR", "2 3:A.KVR"}, true},
    {"a missing optional archive on the same channel",
     "<archive P='A.KVR' channel='1'><archive P='Missing.KVR' optional='1' channel='1'>"
     "<log message='1'/></archive><log message='2'/></archive>",
     {"1 1:A.KVR 1:-", "2 1:A.KVR"}, true},
    {"a missing required archive inside a nonfatal block",
     "<nonfatal><archive P='A.KVR' channel='1'><archive P='Missing.KVR' channel='5'>"
     "<log message='1'/></archive><log message='2'/></archive></nonfatal>",
     {"1 1:A.KVR 5:-", "2 1:A.KVR"}, true},
    {"an unreadable required archive inside a nonfatal block",
     "<archive P='A.KVR' channel='2'><nonfatal><archive P='Junk.KVR' channel='0'>"
     "<archive P='B.KVR' channel='4'><log message='1'/></archive><log message='2'/></archive>"
     "</nonfatal><log message='3'/></archive>",
     {"1 0:- 2:A.KVR 4:B.KVR", "2 0:- 2:A.KVR", "3 2:A.KVR"}, true},
    {"optional archives that exist are used",
     "<archive P='A.KVR' optional='1' channel='6'><archive P='D.KVR' optional='1' channel='6'>"
     "<log message='1'/></archive><log message='2'/></archive>",
     {"1 6:A.KVR 6:D.KVR", "2 6:A.KVR"}, true},
    {"siblings after a failure",
     "<archive P='A.KVR' channel='0'><nonfatal><archive P='Missing.KVR' channel='7'></archive>"
     "</nonfatal><archive P='C.KVR' channel='7'><log message='1'/></archive><log message='2'/>"
     "</archive>",
     {"1 0:A.KVR 7:C.KVR", "2 0:A.KVR"}, true},
    {"a required failure outside a nonfatal block stops the pass",
     "<archive P='A.KVR' channel='0'><log message='1'/><archive P='Missing.KVR' channel='1'>"
     "<log message='2'/></archive></archive>",
     {"1 0:A.KVR"}, false},
};

INSTANTIATE_TEST_SUITE_P(Scripts, ArchivePairing, ::testing::ValuesIn(k_pairingCases),
                         [](const ::testing::TestParamInfo<PairingCase>& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "siblings after a failure" becomes "siblings_after_a_failure". Two
                             // case names that differ only in other characters would collide.
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// One archive is opened twice, first with a view of its subfolder and then without. Asking for
// both files by bare name shows which folder is the root each time.
TEST_F(ArchiveOperationTest, AViewShowsAFolderOfTheArchiveAtItsRoot)
{
    const std::string path = m_folder.Path("Viewed.KVR");
    ASSERT_TRUE(XMLTest::WriteArchive(path, {{"Top.txt", "top"}, {"Sub\\Inner.txt", "inner"}}, false));
    UseProbes([] {
        const ArchiveEntry* top = ::InstallerState.GetTopArchive();
        Tarvolin::IOUnit* file = nullptr;
        // The priority leads the note, so the numbering of the archives is checked along with the
        // files found.
        std::string text = std::to_string(top->priority);
        for (const char* name : {"Inner.txt", "Top.txt"}) {
            const bool found = KFileOpenFile(top->archive, name, 0, &file) != 0;
            // A file that was opened is held by the probe and has to be released; when the opening
            // fails there is nothing to release.
            if (found)
                Tarvolin::IOUnit::Release(file);
            text += std::string(" ") + name + (found ? "=yes" : "=no");
        }
        return text;
    });
    ASSERT_EQ(Load("<archive origin='root' path='" + path + "' view='Sub'><log message='v'/></archive>"
                   "<archive origin='root' path='" + path + "'><log message='w'/></archive>"),
              Result());
    // With the view, the first element uses two numbers, 6001 and 6002. The second uses one, 6003,
    // so numbers are not handed out again after a close.
    EXPECT_TRUE(Run(k_execute));
    // The view takes the second number of the counter (the base the first).
    EXPECT_EQ(NotesOf(k_execute), (std::vector<std::string>{"v 6002 Inner.txt=yes Top.txt=no",
                                                            "w 6003 Inner.txt=no Top.txt=yes"}));
}

TEST_F(ArchiveOperationTest, ClosingWithNothingOpenIsAnUnbalancedScript)
{
    // Built by hand, because an element in a script brings its opening along with its close and
    // could not produce a lone one.
    FileOperation* close = nullptr;
    ASSERT_EQ(CloseArchive::Create(&close, nullptr), Result());
    List().Add(close);
    // Each pass must fail with this single error, which comes from the engine state's stack and
    // not from the operation.
    for (const Pass pass : {k_preload, k_execute}) {
        ResultList errors;
        EXPECT_FALSE(Run(pass, &errors));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], Result("Archive stack is unbalanced. (InstallerState::PopArchive)"));
    }
}

// A global, since the counter is handed over as a plain function and has no other place to read
// the number from.
uint32_t g_backgroundRequests = 0;
// Only priority 5 answers the number the test controls. The 99 for others makes a question about
// the wrong priority visible: the second archive would then be kept too.
uint32_t CountRequests(uint32_t priority) { return priority == 5 ? g_backgroundRequests : 99; }

TEST_F(ArchiveOperationTest, WhileBackgroundDownloadsWaitTheClosingPreloadKeepsTheArchivesUnit)
{
    const std::string path = Archive("Kept");
    const std::string bytes = Tarvolin::Test::ReadFile(path);
    SetStreamingRequestCounter(&CountRequests);
    // Three requests are waiting when the first archive closes, which is the condition for keeping
    // its unit.
    g_backgroundRequests = 3;
    // Streaming off: no requests, whatever a counter would say.
    EXPECT_EQ(GetStreamingRequestCount(5), 0u);
    SetStreamingInitialized(true);
    EXPECT_EQ(GetStreamingRequestCount(5), 3u);
    // The priority is passed on to the counter, whose answer for 4 is 99.
    EXPECT_EQ(GetStreamingRequestCount(4), 99u);
    // The counter would say 99 here as well, so the 0 shows that this priority is refused before
    // the counter is asked.
    EXPECT_EQ(GetStreamingRequestCount(6), 0u);

    // The probe between the two archives empties the background queue.
    UseProbes([] {
        // Runs during the preloading pass, after the first close and before the second, so the two
        // closes see 3 and 0 waiting requests in a single run.
        g_backgroundRequests = 0;
        return std::string();
    });
    ASSERT_EQ(Load("<archive origin='root' path='" + path + "'></archive><log message='x'/>"
                   "<archive origin='root' path='" + path + "'></archive>"),
              Result());
    // The list is open, close, log, open, close, which puts the two closing operations at 1 and 4.
    auto* kept = dynamic_cast<CloseArchive*>(List()[1]);
    auto* notKept = dynamic_cast<CloseArchive*>(List()[4]);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(notKept, nullptr);
    EXPECT_TRUE(Run(k_preload));
    // No request was waiting at the second close, so nothing was kept although the file is the
    // same.
    EXPECT_EQ(notKept->GetKeptUnit(), nullptr);
    Tarvolin::IOUnit* unit = kept->GetKeptUnit();
    ASSERT_NE(unit, nullptr);
    // The archive is closed, its file is still there to read.
    EXPECT_EQ(::InstallerState.GetArchiveCount(), 0u);
    // Looked up by path, the archive is no longer open; what survives is the unit beneath it, not
    // the archive itself.
    EXPECT_EQ(KFileFindOpenArchive(path.c_str()), 0u);
    uint64_t size = 0;
    ASSERT_TRUE(unit->GetSize(&size));
    // Size and first bytes are compared with the file as read from disk, which shows the unit
    // still reads the whole archive file and not some entry inside it.
    EXPECT_EQ(size, bytes.size());
    char head[16];
    ASSERT_TRUE(unit->Read(reinterpret_cast<uint8_t*>(head), 0, sizeof head, nullptr));
    EXPECT_EQ(std::string(head, sizeof head), bytes.substr(0, sizeof head));

    // The executing pass only pops; a second preloading pass replaces the
    // kept unit (the sanitizer sees that nothing leaks).
    EXPECT_TRUE(Run(k_execute));
    // The same pointer as before: executing neither drops nor replaces what preloading kept.
    EXPECT_EQ(kept->GetKeptUnit(), unit);
    // The probe left the number at 0, so it is raised again; otherwise the next preloading pass
    // would find nothing waiting at the first close.
    g_backgroundRequests = 1;
    // From here on the old pointer in "unit" must not be used, since this pass replaces the unit
    // it pointed to.
    EXPECT_TRUE(Run(k_preload));
    EXPECT_NE(kept->GetKeptUnit(), nullptr);
    List().Clear();
}

} // namespace
