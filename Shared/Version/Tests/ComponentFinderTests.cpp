// Component descriptions, bundle versions, decoding locators and finding
// components in a fake install tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Shared/TRegCompat/TRegCompat.h"
#include "Shared/Version/BundleInfo.h"
#include "Shared/Version/Component.h"
#include "Shared/Version/ComponentFinder.h"
#include "System/ErrorState.h"
#include "VersionTestSupport.h"

using namespace Version;
using VersionTest::Description;
using VersionTest::FolderTest;
using VersionTest::MakeFolder;
using VersionTest::Show;
using VersionTest::WriteFile;
using VersionTest::WriteInfoPlist;

namespace {

// --- the description reader -------------------------------------------------

TEST(ComponentDescriptionTest, ReadsRecordsByTheElementRules)
{
    struct Case {
        const char* title;
        const char* text;
        bool parsed;
        const char* records;
    };
    // "P" is the record path given to each parse. In "77\n" the line break arrives as a piece of
    // its own and replaces "77"; "1&amp;2" arrives in three pieces and leaves "2". In
    // "GM2<b>x</b>" the x belongs to b and does not touch the product. No handler for external
    // entities is set, so "&e;" adds no text and the parse still succeeds.
    const Case cases[] = {
        {"two components in order",
         "<c><component><product>Ovn</product><name>enUS</name><version>1.2.3.4</version></component>"
         "<component><name>frFR</name><product>Ovn</product><version>5</version></component></c>",
         true, "[Ovn|enUS|1.2.3.4|P][Ovn|frFR|5|P]"},
        {"the last piece of text counts", "<component><product>Ovn</product><version>77\n</version></component>",
         true, "[Ovn||\n|P]"},
        {"entity references split text", "<component><version>1&amp;2</version></component>", true, "[||2|P]"},
        {"codes are cut to four", "<component><product>OvnBeta</product><name>Games</name></component>", true,
         "[OvnB|Game||P]"},
        {"codes reset at each component",
         "<x><component><product>Ovn</product><name>Game</name><version>9</version></component>"
         "<component></component></x>",
         true, "[Ovn|Game|9|P][|||P]"},
        {"text directly in component and in other elements means nothing",
         "<component>Ovn<note>Tool</note><product>GM2<b>x</b></product></component>", true, "[GM2|||P]"},
        {"elements are compared exactly",
         "<component><Product>Ovn</Product><NAME>Game</NAME><version>1</version></component>", true,
         "[||1|P]"},
        {"anywhere in the document", "<a><b><component><product>Tool</product></component></b></a>", true,
         "[Tool|||P]"},
        {"no component", "<components/>", true, ""},
        {"malformed", "<component><product>Ovn</product>", false, ""},
        {"mismatched", "<component><product>Ovn</name></component>", false, ""},
        {"not XML", "version 1.2.3.4", false, ""},
        {"empty", "", false, ""},
        {"external entity is not fetched",
         "<!DOCTYPE c [<!ENTITY e SYSTEM \"/etc/passwd\">]><component><version>&e;</version></component>", true,
         "[|||P]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // The list starts with a record to show that parsing appends and, on failure, leaves the
        // list alone. The fields are product, name, path and version, while Show prints the
        // version before the path, hence "kept|before" in the expectation.
        ComponentList records = {{"Old", "Rec", "before", "kept"}};
        EXPECT_EQ(ParseComponentDescription(c.text, std::strlen(c.text), "P", records), c.parsed);
        EXPECT_EQ(Show(records), std::string("[Old|Rec|kept|before]") + c.records);
    }
}

// --- bundle information dictionaries ----------------------------------------

TEST(BundleInfoTest, ReadsStringValuesAndRefusesOtherDocuments)
{
    BundleInfoDictionary dictionary;
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleVersion</key><string>2.1</string><key>Count</key><integer>3</integer>"
        "</dict></plist>";
    ASSERT_TRUE(dictionary.LoadFromMemory(xml.data(), xml.size()));
    std::string value;
    EXPECT_TRUE(dictionary.GetString("CFBundleVersion", value));
    EXPECT_EQ(value, "2.1");
    // An integer is not turned into text; the key counts as having no string value.
    EXPECT_FALSE(dictionary.GetString("Count", value));  // not a string
    EXPECT_FALSE(dictionary.GetString("Missing", value));

    // The dictionary still holds the good document when the first bad one arrives, so IsLoaded
    // being false also shows that a failed load drops what was there before.
    for (const std::string& bad :
         {std::string("<plist version=\"1.0\"><array><string>x</string></array></plist>"),
          std::string("garbage"), std::string("bplist00\x01\x02\x03", 11), std::string("<plist><dict>")}) {
        EXPECT_FALSE(dictionary.LoadFromMemory(bad.data(), bad.size())) << bad;
        EXPECT_FALSE(dictionary.IsLoaded());
    }
    EXPECT_FALSE(dictionary.LoadFromMemory(nullptr, 0));
}

TEST(BundleInfoTest, ZeroBytesInKeysAndValuesAreHarmless)
{
    // Made by plistlib: a binary dictionary whose keys and values hold zero bytes.
    const std::string folder = VersionTest::MakeTempFolder("tarvolin-version-plist-");
    const std::string path = folder + "/Info.plist";
    // The doubled backslashes leave the \x00 escapes to Python, where \x takes exactly two digits:
    // '2.1\x003' is "2.1", a zero byte and "3".
    ASSERT_TRUE(VersionTest::Run({"python3", "-c",
                                  "import plistlib, sys\n"
                                  "d = {'A\\x00B': 'x', 'CFBundleVersion': '2.1\\x003', 'K': 'v\\x00w'}\n"
                                  "open(sys.argv[1], 'wb').write(plistlib.dumps(d, fmt=plistlib.FMT_BINARY))\n",
                                  path}));
    const std::string bytes = VersionTest::ReadFile(path);
    // The bytes are already in memory, so the folder can go before any assertion on them ends the
    // test early.
    VersionTest::RemoveTree(folder);
    BundleInfoDictionary dictionary;
    ASSERT_TRUE(dictionary.LoadFromMemory(bytes.data(), bytes.size()));
    std::string value;
    ASSERT_TRUE(dictionary.GetString("CFBundleVersion", value));
    // The value ends at its zero byte; the 3 behind it must not turn the version into 2.13.
    EXPECT_EQ(value, "2.1");
    ASSERT_TRUE(dictionary.GetString("K", value));
    EXPECT_EQ(value, "v");
}

// A binary property list of the given objects (raw bytes each), object 0
// on top, with 4-byte references and 8-byte offsets.
std::string BinaryPlist(const std::vector<std::string>& objects)
{
    // Most significant byte first: the value 258 in 4 bytes gives 00 00 01 02.
    auto bigEndian = [](uint64_t value, int bytes) {
        std::string out;
        for (int i = bytes - 1; i >= 0; --i)
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        return out;
    };
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    for (const std::string& object : objects) {
        // Taken before the object is appended, so it is the object's first byte. Object 0 gets 8,
        // the length of the header.
        offsets.push_back(out.size());
        out += object;
    }
    const uint64_t table = out.size();
    for (uint64_t offset : offsets)
        out += bigEndian(offset, 8);
    // The 32-byte trailer: six unused bytes, the widths of offsets (8) and references (4), then
    // three 8-byte numbers for the object count, the top object and the start of the offset table.
    // The widths must match what bigEndian and Reference write.
    out += std::string(6, '\0') + '\x08' + '\x04' + bigEndian(objects.size(), 8) + bigEndian(0, 8) +
           bigEndian(table, 8);
    return out;
}

std::string Reference(uint32_t index)
{
    // Four bytes, most significant first, as the trailer of BinaryPlist declares. Index 200000
    // becomes 00 03 0D 40.
    return {static_cast<char>(index >> 24), static_cast<char>(index >> 16), static_cast<char>(index >> 8),
            static_cast<char>(index)};
}

// A dictionary {"CFBundleVersion": "1.0", "x": <object 4>} followed by the
// objects from index 4 on.
std::vector<std::string> DictionaryAbove(std::vector<std::string> below)
{
    // The two key references come first, then the two value references, so object 1 pairs with 3
    // and object 2 with 4. Object 4 is the first of below, which therefore must not be empty.
    std::vector<std::string> objects = {"\xD2" + Reference(1) + Reference(2) + Reference(3) + Reference(4),
                                        std::string("\x5F\x10\x0F", 3) + "CFBundleVersion", "\x51x", "\x53" "1.0"};
    objects.insert(objects.end(), below.begin(), below.end());
    return objects;
}

// Arrays from index 4 on, each holding the next one `width` times, the last
// one empty.
std::vector<std::string> ArrayChain(uint32_t length, int width)
{
    std::vector<std::string> chain;
    // Written as i + 1 < length so that a length of 0 cannot wrap round; the final empty array is
    // added in either case.
    for (uint32_t i = 0; i + 1 < length; ++i) {
        // The count sits in the low four bits of the marker, where 15 means that a longer count
        // follows, so width may be at most 14.
        std::string array(1, static_cast<char>(0xA0 | width));
        for (int w = 0; w < width; ++w)
            array += Reference(4 + i + 1);
        // Array i of the chain is object 4 + i, so 4 + i + 1 is the one after it. The offset 4
        // ties this function to DictionaryAbove.
        chain.push_back(array);
    }
    chain.push_back("\xA0");
    return chain;
}

// Loads the bytes in a child process that is stopped after a while; true
// when the load ended in time and answered `expected` with the version
// "1.0" readable exactly when it succeeded. A stack overflow or a load that
// never ends shows as false.
bool LoadsInChild(const std::string& bytes, bool expected)
{
    // A crash or a hang then costs just the child, and the remaining cases still run.
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        // The alarm signal kills a child that is still busy after 30 seconds, which the parent
        // sees as a process that did not exit by itself.
        alarm(30);
        BundleInfoDictionary dictionary;
        const bool loaded = dictionary.LoadFromMemory(bytes.data(), bytes.size());
        std::string value;
        const bool read = dictionary.GetString("CFBundleVersion", value) && value == "1.0";
        // _exit leaves without running the exit handlers or flushing the buffers copied from the
        // test process, which would otherwise act twice.
        _exit(loaded == expected && read == expected ? 0 : 1);
    }
    int status = 0;
    // The order matters: WEXITSTATUS means something only when WIFEXITED holds, and a child killed
    // by a signal, as after a stack overflow, fails there.
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(BundleInfoTest, HostileStructuresAreRefusedWithoutExhaustingTheProcess)
{
    std::string deepXML = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                          "<key>CFBundleVersion</key><string>1.0</string><key>x</key>";
    const size_t levels = 1000000;
    // Each level takes 15 characters, 7 for the opening tag and 8 for the closing one; the 32
    // cover the tail. Reserving once avoids repeated copying of about 15 million bytes.
    deepXML.reserve(deepXML.size() + levels * 15 + 32);
    for (size_t i = 0; i < levels; ++i)
        deepXML += "<array>";
    for (size_t i = 0; i < levels; ++i)
        deepXML += "</array>";
    deepXML += "</dict></plist>";

    struct Case {
        const char* title;
        std::string bytes;
        bool loads;
    };
    // The version string is intact in the refused binary cases, so a loader that skipped the bad
    // part and kept the rest would fail. The array inside itself is object 4 naming object 4;
    // reference 99 lies past a list of just five objects. Ten shared arrays of width 2 expand to 1
    // + 2 + ... + 512 = 1023 values, which is allowed, while forty of them are not.
    const Case cases[] = {
        {"binary arrays nested 200000 deep", BinaryPlist(DictionaryAbove(ArrayChain(200000, 1))), false},
        {"XML arrays nested a million deep", deepXML, false},
        // Each array names the next one twice: 2^40 values once expanded.
        {"binary shared arrays expanding without end", BinaryPlist(DictionaryAbove(ArrayChain(40, 2))), false},
        {"binary array inside itself", BinaryPlist(DictionaryAbove({"\xA1" + Reference(4)})), false},
        {"binary reference past the objects", BinaryPlist(DictionaryAbove({"\xA1" + Reference(99)})), false},
        {"binary count past the end", BinaryPlist(DictionaryAbove({std::string("\xAF\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10)})),
         false},
        // The same shapes within bounds load, and so does what the parser
        // takes around a document.
        {"XML with blanks before and junk after",
         "\n <?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>1.0</string>"
         "</dict></plist>\n<junk",
         true},
        {"binary shared arrays, 2^10 values", BinaryPlist(DictionaryAbove(ArrayChain(10, 2))), true},
        {"binary arrays nested 100 deep", BinaryPlist(DictionaryAbove(ArrayChain(100, 1))), true},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(LoadsInChild(c.bytes, c.loads)) << c.title;
}

TEST(BundleInfoTest, RealDictionariesWithinTheBoundsLoad)
{
    // Made by plistlib: a hundred entries (two-byte references, long counts),
    // repeated values (shared objects) and nesting 100 deep, or 200 deep.
    const std::string folder = VersionTest::MakeTempFolder("tarvolin-version-plist-");
    // The script wraps 'leaf' in depth - 2 lists. For 100 that is the outer dictionary, 98 lists
    // and the small dictionary inside the innermost list: 100 levels. At 200 the same shape has to
    // be refused, in both formats.
    for (int depth : {100, 200}) {
        for (const char* format : {"xml", "bin"}) {
            SCOPED_TRACE(std::to_string(depth) + " " + format);
            const std::string path = folder + "/Info-" + std::to_string(depth) + format;
            ASSERT_TRUE(VersionTest::Run(
                {"python3", "-c",
                 "import plistlib, sys\n"
                 "deep = 'leaf'\n"
                 "for i in range(int(sys.argv[2]) - 2): deep = [deep, {'k': 'same'}]\n"
                 "d = {'key%d' % i: ['same'] * 20 for i in range(100)}\n"
                 "d['CFBundleVersion'] = '1.0'\n"
                 "d['Deep'] = deep\n"
                 "fmt = plistlib.FMT_BINARY if sys.argv[3] == 'bin' else plistlib.FMT_XML\n"
                 "open(sys.argv[1], 'wb').write(plistlib.dumps(d, fmt=fmt))\n",
                 path, std::to_string(depth), format}));
            const std::string bytes = VersionTest::ReadFile(path);
            BundleInfoDictionary dictionary;
            // Real writers' output must load at depth 100, so tightening the nesting limit below
            // that breaks this test, and raising it to 200 breaks the other half.
            EXPECT_EQ(dictionary.LoadFromMemory(bytes.data(), bytes.size()), depth == 100);
            std::string value;
            // After a refused load the version is unreadable too, although the document contains
            // it.
            EXPECT_EQ(dictionary.GetString("CFBundleVersion", value), depth == 100);
        }
    }
    VersionTest::RemoveTree(folder);
}

class BundleVersionTest : public FolderTest {};

TEST_F(BundleVersionTest, ReadsTheVersionFromXMLAndBinaryDictionaries)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> values;
        bool found;
        const char* version;
    };
    const Case cases[] = {
        {{{"TarvolinFileVersion", "0.3.0.77"}}, true, "0.3.0.77"},
        {{{"TarvolinFileVersion", "3.3.0.88"}, {"CFBundleVersion", "9.9"}}, true, "3.3.0.88"},
        {{{"CFBundleVersion", "2.1"}}, true, "2.1.0.0"},
        {{{"CFBundleVersion", "4.5.6.7.8"}}, true, "4.5.6.7"},
        {{{"CFBundleVersion", "12 (beta)"}}, true, "12.0.0.0"},
        {{{"TarvolinFileVersion", "7.8.9"}, {"CFBundleVersion", "2.1"}}, true, "2.1.0.0"},
        {{{"TarvolinFileVersion", "7.8.9"}}, false, "0.0.0.0"},
        {{{"TarvolinFileVersion", "1.2.3.99999999999"}}, false, "0.0.0.0"},
        {{{"CFBundleVersion", "beta"}}, false, "0.0.0.0"},
        {{{"CFBundleName", "Orvandel"}}, false, "0.0.0.0"},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (bool binary : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (binary ? " binary" : " xml"));
            // n grows with every bundle, so the XML and the binary run of a case use separate
            // folders and neither can read the other's dictionary.
            const std::string bundle = Path("b" + std::to_string(n++) + ".app");
            ASSERT_TRUE(WriteInfoPlist(bundle, c.values, binary));
            VersionNumber version(5, 5, 5, 5);
            EXPECT_EQ(GetBundleVersion(bundle.c_str(), version), c.found);
            EXPECT_EQ(version.ToString(), c.version);
        }
    }
}

TEST_F(BundleVersionTest, BinaryDictionaryMadeByPlistutil)
{
    const std::string bundle = Path("Tool.app");
    ASSERT_TRUE(WriteInfoPlist(bundle, {{"TarvolinFileVersion", "1.4.2.600"}}, false));
    // The conversion writes to a second file, which then replaces the XML one; the bundle ends up
    // with a binary dictionary under the usual name.
    ASSERT_TRUE(VersionTest::ConvertPlist(bundle + "/Contents/Info.plist", Path("binary.plist"), "bin"));
    ASSERT_EQ(std::rename(Path("binary.plist").c_str(), (bundle + "/Contents/Info.plist").c_str()), 0);
    const std::string head = VersionTest::ReadFile(bundle + "/Contents/Info.plist");
    ASSERT_GE(head.size(), 8u);
    ASSERT_EQ(head.substr(0, 6), "bplist");
    VersionNumber version;
    EXPECT_TRUE(GetBundleVersion(bundle.c_str(), version));
    EXPECT_EQ(version.ToString(), "1.4.2.600");
}

TEST_F(BundleVersionTest, MissingOrBrokenDictionariesAreAbsent)
{
    MakeFolder(Path("Empty.app/Contents"));
    WriteFile(Path("Broken.app/Contents/Info.plist"), "<plist><dict><key>CFBundleVersion</key><string>1");
    // The length is given because the bytes contain zeros, where a plain literal would end early.
    WriteFile(Path("Binary.app/Contents/Info.plist"), std::string("bplist00\xD1\x01\x02\x00\x00", 13));
    // A folder stands where the dictionary file should be, so the path exists but is not something
    // to read.
    MakeFolder(Path("Folder.app/Contents/Info.plist"));
    WriteFile(Path("plain-file"), "x");
    // "plain-file" is itself a file, so no path below it can exist; "Empty.app" has the folder but
    // no dictionary. All six must look alike to the caller: false, and a version set to zeros.
    for (const char* name : {"Empty.app", "Broken.app", "Binary.app", "Folder.app", "plain-file", "missing"}) {
        SCOPED_TRACE(name);
        VersionNumber version(1, 2, 3, 4);
        EXPECT_FALSE(GetBundleVersion(Path(name).c_str(), version));
        EXPECT_EQ(version.ToString(), "0.0.0.0");
    }
    VersionNumber version;
    EXPECT_FALSE(GetBundleVersion(nullptr, version));
    EXPECT_FALSE(GetBundleVersion("", version));
    // 1101 characters, past the limit of 1023, so the path is refused before any file is touched.
    EXPECT_FALSE(GetBundleVersion(("/" + std::string(1100, 'x')).c_str(), version));
}

TEST_F(BundleVersionTest, TheReaders)
{
    const std::string bundle = Path("Game.app");
    ASSERT_TRUE(WriteInfoPlist(bundle, {{"CFBundleVersion", "2.1"}}, false));
    const std::string notBundle = Path("nothing");

    VersionNumber version(9, 9, 9, 9);
    EXPECT_TRUE(FileVersionReader(bundle.c_str(), &version));
    EXPECT_EQ(version.ToString(), "2.1.0.0");
    // A null version is allowed here and asks only whether there is a version to read.
    EXPECT_TRUE(FileVersionReader(bundle.c_str(), nullptr));
    version = VersionNumber(9, 9, 9, 9);
    EXPECT_FALSE(FileVersionReader(notBundle.c_str(), &version));
    EXPECT_EQ(version.ToString(), "9.9.9.9");  // unchanged
    EXPECT_FALSE(FileVersionReader(nullptr, &version));

    EXPECT_TRUE(ProductVersionReader(bundle.c_str(), &version));
    EXPECT_EQ(version.ToString(), "2.1.0.0");
    version = VersionNumber(9, 9, 9, 9);
    // This reader works straight on the caller's version, so GetBundleVersion's clearing shows
    // after a failure, unlike with FileVersionReader.
    EXPECT_FALSE(ProductVersionReader(notBundle.c_str(), &version));
    EXPECT_EQ(version.ToString(), "0.0.0.0");
    version = VersionNumber(9, 9, 9, 9);
    // An empty path is turned away before GetBundleVersion runs, so this failure, in contrast to
    // the one above, leaves the version as it was.
    EXPECT_FALSE(ProductVersionReader("", &version));
    EXPECT_EQ(version.ToString(), "9.9.9.9");

    version = VersionNumber(9, 9, 9, 9);
    // The explicit std::string picks the overload that takes one; bundle.c_str() further down
    // picks the other.
    EXPECT_FALSE(GetFileVersion(std::string(notBundle), &version));
    EXPECT_EQ(version.ToString(), "9.9.9.9");
    EXPECT_TRUE(GetFileVersion(std::string(bundle), &version));
    EXPECT_EQ(version.ToString(), "2.1.0.0");
    EXPECT_FALSE(GetFileVersion(bundle.c_str(), nullptr));
    EXPECT_FALSE(GetFileVersion(std::string(), &version));
}

// --- decoding locators -------------------------------------------------------

class DecodeTest : public FolderTest {
protected:
    ComponentList Decoded(const std::string& path, uint32_t type, bool expected)
    {
        // Starts with a stale record, so an empty result shows that Decode cleared the list even
        // though it failed.
        ComponentList records = {{"Old", "Rec", "x", "y"}};
        EXPECT_EQ(AbsolutePathLocator(path, type).Decode(records), expected) << path << " type " << type;
        return records;
    }
};

TEST_F(DecodeTest, BundleDescription)
{
    const std::string bundle = Path("Orvandel Launcher.app");
    const std::string description = bundle + "/Contents/Resources/TarvolinComponent.xml";
    WriteFile(description, Description({{"Tool", "Mac", "1.0.0.5"}, {"Ovn", "Game", "3"}}));
    // Both types lead to the same decoder and must give the same records. The record path is the
    // XML file, not the bundle.
    for (uint32_t type : {DecodeType::k_bundleDescription, DecodeType::k_serviceDescription})
        EXPECT_EQ(Show(Decoded(bundle, type, true)),
                  "[Tool|Mac|1.0.0.5|" + description + "][Ovn|Game|3|" + description + "]");

    MakeFolder(Path("Folder.app/Contents/Resources/TarvolinComponent.xml"));
    // The component is complete and its record already collected when the unclosed <x> makes the
    // document malformed. The record must be dropped with the rest.
    WriteFile(Path("Bad.app/Contents/Resources/TarvolinComponent.xml"),
              "<component><product>Ovn</product><name>Game</name><version>1</version></component><x>");
    for (const char* name : {"Missing.app", "Folder.app", "Bad.app"})
        EXPECT_TRUE(Decoded(Path(name), DecodeType::k_bundleDescription, false).empty()) << name;
}

// Named pipes where an information dictionary or a component description
// is expected are refused with the file layer's text, never waited on.
// Run in a fresh process with an alarm, so that a hang fails the test.
TEST_F(DecodeTest, NamedPipesInPlaceOfTheFilesAreRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string bundle = Path("Piped.app");
    MakeFolder(bundle + "/Contents/Resources");
    // Opening a named pipe for reading normally waits until someone opens it for writing, and
    // nobody does here.
    ASSERT_EQ(mkfifo((bundle + "/Contents/Info.plist").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((bundle + "/Contents/Resources/TarvolinComponent.xml").c_str(), 0600), 0);
    // The error text is copied right after GetBundleVersion, before the description is decoded, so
    // it is Info.plist that the pattern expects. The results go to stderr because that is the
    // output EXPECT_EXIT compares with the pattern.
    EXPECT_EXIT(
        {
            ::alarm(20);
            VersionNumber version(1, 2, 3, 4);
            const bool versionRead = GetBundleVersion(bundle.c_str(), version);
            const Tarvolin::ErrorState::TextRecord* head = Tarvolin::ErrorState::GetTexts();
            const std::string text = head != nullptr && head->text != nullptr ? head->text : "";
            ComponentList records;
            const bool decoded = AbsolutePathLocator(bundle, DecodeType::k_bundleDescription).Decode(records);
            std::fprintf(stderr, "version=%d %s decoded=%d records=%zu text=[%s]\n", versionRead,
                         version.ToString().c_str(), decoded, records.size(), text.c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "version=0 0.0.0.0 decoded=0 records=0 text=\\[.*Open - Not a regular file - .*Info.plist\\]");
}

TEST_F(DecodeTest, BundleDescriptionOfAReadOnlyInstall)
{
    const std::string bundle = Path("Orvandel.app");
    WriteFile(bundle + "/Contents/Resources/TarvolinComponent.xml", Description({{"Ovn", "Game", "42"}}));
    // Everyone may read and search the tree; nobody may write it.
    ASSERT_EQ(chmod((bundle + "/Contents/Resources/TarvolinComponent.xml").c_str(), 0444), 0);
    for (const char* folder : {"/Contents/Resources", "/Contents", ""})
        ASSERT_EQ(chmod((bundle + folder).c_str(), 0555), 0);
    // The folder around the bundle must be open to others as well, or the ordinary user of the
    // child below could not reach the bundle.
    ASSERT_EQ(chmod(m_folder.c_str(), 0755), 0);

    auto decode = [&bundle]() {
        ComponentList records;
        // Decode has to succeed first; the size check then guards the access to records[0].
        return AbsolutePathLocator(bundle, DecodeType::k_bundleDescription).Decode(records) &&
               records.size() == 1 && records[0].version == "42";
    };
    if (geteuid() != 0) {
        EXPECT_TRUE(decode());
    } else {
        // Permission bits do not bind the superuser: look as an ordinary user.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group goes first: once the user is no longer root, the process may not change
            // its group any more.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(3);
            // Makes sure the file really is read-only for this user. Exit codes 3 and 4 mark a
            // failed setup, so they can be told from 1, a failed decode.
            if (access((bundle + "/Contents/Resources/TarvolinComponent.xml").c_str(), W_OK) == 0)
                _exit(4);
            _exit(decode() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // Write permission is given back, since entries of a folder nobody may write cannot be deleted
    // by an ordinary user.
    for (const char* folder : {"", "/Contents", "/Contents/Resources"})
        chmod((bundle + folder).c_str(), 0755);
}

TEST_F(DecodeTest, BundleVersionAsAComponent)
{
    struct Case {
        const char* fileVersion;
        uint32_t type;
        const char* record;
    };
    const Case cases[] = {
        {"0.3.0.77", DecodeType::k_gameBundleVersion, "OvnT|Game|77"},
        {"3.3.0.88", DecodeType::k_gameBundleVersion, "Ovn|Game|88"},
        {"0.3.0.77", DecodeType::k_serviceBundleVersion, "Cdmk|Mac|77"},
        {"2.0.1.1005", DecodeType::k_serviceBundleVersion, "Cdmk|Mac|1005"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string bundle = Path("v" + std::to_string(n++) + ".app");
        // n has already been increased, so the first bundle gets an XML dictionary, the second a
        // binary one, and so on in turn.
        ASSERT_TRUE(WriteInfoPlist(bundle, {{"TarvolinFileVersion", c.fileVersion}}, n % 2 == 0));
        EXPECT_EQ(Show(Decoded(bundle, c.type, true)), std::string("[") + c.record + "|" + bundle + "]");
    }
    EXPECT_TRUE(Decoded(Path("missing.app"), DecodeType::k_gameBundleVersion, false).empty());
}

TEST_F(DecodeTest, TypesWithNothingToReadAndUnlocatedPaths)
{
    const std::string bundle = Path("Orvandel.app");
    // The bundle holds a good description, so the false answers below come from the decode type
    // and not from a missing file.
    WriteFile(bundle + "/Contents/Resources/TarvolinComponent.xml", Description({{"Ovn", "Game", "1"}}));
    for (uint32_t type : {1u, 2u, 3u, 7u, 10u})
        EXPECT_TRUE(Decoded(bundle, type, false).empty()) << type;
    // A locator that locates nothing answers false before its type matters.
    const RegistryPathLocator unlocated(RegistryKey(k_registryCurrentUser, "Orvandel", "InstallPath"),
                                        "Orvandel.app", DecodeType::k_invalid);
    ComponentList records;
    // An invalid type would end the process if it were looked at, so merely coming back with false
    // shows that Locate is asked first.
    EXPECT_FALSE(unlocated.Decode(records));
}

TEST_F(DecodeTest, InvalidAndUnknownTypesAssert)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ComponentList records;
    EXPECT_DEATH(AbsolutePathLocator("/x", DecodeType::k_invalid).Decode(records),
                 "Attempting to decode invalid locator");
    // 11 is the first type past the known ones; 10, tested above, still answers a quiet false. The
    // message carries the located path, so Locate has run by then.
    EXPECT_DEATH(AbsolutePathLocator("/x/y", 11).Decode(records), "Unrecognized decode type '11' for '/x/y'");
}

TEST_F(DecodeTest, ArchiveDescriptionOfAMissingArchiveLeavesNoErrorText)
{
    // A text from before the call disappears as well: the decoder clears all of the thread's
    // texts, not just those of its own probes.
    Tarvolin::ErrorState::AddText(2, "an older failure", 1);
    EXPECT_TRUE(Decoded(Path("Data/tools.KVR"), DecodeType::k_archiveDescription, false).empty());
    EXPECT_TRUE(Decoded(Path("patch.GM2Archive#Mods/Core.GM2Mod/Base.GM2Data"), DecodeType::k_archiveDescription,
                        false)
                    .empty());
    // An empty path skips the search but still has to reach the clearing at the end of the
    // decoder.
    EXPECT_TRUE(Decoded("", DecodeType::k_archiveDescription, false).empty());
    EXPECT_EQ(Tarvolin::ErrorState::GetTexts(), nullptr);
}

// --- finding components ------------------------------------------------------

TEST_F(DecodeTest, FindComponentTakesTheFirstMatchingRecordInLocatorOrder)
{
    // French is in both bundles, with version 2 here and 3 in the other, and here it is the second
    // record, so a search that looked only at first records would miss it.
    WriteFile(Path("a.app/Contents/Resources/TarvolinComponent.xml"),
              Description({{"Ovn", "enUS", "1"}, {"Ovn", "frFR", "2"}}));
    WriteFile(Path("b.app/Contents/Resources/TarvolinComponent.xml"),
              Description({{"Ovn", "frFR", "3"}, {"Ovn", "deDE", "4"}}));
    // The missing bundle comes first, so each lookup also has to get past a locator that fails to
    // decode. Type 4 reads the bundle description.
    auto blueprint = [this](const char* locale) {
        return ComponentBlueprint("Ovn", locale, std::make_unique<AbsolutePathLocator>(Path("missing.app"), 4),
                                  std::make_unique<AbsolutePathLocator>(Path("a.app"), 4),
                                  std::make_unique<AbsolutePathLocator>(Path("b.app"), 4));
    };
    // German needs the walk to go on after a.app decoded well without a match; Italian runs out of
    // locators and finds nothing.
    struct Case {
        const char* locale;
        const char* version;  // null: not found
        const char* bundle;
    } cases[] = {{"frFR", "2", "a.app"}, {"enUS", "1", "a.app"}, {"deDE", "4", "b.app"}, {"itIT", nullptr, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        // Starts with an object in place, so the null expected for Italian shows that
        // FindComponent lets go of the old one.
        std::unique_ptr<Component> found = std::make_unique<Component>();
        EXPECT_EQ(blueprint(c.locale).FindComponent(found), c.version != nullptr);
        if (c.version == nullptr) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->product, FourCC("Ovn"));
        EXPECT_EQ(found->name, FourCC(c.locale));
        EXPECT_EQ(found->version, c.version);
        // The path names the description file and so also proves which bundle answered.
        EXPECT_EQ(found->path, Path(c.bundle) + "/Contents/Resources/TarvolinComponent.xml");
    }
}

using InstallTreeTest = VersionTest::RegistryTest;

TEST_F(InstallTreeTest, OrvandelInstall)
{
    // Known only to the local-machine root: found through the alternate key.
    const std::string install = Path("Orvandel");
    ASSERT_TRUE(TRegSaveAliasPath("Orvandel", "InstallPath", kTRegLocalMachine, install.c_str()));
    // The game has no description of its own: its bundle version speaks.
    ASSERT_TRUE(WriteInfoPlist(install + "/Orvandel.app", {{"TarvolinFileVersion", "3.3.0.88"}}, false));
    WriteFile(install + "/Orvandel Launcher.app/Contents/Resources/TarvolinComponent.xml",
              Description({{"Tool", "Mac", "1.7.0.3"}}));
    WriteFile(install + "/Orvandel.app/Contents/Frameworks/Cindermark.bundle/Contents/Resources/TarvolinComponent.xml",
              Description({{"Cdmk", "Mac", "2.0.0.12"}}));

    const BlueprintRegistry& registry = BlueprintRegistry::Get(k_familyOrvandel);
    EXPECT_EQ(Found(registry, "Ovn", "Game"), "88|" + install + "/Orvandel.app");
    // The first part is 3, which makes the record Ovn; the same bundle cannot answer for OvnT at
    // the same time.
    EXPECT_EQ(Found(registry, "OvnT", "Game"), "none");
    EXPECT_EQ(Found(registry, "Tool", "Mac"),
              "1.7.0.3|" + install + "/Orvandel Launcher.app/Contents/Resources/TarvolinComponent.xml");
    EXPECT_EQ(Found(registry, "Cdmk", "Mac"),
              "2.0.0.12|" + install +
                  "/Orvandel.app/Contents/Frameworks/Cindermark.bundle/Contents/Resources/TarvolinComponent.xml");
    EXPECT_EQ(Found(registry, "Ovn", "enUS"), "none");

    // A description inside the game bundle wins over its bundle version.
    WriteFile(install + "/Orvandel.app/Contents/Resources/TarvolinComponent.xml",
              Description({{"OvnT", "Game", "0.3.0.1"}}));
    // The same registry said "none" for this pair before the file was written, so the lookup goes
    // to disk again instead of repeating its earlier answer.
    EXPECT_EQ(Found(registry, "OvnT", "Game"),
              "0.3.0.1|" + install + "/Orvandel.app/Contents/Resources/TarvolinComponent.xml");
    // The new description decodes but holds only OvnT, so the search for Ovn moves on to the
    // bundle version and still finds 88.
    EXPECT_EQ(Found(registry, "Ovn", "Game"), "88|" + install + "/Orvandel.app");
}

TEST_F(InstallTreeTest, GravemoorInstall)
{
    const std::string install = Path("Gravemoor II");
    ASSERT_TRUE(TRegSaveAliasPath("Gravemoor II", "InstallPath", kTRegLocalMachine, install.c_str()));
    WriteFile(install + "/Versions/Base100/GM2.app/Contents/Resources/TarvolinComponent.xml",
              Description({{"GM2", "Mac", "1.0.0.100"}}));
    // The newer folder is spelled "base" and the older one "Base"; the lookup must go by the
    // number, whatever the case of the letters.
    WriteFile(install + "/Versions/base250/GM2.app/Contents/Resources/TarvolinComponent.xml",
              Description({{"GM2", "Mac", "1.0.0.250"}}));
    // The service bundle carries only a binary information dictionary.
    ASSERT_TRUE(WriteInfoPlist(install + "/Support/Cindermark.bundle", {{"TarvolinFileVersion", "2.0.5.31"}}, true));
    WriteFile(install + "/Gravemoor II.app/Contents/Resources/TarvolinComponent.xml",
              Description({{"Tool", "Mac", "4.4"}}));

    const BlueprintRegistry& registry = BlueprintRegistry::Get(k_familyGravemoor);
    EXPECT_EQ(Found(registry, "GM2", "Mac"),
              "1.0.0.250|" + install + "/Versions/base250/GM2.app/Contents/Resources/TarvolinComponent.xml");
    // 31 is the fourth part of 2.0.5.31. The short version and the path of the bundle itself show
    // that the record was made from the dictionary and not read from a description.
    EXPECT_EQ(Found(registry, "Cdmk", "Mac"), "31|" + install + "/Support/Cindermark.bundle");
    EXPECT_EQ(Found(registry, "Tool", "Mac"),
              "4.4|" + install + "/Gravemoor II.app/Contents/Resources/TarvolinComponent.xml");
    // No description in this tree has the product GM2B, and the GM2 record of the newest version
    // must not stand in for it.
    EXPECT_EQ(Found(registry, "GM2B", "Mac"), "none");
}

} // namespace
