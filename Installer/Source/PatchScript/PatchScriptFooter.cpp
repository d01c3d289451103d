// The patch script's post-patch actions and its closing lines.
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/PatchScript/PatchScriptWriters.h"

// The heading is written even when there is no launcher path; only the launch line depends on it.
Result WritePostPatchActions(LineWriter& writer, const PatchCommand& command)
{
    Result result = WriteSectionHeading(writer, 3, "Post-patch actions");
    if (!command.launcherPath.empty())
        result.Merge(writer.WriteLine(FormatScriptLine("    <launch_on_shutdown path=\"%s\" />",
                                                       XMLEscape(command.launcherPath).c_str())));
    return result;
}

// archiveCount must be the total that WriteOpenPatchArchives reached, or the archive elements and
// their closing tags no longer match.
Result WritePatchScriptFooter(LineWriter& writer, uint32_t archiveCount)
{
    Result result;
    for (uint32_t i = 0; i < archiveCount; ++i)
        result.Merge(writer.WriteLine("  </archive>"));
    result.Merge(writer.WriteLine(""));
    result.Merge(writer.WriteLine("</install>"));
    // Closing comes last because its Result also reports write failures that the writer kept, such
    // as those of ListLeftoverFile.
    result.Merge(writer.Close());
    return result;
}
