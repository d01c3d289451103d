/*
 * Checks that a named file or folder is present and otherwise answers a result prepared
 * beforehand. The setters store path, type and the result to report; Validate refuses an
 * incomplete element and fills in a default result; ConflictCheck then picks where to look, in the
 * archives of channel 0 or on disk. Validate has to run first, since ConflictCheck hands back
 * m_result as it stands, and a default-constructed one would let a missing item pass.
 */
#include "Installer/Source/FileOperations/MustExist.h"

#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "System/File/File.h"
#include "System/String.h"

Result MustExist::Create(FileOperation** operation, const char** attributes)
{
    static const AttributeParser<MustExist> s_attributes = {
        {"path", &MustExist::SetPath},
        {"type", &MustExist::SetItemType},
        {"warning", &MustExist::SetWarning},
        {"error", &MustExist::SetError},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

Result MustExist::SetPath(const char* value)
{
    m_path = ::Symbols.Substitute(value);
    return Result();
}

Result MustExist::SetItemType(const char* value)
{
    if (Tarvolin::String::Equal(value, "file")) {
        m_type = k_typeFile;
        return Result();
    }
    if (Tarvolin::String::Equal(value, "folder")) {
        m_type = k_typeFolder;
        return Result();
    }
    return Result(Result::ERROR,
                  FormatLocalized("Unrecognized item type \"%s\". {ContactTechSupport} (MustExist::SetItemType)",
                                  value != nullptr ? value : ""));
}

Result MustExist::SetWarning(const char* value)
{
    m_result = Result(Result::WARNING, ::Symbols.Substitute(value));
    return Result();
}

Result MustExist::SetError(const char* value)
{
    m_result = Result(Result::ERROR, ::Symbols.Substitute(value));
    return Result();
}

Result MustExist::Validate()
{
    if (m_path.empty())
        return Result(Result::ERROR, FormatLocalized("Path not specified. {ContactTechSupport} (MustExist::Validate)"));
    if (m_type == k_typeUnset)
        return Result(Result::ERROR, FormatLocalized("Type not specified. {ContactTechSupport} (MustExist::Validate)"));
    // Below WARNING means that neither "warning" nor "error" was read. The default stored here is
    // itself an ERROR, so validating again leaves it alone.
    if (m_result.GetSeverity() < Result::WARNING) {
        const std::string shown = BackslashesToSlashes(m_path);
        m_result = Result(Result::ERROR, m_type == k_typeFile
                                             ? FormatLocalized("{RequiredFile%sMissing}", shown.c_str())
                                             : FormatLocalized("{RequiredFolder%sMissing}", shown.c_str()));
    }
    return Result();
}

bool MustExist::IsInChannelArchives() const
{
    // Copied: the list is only good until the next change of the channels.
    const ArchiveList list = ::InstallerState.GetArchiveList(0);
    for (const ArchiveEntry* entry : list) {
        // An entry without an archive, such as OpenArchive pushes for a missing optional one, has
        // nothing to search.
        if (entry == nullptr || entry->archive == 0)
            continue;
        KVRFile file;
        if (file.OpenFromArchive(m_path.c_str(), entry->archive).GetSeverity() < Result::WARNING)
            return true;
    }
    return false;
}

Result MustExist::ConflictCheck()
{
    // The list itself decides, not what it holds: with only empty entries on it the disk is still
    // not consulted, and a file counts as missing.
    if (::InstallerState.GetArchiveList(0).empty()) {
        // Joined without a separator, so the target path must end in one.
        const std::string full =
            BackslashesToSlashes(::InstallerState.GetString(InstallerState::k_targetPath) + m_path);
        bool present = true;
        if (m_type == k_typeFile)
            present = Tarvolin::File::IsFile(full.c_str());
        else if (m_type == k_typeFolder)
            present = Tarvolin::File::IsDirectory(full.c_str());
        return present ? Result() : m_result;
    }
    // This ERROR stands even when the element gave a "warning" text, because it reports a script
    // mistake and not a missing item.
    if (m_type != k_typeFile)
        return Result(Result::ERROR, FormatLocalized("Only 'file' type is supported with an archive. "
                                                     "{ContactTechSupport} (MustExist::ConflictCheck)"));
    return IsInChannelArchives() ? Result() : m_result;
}
