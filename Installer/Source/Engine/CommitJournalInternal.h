// The pieces the journal's units share: its file names, the slash form of
// paths, identities compared, and where a planned path lies once steps are
// done.
#pragma once

#include <string>
#include <vector>

#include "Installer/Source/Engine/CommitJournal.h"

namespace CommitJournal::Internal {

// The first line of the journals this build writes, and of those that
// builds before the point of no return was recorded wrote (still read).
constexpr char k_magic[] = "TarvolinCommitJournal 2";
constexpr char k_magicVersion1[] = "TarvolinCommitJournal 1";
constexpr char k_prefix[] = "commit-";
constexpr char k_suffix[] = ".journal";
constexpr char k_newSuffix[] = ".new";

std::string Slash(const std::string& path);
// The found object is the recorded one: device, inode and, when both tell
// it, birth time.
bool SameObject(const Identity& found, const Identity& recorded);
// The path is the folder (with or without its trailing separator) or lies
// below it, either in either notation; every path lies "below" an empty
// folder.
bool Below(const std::string& path, const std::string& folder);
// Where a path planned before the commit lies once the steps [from, to)
// (those not skipped) are done: a folder's rename takes what is inside it.
std::string Locate(const Plan& plan, std::string path, size_t from, size_t to);
// The same with only the steps marked in `made` done (of those from `from`
// on).
std::string LocateMade(const Plan& plan, std::string path, size_t from, const std::vector<bool>& made);
// The shortcut maker's leftovers beside committed shortcuts (see
// CommitJournalSettle.cpp).
void RemoveShortcutLeftovers(const Plan& plan, Actions& actions);
// The file systems holding the steps' folders, synced once each.
bool SyncFileSystems(const Plan& plan);

} // namespace CommitJournal::Internal
