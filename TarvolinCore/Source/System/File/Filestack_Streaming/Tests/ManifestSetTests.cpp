// The manifest set: time slots against a per-minute model of the day,
// weighted server choice, URLs, parameters and the resolve step.
#include <random>

#include "ManifestTestSupport.h"
#include "System/Time.h"

using namespace ManifestTest;

namespace {

// Times in the manifest set are nanoseconds since midnight; the tests think in minutes and
// multiply by this. Being 64-bit, it also widens the int minutes it is multiplied with.
constexpr int64_t kMinute = 60 * Tarvolin::Time::k_nanosecondsPerSecond;
constexpr int kMinutesPerDay = 1440;

// The cast comes first so that the whole product is 64-bit: a day in nanoseconds does not fit in
// 32 bits.
int64_t At(int hour, int minute)
{
    return (int64_t(hour) * 60 + minute) * kMinute;
}

// Reduces a server's usage table to (minute, usage) pairs that gtest can compare and print. The
// division drops anything below a whole minute, so an entry a few seconds off would still compare
// equal.
std::vector<std::pair<int, int>> Table(const ServerItem& server)
{
    std::vector<std::pair<int, int>> entries;
    for (const UsageEntry& entry : server.usage)
        entries.emplace_back(int(entry.start / kMinute), entry.usage);
    return entries;
}

// Takes minutes since midnight. An end before the start is meant: it makes a slot that runs over
// midnight.
TimeslotItem Slot(int startMinute, int endMinute, int usage)
{
    TimeslotItem slot;
    slot.starttime = startMinute * kMinute;
    slot.endtime = endMinute * kMinute;
    slot.usage = usage;
    return slot;
}

using Entries = std::vector<std::pair<int, int>>;

TEST(ManifestTimeSlots, TheExamplesOfTheDay)
{
    ServerItem server;
    // A new server already has one entry, usage 100 from midnight, and the expected tables below
    // build on it.
    EXPECT_EQ(Table(server), (Entries{{0, 100}}));
    ApplyTimeslot(server, Slot(8 * 60, 10 * 60, 50));
    EXPECT_EQ(Table(server), (Entries{{0, 100}, {480, 50}, {600, 100}}));

    ServerItem wrapped;
    ApplyTimeslot(wrapped, Slot(22 * 60, 2 * 60, 10));
    // 22:00 to 2:00 falls into two ranges, 1320 to the day's end and 0 to 120. The entry at 0
    // takes the slot's 10, and a new entry at 120 brings back the 100 that was in force.
    EXPECT_EQ(Table(wrapped), (Entries{{0, 10}, {120, 100}, {1320, 10}}));

    // A slot that ends before the next entry keeps the usage in force at
    // its end.
    ServerItem inner;
    inner.usage = {{At(0, 0), 0}, {At(8, 0), 50}, {At(10, 0), 100}};
    ApplyTimeslot(inner, Slot(9 * 60, 9 * 60 + 30, 7));
    // The slot's end, 570, lies between the entries 480 and 600, so an entry is added there with
    // the 50 that began at 480. Without it the 7 would last until 600.
    EXPECT_EQ(Table(inner), (Entries{{0, 0}, {480, 50}, {540, 7}, {570, 50}, {600, 100}}));
    EXPECT_EQ(GetServerUsage(inner, At(9, 45)), 50);

    // A slot that ends at midnight covers the evening only.
    ServerItem evening;
    ApplyTimeslot(evening, Slot(22 * 60, 0, 5));
    // No entry is added at 1440, and the one at 0 keeps its 100.
    EXPECT_EQ(Table(evening), (Entries{{0, 100}, {1320, 5}}));

    // Equal start and end: the whole day; usage 0 makes the server unusable.
    ServerItem closed;
    ApplyTimeslot(closed, Slot(7 * 60, 7 * 60, 0));
    // The table shrinks to one entry at midnight; the slot's own start, 420, leaves no entry
    // behind.
    EXPECT_EQ(Table(closed), (Entries{{0, 0}}));
    for (int minute = 0; minute < kMinutesPerDay; minute += 7)
        EXPECT_EQ(GetServerUsage(closed, minute * kMinute), 0);
}

TEST(ManifestTimeSlots, RandomSlotSetsEqualAPerMinuteModel)
{
    // The fixed seed gives the same slot sets on each run, so a failing trace can be reproduced.
    std::mt19937 random(20240601);
    for (int round = 0; round < 400; ++round) {
        ServerItem server;
        // One usage per minute, starting at 100 like the default table of a new server.
        std::vector<int> model(kMinutesPerDay, 100);
        const int slots = 1 + int(random() % 6);
        std::string trace;
        for (int i = 0; i < slots; ++i) {
            // Times on whole hours now and then, so that ends meet entries.
            int start = int(random() % kMinutesPerDay);
            int end = int(random() % kMinutesPerDay);
            if (random() % 3 == 0)
                start -= start % 60;
            if (random() % 3 == 0)
                end -= end % 60;
            // Equal ends are very rare among random minutes, so the whole-day case is forced here.
            // The next step may still replace the end with midnight, which is a whole day only if
            // the start is 0 too.
            if (random() % 8 == 0)
                end = start;
            if (random() % 8 == 0)
                end = 0;
            const int usage = int(random() % 5) * 50;
            trace += " [" + std::to_string(start) + "," + std::to_string(end) + ")=" + std::to_string(usage);
            ApplyTimeslot(server, Slot(start, end, usage));
            for (int m = 0; m < kMinutesPerDay; ++m) {
                // Slots include their start and exclude their end. With start 1320 and end 120,
                // minutes 1380 and 60 are inside and 120 is not. With end 0, m < end never holds,
                // which leaves the evening alone.
                const bool inside = start == end ? true : start < end ? (m >= start && m < end)
                                                                      : (m >= start || m < end);
                if (inside)
                    model[size_t(m)] = usage;
            }
        }
        // Model and table are compared after the last slot, so the trace lists the whole sequence;
        // later slots overwrite earlier ones where they overlap.
        SCOPED_TRACE(trace);
        for (int m = 0; m < kMinutesPerDay; ++m)
            ASSERT_EQ(GetServerUsage(server, m * kMinute), model[size_t(m)]) << "minute " << m;
        // Starts must rise strictly: two entries for one start would leave the usage at that time
        // ambiguous.
        for (size_t i = 1; i < server.usage.size(); ++i)
            ASSERT_LT(server.usage[i - 1].start, server.usage[i].start);
        // The first entry must stay at midnight, so that no time of day comes before the table.
        ASSERT_EQ(server.usage.front().start, 0);
    }
}

TEST(ManifestTimeSlots, SetUsageRangeLeavesTheTableOutsideTheRange)
{
    UsageTable table = {{At(0, 0), 100}, {At(6, 0), 20}, {At(12, 0), 30}, {At(18, 0), 40}};
    // The range 300 to 780 swallows the entries at 360 and 720. The 30 in force since 720 goes on
    // from a new entry at 780, and 1080 is untouched.
    SetUsageRange(table, {At(5, 0), 1}, At(13, 0));
    std::vector<std::pair<int, int>> got;
    for (const UsageEntry& e : table)
        got.emplace_back(int(e.start / kMinute), e.usage);
    EXPECT_EQ(got, (Entries{{0, 100}, {300, 1}, {780, 30}, {1080, 40}}));
    // An empty range changes nothing.
    const UsageTable before = table;
    SetUsageRange(table, {At(9, 0), 2}, At(9, 0));
    // An end before the start is empty here, whereas ApplyTimeslot takes such a slot over
    // midnight.
    SetUsageRange(table, {At(9, 0), 2}, At(8, 0));
    // The sizes are asserted first because the loop indexes both tables by the size of one.
    ASSERT_EQ(table.size(), before.size());
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].start, before[i].start);
        EXPECT_EQ(table[i].usage, before[i].usage);
    }
}

