/*
 * Keeps the one manifest set of the process, derives the keys files are stored under, and picks
 * the server a streamed file is fetched from. The Add and Set functions fill the set.
 * ResolveManifest then turns names into links and paths and lays time slots over the servers'
 * usage tables, and the queries rely on that having happened. Usage tables are lists sorted by
 * start time, written by SetUsageRange and read by GetServerUsage, whose result is a server's
 * weight in the random choice. The streaming folder, the key cache, the set's creation and the
 * random generator have separate locks, while the maps inside the set are accessed here without
 * one.
 */
#include "System/File/Filestack_Streaming/ManifestSet.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <strings.h>
#include <utility>

#include "System/ErrorState.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/File/Filestack_Streaming/ManifestText.h"
#include "System/String.h"
#include "System/Time.h"

using Tarvolin::StdString;
using Tarvolin::StdVector;
using namespace Tarvolin::File::Manifests;

namespace Tarvolin::File::Manifests {

// A file of size 0 needs no blocks and passes. The limit is compared as a block count, not as a
// product with the entry size, so a huge size cannot overflow the test.
bool IsServableFileSize(int64_t size)
{
    if (size < 0)
        return false;
    // Rounds up by testing the remainder; adding block size minus one first would overflow for
    // sizes near the int64 maximum. One byte past a full block costs one more block.
    const int64_t blocks = size / kStreamingBlockSize + (size % kStreamingBlockSize != 0 ? 1 : 0);
    return blocks <= kMaximumPartTableBytes / kPartBlockEntryBytes;
}

void RecordManifestText(uint32_t code, const char* format, ...)
{
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    String::VFormat(text, sizeof text, format, arguments);
    va_end(arguments);
    ErrorState::AddText(code, text, kManifestErrorCategory);
}

ManifestSet::ManifestSet()
{
    std::random_device entropy;
    // Two 32-bit draws fill the high and low halves. The clock is mixed in because
    // std::random_device may be deterministic on some platforms, which would give every process
    // the same server choices.
    const uint64_t seed = (uint64_t(entropy()) << 32) ^ entropy() ^ Time::GetNanoseconds();
    m_random.seed(seed);
}

// A fixed seed makes the following draws, and so the server choices, repeatable. It takes the same
// lock as DrawBelow because the generator's state is not atomic.
void ManifestSet::SeedServerChoice(uint64_t seed)
{
    std::lock_guard<std::mutex> lock(m_randomLock);
    m_random.seed(seed);
}

// Uniform over 0 to bound - 1, both ends included. The bound must be above 0: with 0 the
// subtraction would wrap to the full 64-bit range. ChooseServerAt checks its total before calling.
uint64_t ManifestSet::DrawBelow(uint64_t bound)
{
    std::lock_guard<std::mutex> lock(m_randomLock);
    std::uniform_int_distribution<uint64_t> distribution(0, bound - 1);
    return distribution(m_random);
}

namespace {

// Serialises creating and deleting the set; an existing set is found through the atomic pointer
// without taking it.
std::mutex g_setLock;
std::atomic<ManifestSet*> g_set{nullptr};

} // namespace

ManifestSet& GetManifestSet()
{
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the constructed set.
    ManifestSet* set = g_set.load(std::memory_order_acquire);
    if (set != nullptr)
        return *set;
    std::lock_guard<std::mutex> lock(g_setLock);
    // Another thread may have made the set while this one waited, so the pointer is read again.
    // Relaxed order is enough here because the mutex already orders the two threads.
    set = g_set.load(std::memory_order_relaxed);
    if (set == nullptr) {
        set = new ManifestSet;
        g_set.store(set, std::memory_order_release);
    }
    return *set;
}

// References and item pointers obtained earlier dangle after this, and the lock does not cover
// their use, so users of the set must have finished. The next GetManifestSet starts with an empty
// set.
void DeleteManifestSet()
{
    std::lock_guard<std::mutex> lock(g_setLock);
    delete g_set.exchange(nullptr, std::memory_order_acq_rel);
}

} // namespace Tarvolin::File::Manifests

// ---- the streaming folder and name keys --------------------------------------

