/*
 * Points the engine state's source path at the place the install reads from, and empties it again
 * when the element closes. The setters only store text with its symbols replaced, and Validate
 * refuses a request without a name or with neither a title nor a check file. Preload goes straight
 * to the tomes folder, while Execute tries a mounted disc, then the tomes folder, then the user's
 * answer. Each success passes through UseSource, and CloseCD undoes its effect in both passes.
 */
#include "Installer/Source/FileOperations/RequestCD.h"

#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerDiscVolumes.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "System/File/File.h"

Result RequestCD::Create(FileOperation** operation, const char** attributes)
{
    static const AttributeParser<RequestCD> s_attributes = {
        {"with_file", &RequestCD::SetCheckFile},
        {"with_title", &RequestCD::SetTitle},
        {"name", &RequestCD::SetName},
    };
    return CreateWithAttributes(operation, attributes, s_attributes);
}

Result RequestCD::SetCheckFile(const char* value)
{
    m_checkFile = ::Symbols.Substitute(value);
    return Result();
}

Result RequestCD::SetTitle(const char* value)
{
    m_title = ::Symbols.Substitute(value);
    return Result();
}

Result RequestCD::SetName(const char* value)
{
    m_name = ::Symbols.Substitute(value);
    return Result();
}

Result RequestCD::Validate()
{
    if (m_name.empty())
        return Result(Result::ERROR, FormatLocalized("CD name left unspecified. {ContactTechSupport} "
                                                     "(RequestCD::Validate)"));
    if (m_checkFile.empty() && m_title.empty())
        return Result(Result::ERROR,
                      FormatLocalized("CD title and check file left unspecified. "
                                      "{ContactTechSupport} (RequestCD::Validate)"));
    return Result();
}

// The path goes first: when the engine state refuses it, that result is returned and the disc
// record keeps what it held.
Result RequestCD::UseSource(const std::string& path, bool recordDisc)
{
    const Result set = ::InstallerState.SetString(InstallerState::k_sourcePath, path);
    if (!set.IsOK())
        return set;
    // Written for a found or supplied disc only; reading from the tomes folder leaves the record
    // alone.
    if (recordDisc)
        ::InstallerState.SetDiscRecord({m_title, m_checkFile, m_name});
    return Result();
}

Result RequestCD::Preload() { return UseSource(InstallerTomesFolder(), false); }

Result RequestCD::Execute()
{
    const std::string disc = InstallerFindCDVolume(m_title, m_checkFile);
    if (!disc.empty())
        return UseSource(disc, true);

    // No separator is added before the check file's name, so the folder has to end with one.
    const std::string tomes = InstallerTomesFolder();
    const std::string besideInstaller = SlashesToBackslashes(tomes + m_checkFile);
    if (Tarvolin::File::IsFile(besideInstaller.c_str()))
        return UseSource(tomes, false);

    InstallerPlaySound("Audio\\DiscSwap.wav", 0);
    const std::string supplied = RequestCDDialog(m_title, m_checkFile, m_name);
    // The dialog's answer in the installer's notation, as a folder.
    if (!supplied.empty())
        return UseSource(EnsureTrailingChar(SlashesToBackslashes(supplied), '\\'), true);

    ::InstallerEngine.Cancel();
    // Reached on an empty answer from the dialog. UseSource was not called, so source path and
    // disc record stay as they were.
    return Result(Result::CANCEL, FormatLocalized("{InstallCanceled}"));
}

Result CloseCD::Create(FileOperation** operation, const char** /*attributes*/)
{
    if (operation == nullptr)
        return Result("No place for the operation. (CloseCD::Create)");
    *operation = new CloseCD();
    return Result();
}

Result CloseCD::Close()
{
    ::InstallerState.ClearString(InstallerState::k_sourcePath);
    ::InstallerState.ClearDiscRecord();
    return Result();
}
