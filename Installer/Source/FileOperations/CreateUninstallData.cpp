/*
 * Writes the uninstall data, an XML document, from the changes the conflict manager collected and
 * the lines other operations queued in the installer state. ConflictCheck registers the document's
 * own path, and Execute later looks up the working path under that same path and writes there. A
 * path that XML cannot carry exactly, or a queued line that does not parse, is left out with a
 * WARNING, so that one bad item neither names a different object nor spoils the document. The free
 * functions that build and check single entries work on their arguments alone and need no
 * operation.
 */
#include "Installer/Source/FileOperations/CreateUninstallData.h"

#include <expat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/LineWriter.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"

namespace {

const char* Text(const char* value) { return value != nullptr ? value : ""; }

// U+FFFD, which XMLEscape puts in place of what XML cannot carry.
constexpr char k_replacement[] = "\xEF\xBF\xBD";

size_t CountReplacements(const std::string& text)
{
    size_t count = 0;
    // Steps on by 3, the length of U+FFFD in UTF-8, so two in a row count as two.
    for (size_t at = text.find(k_replacement); at != std::string::npos;
         at = text.find(k_replacement, at + 3))
        ++count;
    return count;
}

// The escaped text, or false when escaping had to replace something: the
// text would then be read back as another one.
bool EscapeExactly(const std::string& text, std::string* escaped)
{
    *escaped = XMLEscape(text);
    // Compares counts instead of looking for any U+FFFD, because a text may rightly contain one:
    // one before and one after passes, while a stray 0xFF byte adds one after escaping and fails.
    return CountReplacements(*escaped) == CountReplacements(text);
}

// The text for a message: valid pieces as they are, every other byte as
// \xNN, so the message itself stays valid text.
std::string ShowBytes(const std::string& text)
{
    std::string shown;
    size_t i = 0;
    while (i < text.size()) {
        // The longest valid piece from i: the first byte alone when even
        // that is not valid.
        size_t length = 1;
        const uint8_t c = static_cast<uint8_t>(text[i]);
        // The lead byte gives the length of the sequence: 0xC3 means 2 bytes, 0xE2 means 3 and
        // 0xF0 means 4. A byte that cannot lead gets a length too, but its piece then fails the
        // exact escape below.
        if (c >= 0x80)
            length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        std::string piece = text.substr(i, length);
        std::string escaped;
        // The size test catches a sequence cut off by the end of the text, and the 0x20 test sends
        // control characters such as a line feed to the hex form. A failed piece uses up one byte
        // only, so the bytes C3 41 come out as \xC3 followed by A, and the valid letter is kept.
        if (c >= 0x20 && piece.size() == length && EscapeExactly(piece, &escaped)) {
            shown += piece;
            i += length;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            shown += hex;
            ++i;
        }
    }
    return shown;
}

// The element of a queued line, read by expat.
struct LineReadBack {
    int elements = 0;
    std::string identity;
};

void XMLCALL LineStart(void* userData, const XML_Char* name, const XML_Char** attributes)
{
    auto* back = static_cast<LineReadBack*>(userData);
    // Every element is counted, but only the first one, the outermost, gives the identity.
    // Elements nested in it do not change it.
    if (back->elements++ == 0)
        back->identity = MakeElementIdentity(name, attributes);
}

} // namespace

