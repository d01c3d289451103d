// ConflictManager: the one record of every path an install touches, what lies
// there before the install and what each "pass" of the script does to it.
//
// Operations and repack targets register their paths in the conflict pass,
// pass by pass (AddFile, AddFolder, DeleteFile, DeleteFolder); the manager
// refuses what cannot work, applies the script's conflict rules to what is
// already on disk, and gives every new object a working name (".temp", or
// ".%08x.temp" when that is taken). Nothing under a final name is touched
// while the install runs:
//   1. CreateAllObjects makes every new file (empty) and folder under its
//      working path, before the install thread starts;
//   2. the operations write into GetWorkingPathInPass and read what earlier
//      passes wrote through GetWorkingPath;
//   3. ResolveConflicts commits: it plans every rename first (contents
//      before their folders; an existing object is parked under a trash
//      name, ".Trash" or ".%08x.Trash", before the new one is renamed into
//      place), makes the working files and the plan durable (one syncfs of
//      each file system, then the journal), and then renames; the first
//      failed rename of a non-optional object undoes every rename made, last
//      first. Once every rename succeeded they are made durable and the
//      journal records the point of no return; only then are the old
//      contents deleted (RemoveObjects). A sync or a journal write that
//      fails before that undoes the commit too;
//   4. after a failure or cancel, UncreateAllObjects removes what step 1
//      made (repeatable; objects already committed are never touched);
//   5. FinishCommit ends a committed run: the leftovers go, the install is
//      made durable, then the caller's own outputs, then the journal.
// From step 1 to the end of the run the plan is also on disk, in the
// commit journal (CommitJournal.h), each version durable before the run
// acts on it: a run cut short at any instant is finished or undone from it
// when the installer next starts. The journal goes once everything is
// settled: after the undo of step 4, or at the end of step 5, which removes
// only objects the journal recorded. Renames and deletions are retried for
// at most k_retryLimit ms each, and for k_retryBudget ms in all in one
// commit. The files of the manager: ConflictManager.cpp (objects, paths,
// working names, queries), ConflictRegistration.cpp, ConflictWorkingObjects.cpp,
// ConflictCommit.cpp, ConflictCleanUp.cpp, ConflictRetries.cpp and
// ConflictChanges.cpp; their system calls go through CommitDisk.h.
//
// Paths are held in back-slash form without a trailing separator, in normal
// form: one separator between components, and never a "." or ".." component
// (a registration of such a path is refused with an ERROR, and a query on it
// changes nothing), so no name from a script or archive reaches outside the
// folder it was joined to and one file is always one object. The map
// compares paths without regard to case, so \Apps\Game and \apps\GAME are
// one object; on a case-sensitive file system an object takes the spelling
// that is on disk (a name given in another case acts on the file that is
// there), and a folder holding two names that differ only in case is refused
// before anything in it would be replaced or deleted.
//
// Symbolic links are never followed by a walk, a replace or a delete: a link
// is itself the object that is moved aside or removed (its target stays as
// it is). Nothing is registered below a link inside the install folder
// (InstallerState's install path): a file or folder whose way from there
// passes a folder that is a link is refused with an ERROR naming the link,
// so that no write of an install lands where the link points (the link and
// what it leads to are left alone; the user's link is theirs to remove).
// Working files and folders are created exclusively: an existing name, also
// a dangling link, is never opened or followed. From the creation of the
// working objects to the end of the run every system call below the install
// folder resolves its names from the folder's open descriptor with no link
// followed at any component (CommitDisk.h): a link planted there after the
// registration (at a folder on the way, at a working, final or parked name)
// is refused, the error names it, and it is never retried. A commit rename
// is only a rename: across file systems it fails (and is undone), it is
// never turned into a copy.
//
// One global object (ConflictManager) for the process; the engine empties it
// before every run (Reset). No lock: the engine calls it from one thread at
// a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Installer/Source/Engine/CommitJournal.h"
#include "Installer/Source/ScriptLanguage/Result.h"
#include "Installer/Source/Engine/UninstallType.h"
#include "System/String.h"
#include "System/Using.h"

