/*
 * Translates a location keyword into a folder and stores it in the engine state's source or target
 * path, which the matching closing operation clears. Control runs from SetLocation, which keeps a
 * number, to InternalExecute, which turns the number into a path, to the virtual SetPath, which
 * picks the slot. The closing classes reach their slot in the same way through ClearPath. The
 * slots are shared by the whole engine, so an open and its close must name the same one.
 */
#include "Installer/Source/FileOperations/OpenSourceOrTargetPath.h"

#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "System/String.h"

namespace {

// The table is static per T, so each opening class has its own. Both attribute names lead to the
// setter inherited from OpenSourceOrTargetPath.
template <class T>
Result CreateSourceOrTarget(FileOperation** operation, const char** attributes)
{
    static const AttributeParser<T> s_attributes = {
        {"location", &T::SetLocation},
        {"destination", &T::SetLocation},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

// Closing operations read no attributes, so T is made without a parser; className serves only the
// error text.
template <class T>
Result CreateClose(FileOperation** operation, const char* className)
{
    if (operation == nullptr)
        return Result(Result::ERROR,
                      FormatText("No place for the operation. (%s::Create)", className));
    *operation = new T();
    return Result();
}

} // namespace

Result OpenSourceOrTargetPath::SetLocation(const char* value)
{
    struct Keyword {
        const char* name;
        int32_t location;
    };
    // These numbers must agree with the cases in InternalExecute. "desktop", for example, stores
    // 4, and case 4 asks for the desktop folder. 0 is taken by k_locationUnset and must not be
    // given to a keyword.
    static const Keyword k_locations[] = {
        {"root", 1},         {"user", 2},         {"uninstall", 3},
        {"desktop", 4},      {"start_menu", 5},   {"start_menu_user", 6},
        {"my_documents_user", 7}, {"appdata_user", 8}, {"appdata_common", 9},
    };
    for (const Keyword& keyword : k_locations) {
        if (Tarvolin::String::Equal(value, keyword.name)) {
            m_location = keyword.location;
            return Result();
        }
    }
    return Result(Result::ERROR,
                  FormatText("Unrecognized location \"%s\". (OpenSourceOrTargetPath::SetLocation)",
                             value != nullptr ? value : ""));
}

Result OpenSourceOrTargetPath::Validate()
{
    if (m_location == k_locationUnset)
        return Result(Result::ERROR,
                      FormatLocalized("Location not specified. {ContactTechSupport} "
                                      "(OpenSourceOrTargetPath::Validate)"));
    // The path is really set here, not just checked, so the closing operation clears it in its own
    // Validate.
    return InternalExecute();
}

Result OpenSourceOrTargetPath::InternalExecute()
{
    std::string path;
    switch (m_location) {
    // The path stays empty but still goes through SetPath, so a slot that is already set is
    // refused for "root" as well.
    case 1: break;
    case 2: path = ::InstallerState.GetString(InstallerState::k_installPath); break;
    case 3: path = ::InstallerState.GetString(InstallerState::k_uninstallPath); break;
    case 4: path = InstallerDesktopFolder(); break;
    case 5: path = InstallerStartMenuFolder(); break;
    case 6: path = InstallerUserStartMenuFolder(); break;
    case 7: path = InstallerUserDocumentsFolder(); break;
    case 8: path = InstallerUserAppDataFolder(); break;
    case 9: path = InstallerCommonAppDataFolder(); break;
    // Reached by an unset location if a pass runs without Validate, or by a keyword number that
    // has no case here.
    default:
        return Result("Unknown target location. (OpenSourceOrTargetPath::InternalExecute)");
    }
    return SetPath(path);
}

Result OpenSourcePath::Create(FileOperation** operation, const char** attributes)
{
    return CreateSourceOrTarget<OpenSourcePath>(operation, attributes);
}

Result OpenSourcePath::SetPath(const std::string& path)
{
    return ::InstallerState.SetString(InstallerState::k_sourcePath, path);
}

Result OpenTargetPath::Create(FileOperation** operation, const char** attributes)
{
    return CreateSourceOrTarget<OpenTargetPath>(operation, attributes);
}

Result OpenTargetPath::SetPath(const std::string& path)
{
    return ::InstallerState.SetString(InstallerState::k_targetPath, path);
}

Result CloseSourcePath::Create(FileOperation** operation, const char** /*attributes*/)
{
    return CreateClose<CloseSourcePath>(operation, "CloseSourcePath");
}

// Has to clear the slot that OpenSourcePath::SetPath fills; otherwise the next "source" would find
// it still set.
void CloseSourcePath::ClearPath() { ::InstallerState.ClearString(InstallerState::k_sourcePath); }

Result CloseTargetPath::Create(FileOperation** operation, const char** /*attributes*/)
{
    return CreateClose<CloseTargetPath>(operation, "CloseTargetPath");
}

void CloseTargetPath::ClearPath() { ::InstallerState.ClearString(InstallerState::k_targetPath); }
