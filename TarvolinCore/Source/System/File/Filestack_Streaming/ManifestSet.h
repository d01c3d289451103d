// The manifest set: everything the streaming manifests say, in one
// process-wide object of six item maps, filled by the manifest readers
// (ManifestReader.h, SourceManifest.h) and linked together once by
// ResolveManifest. The rest of the streaming layer asks it which files it
// serves, how large they are, with which transport settings and from which
// server.
//
// The set is filled on one thread before the download threads fetch
// anything; afterwards its maps are only read. What changes during
// transfers (a server's times chosen and active flag) is atomic, and the
// random draws of server choice have a lock of their own.
//
// Names of files are kept in two forms. The lookup key (ManifestNameKey) is
// the absolute path with '/' separators, lower-cased, so that lookups ignore
// case as the original file system did. Everything that touches the disk
// uses the manifest's own spelling (FileItem::localPath), never the key.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>

#include "System/File/Filestack_Streaming/ManifestItem.h"
#include "System/Memory.h"

namespace Tarvolin::File::Manifests {

// A map from a text key (compared byte by byte) to an item held by value;
// a pointer to an item stays valid while its entry exists.
template <class Item>
using ItemMap = std::map<StdString, Item, std::less<>,
                         Memory::Allocator<std::pair<const StdString, Item>>>;

class ManifestSet {
public:
    // The server choice generator starts from a seed of its own (the clock
    // and the system's entropy), never from the C library's generator.
    ManifestSet();

    // Restarts the server choice generator from a given seed, so that a run
    // of choices can be repeated.
    void SeedServerChoice(uint64_t seed);
    // A draw in [0, bound); bound must be above 0. Safe from any thread.
    uint64_t DrawBelow(uint64_t bound);

    int32_t version = 0;                    // the top manifest's "version"
    ItemMap<ServerItem> servers;            // by server name
    ItemMap<TimeslotItem> timeslots;        // by time-slot name
    ItemMap<ServerPathItem> serverpaths;    // by server-path name
    ItemMap<ParameterItem> parameters;      // by parameter name
    ItemMap<TransportItem> transports;      // by transport name
    ItemMap<FileItem> files;                // by ManifestNameKey
    // A manifest of the set was read over the network. Such a set cannot
    // send the range transport to local files: its "file://" server
    // locations are never chosen (IsLocalServerURLAllowed).
    bool downloaded = false;

private:
    std::mutex m_randomLock;
    std::mt19937_64 m_random;
};

// The process's manifest set, made on first use.
ManifestSet& GetManifestSet();
// Deletes the set (the streaming layer's full stop; tests between cases).
// Nothing may use an item of it afterwards.
void DeleteManifestSet();

} // namespace Tarvolin::File::Manifests

// ---- the streaming folder and name keys --------------------------------------

// The folder that relative manifest names and the relative names inside
// manifests resolve against (the streaming folder). It is kept as given,
// made absolute; null or "" means the process's working folder at the time
// of each use. The process's working folder is never changed.
void SetStreamingFolder(const char* folder);
// The streaming folder, absolute, ending in '/'; the working folder when
// none is set; "" when neither can be had.
Tarvolin::StdString GetStreamingFolder();

// The name-key cache lives while streaming runs; without it every key is
// empty (nothing is found in the manifest).
void CreateManifestNameKeyCache();
void DeleteManifestNameKeyCache();
bool HasManifestNameKeyCache();

// The lookup key of a streamed file: the name made absolute, every '\'
// turned into '/', lower-cased. The first form resolves a relative name
// against the process's working folder (a path a caller of the file stack
// gave), the second against the given absolute folder (names inside a
// manifest). Cached by the name and the folder it was resolved against.
// Empty without the cache or when the absolute path does not fit 1024 bytes.
Tarvolin::StdString ManifestNameKey(const char* name);
Tarvolin::StdString ManifestNameKeyIn(const char* name, const char* folder);

// The absolute path of a name in its own spelling, '\' turned into '/',
// relative names against the folder (absolute, or null for the working
// folder); false when it does not fit 1024 bytes.
bool MakeManifestPath(const char* name, const char* folder, Tarvolin::StdString& path);

