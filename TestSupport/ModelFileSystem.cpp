// tarvolin-model-fs: a file system for tests that keeps only what was made
// durable, as a disk with a volatile write cache under a journalling file
// system keeps it, so that a test can cut the power at any instant and look
// at what a person would find after the restart.
//
//   tarvolin-model-fs <mount point> <backing folder> <control socket>
//
// The server mounts itself at the mount point (FUSE, low-level API), makes
// the backing folder (it must not exist) with the file data in it, listens on
// the control socket (a Unix socket path in a private folder), prints "ready"
// on its standard output and serves until SIGTERM (or the death of its
// parent), when it unmounts.
//
// What is kept. Every object has a number of its own (its inode number,
// never reused) and two versions: the live one, which the file system shows,
// and the durable one, which a cut goes back to.
//   - Metadata (names: creates, links, renames, removals; modes, owners,
//     times, extended attributes; sizes set with truncate) is one journal:
//     at every durability point the whole live metadata becomes durable at
//     once, so what survives a cut is always the state at some durability
//     point, in order.
//   - A file's data (what write put there, and the size it grew to) becomes
//     durable only at an fsync or fdatasync of that file, or at a syncfs. So
//     a file written since its last durability point is there after a cut
//     with its old content, or empty when it is new; a truncate that was
//     made durable still applies to the old content.
//   - Durability points: fsync and fdatasync of any file or folder, and a
//     syncfs, which does not reach a FUSE server from the kernel: the
//     preloaded fault shim tells it through the control socket
//     (TARVOLIN_FAULT_SYNCFS_NOTIFY, TestSupport/PreloadFaultShim.cpp).
// The data of each object lies in the backing folder as "live/<number>" and
// "durable/<number>"; the metadata is held by the server.
//
// Control commands, one line each, answered with one line ("ok ..." or
// "error <why>"):
//   sync    everything becomes durable, as a syncfs would make it
//   cut     the power is cut: everything not durable is dropped; the mount,
//           its device and the numbers of the surviving objects stay
//   counts  "ok metadata=<n> data=<n> syncfs=<n> cuts=<n>": durability
//           points of metadata, data syncs of single files, syncfs, cuts
//
// The kernel caches nothing of it across a cut: names and attributes are
// given with a time-out of 0, a file's pages are dropped at every open, and
// after a cut every object the kernel knows is invalidated.
#define FUSE_USE_VERSION 35
#include <fuse3/fuse_lowlevel.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Node {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    nlink_t nlink = 0;
    uint64_t size = 0; // a file's data, a link's target length
    timespec atime{};
    timespec mtime{};
    timespec ctime{};
    std::string target;                        // a symbolic link's
    std::map<std::string, uint64_t> entries;   // a folder's
    std::map<std::string, std::string> xattrs; // extended attributes
};

using Table = std::map<uint64_t, Node>;

// One folder listing handed out by opendir.
struct Listing {
    struct Entry {
        std::string name;
        uint64_t number;
        mode_t mode;
    };
    std::vector<Entry> entries;
};

struct Counts {
    long metadata = 0;
    long data = 0;
    long syncfs = 0;
    long cuts = 0;
};

class Model {
public:
    explicit Model(std::string backing) : m_backing(std::move(backing)) {}

    bool Prepare()
    {
        if (mkdir(m_backing.c_str(), 0700) != 0 || mkdir((m_backing + "/live").c_str(), 0700) != 0 ||
            mkdir((m_backing + "/durable").c_str(), 0700) != 0)
            return false;
        Node root;
        root.mode = S_IFDIR | 0755;
        root.nlink = 2;
        root.uid = getuid();
        root.gid = getgid();
        root.atime = root.mtime = root.ctime = Now();
        m_live[FUSE_ROOT_ID] = root;
        m_durable[FUSE_ROOT_ID] = root;
        return true;
    }

    std::mutex& Mutex() { return m_mutex; }

    Node* Find(uint64_t number)
    {
        const auto it = m_live.find(number);
        return it == m_live.end() ? nullptr : &it->second;
    }

    // The live object named `name` in the folder; 0 when none.
    uint64_t Child(uint64_t folder, const std::string& name)
    {
        const Node* node = Find(folder);
        if (node == nullptr || !S_ISDIR(node->mode))
            return 0;
        const auto it = node->entries.find(name);
        return it == node->entries.end() ? 0 : it->second;
    }

