/*
 * Takes one shortcut element from its script attributes to a registered link. The setters fill the
 * fields, Validate turns away an element without a path or a name, and ConflictCheck registers the
 * shortcut path and asks for the link. After that Execute acts only while InstallOutputs is
 * staging, and Postflight only while it is not. No path is kept between the passes: GetSourcePath
 * and GetShortcutPath rebuild them from the engine state, so the target path must read the same in
 * each pass for the conflict manager's lookups to find the shortcut again.
 */
#include "Installer/Source/FileOperations/CreateShortcut.h"

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/InstallOutputs.h"
#include "Installer/Source/FileOperations/AttributeNumber.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallerShortcut.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "System/File/File.h"
#include "System/String.h"

namespace {

// The source's file name as messages show it: after the last separator,
// once trailing separators are gone.
std::string SourceFileName(const std::string& source)
{
    return Tarvolin::String::FindFileName(StripTrailingSlashes(source).c_str());
}

// Caps the severity and keeps the message. A result at WARNING or below comes back as it is, so a
// success is not raised to a warning.
Result LowerToWarning(Result result)
{
    if (result.GetSeverity() > Result::WARNING)
        return Result(Result::WARNING, result.GetMessage());
    return result;
}

} // namespace

Result CreateShortcut::Create(FileOperation** operation, const char** attributes)
{
    static const AttributeParser<CreateShortcut> s_attributes = {
        {"origin", &CreateShortcut::SetOrigin},
        {"path", &CreateShortcut::SetPath},
        {"shortcut_name", &CreateShortcut::SetShortcutName},
        {"tooltip", &CreateShortcut::SetTooltip},
        {"is_desktop_shortcut", &CreateShortcut::SetDesktopShortcut},
        {"conflict", &CreateShortcut::SetConflict},
        {"uninstall", &CreateShortcut::SetUninstall},
        {"optional", &CreateShortcut::SetOptional},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

// Compares the raw value, without substitution. An unknown keyword leaves m_origin as it was, and
// a null value is shown as empty text because a null must not reach the %s of the message.
Result CreateShortcut::SetOrigin(const char* value)
{
    struct Keyword {
        const char* name;
        uint32_t origin;
    };
    static const Keyword k_origins[] = {
        {"source", k_originSource},
        {"user", k_originUser},
        {"uninstall", k_originUninstall},
    };
    for (const Keyword& keyword : k_origins) {
        if (Tarvolin::String::Equal(value, keyword.name)) {
            m_origin = keyword.origin;
            return Result();
        }
    }
    return Result(Result::ERROR,
                  FormatLocalized("Unrecognized shortcut origin \"%s\". {ContactTechSupport} (CreateShortcut::SetOrigin)",
                                  value != nullptr ? value : ""));
}

Result CreateShortcut::SetPath(const char* value)
{
    m_path = ::Symbols.Substitute(value);
    return Result();
}

Result CreateShortcut::SetShortcutName(const char* value)
{
    m_shortcutName = ::Symbols.Substitute(value);
    return Result();
}

Result CreateShortcut::SetTooltip(const char* value)
{
    m_tooltip = ::Symbols.Substitute(value);
    return Result();
}

Result CreateShortcut::SetDesktopShortcut(const char* value)
{
    m_desktopShortcut = ReadAttributeNumber(::Symbols.Substitute(value)) != 0;
    return Result();
}

Result CreateShortcut::SetConflict(const char* value)
{
    return ConflictResolution::Parse(m_conflict, ::Symbols.Substitute(value).c_str());
}

Result CreateShortcut::SetUninstall(const char* value)
{
    return UninstallInfo::SetUninstallType(m_uninstall.m_type, ::Symbols.Substitute(value).c_str());
}

Result CreateShortcut::SetOptional(const char* value)
{
    m_optional = ReadAttributeNumber(::Symbols.Substitute(value)) != 0;
    return Result();
}

// The folder and m_path are joined with nothing between them, so one of them has to bring the
// separator: "/a/" and "b" give "/a/b", while "/a" and "b" give "/ab". Any origin other than the
// two tested uses the source path.
std::string CreateShortcut::GetSourcePath() const
{
    uint32_t slot = InstallerState::k_sourcePath;
    if (m_origin == k_originUser)
        slot = InstallerState::k_installPath;
    else if (m_origin == k_originUninstall)
        slot = InstallerState::k_uninstallPath;
    return ::InstallerState.GetString(slot) + m_path;
}

std::string CreateShortcut::GetShortcutPath() const
{
    return ::InstallerState.GetString(InstallerState::k_targetPath) + InstallerShortcutFileName(m_shortcutName);
}

bool CreateShortcut::IsWanted() const { return !m_desktopShortcut || ::InstallerState.m_desktopShortcutAllowed != 0; }

Result CreateShortcut::Validate()
{
    // Each message names the shortcut by its other field, since the field at fault is empty. With
    // both empty, this first check is the one that reports.
    if (m_path.empty())
        return Result(Result::ERROR, FormatLocalized("Shortcut source path for \"%s\" not specified. "
                                                     "{ContactTechSupport} (CreateShortcut::Validate)",
                                                     BackslashesToSlashes(m_shortcutName).c_str()));
    if (m_shortcutName.empty())
        return Result(Result::ERROR, FormatLocalized("Shortcut path for \"%s\" not specified. "
                                                     "{ContactTechSupport} (CreateShortcut::Validate)",
                                                     BackslashesToSlashes(m_path).c_str()));
    return UninstallInfo::ValidateForFile(m_uninstall);
}

Result CreateShortcut::CalculateDiskSpaceAndInstallDuration()
{
    // Fixed amounts, counted for an unwanted desktop shortcut too, as IsWanted is not asked here.
    m_diskSpace = 2048;
    m_duration = 32768.0f;
    return Result();
}

Result CreateShortcut::ConflictCheck()
{
    if (!IsWanted())
        return Result();
    const uint32_t pass = ::InstallerState.m_passIndex;
    const std::string source = GetSourcePath();
    const std::string shortcut = GetShortcutPath();
    // Asks for the state after this pass, not for what is there now, so that a source the install
    // itself puts in place counts as present.
    if (::ConflictManager.GetObjectTypeAfterPass(pass, source) == ConflictManager::k_nothing) {
        Result missing(Result::ERROR,
                       FormatLocalized("{CouldntCreateShortcut%s}", BackslashesToSlashes(shortcut).c_str()) +
                           FormatLocalized(" {File%sNotFound}", SourceFileName(source).c_str()));
        // Returns ahead of the registration, so with no source this operation neither registers
        // the shortcut path nor asks for a link, optional or not.
        return m_optional ? LowerToWarning(std::move(missing)) : missing;
    }
    Result added = ::ConflictManager.AddFileOrWarn(pass, shortcut, m_uninstall, m_conflict, m_optional);
    // The working object is the link itself, made whole by the creation
    // step and committed with the install's files.
    if (!added.IsFailure())
        ::ConflictManager.MakeAsLink(pass, shortcut, InstallerShortcutLinkText(source));
    // Handed on after a success as well, so a message that came with the registration is not lost.
    return added;
}

Result CreateShortcut::Execute()
{
    // In an install the engine runs, the link is checked once every file is
    // written, before the commit.
    if (!IsWanted() || !::InstallOutputs.IsStaging())
        return Result();
    // The record carries the pass index and the finished paths instead of the origin and the path
    // attribute, because both are worked out from the engine state as it stands in this pass.
    InstallOutputs::Shortcut shortcut;
    shortcut.pass = ::InstallerState.m_passIndex;
    shortcut.source = GetSourcePath();
    shortcut.path = GetShortcutPath();
    shortcut.name = m_shortcutName;
    shortcut.tooltip = m_tooltip;
    shortcut.optional = m_optional;
    ::InstallOutputs.AddShortcut(shortcut);
    return Result();
}

Result CreateShortcut::Postflight()
{
    if (!IsWanted() || ::InstallOutputs.IsStaging())
        return Result();
    const uint32_t pass = ::InstallerState.m_passIndex;
    const std::string shortcut = GetShortcutPath();
    // Not registered (an optional one that met a conflict), or owned by a
    // later pass: nothing to tell.
    if (!::ConflictManager.IsCreatedInPass(pass, shortcut) || ::ConflictManager.IsChangedInLaterPass(pass, shortcut))
        return Result();
    // Asked only once the path is known to belong to this pass, since otherwise the answer would
    // concern another operation's object.
    if (::ConflictManager.WasFileCreated(pass, shortcut))
        return InstallerShortcutMade(shortcut);
    // The link could not be made: a shortcut the script needs is missing.
    if (!m_optional)
        ::InstallerEngine.SetIncomplete(InstallerEngine::Undone::shortcut, shortcut);
    // Built from the source path, whereas the success result above is built from the shortcut
    // path. For a shortcut that is not optional the install has already been marked incomplete by
    // now, separately from this result.
    return InstallerShortcutNotMade(GetSourcePath());
}
