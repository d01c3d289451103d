// CreateUninstallData: the "create_uninstall_data" element. Writes the
// uninstall data ("Uninstall.xml" by default) that an uninstaller reads to
// remove the product again, from the conflict manager's plan: every file and
// folder the install creates or replaces, with its uninstall type, the
// product's name, the whole localisation table and the lines that other
// operations queued (InstallerState::m_uninstallLines).
//
// The file, relative to the current target path ("path"), is registered in
// the conflict pass (uninstall type defer, conflict resolution replace, not
// optional), so it always replaces an older one without a warning and lists
// itself with type defer. At execute it is written into its working path
// (the empty file the conflict manager made); the commit puts it in place
// with every other object. The plan is complete at that time, so the file
// lists the creations of every pass, also of operations after this one.
//
// The format, each line ending with CR LF:
//   <?xml version="1.0" encoding="UTF-8"?>
//   <uninstall product="<escaped product name>">
//   <localization>
//   <escaped key, padded to 49>  <escaped value>     (SymbolTable::WriteTable)
//   </localization>
//   <uninstall_file path="<slash path>" <attributes> />     files, by path
//   <uninstall_folder path="<slash path>" <attributes> />   folders, by path
//   <the queued uninstall lines, in order>
//   </uninstall>
// Only recorded items are listed (type skip is not); the attribute text is
// UninstallInfo::GetAttributes, empty for normal (two blanks before "/>").
//
// The output is always well-formed UTF-8 XML: an entry line is built whole
// (never cut to a buffer, however long the path), a path that is not valid
// UTF-8 text (possible only through the folder the user chose) is left out
// with a WARNING that names it instead of being written as another name,
// and a queued line that is not one well-formed element is left out with a
// WARNING.
#pragma once

#include <string>
#include <vector>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/FileOperation.h"
#include "Installer/Source/Engine/InstallerPlatformSteps.h"

class LineWriter;

class CreateUninstallData : public FileOperation {
public:
    static Result Create(FileOperation** operation, const char** attributes);

    // "path", after substitution through Symbols.
    Result SetPath(const char* value);

    // Empty path: ERROR "Path not specified. {ContactTechSupport}
    // (CreateUninstallData::Validate)".
    Result Validate() override;
    // 65536 bytes, weight 262144.
    Result CalculateDiskSpaceAndInstallDuration() override;
    // Registers the file (target path + path) in the current pass.
    Result ConflictCheck() override;
    // Writes the file into its working path.
    Result Execute() override;

    const std::string& GetPath() const { return m_path; }

private:
    std::string m_path;
};

// The entry lines of the uninstall data: for every recorded file of files,
// in their order, "<uninstall_file path="<escaped slash path>" <attributes> />",
// then the same with "uninstall_folder" for folders; each with CR LF. A path
// that cannot be written as it is (not valid UTF-8, or holding bytes XML
// cannot carry) is left out with a WARNING naming it. The worst result of
// the writes and checks.
Result WriteUninstallEntries(LineWriter& writer, const ConflictManager::ChangeMap& files,
                             const ConflictManager::ChangeMap& folders);

// One entry line (without CR LF), or false when the path cannot be written
// as it is; element is "uninstall_file" or "uninstall_folder".
bool MakeUninstallEntry(const char* element, const std::string& path, const UninstallInfo& info,
                        std::string* line);

// The WARNING of a path that cannot be written as it is, naming it (bytes
// that are not valid UTF-8 shown as \xNN).
Result MakeUnwritablePathWarning(const std::string& path, const char* method);

// Whether a queued uninstall line is one well-formed element, and its
// identity: the element's name and its attributes sorted by name, so that
// two lines that differ only in attribute order or layout compare equal.
bool GetUninstallLineIdentity(const std::string& line, std::string* identity);
// The identity of an element read by a parser (expat's attribute list).
std::string MakeElementIdentity(const char* name, const char** attributes);

// The WARNING of a queued line that is left out because it is not one
// well-formed element.
Result MakeMalformedLineWarning(const std::string& line, const char* method);

// UninstallHookAfterInstall, the engine's step after a successful install,
// is in InstallerPlatformSteps.h.
