#include "Installer/Source/Engine/CommitJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "System/Checksum.h"
#include "System/File/Path.h"

namespace CommitJournal {

namespace {

constexpr char k_magic[] = "TarvolinCommitJournal 1";
constexpr char k_prefix[] = "commit-";
constexpr char k_suffix[] = ".journal";
constexpr char k_newSuffix[] = ".new";
// A journal larger than this is no journal of ours.
constexpr off_t k_largestJournal = off_t(1) << 31;

// --- text ---------------------------------------------------------------------------

// Appends the text to out, every byte below 0x21, 0x7f and '%' as "%XX".
void AppendEscaped(std::string& out, const std::string& text)
{
    static const char k_hex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || byte == '%') {
            out += '%';
            out += k_hex[byte >> 4];
            out += k_hex[byte & 15];
        } else {
            out += c;
        }
    }
}

std::string Escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    AppendEscaped(out, text);
    return out;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool Unescape(const std::string& text, std::string* out)
{
    out->clear();
    out->reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return false;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0)
            return false;
        *out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// Four fields: device, inode, size ("-" when it does not count) and birth
// time in nanoseconds ("-" when the file system does not tell it), or four
// "-" for an identity not taken.
std::string IdentityText(const Identity& id)
{
    if (!id.known)
        return "- - - -";
    std::string text = std::to_string(id.device) + " " + std::to_string(id.inode) + " ";
    text += id.sized ? std::to_string(id.size) : std::string("-");
    text += " ";
    text += id.born != 0 ? std::to_string(id.born) : std::string("-");
    return text;
}

std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t blank = line.find(' ', start);
        fields.push_back(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos)
            return fields;
        start = blank + 1;
    }
}

bool ParseNumber(const std::string& text, uint64_t* value)
{
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// The four fields of IdentityText from `at`.
bool ParseIdentity(const std::vector<std::string>& f, size_t at, Identity* id)
{
    *id = Identity();
    if (f[at] == "-" && f[at + 1] == "-" && f[at + 2] == "-" && f[at + 3] == "-")
        return true;
    if (!ParseNumber(f[at], &id->device) || !ParseNumber(f[at + 1], &id->inode))
        return false;
    id->known = true;
    if (f[at + 2] != "-") {
        id->sized = true;
        if (!ParseNumber(f[at + 2], &id->size))
            return false;
    }
    return f[at + 3] == "-" || (ParseNumber(f[at + 3], &id->born) && id->born != 0);
}

bool ParseKind(const std::string& text, Kind* kind)
{
    if (text == "f")
        *kind = k_file;
    else if (text == "d")
        *kind = k_folder;
    else
        return false;
    return true;
}

const char* PhaseName(Phase phase)
{
    switch (phase) {
    case Phase::staged: return "staged";
    case Phase::commit: return "commit";
    case Phase::undo: return "undo";
    }
    return "staged";
}

uint32_t Checksum(const std::string& text)
{
    uint32_t crc = 0;
    for (size_t at = 0; at < text.size();) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(text.size() - at, 1u << 30));
        crc = Tarvolin::Checksum::CRC32(reinterpret_cast<const uint8_t*>(text.data() + at), chunk, crc);
        at += chunk;
    }
    return crc;
}

// --- disk ------------------------------------------------------------------------------

std::string Slash(const std::string& path) { return BackslashesToSlashes(path); }

bool SameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool SameObject(const Identity& found, const Identity& recorded)
{
    return recorded.known && found.device == recorded.device && found.inode == recorded.inode &&
           (recorded.born == 0 || found.born == recorded.born);
}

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

// --- settling ------------------------------------------------------------------------------

bool HasPrefixFolder(const std::string& path, const std::string& folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path[folder.size()] == '\\' || path[folder.size()] == '/');
}

// Where a path planned before the commit lies once the steps [from, to)
// (those not skipped) are done: a folder's rename takes what is inside it.
std::string Locate(const Plan& plan, std::string path, size_t from, size_t to)
{
    for (size_t j = from; j < to && j < plan.steps.size(); ++j) {
        const Step& step = plan.steps[j];
        if (step.skipped)
            continue;
        if (path == step.working)
            path = step.final;
        else if (HasPrefixFolder(path, step.working))
            path = step.final + path.substr(step.working.size());
    }
    return path;
}

