// The console program and power cuts, as a person would meet them: the
// sample product with bulk data installed over an older install whose every
// file differs, on model file systems of the test's own (TestSupport/
// ModelFileSystem.*) that keep only what fsync, fdatasync and syncfs made
// durable. The preloaded fault shim kills the program before each of the
// install's durability points, and at a random write or rename between
// them; then the power is cut, and the next start (a run the person cancels
// at the licence) runs on what survived. Then the power is cut once more
// and a plain run follows. After each, the product is wholly old or wholly
// new by sha256 of every file, with the shortcut and the settings file's
// values ("Version" among them), and nothing is left over: no working or
// parked file, no journal, no copy of the settings file. A cut right after
// the program said it installed the product leaves it wholly new.
//
// The product lies on one model file system and the state and settings
// folders (XDG_STATE_HOME, XDG_CONFIG_HOME) on another, as a home on the
// system disk and games on a second disk; then everything on one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Installer/Source/Console/Tests/CrashRunFixture.h"
#include "TestSupport/ModelFileSystem.h"
#include "TestSupport/TestSupport.h"

namespace fs = std::filesystem;
using CrashRun::Call;
using CrashRun::IsStagingName;
using CrashRun::k_installAnswer;
using CrashRun::k_olderVersion;
using CrashRun::k_preferences;
using CrashRun::k_shortcut;
using CrashRun::k_stride;
using CrashRun::Killed;
using CrashRun::ReadCalls;
using CrashRun::Told;
using SampleTree::Snapshot;
using SampleTree::Tree;
using Tarvolin::Test::ModelFileSystem;
using Tarvolin::Test::ProgramResult;

namespace {

// The person's own files, named like the installer's working and parked
// files: never the installer's to remove.
const std::map<std::string, std::string> k_planted = {
    {"Data/Readme.txt.temp", "my draft of the read-me\n"},
    {"Data/Maps/Forest.map.0badf00d.Trash", "a map I drew\n"},
    {"Saves/Slot1.sav.Trash", "an old save\n"},
};

// The tree without the install log (its own copies "<log>.%08X.new" stay,
// to count as left over).
Tree Product(Tree tree)
{
    return CrashRun::WithoutInstallLog(std::move(tree));
}

enum class Layout { k_twoFileSystems, k_oneFileSystem };

void PrintTo(Layout layout, std::ostream* out)
{
    *out << (layout == Layout::k_twoFileSystems ? "product apart from state and settings" : "all on one");
}

class PowerCut : public ::testing::TestWithParam<Layout> {
protected:
    static void SetUpTestSuite() { s_sample.Pack("tarvolin-powercut-", true); }
    static void TearDownTestSuite() { s_sample.Release(); }

    void SetUp() override
    {
        ASSERT_TRUE(s_sample.Ready()) << "the sample product could not be packed";
        ASSERT_FALSE(m_folder.Folder().empty());
        for (const char* folder : {"home", "tmp", "older", "product", "settings"})
            fs::create_directories(m_folder.Path(folder));
        std::string why = m_product.Start(m_folder.Path("product"), m_folder.Path("product-data"));
        if (why.empty() && GetParam() == Layout::k_twoFileSystems)
            why = m_settings.Start(m_folder.Path("settings"), m_folder.Path("settings-data"));
        if (!why.empty())
            GTEST_SKIP() << why;
        for (const std::string& folder : {StateFolder(), ConfigFolder()})
            fs::create_directories(folder);

        // The older install: the product installed, then every file of it
        // changed, the shortcut pointing elsewhere, the person's files among
        // them and the settings naming an older version.
        const ProgramResult older = Run({"--destination=" + Destination()});
        ASSERT_EQ(older.exitCode, 0) << older.output;
        CrashRun::MakeOlder(Destination(), k_planted, {}, Preferences());
        if (HasFatalFailure())
            return;
        ClearJournals();
        for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
                 {Destination(), "older/product"}, {StateFolder(), "older/state"}, {ConfigFolder(), "older/config"}}) {
            fs::create_directories(m_folder.Path(to));
            ASSERT_EQ(Tarvolin::Test::RunToExit({"cp", "-a", from + "/.", m_folder.Path(to)}), 0);
        }
        m_old = Product(Snapshot(Destination()));
        m_oldSettings = Settings();
        ASSERT_EQ(Version(), k_olderVersion);

        // What a plain run says when there is nothing to set right.
        Restore();
        m_plain = PlainRun().output;

