/*
 * Makes a file system inside a sparse image file in a temporary folder and mounts it at a folder
 * beside it, so that tests can unmount it and bring it back, on request under a different device
 * number. Make checks what the system offers, enters a private mount namespace, formats the image
 * and mounts it; Unmount and Mount then alternate on the same image, and the destructor undoes
 * whatever is left. Failures come back as text, and an empty string means success. The mounted
 * flag, the last device number and the last loop number carry the state from one mount to the
 * next.
 */
#include "TestSupport/DiskImage.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "TestSupport/TestSupport.h"

namespace Tarvolin::Test {

namespace {

constexpr off_t k_imageSize = off_t(512) << 20; // sparse; xfs wants 300 MiB at least
// Bounds both the search for a loop device and the remounts that look for a new device number.
constexpr int k_attempts = 16;

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// A program run to its end; "" when it exited 0, else its output.
std::string Run(const std::vector<std::string>& command)
{
    ProgramOptions options;
    options.withStandardError = true;
    const ProgramResult result = RunProgram(command, options);
    if (result.exitCode == 0)
        return std::string();
    return command[0] + " exited " + std::to_string(result.exitCode) + ": " + result.output;
}

// These types are served by a user process, which may still be writing the image after the unmount
// returns.
bool IsFuse(DiskImage::Type type)
{
    return type == DiskImage::Type::fuse2fs || type == DiskImage::Type::exfat;
}

// exfat is on both lists: its FUSE server is given a loop device, while fuse2fs opens the image
// file itself.
bool UsesLoop(DiskImage::Type type)
{
    return type != DiskImage::Type::fuse2fs;
}

std::vector<std::string> Tools(DiskImage::Type type)
{
    switch (type) {
    case DiskImage::Type::ext4: return {"mkfs.ext4"};
    case DiskImage::Type::xfs: return {"mkfs.xfs"};
    case DiskImage::Type::btrfs: return {"mkfs.btrfs"};
    case DiskImage::Type::fuse2fs: return {"mkfs.ext4", "fuse2fs"};
    case DiskImage::Type::exfat: return {"mkfs.exfat", "mount.exfat-fuse"};
    }
    return {};
}

std::vector<std::string> MakeCommand(DiskImage::Type type, const std::string& image)
{
    switch (type) {
    case DiskImage::Type::ext4:
    // The force flag lets mkfs.ext4 work on a regular file without asking.
    case DiskImage::Type::fuse2fs: return {"mkfs.ext4", "-q", "-F", image};
    case DiskImage::Type::xfs: return {"mkfs.xfs", "-q", "-f", image};
    case DiskImage::Type::btrfs: return {"mkfs.btrfs", "-q", "-f", image};
    case DiskImage::Type::exfat: return {"mkfs.exfat", image};
    }
    return {};
}

// The FUSE server of the mount at the folder (a process whose arguments
// name it, among those of this process's own making): a descriptor that
// tells when it has ended (pidfd), or -1.
int ServerOf(const std::string& mountPoint)
{
    DIR* processes = opendir("/proc");
    if (processes == nullptr)
        return -1;
    int found = -1;
    while (const dirent* entry = readdir(processes)) {
        // Names in /proc that are not numbers, such as "self", give 0 and are skipped below.
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0 || pid == getpid())
            continue;
        std::string arguments;
        if (!ReadFile("/proc/" + std::string(entry->d_name) + "/cmdline", &arguments))
            continue;
        std::vector<std::string> parts;
        // The arguments are separated by NUL bytes. For "a\0bc\0" (5 bytes) the first round takes
        // "a" and sets start to 2, the second takes "bc" and sets start to 5, which ends the loop.
        for (size_t start = 0; start < arguments.size();) {
            const size_t end = arguments.find('\0', start);
            parts.push_back(arguments.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        bool server = false, names = false;
        for (const std::string& part : parts) {
            // The program is matched as a part of an argument, since it may appear with a path or
            // as mount.exfat-fuse; the mount point must be a whole argument, so that a longer path
            // containing it does not match.
            server = server || part.find("fuse2fs") != std::string::npos || part.find("exfat") != std::string::npos;
            names = names || part == mountPoint;
        }
        if (server && names) {
            // The descriptor stays tied to this process even if its number is used again later.
            // When the call fails, the -1 reads the same as no server found.
            found = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            break;
        }
    }
    closedir(processes);
    return found;
}

// Waits (at most half a minute) until the server has ended: it writes what
// it holds of the file system when its mount goes, and the image is not
// whole before.
void AwaitEnd(int server)
{
    // A negative descriptor means there is nothing to wait for; any other is owned from here on
    // and closed below.
    if (server < 0)
        return;
    // A pidfd becomes readable when its process ends. On a timeout poll returns 0, the loop ends
    // and the caller goes on without an error.
    pollfd ended{server, POLLIN, 0};
    while (poll(&ended, 1, 30000) < 0 && errno == EINTR) {
    }
    close(server);
}

std::mutex g_namespaceLock;
bool g_inNamespace = false;

} // namespace

std::string EnterPrivateMountNamespace()
{
    std::lock_guard<std::mutex> guard(g_namespaceLock);
    if (g_inNamespace)
        return std::string();
    if (geteuid() != 0)
        return "not root";
    if (unshare(CLONE_NEWNS) != 0)
        return Errno("unshare(CLONE_NEWNS)");
    // A new namespace copies the propagation settings of the old one, so on shared mounts the
    // tests' mounts would show up outside it. MS_REC covers the mounts below the root too.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Errno("making the mounts private");
    // Set only after both steps have succeeded, so a call after a failure tries again.
    g_inNamespace = true;
    return std::string();
}

// MountNow also passes this text to mount() as the file system type, so the ext4, xfs and btrfs
// names must stay the kernel's own.
const char* DiskImage::Name(Type type)
{
    switch (type) {
    case Type::ext4: return "ext4";
    case Type::xfs: return "xfs";
    case Type::btrfs: return "btrfs";
    case Type::fuse2fs: return "fuse2fs";
    case Type::exfat: return "exfat";
    }
    return "?";
}

DiskImage::DiskImage(Type type, const std::string& base) : m_type(type), m_base(base) {}

DiskImage::~DiskImage()
{
    if (m_mounted) {
        // The server has to be found while it still runs, so this comes before the unmount. The
        // wait after it keeps the image in place until the server has finished with it.
        const int server = IsFuse(m_type) ? ServerOf(m_mountPoint) : -1;
        umount2(m_mountPoint.c_str(), MNT_DETACH);
        AwaitEnd(server);
    }
    // The spacers are mounts inside the folder and have to go before the tree can be removed.
    for (auto it = m_spacers.rbegin(); it != m_spacers.rend(); ++it)
        umount2(it->c_str(), MNT_DETACH);
    if (!m_folder.empty())
        RemoveTree(m_folder);
}

std::string DiskImage::Unavailable() const
{
    if (geteuid() != 0)
        return "the disk image tests need root (they mount file systems)";
    if (UsesLoop(m_type) && access("/dev/loop-control", R_OK | W_OK) != 0)
        return "no /dev/loop-control (no loop devices)";
    if (IsFuse(m_type) && access("/dev/fuse", R_OK | W_OK) != 0)
        return "no /dev/fuse";
    for (const std::string& tool : Tools(m_type))
        if (FindProgram(tool).empty())
            return tool + " is not installed (scripts/install-deps.sh)";
    // This check has a lasting effect: on success the caller is left in the private namespace,
    // which Make relies on before it mounts.
    const std::string why = EnterPrivateMountNamespace();
    return why.empty() ? std::string() : "no private mount namespace: " + why;
}

std::string DiskImage::Make()
{
    const std::string why = Unavailable();
    if (!why.empty())
        return why;
    std::string pattern = (m_base.empty() ? std::string("/tmp") : m_base) + "/tarvolin-disk-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable, NUL-terminated
    // copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        return Errno("mkdtemp");
    // Stored only once the folder exists; from here on the destructor removes it, also when a
    // later step fails.
    m_folder = buffer.data();
    m_image = m_folder + "/image";
    m_mountPoint = m_folder + "/disk";
    if (mkdir(m_mountPoint.c_str(), 0700) != 0)
        return Errno("mkdir " + m_mountPoint);
    const int fd = open(m_image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return Errno("creating " + m_image);
    const bool sized = ftruncate(fd, k_imageSize) == 0;
    close(fd);
    if (!sized)
        return Errno("sizing " + m_image);
    std::string failed = Run(MakeCommand(m_type, m_image));
    if (!failed.empty())
        return failed;
    failed = MountNow();
    // After a failed mount this is 0, which Mount takes as no earlier number to compare with.
    m_lastDevice = Device();
    return failed;
}

// A free loop device (not the one numbered `avoid`: a placeholder takes
// that one while the search goes on) with the image attached, autoclear.
std::string DiskImage::AttachLoop(int* loopFd, std::string* device, int avoid)
{
    *loopFd = -1;
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0)
        return Errno("/dev/loop-control");
    const int image = open(m_image.c_str(), O_RDWR | O_CLOEXEC);
    if (image < 0) {
        close(control);
        return Errno("opening " + m_image);
    }
    std::vector<int> held; // placeholders on the avoided device
    std::string failure = "no free loop device";
    for (int attempt = 0; attempt < k_attempts && *loopFd < 0; ++attempt) {
        // This only reports a free number and reserves nothing, so attaching can still fail below.
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            failure = Errno("LOOP_CTL_GET_FREE");
            break;
        }
        const std::string path = "/dev/loop" + std::to_string(number);
        const int loop = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) {
            failure = Errno(path);
            continue;
        }
        // The device another helper took meanwhile is busy: the next one.
        if (ioctl(loop, LOOP_SET_FD, image) != 0) {
            failure = Errno("LOOP_SET_FD " + path);
            close(loop);
            continue;
        }
        loop_info64 info{};
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        // The structure starts zeroed and at most LO_NAME_SIZE - 1 bytes are copied, so a long
        // path is cut but still ends in NUL.
        std::strncpy(reinterpret_cast<char*>(info.lo_file_name), m_image.c_str(), LO_NAME_SIZE - 1);
        if (ioctl(loop, LOOP_SET_STATUS64, &info) != 0) {
            failure = Errno("LOOP_SET_STATUS64 " + path);
            // Autoclear was not set, so closing alone would leave the image attached.
            ioctl(loop, LOOP_CLR_FD, 0);
            close(loop);
            continue;
        }
        // With avoid at 3 and device 3 free, the first round attaches 3 and holds it, so the next
        // search has to report another number, say 4.
        if (number == avoid) {
            // Held (and detached by autoclear once let go) so that the
            // search finds another.
            held.push_back(loop);
            continue;
        }
        *loopFd = loop;
        *device = path;
        m_loopNumber = number;
    }
    // Released only after the search, since a placeholder let go earlier could be reported free
    // again.
    for (const int loop : held)
        close(loop);
    // The attached loop device keeps its own hold on the image file.
    close(image);
    close(control);
    return *loopFd >= 0 ? std::string() : failure;
}

