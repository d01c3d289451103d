/*
 * Forwards two small interfaces to the code that does the work and supplies the peer side with its
 * clock and its random numbers. Storage calls go from StorageWrapperPieces to the StorageWrapper
 * it refers to, and socket calls go from SocketApiTransport to the socket API functions, with
 * results handed back unchanged. Neither adapter keeps state beyond that reference, so rules about
 * ranges and failures are those of the callee. The only shared mutable value here is the clock
 * pointer, which may be swapped at run time.
 */
#include "Downloader/Source/PeerWireInterfaces.h"

#include <atomic>

#include "Downloader/Source/DownloaderUtilities.h"
#include "Downloader/Source/Glue/Conn-test/SocketApi.h"
#include "Downloader/Source/storagewrapper/StorageWrapper.h"
#include "System/Time.h"

namespace Tarvolin::Downloader {

namespace {

// Null stands for the core's clock, so no setup is needed before the first PeerSeconds call.
std::atomic<PeerClock> g_peerClock{nullptr};

} // namespace

void SetPeerClock(PeerClock clock)
{
    // Only the pointer changes. Seconds taken from the previous clock are not converted, so a
    // difference across a swap has no meaning.
    g_peerClock.store(clock);
}

std::uint32_t PeerSeconds()
{
    // The pointer is loaded once: with a second load for the call, a SetPeerClock(nullptr) in
    // between could lead to a call through null.
    const PeerClock clock = g_peerClock.load();
    return clock != nullptr ? clock() : Tarvolin::Time::GetSeconds();
}

RandomSource DefaultRandomSource()
{
    return [](std::uint32_t bound) -> std::uint32_t {
        if (bound == 0)
            return 0;
        // RandomBelow takes a signed bound; larger sets do not occur here.
        const std::int32_t n = bound > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(bound);
        return static_cast<std::uint32_t>(RandomBelow(n));
    };
}

// ---- the storage wrapper ---------------------------------------------------------------

std::uint32_t StorageWrapperPieces::GetPieceCount() const
{
    // The wrapper is held by reference, so it must outlive this object; the same holds for each
    // forwarder below.
    return m_wrapper.GetPieceCount();
}

std::int64_t StorageWrapperPieces::GetTotalLength() const
{
    return m_wrapper.GetTotalLength();
}

std::int64_t StorageWrapperPieces::GetPieceSize(std::uint32_t piece) const
{
    return m_wrapper.GetPieceSize(piece);
}

std::int64_t StorageWrapperPieces::GetAmountLeft() const
{
    return m_wrapper.GetAmountLeft();
}

bool StorageWrapperPieces::HasAnyData() const
{
    return m_wrapper.HasAnyData();
}

std::string StorageWrapperPieces::GetHaveBytes() const
{
    return m_wrapper.GetHaveBytes();
}

bool StorageWrapperPieces::HavePiece(std::uint32_t piece) const
{
    return m_wrapper.HavePiece(piece);
}

bool StorageWrapperPieces::HasIoError() const
{
    return m_wrapper.HasIoError();
}

bool StorageWrapperPieces::NeedsRestart() const
{
    return m_wrapper.NeedsRestart();
}

bool StorageWrapperPieces::IsEndgame() const
{
    return m_wrapper.IsEndgame();
}

bool StorageWrapperPieces::HasInactiveRequests(std::uint32_t piece) const
{
    return m_wrapper.HasInactiveRequests(piece);
}

std::pair<std::int32_t, std::int32_t> StorageWrapperPieces::NewRequest(std::uint32_t piece)
{
    return m_wrapper.NewRequest(piece);
}

void StorageWrapperPieces::RequestLost(std::uint32_t piece, std::int32_t begin, std::int32_t length)
{
    m_wrapper.RequestLost(piece, begin, length);
}

bool StorageWrapperPieces::PieceCameIn(std::uint32_t piece, std::int32_t begin, const void* data,
                                       std::int32_t length, PieceCheckObserver* observer)
{
    // The interface has no parameter for the fifth argument, so peers' blocks pass 0 there.
    return m_wrapper.PieceCameIn(piece, begin, data, length, 0, observer);
}

bool StorageWrapperPieces::GetPiece(std::uint32_t piece, std::int32_t begin, std::int32_t length,
                                    void* destination)
{
    return m_wrapper.GetPiece(piece, begin, length, destination);
}

// ---- the socket API --------------------------------------------------------------------

void SocketApiTransport::GetAddresses(ConnHandle handle, ConnAddressPair* out)
{
    GetConnAddresses(handle, out);
}

bool SocketApiTransport::IsClosed(ConnHandle handle)
{
    return IsConnClosed(handle);
}

void SocketApiTransport::Close(ConnHandle handle)
{
    CloseConn(handle);
}

void SocketApiTransport::Send(ConnHandle handle, const void* data, std::uint32_t length)
{
    SendConn(handle, data, length);
}

std::int64_t SocketApiTransport::PendingSendBytes(ConnHandle handle)
{
    return ConnPendingSendBytes(handle);
}

SocketApiTransport& SocketApiTransport::Get()
{
    // Built on the first call; C++ makes that initialization happen once even when threads race to
    // it.
    static SocketApiTransport s_transport;
    return s_transport;
}

} // namespace Tarvolin::Downloader