namespace {

std::mutex g_folderLock;
// Either empty, meaning the working folder at the time of asking, or a folder ending in '/'.
StdString g_streamingFolder;

using NameKeyCache = std::map<std::pair<StdString, StdString>, StdString, std::less<>,
                              Tarvolin::Memory::Allocator<
                                  std::pair<const std::pair<StdString, StdString>, StdString>>>;
std::mutex g_cacheLock;
// Maps the pair of base folder and name as written to the finished key. While it is null,
// ManifestNameKeyIn answers an empty key, so the cache has to be made before names are turned into
// keys.
NameKeyCache* g_nameKeyCache = nullptr;

StdString WorkingFolder()
{
    char buffer[PATH_MAX + 1];
    if (!Tarvolin::File::GetWorkingDirectory(buffer, sizeof buffer) || buffer[0] == '\0')
        return {};
    StdString folder(buffer);
    if (folder.back() != '/')
        folder += '/';
    return folder;
}

// Changes ASCII letters only, independent of the locale, so the bytes of multibyte UTF-8
// characters stay as they are.
void LowerCase(StdString& text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
}

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

bool IsFileLocation(const StdString& location)
{
    return strncasecmp(location.c_str(), "file://", 7) == 0;
}

} // namespace

// Null or "" clears the setting, which brings back the working folder. Another folder is made
// absolute now, so a later change of working directory does not move it; if that fails, the text
// is kept as given.
void SetStreamingFolder(const char* folder)
{
    StdString absolute;
    if (folder != nullptr && folder[0] != '\0') {
        char buffer[Tarvolin::File::kFolderPathSize];
        if (Tarvolin::File::MakeAbsolutePath(folder, buffer, sizeof buffer))
            absolute = buffer;
        else
            absolute = folder;
        if (absolute.empty() || absolute.back() != '/')
            absolute += '/';
    }
    std::lock_guard<std::mutex> lock(g_folderLock);
    g_streamingFolder = absolute;
}

StdString GetStreamingFolder()
{
    {
        // The copy is made under the lock, and the inner scope releases it before the working
        // directory is queried.
        std::lock_guard<std::mutex> lock(g_folderLock);
        if (!g_streamingFolder.empty())
            return g_streamingFolder;
    }
    return WorkingFolder();
}

void CreateManifestNameKeyCache()
{
    std::lock_guard<std::mutex> lock(g_cacheLock);
    if (g_nameKeyCache == nullptr)
        g_nameKeyCache = new NameKeyCache;
}

void DeleteManifestNameKeyCache()
{
    std::lock_guard<std::mutex> lock(g_cacheLock);
    delete g_nameKeyCache;
    g_nameKeyCache = nullptr;
}

bool HasManifestNameKeyCache()
{
    std::lock_guard<std::mutex> lock(g_cacheLock);
    return g_nameKeyCache != nullptr;
}

// Name "a/b.dat" with folder "/data" joins to "/data/a/b.dat", which is then converted to Unix
// form and made absolute. The output is cleared first, so a failure leaves it empty.
bool MakeManifestPath(const char* name, const char* folder, StdString& path)
{
    path.clear();
    if (name == nullptr)
        return false;
    char unixPath[Tarvolin::File::kFolderPathSize];
    StdString joined;
    // A name that starts with a separator ignores the folder. Without a folder, a relative name is
    // left for MakeAbsolutePath to complete.
    if (IsSeparator(name[0]) || folder == nullptr || folder[0] == '\0') {
        joined = name;
    } else {
        joined = folder;
        if (!IsSeparator(joined.back()))
            joined += '/';
        joined += name;
    }
    // Equality is refused too, since the buffer also has to hold the terminating NUL.
    if (joined.size() >= sizeof unixPath)
        return false;
    Tarvolin::String::MakeUnixPath(joined.c_str(), unixPath, sizeof unixPath);
    char absolute[Tarvolin::File::kFolderPathSize];
    if (!Tarvolin::File::MakeAbsolutePath(unixPath, absolute, sizeof absolute))
        return false;
    path = absolute;
    return true;
}

