// Where the installer's own data files are: the private temporary folder
// they are unpacked into, their lookup on disk by name, their place inside
// a user-interface data archive, and the index that maps a file name back
// to the archive folder that holds it.
//
// The archive folders, the language and the lookup of one data file inside
// an archive are in InstallerDataFolders.h.
//
// The temporary folder: one per process, "Tarvolin Installer Temporary
// Data - <8 lower-case hex digits>" inside the file layer's private folder
// of the temporary-items folder (Tarvolin::File::MakeTempFolder decides
// which folder that is and that it is the user's own). It is made by an
// exclusive mkdir with mode 0700: a folder or link of the name that exists
// already, whoever made it, is never used; another number is drawn. So
// nobody else can have put a file into it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/InstallerDataFolders.h"
#include "Installer/Source/ScriptLanguage/Result.h"
#include "Packages/Kivra/KFile.h"

class KVRArchive;

// --- the temporary folder --------------------------------------------------------

// The temporary folder in back-slash notation with a trailing back slash,
// made at the first call (any thread; later calls wait for it and get the
// same answer). "" when it cannot be made; it then stays "" for the run and
// every lookup that would use it skips it (nothing is ever looked for or
// unpacked in the working folder instead).
std::string GetInstallerTempFolder();

// The numbers the folder names are drawn from: by default the low 32 bits
// of the core's microsecond clock. Tests give a sequence of their own.
using InstallerTempFolderNumbers = uint32_t (*)();
void SetInstallerTempFolderNumbers(InstallerTempFolderNumbers numbers);
// Forgets the folder made (it stays on disk), so that the next
// GetInstallerTempFolder makes a new one. For tests.
void ForgetInstallerTempFolder();
// Removes the temporary folders that runs of this user left when they were
// killed before their shutdown. A run holds a lock, for as long as it
// lives, on a file in the user's state folder that names its folder; a
// folder whose file's lock can be taken is removed (nothing in it followed
// through a link, nothing on another file system), and the file with it. A
// folder that no such file names (an older build's, which may still run)
// or whose run lives is never touched. Answers how many went.
size_t RemoveAbandonedTempFolders();

// --- installer files on disk ------------------------------------------------------

// The disk path of an installer file, in slash notation. First makes sure
// the file is unpacked into the temporary folder (InstallerUnpackUIFile;
// its result goes to *unpackResult when given), then takes the first of
//   <application folder><language>/<name>, <application folder><name>,
//   <temporary folder><language>/<name>, <temporary folder><name>
// that is a file (a candidate whose folder is unknown is skipped), checking
// its letter case (CheckFilenameCase). "" when the name is found nowhere,
// so that no caller reads a file of that name from the working folder.
std::string GetInstallerFilePath(const char* name, Result* unpackResult);

// Warns once per found file whose real name (realpath, links resolved)
// ends differently from the name asked for, compared byte for byte with
// '\' read as '/'. A name longer than the real path counts as different.
// The warning offers "Skip Warnings"; choosing it silences the check for the
// rest of the run.
void CheckFilenameCase(const char* name, const char* path);
// Makes the check warn again. For tests.
void ResetFilenameCaseWarnings();

// --- inside an archive ---------------------------------------------------------------

// Joins two paths with one separator between them (the second's leading
// separators dropped), at most 1024 characters, into *out.
void MakePath(std::string* out, const char* first, const char* second);

// --- the installer-data index ----------------------------------------------------------

// Archive folders (each ending in a back slash, in the order added) and the
// names listed below them (letter case matters), each mapped to the last
// folder that lists it.
class InstallerDataIndex {
public:
    // Appends the folder and maps each name to it (over an earlier folder).
    void AddFolder(const std::string& folder, const std::vector<std::string>& names);
    // When the name is known, prepends its folder and answers true; else
    // false and the name stays.
    bool Lookup(std::string* name) const;

    const std::vector<std::string>& GetFolders() const { return m_folders; }
    size_t GetNameCount() const { return m_names.size(); }

private:
    std::vector<std::string> m_folders;
    std::map<std::string, uint32_t> m_names;
};

// The index, built at the first call from the user-interface data archive
// (OpenInstallerDataArchive): of the global group the first of
// "<global>\Unpack\<language>\", "<global>\Unpack\", "<base>\" that lists
// any entry, then of the locale group the first of
// "<locale>\Unpack\<language>\", "<locale>\Unpack\", so that the locale
// folder wins for a name in both. Empty when the archive does not open.
// Never null; any thread (threads that ask while it is being built build
// their own, and all get the first one finished).
InstallerDataIndex* GetInstallerDataIndex();
// Deletes the index (at application quit); the next call builds it again.
void FreeInstallerDataIndex();

// Opens the user-interface data archive the index is built from: the main
// data (kind 2) once the engine's unpack has started, else the preload data
// (kind 1). True when it opened (no worse than WARNING).
bool OpenInstallerDataArchive(KVRArchive* archive);

// The archive name of a file below the temporary folder: the path without
// the temporary folder, or without the last index folder it contains (both
// found ignoring case, with separators read alike), in back slashes, with
// an extension "wav" turned into "ogg" (sounds are stored as Ogg Vorbis and
// unpacked as WAV); with lookupFlag 1 the index then prepends the name's
// folder when it knows the name. index may be null.
std::string GetInstallerDataArchivePath(const InstallerDataIndex* index, const std::string& path,
                                        uint32_t lookupFlag);
