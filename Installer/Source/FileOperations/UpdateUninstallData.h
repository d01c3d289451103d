// UpdateUninstallData: the "update_uninstall_data" element, chosen in place
// of "create_uninstall_data" when the product's uninstall data already
// exists. It rewrites that file ("path", relative to the target path) with
// UninstallXMLUpdater: the old file copied element by element, the entries
// of files and folders the install removes dropped, entries added for what
// the install creates that the old file does not list yet, the product name
// brought up to date. The old file is read from where it lies when the pass
// starts and the result is written into the file's working path, so the
// conflict manager commits it like any other replaced file.
//
// Without a target path, or without a file at the path before the pass (no
// old file, or a folder there), the operation registers nothing and does
// nothing. A failed update never stops the install: every failure is a
// WARNING (message kept), and the old data is never lost:
//   - an old file that cannot be read or parsed (also one whose document
//     type expands entities beyond expat's amplification limit) is copied
//     byte for byte into the working file, so the commit puts the same
//     bytes back in place;
//   - when the new file cannot be created or written, the same copy is
//     tried;
//   - when neither the update nor the copy could be written whole, the new
//     file is dropped (ConflictManager::DiscardCreatedFile): the old file
//     stays as it is, never replaced by an empty or partial one.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/FileOperation.h"
#include "Installer/Source/ScriptLanguage/LineWriter.h"
#include "Installer/Source/ScriptLanguage/XMLParser.h"

class UpdateUninstallData : public FileOperation {
public:
    // Asks UninstallHookBeforeUpdate first: ERROR or worse is returned and
    // no operation made. Then as CreateUninstallData::Create.
    static Result Create(FileOperation** operation, const char** attributes);

    // "path", after substitution through Symbols.
    Result SetPath(const char* value);

    // Empty path: ERROR "Path not specified. {ContactTechSupport}
    // (UpdateUninstallData::Validate)".
    Result Validate() override;
    // 65536 bytes, weight 262144.
    Result CalculateDiskSpaceAndInstallDuration() override;
    // Registers the old file for replacement in the current pass (type
    // defer, resolution replace, not optional), or marks the operation
    // skipped.
    Result ConflictCheck() override;
    // The update (see above); SUCCESS when skipped.
    Result Execute() override;

    const std::string& GetPath() const { return m_path; }
    bool IsSkipped() const { return m_skipped; }

private:
    std::string m_path;
    bool m_skipped = false;
};

// Reads an "Uninstall.xml" and writes it again with the install's changes.
// What it writes is kept in its writer's buffer until the whole old file was
// read; only then is the new file created and written in one go.
//
// The copy: the declaration "<?xml version="1.0" encoding="UTF-8"?>" with
// CR LF (the old declaration, comments, processing instructions and document
// type are not copied); every element with its attributes in order, values
// escaped again; for the element "uninstall" every attribute's value is the
// current product name; character data escaped again, its line breaks and
// tabs as they are; an element without content in its short form " />".
// Names are written in UTF-8, so a name that was an XML name only in the old
// file's own encoding (expat takes the bytes 0xAA, 0xB5 and 0xBA for letters
// in ISO-8859-1, which U+00AA, U+00B5 and U+00BA are not in UTF-8) would make
// the new file unreadable: such an attribute is left out, and in such an
// element name every character that is not a name character there is written
// as "_x<hex>_" (its code point in upper-case hex). Everything below decides
// on the names as written, so the new file reads as the updater saw it.
// An "uninstall_file" or "uninstall_folder" (below the root) whose path
// the install removes is dropped with everything inside it; one it keeps
// counts as listed. At the end of the root element the entries of the files
// and folders created and not yet listed are written (WriteUninstallEntries,
// recorded items only, files first), then the queued uninstall lines of
// this install (InstallerState::m_uninstallLines) that the old file does not
// already hold (same element name and attributes, in any order), each once,
// and the root's end tag; nothing follows it.
//
// Entity expansion is bounded: past k_amplificationThreshold bytes of
// output a document that expands more than expat's factor (100) is refused.
class UninstallXMLUpdater : public XMLParser {
public:
    // Output bytes from which expat checks the expansion factor.
    static constexpr unsigned long long k_amplificationThreshold = 64 * 1024;

    // Element keywords (exact names); any other name is k_other.
    enum Keyword : uint32_t { k_other = 0, k_file = 1, k_folder = 2, k_uninstall = 3 };

    // The change sets from the conflict manager's plan.
    UninstallXMLUpdater();
    // The given change sets (the tests and the fuzz target).
    explicit UninstallXMLUpdater(ConflictManager::Changes changes);

    Result BeginDocument() override;
    Result StartElement(const char* name, const char** attributes) override;
    Result CharacterData(const char* text, int32_t length) override;
    Result EndElement(const char* name) override;
    Result EndDocument() override;

    // With a start tag open: writes text (">", " />" or ">" with CR LF) and
    // marks the tag closed. Otherwise SUCCESS, nothing written.
    Result CloseStartTag(const char* text);

    // Reads oldPath and writes the result into newPath (created or
    // truncated); when anything fails, copies the old bytes there instead.
    // Every failure lowered to WARNING. *whole (when given) tells whether
    // newPath holds either the update or the whole copy.
    Result Update(const std::string& oldPath, const std::string& newPath, bool* whole = nullptr);

    static Keyword GetKeyword(const char* name);

private:
    static constexpr uint32_t k_noSkip = 0xFFFFFFFFu;

    // The name as it is written (see above): the name itself when it is an
    // XML name in UTF-8.
    std::string WrittenName(const char* name);
    // Whether the character (a code point and its UTF-8 bytes) is a name
    // character in UTF-8 XML; first: as a name's first character. Asked of
    // expat itself, once per character and position.
    bool IsNameCharacter(uint32_t codePoint, const std::string& bytes, bool first);

    void CollectQueuedLines();
    void IndexChanges();
    Result WriteQueuedLines();
    // The change sets' paths without regard to case (ASCII letters folded,
    // as the sets compare them), for lookups of one hash each.
    struct FoldedPaths {
        std::unordered_set<std::string> removed;
        std::unordered_set<std::string> created;
        // Created items the old file already lists.
        std::unordered_set<std::string> listed;
    };

    // What IsNameCharacter found, per non-ASCII code point: bit 0 asked as
    // a first character, bit 1 the answer; bits 2 and 3 likewise as a later
    // one.
    std::unordered_map<uint32_t, uint8_t> m_nameCharacters;
    LineWriter m_writer;
    bool m_tagOpen = false;
    // Depth from which input is dropped; k_noSkip for none.
    uint32_t m_skipDepth = k_noSkip;
    // Open elements of the input.
    uint32_t m_depth = 0;
    ConflictManager::Changes m_changes;
    FoldedPaths m_files;
    FoldedPaths m_folders;
    // The identities of the queued lines that are well-formed, the names of
    // their elements, and those the output already holds.
    std::set<std::string> m_queuedIdentities;
    std::set<std::string> m_queuedNames;
    std::set<std::string> m_heldIdentities;
    // The WARNINGs of queued lines left out (reported once per document).
    Result m_queuedLinesResult;
};

// Copies the file at from byte for byte into to (created or truncated).
Result CopyUninstallFile(const std::string& from, const std::string& to);

// Called by UpdateUninstallData::Create before the operation is made; does
// nothing on this platform and answers SUCCESS.
Result UninstallHookBeforeUpdate();
