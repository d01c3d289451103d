/*
 * Turns the keywords of two script attributes into numeric types and strategies, then answers
 * questions about them. Text goes in through SetUninstallType and Parse, which look it up in
 * constant tables and store a usable fallback value even when they report an error. The validators
 * and ReplaceFile then judge the stored values and return a Result, while GetAttributes and
 * GetDiagnosticName turn a type back into text. Apart from the tables and three shared constant
 * objects, nothing is kept between calls.
 */
#include "Installer/Source/Engine/UninstallType.h"

#include <map>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "System/Assert.h"

namespace {

// Keyword tables, built at the first lookup and released at exit.
using KeywordTable = std::map<std::string, uint32_t>;

// The map compares whole std::string keys, so "Skip" or "skip " is not found. Callers get a
// reference to the one static table, not a copy.
const KeywordTable& UninstallKeywords()
{
    static const KeywordTable s_table = {
        {"normal", UninstallInfo::k_normal},
        {"skip", UninstallInfo::k_skip},
        {"defer", UninstallInfo::k_defer},
        {"recursive", UninstallInfo::k_recursive},
    };
    return s_table;
}

const KeywordTable& ConflictKeywords()
{
    static const KeywordTable s_table = {
        {"warn", ConflictResolution::k_warn},
        {"already_installed", ConflictResolution::k_alreadyInstalled},
        {"replace", ConflictResolution::k_replace},
        {"overlay_folders", ConflictResolution::k_overlayFolders},
    };
    return s_table;
}

} // namespace

// --- UninstallInfo ------------------------------------------------------------------

Result UninstallInfo::SetUninstallType(uint32_t& type, const char* text)
{
    // A std::string must not be built from a null pointer, so null becomes empty text. That
    // matches no keyword and takes the error path below.
    const std::string keyword = text != nullptr ? text : "";
    const KeywordTable& table = UninstallKeywords();
    const auto found = table.find(keyword);
    if (found == table.end()) {
        type = k_normal;
        return Result(Result::ERROR,
                      FormatLocalized("Unrecognized uninstall type \"%s\". {ContactTechSupport} "
                                      "(UninstallInfo::SetUninstallType)",
                                      keyword.c_str()));
    }
    type = found->second;
    return Result();
}

// The type is tested before the message, so a recursive info that also has a message reports the
// type error.
Result UninstallInfo::ValidateForFile(const UninstallInfo& info)
{
    if (info.m_type == k_recursive) {
        return Result(Result::ERROR,
                      FormatLocalized("You can only use recursive uninstallation on folders. "
                                      "{ContactTechSupport} (UninstallInfo::ValidateForFile)"));
    }
    // The type cannot be recursive here, so a message has nothing to belong to, whatever the type
    // is.
    if (!info.m_message.empty()) {
        return Result(Result::ERROR,
                      FormatLocalized("You can only assign a message (such as \"%s\") to a recursively "
                                      "uninstalled folder. {ContactTechSupport} "
                                      "(UninstallInfo::ValidateForFile)",
                                      info.m_message.c_str()));
    }
    return Result();
}

// Refuses a single combination: a message with type skip fails, while a recursive folder without a
// message passes.
Result UninstallInfo::ValidateForFolder(const UninstallInfo& info)
{
    if (!info.m_message.empty() && info.m_type != k_recursive) {
        return Result(Result::ERROR,
                      FormatLocalized("You can only assign a message (such as \"%s\") to a recursively "
                                      "uninstalled folder. {ContactTechSupport} "
                                      "(UninstallInfo::ValidateForFolder)",
                                      info.m_message.c_str()));
    }
    return Result();
}

