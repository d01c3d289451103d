/*
 * Reads the required DirectX version and the disc's description from the attributes, then does the
 * whole check in Validate. ReadVersionPair parses the version text with ReadHexNumber, and
 * FindDirectXFolder looks for the runtime in the tomes folder first and on the disc after that.
 * When it is found, the platform step runs at once and may ask for a restart; when it is not, the
 * user decides, and the message kept in m_storedResult is what Execute later returns.
 */
#include "Installer/Source/FileOperations/InstallDirectX.h"

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerDiscVolumes.h"
#include "Installer/Source/Engine/InstallerPlatformSteps.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/InstallerUnpack.h"
#include "Installer/Source/Engine/MessageDisplay.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "System/File/File.h"
#include "System/File/Streaming.h"

namespace {

std::string Substituted(const char* value) { return ::Symbols.Substitute(value != nullptr ? value : ""); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One "%x" conversion at *cursor: blanks, an optional sign, an optional
// "0x", hexadecimal digits; as the C library reads it, a "0x" with no digit
// after it is the number 0 and is consumed whole. A magnitude beyond 32 bits
// is held at 0xFFFFFFFF instead of overflowing; a minus sign negates modulo
// 2^32 as the C conversion does. False (cursor unchanged) when no digit is
// there.
bool ReadHexNumber(const char** cursor, uint32_t* value)
{
    // Works on a copy, so that the caller's cursor and value are written only once a number has
    // been read.
    const char* p = *cursor;
    while (IsBlank(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    bool prefixed = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        prefixed = true;
    }
    // After a "0x" no digit is required, because the zero of the prefix already counts as the
    // number.
    if (!prefixed && HexValue(*p) < 0)
        return false;
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; HexValue(*p) >= 0; ++p) {
        // Digits after an overflow are still consumed, so the cursor ends behind the whole number
        // and a comma there is still found. "100000000" exceeds 32 bits at its ninth digit and
        // gives 0xFFFFFFFF.
        if (!overflow) {
            magnitude = magnitude * 16 + static_cast<uint64_t>(HexValue(*p));
            overflow = magnitude > UINT32_MAX;
        }
    }
    uint32_t result = overflow ? UINT32_MAX : static_cast<uint32_t>(magnitude);
    // "-1" becomes 0xFFFFFFFF and "-10" becomes 0xFFFFFFF0; a number that overflowed keeps its
    // held value whatever its sign.
    if (negative && !overflow)
        result = 0u - result;
    *value = result;
    *cursor = p;
    return true;
}

} // namespace

Result InstallDirectX::Create(FileOperation** operation, const char** attributes)
{
    static const AttributeParser<InstallDirectX> s_attributes = {
        {"minimum_version", &InstallDirectX::SetMinimumVersion},
        {"version_string", &InstallDirectX::SetVersionString},
        {"using_cd_title", &InstallDirectX::SetDiscTitle},
        {"cd_file", &InstallDirectX::SetDiscFile},
        {"cd_name", &InstallDirectX::SetDiscName},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

// "9,0x1A" stores 9 and 26 and returns 2. "9 ,1" stores only the 9 and returns 1, while "9, 1"
// gives both, since ReadHexNumber skips blanks before a number. Either output pointer may be null;
// its number is then read and counted but not stored.
int InstallDirectX::ReadVersionPair(const char* text, uint32_t* first, uint32_t* second)
{
    if (text == nullptr)
        return 0;
    const char* cursor = text;
    uint32_t value = 0;
    if (!ReadHexNumber(&cursor, &value))
        return 0;
    if (first != nullptr)
        *first = value;
    // The comma is matched as it stands: no blanks before it.
    if (*cursor != ',')
        return 1;
    ++cursor;
    if (!ReadHexNumber(&cursor, &value))
        return 1;
    if (second != nullptr)
        *second = value;
    return 2;
}

Result InstallDirectX::SetMinimumVersion(const char* value)
{
    // The count is not looked at: text without a leading number leaves the first part as it was, 0
    // by default, and Validate then reports the missing version.
    ReadVersionPair(Substituted(value).c_str(), &m_minimumVersion[0], &m_minimumVersion[1]);
    return Result();
}

Result InstallDirectX::SetVersionString(const char* value)
{
    m_versionString = Substituted(value);
    return Result();
}

Result InstallDirectX::SetDiscTitle(const char* value)
{
    m_discTitle = Substituted(value);
    return Result();
}

Result InstallDirectX::SetDiscFile(const char* value)
{
    m_discFile = Substituted(value);
    return Result();
}

Result InstallDirectX::SetDiscName(const char* value)
{
    m_discName = Substituted(value);
    return Result();
}

bool InstallDirectX::FindDirectXFolder() const
{
    // Without a tomes folder there is nothing to look in: a relative
    // "DirectX" would be looked for in whatever folder the process runs in.
    const std::string tomes = InstallerTomesFolder();
    if (!tomes.empty()) {
        // The name is appended directly, so the tomes folder has to end with its own separator.
        const std::string folder = FormatText("%sDirectX\\", tomes.c_str());
        if (Tarvolin::File::IsDirectory(BackslashesToSlashes(folder).c_str()))
            return true;
    }
    if (m_discFile.empty() || m_discName.empty())
        return false;
    // The mounted discs are searched first, so the user is asked for the disc only when none of
    // them matches.
    if (!InstallerFindCDVolume(m_discTitle, m_discFile).empty())
        return true;
    return !RequestCDDialog(m_discTitle, m_discFile, m_discName).empty();
}

Result InstallDirectX::Validate()
{
    // A first number of 0 counts as not given, so "0,9" is refused too. This comes before the
    // streaming test, so a script without a version fails in both modes.
    if (m_minimumVersion[0] == 0)
        return Result(Result::ERROR, FormatLocalized("No minimum version specified. {ContactTechSupport} "
                                                     "(InstallDirectX::Validate)"));
    if (IsStreamingInitialized())
        return Result();

    if (!FindDirectXFolder()) {
        const ResultList question = {
            Result(Result::WARNING, FormatLocalized("{Folder%sNotFound}", "DirectX"))};
        const std::string install = FormatLocalized("{Install}");
        const std::string cancel = FormatLocalized("{Cancel}");
        const int32_t answer = ShowMessage(question, FormatLocalized("{ConflictWarning}"),
                                           install.c_str(), cancel.c_str(), 1);
        // Only answer 1, the install button, goes on; every other answer cancels.
        if (answer != 1)
            return Result(Result::CANCEL);
        // Success is returned here so that validation continues without DirectX; the message waits
        // for the execute pass.
        m_storedResult = Result(Result::MESSAGE,
                                FormatLocalized("{ErrorInstallingDirectX} {Folder%sNotFound}", "DirectX"));
        return Result();
    }

    bool restart = false;
    Result result = InstallerInstallDirectX(m_minimumVersion[0], m_minimumVersion[1],
                                            m_versionString, &restart);
    // The conditions are set before the result is returned and whatever its severity, so a restart
    // request is kept even when the step reports a problem.
    if (restart) {
        ::Conditions.Set("PromptForRestart", true);
        ::Conditions.Set("RestartRequired", true);
    }
    return result;
}