TEST(ManifestTimeSlots, InactiveServersWeighNothing)
{
    ServerItem server;
    EXPECT_EQ(GetServerUsage(server, At(13, 37)), 100);
    ApplyTimeslot(server, Slot(0, 0, 70));
    EXPECT_EQ(GetServerUsage(server, At(13, 37)), 70);
    server.active = 0;
    EXPECT_EQ(GetServerUsage(server, At(13, 37)), 0);
    // With the server active again, the zero can come from the empty table alone.
    server.usage.clear();
    server.active = 1;
    EXPECT_EQ(GetServerUsage(server, At(13, 37)), 0);
}

class ManifestServers : public ManifestFixture {
protected:
    // Adds a server with one usage for the whole day, so the time passed to ChooseServerAt does
    // not affect the choice. The location is built from the name, which lets a test tell from the
    // returned location who was chosen.
    void AddServer(const std::string& name, int weight)
    {
        ServerItem server;
        server.name = name.c_str();
        server.location = ("http://" + name + "/").c_str();
        server.usage = {{0, weight}};
        AddManifestServer(name.c_str(), server);
    }
};

TEST_F(ManifestServers, ChoiceOverSevenServersFollowsTheWeights)
{
    const int weights[7] = {5, 10, 20, 40, 80, 160, 320};
    for (int i = 0; i < 7; ++i)
        AddServer("s" + std::to_string(i), weights[i]);
    // A fixed seed makes the draws repeatable, so the statistical bound below cannot fail by
    // chance from run to run.
    GetManifestSet().SeedServerChoice(0x5eed);
    constexpr int kDraws = 100000;
    std::map<std::string, int> seen;
    // An empty list of allowed servers means no restriction.
    for (int i = 0; i < kDraws; ++i)
        ++seen[S(ChooseServerAt({}, At(12, 0)))];
    double total = 0;
    for (int weight : weights)
        total += weight;
    double chiSquare = 0;
    for (int i = 0; i < 7; ++i) {
        const std::string name = "s" + std::to_string(i);
        // The weights add up to 635, so s0 with weight 5 expects about 787 draws and s6 with 320
        // about 50394.
        const double expected = kDraws * weights[i] / total;
        const double got = seen["http://" + name + "/"];
        chiSquare += (got - expected) * (got - expected) / expected;
        // The counter must match the draws exactly, which needs a set where no server was chosen
        // before the loop.
        EXPECT_EQ(GetManifestSet().servers.at(name.c_str()).timesChosen.load(), int(got));
    }
    // Six degrees of freedom: 22.46 is the 0.1% point.
    EXPECT_LT(chiSquare, 22.46);
    EXPECT_EQ(seen.count(""), 0u);

    // The same seed repeats the same choices.
    GetManifestSet().SeedServerChoice(7);
    std::vector<std::string> first;
    for (int i = 0; i < 50; ++i)
        first.push_back(S(ChooseServerAt({}, 0)));
    GetManifestSet().SeedServerChoice(7);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(S(ChooseServerAt({}, 0)), first[size_t(i)]);
}