Result CreateUninstallData::Create(FileOperation** operation, const char** attributes)
{
    static const AttributeParser<CreateUninstallData> s_attributes = {
        {"path", &CreateUninstallData::SetPath},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

Result CreateUninstallData::SetPath(const char* value)
{
    m_path = ::Symbols.Substitute(Text(value));
    return Result();
}

Result CreateUninstallData::Validate()
{
    if (m_path.empty())
        return Result(Result::ERROR,
                      FormatLocalized("Path not specified. {ContactTechSupport} "
                                      "(CreateUninstallData::Validate)"));
    return Result();
}

Result CreateUninstallData::CalculateDiskSpaceAndInstallDuration()
{
    m_diskSpace = 65536;
    m_duration = 262144.0f;
    return Result();
}

Result CreateUninstallData::ConflictCheck()
{
    // Must be put together exactly as in Execute, which finds the working path by this string. The
    // closing false makes the file a required one.
    const std::string fullPath = ::InstallerState.GetString(InstallerState::k_targetPath) + m_path;
    return ::ConflictManager.AddFileOrWarn(::InstallerState.m_passIndex, fullPath,
                                           UninstallInfo::Defer(), ConflictResolution::Replace(),
                                           false);
}

Result CreateUninstallData::Execute()
{
    const uint32_t pass = ::InstallerState.m_passIndex;
    const std::string fullPath = ::InstallerState.GetString(InstallerState::k_targetPath) + m_path;
    std::string workingPath;
    ::ConflictManager.GetWorkingPathInPass(workingPath, pass, fullPath);

    LineWriter writer;
    Result result = writer.Open(workingPath.c_str());
    // The only failure that ends the step early, as there is no file to write to. Later failures
    // are merged into the result and the writing goes on.
    if (result.IsFailure())
        return result;

    std::string product;
    ::InstallerProductData.Get("ProductName", &product);
    result.Merge(writer.WriteLine("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    result.Merge(writer.WriteLine("<uninstall product=\"" + XMLEscape(product) + "\">"));
    result.Merge(writer.WriteLine("<localization>"));
    result.Merge(::InstallerLocalization.WriteTable(writer));
    result.Merge(writer.WriteLine("</localization>"));

    // Created and replaced items alike: the same object never lands in both.
    ConflictManager::Changes changes;
    ::ConflictManager.CollectChanges(changes);
    // The created maps are moved out of the local changes, so from here on only files and folders
    // may be read for them.
    ConflictManager::ChangeMap files = std::move(changes.filesCreated);
    files.insert(changes.filesReplaced.begin(), changes.filesReplaced.end());
    ConflictManager::ChangeMap folders = std::move(changes.foldersCreated);
    folders.insert(changes.foldersReplaced.begin(), changes.foldersReplaced.end());
    result.Merge(WriteUninstallEntries(writer, files, folders));

    // Each line is parsed by itself before it is written, because a single malformed one would
    // make the whole document unreadable. The identity is not needed here, only the verdict.
    for (const std::string& line : ::InstallerState.m_uninstallLines) {
        std::string identity;
        if (!GetUninstallLineIdentity(line, &identity)) {
            result.Merge(MakeMalformedLineWarning(line, "CreateUninstallData::Execute"));
            continue;
        }
        result.Merge(writer.WriteLine(line));
    }
    result.Merge(writer.WriteLine("</uninstall>"));
    // Merged like the writes, so a failure that shows only on closing still reaches the caller.
    result.Merge(writer.Close());
    return result;
}

// Turns back slashes into slashes before escaping, and leaves the line untouched when it returns
// false. The text from GetAttributes goes in unescaped, so it has to be finished attribute text.
bool MakeUninstallEntry(const char* element, const std::string& path, const UninstallInfo& info,
                        std::string* line)
{
    std::string escaped;
    if (!EscapeExactly(BackslashesToSlashes(path), &escaped))
        return false;
    // Joined, not formatted into a message buffer: a long path is never cut.
    *line = std::string("<") + element + " path=\"" + escaped + "\" " +
            UninstallInfo::GetAttributes(info) + " />";
    return true;
}

// Takes the path as it was, not its escaped form, in which the bytes to be shown have already been
// replaced.
Result MakeUnwritablePathWarning(const std::string& path, const char* method)
{
    return Result(Result::WARNING,
                  FormatText("The path \"%s\" is not valid UTF-8 text and cannot be recorded in "
                             "the uninstall data. (%s)",
                             ShowBytes(BackslashesToSlashes(path)).c_str(), method));
}

Result MakeMalformedLineWarning(const std::string& line, const char* method)
{
    return Result(Result::WARNING,
                  FormatText("The uninstall line \"%s\" is not a well-formed element and is left "
                             "out of the uninstall data. (%s)",
                             ShowBytes(line).c_str(), method));
}

Result WriteUninstallEntries(LineWriter& writer, const ConflictManager::ChangeMap& files,
                             const ConflictManager::ChangeMap& folders)
{
    Result result;
    std::string line;
    // The order of this array puts all file entries ahead of the folder entries.
    const std::pair<const char*, const ConflictManager::ChangeMap*> groups[] = {
        {"uninstall_file", &files},
        {"uninstall_folder", &folders},
    };
    for (const auto& [element, items] : groups) {
        for (const auto& [path, info] : *items) {
            // An item without uninstall information is treated as Normal.
            const UninstallInfo& recorded = info != nullptr ? *info : UninstallInfo::Normal();
            if (!UninstallInfo::IsRecorded(recorded))
                continue;
            if (!MakeUninstallEntry(element, path, recorded, &line)) {
                result.Merge(MakeUnwritablePathWarning(path, "WriteUninstallEntries"));
                continue;
            }
            result.Merge(writer.WriteLine(line));
        }
    }
    return result;
}

// Builds a key that is equal for elements with the same name and attributes, whatever order the
// attributes stand in: a=1 b=2 and b=2 a=1 both give the name, a, 1, b, 2. The array holds names
// and values by turns and ends with a null name; a null array gives the name alone.
std::string MakeElementIdentity(const char* name, const char** attributes)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2)
        pairs.emplace_back(pair[0], pair[1] != nullptr ? pair[1] : "");
    std::sort(pairs.begin(), pairs.end());
    std::string identity = Text(name);
    for (const auto& [key, value] : pairs) {
        // Names and values come from C strings and cannot contain a zero byte, so the separator
        // keeps the pair "ab", "c" apart from "a", "bc".
        identity.push_back('\0');
        identity += key;
        identity.push_back('\0');
        identity += value;
    }
    return identity;
}

// Sets the identity only on success. A line with a space ahead of its element is turned down as
// well, since the first character must open the tag.
bool GetUninstallLineIdentity(const std::string& line, std::string* identity)
{
    // One element, standing first: a declaration or a document type in the
    // middle of the uninstall data would make it unreadable.
    if (line.size() < 2 || line.size() > static_cast<size_t>(INT32_MAX) || line[0] != '<' ||
        line[1] == '?' || line[1] == '!')
        return false;
    LineReadBack back;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (parser == nullptr)
        return false;
    XML_SetUserData(parser, &back);
    XML_SetStartElementHandler(parser, &LineStart);
    // XML_TRUE marks the line as the complete document, so an element left open or a second one
    // after it fails the parse. The length fits an int because longer lines were turned away
    // above.
    const XML_Status status =
        XML_Parse(parser, line.data(), static_cast<int>(line.size()), XML_TRUE);
    // Freed before the status is looked at, so the failing return does not leak the parser.
    XML_ParserFree(parser);
    if (status != XML_STATUS_OK || back.elements == 0)
        return false;
    *identity = std::move(back.identity);
    return true;
}
