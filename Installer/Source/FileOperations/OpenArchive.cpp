/*
 * Opens archives for the operations that follow and takes them off the channels again afterwards.
 * Attribute setters fill an OpenArchive once; OpenAndPush then does the same work in preloading
 * and execution: resolve the path, open the file, check the signature, narrow to a view, push the
 * handle. Entries and the priority counter live in the shared engine state, and CloseArchive finds
 * its archive there, with no link to the opener. A failed open or view therefore still pushes an
 * entry for it to pop.
 */
#include "Installer/Source/FileOperations/OpenArchive.h"

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Repack/ConverterInput.h"
#include "Installer/Source/FileOperations/AttributeNumber.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Packages/IOUnit/IOFileUnit.h"
#include "Packages/IOUnit/IOUnit.h"
#include "System/File/Path.h"
#include "System/File/Streaming.h"
#include "System/String.h"

namespace {

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Two hex digits a byte from the start of the field; a trailing odd digit is
// not used. False (buffer empty) when the field holds a character that is
// not a hex digit.
bool DecodeKeyField(const std::string& field, Tarvolin::ByteBuffer* out)
{
    out->Resize(0);
    for (char c : field)
        if (!IsHexDigit(c))
            return false;
    // Integer division drops an odd last digit: "0A1F3" has five digits, so count is 2 and the
    // bytes are 10 and 31.
    const uint32_t count = static_cast<uint32_t>(field.size() / 2);
    out->Resize(count);
    for (uint32_t i = 0; i < count; ++i)
        out->data[i] = static_cast<uint8_t>(
            Tarvolin::String::HexDigitValue(field[2 * i]) * 16 +
            Tarvolin::String::HexDigitValue(field[2 * i + 1]));
    return true;
}

} // namespace

// --- OpenArchive ---------------------------------------------------------------------------