// Looks the key up, and on a miss builds it with no lock held and stores it afterwards. Two
// threads may build the same key at once; both get the same text and the first one stored stays.
// Failures are not cached.
StdString ManifestNameKeyIn(const char* name, const char* folder)
{
    if (name == nullptr)
        return {};
    // A relative name depends on the folder it is resolved against; an
    // absolute one does not.
    StdString base;
    if (!IsSeparator(name[0]))
        base = folder != nullptr && folder[0] != '\0' ? StdString(folder) : WorkingFolder();
    std::pair<StdString, StdString> cacheKey(base, name);
    {
        std::lock_guard<std::mutex> lock(g_cacheLock);
        if (g_nameKeyCache == nullptr)
            return {};
        auto found = g_nameKeyCache->find(cacheKey);
        if (found != g_nameKeyCache->end())
            return found->second;
    }
    StdString key;
    if (!MakeManifestPath(name, base.c_str(), key))
        return {};
    // Lower-casing makes spellings that differ only in ASCII case share one key. The cache entry
    // itself is still filed under the spelling that was passed in.
    LowerCase(key);
    std::lock_guard<std::mutex> lock(g_cacheLock);
    // The cache may have been deleted while the key was being built, so the pointer is tested
    // again; the key is returned either way.
    if (g_nameKeyCache != nullptr)
        g_nameKeyCache->emplace(std::move(cacheKey), key);
    return key;
}

// Relative names resolve against the working folder here, not the streaming folder; a caller that
// wants the latter passes it to ManifestNameKeyIn.
StdString ManifestNameKey(const char* name)
{
    return ManifestNameKeyIn(name, nullptr);
}

// Works on the text alone by counting folder depth. "a/../b" goes 1, 0, 1 and passes; "a/../../b"
// goes 1, 0, -1 and is refused. Dipping below 0 fails even if later parts would climb back in. An
// empty name passes.
bool IsManifestNameConfined(const char* name)
{
    if (name == nullptr)
        return false;
    if (IsSeparator(name[0]))
        return false;
    int64_t depth = 0;
    const char* part = name;
    for (;;) {
        const char* end = part;
        while (*end != '\0' && !IsSeparator(*end))
            ++end;
        const size_t length = size_t(end - part);
        // Empty parts, as in "a//b", and "." leave the depth unchanged. Counting them as folders
        // would let a following ".." climb one level too far.
        if (length == 2 && part[0] == '.' && part[1] == '.') {
            if (--depth < 0)
                return false;
        } else if (length != 0 && !(length == 1 && part[0] == '.')) {
            ++depth;
        }
        if (*end == '\0')
            return true;
        part = end + 1;
    }
}

// ---- filling the set ----------------------------------------------------------

namespace {

const char* Text(const char* text)
{
    return text != nullptr ? text : "";
}

} // namespace

void AddManifestServer(const char* name, const ServerItem& item)
{
    auto& servers = GetManifestSet().servers;
    servers.insert_or_assign(StdString(Text(name)), item);
}

void SetManifestServerPath(const char* name, const char* path)
{
    ServerPathItem item;
    item.name = Text(name);
    item.path = Text(path);
    GetManifestSet().serverpaths.insert_or_assign(item.name, item);
}

void SetManifestParameter(const char* name, const char* value)
{
    ParameterItem item;
    item.name = Text(name);
    item.value = Text(value);
    GetManifestSet().parameters.insert_or_assign(item.name, item);
}

// Takes over the two sizes alone and names the copy after the key, so the other fields of the
// passed item are dropped.
void SetManifestTransport(const char* name, const TransportItem& item)
{
    TransportItem copy;
    copy.name = Text(name);
    copy.md5size = item.md5size;
    copy.splitsize = item.splitsize;
    GetManifestSet().transports.insert_or_assign(copy.name, copy);
}

// A transport or server path stored under the file's own name is attached automatically, replacing
// what the item gave. This looks at what is stored at that moment, so those items must be added
// before the file. The attached values are still names, which ResolveManifest looks up.
void AddManifestFile(const char* key, const FileItem& item)
{
    ManifestSet& set = GetManifestSet();
    auto stored = set.files.insert_or_assign(StdString(Text(key)), item).first;
    FileItem& file = stored->second;
    if (set.transports.find(file.name) != set.transports.end())
        file.transportitem = file.name;
    if (set.serverpaths.find(file.name) != set.serverpaths.end())
        file.path = file.name;
}

