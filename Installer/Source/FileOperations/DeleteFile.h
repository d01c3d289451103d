// "delete": removes a file, an empty folder or a whole folder tree below the
// target path (or, with "__use_source_path__", the source path; the parser
// makes such deletions from the deprecated "move"). Nothing is deleted
// here: the conflict pass registers the removal with the conflict manager
// for the enclosing "pass", and the commit carries it out after every new
// object is in place, with rollback when the install fails.
//
// A folder deletion with an empty path names the base folder itself;
// removing the install folder that way is allowed. The user's home,
// desktop and data folders, the root and the system's folders, and every
// folder that holds one of them, are never handed over for removal
// (ProtectedFolders.h): such a deletion is an ERROR (a WARNING when
// optional) and registers nothing.
//
// Attributes: "type" ("file", "folder", "recursive_folder", exactly),
// "path", "warning" (reported whenever the removal is registered without a
// worse outcome), "optional" (nothing to delete is not an error),
// "__use_source_path__"; every value but the type substituted. Weight 1024,
// no disk space.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Engine/FileOperation.h"

class DeleteFile : public FileOperation {
public:
    enum DeleteType : int32_t { k_file = 0, k_folder = 1, k_recursiveFolder = 2 };

    static Result Create(FileOperation** operation, const char** attributes);

    Result Validate() override;
    Result CalculateDiskSpaceAndInstallDuration() override;
    Result ConflictCheck() override;
    Result Execute() override { return Result(); }

    Result SetType(const char* value);
    Result SetPath(const char* value);
    Result SetWarning(const char* value);
    Result SetOptional(const char* value);
    Result SetUseSourcePath(const char* value);

    int32_t GetType() const { return m_type; }
    const std::string& GetPath() const { return m_path; }
    const Result& GetWarning() const { return m_warning; }
    bool IsOptional() const { return m_optional; }
    bool UsesSourcePath() const { return m_useSourcePath; }

private:
    // The registration of a folder's removal (type 2, and type 1 once the
    // folder is known to be empty).
    Result DeleteFolder(uint32_t pass, const std::string& fullPath, Result result) const;

    std::string m_path;
    Result m_warning;
    bool m_optional = false;
    bool m_useSourcePath = false;
    int32_t m_type = k_file;
};
