// CreateAddRemoveProgramsEntry: the "add_remove_programs" element, the
// product's entry in the list of installed programs of Windows. Validation
// queues the "uninstall_add_remove_programs" line of the uninstall data;
// postflight hands the entry to the application's platform step, which does
// nothing on this platform. Nothing on disk changes.
//
// Attributes: "product" (substituted through the product data, not
// Symbols), "icon_path" (below the target path), "uninstaller_path" (below
// the uninstall path); the two paths substituted through Symbols.
#pragma once

#include <string>

#include "Installer/Source/Engine/FileOperation.h"

class CreateAddRemoveProgramsEntry : public FileOperation {
public:
    static Result Create(FileOperation** operation, const char** attributes);

    Result SetProduct(const char* value);
    Result SetIconPath(const char* value);
    Result SetUninstallerPath(const char* value);

    // Product, icon path, uninstaller path: each missing one is an ERROR;
    // then the uninstall line.
    Result Validate() override;
    // 1024 bytes, weight 32768.
    Result CalculateDiskSpaceAndInstallDuration() override;
    Result Execute() override { return Result(); }
    // InstallerCreateAddRemoveProgramsEntry with the full paths, the target
    // path as install folder, the localised "{DisplayedInstallerVersion}"
    // page text and the bytes written so far in this run.
    Result Postflight() override;

    // "<uninstall_add_remove_programs product=\"...\" />", the product
    // XML-escaped.
    static std::string MakeUninstallLine(const std::string& product);

    const std::string& GetProduct() const { return m_product; }
    const std::string& GetIconPath() const { return m_iconPath; }
    const std::string& GetUninstallerPath() const { return m_uninstallerPath; }

private:
    std::string m_product;
    std::string m_iconPath;
    std::string m_uninstallerPath;
};
