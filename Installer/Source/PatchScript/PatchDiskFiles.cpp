// The patch script's section on the game's plain files on disk: each
// hard-disk record is patched from the copy in the language's backup
// archive, from the file on disk, by a copy patch, or by a revert patch of
// the copy in the language's base archive, in this order; and the lines the
// rebuild of the backup archives needs are collected on the way.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>

#include "Installer/Source/PatchScript/InstalledArchiveModel.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/PatchScript/OvnPatcherSpecific.h"
#include "Installer/Source/PatchScript/PatchScriptWriters.h"
#include "Installer/Source/PatchScript/PatcherSpecific.h"
#include "System/File/File.h"
#include "System/String.h"

namespace {

constexpr const char* k_method = "WritePatchDiskFiles";

// The terminator takes part in the compare, as a code is four letters and a null, so a longer word
// that merely starts with "base" does not match.
bool IsBaseCode(const char* code) { return std::strncmp(code, "base", k_languageCodeSize) == 0; }

// The record's container is "base" or the slot's code (all five bytes).
bool BelongsToSlot(const PatchRecord& record, const char* code)
{
    // Base records belong to each language at once, so the steps below can meet the same base
    // record again for the next slot. The container must not be null, since strncmp reads it.
    return IsBaseCode(record.container) || std::strncmp(record.container, code, k_languageCodeSize) == 0;
}

// A hard-disk entry's container is "base" or the code, ignoring case.
bool EntryBelongsToSlot(const HardDiskFileEntry& entry, const char* code)
{
    return Tarvolin::String::EqualNoCase(entry.container, "base") ||
           Tarvolin::String::EqualNoCase(entry.container, code);
}

// Steps 1 to 3 handle the records this accepts; step 4 handles the remaining hard-disk records,
// the revert patches.
bool IsPatchedFromDisk(const PatchRecord& record) { return record.isHardDiskFile && !record.isRevertPatch; }

// An uninstaller file has nowhere to go while the uninstall path is unknown.
bool HasNoBasePath(const PatchRecord& record) { return record.isUninstallerFile && UninstallDataPath.empty(); }

const std::string& BasePathOf(const PatchRecord& record, const std::string& installPath)
{
    // Callers append the record's path directly, with no separator added between the two. Test
    // HasNoBasePath first: for an uninstaller file the base may be empty.
    return record.isUninstallerFile ? UninstallDataPath : installPath;
}

// The start and end helpers must get the same flag within one line, or the wrapping element is
// left unbalanced.
const char* NonfatalStart(bool optional) { return optional ? "<nonfatal>" : ""; }
const char* NonfatalEnd(bool optional) { return optional ? "</nonfatal>" : ""; }
const char* SkipUninstall(bool skip) { return skip ? " uninstall=\"skip\"" : ""; }

// The size the backup archive holds of the path, exactly or ignoring case.
const uint32_t* FindBackupFile(const std::map<std::string, uint32_t>& files, const std::string& path)
{
    // The map orders names by exact bytes, so only the exact spelling can be looked up quickly;
    // another spelling takes the linear scan below. The pointer returned refers into the map and
    // is good only while that entry stays there.
    const auto exact = files.find(path);
    if (exact != files.end())
        return &exact->second;
    for (const auto& [name, size] : files)
        if (Tarvolin::String::EqualNoCase(name.c_str(), path.c_str()))
            return &size;
    return nullptr;
}

// A patch line of the backup rebuild: indent, optional wrapping, the input
// on channel 0, the patch entry, the member and the estimated size.
std::string RebuildPatchLine(const char* indent, bool optional, const std::string& input, const std::string& entry,
                             const std::string& member, uint32_t size)
{
    return FormatScriptLine("%s%s<repack type=\"patch\" input0=\"%s\" input1=\"%s\" to=\"%s\" size=\"%u?\" />%s",
                            indent, NonfatalStart(optional), XMLEscape(input).c_str(), XMLEscape(entry).c_str(),
                            XMLEscape(member).c_str(), size, NonfatalEnd(optional));
}

// A patch of a plain file into itself (or from an archive copy into it).
std::string FilePatchLine(const char* indent, bool optional, bool skipUninstall, const std::string& input,
                          const std::string& entry, const std::string& target, uint32_t size)
{
    // input0 and to are separate arguments because the source differs by step: the same full path
    // when patched in place, a member name when an archive is open on channel 0.
    return FormatScriptLine("%s%s<repack_into type=\"file\" conflict=\"replace\"%s><repack type=\"patch\" "
                            "input0=\"%s\" input1=\"%s\" to=\"%s\" size=\"%u?\" /></repack_into>%s",
                            indent, NonfatalStart(optional), SkipUninstall(skipUninstall),
                            XMLEscape(input).c_str(), XMLEscape(entry).c_str(), XMLEscape(target).c_str(), size,
                            NonfatalEnd(optional));
}

// The on-disk targets written so far; a target is written once.
using WrittenTargets = std::set<std::string, Tarvolin::String::LessNoCase>;

// Writes the section in four steps over one shared record map. A step erases the records it has
// dealt with, so the next step sees only what is left; this makes the order of the steps the order
// of preference among patch sources. The object keeps references to the caller's data and its own
// set of written targets, so it serves a single run.
class DiskFilesWriter {
public:
    DiskFilesWriter(LineWriter& writer, const std::string& installPath, const LanguageSlots& slots,
                    const BackupFlags& backupHasFiles, PatchRecordMap& records, const HardDiskFileMap& hardDiskFiles,
                    RepackQueue& queue, BackupRebuildLines& lines, const PatchCommand& command)
        : m_writer(writer), m_installPath(installPath), m_slots(slots), m_backupHasFiles(backupHasFiles),
          m_records(records), m_hardDiskFiles(hardDiskFiles), m_queue(queue), m_lines(lines), m_command(command),
          m_used(slots.Count())
    {
    }

