// Repacks through the whole install: the script parser, the pass loop and
// the conflict manager's commit. Every converter writes into file, fork and
// archive targets from archives on several channels; the installed bytes
// are compared with what the independent fixture reader extracts, patch
// results with bspatch's, sounds with oggdec's. Read failures injected
// into the input's file (EIO) are retried once through a reopened input,
// or, when they persist, leave the file that was there before untouched,
// also inside a nonfatal block where the install goes on and commits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Repack/Converters.h"
#include "Installer/Source/Engine/FileOperation.h"
#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/FileOperations/Tests/RepackTargetTestSupport.h"
#include "Installer/Source/FileOperations/Tests/RepackTestSupport.h"
#include "Packages/Kivra/KFileLookup.h"
#include "Packages/Kivra/KFileRead.h"

namespace {

using RepackTest::Bytes;
using RepackTest::FailingReads;
using RepackTest::ToBytes;

constexpr uint32_t k_markerFlag = 0x02000000;

// <log message="arm"/>: in the executing pass, makes the next reads of the
// armed file fail (FailingReads), after the archives around it are open;
// <log message="cancel"/>: cancels the install there.
struct ArmReads {
    static inline std::string s_path;
    static inline int s_count = 0;
};

class ActionOperation : public FileOperation {
public:
    static Result Create(FileOperation** operation, const char** attributes)
    {
        auto* made = new ActionOperation();
        for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2)
            if (std::string(pair[0]) == "message")
                made->m_cancel = std::string(pair[1]) == "cancel";
        *operation = made;
        return Result();
    }
    Result Validate() override { return Result(); }
    Result Execute() override
    {
        if (m_cancel) {
            ::InstallerEngine.Cancel();
            return Result();
        }
        // The archive reads its tables at the first lookup: that happens
        // before the failures begin, so that they hit the member's bytes.
        const ArchiveEntry* top = ::InstallerState.GetTopArchive();
        if (top != nullptr && top->archive != 0)
            KFileFileExists(top->archive, "anything", 0, nullptr);
        FailingReads::Arm(ArmReads::s_path, ArmReads::s_count);
        return Result();
    }

private:
    bool m_cancel = false;
};

class RepackInstallTest : public RepackTest::RepackFixture {
protected:
    void SetUp() override
    {
        RepackFixture::SetUp();
        ASSERT_TRUE(Tarvolin::Test::HaveProgram("bsdiff") && Tarvolin::Test::HaveProgram("bspatch") &&
                    Tarvolin::Test::HaveProgram("oggenc") && Tarvolin::Test::HaveProgram("oggdec"))
            << "bsdiff, bspatch, oggenc and oggdec are needed (scripts/install-deps.sh)";
        SetOperationFactory(OperationKind::Log, &ActionOperation::Create);
    }
    void TearDown() override
    {
        FailingReads::Disarm();
        ::InstallerEngine.ClearCancel();
        RepackFixture::TearDown();
    }

    // The passes of an install that does not stream (the preloading pass
    // runs only while streaming is on), with the conflict manager's
    // creation and commit.
    bool Install()
    {
        m_errors.clear();
        for (EngineTest::Pass pass : {EngineTest::k_validate, EngineTest::k_calculate, EngineTest::k_conflict}) {
            if (!Run(pass, &m_errors))
                return false;
        }
        if (!::ConflictManager.CreateAllObjects(m_errors) || !Run(EngineTest::k_execute, &m_errors) ||
            !::ConflictManager.ResolveConflicts(m_errors))
            return false;
        // And the run's end, as the engine's: the journal goes, so that the
        // next case's install finds no earlier one of this folder.
        return Run(EngineTest::k_postflight, &m_errors) && ::ConflictManager.FinishCommit(m_errors);
    }

    std::string Archive(const std::string& name, const RepackTest::Members& members, bool compress = false)
    {
        const std::string path = m_folder.Path(name);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        EXPECT_TRUE(RepackTest::WriteInputArchive(path, members, compress)) << path;
        return path;
    }
    static std::string Size(const Bytes& bytes) { return std::to_string(bytes.size()); }
    Bytes Installed(const std::string& relative) const { return Tarvolin::Test::ReadBytes(Disk(relative)); }
    // Whether the change sets of the commit name a path ending in the name.
    static bool ChangesName(const std::string& name)
    {
        ConflictManager::Changes changes;
        ::ConflictManager.CollectChanges(changes);
        for (const auto* map : {&changes.filesCreated, &changes.filesReplaced})
            for (const auto& entry : *map)
                if (BackslashesToSlashes(entry.first).ends_with(name))
                    return true;
        return false;
    }
};

