// Tracker replies of any shape: the parser reads nothing beyond the body, a
// failed reply yields nothing but its failure, and what the client makes of
// a reply stays within its bounds: at most 200 queued peers, each with a
// usable address and port.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Downloader/Source/TrackerClient.h"

using namespace Tarvolin::Downloader;

namespace {

// The engine as the reply handling sees it; it checks what it is handed.
class FuzzSession : public TrackerSession {
public:
    const std::uint8_t* GetInfoHash() const override { return m_hash; }
    std::string GetPeerId() const override { return "TRV-fuzz-peer-id-000"; }
    std::string GetTrackerKey() const override { return "12345678"; }
    void RenewPeerId() override {}
    std::uint32_t GetListenPort() const override { return 6881; }
    TrackerAnnounceFigures GetAnnounceFigures() override { return {}; }
    void ResetAnnouncePeaks() override {}
    bool IsStopRequested() const override { return false; }
    bool IsConnectedSwitchOn() const override { return true; }
    void SetErrorStop() override {}
    void ResetCompletionAnnounceMarks(bool) override {}
    void AddReason(std::int32_t) override {}
    void RemoveReason(std::int32_t) override {}
    void SendLog(const std::string&) override {}
    void WriteSessionLog(const std::string&) override {}
    void QueuePeers(const std::vector<PeerAddress>& peers) override
    {
        if (peers.empty() || peers.size() > k_maximumPeersPerReply)
            std::abort();
        for (const PeerAddress& peer : peers)
            if (!IsUsablePeer(peer))
                std::abort();
        ++m_queued;
    }
    void SetTrackerReportedAddress(const std::string&) override {}
    bool IsThresholdLoaded() const override { return false; }
    void SetDirectThreshold(std::uint32_t) override {}
    HttpDirectDownloader* GetHttpDirectDownloader() override { return nullptr; }

    int m_queued = 0;

private:
    std::uint8_t m_hash[20] = {};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TrackerReply reply;
    ParseTrackerReply(data, size, &reply);
    if (reply.failed && (reply.bad || reply.warned || !reply.peers.empty() || !reply.directServers.empty()))
        std::abort();
    if (reply.bad && !reply.peers.empty())
        std::abort();
    if (reply.peers.size() > size)
        std::abort();

    static FuzzSession session;
    static TrackerClient client;
    static bool attached = false;
    if (!attached) {
        client.Attach(&session, nullptr, nullptr);
        attached = true;
    }
    const int before = session.m_queued;
    client.HandleReply(k_trackerEventRegular, 200, std::string(reinterpret_cast<const char*>(data), size));
    if (session.m_queued > before + 1)
        std::abort();
    return 0;
}