        // The whole install over it, with the calls it makes.
        Restore();
        const ProgramResult whole = Install({"TARVOLIN_FAULT_PATHS=" + Paths()});
        ASSERT_EQ(whole.exitCode, 0) << whole.output;
        m_new = Product(Snapshot(Destination()));
        m_newVersion = Version();
        m_newSettings = Settings();
        ASSERT_NE(m_newVersion, k_olderVersion);
        for (const auto& [path, sum] : m_old)
            if (sum != "d" && k_planted.count(path) == 0) {
                EXPECT_NE(m_new[path], sum) << path << " is the same in the older install";
            }
        for (const auto& [name, content] : k_planted)
            ASSERT_EQ(m_new.at(name), m_old.at(name)) << name;
        ASSERT_TRUE(m_new.count(k_shortcut) != 0 && m_new.at(k_shortcut) != m_old.at(k_shortcut));
        m_calls = ReadCalls(Log());
        std::string detail;
        ASSERT_EQ(Look(&detail), "new") << detail;
    }

    void TearDown() override
    {
        m_product.Stop();
        m_settings.Stop();
    }

    std::string Destination() const { return m_folder.Path("product/Sample Quest"); }
    std::string SettingsRoot() const
    {
        return m_folder.Path(GetParam() == Layout::k_twoFileSystems ? "settings" : "product");
    }
    std::string StateFolder() const { return SettingsRoot() + "/state"; }
    std::string ConfigFolder() const { return SettingsRoot() + "/config"; }
    std::string Preferences() const { return ConfigFolder() + "/" + k_preferences; }
    std::string Log() const { return m_folder.Path("calls.log"); }
    // The folders whose calls the shim counts: the model file systems.
    std::string Paths() const
    {
        return m_folder.Path("product") +
               (GetParam() == Layout::k_twoFileSystems ? ":" + m_folder.Path("settings") : std::string());
    }
    std::vector<ModelFileSystem*> Models()
    {
        if (GetParam() == Layout::k_twoFileSystems)
            return {&m_product, &m_settings};
        return {&m_product};
    }

    std::string Version() const { return CrashRun::VersionIn(Preferences()); }

    // Every value of the product's settings file, one line each.
    std::string Settings() const { return CrashRun::SettingsIn(Preferences()); }

    std::vector<std::string> Journals() const { return CrashRun::JournalsIn(StateFolder()); }
    void ClearJournals() const { CrashRun::ClearJournalsIn(StateFolder()); }

    // The older install again, made durable.
    void Restore()
    {
        for (const auto& [folder, copy] : std::vector<std::pair<std::string, std::string>>{
                 {Destination(), "older/product"}, {StateFolder(), "older/state"}, {ConfigFolder(), "older/config"}}) {
            Tarvolin::Test::RemoveTree(folder);
            fs::create_directories(folder);
            ASSERT_EQ(Tarvolin::Test::RunToExit({"cp", "-a", m_folder.Path(copy) + "/.", folder}), 0);
        }
        for (ModelFileSystem* model : Models())
            ASSERT_TRUE(model->Sync());
    }

    void Cut()
    {
        for (ModelFileSystem* model : Models())
            ASSERT_TRUE(model->Cut());
    }

    // The program with the person's folders private to the test and the
    // shim preloaded, so that its syncfs calls reach the model file systems;
    // `faults` configure the shim further.
    ProgramResult Run(const std::vector<std::string>& options, const std::vector<std::string>& faults = {},
                      const std::string& input = {}) const
    {
        std::string notify;
        for (const ModelFileSystem* model : {&m_product, &m_settings})
            if (!model->Mountpoint().empty())
                notify += (notify.empty() ? "" : ":") + model->ShimEntry();
        std::vector<std::string> shim = {"TARVOLIN_FAULT_SYNCFS_NOTIFY=" + notify};
        if (!faults.empty())
            shim.push_back("TARVOLIN_FAULT_LOG=" + Log());
        shim.insert(shim.end(), faults.begin(), faults.end());
        const CrashRun::PersonFolders folders = {m_folder.Path("home"), ConfigFolder(), StateFolder(), m_folder.Path("tmp")};
        return CrashRun::RunCommand(CrashRun::InstallerCommand(folders, s_sample.Tomes(), options, true, shim), input);
    }

    ProgramResult Install(const std::vector<std::string>& faults) const
    {
        fs::remove(Log());
        return Run({"--destination=" + Destination()}, faults, k_installAnswer);
    }

    // The next start: the person declines the licence, the first question.
    ProgramResult PlainRun() const
    {
        const ProgramResult run = Run({}, {}, "disagree\n");
        EXPECT_EQ(run.exitCode, 1) << run.output;
        return run;
    }

    // "old" or "new" when the product, its shortcut and its settings are
    // wholly the one or the other and nothing is left over; otherwise
    // "mixed" or either with ", left over", with what differs in `detail`.
    std::string Look(std::string* detail) const
    {
        const Tree tree = Product(Snapshot(Destination()));
        const std::string version = Version();
        const std::string empty = "f:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        std::string leftovers;
        for (const auto& [path, sum] : tree)
            if (IsStagingName(path) && m_old.count(path) == 0)
                leftovers += " " + path + (sum == empty ? " (empty)" : "");
        for (const std::string& journal : Journals())
            leftovers += " state: " + journal;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(ConfigFolder(), error)) {
            const std::string name = entry.path().filename().string();
            if (name != k_preferences)
                leftovers += " config: " + name;
        }
        size_t olds = 0, news = 0;
        std::string others;
        for (const auto& [path, sum] : tree) {
            const auto o = m_old.find(path);
            const auto n = m_new.find(path);
            const bool isOld = o != m_old.end() && o->second == sum;
            const bool isNew = n != m_new.end() && n->second == sum;
            if (isOld && isNew)
                continue;
            if (isOld || isNew)
                (isOld ? olds : news) += 1;
            else if (!IsStagingName(path) || m_old.count(path) != 0)
                others += " " + path + (sum == empty ? " (empty)" : " (neither)");
        }
        for (const auto& [path, sum] : m_new)
            if (tree.count(path) == 0 && path != k_shortcut)
                others += " " + path + " (missing)";
        const auto shortcut = tree.find(k_shortcut);
        *detail = std::to_string(olds) + " old, " + std::to_string(news) + " new; Version " +
                  (version == k_olderVersion ? "old" : version == m_newVersion ? "new" : version) + "; shortcut " +
                  (shortcut == tree.end()                          ? "missing"
                   : shortcut->second == m_new.at(k_shortcut) ? "new"
                   : shortcut->second == m_old.at(k_shortcut) ? "old"
                                                              : "neither");
        if (!others.empty())
            *detail += ";" + others;
        if (!leftovers.empty())
            *detail += "; left over:" + leftovers;
        const std::string settings = Settings();
        if (settings != m_oldSettings && settings != m_newSettings)
            *detail += "; the settings are neither the old nor the new ones: " + settings;
        const bool old = tree == m_old && settings == m_oldSettings;
        const bool fresh = tree == m_new && settings == m_newSettings;
        return std::string(old ? "old" : fresh ? "new" : "mixed") + (leftovers.empty() ? "" : ", left over");
    }

    // One run cut short with the faults, the power cut, the next start;
    // the power cut again and a plain run. Whether both ended wholly old or
    // wholly new; one line of the table on the output.
    bool CutAndRestart(const std::vector<std::string>& faults, const std::string& label)
    {
        Restore();
        const ProgramResult run = Install(faults);
        const std::string ran = Killed(run) ? "killed" : "exit " + std::to_string(run.exitCode);
        Cut();
        const ProgramResult next = PlainRun();
        std::string firstDetail;
        const std::string first = Look(&firstDetail);
        Cut();
        const ProgramResult second = PlainRun();
        std::string lastDetail;
        const std::string last = Look(&lastDetail);
        const bool whole = first == "old" || first == "new";
        EXPECT_TRUE(whole) << label << ": after the next start " << first << ": " << firstDetail
                           << "\nThe next start said: " << next.output;
        // What it said is what it did.
        if (first == "old") {
            EXPECT_EQ(next.output.find("has been completed"), std::string::npos) << label << ": " << next.output;
        }
        if (first == "new") {
            EXPECT_EQ(next.output.find("has been undone"), std::string::npos) << label << ": " << next.output;
        }
        EXPECT_EQ(last, first) << label << ": after a second cut and a plain run: " << lastDetail;
        // A later start tells nothing new (it may tell again what the next
        // start did, when the cut took that back before it was durable).
        std::istringstream lines(second.output);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && m_plain.find(line) == std::string::npos) {
                EXPECT_NE(next.output.find(line), std::string::npos) << label << ": a later start said " << line;
            }
        std::printf("| %s | %s | %s: %s | %s | %s |\n", Short(label).c_str(), ran.c_str(), first.c_str(),
                    Short(firstDetail).c_str(), last.c_str(), Short(Told(next.output, m_plain)).c_str());
        std::fflush(stdout);
        return whole && last == first;
    }

    // A path or a call's text with the test's folder left out, for the table.
    std::string Short(std::string text) const
    {
        const std::string folder = m_folder.Folder() + "/";
        for (size_t at; (at = text.find(folder)) != std::string::npos;)
            text.erase(at, folder.size());
        return text;
    }

    // The counted calls on the model file systems.
    std::vector<Call> Of(const std::vector<std::string>& kinds) const
    {
        std::vector<Call> chosen;
        for (const Call& call : m_calls)
            if (std::find(kinds.begin(), kinds.end(), call.kind) != kinds.end())
                chosen.push_back(call);
        return chosen;
    }

    static void Summary(int whole, int cuts)
    {
        std::printf("%d of %d cuts ended wholly old or wholly new with nothing left over\n", whole, cuts);
    }

    static inline CrashRun::PackedSample s_sample;
    Tarvolin::Test::TempFolder m_folder{"tarvolin-powercut-run-", s_sample.Folder()};
    // (After the folder, so that they are unmounted before it is removed.)
    ModelFileSystem m_product;
    ModelFileSystem m_settings;
    Tree m_old;
    Tree m_new;
    std::string m_newVersion;
    std::string m_oldSettings;
    std::string m_newSettings;
    std::string m_plain;
    std::vector<Call> m_calls;
};

