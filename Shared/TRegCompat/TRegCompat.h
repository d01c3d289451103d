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
#include <memory>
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
// Each file is read again first and takes this process's changes (values
// set, saved or deleted here) over what it holds then, so that values
// another program wrote to it since it was read are kept; a value both
// changed is this process's. The file is written under a new name and
// renamed over the old one, so a file is always either the old or the new
// content, and the rename is flushed to the disk with its folder before the
// call counts it written. A group whose file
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

// Makes the folder of a key name's preference file as a save would (with
// its modes); true when it is there.
bool TRegMakePreferenceFolder(const char* keyname, TRegFlags flags);

// Changes of registry values that are kept apart from the cache until the
// caller has made a preference file's new version take the file's place
// itself: the installer stages each file's new content under a working name
// of its commit, so that the values change with the installed files, or not
// at all. The names are checked as the functions above check them; the last
// change of a value wins. Not for use from two threads at once (each call
// takes the registry's lock for itself).
class TRegStagedChanges {
public:
    TRegStagedChanges();
    ~TRegStagedChanges();
    TRegStagedChanges(const TRegStagedChanges&) = delete;
    TRegStagedChanges& operator=(const TRegStagedChanges&) = delete;

    bool SaveValue(const char* keyname, const char* valuename, TRegFlags flags, std::uint32_t value);
    bool SaveString(const char* keyname, const char* valuename, TRegFlags flags, const char* string);
    bool SaveData(const char* keyname, const char* valuename, TRegFlags flags, const void* data,
                  std::uint32_t size);
    bool SaveAliasPath(const char* keyname, const char* valuename, TRegFlags flags, const char* path);
    // True also for an empty name (nothing to delete); false for a refused one.
    bool DeleteValue(const char* keyname, const char* valuename, TRegFlags flags);
    bool IsEmpty() const;
    void Clear();

    // The preference files the changes fall in, as TRegGetPreferenceFilePath
    // spells them, in the order they were first changed.
    std::vector<std::string> Files() const;
    // The content the file is to take: its records on disk now, this
    // process's unsaved changes of its group over them, and the set's
    // changes over those. False when the file is there but cannot be read
    // whole (its values are not known).
    bool Render(const std::string& file, std::string* contents);
    // The content rendered for the file has taken its place: the cache
    // drops the group's values and reads them from the file again when one
    // is next asked for (so the cache is what the file holds, and a save
    // leaves the file as it is, with no copy of it made); a change made in
    // the cache since the rendering stays and still wins, and the next save
    // writes the file with it.
    void Committed(const std::string& file);
    // The file's changes could not go through the caller: they are made in
    // the cache, for TRegSaveChanges to write like any other.
    void ApplyToCache(const std::string& file);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
