// The conventions of the patch script's section writers, and its first
// three sections: the header with the Setup section, the delete list, and
// the clean-up of left-over files and caches.
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Installer/Source/Engine/InstallerDataLookup.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/ScriptLanguage/LineReader.h"
#include "Installer/Source/PatchScript/PatchArchiveKey.h"
#include "Installer/Source/PatchScript/PatchScriptWriters.h"
#include "System/File/File.h"
#include "System/String.h"

namespace {

// Counts the equals signs only; MakeRuleLine adds nine characters of comment marks and the indent,
// so a rule indented by 2 is 83 characters long.
constexpr size_t k_ruleWidth = 72;

// The template of a left-over file's line: the escaped full path, the
// relative path (consumed without being printed) and the size.
constexpr const char* k_leftoverLineTemplate = "   <delete path=\"%s\" /><!-- %.0s %u -->";

// Listed paths may use either separator, so the helpers below treat both alike.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// first and second with one back slash between them; second alone when
// first is empty.
std::string JoinScriptPath(const std::string& first, const std::string& second)
{
    if (first.empty())
        return second;
    // Separators are trimmed on both sides of the joint, so "Data//" and "\a" give "Data\a".
    // Separators inside either part stay as they are.
    std::string joined = first;
    while (!joined.empty() && IsSeparator(joined.back()))
        joined.pop_back();
    joined += '\\';
    size_t start = 0;
    while (start < second.size() && IsSeparator(second[start]))
        ++start;
    joined.append(second, start, std::string::npos);
    return joined;
}

// Without trailing separators (a path made only of separators stays).
std::string StripTrailingSeparators(const std::string& path)
{
    // Stopping at 1 keeps the first character, so "Cache\/" becomes "Cache" while "/" stays "/".
    // An empty path stays empty.
    size_t end = path.size();
    while (end > 1 && IsSeparator(path[end - 1]))
        --end;
    return path.substr(0, end);
}

// The path must come without trailing separators, since lstat would follow a link named with one.
// A path that cannot be examined, such as a missing one, counts as no link.
bool IsSymbolicLink(const std::string& path)
{
    // Back slashes are turned first because POSIX takes them for ordinary name characters.
    struct stat st;
    return lstat(BackslashesToSlashes(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Loads the delete list from the open archives; one larger than the lists'
// limit is refused before it is read.
Result LoadDeleteList(std::vector<uint8_t>* bytes)
{
    KVRFile file;
    Result result = file.OpenFromArchive(k_deleteListName, MD5Digest{});
    uint32_t size = 0;
    if (result.IsOK())
        result.Merge(file.GetFileSize(&size));
    if (!result.IsOK())
        return result;
    // The size decides how much memory the resize below takes, so the limit has to be tested
    // before it.
    if (size > k_maximumListSize) {
        return Result(Result::ERROR,
                      FormatLocalized("%s is too large (%u bytes). {ContactTechSupport} (WritePatchDeleteList)",
                                      k_deleteListName, size));
    }
    bytes->resize(size);
    // An empty list is valid and needs no read; data() of an empty vector may be null.
    if (size > 0)
        result.Merge(file.Read(0, size, bytes->data()));
    return result;
}

} // namespace

// --- conventions -----------------------------------------------------------------------

std::string FormatScriptLineV(const char* format, va_list arguments)
{
    // The text is formatted twice, first to measure and then to write. A va_list can be walked
    // only once, so the measuring pass uses a copy and leaves the caller's arguments for the
    // second pass.
    va_list measure;
    va_copy(measure, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A negative length is a formatting error and 0 is an empty text; both give "", so a caller
    // cannot tell them apart.
    if (length <= 0)
        return std::string();
    // The extra byte is for the terminator that vsnprintf writes; the resize below drops it again.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<size_t>(length));
    return text;
}

// The arguments pass through C varargs, so strings must be given as c_str() and numbers must match
// their conversions. Nothing is escaped here: callers run XMLEscape on text that may hold markup
// characters.
std::string FormatScriptLine(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::string text = FormatScriptLineV(format, arguments);
    va_end(arguments);
    return text;
}

std::string MakeRuleLine(size_t indent)
{
    return std::string(indent, ' ') + "<!-- " + std::string(k_ruleWidth, '=') + " -->";
}

// The title goes unescaped into an XML comment, where "--" is not allowed, so it must not contain
// that. The same XML rule excludes a rule line made of hyphens.
Result WriteSectionHeading(LineWriter& writer, size_t indent, const char* title)
{
    Result result;
    const std::string rule = MakeRuleLine(indent);
    result.Merge(writer.WriteLine(""));
    result.Merge(writer.WriteLine(rule));
    result.Merge(writer.WriteLine(std::string(indent, ' ') + "<!-- " + title + " -->"));
    result.Merge(writer.WriteLine(rule));
    return result;
}

// Returns null when the path fits. Lengths are in bytes, not characters: a name of 128 two-byte
// UTF-8 letters is 256 bytes and is refused. PATH_MAX counts the terminator, so a path of exactly
// that many bytes is already too long.
const char* CheckFileSystemPath(std::string_view path)
{
    if (path.size() >= PATH_MAX)
        return "4096 bytes or more";
    size_t start = 0;
    // With <= the loop also accepts start equal to the size, which is an empty last component
    // after a trailing separator or an empty path. Its length is 0, so it passes.
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !IsSeparator(path[end]))
            ++end;
        if (end - start > NAME_MAX)
            return "a name longer than 255 bytes";
        start = end + 1;
    }
    return nullptr;
}

// The method name serves only the message, telling which section writer refused the path.
Result CheckScriptPath(std::string_view path, const char* method)
{
    const char* reason = CheckFileSystemPath(path);
    if (reason == nullptr)
        return Result();
    return Result(Result::ERROR,
                  FormatLocalized("Path \"%s\" is too long for the file system (%s). {ContactTechSupport} (%s)",
                                  ShowText(BackslashesToSlashes(std::string(path))).c_str(), reason, method));
}

// Accepts one to four ASCII letters or digits, so "enUS" passes while "enUSx", "en-U" and "" fail.
// WritePatchCleanup relies on this when it puts codes into script paths without escaping them. The
// explicit ranges keep the test independent of the C locale.
bool IsScriptSafeCode(const char* code)
{
    if (code == nullptr || code[0] == '\0')
        return false;
    size_t i = 0;
    for (; code[i] != '\0'; ++i) {
        const char c = code[i];
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit || i >= 4)
            return false;
    }
    return true;
}

// Only the slots in use are looked at, and the first bad code ends the check.
Result CheckLanguageSlotCodes(const LanguageSlots& slots, const char* method)
{
    const size_t used = slots.Count();
    for (size_t i = 0; i < used; ++i) {
        if (!IsScriptSafeCode(slots[i])) {
            return Result(Result::ERROR, FormatLocalized("Invalid language code \"%s\". {ContactTechSupport} (%s)",
                                                         ShowText(slots[i]).c_str(), method));
        }
    }
    return Result();
}

// --- section 1 -------------------------------------------------------------------------------

Result WritePatchScriptHeader(LineWriter& writer, const PatchCommand& command)
{
    const std::string folder = GetInstallerTempFolder();
    if (folder.empty()) {
        // Never in the working folder: without the private folder there is
        // no script.
        return Result(Result::ERROR, FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} "
                                                     "(InstallerFile::Create)",
                                                     k_patchScriptName));
    }
    // The folder text has to end with a separator, as the script's name is appended directly. If
    // the file cannot be created, nothing is written.
    Result result = writer.Create((folder + k_patchScriptName).c_str());
    if (!result.IsOK())
        return result;

    result.Merge(writer.WriteLine("<?xml version=\"1.0\" encoding=\"utf-8\"?>"));
    result.Merge(writer.WriteLine("<install>"));
    result.Merge(WriteSectionHeading(writer, 2, "Setup"));
    result.Merge(writer.WriteLine(
        FormatScriptLine("  <pad_install_size megabytes=\"%u\" />", k_patchPadInstallMegabytes)));
    result.Merge(writer.WriteLine(FormatScriptLine("  <log message=\"%s\" />", XMLEscape(command.patchVersion).c_str())));
    // Gives the {PublicKey} symbol its text; the archive lines of WriteOpenPatchArchives use it as
    // their signature.
    result.Merge(writer.WriteLine(FormatScriptLine("  <replace symbol=\"PublicKey\" with=\"%s\" />",
                                                   XMLEscape(GetPatchArchiveKeyText()).c_str())));
    return result;
}

