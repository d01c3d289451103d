// CommitJournal: the record on disk of one install's staged changes, from
// the moment its working objects are about to be made until every one of
// them is either committed or undone, so that a run cut short at any
// instant (a kill, a crash, a power loss) is set right by the next start of
// the installer.
//
// Where: one file per install in the user's state folder,
// "$XDG_STATE_HOME/Tarvolin/" (else "~/.local/state/Tarvolin/"), named
// "commit-<16 hexadecimal digits>.journal", mode 0600. Start-up finds every
// journal there without knowing any install folder. The owner holds an
// exclusive flock on the file for as long as it lives, so that no other run
// acts on a commit that is still going on; a kill releases the lock.
//
// What (a plan, in the installer's back-slash notation):
//   - since: when the run began to make its working objects;
//   - created: every working object the conflict manager makes (a file or a
//     folder), with its identity once it is made (a writer that replaces
//     one adds the new object's);
//   - steps: the renames of the commit in their order: a working object W to
//     its final name F, after the object that was at F is parked under its
//     trash name T; with the identities of the new object and of the old
//     one, taken when the commit is planned;
//   - removals: the old contents the commit deletes once every rename is
//     done (parked objects, files and folders the script removes, the
//     versions earlier passes wrote), each with its identity and the steps
//     whose object (or a folder above it) must have been committed for it to
//     go;
//   - placeholders (journals of older builds only, which made a shortcut's
//     link after the commit over an empty file the commit put in place;
//     this build makes the link itself as the working object): the steps
//     whose file is such a placeholder; one still in place when the journal
//     is settled goes;
//   - the phase: "staged" (nothing renamed yet), "commit" (the renames may
//     have begun, nothing is deleted), "forward" (every rename was made and
//     is on the disk: the point of no return, passed before anything old is
//     deleted) or "undo" (the renames are being undone).
// An identity is the device, the inode and, where the file system tells it,
// the birth time; never the size (a file the game rewrote is still the
// install's). The install folder's file system is recorded by a name that
// outlives a remount (Volume): a later start that finds it under another
// device number gives the identities on it that number, so that a disk
// attached again as another device is still the install's; one that finds
// no file system of that name at the folder's place says the disk is not
// connected, and one that finds the file system but not the folder says the
// folder was deleted or moved, and settles the journal. Where the file
// system does not keep its inode numbers across a mount (exFAT through
// FUSE), the steps' files are recorded by their content (size and SHA-1)
// as well: after a remount, files are found again by content and folders
// by kind and place, and whatever that cannot tell apart is not decided. Nothing on disk is ever touched unless it is the very object
// the journal recorded: a user's own file named like a working or parked
// file is never removed, renamed or emptied.
//
// The text format: a first line "TarvolinCommitJournal 2" (version 1, of
// older builds, is still read: it has no "forward" phase and no "since"
// line; journals of version 2 without a "volume" line, of older builds,
// are read as well, and so are those without "content" lines), then one line per item, fields separated by one blank, paths with
// every byte below 0x21, 0x7f and '%' written as "%XX", and a last line
// "end <lines> <crc32>" over everything before it; a file without a valid
// last line is no whole journal. Every version is written whole and made
// durable under "<name>.new" (made unnamed and locked first where the file
// system allows it) and renamed over the name, whose folder is then synced:
// the name always holds a complete journal, and each version is on the disk
// before the run acts on it.
//
// Settling a journal, at the next start and in the commit's own undo, goes
// the way CommitDirection.cpp decides (Decide). Forward: the remaining
// renames in order; every final name proven to hold its new object and the
// renames synced; the "forward" phase on record; then the removals and the
// working objects left over. Back: the "undo" phase on record, every rename
// undone, last first (the new object back under its working name, the
// parked old one back to its name), then every working object removed.
// Whatever cannot be done keeps the journal for the next start, and the
// person is told, once per start, naming the paths. Settling acts below the
// install folder with no link followed (CommitDisk.h): a link at a folder on
// the way to anything the journal names (planted after the run was cut
// short) changes nothing, keeps the journal and is named in the warning. A journal that cannot
// be read is set aside as "<name>.broken"; one cut off while it was written
// in the staging (older builds wrote those versions without a sync) means
// nothing was committed, and its working objects go without a word.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/Result.h"

