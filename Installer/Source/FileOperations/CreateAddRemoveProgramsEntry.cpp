/*
 * Collects the data of an installed-programs entry and passes it to the platform step after the
 * install. The attribute setters store substituted text, validation requires all three values and
 * queues the matching uninstall line, and postflight completes the paths from the installer state.
 * Validation has to precede postflight, which uses the stored values unchecked.
 */
#include "Installer/Source/FileOperations/CreateAddRemoveProgramsEntry.h"

#include "Installer/Source/Engine/InstallerPlatformSteps.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"

namespace {

// Lets the setters treat a null attribute value as empty text, which Validate then reports as
// missing.
const char* Text(const char* value) { return value != nullptr ? value : ""; }

} // namespace

Result CreateAddRemoveProgramsEntry::Create(FileOperation** operation, const char** attributes)
{
    // Built once, on the first call, and shared by later ones; it maps an attribute's name to the
    // setter that receives its value.
    static const AttributeParser<CreateAddRemoveProgramsEntry> s_attributes = {
        {"product", &CreateAddRemoveProgramsEntry::SetProduct},
        {"icon_path", &CreateAddRemoveProgramsEntry::SetIconPath},
        {"uninstaller_path", &CreateAddRemoveProgramsEntry::SetUninstallerPath},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

Result CreateAddRemoveProgramsEntry::SetProduct(const char* value)
{
    m_product = ::InstallerProductData.Substitute(Text(value));
    return Result();
}

Result CreateAddRemoveProgramsEntry::SetIconPath(const char* value)
{
    m_iconPath = ::Symbols.Substitute(Text(value));
    return Result();
}

Result CreateAddRemoveProgramsEntry::SetUninstallerPath(const char* value)
{
    m_uninstallerPath = ::Symbols.Substitute(Text(value));
    return Result();
}

std::string CreateAddRemoveProgramsEntry::MakeUninstallLine(const std::string& product)
{
    // Joined, not formatted: a long product name never cuts the element.
    return "<uninstall_add_remove_programs product=\"" + XMLEscape(product) + "\" />";
}

Result CreateAddRemoveProgramsEntry::Validate()
{
    // The checks return before the line is queued, so an incomplete element leaves nothing in the
    // uninstall data. A second successful call would queue the line again.
    if (m_product.empty())
        return Result(Result::ERROR,
                      FormatLocalized("Product name left unspecified. {ContactTechSupport} "
                                      "(CreateAddRemoveProgramsEntry::Validate)"));
    if (m_iconPath.empty())
        return Result(Result::ERROR,
                      FormatLocalized("Path to icon file left unspecified. {ContactTechSupport} "
                                      "(CreateAddRemoveProgramsEntry::Validate)"));
    if (m_uninstallerPath.empty())
        return Result(Result::ERROR,
                      FormatLocalized("Path to uninstaller left unspecified. {ContactTechSupport} "
                                      "(CreateAddRemoveProgramsEntry::Validate)"));
    ::InstallerState.m_uninstallLines.push_back(MakeUninstallLine(m_product));
    return Result();
}

Result CreateAddRemoveProgramsEntry::CalculateDiskSpaceAndInstallDuration()
{
    // Fixed figures, whatever the length of the texts.
    m_diskSpace = 1024;
    m_duration = 32768.0f;
    return Result();
}

Result CreateAddRemoveProgramsEntry::Postflight()
{
    // The attribute paths are appended to these folders as they stand, with no separator inserted
    // between the two parts.
    const std::string& target = ::InstallerState.GetString(InstallerState::k_targetPath);
    const std::string& uninstall = ::InstallerState.GetString(InstallerState::k_uninstallPath);
    return InstallerCreateAddRemoveProgramsEntry(
        m_product, target + m_iconPath, uninstall + m_uninstallerPath, target,
        ::PageLocalization.Substitute("{DisplayedInstallerVersion}"),
        ::InstallerState.m_bytesWritten);
}
