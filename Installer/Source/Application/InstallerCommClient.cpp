/*
 * Carries traffic both ways between the engine and the parent process. Outgoing calls fill a
 * CommBuf and pass through Send, with an answer buffer for the hello and the finish and none for
 * progress and text. Connect has to succeed first, as it makes the channel and records the owner.
 * Incoming requests reach HandleMessage, which only queues work through PostToMainThread; a lost
 * parent noticed by SendProgress leads to the same queued quit.
 */
#include "Installer/Source/Application/InstallerCommClient.h"

#include <unistd.h>

#include <cstring>

#include "Installer/Source/Engine/InstallerEngine.h"
#include "System/Net/MainThread.h"
#include "System/Net/Socket.h"

namespace {

void QuitOnMainThread(void* engine)
{
    static_cast<class InstallerEngine*>(engine)->QuitInstaller();
}

void ToggleOnMainThread(void* engine)
{
    static_cast<class InstallerEngine*>(engine)->ToggleInstallerWindow();
}

// The same action in the form InstallerThreadFunction needs, with an int32_t result, for when Post
// returns false.
int32_t QuitThroughApplication(void* engine)
{
    QuitOnMainThread(engine);
    return 0;
}

int32_t ToggleThroughApplication(void* engine)
{
    ToggleOnMainThread(engine);
    return 0;
}

// Runs a request of the parent on the main thread, not waiting.
void PostToMainThread(Tarvolin::MainThread::Function function, InstallerThreadFunction fallback,
                      class InstallerEngine* engine)
{
    if (Tarvolin::MainThread::Post(function, engine))
        return;
    ::RunOnMainThread(fallback, engine, false);
}

} // namespace

InstallerCommChannelClient::InstallerCommChannelClient(uint16_t port) : m_port(port)
{
    Tarvolin::Net::Startup();
}

InstallerCommChannelClient::~InstallerCommChannelClient()
{
    // Must come before Shutdown: left to the member's own destruction, the channel would go only
    // after this body, with the socket layer already ended.
    m_channel.reset();
    Tarvolin::Net::Shutdown();
}

bool InstallerCommChannelClient::Connect(uint32_t clientId, class InstallerEngine* owner)
{
    m_channel = std::make_unique<CommChannel::CClientChannel>();
    // Set before connecting, so a request arriving right after the connection already finds its
    // handler and engine.
    m_channel->SetMessageHandler(&InstallerCommChannelClient::HandleMessage, owner);
    if (m_channel->Connect(m_port, "127.0.0.1") != 0)
        return false;
    m_owner = owner;
    CommChannel::CommBuf hello;
    CommChannel::InitCommBuf(&hello, nullptr);
    hello.type = k_messageHello;
    hello.param1 = clientId;
    hello.param2 = static_cast<uint32_t>(getpid());
    CommChannel::CommBuf answer;
    return Send(&hello, &answer) && answer.type == k_messageAnswer && answer.param1 == 0;
}

bool InstallerCommChannelClient::Send(CommChannel::CommBuf* header, CommChannel::CommBuf* answer)
{
    if (m_channel == nullptr)
        return false;
    const bool sent = m_channel->Send(header, answer) == 0;
    // Callers still read type and param1 after this returns, so only the attached data is given
    // up.
    if (answer != nullptr)
        CommChannel::FreeCommBufData(answer);  // answers carry nothing the client reads
    return sent;
}

bool InstallerCommChannelClient::SendProgress(uint32_t progress, uint32_t total)
{
    CommChannel::CommBuf header;
    CommChannel::InitCommBuf(&header, nullptr);
    header.type = k_messageProgress;
    header.param1 = progress;
    header.param2 = total;
    if (Send(&header, nullptr))
        return true;
    // The parent is gone: so is the reason to go on.
    if (!IsConnected() && m_owner != nullptr)
        PostToMainThread(&QuitOnMainThread, &QuitThroughApplication, m_owner);
    return false;
}

bool InstallerCommChannelClient::SendText(const char* text, uint32_t kind, uint32_t flag)
{
    if (text == nullptr)
        text = "";
    CommChannel::CommBuf header;
    CommChannel::InitCommBuf(&header, nullptr);
    header.type = k_messageText;
    header.param1 = kind;
    header.param2 = flag != 0 ? 1 : 0;
    // The terminating zero counts: "abc" gives 4, and a null text, made empty above, gives 1.
    header.nDataSize = static_cast<uint32_t>(std::strlen(text) + 1);
    header.pData = const_cast<char*>(text);
    return Send(&header, nullptr);
}

bool InstallerCommChannelClient::SendFinished()
{
    CommChannel::CommBuf header;
    CommChannel::InitCommBuf(&header, nullptr);
    header.type = k_messageFinished;
    header.param1 = 1;
    CommChannel::CommBuf answer;
    return Send(&header, &answer) && answer.type == k_messageAnswer && answer.param1 == 0;
}

int32_t InstallerCommChannelClient::HandleMessage(CommChannel::CommBuf* header, void* context)
{
    if (context == nullptr || header == nullptr)
        return -1;
    class InstallerEngine* engine = static_cast<class InstallerEngine*>(context);
    switch (header->type) {
    // The 0 returned here means the quit was handed over, not that it has happened.
    case k_messageFinished:
        PostToMainThread(&QuitOnMainThread, &QuitThroughApplication, engine);
        return 0;
    case k_messageToggleWindow:
        PostToMainThread(&ToggleOnMainThread, &ToggleThroughApplication, engine);
        return 0;
    default:
        return -1;
    }
}

bool InstallerCommChannelClient::IsConnected()
{
    return m_channel != nullptr && m_channel->IsConnected();
}