// The object at the path is one of ours: the recorded one, or, for a
// working file whose identity was not taken yet (a run cut short while the
// objects were being made), an empty file; a link where a working file was
// (the shortcut maker puts its link in place of the empty file).
bool IsOurWorkingObject(const std::string& path, const Created& created)
{
    struct stat st;
    Identity found;
    if (lstat(Slash(path).c_str(), &st) != 0 || !Probe(path, &found))
        return false;
    if (created.kind == k_folder)
        return S_ISDIR(st.st_mode) && (!created.id.known || SameObject(found, created.id));
    if (S_ISLNK(st.st_mode))
        return true;
    if (!S_ISREG(st.st_mode))
        return false;
    if (!created.id.known)
        return st.st_size == 0;
    return SameObject(found, created.id);
}

// "<name>.%08x.link" beside a shortcut's name: the shortcut maker's working
// link (or, once exchanged, the empty file it replaced).
bool IsWorkingLinkOf(const std::string& entry, const std::string& name)
{
    static const char k_link[] = ".link";
    const size_t length = name.size() + 1 + 8 + sizeof k_link - 1;
    if (entry.size() != length || entry.compare(0, name.size(), name) != 0 || entry[name.size()] != '.' ||
        entry.compare(entry.size() - (sizeof k_link - 1), std::string::npos, k_link) != 0)
        return false;
    for (size_t i = name.size() + 1; i < name.size() + 9; ++i) {
        const char c = entry[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::string LinkTarget(const std::string& path)
{
    char target[4096];
    const ssize_t n = readlink(Slash(path).c_str(), target, sizeof target);
    return n > 0 && static_cast<size_t>(n) < sizeof target ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The shortcut maker puts its link in place of a committed empty file after
// the commit, through a working link "<name>.%08x.link" beside it. A run
// cut short there leaves that working link (before the exchange), or the
// empty file under the link's name (after it). Those go: the committed
// empty file itself, or a link beside a committed empty file or beside a
// link of the same target.
void RemoveShortcutLeftovers(const Plan& plan, Actions& actions)
{
    // By folder: each step's file and where it lies now (a new folder above
    // it took it along).
    std::map<std::string, std::vector<std::pair<const Step*, std::string>>> byFolder;
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        const Step& step = plan.steps[i];
        if (step.skipped || step.kind != k_file)
            continue;
        const std::string final = Locate(plan, step.final, i + 1, plan.steps.size());
        struct stat st;
        if (lstat(Slash(final).c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode) || Holds(final, step.fresh, k_file)) {
            const size_t slash = final.find_last_of("\\/");
            if (slash != std::string::npos)
                byFolder[final.substr(0, slash)].emplace_back(&step, final);
        }
    }
    for (const auto& [folder, steps] : byFolder) {
        DIR* listing = opendir(Slash(folder.empty() ? std::string("\\") : folder).c_str());
        if (listing == nullptr)
            continue;
        std::vector<std::pair<std::string, std::pair<const Step*, std::string>>> found;
        while (const dirent* entry = readdir(listing)) {
            for (const auto& step : steps)
                if (IsWorkingLinkOf(entry->d_name, step.second.substr(folder.size() + 1)))
                    found.emplace_back(entry->d_name, step);
        }
        closedir(listing);
        for (const auto& [name, step] : found) {
            const std::string path = folder + "\\" + name;
            const std::string& final = step.second;
            struct stat st;
            if (lstat(Slash(path).c_str(), &st) != 0)
                continue;
            const bool placeholder = Holds(path, step.first->fresh, k_file);
            const bool link = S_ISLNK(st.st_mode) &&
                              (Holds(final, step.first->fresh, k_file) || LinkTarget(path) == LinkTarget(final));
            if ((placeholder || link) && !actions.Remove(path))
                actions.RemoveFailed(path, k_file);
        }
    }
}

// The file systems holding the steps' folders, synced once each.
bool SyncFileSystems(const Plan& plan)
{
    std::set<std::string> folders;
    for (const Step& step : plan.steps) {
        for (const std::string* path : {&step.final, &step.working}) {
            const size_t slash = path->find_last_of("\\/");
            folders.insert(slash == std::string::npos || slash == 0 ? std::string("/") : Slash(path->substr(0, slash)));
        }
    }
    std::set<dev_t> synced;
    bool ok = true;
    for (const std::string& folder : folders) {
        struct stat st;
        if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || synced.count(st.st_dev) != 0)
            continue;
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue;
        synced.insert(st.st_dev);
        ok = syncfs(fd) == 0 && ok;
        close(fd);
    }
    return ok;
}

} // namespace

// --- text -------------------------------------------------------------------------------

std::string Format(const Plan& plan)
{
    std::string text;
    size_t lines = 0;
    auto line = [&](const std::string& content) {
        text += content;
        text += '\n';
        ++lines;
    };
    line(k_magic);
    line(std::string("phase ") + PhaseName(plan.phase));
    line("folder " + Escape(plan.folder));
    for (const Created& created : plan.created)
        line(std::string("created ") + static_cast<char>(created.kind) + " " + IdentityText(created.id) + " " +
             Escape(created.path));
    for (const Step& step : plan.steps) {
        std::string flags;
        if (step.optional)
            flags += 'o';
        if (step.skipped)
            flags += 's';
        if (step.kept)
            flags += 'k';
        if (step.placeholder)
            flags += 'p';
        if (flags.empty())
            flags = "-";
        line("step " + flags + " " + static_cast<char>(step.kind) + " " + IdentityText(step.fresh) + " " +
             static_cast<char>(step.oldKind) + " " + IdentityText(step.old) + " " + Escape(step.working) + " " +
             Escape(step.final) + " " + (step.trash.empty() ? std::string("-") : Escape(step.trash)));
    }
    // The removals may be many: each line is put together in place.
    for (const Removal& removal : plan.removals) {
        text += "remove ";
        text += static_cast<char>(removal.kind);
        text += ' ';
        text += IdentityText(removal.id);
        text += ' ';
        for (size_t i = 0; i < removal.owners.size(); ++i) {
            if (i > 0)
                text += ',';
            text += std::to_string(removal.owners[i]);
        }
        if (removal.owners.empty())
            text += '-';
        text += ' ';
        AppendEscaped(text, removal.path);
        text += '\n';
        ++lines;
    }
    char end[64];
    std::snprintf(end, sizeof end, "end %zu %08x", lines, Checksum(text));
    text += end;
    text += '\n';
    return text;
}

bool Parse(const std::string& text, Plan* plan)
{
    *plan = Plan();
    // The last line, and the checksum of everything before it.
    if (text.size() < 2 || text.back() != '\n')
        return false;
    const size_t lastStart = text.rfind('\n', text.size() - 2);
    if (lastStart == std::string::npos)
        return false;
    const std::string body = text.substr(0, lastStart + 1);
    const std::vector<std::string> end = Fields(text.substr(lastStart + 1, text.size() - lastStart - 2));
    uint64_t lines = 0;
    char expected[16];
    std::snprintf(expected, sizeof expected, "%08x", Checksum(body));
    if (end.size() != 3 || end[0] != "end" || !ParseNumber(end[1], &lines) || end[2] != expected)
        return false;

    uint64_t seen = 0;
    bool magic = false;
    bool phase = false;
    for (size_t start = 0; start < body.size();) {
        const size_t stop = body.find('\n', start);
        const std::string current = body.substr(start, stop - start);
        start = stop + 1;
        ++seen;
        if (!magic) {
            if (current != k_magic)
                return false;
            magic = true;
            continue;
        }
        const std::vector<std::string> f = Fields(current);
        if (f[0] == "phase" && f.size() == 2 && !phase) {
            phase = true;
            if (f[1] == "staged")
                plan->phase = Phase::staged;
            else if (f[1] == "commit")
                plan->phase = Phase::commit;
            else if (f[1] == "undo")
                plan->phase = Phase::undo;
            else
                return false;
        } else if (f[0] == "folder" && f.size() == 2) {
            if (!Unescape(f[1], &plan->folder))
                return false;
        } else if (f[0] == "created" && f.size() == 7) {
            Created created;
            if (!ParseKind(f[1], &created.kind) || !ParseIdentity(f, 2, &created.id) ||
                !Unescape(f[6], &created.path) || created.path.empty())
                return false;
            plan->created.push_back(std::move(created));
        } else if (f[0] == "step" && f.size() == 15) {
            Step step;
            if (f[1] != "-") {
                for (const char c : f[1]) {
                    if (c == 'o')
                        step.optional = true;
                    else if (c == 's')
                        step.skipped = true;
                    else if (c == 'k')
                        step.kept = true;
                    else if (c == 'p')
                        step.placeholder = true;
                    else
                        return false;
                }
            }
            if (!ParseKind(f[2], &step.kind) || !ParseIdentity(f, 3, &step.fresh) || !ParseKind(f[7], &step.oldKind) ||
                !ParseIdentity(f, 8, &step.old) || !Unescape(f[12], &step.working) || !Unescape(f[13], &step.final) ||
                step.working.empty() || step.final.empty())
                return false;
            if (f[14] != "-" && (!Unescape(f[14], &step.trash) || step.trash.empty()))
                return false;
            plan->steps.push_back(std::move(step));
        } else if (f[0] == "remove" && f.size() == 8) {
            Removal removal;
            if (!ParseKind(f[1], &removal.kind) || !ParseIdentity(f, 2, &removal.id) || !Unescape(f[7], &removal.path) ||
                removal.path.empty())
                return false;
            if (f[6] != "-") {
                size_t at = 0;
                while (at <= f[6].size()) {
                    size_t comma = f[6].find(',', at);
                    if (comma == std::string::npos)
                        comma = f[6].size();
                    uint64_t owner = 0;
                    if (!ParseNumber(f[6].substr(at, comma - at), &owner) || owner >= UINT32_MAX)
                        return false;
                    removal.owners.push_back(static_cast<uint32_t>(owner));
                    at = comma + 1;
                }
            }
            plan->removals.push_back(std::move(removal));
        } else {
            return false;
        }
    }
    if (!magic || !phase || seen != lines)
        return false;
    for (const Removal& removal : plan->removals)
        for (const uint32_t owner : removal.owners)
            if (owner >= plan->steps.size())
                return false;
    return true;
}

// --- disk -------------------------------------------------------------------------------------

namespace {

bool ProbeRelative(int folder, const char* name, Identity* id, Kind* kind)
{
    struct statx st;
    if (statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return false;
    *id = Identity();
    id->device = makedev(st.stx_dev_major, st.stx_dev_minor);
    id->inode = st.stx_ino;
    id->known = true;
    id->sized = !S_ISDIR(st.stx_mode);
    id->size = id->sized ? st.stx_size : 0;
    // Inode numbers are given out again at once; the birth time tells a new
    // file from the one that had the number before.
    if ((st.stx_mask & STATX_BTIME) != 0)
        id->born = static_cast<uint64_t>(st.stx_btime.tv_sec) * 1000000000u + st.stx_btime.tv_nsec;
    if (kind != nullptr)
        *kind = S_ISDIR(st.stx_mode) ? k_folder : k_file;
    return true;
}

} // namespace

bool Probe(const std::string& path, Identity* id, Kind* kind)
{
    return !path.empty() && ProbeRelative(AT_FDCWD, Slash(path).c_str(), id, kind);
}

bool ProbeAt(int folder, const std::string& name, Identity* id, Kind* kind)
{
    return folder >= 0 && !name.empty() && name.find('/') == std::string::npos &&
           ProbeRelative(folder, name.c_str(), id, kind);
}

bool IsOccupied(const std::string& path)
{
    struct stat st;
    return !path.empty() && lstat(Slash(path).c_str(), &st) == 0;
}

bool Holds(const std::string& path, const Identity& id, Kind kind)
{
    Identity found;
    Kind foundKind = k_file;
    if (!id.known || !Probe(path, &found, &foundKind))
        return false;
    return SameObject(found, id) && foundKind == kind && (!id.sized || kind == k_folder || found.size == id.size);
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

Result File::Write(const Plan& plan, bool durable)
{
    std::string path = m_path;
    if (path.empty()) {
        const std::string folder = GetFolder();
        if (!folder.empty())
            path = NewJournalPath(folder);
        if (path.empty())
            return Result(Result::ERROR, FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (CommitJournal::Write)",
                                                         (folder.empty() ? std::string("Tarvolin") : folder).c_str()));
    }
    const std::string fresh = path + k_newSuffix;
    const Result failed(Result::ERROR,
                        FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (CommitJournal::Write)", path.c_str()));
    unlink(fresh.c_str()); // a version of ours a failed write left
    const int fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return failed;
    // Locked before it holds anything, so that nobody takes it for the
    // remains of a dead run.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !WriteAll(fd, Format(plan)) || (durable && fdatasync(fd) != 0) ||
        rename(fresh.c_str(), path.c_str()) != 0) {
        close(fd);
        unlink(fresh.c_str());
        return failed;
    }
    if (durable && !SyncFolder(path.substr(0, path.find_last_of('/')))) {
        // The new version is in place, but its name may not be on the disk.
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
        m_path = path;
        return failed;
    }
    if (m_fd >= 0)
        close(m_fd);
    m_fd = fd;
    m_path = path;
    return Result();
}

void File::Remove()
{
    if (m_fd < 0)
        return;
    struct stat mine, named;
    if (fstat(m_fd, &mine) == 0 && lstat(m_path.c_str(), &named) == 0 && SameObject(mine, named))
        unlink(m_path.c_str());
    Close();
}

void File::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    m_path.clear();
}

bool File::Adopt(const std::string& path)
{
    Close();
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat mine, named;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode) ||
        lstat(path.c_str(), &named) != 0 || !SameObject(mine, named)) {
        close(fd);
        return false;
    }
    m_fd = fd;
    m_path = path;
    return true;
}

