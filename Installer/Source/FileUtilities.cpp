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