TEST_F(RepackInstallTest, EveryConverterIntoFileForkAndArchiveTargets)
{
    // Inputs: stored members on channel 0, patches on channel 1, compressed
    // members on channel 2.
    const Bytes raw = RepackTest::RandomBytes(5 * 1024 * 1024 + 777, 1); // over the inline buffer: pieces
    const Bytes small = ToBytes("a small text\n");
    const Bytes old = RepackTest::RandomBytes(200000, 2);
    Bytes mid = old;
    for (size_t i = 0; i < mid.size(); i += 997)
        mid[i] ^= 0x5A;
    mid.insert(mid.begin() + 5000, 3000, 'm');
    Bytes fresh = mid;
    fresh.resize(150000);
    for (size_t i = 100; i < fresh.size(); i += 4096)
        fresh[i] = 'n';
    std::string bsdiff1, bsdiff2;
    const Bytes patch1 = RepackTest::MakeInstallerPatch(m_folder, "p1", old, mid, false, &bsdiff1);
    const Bytes patch2 = RepackTest::MakeInstallerPatch(m_folder, "p2", mid, fresh, true, &bsdiff2);
    const Bytes carried = RepackTest::RandomBytes(3000, 3);
    const Bytes carrying = RepackTest::MakeCarryingPatch(carried);

    const Bytes wav = RepackTest::MakeWav(22050, 2, 30000);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_folder.Path("tone.wav"), wav));
    ASSERT_EQ(Tarvolin::Test::RunToExit({"oggenc", "-Q", "-o", m_folder.Path("tone.ogg"), m_folder.Path("tone.wav")}),
              0);
    const Bytes ogg = Tarvolin::Test::ReadBytes(m_folder.Path("tone.ogg"));
    ASSERT_EQ(Tarvolin::Test::RunToExit(
                  {"oggdec", "-Q", "-R", "-o", m_folder.Path("tone.raw"), m_folder.Path("tone.ogg")}),
              0);
    const Bytes pcm = Tarvolin::Test::ReadBytes(m_folder.Path("tone.raw"));
    ASSERT_FALSE(pcm.empty());

    const std::string data = Archive("in/Data.KVR", {{"raw.bin", raw},
                                                     {"Docs\\small.txt", small},
                                                     {"old.bin", old},
                                                     {"tone.ogg", ogg},
                                                     {"carry.ptc", carrying},
                                                     {"Mac\\DF.Tool", ToBytes("tool data")},
                                                     {"Mac\\RF.Tool", ToBytes("tool resources")}});
    const std::string patches = Archive("in/Patches.KVR", {{"mid.ptc", patch1}, {"new.ptc", patch2}});
    const Bytes movie = RepackTest::RandomBytes(70000, 4);
    Bytes text(60000, 't');
    const std::string packed = Archive("in/Packed.KVR", {{"movie.bik", movie}, {"notes.txt", text}}, true);
    const auto extracted = RepackTest::ExtractIndependently(data);
    const auto extractedPacked = RepackTest::ExtractIndependently(packed);

    // bspatch's result of the chain.
    ASSERT_EQ(Tarvolin::Test::RunToExit({"bspatch", m_folder.Path("p1.old"), m_folder.Path("mid.bspatch"), bsdiff1}), 0);
    ASSERT_EQ(Tarvolin::Test::RunToExit({"bspatch", m_folder.Path("mid.bspatch"), m_folder.Path("new.bspatch"), bsdiff2}),
              0);
    const Bytes bspatched = Tarvolin::Test::ReadBytes(m_folder.Path("new.bspatch"));
    ASSERT_EQ(bspatched, fresh);

    // Something older at two of the outputs' paths.
    std::filesystem::create_directories(Disk("Game"));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk("Game/Raw.bin"), "older"));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk("Game/Patched.bin"), "older"));

    const std::string script =
        "<target location='user'><pass>"
        "<archive origin='root' path='" + data + "' channel='0'>"
        "<archive origin='root' path='" + patches + "' channel='1'>"
        "<archive origin='root' path='" + packed + "' channel='2'>"
        "<repack_into type='file' conflict='replace'>"
        "<repack from='raw.bin' to='Game\\Raw.bin' size='" + Size(raw) + "' md5='" + RepackTest::DigestText(raw) + "'/>"
        "<repack type='raw' from='Docs\\small.txt' size='" + Size(small) + "'/>"
        "<repack type='raw' input0_channel2='notes.txt' to='Game\\notes.txt' size='" + Size(text) + "'/>"
        "<repack type='emptyfile' to='Game\\Empty.txt' size='0'/>"
        "<repack type='ogg' from='tone.ogg' to='Game\\Tone.wav' size='" + Size(ogg) + "'/>"
        "<repack type='patch' from='old.bin' input1='mid.ptc' input2_channel1='new.ptc' to='Game\\Patched.bin' "
        "size='" + Size(fresh) + "'/>"
        "<repack type='copypatch' from='carry.ptc' to='Game\\Carried.bin' size='" + Size(carried) + "'/>"
        "</repack_into>"
        "<repack_into type='fork'>"
        "<repack from='Mac\\DF.Tool' to='Game\\Tool' size='9'/>"
        "<repack from='Mac\\RF.Tool' to='Game\\Tool' size='14'/>"
        "</repack_into>"
        "<repack_into type='kvr' container='Game\\Pack.KVR'>"
        "<repack type='kvrcopy' input0_channel2='movie.bik' size='" + Size(movie) + "'/>"
        "<repack from='raw.bin' to='raw.bin' size='" + Size(raw) + "'/>"
        "<repack type='ogg' from='tone.ogg' to='Tone.wav' size='" + Size(ogg) + "'/>"
        "<repack type='emptyfile' to='empty.txt' size='0'/>"
        "<repack type='deletemarker' to='gone.txt' size='0'/>"
        "</repack_into>"
        "</archive></archive></archive>"
        "</pass></target>";
    ASSERT_EQ(Load(script), Result());
    // The preloading pass too, as a streaming install runs it.
    ASSERT_TRUE(RepackFixture::Install()) << Messages();
    for (const Result& error : m_errors)
        EXPECT_LT(error.GetSeverity(), Result::WARNING) << error.GetMessage();

    EXPECT_EQ(Installed("Game/Raw.bin"), extracted.at("raw.bin"));
    EXPECT_EQ(Installed("Docs/small.txt"), extracted.at("Docs\\small.txt"));
    EXPECT_EQ(Installed("Game/notes.txt"), extractedPacked.at("notes.txt"));
    EXPECT_TRUE(std::filesystem::exists(Disk("Game/Empty.txt")));
    EXPECT_EQ(std::filesystem::file_size(Disk("Game/Empty.txt")), 0u);
    const Bytes sound = Installed("Game/Tone.wav");
    ASSERT_GT(sound.size(), 44u);
    EXPECT_EQ(RepackTest::ToText(Bytes(sound.begin(), sound.begin() + 4)), "RIFF");
    EXPECT_TRUE(Bytes(sound.begin() + 44, sound.end()) == pcm) << "the PCM differs from oggdec's";
    EXPECT_EQ(Installed("Game/Patched.bin"), bspatched);
    EXPECT_EQ(Installed("Game/Carried.bin"), carried);
    EXPECT_EQ(RepackTest::ToText(Installed("Game/Tool")), "tool data");
    EXPECT_EQ(RepackTargetTest::GetfattrHex(Disk("Game/Tool"), InstallerFile::k_resourceForkAttribute),
              RepackTargetTest::HexOf("tool resources"));

    const RepackTargetTest::ReadBack back =
        RepackTargetTest::ReadArchive(Disk("Game/Pack.KVR"), {"movie.bik", "raw.bin", "Tone.wav", "empty.txt"});
    ASSERT_TRUE(back.independentOk) << back.dump.error;
    const auto& members = back.dump.members;
    ASSERT_TRUE(members.count("movie.bik") && members.count("raw.bin") && members.count("Tone.wav") &&
                members.count("empty.txt") && members.count("gone.txt"));
    EXPECT_EQ(members.at("movie.bik").data, extractedPacked.at("movie.bik"));
    EXPECT_EQ(back.contents.at("movie.bik"), movie);
    EXPECT_EQ(members.at("raw.bin").data, extracted.at("raw.bin"));
    EXPECT_EQ(members.at("Tone.wav").data, sound);
    EXPECT_TRUE(members.at("empty.txt").data.empty());
    EXPECT_NE(members.at("gone.txt").flags & k_markerFlag, 0u);

    // Every archive of the run was closed by the end of its element.
    for (uint32_t channel = 0; channel < 8; ++channel)
        EXPECT_TRUE(::InstallerState.GetChannel(channel).empty()) << channel;
}

