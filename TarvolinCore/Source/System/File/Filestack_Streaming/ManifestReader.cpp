/*
 * Reads manifests from files, URLs or buffers and fills the shared manifest set. ReadManifestFile,
 * ReadManifestURL and ReadManifestBuffer each obtain a writable, NUL-terminated text and pass it
 * to a parser that cuts it up in place. ParseTopManifest reads items followed by their keys, and
 * at version 1 hands the rest to ParseFileManifest, where a line is a directive or a file entry.
 * Both parsers can call the readers again for nested manifests, which ManifestNesting bounds on
 * each thread. LoadStreamingManifest starts the reading and then has the set resolved.
 */
#include "System/File/Filestack_Streaming/ManifestReader.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "System/File/Filestack_Streaming/ManifestDownload.h"
#include "System/File/Filestack_Streaming/ManifestText.h"
#include "System/File/Filestack_Streaming/SourceManifest.h"
#include "System/File/Streaming.h"
#include "System/String.h"

using Tarvolin::StdString;
using namespace Tarvolin::File::Manifests;

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsLineBreak(char c)
{
    return c == '\r' || c == '\n';
}

bool IsKey(const char* key, const char* word)
{
    return key != nullptr && strcasecmp(key, word) == 0;
}

// Version-1 keys match by prefix over the keyword's own length.
bool HasPrefix(const char* key, const char* word)
{
    return key != nullptr && strncasecmp(key, word, strlen(word)) == 0;
}

} // namespace

// Cuts one line out of the buffer in place. The key and value point into that buffer, so they live
// no longer than it does. A line without '=' gives a null key and the whole line as value; the
// value is non-null whenever the result is true.
bool ParseManifestLine(char* cursor, char** value, char** key, size_t* consumed, ManifestLineForm form)
{
    if (cursor == nullptr || *cursor == '\0')
        return false;
    char* end = cursor;
    while (*end != '\0' && !IsLineBreak(*end))
        ++end;
    // A top manifest must end its last line with a line break; without one the line is refused,
    // and the parser fails the whole manifest.
    if (*end == '\0' && form == ManifestLineForm::topManifest)
        return false;
    // The whole run of breaks is consumed, which skips blank lines after this one:
    // "a=1\r\n\r\nb=2" consumes 7 characters and leaves the cursor at "b". The count is taken
    // before the first break becomes the NUL.
    char* next = end;
    while (IsLineBreak(*next))
        ++next;
    *consumed = size_t(next - cursor);
    *end = '\0';
    char* first = std::strchr(cursor, '=');
    if (first == nullptr) {
        *key = nullptr;
        *value = cursor;
        return true;
    }
    // The key ends at the first '=' and the value begins after the last, so "a=b=c" gives "a" and
    // "c". With a single '=' both pointers meet on the same character.
    char* last = std::strrchr(cursor, '=');
    *first = '\0';
    *last = '\0';
    *key = cursor;
    *value = last + 1;
    return true;
}

// Trims in place: leading blanks are skipped by moving the pointer, trailing ones overwritten with
// NULs. The result may point past the start of the text, so it must not be freed. Null passes
// through, as the key of a line without '=' needs.
char* TrimManifestText(char* text)
{
    if (text == nullptr)
        return nullptr;
    while (IsBlank(*text))
        ++text;
    size_t length = std::strlen(text);
    while (length > 0 && IsBlank(text[length - 1]))
        text[--length] = '\0';
    return text;
}

bool SplitServerURL(const char* url, StdString& base, StdString& path)
{
    if (url == nullptr)
        return false;
    if (strncasecmp(url, "http://", 7) != 0 && strncasecmp(url, "file://", 7) != 0)
        return false;
    const char* slash = std::strchr(url + 7, '/');
    if (slash == nullptr)
        return false;
    base.assign(url, size_t(slash - url));
    base += '/';
    while (*slash == '/')
        ++slash;
    path = slash;
    return true;
}

