// Where the installer's own data files sit inside a user-interface data
// archive, and the path join the engine uses.
//
// Archive layout (back-slash paths):
//   base folder    "InstallCD\{ProductCode}" when the product definitions
//                  define ProductCode, else "InstallCD";
//   locale folder  base folder + "\{LocCode}" when they define LocCode,
//                  else the base folder;
//   global folder  base folder + "\Global";
//   inside the locale and global folders "Unpack\<language>\" and "Unpack\",
//   where the language is the user-interface language (InstallerGetLanguage).
#pragma once

#include "Packages/Kivra/KFile.h"

#include <string>

// The archive path of a data file: the first of
//   <locale>\Unpack\<language>\<name>, <locale>\Unpack\<name>,
//   <global>\Unpack\<language>\<name>, <global>\Unpack\<name>, <base>\<name>
// that the archive holds, or "" when it holds none. Changes nothing.
std::string LocateInstallerDataFile(ArchiveHandle archive, const char* name);

// The user-interface language name ("English" until start-up sets another).
std::string InstallerGetLanguage();
void InstallerSetLanguage(const char* language);

// Joins two paths with one separator between them (the second's leading
// separators dropped), at most 1024 characters, into *out.
void MakePath(std::string* out, const char* first, const char* second);
