/*
 * Writes one output file at a time, appending at a running 32-bit offset, after first waiting if
 * the destination lies in a running application. Open resolves a staged working path and resets
 * the counters; Write and CopyFromFile extend the file from the shared m_written, and Close or
 * Abort ends it. DeferOutput can move the open file into a WriterSink partway through, and from
 * then on Close and Abort act on the deferred output instead. Postflight touches the enclosing
 * bundle when the file is an Info.plist.
 */
#include "Installer/Source/Repack/RepackTargets/FileTarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/Engine/OutputWriters.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/TypeAndCreator.h"
#include "Packages/IOUnit/IOUnit.h"
#include "System/File/File.h"
#include "System/File/PosixLayer.h"
#include "System/String.h"
#include "System/SystemInfo.h"
#include "System/Thread.h"
#include "System/Time.h"

namespace {

// The wait in Preflight reads its time and pauses through these two pointers, so SetWaitClock can
// replace them; being atomic, each can be swapped while another thread loads it.
std::atomic<uint32_t (*)()> s_milliseconds{&Tarvolin::Time::GetMilliseconds};
std::atomic<bool (*)(uint32_t)> s_sleep{&Tarvolin::Thread::Sleep};

void PostSheetMessage(const std::string& text) { PostProgressSheetSetMessage(text, std::string(), 1); }

// The descriptor of an open file (-1 when the POSIX layer does not serve it
// itself).
int DescriptorOf(const InstallerFile& file)
{
    Tarvolin::IOUnit* unit = file.GetIOUnit();
    const auto* record =
        unit != nullptr ? reinterpret_cast<const Tarvolin::File::PosixFileRecord*>(unit->GetFileHandle()) : nullptr;
    // With -1 CopyFromFile copies nothing, and the bytes have to go through Write.
    return record == nullptr || record->upperRecord != nullptr ? -1 : record->fd;
}

Result TooLarge(const InstallerFile& file)
{
    return Result(Result::ERROR, FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} (FileTarget::Write)",
                                                 file.GetName()));
}

// An output in the writers' hands: the same writes, close and abort as the
// target's own, on the output's writer.
class WriterSink : public OutputWriters::Sink {
public:
    // m_fd is read from m_file, not from the moved-out parameter, which relies on m_file being
    // declared before m_fd.
    WriterSink(std::unique_ptr<InstallerFile> file, std::unique_ptr<WriteBehind::Output> behind, uint32_t written)
        : m_file(std::move(file)), m_behind(std::move(behind)), m_written(written), m_fd(DescriptorOf(*m_file))
    {
    }
    Result Write(const void* data, uint32_t size) override
    {
        // The sum is taken in 64 bits because 32 would wrap: at 0xFFFFFFF0 a write of 15 bytes
        // still passes, while 16 gives 0x100000000 and is refused.
        if (m_tooLarge || static_cast<uint64_t>(m_written) + size > 0xFFFFFFFFull) {
            m_tooLarge = true;
            return TooLarge(*m_file);
        }
        Result result = m_file->Overwrite(m_written, size, data);
        m_written += size;
        m_behind->Wrote(m_fd, m_written);
        return result;
    }
    Result Close() override
    {
        // Closing gets the descriptor while it is still open; after Close the system may give the
        // same number to another file.
        m_behind->Closing(m_fd, m_written);
        return m_file->Close();
    }
    Result Abort() override
    {
        m_behind->Forget();
        Result result = m_file->Resize(0);
        // The file is closed even when the truncation failed, and the merged result covers both
        // steps.
        result.Merge(m_file->Close());
        return result;
    }

private:
    std::unique_ptr<InstallerFile> m_file;
    std::unique_ptr<WriteBehind::Output> m_behind;
    uint32_t m_written;
    const int m_fd;
    bool m_tooLarge = false;
};

// Whether the path lies in the bundle of a running application.
bool IsInRunningApplication(const std::string& path)
{
    return Tarvolin::Process::IsPathInRunningApplication(BackslashesToSlashes(path).c_str());
}

} // namespace

// A null member selects the system function. The returned pair can be passed back in to restore
// the earlier clock.
FileTarget::WaitClock FileTarget::SetWaitClock(const WaitClock& clock)
{
    WaitClock previous = {s_milliseconds.load(), s_sleep.load()};
    s_milliseconds.store(clock.milliseconds != nullptr ? clock.milliseconds : &Tarvolin::Time::GetMilliseconds);
    s_sleep.store(clock.sleep != nullptr ? clock.sleep : &Tarvolin::Thread::Sleep);
    return previous;
}

