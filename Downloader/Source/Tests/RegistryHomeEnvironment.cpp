// Gives the downloader's test program the registry emulation's private
// folder (TestSupport/RegistryHome.h) before its first test: the engine, the
// facade and the sessions save and load values ("Tarvolin Downloader"),
// which must never reach the user's own preferences.

#include "TestSupport/RegistryHome.h"

namespace {

[[maybe_unused]] ::testing::Environment* const s_registryHome =
    ::testing::AddGlobalTestEnvironment(new Tarvolin::Test::RegistryHome);

} // namespace