std::string DiskImage::MountNow()
{
    std::string failed;
    if (UsesLoop(m_type)) {
        int loop = -1;
        // The last loop number is passed as the one to avoid, so a remount gets a different loop
        // device from the mount before.
        failed = AttachLoop(&loop, &m_loopDevice, m_loopNumber);
        if (!failed.empty())
            return failed;
        if (m_type == Type::exfat) {
            failed = Run({"mount.exfat-fuse", m_loopDevice, m_mountPoint});
        } else if (mount(m_loopDevice.c_str(), m_mountPoint.c_str(), Name(m_type), 0, nullptr) != 0) {
            failed = Errno("mounting " + m_loopDevice);
        }
        // The mount holds the device now; with nothing holding it, it is
        // detached (autoclear).
        close(loop);
    } else {
        failed = Run({"fuse2fs", m_image, m_mountPoint, "-o", "fakeroot"});
    }
    if (!failed.empty())
        return failed;
    m_mounted = true;
    return std::string();
}

std::string DiskImage::Unmount()
{
    if (!m_mounted)
        return std::string();
    // The programs that used it have ended: nothing holds it.
    const int server = IsFuse(m_type) ? ServerOf(m_mountPoint) : -1;
    // Without MNT_DETACH a busy file system makes this fail; the mounted flag then stays set, and
    // the destructor detaches it.
    if (umount2(m_mountPoint.c_str(), 0) == 0) {
        m_mounted = false;
        AwaitEnd(server);
        return std::string();
    }
    const std::string failed = Errno("unmounting " + m_mountPoint);
    if (server >= 0)
        close(server);
    return failed;
}