// The power cut just before each fsync, fdatasync and syncfs the install
// makes on the model file systems (the program killed there, then the cut).
TEST_P(PowerCut, BeforeEachDurabilityPoint)
{
    const std::vector<Call> syncs = Of({"sync"});
    ASSERT_GE(syncs.size(), 3u);
    std::printf("| cut before | the run | after the next start | after a second cut and a plain run | the next start said |\n");
    int whole = 0, cuts = 0;
    for (size_t i = 0; i < syncs.size(); i += k_stride) {
        const Call& sync = syncs[i];
        whole += CutAndRestart({"TARVOLIN_FAULT_PATHS=" + Paths(), "TARVOLIN_FAULT_KILL=sync:" + std::to_string(sync.number)},
                               "sync " + std::to_string(sync.number) + " (" + sync.what + ")")
                     ? 1
                     : 0;
        ++cuts;
    }
    Summary(whole, cuts);
}

// The power cut at a write or rename drawn at random between each two
// durability points (and before the first and after the last).
TEST_P(PowerCut, AtRandomPointsBetweenThem)
{
    std::vector<std::vector<Call>> spans(1);
    for (const Call& call : Of({"write", "rename", "sync"})) {
        if (call.kind == "sync")
            spans.emplace_back();
        else
            spans.back().push_back(call);
    }
    std::mt19937 random(GetParam() == Layout::k_twoFileSystems ? 6621 : 6622);
    std::vector<Call> chosen;
    for (const std::vector<Call>& span : spans)
        if (!span.empty())
            chosen.push_back(span[random() % span.size()]);
    ASSERT_GE(chosen.size(), 3u);
    std::printf("| cut at | the run | after the next start | after a second cut and a plain run | the next start said |\n");
    int whole = 0, cuts = 0;
    for (size_t i = 0; i < chosen.size(); i += k_stride) {
        const Call& call = chosen[i];
        whole += CutAndRestart({"TARVOLIN_FAULT_PATHS=" + Paths(),
                                "TARVOLIN_FAULT_KILL=" + call.kind + ":" + std::to_string(call.number)},
                               call.kind + " " + std::to_string(call.number) + " (" + call.what + ")")
                     ? 1
                     : 0;
        ++cuts;
    }
    Summary(whole, cuts);
}

