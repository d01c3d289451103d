// UpdateAddRemoveProgramsVersion: the "update_add_remove_programs_version"
// element. Postflight hands the product and version to the application's
// platform step, which does nothing on this platform. No checks; attributes
// "product" and "version", substituted through Symbols.
#pragma once

#include <string>

#include "Installer/Source/Engine/FileOperation.h"

class UpdateAddRemoveProgramsVersion : public FileOperation {
public:
    static Result Create(FileOperation** operation, const char** attributes);

    Result SetProduct(const char* value);
    Result SetVersion(const char* value);

    Result Validate() override { return Result(); }
    Result Execute() override { return Result(); }
    // InstallerUpdateAddRemoveProgramsVersion(product, version).
    Result Postflight() override;

    const std::string& GetProduct() const { return m_product; }
    const std::string& GetVersion() const { return m_version; }

private:
    std::string m_version;
    std::string m_product;
};
