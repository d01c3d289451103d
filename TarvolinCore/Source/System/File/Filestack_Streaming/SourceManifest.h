// The two manifests a version-1 file manifest can hand per-file details to.
//
// A source manifest says under which server path each file lies: a
// "version" line (it must read 1), "source" lines naming a server URL, and
// "name;URL" entries whose URL's path part becomes the server path of that
// name (scheme and host are not used). A URL of 1024 bytes or more is
// skipped with a text, never cut.
//
// A transport manifest gives each file its digest and split settings:
// "version" (1) and "name;md5size;splitsize;" entries; a field counts only
// when a ';' follows it.
//
// Both use the general line syntax of ManifestReader.h (a last line without
// a line break is read); keys match without regard to case by prefix and
// are not trimmed. Failures are recorded under category 20.
#pragma once

#include <cstddef>

namespace Tarvolin::File::Manifests {

class SourceManifest {
public:
    // Empty value: true at once. "http://" (any case): ReadIndirectFile,
    // else ReadDirectfile.
    static bool Initialize(const char* value);
    static bool ReadDirectfile(const char* path);
    static bool ReadIndirectFile(const char* url);
    static bool ReadDirectFileFromBuffer(const char* text, size_t length);
};

class Transport {
public:
    static bool Initialize(const char* value);
    static bool ReadDirectFile(const char* path);
    static bool ReadIndirectFile(const char* url);
    static bool ReadDirectFileFromBuffer(const char* text, size_t length);
};

} // namespace Tarvolin::File::Manifests