// The program said the product was installed and ended with 0: a cut then
// leaves it wholly new, at once and after the next start.
TEST_P(PowerCut, AfterTheProgramEndedWithZero)
{
    Restore();
    const ProgramResult run = Install({});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    ASSERT_NE(run.output.find("was installed into: "), std::string::npos) << run.output;
    Cut();
    std::string detail;
    const std::string outcome = Look(&detail);
    EXPECT_EQ(outcome, "new") << detail;
    const ProgramResult next = PlainRun();
    std::string nextDetail;
    const std::string afterNext = Look(&nextDetail);
    EXPECT_EQ(afterNext, "new") << nextDetail << "\nThe next start said: " << next.output;
    EXPECT_EQ(next.output, m_plain);
    std::printf("| cut after exit 0 | %s: %s | after the next start %s: %s | %s |\n", outcome.c_str(),
                Short(detail).c_str(), afterNext.c_str(), Short(nextDetail).c_str(),
                Short(Told(next.output, m_plain)).c_str());
}

INSTANTIATE_TEST_SUITE_P(Layouts, PowerCut, ::testing::Values(Layout::k_twoFileSystems, Layout::k_oneFileSystem),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             return info.param == Layout::k_twoFileSystems ? std::string("TwoFileSystems")
                                                                          : std::string("OneFileSystem");
                         });

} // namespace
