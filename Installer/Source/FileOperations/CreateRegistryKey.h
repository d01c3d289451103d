// CreateRegistryKey: the "registry_key" element. Writes one value into the
// registry emulation (Shared/TRegCompat): a text, a 32-bit number, a path
// below the current target path as text, or an alias of such a path.
//
// In an install the engine runs, the value goes with the install's files:
// the conflict pass names its preference file, the executing pass puts the
// value into the staged values (InstallOutputs), and the commit puts the
// file's new content in place with everything else, so that a failed or
// undone install leaves the values (on disk and in memory) as they were.
// Otherwise the value is written into the emulation's cache at postflight,
// after every file is in place, and the application writes it to its
// preference file at shutdown (TRegSaveChanges).
//
// Validation queues the "remove_registry_key" line of the uninstall data
// that names the value for removal (InstallerState::m_uninstallLines), for
// every value type.
//
// Attributes (values substituted through Symbols when the script is read,
// except "where", a keyword matched exactly):
//   key_name, value_name   the value's key path (back slashes) and name
//   where                  "user" (1), "cindermark" (2) or "machine" (4)
//   string                 a text value
//   dword                  a number, read as the script reads numbers
//                          (ParseLeadingInteger: clamped, never overflows)
//   target_path            the target path followed by the text, stored as
//                          text in slash notation
//   target_alias           the same path stored as an alias record
// Of the last four, the last one in the element decides the type; the three
// text forms share one text.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Engine/FileOperation.h"

class CreateRegistryKey : public FileOperation {
public:
    enum ValueType : uint32_t {
        k_typeNone = 0,
        k_typeString = 1,
        k_typeDword = 2,
        k_typeTargetPath = 3,
        k_typeTargetAlias = 4,
    };

    static Result Create(FileOperation** operation, const char** attributes);

    Result SetKeyName(const char* value);
    Result SetValueName(const char* value);
    // ERROR "Unknown registry key destination ..." for anything but the
    // three keywords (case-sensitive); the flags stay as they were.
    Result SetRegistryDestination(const char* value);
    Result SetString(const char* value);
    Result SetDword(const char* value);
    Result SetTargetPath(const char* value);
    Result SetTargetAlias(const char* value);

    // The four checks in order (flags, type, key name, value name), then
    // the uninstall line.
    Result Validate() override;
    // 256 bytes, weight 1024.
    Result CalculateDiskSpaceAndInstallDuration() override;
    // Names the value's preference file, which an install the engine runs
    // stages with its files (InstallOutputs).
    Result ConflictCheck() override;
    // The write, in an install that stages it: into the staged values,
    // which reach the file with the commit; a failure is a WARNING.
    Result Execute() override;
    // The write otherwise: into the registry's cache, after every file is
    // in place; a failure is a WARNING.
    Result Postflight() override;

    // The uninstall line of a value: "<remove_registry_key key=\"...\"
    // value=\"...\" flags=\"<decimal>\" />" with both names XML-escaped,
    // whole however long the names are.
    static std::string MakeUninstallLine(const std::string& keyName, const std::string& valueName,
                                         uint32_t flags);

    const std::string& GetKeyName() const { return m_keyName; }
    const std::string& GetValueName() const { return m_valueName; }
    uint32_t GetRegistryFlags() const { return m_registryFlags; }
    const std::string& GetData() const { return m_data; }
    int32_t GetNumber() const { return m_number; }
    uint32_t GetValueType() const { return m_valueType; }

private:
    // The target path followed by the data, in slash notation.
    std::string MakeTargetPath() const;
    Result Write() const;
    Result WriteAlias(const std::string& path) const;
    Result MakeWarning(const char* tag) const;

    std::string m_keyName;
    std::string m_valueName;
    uint32_t m_registryFlags = 0;
    std::string m_data;
    int32_t m_number = 0;
    uint32_t m_valueType = k_typeNone;
};
