/*
 * Writes formatted text to log files that are picked by name and shaped by numbered channels,
 * which hold the open mode, headers, time limits and folder. A write takes the log, starting it on
 * first use, finds or recycles one of a fixed set of slots, opens that slot's file if it is closed
 * and appends the text. A background thread flushes written files on short wakes and now and then
 * closes those open or idle too long; the next write opens them again. Slots, channel table and
 * string pool are shared by all threads under one lock. Shutdown is final: it stops the thread,
 * closes the files and frees the tables, and later writes are dropped.
 */
#include "System/Log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/MachineName.h"
#include "System/Memory.h"
#include "System/Mutex.h"
#include "System/String.h"
#include "System/Thread.h"
#include "System/Time.h"
#include "System/Using.h"

namespace Tarvolin::Log {
namespace {

// At most 16 file names are known at a time; a 17th takes over a slot through ChooseSlot.
constexpr std::uint32_t k_slotCount = 16;
constexpr std::uint32_t k_initialPoolSize = 4096;
constexpr std::uint32_t k_pathSize = 1024;
constexpr std::uint32_t k_baseFolderLength = 511;
constexpr std::uint32_t k_headerBufferSize = 4096;
constexpr std::uint32_t k_machineNameSize = 256;
constexpr std::uint32_t k_sweepWakeMs = 100;
constexpr std::uint32_t k_sweepIntervalMs = 5000;

// Channel numbers are chosen by code, never by outside input; a number
// beyond this bound is taken as a mistake and the call is ignored instead of
// growing the channel table to that size.
constexpr std::int32_t k_maximumChannel = 1023;

// The sweep thread's stack. Sanitizer builds need more room for their
// instrumentation than the thread itself does.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::int32_t k_sweepStackSize = 512 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::int32_t k_sweepStackSize = 512 * 1024;
#else
constexpr std::int32_t k_sweepStackSize = 64 * 1024;
#endif
#else
constexpr std::int32_t k_sweepStackSize = 64 * 1024;
#endif

// The state goes from k_notStarted to k_running in StartLog, and from either to k_shutDown in
// Shutdown. Nothing leads back out of k_shutDown.
enum : std::int32_t { k_notStarted = 0, k_running = 1, k_shutDown = -1 };

// One log file, open or remembered. The name is what the caller passed and serves as the key; the
// path is what MakeFilePath made of it. A closed file keeps both, so a later write finds the same
// slot.
struct Slot {
    const char* name;      // pool string; null = free slot
    const char* path;      // pool string
    std::FILE* file;
    // The channel of the last opening, whose time limits SweepLocked applies.
    std::int32_t channel;
    std::uint32_t openTime;
    std::uint32_t lastWriteTime;
    // Stays set when the file is closed, so reopening it does not repeat the start header.
    bool wroteStartHeader;
    bool unflushed;        // written since the stream was last flushed
};

// Null or zero in the mode, headers, limits or folder means unset and falls back to channel 0. The
// two flags are combined with channel 0's instead, so setting one there affects every channel.
struct Channel {
    // Kept as the pointer given to SetOption, not as a copy, so the string must stay valid as long
    // as the channel uses it.
    const char* openMode;
    HeaderFunction startHeader;
    HeaderFunction newFileHeader;
    std::uint8_t switchedOff;
    std::uint8_t noTimePrefix;
    std::uint32_t longestOpenTime;
    std::uint32_t longestIdleTime;
    char* folder;          // owned, '/' separators
};

// The state and the two sweep flags are atomic because they are also read without the lock. Slots,
// pool and channels are touched only with the lock held.
struct LogState {
    std::atomic<std::int32_t> state;
    Time::Timestamp startTime;
    Slot slots[k_slotCount];
    char* pool;
    std::uint32_t poolUsed;
    std::uint32_t poolCapacity;
    std::int32_t channelCount;
    Channel* channels;
    Thread::Handle sweepThread;
    std::atomic<bool> sweepRunning;
    std::atomic<bool> sweepEnded;
};

// Zero-filled static storage: the state exists before any constructor runs.
LogState s_log;
Thread::OnceRecord s_startOnce;
// Whether the log's shutdown has been entered in the module registry. That
// is done after the start, holding nothing of the log's: the registry runs
// modules' shutdowns with its own lock held, and those may write to the log,
// so taking the registry's lock inside the start (which other callers wait
// for) or under the log's lock could deadlock with them.
std::atomic<bool> s_shutdownRegistered{false};

// The lock is made once and never destroyed, so that a call that races with
// shutdown can still take it safely (and then sees the log shut down).
Mutex& GetLock()
{
    alignas(Mutex) static unsigned char storage[sizeof(Mutex)];
    // A function-local static is set up once even when threads race for it, and placement new in
    // raw storage leaves no destructor to run at exit.
    static Mutex* lock = new (storage) Mutex();
    return *lock;
}

// What the sweep thread sleeps on between its wakes, so that the shutdown
// need not wait out the rest of a sleep. Made once and never destroyed,
// like the lock.
struct SweepWake {
    std::mutex mutex;
    std::condition_variable shutDown;
};

SweepWake& GetSweepWake()
{
    alignas(SweepWake) static unsigned char storage[sizeof(SweepWake)];
    static SweepWake* wake = new (storage) SweepWake();
    return *wake;
}

// Sleeps k_sweepWakeMs, or less when the log is shut down meanwhile.
void SleepUntilNextWake()
{
    SweepWake& wake = GetSweepWake();
    std::unique_lock<std::mutex> hold(wake.mutex);
    // The condition is tested before the first sleep and after each wake, so a shutdown that came
    // earlier ends the wait at once and a spurious wake does not.
    wake.shutDown.wait_for(hold, std::chrono::milliseconds(k_sweepWakeMs),
                           [] { return s_log.state.load() != k_running; });
}

// ---------------------------------------------------------------------------
// Headers

char* DuplicateText(const char* text)
{
    // WriteHeader passes a header's text to Memory::Free, so it has to be a heap copy and not the
    // caller's local buffer.
    return String::Duplicate(text);
}

// The machine's name for a header, "<unknown>" when it has none.
void MachineNameForHeader(char (&machine)[k_machineNameSize])
{
    System::GetMachineName(machine, sizeof(machine));
    if (machine[0] == '\0')
        String::Copy(machine, "<unknown>", sizeof(machine));
}

// Shows when the log started, not when the file was opened. The fraction has four digits:
// 123456789 ns / 100000 gives 1234.
char* DefaultStartHeader(std::int32_t)
{
    Time::Calendar calendar;
    Time::ToCalendar(s_log.startTime, calendar);
    char machine[k_machineNameSize];
    MachineNameForHeader(machine);
    char text[k_headerBufferSize];
    String::Format(text, sizeof(text),
                   "\n#-----------------------------------------------------------\n"
                   "# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n"
                   "# system: %s\n"
                   "#-----------------------------------------------------------\n",
                   calendar.year, calendar.month, calendar.day, calendar.hour, calendar.minute,
                   calendar.second, calendar.nanosecond / 100000, machine);
    return DuplicateText(text);
}

// Uses the present day and not the start time, because it heads files that are created while the
// log may have been running for long.
char* DefaultDateHeader(std::int32_t)
{
    Time::Calendar calendar;
    Time::ToCalendar(Time::GetTimestamp(), calendar);
    char machine[k_machineNameSize];
    MachineNameForHeader(machine);
    char text[k_headerBufferSize];
    String::Format(text, sizeof(text),
                   "\n#-----------------------------------------------------------\n"
                   "# %04d-%02d-%02d\n"
                   "# system: %s\n"
                   "#-----------------------------------------------------------\n",
                   calendar.year, calendar.month, calendar.day, machine);
    return DuplicateText(text);
}

// ---------------------------------------------------------------------------
// Channels

char* CopyFolder(const char* folder)
{
    // Null stays null, which MakeFilePath reads as the channel having no folder of its own.
    if (folder == nullptr)
        return nullptr;
    char* copy = String::Duplicate(folder);
    for (char* p = copy; *p != '\0'; ++p)
        if (*p == '\\')
            *p = '/';
    return copy;
}

// Channel 0 gets the full settings, 1 to 3 begin as copies of it, and 4 stays zero-filled and so
// follows channel 0 through the fallbacks. Without a state folder all folders stay null.
void SetDefaults()
{
    // Channels 0 to 4 exist from the first call on.
    s_log.channelCount = 5;
    s_log.channels = static_cast<Channel*>(
        Memory::Allocate(sizeof(Channel) * 5, Memory::k_zeroFill, __FILE__, __LINE__, "Log"));
    Channel& main = s_log.channels[0];
    main.openMode = "a";
    main.startHeader = DefaultStartHeader;
    main.newFileHeader = DefaultDateHeader;
    main.longestOpenTime = 30000;
    main.longestIdleTime = 15000;
    // The user's state folder, not the application's: an installed
    // application's folder is not the user's to write in.
    char folder[k_pathSize];
    if (File::GetStateFolderPath(folder, sizeof(folder)))
        main.folder = CopyFolder(folder);
    for (int i = 1; i <= 3; ++i) {
        Channel& copy = s_log.channels[i];
        copy = main;
        // The assignment above copied channel 0's folder pointer. Each channel needs a copy of its
        // own, because SetOption and Shutdown free folders channel by channel.
        copy.folder = CopyFolder(main.folder);
    }
    // With a limit of 1 ms the next periodic sweep closes a file of channel 1 or 2 even when it is
    // in steady use.
    s_log.channels[1].longestOpenTime = 1;
    s_log.channels[2].longestOpenTime = 1;
    s_log.channels[3].switchedOff = 1;
}

// Makes channels[channel] valid. The table grows to exactly channel + 1 entries: asking for
// channel 7 when there are 5 gives 8, and the new ones are zero-filled. Growing moves the table,
// so no reference to a Channel may be kept across this call.
void EnsureChannel(std::int32_t channel)
{
    if (s_log.channels == nullptr)
        SetDefaults();
    if (channel < s_log.channelCount)
        return;
    std::int32_t count = channel + 1;
    auto* grown = static_cast<Channel*>(
        Memory::Allocate(sizeof(Channel) * static_cast<std::size_t>(count), Memory::k_zeroFill,
                         __FILE__, __LINE__, "Log"));
    // The folder pointers pass to the new table, so the old one is freed without freeing the
    // folders.
    std::memcpy(grown, s_log.channels, sizeof(Channel) * static_cast<std::size_t>(s_log.channelCount));
    Memory::Free(s_log.channels);
    s_log.channels = grown;
    s_log.channelCount = count;
}

// A channel's setting, or channel 0's when the channel has none.
const Channel& MainChannel() { return s_log.channels[0]; }

// Only null falls back. A mode that is an empty string is kept, and OpenSlot then opens nothing
// for the channel.
const char* OpenModeOf(std::int32_t channel)
{
    const char* mode = s_log.channels[channel].openMode;
    return mode != nullptr ? mode : MainChannel().openMode;
}

HeaderFunction StartHeaderOf(std::int32_t channel)
{
    HeaderFunction function = s_log.channels[channel].startHeader;
    return function != nullptr ? function : MainChannel().startHeader;
}

HeaderFunction NewFileHeaderOf(std::int32_t channel)
{
    HeaderFunction function = s_log.channels[channel].newFileHeader;
    return function != nullptr ? function : MainChannel().newFileHeader;
}

bool IsSwitchedOff(std::int32_t channel)
{
    return s_log.channels[channel].switchedOff != 0 || MainChannel().switchedOff != 0;
}

bool HasTimePrefix(std::int32_t channel)
{
    return s_log.channels[channel].noTimePrefix == 0 && MainChannel().noTimePrefix == 0;
}

// ---------------------------------------------------------------------------
// String pool of the slots' names and paths

void RebuildPool(std::uint32_t extra)
{
    // Only strings that a slot still holds are counted and moved. Those a slot has let go of are
    // left behind, which is how the pool regains space.
    std::uint32_t needed = extra;
    for (const Slot& slot : s_log.slots) {
        if (slot.name != nullptr)
            needed += static_cast<std::uint32_t>(std::strlen(slot.name) + 1);
        if (slot.path != nullptr)
            needed += static_cast<std::uint32_t>(std::strlen(slot.path) + 1);
    }
    std::uint32_t capacity = s_log.poolCapacity != 0 ? s_log.poolCapacity : k_initialPoolSize;
    // Doubles until everything fits: 4096 with 5000 bytes needed becomes 8192. When leaving old
    // strings behind frees enough, the capacity stays as it is.
    while (capacity < needed)
        capacity *= 2;
    char* pool = static_cast<char*>(Memory::Allocate(capacity, 0, __FILE__, __LINE__, "Log"));
    std::uint32_t used = 0;
    // Redirects the slot's own pointer while copying, so no slot points into the old pool when
    // that is freed.
    auto move = [&](const char*& text) {
        if (text == nullptr)
            return;
        std::size_t length = std::strlen(text) + 1;
        std::memcpy(pool + used, text, length);
        text = pool + used;
        used += static_cast<std::uint32_t>(length);
    };
    for (Slot& slot : s_log.slots) {
        move(slot.name);
        move(slot.path);
    }
    Memory::Free(s_log.pool);
    s_log.pool = pool;
    s_log.poolUsed = used;
    s_log.poolCapacity = capacity;
}

// The text must not lie in the pool itself, since a rebuild frees the old pool before the copy is
// made. The result has to be stored in a slot to stay valid, because a later rebuild updates only
// the slots' pointers.
const char* PoolString(const char* text)
{
    std::uint32_t length = static_cast<std::uint32_t>(std::strlen(text) + 1);
    if (s_log.pool == nullptr || s_log.poolCapacity - s_log.poolUsed < length)
        RebuildPool(length);
    char* copy = s_log.pool + s_log.poolUsed;
    std::memcpy(copy, text, length);
    s_log.poolUsed += length;
    return copy;
}

// ---------------------------------------------------------------------------
// Slots

void CloseSlotFile(Slot& slot)
{
    // fclose writes out what is still buffered, so the unflushed mark is cleared with it.
    if (slot.file != nullptr) {
        std::fclose(slot.file);
        slot.file = nullptr;
        slot.unflushed = false;
    }
}

// The name alone decides, not the channel: two channels that write to the same name share a slot
// and, while it is open, its file. After the two searches every slot is known to have a name, and
// each is either closed or open, so one of the two passes finds one.
Slot& ChooseSlot(const char* fileName, std::uint32_t now)
{
    for (Slot& slot : s_log.slots)
        if (slot.name != nullptr && std::strcmp(slot.name, fileName) == 0)
            return slot;
    for (Slot& slot : s_log.slots)
        if (slot.name == nullptr)
            return slot;
    // Least recently written: a closed slot when there is one, else an open
    // one, whose file is closed. Ties go to the lower slot.
    Slot* best = nullptr;
    for (int pass = 0; pass < 2 && best == nullptr; ++pass) {
        std::uint32_t bestAge = 0;
        for (Slot& slot : s_log.slots) {
            bool open = slot.file != nullptr;
            if (open != (pass == 1))
                continue;
            // Unsigned subtraction stays right when the millisecond counter wraps: now 5 and last
            // write 4294967290 give an age of 11.
            std::uint32_t age = now - slot.lastWriteTime;
            if (best == nullptr || age > bestAge) {
                best = &slot;
                bestAge = age;
            }
        }
    }
    CloseSlotFile(*best);
    return *best;
}

// The function runs with the log's lock held and hands over its text, which is freed here. A null
// text means no header.
void WriteHeader(std::FILE* file, HeaderFunction function, std::int32_t channel)
{
    if (function == nullptr)
        return;
    char* text = function(channel);
    if (text != nullptr) {
        std::fputs(text, file);
        Memory::Free(text);
    }
}

// Opens the slot's file when it is closed; false when it cannot be opened.
bool OpenSlot(Slot& slot, std::int32_t channel, const char* fileName, std::uint32_t now)
{
    // An open file is used as it is, so a changed mode, header or folder takes effect only at the
    // next opening.
    if (slot.file != nullptr)
        return true;
    char path[k_pathSize];
    // VWrite already holds the lock here and MakeFilePath takes it again through TakeLog, so the
    // lock must allow nested taking by one thread.
    MakeFilePath(channel, fileName, path, sizeof(path), true);
    // The old name and path are let go before PoolString runs, so that a rebuild does not carry
    // them along. Reopening the same file takes no more room in the pool.
    if (slot.name == nullptr || std::strcmp(slot.name, fileName) != 0) {
        slot.name = nullptr;
        slot.path = nullptr;
        slot.name = PoolString(fileName);
    }
    if (slot.path == nullptr || std::strcmp(slot.path, path) != 0) {
        slot.path = nullptr;
        // This can rebuild the pool; the new name is already in the slot by then and is moved with
        // the rest.
        slot.path = PoolString(path);
    }
    // Stamped before the opening is tried, so a slot whose file cannot be opened still counts as
    // recently used in ChooseSlot.
    slot.openTime = now;
    slot.lastWriteTime = now;
    slot.channel = channel;
    const char* mode = OpenModeOf(channel);
    if (mode == nullptr || mode[0] == '\0')
        return false;
    bool isNew = true;
    // Append mode creates a missing file, so its existence has to be tested before the real
    // opening. With a mode that does not begin with 'a', each opening counts as a new file.
    if (mode[0] == 'a') {
        if (std::FILE* probe = std::fopen(path, "r")) {
            isNew = false;
            std::fclose(probe);
        }
    }
    slot.file = std::fopen(path, mode);
    if (slot.file == nullptr)
        return false;
    // The first opening through a slot writes the start header alone. Later ones write the
    // new-file header, and only when the file is new.
    if (!slot.wroteStartHeader) {
        WriteHeader(slot.file, StartHeaderOf(channel), channel);
        slot.wroteStartHeader = true;
    } else if (isNew) {
        WriteHeader(slot.file, NewFileHeaderOf(channel), channel);
    }
    slot.unflushed = true;
    return true;
}

// Closes the open files that are past a limit, or all of them when forced. The caller holds the
// lock.
void SweepLocked(bool forced)
{
    std::uint32_t now = Time::GetMilliseconds();
    for (Slot& slot : s_log.slots) {
        if (slot.file == nullptr)
            continue;
        bool close = forced;
        if (!close) {
            std::int32_t channel = slot.channel < s_log.channelCount ? slot.channel : 0;
            std::uint32_t openLimit = s_log.channels[channel].longestOpenTime;
            if (openLimit == 0)
                openLimit = MainChannel().longestOpenTime;
            std::uint32_t idleLimit = s_log.channels[channel].longestIdleTime;
            if (idleLimit == 0)
                idleLimit = MainChannel().longestIdleTime;
            // With channel 0's defaults of 30000 and 15000 ms, a file opened at 0 and last written
            // at 4000 survives a sweep at 18000 (idle 14000) and is closed by one at 20000 (idle
            // 16000). The open limit closes even a file in steady use.
            close = now - slot.openTime > openLimit || now - slot.lastWriteTime > idleLimit;
        }
        if (close)
            CloseSlotFile(slot);
    }
}

// Pushes what was written since the last wake to the file, so that a crash
// loses at most the last tenth of a second of lines.
void FlushUnflushedLocked()
{
    for (Slot& slot : s_log.slots) {
        if (slot.file != nullptr && slot.unflushed) {
            std::fflush(slot.file);
            slot.unflushed = false;
        }
    }
}

// ---------------------------------------------------------------------------
// Start, taking the log, sweep thread

std::int32_t SweepThreadEntry(void*)
{
    std::uint32_t lastSweep = Time::GetMilliseconds();
    while (s_log.state.load() == k_running) {
        SleepUntilNextWake();
        Mutex& lock = GetLock();
        lock.Lock();
        // Shutdown may have come during the sleep. The state changes only under the lock, so this
        // second look holds until the unlock.
        if (s_log.state.load() == k_running) {
            FlushUnflushedLocked();
            std::uint32_t now = Time::GetMilliseconds();
            if (now - lastSweep > k_sweepIntervalMs) {
                EnsureChannel(0);
                SweepLocked(false);
                lastSweep = now;
            }
        }
        lock.Unlock();
    }
    s_log.sweepEnded.store(true);
    return 0;
}

// Runs once, through CallOnce in TakeLog. If Shutdown came first, the state is no longer
// k_notStarted and nothing is started.
void StartLog(void*)
{
    Mutex& lock = GetLock();
    lock.Lock();
    if (s_log.state.load() == k_notStarted) {
        s_log.startTime = Time::GetTimestamp();
        // Set before the thread is made, because the thread's loop ends as soon as it reads
        // anything but k_running. The start time is written earlier still, since GetStartTime
        // reads it without the lock once the state has changed.
        s_log.state.store(k_running);
        // A failed creation is tolerated: writes still work, only without periodic flushing and
        // closing, and Shutdown finds no thread to join.
        if (Thread::Create(&SweepThreadEntry, nullptr, &s_log.sweepThread, "Log Sweep Thread",
                           false, k_sweepStackSize))
            s_log.sweepRunning.store(true);
    }
    lock.Unlock();
}

// Takes the log for a call on the channel: starts it on first use and locks
// it. False (and not locked) when the log is shut down or the channel is not
// one the log keeps.
bool TakeLog(std::int32_t channel)
{
    if (channel < 0 || channel > k_maximumChannel)
        return false;
    if (s_log.state.load() == k_shutDown)
        return false;
    Thread::CallOnce(&s_startOnce, &StartLog, nullptr);
    // The load spares later calls the exchange, and the exchange lets just one thread register.
    if (!s_shutdownRegistered.load() && !s_shutdownRegistered.exchange(true))
        Using::SetShutdownFunction(Using::k_logModule, &Shutdown);
    Mutex& lock = GetLock();
    lock.Lock();
    // Shutdown can come between the first look at the state and the lock, so it is checked again
    // before the tables are touched.
    if (s_log.state.load() != k_running) {
        lock.Unlock();
        return false;
    }
    EnsureChannel(channel);
    return true;
}

// Undoes one successful TakeLog. Each of those needs exactly one call, on the same thread.
void DropLog()
{
    GetLock().Unlock();
}

// Appends the text to out (at position length, bounded by size); false when
// fewer than 20 bytes remain, which stops the appending.
bool AppendName(char* out, std::uint32_t size, std::uint32_t& length, const char* text,
                std::uint32_t count)
{
    // The 20 bytes hold the longest piece, the 13 characters of %T, so a macro is written whole or
    // not at all. In a 1024-byte buffer nothing is added once the length passes 1004, and a buffer
    // of fewer than 20 bytes gets no file name.
    if (size - length < 20)
        return false;
    if (count > size - 1 - length)
        count = size - 1 - length;
    std::memcpy(out + length, text, count);
    length += count;
    out[length] = '\0';
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Interface

void VWrite(std::int32_t channel, const char* fileName, const char* format, std::va_list arguments)
{
    if (fileName == nullptr || format == nullptr)
        return;
    if (!TakeLog(channel))
        return;
    if (!IsSwitchedOff(channel)) {
        std::uint32_t now = Time::GetMilliseconds();
        Slot& slot = ChooseSlot(fileName, now);
        if (OpenSlot(slot, channel, fileName, now)) {
            if (HasTimePrefix(channel)) {
                Time::Calendar calendar;
                Time::ToCalendar(Time::GetTimestamp(), calendar);
                // No line end is added after the message: the format has to bring its own, or the
                // next write continues on the same line.
                std::fprintf(slot.file, "%02d:%02d:%02d.%04d ", calendar.hour, calendar.minute,
                             calendar.second, calendar.nanosecond / 100000);
            }
            char small[1024];
            std::va_list copy;
            // The arguments may be needed for a second pass with a larger buffer, and a va_list
            // cannot be read twice, so each pass gets its own copy.
            va_copy(copy, arguments);
            std::int32_t length = String::VFormat(small, sizeof(small), format, copy);
            va_end(copy);
            // 1023 characters still fit with their terminator. A length of 1024 or more is taken
            // as the size really needed, and the text is formatted again into length + 1 bytes.
            if (length > 0 && static_cast<std::uint32_t>(length) < sizeof(small)) {
                std::fwrite(small, 1, static_cast<std::size_t>(length), slot.file);
            } else if (length > 0) {
                std::uint32_t size = static_cast<std::uint32_t>(length) + 1;
                char* large = static_cast<char*>(Memory::Allocate(size, 0, __FILE__, __LINE__, "Log"));
                va_copy(copy, arguments);
                std::int32_t written = String::VFormat(large, size, format, copy);
                va_end(copy);
                if (written > 0)
                    std::fwrite(large, 1, std::strlen(large), slot.file);
                Memory::Free(large);
            }
            // Both the idle limit in SweepLocked and the age in ChooseSlot count from here.
            slot.lastWriteTime = Time::GetMilliseconds();
            slot.unflushed = true;
        }
    }
    DropLog();
}

void Write(std::int32_t channel, const char* fileName, const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    VWrite(channel, fileName, format, arguments);
    va_end(arguments);
}

void SetOption(std::int32_t channel, std::int32_t option, OptionValue value)
{
    if (!TakeLog(channel))
        return;
    // TakeLog has already grown the table to hold this channel, so the reference is good until the
    // lock is dropped.
    Channel& entry = s_log.channels[channel];
    switch (option) {
    case kOptionOpenMode:
        entry.openMode = reinterpret_cast<const char*>(value.bits);
        break;
    case kOptionStartHeader:
        entry.startHeader = reinterpret_cast<HeaderFunction>(value.bits);
        break;
    case kOptionNewFileHeader:
        entry.newFileHeader = reinterpret_cast<HeaderFunction>(value.bits);
        break;
    case kOptionSwitchedOff:
        entry.switchedOff = value.bits != 0 ? 1 : 0;
        break;
    case kOptionNoTimePrefix:
        entry.noTimePrefix = value.bits != 0 ? 1 : 0;
        break;
    case kOptionLongestOpenTime:
        entry.longestOpenTime = static_cast<std::uint32_t>(value.bits);
        break;
    case kOptionLongestIdleTime:
        entry.longestIdleTime = static_cast<std::uint32_t>(value.bits);
        break;
    case kOptionFolder: {
        // Copied before the old folder is freed, so a value that points at the present folder
        // still works. Null takes the channel's own folder away.
        char* copy = CopyFolder(reinterpret_cast<const char*>(value.bits));
        Memory::Free(entry.folder);
        entry.folder = copy;
        break;
    }
    default:
        break;
    }
    DropLog();
}

void Flush(std::int32_t channel)
{
    if (!TakeLog(channel))
        return;
    // The channel only serves to take the log. Files of all channels are closed, which also writes
    // them out.
    SweepLocked(true);
    DropLog();
}

// Builds the path from the base folder, the directory within the name and the last part with its
// macros filled in. Returns true on every path, even when there is no buffer to fill.
bool MakeFilePath(std::int32_t channel, const char* fileName, char* out, std::uint32_t size,
                  bool createFolder)
{
    if (out == nullptr || size == 0)
        return true;
    out[0] = '\0';
    if (!TakeLog(channel)) {
        // Outside the log's life there are no channel folders; the name is
        // taken as it stands.
        String::MakeUnixPath(fileName, out, static_cast<std::int32_t>(size));
        return true;
    }

    char name[k_pathSize];
    String::MakeUnixPath(fileName, name, sizeof(name));
    char* lastSlash = std::strrchr(name, '/');
    const char* directory = nullptr;
    const char* file = name;
    if (lastSlash != nullptr) {
        *lastSlash = '\0';
        // Cut at the last slash, "sub/a.log" gives the directory "sub" and the file "a.log".
        directory = name;
        file = lastSlash + 1;
    }

    char base[k_baseFolderLength + 1] = "";
    // An empty directory means that the only slash came first: "/a.log" is absolute and needs no
    // base folder.
    bool absolute = directory != nullptr && (directory[0] == '\0' || File::IsAbsolutePath(directory));
    if (!absolute) {
        const char* folder = s_log.channels[channel].folder;
        if (channel == 0 || folder == nullptr)
            folder = MainChannel().folder;
        const char* mainFolder = MainChannel().folder;
        // A relative channel folder is placed under channel 0's absolute one: "/u/state/" with
        // "net/" and the name "sub/a.log" gives "/u/state/net/sub/a.log". The name is added to the
        // base without a separator, so folders are expected to end in '/'.
        if (mainFolder != nullptr && File::IsAbsolutePath(mainFolder)) {
            if (folder != nullptr && File::IsAbsolutePath(folder)) {
                String::Copy(base, folder, sizeof(base));
            } else {
                String::Copy(base, mainFolder, sizeof(base));
                String::Append(base, folder, sizeof(base));
            }
        } else {
            String::Copy(base, folder, sizeof(base));
        }
    }

    String::Copy(out, base, size);
    if (directory != nullptr) {
        String::Append(out, directory, size);
        String::Append(out, "/", size);
    }
    // Macros are filled in after this and only in the last part, so a '%' in the directory stays
    // as it is.
    if (createFolder && out[0] != '\0')
        File::CreateDirectory(out, true);

    std::uint32_t length = static_cast<std::uint32_t>(std::strlen(out));
    Time::Calendar start;
    Time::ToCalendar(s_log.startTime, start);
    // Macros use the log's start time and not the present one, so a name leads to the same file
    // each time it is reopened during a run.
    for (const char* p = file; *p != '\0'; ++p) {
        bool more = true;
        if (*p != '%') {
            more = AppendName(out, size, length, p, 1);
        } else if (p[1] == 'T') {
            // Two digits for each field: the year 2031 gives 31, and 9:05:07 gives 090507 after
            // the dash.
            char text[32];
            String::Format(text, sizeof(text), "%02d%02d%02d-%02d%02d%02d", start.year % 100,
                           start.month, start.day, start.hour, start.minute, start.second);
            more = AppendName(out, size, length, text, static_cast<std::uint32_t>(std::strlen(text)));
            ++p;
        } else if (p[1] == 'Y') {
            char text[32];
            String::Format(text, sizeof(text), "%02d%02d%02d", start.year % 100, start.month,
                           start.day);
            more = AppendName(out, size, length, text, static_cast<std::uint32_t>(std::strlen(text)));
            ++p;
        } else if (p[1] == '%') {
            more = AppendName(out, size, length, "%", 1);
            ++p;
        } else if (p[1] != '\0') {
            ++p;  // an unknown macro is dropped with its character
        }
        if (!more)
            break;
    }
    for (char* q = out; *q != '\0'; ++q)
        if (*q == '\\')
            *q = '/';
    DropLog();
    return true;
}

void Shutdown()
{
    Mutex& lock = GetLock();
    lock.Lock();
    // Changed under the lock, so a call that holds the log finishes first and later ones see it
    // shut down. Only the call that found the log running goes on to clean up.
    std::int32_t previous = s_log.state.exchange(k_shutDown);
    lock.Unlock();
    if (previous != k_running)
        return;
    {
        // Taken so that a sweep thread between its look at the state and
        // its sleep is asleep before the wake-up comes.
        std::lock_guard<std::mutex> hold(GetSweepWake().mutex);
    }
    GetSweepWake().shutDown.notify_all();
    // The lock is not held during the join, because the sweep thread may be waiting for it and
    // could not end otherwise.
    if (s_log.sweepRunning.load()) {
        Thread::Join(s_log.sweepThread);
        Thread::Release(s_log.sweepThread);
        s_log.sweepThread = nullptr;
        s_log.sweepRunning.store(false);
    }
    lock.Lock();
    SweepLocked(true);
    if (s_log.channels != nullptr) {
        for (std::int32_t i = 0; i < s_log.channelCount; ++i)
            Memory::Free(s_log.channels[i].folder);
        Memory::Free(s_log.channels);
        s_log.channels = nullptr;
        s_log.channelCount = 0;
    }
    // Names and paths point into the pool, so the slots are cleared before it is freed.
    for (Slot& slot : s_log.slots)
        slot = Slot{};
    Memory::Free(s_log.pool);
    s_log.pool = nullptr;
    s_log.poolUsed = 0;
    s_log.poolCapacity = 0;
    lock.Unlock();
}

namespace Internal {

// Looks for the name as it was given to the write, not for a path. Here and in the next two
// functions TakeLog starts the log if it has not run yet.
bool IsFileOpen(const char* fileName)
{
    if (fileName == nullptr || !TakeLog(0))
        return false;
    bool open = false;
    for (const Slot& slot : s_log.slots)
        if (slot.name != nullptr && std::strcmp(slot.name, fileName) == 0)
            open = slot.file != nullptr;
    DropLog();
    return open;
}

std::uint32_t CountOpenFiles()
{
    if (!TakeLog(0))
        return 0;
    std::uint32_t count = 0;
    for (const Slot& slot : s_log.slots)
        if (slot.file != nullptr)
            ++count;
    DropLog();
    return count;
}

void Sweep(bool forced)
{
    if (!TakeLog(0))
        return;
    SweepLocked(forced);
    DropLog();
}

// The thread sets sweepEnded itself just before it returns, and Shutdown clears sweepRunning after
// the join; either one means it is over.
bool IsSweepThreadRunning()
{
    return s_log.sweepRunning.load() && !s_log.sweepEnded.load();
}

// Does not start the log, and gives 0 before the first call has made the channels. The first look
// saves taking the lock, and the second is the one that counts.
std::int32_t GetChannelCount()
{
    if (s_log.state.load() != k_running)
        return 0;
    Mutex& lock = GetLock();
    lock.Lock();
    std::int32_t count = s_log.state.load() == k_running ? s_log.channelCount : 0;
    lock.Unlock();
    return count;
}

// Shutdown leaves the start time in place, so it can still be read afterwards.
std::int64_t GetStartTime()
{
    return s_log.state.load() == k_notStarted ? 0 : s_log.startTime;
}

} // namespace Internal

} // namespace Tarvolin::Log
