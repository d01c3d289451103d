// The application's side of the installer's data: the folders start-up
// records, and the unpacking of user-interface data archives into the
// temporary folder (GetInstallerTempFolder).
//
// The engine's data lookup, its unpack thread and its notes page use it;
// the application's start-up fills the folders. Sounds are kept as Ogg
// Vorbis in the archives and unpacked as WAVE files (InstallerDecompressOgg).
//
// User-interface data kinds, each named by a product data key whose value
// says where the archive is ("disc title:volume name:path", the path
// relative to the tomes folder or to a disc's root):
//   1 preload data  "MacOS_PreloadUIData", then "MacOS_InstallerData"
//   2 main data     "MacOS_MainUIData", then "MacOS_InstallerData"
//   3 installer data (any other kind) "MacOS_InstallerData"
// and when that is missing or empty, the internal archive (the run-time
// symbol "InternalArchive").
//
// Nothing is ever written outside the temporary folder: a member whose name
// below it is absolute or has a ".." component is refused
// (Tarvolin::Kivra::IsSafeRelativeName), and without a temporary folder
// nothing is unpacked.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/ScriptLanguage/Result.h"
#include "Packages/Kivra/KFile.h"

class KVRArchive;

constexpr uint32_t k_uiDataPreload = 1;
constexpr uint32_t k_uiDataMain = 2;
constexpr uint32_t k_uiDataInstaller = 3;

// --- folders recorded at start-up ----------------------------------------------------

// The folder holding the application (slash notation, trailing slash):
// until start-up records another, the folder of the running program.
std::string InstallerApplicationFolder();
void InstallerSetApplicationFolder(const std::string& folder);
// The folder holding the installer's data: InstallerTomesFolder of the
// application hooks.
// The system folder in the installer's notation: "\usr\" (the system's
// own programs and data; nothing is installed below it).
std::string InstallerSystemFolder();

// --- unpacking ----------------------------------------------------------------------------

// Whether an archive of the installer's data, named by its path relative to
// the tomes folder, is taken from a disc: it is no file in the tomes folder,
// or its place there lies on optical media.
bool IsTakenFromDisc(const std::string& relative);

// Opens the archive of a kind into *archive (priority 2000, the flags). An
// archive path that is not absolute is refused (ERROR) rather than taken
// relative to the archive library's base path. An archive that is not a
// file in the tomes folder, or whose place there lies on optical media, is
// taken from a disc: a mounted disc of the volume name that holds it
// (InstallerFindCDVolume), else the one the user is asked for
// (RequestCDDialog); a refused request answers CANCEL with an empty
// message.
Result InstallerOpenUIDataArchive(KVRArchive* archive, uint32_t kind, uint32_t flags);

// Copies one member (folderFlag 0; a "wav" name takes the "ogg" member) or
// every file below a folder (folderFlag 1) of the kind's archive into the
// temporary folder: a single member goes to its name below the index folder
// that holds it (GetInstallerDataArchivePath), a folder's files to their
// names below the folder. A folder's unpack stops at the first file that
// fails. An installer-data name (kind 3) is unpacked once per run: the
// names are recorded (under a lock: the unpack thread and the main thread
// both unpack) once the archive opened, so a cancelled disc request is
// asked again at the next unpack.
Result InstallerUnpack(const char* name, uint32_t folderFlag, uint32_t kind, uint32_t flags);

// Unpacks a user-interface folder: "InstallCD<product>\<LocCode>\<folder>\"
// then (when that did not fail) "InstallCD<product>\Global\<folder>\" with
// a LocCode, else "InstallCD\<folder>\"; <product> is "\<ProductCode>" when
// the product definitions have one.
Result InstallerUnpackUIFolder(const char* folder, uint32_t kind, uint32_t flags);

// Makes sure one user-interface file (a name, or a path inside the
// temporary folder) is in the temporary folder: SUCCESS when it is there,
// else it is unpacked from the preload data (before the engine's unpack
// started) or the main data.
Result InstallerUnpackUIFile(const char* path);

// Copies one archive member to a path inside the temporary folder; SUCCESS
// at once when something is there already (for a sound: at the ".ogg"
// name). The folders on the way are made. A target with the extension
// "ogg" (any letter case) is written as the decoded WAVE under the same
// name with "wav". A file that cannot be written whole is removed again. A
// target outside the temporary folder, or whose part below it is not a
// safe relative name (absolute, or with a ".." component: the names come
// from archives), is refused with ERROR.
Result ExtractKVRFile(const char* target, ArchiveHandle archive, const char* name);

// Forgets which installer-data names were unpacked. For tests.
void ForgetUnpackedInstallerData();
