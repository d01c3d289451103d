/*
 * Turns the text lists of a patch archive into records keyed by target path, which the rest of the
 * generation reads. ReadPatchLists drives it: each list is loaded whole, cut into lines and ';'
 * fields, and handed to its parser. The patch list creates the records; the lists after it remove
 * records or set flags on them, so their order matters. The maps belong to the caller and are
 * passed on from archive to archive, so a later archive's lists also act on records of earlier
 * ones. Paths from the patch list and the hard-disk list must pass CheckListPath before they are
 * stored.
 */
#include "Installer/Source/PatchScript/PatchLists.h"

#include <algorithm>
#include <cstring>

#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/ScriptLanguage/LineReader.h"
#include "Installer/Source/PatchScript/OvnPatcherSpecific.h"
#include "System/Buffers.h"

namespace {

// Codes are kept in char[5] buffers: four characters and the closing zero.
constexpr size_t k_codeLength = 4;

bool IsSeparator(char c)
{
    // Both slashes count, so a path in either spelling is split and judged alike.
    return c == '\\' || c == '/';
}

uint8_t LowerAscii(uint8_t c)
{
    // Only A to Z are folded, whatever the locale; the bytes of a multi-byte UTF-8 character stay
    // as they are, so accented letters still differ by case.
    return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}

// Byte comparison ignoring ASCII case, over the whole views (a zero byte is
// an ordinary byte; a shorter text that is a prefix sorts first).
int CompareNoCase(std::string_view a, std::string_view b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Taken as unsigned bytes, so that UTF-8 bytes from 0x80 up sort after ASCII whether or
        // not char is signed.
        const uint8_t ca = LowerAscii(static_cast<uint8_t>(a[i]));
        const uint8_t cb = LowerAscii(static_cast<uint8_t>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    return CompareNoCase(a, b) == 0;
}

// Field n (from 0) of the line split at ';'; "" when it has fewer fields.
std::string_view Field(std::string_view line, uint32_t n)
{
    size_t start = 0;
    // Each turn skips one field. For "a;b" and n = 1 the separator at 1 puts start at 2 and the
    // field is "b"; for n = 2 no second separator is found and the result is empty, the same as
    // for a field that is there but has no text.
    for (uint32_t i = 0; i < n; ++i) {
        const size_t next = line.find(';', start);
        if (next == std::string_view::npos)
            return {};
        start = next + 1;
    }
    const size_t end = line.find(';', start);
    // The result is a view into the line, valid only as long as the line's own text.
    return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// The code of a container text: at most its first four characters, up to a
// zero byte.
void CopyCode(std::string_view text, char (&code)[5])
{
    // Clearing all five bytes ends the code with a zero even when all four characters are filled,
    // and pads a shorter code.
    std::memset(code, 0, sizeof code);
    for (size_t i = 0; i < k_codeLength && i < text.size() && text[i] != '\0'; ++i)
        code[i] = text[i];
}

// The folder part of a container text: what follows a separator in fifth
// place; "" (no folder) otherwise. *hasFolder tells the two apart.
std::string_view FolderPart(std::string_view containerText, bool* hasFolder)
{
    *hasFolder = containerText.size() > k_codeLength && IsSeparator(containerText[k_codeLength]);
    // "base\Data" gives "Data" and "base" gives no folder. "base\" does have a folder, an empty
    // one, and *hasFolder lets CheckContainerFolder refuse it instead of taking it for a plain
    // code.
    return *hasFolder ? containerText.substr(k_codeLength + 1) : std::string_view();
}

// Length of the valid UTF-8 sequence at text[i] (1 for ASCII), 0 when the
// bytes there are not one (over-long forms, surrogates, beyond U+10FFFF,
// cut short).
size_t Utf8SequenceLength(std::string_view text, size_t i)
{
    // The caller guarantees i < text.size(); this byte is read without a check.
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c < 0x80)
        return 1;
    size_t length;
    uint32_t point;
    // 0x80 to 0xBF cannot begin a character, and 0xC0 and 0xC1 could only begin over-long two-byte
    // forms. Starting at 0xC2 therefore spares length 2 the over-long test further down.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        point = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        point = c & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which reads the following bytes without looking at the end of the
    // text.
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const uint8_t next = static_cast<uint8_t>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        // Each following byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82 and ends as
        // 0x20AC.
        point = (point << 6) | (next & 0x3F);
    }
    // These can be judged only on the finished number. E0 80 AF comes out as 0x2F, a slash in
    // three bytes, and is refused for being below 0x800; F4 90 80 80 comes out as 0x110000, past
    // the last code point.
    if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) || point > 0x10FFFF ||
        (point >= 0xD800 && point <= 0xDFFF))
        return 0;
    return length;
}