bool File::Read(Plan* plan) const
{
    struct stat st;
    if (m_fd < 0 || fstat(m_fd, &st) != 0 || st.st_size <= 0 || st.st_size > k_largestJournal)
        return false;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = pread(m_fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return Parse(text, plan);
}

// --- settling -----------------------------------------------------------------------------------

bool Forward(Plan& plan, size_t first, Actions& actions)
{
    for (size_t i = first; i < plan.steps.size(); ++i) {
        Step& step = plan.steps[i];
        if (step.skipped)
            continue;
        const auto skip = [&]() {
            step.skipped = true;
            actions.Skipped(i);
        };
        if (!step.trash.empty()) {
            // Parked already (a run cut short between the two renames), or
            // to be parked now: only the object that was planned.
            const bool parked = Holds(step.trash, step.old, step.oldKind) && !IsOccupied(step.final);
            if (!parked && (!Holds(step.final, step.old, step.oldKind) || !actions.Move(step.final, step.trash))) {
                if (step.optional) {
                    skip();
                    continue;
                }
                actions.ForwardFailed(i, step.final, step.trash);
                return false;
            }
            if (!actions.Move(step.working, step.final)) {
                if (step.optional) {
                    if (!actions.Move(step.trash, step.final)) {
                        step.kept = true;
                        actions.BackFailed(i, step.trash, step.final);
                    }
                    skip();
                    continue;
                }
                actions.ForwardFailed(i, step.working, step.final);
                return false;
            }
        } else if (!actions.Move(step.working, step.final)) {
            if (step.optional) {
                skip();
                continue;
            }
            actions.ForwardFailed(i, step.working, step.final);
            return false;
        }
    }
    return true;
}

bool Back(Plan& plan, Actions& actions)
{
    bool ok = true;
    for (size_t i = plan.steps.size(); i-- > 0;) {
        Step& step = plan.steps[i];
        if (Holds(step.final, step.fresh, step.kind) &&
            (IsOccupied(step.working) || !actions.Move(step.final, step.working))) {
            actions.BackFailed(i, step.final, step.working);
            ok = false;
            continue;
        }
        if (!step.trash.empty() && Holds(step.trash, step.old, step.oldKind) && !IsOccupied(step.final)) {
            if (actions.Move(step.trash, step.final)) {
                step.kept = false;
            } else {
                step.kept = true;
                actions.BackFailed(i, step.trash, step.final);
                ok = false;
            }
        }
    }
    return ok;
}

bool RemoveOld(const Plan& plan, Actions& actions)
{
    bool ok = true;
    for (const Removal& removal : plan.removals) {
        if (removal.done)
            continue;
        bool keep = false;
        const Step* parkedBy = nullptr;
        for (const uint32_t owner : removal.owners) {
            const Step& step = plan.steps[owner];
            keep = keep || step.skipped;
            if (step.trash == removal.path)
                parkedBy = &step;
        }
        if (keep || !Holds(removal.path, removal.id, removal.kind))
            continue;
        // A parked old object goes only once something took its name; with
        // its name free (the new object is not there after all) it goes
        // back.
        if (parkedBy != nullptr && !IsOccupied(parkedBy->final)) {
            if (!actions.Move(removal.path, parkedBy->final)) {
                actions.BackFailed(static_cast<size_t>(parkedBy - plan.steps.data()), removal.path, parkedBy->final);
                ok = false;
            }
            continue;
        }
        if (!actions.Remove(removal.path)) {
            actions.RemoveFailed(removal.path, removal.kind);
            ok = false;
        }
    }
    return ok;
}

std::vector<std::string> RemovePlaceholders(const Plan& plan, Actions& actions)
{
    std::vector<std::string> freed;
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        const Step& step = plan.steps[i];
        if (!step.placeholder || step.skipped || step.kind != k_file || !step.fresh.known || !step.fresh.sized ||
            step.fresh.size != 0)
            continue;
        // Where it lies once the later steps (a new folder above it) are
        // done; only the very file, still empty.
        const std::string path = Locate(plan, step.final, i + 1, plan.steps.size());
        if (!Holds(path, step.fresh, k_file))
            continue;
        if (actions.Remove(path))
            freed.push_back(path);
        else
            actions.RemoveFailed(path, k_file);
    }
    return freed;
}

