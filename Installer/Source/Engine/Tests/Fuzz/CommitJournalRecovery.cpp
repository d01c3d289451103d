// Arbitrary journals settled by the start-up's recovery over a small tree of
// their own: the input's first bytes say which of the journal's objects lie
// where (and which of its identities are those of the objects made), the
// rest is a journal's body, sealed. Every path of the journal is moved into
// a private folder made for the input, and so is the state folder. Whatever
// the recovery decides, it renames and removes only what the journal names
// (or what lies inside it, or a shortcut maker's working link beside it),
// all inside that folder; a person's file beside them stays; and a journal
// the first start settled leaves the second nothing to say.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Installer/Source/Engine/CommitJournal.h"
#include "System/Checksum.h"

namespace {

constexpr size_t k_control = 4;   // bytes that say how the tree is made
constexpr size_t k_objects = 24;  // at most this many of each kind are used

std::string g_root;    // the input's private folder (slash notation)
std::string g_rootKey; // the same in back-slash notation

std::set<std::string> g_named; // the journal's paths (back-slash notation)

// Every path the recovery renames or removes is one the journal names, or
// lies inside one, or is a working link "<name>.<digits>.link" beside one;
// all inside the private folder. Anything else is a fault.
void CheckNamed(const std::string& path)
{
    if (path.compare(0, g_rootKey.size() + 1, g_rootKey + "\\") != 0)
        std::abort();
    for (const std::string& named : g_named) {
        if (path == named || (path.size() > named.size() && path.compare(0, named.size(), named) == 0 &&
                              path[named.size()] == '\\'))
            return;
        if (path.size() > named.size() + 5 && path.compare(0, named.size() + 1, named + ".") == 0 &&
            path.compare(path.size() - 5, 5, ".link") == 0 && path.find('\\', named.size()) == std::string::npos)
            return;
    }
    std::abort();
}

// The renames and removals, checked first; a rename never replaces.
class Inside : public CommitJournal::Operations {
public:
    bool Move(const std::string& from, const std::string& to) override
    {
        CheckNamed(from);
        CheckNamed(to);
        return renameat2(AT_FDCWD, Slash(from).c_str(), AT_FDCWD, Slash(to).c_str(), RENAME_NOREPLACE) == 0;
    }
    bool Remove(const std::string& path) override
    {
        CheckNamed(path);
        const std::string slash = Slash(path);
        return unlink(slash.c_str()) == 0 || rmdir(slash.c_str()) == 0;
    }

private:
    static std::string Slash(std::string path)
    {
        for (char& c : path)
            if (c == '\\')
                c = '/';
        return path;
    }
};

// The path moved into the private folder: its components (either
// separator) without empty, "." and ".." ones, each at most 24 bytes, at most
// four, joined below the folder. The same path gives the same place, so a
// step's working and final names stay side by side.
std::string Rebase(const std::string& path)
{
    std::vector<std::string> parts;
    std::string part;
    auto flush = [&]() {
        if (!part.empty() && part != "." && part != ".." && parts.size() < 4)
            parts.push_back(part.substr(0, 24));
        part.clear();
    };
    for (const char c : path) {
        if (c == '\\' || c == '/' || c == '\0')
            flush();
        else
            part += c;
    }
    flush();
    std::string rebased = g_rootKey;
    for (const std::string& p : parts)
        rebased += "\\" + p;
    if (parts.empty())
        rebased += "\\x";
    return rebased;
}

std::string Slash(std::string path)
{
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

// Makes a file or a folder at the path (and the folders above it), unless
// something is there.
void Make(const std::string& key, bool folder)
{
    const std::string path = Slash(key);
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0)
        return;
    if (folder) {
        mkdir(path.c_str(), 0700);
    } else {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
    }
}

// The bit of the control bytes for the n-th choice.
bool Bit(const uint8_t* control, size_t n)
{
    return (control[(n / 8) % k_control] >> (n % 8)) & 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < k_control)
        return 0;
    const uint8_t* control = data;
    std::string body(reinterpret_cast<const char*>(data + k_control), size - k_control);
    if (body.empty() || body.back() != '\n')
        body += '\n';
    size_t lines = 0;
    for (const char c : body)
        lines += c == '\n' ? 1 : 0;
    char end[64];
    std::snprintf(end, sizeof end, "end %zu %08x\n", lines,
                  Tarvolin::Checksum::CRC32(reinterpret_cast<const uint8_t*>(body.data()),
                                            static_cast<uint32_t>(body.size()), 0));
    CommitJournal::Plan plan;
    if (!CommitJournal::Parse(body + end, &plan))
        return 0;
    plan.created.resize(std::min(plan.created.size(), k_objects));
    plan.removals.resize(std::min(plan.removals.size(), k_objects));
    if (plan.steps.size() > k_objects) {
        plan.steps.resize(k_objects);
        for (CommitJournal::Removal& removal : plan.removals)
            std::erase_if(removal.owners, [](uint32_t owner) { return owner >= k_objects; });
    }