TEST_F(RepackInstallTest, InputsOf4GiBOrMoreAreRefused)
{
    // A sparse file of 4 GiB, read from disk (no archive on the channel).
    const std::string huge = m_folder.Path("in/huge.bin");
    std::filesystem::create_directories(m_folder.Path("in"));
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(4294967296LL) + 10), 0);
    ::close(fd);
    const std::string from = SlashesToBackslashes(huge);

    // The raw copy and a loading converter: an ERROR, nothing installed.
    for (const char* type : {"raw", "ogg"}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(Load(std::string("<target location='user'><pass><source location='root'><nonfatal>"
                                   "<repack_into type='file'><repack type='") +
                       type + "' from='" + from + "' to='out.bin' size='10'/></repack_into></nonfatal></source>"
                       "</pass></target>"),
                  Result());
        ::InstallLog.Clear();
        ASSERT_TRUE(Install()) << Messages();
        EXPECT_NE(::InstallLog.GetBody().find("IsOver4GB"), std::string::npos) << ::InstallLog.GetBody();
        EXPECT_FALSE(std::filesystem::exists(Disk("out.bin")));
        ResultList errors;
        ::ConflictManager.Reset();
    }
    // Without the nonfatal block the failure stops the install.
    ASSERT_EQ(Load("<target location='user'><pass><source location='root'><repack_into type='file'><repack from='" +
                   from + "' to='out.bin' size='10'/></repack_into></source></pass></target>"),
              Result());
    EXPECT_FALSE(Install());
    ASSERT_FALSE(m_errors.empty());
    EXPECT_EQ(m_errors.back().GetSeverity(), Result::ERROR);
    EXPECT_NE(m_errors.back().GetMessage().find("IsOver4GB"), std::string::npos) << m_errors.back().GetMessage();
}

