/*
 * Keeps archives open across operations and closes them in reverse order of adding, on request or
 * when the global object is destroyed. Adding or removing an archive marks the search lists stale.
 */
#include "Installer/Source/InstallerState.h"

#include <cstdio>
#include <string>

#include "System/Using.h"

class InstallerState InstallerState;

InstallerState::~InstallerState() { CloseReusedArchives(); }

void InstallerState::AddReusedArchive(ArchiveHandle archive)
{
    m_reusedArchives.push_back(ArchiveEntry{archive, -1});
    m_searchListDirty = true;
}

Result InstallerState::CloseReusedArchives()
{
    while (!m_reusedArchives.empty()) {
        const ArchiveEntry entry = m_reusedArchives.back();
        // The entry leaves the list before its archive is closed, so a later call goes on with the
        // next archive instead of meeting the failed one again.
        m_reusedArchives.pop_back();
        m_searchListDirty = true;
        if (entry.archive == 0)
            continue;
        char name[1024] = "<unknown>";
        if (!KFileGetArchiveName(entry.archive, name, sizeof(name)))
            std::snprintf(name, sizeof(name), "%s", "<unknown>");
        if (!KFileCloseArchive(entry.archive)) {
            return Result(Result::ERROR,
                          FormatLocalized("{Error%dClosing%s} {ContactTechSupport} "
                                          "(InstallerState::PopArchive)",
                                          static_cast<int>(KFileGetLastError()), name));
        }
    }
    return Result();
}