// Whether a name from a manifest stays inside the folder it is resolved
// against: it is not absolute and no ".." of it climbs above its start
// ("a/../b" stays, "../x", "/x" and "a/../../x" do not). Both separators
// count.
bool IsManifestNameConfined(const char* name);

// ---- filling the set ----------------------------------------------------------

// servers[name] := a copy of the item.
void AddManifestServer(const char* name, const Tarvolin::File::Manifests::ServerItem& item);
// serverpaths[name] := an item named name with the path text.
void SetManifestServerPath(const char* name, const char* path);
// parameters[name] := an item named name with the value.
void SetManifestParameter(const char* name, const char* value);
// transports[name] := an item named name with the item's md5size and
// splitsize.
void SetManifestTransport(const char* name, const Tarvolin::File::Manifests::TransportItem& item);
// files[key] := a copy of the item; then its transportitem and path become
// its own name when a transport item or a server path of that name exists.
void AddManifestFile(const char* key, const Tarvolin::File::Manifests::FileItem& item);

// ---- queries --------------------------------------------------------------------

// A parameter's value; empty when absent.
Tarvolin::StdString GetManifestParameter(const char* name);
// "bgpreloadsleep" read as a decimal; 100 when the parameter is empty, 0
// for a negative number.
uint32_t GetBackgroundPreloadSleep();
// Whether the manifest marks a trial edition: the parameter "istrial" reads
// as a number other than 0. Start-up turns it into the core's trial flag
// (SetStreamingTrial).
bool IsManifestTrial();

// The file item under a key, or null.
Tarvolin::File::Manifests::FileItem* GetStreamedFileItem(const char* key);
// The file's resolved transport item; null when the key is absent or the
// file has none.
const Tarvolin::File::Manifests::TransportItem* GetStreamedFileTransport(const char* key);
// The URL to fetch the file from: a chosen server's location, the file's
// path and its name. Empty when the key is not a manifest file; the path and
// name alone when no server can be chosen (no transport accepts that).
Tarvolin::StdString GetStreamedFileURL(const char* key);

// A server chosen at random among the allowed ones (every server when the
// list is empty), weighted by their usage at the current UTC time of day;
// its times chosen goes up by one. Its location, or "" when no candidate
// weighs anything. The second form takes the time of day.
Tarvolin::StdString ChooseServer(const Tarvolin::StdVector<Tarvolin::StdString>& allowed);
Tarvolin::StdString ChooseServerAt(const Tarvolin::StdVector<Tarvolin::StdString>& allowed,
                                   int64_t timeOfDay);

// Whether a file allowed the given servers (every server when the list is
// empty) can be served now: 1 when one of them weighs something and has no
// stalled transfer, 0 when the only ones that weigh something all have one,
// -1 when none weighs anything (a transfer would fail at once).
int32_t GetServerAvailability(const Tarvolin::StdVector<Tarvolin::StdString>& allowed, int64_t timeOfDay);

// Whether the range transport may read a "file://" URL from the local
// disk: only when no manifest of the set came over the network and the URL
// begins with the location of a "file://" server of the manifest (a local
// mirror the machine's own manifest names). A URL made without a server
// (a path alone) never qualifies.
bool IsLocalServerURLAllowed(const char* url);

// The usage of the entry in force at the time of day; 0 before the first
// entry and for an inactive server.
int32_t GetServerUsage(const Tarvolin::File::Manifests::ServerItem& server, int64_t timeOfDay);

// Lays a time slot over the server's usage table.
void ApplyTimeslot(Tarvolin::File::Manifests::ServerItem& server,
                   const Tarvolin::File::Manifests::TimeslotItem& slot);
// Makes the table's step function take entry.usage from entry.start up to
// end (0: the end of the day) and leaves it unchanged elsewhere: entries
// inside the range go, and the usage in force at end before the change is
// put back at end.
void SetUsageRange(Tarvolin::File::Manifests::UsageTable& table,
                   Tarvolin::File::Manifests::UsageEntry entry, int64_t end);

// Links the set once after every manifest is read: file paths to their
// server paths, files to their transport items, servers to their time
// slots; gives a file without a server name ("name=") its own name; makes
// the folders of size-0 entries. False when anything named is
// missing or a transport item is unusable (each recorded with its name under
// category 20); the walk goes on after a failure.
bool ResolveManifest();
