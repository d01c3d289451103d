/*
 * Finds mounted optical discs in the kernel's mount table, names them by their labels, tells
 * whether a path lies on one and ejects their drives. The queries go through the source that
 * GetOpticalMediaSource gives: it supplies the mount table, the labels and the eject, and the
 * default one passes these on to ReadMountTable, SystemVolumeLabel and EjectDevice. Table text
 * becomes entries in ParseMountInfo, and IsOpticalMount then picks the optical ones. Two settings
 * are shared by all callers: the table path, guarded by a mutex, and the atomic pointer to the
 * replacement source.
 */
#include "Installer/Source/Engine/InstallerDiscVolumes.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "System/File/File.h"
#include "System/String.h"

namespace {

// Upper bound of 16 MiB on the table text; ReadMountTable gives an empty table beyond it rather
// than parse a cut one.
constexpr size_t k_maximumTableBytes = 16u << 20;

// Guards s_tablePath, in which an empty string selects the kernel's own table.
std::mutex s_tablePathMutex;
std::string s_tablePath;

bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

// Decodes the kernel's three-digit octal escapes ("\040"); any other back
// slash stays as it is.
std::string DecodeField(const std::string& field)
{
    std::string decoded;
    decoded.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && IsOctalDigit(field[i + 1]) &&
            IsOctalDigit(field[i + 2]) && IsOctalDigit(field[i + 3])) {
            // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. "\400" would give 256, which fits no
            // byte, so its characters are kept as they stand.
            const unsigned value = unsigned(field[i + 1] - '0') * 64 +
                                   unsigned(field[i + 2] - '0') * 8 + unsigned(field[i + 3] - '0');
            if (value <= 0xFF) {
                decoded.push_back(static_cast<char>(value));
                // Three here and one from the loop step over the four characters of the escape.
                i += 3;
                continue;
            }
        }
        decoded.push_back(field[i]);
    }
    return decoded;
}

// Runs of blanks count as one separator, so no field is ever empty and the field positions in
// ParseMountInfo hold.
std::vector<std::string> SplitBlanks(const std::string& line)
{
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start)
            fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

std::string MountPointName(const std::string& mountPoint)
{
    const std::string stripped = StripTrailingChar(mountPoint, '/');
    const size_t slash = stripped.find_last_of('/');
    return slash == std::string::npos ? stripped : stripped.substr(slash + 1);
}

} // namespace

// For "36 35 11:0 / /media/My\040Disc ro - iso9660 /dev/sr0 ro" the dash is field 6, so the type
// is field 7, the source field 8 and the mount point, field 4, decodes to "/media/My Disc". Lines
// that are too short or have no dash followed by a type are skipped, and the rest still count.
std::vector<MountEntry> ParseMountInfo(const std::string& text)
{
    // Fields: mount id, parent id, major:minor, root, mount point, mount
    // options, optional fields ..., "-", file system type, source, super
    // options.
    std::vector<MountEntry> entries;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::vector<std::string> fields = SplitBlanks(text.substr(start, end - start));
        start = end + 1;
        if (fields.size() < 8)
            continue;
        // The number of optional fields varies from line to line, so the type and the source can
        // only be found relative to the dash. The search starts behind the six fixed fields, where
        // a mount point that is itself "-" cannot be taken for it.
        size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-")
            ++separator;
        if (separator + 1 >= fields.size())
            continue;
        // Decoding comes after the split: an escaped blank inside a mount point would otherwise
        // cut the field in two. A missing source becomes an empty string.
        entries.push_back({DecodeField(fields[4]), DecodeField(fields[separator + 1]),
                           separator + 2 < fields.size() ? DecodeField(fields[separator + 2]) : std::string()});
    }
    return entries;
}

void InstallerSetMountTablePath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(s_tablePathMutex);
    s_tablePath = path;
}

std::vector<MountEntry> ReadMountTable()
{
    std::string path;
    {
        // The lock covers only the copy of the path, so a slow read of the file holds up no caller
        // that sets another path.
        std::lock_guard<std::mutex> lock(s_tablePathMutex);
        path = s_tablePath.empty() ? "/proc/self/mountinfo" : s_tablePath;
    }
    // The kernel's table reports no size: read it in pieces, up to a bound.
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return {};
    std::string text;
    char piece[65536];
    while (file) {
        file.read(piece, sizeof piece);
        // The last, shorter piece sets the stream's fail state but still delivers bytes, so the
        // count decides and not the state; the loop then ends at its own test.
        const std::streamsize got = file.gcount();
        if (got <= 0)
            break;
        if (text.size() + static_cast<size_t>(got) > k_maximumTableBytes)
            return {};
        text.append(piece, static_cast<size_t>(got));
    }
    return ParseMountInfo(text);
}

