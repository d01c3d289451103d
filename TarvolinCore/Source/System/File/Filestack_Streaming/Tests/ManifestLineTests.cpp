// The line syntax shared by every manifest: line splitting, trimming, server
// URLs and entry fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "System/File/Filestack_Streaming/ManifestReader.h"

using namespace Tarvolin::File::Manifests;

namespace {

// Owns copies of the key and the value, so a result outlives the buffer that Split() parses.
// hasKey tells an empty key from none: "=v" has the key "", "no equals" has no key, and both leave
// an empty string in key.
struct Line {
    bool parsed;
    bool hasKey;
    std::string key;
    std::string value;
    size_t consumed;
};

Line Split(std::string text, ManifestLineForm form)
{
    text.push_back('\0');
    char* value = nullptr;
    char* key = nullptr;
    size_t consumed = 0;
    Line line{};
    line.parsed = ParseManifestLine(text.data(), &value, &key, &consumed, form);
    if (line.parsed) {
        line.hasKey = key != nullptr;
        line.key = key != nullptr ? key : "";
        line.value = value;
        line.consumed = consumed;
    }
    return line;
}

TEST(ManifestLine, SplitsKeyAndValueAndCountsTheLineBreakRun)
{
    // The first '=' ends the key and the last one starts the value. consumed is the step to the
    // next line: "key=" is 4 characters and the five line break characters behind it make 9, so
    // blank lines vanish with the line before them. Blanks stay in both parts, as in "  Version ";
    // taking them off is a separate step.
    struct Case {
        const char* text;
        bool hasKey;
        const char* key;
        const char* value;
        size_t consumed;
    } cases[] = {
        {"a=b\nnext", true, "a", "b", 4},
        {"a=b=c\n", true, "a", "c", 6},            // the text between the '=' is lost
        {"key=\r\n\r\n\nx", true, "key", "", 9},  // a run of line breaks is one
        {"no equals\r", false, "", "no equals", 10},
        {"=v\n", true, "", "v", 3},
        {"  Version =  2\n", true, "  Version ", "  2", 15},
        {"last", false, "", "last", 4},            // general form: the end of the text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Line line = Split(c.text, ManifestLineForm::general);
        ASSERT_TRUE(line.parsed);
        EXPECT_EQ(line.hasKey, c.hasKey);
        EXPECT_EQ(line.key, c.key);
        EXPECT_EQ(line.value, c.value);
        EXPECT_EQ(line.consumed, c.consumed);
    }
}

TEST(ManifestLine, TopFormRefusesTheEndWithoutLineBreakAndBothRefuseNul)
{
    EXPECT_FALSE(Split("server=a", ManifestLineForm::topManifest).parsed);
    EXPECT_TRUE(Split("server=a\n", ManifestLineForm::topManifest).parsed);
    // An empty text is no line even in the general form, which otherwise takes the end of the text
    // for the end of a line.
    EXPECT_FALSE(Split("", ManifestLineForm::general).parsed);
    EXPECT_FALSE(Split("", ManifestLineForm::topManifest).parsed);
}

TEST(ManifestLine, TrimsBlanksTabsAndLineBreaksAtBothEnds)
{
    std::string text = " \t\r\nVersion \t\n";
    EXPECT_STREQ(TrimManifestText(text.data()), "Version");
    std::string blank = " \t ";
    EXPECT_STREQ(TrimManifestText(blank.data()), "");
    EXPECT_EQ(TrimManifestText(nullptr), nullptr);
}

TEST(ManifestLine, SplitsServerURLs)
{
    struct Case {
        const char* url;
        bool split;
        const char* base;
        const char* path;
    } cases[] = {
        {"http://host/a/b/", true, "http://host/", "a/b/"},
        {"HTTP://Host:8080//a", true, "HTTP://Host:8080/", "a"},  // the run of '/' goes
        {"file:///srv/data/", true, "file:///", "srv/data/"},
        {"http://host/", true, "http://host/", ""},
        {"http://host", false, "", ""},  // no '/' after the scheme
        {"https://host/a", false, "", ""},
        {"ftp://host/a", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Tarvolin::StdString base;
        Tarvolin::StdString path;
        ASSERT_EQ(SplitServerURL(c.url, base, path), c.split);
        if (c.split) {
            EXPECT_EQ(std::string(base.c_str()), c.base);
            EXPECT_EQ(std::string(path.c_str()), c.path);
        }
    }
    Tarvolin::StdString base;
    Tarvolin::StdString path;
    EXPECT_FALSE(SplitServerURL(nullptr, base, path));
}

TEST(ManifestLine, FieldsCountOnlyWithASemicolonBehindThemUnlessLateEnough)
{
    // countsAtEndFrom is the number, counted from 1, of the first field that the end of the text
    // may close. With 4, "a;1;v" loses v, its third field. With maximum 3 and countsAtEndFrom 5 no
    // field gets that far, so each one needs its ';'.
    struct Case {
        const char* text;
        int maximum;
        int countsAtEndFrom;
        std::vector<std::string> fields;
    } cases[] = {
        {"a;1;v;0", 4, 4, {"a", "1", "v", "0"}},   // the fourth counts at the end
        {"a;1;v;0;x;y", 4, 4, {"a", "1", "v", "0"}},
        {"a;1;v", 4, 4, {"a", "1"}},               // the third lacks its ';'
        {";;a;;;1;", 4, 4, {"a", "1"}},            // runs of ';' split once
        {"a", 4, 4, {}},
        {"", 4, 4, {}},
        {"n;http://h/p", 2, 2, {"n", "http://h/p"}},
        {"n;16384;1048576;", 3, 5, {"n", "16384", "1048576"}},
        {"n;16384;1048576", 3, 5, {"n", "16384"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        // Has room for the largest maximum in the table; a case with a higher one needs a longer
        // array.
        char* fields[4] = {};
        const int count = SplitManifestFields(text.data(), fields, c.maximum, c.countsAtEndFrom);
        ASSERT_EQ(count, int(c.fields.size()));
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(fields[i], c.fields[size_t(i)]);
    }
}

} // namespace
