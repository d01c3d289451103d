// The skin archive and its lookups: a table of lookups over a skin archive
// written by the archive library's writer and over a folder-backed bundle
// (the locale's folder, the three English fallbacks, the top level, an
// empty entry), the opening order with a missing and a damaged archive, and
// the picture and data forms the front end gets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/Tests/ArchiveCreateSupport.h"
#include "Shared/SkinHandling/SkinArchive.h"
#include "TestSupport/TestSupport.h"

namespace {

// The entries of the test skin: name -> contents ("" is an empty entry).
const std::map<std::string, std::string> k_entries = {
    {"enUS/btn_ok.png", "\x89PNG\r\n\x1a\nus-ok"},
    {"enUS/only_us.png", "us-only"},
    {"enGB/btn_ok.png", "gb-ok"},
    {"zhTW/tw.png", "tw"},
    {"zhCN/cn.png", "cn"},
    {"frFR/empty.png", ""},
    {"empty.png", "top-empty-fallback"},
    {"progressbar.png", "BMtop-bar"},
    {"frFR/btn_ok.png", "fr-ok"},
};

bool WriteArchive(const std::string& path)
{
    const ArchiveHandle archive = ArchiveWriteTest::CreateArchiveFile(path);
    if (archive == 0)
        return false;
    for (const auto& [name, contents] : k_entries) {
        Tarvolin::IOUnit* file = nullptr;
        if (!KFileCreateFile(archive, name.c_str(), static_cast<uint32_t>(contents.size()), 0, &file))
            return false;
        if (!contents.empty() &&
            !KFileWriteFile(file, reinterpret_cast<const uint8_t*>(contents.data()),
                            static_cast<uint32_t>(contents.size())))
            return false;
        Tarvolin::IOUnit::Release(file);
    }
    return KFileCloseArchive(archive);
}

void WriteFolder(const std::string& folder)
{
    for (const auto& [name, contents] : k_entries) {
        std::filesystem::create_directories(std::filesystem::path(folder + "/" + name).parent_path());
        ASSERT_TRUE(Tarvolin::Test::WriteFile(folder + "/" + name, contents));
    }
}

std::string Find(const char* name, const char* locale)
{
    uint32_t size = 0;
    uint8_t* data = FindSkinResource(name, locale != nullptr ? SkinLocaleCode(locale) : 0, &size);
    if (data == nullptr)
        return "<none>";
    std::string text(reinterpret_cast<const char*>(data), size);
    FreeSkinData(data);
    return text;
}

class SkinArchiveTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        GetSkinArchive().Close();
        GetSkinArchive().SetName(nullptr);
        m_resources = m_folder.Path("Resources");
        m_bundle = m_folder.Path("Sample.app");
        std::filesystem::create_directories(m_resources);
        std::filesystem::create_directories(m_bundle);
    }
    void TearDown() override
    {
        GetSkinArchive().Close();
        SetSkinLocale(nullptr);
    }

    Tarvolin::Test::TempFolder m_folder{"tarvolin-skin-"};
    std::string m_resources;
    std::string m_bundle;
};

