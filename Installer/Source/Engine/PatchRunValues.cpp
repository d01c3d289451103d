#include "Installer/Source/Engine/PatchRunValues.h"

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/Result.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"

std::string UninstallDataPath;
std::string OldVersionText;
std::string NewVersionText;

std::string GetPatcherUninstallPath() { return UninstallDataPath; }

std::string GetPatchLogTitle()
{
    // The product name is substituted on its own and never used as a format:
    // a '%' in it is shown, not read as a conversion.
    const std::string product = XMLEscape(InstallerProductData.Substitute("{ProductName}"));
    const std::string versions =
        FormatText(" (<span class=\"ver\">%s</span> - <span class=\"ver\">%s</span>)",
                   XMLEscape(OldVersionText).c_str(), XMLEscape(NewVersionText).c_str());
    return product + versions;
}
