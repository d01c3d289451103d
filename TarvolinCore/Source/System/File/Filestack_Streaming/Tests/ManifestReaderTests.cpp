// The four manifest readers over texts in memory and on disk: what each text
// puts into the manifest set, which texts a failure records, and what a
// manifest may do to the disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "ManifestTestSupport.h"
#include "System/File/Filestack_Streaming/ManifestText.h"
#include "System/File/Streaming.h"

using namespace ManifestTest;

namespace {

enum class Reader { top, file, source, transport };

// Hands the text to the chosen reader with its length, which leaves out the terminator. The
// readers add to the shared manifest set, so a caller that wants the effect of one text alone has
// to call Reset() first.
bool Read(Reader reader, const std::string& text)
{
    switch (reader) {
    case Reader::top:
        return ManifestInfo::ReadDirectFileFromBuffer(text.data(), text.size());
    case Reader::file:
        return FileManifest::ReadDirectFileFromBuffer(text.data(), text.size());
    case Reader::source:
        return SourceManifest::ReadDirectFileFromBuffer(text.data(), text.size());
    case Reader::transport:
        return Transport::ReadDirectFileFromBuffer(text.data(), text.size());
    }
    return false;
}

// One text with everything it may change: the return value, the whole set and the recorded texts.
// All three are compared for failing texts too, because a reader that fails keeps the items it
// made before the bad line.
struct TextCase {
    const char* what;
    Reader reader;
    std::string text;
    bool result;
    std::string set;                 // Describe() afterwards
    std::vector<std::string> texts;  // category-20 texts, oldest first
};

// The end of Describe()'s line for a server whose manifest sets none of these keys.
const char* const k_defaultServerUsage = "maxretry=5 candeactivate=0 usage=0:100,";

class ManifestTexts : public ManifestFixture {};

// In top manifests a tag line opens an item and the keys below it fill that item. Opening the same
// tag and name again starts over, so the second "server=A" loses the location and the maxretry of
// 9 and shows the default 5. A file's size is checked only once its item exists, which is why the
// item with size=-1 stays in the set, while a file manifest refuses the entry before making one.
TEST_F(ManifestTexts, EachTextGivesItsSetOrItsFailure)
{
    const std::string server = k_defaultServerUsage;
    // Each block of kStreamingBlockSize bytes takes one entry of kPartBlockEntryBytes in the part
    // table. The division comes first and gives the number of entries that fit; times the block
    // size, that is the largest file whose table stays within the limit.
    const std::string largest =
        std::to_string(kMaximumPartTableBytes / kPartBlockEntryBytes * kStreamingBlockSize);
    // One byte more starts another block, whose entry no longer fits into the table.
    const std::string tooLarge =
        std::to_string(kMaximumPartTableBytes / kPartBlockEntryBytes * kStreamingBlockSize + 1);
    // What the entry "a;1;v;0" becomes: its fields are name, size, fileversion and flags, and the
    // name serves as transport item as well. The path is still the name of a server path here,
    // since reading alone does not replace it by that path's text.
    const std::string fileA =
        "file a item=a name=a size=1 path=old-version1-base transportitem=a flags=0 fileversion=v local=a\n";
    const TextCase cases[] = {
        // ---- top manifests
        {"last line without a line break", Reader::top, "version=2\nserver=A\nlocation=http://h/", false,
         "version 2\nserver A item=A location= " + server + "\n",
         {"ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed"}},
        {"blanks around key and value", Reader::top, "  Version =  2\n", true, "version 2\n", {}},
        {"version 1 hands over to the file layout", Reader::top, "version=1\nfile=a;1;v;0\n", true,
         "version 1\n" + fileA, {}},
        {"two server tags of one name", Reader::top,
         "server=A\nlocation=http://one/\nmaxretry=9\nserver=A\ncandeactivate=1\n", true,
         "version 0\nserver A item=A location= maxretry=5 candeactivate=1 usage=0:100,\n", {}},
        {"a stray key after a parameter", Reader::top, "parameter=p\nvalue=1\nlocation=x\n", false,
         "version 0\nparameter p value=1\n", {"ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed"}},
        {"a line without '=' is no tag", Reader::top, "server=A\njunk\n", false,
         "version 0\nserver A item=A location= " + server + "\n",
         {"ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed"}},
        {"tags and keys ignore case", Reader::top, "SERVER=A\nLoCaTiOn=http://x/\n", true,
         "version 0\nserver A item=A location=http://x/ " + server + "\n", {}},
        {"every kind of item", Reader::top,
         "version=2\n"
         "file=Data/Game.kvr\nname=Game.kvr\nsize=100\nfileversion=7\nflags=2\npath=main\n"
         "transportitem=digest\nvalidserver=A\nvalidserver=B\n"
         "server=A\nlocation=http://a/\ntimeslotid=night\nmaxretry=3\ncandeactivate=1\n"
         "serverpath=main\npath=data/\n"
         "parameter=bgpreloadsleep\nvalue=5\n"
         "transport=digest\nmd5size=16384\nsplitsize=1048576\n"
         "timeslot=night\nstarttime=22:00\nendtime=2:00\nusage=10\n",
         true,
         "version 2\n"
         "file data/game.kvr item=Data/Game.kvr name=Game.kvr size=100 path=main transportitem=digest flags=2 "
         "fileversion=7 local=Data/Game.kvr validserver=A validserver=B\n"
         "server A item=A location=http://a/ maxretry=3 candeactivate=1 usage=0:100, timeslotid=night\n"
         "serverpath main path=data/\n"
         "parameter bgpreloadsleep value=5\n"
         "transport digest md5size=16384 splitsize=1048576\n"
         "timeslot night start=1320 end=120 usage=10\n",
         {}},
        {"a failing nested manifest is passed over", Reader::top, "manifest=missing.mfil\nserver=A\n", true,
         "version 0\nserver A item=A location= " + server + "\n", {"Manifests::ReadDirectFile - LoadFile failed"}},
        {"a file climbing out", Reader::top, "file=../x\nsize=1\n", false, "version 0\n",
         {"ManifestInfo::ReadDirectFileFromBuffer - File outside the streaming folder - ../x"}},
        {"an absolute file", Reader::top, "file=/x\n", false, "version 0\n",
         {"ManifestInfo::ReadDirectFileFromBuffer - File outside the streaming folder - /x"}},
        {"a file climbing out after a detour", Reader::top, "file=a/../../x\n", false, "version 0\n",
         {"ManifestInfo::ReadDirectFileFromBuffer - File outside the streaming folder - a/../../x"}},
        {"a negative size", Reader::top, "file=a\nsize=-1\n", false,
         "version 0\nfile a item=a name= size=-1 path= transportitem= flags=0 fileversion= local=a\n",
         {"ManifestInfo::ReadDirectFileFromBuffer - File size -1 cannot be served - a"}},
        // ---- version-1 file manifests
        {"an entry without a last line break", Reader::file, "a;1;v;0", true, "version 0\n" + fileA, {}},
        {"keys match by prefix", Reader::file, "versions=1\nsources=http://h/base/\nb;2;w;1;\n", true,
         "version 0\n"
         "file b item=b name=b size=2 path=old-version1-base transportitem=b flags=1 fileversion=w local=b\n"
         "server http://h/ item=http://h/ location=http://h/ " + server + "\n"
         "serverpath old-version1-base path=base/\n",
         {}},
        {"another version fails without a text", Reader::file, "version=2\na;1;v;0\n", false, "version 0\n", {}},
        {"trial and preload settings", Reader::file, "isTrial=1\nbgpreloadsleep=7\n", true,
         "version 0\nparameter bgpreloadsleep value=7\nparameter istrial value=1\n", {}},
        {"a source that does not split", Reader::file, "source=ftp://h/x\n", true, "version 0\n", {}},
        {"an entry behind a key", Reader::file, "x=a;1;v;0\n", true, "version 0\n" + fileA, {}},
        {"an entry without fileversion and flags", Reader::file, "a;5;\n", true,
         "version 0\nfile a item=a name=a size=5 path=old-version1-base transportitem=a flags=0 fileversion= "
         "local=a\n",
         {}},
        {"a line without a name", Reader::file, "   \na;1;v;0\n", true, "version 0\n" + fileA, {}},
        {"empty source and transport manifests", Reader::file,
         "sourcemanifestX=\ntransportmanifest=\na;1;v;0\n", true, "version 0\n" + fileA, {}},
        {"a missing transport manifest", Reader::file, "transportmanifest=missing.txt\na;1;v;0\n", false,
         "version 0\n",
         {"Transport::ReadDirectFile - failed to load file",
          "FileManifest::ReadDirectFileFromBuffer - Transport::Initialize failed"}},
        {"a missing source manifest", Reader::file, "sourcemanifest=missing.txt\n", false, "version 0\n",
         {"SourceManifest::ReadDirectfile - failed to load file",
          "FileManifest::ReadDirectFileFromBuffer - SourceManifest::Initialize failed"}},
        {"an entry climbing out", Reader::file, "a;1;v;0\n../x;1;v;0\n", false, "version 0\n" + fileA,
         {"FileManifest::ReadDirectFileFromBuffer - File outside the streaming folder - ../x"}},
        {"an absolute entry", Reader::file, "/x;1;v;0\n", false, "version 0\n",
         {"FileManifest::ReadDirectFileFromBuffer - File outside the streaming folder - /x"}},
        {"an entry climbing out through a back-slash", Reader::file, "a\\..\\..\\x;1;v;0\n", false, "version 0\n",
         {"FileManifest::ReadDirectFileFromBuffer - File outside the streaming folder - a\\..\\..\\x"}},
        {"a negative entry size", Reader::file, "a;-1;v;0\n", false, "version 0\n",
         {"FileManifest::ReadDirectFileFromBuffer - File size -1 cannot be served - a"}},
        {"an entry too large for its block table", Reader::file, "a;" + tooLarge + ";v;0\n", false,
         "version 0\n", {"FileManifest::ReadDirectFileFromBuffer - File size " + tooLarge + " cannot be served - a"}},
        {"an entry at the largest size", Reader::file, "a;" + largest + ";v;0\n", true,
         "version 0\nfile a item=a name=a size=" + largest +
             " path=old-version1-base transportitem=a flags=0 fileversion=v local=a\n",
         {}},
        // ---- source manifests
        {"sources and entries", Reader::source,
         "version=1\nsource=http://h/base/\na.kvr;http://other/a/dir/a.kvr\nb.kvr;http://nohost\n"
         "c.kvr;\nd.kvr;http://h/d;extra;\n",
         true,
         "version 0\nserver http://h/ item=http://h/ location=http://h/ " + server + "\n"
         "serverpath a.kvr path=a/dir/a.kvr\nserverpath d.kvr path=d\nserverpath old-version1-base path=base/\n",
         {}},
        {"another source version", Reader::source, "a.kvr;http://h/a\nversion=2\n", false,
         "version 0\nserverpath a.kvr path=a\n", {}},
        {"a URL too long for its buffer", Reader::source, "a.kvr;http://h/" + std::string(1015, 'x') + "\n",
         true, "version 0\n",
         {"SourceManifest::ReadDirectFileFromBuffer - URL longer than 1023 bytes skipped - a.kvr"}},
        {"a URL that just fits", Reader::source, "a.kvr;http://h/" + std::string(1014, 'x') + "\n", true,
         "version 0\nserverpath a.kvr path=" + std::string(1014, 'x') + "\n", {}},
        // ---- transport manifests
        {"entries with and without the last ';'", Reader::transport,
         "version=1\nx;16384;1048576;\ny;16384;1048576\nz;4096;8192;0;more\n", true,
         "version 0\ntransport x md5size=16384 splitsize=1048576\ntransport y md5size=16384 splitsize=0\n"
         "transport z md5size=4096 splitsize=8192\n",
         {}},
        {"another transport version", Reader::transport, "version=3\n", false, "version 0\n", {}},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The set and the texts outlive a reading, so without this each case would also see the
        // items and failures of the cases before it.
        Reset();
        EXPECT_EQ(Read(c.reader, c.text), c.result);
        EXPECT_EQ(Describe(), c.set);
        EXPECT_EQ(Texts(), c.texts);
    }
}

TEST_F(ManifestTexts, AFolderEntryIsMadeInTheManifestsSpelling)
{
    // Made beforehand because resolving a top manifest creates only the last folder of a name.
    // Gone is left out on purpose to show the other outcome.
    std::filesystem::create_directory(Path("Maps"));
    // The file reader makes the folder while it reads, together with the missing parent Data; no
    // resolving is needed.
    EXPECT_TRUE(Read(Reader::file, "Data/NewDir;0;v;0\n"));
    EXPECT_TRUE(std::filesystem::is_directory(Path("Data/NewDir")));
    // The set's key is lower-cased, and this shows that the key is not what gets created on disk.
    // It can tell the two apart only on a file system that distinguishes case.
    EXPECT_FALSE(std::filesystem::exists(Path("data")));

    // A top manifest's folder is made when the set is resolved, without
    // its parents.
    EXPECT_TRUE(Read(Reader::top, "version=2\nfile=Maps/Extra\nsize=0\nfile=Gone/Extra\nsize=0\n"));
    EXPECT_FALSE(std::filesystem::exists(Path("Maps/Extra")));
    // Succeeds although Gone/Extra could not be made: a folder that fails does not fail the
    // resolving.
    EXPECT_TRUE(ResolveManifest());
    EXPECT_TRUE(std::filesystem::is_directory(Path("Maps/Extra")));
    EXPECT_FALSE(std::filesystem::exists(Path("maps")));
    EXPECT_FALSE(std::filesystem::exists(Path("Gone")));
    // The key stays lower-cased for lookups.
    EXPECT_NE(GetStreamedFileItem(Key("maps/extra").c_str()), nullptr);
}

TEST_F(ManifestTexts, RefusedNamesLeaveTheWholeTreeAsItWas)
{
    // The streaming folder lies two levels down, so that every refused name
    // would land inside the test's own tree.
    const std::string deep = m_folder + "/a/b";
    std::filesystem::create_directories(deep);
    // From here on names are resolved against the deeper folder. "../x" would then land in a and
    // "../../y" in m_folder, both of which ListTree() covers.
    SetStreamingFolder(deep.c_str());
    // An absolute name that still lies below m_base, so that anything made there would show up in
    // the listing.
    const std::string outside = m_base.Path("outside");
    const std::vector<std::pair<Reader, std::string>> manifests = {
        {Reader::file, "../x;0;v;0\n"},
        {Reader::file, outside + ";0;v;0\n"},
        {Reader::file, "c/../../x;0;v;0\n"},
        {Reader::file, "../../y;0;v;0\n"},
        {Reader::file, "ok;1;v;0\n../../../../z;0;v;0\n"},
        {Reader::top, "version=2\nfile=../../y\nsize=0\n"},
        {Reader::top, "version=2\nfile=" + outside + "\nsize=0\n"},
    };
    // Taken after the test has made its own folders, so any later difference comes from a
    // manifest.
    const std::vector<std::string> before = ListTree(m_base.Folder());
    for (const auto& [reader, text] : manifests) {
        SCOPED_TRACE(text);
        // Clears the texts so that the count of one below belongs to this manifest alone. The set
        // is not cleared, and the accepted entry "ok" stays in it; its size of 1 makes it a file,
        // so it adds no folder.
        Tarvolin::ErrorState::SetTexts(nullptr);
        EXPECT_FALSE(Read(reader, text));
        ASSERT_EQ(Texts().size(), 1u);
        EXPECT_NE(Texts()[0].find("File outside the streaming folder"), std::string::npos);
        // Top manifests make their folders only at this point. Resolving after the failed reading
        // therefore shows that the refused name was not left in the set to be created later. The
        // result does not matter here, only the tree.
        ResolveManifest();
        EXPECT_EQ(ListTree(m_base.Folder()), before);
    }
}

TEST_F(ManifestTexts, SizesAreCheckedInTopManifestsAsInFileManifests)
{
    // The same limit as in the table of texts above, this time asked of the check itself and then
    // of the top reader, so that both kinds of manifest keep one rule.
    const int64_t largest = kMaximumPartTableBytes / kPartBlockEntryBytes * kStreamingBlockSize;
    EXPECT_TRUE(IsServableFileSize(0));
    EXPECT_TRUE(IsServableFileSize(largest));
    EXPECT_FALSE(IsServableFileSize(largest + 1));
    EXPECT_FALSE(IsServableFileSize(-1));
    EXPECT_TRUE(Read(Reader::top, "file=a\nsize=" + std::to_string(largest) + "\n"));
    EXPECT_FALSE(Read(Reader::top, "file=b\nsize=" + std::to_string(largest + 1) + "\n"));
}

class ManifestFiles : public ManifestFixture {};

TEST_F(ManifestFiles, LoadsWholeRegularFilesOnly)
{
    Write("good", "version=2\n");
    char* text = nullptr;
    uint32_t size = 0;
    // On success the caller owns the text and releases it with Memory::Free().
    ASSERT_TRUE(LoadManifestFile(Path("good").c_str(), &text, &size, Tarvolin::File::kOpenNoLock));
    // Nine characters of "version=2" and the line break. The terminator that the string comparison
    // below relies on lies behind these bytes and is not counted.
    EXPECT_EQ(size, 10u);
    EXPECT_STREQ(text, "version=2\n");
    Tarvolin::Memory::Free(text);

    Write("empty", "");
    EXPECT_FALSE(LoadManifestFile(Path("empty").c_str(), &text, &size, 0));
    EXPECT_FALSE(LoadManifestFile(Path("missing").c_str(), &text, &size, 0));
    // A folder can be opened for reading on POSIX systems, so a successful open alone does not
    // prove that there is a file to load.
    EXPECT_FALSE(LoadManifestFile(m_folder.c_str(), &text, &size, 0));
    // A pipe is refused at once instead of waiting for a writer.
    ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
    EXPECT_FALSE(LoadManifestFile(Path("pipe").c_str(), &text, &size, 0));
    // Over 64 MiB is refused before anything is allocated (a sparse file).
    const int fd = open(Path("huge").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length to one byte over the limit without writing data, so the test needs hardly
    // any disk space.
    ASSERT_EQ(ftruncate(fd, off_t(kMaximumManifestBytes) + 1), 0);
    close(fd);
    EXPECT_FALSE(LoadManifestFile(Path("huge").c_str(), &text, &size, 0));
    // text still held the address released above when the failing loads began. Null here shows
    // that a refused load clears the caller's pointer instead of leaving the old one.
    EXPECT_EQ(text, nullptr);
}

TEST_F(ManifestFiles, ReadsNamedManifestsAgainstTheStreamingFolderWithoutChangingTheWorkingFolder)
{
    // The nested manifest is named before server A and adds to the same set. It has no version
    // line of its own, so the version 2 read here remains.
    Write("Installer.mfil", "version=2\nmanifest=more/servers.mfil\nserver=A\nlocation=http://a/\n");
    Write("more/servers.mfil", "server=B\nlocation=http://b/\n");
    char before[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    // If the working folder were the streaming folder, the relative names would be found either
    // way and the test would prove nothing.
    ASSERT_NE(std::string(before), m_folder);
    EXPECT_TRUE(LoadStreamingManifest("Installer.mfil"));
    char after[PATH_MAX];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
    const std::string server = k_defaultServerUsage;
    EXPECT_EQ(Describe(), "version 2\nserver A item=A location=http://a/ " + server +
                              "\nserver B item=B location=http://b/ " + server + "\n");
    EXPECT_TRUE(Texts().empty());
}

TEST_F(ManifestFiles, AVersionOneGameManifestWithItsSourceAndTransportManifests)
{
    // The order of the lines matters. The source line sets the default path game/, the source
    // manifest gives paths only to entries read after it, and the manifest line ends the reading
    // of this text and continues in rest.mfil, so never.kvr does not reach the set.
    Write("game.mfil",
          "version=1\n"
          "source=http://base.example/game/\n"
          "early.kvr;10;v1;0;\n"
          "transportmanifest=transport.txt\n"
          "sourcemanifest=sources.txt\n"
          "Data/Big.kvr;2000000;v2;2;\n"
          "Data/Plain.kvr;30;v3;0;\n"
          "Data;0;v0;0;\n"
          "manifest=rest.mfil\n"
          "never.kvr;1;v;0;\n");
    Write("transport.txt", "version=1\nData/Big.kvr;16384;1048576;\nearly.kvr;16384;1048576;\n");
    // The last '/' belongs to the path, and the host goes nowhere: cdn.example is not among the
    // expected servers, which hold only the one from the source line.
    Write("sources.txt", "version=1\nData/Big.kvr;http://cdn.example/big/Data/\nearly.kvr;http://cdn.example/e/\n");
    // Its only entry ends with the text, without ';' or line break, and still counts with all four
    // fields.
    Write("rest.mfil", "last.kvr;5;v;0");
    // Reads and then resolves. That is why the files below show paths such as game/ where the
    // reader cases show old-version1-base, and why Data/Big.kvr carries the two transport numbers.
    EXPECT_TRUE(LoadStreamingManifest("game.mfil"));
    EXPECT_TRUE(Texts().empty());
    const std::string server = k_defaultServerUsage;
    EXPECT_EQ(Describe(),
              // The top reader keeps the version and hands over to the file layout.
              "version 1\n"
              "file data item=Data name=Data size=0 path=old-version1-base transportitem=Data flags=0 "
              "fileversion=v0 local=Data\n"
              "file data/big.kvr item=Data/Big.kvr name=Data/Big.kvr size=2000000 path=big/Data/ "
              "transportitem=Data/Big.kvr flags=2 fileversion=v2 local=Data/Big.kvr transport=16384/1048576\n"
              "file data/plain.kvr item=Data/Plain.kvr name=Data/Plain.kvr size=30 path=game/ "
              "transportitem=Data/Plain.kvr flags=0 fileversion=v3 local=Data/Plain.kvr\n"
              // Read before the source manifest, so it keeps the default
              // path; its transport item has its own name from the start.
              "file early.kvr item=early.kvr name=early.kvr size=10 path=game/ transportitem=early.kvr flags=0 "
              "fileversion=v1 local=early.kvr transport=16384/1048576\n"
              "file last.kvr item=last.kvr name=last.kvr size=5 path=game/ transportitem=last.kvr flags=0 "
              "fileversion=v local=last.kvr\n"
              "server http://base.example/ item=http://base.example/ location=http://base.example/ " + server + "\n"
              "serverpath Data/Big.kvr path=big/Data/\n"
              "serverpath early.kvr path=e/\n"
              "serverpath old-version1-base path=game/\n"
              "transport Data/Big.kvr md5size=16384 splitsize=1048576\n"
              "transport early.kvr md5size=16384 splitsize=1048576\n");
    // The entry "Data" has the size 0 and stands for a folder, made during the load.
    EXPECT_TRUE(std::filesystem::is_directory(Path("Data")));
}

TEST_F(ManifestFiles, FailuresOfFilesNamedOnDiskRecordTheirTexts)
{
    EXPECT_FALSE(FileManifest::ReadDirectFile("missing"));
    EXPECT_FALSE(ManifestInfo::ReadDirectFile("missing"));
    Write("v2", "version=2\n");
    // The reader of the text refuses version 2 silently, so the only trace is the text that the
    // reader of the file adds.
    EXPECT_FALSE(FileManifest::ReadDirectFile("v2"));
    Write("top", "server=A\nbroken");
    // Leaves two texts, the inner one first: the line "broken" has no line break, so no tag is
    // found, and then the file's reading reports its own failure. The four failing calls thus give
    // five texts.
    EXPECT_FALSE(ManifestInfo::ReadDirectFile("top"));
    EXPECT_EQ(Texts(), (std::vector<std::string>{
                           "FileManifest::ReadDirectFile - LoadFile failed",
                           "Manifests::ReadDirectFile - LoadFile failed",
                           "FileManifest::ReadDirectFile - ReadDirectFileFromBuffer failed",
                           "ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed",
                           "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed",
                       }));
    // No name means that there is nothing to load, which counts as success.
    EXPECT_TRUE(LoadStreamingManifest(nullptr));
    EXPECT_TRUE(LoadStreamingManifest(""));
}

TEST_F(ManifestFiles, ALoadedManifestSetsTheTrialFlag)
{
    Write("trial.mfil", "version=1\nsource=http://h/p/\nisTrial=1\na;1;v;0\n");
    Write("full.mfil", "version=1\nsource=http://h/p/\nisTrial=0\na;1;v;0\n");
    // isTrial is read before the entry that fails, so the text has already asked for a trial when
    // the loading stops.
    Write("broken.mfil", "version=1\nisTrial=1\n../a;1;v;0\n");
    EXPECT_TRUE(LoadStreamingManifest("trial.mfil"));
    EXPECT_TRUE(IsStreamingTrial());
    Reset();
    EXPECT_TRUE(LoadStreamingManifest("full.mfil"));
    EXPECT_FALSE(IsStreamingTrial());
    Reset();
    EXPECT_FALSE(LoadStreamingManifest("broken.mfil"));
    // The flag follows a manifest only when the whole load succeeds. The load before this one gave
    // false, so true here would have to come from the broken manifest.
    EXPECT_FALSE(IsStreamingTrial());
}

TEST_F(ManifestFiles, ManifestsNamingThemselvesOrNestingTooDeepStop)
{
    // A loop of top manifests: each nested failure is passed over.
    Write("a.mfil", "server=A\nmanifest=b.mfil\n");
    Write("b.mfil", "server=B\nmanifest=a.mfil\n");
    // a.mfil reads b.mfil, which names a.mfil again while that is still open. Only this innermost
    // reading is refused; b.mfil passes over it and succeeds, so both servers arrive and just one
    // text is recorded.
    EXPECT_TRUE(ManifestInfo::ReadDirectFile("a.mfil"));
    EXPECT_EQ(GetManifestSet().servers.size(), 2u);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"Manifests::ReadDirectFile - Manifest is being read already - " +
                                                 Path("a.mfil")}));

