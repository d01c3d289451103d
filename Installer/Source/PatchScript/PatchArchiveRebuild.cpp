// The patch script's rebuild of the game's patch archives: per language
// slot the delete markers, the files carried over from older archives, the
// files delivered whole and the files made by applying patch data to their
// current version, with a progress line per file type.
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/PatchScript/OvnPatcherSpecific.h"
#include "Installer/Source/PatchScript/PatchScriptWriters.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "System/File/File.h"
#include "System/String.h"

namespace {

// Start value of the last extension. It differs even from the empty extension, so the first file
// of a phase gets its progress line although its name may have no extension.
constexpr const char* k_noExtension = "<none>";

// The optional archives opened above a patched file's source archive when a
// view is set; "****" becomes the language code.
constexpr const char* k_viewArchiveName = "Versions\\B$\\Patch.GM2Archive";
constexpr const char* k_numberedViewArchiveName = "Versions\\B$\\Patch-%d.GM2Archive";

bool IsBaseCode(const char* code) { return std::strncmp(code, "base", k_languageCodeSize) == 0; }

// The record belongs to the slot: its container code equals the slot's.
bool OfSlot(const PatchRecord& record, const char* code)
{
    return std::strncmp(record.container, code, k_languageCodeSize - 1) == 0;
}

// The text after the last separator.
std::string FileNameOf(const char* path)
{
    // A null path counts as empty text. "Data\\enUS\\patch-enUS.KVR" gives "patch-enUS.KVR", and a
    // name without a separator comes back whole.
    const std::string text = path != nullptr ? path : "";
    const size_t slash = text.find_last_of("\\/");
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// The two parts are joined as they are. No separator is added, so one that is needed must already
// be in the record's folder or key.
std::string TargetName(const std::string& key, const PatchRecord& record) { return record.folder + key; }

std::string StripTrailingSlashes(std::string text)
{
    while (!text.empty() && (text.back() == '\\' || text.back() == '/'))
        text.pop_back();
    return text;
}

// The source containers of the records, ordered by byte value.
using ContainerSet = std::set<std::string>;

// Writes the repack_into element of one slot and takes each record out of the shared map once its
// line is written. The steps lean on that: every step handles what the earlier ones left, so their
// order in Write decides which line a record gets. The writer, path, command and map are held by
// reference and must outlive the object.
class SlotRebuild {
public:
    SlotRebuild(LineWriter& writer, const std::string& installPath, const PatchCommand& command,
                PatchRecordMap& records, const char* code)
        : m_writer(writer), m_installPath(installPath), m_command(command), m_records(records), m_code(code),
          // The shared archive belongs to the code "base", not to whatever
          // language stands in slot 0.
          m_shared(IsBaseCode(code))
    {
        // The name follows from the stored index: for the code "enUS", index 0 gives
        // "Data\\enUS\\patch-enUS.KVR" and index 2 gives "Data\\enUS\\patch-enUS-3.KVR".
        m_patchName = GetPatchArchiveName(m_shared, command.patchIndex, code);
    }

    // False when the rebuild ended early; m_result holds why.
    bool Write()
    {
        const std::string escapedName = XMLEscape(m_patchName);
        Line("");
        Line("    <!-- " + std::string(38, '=') + " -->");
        Line(FormatScriptLine("    <!-- Write patches to %s -->", escapedName.c_str()));
        Line("    <!-- " + std::string(38, '=') + " -->");
        Line(FormatScriptLine("    <repack_into type=\"kvr\" options=\"type_and_creator/O!kvOvn!\" "
                              "conflict=\"replace\" container=\"%s\">",
                              escapedName.c_str()));
        WritePreviousPatchCheck();
        WriteDeleteMarkers();
        if (!WriteMigration())
            return false;
        if (!WriteCopyPatches())
            return false;
        WritePatches();
        Line("    </repack_into>");
        return true;
    }

    const Result& GetResult() const { return m_result; }

private:
    // A failed write does not stop the step at once. It is gathered in m_result, which
    // WriteMigration and WriteCopyPatches look at when they end and which the caller merges in
    // either case.
    void Line(const std::string& line) { m_result.Merge(m_writer.WriteLine(line)); }

    void Progress(bool migrating, const std::string& key, const char* indent)
    {
        const std::string extension(PathExtension(key));
        // Files of one type that follow each other share a single progress line. The message comes
        // back already escaped, so it goes into the attribute unchanged; escaping it again would
        // spoil its entities.
        if (UpdateProgressMessage(migrating, extension.c_str(), m_lastExtension, m_patchName, m_message))
            Line(FormatScriptLine("%s<progress message=\"%s\" />", indent, m_message.c_str()));
    }

    void WritePreviousPatchCheck()
    {
        // Index 0 is the unnumbered archive, which has no predecessor to look for.
        if (m_command.patchIndex <= 0)
            return;
        // With patchIndex 2 the archive being written is number 3 and the one looked for is number
        // 2; with patchIndex 1 it is the unnumbered archive. An absent predecessor only puts a
        // warning into the script, and the rebuild goes on.
        const char* previous = GetPatchArchiveName(m_shared, m_command.patchIndex - 1, m_code);
        if (Tarvolin::File::IsFile((m_installPath + previous).c_str()))
            return;
        Line(FormatScriptLine("     <warn message=\"The patch file being installed, &quot;%s,&quot; will be ignored "
                              "by the game because &quot;%s&quot; does not exist.\" />",
                              XMLEscape(FileNameOf(m_patchName)).c_str(), XMLEscape(FileNameOf(previous)).c_str()));
    }

    void WriteDeleteMarkers()
    {
        Line("     <!-- write delete markers -->");
        // This has to come first: a deletion record still in the map would be taken by a later
        // step as a file to copy or patch. The iterator moves on either through erase, which
        // returns the next record, or through the increment, never both.
        for (auto it = m_records.begin(); it != m_records.end();) {
            if (OfSlot(it->second, m_code) && it->second.isDeletion) {
                Line(FormatScriptLine("     <repack type=\"deletemarker\" to=\"%s\" size=\"0\" />",
                                      XMLEscape(TargetName(it->first, it->second)).c_str()));
                it = m_records.erase(it);
            } else {
                ++it;
            }
        }
    }

    // One <archive> element per source container, in byte order; a
    // migration record without a source container names nothing to copy
    // and is dropped.
    bool WriteMigration()
    {
        Line("     <!-- migrate previous files -->");
        m_lastExtension = k_noExtension;
        ContainerSet containers;
        // The map is ordered by file key, so files from one container may lie scattered. This
        // first pass collects the distinct containers, which lets the second pass write one
        // archive element for each.
        for (auto it = m_records.begin(); it != m_records.end();) {
            if (OfSlot(it->second, m_code) && it->second.isMigration) {
                if (it->second.sourceContainer == nullptr) {
                    it = m_records.erase(it);
                    continue;
                }
                containers.insert(it->second.sourceContainer);
            }
            ++it;
        }
        uint32_t migrated = 0;
        for (const std::string& container : containers) {
            Line(FormatScriptLine("     <archive origin=\"target\" channel=\"0\" path=\"%s\">",
                                  XMLEscape(container).c_str()));
            for (auto it = m_records.begin(); it != m_records.end();) {
                const PatchRecord& record = it->second;
                // The order of these tests matters. The container pointer is compared last, when
                // the record is known to be a migration of this slot, and the first pass has
                // dropped those with a null pointer. Comparing a string with null would be
                // undefined.
                if (!OfSlot(record, m_code) || !record.isMigration || container != record.sourceContainer) {
                    ++it;
                    continue;
                }
                Progress(true, it->first, "     ");
                Line(FormatScriptLine("      <repack type=\"kvrcopy\" input0=\"%s\" size=\"%u?\" />",
                                      XMLEscape(it->first).c_str(), record.size));
                // The key and the record reference die with the erase, so the line that uses them
                // is written before it.
                it = m_records.erase(it);
                ++migrated;
            }
            Line("     </archive>");
        }
        // With nothing migrated the rebuild goes on even if a line could not be written; the
        // failure stays in m_result for the caller.
        return migrated == 0 || m_result.IsOK();
    }

    bool WriteCopyPatches()
    {
        Line("     <!-- ========== apply patches ========== -->");
        m_message.clear();
        // Forgetting the last type makes the first delivered file write a progress line even when
        // its type equals that of the last migrated file, since the wording changes from migrating
        // to installing.
        m_lastExtension = k_noExtension;
        Line("     <!-- apply copypatches -->");
        uint32_t written = 0;
        for (auto it = m_records.begin(); it != m_records.end();) {
            const PatchRecord& record = it->second;
            // By now the slot's deletions and migrations are gone, so no test for them is needed.
            // Hard-disk files are passed over and stay in the map.
            if (!OfSlot(record, m_code) || record.isHardDiskFile) {
                ++it;
                continue;
            }
            // A file with a source container is made from its current version, not delivered
            // whole. Its container is noted for WritePatches and the record is left in the map,
            // which is why this step must run before that one.
            if (record.sourceContainer != nullptr) {
                m_sources.insert(record.sourceContainer);
                ++it;
                continue;
            }
            Progress(false, it->first, "     ");
            Line(FormatScriptLine("     <repack type=\"copypatch\" input0_channel1=\"%s\" to=\"%s\" size=\"%u?\" />",
                                  XMLEscape(record.entryName).c_str(), XMLEscape(TargetName(it->first, record)).c_str(),
                                  record.size));
            it = m_records.erase(it);
            ++written;
        }
        return written == 0 || m_result.IsOK();
    }

    void WritePatches()
    {
        // Goes through the whole map once per source container, so that all files made from one
        // container stand inside the same archive element.
        for (const std::string& source : m_sources) {
            bool opened = false;
            bool extraArchives = false;
            for (auto it = m_records.begin(); it != m_records.end();) {
                const PatchRecord& record = it->second;
                // The null test must stand before the comparison with source, which needs a real
                // string.
                if (!OfSlot(record, m_code) || record.isHardDiskFile || record.sourceContainer == nullptr ||
                    source != record.sourceContainer) {
                    ++it;
                    continue;
                }
                // The source is opened at its first matching record, and the folder of that record
                // alone decides the view for all files taken from this source.
                if (!opened) {
                    opened = true;
                    OpenSource(source, record, extraArchives);
                }
                Progress(false, it->first, "      ");
                // input0 is the file's plain key and input1 the entry with the patch data, while
                // the result is stored under folder plus key.
                Line(FormatScriptLine(
                    "      <repack type=\"patch\" input0=\"%s\" input1=\"%s\" to=\"%s\" size=\"%u?\" />",
                    XMLEscape(it->first).c_str(), XMLEscape(record.entryName).c_str(),
                    XMLEscape(TargetName(it->first, record)).c_str(), record.size));
                it = m_records.erase(it);
            }
            if (!opened)
                continue;
            // Closes the four optional archives that OpenSource nested inside the source: the
            // unnumbered one and numbers 2 to 4. The count here must change together with the list
            // of names there, or the elements no longer balance. The line after the loop closes
            // the source itself.
            if (extraArchives)
                for (int i = 0; i < 4; ++i)
                    Line("     </archive>");
            Line("     </archive>");
        }
    }

    void OpenSource(const std::string& source, const PatchRecord& first, bool& extraArchives)
    {
        std::string view;
        // The extra archives are opened only when the first record has a folder and the patch is a
        // numbered one. The caller needs the answer later to write the matching closing tags.
        extraArchives = !first.folder.empty() && m_command.patchIndex > 0;
        // The folder comes from patch.lst: escaped like every other text.
        if (extraArchives)
            view = FormatScriptLine(" view=\"%s\"", XMLEscape(first.folder).c_str());
        const std::string escapedSource = XMLEscape(source);
        Line(FormatScriptLine("     <!-- apply patches to data from %s -->", escapedSource.c_str()));
        Line(FormatScriptLine("     <archive origin=\"target\" channel=\"0\" path=\"%s\">", escapedSource.c_str()));
        if (!extraArchives)
            return;
        std::vector<std::string> names = {k_viewArchiveName};
        for (int n = 2; n <= 4; ++n)
            names.push_back(FormatScriptLine(k_numberedViewArchiveName, n));
        for (const std::string& name : names) {
            const std::string expanded = StripTrailingSlashes(ExpandLocaleName(name.c_str(), m_code));
            // Each name opens an element that is not closed here, so the later archives lie inside
            // the earlier ones and all of them inside the source.
            Line(FormatScriptLine("     <archive origin=\"target\" channel=\"0\" path=\"%s\"%s optional=\"1\">",
                                  XMLEscape(expanded).c_str(), view.c_str()));
        }
    }

    LineWriter& m_writer;
    const std::string& m_installPath;
    const PatchCommand& m_command;
    PatchRecordMap& m_records;
    const char* m_code;
    bool m_shared;
    const char* m_patchName = "";
    std::string m_lastExtension = k_noExtension;
    std::string m_message;
    // Filled by WriteCopyPatches and read by WritePatches.
    ContainerSet m_sources;
    Result m_result;
};

} // namespace

// Tells whether a slot needs a rebuild at all. Deletions and migrations count as well as
// deliveries, but a slot whose records are all hard-disk files gets no repack_into element.
bool HasArchiveRecords(const PatchRecordMap& records, const char* code)
{
    for (const auto& [key, record] : records)
        if (OfSlot(record, code) && !record.isHardDiskFile)
            return true;
    return false;
}

bool UpdateProgressMessage(bool migrating, const char* extension, std::string& lastExtension,
                           const char* archiveName, std::string& message)
{
    // The comparison ignores case, so "WAV" after "wav" is no change. On false, lastExtension and
    // message keep their values.
    if (Tarvolin::String::CompareNoCase(extension, lastExtension.c_str()) == 0)
        return false;
    lastExtension = extension;
    // The extension "wav" looks up "MeaningOfExtensionWAV". A type without a text of its own falls
    // back to the general one, so a new file type needs no entry to be reported.
    std::string key = "MeaningOfExtension" + ToUpper(extension);
    if (!::InstallerLocalization.Contains(key.c_str()))
        key = "UnknownExtension";
    const std::string meaning = ::InstallerLocalization.Substitute("{" + key + "}");
    const std::string fileName = FileNameOf(archiveName);
    // Escaping comes last, when the localised sentence, the meaning and the file name are joined,
    // so every part is escaped exactly once.
    message = XMLEscape(migrating ? FormatLocalized("{Migrating%sInto%s}", meaning.c_str(), fileName.c_str())
                                  : FormatLocalized("{Installing%sInto%s}", meaning.c_str(), fileName.c_str()));
    return true;
}

Result WritePatchArchives(LineWriter& writer, const std::string& installPath, const LanguageSlots& slots,
                          const PatchCommand& command, PatchRecordMap& records)
{
    Result result = WriteSectionHeading(writer, 4, "Update patch.KVR archives");
    // The codes are checked before any slot is written because they become parts of archive names,
    // and ExpandLocaleName gives the empty text for a code that is not four characters long.
    result.Merge(CheckLanguageSlotCodes(slots, "WritePatchArchives"));
    if (!result.IsOK())
        return result;
    for (size_t i = 0; i < k_languageSlotCount; ++i) {
        // The slots are taken as filled from the front, so the first empty one ends the loop. An
        // empty map ends it too, as the slots share one map and each rebuild removes the records
        // it has written.
        if (records.empty() || slots.IsEmpty(i))
            break;
        const char* code = slots[i];
        if (!HasArchiveRecords(records, code))
            continue;
        SlotRebuild rebuild(writer, installPath, command, records, code);
        const bool finished = rebuild.Write();
        // Merged before the early return, as the rebuild object holds the only account of why it
        // ended.
        result.Merge(rebuild.GetResult());
        if (!finished)
            return result;
    }
    result.Merge(Result());
    return result;
}
