#pragma once

// Registry emulation. Named values under a key path in one of three roots,
// held in a process-wide cache and kept in text preference files, one file
// per root and first key component:
//     "<folder>/com.tarvolin.<first key component>.prefs"
// Reads load a file into the cache the first time one of its values is
// needed; writes and deletions change only the cache; TRegSaveChanges writes
// every file that has cached values and empties the cache.
//
// Roots (flag 2 is tested before flag 4):
//     2 set      "Cindermark"     shared folder + "/Cindermark"
//     else 4 set "Local Machine"  shared folder + "/Tarvolin"
//     neither    "Current User"   the user's preferences folder
//
// Key and value names compare without regard to case. Every function may be
// called from any thread.
//
// A key name whose first component holds '/' or "..", or a key or value name
// holding a control byte, is refused: the function answers false and records
// error code 8 in the calling thread's error state.

#include <cstdint>
#include <string>
#include <vector>

using TRegFlags = std::uint32_t;

enum : TRegFlags {
    kTRegCindermark = 2,
    kTRegLocalMachine = 4,
};

// Value types of the cache and of the preference files.
enum : std::uint32_t {
    kTRegTypeNone = 0,    // deleted, or a placeholder
    kTRegTypeInteger = 1, // '#'
    kTRegTypeString = 2,  // '$'
    kTRegTypeBinary = 3,  // '@'
};

// True and *value set when the value exists as an integer.
bool TRegLoadValue(const char* keyname, const char* valuename, TRegFlags flags, std::uint32_t* value);

// True when the value exists as a string; copies at most buffersize - 1
// characters and a NUL.
bool TRegLoadString(const char* keyname, const char* valuename, TRegFlags flags, char* buffer,
                    std::uint32_t buffersize);

// True when the value exists as binary data. With a non-null buffer and a
// non-zero buffersize, min(size, buffersize) bytes are copied; *bytes (when
// non-null) receives the number copied, or the full size when nothing was.
bool TRegLoadData(const char* keyname, const char* valuename, TRegFlags flags, void* buffer,
                  std::uint32_t buffersize, std::uint32_t* bytes);

// Reads an alias value. On this platform an alias is stored as the plain path
// in a binary value (see TRegSaveAliasPath); the path is copied with at most
// buffersize - 1 characters. False when the value is missing or holds no path.
bool TRegLoadAliasPath(const char* keyname, const char* valuename, TRegFlags flags, char* buffer,
                       std::uint32_t buffersize);

// Cache the value; the last argument has no effect.
bool TRegSaveValue(const char* keyname, const char* valuename, TRegFlags flags, std::uint32_t value,
                   bool unused = false);
bool TRegSaveString(const char* keyname, const char* valuename, TRegFlags flags, const char* string,
                    bool unused = false);
bool TRegSaveData(const char* keyname, const char* valuename, TRegFlags flags, const void* data,
                  std::uint32_t size, bool unused = false);

// Stores a path as an alias value that TRegLoadAliasPath reads back: the
// path's bytes without NUL, as binary data.
bool TRegSaveAliasPath(const char* keyname, const char* valuename, TRegFlags flags, const char* path,
                       bool unused = false);

// Marks the value deleted, so that the next save drops it; its preference
// file is read first when it has not been, so a value that only the file
// held is removed too. True, also when there is no such value (and for an
// empty name); false for a refused name.
bool TRegDeleteValue(const char* keyname, const char* valuename, TRegFlags flags);

// Marks deleted every cached value of the key and of its sub-keys. True.
bool TRegDeleteKey(const char* keyname, TRegFlags flags);

// Writes the preference files of every cached group and empties the cache.
// Each file is written under a new name and renamed over the old one, so a
// file is always either the old or the new content. A group whose file
// cannot be written keeps its values in the cache for a later call. A file
// that was there but could not be read when its values were first asked for
// is read again here; while it stays unreadable it is left as it is, and its
// group's values stay cached. True when every file was written (or deleted
// as it should be); otherwise false, with the files that were not (as the
// functions spell them) added to *unsaved when it is given.
bool TRegSaveChanges(std::vector<std::string>* unsaved = nullptr);

// The preference file of a key name under a root, as the functions above use
// it ("%s%s/com.tarvolin.%s.prefs"). False for a refused key name.
bool TRegGetPreferenceFilePath(const char* keyname, TRegFlags flags, char* buffer,
                               std::uint32_t buffersize);
