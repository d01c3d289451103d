// InstallDirectX: the "install_directx" element. Makes sure the DirectX
// runtime of at least a version is there, all of it in the validating pass
// (which runs on the main thread, before the install location is chosen):
//
//   - no first version number: ERROR;
//   - streaming on: nothing else is looked at;
//   - the "DirectX" folder in the tomes folder, else (when both the disc
//     file and the disc name are given) on the product's disc, found among
//     the mounted discs or asked for (RequestCDDialog);
//   - found nowhere: the user is asked whether to install without it
//     (ShowMessage; with the errors option the default "{Install}" is taken
//     and logged). Going on stores the MESSAGE that the execute pass
//     reports, so it reaches the install log; refusing is a CANCEL with no
//     text, which ends the run;
//   - found: the platform step (InstallerInstallDirectX, nothing on this
//     platform); a restart it asks for sets the persistent conditions
//     "PromptForRestart" and "RestartRequired".
//
// Attributes, substituted through Symbols when the script is read:
//   minimum_version  two hexadecimal numbers separated by a comma, read as
//                    the C pattern "%x,%x" reads them (a number that is not
//                    there keeps the value before); a number beyond 32 bits
//                    is held at 0xFFFFFFFF
//   version_string   the version as text, for the platform step
//   using_cd_title   the disc's volume name
//   cd_file          a file that identifies the disc
//   cd_name          the disc's name as the user is shown it
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Engine/FileOperation.h"

class InstallDirectX : public FileOperation {
public:
    static Result Create(FileOperation** operation, const char** attributes);

    Result SetMinimumVersion(const char* value);
    Result SetVersionString(const char* value);
    Result SetDiscTitle(const char* value);
    Result SetDiscFile(const char* value);
    Result SetDiscName(const char* value);

    Result Validate() override;
    // The result validation stored.
    Result Execute() override { return m_storedResult; }

    // Reads "%x,%x" into first and second: each number that is there
    // replaces its part; returns how many were read (0 to 2).
    static int ReadVersionPair(const char* text, uint32_t* first, uint32_t* second);

    uint32_t GetFirstVersion() const { return m_minimumVersion[0]; }
    uint32_t GetSecondVersion() const { return m_minimumVersion[1]; }
    const std::string& GetVersionString() const { return m_versionString; }
    const std::string& GetDiscTitle() const { return m_discTitle; }
    const std::string& GetDiscFile() const { return m_discFile; }
    const std::string& GetDiscName() const { return m_discName; }
    const Result& GetStoredResult() const { return m_storedResult; }

private:
    // Whether the "DirectX" folder is in the tomes folder or on the disc.
    bool FindDirectXFolder() const;

    Result m_storedResult;
    uint32_t m_minimumVersion[2] = {0, 0};
    std::string m_versionString;
    std::string m_discTitle;
    std::string m_discFile;
    std::string m_discName;
};