// A raw copy into a fork target reads its input in pieces, whatever its
// size, instead of loading it whole; a resource fork too large for an
// extended attribute is not kept, and the install says so with a WARNING
// (which the front end shows), not only with a note in the log.
TEST_F(RepackInstallTest, ForkCopiesGoInPiecesAndAResourceForkTooLargeIsAWarning)
{
    const Bytes data = RepackTest::RandomBytes(6 * 1024 * 1024 + 123, 5);
    const Bytes resources = RepackTest::RandomBytes(InstallerFile::k_maximumAttributeSize + 1, 6);
    Bytes trailed = ToBytes("payload before the trailer");
    const Bytes trailer = {':', 'V', 'E', 'R', 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                           0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0};
    trailed.insert(trailed.end(), trailer.begin(), trailer.end());
    const std::string archive = Archive("in/Mac.KVR", {{"DF.Big", data}, {"RF.Big", resources}, {"DF.Small", trailed}});
    ASSERT_EQ(Load("<target location='user'><pass><archive origin='root' path='" + archive + "' channel='0'>"
                   "<repack_into type='fork'>"
                   "<repack from='DF.Big' to='Big' size='" + Size(data) + "'/>"
                   "<repack from='RF.Big' to='Big' size='" + Size(resources) + "'/>"
                   "<repack from='DF.Small' to='Small' size='" + Size(trailed) + "'/>"
                   "</repack_into></archive></pass></target>"),
              Result());
    ::ConverterBuffers::Load().Resize(0);
    ASSERT_TRUE(Install()) << Messages();
    EXPECT_TRUE(::ConverterBuffers::Load().IsInline()) << "the copy was loaded whole";
    EXPECT_EQ(Installed("Big"), data);
    EXPECT_EQ(RepackTest::ToText(Installed("Small")), "payload before the trailer");
    EXPECT_EQ(RepackTargetTest::GetfattrHex(Disk("Big"), InstallerFile::k_resourceForkAttribute), "");
    // (The message names the working file the fork was written to.)
    ASSERT_EQ(m_errors.size(), 1u) << Messages();
    EXPECT_EQ(m_errors[0].GetSeverity(), Result::WARNING);
    EXPECT_EQ(m_errors[0].GetMessage().rfind("<ResourceForkOf" + Disk("Big"), 0), 0u) << m_errors[0].GetMessage();
    EXPECT_TRUE(m_errors[0].GetMessage().ends_with("NotKept> (InstallerFile::Close)")) << m_errors[0].GetMessage();
}