    // A file manifest continuing in itself fails.
    Reset();
    // The spelling "./self" differs from the name the test opens, yet both lead to the same path,
    // and the check goes by the path.
    Write("self", "a;1;v;0\nmanifest=./self\n");
    EXPECT_FALSE(FileManifest::ReadDirectFile("self"));
    // Compares only the oldest text, the one from the level that noticed the loop.
    EXPECT_EQ(Texts().front(), "FileManifest::ReadDirectFile - Manifest is being read already - " + Path("self"));

    // Top manifests nest 16 deep; the 17th is refused with its text and
    // passed over.
    Reset();
    // Writes more files than the limit needs, so that top16 exists and the reading stops because
    // of the depth, not because of a missing file.
    for (int i = 0; i < 20; ++i)
        Write("top" + std::to_string(i),
              "server=S" + std::to_string(i) + "\nmanifest=top" + std::to_string(i + 1) + "\n");
    EXPECT_TRUE(ManifestInfo::ReadDirectFile("top0"));
    // top0 to top15 are the 16 levels and bring S0 to S15.
    EXPECT_EQ(GetManifestSet().servers.size(), 16u);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"Manifests::ReadDirectFile - Manifests nested more than 16 deep - " +
                                                 Path("top16")}));

    // File manifests continue in one another: 16 levels read, a 17th fails
    // the whole reading.
    for (int i = 0; i < 17; ++i)
        Write("chain" + std::to_string(i),
              "f" + std::to_string(i) + ";1;v;0\nmanifest=chain" + std::to_string(i + 1) + "\n");
    // Closes the chain with a file that names no successor, so a reading that stays within the
    // limit can succeed.
    Write("chain17", "end;1;v;0\n");
    Reset();
    // chain2 to chain17 are exactly 16 files, one entry each: f2 to f16 and then end.
    EXPECT_TRUE(FileManifest::ReadDirectFile("chain2"));
    EXPECT_EQ(GetManifestSet().files.size(), 16u);
    EXPECT_TRUE(Texts().empty());
    Reset();
    // Starting two files earlier, the 16 levels are used up by chain0 to chain15. chain16 is
    // refused and, unlike with top manifests, its failure passes up through every level. The
    // entries f0 to f15 read until then stay in the set.
    EXPECT_FALSE(FileManifest::ReadDirectFile("chain0"));
    EXPECT_EQ(GetManifestSet().files.size(), 16u);
    EXPECT_EQ(GetStreamedFileItem(Key("f16").c_str()), nullptr);
}