TEST_F(ManifestServers, ChoiceKeepsToTheAllowedServersThatWeighSomething)
{
    AddServer("A", 100);
    AddServer("B", 300);
    AddServer("C", 0);
    AddServer("D", 1000);
    // Left active, D would outweigh A and B together and win most draws.
    GetManifestSet().servers.at("D").active = 0;
    GetManifestSet().SeedServerChoice(1);
    const Tarvolin::StdVector<Tarvolin::StdString> allowed = {"missing", "A", "B", "C", "D"};
    int a = 0;
    for (int i = 0; i < 4000; ++i) {
        const std::string chosen = S(ChooseServerAt(allowed, 0));
        ASSERT_TRUE(chosen == "http://A/" || chosen == "http://B/") << chosen;
        a += chosen == "http://A/";
    }
    // A holds 100 of the 400 usable weight, so 1000 of 4000 draws are expected. The standard
    // deviation is about 27, which puts the tolerance beyond four of them.
    EXPECT_NEAR(a, 1000, 120);
    EXPECT_EQ(S(ChooseServerAt({"C", "D", "missing"}, 0)), "");
    EXPECT_EQ(GetManifestSet().servers.at("C").timesChosen.load(), 0);
}

TEST_F(ManifestServers, URLsJoinTheChosenLocationThePathAndTheName)
{
    AddServer("only", 100);
    FileItem file;
    file.name = "Data/A.kvr";
    file.fileName = "A.kvr";
    file.path = "game/data/";
    file.size = 10;
    AddManifestFile("key-a", file);
    // The URL takes fileName, not name: the "Data/" in name does not appear.
    EXPECT_EQ(S(GetStreamedFileURL("key-a")), "http://only/game/data/A.kvr");
    EXPECT_EQ(S(GetStreamedFileURL("missing")), "");
    // Only absent servers allowed: the URL is the path and name alone.
    GetStreamedFileItem("key-a")->validserver = {"gone"};
    EXPECT_EQ(S(GetStreamedFileURL("key-a")), "game/data/A.kvr");
    EXPECT_EQ(GetStreamedFileTransport("key-a"), nullptr);
    EXPECT_EQ(GetStreamedFileTransport("missing"), nullptr);
}