// Names from the script become member names of an archive target only when
// no reader could unpack them outside the folder it unpacks into: a "to"
// that climbs, is absolute, or holds control bytes fails the install at the
// conflict check, with an ERROR naming it, for every converter that writes
// into the archive, and no container is installed. The same names under a
// plain file target are refused by the conflict manager (or, being
// relative to the target path, stay below it).
TEST_F(RepackInstallTest, ArchiveMemberNamesFromTheScriptStayInsideTheirFolder)
{
    const std::string data = Archive("in/Data.KVR", {{"raw.bin", ToBytes("raw bytes")}, {"x", ToBytes("x")}});
    struct Name {
        const char* attribute; // as written in the script
        const char* shown;     // as the message shows it, after the container
    };
    const Name names[] = {{"..\\..\\x", "../../x"},       {"a\\..\\..\\x", "a/../../x"}, {"..", ".."},
                          {"\\rooted", "/rooted"},        {"/etc/x", "/etc/x"},          {"C:\\x", "C:/x"},
                          {"line&#10;feed", "line\\x0Afeed"}, {"tab&#9;x", "tab\\x09x"}, {"cr&#13;x", "cr\\x0Dx"}};
    const char* const repacks[] = {
        "<repack from='raw.bin' to='%s' size='9'/>",
        "<repack type='kvrcopy' from='raw.bin' to='%s' size='9'/>",
        "<repack type='emptyfile' to='%s' size='0'/>",
        "<repack type='deletemarker' to='%s' size='0'/>",
        "<repack from='raw.bin' to='%s' size='9' options='delete_marker=1'/>",
    };
    for (const Name& name : names) {
        for (const char* repack : repacks) {
            SCOPED_TRACE(std::string(name.attribute) + " " + repack);
            char element[256];
            std::snprintf(element, sizeof element, repack, name.attribute);
            ASSERT_EQ(Load("<target location='user'><pass><archive origin='root' path='" + data +
                           "' channel='0'><repack_into type='kvr' container='Game\\Pack.KVR'>" + element +
                           "</repack_into></archive></pass></target>"),
                      Result());
            EXPECT_FALSE(Install());
            ASSERT_FALSE(m_errors.empty());
            EXPECT_EQ(m_errors.back().GetSeverity(), Result::ERROR);
            EXPECT_NE(m_errors.back().GetMessage().find("\"" + Disk("Game/Pack.KVR") + " : " + name.shown + "\""),
                      std::string::npos)
                << m_errors.back().GetMessage();
            EXPECT_NE(m_errors.back().GetMessage().find("(KVRTarget::ConflictCheck)"), std::string::npos);
            EXPECT_FALSE(std::filesystem::exists(Disk("Game/Pack.KVR")));
            ::ConflictManager.Reset();
        }
    }
    // The same outputs with a name that stays inside are installed.
    std::string body;
    for (const char* repack : repacks) {
        char element[256];
        std::snprintf(element, sizeof element, repack, (std::string("sub\\fine") + std::to_string(body.size())).c_str());
        body += element;
    }
    ASSERT_EQ(Load("<target location='user'><pass><archive origin='root' path='" + data +
                   "' channel='0'><repack_into type='kvr' container='Game\\Pack.KVR'>" + body +
                   "</repack_into></archive></pass></target>"),
              Result());
    ASSERT_TRUE(Install()) << Messages();
    const RepackTargetTest::ReadBack back = RepackTargetTest::ReadArchive(Disk("Game/Pack.KVR"), {});
    ASSERT_TRUE(back.independentOk) << back.dump.error;
    EXPECT_EQ(back.dump.members.size(), std::size(repacks) + 2) << "every output a member, the listfile, the attributes";
    for (const auto& [member, info] : back.dump.members)
        EXPECT_TRUE(Tarvolin::Kivra::IsSafeMemberName(member.c_str())) << member;
}