// Loads a whole file into a new buffer with a NUL after its last byte. On success the caller owns
// the buffer and releases it with Memory::Free; on failure the outputs stay null and 0. An empty
// file counts as a failure.
bool LoadManifestFile(const char* path, char** text, uint32_t* size, Tarvolin::File::OpenMode extraFlags)
{
    using namespace Tarvolin::File;
    *text = nullptr;
    *size = 0;
    if (path == nullptr)
        return false;
    // Only a regular file: opening a pipe or a device named by a manifest
    // could wait for ever.
    FileInfo info;
    if (!GetFileInfo(path, &info) || info.kind != file || !info.regular)
        return false;
    FileHandle handle = nullptr;
    if (!Open(path, kOpenRead | kOpenMustExist | extraFlags, &handle))
        return false;
    FileInfo opened;
    // The size is asked again through the handle, since the file at that path may have changed
    // between the first look and the opening. The limit also keeps the narrowing to 32 bits below
    // exact.
    if (!GetFileInfoByHandle(handle, &opened) || opened.size == 0 || opened.size > kMaximumManifestBytes) {
        Close(handle);
        return false;
    }
    const uint32_t length = uint32_t(opened.size);
    char* buffer = static_cast<char*>(Tarvolin::Memory::Allocate(size_t(length) + 1));
    uint32_t count = length;
    // ReadAt reports through count how much it read; a short read is a failure, so no partly
    // filled buffer reaches a parser.
    const bool read = ReadAt(handle, buffer, 0, &count) && count == length;
    Close(handle);
    if (!read) {
        Tarvolin::Memory::Free(buffer);
        return false;
    }
    buffer[length] = '\0';
    *text = buffer;
    *size = length;
    return true;
}

// Finds the map for the tag and returns a fresh item in it, or null for an unknown tag or a file
// name that is not confined. The set owns the item. A name seen before gets its item reset to
// defaults, so the later entry replaces the earlier one instead of merging with it.
ManifestItem* CreateManifestItem(ManifestSet& set, const char* tag, const char* name)
{
    if (tag == nullptr)
        return nullptr;
    const StdString itemName(name != nullptr ? name : "");
    // Replacing in place keeps pointers to the item valid (a reader holds
    // its current item across nested manifests).
    auto fresh = [](auto& map, const StdString& key) -> auto& {
        auto [entry, inserted] = map.try_emplace(key);
        if (!inserted)
            entry->second = typename std::decay_t<decltype(map)>::mapped_type();
        return entry->second;
    };
    if (strcasecmp(tag, "file") == 0) {
        if (!IsManifestNameConfined(itemName.c_str()))
            return nullptr;
        const StdString folder = GetStreamingFolder();
        // Files are stored under a key derived from the name and the streaming folder, while the
        // other kinds use the name as written.
        const StdString key = ManifestNameKeyIn(itemName.c_str(), folder.c_str());
        FileItem& item = fresh(set.files, key);
        item.name = itemName;
        item.key = key;
        MakeManifestPath(itemName.c_str(), folder.c_str(), item.localPath);
        return &item;
    }
    if (strcasecmp(tag, "server") == 0) {
        ServerItem& item = fresh(set.servers, itemName);
        item.name = itemName;
        return &item;
    }
    if (strcasecmp(tag, "serverpath") == 0)
        return &fresh(set.serverpaths, itemName);
    if (strcasecmp(tag, "timeslot") == 0)
        return &fresh(set.timeslots, itemName);
    if (strcasecmp(tag, "transport") == 0)
        return &fresh(set.transports, itemName);
    if (strcasecmp(tag, "parameter") == 0)
        return &fresh(set.parameters, itemName);
    return nullptr;
}