    Result Run()
    {
        // The codes are compared as fixed-size strings and built into archive names below, so they
        // are checked before anything is written.
        m_result = CheckLanguageSlotCodes(m_slots, k_method);
        if (!m_result.IsOK())
            return m_result;
        m_result.Merge(WriteSectionHeading(m_writer, 3, "Patching to files on disk"));
        Write("   <target location=\"root\">");

        if (!IgnoreBackupKvr)
            FromBackupArchives();
        if (!m_result.IsOK())
            return m_result;
        // A universal patch skips patching in place. Its records stay in the map, and step 3 turns
        // those without a source container into whole-file copies.
        if (!m_command.universal)
            FromDisk();
        if (!m_result.IsOK())
            return m_result;
        // Must follow step 2: a record that can be patched in place has been erased by then and is
        // not copied as well.
        CopyPatches();
        if (!RevertPatches())
            return m_result;

        Write("   </target>");
        return m_result;
    }

private:
    // A failed write does not stop the caller; the error gathers in m_result, which Run tests
    // between steps.
    void Write(const std::string& line) { m_result.Merge(m_writer.WriteLine(line)); }

    // Used slots are taken to be contiguous from 0. While another slot follows, a base record is
    // kept so that the next language can have its rebuild line too; at the last slot it is erased.
    bool NextSlotUsed(size_t i) const { return !m_slots.IsEmpty(i + 1); }

    // Whether the path fits the file system; the ERROR is kept when not.
    bool Fits(const std::string& path)
    {
        // A path that does not fit makes the caller skip just that item. The loop goes on, and the
        // kept error surfaces when the step is over.
        const Result fits = CheckScriptPath(path, k_method);
        m_result.Merge(fits);
        return fits.IsOK();
    }

    // Writes the on-disk line of the target unless the target has one.
    void WriteTargetOnce(const std::string& target, const std::string& line)
    {
        // The first line for a target wins, and spellings that differ only in case count as the
        // same target. Base records need this, since they can come up again in a later slot or
        // step.
        if (!m_written.insert(target).second)
            return;
        Write(line);
    }

    template <class F>
    void ForEachRecord(F&& f)
    {
        // The next iterator is taken before the call, so f may erase the record it was given, but
        // no other.
        for (auto it = m_records.begin(); it != m_records.end();) {
            const auto next = std::next(it);
            f(it);
            it = next;
        }
    }

    template <class P>
    bool AnyRecord(P&& p) const
    {
        return std::any_of(m_records.begin(), m_records.end(), [&](const auto& pair) { return p(pair.second); });
    }