Result FileTarget::ConflictCheck(const std::string& name) { return RegisterPath(GetOutputPath(name)); }

Result FileTarget::Preflight(const std::string& name)
{
    const std::string path = GetOutputPath(name);
    if (::ConflictManager.GetObjectTypeBeforePass(0, path) == ConflictManager::k_nothing ||
        !IsInRunningApplication(path))
        return Result();
    // Nobody can close the program in an unattended run: its wait ends.
    const bool limited = ::InstallerEngine.IsCommConnected() || InstallerHasOption(k_optionErrors);
    // Both pointers are loaded once, so a clock swapped in during the wait cannot mix its readings
    // with the start time.
    uint32_t (*const milliseconds)() = s_milliseconds.load();
    bool (*const sleep)(uint32_t) = s_sleep.load();
    const uint32_t start = milliseconds();
    do {
        PostSheetMessage(FormatLocalized("{WaitingForFileClose}"));
        sleep(k_blinkPause);
        PostSheetMessage(std::string());
        sleep(k_blinkPause);
        // The unsigned difference survives a wrap of the millisecond counter: from 0xFFFFFF00 to
        // 0x100 it is 0x200, or 512 ms. This test comes before the loop looks at the application
        // again, so a cancel wins even if the program has just closed.
        if (::InstallerEngine.IsCanceled() ||
            (limited && static_cast<uint32_t>(milliseconds() - start) >= k_unattendedWaitLimit))
            return Result(Result::CANCEL, FormatLocalized("{FilesMustBeClosed}"));
    } while (IsInRunningApplication(path));
    PostSheetMessage(FormatLocalized("{PreparingToInstall}"));
    return Result();
}

FileTarget::~FileTarget()
{
    // Reached with an output still deferred only when neither Close nor Abort ended it.
    if (m_deferred)
        m_deferred->Abort();
}

Result FileTarget::Open(const std::string& name, const std::string& /*source*/, uint32_t /*size*/,
                        const std::string& options)
{
    std::string working;
    Result result = GetStagedWorkingPath(GetOutputPath(name), "FileTarget::Open", &working);
    if (result.IsFailure())
        return result;
    // An earlier output of the same file is finished first.
    OutputWriters::WaitForPath(working);
    result = m_file->Open(working.c_str());
    if (result.IsFailure())
        return result;
    // Only type_and_creator with a value that parses has an effect; other keys are passed over. A
    // failure to set it is merged into the result while the file stays open.
    for (const auto& [key, value] : ReadRepackOptions(options)) {
        TypeAndCreator codes;
        if (key == "type_and_creator" && TypeAndCreator::FromText(value, &codes))
            result.Merge(m_file->SetTypeAndCreator(&codes));
    }
    m_working = working;
    m_written = 0;
    m_tooLarge = false;
    m_behind->Forget();
    return result;
}

std::shared_ptr<OutputWriters::Output> FileTarget::DeferOutput(bool stopsRun)
{
    // A null return leaves the target unchanged, with its file still its own.
    if (m_deferred || !m_file->IsOpen() || m_tooLarge)
        return nullptr;
    // The sink takes over the count so far: after 1000 bytes written here, its first write lands
    // at offset 1000.
    auto sink = std::make_unique<WriterSink>(std::move(m_file), std::move(m_behind), m_written);
    // Other methods dereference both members without a check, so the moved-out pointers are
    // replaced at once. The new file is not open; further bytes must go through the returned
    // output.
    m_file = std::make_unique<InstallerFile>();
    m_behind = std::make_unique<WriteBehind::Output>();
    m_deferred = std::make_shared<OutputWriters::Output>(m_working, std::move(sink), stopsRun);
    return m_deferred;
}

Result FileTarget::Write(const void* data, uint32_t size)
{
    // Offsets are 32-bit: a write past 4 GiB would land on the output's
    // own start.
    if (m_tooLarge || static_cast<uint64_t>(m_written) + size > 0xFFFFFFFFull) {
        // The flag stays set until the next Open, so a smaller write that would fit cannot follow
        // a refused one and leave a hole in the data.
        m_tooLarge = true;
        return TooLarge(*m_file);
    }
    Result result = m_file->Overwrite(m_written, size, data);
    m_written += size;
    m_behind->Wrote(GetDescriptor(), m_written);
    return result;
}

