// InstallOutputs: what an install leaves beside its files (the registry
// values' preference files, the shortcuts' links and the HTML install log),
// made as working objects of the install's own commit, so that they are
// renamed, undone and recovered with every other file: a run cut short
// anywhere ends, after the next start, either wholly as it was or wholly
// installed, values, shortcuts and log included.
//
// The road of each, in an install the engine runs:
//   conflict pass   the registry operations name the preference files
//                   they change (AddPreferenceFile): each is registered
//                   with the conflict manager as a file of the install
//                   (uninstall type skip, so that "Uninstall.xml" does not
//                   list it, and left out of the HTML list of changes); the
//                   shortcut and the log register their own paths (a
//                   shortcut as a link, which the creation step makes
//                   whole at its working name);
//   executing pass  the registry operations put their values into the
//                   staged set (Registry), the shortcut operations hand
//                   over what they make (AddShortcut), both with the engine
//                   state of their place in the script;
//   Stage           after the executing pass and before the commit: each
//                   preference file's new content (the file as it is then,
//                   with the values over it) and the log's content so far
//                   (the list of changes included) are written to their
//                   working paths and flushed to the disk, and each
//                   shortcut's link is checked: a shortcut or a log that
//                   cannot be staged (a link that could not be made, or that
//                   would lead to nothing) is said (a WARNING) and its
//                   working object dropped, so that nothing is committed in
//                   its place; a preference file whose new content cannot
//                   be written (after the retries a rename of the commit
//                   gets) or read stops the install before its commit (an
//                   ERROR), since its values would be left behind by a
//                   commit, or a recovery of it, that puts every file in
//                   place;
//   commit          renames them with everything else, or undoes them; the
//                   in-memory registry is not touched until then, and the
//                   log's body does not yet say that a shortcut was made
//                   (the staged log does: it is in place only when the
//                   shortcut is);
//   Committed       the registry's cache takes the values of the files now
//                   in place (a failed commit leaves it as it was, and so
//                   does a failed staging: the shutdown saves none of the
//                   run's values); values whose file could not be registered
//                   go into the cache, for the shutdown's save; the
//                   shortcuts made are logged;
//   the end         after the log's final save, the commit's clean-up
//                   syncs every file system its renames were made on
//                   (these outputs' included) before its journal goes.
// Outside an install run by the engine (a script run pass by pass, as the
// operations' tests do) staging is off and the operations act at
// postflight, on the registry's cache and the disk, as before.
//
// One global instance (InstallOutputs). Used by the thread that runs the
// pass; the engine's reset empties it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/Result.h"
#include "Shared/TRegCompat/TRegCompat.h"

class InstallOutputs {
public:
    struct Shortcut {
        uint32_t pass = 0;
        std::string source;   // what it leads to (installer notation)
        std::string path;     // the shortcut's final path
        std::string name;     // the shortcut name, for messages
        std::string tooltip;
        bool optional = false;
    };

    // Empties everything; staging stays as it was set.
    void Reset();
    // The engine turns staging on for the install it runs (before the
    // conflict pass) and off at its end.
    void SetStaging(bool on) { m_staging = on; }
    bool IsStaging() const { return m_staging; }

    // Conflict pass: registers the preference file of a value (key name and
    // registry flags) once per file. Nothing is said when it cannot be
    // registered: its values then reach the cache after the commit, as
    // they did before staging.
    void AddPreferenceFile(uint32_t pass, const std::string& keyname, uint32_t flags);
    // Executing pass: the values of the run, in script order.
    TRegStagedChanges& Registry() { return m_registry; }
    // Executing pass: a shortcut to make.
    void AddShortcut(const Shortcut& shortcut) { m_shortcuts.push_back(shortcut); }

    // After the executing pass: writes the outputs to their working paths.
    // Every result is added to the HTML install log, and those worse than
    // MESSAGE to results. False, with an ERROR that names the preference
    // file and the reason, when a preference file's values cannot be
    // staged: the install must not commit.
    bool Stage(ResultList& results);
    // After a successful commit (see above).
    void Committed();
    // The list of changes in the HTML install log, without the preference
    // files and the folders made for them.
    void LogChanges() const;
    // The same lines as the log's body holds them (escaped, CR LF).
    std::string ChangeLines() const;
    // The lines that say which shortcuts were made, which the log's body
    // gets once they are committed (escaped, CR LF).
    std::string MadeLines() const;

    // The paths the outputs were staged at and will have after the commit
    // (for tests): preference files, shortcuts, the log.
    const std::vector<std::string>& GetStagedPaths() const { return m_staged; }

private:
    struct PreferenceFile {
        std::string path;
        uint32_t pass = 0;
        bool staged = false;
    };

    void StageShortcut(const Shortcut& shortcut, ResultList& results);
    bool StagePreferenceFile(PreferenceFile& file, ResultList& results);
    void StageLog();

    bool m_staging = false;
    TRegStagedChanges m_registry;
    std::vector<PreferenceFile> m_files;
    std::vector<Shortcut> m_shortcuts;
    std::vector<std::string> m_staged;
    // The shortcuts staged, for the log once they are committed.
    std::vector<Result> m_made;
};

extern class InstallOutputs InstallOutputs;