// The text as a message shows it: printable ASCII and valid UTF-8 as they
// are, every other byte as "[0xNN]"; a long text is cut (at a character)
// with "...".
std::string ShowListText(std::string_view text)
{
    // Counted in bytes of output, not of input. The last piece may run over it: 255 bytes plus a
    // six-character "[0xNN]" make 261 before the dots.
    constexpr size_t k_shownBytes = 256;
    std::string shown;
    size_t i = 0;
    while (i < text.size() && shown.size() < k_shownBytes) {
        const uint8_t c = static_cast<uint8_t>(text[i]);
        const size_t length = Utf8SequenceLength(text, i);
        // Control characters are valid UTF-8 of length 1, so they need a test of their own to be
        // shown as numbers.
        if (length == 0 || c < 0x20 || c == 0x7F) {
            shown += FormatText("[0x%02X]", c);
            ++i;
        } else {
            shown.append(text.substr(i, length));
            i += length;
        }
    }
    // Text is left over only when the loop stopped at the limit.
    if (i < text.size())
        shown += "...";
    return shown;
}

Result RefusedPath(std::string_view path, const char* reason, uint32_t line, const char* listName,
                   const char* archiveName, const char* method)
{
    // The path goes through ShowListText because the reason for refusing it may be the very bytes
    // that would spoil the message. A null archive name is shown as empty.
    return Result(Result::ERROR,
                  FormatLocalized("Refused path \"%s\" (%s) in line %u of %s in %s. "
                                  "{ContactTechSupport} (%s)",
                                  ShowListText(path).c_str(), reason, line, listName,
                                  BackslashesToSlashes(archiveName ? archiveName : "").c_str(),
                                  method));
}

// The reason to refuse the folder part of a container text, or null.
const char* CheckContainerFolder(std::string_view containerText)
{
    bool hasFolder = false;
    const std::string_view folder = FolderPart(containerText, &hasFolder);
    // Null means either that there is no folder or that the folder passed; callers need not tell
    // the two apart.
    return hasFolder ? CheckListPath(folder) : nullptr;
}

// Calls f(line, lineNumber) for each line of at least two bytes; stops when
// f answers false.
template <class F>
void ForEachListLine(const void* text, uint32_t size, F&& f)
{
    LineReader reader;
    reader.SetBuffer(text, size);
    uint32_t lineNumber = 0;
    while (!reader.IsAtEnd()) {
        const std::string line = reader.ReadLine();
        // Counted before short lines are skipped, so the number in a message is the line's place
        // in the list as read.
        ++lineNumber;
        if (line.size() < 2)
            continue;
        // The view points into a string that dies at the end of this turn; f must copy what it
        // wants to keep.
        if (!f(std::string_view(line), lineNumber))
            break;
    }
}

ArchiveHandle HandleOf(const ArchiveSlot* slot)
{
    // Lets callers pass a null slot on; it becomes handle 0.
    return slot != nullptr ? slot->handle : 0;
}

// Loads a list from the slot's archive with the loader's messages; a list
// larger than k_maximumListSize is refused before its bytes are read.
Result LoadList(const char* name, const ArchiveSlot* patchArchive, Tarvolin::ByteBuffer* buffer)
{
    const ArchiveHandle archive = HandleOf(patchArchive);
    {
        // This first opening only asks for the size. The block ends the file's life before the
        // list is opened again to be loaded.
        KVRFile file;
        Result result = file.OpenFromArchive(name, MD5Digest{}, archive);
        uint32_t size = 0;
        if (result.IsOK())
            result.Merge(file.GetFileSize(&size));
        if (!result.IsOK())
            return result;
        // A list of exactly the maximum size is still accepted.
        if (size > k_maximumListSize) {
            return Result(Result::ERROR,
                          FormatLocalized("%s in %s is too large (%u bytes). {ContactTechSupport} "
                                          "(ReadPatchLists)",
                                          name,
                                          BackslashesToSlashes(GetArchiveDisplayName(archive)).c_str(),
                                          size));
        }
    }
    return KVRFile::LoadFromArchive(name, archive, buffer);
}