class ConflictManager {
public:
    // State of one object in one pass: what lies at the path before the pass
    // and after it.
    enum ObjectState : uint32_t {
        nothingIsHere = 0,              // nothing     -> nothing
        fileWillBeRemoved = 1,          // file        -> nothing
        fileWillBeCreated = 2,          // nothing     -> file
        fileWillBeReplacedByFile = 3,   // file        -> file (new content)
        fileWillBeReplacedByFolder = 4, // file        -> folder
        fileIsHere = 5,                 // file        -> the same file
        folderWillBeRemoved = 6,        // folder      -> nothing
        folderWillBeCreated = 7,        // nothing     -> folder
        folderWillBeReplacedByFile = 8, // folder      -> file
        folderIsHere = 9,               // folder      -> the same folder
        k_stateCount = 10,
    };

    // Kinds the queries answer (the numbers of Tarvolin::File::Exists).
    enum ObjectKind : uint32_t { k_nothing = 0, k_file = 1, k_folder = 2 };

    static constexpr uint32_t k_maximumPathLength = 1023;
    static constexpr int32_t k_folderDepth = 15;
    static constexpr uint32_t k_retryAttempts = 50;
    static constexpr uint32_t k_retryPauseStep = 100;
    // The longest a rename or deletion is retried, and the longest all the
    // retries of one commit (its undo included) take together: a rename
    // that cannot succeed ends the commit within seconds.
    static constexpr uint32_t k_retryLimit = 2000;
    static constexpr uint32_t k_retryBudget = 4000;

    // What one pass does to an object.
    struct PassEntry {
        uint32_t state = nothingIsHere;
        // How the uninstall data records the object; an operation's value or
        // a shared one (never null, not owned).
        const UninstallInfo* uninstallInfo = nullptr;
        // The creation step made the object at its working path in this pass.
        bool created = false;
        // The commit deleted the object's old content for this pass.
        bool removed = false;
        // The file is made as a symbolic link holding linkText (a shortcut),
        // not as an empty file: the link itself is the working object the
        // journal records and the commit renames, so nothing ever replaces
        // it. An empty text is a link that cannot be made.
        bool link = false;
        std::string linkText;
        // What the creation step made (device, inode, birth time), for the
        // journal; taken while `created` is set by it.
        CommitJournal::Identity madeAs;
        // The object's name in this pass: one path component (for a root
        // object the whole root path).
        std::string workingName;
    };

    struct FolderListing;
    // The trial opens of a tree's files, made ahead of a walk.
    class TrialOpens;
    // What lies at a path on disk (the kind, a link, a file that cannot be
    // written).
    struct DiskProbe;

    struct ConflictObject {
        // The parent folder's object; null for a root object.
        ConflictObject* parent = nullptr;
        // The object's key in the map.
        const std::string* key = nullptr;
        // First met as an existing file that cannot be opened for writing.
        bool readOnly = false;
        // Cleared by every registration without the optional flag of the
        // object itself or of anything inside it.
        bool optional = true;
        // First met as a symbolic link (to a file, to a folder, or dangling):
        // moved or removed itself, never walked into.
        bool link = false;
        // Its folder on disk holds more than one name that matches this one
        // without regard to case, and none exactly: registrations refuse it.
        bool ambiguous = false;
        // The commit renamed it into place (the undo leaves it alone).
        bool committed = false;
        // An optional object the commit had to leave: its old content, if
        // any, is kept (the old-content removal skips it).
        bool keepOld = false;
        // Entry 0 is the disk before the install, entry n what pass n does.
        std::vector<PassEntry> pass;
        // The names on disk in this folder, by lower-case name; read once,
        // when a child is first looked for in another letter case.
        std::unique_ptr<FolderListing> listing;
    };

    using ObjectMap = std::map<std::string, ConflictObject, Tarvolin::String::LessNoCase>;

    // The net changes of a run, by path (back-slash form), ordered and
    // compared without regard to case. The uninstall values are those of
    // each object's last entry.
    using ChangeMap = std::map<std::string, const UninstallInfo*, Tarvolin::String::LessNoCase>;
    using ChangeSet = std::set<std::string, Tarvolin::String::LessNoCase>;
    struct Changes {
        ChangeMap filesCreated;
        ChangeMap filesReplaced;
        ChangeSet filesRemoved;
        ChangeMap foldersCreated;
        ChangeMap foldersReplaced;
        ChangeSet foldersRemoved;
    };

    // The clock and the pause of the retry loops (the core's millisecond
    // clock and sleep unless replaced).
    struct RetryClock {
        uint32_t (*milliseconds)();
        bool (*sleep)(uint32_t milliseconds);
    };

    // How a large walk spreads its independent system calls over threads:
    // at most this many workers (0: from the processors, at most 4), from
    // this many items of one walk on (fewer stay on the calling thread).
    struct Parallelism {
        unsigned workers = 0;
        size_t from = 512;
    };