    void Attributes(uint64_t number, const Node& node, struct stat* st) const
    {
        memset(st, 0, sizeof *st);
        st->st_ino = number;
        st->st_mode = node.mode;
        st->st_nlink = node.nlink;
        st->st_uid = node.uid;
        st->st_gid = node.gid;
        st->st_size = static_cast<off_t>(node.size);
        st->st_blksize = 4096;
        st->st_blocks = static_cast<blkcnt_t>((node.size + 511) / 512);
        st->st_atim = node.atime;
        st->st_mtim = node.mtime;
        st->st_ctim = node.ctime;
    }

    // A new object in the folder (which must not hold the name).
    uint64_t Make(uint64_t folder, const std::string& name, mode_t mode, const fuse_ctx* context,
                  const std::string& target = std::string())
    {
        const uint64_t number = m_next++;
        Node node;
        node.mode = mode;
        node.uid = context->uid;
        node.gid = context->gid;
        node.nlink = S_ISDIR(mode) ? 2 : 1;
        node.atime = node.mtime = node.ctime = Now();
        node.target = target;
        node.size = S_ISLNK(mode) ? target.size() : 0;
        m_live[number] = node;
        Node& parent = m_live[folder];
        parent.entries[name] = number;
        if (S_ISDIR(mode))
            ++parent.nlink;
        parent.mtime = parent.ctime = Now();
        if (S_ISREG(mode)) {
            const int fd = open(LivePath(number).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0)
                m_dataFds[number] = fd;
        }
        return number;
    }

    // The entry leaves its folder (the object stays while it has other
    // names, or while the kernel or an open file holds it).
    void Detach(uint64_t folder, const std::string& name)
    {
        Node& parent = m_live[folder];
        const auto it = parent.entries.find(name);
        if (it == parent.entries.end())
            return;
        const uint64_t number = it->second;
        parent.entries.erase(it);
        parent.mtime = parent.ctime = Now();
        Node* node = Find(number);
        if (node == nullptr)
            return;
        if (S_ISDIR(node->mode)) {
            --parent.nlink;
            node->nlink = 0;
        } else if (node->nlink > 0) {
            --node->nlink;
        }
        node->ctime = Now();
        Collect(number);
    }

    void Attach(uint64_t folder, const std::string& name, uint64_t number)
    {
        Node& parent = m_live[folder];
        parent.entries[name] = number;
        parent.mtime = parent.ctime = Now();
        Node& node = m_live[number];
        if (S_ISDIR(node.mode))
            ++parent.nlink;
        node.ctime = Now();
    }

    void Looked(uint64_t number, uint64_t count = 1) { m_lookups[number] += count; }
    void Forget(uint64_t number, uint64_t count)
    {
        auto it = m_lookups.find(number);
        if (it == m_lookups.end())
            return;
        it->second = it->second > count ? it->second - count : 0;
        if (it->second == 0)
            m_lookups.erase(it);
        Collect(number);
    }
    void Opened(uint64_t number) { ++m_opens[number]; }
    void Released(uint64_t number)
    {
        auto it = m_opens.find(number);
        if (it != m_opens.end() && --it->second <= 0)
            m_opens.erase(it);
        Collect(number);
    }

    // --- data -------------------------------------------------------------------