bool RemoveWorking(const Plan& plan, bool forward, Actions& actions)
{
    std::set<std::string> committed;
    if (forward)
        for (const Step& step : plan.steps)
            if (!step.skipped)
                committed.insert(step.working);
    bool ok = true;
    for (int pass = 0; pass < 2; ++pass) {
        const Kind kind = pass == 0 ? k_file : k_folder;
        for (size_t i = plan.created.size(); i-- > 0;) {
            const Created& created = plan.created[i];
            if (created.kind != kind || committed.count(created.path) != 0)
                continue;
            const std::string path = forward ? Locate(plan, created.path, 0, plan.steps.size()) : created.path;
            if (!IsOurWorkingObject(path, created))
                continue;
            if (!actions.Remove(path)) {
                // A folder that still holds something is not ours to empty.
                if (kind == k_file || IsOccupied(path))
                    actions.RemoveFailed(path, kind);
                ok = false;
            }
        }
    }
    return ok;
}

bool ChooseForward(const Plan& plan, size_t* next)
{
    const size_t count = plan.steps.size();
    size_t k = count;
    for (size_t i = 0; i < count; ++i) {
        const Step& step = plan.steps[i];
        if (!step.skipped && Holds(step.working, step.fresh, step.kind)) {
            k = i;
            break;
        }
    }
    *next = k;
    // Every rename was made: the commit is done, and what later steps of
    // the install did to the committed objects is the install's.
    if (k == count)
        return true;
    for (size_t i = 0; i < count; ++i) {
        const Step& step = plan.steps[i];
        if (step.skipped)
            continue;
        if (i < k) {
            if (!Holds(Locate(plan, step.final, i + 1, k), step.fresh, step.kind))
                return false;
            continue;
        }
        if (!Holds(step.working, step.fresh, step.kind))
            return false;
        if (step.trash.empty()) {
            if (IsOccupied(step.final))
                return false;
        } else if (!Holds(step.final, step.old, step.oldKind) &&
                   !(i == k && Holds(step.trash, step.old, step.oldKind) && !IsOccupied(step.final))) {
            return false;
        }
    }
    return true;
}