// ---- queries --------------------------------------------------------------------

StdString GetManifestParameter(const char* name)
{
    const ManifestSet& set = GetManifestSet();
    auto found = set.parameters.find(std::string_view(Text(name)));
    return found != set.parameters.end() ? found->second.value : StdString();
}

// A missing or empty parameter gives 100 and a negative one 0. Text that does not start with a
// number also gives 0, as atoi reads it.
uint32_t GetBackgroundPreloadSleep()
{
    const StdString value = GetManifestParameter("bgpreloadsleep");
    if (value.empty())
        return 100;
    const int sleep = atoi(value.c_str());
    return sleep < 0 ? 0 : uint32_t(sleep);
}

bool IsManifestTrial()
{
    return atoi(GetManifestParameter("istrial").c_str()) != 0;
}

FileItem* GetStreamedFileItem(const char* key)
{
    if (key == nullptr)
        return nullptr;
    ManifestSet& set = GetManifestSet();
    auto found = set.files.find(std::string_view(key));
    return found != set.files.end() ? &found->second : nullptr;
}

// ResolveManifest makes this link, so ask after it has run. Null covers both an unknown file and a
// file without a transport.
const TransportItem* GetStreamedFileTransport(const char* key)
{
    const FileItem* file = GetStreamedFileItem(key);
    return file != nullptr ? file->transport : nullptr;
}

// The parts are joined without adding slashes, so location and path must bring their own. The
// server is drawn anew on each call, so two calls for one file may give different URLs.
StdString GetStreamedFileURL(const char* key)
{
    const FileItem* file = GetStreamedFileItem(key);
    if (file == nullptr)
        return {};
    StdString url = ChooseServer(file->validserver);
    url += file->path;
    url += file->fileName;
    return url;
}

// Reads the table as steps: with entries {0, 10} and {100, 50}, time 99 gives 10 and time 100
// gives 50. Before the first entry the usage is 0. Stopping at the first later start relies on the
// sorted order SetUsageRange keeps.
int32_t GetServerUsage(const ServerItem& server, int64_t timeOfDay)
{
    if (server.active.load(std::memory_order_relaxed) == 0)
        return 0;
    int32_t usage = 0;
    for (const UsageEntry& entry : server.usage) {
        if (entry.start > timeOfDay)
            break;
        usage = entry.usage;
    }
    return usage;
}

// Draws a server in proportion to its usage at the given time. Weights 30 and 70 give running
// totals 30 and 100; a draw of 0 to 29 picks the first, 30 to 99 the second. The result is empty
// when no server has a positive weight.
StdString ChooseServerAt(const StdVector<StdString>& allowed, int64_t timeOfDay)
{
    ManifestSet& set = GetManifestSet();
    // Every candidate of positive weight with the running total up to it.
    StdVector<std::pair<ServerItem*, int64_t>> candidates;
    int64_t total = 0;
    // A server with a stalled transfer is passed over while another can
    // serve; when none can, the choice is made among all as before.
    for (bool withParked : {false, true}) {
        auto consider = [&](ServerItem& server) {
            if (set.downloaded && IsFileLocation(server.location))
                return;
            if (!withParked && server.parked.load(std::memory_order_relaxed) > 0)
                return;
            const int32_t weight = GetServerUsage(server, timeOfDay);
            if (weight > 0) {
                total += weight;
                candidates.emplace_back(&server, total);
            }
        };
        if (allowed.empty()) {
            for (auto& [name, server] : set.servers)
                consider(server);
        } else {
            // Names without a stored server are skipped. A name listed twice is considered twice,
            // which doubles its share of the draw.
            for (const StdString& name : allowed) {
                auto found = set.servers.find(name);
                if (found != set.servers.end())
                    consider(found->second);
            }
        }
        if (total > 0)
            break;
    }
    if (total <= 0)
        return {};
    const int64_t draw = int64_t(set.DrawBelow(uint64_t(total)));
    for (auto& [server, runningTotal] : candidates) {
        // The comparison is strict because draws start at 0; with "not less" a draw equal to a
        // running total would fall to the wrong server.
        if (runningTotal > draw) {
            server->timesChosen.fetch_add(1, std::memory_order_relaxed);
            return server->location;
        }
    }
    return {};
}