    int DataFd(uint64_t number)
    {
        const auto it = m_dataFds.find(number);
        if (it != m_dataFds.end())
            return it->second;
        const int fd = open(LivePath(number).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            m_dataFds[number] = fd;
        return fd;
    }

    int Write(uint64_t number, const char* data, size_t size, off_t offset, size_t* written)
    {
        Node* node = Find(number);
        const int fd = DataFd(number);
        if (node == nullptr || fd < 0)
            return EIO;
        size_t done = 0;
        while (done < size) {
            const ssize_t n = pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n < 0 ? errno : EIO;
            done += static_cast<size_t>(n);
        }
        *written = done;
        if (static_cast<uint64_t>(offset) + done > node->size)
            node->size = static_cast<uint64_t>(offset) + done;
        node->mtime = node->ctime = Now();
        m_dirty.insert(number);
        return 0;
    }

    // A size set with truncate: metadata, durable at the next point; the
    // data beyond it is not.
    int Truncate(uint64_t number, uint64_t size)
    {
        Node* node = Find(number);
        const int fd = DataFd(number);
        if (node == nullptr || fd < 0)
            return EIO;
        if (ftruncate(fd, static_cast<off_t>(size)) != 0)
            return errno;
        node->size = size;
        node->mtime = node->ctime = Now();
        m_truncations[number].push_back(size);
        m_dirty.insert(number);
        return 0;
    }

    // --- durability -------------------------------------------------------------

    // The whole live metadata becomes durable; the files keep their durable
    // data, with the sizes set by truncate since applied to it.
    void CommitMetadata()
    {
        ++m_counts.metadata;
        Table durable;
        CopyReachable(FUSE_ROOT_ID, durable);
        for (auto& [number, node] : durable) {
            if (!S_ISREG(node.mode))
                continue;
            const std::string path = DurablePath(number);
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0)
                continue;
            const auto truncations = m_truncations.find(number);
            if (truncations != m_truncations.end()) {
                for (uint64_t size : truncations->second)
                    (void)!ftruncate(fd, static_cast<off_t>(size));
                m_truncations.erase(truncations);
            }
            struct stat st;
            node.size = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
            close(fd);
        }
        for (const auto& [number, node] : m_durable)
            if (durable.count(number) == 0 && S_ISREG(node.mode))
                unlink(DurablePath(number).c_str());
        m_durable = std::move(durable);
    }

    // A file's data becomes durable (after all metadata).
    void CommitData(uint64_t number)
    {
        const auto durable = m_durable.find(number);
        const Node* live = Find(number);
        if (durable == m_durable.end() || live == nullptr || !S_ISREG(live->mode))
            return;
        if (m_dirty.count(number) != 0) {
            CopyData(LivePath(number), DurablePath(number));
            m_dirty.erase(number);
        }
        durable->second.size = live->size;
        m_truncations.erase(number);
    }

    void Fsync(uint64_t number)
    {
        CommitMetadata();
        ++m_counts.data;
        CommitData(number);
    }

    void Syncfs()
    {
        CommitMetadata();
        ++m_counts.syncfs;
        const std::set<uint64_t> dirty = m_dirty;
        for (uint64_t number : dirty)
            CommitData(number);
    }

    // The power cut: the live state becomes the durable one. Objects that
    // did not survive but that the kernel still holds stay as nameless
    // orphans until it lets them go. Answers the objects the kernel knows.
    std::vector<uint64_t> Cut()
    {
        ++m_counts.cuts;
        Table live = m_durable;
        for (const auto& [number, node] : m_live) {
            if (live.count(number) != 0 || (m_lookups.count(number) == 0 && m_opens.count(number) == 0))
                continue;
            Node orphan = node;
            orphan.entries.clear();
            orphan.nlink = 0;
            orphan.size = 0;
            live[number] = orphan;
        }
        for (auto it = m_dataFds.begin(); it != m_dataFds.end();) {
            const auto kept = live.find(it->first);
            if (kept == live.end()) {
                close(it->second);
                unlink(LivePath(it->first).c_str());
                it = m_dataFds.erase(it);
                continue;
            }
            ++it;
        }
        for (const auto& [number, node] : live) {
            if (!S_ISREG(node.mode))
                continue;
            if (m_durable.count(number) == 0) {
                if (ftruncate(DataFd(number), 0) != 0)
                    fprintf(stderr, "tarvolin-model-fs: cannot empty the orphan %llu\n",
                            static_cast<unsigned long long>(number));
            } else if (m_dirty.count(number) != 0 || m_live.count(number) == 0) {
                // Written since its data was durable, or gone from the live
                // table (and its data with it) since.
                CopyData(DurablePath(number), LivePath(number));
            }
        }
        // Data files of objects the live table had and the new one lacks.
        for (const auto& [number, node] : m_live)
            if (live.count(number) == 0 && S_ISREG(node.mode))
                unlink(LivePath(number).c_str());
        m_live = std::move(live);
        m_dirty.clear();
        m_truncations.clear();
        std::vector<uint64_t> known;
        for (const auto& [number, count] : m_lookups)
            known.push_back(number);
        return known;
    }

    Counts GetCounts() const { return m_counts; }

private:
    static timespec Now()
    {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        return now;
    }

    std::string LivePath(uint64_t number) const { return m_backing + "/live/" + std::to_string(number); }
    std::string DurablePath(uint64_t number) const { return m_backing + "/durable/" + std::to_string(number); }