    ConflictManager();
    ~ConflictManager();
    ConflictManager(const ConflictManager&) = delete;
    ConflictManager& operator=(const ConflictManager&) = delete;

    // --- registration (conflict pass only; never once CreateAllObjects ran) ----

    // A file that the pass creates or replaces. Registers its missing
    // ancestors as folders (with the same uninstall info); on an existing
    // file the resolution decides (ConflictResolution::ReplaceFile).
    Result AddFile(uint32_t pass, const std::string& path, const UninstallInfo& info,
                   const ConflictResolution& resolution, bool optional);
    // AddFile; with the optional flag a result above WARNING is lowered to
    // WARNING (message kept). The entry point of the file operations and
    // the repack targets.
    Result AddFileOrWarn(uint32_t pass, const std::string& path, const UninstallInfo& info,
                         const ConflictResolution& resolution, bool optional);
    // A folder that the pass creates (and its missing ancestors); on an
    // existing folder the resolution decides about its contents.
    Result AddFolder(uint32_t pass, const std::string& path, const UninstallInfo& info,
                     const ConflictResolution& resolution, bool optional);
    Result AddFolderOrWarn(uint32_t pass, const std::string& path, const UninstallInfo& info,
                           const ConflictResolution& resolution, bool optional);
    // The file the pass registered at the path is a shortcut: the creation
    // step makes it, at its working name, as a symbolic link holding text
    // (never over anything). A link that cannot be made (an empty text, a
    // file system without links) is left out like an optional object that
    // could not be made: WasFileCreated answers false while
    // IsCreatedInPass answers true, and the install goes on without it.
    void MakeAsLink(uint32_t pass, const std::string& path, const std::string& text);
    // The removal of a file.
    Result DeleteFile(uint32_t pass, const std::string& path);
    // The removal of a folder and everything in it.
    Result DeleteFolder(uint32_t pass, const std::string& path);
    // Whether a folder holds anything once the pass's registered changes
    // are applied; its contents on disk are brought into the map first.
    Result IsFolderEmpty(uint32_t pass, const std::string& folder, bool& empty);

    // --- queries (any time; they may add objects to the map) -------------------

    // Kind (ObjectKind) before and after the pass of the path's entry for
    // the pass. 0 for a path that is not absolute or not in normal form.
    uint32_t GetObjectTypeBeforePass(uint32_t pass, const std::string& path);
    uint32_t GetObjectTypeAfterPass(uint32_t pass, const std::string& path);
    // The entry for the pass carries the created mark and leaves a file.
    bool WasFileCreated(uint32_t pass, const std::string& path);
    // Some entry after the pass creates, replaces or removes the object.
    bool IsChangedInLaterPass(uint32_t pass, const std::string& path);
    // The entry for the pass makes a new object (states 2, 3, 4, 7, 8): what
    // the operation writes to GetWorkingPathInPass will be committed. False
    // for a path whose registration was refused.
    bool IsCreatedInPass(uint32_t pass, const std::string& path);
    // Where the content of a path lives when the pass starts: for pass 0 the
    // path unchanged; otherwise its working path in the pass before. Used
    // to read what earlier passes wrote.
    void GetWorkingPath(std::string& workingPath, uint32_t pass, const std::string& path);
    // The working path the path has in the pass (back-slash form): where the
    // pass writes what it creates. A path that is not absolute or not in
    // normal form is answered in back-slash form without its trailing
    // separators and is not entered in the map.
    void GetWorkingPathInPass(std::string& workingPath, uint32_t pass, const std::string& path);
    // The largest pass index any object has an entry for (0 when empty).
    uint32_t GetHighestPass() const;
    // Empties the map and allows registrations again.
    void Reset();
    // The diagnostic listing of every object in every pass, on standard error.
    void DumpObjects() const;

    // --- creation, commit and undo ----------------------------------------------