// Answers 1 when a usable server has no stalled transfer, 0 when the usable ones are all parked,
// and -1 when none is usable. The usability test must match the one in ChooseServerAt, or the
// answer would disagree with the choice.
int32_t GetServerAvailability(const StdVector<StdString>& allowed, int64_t timeOfDay)
{
    ManifestSet& set = GetManifestSet();
    bool any = false;
    auto look = [&](const ServerItem& server) {
        if ((set.downloaded && IsFileLocation(server.location)) || GetServerUsage(server, timeOfDay) <= 0)
            return false;
        any = true;
        return server.parked.load(std::memory_order_relaxed) == 0;
    };
    if (allowed.empty()) {
        for (const auto& [name, server] : set.servers)
            if (look(server))
                return 1;
    } else {
        for (const StdString& name : allowed) {
            auto found = set.servers.find(name);
            if (found != set.servers.end() && look(found->second))
                return 1;
        }
    }
    return any ? 0 : -1;
}

bool IsLocalServerURLAllowed(const char* url)
{
    if (url == nullptr || strncasecmp(url, "file://", 7) != 0)
        return false;
    const ManifestSet& set = GetManifestSet();
    if (set.downloaded)
        return false;
    for (const auto& [name, server] : set.servers) {
        const StdString& location = server.location;
        if (IsFileLocation(location) && strncasecmp(url, location.c_str(), location.size()) == 0)
            return true;
    }
    return false;
}

StdString ChooseServer(const StdVector<StdString>& allowed)
{
    return ChooseServerAt(allowed, Tarvolin::Time::GetTimeOfDay());
}

// Overwrites the usage from entry.start up to but excluding end, where an end of 0 means the end
// of the day. Table {0, 10} with entry {100, 50} and end 200 becomes {0, 10}, {100, 50}, {200,
// 10}: the last entry restores the old usage. The table must be sorted by start and stays so.
void SetUsageRange(UsageTable& table, UsageEntry entry, int64_t end)
{
    const bool toEndOfDay = end == 0;
    if (!toEndOfDay && end <= entry.start)
        return;  // an empty range changes nothing
    // The usage in force at the range's end before the change (0 before
    // the first entry, as GetServerUsage reads it).
    int32_t usageAtEnd = 0;
    bool entryAtEnd = false;
    for (const UsageEntry& existing : table) {
        if (existing.start > end)
            break;
        usageAtEnd = existing.usage;
        // An entry that already starts at the end keeps its own usage, so a restoring entry there
        // would be a duplicate.
        entryAtEnd = existing.start == end;
    }
    UsageTable result;
    result.reserve(table.size() + 2);
    for (const UsageEntry& existing : table) {
        // Entries starting within the range are overwritten and dropped; one that starts earlier
        // stays and is cut short by the new entry.
        const bool inside = existing.start >= entry.start && (toEndOfDay || existing.start < end);
        if (!inside)
            result.push_back(existing);
    }
    auto after = [](int64_t start, const UsageEntry& existing) { return start < existing.start; };
    result.insert(std::upper_bound(result.begin(), result.end(), entry.start, after), entry);
    if (!toEndOfDay && !entryAtEnd)
        result.insert(std::upper_bound(result.begin(), result.end(), end, after),
                      UsageEntry{end, usageAtEnd});
    table.swap(result);
}

// Equal start and end times mean the whole day. Otherwise the slot is laid over the existing
// table, leaving the usage outside it unchanged.
void ApplyTimeslot(ServerItem& server, const TimeslotItem& slot)
{
    const int64_t midnight = Tarvolin::Time::ParseTimeOfDay("0:00");
    if (slot.starttime == slot.endtime) {
        server.usage.clear();
        SetUsageRange(server.usage, {midnight, slot.usage}, 0);
    } else if (slot.starttime > slot.endtime) {
        // Wraps past midnight: [0:00, end) and [start, end of day). A slot
        // that ends at 0:00 has no part after midnight.
        if (slot.endtime != midnight)
            SetUsageRange(server.usage, {midnight, slot.usage}, slot.endtime);
        SetUsageRange(server.usage, {slot.starttime, slot.usage}, 0);
    } else {
        SetUsageRange(server.usage, {slot.starttime, slot.usage}, slot.endtime);
    }
}

