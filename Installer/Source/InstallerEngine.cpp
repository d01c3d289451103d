/*
 * Holds the engine's run state: the cancel flag, the mark of a busy install thread, and the comm
 * channel that carries progress and messages to another process. Reports are dropped quietly while
 * no channel is connected.
 */
#include "Installer/Source/InstallerEngine.h"

#include "Installer/Source/InstallerState.h"

class InstallerEngine InstallerEngine;

InstallerEngine::~InstallerEngine()
{
    DisconnectCommChannel();
    m_operations.Clear();
}

void InstallerEngine::Cancel()
{
    // The stop control is disabled before the flag is set, so it is already off when other threads
    // see the cancel.
    PostProgressSheetDisableStop();
    m_cancel.store(true, std::memory_order_release);
}

bool InstallerEngine::BeginInstallThreadBusy()
{
    bool expected = false;
    // Only one of several callers can change false to true; the others get false and must not
    // start.
    return m_installThreadBusy.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

bool InstallerEngine::EndInstallThreadBusy()
{
    // Tells whether the mark was set, so a second call gets false.
    return m_installThreadBusy.exchange(false, std::memory_order_acq_rel);
}

void InstallerEngine::Clear()
{
    m_operations.Clear();
    ::InstallerState.Reset();
}

bool InstallerEngine::ConnectCommChannel(bool enabled, uint16_t port, bool /*toolsPatching*/)
{
    // A channel that is not wanted counts as success, and an existing one is left connected.
    if (!enabled)
        return true;
    DisconnectCommChannel();
    m_commClient.reset(GetInstallerApplication().CreateCommClient(port));
    // On failure the connected flag stays false, so no report reaches a client that did not
    // connect.
    if (m_commClient == nullptr || !m_commClient->Connect(k_commClientId, this))
        return false;
    m_commConnected.store(true, std::memory_order_release);
    return true;
}

void InstallerEngine::DisconnectCommChannel()
{
    // The flag goes down before the client is destroyed, so reports that begin afterwards stop at
    // their first test.
    m_commConnected.store(false, std::memory_order_release);
    m_commClient.reset();
}

void InstallerEngine::ToggleInstallerWindow() { InstallerShowToggle(); }

void InstallerEngine::QuitInstaller() { InstallerTerminate(); }

void InstallerEngine::ReportProgress(uint32_t progress, uint32_t total)
{
    if (IsCommConnected() && m_commClient != nullptr)
        m_commClient->SendProgress(progress, total);
}

void InstallerEngine::ReportMessage(const std::string& text)
{
    if (IsCommConnected() && m_commClient != nullptr)
        m_commClient->SendText(text.c_str(), 0, 0);
}