uint64_t DiskImage::Device() const
{
    struct stat st;
    // The flag is tested first because, with nothing mounted, stat would give the device of the
    // file system holding the folder.
    return m_mounted && stat(m_mountPoint.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_dev) : 0;
}

std::string DiskImage::Mount(bool anotherDevice)
{
    if (m_mounted)
        return "already mounted";
    const uint64_t last = m_lastDevice;
    for (int attempt = 0; attempt < k_attempts; ++attempt) {
        // ext4 and xfs report the number of their block device, so the change of loop device is
        // enough for them.
        if (anotherDevice && (m_type == Type::btrfs || IsFuse(m_type))) {
            // The device number a mount is given: a tmpfs in between takes
            // the one that was freed.
            const std::string spacer = m_folder + "/spacer" + std::to_string(m_spacers.size());
            if (mkdir(spacer.c_str(), 0700) != 0 || mount("tmpfs", spacer.c_str(), "tmpfs", 0, "size=64k") != 0)
                return Errno("mounting a tmpfs at " + spacer);
            // Spacers stay mounted until the destructor, so each further attempt occupies one more
            // number.
            m_spacers.push_back(spacer);
        }
        const std::string failed = MountNow();
        if (!failed.empty())
            return failed;
        const uint64_t now = Device();
        // Any number will do when no other was asked for or the last one is unknown (0).
        if (!anotherDevice || last == 0 || now != last) {
            m_lastDevice = now;
            return std::string();
        }
        // The same number came back: unmount and try again.
        const std::string unmounted = Unmount();
        if (!unmounted.empty())
            return unmounted;
    }
    return "the file system came back under the same device number every time";
}

} // namespace Tarvolin::Test
