/*
 * Names archives for messages and cuts the folder part out of a path, keeping no state between
 * calls.
 */
#include "Installer/Source/FileUtilities.h"

std::string GetArchiveDisplayName(ArchiveHandle archive)
{
    if (archive == 0)
        return "<any>";
    char name[1024];
    if (!KFileGetArchiveName(archive, name, sizeof name))
        return "<unknown>";
    name[sizeof name - 1] = '\0';
    return name;
}

std::string GetParentFolderPath(const std::string& path)
{
    const size_t last = path.find_last_of("/\\");
    if (last == std::string::npos)
        return "";
    // Taking last + 1 characters keeps the separator: "a/b/c.txt" gives "a\b\".
    std::string parent = path.substr(0, last + 1);
    for (char& c : parent) {
        if (c == '/')
            c = '\\';
    }
    return parent;
}
