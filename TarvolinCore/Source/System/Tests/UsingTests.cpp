// Module registry: use counts, dependencies, the shutdown cascade, the
// limits, and the core's start-up order across translation units.

#include "System/Using.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

bool CoreStartedForTests()
{
    return Tarvolin::Using::CoreStartup::IsStarted();
}

namespace {

using Tarvolin::Using::DependencyLink;
using Tarvolin::Using::Entry;
using Tarvolin::Using::k_noLink;
using Tarvolin::Using::UsingRegistry;

// ---------------------------------------------------------------------------
// Start-up order. This object is defined in a test file, which the linker
// places before the core library: were the core's module objects plain
// statics of the library, this constructor would run first and find nothing.

struct StartupProbe {
    bool coreStarted = false;
    bool modulesHeld = false;

    StartupProbe()
    {
        coreStarted = Tarvolin::Using::CoreStartup::IsStarted();
        modulesHeld = true;
        for (const char* name : {Tarvolin::Using::k_kivraModule, Tarvolin::Using::k_fileModule,
                                 Tarvolin::Using::k_logModule, Tarvolin::Using::k_memoryModule,
                                 Tarvolin::Using::k_threadModule,
                                 Tarvolin::Using::k_threadLocalStorageModule,
                                 Tarvolin::Using::k_globalUseModule}) {
            Entry* entry = Tarvolin::Using::Find(name);
            if (entry == nullptr || entry->uses <= 0 || !UsingRegistry::IsRunning(entry))
                modulesHeld = false;
        }
    }

    // At exit this goes before the core's objects: the core must still be
    // up. A failure here turns the test program's exit status non-zero.
    ~StartupProbe()
    {
        Entry* memory = Tarvolin::Using::Find(Tarvolin::Using::k_memoryModule);
        if (!Tarvolin::Using::CoreStartup::IsStarted() || !UsingRegistry::IsRunning(memory)) {
            std::fputs("UsingTests: core modules went down before a later static object\n", stderr);
            _exit(3);
        }
    }
};

StartupProbe s_probe;
// A holder of the kind later subsystems keep in static storage.
Tarvolin::Using::ScopedUse s_laterHolder("UsingTests::StaticHolder");

TEST(UsingStartup, CoreModulesExistBeforeStaticObjectsOfOtherFiles)
{
    EXPECT_TRUE(s_probe.coreStarted);
    EXPECT_TRUE(s_probe.modulesHeld);
    Entry* holder = Tarvolin::Using::Find("UsingTests::StaticHolder");
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->uses, 1);
}

std::vector<std::string> DependencyNames(UsingRegistry& registry, const char* name)
{
    std::vector<std::string> names;
    Entry* entry = registry.Find(name);
    if (entry == nullptr)
        return names;
    for (std::uint16_t link = entry->dependencies; link != k_noLink; link = registry.LinkAt(link)->next)
        names.emplace_back(registry.EntryAt(registry.LinkAt(link)->index)->name);
    return names;
}

TEST(UsingStartup, CoreDependencies)
{
    using namespace Tarvolin::Using;
    using ::testing::IsSupersetOf;
    UsingRegistry& registry = GetRegistry();
    struct Case {
        const char* module;
        std::vector<std::string> uses;
    };
    const Case cases[] = {
        {k_kivraModule, {k_memoryModule, k_fileModule, k_threadLocalStorageModule}},
        {k_threadLocalStorageModule, {k_memoryModule, k_threadModule}},
        {k_fileModule, {k_memoryModule}},
        {k_logModule, {k_fileModule}},
        {k_threadModule, {k_memoryModule}},
        {k_globalUseModule, {k_fileModule, k_memoryModule}},
    };
    for (const Case& c : cases)
        EXPECT_THAT(DependencyNames(registry, c.module), IsSupersetOf(c.uses)) << c.module;

    // Kivra's list keeps the order in which its dependencies were added.
    EXPECT_THAT(DependencyNames(registry, k_kivraModule),
                ::testing::ElementsAre(k_memoryModule, k_fileModule, k_threadLocalStorageModule));
}

