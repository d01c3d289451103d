// The patch script's opening of the archives that carry the patch data and
// its copy of the patch notes into the install folder.
#include <string>

#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/PatchScript/OvnPatcherSpecific.h"
#include "Installer/Source/PatchScript/PatchScriptWriters.h"
#include "System/File/File.h"

namespace {

// Partial archives beyond this many are not looked for (they are numbered
// from 1 and a handful exist at most).
constexpr int32_t k_maximumPartialArchives = 10000;

// The path is escaped because it lands inside an XML attribute. {PublicKey} is written literally:
// it names the symbol that the replace line of WritePatchScriptHeader defines.
std::string OpenArchiveLine(const std::string& path)
{
    return FormatScriptLine("  <archive origin=\"root\" channel=\"1\" path=\"%s\" signature=\"{PublicKey}\">",
                            XMLEscape(path).c_str());
}

} // namespace

// Each archive element opened here stays open, and archiveCount goes up by one with it, so that
// WritePatchScriptFooter can write as many closing tags. The count is added to, not reset: two
// partial archives and three slots raise it by 5.
Result WriteOpenPatchArchives(LineWriter& writer, const std::vector<ArchiveSlot>& patchArchives,
                              uint32_t& archiveCount)
{
    Result result = WriteSectionHeading(writer, 2, "Patching");
    result.Merge(writer.WriteLine("  <!-- Open patch archives -->"));
    if (patchArchives.empty())
        return result;

    // Partial archives are looked for beside the first slot's archive only. The file name is
    // appended directly, so the folder text has to end with its own separator.
    const std::string folder = GetParentFolderPath(GetArchiveDisplayName(patchArchives.front().handle));
    // The search ends at the first missing number: with 1, 2 and 4 on disk, only 1 and 2 are
    // opened.
    for (int32_t n = 1; n <= k_maximumPartialArchives; ++n) {
        const std::string path = folder + GetPartialArchiveName(n);
        if (!Tarvolin::File::IsFile(path.c_str()))
            break;
        ++archiveCount;
        result.Merge(writer.WriteLine(OpenArchiveLine(path)));
    }
    for (const ArchiveSlot& slot : patchArchives) {
        ++archiveCount;
        result.Merge(writer.WriteLine(OpenArchiveLine(GetArchiveDisplayName(slot.handle))));
    }
    return result;
}

// A note that cannot be opened or measured is skipped without an error. The target is a plain
// concatenation, so installPath must end with a separator.
void QueuePatchNotes(const std::string& installPath, RepackQueue& queue)
{
    for (const char* name : k_patchNotesNames) {
        KVRFile file;
        const MD5Digest any{};
        if (!file.OpenFromArchive(name, any, 0).IsOK())
            continue;
        uint32_t size = 0;
        if (!file.GetFileSize(&size).IsOK())
            continue;
        QueuedFileRepack entry;
        entry.source = name;
        entry.target = installPath + name;
        entry.size = size;
        queue.push_back(std::move(entry));
    }
}

// Turns the entries gathered by QueuePatchNotes into lines and empties the queue, so a later user
// of it does not write them again. An empty queue still gives the enclosing element.
Result WritePatchNotes(LineWriter& writer, const std::string& /*installPath*/, RepackQueue& queue)
{
    Result result = writer.WriteLine("    <!-- patch notes -->");
    result.Merge(writer.WriteLine("    <repack_into type=\"file\" conflict=\"replace\">"));
    for (const QueuedFileRepack& entry : queue)
        result.Merge(writer.WriteLine(
            FormatScriptLine("     <nonfatal><repack input0_channel1=\"%s\" to=\"%s\" size=\"%u\" /></nonfatal>",
                             XMLEscape(entry.source).c_str(), XMLEscape(entry.target).c_str(), entry.size)));
    result.Merge(writer.WriteLine("    </repack_into>"));
    queue.clear();
    return result;
}