TEST_F(ManifestFiles, NameKeysDependOnTheFolderTheyAreResolvedAgainst)
{
    // A key is the absolute path with back-slashes turned into '/', the dots worked out and the
    // letters lower-cased, so different spellings of one file meet in one key. The folder may come
    // with or without its last '/', and an absolute name ignores it.
    EXPECT_EQ(S(ManifestNameKeyIn("Data\\Game.KVR", "/Srv/One/")), "/srv/one/data/game.kvr");
    EXPECT_EQ(S(ManifestNameKeyIn("Data\\Game.KVR", "/Srv/Two")), "/srv/two/data/game.kvr");
    EXPECT_EQ(S(ManifestNameKeyIn("/Abs/./X", "/Srv/One/")), "/abs/x");
    EXPECT_EQ(S(ManifestNameKeyIn("a/../B", "/srv/")), "/srv/b");
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string expected = std::string(cwd) + "/rel";
    // Lower-cases only A to Z by hand, so the expected text does not depend on the locale.
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    EXPECT_EQ(S(ManifestNameKey("REL")), expected);
    // A name whose absolute path passes 1024 bytes has no key.
    EXPECT_EQ(S(ManifestNameKeyIn(std::string(1100, 'n').c_str(), "/srv/")), "");
    // After this even a short, valid name gets the empty key, and the reader refuses the entry
    // instead of filing it under "". Checks that need a key have to stand before this call.
    DeleteManifestNameKeyCache();
    EXPECT_EQ(S(ManifestNameKeyIn("a", "/srv/")), "");
    EXPECT_FALSE(Read(Reader::file, "a;1;v;0\n"));
    EXPECT_EQ(Texts(), (std::vector<std::string>{"FileManifest::ReadDirectFileFromBuffer - No key for file - a"}));
}

