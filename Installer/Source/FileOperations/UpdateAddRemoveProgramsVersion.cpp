/*
 * Keeps a product and a version from the element's attributes and passes both on in Postflight,
 * the one phase that does work here, so the setters have to run before it.
 */
#include "Installer/Source/FileOperations/UpdateAddRemoveProgramsVersion.h"

#include "Installer/Source/Engine/InstallerPlatformSteps.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"

Result UpdateAddRemoveProgramsVersion::Create(FileOperation** operation, const char** attributes)
{
    static const AttributeParser<UpdateAddRemoveProgramsVersion> s_attributes = {
        {"product", &UpdateAddRemoveProgramsVersion::SetProduct},
        {"version", &UpdateAddRemoveProgramsVersion::SetVersion},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

Result UpdateAddRemoveProgramsVersion::SetProduct(const char* value)
{
    // A null value is read as empty text. Symbols are replaced when the attribute is set, not in
    // Postflight.
    m_product = ::Symbols.Substitute(value != nullptr ? value : "");
    return Result();
}

Result UpdateAddRemoveProgramsVersion::SetVersion(const char* value)
{
    m_version = ::Symbols.Substitute(value != nullptr ? value : "");
    return Result();
}

Result UpdateAddRemoveProgramsVersion::Postflight()
{
    return InstallerUpdateAddRemoveProgramsVersion(m_product, m_version);
}