// --- section 2 -------------------------------------------------------------------------------

Result ParseDeleteList(const void* text, uint32_t size, DeleteListEntries* entries)
{
    LineReader reader;
    reader.SetBuffer(text, size);
    uint32_t lineNumber = 0;
    while (!reader.IsAtEnd()) {
        const std::string line = reader.ReadLine();
        // Skipped lines are counted too, so the number in the message is the line's position in
        // the list itself.
        ++lineNumber;
        if (line.size() <= 1)
            continue;
        // A folder may be named with a trailing separator.
        if (const char* reason = CheckListPath(StripTrailingSeparators(line))) {
            return Result(Result::ERROR,
                          FormatLocalized("Refused path \"%s\" (%s) in line %u of %s. {ContactTechSupport} "
                                          "(WritePatchDeleteList)",
                                          ShowText(line).c_str(), reason, lineNumber, k_deleteListName));
        }
        // The line is kept as listed, including a trailing separator; only the check above saw it
        // stripped. Entries added before a refused line remain, but WritePatchDeleteList returns
        // without using them.
        entries->insert(line);
    }
    return Result();
}

// The disk is consulted while the script is being written: an entry that is neither a link, a file
// nor a folder at this moment gets no line. A list that cannot be loaded or is refused ends the
// section before its target element is opened.
Result WritePatchDeleteList(LineWriter& writer, const std::string& installPath)
{
    static const char* const k_method = "WritePatchDeleteList";
    Result result = WriteSectionHeading(writer, 2, "Remove hard disk files");

    std::vector<uint8_t> bytes;
    result.Merge(LoadDeleteList(&bytes));
    if (!result.IsOK())
        return result;
    DeleteListEntries entries;
    result.Merge(ParseDeleteList(bytes.data(), static_cast<uint32_t>(bytes.size()), &entries));
    if (!result.IsOK())
        return result;

    result.Merge(writer.WriteLine("  <!-- handle delete list -->"));
    result.Merge(writer.WriteLine("  <target location=\"user\">"));
    for (const std::string& entry : entries) {
        // The full path serves the checks on disk only. The lines carry the relative entry,
        // because the enclosing target element supplies the location.
        const std::string full = installPath + entry;
        const Result fits = CheckScriptPath(full, k_method);
        if (!fits.IsOK()) {
            // The error is kept in the result, but the loop goes on, so the remaining entries
            // still get their lines and the target element is closed.
            result.Merge(fits);
            continue;
        }
        // A link is removed as the link, never through what it points to:
        // its line names it without trailing separators (through which the
        // file system would follow it).
        const std::string bare = StripTrailingSeparators(entry);
        if (IsSymbolicLink(installPath + bare)) {
            result.Merge(writer.WriteLine(
                FormatScriptLine("   <delete type=\"file\" path=\"%s\" />", XMLEscape(bare).c_str())));
            continue;
        }
        const uint32_t kind = Tarvolin::File::Exists(full.c_str());
        const std::string path = XMLEscape(entry);
        if (kind == Tarvolin::File::file) {
            result.Merge(writer.WriteLine(FormatScriptLine("   <delete type=\"file\" path=\"%s\" />", path.c_str())));
        } else if (kind == Tarvolin::File::folder) {
            // An application bundle is a folder full of files, so it takes the recursive form. The
            // extension is compared ignoring case, so "Game.APP" counts as well.
            if (Tarvolin::String::EqualNoCase(Tarvolin::String::FindExtension(entry.c_str()), "app"))
                result.Merge(writer.WriteLine(
                    FormatScriptLine("   <delete type=\"recursive_folder\" path=\"%s\" />", path.c_str())));
            else
                result.Merge(writer.WriteLine(
                    FormatScriptLine("   <delete type=\"folder\" path=\"%s\" optional=\"1\" />", path.c_str())));
        }
    }
    result.Merge(writer.WriteLine("  </target>"));
    return result;
}

