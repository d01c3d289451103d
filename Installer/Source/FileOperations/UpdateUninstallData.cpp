/*
 * Rewrites an existing uninstall file to match the current install, with a plain byte copy as the
 * fallback. ConflictCheck has to run before Execute: it registers the file for replacement or sets
 * m_skipped, and Execute then passes the old path and this pass's working path to an
 * UninstallXMLUpdater. The updater folds the change sets into hash sets when it is built, and the
 * parser's callbacks look up file and folder elements there while m_depth and m_skipDepth decide
 * what is copied. New entries wait for the root's end, when everything the old file holds is
 * known.
 */
#include "Installer/Source/FileOperations/UpdateUninstallData.h"

// The amplification limits are declared for a library built with document
// type support, which the system's expat is.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <cstring>
#include <utility>
#include <vector>

#include "Installer/Source/FileOperations/CreateUninstallData.h"
#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"

namespace {

const char* Text(const char* value) { return value != nullptr ? value : ""; }

// The copy's chunk when the old bytes are kept.
constexpr uint32_t k_copyChunk = 1024 * 1024;

// A text as the change sets compare their keys: ASCII letters folded; for
// a path also every slash turned into a back slash.
std::string Fold(std::string text, bool path)
{
    // With path set, "C:/App/A.txt" becomes "c:\app\a.txt"; without it, "c:/app/a.txt". Bytes from
    // 0x80 up are left alone, so UTF-8 sequences stay intact.
    for (char& c : text) {
        if (path && c == '/')
            c = '\\';
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string FoldPath(std::string path) { return Fold(std::move(path), true); }

// An ASCII character is a name character in every encoding alike, so a name
// of ASCII characters alone is one in UTF-8 too.
bool IsASCII(const char* text)
{
    for (const char* c = Text(text); *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) >= 0x80)
            return false;
    return true;
}

Result LowerToWarning(Result result)
{
    // Successes and warnings pass unchanged; a failure keeps its message and loses just its
    // severity.
    if (result.IsFailure())
        return Result(Result::WARNING, result.GetMessage());
    return result;
}

// Character data escaped for the copy: line breaks and tabs stay as they
// are, so the old file's layout comes through; everything else as XMLEscape
// makes it.
std::string EscapeText(const char* text, size_t length)
{
    std::string out;
    out.reserve(length + 16);
    size_t start = 0;
    // The loop runs one step past the last byte to flush the final run. For "a&b", a line break
    // and "c" (length 5), "a&b" is escaped at i = 3, the break is added raw, and "c" follows at i
    // = 5. Testing i == length first keeps text[length] from being read.
    for (size_t i = 0; i <= length; ++i) {
        if (i == length || text[i] == '\n' || text[i] == '\t') {
            if (i > start)
                out += XMLEscape(std::string(text + start, i - start));
            if (i < length)
                out.push_back(text[i]);
            start = i + 1;
        }
    }
    return out;
}

} // namespace

// --- the operation ---------------------------------------------------------------------

Result UpdateUninstallData::Create(FileOperation** operation, const char** attributes)
{
    // Cleared before the hook is asked, so a refusal leaves the caller with null and not an old
    // pointer.
    if (operation != nullptr)
        *operation = nullptr;
    const Result hook = UninstallHookBeforeUpdate();
    if (hook.GetSeverity() >= Result::ERROR)
        return hook;
    static const AttributeParser<UpdateUninstallData> s_attributes = {
        {"path", &UpdateUninstallData::SetPath},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

Result UpdateUninstallData::SetPath(const char* value)
{
    m_path = ::Symbols.Substitute(Text(value));
    return Result();
}

Result UpdateUninstallData::Validate()
{
    if (m_path.empty())
        return Result(Result::ERROR,
                      FormatLocalized("Path not specified. {ContactTechSupport} "
                                      "(UpdateUninstallData::Validate)"));
    return Result();
}

Result UpdateUninstallData::CalculateDiskSpaceAndInstallDuration()
{
    m_diskSpace = 65536;
    m_duration = 262144.0f;
    return Result();
}

Result UpdateUninstallData::ConflictCheck()
{
    m_skipped = false;
    const std::string& targetPath = ::InstallerState.GetString(InstallerState::k_targetPath);
    if (targetPath.empty()) {
        m_skipped = true;
        return Result();
    }
    const uint32_t pass = ::InstallerState.m_passIndex;
    // The two parts are joined as they stand, with no separator added. Execute has to build the
    // same string, since the conflict manager is asked by it.
    const std::string fullPath = targetPath + m_path;
    if (::ConflictManager.GetObjectTypeBeforePass(pass, fullPath) != ConflictManager::k_file) {
        m_skipped = true;
        return Result();
    }
    return ::ConflictManager.AddFileOrWarn(pass, fullPath, UninstallInfo::Defer(),
                                           ConflictResolution::Replace(), false);
}

Result UpdateUninstallData::Execute()
{
    if (m_skipped)
        return Result();
    const uint32_t pass = ::InstallerState.m_passIndex;
    const std::string fullPath = ::InstallerState.GetString(InstallerState::k_targetPath) + m_path;
    std::string oldPath;
    std::string newPath;
    ::ConflictManager.GetWorkingPath(oldPath, pass, fullPath);
    ::ConflictManager.GetWorkingPathInPass(newPath, pass, fullPath);
    UninstallXMLUpdater updater;
    bool whole = false;
    Result result = updater.Update(oldPath, newPath, &whole);
    // The result can't decide this: a failed update comes back as a warning whether or not the
    // copy succeeded, so whole alone tells if the working file is complete.
    if (!whole)
        ::ConflictManager.DiscardCreatedFile(pass, fullPath);
    return result;
}

Result UninstallHookBeforeUpdate() { return Result(); }

// --- the updater ---------------------------------------------------------------------------

UninstallXMLUpdater::UninstallXMLUpdater()
{
    ::ConflictManager.CollectChanges(m_changes);
    IndexChanges();
    CollectQueuedLines();
}

UninstallXMLUpdater::UninstallXMLUpdater(ConflictManager::Changes changes)
    : m_changes(std::move(changes))
{
    IndexChanges();
    CollectQueuedLines();
}

void UninstallXMLUpdater::IndexChanges()
{
    for (const std::string& path : m_changes.filesRemoved)
        m_files.removed.insert(FoldPath(path));
    for (const std::string& path : m_changes.foldersRemoved)
        m_folders.removed.insert(FoldPath(path));
    // Only the keys are indexed; m_changes keeps the entries themselves, which
    // WriteUninstallEntries gets at the root's end.
    for (const auto& entry : m_changes.filesCreated)
        m_files.created.insert(FoldPath(entry.first));
    for (const auto& entry : m_changes.foldersCreated)
        m_folders.created.insert(FoldPath(entry.first));
}

void UninstallXMLUpdater::CollectQueuedLines()
{
    for (const std::string& line : ::InstallerState.m_uninstallLines) {
        std::string identity;
        // A malformed line goes into neither set, and its warning is held until WriteQueuedLines,
        // as a constructor has no result to return.
        if (!GetUninstallLineIdentity(line, &identity)) {
            m_queuedLinesResult.Merge(
                MakeMalformedLineWarning(line, "UninstallXMLUpdater::EndElement"));
            continue;
        }
        // The identity starts with the element name, ended by a null character. The name has to be
        // cut out before the identity is moved into its set.
        m_queuedNames.insert(identity.substr(0, identity.find('\0')));
        m_queuedIdentities.insert(std::move(identity));
    }
}

bool UninstallXMLUpdater::IsNameCharacter(uint32_t codePoint, const std::string& bytes, bool first)
{
    // A new entry is 0, not asked yet. For a first character the question is bit value 1 and a yes
    // is 2; for a later one they are 4 and 8. A character refused in front but accepted later ends
    // as 1 + 4 + 8 = 13.
    uint8_t& known = m_nameCharacters[codePoint];
    const uint8_t asked = first ? 1 : 4;
    if ((known & asked) == 0) {
        // A document of one empty element whose name holds the character.
        const std::string document = (first ? "<" : "<_") + bytes + "/>";
        // The probe needs its own parser, because this runs inside a callback of the one reading
        // the old file.
        XML_Parser parser = XML_ParserCreate("UTF-8");
        const bool name = parser != nullptr &&
                          XML_Parse(parser, document.data(), static_cast<int>(document.size()), XML_TRUE) ==
                              XML_STATUS_OK;
        if (parser != nullptr)
            XML_ParserFree(parser);
        known |= asked;
        if (name)
            known |= asked << 1;
    }
    return (known & (asked << 1)) != 0;
}

std::string UninstallXMLUpdater::WrittenName(const char* name)
{
    const std::string given = Text(name);
    if (IsASCII(name))
        return given;

    // expat hands over its names in UTF-8, well-formed.
    static const char k_hex[] = "0123456789ABCDEF";
    std::string written;
    for (size_t i = 0; i < given.size();) {
        const auto lead = static_cast<unsigned char>(given[i]);
        // The lead byte gives the length and, masked, the top bits; each later byte adds six.
        // U+00B5 arrives as C2 B5: 0xC2 & 0x1F = 2, then (2 << 6) | 0x35 = 0xB5, so when refused
        // it is written "_xB5_".
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::string bytes = given.substr(i, length);
        uint32_t codePoint = length == 1 ? lead : length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
        for (size_t k = 1; k < bytes.size(); ++k)
            codePoint = (codePoint << 6) | (static_cast<unsigned char>(bytes[k]) & 0x3Fu);
        if (length == 1 || IsNameCharacter(codePoint, bytes, i == 0)) {
            written += bytes;
        } else {
            std::string hex;
            for (uint32_t rest = codePoint; rest != 0 || hex.empty(); rest >>= 4)
                hex.insert(hex.begin(), k_hex[rest & 0xF]);
            written += "_x" + hex + "_";
        }
        i += length;
    }
    return written;
}

UninstallXMLUpdater::Keyword UninstallXMLUpdater::GetKeyword(const char* name)
{
    if (name == nullptr)
        return k_other;
    if (std::strcmp(name, "uninstall_file") == 0)
        return k_file;
    if (std::strcmp(name, "uninstall_folder") == 0)
        return k_folder;
    if (std::strcmp(name, "uninstall") == 0)
        return k_uninstall;
    return k_other;
}

// A start tag stays open until the next event shows whether the element has content, which is what
// makes the short form possible.
Result UninstallXMLUpdater::CloseStartTag(const char* text)
{
    if (!m_tagOpen)
        return Result();
    m_tagOpen = false;
    return m_writer.Write(text);
}

Result UninstallXMLUpdater::BeginDocument()
{
    // A document that expands its entities is refused long before its
    // expansion could fill memory; one without entity declarations never
    // comes near the factor.
    XML_Parser parser = GetExpatParser();
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, k_amplificationThreshold);
    m_tagOpen = false;
    m_skipDepth = k_noSkip;
    m_depth = 0;
    m_heldIdentities.clear();
    // UTF-8 is declared whatever the old file used, because expat delivers its text in UTF-8.
    return m_writer.WriteLine("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
}

Result UninstallXMLUpdater::StartElement(const char* givenName, const char** givenAttributes)
{
    // A child closes its parent's tag here even if it is dropped below, so a parent left without
    // children still gets a full end tag, not " />".
    Result result = CloseStartTag(">");
    // The names as they are written, and the attributes that are: the
    // given ones when every name is ASCII (as good as always).
    bool ascii = IsASCII(givenName);
    for (const char** pair = givenAttributes; ascii && pair != nullptr && pair[0] != nullptr; pair += 2)
        ascii = IsASCII(pair[0]);
    // name and attributes may point into these two, so both have to outlive every use below.
    std::string writtenName;
    std::vector<const char*> kept;
    const char* name = givenName;
    const char** attributes = givenAttributes;
    if (!ascii) {
        writtenName = WrittenName(givenName);
        name = writtenName.c_str();
        for (const char** pair = givenAttributes; pair != nullptr && pair[0] != nullptr; pair += 2) {
            if (WrittenName(pair[0]) == pair[0]) {
                kept.push_back(pair[0]);
                kept.push_back(pair[1]);
            }
        }
        kept.push_back(nullptr);
        attributes = kept.data();
    }
    const Keyword keyword = GetKeyword(name);

    // Only an element that is copied decides anything: inside a dropped
    // element everything is dropped, whatever it names. The root is always
    // copied, so the output always has one.
    FoldedPaths* paths = keyword == k_file ? &m_files : keyword == k_folder ? &m_folders : nullptr;
    if (paths != nullptr && m_depth < m_skipDepth &&
        (!paths->removed.empty() || !paths->created.empty())) {
        // The value: the first "path" (in back-slash form) or "product"
        // (as it stands).
        std::string value;
        for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2) {
            const bool isPath = std::strcmp(pair[0], "path") == 0;
            if (isPath || std::strcmp(pair[0], "product") == 0) {
                value = Fold(Text(pair[1]), isPath);
                break;
            }
        }
        // An empty value decides nothing and the element is copied. Below the root removal is
        // tested first: a path both removed and created loses its old entry, is not put in listed,
        // and so stays among the entries to add.
        if (!value.empty()) {
            if (m_depth > 0 && paths->removed.count(value) != 0)
                m_skipDepth = m_depth;
            else if (paths->created.count(value) != 0)
                paths->listed.insert(std::move(value));
        }
    }

    // This also catches the element that has just set m_skipDepth. Dropped elements still count,
    // so that their ends match: for a folder dropped at depth 1, m_depth goes to 2, a child takes
    // it to 3, and the two ends bring it back to 1, where EndElement lifts the skip.
    if (m_depth >= m_skipDepth) {
        ++m_depth;
        return result;
    }

    std::string tag = "<";
    tag += Text(name);
    std::string product;
    if (keyword == k_uninstall)
        ::InstallerProductData.Get("ProductName", &product);
    for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2) {
        tag.push_back(' ');
        tag += pair[0];
        tag += "=\"";
        tag += XMLEscape(keyword == k_uninstall ? product : std::string(Text(pair[1])));
        tag.push_back('"');
    }
    result.Merge(m_writer.Write(tag));
    // Checking the name first spares building an identity no queued line can match. Dropped
    // elements have returned already, so a queued line equal to one of them is still written.
    if (!m_queuedNames.empty() && m_queuedNames.count(Text(name)) != 0) {
        std::string identity = MakeElementIdentity(name, attributes);
        if (m_queuedIdentities.count(identity) != 0)
            m_heldIdentities.insert(std::move(identity));
    }
    m_tagOpen = true;
    ++m_depth;
    return result;
}

Result UninstallXMLUpdater::CharacterData(const char* text, int32_t length)
{
    // expat may deliver one text in several calls. Each piece is escaped by itself, and the first
    // one closes the tag.
    if (m_depth >= m_skipDepth || text == nullptr || length <= 0)
        return Result();
    Result result = CloseStartTag(">");
    result.Merge(m_writer.Write(EscapeText(text, static_cast<size_t>(length))));
    return result;
}

Result UninstallXMLUpdater::WriteQueuedLines()
{
    Result result = m_queuedLinesResult;
    for (const std::string& line : ::InstallerState.m_uninstallLines) {
        std::string identity;
        if (!GetUninstallLineIdentity(line, &identity))
            continue; // reported above
        if (!m_heldIdentities.insert(std::move(identity)).second)
            continue; // the old file holds it, or it was written already
        result.Merge(m_writer.WriteLine(line));
    }
    return result;
}

Result UninstallXMLUpdater::EndElement(const char* givenName)
{
    Result result;
    if (m_depth == 0)
        return result; // expat never ends more elements than it started
    // m_depth is now the depth the ending element had when it started, so it compares with
    // m_skipDepth as in StartElement.
    --m_depth;
    if (m_depth < m_skipDepth) {
        const std::string writtenName = IsASCII(givenName) ? std::string() : WrittenName(givenName);
        const char* const name = writtenName.empty() ? givenName : writtenName.c_str();
        // listed is complete only now that the whole old file has been seen. Erasing by folded
        // path relies on the change sets ignoring ASCII case and the kind of slash in their keys.
        if (m_depth == 0) {
            // What the old file lists is not added again.
            for (const std::string& path : m_files.listed)
                m_changes.filesCreated.erase(path);
            for (const std::string& path : m_folders.listed)
                m_changes.foldersCreated.erase(path);
            // This writes only for a root without content; otherwise the tag is closed already.
            result.Merge(CloseStartTag(">\r\n"));
            result.Merge(
                WriteUninstallEntries(m_writer, m_changes.filesCreated, m_changes.foldersCreated));
            result.Merge(WriteQueuedLines());
            result.Merge(m_writer.Write(std::string("</") + Text(name) + ">"));
        } else if (m_tagOpen) {
            result.Merge(CloseStartTag(" />"));
        } else {
            result.Merge(m_writer.Write(std::string("</") + Text(name) + ">"));
        }
    }
    // Only the element that set m_skipDepth ends at that depth; its children end deeper. The reset
    // has to follow the write test above, or the dropped element's own end tag would be written.
    if (m_depth == m_skipDepth)
        m_skipDepth = k_noSkip;
    return result;
}

Result UninstallXMLUpdater::EndDocument() { return Result(); }

Result UninstallXMLUpdater::Update(const std::string& oldPath, const std::string& newPath, bool* whole)
{
    if (whole != nullptr)
        *whole = false;
    // The callbacks run inside this call and fill only the writer's buffer, so a parse failure
    // leaves newPath untouched.
    Result result = LoadXMLFromFile(oldPath.c_str());
    if (!result.IsFailure()) {
        result.Merge(m_writer.Create(newPath.c_str()));
        if (!result.IsFailure())
            result.Merge(m_writer.Close());
    }
    if (!result.IsFailure()) {
        if (whole != nullptr)
            *whole = true;
        return result;
    }

    // The old data must survive: the commit puts the working file in place
    // of the old one, so the working file receives the old bytes.
    m_writer.Close(); // drops what the reader wrote
    const Result kept = CopyUninstallFile(oldPath, newPath);
    Result lowered = LowerToWarning(result);
    if (kept.IsFailure())
        lowered.Merge(LowerToWarning(kept));
    else if (whole != nullptr)
        *whole = true;
    return lowered;
}

Result CopyUninstallFile(const std::string& from, const std::string& to)
{
    InstallerFile source;
    Result result = source.Open(from.c_str());
    if (result.IsFailure())
        return result;
    uint32_t size = 0;
    result.Merge(source.GetFileSize(&size));
    if (result.IsFailure())
        return result;
    // A size over 4 GB shows as a warning together with 0xFFFFFFFF. Both are tested, because that
    // number alone is also a possible real size. Returning before the target is created leaves it
    // untouched.
    if (result.GetSeverity() == Result::WARNING && size == 0xFFFFFFFFu)
        return Result(Result::ERROR,
                      FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} (CopyUninstallFile)",
                                      source.GetName()));
    InstallerFile target;
    result.Merge(target.Create(to.c_str()));
    if (result.IsFailure())
        return result;
    std::vector<uint8_t> chunk(size < k_copyChunk ? size : k_copyChunk);
    // A size of 2621440 is copied as 1048576, 1048576 and 524288 bytes. As length never exceeds
    // size - offset, offset stops exactly at size and can't wrap. Size 0 skips the loop and leaves
    // an empty target.
    for (uint32_t offset = 0; offset < size && !result.IsFailure();) {
        const uint32_t length = size - offset < k_copyChunk ? size - offset : k_copyChunk;
        result.Merge(source.Read(offset, length, chunk.data()));
        if (!result.IsFailure())
            result.Merge(target.Overwrite(offset, length, chunk.data()));
        offset += length;
    }
    result.Merge(target.Close());
    return result;
}