    // Creates the objects of every pass, pass by pass; from here on only
    // queries and the calls below are allowed until Reset. False at the
    // first object that could not be created (its result is in errors).
    // First the journals of earlier runs into the install folder are
    // settled by the start-up's rule (CommitJournal::SettleEarlierCommits);
    // while one is left the install makes nothing and fails with what the
    // start-up says of it (ERROR).
    bool CreateAllObjects(ResultList& errors);
    bool CreateObjects(uint32_t pass, ResultList& errors);
    // A writer that puts a new object (a file or a link) in place of the
    // working file of `path` in the pass, instead of writing into it, first
    // hands the new object's current path: the journal names it, durably,
    // before the caller renames it over the working file, so that a run cut
    // short at any instant leaves only objects the journal names. An ERROR
    // (the journal could not be written, or the path has no working file in
    // the pass) means the caller must not replace it.
    Result RecordReplacement(uint32_t pass, const std::string& path, const std::string& replacement);
    // The commit; true on success, false after a rollback. Nothing is
    // renamed when the working files or the journal cannot be made durable
    // (ERROR); the renames are undone when they cannot be made durable, or
    // the point of no return cannot be recorded, and when an optional
    // object's skip cannot be recorded (ERROR). Nothing old is deleted
    // before the point of no return. When the rollback cannot undo
    // everything, a WARNING says so and the journal stays for the next
    // start.
    bool ResolveConflicts(ResultList& errors);
    // Deletes the old contents that the pass replaces or removes.
    void RemoveObjects(uint32_t pass, ResultList& errors);
    // Undoes the creation of every pass, highest first (WARNINGs only); then
    // settles the journal (after a successful commit: FinishCommit).
    void UncreateAllObjects(ResultList& errors);
    void UncreateObjects(uint32_t pass, ResultList& errors);
    // The end of a committed run: the old contents RemoveObjects could not
    // delete and the working objects that were not committed (optional
    // ones) go, each only while it is the object the journal recorded
    // (nothing else is ever touched); every rename and removal of the
    // install is made durable (a sync of each file system; one that fails
    // is checked object by object, CommitJournal::ConfirmDurable); then
    // outputsDurable, when given, makes the caller's own outputs durable;
    // only once both succeeded does the journal go. False, with an ERROR in
    // errors from the sync (or the caller's own), when the install is not
    // known to be on the disk: the run has failed, and the journal stays
    // for the next start (later calls of this run keep it too). Leftovers that cannot go (old objects that could
    // not be put back among them) keep the journal too, without failing the
    // run. Without a committed run it only asks the caller.
    bool FinishCommit(ResultList& errors, const std::function<bool()>& outputsDurable = nullptr);
    // FinishCommit without the caller's outputs and its messages.
    void RemoveLeftovers();
    // The journal of this run ("" when there is none).
    const std::string& GetJournalPath() const { return m_journal.GetPath(); }
    // The name a writer gives the new version of a file of this run's
    // commit before it renames it over the file, once the commit is done
    // (CommitJournal::CopyName: the next start removes it should the run be
    // cut short in between); "" outside a committed run, where the writer
    // chooses a name of its own.
    std::string CopyNameFor(const std::string& path) const;
    // Lets go of every journal of this process without deleting it, as the
    // end of the process would: for tests that play the next start.
    void ReleaseJournals();
    // Removes a file, a link or an empty folder, retrying within the limits
    // above; true when it is gone.
    bool DeleteWithRetry(const std::string& path);
    // The same for the object's entry in its open folder (unlinkat), by the
    // name it has in the pass, trying first as a folder or as a file as
    // asFolder says; its working path in the pass names it in the log lines.
    // The first attempt of a removal when it was made elsewhere (by a
    // worker of the removal pass) and failed: the kind it tried last and why
    // it failed.
    struct FirstAttempt {
        bool made = false;
        int flags = 0;
        int error = 0;
    };
    bool RemoveAtWithRetry(int folder, const ConflictObject& object, uint32_t pass, bool asFolder,
                           const FirstAttempt* made = nullptr);
    // Renames an object without ever replacing an existing target, retrying
    // the same way; true when renamed.
    bool MoveWithRetry(const std::string& from, const std::string& to);
    // Gives the retries their whole budget again (every commit, and every
    // recovery at start-up, begins with it).
    void ResetRetryBudget() { m_retrySpent = 0; }
    // An attempt retried on the schedule of the renames (for what the install
    // writes just before its commit): while it fails and `final` does not say
    // that no later attempt can succeed, pauses and attempts again, within
    // k_retryLimit ms and the retry budget; each failed attempt goes to the
    // install log, in the words `line` gives it (will retry, or failed, with
    // the attempts and the milliseconds so far). True once it succeeded.
    bool RetryAttempt(const std::function<bool()>& attempt,
                      const std::function<std::string(bool willRetry, uint32_t attempts, uint32_t elapsed)>& line,
                      const std::function<bool()>& final);
    // MoveWithRetry and DeleteWithRetry as the journal's settling takes its
    // operations (the start-up's recovery among them).
    CommitJournal::Operations& RetryingOperations();
    // Drops the file a pass was to create or replace at the path (states 2
    // and 3) after its writer failed during the install: the working file is
    // deleted and the entry becomes what lay there before the pass, so the
    // commit leaves the earlier content at the path and the change sets do
    // not list it. Later passes read the earlier content again; a later pass
    // that changes the path is adjusted to what is now there before it.
    // False, and nothing changed, for a path the pass does not create a file
    // at (or creates over a folder).
    bool DiscardCreatedFile(uint32_t pass, const std::string& path);
    // Adds every object's net change to the change sets.
    void CollectChanges(Changes& changes) const;
    // Writes the change sets to the HTML install log.
    void LogChanges() const;