bool IsOpticalFileSystem(const std::string& type) { return type == "iso9660" || type == "udf"; }

// Gives the first optical volume, in table order, that passes both tests, as a back-slash path
// with a trailing back slash, or "" when none does. An empty title or an empty checkFile leaves
// out its test.
std::string FindCDVolumeInTable(const std::vector<MountEntry>& table, const std::string& title,
                                const std::string& checkFile)
{
    OpticalMediaSource& source = GetOpticalMediaSource();
    for (const MountEntry& entry : table) {
        // The answer is in back-slash notation, where a back slash that belongs to the mount
        // point's name could not be told from a separator; such volumes are passed over.
        if (!IsOpticalMount(entry) || entry.mountPoint.empty() ||
            entry.mountPoint.find('\\') != std::string::npos)
            continue;
        if (!title.empty() && !Tarvolin::String::EqualNoCase(source.Label(entry).c_str(), title.c_str()))
            continue;
        const std::string folder = EnsureTrailingChar(entry.mountPoint, '/');
        if (!checkFile.empty()) {
            const std::string file = folder + BackslashesToSlashes(checkFile);
            if (!Tarvolin::File::IsFile(file.c_str()))
                continue;
        }
        return SlashesToBackslashes(folder);
    }
    return std::string();
}

std::string InstallerFindCDVolume(const std::string& title, const std::string& checkFile)
{
    return FindCDVolumeInTable(GetOpticalMediaSource().MountTable(), title, checkFile);
}

// --- optical media ---------------------------------------------------------------------

namespace {

// Null means the system's own source. The pointer is not owned here: a source that is set must
// outlive its use.
std::atomic<OpticalMediaSource*> s_source{nullptr};

// Gives "" when the path does not resolve, so callers must test for that before they compare two
// results.
std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
        return std::string();
    return resolved;
}

} // namespace

// udev writes unsafe characters of a label as "\xHH".
std::string DecodeUdevLabel(const std::string& name)
{
    std::string decoded;
    for (size_t i = 0; i < name.size(); ++i) {
        // Both digits are checked before std::stoi sees them, so it cannot throw. "MY\x20DISC"
        // becomes "MY DISC"; an incomplete escape is copied unchanged.
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
            decoded.push_back(static_cast<char>(std::stoi(name.substr(i + 2, 2), nullptr, 16)));
            i += 3;
            continue;
        }
        decoded.push_back(name[i]);
    }
    return decoded;
}

std::vector<MountEntry> OpticalMediaSource::MountTable() { return ReadMountTable(); }

std::string OpticalMediaSource::Label(const MountEntry& volume) { return SystemVolumeLabel(volume); }

bool OpticalMediaSource::Eject(const std::string& device) { return EjectDevice(device); }

// Returns the source set before, null for the system's, so that a caller can put it back
// afterwards.
OpticalMediaSource* InstallerSetOpticalMediaSource(OpticalMediaSource* source)
{
    return s_source.exchange(source);
}

OpticalMediaSource& GetOpticalMediaSource()
{
    static OpticalMediaSource s_system;
    OpticalMediaSource* source = s_source.load();
    return source != nullptr ? *source : s_system;
}

// Accepts "/dev/sr" followed by digits alone, such as "/dev/sr0", or a name below "/dev/" that
// resolves to one, as a link like "/dev/cdrom" may. Sources outside "/dev/" are refused without
// touching the disk.
bool IsOpticalBSDDevice(const std::string& device)
{
    auto isDrive = [](const std::string& path) {
        if (path.compare(0, 7, "/dev/sr") != 0 || path.size() == 7)
            return false;
        for (size_t i = 7; i < path.size(); ++i)
            if (!std::isdigit(static_cast<unsigned char>(path[i])))
                return false;
        return true;
    };
    if (isDrive(device))
        return true;
    if (device.compare(0, 5, "/dev/") != 0)
        return false;
    const std::string resolved = RealPath(device);
    return !resolved.empty() && isDrive(resolved);
}

// Either sign is enough: the file system type catches a disc image mounted through a loop device,
// the source a drive whose disc has another file system.
bool IsOpticalMount(const MountEntry& volume)
{
    return IsOpticalFileSystem(volume.fileSystemType) || IsOpticalBSDDevice(volume.source);
}

// Goes through the optical volumes in table order until the callback answers true.
void EnumerateOpticalVolumes(OpticalVolumeCallback callback, void* context)
{
    if (callback == nullptr)
        return;
    OpticalMediaSource& source = GetOpticalMediaSource();
    for (const MountEntry& volume : source.MountTable()) {
        if (!IsOpticalMount(volume))
            continue;
        if (callback(volume, source.Label(volume), context))
            return;
    }
}