// --- start-up ---------------------------------------------------------------------------------------

namespace {

// The actions of a recovery: the conflict manager's bounded retries; the
// journal is rewritten whenever a step is marked.
class Recovery : public Actions {
public:
    Recovery(Plan& plan, File& file, ResultList& results) : m_plan(plan), m_file(file), m_results(results) {}

    bool Move(const std::string& from, const std::string& to) override
    {
        return ::ConflictManager.MoveWithRetry(from, to);
    }
    bool Remove(const std::string& path) override { return ::ConflictManager.DeleteWithRetry(path); }
    void ForwardFailed(size_t, const std::string& from, const std::string& to) override { Report(from, to); }
    void BackFailed(size_t, const std::string& from, const std::string& to) override { Report(from, to); }
    void Skipped(size_t) override { m_file.Write(m_plan, false); }
    void RemoveFailed(const std::string& path, Kind kind) override
    {
        m_results.emplace_back(Result::WARNING, FormatText("The %s %s could not be deleted.",
                                                           kind == k_folder ? "folder" : "file", Slash(path).c_str()));
    }

private:
    void Report(const std::string& from, const std::string& to)
    {
        m_results.emplace_back(Result::WARNING,
                               FormatText("%s could not be renamed to %s.", Slash(from).c_str(), Slash(to).c_str()));
    }

