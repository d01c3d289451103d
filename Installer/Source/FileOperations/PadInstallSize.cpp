/*
 * Adds a script-given number of megabytes to the required disk space without writing anything.
 * SetMegabytes stores the number, Validate bounds it, and the calculation relies on that bound.
 */
#include "Installer/Source/FileOperations/PadInstallSize.h"

#include "Installer/Source/FileOperations/AttributeNumber.h"

#include "Installer/Source/ScriptLanguage/SymbolTable.h"

Result PadInstallSize::Create(FileOperation** operation, const char** attributes)
{
    static const AttributeParser<PadInstallSize> s_attributes = {
        {"megabytes", &PadInstallSize::SetMegabytes},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

Result PadInstallSize::SetMegabytes(const char* value)
{
    m_megabytes = static_cast<uint32_t>(ReadAttributeNumber(::Symbols.Substitute(value)));
    return Result();
}

Result PadInstallSize::Validate()
{
    // One comparison covers both faults, since the unset value 0xFFFFFFFF is also above 4000.
    if (m_megabytes > k_maximumMegabytes)
        return Result(Result::ERROR,
                      FormatLocalized("Amount of padding is unspecified or too large. "
                                      "{ContactTechSupport} (PadInstallSize::Validate)"));
    return Result();
}

// 100 megabytes give 104857600 bytes; the maximum of 4000 gives 4194304000, just under the 32-bit
// limit.
Result PadInstallSize::CalculateDiskSpaceAndInstallDuration()
{
    m_duration = 0.0f;
    // At most 4000 after validation, so the shift stays within 32 bits.
    m_diskSpace = m_megabytes << 20;
    return Result();
}