    char pattern[] = "/tmp/tarvolin-fuzz-recovery-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 0;
    g_root = pattern;
    g_rootKey = g_root;
    for (char& c : g_rootKey)
        if (c == '/')
            c = '\\';
    const std::string state = g_root + "/state";
    mkdir(state.c_str(), 0700);

    // The journal's paths in the private folder, and a tree the control
    // bytes choose: what lies at each working, final and trash name.
    if (!plan.folder.empty())
        plan.folder = Rebase(plan.folder) + "\\";
    size_t choice = 0;
    for (CommitJournal::Created& created : plan.created) {
        created.path = Rebase(created.path);
        if (Bit(control, choice++))
            Make(created.path, created.kind == CommitJournal::k_folder);
    }
    for (CommitJournal::Step& step : plan.steps) {
        step.working = Rebase(step.working);
        step.final = Rebase(step.final);
        if (!step.trash.empty())
            step.trash = Rebase(step.trash);
        if (Bit(control, choice++))
            Make(step.working, step.kind == CommitJournal::k_folder);
        if (Bit(control, choice++))
            Make(step.final, step.oldKind == CommitJournal::k_folder);
        if (!step.trash.empty() && Bit(control, choice++))
            Make(step.trash, step.oldKind == CommitJournal::k_folder);
    }
    for (CommitJournal::Removal& removal : plan.removals) {
        removal.path = Rebase(removal.path);
        if (Bit(control, choice++))
            Make(removal.path, removal.kind == CommitJournal::k_folder);
    }
    // Some identities are those of the objects made, so that the recovery
    // finds its objects; the rest as the input gave them.
    auto take = [&](const std::string& path, CommitJournal::Identity* id) {
        CommitJournal::Identity found;
        if (Bit(control, choice++) && CommitJournal::Probe(path, &found))
            *id = found;
    };
    for (CommitJournal::Created& created : plan.created)
        take(created.path, &created.id);
    for (CommitJournal::Step& step : plan.steps) {
        take(Bit(control, choice++) ? step.final : step.working, &step.fresh);
        take(Bit(control, choice++) || step.trash.empty() ? step.final : step.trash, &step.old);
    }
    for (CommitJournal::Removal& removal : plan.removals)
        take(removal.path, &removal.id);

    g_named.clear();
    for (const CommitJournal::Created& created : plan.created)
        g_named.insert(created.path);
    for (const CommitJournal::Step& step : plan.steps) {
        g_named.insert(step.working);
        g_named.insert(step.final);
        if (!step.trash.empty())
            g_named.insert(step.trash);
    }
    for (const CommitJournal::Removal& removal : plan.removals)
        g_named.insert(removal.path);
    // A person's file beside the journal's objects.
    const std::string mine = g_root + "/mine.txt";
    Make(g_rootKey + "\\mine.txt", false);

    CommitJournal::SetFolder(state);
    const std::string journal = state + "/commit-00000000000000aa.journal";
    {
        const int fd = open(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const std::string text = CommitJournal::Format(plan);
            if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                std::abort();
            close(fd);
        }
    }
    Inside operations;
    CommitJournal::RecoverInterruptedCommits(operations);
    struct stat st;
    if (lstat(mine.c_str(), &st) != 0)
        std::abort();
    const bool kept = lstat(journal.c_str(), &st) == 0;
    const ResultList second = CommitJournal::RecoverInterruptedCommits(operations);
    if (!kept && !second.empty())
        std::abort();

    CommitJournal::SetFolder("");
    std::error_code error;
    std::filesystem::remove_all(g_root, error);
    return 0;
}
