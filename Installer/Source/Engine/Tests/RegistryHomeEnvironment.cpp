// Gives the test program the registry emulation's private folder
// (RegistryHome.h) before its first test. The engine's test program
// compiles it from here; the file operations', patch script's and
// application's programs name it among their sources.

#include "Installer/Source/Engine/Tests/RegistryHome.h"

namespace {

// A plain object of the test program (not an archive member), so the
// linker keeps it and its registration runs before main.
[[maybe_unused]] ::testing::Environment* const s_registryHome =
    ::testing::AddGlobalTestEnvironment(new RegistryTest::RegistryHome);

} // namespace