    // The objects reachable from the folder, with their names: orphans
    // (unlinked, still open) are not part of what a cut keeps.
    void CopyReachable(uint64_t number, Table& into) const
    {
        const auto it = m_live.find(number);
        if (it == m_live.end() || into.count(number) != 0)
            return;
        into[number] = it->second;
        if (S_ISDIR(it->second.mode))
            for (const auto& [name, child] : it->second.entries)
                CopyReachable(child, into);
    }

    // An object no name, no kernel reference and no open file holds goes.
    void Collect(uint64_t number)
    {
        if (number == FUSE_ROOT_ID)
            return;
        const Node* node = Find(number);
        if (node == nullptr || node->nlink > 0 || m_lookups.count(number) != 0 || m_opens.count(number) != 0)
            return;
        const auto fd = m_dataFds.find(number);
        if (fd != m_dataFds.end()) {
            close(fd->second);
            m_dataFds.erase(fd);
        }
        if (S_ISREG(node->mode))
            unlink(LivePath(number).c_str());
        m_dirty.erase(number);
        m_truncations.erase(number);
        m_live.erase(number);
    }

    // Replaces the content of `to` by that of `from` in place (the file
    // keeps its identity, and a descriptor open on it stays valid).
    static bool CopyData(const std::string& from, const std::string& to)
    {
        const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0)
            return false;
        const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (out < 0) {
            close(in);
            return false;
        }
        bool ok = ftruncate(out, 0) == 0;
        std::vector<char> buffer(1 << 20);
        while (ok) {
            const ssize_t n = read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            for (ssize_t done = 0; ok && done < n;) {
                const ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                ok = w > 0;
                done += w > 0 ? w : 0;
            }
        }
        close(in);
        close(out);
        if (!ok)
            fprintf(stderr, "tarvolin-model-fs: cannot copy %s to %s\n", from.c_str(), to.c_str());
        return ok;
    }

    std::mutex m_mutex;
    std::string m_backing;
    Table m_live;
    Table m_durable;
    uint64_t m_next = FUSE_ROOT_ID + 1;
    std::map<uint64_t, uint64_t> m_lookups;
    std::map<uint64_t, int> m_opens;
    std::map<uint64_t, int> m_dataFds;
    std::set<uint64_t> m_dirty; // live data that differs from the durable data
    std::map<uint64_t, std::vector<uint64_t>> m_truncations;
    Counts m_counts;
};

Model* g_model = nullptr;
fuse_session* g_session = nullptr;

using Lock = std::lock_guard<std::mutex>;

// Names and attributes are never cached by the kernel.
void ReplyEntry(fuse_req_t req, uint64_t number)
{
    fuse_entry_param entry;
    memset(&entry, 0, sizeof entry);
    entry.ino = number;
    entry.generation = 1;
    entry.attr_timeout = 0;
    entry.entry_timeout = 0;
    g_model->Attributes(number, *g_model->Find(number), &entry.attr);
    g_model->Looked(number);
    fuse_reply_entry(req, &entry);
}

bool ValidName(const char* name)
{
    return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0 && strlen(name) <= 255;
}

// An error for making `name` in `folder`, or 0.
int CheckNew(uint64_t folder, const char* name)
{
    const Node* parent = g_model->Find(folder);
    if (parent == nullptr)
        return ENOENT;
    if (!S_ISDIR(parent->mode))
        return ENOTDIR;
    if (parent->nlink == 0)
        return ENOENT; // a removed folder
    if (!ValidName(name))
        return strlen(name) > 255 ? ENAMETOOLONG : EINVAL;
    if (g_model->Child(folder, name) != 0)
        return EEXIST;
    return 0;
}

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    Lock lock(g_model->Mutex());
    const uint64_t number = g_model->Child(parent, name);
    if (number == 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    ReplyEntry(req, number);
}

void OpForget(fuse_req_t req, fuse_ino_t ino, uint64_t count)
{
    {
        Lock lock(g_model->Mutex());
        g_model->Forget(ino, count);
    }
    fuse_reply_none(req);
}

void OpForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets)
{
    {
        Lock lock(g_model->Mutex());
        for (size_t i = 0; i < count; ++i)
            g_model->Forget(forgets[i].ino, forgets[i].nlookup);
    }
    fuse_reply_none(req);
}

