// The installer's handling of what a parent launcher sends, after the
// channel's framing: arbitrary bytes are served through a channel
// (ServeBytes.h) with the installer's handler, and every message reaches it. Only a request to quit (0x8002) or to show or
// hide the window (0x8005) is taken, each as exactly one call posted to the
// main thread (which the bridge here counts and never runs); every other
// message is left alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Installer/Source/Application/InstallerCommClient.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Shared/CommChannel/TQcc.h"
#include "Shared/CommChannel/Tests/Fuzz/ServeBytes.h"
#include "System/Net/MainThread.h"

namespace {

struct Count {
    std::uint32_t taken = 0;
    std::uint32_t posted = 0;
};
Count g_count;

void CountingBridge(Tarvolin::MainThread::Function /*function*/, void* argument, bool wait)
{
    if (wait || argument != &::InstallerEngine)
        std::abort();
    ++g_count.posted;
}

std::int32_t Handle(CommChannel::CommBuf* header, void* context)
{
    const std::int32_t answer = InstallerCommChannelClient::HandleMessage(header, context);
    const bool request = header->type == InstallerCommChannelClient::k_messageFinished ||
                         header->type == InstallerCommChannelClient::k_messageToggleWindow;
    if (answer != (request ? 0 : -1))
        std::abort();
    if (request)
        ++g_count.taken;
    return answer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Tarvolin::MainThread::SetBridge(&CountingBridge);
    g_count = Count();
    CommFuzz::ServeBytes(data, size, &Handle, &::InstallerEngine);
    Tarvolin::MainThread::SetBridge(nullptr);
    if (g_count.posted != g_count.taken)
        std::abort();
    return 0;
}