// At exit the core's modules go down in an order their dependencies allow.
// The child records each shutdown (then runs the module's own function) and
// leaves through exit(), which destroys the static objects.
constexpr int k_recorded = 7;
const char* const k_recordedNames[k_recorded] = {
    Tarvolin::Using::k_kivraModule,  Tarvolin::Using::k_fileModule,
    Tarvolin::Using::k_logModule,    Tarvolin::Using::k_memoryModule,
    Tarvolin::Using::k_threadModule, Tarvolin::Using::k_threadLocalStorageModule,
    Tarvolin::Using::k_globalUseModule,
};
Tarvolin::Using::ShutdownFunction g_originalShutdown[k_recorded];

template <int N>
void RecordShutdown()
{
    const std::string line = std::string("<down:") + k_recordedNames[N] + ">";
    [[maybe_unused]] ssize_t written = write(2, line.data(), line.size());
    if (g_originalShutdown[N] != nullptr)
        g_originalShutdown[N]();
}

template <int... N>
void InstallRecorders(std::integer_sequence<int, N...>)
{
    ((g_originalShutdown[N] = Tarvolin::Using::Find(k_recordedNames[N])->shutdown,
      Tarvolin::Using::SetShutdownFunction(k_recordedNames[N], &RecordShutdown<N>)),
     ...);
}

TEST(UsingStartupDeathTest, ExitShutsTheCoreDownInDependencyOrder)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto down = [](const char* name) { return std::string("<down:") + name + ">"; };
    using namespace Tarvolin::Using;
    // Pairs (first goes down before second).
    const std::pair<const char*, const char*> before[] = {
        {k_logModule, k_fileModule},
        {k_kivraModule, k_threadLocalStorageModule},
        {k_kivraModule, k_fileModule},
        {k_threadLocalStorageModule, k_threadModule},
        {k_threadModule, k_memoryModule},
        {k_fileModule, k_memoryModule},
        {k_globalUseModule, k_memoryModule},
    };
    std::vector<::testing::Matcher<const std::string&>> matchers;
    for (const auto& [first, second] : before)
        matchers.push_back(::testing::ContainsRegex(down(first) + ".*" + down(second)));
    EXPECT_EXIT(
        {
            InstallRecorders(std::make_integer_sequence<int, k_recorded>());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::AllOfArray(matchers));
}

// ---------------------------------------------------------------------------
// The cascade, on registries of their own.

std::vector<std::string> g_shutdowns;

template <char C>
void Down()
{
    g_shutdowns.push_back(std::string(1, C));
}

class UsingRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { g_shutdowns.clear(); }

    std::unique_ptr<UsingRegistry> m_registry = std::make_unique<UsingRegistry>();
};

TEST_F(UsingRegistryTest, NewEntry)
{
    Entry* a = m_registry->FindOrCreate("A");
    Entry* b = m_registry->FindOrCreate("B");
    EXPECT_STREQ(a->name, "A");
    EXPECT_EQ(a->index, 0);
    EXPECT_EQ(b->index, 1);
    EXPECT_EQ(a->uses, 0);
    EXPECT_TRUE(UsingRegistry::IsRunning(a));  // the empty function
    EXPECT_EQ(a->dependencyCount, 0);
    EXPECT_EQ(a->dependencies, k_noLink);
    EXPECT_EQ(m_registry->FindOrCreate("A"), a);
    EXPECT_EQ(m_registry->Find("C"), nullptr);
    EXPECT_EQ(m_registry->ModuleCount(), 2u);
    EXPECT_EQ(m_registry->OccupiedSlots(), 2u);
}

TEST_F(UsingRegistryTest, AcquireReleaseRunsShutdownOnce)
{
    Entry* a = m_registry->Acquire("A");
    EXPECT_EQ(a->uses, 1);
    m_registry->SetShutdownFunction("A", &Down<'A'>);
    m_registry->Release("A");
    EXPECT_EQ(a->uses, 0);
    EXPECT_FALSE(UsingRegistry::IsRunning(a));
    m_registry->Release("A");
    EXPECT_EQ(a->uses, -1);
    // A later use neither restarts it nor shuts it down again.
    m_registry->Acquire("A");
    m_registry->Release("A");
    EXPECT_EQ(g_shutdowns, std::vector<std::string>{"A"});
}

