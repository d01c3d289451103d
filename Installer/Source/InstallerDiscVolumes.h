// The disc finder of this platform: optical discs are the mounted volumes of
// the kernel's mount table (/proc/self/mountinfo) whose file system is
// "iso9660" or "udf"; a disc's volume name is the name of its mount point
// (the last component, as desktop environments name the folder they mount a
// disc on after its label).
//
// Mount points are read as the kernel writes them: fields separated by
// blanks, with blanks, tabs, line feeds and back slashes inside a field
// written as three-digit octal escapes ("\040" is a blank), which are
// decoded here.
#pragma once

#include <string>
#include <vector>

struct MountEntry {
    std::string mountPoint;     // decoded, slash notation
    std::string fileSystemType; // decoded ("iso9660", "ext4", "fuse.sshfs", ...)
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

// FindCDVolumeInTable over ReadMountTable.
std::string InstallerFindCDVolume(const std::string& title, const std::string& checkFile);
