// The fault shim lives with the shared test support (TestSupport/FaultShim.h).
#pragma once

#include "TestSupport/FaultShim.h"
