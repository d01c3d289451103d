// The patch script's rebuild of the per-language backup archives from the
// lines the files-on-disk section collected.
#include <cstring>
#include <set>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/PatchScript/OvnPatcherSpecific.h"
#include "Installer/Source/PatchScript/PatchScriptWriters.h"
#include "Installer/Source/PatchScript/PatcherSpecific.h"
#include "System/String.h"

namespace {

constexpr const char* k_method = "WriteBackupArchives";

bool IsBaseCode(const char* code) { return std::strncmp(code, "base", k_languageCodeSize) == 0; }

// A line belongs to a language when its code is the language's or "base".
bool BelongsTo(const BackupLine& line, const char* code)
{
    // A line marked "base" goes into the rebuild of each language, not into one of its own.
    return line.container == "base" || line.container == code;
}

bool AnyBelongsTo(const BackupLineList& lines, const char* code)
{
    for (const BackupLine& line : lines)
        if (BelongsTo(line, code))
            return true;
    return false;
}

// The lines of one language's rebuild, each member once.
class Rebuild {
public:
    Rebuild(LineWriter& writer, const char* code, Result& result) : m_writer(writer), m_code(code), m_result(result) {}

    void Write(const std::string& line) { m_result.Merge(m_writer.WriteLine(line)); }

    // The line when it belongs to the language and its member has no line yet.
    void Add(const BackupLine& line)
    {
        if (!BelongsTo(line, m_code))
            return;
        // The first line for a member wins, so the order in which the caller adds its lists is
        // their order of precedence. Names are compared ignoring case. The language test comes
        // before this one, so a line of another language cannot block a member. Lines without a
        // member are not compared and may repeat.
        if (!line.member.empty() && !m_members.insert(line.member).second)
            return;
        Write(line.line);
    }

private:
    LineWriter& m_writer;
    const char* m_code;
    Result& m_result;
    std::set<std::string, Tarvolin::String::LessNoCase> m_members;
};

} // namespace

Result WriteBackupArchives(LineWriter& writer, const LanguageSlots& slots, const std::string& installPath,
                           const BackupFlags& backupHasFiles, const BackupRebuildLines& lines)
{
    // The heading is written before IgnoreBackupKvr is looked at, so the script shows the section
    // even when nothing is rebuilt.
    Result result = WriteSectionHeading(writer, 4, "Update (rebuild) backup.KVR archives");
    if (IgnoreBackupKvr)
        return result;
    result.Merge(CheckLanguageSlotCodes(slots, k_method));
    if (!result.IsOK())
        return result;
    // Nothing is rebuilt without a changed file, whatever carries over.
    if (lines.backupPatchLines.empty() && lines.basePatchLines.empty() && lines.diskPatchLines.empty())
        return result;

    const size_t used = slots.Count();
    for (size_t i = 0; i < used; ++i) {
        const char* code = slots[i];
        // No backup archive is written for the shared slot; its lines reach the languages through
        // BelongsTo.
        if (IsBaseCode(code))
            continue;
        const std::string backupName = GetBackupArchiveName(code);
        const std::string backupPath = installPath + backupName;
        const std::string basePath = installPath + GetBaseArchiveName(code);
        Result fits = CheckScriptPath(backupPath, k_method);
        fits.Merge(CheckScriptPath(basePath, k_method));
        // A refused path costs only this language its rebuild. The error is kept in the result and
        // the loop goes on with the next slot.
        if (!fits.IsOK()) {
            result.Merge(fits);
            continue;
        }

        // A new object per language starts with an empty member set, so a "base" line written for
        // one language is written again for the next.
        Rebuild rebuild(writer, code, result);
        rebuild.Write("    <!-- updating backup.KVR -->");
        rebuild.Write(FormatScriptLine("    <repack_into type=\"kvr\" options=\"type_and_creator/O!kvOvn!\" "
                                       "conflict=\"replace\" container=\"%s\">",
                                       XMLEscape(backupName).c_str()));
        const CarryOverLines& carryOver = lines.carryOverLines[i];
        // The old backup is opened only when there is something to take from it and the slot is
        // flagged as having files. Without that flag the carry-over lines are not written.
        if ((AnyBelongsTo(lines.backupPatchLines, code) || !carryOver.empty()) && backupHasFiles[i]) {
            rebuild.Write(FormatScriptLine("     <archive origin=\"root\" channel=\"0\" path=\"%s\">",
                                           XMLEscape(backupPath).c_str()));
            // Carried-over lines are added first and so win over a later line for the same member.
            for (const auto& [path, line] : carryOver)
                rebuild.Add(line);
            for (const BackupLine& line : lines.backupPatchLines)
                rebuild.Add(line);
            rebuild.Write("     </archive>");
        }
        if (!lines.basePatchLines.empty()) {
            rebuild.Write(FormatScriptLine("     <archive origin=\"root\" channel=\"0\" path=\"%s\">",
                                           XMLEscape(basePath).c_str()));
            for (const BackupLine& line : lines.basePatchLines)
                rebuild.Add(line);
            rebuild.Write("     </archive>");
        }
        // These lines stand directly in the repack_into element, outside any source archive, and
        // yield to members already written from the backup or base archive.
        for (const BackupLine& line : lines.diskPatchLines)
            rebuild.Add(line);
        rebuild.Write("    </repack_into>");
    }
    return result;
}
