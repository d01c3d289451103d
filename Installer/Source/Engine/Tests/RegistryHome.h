// A private folder for the registry emulation's roots, for every installer
// test program whose tests save or load registry values (the registry and
// platform operations, the patch generator, shutdown, start-up): the shared
// test support's (TestSupport/RegistryHome.h).
#pragma once

#include "TestSupport/RegistryHome.h"

namespace RegistryTest {

using RegistryHome = Tarvolin::Test::RegistryHome;

} // namespace RegistryTest