void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
{
    Lock lock(g_model->Mutex());
    const Node* node = g_model->Find(ino);
    if (node == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    g_model->Attributes(ino, *node, &st);
    fuse_reply_attr(req, &st, 0);
}

timespec TimeOf(const timespec& given, bool now)
{
    if (!now)
        return given;
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

void OpSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int set, fuse_file_info*)
{
    Lock lock(g_model->Mutex());
    Node* node = g_model->Find(ino);
    if (node == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (set & FUSE_SET_ATTR_SIZE) {
        if (!S_ISREG(node->mode)) {
            fuse_reply_err(req, S_ISDIR(node->mode) ? EISDIR : EINVAL);
            return;
        }
        const int error = g_model->Truncate(ino, static_cast<uint64_t>(attr->st_size));
        if (error != 0) {
            fuse_reply_err(req, error);
            return;
        }
        node = g_model->Find(ino);
    }
    if (set & FUSE_SET_ATTR_MODE)
        node->mode = (node->mode & S_IFMT) | (attr->st_mode & 07777);
    if (set & FUSE_SET_ATTR_UID)
        node->uid = attr->st_uid;
    if (set & FUSE_SET_ATTR_GID)
        node->gid = attr->st_gid;
    if (set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW))
        node->atime = TimeOf(attr->st_atim, set & FUSE_SET_ATTR_ATIME_NOW);
    if (set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW))
        node->mtime = TimeOf(attr->st_mtim, set & FUSE_SET_ATTR_MTIME_NOW);
    node->ctime = TimeOf(node->ctime, true);
    struct stat st;
    g_model->Attributes(ino, *node, &st);
    fuse_reply_attr(req, &st, 0);
}

void OpReadlink(fuse_req_t req, fuse_ino_t ino)
{
    Lock lock(g_model->Mutex());
    const Node* node = g_model->Find(ino);
    if (node == nullptr || !S_ISLNK(node->mode)) {
        fuse_reply_err(req, node == nullptr ? ENOENT : EINVAL);
        return;
    }
    fuse_reply_readlink(req, node->target.c_str());
}

void MakeAndReply(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, const std::string& target = {})
{
    Lock lock(g_model->Mutex());
    const int error = CheckNew(parent, name);
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    ReplyEntry(req, g_model->Make(parent, name, mode, fuse_req_ctx(req), target));
}

void OpMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t)
{
    if (!S_ISREG(mode)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    MakeAndReply(req, parent, name, mode);
}

void OpMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode)
{
    MakeAndReply(req, parent, name, S_IFDIR | (mode & 07777));
}

void OpSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name)
{
    MakeAndReply(req, parent, name, S_IFLNK | 0777, link);
}