TEST_F(UsingRegistryTest, NewNameAcquiredAndReleasedRunsItsEmptyFunction)
{
    m_registry->Acquire("Fresh");
    m_registry->Release("Fresh");
    EXPECT_FALSE(UsingRegistry::IsRunning(m_registry->Find("Fresh")));
}

TEST_F(UsingRegistryTest, ReleaseOfUnknownNameCreatesAndShutsDown)
{
    m_registry->Release("Unknown");
    Entry* entry = m_registry->Find("Unknown");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->uses, -1);
    EXPECT_FALSE(UsingRegistry::IsRunning(entry));
}

TEST_F(UsingRegistryTest, AddDependencyTwiceCountsOnce)
{
    DependencyLink* first = m_registry->AddDependency("A", "B");
    DependencyLink* second = m_registry->AddDependency("A", "B");
    EXPECT_EQ(first, second);
    EXPECT_EQ(m_registry->Find("B")->uses, 1);
    EXPECT_EQ(m_registry->Find("A")->dependencyCount, 1);
    EXPECT_EQ(m_registry->Find("A")->uses, 0);
    EXPECT_EQ(first->index, m_registry->Find("B")->index);

    m_registry->AddDependency("A", "C");
    EXPECT_EQ(DependencyNames(*m_registry, "A"), (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(m_registry->Find("A")->dependencyCount, 2);
}

TEST_F(UsingRegistryTest, UsedModuleWaitsForItsUser)
{
    m_registry->SetShutdownFunction("A", &Down<'A'>);
    m_registry->SetShutdownFunction("B", &Down<'B'>);
    m_registry->Acquire("A");
    m_registry->Acquire("B");
    m_registry->AddDependency("A", "B");

    m_registry->Release("B");
    EXPECT_TRUE(g_shutdowns.empty());
    EXPECT_EQ(m_registry->Find("B")->uses, 1);

    m_registry->Release("A");
    EXPECT_EQ(g_shutdowns, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(m_registry->Find("A")->dependencyCount, 0);
    EXPECT_EQ(m_registry->Find("A")->dependencies, k_noLink);
    EXPECT_EQ(m_registry->Find("B")->uses, 0);
}

TEST_F(UsingRegistryTest, ChainGoesDownInOneRelease)
{
    // B's name-table slot comes before A's: the walk meets B while A still
    // holds it, and must come back for it.
    ASSERT_LT(UsingRegistry::Hash("B") & 63, UsingRegistry::Hash("A") & 63);
    const char* names[3] = {"A", "B", "C"};
    for (const char* n : names)
        ASSERT_NE(m_registry->FindOrCreate(n), nullptr);
    m_registry->SetShutdownFunction("A", &Down<'A'>);
    m_registry->SetShutdownFunction("B", &Down<'B'>);
    m_registry->SetShutdownFunction("C", &Down<'C'>);
    m_registry->Acquire("A");
    m_registry->AddDependency("A", "B");
    m_registry->AddDependency("B", "C");

    m_registry->Release("A");
    EXPECT_EQ(g_shutdowns, (std::vector<std::string>{"A", "B", "C"}));
    for (const char* n : names)
        EXPECT_EQ(m_registry->Find(n)->uses, 0) << n;
}

TEST_F(UsingRegistryTest, FreeModulesGoInSlotOrder)
{
    // Two modules free to go at once shut down in the order of their
    // name-table slots, not in the order they were made.
    const char* first = "First";
    const char* second = "Second";
    const std::uint32_t slotFirst = UsingRegistry::Hash(first) & (Tarvolin::Using::k_nameSlots - 1);
    const std::uint32_t slotSecond = UsingRegistry::Hash(second) & (Tarvolin::Using::k_nameSlots - 1);
    ASSERT_NE(slotFirst, slotSecond);
    m_registry->SetShutdownFunction(first, &Down<'F'>);
    m_registry->SetShutdownFunction(second, &Down<'S'>);
    m_registry->AddDependency("Holder", first);
    m_registry->AddDependency("Holder", second);
    m_registry->SetShutdownFunction("Holder", &Down<'H'>);
    m_registry->Acquire("Holder");
    m_registry->Release("Holder");
    ASSERT_EQ(g_shutdowns.size(), 3u);
    EXPECT_EQ(g_shutdowns[0], "H");
    EXPECT_EQ(g_shutdowns[1], slotFirst < slotSecond ? "F" : "S");
}

TEST_F(UsingRegistryTest, NamesWithOneHashAreOneModule)
{
    // Two different names with the same hash.
    ASSERT_EQ(UsingRegistry::Hash("m179599"), UsingRegistry::Hash("m362382"));
    EXPECT_EQ(UsingRegistry::Hash("m179599"), 0x51d496c2u);
    Entry* a = m_registry->Acquire("m179599");
    Entry* b = m_registry->Acquire("m362382");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->uses, 2);
    EXPECT_STREQ(a->name, "m179599");
    EXPECT_EQ(m_registry->ModuleCount(), 1u);
}

TEST_F(UsingRegistryTest, HashStartsFromThePrime)
{
    EXPECT_EQ(UsingRegistry::Hash(""), 16777619u);
    EXPECT_EQ(UsingRegistry::Hash(nullptr), 16777619u);
    EXPECT_EQ(UsingRegistry::Hash("Tarvolin::Memory"), 0xd5bc53ebu);
}

TEST_F(UsingRegistryTest, SlotCollisionsProbeOnward)
{
    // 32 modules fill half the table; many share a home slot and must be
    // found again past it.
    std::vector<Entry*> entries;
    for (int i = 0; i < 32; ++i)
        entries.push_back(m_registry->Acquire(("module" + std::to_string(i)).c_str()));
    EXPECT_EQ(m_registry->ModuleCount(), 32u);
    EXPECT_EQ(m_registry->OccupiedSlots(), 32u);
    for (int i = 0; i < 32; ++i) {
        const std::string name = "module" + std::to_string(i);
        EXPECT_EQ(m_registry->Find(name.c_str()), entries[i]);
        EXPECT_EQ(entries[i]->name, name);
        EXPECT_EQ(entries[i]->index, i);
    }
}

TEST_F(UsingRegistryTest, FullNamePoolCutsNamesShort)
{
    const std::string long1(600, 'a');
    const std::string long2(600, 'b');
    Entry* first = m_registry->FindOrCreate(long1.c_str());
    Entry* second = m_registry->FindOrCreate(long2.c_str());
    Entry* third = m_registry->FindOrCreate("third");
    EXPECT_EQ(std::strlen(first->name), 600u);
    EXPECT_EQ(std::strlen(second->name), Tarvolin::Using::k_namePoolSize - 601 - 1);
    EXPECT_STREQ(third->name, "");
    // Lookup goes by hash, so the cut names still find their modules.
    EXPECT_EQ(m_registry->Find(long2.c_str()), second);
    EXPECT_EQ(m_registry->Find("third"), third);
    EXPECT_NE(second, third);
}

TEST_F(UsingRegistryTest, LinksOfShutDownModulesServeAgain)
{
    // 20 links on each of two modules, one of them shut down, then 100 more:
    // more than the 128 links of the table in all, never more than 128 at once.
    m_registry->Acquire("Second");
    for (int i = 0; i < 20; ++i) {
        const std::string used = "used" + std::to_string(i);
        m_registry->AddDependency("First", used.c_str());
        m_registry->AddDependency("Second", used.c_str());
    }
    m_registry->Release("First");  // First and its 20 links go; Second stays
    EXPECT_FALSE(UsingRegistry::IsRunning(m_registry->Find("First")));
    for (int round = 0; round < 5; ++round)
        for (int i = 0; i < 20; ++i) {
            const std::string user = "user" + std::to_string(round);
            const std::string used = "used" + std::to_string(i);
            m_registry->AddDependency(user.c_str(), used.c_str());
        }
    EXPECT_EQ(m_registry->Find("user4")->dependencyCount, 20);
    EXPECT_EQ(m_registry->Find("used0")->uses, 6);  // Second and user0..user4
}

UsingRegistry* g_registryForNested = nullptr;

void ReleaseInner() { g_registryForNested->Release("Inner"); }

TEST_F(UsingRegistryTest, ShutdownFunctionThatReleasesRunsOnce)
{
    g_registryForNested = m_registry.get();
    m_registry->SetShutdownFunction("Outer", &ReleaseInner);
    m_registry->SetShutdownFunction("Inner", &Down<'I'>);
    m_registry->Acquire("Inner");
    m_registry->Acquire("Outer");
    m_registry->Release("Outer");
    EXPECT_EQ(g_shutdowns, std::vector<std::string>{"I"});
    EXPECT_FALSE(UsingRegistry::IsRunning(m_registry->Find("Outer")));
    EXPECT_EQ(m_registry->Find("Inner")->uses, 0);
    g_registryForNested = nullptr;
}

// A shutdown function that waits for another thread which uses the
// registry meanwhile (as the log's shutdown waits for its sweep thread, or
// a shutdown takes a lock that a thread holds while it reaches the
// registry): the registry's lock must not be held around the function.
std::atomic<bool> g_otherThreadGotThrough{false};
std::thread g_otherThread;

void ShutdownWaitingForAnotherThread()
{
    UsingRegistry* registry = g_registryForNested;
    g_otherThread = std::thread([registry] {
        registry->Acquire("UsedMeanwhile");
        registry->Release("UsedMeanwhile");
        g_otherThreadGotThrough = true;
    });
    for (int i = 0; i < 2000 && !g_otherThreadGotThrough; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    g_shutdowns.push_back(g_otherThreadGotThrough ? "through" : "blocked");
}

TEST_F(UsingRegistryTest, ShutdownFunctionsRunWithoutTheRegistryLock)
{
    g_registryForNested = m_registry.get();
    g_otherThreadGotThrough = false;
    m_registry->SetShutdownFunction("Waiting", &ShutdownWaitingForAnotherThread);
    m_registry->SetShutdownFunction("UsedMeanwhile", &Down<'U'>);
    m_registry->Acquire("Waiting");
    m_registry->Release("Waiting");
    g_otherThread.join();
    // The other thread's release freed "UsedMeanwhile" while the cascade
    // ran; the cascade shut it down before it ended.
    EXPECT_EQ(g_shutdowns, (std::vector<std::string>{"through", "U"}));
    EXPECT_FALSE(UsingRegistry::IsRunning(m_registry->Find("UsedMeanwhile")));
    g_registryForNested = nullptr;
}

TEST(UsingRegistryDeathTest, BeyondTheLimitsStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto registry = std::make_unique<UsingRegistry>();
            for (int i = 0; i <= 32; ++i)
                registry->FindOrCreate(("m" + std::to_string(i)).c_str());
        },
        "too many modules");
    EXPECT_DEATH(
        {
            auto registry = std::make_unique<UsingRegistry>();
            for (int i = 0; i < 5; ++i)
                for (int j = 0; j < 26; ++j)
                    registry->AddDependency(("u" + std::to_string(i)).c_str(),
                                            ("d" + std::to_string(j)).c_str());
        },
        "too many module dependencies");
}

TEST(UsingScopedUse, HoldsOneUseForItsLifetime)
{
    g_shutdowns.clear();
    {
        Tarvolin::Using::ScopedUse outer("UsingTests::Scoped", &Down<'S'>);
        EXPECT_EQ(Tarvolin::Using::Find("UsingTests::Scoped")->uses, 1);
        {
            Tarvolin::Using::ScopedUse inner("UsingTests::Scoped");
            EXPECT_EQ(Tarvolin::Using::Find("UsingTests::Scoped")->uses, 2);
            EXPECT_STREQ(inner.GetName(), "UsingTests::Scoped");
        }
        EXPECT_TRUE(g_shutdowns.empty());
    }
    EXPECT_EQ(g_shutdowns, std::vector<std::string>{"S"});
    EXPECT_EQ(Tarvolin::Using::Find("UsingTests::Scoped")->uses, 0);
}

} // namespace
