// The installer's side of the comm channel to a parent process (a launcher
// that started it in hidden mode): it connects to the loopback address on
// the parent's port, introduces itself, forwards the progress bar's value
// and the texts it would otherwise show, and says when it has finished; the
// parent can ask it to quit or to show and hide its window.
//
// Messages (the channel's header fields; parameters 32-bit unsigned):
//   0x8001 to the parent: client id, process id; reply wanted, accepted
//          when it is 0x7001 with status (first parameter) 0
//   0x8002 to the parent: 1; reply wanted, the same rule (finished)
//   0x8003 to the parent: progress value, total; no reply
//   0x8004 to the parent: kind (0 progress text, 1 message, 3 message after
//          a cancel), repair flag; the text with its terminating zero
//   0x8002 from the parent: quit; 0x8005 from the parent: show or hide the
//          window
//
// The parent's requests arrive on the channel's receive thread and are
// carried out on the main thread (Tarvolin::MainThread::Post; without a
// bridge, the application's RunOnMainThread): quitting destroys the channel,
// which waits for its receive thread, so it must never run there.
//
// The application makes one for the parent's port (its CreateCommClient);
// the engine owns it from then on (InstallerEngine::ConnectCommChannel).
#pragma once

#include <cstdint>
#include <memory>

#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Shared/CommChannel/TQcc.h"

class InstallerCommChannelClient : public InstallerCommClient {
public:
    // Message types of the exchange.
    enum MessageType : uint16_t {
        k_messageAnswer = 0x7001,
        k_messageHello = 0x8001,
        k_messageFinished = 0x8002,  // also the parent's request to quit
        k_messageProgress = 0x8003,
        k_messageText = 0x8004,
        k_messageToggleWindow = 0x8005,
    };
    // Kinds of a text message.
    enum TextKind : uint32_t {
        k_textProgress = 0,
        k_textMessage = 1,
        k_textMessageAfterCancel = 3,
    };

    // No channel, no owner yet; starts the socket layer.
    explicit InstallerCommChannelClient(uint16_t port);
    // Destroys the channel (which stops it) and ends the socket layer.
    ~InstallerCommChannelClient() override;

    // Makes the channel (handler HandleMessage, context the owner),
    // connects it to 127.0.0.1 on the port, then sends the hello with the
    // client id and this process's id and waits for the answer: true only
    // when the parent accepted (0x7001, status 0).
    bool Connect(uint32_t clientId, class InstallerEngine* owner) override;
    // 0x8003, no reply. Not sent while the channel has lost its parent:
    // the installer quits (the owner's QuitInstaller, on the main thread)
    // and the answer is false.
    bool SendProgress(uint32_t progress, uint32_t total) override;
    // 0x8004 with the kind, the flag (0 or 1) and the text (null: empty)
    // with its terminating zero; no reply. Whether it was sent.
    bool SendText(const char* text, uint32_t kind, uint32_t flag) override;
    // 0x8002 with 1, waiting (at most 10 s) for the answer: true only for
    // 0x7001 with status 0.
    bool SendFinished() override;

    // The channel's message handler (context: the owning engine): 0x8002
    // quits, 0x8005 toggles the window, both answer 0; any other type, or
    // no context, answers -1 and is ignored.
    static int32_t HandleMessage(CommChannel::CommBuf* header, void* context);

    bool IsConnected();
    uint16_t GetPort() const { return m_port; }

private:
    // Sends and, when `answer` is given, waits for the answer: true when it
    // went out (and an answer came).
    bool Send(CommChannel::CommBuf* header, CommChannel::CommBuf* answer);

    std::unique_ptr<CommChannel::CClientChannel> m_channel;
    const uint16_t m_port;
    class InstallerEngine* m_owner = nullptr;
};
