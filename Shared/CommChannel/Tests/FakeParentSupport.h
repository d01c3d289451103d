// Helpers of the comm channel tests (the channel's own and the installer
// client's): the fake parent process (FakeParent.py, started by each test on
// 127.0.0.1 with a free port and a scenario of its own), the wire bytes a
// message must have, built byte by byte without the channel's code, and a
// watch on large allocations.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport/TestServers.h"
#include "TestSupport/TestSupport.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator hook (declared here: g++ ships no header of it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#define COMM_TEST_ALLOCATION_WATCH 1
#endif

namespace CommTest {

// The parent: listens, accepts one connection, plays the scenario (a JSON
// list of steps, see FakeParent.py), records every byte it receives.
class FakeParent {
public:
    FakeParent() : m_folder("tarvolin-parent-") {}
    ~FakeParent() { m_program.Stop(); }

    // Starts the parent on a port the system picks (held from the start:
    // during a delay connections are refused, and no other program can take
    // it); without a delay it returns once the parent listens. With one,
    // the parent waits that long before it listens and this returns as soon
    // as the port is known.
    bool Start(const std::string& scenario, int delayMs = 0)
    {
        if (!Tarvolin::Test::WriteFile(m_folder.Path("scenario.json"), scenario))
            return false;
        const std::string script = std::string(TARVOLIN_SOURCE_DIR) + "/Shared/CommChannel/Tests/FakeParent.py";
        const std::string portFile = m_folder.Path("port.txt");
        if (!m_program.Start({"python3", script, "--port", "0", "--port-file", portFile, "--scenario",
                              m_folder.Path("scenario.json"), "--record", m_folder.Path("record.bin"), "--log",
                              m_folder.Path("log.txt"), "--delay-ms", std::to_string(delayMs)},
                             m_folder.Path("output.txt")))
            return false;
        const bool known = Tarvolin::Test::WaitUntil(
            [&] { return !Tarvolin::Test::ReadFile(portFile).empty() || !m_program.Running(); }, 30000);
        const std::string text = Tarvolin::Test::ReadFile(portFile);
        m_port = known && !text.empty() ? static_cast<std::uint16_t>(std::stoul(text)) : 0;
        if (m_port == 0) {
            m_program.Stop();
            return false;
        }
        return delayMs > 0 || Tarvolin::Test::WaitUntilListening(m_program, m_port, 30000);
    }

    std::uint16_t Port() const { return m_port; }

    // Waits for the parent to end by itself.
    bool WaitForExit(int timeoutMs) { return m_program.WaitForExit(timeoutMs); }
    void Stop() { m_program.Stop(); }

    // Every byte the client sent so far.
    std::vector<std::uint8_t> Received() const { return Tarvolin::Test::ReadBytes(m_folder.Path("record.bin")); }

    std::string Log() const { return Tarvolin::Test::ReadFile(m_folder.Path("log.txt")); }
    std::string Output() const { return Tarvolin::Test::ReadFile(m_folder.Path("output.txt")); }

    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(Log());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Waits until the log holds a line that starts with `text`.
    bool WaitForLog(const std::string& text, int timeoutMs) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (const std::string& line : LogLines())
                if (line.rfind(text, 0) == 0)
                    return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    Tarvolin::Test::TempFolder m_folder;
    Tarvolin::Test::BackgroundProgram m_program;
    std::uint16_t m_port = 0;
};

// ---- expected wire bytes ----------------------------------------------------------

inline void PutLittle(std::vector<std::uint8_t>& bytes, std::uint64_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes.push_back(i < 8 ? static_cast<std::uint8_t>(value >> (8 * i)) : 0);
}

// A header as the wire carries it, the fields of this system's messages.
struct WireHeader {
    std::uint8_t flags = 0;
    std::uint16_t type = 0;
    std::uint32_t param1 = 0;
    std::uint32_t param2 = 0;
    std::uint32_t requestId = 0;
};

// The header block (count 52 and the header) and, for a payload, the
// payload block, as a little-endian sender writes them.
inline std::vector<std::uint8_t> WireMessage(const WireHeader& header, const std::string& payload = {})
{
    std::vector<std::uint8_t> bytes;
    PutLittle(bytes, 52, 4);
    PutLittle(bytes, 0, 1);  // little-endian sender
    PutLittle(bytes, header.flags, 1);
    PutLittle(bytes, 0, 2);
    PutLittle(bytes, header.type, 2);
    PutLittle(bytes, 0, 2);
    PutLittle(bytes, header.param1, 4);
    PutLittle(bytes, header.param2, 4);
    PutLittle(bytes, 0, 20);
    PutLittle(bytes, header.requestId, 4);
    PutLittle(bytes, 0, 4);               // source: 0 when sent
    PutLittle(bytes, payload.size(), 4);  // nDataSize
    PutLittle(bytes, 0, 4);               // payload reference: 0
    if (!payload.empty()) {
        PutLittle(bytes, payload.size(), 4);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
    }
    return bytes;
}

inline std::vector<std::uint8_t> Concatenate(const std::vector<std::vector<std::uint8_t>>& parts)
{
    std::vector<std::uint8_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The handshake every connection opens with: type 0x7000, all else 0.
inline std::vector<std::uint8_t> WireHandshake()
{
    WireHeader header;
    header.type = 0x7000;
    return WireMessage(header);
}

// ---- large allocations ------------------------------------------------------------

// The largest single allocation of the process while a watch is on (under
// the sanitizers, whose allocator reports every allocation).
class AllocationWatch {
public:
    static bool Available()
    {
#ifdef COMM_TEST_ALLOCATION_WATCH
        return true;
#else
        return false;
#endif
    }

    // The hooks stay for the process (the allocator cannot remove them);
    // they record only while a watch is on.
    AllocationWatch()
    {
        Largest().store(0);
#ifdef COMM_TEST_ALLOCATION_WATCH
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
        (void)installed;
#endif
        Active().store(true);
    }
    ~AllocationWatch() { Active().store(false); }

    std::size_t LargestSeen() const { return Largest().load(); }

private:
    static std::atomic<std::size_t>& Largest()
    {
        static std::atomic<std::size_t> largest{0};
        return largest;
    }
    static std::atomic<bool>& Active()
    {
        static std::atomic<bool> active{false};
        return active;
    }
    static void OnMalloc(const volatile void*, std::size_t size)
    {
        if (!Active().load(std::memory_order_relaxed))
            return;
        std::size_t seen = Largest().load(std::memory_order_relaxed);
        while (size > seen && !Largest().compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
        }
    }
    static void OnFree(const volatile void*) {}
};

} // namespace CommTest