    // Step 1: from the copies the existing backup archives keep.
    void FromBackupArchives()
    {
        // Limits the on-disk patch of base files to one language. Example: slots enUS and deDE,
        // both backups holding a base file. The enUS pass queues the patch, adds a rebuild line
        // and keeps the record; the deDE pass adds only its rebuild line and then erases the
        // record, as no slot follows.
        bool baseDone = false;
        for (size_t i = 0; i < m_used; ++i) {
            const char* code = m_slots[i];
            if (IsBaseCode(code))
                continue;
            const std::string backupPath = m_installPath + GetBackupArchiveName(code);
            // Records of a language without backup files stay in the map for the later steps.
            if (!m_backupHasFiles[i])
                continue;
            if (!Fits(backupPath))
                continue;
            CarryOverLines& carryOver = m_lines.carryOverLines[i];

            const auto contents = BackupContents.find(code);
            if (contents != BackupContents.end()) {
                // Starts by assuming that each file the backup holds is copied over unchanged. The
                // record loop below, and steps 2 and 4, take out the paths that get a patch line
                // instead, so this must run before them.
                for (const auto& [path, entry] : m_hardDiskFiles) {
                    if (!EntryBelongsToSlot(entry, code) || !entry.inBackup ||
                        FindBackupFile(contents->second, path) == nullptr)
                        continue;
                    carryOver.emplace(path, BackupLine{code,
                                                       FormatScriptLine("      <repack type=\"kvrcopy\" input0=\"%s\" "
                                                                        "size=\"%u\" />",
                                                                        XMLEscape(path).c_str(), entry.backupSize),
                                                       path});
                }
            }

            ForEachRecord([&](PatchRecordMap::iterator it) {
                const std::string& path = it->first;
                const PatchRecord& record = it->second;
                if (!BelongsToSlot(record, code) || !IsPatchedFromDisk(record) || HasNoBasePath(record))
                    return;
                const auto entry = FindHardDiskFileEntry(m_hardDiskFiles, path, code);
                // Without a copy in the backup there is nothing to patch from here; the record is
                // left for the file on disk.
                if (entry == m_hardDiskFiles.end() || !entry->second.inBackup)
                    return;
                // The larger of the two sizes serves as the estimate: a backup copy of 700 bytes
                // and a record of 500 give 700.
                const uint32_t size = std::max(entry->second.backupSize, record.size);
                const bool isBase = IsBaseCode(record.container);
                if (!(isBase && baseDone)) {
                    m_queue.push_back(QueuedFileRepack{path, record.entryName, BasePathOf(record, m_installPath) + path,
                                                       size, record.isOptional, record.isRunOnce});
                }
                // Added for base records in each language's pass, not just the first, because each
                // language's backup archive holds its own copy.
                m_lines.backupPatchLines.push_back(
                    BackupLine{code, RebuildPatchLine("      ", record.isOptional, path, record.entryName, path, size),
                               path});
                carryOver.erase(path);
                // Erasing comes last, because path and record refer into the map element.
                if (!(isBase && NextSlotUsed(i)))
                    m_records.erase(it);
            });

            baseDone = true;
            // An archive element is opened only when something is queued for it. The queue belongs
            // to the caller and should be empty on entry: whatever it holds would be written under
            // the first archive.
            if (m_queue.empty())
                continue;
            Write(FormatScriptLine("    <!-- patching HD files with backup-%s.KVR -->", code));
            Write(FormatScriptLine("    <archive origin=\"root\" channel=\"0\" path=\"%s\">",
                                   XMLEscape(backupPath).c_str()));
            for (const QueuedFileRepack& queued : m_queue) {
                if (!Fits(queued.target))
                    continue;
                WriteTargetOnce(queued.target, FilePatchLine("     ", queued.isOptional, queued.skipUninstall,
                                                             queued.source, queued.patch, queued.target, queued.size));
            }
            Write("    </archive>");
            // Emptied here so that the next language's archive does not repeat these lines.
            m_queue.clear();
        }
    }