namespace Tarvolin::File::Manifests {

namespace {

// Identities (absolute path or URL) of the manifests now open on this thread, outermost first.
thread_local StdVector<StdString> t_reading;
// Manifests entered since the outermost one began, and whether the limit
// has been recorded.
thread_local int t_entered = 0;
thread_local bool t_limitRecorded = false;

} // namespace

// Enters a manifest unless too many have been read, it is already open further out, or the nesting
// is too deep. A refusal is recorded and leaves m_entered false, so callers must check Entered()
// before reading.
ManifestNesting::ManifestNesting(const char* reader, const StdString& identity)
{
    // An empty stack means this is the outermost manifest, so the counts of an earlier read are
    // dropped.
    if (t_reading.empty()) {
        t_entered = 0;
        t_limitRecorded = false;
    }
    if (t_entered >= kMaximumManifestsRead) {
        // Once: every manifest named after this is refused the same way.
        if (!t_limitRecorded)
            RecordManifestText(0, "%s - More than %d manifests read - %s", reader, kMaximumManifestsRead,
                               identity.c_str());
        t_limitRecorded = true;
        return;
    }
    // Only manifests still open are compared: one that names itself, directly or through others,
    // is refused, while one already finished may be read again within the total limit.
    for (const StdString& open : t_reading) {
        if (open == identity) {
            RecordManifestText(0, "%s - Manifest is being read already - %s", reader, identity.c_str());
            return;
        }
    }
    if (int(t_reading.size()) >= kMaximumManifestDepth) {
        RecordManifestText(0, "%s - Manifests nested more than %d deep - %s", reader, kMaximumManifestDepth,
                           identity.c_str());
        return;
    }
    t_reading.push_back(identity);
    // Not lowered on leaving: this bounds the total read, whereas the size of t_reading bounds the
    // depth.
    ++t_entered;
    m_entered = true;
}

ManifestNesting::~ManifestNesting()
{
    // A refused manifest pushed nothing; popping for it would remove the entry of the manifest
    // around it.
    if (m_entered)
        t_reading.pop_back();
}

// Splits text at ';' in place; a run of ';' is one separator, so empty fields vanish. A last field
// with no ';' after it counts only if it would be number countsAtEndFrom or later. With 4,
// "a;120;" gives two fields, "a;120" just one, and "a;120;7;1" all four.
int SplitManifestFields(char* text, char** fields, int maximum, int countsAtEndFrom)
{
    int count = 0;
    char* cursor = text;
    while (cursor != nullptr && count < maximum) {
        while (*cursor == ';')
            ++cursor;
        if (*cursor == '\0')
            break;
        char* start = cursor;
        while (*cursor != '\0' && *cursor != ';')
            ++cursor;
        const bool followed = *cursor == ';';
        if (followed)
            *cursor++ = '\0';
        else if (count + 1 < countsAtEndFrom)
            break;
        fields[count++] = start;
        if (!followed)
            break;
    }
    return count;
}

bool IsManifestURL(const char* name)
{
    return name != nullptr && strncasecmp(name, "http://", 7) == 0;
}

namespace {

bool ParseFileManifest(char* text, size_t length);

// One top manifest held in a writable, NUL-terminated buffer.
bool ParseTopManifest(char* text, size_t length)
{
    static const char* const k_reader = "ManifestInfo::ReadDirectFileFromBuffer";
    ManifestSet& set = GetManifestSet();
    const StdString folder = GetStreamingFolder();
    ManifestItem* current = nullptr;
    FileItem* currentFile = nullptr;
    char* cursor = text;
    char* const limit = text + length;
    // A NUL ends the reading even before the limit.
    while (cursor < limit && *cursor != '\0') {
        char* value = nullptr;
        char* key = nullptr;
        size_t consumed = 0;
        if (!ParseManifestLine(cursor, &value, &key, &consumed, ManifestLineForm::topManifest)) {
            RecordManifestText(0, "%s - GetItemTag failed", k_reader);
            return false;
        }
        cursor += consumed;
        key = TrimManifestText(key);
        value = TrimManifestText(value);
        // "version" and "manifest" are tested before the current item sees the key, so no item can
        // claim them.
        if (IsKey(key, "version")) {
            set.version = atoi(value);
            // The rest of the buffer is in the older line format, so the other parser finishes it
            // and its result stands for the whole manifest.
            if (set.version == 1)
                return ParseFileManifest(cursor, size_t(limit - cursor));
            continue;
        }
        if (IsKey(key, "manifest")) {
            // A nested top manifest that fails is passed over.
            if (IsManifestURL(value))
                ManifestInfo::ReadIndirectFile(value);
            else
                ManifestInfo::ReadDirectFile(value);
            continue;
        }
        // The current item has first claim on a key. After "file=a", the line "size=5" fills that
        // file; "server=s" is unknown to a file and falls through to open a new item.
        if (current != nullptr && current->ParseKey(key, value)) {
            // Checked as soon as the size is read, so an unservable size fails the manifest at its
            // own line.
            if (currentFile != nullptr && IsKey(key, "size") && !IsServableFileSize(currentFile->size)) {
                RecordManifestText(0, "%s - File size %s cannot be served - %s", k_reader, value,
                                   currentFile->name.c_str());
                return false;
            }
            continue;
        }
        const bool isFile = IsKey(key, "file");
        if (isFile) {
            // CreateManifestItem would refuse such a name too; testing here first lets the record
            // tell the reason instead of a general tag failure.
            if (!IsManifestNameConfined(value)) {
                RecordManifestText(0, "%s - File outside the streaming folder - %s", k_reader, value);
                return false;
            }
            if (ManifestNameKeyIn(value, folder.c_str()).empty()) {
                RecordManifestText(0, "%s - No key for file - %s", k_reader, value);
                return false;
            }
        }
        ManifestItem* item = CreateManifestItem(set, key, value);
        // This is also where a line without '=' ends, since its key is null.
        if (item == nullptr) {
            RecordManifestText(0, "%s - Tag Parsing failed", k_reader);
            return false;
        }
        current = item;
        // The cast holds because the tag "file" yields a FileItem. For other kinds the pointer is
        // cleared, so the size check above does not look at an earlier file.
        currentFile = isFile ? static_cast<FileItem*>(item) : nullptr;
    }
    return true;
}

// One file entry of a version-1 manifest.
bool ReadFileEntry(char* value, const StdString& folder)
{
    static const char* const k_reader = "FileManifest::ReadDirectFileFromBuffer";
    char* fields[4] = {};
    const int count = SplitManifestFields(value, fields, 4, 4);
    if (count < 1)
        return true;  // a line without a name serves nothing
    const char* name = fields[0];
    // With no size field the entry has size 0 and is taken as a folder.
    const int64_t size = count >= 2 ? atoll(fields[1]) : 0;
    if (!IsManifestNameConfined(name)) {
        RecordManifestText(0, "%s - File outside the streaming folder - %s", k_reader, name);
        return false;
    }
    if (!IsServableFileSize(size)) {
        RecordManifestText(0, "%s - File size %lld cannot be served - %s", k_reader, (long long)size, name);
        return false;
    }
    FileItem item;
    item.key = ManifestNameKeyIn(name, folder.c_str());
    if (item.key.empty() || !MakeManifestPath(name, folder.c_str(), item.localPath)) {
        RecordManifestText(0, "%s - No key for file - %s", k_reader, name);
        return false;
    }
    // Size 0 marks a folder, which is made while the manifest is read. The result of the creation
    // is not examined, so the entry is added either way.
    if (size == 0 && Tarvolin::File::Exists(item.localPath.c_str()) != Tarvolin::File::folder)
        Tarvolin::File::CreateDirectory(item.localPath.c_str(), true);
    item.name = name;
    item.fileName = name;
    item.size = size;
    item.fileversion = count >= 3 ? fields[2] : "";
    item.flags = count >= 4 ? atoi(fields[3]) : 0;
    // The server-path name that ReadSourceLine defines; the link is by name, so the source line
    // may come before or after the files.
    item.path = "old-version1-base";
    item.transportitem = name;
    AddManifestFile(item.key.c_str(), item);
    return true;
}

// A "source" line: the server and the default server path.
void ReadSourceLine(const char* value)
{
    StdString base;
    StdString path;
    if (!SplitServerURL(value, base, path))
        return;
    ServerItem server;
    server.name = base;
    server.location = base;
    AddManifestServer(base.c_str(), server);
    SetManifestServerPath("old-version1-base", path.c_str());
}

// Reads the version-1 format, a line at a time. A line whose key matches no keyword, or which has
// no key, is a file entry taken from its value alone. Entries added before a failing line stay in
// the set.
bool ParseFileManifest(char* text, size_t length)
{
    static const char* const k_reader = "FileManifest::ReadDirectFileFromBuffer";
    const StdString folder = GetStreamingFolder();
    char* cursor = text;
    char* const limit = text + length;
    while (cursor < limit && *cursor != '\0') {
        char* value = nullptr;
        char* key = nullptr;
        size_t consumed = 0;
        if (!ParseManifestLine(cursor, &value, &key, &consumed))
            break;
        cursor += consumed;
        // Matching is by prefix, so the order counts: "sourcemanifest" also begins with "source"
        // and must be tested before it, or its value would be taken for a server URL.
        if (HasPrefix(key, "version")) {
            if (atoi(value) != 1)
                return false;
        } else if (HasPrefix(key, "isTrial")) {
            SetManifestParameter("istrial", value);
        } else if (HasPrefix(key, "manifest")) {
            // The file list goes on in the named manifest; nothing after
            // this line is read.
            return IsManifestURL(value) ? FileManifest::ReadIndirectFile(value)
                                        : FileManifest::ReadDirectFile(value);
        } else if (HasPrefix(key, "sourcemanifest")) {
            if (!SourceManifest::Initialize(value)) {
                RecordManifestText(0, "%s - SourceManifest::Initialize failed", k_reader);
                return false;
            }
        } else if (HasPrefix(key, "transportmanifest")) {
            if (!Transport::Initialize(value)) {
                RecordManifestText(0, "%s - Transport::Initialize failed", k_reader);
                return false;
            }
        } else if (HasPrefix(key, "source")) {
            ReadSourceLine(value);
        } else if (HasPrefix(key, "bgpreloadsleep")) {
            SetManifestParameter("bgpreloadsleep", value);
        } else if (!ReadFileEntry(value, folder)) {
            return false;
        }
    }
    return true;
}

// The path a manifest name reads from: relative names against the
// streaming folder.
bool ResolveManifestFile(const char* path, StdString& absolute)
{
    if (path == nullptr || path[0] == '\0')
        return false;
    const StdString folder = GetStreamingFolder();
    return MakeManifestPath(path, folder.c_str(), absolute);
}

} // namespace

// Resolves the name, enters it, loads the file and parses it. The caller supplies the texts to
// record, so each public reader reports under its own name.
bool ReadManifestFile(const char* path, ManifestParser parse, const char* reader, const char* loadFailed,
                      const char* parseFailed)
{
    StdString absolute;
    if (!ResolveManifestFile(path, absolute)) {
        RecordManifestText(0, "%s", loadFailed);
        return false;
    }
    // Must stay in scope until the parser returns, because its destructor takes the path off the
    // stack. The resolved path is the identity, not the name as given.
    ManifestNesting nesting(reader, absolute);
    if (!nesting.Entered())
        return false;
    char* text = nullptr;
    uint32_t size = 0;
    if (!LoadManifestFile(absolute.c_str(), &text, &size, Tarvolin::File::kOpenNoLock)) {
        RecordManifestText(0, "%s", loadFailed);
        return false;
    }
    const bool parsed = parse(text, size);
    // The parser's pointers lead into this buffer, so whatever it keeps must have been copied into
    // the set by now.
    Tarvolin::Memory::Free(text);
    if (!parsed && parseFailed != nullptr)
        RecordManifestText(0, "%s", parseFailed);
    return parsed;
}

bool ReadManifestURL(const char* url, ManifestParser parse, const char* reader, const char* noErrorText,
                     const char* secondText)
{
    if (url == nullptr)
        return false;
    // The URL is compared exactly as spelled, so two spellings of one address count as different
    // manifests here; the depth and total limits still apply.
    ManifestNesting nesting(reader, StdString(url));
    if (!nesting.Entered())
        return false;
    System_Streaming::HttpCallback callback;
    if (!System_Streaming::DownloadManifest(url, callback)) {
        const int32_t code = callback.ResultCode();
        // A result code of 0 without an oversized body means the download gave no reason, which
        // has its own text.
        if (code != 0 || callback.TooLarge()) {
            if (callback.TooLarge())
                RecordManifestText(uint32_t(code), "%s - Manifest larger than 64 MiB - %s", reader, url);
            else
                RecordManifestText(uint32_t(code), "%s - DownloadURL failed - %s", reader, url);
            if (secondText != nullptr)
                RecordManifestText(uint32_t(code), "%s", secondText);
        } else {
            RecordManifestText(0, "%s", noErrorText);
        }
        return false;
    }
    StdString text = callback.TakeBody();
    // From here on the set holds what a server said: it may no longer send
    // the transport to local files.
    GetManifestSet().downloaded = true;
    // The parser writes NULs into the string's own storage, which TakeBody has handed over to this
    // function.
    return parse(text.data(), text.size());
}

bool ReadManifestBuffer(const char* text, size_t length, ManifestParser parse)
{
    if (text == nullptr)
        return false;
    // The parsers modify their text, so the caller's is copied. strnlen stops at a NUL or at
    // length, whichever comes first, so the input need not be terminated.
    StdString copy(text, strnlen(text, length));
    return parse(copy.data(), copy.size());
}

bool ManifestInfo::ReadDirectFile(const char* path)
{
    return ReadManifestFile(path, ParseTopManifest, "Manifests::ReadDirectFile",
                            "Manifests::ReadDirectFile - LoadFile failed",
                            "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed");
}

bool ManifestInfo::ReadIndirectFile(const char* url)
{
    return ReadManifestURL(url, ParseTopManifest, "FileManifest::ReadIndirectFile",
                           "FileManifest::ReadIndirectFile - DownloadURL failed with no error", nullptr);
}

bool ManifestInfo::ReadDirectFileFromBuffer(const char* text, size_t length)
{
    return ReadManifestBuffer(text, length, ParseTopManifest);
}

bool FileManifest::ReadDirectFile(const char* path)
{
    return ReadManifestFile(path, ParseFileManifest, "FileManifest::ReadDirectFile",
                            "FileManifest::ReadDirectFile - LoadFile failed",
                            "FileManifest::ReadDirectFile - ReadDirectFileFromBuffer failed");
}

bool FileManifest::ReadIndirectFile(const char* url)
{
    return ReadManifestURL(url, ParseFileManifest, "FileManifest::ReadIndirectFile",
                           "FileManifest::ReadIndirectFile - DownloadURL failed with no error", nullptr);
}

bool FileManifest::ReadDirectFileFromBuffer(const char* text, size_t length)
{
    return ReadManifestBuffer(text, length, ParseFileManifest);
}

} // namespace Tarvolin::File::Manifests

// Loads the top manifest and everything it names, then resolves the set. An empty or null name
// means there is nothing to load and counts as success, with the set and the trial setting
// untouched.
bool LoadStreamingManifest(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return true;
    CreateManifestNameKeyCache();
    const bool read = IsManifestURL(name) ? ManifestInfo::ReadIndirectFile(name)
                                          : ManifestInfo::ReadDirectFile(name);
    // Runs even after a failed read, on whatever entries had been added by then; the failure is
    // still returned below.
    const bool resolved = ResolveManifest();
    if (!read || !resolved)
        return false;
    // Taken over only after success, since the "istrial" parameter may come from any manifest read
    // above.
    SetStreamingTrial(IsManifestTrial());
    return true;
}