    Plan& m_plan;
    File& m_file;
    ResultList& m_results;
};

// Settles one journal this process holds; true when nothing of it is left.
bool Settle(Plan& plan, File& file, ResultList& results)
{
    Recovery actions(plan, file, results);
    size_t next = 0;
    bool forward = plan.phase == Phase::commit && ChooseForward(plan, &next);
    if (forward && !Forward(plan, next, actions))
        forward = false;
    if (!forward && plan.phase == Phase::commit) {
        plan.phase = Phase::undo;
        file.Write(plan, true);
    }
    bool settled;
    if (forward) {
        // Old objects an optional step left under their trash names.
        for (Step& step : plan.steps) {
            if (step.kept && Holds(step.trash, step.old, step.oldKind) && !IsOccupied(step.final) &&
                actions.Move(step.trash, step.final))
                step.kept = false;
        }
        settled = RemoveOld(plan, actions);
        settled = RemoveWorking(plan, true, actions) && settled;
        for (const Step& step : plan.steps)
            settled = settled && !step.kept;
    } else {
        settled = Back(plan, actions);
        settled = RemoveWorking(plan, false, actions) && settled;
    }
    if (forward) {
        RemoveShortcutLeftovers(plan, actions);
        // A run cut short between the commit and the making of its
        // shortcuts: their placeholders go, and the person is told.
        for (const std::string& path : RemovePlaceholders(plan, actions))
            results.emplace_back(Result::WARNING,
                                 FormatText("The shortcut %s was not made before the install was cut short; the empty "
                                            "file in its place was removed.",
                                            Slash(path).c_str()));
    }
    // The renames reach the disk before the record of them goes.
    if (!SyncFileSystems(plan)) {
        results.emplace_back(Result::WARNING, FormatText("The disk holding %s reported an error when it was synced.",
                                                         Slash(plan.folder).c_str()));
        settled = false;
    }
    const std::string where = Slash(plan.folder);
    if (settled) {
        results.emplace_back(Result::MESSAGE,
                             FormatText(forward ? "The install into %s that was cut short has been completed."
                                                : "The install into %s that was cut short has been undone.",
                                        where.c_str()));
    } else {
        results.emplace_back(Result::WARNING,
                             FormatText("The install into %s that was cut short could not be set right completely; "
                                        "the installer tries again when it next starts.",
                                        where.c_str()));
        file.Write(plan, true);
    }
    return settled;
}

} // namespace