TEST_P(SkinArchiveTest, LookupsFollowTheLocaleFallbacks)
{
    const bool archive = GetParam();
    GetSkinArchive().SetName("DezoVuradaz.kvr");
    if (archive)
        ASSERT_TRUE(WriteArchive(m_resources + "/DezoVuradaz.kvr"));
    else
        WriteFolder(m_bundle);
    ASSERT_TRUE(GetSkinArchive().Open(m_resources.c_str(), m_bundle.c_str()));
    EXPECT_EQ(GetSkinArchive().GetPath(), archive ? m_resources + "/DezoVuradaz.kvr" : m_bundle);

    const struct {
        const char* name;
        const char* locale; // null: the skin locale
        const char* expected;
    } rows[] = {
        {"btn_ok.png", "enGB", "gb-ok"},            // its own folder first
        {"only_us.png", "enGB", "us-only"},          // enGB falls back to enUS
        {"progressbar.png", "enGB", "BMtop-bar"},   // and to the top level
        {"tw.png", "enTW", "tw"},                    // enTW to zhTW
        {"cn.png", "enCN", "cn"},                    // enCN to zhCN
        {"only_us.png", "frFR", "<none>"},           // other locales: the top level only
        {"progressbar.png", "frFR", "BMtop-bar"},
        {"empty.png", "frFR", "<none>"},             // an empty entry gives nothing, no fallback
        {"empty.png", "deDE", "top-empty-fallback"},
        {"missing.png", "enUS", "<none>"},
        {"btn_ok.png", nullptr, "\x89PNG\r\n\x1a\nus-ok"}, // no skin locale: enUS
    };
    for (const auto& row : rows)
        EXPECT_EQ(Find(row.name, row.locale), row.expected) << row.name << " " << (row.locale ? row.locale : "-");

    // The skin locale decides when no code is given.
    const uint32_t before = GetSkinLocale();
    EXPECT_EQ(SetSkinLocale("frFR"), before);
    EXPECT_EQ(Find("btn_ok.png", nullptr), "fr-ok");
    EXPECT_EQ(SetSkinLocale(nullptr), SkinLocaleCode("frFR"));
    EXPECT_EQ(GetSkinLocale(), SkinLocaleCode("enUS"));

    // The data and picture forms.
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(SkinDataWithContentsOfFile("progressbar.png", &bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "BMtop-bar");
    SkinImage image;
    EXPECT_TRUE(SkinImageNamed("btn_ok.png", 1, &image));
    EXPECT_EQ(image.format, SkinImage::k_png);
    EXPECT_TRUE(SkinImageNamed("progressbar.png", 0, &image));
    EXPECT_EQ(image.format, SkinImage::k_bmp);
}

INSTANTIATE_TEST_SUITE_P(ArchiveAndFolder, SkinArchiveTest, ::testing::Values(true, false));

TEST_F(SkinArchiveTest, AMissingOrDamagedArchiveGivesWayToTheBundleFolder)
{
    WriteFolder(m_bundle);
    GetSkinArchive().SetName("DezoVuradaz.kvr");
    // Damaged: a file of that name that is no archive.
    ASSERT_TRUE(Tarvolin::Test::WriteFile(m_resources + "/DezoVuradaz.kvr", std::string(4096, 'x')));
    ASSERT_TRUE(GetSkinArchive().Open(m_resources.c_str(), m_bundle.c_str()));
    EXPECT_EQ(GetSkinArchive().GetPath(), m_bundle);
    EXPECT_EQ(Find("only_us.png", "enGB"), "us-only");
    // Opening again changes nothing.
    EXPECT_TRUE(GetSkinArchive().Open(nullptr, nullptr));
    EXPECT_EQ(GetSkinArchive().GetPath(), m_bundle);
    GetSkinArchive().Close();

    // Neither: the open fails and nothing is found.
    EXPECT_FALSE(GetSkinArchive().Open(m_resources.c_str(), m_folder.Path("missing.app").c_str()));
    EXPECT_EQ(Find("btn_ok.png", "enUS"), "<none>");

    // The default name.
    GetSkinArchive().SetName(nullptr);
    EXPECT_STREQ(GetSkinArchive().GetName(), "TQskin.kvr");
    GetSkinArchive().SetName(std::string(2000, 'n').c_str());
    EXPECT_EQ(std::string(GetSkinArchive().GetName()).size(), 1023u);
}

TEST_F(SkinArchiveTest, AMissingPictureIsReportedOnStandardError)
{
    WriteFolder(m_bundle);
    ASSERT_TRUE(GetSkinArchive().Open(m_resources.c_str(), m_bundle.c_str()));
    const std::string errPath = m_folder.Path("stderr.txt");
    std::fflush(stderr);
    const int saved = dup(2);
    const int file = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, 2);
    close(file);
    SkinImage image;
    const bool found = SkinImageNamed("nothing.png", 1, &image);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    EXPECT_FALSE(found);
    EXPECT_TRUE(image.bytes.empty());
    EXPECT_EQ(Tarvolin::Test::ReadFile(errPath), "FAILED TO LOAD:NSImage imageNamed:nothing.png fromKVR:1\n");
    // A name too long for an entry is no lookup at all.
    EXPECT_EQ(Find(std::string(1100, 'a').c_str(), "enUS"), "<none>");
}

} // namespace
