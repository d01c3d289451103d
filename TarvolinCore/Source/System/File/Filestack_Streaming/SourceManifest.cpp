/*
 * Parses two small text manifests and passes what each line says to the shared manifest set,
 * keeping nothing itself. Initialize chooses between a URL and a local file; the file, URL and
 * buffer readers differ only in where the text comes from and hand it to the same parse function
 * of their class. Entries take effect as their line is read, so a wrong version line further down
 * fails the parse but does not take back the entries before it.
 */
#include "System/File/Filestack_Streaming/SourceManifest.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "System/File/Filestack_Streaming/ManifestReader.h"
#include "System/File/Filestack_Streaming/ManifestSet.h"
#include "System/File/Filestack_Streaming/ManifestText.h"

using Tarvolin::StdString;

namespace Tarvolin::File::Manifests {

namespace {

// The URL buffer of a source entry holds 1023 bytes and its NUL.
constexpr size_t kSourceURLBytes = 1024;

// Only the start of the key is compared, so "Version" and "versions" both match "version". A null
// key, from a line without one, matches nothing.
bool HasPrefix(const char* key, const char* word)
{
    return key != nullptr && strncasecmp(key, word, strlen(word)) == 0;
}

// False comes only from a version line that does not read 1. A text without a version line is
// accepted, and a line that ParseManifestLine cannot read ends the loop with the entries so far
// kept.
bool ParseSourceManifest(char* text, size_t length)
{
    char* cursor = text;
    char* const limit = text + length;
    while (cursor < limit && *cursor != '\0') {
        char* value = nullptr;
        char* key = nullptr;
        size_t consumed = 0;
        if (!ParseManifestLine(cursor, &value, &key, &consumed))
            break;
        cursor += consumed;
        if (HasPrefix(key, "version")) {
            // atoi gives 0 for text that does not start with a number, so such a version is
            // refused, while "1.5" reads as 1 and passes.
            if (atoi(value) != 1)
                return false;
            continue;
        }
        StdString base;
        StdString path;
        if (HasPrefix(key, "source")) {
            // The server is registered with its base as key, name and location alike; the path
            // part goes separately under a fixed name. A URL that cannot be split is skipped
            // without failing the manifest.
            if (SplitServerURL(value, base, path)) {
                ServerItem server;
                server.name = base;
                server.location = base;
                AddManifestServer(base.c_str(), server);
                SetManifestServerPath("old-version1-base", path.c_str());
            }
            continue;
        }
        char* fields[2] = {};
        if (SplitManifestFields(value, fields, 2, 2) < 2)
            continue;
        // A URL of 1023 bytes still passes; one of 1024 is skipped, because its NUL would no
        // longer fit.
        if (strlen(fields[1]) >= kSourceURLBytes) {
            // A cut URL would name another server path.
            RecordManifestText(0, "SourceManifest::ReadDirectFileFromBuffer - URL longer than %zu bytes skipped - %s",
                               kSourceURLBytes - 1, fields[0]);
            continue;
        }
        if (SplitServerURL(fields[1], base, path))
            SetManifestServerPath(fields[0], path.c_str());
    }
    return true;
}

// Follows the same loop and version rule as ParseSourceManifest, but has no source lines: each
// line that is not a version line becomes one transport entry.
bool ParseTransportManifest(char* text, size_t length)
{
    char* cursor = text;
    char* const limit = text + length;
    while (cursor < limit && *cursor != '\0') {
        char* value = nullptr;
        char* key = nullptr;
        size_t consumed = 0;
        if (!ParseManifestLine(cursor, &value, &key, &consumed))
            break;
        cursor += consumed;
        if (HasPrefix(key, "version")) {
            if (atoi(value) != 1)
                return false;
            continue;
        }
        // name;md5size;splitsize;ignored;... - a field counts only with a
        // ';' behind it.
        char* fields[3] = {};
        const int count = SplitManifestFields(value, fields, 3, 5);
        // Made anew for each line, so a field that is absent keeps the item's default and never
        // the value of the line before.
        TransportItem item;
        // For "a.pak;100;200;" the count is 3, which sets md5size 100 and splitsize 200. For
        // "a.pak;100" only the name has a ';' behind it, so both numbers keep their defaults.
        if (count >= 2)
            item.md5size = atoi(fields[1]);
        if (count >= 3)
            item.splitsize = atoi(fields[2]);
        // A line without one complete field is still recorded, under the empty name.
        SetManifestTransport(count >= 1 ? fields[0] : "", item);
    }
    return true;
}

} // namespace

bool SourceManifest::Initialize(const char* value)
{
    // No value means that no such manifest is configured, which is not a failure.
    if (value == nullptr || value[0] == '\0')
        return true;
    return IsManifestURL(value) ? ReadIndirectFile(value) : ReadDirectfile(value);
}

bool SourceManifest::ReadDirectfile(const char* path)
{
    return ReadManifestFile(path, ParseSourceManifest, "SourceManifest::ReadDirectfile",
                            "SourceManifest::ReadDirectfile - failed to load file", nullptr);
}

bool SourceManifest::ReadIndirectFile(const char* url)
{
    return ReadManifestURL(url, ParseSourceManifest, "SourceManifest::ReadIndirectFile",
                           "SourceManifest::ReadIndirectFile - DownloadURL failed",
                           "Failed to load source manifest.");
}

bool SourceManifest::ReadDirectFileFromBuffer(const char* text, size_t length)
{
    return ReadManifestBuffer(text, length, ParseSourceManifest);
}

bool Transport::Initialize(const char* value)
{
    // As for the source manifest, an absent value succeeds without reading anything.
    if (value == nullptr || value[0] == '\0')
        return true;
    return IsManifestURL(value) ? ReadIndirectFile(value) : ReadDirectFile(value);
}

bool Transport::ReadDirectFile(const char* path)
{
    return ReadManifestFile(path, ParseTransportManifest, "Transport::ReadDirectFile",
                            "Transport::ReadDirectFile - failed to load file", nullptr);
}

bool Transport::ReadIndirectFile(const char* url)
{
    return ReadManifestURL(url, ParseTransportManifest, "Transport::ReadIndirectFile",
                           "Transport::ReadIndirectFile - DownloadURL failed",
                           "Failed to load transport manifest.");
}

bool Transport::ReadDirectFileFromBuffer(const char* text, size_t length)
{
    return ReadManifestBuffer(text, length, ParseTransportManifest);
}

} // namespace Tarvolin::File::Manifests
