// The patch script's header, delete-list, clean-up, files-on-disk and
// backup-archive sections over a table of installed games and patches: each
// whole script equals its golden file byte for byte (CR LF lines, with the
// install folder, the uninstall folder and the key text named), passes
// xmlwf and xmllint, and is read by the real script parser with recording
// factories: every element and attribute is accepted (by the operation's
// own class where it exists, else by the element reference's attribute
// names and keywords) and the operations come out in the order of the
// elements as Python's XML reader lists them.
//
// TARVOLIN_UPDATE_GOLDEN=1 rewrites the golden files from the run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Conditions.h"
#include "Installer/Source/FileListElements.h"
#include "Installer/Source/FileListParser.h"
#include "Installer/Source/FileOperation.h"
#include "Installer/Source/FileOperationList.h"
#include "Installer/Source/SymbolTable.h"
#include "Installer/Source/Tests/PatchScriptTestSupport.h"

namespace {

using namespace PatchScriptTest;

// --- recording factories ------------------------------------------------------------------

struct RecordedOperation : FileOperation {
    Result Validate() override { return Result(); }
    Result Execute() override { return Result(); }
};

using Attributes = std::vector<std::pair<std::string, std::string>>;

struct Recorded {
    OperationKind kind;
    Attributes attributes;
};

std::vector<Recorded> g_recorded;
std::vector<std::string> g_refusals;

const char* ElementOf(OperationKind kind)
{
    for (const OperationElement& element : k_operationElements)
        if (element.kind == kind)
            return element.element;
    return "?";
}

// The attributes of the elements these sections write, as the element
// reference names them.
const std::map<std::string, std::set<std::string>>& AllowedAttributes()
{
    static const std::map<std::string, std::set<std::string>> s_allowed = [] {
        std::map<std::string, std::set<std::string>> allowed = {
            {"multipass_install", {}},
            {"pass", {}},
            {"nonfatal", {}},
            {"archive", {"origin", "path", "channel", "input", "signature", "view", "optional"}},
            {"target", {"location", "destination"}},
            {"delete", {"type", "path", "warning", "optional", "__use_source_path__"}},
            {"create_folder", {"path", "conflict", "uninstall", "option_message"}},
            {"repack_into", {"type", "container", "conflict", "uninstall", "options"}},
            {"repack", {"type", "from", "input0", "input1", "md5", "to", "size", "options"}},
            {"pad_install_size", {"megabytes"}},
            {"log", {"message"}},
        };
        for (int n = 0; n < 8; ++n) {
            allowed["repack"].insert("md5_input" + std::to_string(n));
            for (int m = 0; m < 8; ++m)
                allowed["repack"].insert("input" + std::to_string(n) + "_channel" + std::to_string(m));
        }
        return allowed;
    }();
    return s_allowed;
}

// Keyword attributes and the words they take ("element.attribute").
const std::map<std::string, std::set<std::string>>& Keywords()
{
    static const std::map<std::string, std::set<std::string>> s_keywords = {
        {"archive.origin", {"source", "disc", "target", "root"}},
        {"target.location",
         {"root", "user", "uninstall", "desktop", "start_menu", "start_menu_user", "my_documents_user",
          "appdata_user", "appdata_common"}},
        {"delete.type", {"file", "folder", "recursive_folder"}},
        {"repack_into.type", {"kvr", "file", "fork"}},
        {"repack_into.conflict", {"warn", "already_installed", "replace", "overlay_folders"}},
        {"create_folder.conflict", {"warn", "already_installed", "replace", "overlay_folders"}},
        {"repack_into.uninstall", {"normal", "skip", "defer", "recursive"}},
        {"create_folder.uninstall", {"normal", "skip", "defer", "recursive"}},
        {"repack.type", {"kvrcopy", "deletemarker", "patch", "copypatch"}},
    };
    return s_keywords;
}

void CheckAccepted(OperationKind kind, const char** attributes)
{
    const std::string element = ElementOf(kind);
    const auto allowed = AllowedAttributes().find(element);
    if (allowed == AllowedAttributes().end()) {
        g_refusals.push_back("unexpected element " + element);
        return;
    }
    for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2) {
        const std::string name = pair[0];
        if (allowed->second.count(name) == 0)
            g_refusals.push_back(element + ": attribute " + name);
        const auto words = Keywords().find(element + "." + name);
        if (words != Keywords().end() && words->second.count(pair[1]) == 0)
            g_refusals.push_back(element + ": " + name + "=" + pair[1]);
    }
    // The operation's own class, where it has arrived, reads them too.
    FileOperation* real = nullptr;
    const Result made = GetDefaultOperationFactory(kind)(&real, attributes);
    delete real;
    if (made.GetMessage().find("is not available") == std::string::npos && !made.IsOK())
        g_refusals.push_back(element + ": " + made.GetMessage());
}