namespace {

// A transport item the range transport can work with: its digest chunks
// divide a block, and its split pieces hold whole chunks.
bool IsUsableTransport(const TransportItem& item)
{
    // Testing for a positive size first also keeps the remainder here and in the next test from
    // dividing by zero.
    if (item.md5size <= 0 || kStreamingBlockSize % item.md5size != 0)
        return false;
    return item.splitsize > 0 && item.splitsize % item.md5size == 0;
}

} // namespace

// Runs after the set has been filled. An unresolved name is recorded and turns the result false,
// but the loops go on, so one run reports the other problems too and links what it can.
bool ResolveManifest()
{
    ManifestSet& set = GetManifestSet();
    bool result = true;
    for (auto& [key, file] : set.files) {
        // A size of 0 marks an entry that is not fetched; if it has a local path, that path is
        // created as a folder below.
        if (file.size != 0) {
            // An entry that gives the server no name of its own ("name="
            // missing or empty) is fetched under the name it is listed by,
            // as a version-1 entry always is; without one its URL would
            // name the server's folder.
            if (file.fileName.empty())
                file.fileName = file.name;
            if (!file.path.empty()) {
                auto path = set.serverpaths.find(file.path);
                if (path != set.serverpaths.end()) {
                    // The path text replaces the name it was looked up by, so a second run over
                    // the same entry would look up the path itself as a name.
                    file.path = path->second.path;
                } else {
                    RecordManifestText(0, "ResolveManifest - Unknown server path %s for %s",
                                       file.path.c_str(), file.name.c_str());
                    result = false;
                }
            }
            // Cleared first so that an entry whose transport is missing or unusable ends up with
            // null instead of a pointer from an earlier run.
            file.transport = nullptr;
            if (!file.transportitem.empty()) {
                auto transport = set.transports.find(file.transportitem);
                if (transport != set.transports.end()) {
                    if (IsUsableTransport(transport->second)) {
                        // Points into the set's transport map, so it is valid only while that
                        // transport stays stored.
                        file.transport = &transport->second;
                    } else {
                        RecordManifestText(0,
                                           "ResolveManifest - Unusable transport %s (md5size %d, "
                                           "splitsize %d) for %s",
                                           transport->first.c_str(), transport->second.md5size,
                                           transport->second.splitsize, file.name.c_str());
                        result = false;
                    }
                } else if (set.version > 1) {
                    // In a version-1 set a missing transport is accepted silently and the file
                    // simply has none.
                    RecordManifestText(0, "ResolveManifest - Unknown transport %s for %s",
                                       file.transportitem.c_str(), file.name.c_str());
                    result = false;
                }
            }
        } else if (!file.localPath.empty()) {
            // Folders are made in the manifest's spelling (the key is
            // lower-cased), and only inside the streaming folder (the
            // readers refuse other names).
            Tarvolin::File::CreateDirectory(file.localPath.c_str(), false);
        }
    }
    for (auto& [name, server] : set.servers) {
        // This is recorded without failing the result, since ChooseServerAt passes over such
        // servers and the others can still serve.
        if (set.downloaded && IsFileLocation(server.location))
            RecordManifestText(0, "ResolveManifest - Local server location ignored in a downloaded manifest - %s",
                               name.c_str());
        // Slots are applied in listed order, so where two overlap the later one decides the usage.
        for (const StdString& slotName : server.timeslotid) {
            auto slot = set.timeslots.find(slotName);
            if (slot != set.timeslots.end()) {
                ApplyTimeslot(server, slot->second);
            } else {
                RecordManifestText(0, "ResolveManifest - Unknown time slot %s for server %s",
                                   slotName.c_str(), name.c_str());
                result = false;
            }
        }
    }
    return result;
}