    // --- for the engine, the uninstall data and diagnostics ---------------------

    // Old objects parked under a trash name that could not be put back:
    // they hold users' data and must never be deleted (the engine's sweep
    // of leftover ".Trash" files must leave them).
    const std::vector<std::string>& GetKeptTrashPaths() const { return m_keptTrashPaths; }
    bool IsKeptTrashPath(const std::string& path) const;
    const ObjectMap& GetObjects() const { return m_objects; }
    bool IsInstallInProgress() const { return m_installInProgress; }
    // The name of a state in the listing ("???" for any other value).
    static const char* GetStateName(uint32_t state);
    // Kind before and after a state.
    static uint32_t GetKindBefore(uint32_t state);
    static uint32_t GetKindAfter(uint32_t state);
    // Replaces the retry loops' clock; answers the one replaced.
    static RetryClock SetRetryClock(const RetryClock& clock);
    // Replaces the walks' parallelism (for tests and measurements, between
    // installs); answers the one replaced.
    static Parallelism SetParallelism(const Parallelism& parallelism);

private:
    // Path preparation: back slashes, one separator between components,
    // trailing separators stripped when asked. False for a "." or ".."
    // component.
    static bool NormalizePath(const std::string& path, bool stripTrailing, std::string& key);
    // ERROR for a path that is not absolute or not in normal form; the key
    // on success. Without stripTrailing a trailing separator is refused.
    Result PreparePath(const std::string& path, bool stripTrailing, const char* method, std::string& key);
    // PreparePath, then the checks of a name to make (CheckNoControlCharacterToMake, CheckNoLinkOnTheWay).
    Result PrepareNewPath(const std::string& path, bool stripTrailing, const char* method, std::string& key);
    // A query's key; false when the path must not enter the map.
    static bool PrepareQueryPath(const std::string& path, std::string& key);

    // The object of a key, made (with its ancestors) when it is new; a new
    // object's disk state is probed, or taken from `probe` (an entry of its
    // folder's listing).
    ConflictObject& GetObject(uint32_t pass, const std::string& key, const DiskProbe* probe = nullptr);
    ConflictObject& CreateObject(const std::string& key, const DiskProbe* probe = nullptr);
    // A new object under its final key, entered at `position` (the first
    // object after it); its disk state taken from `known`, probed when null.
    // Its place in the map.
    ObjectMap::iterator InsertObject(ObjectMap::iterator position, std::string objectKey, ConflictObject* parent,
                                 std::string name, bool ambiguous, const DiskProbe* known);
    // The object of a name found in the listing of `folder` (in the disk's
    // spelling, so the key is the folder's key and the name), made from
    // `probe` when it is new. `hint` is where the search starts: the object
    // of the listing's previous name, names taken in the map's order; it
    // is moved on to this one.
    ConflictObject& GetListedObject(uint32_t pass, ConflictObject& folder, const std::string& name,
                                    const DiskProbe& probe, ObjectMap::iterator& hint);
    void ExtendPasses(ConflictObject& object, uint32_t pass);
    static void ClearOptional(ConflictObject& object);

