// The information dictionary of an application bundle, as the version model
// reads it. The reader belongs to the core (System/BundleInfo.h), which also
// needs it to start application folders.
#pragma once

#include "System/BundleInfo.h"

namespace Version {

using Tarvolin::BundleInfoDictionary;
using Tarvolin::k_maximumInfoDictionaryDepth;
using Tarvolin::k_maximumInfoDictionarySize;
using Tarvolin::k_maximumInfoDictionaryValues;

} // namespace Version