namespace CommitJournal {

enum Kind : char { k_file = 'f', k_folder = 'd' };

// What lies at a path, as lstat sees it (links are not followed). The size
// is kept as it was found (the journal's text has a field for it) but is no
// part of the identity.
struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    uint64_t born = 0;    // birth time in nanoseconds; 0 when not known
    bool known = false;   // device and inode were taken
    bool sized = false;   // the size was taken (a file that is no longer written)
    // The file's content (SHA-1, hexadecimal, with its size in `size`),
    // taken where the file system does not keep its inode numbers across a
    // mount (Volume::mount); "" elsewhere. After such a remount, the only
    // thing that tells the install's files from others.
    std::string content;
};

struct Created {
    std::string path;
    Kind kind = k_file;
    Identity id;
};

struct Step {
    std::string working;
    std::string final;
    std::string trash;   // empty: nothing was at the final name
    Kind kind = k_file;
    Identity fresh;      // the object at the working name
    Kind oldKind = k_file;
    Identity old;        // the object at the final name (known only with a trash name)
    bool optional = false;
    bool skipped = false; // an optional object the commit had to leave
    bool kept = false;    // its old object is stuck under the trash name
    bool placeholder = false; // a shortcut's empty placeholder (journals of older builds)
};

struct Removal {
    std::string path;
    Kind kind = k_file;
    Identity id;
    std::vector<uint32_t> owners; // step indexes; any skipped one keeps the object
    // Deleted by the commit itself (never written: a journal read back
    // checks every removal on the disk).
    bool done = false;
};

enum class Phase { staged, commit, forward, undo };

// The file system that holds the install folder, told so that it is known
// again when it comes back under another device number (a disk attached
// again as another device, a file system whose number is given out at
// mount): its UUID where the file system or its device tells one, else its
// statfs id where that is not made from the device number, else for a FUSE
// mount the type and the source it was mounted from. Objects on it are
// matched by inode (and birth time) within it, whatever its device number
// is now.
struct Volume {
    uint64_t device = 0; // the device number when it was recorded
    std::string name;    // "" when nothing tells the file system apart
    // Where the file system does not keep inode numbers across mounts (a
    // FUSE server that numbers them as it looks them up): the unique id of
    // the mount the identities were taken on; 0 where they are kept.
    uint64_t mount = 0;
    // Taken at the install folder itself; false: at the first folder on
    // the way to it (it was not made yet), so that its absence later tells
    // nothing.
    bool atFolder = true;
};

struct Plan {
    Phase phase = Phase::staged;
    // When the working objects began to be made (nanoseconds since 1970 of
    // the system's clock, the one birth times are told in); 0 when not
    // known (a journal of an older build).
    uint64_t since = 0;
    std::string folder; // the install folder, for messages
    Volume volume;      // the install folder's file system (journals of older builds: none)
    std::vector<Created> created;
    std::vector<Step> steps;
    std::vector<Removal> removals;
};

// --- the text -------------------------------------------------------------------

std::string Format(const Plan& plan);
// False, and the plan left in an unspecified state, for anything that is not
// a whole journal of this format (either version).
bool Parse(const std::string& text, Plan* plan);
// What can be read of a journal cut off before its end (a version that never
// reached the disk whole): the lines before the first one that cannot be
// read, without the removals; a phase that was not read is "staged". False
// when not even its first line is a journal's.
bool Salvage(const std::string& text, Plan* plan);

// --- what is on disk ---------------------------------------------------------------

// The identity of what lies at the path (either notation); false when nothing.
bool Probe(const std::string& path, Identity* id, Kind* kind = nullptr);
// The same for the entry `name` (one component) of an open folder.
bool ProbeAt(int folder, const std::string& name, Identity* id, Kind* kind = nullptr);
// Something lies at the path (also a dangling link).
bool IsOccupied(const std::string& path);
// The recorded object still lies at the path: same device and inode (and
// birth time where both have one), and the same kind.
bool Holds(const std::string& path, const Identity& id, Kind kind);
// The content of the regular file at the path (no link followed) into
// id->content and id->size; false when it cannot be read whole.
bool TakeContent(const std::string& path, Identity* id);