TEST(ManifestNames, ConfinementFollowsTheDotsOfEitherSeparator)
{
    // Count the depth part by part: a name adds one, ".." takes one away, "." and empty parts
    // change nothing, and the depth may not fall below zero. "a/../../x" goes 1, 0, -1 and is
    // refused; "a/.." ends at 0, the folder itself, and is allowed. "..." and "..a" are ordinary
    // names. A separator at the start makes the name absolute, whichever of the two it is.
    struct Case {
        const char* name;
        bool confined;
    } cases[] = {
        {"a", true},         {"a/b/c", true},     {"a/../b", true},     {"./a", true},
        {"a/..", true},      {"", true},          {"..", false},        {"../x", false},
        {"/x", false},       {"\\x", false},      {"a/../../x", false}, {"a\\..\\..\\x", false},
        {"a//..//../x", false}, {"...", true},    {"..a", true},        {"a/./../../b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsManifestNameConfined(c.name), c.confined);
    }
    EXPECT_FALSE(IsManifestNameConfined(nullptr));
}

} // namespace

namespace {

class ManifestItems : public ManifestFixture {};

TEST_F(ManifestItems, TagsOpenFreshItemsInPlace)
{
    ManifestSet& set = GetManifestSet();
    ManifestItem* server = CreateManifestItem(set, "Server", "S");
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(server->ParseKey("MAXRETRY", "9"));
    // A key of another kind of item; "value" belongs to parameters. The refusal is what makes a
    // stray key fail a top manifest.
    EXPECT_FALSE(server->ParseKey("value", "x"));
    EXPECT_FALSE(server->ParseKey(nullptr, "x"));
    // The same name again: a fresh item with default values, at the same
    // place.
    EXPECT_EQ(CreateManifestItem(set, "server", "S"), server);
    EXPECT_EQ(set.servers.at("S").maxretry, 5);

    ManifestItem* file = CreateManifestItem(set, "FILE", "Data/X.kvr");
    ASSERT_NE(file, nullptr);
    // Files are filed under their lower-cased key and not under the name as written, unlike the
    // server "S". The spelling survives in localPath, which is the one used on disk.
    EXPECT_EQ(file, GetStreamedFileItem(Key("data/x.kvr").c_str()));
    EXPECT_EQ(S(static_cast<FileItem*>(file)->localPath), Path("Data/X.kvr"));
    // A name that leaves the streaming folder gets no item at all, so null here can mean a refused
    // name as well as an unknown tag.
    EXPECT_EQ(CreateManifestItem(set, "file", "../X"), nullptr);
    EXPECT_EQ(CreateManifestItem(set, "file", "/X"), nullptr);

    for (const char* tag : {"serverpath", "timeslot", "transport", "parameter"})
        EXPECT_NE(CreateManifestItem(set, tag, "n"), nullptr) << tag;
    // Tags have to match as a whole, in contrast to the keys of file manifests, where a longer
    // word with the right beginning is accepted.
    EXPECT_EQ(CreateManifestItem(set, "servers", "n"), nullptr);
    EXPECT_EQ(CreateManifestItem(set, nullptr, "n"), nullptr);

    // Defaults of the numbers a manifest may leave out.
    const TimeslotItem& slot = set.timeslots.at("n");
    EXPECT_EQ(slot.starttime, 0);
    EXPECT_EQ(slot.endtime, 0);
    EXPECT_EQ(slot.usage, 0);
    EXPECT_EQ(set.transports.at("n").md5size, 0);
    EXPECT_EQ(set.transports.at("n").splitsize, 0);
    EXPECT_EQ(static_cast<FileItem*>(file)->size, 0);
    EXPECT_EQ(static_cast<FileItem*>(file)->flags, 0);
}

} // namespace
