/*
 * Finds a mounted optical disc by reading the kernel's mount table and testing each entry's file
 * system type, volume name and, if asked, a file on it. InstallerFindCDVolume runs the whole path:
 * ReadMountTable takes the text from the file, ParseMountInfo splits it into entries, and
 * FindCDVolumeInTable returns the first match. The table is read anew on each search, so discs
 * mounted since the last one are seen. The path of the table is the only shared state and has its
 * own mutex.
 */
#include "Installer/Source/InstallerDiscVolumes.h"

#include <cstdint>
#include <fstream>
#include <mutex>

#include "Installer/Source/InstallerStringUtils.h"
#include "System/File/File.h"
#include "System/String.h"

namespace {

constexpr size_t k_maximumTableBytes = 16u << 20;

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
        // All three digits must lie inside the field, so a cut escape at its end is copied as it
        // stands. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
        if (field[i] == '\\' && i + 3 < field.size() && IsOctalDigit(field[i + 1]) &&
            IsOctalDigit(field[i + 2]) && IsOctalDigit(field[i + 3])) {
            const unsigned value = unsigned(field[i + 1] - '0') * 64 +
                                   unsigned(field[i + 2] - '0') * 8 + unsigned(field[i + 3] - '0');
            // Three octal digits reach 511, which does not fit in a byte; such a sequence stays as
            // text.
            if (value <= 0xFF) {
                decoded.push_back(static_cast<char>(value));
                // The three digits are skipped here and the back slash by the loop's own step.
                i += 3;
                continue;
            }
        }
        decoded.push_back(field[i]);
    }
    return decoded;
}

std::vector<std::string> SplitBlanks(const std::string& line)
{
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        // Runs of blanks are skipped whole, so no empty field shifts the positions that
        // ParseMountInfo counts on.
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
    // A trailing slash would leave an empty last component: "/media/user/DISC/" must give "DISC".
    const std::string stripped = StripTrailingChar(mountPoint, '/');
    const size_t slash = stripped.find_last_of('/');
    return slash == std::string::npos ? stripped : stripped.substr(slash + 1);
}

} // namespace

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
        // Six fixed fields, the "-" and the type make 8, the least that is needed here.
        if (fields.size() < 8)
            continue;
        // The optional fields begin at index 6 and may be none or several, so the type can only be
        // found from the "-". In "36 35 11:0 / /mnt ro - udf /dev/sr0 ro" the separator is at 6
        // and the type at 7.
        size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-")
            ++separator;
        // The type must follow the separator; this also catches a line in which no separator was
        // found.
        if (separator + 1 >= fields.size())
            continue;
        // Decoding comes after the split, since a decoded blank in a mount point would otherwise
        // break the field in two.
        entries.push_back({DecodeField(fields[4]), DecodeField(fields[separator + 1])});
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
        // The lock covers only the copy of the path, so a slow read does not hold up other
        // threads.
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
        // The last read usually comes up short and sets the stream's failure state, but its bytes
        // still count, so they are taken before the loop tests the stream.
        const std::streamsize got = file.gcount();
        if (got <= 0)
            break;
        // A table over the bound gives no entries at all rather than a cut list.
        if (text.size() + static_cast<size_t>(got) > k_maximumTableBytes)
            return {};
        text.append(piece, static_cast<size_t>(got));
    }
    return ParseMountInfo(text);
}

bool IsOpticalFileSystem(const std::string& type) { return type == "iso9660" || type == "udf"; }

std::string FindCDVolumeInTable(const std::vector<MountEntry>& table, const std::string& title,
                                const std::string& checkFile)
{
    for (const MountEntry& entry : table) {
        // Cheap tests on the entry come first; the disc itself is touched only for checkFile.
        if (!IsOpticalFileSystem(entry.fileSystemType) || entry.mountPoint.empty() ||
            entry.mountPoint.find('\\') != std::string::npos)
            continue;
        if (!title.empty() &&
            !Tarvolin::String::EqualNoCase(MountPointName(entry.mountPoint).c_str(), title.c_str()))
            continue;
        const std::string folder = EnsureTrailingChar(entry.mountPoint, '/');
        if (!checkFile.empty()) {
            const std::string file = folder + BackslashesToSlashes(checkFile);
            if (!Tarvolin::File::IsFile(file.c_str()))
                continue;
        }
        // Only now is the path turned to back slashes, as the file test above needs the system's
        // own notation.
        return SlashesToBackslashes(folder);
    }
    return std::string();
}

std::string InstallerFindCDVolume(const std::string& title, const std::string& checkFile)
{
    return FindCDVolumeInTable(ReadMountTable(), title, checkFile);
}
