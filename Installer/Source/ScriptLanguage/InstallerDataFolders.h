// The folders of a user-interface data archive that hold the installer's
// own data files, and the user-interface language that picks among them.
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

#include <string>

#include "Packages/Kivra/KFile.h"

// The product's archive folders, from the product definitions of the
// moment.
struct InstallerDataFolders {
    std::string base;
    std::string locale;
    std::string global;
};
InstallerDataFolders GetInstallerDataFolders();

// The archive path of a data file: the first of
//   <locale>\Unpack\<language>\<name>, <locale>\Unpack\<name>,
//   <global>\Unpack\<language>\<name>, <global>\Unpack\<name>, <base>\<name>
// that the archive holds, or "" when it holds none. Changes nothing.
std::string LocateInstallerDataFile(ArchiveHandle archive, const char* name);

// The user-interface language name ("English" until start-up sets another).
std::string InstallerGetLanguage();
void InstallerSetLanguage(const char* language);