    // The working name entry `pass` would get (AssignWorkingName without
    // taking it), and taking it.
    std::string ChooseWorkingName(const ConflictObject& object, uint32_t pass) const;
    bool IsWorkingNameFree(const ConflictObject& object, uint32_t pass, const std::string& candidate) const;
    void TakeWorkingName(ConflictObject& object, uint32_t pass, const std::string& name);
    void AssignWorkingName(ConflictObject& object, uint32_t pass);
    // ERROR when another object's working name is this object's final name.
    Result CheckFinalNameFree(const ConflictObject& object, const char* method) const;
    Result CheckUnambiguous(const ConflictObject& object, const char* method) const;
    // ERROR naming the first folder between the install folder and the key
    // (both excluded) that is a symbolic link; SUCCESS for a key outside
    // the install folder or without an install folder.
    Result CheckNoLinkOnTheWay(const std::string& key, const char* method);
    // ERROR when a name of the key holds a control character and is not on
    // disk yet (a line feed the script gave by character reference, say):
    // no file or folder is ever made under such a name. Names already on
    // disk (a folder the user chose) are taken as they are.
    Result CheckNoControlCharacterToMake(const std::string& key, const char* method);
    // What DeleteFile and DeleteFolder check before looking at the pass's
    // state: the pass, the path, a read-only object and an ambiguous one.
    // `object` is the registered object once the path is accepted.
    Result PrepareDeletion(uint32_t pass, const std::string& path, bool folder, const char* method,
                           ConflictObject*& object);

    std::string ComposeWorkingPath(const ConflictObject& object, uint32_t pass) const;

    // Registers the folder and its ancestors as folders; namedFolder says
    // whether the folder is the one the operation names (only that one may
    // take a recursive uninstall info).
    Result CreateFoldersForPath(uint32_t pass, const std::string& folderKey, const UninstallInfo& info,
                                ConflictObject** folderObject, bool namedFolder);
    Result ResolveConflictsAgainstFolderContents(uint32_t pass, const std::string& folderKey,
                                                 const ConflictResolution& resolution, bool warn);
    Result FindObjectsRecursive(uint32_t pass, const std::string& folderKey, int32_t depth);

    // The working objects of every pass in the order of creation: those
    // to be made (made false) or those made, with the identities the
    // creation step took. `owners`, when given, gets each one's object and
    // pass.
    void CollectWorkingObjects(std::vector<CommitJournal::Created>& list, bool made,
                               std::vector<std::pair<const ConflictObject*, uint32_t>>* owners = nullptr) const;
    // The commit's plan: its renames and the removals that follow them.
    void PlanCommit(uint32_t highest);
    // The path RemoveObjects deletes for the object in the pass once every
    // planned rename is made.
    std::string ComposeCommittedPath(const ConflictObject& object, uint32_t pass,
                                     const std::unordered_map<const ConflictObject*, size_t>& stepOf) const;
    // Settles the journal after the undo of the created objects.
    void SettleJournal();
    // The retry time left for one retrying operation, and its use.
    uint32_t AvailableRetry() const;
    // The folder the commit's messages name.
    std::string CommitFolder() const;
    // The old content the object (or a folder above it) had before the pass
    // stays: the new object that was to replace it was never made.
    static bool KeepsOldContent(const ConflictObject& object, uint32_t pass);
    class CommitActions;
    class SettleActions;
    class Retrying : public CommitJournal::Operations {
    public:
        explicit Retrying(ConflictManager& manager) : m_manager(manager) {}
        bool Move(const std::string& from, const std::string& to) override;
        bool Remove(const std::string& path) override;
        void RenewRetries() override;

    private:
        ConflictManager& m_manager;
    };
    Retrying m_retrying{*this};

    Tarvolin::Using::ScopedUse m_globalUse;
    ObjectMap m_objects;
    // Working paths handed out: parent key + "\" + working name -> owner.
    std::map<std::string, const ConflictObject*, Tarvolin::String::LessNoCase> m_workingNames;
    std::vector<std::string> m_keptTrashPaths;
    bool m_installInProgress = false;

    // The journal of the run and its plan; the objects of the plan's steps.
    enum class CommitState { none, staged, committed, undone, undoIncomplete };
    CommitJournal::File m_journal;
    CommitJournal::Plan m_plan;
    const TrialOpens* m_trialOpens = nullptr; // while a walk of a tree runs
    std::vector<ConflictObject*> m_stepObjects;
    // The object and pass of each of the plan's removals.
    std::vector<std::pair<const ConflictObject*, uint32_t>> m_removalEntries;
    CommitState m_commitState = CommitState::none;
    // Journals a Reset found unsettled: held (locked) while the process
    // lives, so that no other run acts on them, and left for the next start.
    std::vector<CommitJournal::File> m_heldJournals;
    // The commit's end could not be confirmed on the disk, and the run said
    // so: its journal stays for the next start.
    bool m_unconfirmed = false;
    // The clean-up told that it kept this run's journal.
    bool m_toldKept = false;
    uint32_t m_retrySpent = 0;
};

extern class ConflictManager ConflictManager;