    // Step 2: the files on disk patched in place.
    void FromDisk()
    {
        // Unlike steps 1 and 4, this loop does not skip a slot whose code is "base". A base record
        // goes to the first slot reached, whatever its code, because it is erased there.
        for (size_t i = 0; i < m_used; ++i) {
            const char* code = m_slots[i];
            Write(FormatScriptLine("    <!-- patching HD files for %s from the hard drive -->", code));
            ForEachRecord([&](PatchRecordMap::iterator it) {
                const std::string& path = it->first;
                const PatchRecord& record = it->second;
                if (!BelongsToSlot(record, code) || !IsPatchedFromDisk(record))
                    return;
                if (HasNoBasePath(record)) {
                    // Dropped rather than left, so step 3 does not meet it again.
                    m_records.erase(it);
                    return;
                }
                const std::string full = BasePathOf(record, m_installPath) + path;
                if (Fits(full)) {
                    WriteTargetOnce(full, FilePatchLine("    ", record.isOptional, record.isRunOnce, full,
                                                        record.entryName, full, record.size));
                    // Rebuild lines are collected only when the backup archives are in use. Their
                    // input is the full path on disk, while the member keeps the relative path.
                    if (!IgnoreBackupKvr) {
                        m_lines.diskPatchLines.push_back(BackupLine{
                            code, RebuildPatchLine("     ", record.isOptional, full, record.entryName, path, record.size),
                            path});
                        // A patch line under the "base" code stands for all languages, so the
                        // unchanged copy is withdrawn from each slot's list; under a language code
                        // only that slot's list is touched.
                        if (IsBaseCode(code)) {
                            for (CarryOverLines& carryOver : m_lines.carryOverLines)
                                carryOver.erase(path);
                        } else {
                            m_lines.carryOverLines[i].erase(path);
                        }
                    }
                }
                // Also reached when the path does not fit: the error is already kept, and the
                // record must not fall through to the copy step.
                m_records.erase(it);
            });
        }
    }

    // Step 3: whole new files carried by the patch.
    void CopyPatches()
    {
        if (!AnyRecord(IsPatchedFromDisk))
            return;
        Write("    <!-- copy patching HD files -->");
        Write("\t  <repack_into type=\"file\" conflict=\"replace\">");
        ForEachRecord([&](PatchRecordMap::iterator it) {
            const std::string& path = it->first;
            const PatchRecord& record = it->second;
            // A record with a source container is not a whole new file, so it is left in the map;
            // step 4 passes over it.
            if (!ContainerInLanguageSlots(record.container, m_slots) || !IsPatchedFromDisk(record) ||
                record.sourceContainer != nullptr)
                return;
            if (!HasNoBasePath(record)) {
                const std::string target = BasePathOf(record, m_installPath) + path;
                if (Fits(target)) {
                    WriteTargetOnce(target, FormatScriptLine("\t\t\t<repack type=\"copypatch\" input0_channel1=\"%s\" "
                                                             "to=\"%s\" size=\"%u?\" />",
                                                             XMLEscape(record.entryName).c_str(),
                                                             XMLEscape(target).c_str(), record.size));
                }
            }
            m_records.erase(it);
        });
        Write("\t  </repack_into>");
    }