Result OpenArchive::Create(FileOperation** operation, const char** attributes)
{
    static const AttributeParser<OpenArchive> s_attributes = {
        {"origin", &OpenArchive::SetOrigin},       {"path", &OpenArchive::SetPath},
        {"channel", &OpenArchive::SetChannel},     {"input", &OpenArchive::SetChannel},
        {"signature", &OpenArchive::SetSignature}, {"view", &OpenArchive::SetView},
        {"optional", &OpenArchive::SetOptional},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

Result OpenArchive::SetOrigin(const char* value)
{
    struct Keyword {
        const char* name;
        int32_t origin;
    };
    static const Keyword k_origins[] = {
        {"disc", k_originSource},         {"source", k_originSource},
        {"target", k_originTarget},       {"installer", k_originInstaller},
        {"bundle", k_originBundle},       {"root", k_originRoot},
    };
    for (const Keyword& keyword : k_origins) {
        if (Tarvolin::String::Equal(value, keyword.name)) {
            m_origin = keyword.origin;
            return Result();
        }
    }
    return Result(Result::ERROR,
                  FormatLocalized("Unrecognized origin \"%s\". {ContactTechSupport} "
                                  "(OpenArchive::SetOrigin)",
                                  value != nullptr ? value : ""));
}

Result OpenArchive::SetPath(const char* value)
{
    m_path = ::Symbols.Substitute(value);
    return Result();
}

Result OpenArchive::SetChannel(const char* value)
{
    m_channel = ReadAttributeNumber(::Symbols.Substitute(value));
    return Result();
}

// Splits the value at '/': "0102/03/abc" gives key part 1 the bytes 1 and 2, key part 2 the byte
// 3, and the text "abc". Earlier signature state is cleared first, so a repeated attribute does
// not mix with the one before.
Result OpenArchive::SetSignature(const char* value)
{
    const std::string text = ::Symbols.Substitute(value);
    m_signatureRequested = true;
    m_checkedFile.reset();
    m_keyRefused = false;
    m_keyPart1.Resize(0);
    m_keyPart2.Resize(0);
    m_signatureText.clear();
    const std::string keyPart2 = GetField(text.c_str(), '/', 1);
    // An empty second field ends the reading here, with both key parts at size zero and
    // m_keyRefused false; the first field is not looked at.
    if (keyPart2.empty())
        return Result();
    const bool part1 = DecodeKeyField(GetField(text.c_str(), '/', 0), &m_keyPart1);
    const bool part2 = DecodeKeyField(keyPart2, &m_keyPart2);
    // The setter still answers success for a malformed key; the flag makes CheckSignature fail
    // later, in the pass that opens the archive.
    m_keyRefused = !part1 || !part2;
    m_signatureText = GetField(text.c_str(), '/', 2);
    return Result();
}

Result OpenArchive::SetView(const char* value)
{
    m_view = ::Symbols.Substitute(value);
    return Result();
}

Result OpenArchive::SetOptional(const char* value)
{
    m_optional = ReadAttributeNumber(::Symbols.Substitute(value)) != 0;
    return Result();
}

Result OpenArchive::Validate()
{
    if (m_path.empty())
        return Result(Result::ERROR,
                      FormatLocalized("Path left unspecified. {ContactTechSupport} "
                                      "(OpenArchive::Validate)"));
    // The cast folds both bounds into one test: -1 becomes 4294967295 and is refused along with
    // numbers from k_channelCount upwards.
    if (static_cast<uint32_t>(m_channel) >= InstallerState::k_channelCount)
        return Result(Result::ERROR, FormatLocalized("Invalid channel %d. {ContactTechSupport} "
                                                     "(OpenArchive::Validate)",
                                                     m_channel));
    return Result();
}

Result OpenArchive::Preload() { return OpenAndPush(); }

Result OpenArchive::Execute() { return OpenAndPush(); }

// The caller appends m_path without a separator, so the folder has to end in one; the bundle
// branch writes its own. The default branch serves k_originRoot, where the empty prefix leaves the
// path as written.
std::string OpenArchive::GetBaseFolder() const
{
    switch (m_origin) {
    case k_originSource: return ::InstallerState.GetString(InstallerState::k_sourcePath);
    case k_originTarget: return ::InstallerState.GetString(InstallerState::k_targetPath);
    case k_originInstaller: return InstallerTomesFolder();
    case k_originBundle: {
        char bundle[4096];
        if (!Tarvolin::File::GetApplicationBundlePath(bundle, sizeof bundle))
            bundle[0] = '\0';
        return FormatText("%s\\Contents\\Resources\\", bundle);
    }
    default: return std::string();
    }
}

Result OpenArchive::PushEmptyEntry(bool counted)
{
    if (!counted)
        ++::InstallerState.m_priorityCounter;
    return ::InstallerState.PushArchive(static_cast<uint32_t>(m_channel), 0);
}

Result OpenArchive::CheckSignature(ArchiveHandle archive, const std::string& workingPath,
                                   const std::optional<ArchiveFileIdentity>& opened)
{
    // Checked before, on this very file: trusted without hashing it again.
    if (m_checkedFile && opened && *m_checkedFile == *opened)
        return Result();
    // Forgets the earlier pass before the exits below, so a failure cannot leave an old identity
    // in place.
    m_checkedFile.reset();
    // A refused key must not reach AuthenticateArchive: decoding left a bad part empty, and empty
    // parts stand for the built-in key.
    if (m_keyRefused)
        return MakeArchiveSignatureFailure(workingPath);
    const bool passed = AuthenticateArchive(archive, m_keyPart1.data, m_keyPart1.size, m_keyPart2.data,
                                     m_keyPart2.size, m_signatureText);
    if (!passed)
        return MakeArchiveSignatureFailure(workingPath);
    // Remembered only when the file did not change while it was read.
    const std::optional<ArchiveFileIdentity> after = GetArchiveFileIdentity(archive);
    if (opened && after && *opened == *after) {
        m_checkedFile = after;
        RememberArchiveCheck(workingPath, *after, m_keyPart1, m_keyPart2, m_signatureText);
    }
    return Result();
}

// Leaves one channel entry behind on each way out unless PushArchive itself fails. An open handle
// belongs to this function until the push succeeds, so the failures before that close it here.
Result OpenArchive::OpenAndPush()
{
    const std::string fullPath = GetBaseFolder() + m_path;
    std::string workingPath;
    ::ConflictManager.GetWorkingPath(workingPath, ::InstallerState.m_passIndex, fullPath);

    // Stands when no unit could be created, so that case is reported as a missing file whatever
    // the reason.
    uint32_t errorCode = KFILE_ERROR_FILE_NOT_FOUND;
    bool counted = false;
    ArchiveHandle archive = 0;
    std::optional<ArchiveFileIdentity> opened;
    if (Tarvolin::IOUnit* unit =
            Tarvolin::IOFileUnit::CreateStandalone(workingPath.c_str(), InstallerFile::k_openReadOnlyMode)) {
        // Taken from the open unit, not from the path, and before the archive library reads it, so
        // CheckSignature can tell whether the file changed meanwhile.
        opened = GetUnitFileIdentity(unit);
        // Raised only once a file is open, and counted tells PushEmptyEntry so. From 5, a file
        // that fails to open as an archive leaves the counter at 6 and its empty entry adds
        // nothing; a missing file reaches 6 inside PushEmptyEntry.
        ++::InstallerState.m_priorityCounter;
        counted = true;
        if (KFileOpenArchiveFromIOUnit(unit, workingPath.c_str(),
                                       static_cast<int32_t>(::InstallerState.m_priorityCounter), 0,
                                       &archive))
            errorCode = 0;
        else {
            archive = 0;
            errorCode = KFileGetLastError();
        }
        Tarvolin::IOUnit::Release(unit);
    }

    const std::string shownPath = BackslashesToSlashes(workingPath);
    if (archive == 0) {
        // Nothing opened: the entry stays paired with the closing operation.
        const Result pushed = PushEmptyEntry(counted);
        if (!pushed.IsOK())
            return pushed;
        // Optional covers each kind of failed open, not just a missing file: an unreadable archive
        // is passed over without a message too.
        if (m_optional)
            return Result();
        // Keeps the low 16 bits: 0x80070083 becomes 0x83, which is 131, and so takes the media
        // error branch below.
        const uint32_t code = errorCode & 0xFFFF;
        if (code == KFILE_ERROR_FILE_NOT_FOUND)
            return Result(Result::ERROR,
                          FormatLocalized("{File%sNotFound} {ContactTechSupport} "
                                          "(OpenArchive::Execute)",
                                          shownPath.c_str()));
        if (code == 131)
            return Result(Result::ERROR,
                          FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} "
                                          "(OpenArchive::Execute)",
                                          static_cast<int>(code), shownPath.c_str(),
                                          GetVolumeOfPath(GetBaseFolder()).c_str()));
        return Result(Result::ERROR, FormatLocalized("{Error%dOpening%s} {ContactTechSupport} "
                                                     "(OpenArchive::Execute)",
                                                     static_cast<int>(code), shownPath.c_str()));
    }

    // A failed check does not return at once: the archive is still pushed and the result answered
    // at the end, so a WARNING leaves the archive usable and the closing operation finds its
    // entry.
    Result result;
    if (m_signatureRequested)
        result = CheckSignature(archive, workingPath, opened);

    if (!m_view.empty()) {
        // The view gets a fresh number: with the counter at 5 before this operation, the whole
        // archive opens at 6 and its view at 7.
        ++::InstallerState.m_priorityCounter;
        ArchiveHandle view = 0;
        const bool viewOpened = KFileOpenArchiveView(
            archive, m_view.c_str(), static_cast<int32_t>(::InstallerState.m_priorityCounter),
            &view);
        // Saved before the close, which could replace it.
        const uint32_t viewError = KFileGetLastError();
        KFileCloseArchive(archive);
        if (!viewOpened) {
            // Passes true because the counter was already raised for the view. The ERROR below
            // also takes the place of the signature check's result.
            const Result pushed = PushEmptyEntry(true);
            if (!pushed.IsOK())
                return pushed;
            return Result(Result::ERROR,
                          FormatLocalized("{Error%dOpening%s} {ContactTechSupport} "
                                          "(OpenArchive::Execute/KFileOpenArchiveView)",
                                          static_cast<int>(viewError & 0xFFFF), shownPath.c_str()));
        }
        archive = view;
    }

    const Result pushed = ::InstallerState.PushArchive(static_cast<uint32_t>(m_channel), archive);
    if (!pushed.IsOK()) {
        KFileCloseArchive(archive);
        return pushed;
    }
    return result;
}