// A version-2 entry without "name=" (or with an empty one) is fetched
// under the name it is listed by, folders included; one with a name keeps
// it.
TEST_F(ManifestServers, AnEntryWithoutANameIsFetchedUnderItsOwn)
{
    std::string text = "version=2\nserver=only\nlocation=http://only/\nserverpath=sp\npath=game/\n"
                             "file=Data/Big.bin\nsize=5\npath=sp\n"
                             "file=Empty.bin\nsize=5\npath=sp\nname=\n"
                             "file=Named.bin\nsize=5\npath=sp\nname=Other.bin\n";
    ASSERT_TRUE(ManifestInfo::ReadDirectFileFromBuffer(text.data(), text.size()));
    // Until this step the files' path holds the name "sp"; resolving replaces it with that server
    // path's "game/", which the URLs below contain.
    ASSERT_TRUE(ResolveManifest());
    EXPECT_EQ(S(GetStreamedFileURL(Key("Data/Big.bin").c_str())), "http://only/game/Data/Big.bin");
    EXPECT_EQ(S(GetStreamedFileURL(Key("Empty.bin").c_str())), "http://only/game/Empty.bin");
    EXPECT_EQ(S(GetStreamedFileURL(Key("Named.bin").c_str())), "http://only/game/Other.bin");
}

TEST_F(ManifestServers, ParametersAndTheirReadings)
{
    EXPECT_EQ(GetBackgroundPreloadSleep(), 100u);
    EXPECT_FALSE(IsManifestTrial());
    SetManifestParameter("bgpreloadsleep", "-5");
    // A negative value reads as 0 rather than wrapping to a huge unsigned sleep.
    EXPECT_EQ(GetBackgroundPreloadSleep(), 0u);
    SetManifestParameter("bgpreloadsleep", "250");
    EXPECT_EQ(GetBackgroundPreloadSleep(), 250u);
    EXPECT_EQ(S(GetManifestParameter("bgpreloadsleep")), "250");
    EXPECT_EQ(S(GetManifestParameter("absent")), "");
    // The version-1 key sets the parameter that start-up reads.
    const std::string text = "isTrial=1\n";
    EXPECT_TRUE(FileManifest::ReadDirectFileFromBuffer(text.data(), text.size()));
    EXPECT_TRUE(IsManifestTrial());
    // The lower-case name reaches the same parameter that the "isTrial" line set.
    SetManifestParameter("istrial", "0");
    EXPECT_FALSE(IsManifestTrial());
}

class ManifestResolve : public ManifestFixture {};

