#pragma once

// Check and widening of the permission bits of a folder tree (the install
// folder). The check asks for a bit of 0x28 (group read or search) and a bit
// of 0x14 (group write or others read); the repair adds 0x3C (group read,
// write and search, others read) to the folder and everything inside it.
// Note the masks are hexadecimal, not octal.

// True when the folder's permission bits (links followed) meet both masks.
// False when the folder's attributes cannot be read.
bool CheckFolderPermissions(const char* path);

// When the check fails, adds 0x3C to the permission bits of the folder and
// of every file and folder inside it. Symbolic links inside the tree are
// neither followed nor changed, so the walk never leaves the tree and cannot
// loop. False when the folder's attributes cannot be read; otherwise the
// result of the last change.
bool FixFolderPermissions(const char* path);