// Every record of the key whose hard-disk flag is set.
template <class F>
void ForEachHardDiskRecord(PatchRecordMap& records, std::string_view key, F&& f)
{
    // f may change the records' flags freely, since the map is ordered by the key alone, but it
    // must not add or remove entries during the walk.
    const auto range = records.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second.isHardDiskFile)
            f(it->second);
}

} // namespace

// --- records -----------------------------------------------------------------------------

PatchRecord::PatchRecord(std::string entryName_, const char* sourceContainer_, bool isMigration_,
                         bool isDeletion_, uint32_t size_, bool isRunOnce_,
                         const ArchiveSlot* patchArchive_, std::string_view containerText)
    : entryName(std::move(entryName_)),
      sourceContainer(sourceContainer_),
      isResolved(isMigration_ || isDeletion_),
      isMigration(isMigration_),
      isDeletion(isDeletion_),
      isRunOnce(isRunOnce_),
      size(size_),
      patchArchive(patchArchive_)
{
    // For "base\Data" the container becomes "base" and the folder "Data\". An empty folder member
    // thus means that the text named no folder, which FindRecordIn relies on.
    CopyCode(containerText, container);
    bool hasFolder = false;
    const std::string_view folderText = FolderPart(containerText, &hasFolder);
    if (hasFolder)
        folder = std::string(folderText) + "\\";
}

PatchRecord PatchRecord::MakeDeletion(std::string_view containerText)
{
    // A deletion needs no entry name, size or archive slot. The constructor marks it resolved from
    // the start, as it does a migration.
    return PatchRecord("", nullptr, false, true, 0, false, nullptr, containerText);
}

PatchRecord PatchRecord::MakeMigration(const char* sourceContainer, uint32_t size,
                                       std::string_view containerText)
{
    // The size comes from the caller here, because no archive entry is named from which it could
    // be read.
    return PatchRecord("", sourceContainer, true, false, size, false, nullptr, containerText);
}

HardDiskFileEntry::HardDiskFileEntry(std::string_view code)
{
    // Cut to four characters like a record's container, so the two can be compared.
    CopyCode(code, container);
}

namespace {

// One body for the const and the non-const map. An entry for the base code fits whatever code is
// asked for, and the first fitting entry in map order is returned, so a base entry may come before
// one for the exact code. The result is end() when nothing fits.
template <class Map>
auto FindHardDiskFileEntryIn(Map& entries, const std::string& path, std::string_view code)
{
    const auto range = entries.equal_range(path);
    for (auto it = range.first; it != range.second; ++it) {
        const std::string_view container(it->second.container);
        if (EqualNoCase(container, code) || EqualNoCase(container, GetBaseLanguageCode()))
            return it;
    }
    return entries.end();
}

} // namespace

HardDiskFileMap::iterator FindHardDiskFileEntry(HardDiskFileMap& entries, const std::string& path,
                                                std::string_view code)
{
    return FindHardDiskFileEntryIn(entries, path, code);
}

HardDiskFileMap::const_iterator FindHardDiskFileEntry(const HardDiskFileMap& entries,
                                                      const std::string& path, std::string_view code)
{
    return FindHardDiskFileEntryIn(entries, path, code);
}

std::string_view PathExtension(std::string_view path)
{
    const size_t separator = path.find_last_of("/\\");
    const size_t nameStart = separator == std::string_view::npos ? 0 : separator + 1;
    const size_t dot = path.find_last_of('.');
    // A dot in a folder name does not count: in "a.b\file" the dot is at 1 and the name starts at
    // 4, so there is no extension. "Data\tool.exe" gives "exe", without the dot.
    if (dot == std::string_view::npos || dot < nameStart)
        return {};
    return path.substr(dot + 1);
}

// Orders by extension first, so "b.dll" comes before "a.exe", and files of one kind stand
// together. Paths that differ only in ASCII case are the same key, but '/' and '\' are different
// bytes and make different keys.
bool PathLess::operator()(std::string_view a, std::string_view b) const
{
    const int byExtension = CompareNoCase(PathExtension(a), PathExtension(b));
    if (byExtension != 0)
        return byExtension < 0;
    return CompareNoCase(a, b) < 0;
}