// A "size" text that gives no size counts as not given, and the install
// says so once: the validating pass names the text, and the copy is not
// then compared with the unknown size (4294967295 bytes). A size that is
// simply missing, or "-1", gives the missing-size warning and the
// mismatch with the unknown size, as always.
TEST_F(RepackInstallTest, ASizeThatIsNoSizeGivesOneWarning)
{
    const std::string data = Archive("in/Data.KVR", {{"raw.bin", ToBytes("raw bytes")}});
    struct Case {
        const char* size;              // the attribute, or null for none
        std::vector<std::string> says; // a part of each WARNING, in order
    };
    const Case cases[] = {
        {"-5", {"The size \"-5\" given for \"raw.bin\" is not a number of bytes"}},
        {"lots", {"The size \"lots\" given for \"raw.bin\""}},
        {"4294967296", {"The size \"4294967296\" given for \"raw.bin\""}},
        {nullptr, {"No size was given for \"raw.bin\"", "(9 bytes) doesn't match installer file list size (4294967295 bytes)"}},
        {"-1", {"No size was given for \"raw.bin\"", "(9 bytes) doesn't match installer file list size (4294967295 bytes)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size != nullptr ? c.size : "(none)");
        const std::string size = c.size != nullptr ? std::string(" size='") + c.size + "'" : std::string();
        ASSERT_EQ(Load("<target location='user'><pass><archive origin='root' path='" + data +
                       "' channel='0'><repack_into type='file'><repack from='raw.bin' to='Game\\out.bin'" + size +
                       "/></repack_into></archive></pass></target>")
                      .GetSeverity(),
                  Result::SUCCESS);
        ASSERT_TRUE(Install()) << Messages();
        std::vector<std::string> warnings;
        for (const Result& result : m_errors)
            if (result.GetSeverity() == Result::WARNING)
                warnings.push_back(result.GetMessage());
        ASSERT_EQ(warnings.size(), c.says.size()) << Messages();
        for (size_t i = 0; i < warnings.size(); ++i)
            EXPECT_NE(warnings[i].find(c.says[i]), std::string::npos) << warnings[i];
        EXPECT_EQ(RepackTest::ToText(Installed("Game/out.bin")), "raw bytes");
        ::ConflictManager.Reset();
        std::filesystem::remove_all(Disk("Game"));
    }
}

// A name from the script that holds a control character never becomes a
// file or folder on disk: XML refuses such characters written as they are,
// but a line feed, tab or carriage return given by character reference
// reaches the operations. Whatever makes the name (a file target's output,
// a folder on its way, a folder of its own), the install fails at the
// conflict check with an ERROR naming the path, and nothing is made. A
// folder that is already on disk under such a name (one the user chose)
// is taken as it is.
TEST_F(RepackInstallTest, NamesWithControlCharactersAreNeverMadeOnDisk)
{
    const std::string data = Archive("in/Data.KVR", {{"raw.bin", ToBytes("raw bytes")}});
    struct Name {
        const char* attribute; // as written in the script
        const char* shown;     // as the message shows it
    };
    const Name names[] = {{"line&#10;feed", "line\\x0Afeed"}, {"tab&#9;x", "tab\\x09x"}, {"cr&#13;x", "cr\\x0Dx"}};
    struct Element {
        const char* text;   // with the name for %s
        const char* path;   // the refused path below the install folder, the name as %s
        const char* method; // the registration that refuses it
    };
    const Element elements[] = {
        {"<repack_into type='file'><repack from='raw.bin' to='Game\\%s' size='9'/></repack_into>", "Game/%s",
         "(ConflictManager::AddFile)"},
        {"<repack_into type='file'><repack from='raw.bin' to='%s\\inside.bin' size='9'/></repack_into>",
         "%s/inside.bin", "(ConflictManager::AddFile)"},
        {"<create_folder path='Game\\%s'/>", "Game/%s", "(ConflictManager::AddFolder)"},
    };
    for (const Name& name : names) {
        for (const Element& element : elements) {
            SCOPED_TRACE(std::string(name.attribute) + " " + element.text);
            char text[256];
            std::snprintf(text, sizeof text, element.text, name.attribute);
            char path[256];
            std::snprintf(path, sizeof path, element.path, name.shown);
            ASSERT_EQ(Load("<target location='user'><pass><archive origin='root' path='" + data + "' channel='0'>" +
                           text + "</archive></pass></target>"),
                      Result());
            EXPECT_FALSE(Install());
            ASSERT_FALSE(m_errors.empty());
            EXPECT_EQ(m_errors.back().GetSeverity(), Result::ERROR);
            EXPECT_NE(m_errors.back().GetMessage().find("\"" + Disk(path) + "\""), std::string::npos)
                << m_errors.back().GetMessage();
            EXPECT_NE(m_errors.back().GetMessage().find(element.method), std::string::npos)
                << m_errors.back().GetMessage();
            for (const auto& entry : std::filesystem::recursive_directory_iterator(m_folder.Folder())) {
                const std::string made = entry.path().filename().string();
                EXPECT_EQ(made.find_first_of("\t\n\r"), std::string::npos) << entry.path();
            }
            EXPECT_FALSE(std::filesystem::exists(Disk("Game")));
            ::ConflictManager.Reset();
        }
    }

    // The install folder the user chose holds a tab: the files go there.
    const std::string chosen = Disk("Chosen\tFolder");
    ASSERT_TRUE(std::filesystem::create_directory(chosen));
    ::InstallerState.AssignString(InstallerState::k_installPath, SlashesToBackslashes(chosen) + "\\");
    ASSERT_EQ(Load("<target location='user'><pass><archive origin='root' path='" + data +
                   "' channel='0'><repack_into type='file'><repack from='raw.bin' to='Game\\out.bin' size='9'/>"
                   "</repack_into><create_folder path='Saves'/></archive></pass></target>"),
              Result());
    ASSERT_TRUE(Install()) << Messages();
    EXPECT_EQ(RepackTest::ToText(Tarvolin::Test::ReadBytes(chosen + "/Game/out.bin")), "raw bytes");
    EXPECT_TRUE(std::filesystem::is_directory(chosen + "/Saves"));
}

// --- read failures ------------------------------------------------------------------------------

class RepackReadFailureTest : public RepackInstallTest {
protected:
    void SetUp() override
    {
        RepackInstallTest::SetUp();
        m_content = RepackTest::RandomBytes(1200000, 7); // a piece or two, or one load
        m_archive = Archive("in/Data.KVR", {{"Data\\file.bin", m_content}});
        std::filesystem::create_directories(Disk("Game"));
        ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk("Game/file.bin"), m_old));
        InstallerLocalization.Set("MediaError%dReading%sin%sonDisk%s", "Media error %d reading %s in %s on disk %s.");
    }
    // The script: the archive, the arming probe, one repack into a file
    // target over the older file; inside a nonfatal block when asked.
    std::string Script(const char* type, bool nonfatal) const
    {
        std::string body = "<archive origin='root' path='" + m_archive + "' channel='0'><log message='arm'/>"
                           "<repack_into type='file' conflict='replace'>"
                           "<repack type='" + std::string(type) + "' from='Data\\file.bin' to='Game\\file.bin' size='" +
                           std::to_string(m_content.size()) + "'/>"
                           "</repack_into></archive>";
        if (nonfatal)
            body = "<nonfatal>" + body + "</nonfatal>";
        return "<target location='user'><pass>" + body + "</pass></target>";
    }

    Bytes m_content;
    std::string m_archive;
    const std::string m_old = "the file that was there before";
};