// --- section 3 -------------------------------------------------------------------------------

bool IsLeftoverFile(const char* path)
{
    const char* extension = Tarvolin::String::FindExtension(path);
    return Tarvolin::String::EqualNoCase(extension, "Temporary") || Tarvolin::String::EqualNoCase(extension, "Trash");
}

// Enumeration callback that writes one line for each matching file and calls Enumerate on itself
// for subfolders. userData must point at a LeftoverWalk. It returns true on every path, also for
// skipped entries and after a failed write.
bool ListLeftoverFile(const Tarvolin::File::EnumerationEntry* entry)
{
    if (entry == nullptr || entry->name == nullptr || entry->userData == nullptr)
        return true;
    const LeftoverWalk& walk = *static_cast<const LeftoverWalk*>(entry->userData);
    const std::string name = entry->name;
    // A name the script cannot name exactly is left alone: a back slash
    // would read as a separator (and "..\\" as a way out of the folder).
    if (name.find('\\') != std::string::npos || CheckListPath(name) != nullptr || name == "." || name == "..")
        return true;
    // The full path is used to reach the file on disk; the relative one is carried along for the
    // line template.
    const std::string full = JoinScriptPath(walk.fullFolder, name);
    const std::string relative = JoinScriptPath(walk.relativeFolder, name);
    if (CheckFileSystemPath(full) != nullptr)
        return true;
    // What is there now, the link itself rather than what it points to.
    struct stat st;
    // The entry may have disappeared since it was enumerated; then there is nothing to list.
    if (lstat(BackslashesToSlashes(full).c_str(), &st) != 0)
        return true;

    if (entry->isFolder) {
        // Since lstat does not follow links, a link to a folder fails S_ISDIR and is not entered,
        // which keeps the walk from leaving the install folder through it or going round in
        // circles. The depth bounds the recursion: with 1 left, a subfolder is entered with 0, and
        // its own subfolders are not.
        if (!S_ISDIR(st.st_mode) || walk.remainingDepth <= 0)
            return true;
        // The subfolder gets its own copy, so the folders and depth of this level stay right for
        // the entries that follow.
        LeftoverWalk inner = walk;
        inner.fullFolder = full;
        inner.relativeFolder = relative;
        inner.remainingDepth = walk.remainingDepth - 1;
        Tarvolin::File::Enumerate(full.c_str(), &inner, &ListLeftoverFile, true);
        return true;
    }

    // Links and special files are no left-over files of the game.
    if (!S_ISREG(st.st_mode) || walk.lineTemplate == nullptr || walk.writer == nullptr ||
        (walk.filter != nullptr && !walk.filter(full.c_str())))
        return true;
    Tarvolin::File::FileInfo info{};
    if (!Tarvolin::File::GetFileInfo(full.c_str(), &info))
        return true;
    // Any template used here must take a string, a string and an unsigned, in this order. The size
    // is cut to its low 32 bits to match %u, so a file of 4 GiB plus 5 bytes shows 5.
    const std::string line =
        FormatScriptLine(walk.lineTemplate, XMLEscape(SlashesToBackslashes(full)).c_str(),
                         XMLEscape(SlashesToBackslashes(relative)).c_str(),
                         static_cast<unsigned>(info.size & 0xFFFFFFFFu));
    // The walk's writes are not kept: a failed one stays in the writer and
    // is reported when it closes.
    walk.writer->WriteLine(line);
    return true;
}