namespace {

// Finds the first record of the key that fits the container text. The code must match in any case;
// the folder is then compared only if the record has one.
template <class Map>
auto FindRecordIn(Map& records, std::string_view key, std::string_view containerText)
{
    char code[5];
    CopyCode(containerText, code);
    const std::string_view codeText(code);
    const auto range = records.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        const PatchRecord& record = it->second;
        if (!EqualNoCase(record.container, codeText))
            continue;
        // A record without a folder fits on its code alone, even when the container text goes on
        // with a folder.
        if (record.folder.empty())
            return it;
        // Rebuilds the text in the form to compare with: code "base" and folder "Data\Sub\" become
        // "base/Data/Sub". The container text itself is not converted, so it must already have
        // forward slashes and no trailing one to match.
        const std::string withFolder =
            std::string(codeText) + "/" + StripTrailingSlashes(BackslashesToSlashes(record.folder));
        if (EqualNoCase(containerText, withFolder))
            return it;
    }
    return records.end();
}

} // namespace

PatchRecordMap::iterator FindRecord(PatchRecordMap& records, std::string_view key,
                                    std::string_view containerText)
{
    return FindRecordIn(records, key, containerText);
}

PatchRecordMap::const_iterator FindRecord(const PatchRecordMap& records, std::string_view key,
                                          std::string_view containerText)
{
    return FindRecordIn(records, key, containerText);
}