// --- CloseArchive -----------------------------------------------------------------------------

Result CloseArchive::Create(FileOperation** operation, const char** /*attributes*/)
{
    if (operation == nullptr)
        return Result("No place for the operation. (CloseArchive::Create)");
    *operation = new CloseArchive();
    return Result();
}

CloseArchive::~CloseArchive()
{
    if (m_keptUnit != nullptr)
        Tarvolin::IOUnit::Release(m_keptUnit);
}

Result CloseArchive::Preload()
{
    const ArchiveEntry* top = ::InstallerState.GetTopArchive();
    if (top != nullptr && top->archive != 0 &&
        GetStreamingRequestCount(kStreamingBackgroundPriority) != 0) {
        Tarvolin::IOUnit* unit = nullptr;
        // Returns before the pop, so the entry stays on its channel until the end of the pass
        // closes it.
        if (!KFileGetArchiveIOUnit(top->archive, &unit) || unit == nullptr)
            return Result("KFileGetArchiveIOUnit failed. (CloseArchive::Preload)");
        // The reference is taken before PopArchive, because closing the archive could drop the
        // last one and end the file under the waiting requests.
        Tarvolin::IOUnit::AddRef(unit);
        if (m_keptUnit != nullptr)
            Tarvolin::IOUnit::Release(m_keptUnit);
        m_keptUnit = unit;
    }
    return ::InstallerState.PopArchive();
}

Result CloseArchive::Execute() { return ::InstallerState.PopArchive(); }