TEST_F(RepackReadFailureTest, AFailureOnceIsRetriedThroughTheReopenedArchive)
{
    // The raw copy streams; the copy patch loads whole (its input is a
    // patch carrying its target).
    for (const char* type : {"raw", "copypatch"}) {
        SCOPED_TRACE(type);
        if (std::string(type) == "copypatch") {
            m_archive = Archive("in/Data.KVR", {{"Data\\file.bin", RepackTest::MakeCarryingPatch(m_content)}});
            ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk("Game/file.bin"), m_old));
        }
        ::ConflictManager.Reset();
        ::InstallLog.Clear();
        ArmReads::s_path = m_archive;
        ArmReads::s_count = 1;
        ASSERT_EQ(Load(Script(type, false)), Result());
        ASSERT_TRUE(Install()) << Messages();
        FailingReads::Disarm();
        EXPECT_EQ(FailingReads::s_failed, 1);
        EXPECT_EQ(RetryLines(), 1u) << ::InstallLog.GetBody();
        for (const std::string& line : LogLines()) {
            if (line.rfind("Error encountered. Retrying: ", 0) == 0) {
                EXPECT_NE(line.find("reading Data/file.bin in " + m_archive), std::string::npos) << line;
            }
        }
        EXPECT_EQ(Installed("Game/file.bin"), m_content);
        EXPECT_TRUE(ChangesName("Game/file.bin"));
        for (const Result& error : m_errors)
            EXPECT_LT(error.GetSeverity(), Result::WARNING) << error.GetMessage();
    }
}

