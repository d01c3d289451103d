// The streaming manifest's text format and its two readers.
//
// A manifest is a text of key=value lines. Lines end at any run of CR and LF
// characters. A line splits at '=': the key is the text before the first
// '=', the value the text after the last one; a line without '=' has no key
// and its whole text is the value.
//
// The top manifest ("Installer.mfil"), read by ManifestInfo, is a version
// line, item tags ("file", "server", "serverpath", "parameter", "transport",
// "timeslot") that open items, and the items' keys; keys and values are
// trimmed and compared without regard to case. The version-1 file manifest,
// read by FileManifest, is a header of keys matched by prefix followed by
// one "name;size;fileversion;flags" line per file; a top manifest whose
// version line says 1 hands the rest of its text to it.
//
// Either kind may name further manifests by path or by "http://" URL.
// Relative names, of manifests and of files, resolve against the streaming
// folder (SetStreamingFolder). What a manifest may do is bounded: a file or
// folder entry whose name is absolute or climbs out of the streaming folder
// fails the reading; manifests nest at most 16 deep and never into one that
// is being read, and one reading reads at most 1024 of them; a manifest
// over 64 MiB is refused before it is held; a file size below 0, or one
// whose ".part" block table would pass 64 MiB, fails the reading.
//
// Every failure text goes into the calling thread's error state with
// category 20. Items stored before a failure stay in the manifest set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "System/File/File.h"
#include "System/File/Filestack_Streaming/ManifestItem.h"
#include "System/File/Filestack_Streaming/ManifestSet.h"
#include "System/Memory.h"

// Which end of text a line split accepts: the general form reads a last
// line without a line break, the top-manifest form refuses it.
enum class ManifestLineForm {
    general,
    topManifest,
};

// Splits one line at the cursor, writing NULs into the text (at the first
// '=', at the last '=' and at the line break). key is null for a line
// without '='. consumed is the line's length with its line break. False at
// once at a NUL; the top-manifest form also at the end of the text without a
// line break.
bool ParseManifestLine(char* cursor, char** value, char** key, size_t* consumed,
                       ManifestLineForm form = ManifestLineForm::general);

// Skips leading blanks, tabs, CR and LF and overwrites trailing ones with
// NULs; the first kept character. Null stays null.
char* TrimManifestText(char* text);

// For a URL beginning (ignoring case) with "http://" or "file://": base is
// the text up to the first '/' after the scheme plus "/", path the text
// after the run of '/' there. False for another scheme or no '/' after it.
bool SplitServerURL(const char* url, Tarvolin::StdString& base, Tarvolin::StdString& path);

// Reads a whole manifest file through the file stack (open mode 0x1001 with
// the extra flags): it must be a regular file of 1 byte up to 64 MiB. The
// text gets a NUL behind it; the caller frees it with
// Tarvolin::Memory::Free.
bool LoadManifestFile(const char* path, char** text, uint32_t* size,
                      Tarvolin::File::OpenMode extraFlags);

// The item-tag dispatch of the top manifest (tags compared without regard
// to case): a fresh item with default values stored under its name ("file":
// under ManifestNameKey of the name against the streaming folder). An item
// already stored there is replaced in place, so pointers to it stay valid.
// Null for any other tag, for no tag, and for a file whose name is not
// confined to the streaming folder (IsManifestNameConfined).
Tarvolin::File::Manifests::ManifestItem* CreateManifestItem(Tarvolin::File::Manifests::ManifestSet& set,
                                                            const char* tag, const char* name);

namespace Tarvolin::File::Manifests {

// Reader of top manifests into the manifest set.
class ManifestInfo {
public:
    static bool ReadDirectFile(const char* path);
    static bool ReadIndirectFile(const char* url);
    // Reads a copy of the text (length bytes, or up to a NUL before them).
    static bool ReadDirectFileFromBuffer(const char* text, size_t length);
};

// Reader of version-1 file manifests into the manifest set.
class FileManifest {
public:
    static bool ReadDirectFile(const char* path);
    static bool ReadIndirectFile(const char* url);
    static bool ReadDirectFileFromBuffer(const char* text, size_t length);
};

// Internal to the readers: the nesting of manifests being read on this
// thread. Enter refuses (recording "<reader> - ...") a manifest that is
// being read already, one that would be the 17th level, and every one after
// the 1024th of one outermost reading (recorded once).
class ManifestNesting {
public:
    ManifestNesting(const char* reader, const Tarvolin::StdString& identity);
    ~ManifestNesting();
    ManifestNesting(const ManifestNesting&) = delete;
    ManifestNesting& operator=(const ManifestNesting&) = delete;

    bool Entered() const { return m_entered; }

private:
    bool m_entered = false;
};

// Internal to the readers: splits an entry's value at runs of ';'. Field i
// (from 0) counts when a ';' follows it, or, at the end of the text, when
// i + 1 >= countsAtEndFrom. Fills up to maximum fields and answers how
// many count.
int SplitManifestFields(char* text, char** fields, int maximum, int countsAtEndFrom);

// Internal to the readers: whether a text begins with "http://", ignoring
// case.
bool IsManifestURL(const char* name);

} // namespace Tarvolin::File::Manifests

// Reads the streaming manifest (a path, or an "http://" URL) and resolves
// the manifest set. No name (null or "") loads nothing and answers true. The
// name-key cache is made when it does not exist. True when reading and
// resolving both succeed; the core's trial flag (SetStreamingTrial) is then
// set from the manifest's "istrial" parameter.
bool LoadStreamingManifest(const char* name);