    // Step 4: revert patches of the pristine copies in the base archives.
    // False when a base archive is missing (the writer stops there).
    bool RevertPatches()
    {
        // Tested first because a missing base archive is an error below; without revert patches
        // the archives are not needed and not looked for.
        if (!AnyRecord([](const PatchRecord& r) { return r.isHardDiskFile && r.isRevertPatch; }))
            return true;
        bool baseDone = false;
        for (size_t i = 0; i < m_used; ++i) {
            const char* code = m_slots[i];
            if (IsBaseCode(code))
                continue;
            const std::string baseName = GetBaseArchiveName(code);
            const std::string baseArchive = m_installPath + baseName;
            if (!Fits(baseArchive))
                continue;
            if (!Tarvolin::File::IsFile(baseArchive.c_str())) {
                m_result.Merge(Result(Result::ERROR,
                                      FormatLocalized("{File%sNotFound} {ContactTechSupport}", baseName.c_str())));
                // Run returns at once on false, so the closing target line is not written after
                // this error.
                return false;
            }
            Write("    <!-- patching HD files from base.KVR -->");
            Write(FormatScriptLine("    <archive origin=\"root\" channel=\"0\" path=\"%s\">",
                                   XMLEscape(baseArchive).c_str()));
            ForEachRecord([&](PatchRecordMap::iterator it) {
                const std::string& path = it->first;
                const PatchRecord& record = it->second;
                // A hard-disk record that is no revert patch was left by the
                // steps before (it has a source, or the patch is universal):
                // it has no copy here.
                if (!BelongsToSlot(record, code) || !record.isHardDiskFile || !record.isRevertPatch)
                    return;
                const bool isBase = IsBaseCode(record.container);
                if (!HasNoBasePath(record)) {
                    // As in step 1, the on-disk line of a base record is written in the first
                    // language's pass only, while the rebuild line below is added for each
                    // language.
                    if (!(isBase && baseDone)) {
                        const std::string target = BasePathOf(record, m_installPath) + path;
                        if (Fits(target)) {
                            // The source is looked up under the installed build's folder name, but
                            // the target keeps the path as the record gives it.
                            WriteTargetOnce(target,
                                            FilePatchLine("     ", record.isOptional, record.isRunOnce,
                                                          GetRevertSourceName(path, m_command.installBuild),
                                                          record.entryName, target, record.size));
                        }
                    }
                    if (!IgnoreBackupKvr) {
                        m_lines.basePatchLines.push_back(BackupLine{
                            code, RebuildPatchLine("     ", record.isOptional, path, record.entryName, path, record.size),
                            path});
                        m_lines.carryOverLines[i].erase(path);
                    }
                }
                // Outside the base path test, so an uninstaller file without a base path is
                // dropped as well.
                if (!(isBase && NextSlotUsed(i)))
                    m_records.erase(it);
            });
            Write("    </archive>");
            baseDone = true;
        }
        return true;
    }

    LineWriter& m_writer;
    const std::string& m_installPath;
    const LanguageSlots& m_slots;
    const BackupFlags& m_backupHasFiles;
    // The caller's map, consumed by the run: what remains afterwards are the records no step took.
    PatchRecordMap& m_records;
    const HardDiskFileMap& m_hardDiskFiles;
    RepackQueue& m_queue;
    BackupRebuildLines& m_lines;
    const PatchCommand& m_command;
    const size_t m_used;
    // Shared by all four steps, so a target written from a backup archive is not written again
    // from the disk or a base archive.
    WrittenTargets m_written;
    Result m_result;
};

} // namespace

bool ContainerInLanguageSlots(const char* container, const LanguageSlots& slots)
{
    if (container == nullptr)
        return false;
    const size_t used = slots.Count();
    // Compares the four letters only, without the terminator. Unlike BelongsToSlot, "base" gets no
    // special treatment: it matches only when one of the slots holds that code.
    for (size_t i = 0; i < used; ++i)
        if (std::strncmp(container, slots[i], 4) == 0)
            return true;
    return false;
}

// Replaces the build in the version folder's name. With installBuild "250", "Versions\B100\x.dll"
// is cut after the ten characters of "Versions\B", the next separator is found at index 13, and
// the result is "Versions\B250\x.dll". The search is case-sensitive and takes the first match. A
// path without that part, or with no separator after it such as "Versions\Bar.txt", comes back
// unchanged.
std::string GetRevertSourceName(const std::string& path, const std::string& installBuild)
{
    static const std::string k_part = "Versions\\B";
    const size_t start = path.find(k_part);
    if (start == std::string::npos)
        return path;
    const size_t end = path.find('\\', start + k_part.size());
    if (end == std::string::npos)
        return path;
    return path.substr(0, start) + k_part + installBuild + path.substr(end);
}

Result WritePatchDiskFiles(LineWriter& writer, const std::string& installPath, const LanguageSlots& slots,
                           const BackupFlags& backupHasFiles, PatchRecordMap& records,
                           const HardDiskFileMap& hardDiskFiles, RepackQueue& queue, BackupRebuildLines& lines,
                           const PatchCommand& command)
{
    // A new writer for each call, so the set of written targets starts empty; records, queue and
    // lines are changed in the caller's objects.
    DiskFilesWriter section(writer, installPath, slots, backupHasFiles, records, hardDiskFiles, queue, lines, command);
    return section.Run();
}