int FileTarget::GetDescriptor() const { return DescriptorOf(*m_file); }

// Returns how many bytes were copied, possibly fewer than size or 0; the caller writes the rest.
uint32_t FileTarget::CopyFromFile(int descriptor, uint64_t offset, uint32_t size)
{
    if (m_tooLarge || static_cast<uint64_t>(m_written) + size > 0xFFFFFFFFull)
        return 0;
    // Only into a file the POSIX layer serves itself.
    const int output = GetDescriptor();
    if (output < 0)
        return 0;
    uint32_t copied = 0;
    while (copied < size) {
        // Both offsets are recomputed each pass, and passing them explicitly leaves the
        // descriptors' own positions alone. With offset 4096, m_written 500 and 6000 bytes copied,
        // the next pass reads at 10096 and writes at 6500.
        loff_t from = static_cast<loff_t>(offset + copied);
        loff_t to = static_cast<loff_t>(m_written) + copied;
        const ssize_t n = copy_file_range(descriptor, &from, output, &to, size - copied, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break; // refused, or the input ended: Write takes over
        }
        copied += static_cast<uint32_t>(n);
    }
    // Advancing only by what was copied lets a following Write continue exactly behind it.
    m_written += copied;
    m_behind->Wrote(output, m_written);
    return copied;
}

Result FileTarget::Close()
{
    if (m_deferred) {
        // The bytes from before and after the handover are summed before rounding up to 4096: 100
        // and 200 count as 4096, where rounding each would give 8192. The success returned below
        // carries no result from the sink.
        const uint64_t written = m_written + m_deferred->GetHanded();
        ::InstallerState.m_bytesWritten += (written + 4095) & ~uint64_t(4095);
        m_deferred->Close();
        m_deferred.reset();
        return Result();
    }
    ::InstallerState.m_bytesWritten += (static_cast<uint64_t>(m_written) + 4095) & ~uint64_t(4095);
    m_behind->Closing(GetDescriptor(), m_written);
    return m_file->Close();
}

Result FileTarget::Abort()
{
    if (m_deferred) {
        Result result = m_deferred->Abort();
        // Dropping the output here keeps the destructor from aborting it a second time.
        m_deferred.reset();
        return result;
    }
    m_behind->Forget();
    Result result = m_file->Resize(0);
    result.Merge(m_file->Close());
    return result;
}

std::string FileTarget::GetBundleToTouch(const std::string& outputPath, const std::string& targetPath)
{
    // Goes two folders up from the file: T\Foo.app\Contents\Info.plist gives T\Foo.app. The prefix
    // below ends in a backslash so that a sibling such as T2\Foo.app does not match target T.
    const std::string folder =
        StripTrailingSlashes(GetParentFolderPath(StripTrailingSlashes(GetParentFolderPath(outputPath))));
    // Only a folder below the target path, reached without "." or "..".
    const std::string prefix = StripTrailingSlashes(SlashesToBackslashes(targetPath)) + "\\";
    if (folder.size() <= prefix.size() || folder.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    // The added backslash ends the last component too, so find succeeds on each pass.
    const std::string below = folder.substr(prefix.size()) + "\\";
    for (size_t start = 0; start < below.size();) {
        const size_t end = below.find('\\', start);
        const std::string component = below.substr(start, end - start);
        if (component.empty() || component == "." || component == "..")
            return std::string();
        start = end + 1;
    }
    return BackslashesToSlashes(folder);
}

Result FileTarget::Postflight(const std::string& name)
{
    if (!Tarvolin::String::EqualNoCase(Tarvolin::String::FindFileName(name.c_str()), "Info.plist"))
        return Result();
    const std::string bundle =
        GetBundleToTouch(GetOutputPath(name), ::InstallerState.GetString(InstallerState::k_targetPath));
    // Marks the bundle as modified, so that its new information is read;
    // the outcome does not matter. Through the file layer, which follows no
    // link on the way beneath the install folder.
    if (!bundle.empty())
        Tarvolin::File::SetTimes(bundle.c_str(), nullptr);
    return Result();
}

Result FileTarget::ReleaseTarget()
{
    // The target must have been created with new, and the caller must not use it after this call.
    delete this;
    return Result();
}
