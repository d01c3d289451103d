/*
 * Builds a FileTarget, ForkTarget or KVRTarget from an element's attributes, makes it the engine
 * state's current target, and releases it again at the closing operation. The setters fill the
 * members while the script is parsed; the passes that need a target then go through
 * InternalExecute, which builds a new one from those members on each call. The two operations hold
 * no pointer to each other: their link is the target slot in InstallerState, so within a pass each
 * open has to be followed by its close before the next open.
 */
#include "Installer/Source/FileOperations/OpenRepackTarget.h"

#include "Installer/Source/Engine/InstallerDataLookup.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/Repack/RepackTargets/FileTarget.h"
#include "Installer/Source/Repack/RepackTargets/ForkTarget.h"
#include "Installer/Source/Repack/RepackTargets/KVRTarget.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "System/String.h"

// --- OpenRepackTarget ------------------------------------------------------------------------

Result OpenRepackTarget::Create(FileOperation** operation, const char** attributes)
{
    static const AttributeParser<OpenRepackTarget> s_attributes = {
        {"type", &OpenRepackTarget::SetRepackType},       {"container", &OpenRepackTarget::SetContainer},
        {"conflict", &OpenRepackTarget::SetConflict},     {"uninstall", &OpenRepackTarget::SetUninstall},
        {"options", &OpenRepackTarget::SetOptions},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

Result OpenRepackTarget::SetRepackType(const char* value)
{
    struct Keyword {
        const char* name;
        uint32_t type;
    };
    static const Keyword k_types[] = {{"kvr", k_typeKVR}, {"file", k_typeFile}, {"fork", k_typeFork}};
    // The keyword becomes a number here, so InternalExecute can switch on it. "fork", for example,
    // stores k_typeFork (3). When no name matches, m_type keeps its earlier value and the error
    // quotes the text, with null shown as empty.
    for (const Keyword& keyword : k_types) {
        if (Tarvolin::String::Equal(value, keyword.name)) {
            m_type = keyword.type;
            return Result();
        }
    }
    return Result(Result::ERROR, FormatLocalized("Unrecognized repack type \"%s\". {ContactTechSupport} "
                                                 "(OpenRepackTarget::SetRepackType)",
                                                 value != nullptr ? value : ""));
}

Result OpenRepackTarget::SetContainer(const char* value)
{
    m_container = ::Symbols.Substitute(value);
    return Result();
}

Result OpenRepackTarget::SetConflict(const char* value)
{
    const std::string text = ::Symbols.Substitute(value);
    // Parse writes straight into m_conflict, and its result becomes the result of this attribute.
    return ConflictResolution::Parse(m_conflict, text.c_str());
}

Result OpenRepackTarget::SetUninstall(const char* value)
{
    const std::string text = ::Symbols.Substitute(value);
    return UninstallInfo::SetUninstallType(m_uninstall.m_type, text.c_str());
}

Result OpenRepackTarget::SetOptions(const char* value)
{
    m_options = ::Symbols.Substitute(value);
    return Result();
}

Result OpenRepackTarget::Validate()
{
    // Only a missing type is caught here; a misspelt one has already failed in SetRepackType.
    if (m_type == k_typeUnset) {
        return Result(Result::ERROR,
                      FormatLocalized("Repack type left unspecified. {ContactTechSupport} (OpenRepackTarget::Validate)"));
    }
    return UninstallInfo::ValidateForFile(m_uninstall);
}

Result OpenRepackTarget::CalculateDiskSpaceAndInstallDuration()
{
    // Opening costs nothing itself, but the target is still made, because the elements inside are
    // calculated against it.
    m_duration = 0.0f;
    m_diskSpace = 0;
    return InternalExecute();
}

Result OpenRepackTarget::ConflictCheck()
{
    // The target has to be current before its container can be registered, so a failed open ends
    // the check here.
    Result result = InternalExecute();
    if (result.IsFailure())
        return result;
    RepackTarget* target = ::InstallerState.GetRepackTarget();
    return target != nullptr ? target->ConflictCheckContainer() : result;
}

Result OpenRepackTarget::InternalExecute()
{
    RepackTarget* target = nullptr;
    switch (m_type) {
    case k_typeFile: target = FileTarget::Create(m_conflict, &m_uninstall); break;
    case k_typeFork: target = ForkTarget::Create(m_conflict, &m_uninstall); break;
    // The braces give the string its own scope; without them the jump to default would cross its
    // initialization, which C++ rejects.
    case k_typeKVR: {
        std::string container;
        // The target path is read on each call and not kept, since it is engine state that other
        // operations set and clear during a pass. It must therefore be set before this operation
        // runs.
        MakePath(&container, ::InstallerState.GetString(InstallerState::k_targetPath).c_str(), m_container.c_str());
        target = KVRTarget::Create(container, m_conflict, &m_uninstall, m_options);
        break;
    }
    default: break;
    }
    if (target == nullptr) {
        return Result(Result::ERROR, FormatLocalized("Unable to create a RepackTarget! {ContactTechSupport} "
                                                     "(OpenRepackTarget::InternalExecute)"));
    }
    // On success the engine state holds the target until ReleaseRepackTarget; on failure it is
    // still ours to delete.
    Result result = ::InstallerState.SetRepackTarget(target);
    if (result.IsFailure())
        delete target; // never handed over: nothing of it was opened
    return result;
}

// --- CloseRepackTarget -----------------------------------------------------------------------

Result CloseRepackTarget::Create(FileOperation** operation, const char** /*attributes*/)
{
    // There are no attributes to read, so the operation is made directly, and the null check is
    // done here.
    if (operation == nullptr)
        return Result("No place for the operation. (CloseRepackTarget::Create)");
    *operation = new CloseRepackTarget();
    return Result();
}

Result CloseRepackTarget::CalculateDiskSpaceAndInstallDuration()
{
    m_duration = 0.0f;
    m_diskSpace = 0;
    // The opening operation made a target in this pass too. Left current, it would make the next
    // open fail.
    return Release();
}

Result CloseRepackTarget::Release() { return ::InstallerState.ReleaseRepackTarget(); }
