// Path helpers and the folders the system works in. All are free functions
// of Tarvolin::File working on caller-supplied buffers; results are always
// NUL-terminated. Paths may use either separator; the helpers keep the kind
// they find.
//
// The string helpers (AddTrailingSeparator, JoinPath, SplitPath) cut texts
// that do not fit. The folder lookups never hand out a cut path: a path that
// does not fit makes them answer false. They refuse buffers smaller than
// kFolderPathSize (1024 bytes), except the application paths, which need
// only room for their answer.
//
// Linux folders:
//   application bundle   the innermost folder named "*.app" (any case) that
//                        holds the running executable (/proc/self/exe),
//                        else the executable itself
//   application folder   the folder holding it, with a trailing '/'
//   shared data          $XDG_DATA_HOME, else $HOME/.local/share (made 0700)
//   preferences          $XDG_CONFIG_HOME, else $HOME/.config (made 0700)
//   state                $XDG_STATE_HOME, else $HOME/.local/state (made 0700)
//   temporary items      $TMPDIR when it is an absolute path of a folder
//                        the user may write in, else /tmp (never the
//                        per-user runtime folder, which is small, memory-
//                        backed and removed at the end of the last session)
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tarvolin::File {

constexpr uint32_t kFolderPathSize = 1024;

// Makes the path end in a separator. separator 0 means the first '/' or '\'
// of the path, or '/' when it has none.
void AddTrailingSeparator(char* path, uint32_t size, char separator);

// Joins two pieces with one separator between them (the second's leading
// separators dropped); every separator after the first takes the first's
// kind. Answers dest.
char* JoinPath(char* dest, uint32_t size, const char* first, const char* second);

// Splits after the last separator: folder keeps the separator.
void SplitPath(const char* path, char* folder, int32_t folderSize, char* name, uint32_t nameSize);

// The application an executable belongs to: the length of the prefix of
// its path that names the innermost folder called "*.app" (any case) on
// that path, or the whole path when there is none. The one notion of "the
// application" of the system: the bundle path of this process, and the
// applications of the running processes, are made with it.
size_t ApplicationPathLength(const char* executable);

bool GetApplicationBundlePath(char* buffer, int32_t size);
bool GetApplicationFolderPath(char* buffer, int32_t size);
bool GetSharedDataPath(char* buffer, int32_t size);
bool GetPreferencesPath(char* buffer, int32_t size);
// The system's folder in the user's state folder ($XDG_STATE_HOME when it
// holds an absolute path, else ~/.local/state): "<state>/Tarvolin/", with
// its trailing '/', made private (0700) when missing. The log's "Logs" and
// the assertions' "Errors" live there, where a user's program may write
// (the application folder is read-only once installed). False when it
// cannot be made or does not fit.
bool GetStateFolderPath(char* buffer, int32_t size);
bool GetTemporaryItemsPath(char* buffer, int32_t size);

// Creates a fresh private folder (mode 0700) named "<prefix>_XXXXXXXX"
// (eight upper-case hexadecimal digits; prefix "Temp" when null) inside a
// "Tarvolin" folder of the temporary items folder that belongs to the user.
// A folder that exists already is never used. out receives the path; when
// it does not fit the new folder is removed and the answer is false.
bool MakeTempFolder(const char* prefix, char* out, uint32_t size);

} // namespace Tarvolin::File
