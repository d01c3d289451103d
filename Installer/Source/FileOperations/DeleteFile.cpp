/*
 * Turns one deletion request into a registration with the conflict manager. The setters fill the
 * fields through the attribute table, Validate refuses a file deletion without a path, and
 * ConflictCheck builds the full path, applies the checks for its type and registers the removal
 * for the current pass. Both folder types meet in DeleteFolder, which applies the optional rule
 * for them. The configured warning is the starting result, and later outcomes are merged into it.
 */
#include "Installer/Source/FileOperations/DeleteFile.h"

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/FileOperations/AttributeNumber.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/ProtectedFolders.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "System/String.h"

Result DeleteFile::Create(FileOperation** operation, const char** attributes)
{
    static const AttributeParser<DeleteFile> s_attributes = {
        {"type", &DeleteFile::SetType},
        {"path", &DeleteFile::SetPath},
        {"warning", &DeleteFile::SetWarning},
        {"optional", &DeleteFile::SetOptional},
        {"__use_source_path__", &DeleteFile::SetUseSourcePath},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

Result DeleteFile::SetType(const char* value)
{
    struct Keyword {
        const char* name;
        int32_t type;
    };
    static const Keyword k_types[] = {
        {"file", k_file},
        {"folder", k_folder},
        {"recursive_folder", k_recursiveFolder},
    };
    // Unlike the other values, the type is compared without substitution; an unknown one gives an
    // ERROR and leaves the stored type as it was.
    for (const Keyword& keyword : k_types) {
        if (Tarvolin::String::Equal(value, keyword.name)) {
            m_type = keyword.type;
            return Result();
        }
    }
    return Result(Result::ERROR,
                  FormatText("Unrecognized delete type \"%s\". (DeleteFile::SetType)", value != nullptr ? value : ""));
}

Result DeleteFile::SetPath(const char* value)
{
    m_path = ::Symbols.Substitute(value);
    return Result();
}

Result DeleteFile::SetWarning(const char* value)
{
    m_warning = Result(Result::WARNING, ::Symbols.Substitute(value));
    return Result();
}

Result DeleteFile::SetOptional(const char* value)
{
    m_optional = ReadAttributeNumber(::Symbols.Substitute(value)) != 0;
    return Result();
}

Result DeleteFile::SetUseSourcePath(const char* value)
{
    m_useSourcePath = ReadAttributeNumber(::Symbols.Substitute(value)) != 0;
    return Result();
}

Result DeleteFile::Validate()
{
    if (m_path.empty() && m_type == k_file)
        return Result(Result::ERROR, FormatLocalized("Path not specified. {ContactTechSupport} (DeleteFile::Validate)"));
    return Result();
}

Result DeleteFile::CalculateDiskSpaceAndInstallDuration()
{
    m_duration = 1024.0f;
    m_diskSpace = 0;
    return Result();
}

// With the optional flag, a path that is not a folder after the given pass ends in plain success,
// and the result passed in, warning included, is dropped.
Result DeleteFile::DeleteFolder(uint32_t pass, const std::string& fullPath, Result result) const
{
    if (m_optional && ::ConflictManager.GetObjectTypeAfterPass(pass, fullPath) != ConflictManager::k_folder)
        return Result();
    return result.Merge(::ConflictManager.DeleteFolder(pass, fullPath));
}

Result DeleteFile::ConflictCheck()
{
    Result result = m_warning;
    const uint32_t base = m_useSourcePath ? InstallerState::k_sourcePath : InstallerState::k_targetPath;
    // The two parts are joined as they stand, so the separator between them has to come from one
    // of the two.
    const std::string fullPath = ::InstallerState.GetString(base) + m_path;
    const uint32_t pass = ::InstallerState.m_passIndex;

    if (m_type == k_file) {
        if (m_optional && ::ConflictManager.GetObjectTypeAfterPass(pass, fullPath) != ConflictManager::k_file)
            return Result();
        return result.Merge(::ConflictManager.DeleteFile(pass, fullPath));
    }
    if (m_type != k_folder && m_type != k_recursiveFolder)
        return result;

    // Before anything is looked at: a protected folder is never walked,
    // let alone marked for removal.
    if (IsProtectedFolder(fullPath)) {
        return Result(m_optional ? Result::WARNING : Result::ERROR,
                      FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} (DeleteFile::ConflictCheck/protected)",
                                      BackslashesToSlashes(fullPath).c_str()));
    }
    if (m_type == k_recursiveFolder)
        return DeleteFolder(pass, fullPath, result);

    // Starts as true so that a query that fails without setting it can be told apart from a folder
    // found to hold something.
    bool empty = true;
    result.Merge(::ConflictManager.IsFolderEmpty(pass, fullPath, empty));
    if (result.GetSeverity() <= Result::WARNING && empty)
        return DeleteFolder(pass, fullPath, result);
    // An optional deletion of a folder that is not empty, or could not be queried, is dropped
    // without a report.
    if (m_optional)
        return Result();
    // Still true here means that the query came out worse than a WARNING, so its own result is
    // returned instead of the not-empty error.
    if (empty)
        return result;
    return Result(Result::ERROR, FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                                 "(DeleteFile::ConflictCheck/not empty)",
                                                 BackslashesToSlashes(fullPath).c_str()));
}
