// A file system of a test's own on an image file: made in a private folder
// (mkdtemp, 0700) with the real mkfs tool, mounted at a folder in it,
// unmounted, and mounted again at the same place under another device
// number, as a removable disk does that comes back as another device:
//   - ext4, xfs: the image attached through another loop device;
//   - btrfs, and ext4 through fuse2fs, whose device number is given out at
//     mount time: a tmpfs mounted in between takes the number it had;
//   - exFAT through exfat-fuse (a block device: a loop device): another
//     loop device, and so another number.
// The mounts are made in a mount namespace of the test process's own
// (EnterPrivateMountNamespace), so that nothing of them is seen outside it,
// and none outlives the process even when it dies: the loop devices are
// attached with autoclear (detached once nothing holds them) and a FUSE
// server ends when its mount goes. The destructor undoes everything it made
// (unmounts, the loop devices it holds, the folder).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tarvolin::Test {

// Puts the calling thread (the test's main thread, and every process it
// starts from now on) in a mount namespace of its own whose mounts do not
// propagate; once per process. "" on success, else why not.
std::string EnterPrivateMountNamespace();

class DiskImage {
public:
    enum class Type { ext4, xfs, btrfs, fuse2fs, exfat };
    static const char* Name(Type type);

    // Nothing is made until Make; `base` is where the private folder goes
    // ("" the system's temporary folder).
    explicit DiskImage(Type type, const std::string& base = std::string());
    ~DiskImage();
    DiskImage(const DiskImage&) = delete;
    DiskImage& operator=(const DiskImage&) = delete;

    // Why this machine cannot make one ("" when it can): not root, no loop
    // devices, no /dev/fuse, a missing tool, no private mount namespace.
    std::string Unavailable() const;
    // The image made, with its file system, and mounted; "" on success,
    // else what failed.
    std::string Make();
    // Unmounted (its mount point stays, an empty folder). "" on success.
    std::string Unmount();
    // Mounted again at the same place; with `anotherDevice`, under another
    // device number than the last mount's (checked). "" on success.
    std::string Mount(bool anotherDevice);

    Type GetType() const { return m_type; }
    const std::string& MountPoint() const { return m_mountPoint; }
    bool Mounted() const { return m_mounted; }
    // The device number of the mounted file system's root (0 when none).
    uint64_t Device() const;

private:
    std::string AttachLoop(int* loopFd, std::string* device, int avoid);
    std::string MountNow();

    Type m_type;
    std::string m_folder;      // the private folder
    std::string m_image;       // the image file in it
    std::string m_mountPoint;  // where it is mounted
    std::string m_loopDevice;  // the loop device of the present mount ("" for fuse2fs)
    int m_loopNumber = -1;
    bool m_mounted = false;
    uint64_t m_lastDevice = 0;
    std::vector<std::string> m_spacers; // tmpfs mounts that hold device numbers
    std::string m_base;
};

} // namespace Tarvolin::Test