template <uint32_t Index>
Result Record(FileOperation** operation, const char** attributes)
{
    constexpr OperationKind kind = static_cast<OperationKind>(Index);
    Recorded recorded{kind, {}};
    for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2)
        recorded.attributes.emplace_back(pair[0], pair[1]);
    g_recorded.push_back(std::move(recorded));
    CheckAccepted(kind, attributes);
    *operation = new RecordedOperation();
    return Result();
}

template <uint32_t... Index>
constexpr std::array<OperationFactory, k_operationKindCount> MakeRecorders(std::integer_sequence<uint32_t, Index...>)
{
    return {&Record<Index>...};
}

const std::array<OperationFactory, k_operationKindCount> k_recorders =
    MakeRecorders(std::make_integer_sequence<uint32_t, k_operationKindCount>());

std::string Describe(OperationKind kind, const Attributes& attributes)
{
    std::string text = GetOperationClassName(kind);
    for (size_t i = 0; i < attributes.size(); ++i)
        text += (i == 0 ? "(" : ",") + attributes[i].first + "=" + attributes[i].second;
    return attributes.empty() ? text : text + ")";
}

std::string FromHex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// The operations the script's elements make, in order, from Python's
// reading of the file: "S name attr=hex..." and "E name" per element.
std::vector<std::string> ExpectedOperations(const std::string& path)
{
    static const char* const k_lister =
        "import sys, xml.etree.ElementTree as ET\n"
        "for event, element in ET.iterparse(sys.argv[1], events=('start', 'end')):\n"
        "    if event == 'start':\n"
        "        print(' '.join(['S', element.tag] + ['%s=%s' % (k, v.encode().hex()) for k, v in "
        "element.attrib.items()]))\n"
        "    else:\n"
        "        print('E ' + element.tag)\n";
    const Tarvolin::Test::ProgramResult listed = Tarvolin::Test::RunProgram({"python3", "-c", k_lister, path});
    EXPECT_EQ(listed.exitCode, 0);
    std::vector<std::string> expected;
    size_t start = 0;
    while (start < listed.output.size()) {
        size_t end = listed.output.find('\n', start);
        if (end == std::string::npos)
            end = listed.output.size();
        std::vector<std::string> words;
        for (size_t at = start; at < end;) {
            size_t space = listed.output.find(' ', at);
            if (space == std::string::npos || space > end)
                space = end;
            words.push_back(listed.output.substr(at, space - at));
            at = space + 1;
        }
        start = end + 1;
        if (words.size() < 2)
            continue;
        const bool opening = words[0] == "S";
        const std::string& name = words[1];
        if (name == "install") {
            if (opening) {
                expected.push_back("BeginInstall");
                expected.push_back("OpenPass");
            } else {
                expected.push_back("FinishInstall");
            }
            continue;
        }
        Attributes attributes;
        for (size_t i = 2; i < words.size(); ++i) {
            const size_t equals = words[i].find('=');
            attributes.emplace_back(words[i].substr(0, equals), FromHex(words[i].substr(equals + 1)));
        }
        for (const OperationElement& element : k_operationElements) {
            if (name == element.element && (element.tag == ElementTag::Start) == opening)
                expected.push_back(Describe(element.kind, opening ? attributes : Attributes()));
        }
    }
    return expected;
}

// Parses the script with recording factories; checks what the parser made
// against Python's reading and that everything was accepted.
void ExpectParsedInOrder(const std::string& path, const std::string& what)
{
    g_recorded.clear();
    g_refusals.clear();
    for (uint32_t i = 0; i < k_operationKindCount; ++i)
        SetOperationFactory(static_cast<OperationKind>(i), k_recorders[i]);
    ::Conditions.ClearTemporary();
    ASSERT_FALSE(::Conditions.IsSet("Win32"));
    FileOperationList list;
    const Result parsed = FileListParser::LoadFromFile(path.c_str(), &list);
    for (uint32_t i = 0; i < k_operationKindCount; ++i)
        SetOperationFactory(static_cast<OperationKind>(i), nullptr);

    EXPECT_TRUE(parsed.IsSuccess()) << what << ": " << parsed.GetMessage();
    std::vector<std::string> made;
    for (const Recorded& recorded : g_recorded)
        made.push_back(Describe(recorded.kind, recorded.attributes));
    EXPECT_EQ(made, ExpectedOperations(path)) << what;
    EXPECT_EQ(list.GetCount(), made.size()) << what;
    EXPECT_EQ(g_refusals, std::vector<std::string>()) << what;
    std::string key;
    EXPECT_TRUE(::Symbols.Get("PublicKey", &key)) << what;
    EXPECT_EQ(key, GetPatchArchiveKeyText()) << what;
    list.Clear();
    ::Symbols.Clear();
}

