// The no-link roots of the POSIX layer (see NoFollowRoots.h).
#include "System/File/NoFollowRoots.h"

#include <errno.h>

#include <atomic>
#include <cstring>
#include <new>

#include "System/File/File.h"
#include "System/Mutex.h"
#include "System/String.h"

namespace Tarvolin::File::NoFollow {

namespace {

// The roots, changed seldom and read by every mutating path operation: a
// count read without the lock lets the layer skip the lookup while there
// are none.
struct Table {
    Mutex lock;
    StdVector<std::shared_ptr<const RootRecord>> roots;
};

Table& Roots()
{
    alignas(Table) static unsigned char storage[sizeof(Table)];
    static Table* table = new (storage) Table();
    return *table;
}

std::atomic<size_t> g_count{0};

// The path in slash form without repeated separators, "." components or a
// trailing separator ("/" stays "/"). Empty for a path that is not absolute.
StdString Normal(const char* path)
{
    StdString out;
    if (path == nullptr || (path[0] != '/' && path[0] != '\\'))
        return out;
    const char* p = path;
    while (*p != '\0') {
        while (*p == '/' || *p == '\\')
            ++p;
        const char* start = p;
        while (*p != '\0' && *p != '/' && *p != '\\')
            ++p;
        const size_t length = static_cast<size_t>(p - start);
        if (length == 0 || (length == 1 && start[0] == '.'))
            continue;
        out += '/';
        out.append(start, length);
    }
    if (out.empty())
        out.assign(1, '/');
    return out;
}

// The text after prefix + '/' when path lies below prefix (null otherwise).
const char* Below(const StdString& path, const StdString& prefix)
{
    if (prefix == "/")
        return path.size() > 1 ? path.c_str() + 1 : nullptr;
    if (path.size() <= prefix.size() + 1 || path.compare(0, prefix.size(), prefix) != 0 ||
        path[prefix.size()] != '/')
        return nullptr;
    return path.c_str() + prefix.size() + 1;
}

bool Matches(const RootRecord& root, const StdString& path, StdString* relative)
{
    const char* rest = Below(path, StdString(root.open.Path()));
    if (rest == nullptr)
        return false;
    if (!root.firstName.empty()) {
        const size_t length = root.firstName.size();
        if (std::strncmp(rest, root.firstName.c_str(), length) != 0 ||
            (rest[length] != '\0' && rest[length] != '/' && rest[length] != '.'))
            return false;
    }
    relative->assign(rest);
    return true;
}

} // namespace

bool Find(const char* unixPath, Place* out)
{
    if (g_count.load(std::memory_order_acquire) == 0 || unixPath == nullptr)
        return false;
    const StdString path = Normal(unixPath);
    if (path.empty())
        return false;
    Table& table = Roots();
    Mutex::ScopedLock hold(table.lock);
    // The deepest root that holds the path decides.
    const RootRecord* best = nullptr;
    StdString relative;
    for (const std::shared_ptr<const RootRecord>& root : table.roots) {
        StdString candidate;
        if (Matches(*root, path, &candidate) && (best == nullptr || String::Length(root->open.Path()) >
                                                                        String::Length(best->open.Path()))) {
            best = root.get();
            relative = std::move(candidate);
            out->root = root;
        }
    }
    if (best == nullptr)
        return false;
    out->relative = std::move(relative);
    return true;
}

bool Add(const char* path)
{
    const StdString given = Normal(path);
    if (given.empty()) {
        errno = EINVAL;
        return false;
    }
    auto record = std::allocate_shared<RootRecord>(Memory::Allocator<RootRecord>());
    record->given = given;
    // The folder, or its nearest existing ancestor and the first missing name.
    StdString folder = given;
    StdString missing;
    while (!record->open.Open(folder.c_str())) {
        if ((errno != ENOENT && errno != ENOTDIR) || folder == "/")
            return false;
        const size_t slash = folder.rfind('/');
        missing = folder.substr(slash + 1);
        folder = slash == 0 ? StdString("/") : folder.substr(0, slash);
    }
    record->firstName = missing;
    Table& table = Roots();
    Mutex::ScopedLock hold(table.lock);
    // Added again: opened afresh (the folder may have been replaced since).
    for (std::shared_ptr<const RootRecord>& root : table.roots) {
        if (root->given == given) {
            root = std::move(record);
            return true;
        }
    }
    table.roots.push_back(std::move(record));
    g_count.store(table.roots.size(), std::memory_order_release);
    return true;
}

bool Remove(const char* path)
{
    const StdString given = Normal(path);
    Table& table = Roots();
    Mutex::ScopedLock hold(table.lock);
    for (size_t i = 0; i < table.roots.size(); ++i) {
        if (table.roots[i]->given == given) {
            table.roots.erase(table.roots.begin() + static_cast<std::ptrdiff_t>(i));
            g_count.store(table.roots.size(), std::memory_order_release);
            return true;
        }
    }
    return false;
}

} // namespace Tarvolin::File::NoFollow

namespace Tarvolin::File {

bool AddNoFollowRoot(const char* folder)
{
    return NoFollow::Add(folder);
}

bool RemoveNoFollowRoot(const char* folder)
{
    return NoFollow::Remove(folder);
}

} // namespace Tarvolin::File
