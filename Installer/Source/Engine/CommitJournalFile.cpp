// The journal on disk: the state folder, one journal file (written whole,
// locked by its owner), and what lies at a path.
#include "Installer/Source/Engine/CommitJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "Installer/Source/Engine/CommitDisk.h"
#include "Installer/Source/Engine/CommitJournalInternal.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "System/File/Path.h"
#include "System/SHA1.h"

namespace CommitJournal {

using namespace Internal;

namespace Internal {

std::string Slash(const std::string& path) { return BackslashesToSlashes(path); }

bool SameObject(const Identity& found, const Identity& recorded)
{
    // The birth time counts where both were taken with it (a file system
    // or a system without it, or a journal of one, gives none).
    return recorded.known && found.device == recorded.device && found.inode == recorded.inode &&
           (recorded.born == 0 || found.born == 0 || found.born == recorded.born);
}

} // namespace Internal

namespace {

// A journal larger than this is no journal of ours.
constexpr off_t k_largestJournal = off_t(1) << 31;

bool SameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool SyncFolder(const std::string& folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

// A journal's folder, opened once by path (the links on the way to it are
// the person's own), and its name in it: every call on the journal's names
// goes relative to the folder, and none follows a link at the name.
class InFolder {
public:
    explicit InFolder(const std::string& path)
    {
        const size_t slash = path.find_last_of('/');
        m_name = slash == std::string::npos ? path : path.substr(slash + 1);
        const std::string folder = slash == std::string::npos ? std::string(".")
                                   : slash == 0                ? std::string("/")
                                                               : path.substr(0, slash);
        m_fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    ~InFolder()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

    int Folder() const { return m_fd; }
    const std::string& Name() const { return m_name; }
    // The object at the name (never one a link leads to).
    bool Stat(const std::string& name, struct stat* st) const
    {
        return m_fd >= 0 && fstatat(m_fd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    bool Unlink(const std::string& name) const { return m_fd >= 0 && unlinkat(m_fd, name.c_str(), 0) == 0; }
    // rename(2) within the folder (flags of renameat2).
    bool Rename(const std::string& from, const std::string& to, unsigned int flags) const
    {
        return m_fd >= 0 && renameat2(m_fd, from.c_str(), m_fd, to.c_str(), flags) == 0;
    }

private:
    int m_fd = -1;
    std::string m_name;
};

// A journal's new version: a file in the folder, locked, holding the text
// and made durable, under the name `fresh`; its descriptor, or -1. Where the
// file system allows it the file is made without a name (O_TMPFILE) and
// named only once it is locked and whole, so that no other start ever finds
// it unlocked and takes it for the remains of a dead run. Elsewhere it is
// locked the moment it is made, and made again when a start beside took it
// in between.
int WriteVersion(const InFolder& folder, const std::string& fresh, const std::string& text)
{
    if (folder.Folder() < 0)
        return -1;
    int fd = openat(folder.Folder(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !WriteAll(fd, text) || fdatasync(fd) != 0) {
            close(fd);
            return -1;
        }
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        bool named = linkat(AT_FDCWD, self, folder.Folder(), fresh.c_str(), AT_SYMLINK_FOLLOW) == 0;
        if (!named && errno == EEXIST) {
            folder.Unlink(fresh); // a version of ours a failed write left
            named = linkat(AT_FDCWD, self, folder.Folder(), fresh.c_str(), AT_SYMLINK_FOLLOW) == 0;
        }
        if (named)
            return fd;
        close(fd); // no /proc: made again with a name
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        folder.Unlink(fresh); // a version of ours a failed write left, or one a start took
        fd = openat(folder.Folder(), fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        if (!WriteAll(fd, text) || fdatasync(fd) != 0) {
            close(fd);
            folder.Unlink(fresh);
            return -1;
        }
        return fd;
    }
    return -1;
}

std::mutex g_folderLock;
std::string g_folder;

// "<folder>/commit-<16 hex>.journal", not taken by a journal or its new version.
std::string NewJournalPath(const std::string& folder)
{
    for (int attempt = 0; attempt < 64; ++attempt) {
        uint64_t random = 0;
        const int urandom = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (urandom >= 0) {
            if (read(urandom, &random, sizeof random) != static_cast<ssize_t>(sizeof random))
                random = 0;
            close(urandom);
        }
        if (random == 0)
            random = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(time(nullptr)) ^
                     static_cast<uint64_t>(attempt);
        char name[64];
        std::snprintf(name, sizeof name, "%s%016" PRIx64 "%s", k_prefix, random, k_suffix);
        const std::string path = folder + "/" + name;
        if (!IsOccupied(path) && !IsOccupied(path + k_newSuffix))
            return path;
    }
    return std::string();
}

} // namespace

// --- what is on disk -------------------------------------------------------------------------

bool Probe(const std::string& path, Identity* id, Kind* kind)
{
    return CommitDisk::Probe(path, id, kind);
}

bool ProbeAt(int folder, const std::string& name, Identity* id, Kind* kind)
{
    return folder >= 0 && !name.empty() && name.find('/') == std::string::npos &&
           CommitDisk::ProbeAt(folder, name.c_str(), id, kind);
}

bool IsOccupied(const std::string& path)
{
    return CommitDisk::IsOccupied(path);
}

bool Holds(const std::string& path, const Identity& id, Kind kind)
{
    Identity found;
    Kind foundKind = k_file;
    if (!id.known || !Probe(path, &found, &foundKind))
        return false;
    // The size is no part of it: a committed file the game rewrote since is
    // still the install's file.
    return SameObject(found, id) && foundKind == kind;
}

bool TakeContent(const std::string& path, Identity* id)
{
    const int fd = open(Slash(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    bool whole = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    Tarvolin::SHA1::Context context;
    uint64_t size = 0;
    while (whole) {
        uint8_t block[64 * 1024];
        const ssize_t got = read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            whole = got == 0;
            break;
        }
        Tarvolin::SHA1::Update(&context, block, static_cast<uint32_t>(got));
        size += static_cast<uint64_t>(got);
    }
    close(fd);
    if (!whole)
        return false;
    uint8_t digest[Tarvolin::SHA1::kDigestSize];
    Tarvolin::SHA1::Final(&context, digest);
    static const char k_hex[] = "0123456789abcdef";
    id->content.clear();
    for (const uint8_t byte : digest) {
        id->content += k_hex[byte >> 4];
        id->content += k_hex[byte & 15];
    }
    id->size = size;
    id->sized = true;
    return true;
}

// --- the state folder ---------------------------------------------------------------------------

std::string GetFolder()
{
    {
        std::lock_guard<std::mutex> guard(g_folderLock);
        if (!g_folder.empty()) {
            mkdir(g_folder.c_str(), 0700);
            return g_folder;
        }
    }
    char base[Tarvolin::File::kFolderPathSize];
    if (!Tarvolin::File::GetStateFolderPath(base, sizeof base))
        return std::string();
    std::string folder(base);
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::string();
    return folder;
}

void SetFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> guard(g_folderLock);
    g_folder = folder;
}

File::~File() { Close(); }

File::File(File&& other) noexcept : m_fd(other.m_fd), m_path(std::move(other.m_path))
{
    other.m_fd = -1;
    other.m_path.clear();
}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        Close();
        m_fd = other.m_fd;
        m_path = std::move(other.m_path);
        other.m_fd = -1;
        other.m_path.clear();
    }
    return *this;
}

Result File::Write(const Plan& plan)
{
    std::string path = m_path;
    const bool first = path.empty();
    if (first) {
        const std::string folder = GetFolder();
        if (!folder.empty())
            path = NewJournalPath(folder);
        if (path.empty())
            return Result(Result::ERROR, FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (CommitJournal::Write)",
                                                         (folder.empty() ? std::string("Tarvolin") : folder).c_str()));
    }
    const std::string folder = path.substr(0, path.find_last_of('/'));
    const Result failed(Result::ERROR,
                        FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (CommitJournal::Write)", path.c_str()));
    const InFolder names(path);
    const std::string fresh = names.Name() + k_newSuffix;
    const int fd = WriteVersion(names, fresh, Format(plan));
    if (fd < 0)
        return failed;
    if (!names.Rename(fresh, names.Name(), 0)) {
        close(fd);
        names.Unlink(fresh);
        return failed;
    }
    if (m_fd >= 0)
        close(m_fd);
    m_fd = fd;
    m_path = path;
    // The new name on the disk (and, for a new journal, the state folder's
    // own name, which may be new as well).
    if (!SyncFolder(folder) || (first && !SyncFolder(folder.substr(0, std::max<size_t>(1, folder.find_last_of('/'))))))
        return failed;
    return Result();
}

void File::Remove()
{
    if (m_fd < 0)
        return;
    const InFolder names(m_path);
    struct stat mine, named;
    if (fstat(m_fd, &mine) == 0 && names.Stat(names.Name(), &named) && SameObject(mine, named))
        names.Unlink(names.Name());
    Close();
}

void File::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_path.clear();
}

bool File::Adopt(const std::string& path, int* error)
{
    Close();
    int ignored = 0;
    int& why = error != nullptr ? *error : ignored;
    why = 0;
    const InFolder names(path);
    if (names.Folder() < 0) {
        why = errno;
        return false;
    }
    const int fd = openat(names.Folder(), names.Name().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // A link at the name is no journal of ours: as if it were gone.
        why = errno == ELOOP ? ENOENT : errno;
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        why = errno == EAGAIN ? EWOULDBLOCK : errno;
        close(fd);
        return false;
    }
    struct stat mine, named;
    if (fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode) || !names.Stat(names.Name(), &named) ||
        !SameObject(mine, named)) {
        // Replaced or removed meanwhile (by a run that wrote a new version).
        why = ENOENT;
        close(fd);
        return false;
    }
    m_fd = fd;
    m_path = path;
    return true;
}

bool File::Peek(const std::string& path, std::string* text)
{
    text->clear();
    const InFolder names(path);
    const int fd = names.Folder() < 0 ? -1 : openat(names.Folder(), names.Name().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    File peeked;
    peeked.m_fd = fd;
    return peeked.ReadText(text);
}

bool File::ReadText(std::string* text) const
{
    struct stat st;
    text->clear();
    if (m_fd < 0 || fstat(m_fd, &st) != 0 || st.st_size < 0 || st.st_size > k_largestJournal)
        return false;
    text->assign(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < text->size()) {
        const ssize_t n = pread(m_fd, text->data() + done, text->size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool File::Read(Plan* plan) const
{
    std::string text;
    return ReadText(&text) && Parse(text, plan);
}

std::string File::SetAside()
{
    if (m_fd < 0)
        return std::string();
    const InFolder names(m_path);
    struct stat mine, named;
    if (fstat(m_fd, &mine) != 0 || !names.Stat(names.Name(), &named) || !SameObject(mine, named))
        return std::string();
    // Never over anything: "<name>.broken", else "<name>.<n>.broken".
    for (int n = 0; n < 100; ++n) {
        const std::string suffix = n == 0 ? std::string(".broken") : std::string(1, '.').append(std::to_string(n)).append(".broken");
        if (names.Rename(names.Name(), names.Name() + suffix, RENAME_NOREPLACE)) {
            const std::string aside = m_path + suffix;
            Close();
            return aside;
        }
        if (errno != EEXIST)
            break;
    }
    return std::string();
}

} // namespace CommitJournal
