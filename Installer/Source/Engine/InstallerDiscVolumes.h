// The disc finder and the optical media of this platform: optical discs are
// the mounted volumes of the kernel's mount table (/proc/self/mountinfo)
// whose source is an optical drive (/dev/sr*) or whose file system is
// "iso9660" or "udf". A disc's volume name is its file-system label: the
// name of its device's link in /dev/disk/by-label (udev's), else the ISO 9660
// volume identifier read from the device, else the name of its mount point
// (the last component, as desktop environments name the folder they mount a
// disc on after its label). Ejecting is the CDROMEJECT request on the drive.
//
// The mount table, the labels and the ejection sit behind
// OpticalMediaSource, which tests replace with tables of their own.
//
// Mount points are read as the kernel writes them: fields separated by
// blanks, with blanks, tabs, line feeds and back slashes inside a field
// written as three-digit octal escapes ("\040" is a blank), which are
// decoded here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct MountEntry {
    std::string mountPoint;     // decoded, slash notation
    std::string fileSystemType; // decoded ("iso9660", "ext4", "fuse.sshfs", ...)
    std::string source;         // decoded ("/dev/sr0", "tmpfs", ...); may be empty
};

// Every well-formed line of a mountinfo text, in order. A line with fewer
// fields than the format has, or without the "-" separator before the type,
// is skipped.
std::vector<MountEntry> ParseMountInfo(const std::string& text);

// Reads the mount table: the file named by InstallerSetMountTablePath, else
// /proc/self/mountinfo. Empty when it cannot be read; a table larger than
// 16 MiB is not read.
std::vector<MountEntry> ReadMountTable();
// Names the file ReadMountTable reads (tests give it a fixture table); an
// empty path puts /proc/self/mountinfo back.
void InstallerSetMountTablePath(const std::string& path);

// "iso9660" or "udf".
bool IsOpticalFileSystem(const std::string& type);

// The first optical volume of the table whose mount-point name equals title
// ignoring letter case (any volume for an empty title) and that holds
// checkFile (either notation, relative to the volume; not tested when
// empty): its mount point in back-slash notation with a trailing back
// slash. Empty when none matches. A mount point that holds a back slash of
// its own cannot be written in the installer's notation and is passed over.
std::string FindCDVolumeInTable(const std::vector<MountEntry>& table, const std::string& title,
                                const std::string& checkFile);

// FindCDVolumeInTable over the optical media source's mount table.
std::string InstallerFindCDVolume(const std::string& title, const std::string& checkFile);

// --- optical media -------------------------------------------------------------------

// Where the optical media services get their facts. The built-in source
// reads the system: ReadMountTable, SystemVolumeLabel, EjectDevice.
class OpticalMediaSource {
public:
    virtual ~OpticalMediaSource() = default;
    virtual std::vector<MountEntry> MountTable();
    // The volume name of a mounted volume.
    virtual std::string Label(const MountEntry& volume);
    // Ejects the disc of a device; false when that failed.
    virtual bool Eject(const std::string& device);
};
// Installs a source (not owned; null puts the built-in one back) and
// returns the one it replaced (null for the built-in one).
OpticalMediaSource* InstallerSetOpticalMediaSource(OpticalMediaSource* source);
OpticalMediaSource& GetOpticalMediaSource();

// "/dev/sr<digits>", directly or through links ("/dev/cdrom").
bool IsOpticalBSDDevice(const std::string& device);
// An optical drive's source or an optical file system.
bool IsOpticalMount(const MountEntry& volume);

// Calls callback(volume, volume name, context) for every optical volume
// of the mount table, in its order, until the callback answers true.
using OpticalVolumeCallback = bool (*)(const MountEntry& volume, const std::string& name, void* context);
void EnumerateOpticalVolumes(OpticalVolumeCallback callback, void* context);
// Whether the path (slash notation) lies on an optical volume: the volume
// of the longest mount point that holds it. False when unknown.
bool IsPathOnOpticalMedia(const std::string& path);
// Ejects the drive of every optical volume (each drive once; images
// mounted through a loop device are left alone); failures are ignored.
void EjectOpticalVolumes();
// The volume's mount point followed by "/"; empty when it has none.
std::string GetVolumeMountPath(const MountEntry& volume);

// The built-in label: the device's name in linkFolder (udev's
// /dev/disk/by-label, its "\x20" escapes decoded), else the ISO 9660
// volume identifier of the device, else the mount point's name.
std::string SystemVolumeLabel(const MountEntry& volume,
                              const std::string& linkFolder = "/dev/disk/by-label");
// The volume identifier of an ISO 9660 image or device (the primary volume
// descriptor at 32768, trailing blanks removed); empty when there is none.
std::string ReadISO9660VolumeId(const std::string& device);
// The volume identifier of a primary volume descriptor (2048 bytes: type 1,
// "CD001", the identifier at 40..71, trailing blanks removed); empty for
// anything else.
std::string ParseISO9660VolumeId(const uint8_t* descriptor, size_t size);
// A name of udev's by-label folder with its "\xHH" escapes decoded.
std::string DecodeUdevLabel(const std::string& name);
// The CDROMEJECT request on the device; false when it fails.
bool EjectDevice(const std::string& device);