// The file system that holds the path, or, where the path is not there,
// the first folder on the way to it that is; *existing tells whether the
// path itself is there. False when not even "/" can be looked at.
bool VolumeOf(const std::string& path, Volume* volume, bool* existing = nullptr);
// Where the plan's install folder is now, against the file system the
// journal recorded: there (under its recorded device number, or another:
// then every identity of the plan on it takes the new number, and so does
// the record); not there (the disk or share not connected); the file
// system there but not the folder (deleted or moved); or there, but
// mounted again where its inode numbers are not kept (the identities
// recorded no longer tell its objects). A plan without a recorded file
// system is always "there".
enum class Presence { there, absent, folderGone, renumbered };
Presence Rebase(Plan& plan);

// --- the state folder ------------------------------------------------------------------

// The folder of this user's journals (slash notation, made 0700 when
// missing); "" when there is none.
std::string GetFolder();
// Replaces the folder (tests); "" goes back to the user's state folder.
void SetFolder(const std::string& folder);

// One journal file, owned and locked by this process.
class File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    // Writes the plan as the journal's new version (the first call makes a
    // new journal in the state folder), durable before the call returns:
    // the new version is whole on the disk (fdatasync) before it takes the
    // name, and the name is on the disk (fsync of the folder) before the
    // call returns. A failure leaves the previous version in place (or,
    // when only the folder's sync failed, the new one, reported all the
    // same).
    Result Write(const Plan& plan);
    // Deletes the journal (only while its name is still this file).
    void Remove();
    // Lets the file go without deleting it: the lock ends with the
    // descriptor.
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    const std::string& GetPath() const { return m_path; }

    // Takes over a journal found on disk: opens and locks it without
    // waiting. False when another process holds it, when it is gone, or
    // when it cannot be opened for writing or locked; *error (when given)
    // tells which: EWOULDBLOCK for a lock that is held (a live run), ENOENT
    // for a journal that is gone, else the errno of the open or the lock.
    bool Adopt(const std::string& path, int* error = nullptr);
    // The bytes of the journal at the path, read without taking it (what a
    // message about a journal that cannot be taken names); false when it
    // cannot be read.
    static bool Peek(const std::string& path, std::string* text);
    // Reads the adopted journal; false for a file that is no journal.
    bool Read(Plan* plan) const;
    // The adopted file's bytes as they are (empty for an empty file); false
    // when it cannot be read.
    bool ReadText(std::string* text) const;
    // Renames the adopted file "<name>.broken" (never over anything), for a
    // person to look at, and lets it go; the new name, "" when it could not
    // be renamed.
    std::string SetAside();

private:
    int m_fd = -1;
    std::string m_path;
};

// --- settling -------------------------------------------------------------------------

// The renames and removals settling makes on disk: in the installer the
// conflict manager's bounded retries (ConflictManager::RetryingOperations),
// anything in tests.
class Operations {
public:
    virtual ~Operations() = default;
    // Renames without ever replacing what is at the target.
    virtual bool Move(const std::string& from, const std::string& to) = 0;
    // Deletes a file or a link, or removes an empty folder.
    virtual bool Remove(const std::string& path) = 0;
    // The recovery at start-up begins with the whole time the retries may
    // take.
    virtual void RenewRetries() {}
};

// What settling does on disk, and what it tells of its failures.
class Actions : public Operations {
public:
    // A rename of the forward direction failed: step index, from, to. For an
    // optional object after which the commit goes on, the step is marked
    // skipped (and perhaps kept) first.
    virtual void ForwardFailed(size_t /*step*/, const std::string& /*from*/, const std::string& /*to*/) {}
    // A step was marked skipped, and for a folder every step inside it: the
    // journal says so (durably) before the walk goes on. False when it
    // cannot: the walk stops there, as at a failed rename.
    virtual bool Skipped(size_t /*step*/) { return true; }
    // A rename of the back direction failed.
    virtual void BackFailed(size_t /*step*/, const std::string& /*from*/, const std::string& /*to*/) {}
    // A removal or a working object that could not be deleted.
    virtual void RemoveFailed(const std::string& /*path*/, Kind /*kind*/) {}
};

