// Items of the streaming manifests. Every item has a name and answers the
// keys of its own kind; the manifest readers hand each key and value of an
// entry to the item being read.
#pragma once

#include <atomic>
#include <cstdint>

#include "System/Memory.h"

namespace Tarvolin::File::Manifests {

class ManifestItem {
public:
    virtual ~ManifestItem() = default;

    // Takes one key of an entry; false for a null key or a key this kind of
    // item does not know. Keys are compared without regard to case.
    virtual bool ParseKey(const char* key, const char* value);

    StdString name;
};

// How a server stores a streamed file: with md5size above 0 every md5size
// bytes of data are followed by their MD5 digest in hexadecimal; with
// splitsize above 0 the file is cut into numbered pieces of splitsize data
// bytes each.
class TransportItem : public ManifestItem {
public:
    bool ParseKey(const char* key, const char* value) override;

    int32_t md5size = 0;
    int32_t splitsize = 0;
};

// One streamed file (size above 0) or folder (size 0). The item's name is
// the name the manifest gives the file on disk; fileName is the name the
// server knows it by. Its URL is a server's location + path + fileName.
class FileItem : public ManifestItem {
public:
    bool ParseKey(const char* key, const char* value) override;

    StdString fileName;       // "name"
    // "path": the name of a server-path item until the manifest is
    // resolved, that item's path text afterwards.
    StdString path;
    StdString key;            // the lookup key (ManifestNameKey of the item name)
    StdString transportitem;  // "transportitem": name of a transport item
    int64_t size = 0;         // "size"; 0 marks a folder
    // The resolved transport item, or null (set when the manifest is
    // resolved; points into the manifest set's transports).
    const TransportItem* transport = nullptr;
    int32_t flags = 0;        // "flags"
    StdString fileversion;    // "fileversion"
    StdVector<StdString> validserver;  // "validserver", one name a line; empty: every server
    // The item name made absolute against the streaming folder, in the
    // manifest's own spelling: what is made or served on disk.
    StdString localPath;
};

// One step of a server's usage over the UTC time of day: usage holds from
// start until the next entry's start.
struct UsageEntry {
    int64_t start = 0;  // Tarvolin::Time::Timestamp of a time of day
    int32_t usage = 0;
};

using UsageTable = StdVector<UsageEntry>;

// A server: its URL prefix, its weight over the day, and how the range
// transport treats it. The two counters are changed by the download threads
// while others read them.
class ServerItem : public ManifestItem {
public:
    ServerItem();
    ServerItem(const ServerItem& other);
    ServerItem& operator=(const ServerItem& other);

    bool ParseKey(const char* key, const char* value) override;

    StdString location;                // "location": a URL prefix ending in "/"
    StdVector<StdString> timeslotid;   // "timeslotid", one name a line
    UsageTable usage;                  // {0:00, 100} until time slots are applied
    std::atomic<int32_t> timesChosen{0};
    int32_t candeactivate = 0;         // "candeactivate"
    int32_t maxretry = 5;              // "maxretry"
    std::atomic<uint8_t> active{1};    // 0 once deactivated; never active again
    // Transfers to it that stopped answering and were left to finish on
    // their own (BackgroundDownload.h): while any is, the server is not
    // chosen when another can serve, and requests that only it can serve
    // wait.
    std::atomic<int32_t> parked{0};
};

class ServerPathItem : public ManifestItem {
public:
    bool ParseKey(const char* key, const char* value) override;

    StdString path;  // "path"
};

class ParameterItem : public ManifestItem {
public:
    bool ParseKey(const char* key, const char* value) override;

    StdString value;  // "value"
};

// A daily period [starttime, endtime) of UTC hours and minutes with a usage
// weight; equal start and end mean the whole day, a start after the end
// wraps past midnight. A slot that names no keys is the whole day at usage 0.
class TimeslotItem : public ManifestItem {
public:
    bool ParseKey(const char* key, const char* value) override;

    int64_t starttime = 0;  // "starttime", Tarvolin::Time::ParseTimeOfDay
    int64_t endtime = 0;    // "endtime"
    int32_t usage = 0;      // "usage"
};

} // namespace Tarvolin::File::Manifests
