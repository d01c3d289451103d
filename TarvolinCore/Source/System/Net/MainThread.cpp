/*
 * Keeps one process-wide function pointer through which posted calls are forwarded to the main
 * thread without waiting.
 */
#include "System/Net/MainThread.h"

#include <atomic>

namespace Tarvolin::MainThread {
namespace {

std::atomic<Bridge> s_bridge{nullptr};

} // namespace

void SetBridge(Bridge bridge)
{
    s_bridge.store(bridge);
}

bool HasBridge()
{
    return s_bridge.load() != nullptr;
}

bool Post(Function function, void* argument)
{
    // Loaded once, so the pointer tested is the pointer called.
    const Bridge bridge = s_bridge.load();
    if (bridge == nullptr || function == nullptr)
        return false;
    bridge(function, argument, false);
    return true;
}

} // namespace Tarvolin::MainThread