// The renames from step `first` on, in order, passing over the steps
// marked in `made` (a recovery's, whose renames reached the disk out of
// order across file systems: Decide tells them); false at the first step
// that fails (ForwardFailed), true when every step is done or skipped. An
// optional step that fails is marked skipped (its old object put back, or
// marked kept when that fails too), and so is every step inside an optional
// folder that is skipped; the walk goes on once Skipped has recorded it.
bool Forward(Plan& plan, size_t first, Actions& actions, const std::vector<bool>* made = nullptr);
// Every rename undone, last step first: a new object found at its final
// name goes back under its working name, and a parked old object whose name
// is free goes back to it. Goes on past failures; true when nothing failed.
bool Back(Plan& plan, Actions& actions);
// The removals of a finished forward direction (each only while it still
// lies where the commit left it; those marked done are not looked at again);
// true when none is left.
bool RemoveOld(const Plan& plan, Actions& actions);
// The shortcuts' placeholders (journals of older builds) that a finished
// forward direction left in place: each final name that still holds the very empty file the commit
// put there (same identity, still empty) is freed, for a placeholder is no
// shortcut; anything else at the name (the link, a person's own file) stays.
// Answers the final names freed.
std::vector<std::string> RemovePlaceholders(const Plan& plan, Actions& actions);
// The working objects left: after the back direction every one, after the
// forward direction those that were not committed (where the commit's
// folder renames took them). Files first in reverse order of creation, so
// a folder's contents go before it. True when none is left.
bool RemoveWorking(const Plan& plan, bool forward, Actions& actions);
// Syncs the file systems that hold the steps' folders, the removals' and
// the working objects' (syncfs, once per file system); false when any of
// them reports an error.
bool MakeDurable(const Plan& plan);
// After MakeDurable failed: whether the finished forward direction (or,
// with forward false, the finished back direction) is on the disk all the
// same. A syncfs reports a write-back error of any file of its file system
// (another program's too), and a second one only errors since its
// descriptor was opened; so every object the direction left at a final name
// and every folder a rename or a removal changed is synced on its own, each
// on a descriptor of its own, which reports a write-back error of that
// object that nobody has seen yet. True when every one of them succeeds.
bool ConfirmDurable(const Plan& plan, bool forward);
// Which way a journal is settled, from what lies on the disk now (the rule
// is told in CommitDirection.cpp). Forward from step `next`; back; or
// neither, with what stands in the way (naming the paths) and what the
// person can do.
struct Decision {
    enum Way { forward, back, neither } way = neither;
    // Forward: from step `next` on, passing over the steps marked made.
    size_t next = 0;
    std::vector<bool> made;
    std::vector<std::string> problems;
    std::string advice;
};
Decision Decide(const Plan& plan);

// A new version of a committed file that a writer makes after the commit
// and renames over it (the install log's final version): its name beside
// the file, "<path>.<the journal's 16 hexadecimal digits>.new" (in the
// path's notation), which holds the commit's id, so that a run cut short
// between the two leaves nothing the next start does not find by name
// alone. "" when journalPath is no journal's name.
std::string CopyName(const std::string& journalPath, const std::string& path);
// The copies of the plan's committed files (CopyName) that a forward
// direction finds (regular files only, never through a link): removed.
// False when one could not be.
bool RemoveCopies(const Plan& plan, const std::string& journalPath, Actions& actions);

// --- start-up ----------------------------------------------------------------------------------

// Finishes or undoes every commit of this user that a run cut short, from
// its journal; journals of live runs are left alone. One result for each
// install it had something to say about: completed or undone (MESSAGE);
// set right but with something the person should know (WARNING); or could
// not be set right, with why and what the person can do (WARNING, its text
// says "could not be set right"); and one WARNING for a journal it set
// aside.
// A journal that cannot be opened for writing or locked (a state folder
// that is read-only or not the user's) is no live run's: it is named, with
// the reason, in a WARNING that says "could not be set right".
ResultList RecoverInterruptedCommits(Operations& operations);

// The same for the journals of earlier runs whose install folder is the
// folder, lies inside it or holds it, before an install into it makes
// anything: each is settled by the same rule. *settled tells whether none
// of them is left (a live run's counts as left); the results are those the
// start-up gives, and with *settled false one of them says "could not be
// set right" or names what was left.
ResultList SettleEarlierCommits(Operations& operations, const std::string& folder, bool* settled);

} // namespace CommitJournal
