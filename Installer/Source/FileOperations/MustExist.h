// "must_exist": a file or folder that has to be present before the install
// may change anything. The conflict pass checks it, after the install
// location is chosen and before anything is written; when it is missing the
// operation reports its stored result: an ERROR that stops the install, or a
// WARNING the user sees among the conflict warnings.
//
// While archive channel 0 has a search list (in the conflict pass only the
// archives the script reuses can be on it), the path names a file inside
// those archives and only those: the archives the process holds for itself
// (skin, user-interface data) are never looked in. Otherwise the path is
// checked on disk below the target path.
//
// Attributes: "path" (substituted), "type" ("file" or "folder", exactly),
// "warning" and "error" (substituted texts; both set the stored result, the
// later one in the element wins). No weight, no disk space.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Engine/FileOperation.h"

class MustExist : public FileOperation {
public:
    enum ItemType : int32_t { k_typeUnset = 0, k_typeFile = 1, k_typeFolder = 2 };

    static Result Create(FileOperation** operation, const char** attributes);

    // Path and type given; without "warning" or "error" the stored result
    // becomes ERROR "{RequiredFile%sMissing}" or "{RequiredFolder%sMissing}"
    // with the path as written (slash notation).
    Result Validate() override;
    Result ConflictCheck() override;
    Result Execute() override { return Result(); }

    Result SetPath(const char* value);
    Result SetItemType(const char* value);
    Result SetWarning(const char* value);
    Result SetError(const char* value);

    const std::string& GetPath() const { return m_path; }
    int32_t GetItemType() const { return m_type; }
    const Result& GetStoredResult() const { return m_result; }

private:
    // Whether a file of that name opens from an archive of channel 0's
    // search list.
    bool IsInChannelArchives() const;

    std::string m_path;
    int32_t m_type = k_typeUnset;
    Result m_result;
};