bool MakeDurable(const Plan& plan) { return SyncFileSystems(plan); }

ResultList RecoverInterruptedCommits()
{
    ResultList results;
    const std::string folder = GetFolder();
    if (folder.empty())
        return results;
    std::vector<std::string> journals;
    std::vector<std::string> versions;
    if (DIR* listing = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(listing)) {
            const std::string name = entry->d_name;
            const size_t suffix = sizeof k_suffix - 1;
            const size_t newSuffix = suffix + sizeof k_newSuffix - 1;
            if (name.compare(0, sizeof k_prefix - 1, k_prefix) != 0)
                continue;
            if (name.size() > newSuffix &&
                name.compare(name.size() - newSuffix, std::string::npos, std::string(k_suffix) + k_newSuffix) == 0)
                versions.push_back(folder + "/" + name);
            else if (name.size() > suffix && name.compare(name.size() - suffix, std::string::npos, k_suffix) == 0)
                journals.push_back(folder + "/" + name);
        }
        closedir(listing);
    }
    ::ConflictManager.ResetRetryBudget();
    for (const std::string& path : journals) {
        File file;
        if (!file.Adopt(path))
            continue; // a run that is still going on
        Plan plan;
        if (!file.Read(&plan)) {
            // Every version is written whole before it takes the name: this
            // is no journal of ours, or one a failing disk broke.
            results.emplace_back(Result::WARNING, FormatText("%s is not a commit journal and was left as it is.",
                                                             path.c_str()));
            file.Close();
            continue;
        }
        if (Settle(plan, file, results))
            file.Remove();
    }
    // Versions that a run cut short while it wrote them.
    for (const std::string& path : versions) {
        File file;
        if (file.Adopt(path))
            file.Remove();
    }
    return results;
}

} // namespace CommitJournal