// --- the models -------------------------------------------------------------------------------

// A symbolic link at folder/name to target.
void Link(const std::string& folder, const std::string& name, const std::string& target)
{
    std::filesystem::create_directories(std::filesystem::path(folder + "/" + name).parent_path());
    ASSERT_EQ(symlink(target.c_str(), (folder + "/" + name).c_str()), 0) << name;
}

// name under folder, n folder levels deep ("L1/L2/.../Ln/name").
std::string Deep(int n, const std::string& name)
{
    std::string path;
    for (int i = 1; i <= n; ++i)
        path += "L" + std::to_string(i) + "/";
    return path + name;
}

// Four names of 200 bytes, the last with an ampersand.
std::string LongPath()
{
    return "Data\\enUS\\" + std::string(200, 'a') + "\\" + std::string(200, 'b') + "\\" + std::string(200, 'c') +
           "\\" + std::string(190, 'd') + "&dd.txt";
}

const Members k_sharedBackup = {{"Shared.dll", std::string(120, 's')}, {"Other.txt", "other"}};

std::vector<ScriptModel> Models()
{
    return {
        {
            .name = "delete-all-absent",
            .files = {"Readme.txt"},
            .deleteList = "Gone.txt\r\nData\\Old\\\r\nMissing.app\r\n",
            .patchVersion = "1.4.2 \"Dusk\" & <Veil>",
        },
        {
            // Foo.app then foo.APP: one line for the first; one-byte lines
            // ignored; a link is removed as the link, a dangling one too.
            .name = "delete-mixed",
            .languages = {"enUS"},
            .files = {"Foo.app/Contents/Info.plist", "Readme.txt", "Old/", "Saved/Keep.txt", "Data & <More>/"},
            .prepare =
                [](const std::string& folder) {
                    Link(folder, "LinkedData", folder + "/Saved");
                    Link(folder, "Dangling", folder + "/nothing-here");
                },
            .deleteList = "Foo.app\r\nfoo.APP\r\n \r\nx\r\nReadme.txt\nOld\rLinkedData\\\r\nDangling\r\n"
                          "Data & <More>\r\n",
        },
        {
            // 15 folder levels below the install folder are examined, the
            // 16th is not.
            .name = "leftover-depth",
            .languages = {"enUS"},
            .files = {Deep(15, "Notes.TEMPORARY"), Deep(16, "Notes.TEMPORARY"), Deep(3, "Keep.txt")},
        },
        {
            .name = "leftover-sparse",
            .languages = {"enUS"},
            .prepare =
                [](const std::string& folder) {
                    ASSERT_TRUE(Tarvolin::Test::WriteFile(folder + "/a.Trash", std::string()));
                    ASSERT_EQ(truncate((folder + "/a.Trash").c_str(), 5000000000LL), 0);
                },
        },
        {
            .name = "cache-slots",
            .languages = {"enUS", "frFR"},
        },
        {
            // A French backup holding a patched file: one patch line in the
            // backup block, no carry-over line for it; the other file of the
            // backup carries over.
            .name = "french-backup-patched",
            .languages = {"enUS", "frFR"},
            .files = {"Launcher.cfg"},
            .patchList = "Launcher.cfg;patches\\Launcher.cfg.patch;frFR\r\n",
            .hardDiskList = "Launcher.cfg;frFR\r\nOther.txt;frFR\r\n",
            .backups = {{"frFR", {{"Launcher.cfg", std::string(40, 'l')}, {"Other.txt", "other"}}}},
        },
        {
            // A "base" file with two backed-up languages: one on-disk line
            // (first language), a backup line per language.
            .name = "base-two-languages",
            .languages = {"enUS", "frFR"},
            .files = {"Shared.dll"},
            .patchList = "Shared.dll;patches\\Shared.dll.patch;base\r\n",
            .hardDiskList = "Shared.dll;base\r\n",
            .backups = {{"enUS", k_sharedBackup}, {"frFR", k_sharedBackup}},
        },
        {
            // The last language has no backup archive: the base file, patched
            // from the English backup, is not patched again from the disk,
            // and each rebuild names it once.
            .name = "base-last-language-without-backup",
            .languages = {"enUS", "frFR"},
            .files = {"Shared.dll"},
            .patchList = "Shared.dll;patches\\Shared.dll.patch;base\r\n",
            .hardDiskList = "Shared.dll;base\r\n",
            .backups = {{"enUS", k_sharedBackup}},
        },
        {
            .name = "universal",
            .languages = {"enUS"},
            .patchList = "Tools\\Helper.exe;patches\\Helper.exe;enUS\r\nSettings\\RunOnce.cfg;patches\\RunOnce.cfg;"
                         "enUS\r\n",
            .hardDiskList = "Tools\\Helper.exe;enUS\r\nSettings\\RunOnce.cfg;enUS\r\n",
            .universal = true,
        },
        {
            .name = "ignore-backup-kvr",
            .languages = {"enUS"},
            .files = {"Config.wtf"},
            .patchList = "Config.wtf;patches\\Config.wtf.patch;enUS\r\n",
            .hardDiskList = "Config.wtf;enUS\r\n",
            .backups = {{"enUS", {{"Config.wtf", "config"}}}},
            .ignoreBackupKvr = true,
        },
        {
            // Optional and run-once files patched on disk.
            .name = "disk-optional-run-once",
            .languages = {"enUS"},
            .files = {"Settings/RunOnce.cfg", "Data/enUS/Notes.txt"},
            .patchList = "Settings\\RunOnce.cfg;patches\\RunOnce.patch;enUS\r\n"
                         "Data\\enUS\\Notes.txt;patches\\Notes.patch;enUS\r\n",
            .hardDiskList = "Settings\\RunOnce.cfg;enUS\r\nData\\enUS\\Notes.txt;enUS\r\n",
            .optionalList = "Data\\enUS\\Notes.txt\r\n",
            .hasOptionalList = true,
        },
        {
            // Without an uninstall path the uninstaller's files get no line;
            // the backup's copy only carries over, and nothing is rebuilt.
            .name = "uninstaller-without-path",
            .languages = {"enUS"},
            .patchList = "Uninstall.exe;patches\\Uninstall.exe.patch;base\r\n",
            .hardDiskList = "Uninstall.exe;base\r\n",
            .backups = {{"enUS", {{"Uninstall.exe", std::string(64, 'u')}}}},
        },
        {
            .name = "uninstaller-with-path",
            .languages = {"enUS"},
            .patchList = "Uninstall.exe;patches\\Uninstall.exe.patch;base\r\n",
            .hardDiskList = "Uninstall.exe;base\r\n",
            .uninstallPath = true,
        },
        {
            .name = "revert-versions-path",
            .languages = {"enUS"},
            .patchList = "Versions\\Base100\\Game.app\\Info;patches\\Info.patch;enUS\r\n",
            .revertList = "Versions\\Base100\\Game.app\\Info;enUS\r\n",
            .hardDiskList = "Versions\\Base100\\Game.app\\Info;enUS\r\n",
            .baseArchives = {"enUS"},
            .installBuild = "ase200",
        },
        {
            // German-only base lines: the French rebuild still opens and
            // closes the French base archive.
            .name = "german-base-in-french",
            .languages = {"deDE", "frFR"},
            .patchList = "Data\\deDE\\Readme.txt;patches\\Readme.patch;deDE\r\n",
            .revertList = "Data\\deDE\\Readme.txt;deDE\r\n",
            .hardDiskList = "Data\\deDE\\Readme.txt;deDE\r\n",
            .baseArchives = {"deDE", "frFR"},
        },
        {
            // Lines far beyond 1023 characters are written whole.
            .name = "long-line",
            .languages = {"enUS"},
            .patchList = LongPath() + ";patches\\long.patch;enUS\r\n",
            .hardDiskList = LongPath() + ";enUS\r\n",
        },
    };
}

class PatchScriptGoldenTest : public PatchScriptFixture {};

TEST_F(PatchScriptGoldenTest, ScriptsEqualTheirGoldenFilesAndParse)
{
    const bool update = std::getenv("TARVOLIN_UPDATE_GOLDEN") != nullptr;
    for (const ScriptModel& model : Models()) {
        SCOPED_TRACE(model.name);
        RestoreAll();
        const std::unique_ptr<ScriptRun> run = RunModel(model);
        for (size_t i = 0; i < run->results.size(); ++i)
            EXPECT_TRUE(run->results[i].IsSuccess()) << model.name << " writer " << i << ": "
                                                     << run->results[i].GetMessage();
        for (const auto& [key, record] : run->records)
            EXPECT_FALSE(record.isHardDiskFile) << model.name << ": " << key << " left";

        const std::string normalized = Normalize(*run);
        if (update) {
            ASSERT_TRUE(Tarvolin::Test::WriteFile(GoldenPath(model.name), normalized));
        }
        EXPECT_EQ(normalized, Tarvolin::Test::ReadFile(GoldenPath(model.name))) << model.name;
        ExpectWellFormed(run->scriptPath, model.name);
        ExpectParsedInOrder(run->scriptPath, model.name);
    }
}

} // namespace
