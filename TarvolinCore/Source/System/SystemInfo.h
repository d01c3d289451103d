#pragma once
// The core's view of the machine and of other processes: processor features
// and counts, clock rate and installed memory (read by name from the
// system's information, see Platform/Source/SysctlByName.h); the
// autorelease-pool scope; launching another program with an argument list;
// this process's arguments; and whether a path lies inside a running
// application.
//
// Implemented in SystemInfo.cpp (machine figures, autorelease scope) and
// Process.cpp (launch, arguments, running programs). The socket layer's
// start-up lives with the socket helpers (System/Net/Socket.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Tarvolin::System {

// Processor feature bits.
enum : std::uint32_t {
    kCpuFeatureMMX = 2,
    kCpuFeatureSSE = 4,
    kCpuFeatureSSE2 = 16,
    kCpuFeatureAltiVec = 32,
    kCpuFeatureSSE3 = 128,
    kCpuFeatureSSE4 = 256,
};

// Processor summary: {1; feature flags; processor count; logical processor
// count}.
struct CpuSummary {
    std::uint32_t one;
    std::uint32_t features;
    std::uint32_t processorCount;
    std::uint32_t logicalProcessorCount;
};

// The feature bits, computed on first call and then cached. A bit is set
// when "hw.optional.<feature>" reports a non-zero value.
std::uint32_t GetCpuFeatures();

// Physical processors ("hw.physicalcpu", or "hw.ncpu" when that gives 0);
// cached once non-zero. 0 when neither is known.
std::uint32_t GetCpuCount();

// Fills the summary (the logical count is "hw.ncpu", cached). Always true
// (false only for a null record).
bool GetCpuSummary(CpuSummary* summary);

// "hw.cpufrequency" in Hz; 0 when the system does not report it.
std::uint64_t GetCpuFrequency();

// "hw.memsize" in bytes; 0 when the system does not report it.
std::uint64_t GetPhysicalMemory();

} // namespace Tarvolin::System

namespace Tarvolin {

// Scope of a framework autorelease pool. This platform has no such pool:
// the scope does nothing, and exists so that the code that holds one reads
// the same everywhere.
class AutoreleasePool {
public:
    AutoreleasePool() noexcept {}
    ~AutoreleasePool() {}
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;
};

} // namespace Tarvolin

namespace Tarvolin::Process {

// Called with its context once a launched program has terminated.
using LaunchCallback = void (*)(void* context);

// LaunchWithArguments with no arguments.
bool Launch(const char* applicationPath, LaunchCallback callback, void* context, bool reuse);

// Starts the program at applicationPath ('\' taken as '/') with the
// argument text split at '\n' into its non-empty lines, each one argument,
// passed as they are: the program is started directly with that argument
// vector (the program's path first), never through a shell, and no
// argument file is written or read. With reuse, a program that is already
// running from that path is not started again (the launch counts as done).
// An application folder (a folder named "*.app") runs its program
// "Contents/MacOS/<CFBundleExecutable>" (from its "Contents/Info.plist",
// else the folder's name without ".app") in the same way; a folder whose
// program is missing, not executable, or named with a '/' is refused, never
// opened. Another path that is not an executable file is handed to the
// desktop's opener ("xdg-open", looked up in PATH) as its one argument, the
// way a document is opened. The started program does not inherit this process's descriptors
// other than standard input, output and error, and runs in a session of its
// own. True when the program was started (or reused); false when the path
// does not exist or the system refused to start it. No error code is
// stored. The callback, when given, is called from a core thread once the
// program has ended (not for a reused instance, which is not ours to wait
// for: it is called at once).
bool LaunchWithArguments(const char* applicationPath, const char* argumentText,
                         LaunchCallback callback, void* context, bool reuse);

// The program an application folder runs: "<folder>/Contents/MacOS/" and
// the CFBundleExecutable of its "Contents/Info.plist", else the folder's
// name without ".app" (slash notation). Empty when the folder's name does
// not end in ".app" or the dictionary names something that is not a plain
// file name. Nothing on disk is checked beyond reading the dictionary.
std::string GetApplicationFolderProgram(const char* folder);

// This process's arguments: C strings into one owned buffer.
class ArgumentList {
public:
    ArgumentList() = default;
    ArgumentList(const ArgumentList&) = delete;
    ArgumentList& operator=(const ArgumentList&) = delete;
    ArgumentList(ArgumentList&&) = default;
    ArgumentList& operator=(ArgumentList&&) = default;

    std::size_t Count() const { return m_pointers.empty() ? 0 : m_pointers.size() - 1; }
    const char* operator[](std::size_t index) const { return m_pointers[index]; }
    // The arguments followed by a null pointer (argv form).
    const char* const* Vector() const;
    void Clear();

    // Takes a command line in the kernel's form (each argument followed by
    // a NUL; a last one without its NUL counts too), leaving out every
    // argument that begins with "-psn_".
    void AssignCommandLine(const char* bytes, std::size_t size);

private:
    std::vector<char> m_buffer;
    std::vector<const char*> m_pointers;
};

// The arguments this process was started with (/proc/self/cmdline), in
// order (the program's own path first), without the arguments that begin
// with "-psn_". Arguments always arrive in the argument vector here, so no
// hand-over file of a launching process is read.
void GetArguments(ArgumentList* list);

// Splits a text of argument lines as LaunchWithArguments does: pieces
// between '\n', runs of '\n' skipped.
std::vector<std::string> SplitArgumentText(const char* text);

// True when some running process's application is the path itself or a
// folder that holds it (case-insensitive prefix followed by the end or
// '/'). A process's application is the folder named "*.app" that holds its
// executable, when there is one, otherwise the executable file itself.
// A null path gives false.
bool IsPathInRunningApplication(const char* path);

} // namespace Tarvolin::Process