// The volume that holds a path is the one with the longest mount point above it. With "/" and
// "/media/cd" mounted, "/media/cd/a" belongs to the second, while "/media/cdrom" does not, since
// the character behind the prefix must be a slash.
bool IsPathOnOpticalMedia(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return false;
    const MountEntry* best = nullptr;
    // Kept in a local because best points into it until the return.
    const std::vector<MountEntry> table = GetOpticalMediaSource().MountTable();
    for (const MountEntry& volume : table) {
        const std::string& point = volume.mountPoint;
        if (point.empty())
            continue;
        const bool holds = point == "/" || path == point ||
                           (path.compare(0, point.size(), point) == 0 && path.size() > point.size() &&
                            path[point.size()] == '/');
        // The later of two equal mount points hides the earlier one.
        if (holds && (best == nullptr || point.size() >= best->mountPoint.size()))
            best = &volume;
    }
    return best != nullptr && IsOpticalMount(*best);
}

void EjectOpticalVolumes()
{
    OpticalMediaSource& source = GetOpticalMediaSource();
    // The devices are gathered before the first eject, each name once: a drive mounted in two
    // places under the same source name gets one request.
    std::vector<std::string> devices;
    for (const MountEntry& volume : source.MountTable()) {
        // Only drives can eject; a loop-mounted image stays.
        if (!IsOpticalMount(volume) || !IsOpticalBSDDevice(volume.source))
            continue;
        bool seen = false;
        for (const std::string& device : devices)
            seen = seen || device == volume.source;
        if (!seen)
            devices.push_back(volume.source);
    }
    for (const std::string& device : devices)
        source.Eject(device);
}

std::string GetVolumeMountPath(const MountEntry& volume)
{
    if (volume.mountPoint.empty())
        return std::string();
    return EnsureTrailingChar(volume.mountPoint, '/');
}

// Tries three names in turn: the link in linkFolder that leads to the volume's device, the
// identifier on the disc itself, and the last part of the mount point. A source that is no
// absolute path goes straight to the last.
std::string SystemVolumeLabel(const MountEntry& volume, const std::string& linkFolder)
{
    if (!volume.source.empty() && volume.source[0] == '/') {
        const std::string device = RealPath(volume.source);
        // An unresolved device must not reach the comparison below, where a dangling link, which
        // also resolves to "", would match it.
        if (!device.empty()) {
            if (DIR* folder = opendir(linkFolder.c_str())) {
                std::string label;
                while (dirent* entry = readdir(folder)) {
                    const std::string name = entry->d_name;
                    if (name == "." || name == "..")
                        continue;
                    if (RealPath(linkFolder + "/" + name) == device) {
                        label = DecodeUdevLabel(name);
                        break;
                    }
                }
                closedir(folder);
                if (!label.empty())
                    return label;
            }
            // Only devices and images are read, never a fifo or the like.
            struct stat info{};
            if (stat(device.c_str(), &info) == 0 && (S_ISBLK(info.st_mode) || S_ISREG(info.st_mode))) {
                const std::string identifier = ReadISO9660VolumeId(device);
                if (!identifier.empty())
                    return identifier;
            }
        }
    }
    return MountPointName(volume.mountPoint);
}

std::string ReadISO9660VolumeId(const std::string& device)
{
    const int fd = open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    unsigned char descriptor[2048];
    // The volume descriptors of ISO 9660 start at sector 16 of 2048 bytes, that is at byte 32768.
    // A short read is passed on with its length and refused by the parser.
    const ssize_t got = pread(fd, descriptor, sizeof descriptor, 16 * 2048);
    close(fd);
    if (got <= 0)
        return std::string();
    return ParseISO9660VolumeId(descriptor, static_cast<size_t>(got));
}

// Accepts only a whole primary volume descriptor (type 1, "CD001"). The size test also covers the
// 32 identifier bytes at offset 40, whose padding is cut off; an identifier of blanks alone gives
// "".
std::string ParseISO9660VolumeId(const uint8_t* descriptor, size_t size)
{
    if (descriptor == nullptr || size < 2048 || descriptor[0] != 1 || std::memcmp(descriptor + 1, "CD001", 5) != 0)
        return std::string();
    std::string identifier(reinterpret_cast<const char*>(descriptor + 40), 32);
    while (!identifier.empty() && (identifier.back() == ' ' || identifier.back() == '\0'))
        identifier.pop_back();
    return identifier;
}

bool EjectDevice(const std::string& device)
{
    // Keeps the eject request from being sent to anything but an optical drive, whatever name the
    // caller passes.
    if (!IsOpticalBSDDevice(device))
        return false;
    // O_NONBLOCK lets the drive be opened even when it holds no readable disc.
    const int fd = open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ejected = ioctl(fd, CDROMEJECT, 0) == 0;
    close(fd);
    return ejected;
}