void OpUnlink(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    Lock lock(g_model->Mutex());
    const uint64_t number = g_model->Child(parent, name);
    if (number == 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (S_ISDIR(g_model->Find(number)->mode)) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    g_model->Detach(parent, name);
    fuse_reply_err(req, 0);
}

void OpRmdir(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    Lock lock(g_model->Mutex());
    const uint64_t number = g_model->Child(parent, name);
    if (number == 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const Node* node = g_model->Find(number);
    if (!S_ISDIR(node->mode)) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    if (!node->entries.empty()) {
        fuse_reply_err(req, ENOTEMPTY);
        return;
    }
    g_model->Detach(parent, name);
    fuse_reply_err(req, 0);
}

void OpRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned int flags)
{
    Lock lock(g_model->Mutex());
    if ((flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE)) != 0 ||
        ((flags & RENAME_NOREPLACE) && (flags & RENAME_EXCHANGE))) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    const uint64_t moved = g_model->Child(parent, name);
    const Node* target = g_model->Find(newParent);
    if (moved == 0 || target == nullptr || !ValidName(newName)) {
        fuse_reply_err(req, moved == 0 || target == nullptr ? ENOENT : EINVAL);
        return;
    }
    if (!S_ISDIR(target->mode)) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    const uint64_t replaced = g_model->Child(newParent, newName);
    if (flags & RENAME_EXCHANGE) {
        if (replaced == 0) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        // Both are held while they have no name, and keep their links.
        const nlink_t movedLinks = g_model->Find(moved)->nlink;
        const nlink_t replacedLinks = g_model->Find(replaced)->nlink;
        g_model->Looked(moved);
        g_model->Looked(replaced);
        g_model->Detach(parent, name);
        g_model->Detach(newParent, newName);
        g_model->Find(moved)->nlink = movedLinks;
        g_model->Find(replaced)->nlink = replacedLinks;
        g_model->Attach(newParent, newName, moved);
        g_model->Attach(parent, name, replaced);
        g_model->Forget(moved, 1);
        g_model->Forget(replaced, 1);
        fuse_reply_err(req, 0);
        return;
    }
    if (replaced == moved) {
        fuse_reply_err(req, 0);
        return;
    }
    const bool movedIsFolder = S_ISDIR(g_model->Find(moved)->mode);
    if (replaced != 0) {
        if (flags & RENAME_NOREPLACE) {
            fuse_reply_err(req, EEXIST);
            return;
        }
        const Node* old = g_model->Find(replaced);
        if (movedIsFolder && !S_ISDIR(old->mode)) {
            fuse_reply_err(req, ENOTDIR);
            return;
        }
        if (!movedIsFolder && S_ISDIR(old->mode)) {
            fuse_reply_err(req, EISDIR);
            return;
        }
        if (S_ISDIR(old->mode) && !old->entries.empty()) {
            fuse_reply_err(req, ENOTEMPTY);
            return;
        }
        g_model->Detach(newParent, newName);
    }
    // The moved object keeps its links while it changes folders.
    Node* node = g_model->Find(moved);
    const nlink_t links = node->nlink;
    g_model->Looked(moved); // held while it has no name
    g_model->Detach(parent, name);
    g_model->Find(moved)->nlink = links;
    g_model->Attach(newParent, newName, moved);
    g_model->Forget(moved, 1);
    fuse_reply_err(req, 0);
}

void OpLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName)
{
    Lock lock(g_model->Mutex());
    Node* node = g_model->Find(ino);
    if (node == nullptr || node->nlink == 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (S_ISDIR(node->mode)) {
        fuse_reply_err(req, EPERM);
        return;
    }
    const int error = CheckNew(newParent, newName);
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    ++node->nlink;
    g_model->Attach(newParent, newName, ino);
    ReplyEntry(req, ino);
}

// Pages of an earlier version never outlive a cut: every open drops them.
void Opened(fuse_file_info* fi, uint64_t number)
{
    fi->fh = number;
    fi->keep_cache = 0;
    fi->direct_io = 0;
    g_model->Opened(number);
}

void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    Lock lock(g_model->Mutex());
    const Node* node = g_model->Find(ino);
    if (node == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (!S_ISREG(node->mode)) {
        fuse_reply_err(req, S_ISDIR(node->mode) ? EISDIR : ELOOP);
        return;
    }
    if ((fi->flags & O_TRUNC) && (fi->flags & O_ACCMODE) != O_RDONLY && node->size > 0) {
        const int error = g_model->Truncate(ino, 0);
        if (error != 0) {
            fuse_reply_err(req, error);
            return;
        }
    }
    Opened(fi, ino);
    fuse_reply_open(req, fi);
}

void OpCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi)
{
    Lock lock(g_model->Mutex());
    const int error = CheckNew(parent, name);
    if (error != 0) {
        fuse_reply_err(req, error);
        return;
    }
    const uint64_t number = g_model->Make(parent, name, S_IFREG | (mode & 07777), fuse_req_ctx(req));
    fuse_entry_param entry;
    memset(&entry, 0, sizeof entry);
    entry.ino = number;
    entry.generation = 1;
    g_model->Attributes(number, *g_model->Find(number), &entry.attr);
    g_model->Looked(number);
    Opened(fi, number);
    fuse_reply_create(req, &entry, fi);
}

void OpRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*)
{
    Lock lock(g_model->Mutex());
    const int fd = g_model->Find(ino) != nullptr ? g_model->DataFd(ino) : -1;
    if (fd < 0) {
        fuse_reply_err(req, EIO);
        return;
    }
    std::vector<char> buffer(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, buffer.data() + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fuse_reply_err(req, errno);
            return;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    fuse_reply_buf(req, buffer.data(), done);
}

void OpWrite(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t offset, fuse_file_info*)
{
    Lock lock(g_model->Mutex());
    size_t written = 0;
    const int error = g_model->Write(ino, data, size, offset, &written);
    if (error != 0)
        fuse_reply_err(req, error);
    else
        fuse_reply_write(req, written);
}

void OpFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

void OpRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
{
    {
        Lock lock(g_model->Mutex());
        g_model->Released(ino);
    }
    fuse_reply_err(req, 0);
}

void OpFsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*)
{
    {
        Lock lock(g_model->Mutex());
        g_model->Fsync(ino);
    }
    fuse_reply_err(req, 0);
}

void OpOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    Lock lock(g_model->Mutex());
    const Node* node = g_model->Find(ino);
    if (node == nullptr || !S_ISDIR(node->mode)) {
        fuse_reply_err(req, node == nullptr ? ENOENT : ENOTDIR);
        return;
    }
    auto listing = std::make_unique<Listing>();
    listing->entries.push_back({".", ino, S_IFDIR});
    listing->entries.push_back({"..", ino, S_IFDIR});
    for (const auto& [name, number] : node->entries) {
        const Node* child = g_model->Find(number);
        listing->entries.push_back({name, number, child != nullptr ? child->mode : S_IFREG});
    }
    fi->fh = reinterpret_cast<uint64_t>(listing.release());
    fi->cache_readdir = 0;
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

void OpReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi)
{
    const Listing* listing = reinterpret_cast<const Listing*>(fi->fh);
    std::vector<char> buffer(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(offset); i < listing->entries.size(); ++i) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = listing->entries[i].number;
        st.st_mode = listing->entries[i].mode;
        const size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, listing->entries[i].name.c_str(),
                                              &st, static_cast<off_t>(i + 1));
        if (need > size - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void OpReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
{
    delete reinterpret_cast<Listing*>(fi->fh);
    fuse_reply_err(req, 0);
}

void OpFsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info*)
{
    {
        Lock lock(g_model->Mutex());
        g_model->CommitMetadata();
    }
    fuse_reply_err(req, 0);
}

std::string g_backing;

void OpStatfs(fuse_req_t req, fuse_ino_t)
{
    struct statvfs st;
    if (statvfs(g_backing.c_str(), &st) != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

void OpSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size, int flags)
{
    Lock lock(g_model->Mutex());
    Node* node = g_model->Find(ino);
    if (node == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const bool present = node->xattrs.count(name) != 0;
    if ((flags & XATTR_CREATE) && present) {
        fuse_reply_err(req, EEXIST);
        return;
    }
    if ((flags & XATTR_REPLACE) && !present) {
        fuse_reply_err(req, ENODATA);
        return;
    }
    node->xattrs[name] = std::string(value, size);
    clock_gettime(CLOCK_REALTIME, &node->ctime);
    fuse_reply_err(req, 0);
}

void ReplyBytes(fuse_req_t req, const std::string& bytes, size_t size)
{
    if (size == 0)
        fuse_reply_xattr(req, bytes.size());
    else if (size < bytes.size())
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, bytes.data(), bytes.size());
}

void OpGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size)
{
    Lock lock(g_model->Mutex());
    const Node* node = g_model->Find(ino);
    if (node == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const auto it = node->xattrs.find(name);
    if (it == node->xattrs.end()) {
        fuse_reply_err(req, ENODATA);
        return;
    }
    ReplyBytes(req, it->second, size);
}

void OpListxattr(fuse_req_t req, fuse_ino_t ino, size_t size)
{
    Lock lock(g_model->Mutex());
    const Node* node = g_model->Find(ino);
    if (node == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    std::string names;
    for (const auto& [name, value] : node->xattrs)
        names += name + '\0';
    ReplyBytes(req, names, size);
}

void OpRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name)
{
    Lock lock(g_model->Mutex());
    Node* node = g_model->Find(ino);
    if (node == nullptr || node->xattrs.erase(name) == 0) {
        fuse_reply_err(req, node == nullptr ? ENOENT : ENODATA);
        return;
    }
    clock_gettime(CLOCK_REALTIME, &node->ctime);
    fuse_reply_err(req, 0);
}

void OpInit(void*, fuse_conn_info* conn)
{
    // Every write reaches the server at once, in order: nothing waits in the
    // kernel's pages for a later writeback.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC)
        conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA)
        conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
}

// --- control --------------------------------------------------------------------------

