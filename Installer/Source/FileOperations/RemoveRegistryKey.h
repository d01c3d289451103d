// RemoveRegistryKey: the "remove_registry_key" element, also the form in
// which the uninstall data names a value that CreateRegistryKey wrote.
// Removes the value from the registry emulation at postflight; the removal
// reaches the preference file at the next save (TRegSaveChanges), also for
// a value that only the file held so far.
//
// Attributes, every value substituted through Symbols when the script is
// read: "key" and "value" (the names), "flags" (the root selector, read as
// the script reads numbers), "optional" (a number; non-zero: a failed
// removal is no warning).
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Engine/FileOperation.h"

class RemoveRegistryKey : public FileOperation {
public:
    static Result Create(FileOperation** operation, const char** attributes);

    Result SetKeyName(const char* value);
    Result SetValueName(const char* value);
    Result SetRegistryFlags(const char* value);
    Result SetOptional(const char* value);

    // Flags, key name, value name: each missing one is an ERROR.
    Result Validate() override;
    // Names the value's preference file (as CreateRegistryKey does).
    Result ConflictCheck() override;
    // The removal: in an install the engine runs, from the staged values at
    // the executing pass (it reaches the file with the commit); otherwise
    // from the registry's cache at postflight. A failure is WARNING
    // "{ErrorRemovingRegistryKey%s%s}" unless the element is optional. A
    // value that is not there is no failure.
    Result Execute() override;
    Result Postflight() override;

    const std::string& GetKeyName() const { return m_keyName; }
    const std::string& GetValueName() const { return m_valueName; }
    uint32_t GetRegistryFlags() const { return m_registryFlags; }
    bool IsOptional() const { return m_optional; }

private:
    Result Remove() const;

    std::string m_keyName;
    std::string m_valueName;
    uint32_t m_registryFlags = 0;
    bool m_optional = false;
};