TEST_F(ManifestResolve, TransportItemsTheRangeTransportCannotUseFailByName)
{
    // The usable cases have an md5size that is a power of two up to 16384 and a splitsize that is
    // a positive multiple of it. 1000/2000 fails although 2000 is a multiple, and 32768/32768
    // fails by size alone.
    struct Case {
        int32_t md5size;
        int32_t splitsize;
        bool usable;
    } cases[] = {
        {16384, 1048576, true}, {4096, 8192, true},  {16384, 16384, true}, {1, 1, true},
        {0, 0, false},          {-16, 32, false},    {1000, 2000, false},  {16384, 0, false},
        {16384, 1000, false},   {32768, 32768, false}, {4096, -4096, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.md5size) + "/" + std::to_string(c.splitsize));
        // Items and texts of the previous case would otherwise remain and spoil the exact
        // comparison of texts.
        Reset();
        const std::string text = "t;" + std::to_string(c.md5size) + ";" + std::to_string(c.splitsize) + ";\n";
        // Reading accepts unusable sizes as well; they are turned down when the manifest is
        // resolved.
        ASSERT_TRUE(Transport::ReadDirectFileFromBuffer(text.data(), text.size()));
        const std::string files = "source=http://h/p/\nt;100;v;0\n";
        ASSERT_TRUE(FileManifest::ReadDirectFileFromBuffer(files.data(), files.size()));
        EXPECT_EQ(ResolveManifest(), c.usable);
        const TransportItem* transport = GetStreamedFileTransport(Key("t").c_str());
        if (c.usable) {
            ASSERT_NE(transport, nullptr);
            EXPECT_EQ(transport->md5size, c.md5size);
            EXPECT_TRUE(Texts().empty());
        } else {
            EXPECT_EQ(transport, nullptr);
            EXPECT_EQ(Texts(), (std::vector<std::string>{
                                   "ResolveManifest - Unusable transport t (md5size " + std::to_string(c.md5size) +
                                   ", splitsize " + std::to_string(c.splitsize) + ") for t"}));
        }
    }
}

TEST_F(ManifestResolve, MissingLinksFailByVersionAndTheWalkGoesOn)
{
    // Version 1: a missing transport item means none.
    std::string text = "version=1\nsource=http://h/p/\na;1;v;0\n";
    EXPECT_TRUE(ManifestInfo::ReadDirectFileFromBuffer(text.data(), text.size()));
    EXPECT_TRUE(ResolveManifest());
    EXPECT_EQ(S(GetStreamedFileItem(Key("a").c_str())->path), "p/");

    // Version 2: the same fails, as do an unknown server path and an
    // unknown time slot; every link is still tried.
    Reset();
    // The server path and the time slot stand after the entries that name them, which works
    // because links are looked up in ResolveManifest and not while reading.
    text = "version=2\n"
           "file=a\nsize=1\ntransportitem=none\npath=sp\n"
           "file=b\nsize=1\npath=missing\n"
           "serverpath=sp\npath=x/\n"
           "server=S\ntimeslotid=gone\ntimeslotid=t\n"
           "timeslot=t\nstarttime=1:00\nendtime=2:00\nusage=3\n";
    EXPECT_TRUE(ManifestInfo::ReadDirectFileFromBuffer(text.data(), text.size()));
    EXPECT_FALSE(ResolveManifest());
    EXPECT_EQ(Texts(), (std::vector<std::string>{
                           "ResolveManifest - Unknown transport none for a",
                           "ResolveManifest - Unknown server path missing for b",
                           "ResolveManifest - Unknown time slot gone for server S",
                       }));
    // File a still gets its path although its transport failed, and below, slot t is applied
    // although "gone" before it was not found.
    EXPECT_EQ(S(GetStreamedFileItem(Key("a").c_str())->path), "x/");
    EXPECT_EQ(GetServerUsage(GetManifestSet().servers.at("S"), At(1, 30)), 3);
}

} // namespace