bool SendLine(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string Answer(const std::string& command)
{
    if (command == "sync") {
        Lock lock(g_model->Mutex());
        g_model->Syncfs();
        return "ok";
    }
    if (command == "cut") {
        std::vector<uint64_t> known;
        {
            Lock lock(g_model->Mutex());
            known = g_model->Cut();
        }
        // Outside the lock: an invalidation may wait for the kernel, which
        // may wait for a request of ours.
        for (uint64_t number : known)
            fuse_lowlevel_notify_inval_inode(g_session, number, 0, 0);
        return "ok";
    }
    if (command == "counts") {
        Counts counts;
        {
            Lock lock(g_model->Mutex());
            counts = g_model->GetCounts();
        }
        return "ok metadata=" + std::to_string(counts.metadata) + " data=" + std::to_string(counts.data) +
               " syncfs=" + std::to_string(counts.syncfs) + " cuts=" + std::to_string(counts.cuts);
    }
    return "error unknown command";
}

void Serve(int listener)
{
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        // A client that says nothing does not hold the others up for long.
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string pending;
        char chunk[256];
        bool open = true;
        while (open) {
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || pending.size() > 4096)
                break;
            pending.append(chunk, static_cast<size_t>(n));
            for (size_t end; open && (end = pending.find('\n')) != std::string::npos;) {
                const std::string command = pending.substr(0, end);
                pending.erase(0, end + 1);
                open = SendLine(fd, Answer(command));
            }
        }
        close(fd);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s <mount point> <backing folder> <control socket>\n", argv[0]);
        return 2;
    }
    // The test that started it ends it; should the test die, so does it (and
    // unmounts).
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        return 1;

    g_backing = argv[2];
    Model model(g_backing);
    if (!model.Prepare()) {
        fprintf(stderr, "tarvolin-model-fs: cannot make the backing folder %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    g_model = &model;

    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (listener < 0 || strlen(argv[3]) >= sizeof address.sun_path) {
        fprintf(stderr, "tarvolin-model-fs: cannot make the control socket %s\n", argv[3]);
        return 1;
    }
    strcpy(address.sun_path, argv[3]);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 16) != 0) {
        fprintf(stderr, "tarvolin-model-fs: cannot listen on %s: %s\n", argv[3], strerror(errno));
        return 1;
    }

    fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof ops);
    ops.init = OpInit;
    ops.lookup = OpLookup;
    ops.forget = OpForget;
    ops.forget_multi = OpForgetMulti;
    ops.getattr = OpGetattr;
    ops.setattr = OpSetattr;
    ops.readlink = OpReadlink;
    ops.mknod = OpMknod;
    ops.mkdir = OpMkdir;
    ops.unlink = OpUnlink;
    ops.rmdir = OpRmdir;
    ops.symlink = OpSymlink;
    ops.rename = OpRename;
    ops.link = OpLink;
    ops.open = OpOpen;
    ops.read = OpRead;
    ops.write = OpWrite;
    ops.flush = OpFlush;
    ops.release = OpRelease;
    ops.fsync = OpFsync;
    ops.opendir = OpOpendir;
    ops.readdir = OpReaddir;
    ops.releasedir = OpReleasedir;
    ops.fsyncdir = OpFsyncdir;
    ops.statfs = OpStatfs;
    ops.setxattr = OpSetxattr;
    ops.getxattr = OpGetxattr;
    ops.listxattr = OpListxattr;
    ops.removexattr = OpRemovexattr;
    ops.create = OpCreate;

    // auto_unmount: a server that dies unannounced leaves no mount behind.
    char program[] = "tarvolin-model-fs";
    char option[] = "-o";
    char options[] = "fsname=tarvolin-model,subtype=tarvolin-model,auto_unmount";
    char* arguments[] = {program, option, options, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, arguments);
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (session == nullptr) {
        fprintf(stderr, "tarvolin-model-fs: no FUSE session\n");
        return 1;
    }
    g_session = session;
    if (fuse_set_signal_handlers(session) != 0 || fuse_session_mount(session, argv[1]) != 0) {
        fprintf(stderr, "tarvolin-model-fs: cannot mount at %s\n", argv[1]);
        fuse_session_destroy(session);
        return 1;
    }
    std::thread control(Serve, listener);
    control.detach();
    printf("ready\n");
    fflush(stdout);
    const int result = fuse_session_loop(session);
    fuse_remove_signal_handlers(session);
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    unlink(argv[3]);
    // (The control thread ends with the process.)
    _exit(result == 0 ? 0 : 1);
}