TEST_F(RepackReadFailureTest, APersistentFailureLeavesTheOlderFile)
{
    for (const char* type : {"raw", "copypatch"}) {
        SCOPED_TRACE(type);
        if (std::string(type) == "copypatch")
            m_archive = Archive("in/Data.KVR", {{"Data\\file.bin", RepackTest::MakeCarryingPatch(m_content)}});
        for (const bool nonfatal : {false, true}) {
            SCOPED_TRACE(nonfatal ? "inside a nonfatal block" : "stopping the install");
            ::ConflictManager.Reset();
            ::InstallLog.Clear();
            ArmReads::s_path = m_archive;
            ArmReads::s_count = -1;
            ASSERT_EQ(Load(Script(type, nonfatal)), Result());
            const bool installed = Install();
            FailingReads::Disarm();
            // The uncached reopen of attempt 2 cannot read the archive
            // either: no second attempt, and no disc to ask for.
            EXPECT_EQ(RetryLines(), 0u) << ::InstallLog.GetBody();
            EXPECT_GE(FailingReads::s_failed, 2);
            if (nonfatal) {
                // The install goes on and commits: the failure is in the
                // log, the older file is kept and not listed as installed.
                ASSERT_TRUE(installed) << Messages();
                EXPECT_NE(::InstallLog.GetBody().find("reading Data/file.bin in " + m_archive), std::string::npos)
                    << ::InstallLog.GetBody();
                EXPECT_FALSE(ChangesName("Game/file.bin"));
            } else {
                EXPECT_FALSE(installed);
                ASSERT_FALSE(m_errors.empty());
                EXPECT_EQ(m_errors.back().GetSeverity(), Result::ERROR);
                ResultList errors;
                ::ConflictManager.UncreateAllObjects(errors);
            }
            EXPECT_EQ(RepackTest::ToText(Installed("Game/file.bin")), m_old);
            // No working file is left beside it.
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(Disk("Game")))
                names.push_back(entry.path().filename().string());
            EXPECT_EQ(names, std::vector<std::string>{"file.bin"});
        }
    }
}

// Inside a nonfatal block, a raw copy that fails over an existing file (its
// input missing) leaves that file byte-identical after the commit, and the
// other outputs of the same target are still installed; a cancel during a
// copy leaves the file as it was.
TEST_F(RepackReadFailureTest, AFailedRawCopyInsideANonfatalBlockKeepsTheExistingFile)
{
    const Bytes before = RepackTest::RandomBytes(30000, 9);
    ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk("Game/file.bin"), before));
    ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk("Game/missing.bin"), before));
    ASSERT_EQ(Load("<target location='user'><pass><nonfatal>"
                   "<archive origin='root' path='" + m_archive + "' channel='0'>"
                   "<repack_into type='file' conflict='replace'>"
                   "<repack from='nowhere.bin' to='Game\\missing.bin' size='1'/>"
                   "<repack from='Data\\file.bin' to='Game\\file.bin' size='" + std::to_string(m_content.size()) +
                   "'/>"
                   "<repack type='emptyfile' to='Game\\after.txt' size='0'/>"
                   "</repack_into></archive></nonfatal></pass></target>"),
              Result());
    ASSERT_TRUE(Install()) << Messages();
    EXPECT_EQ(Installed("Game/missing.bin"), before);
    EXPECT_EQ(Installed("Game/file.bin"), m_content);
    EXPECT_TRUE(std::filesystem::exists(Disk("Game/after.txt")));

    // A cancel while the copy runs: the file stays as it was.
    ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk("Game/file.bin"), before));
    ::ConflictManager.Reset();
    ::InstallLog.Clear();
    ASSERT_EQ(Load("<target location='user'><pass><nonfatal>"
                   "<archive origin='root' path='" + m_archive + "' channel='0'>"
                   "<repack_into type='file' conflict='replace'>"
                   "<log message='cancel'/>"
                   "<repack from='Data\\file.bin' to='Game\\file.bin' size='" + std::to_string(m_content.size()) +
                   "'/>"
                   "</repack_into></archive></nonfatal></pass></target>"),
              Result());
    // The cancel ends the install (a nonfatal block keeps only ERRORs);
    // the working file the copy had begun is dropped with the rest.
    EXPECT_FALSE(Install());
    ASSERT_FALSE(m_errors.empty());
    EXPECT_EQ(m_errors.back().GetSeverity(), Result::CANCEL);
    ResultList errors;
    ::ConflictManager.UncreateAllObjects(errors);
    ::InstallerEngine.ClearCancel();
    EXPECT_EQ(Installed("Game/file.bin"), before);
}

} // namespace