Result WritePatchCleanup(LineWriter& writer, const std::string& installPath, const LanguageSlots& slots)
{
    // The codes are checked before the first line is written, because they go into the paths below
    // unescaped.
    Result result = CheckLanguageSlotCodes(slots, "WritePatchCleanup");
    if (!result.IsOK())
        return result;

    // Without an install folder only this first target element is left out; the cache lines below
    // are written regardless.
    if (Tarvolin::File::IsDirectory(installPath.c_str())) {
        result.Merge(writer.WriteLine("  <!-- deleting left-over temporary files -->"));
        result.Merge(writer.WriteLine("  <target location=\"root\">"));
        LeftoverWalk walk;
        walk.filter = &IsLeftoverFile;
        walk.writer = &writer;
        walk.fullFolder = installPath;
        // With an empty relative folder, JoinScriptPath returns the bare name for entries at the
        // top level.
        walk.relativeFolder = "";
        walk.lineTemplate = k_leftoverLineTemplate;
        walk.remainingDepth = k_leftoverFolderDepth;
        // The walk writes its lines directly through the same writer, so it has to run between the
        // opening and closing target lines.
        Tarvolin::File::Enumerate(installPath.c_str(), &walk, &ListLeftoverFile, true);
        result.Merge(writer.WriteLine("  </target>"));
    }

    result.Merge(writer.WriteLine("  <!-- cleaning up QDBs -->"));
    result.Merge(writer.WriteLine("  <target location=\"user\">"));
    result.Merge(writer.WriteLine(
        "    <create_folder path=\"Cache\" conflict=\"overlay_folders\" uninstall=\"recursive\" />"));
    // This delete stands before the lines that create the language folders under the same path;
    // placed after them, it would name a folder holding the new ones.
    result.Merge(writer.WriteLine("    <delete type=\"recursive_folder\" path=\"Cache\\QDB\" optional=\"1\" />"));
    const size_t used = slots.Count();
    for (size_t i = 0; i < used; ++i) {
        const char* code = slots[i];
        // The "base" slot gets no language folders. For a code such as enUS, the two lines below
        // create Cache\QDB\enUS and delete Data\enUS\QDB.
        if (std::strncmp(code, "base", k_languageCodeSize) == 0)
            continue;
        result.Merge(writer.WriteLine(
            FormatScriptLine("    <create_folder path=\"Cache\\QDB\\%s\" uninstall=\"recursive\" />", code)));
        result.Merge(writer.WriteLine(
            FormatScriptLine("    <delete type=\"recursive_folder\" path=\"Data\\%s\\QDB\" optional=\"1\" />", code)));
    }
    result.Merge(writer.WriteLine("  </target>"));
    return result;
}
