// How the items an install puts on disk are treated: UninstallInfo says how
// the uninstall data records a created file or folder ("uninstall"
// attribute), ConflictResolution what to do when the path is already taken
// ("conflict" attribute). The operations that create things own one of each;
// the conflict manager keeps pointers to the operations' UninstallInfo in its
// records, so an operation's value must live as long as the operation list.
//
// Keywords are matched exactly and case-sensitively. Messages are localised
// formats (FormatLocalized, Result.h); paths in them are in slash form.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/ScriptLanguage/Result.h"

class UninstallInfo {
public:
    enum Type : uint32_t {
        k_normal = 0,    // removed with the product
        k_skip = 1,      // not recorded at all
        k_defer = 2,     // removed late (the uninstaller itself still needs it)
        k_recursive = 3, // a folder removed with everything in it
    };

    explicit UninstallInfo(uint32_t type = k_normal) : m_type(type) {}

    // The "uninstall" attribute: type becomes the keyword's value ("normal",
    // "skip", "defer", "recursive"), or normal for any other text, which is
    // an ERROR "Unrecognized uninstall type "%s". {ContactTechSupport}
    // (UninstallInfo::SetUninstallType)".
    static Result SetUninstallType(uint32_t& type, const char* text);

    // Validation of a file's info: recursive is refused, and so is a message.
    static Result ValidateForFile(const UninstallInfo& info);
    // Validation of a folder's info: a message needs type recursive.
    static Result ValidateForFolder(const UninstallInfo& info);
    // False for skip: the item does not appear in the uninstall data.
    static bool IsRecorded(const UninstallInfo& info) { return info.m_type != k_skip; }
    // The attribute text of the item's uninstall entry: "" for normal,
    // type="skip", type="defer", type="recursive", or type="recursive"
    // option_message="<escaped message>" (at most 1023 characters). Any
    // other type stops the program (programming error).
    static std::string GetAttributes(const UninstallInfo& info);
    // The type's name in the conflict manager's listing: "", "skipUninstall",
    // "deferUninstall", "recursiveUninstall", or "???".
    static const char* GetDiagnosticName(uint32_t type);

    // The two shared values, made at the first use and kept for the process:
    // normal (objects no operation registered, the HTML install log) and
    // defer (the uninstall file itself).
    static const UninstallInfo& Normal();
    static const UninstallInfo& Defer();

    uint32_t m_type;
    // The option message of a recursive folder ("option_message").
    std::string m_message;
};

class ConflictResolution {
public:
    enum Strategy : uint32_t {
        k_warn = 0,             // warn, then replace a file / keep a folder's contents
        k_alreadyInstalled = 1, // refuse: the product is already installed
        k_replace = 2,          // replace a file / empty a folder
        k_overlayFolders = 3,   // merge into an existing folder; refused for files
    };

    explicit ConflictResolution(uint32_t strategy = k_warn) : m_strategy(strategy) {}

    // The "conflict" attribute "<keyword>[/<message>[/...]]": the strategy
    // from the keyword before the first "/" ("warn", "already_installed",
    // "replace", "overlay_folders"; warn for any other text, which is an
    // ERROR "Unrecognized conflict resolution "%s". {ContactTechSupport}
    // (ConflictResolution::Parse)" naming the whole text), the message from
    // the text between the first and the second "/" (kept in both cases).
    static Result Parse(ConflictResolution& resolution, const char* text);

    // Whether an existing file at path (back-slash form) may be replaced,
    // in this order: already_installed ERROR (message or
    // "{%sAlreadyInstalled}" with the product's display name),
    // overlay_folders ERROR, a read-only file ERROR "{File%sIsReadOnly}",
    // replace SUCCESS, warn WARNING (message or "{File%sWillBeOverwritten}").
    static Result ReplaceFile(const ConflictResolution& resolution, const std::string& path,
                              bool readOnly);

    // The shared "replace" value (no message), made at the first use and
    // kept for the process: the contents of a deleted folder, the uninstall
    // files and the HTML install log.
    static const ConflictResolution& Replace();

    // The text of an already_installed refusal: the message, or
    // "{%sAlreadyInstalled}" with the product's display name (the product
    // data's "{DisplayProductName}").
    std::string GetAlreadyInstalledText() const;

    uint32_t m_strategy;
    // Replaces the default text of warn and already_installed when not
    // empty; used as it stands.
    std::string m_message;
};