std::string UninstallInfo::GetAttributes(const UninstallInfo& info)
{
    switch (info.m_type) {
    case k_normal:
        return std::string();
    case k_skip:
        return "type=\"skip\"";
    case k_defer:
        return "type=\"defer\"";
    case k_recursive:
        if (info.m_message.empty())
            return "type=\"recursive\"";
        // The message lands between double quotes, so it is escaped first; a raw quote in it would
        // end the attribute value early.
        return FormatText("type=\"recursive\" option_message=\"%s\"", XMLEscape(info.m_message).c_str());
    default:
        // A string literal is never null, so its negation is false and the assertion fails for a
        // type outside the enum.
        TARVOLIN_ASSERT(!"missing case");
        return std::string();
    }
}

// Unlike GetAttributes, this accepts a value outside the enum without asserting, so a listing can
// still show a bad record.
const char* UninstallInfo::GetDiagnosticName(uint32_t type)
{
    switch (type) {
    case k_normal: return "";
    case k_skip: return "skipUninstall";
    case k_defer: return "deferUninstall";
    case k_recursive: return "recursiveUninstall";
    default: return "???";
    }
}

// The shared object has no message, so it passes both validators.
const UninstallInfo& UninstallInfo::Normal()
{
    static const UninstallInfo s_normal(k_normal);
    return s_normal;
}

const UninstallInfo& UninstallInfo::Defer()
{
    static const UninstallInfo s_defer(k_defer);
    return s_defer;
}

// --- ConflictResolution ------------------------------------------------------------

Result ConflictResolution::Parse(ConflictResolution& resolution, const char* text)
{
    const std::string whole = text != nullptr ? text : "";
    const std::string keyword = GetField(whole.c_str(), '/', 0);
    // Assigned before the lookup can fail, so a reused object does not keep the message of an
    // earlier parse.
    resolution.m_message = GetField(whole.c_str(), '/', 1);
    const KeywordTable& table = ConflictKeywords();
    const auto found = table.find(keyword);
    if (found == table.end()) {
        resolution.m_strategy = k_warn;
        return Result(Result::ERROR,
                      FormatLocalized("Unrecognized conflict resolution \"%s\". {ContactTechSupport} "
                                      "(ConflictResolution::Parse)",
                                      whole.c_str()));
    }
    resolution.m_strategy = found->second;
    return Result();
}

std::string ConflictResolution::GetAlreadyInstalledText() const
{
    if (!m_message.empty())
        return m_message;
    // The display name becomes part of the braced name: a product called Foo gives
    // {FooAlreadyInstalled}.
    const std::string product = InstallerProductData.Substitute("{DisplayProductName}");
    return FormatLocalized("{%sAlreadyInstalled}", product.c_str());
}

// The order of the tests decides the answer, as each one returns at once. A strategy matching none
// of them ends in the warning, like k_warn.
Result ConflictResolution::ReplaceFile(const ConflictResolution& resolution, const std::string& path,
                                       bool readOnly)
{
    if (resolution.m_strategy == k_alreadyInstalled)
        return Result(Result::ERROR, resolution.GetAlreadyInstalledText());
    if (resolution.m_strategy == k_overlayFolders) {
        return Result(Result::ERROR,
                      FormatLocalized("Folder-overlay isn't a valid file conflict resolution strategy. "
                                      "{ContactTechSupport} (ConflictResolution::ReplaceFile)"));
    }
    const std::string slashPath = BackslashesToSlashes(path);
    // Tested before k_replace, so even that strategy does not get past a read-only file.
    if (readOnly)
        return Result(Result::ERROR, FormatLocalized("{File%sIsReadOnly}", slashPath.c_str()));
    // A message parsed along with "replace" is not reported.
    if (resolution.m_strategy == k_replace)
        return Result();
    if (!resolution.m_message.empty())
        return Result(Result::WARNING, resolution.m_message);
    return Result(Result::WARNING, FormatLocalized("{File%sWillBeOverwritten}", slashPath.c_str()));
}

// Passed to ReplaceFile, this value succeeds unless the file is read-only.
const ConflictResolution& ConflictResolution::Replace()
{
    static const ConflictResolution s_replace(k_replace);
    return s_replace;
}