// Null means accepted; otherwise the first rule broken gives the reason, a string literal that
// callers may keep. A path passes only if it is relative and valid UTF-8, without control bytes,
// empty components or "..".
const char* CheckListPath(std::string_view path)
{
    // Comes first because the tests after it read path[0].
    if (path.empty())
        return "empty component";
    // This also catches network paths, which begin with two separators.
    if (IsSeparator(path[0]))
        return "absolute path";
    const uint8_t first = static_cast<uint8_t>(path[0]);
    if (path.size() >= 2 && path[1] == ':' &&
        ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')))
        return "drive letter";
    for (size_t i = 0; i < path.size();) {
        const uint8_t c = static_cast<uint8_t>(path[i]);
        if (c < 0x20 || c == 0x7F)
            return "control byte";
        const size_t length = Utf8SequenceLength(path, i);
        if (length == 0)
            return "not UTF-8";
        // Steps over the whole character; going byte by byte would meet a following byte and
        // refuse it as a bad start.
        i += length;
    }
    size_t start = 0;
    while (true) {
        size_t end = start;
        while (end < path.size() && !IsSeparator(path[end]))
            ++end;
        const std::string_view component = path.substr(start, end - start);
        // Two separators in a row end up here, and so does a trailing one: after "a\" start equals
        // the path's size and the last component is empty.
        if (component.empty())
            return "empty component";
        // Only a whole component counts, so a name such as "a..b" passes.
        if (component == "..")
            return "\"..\" component";
        // Tested after the component has been judged, so the last one is checked like the others.
        if (end == path.size())
            return nullptr;
        start = end + 1;
    }
}

// --- the lists' texts --------------------------------------------------------------------

Result ParsePatchList(const void* text, uint32_t size, const char* archiveName,
                      PatchRecordMap& records, const ArchiveSlot* patchArchive)
{
    // A line is either "target;entry name;container" or a command such as "D:Data\old.txt;base".
    // The first refused path stops the reading with an ERROR; records of the lines before it stay
    // in the map, so the caller must not go on with them.
    Result result;
    ForEachListLine(text, size, [&](std::string_view line, uint32_t lineNumber) {
        const std::string_view target = Field(line, 0);
        const auto refuse = [&](std::string_view path, const char* reason) {
            result.Merge(RefusedPath(path, reason, lineNumber, k_patchListName, archiveName,
                                     "ReadPatchLists"));
            // False is what makes ForEachListLine stop.
            return false;
        };
        // A colon in second place marks a command whatever letter precedes it. A target written
        // "C:\x" is therefore skipped as an unknown command and becomes no record.
        if (target.size() >= 2 && target[1] == ':') {
            // A command line: only "D:" (a deletion) is known.
            if (target[0] != 'D')
                return true;
            // "D:Data\old.txt" leaves "Data\old.txt", which must pass the same check as an
            // ordinary target; a bare "D:" leaves an empty key and is refused.
            const std::string_view key = target.substr(2);
            const std::string_view containerText = Field(line, 1);
            if (const char* reason = CheckListPath(key))
                return refuse(key, reason);
            if (const char* reason = CheckContainerFolder(containerText))
                return refuse(containerText, reason);
            records.emplace(std::string(key), PatchRecord::MakeDeletion(containerText));
            return true;
        }
        const std::string_view entryName = Field(line, 1);
        const std::string_view containerText = Field(line, 2);
        if (const char* reason = CheckListPath(target))
            return refuse(target, reason);
        if (const char* reason = CheckContainerFolder(containerText))
            return refuse(containerText, reason);
        // The entry's size as the open archives hold it; an entry that is not
        // there (yet) is no error here.
        uint32_t entrySize = 0;
        {
            // A field is a view without a closing zero, while the open call needs a C string.
            const std::string name(entryName);
            KVRFile file;
            uint32_t found = 0;
            // The size is taken only when both calls succeed, so 0 stands for an unknown size as
            // well as for an empty entry.
            if (file.OpenFromArchive(name.c_str(), MD5Digest{}).GetSeverity() <= Result::MESSAGE &&
                file.GetFileSize(&found).GetSeverity() <= Result::MESSAGE)
                entrySize = found;
        }
        // The whole target is compared, folders included.
        const bool isRunOnce = EqualNoCase(target, GetRunOnceFileName());
        // Names are copied because the line they point into is gone after this call. The slot is
        // kept as a pointer and must outlive the record.
        records.emplace(std::string(target),
                        PatchRecord(std::string(entryName), nullptr, false, false, entrySize, isRunOnce,
                                    patchArchive, containerText));
        return true;
    });
    return result;
}

Result ParseEditionList(const void* text, uint32_t size, PatchRecordMap& records)
{
    ForEachListLine(text, size, [&](std::string_view line, uint32_t) {
        // The whole line is the path, with no fields. Every record under it goes, deletions and
        // those from archives read earlier included.
        const auto range = records.equal_range(line);
        records.erase(range.first, range.second);
        return true;
    });
    return Result();
}

Result ParseRevertList(const void* text, uint32_t size, PatchRecordMap& records)
{
    ForEachListLine(text, size, [&](std::string_view line, uint32_t) {
        // Each line marks at most one record. A line without a match is passed over, which is
        // normal for a record an edition list has just removed.
        const auto found = FindRecord(records, Field(line, 0), Field(line, 1));
        if (found != records.end())
            found->second.isRevertPatch = true;
        return true;
    });
    return Result();
}

Result ParseHardDiskFileList(const void* text, uint32_t size, const char* archiveName,
                             PatchRecordMap& records, HardDiskFileMap& hardDiskFiles,
                             UninstallerFiles& uninstallerFiles)
{
    Result result;
    ForEachListLine(text, size, [&](std::string_view line, uint32_t lineNumber) {
        const std::string_view path = Field(line, 0);
        const std::string_view code = Field(line, 1);
        if (const char* reason = CheckListPath(path)) {
            result.Merge(RefusedPath(path, reason, lineNumber, k_hardDiskListName, archiveName,
                                     "ReadHardDiskFileList"));
            return false;
        }
        // The entry is made whether or not the patch has a record for the path, so the map
        // describes the files on disk and not just the patched ones.
        hardDiskFiles.emplace(std::string(path), HardDiskFileEntry(code));
        // The first record of the path whose container is the code, exactly.
        const auto range = records.equal_range(path);
        for (auto it = range.first; it != range.second; ++it) {
            if (std::string_view(it->second.container) == code) {
                it->second.isHardDiskFile = true;
                // One line marks one record; others of the same path need lines of their own.
                break;
            }
        }
        return true;
    });
    // After a refused path no uninstaller flags are set, though entries from earlier lines remain.
    if (result.IsFailure())
        return result;
    uninstallerFiles.insert(k_uninstallerProgramName);
    uninstallerFiles.insert(k_uninstallerLocalizationName);
    // Has to follow the reading of the lines: only records already marked as hard-disk files are
    // visited, so an uninstaller file that the list does not name gets no flag.
    for (const std::string& key : uninstallerFiles)
        ForEachHardDiskRecord(records, key, [](PatchRecord& record) { record.isUninstallerFile = true; });
    return result;
}

Result ParseOptionalList(const void* text, uint32_t size, PatchRecordMap& records)
{
    ForEachListLine(text, size, [&](std::string_view line, uint32_t) {
        // Only hard-disk records can become optional, which is why this list is read after the
        // hard-disk list. The whole line is the path.
        ForEachHardDiskRecord(records, line, [](PatchRecord& record) { record.isOptional = true; });
        return true;
    });
    return Result();
}

// --- reading one patch archive -----------------------------------------------------------

Result ReadHardDiskFileList(PatchRecordMap& records, HardDiskFileMap& hardDiskFiles,
                            UninstallerFiles& uninstallerFiles, const ArchiveSlot* patchArchive)
{
    Tarvolin::ByteBuffer buffer;
    Result result = LoadList(k_hardDiskListName, patchArchive, &buffer);
    if (result.IsFailure())
        return result;
    // The archive name serves messages only; its temporary string lives until the call returns.
    result.Merge(ParseHardDiskFileList(buffer.data, buffer.size,
                                       GetArchiveDisplayName(HandleOf(patchArchive)).c_str(), records,
                                       hardDiskFiles, uninstallerFiles));
    return result;
}

Result ReadPatchLists(PatchRecordMap& records, HardDiskFileMap& hardDiskFiles,
                      UninstallerFiles& uninstallerFiles, const ArchiveSlot* patchArchive,
                      int32_t expansionLevel)
{
    const std::string archiveName = GetArchiveDisplayName(HandleOf(patchArchive));
    Result result;

    // 1. patch.lst, required.
    {
        Tarvolin::ByteBuffer buffer;
        Result list = LoadList(k_patchListName, patchArchive, &buffer);
        // The buffer is parsed only after a load that did not fail.
        if (!list.IsFailure())
            list.Merge(ParsePatchList(buffer.data, buffer.size, archiveName.c_str(), records,
                                      patchArchive));
        result.Merge(list);
        if (result.IsFailure())
            return result;
    }

    // 2. The lists of the editions above the installed one, optional: the
    // files that only an edition the user does not own carries are not
    // patched.
    for (int32_t i = expansionLevel + 1; i <= GetEditionCount() - 1; ++i) {
        // With four editions and level 1 this visits lists 2 and 3; at the highest level the loop
        // does not run at all.
        const char* name = GetEditionListName(i);
        if (name == nullptr || name[0] == '\0')
            continue;
        Tarvolin::ByteBuffer buffer;
        Result list = LoadList(name, patchArchive, &buffer);
        // The failed Result is dropped and not merged, which is what makes these lists optional.
        if (list.IsFailure())
            continue;
        list.Merge(ParseEditionList(buffer.data, buffer.size, records));
        result.Merge(list);
        // Anything above MESSAGE ends the edition lists, but only a failure ends the whole reading
        // below.
        if (result.GetSeverity() > Result::MESSAGE)
            break;
    }
    if (result.IsFailure())
        return result;

    // 3. revert.lst, required.
    {
        Tarvolin::ByteBuffer buffer;
        // Read after the edition lists, so that only records still in the map are marked.
        Result list = LoadList(k_revertListName, patchArchive, &buffer);
        if (!list.IsFailure())
            list.Merge(ParseRevertList(buffer.data, buffer.size, records));
        result.Merge(list);
        if (result.IsFailure())
            return result;
    }

    // 4. hdfiles.lst, required.
    result.Merge(ReadHardDiskFileList(records, hardDiskFiles, uninstallerFiles, patchArchive));
    if (result.IsFailure())
        return result;

    // 5. optional.lst, optional.
    {
        Tarvolin::ByteBuffer buffer;
        Result list = LoadList(k_optionalListName, patchArchive, &buffer);
        // A list that does not load leaves the result as it was and simply marks nothing as
        // optional.
        if (!list.IsFailure()) {
            list.Merge(ParseOptionalList(buffer.data, buffer.size, records));
            result.Merge(list);
        }
    }
    return result;
}
