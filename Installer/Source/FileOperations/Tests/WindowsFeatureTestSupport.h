// Helpers of the registry, Windows-only and DirectX operation tests: a
// private folder for the registry emulation's roots, an application that
// records the platform steps and dialogs it is asked for, scripts read by
// the real parser and run through the real pass loop, and a fixture that
// leaves the engine's globals as it found them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/Engine/FileListParser.h"
#include "Installer/Source/Engine/FileOperation.h"
#include "Installer/Source/Engine/FileOperationList.h"
#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/Engine/InstallerUnpack.h"
#include "Installer/Source/Engine/Tests/RegistryHome.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Shared/TRegCompat/TRegCompat.h"
#include "System/File/Streaming.h"
#include "TestSupport/TestSupport.h"

namespace WindowsFeatureTest {

// The registry emulation's private folder (its environment is part of
// every test program of these tests).
using RegistryTest::RegistryHome;

// The preference file of a key name under the root the flags choose.
inline std::string PreferenceFile(const std::string& keyName, uint32_t flags)
{
    char path[1024];
    EXPECT_TRUE(TRegGetPreferenceFilePath(keyName.c_str(), flags, path, sizeof path)) << keyName;
    return path;
}

// Every file below the registry's private folder, relative to it, sorted.
inline std::vector<std::string> FilesBelowRegistryHome()
{
    std::vector<std::string> files;
    const std::filesystem::path home = RegistryHome::Folder();
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(home, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (!it->is_directory())
            files.push_back(std::filesystem::relative(it->path(), home).string());
    std::sort(files.begin(), files.end());
    return files;
}

inline std::string LoadString(const std::string& key, const std::string& value, uint32_t flags)
{
    char buffer[4096] = "";
    if (!TRegLoadString(key.c_str(), value.c_str(), flags, buffer, sizeof buffer))
        return "<missing>";
    return buffer;
}

// --- queued uninstall lines ------------------------------------------------------------

// The queued lines wrapped in the uninstall file's root element, as the
// uninstall data writer places them.
inline std::string WrapUninstallLines(const std::vector<std::string>& lines)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<uninstall>\n";
    for (const std::string& line : lines)
        xml += line + "\r\n";
    return xml + "</uninstall>\n";
}

// xmllint's verdict on a document: "" when it is well-formed, else what
// xmllint said (or why it could not be asked).
inline std::string XmllintComplaint(const std::string& xml)
{
    if (!Tarvolin::Test::HaveProgram("xmllint"))
        return "xmllint is not installed";
    Tarvolin::Test::ProgramOptions options;
    options.input = xml;
    options.withStandardError = true;
    const Tarvolin::Test::ProgramResult run =
        Tarvolin::Test::RunProgram({"xmllint", "--noout", "-"}, options);
    if (run.exitCode == 0 && run.output.empty())
        return "";
    return "exit " + std::to_string(run.exitCode) + ": " + run.output;
}

// --- the application ------------------------------------------------------------------

struct AddRemoveProgramsCall {
    std::string product, iconPath, uninstallerPath, installFolder, displayedVersion;
    uint64_t installedSize = 0;
    bool operator==(const AddRemoveProgramsCall&) const = default;
};

struct DirectXCall {
    uint32_t first = 0, second = 0;
    std::string version;
    bool operator==(const DirectXCall&) const = default;
};

// Records the platform steps, message sheets and disc requests, and answers
// them as the test set; the "errors" option as the test set.
class PlatformApplication : public InstallerApplication {
public:
    int32_t ShowMessageDialog(const ResultList& results, const std::string& title,
                              const char* firstButton, const char* secondButton,
                              int32_t defaultButton) override
    {
        ++sheets;
        sheetResults = results;
        sheetTitle = title;
        sheetButtons = std::string(firstButton ? firstButton : "<null>") + "|" +
                       (secondButton ? secondButton : "<null>");
        return sheetAnswer != 0 ? sheetAnswer : defaultButton;
    }
    std::string RequestCDDialog(const std::string& volumeTitle, const std::string& checkFile,
                                const std::string& name) override
    {
        discRequests.push_back(volumeTitle + "|" + checkFile + "|" + name);
        return discAnswer;
    }
    std::string GetOption(uint32_t n) override
    {
        return n == k_optionErrors ? errorsLog : std::string();
    }
    Result CreateAddRemoveProgramsEntry(const std::string& product, const std::string& iconPath,
                                        const std::string& uninstallerPath,
                                        const std::string& installFolder,
                                        const std::string& displayedVersion,
                                        uint64_t installedSize) override
    {
        addRemoveEntries.push_back(
            {product, iconPath, uninstallerPath, installFolder, displayedVersion, installedSize});
        return InstallerApplication::CreateAddRemoveProgramsEntry(
            product, iconPath, uninstallerPath, installFolder, displayedVersion, installedSize);
    }
    Result UpdateAddRemoveProgramsVersion(const std::string& product,
                                          const std::string& version) override
    {
        versionUpdates.push_back(product + "|" + version);
        return InstallerApplication::UpdateAddRemoveProgramsVersion(product, version);
    }
    Result InstallDirectX(uint32_t first, uint32_t second, const std::string& version,
                          bool* restart) override
    {
        directXCalls.push_back({first, second, version});
        if (askForRestart)
            *restart = true;
        return directXAnswer;
    }

    int sheets = 0;
    int32_t sheetAnswer = 0; // 0: the default button
    ResultList sheetResults;
    std::string sheetTitle;
    std::string sheetButtons;
    std::vector<std::string> discRequests;
    std::string discAnswer;
    std::string errorsLog;
    std::vector<AddRemoveProgramsCall> addRemoveEntries;
    std::vector<std::string> versionUpdates;
    std::vector<DirectXCall> directXCalls;
    bool askForRestart = false;
    Result directXAnswer;
};

// --- scripts --------------------------------------------------------------------------------

// Sets the target and uninstall paths in every pass, as the path operations
// of a script would, so the operations after it see them.
class PathsOperation : public FileOperation {
public:
    PathsOperation(std::string target, std::string uninstall)
        : m_target(std::move(target)), m_uninstall(std::move(uninstall))
    {
    }
    Result Validate() override { return Set(); }
    Result CalculateDiskSpaceAndInstallDuration() override { return Set(); }
    Result ConflictCheck() override { return Set(); }
    Result Preflight() override { return Set(); }
    Result Preload() override { return Set(); }
    Result Execute() override { return Set(); }
    Result Postflight() override { return Set(); }

private:
    Result Set()
    {
        ::InstallerState.AssignString(InstallerState::k_targetPath, m_target);
        ::InstallerState.AssignString(InstallerState::k_uninstallPath, m_uninstall);
        return Result();
    }
    std::string m_target;
    std::string m_uninstall;
};

// Parses the script text with the real parser, appending to the list.
inline Result ParseScript(const std::string& xml, FileOperationList* list)
{
    FileListParser parser(list);
    return parser.LoadXMLFromMemory(xml.data(), static_cast<int32_t>(xml.size()));
}

// The passes in the engine's order; Preload only while streaming runs.
// False, with the results in errors, at the first pass that stops.
inline bool RunAllPasses(FileOperationList& list, ResultList& errors)
{
    if (!list.Validate(errors) || !list.CalculateDiskSpaceAndInstallDuration(errors) ||
        !list.ConflictCheck(errors) || !list.Preflight(errors))
        return false;
    if (IsStreamingInitialized() && !list.Preload(errors))
        return false;
    return list.Execute(errors) && list.Postflight(errors);
}

// --- fixture ----------------------------------------------------------------------------------

// Installs the recording application and the localised texts the
// operations use; puts the engine state, the symbol tables, the conditions
// and the folders back at both ends.
class WindowsFeatureFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetGlobals();
        InstallerLocalization.Set("ContactTechSupport", "Call us.");
        InstallerLocalization.Set("CouldntCreateRegistryKey%s%s", "Could not write %s | %s.");
        InstallerLocalization.Set("ErrorRemovingRegistryKey%s%s", "Could not remove %s | %s.");
        InstallerLocalization.Set("Folder%sNotFound", "No %s folder.");
        InstallerLocalization.Set("ErrorInstallingDirectX", "DirectX was not installed.");
        InstallerLocalization.Set("ConflictWarning", "Warning");
        InstallerLocalization.Set("Install", "Install");
        InstallerLocalization.Set("Cancel", "Cancel");
        m_previous = SetInstallerApplication(&m_application);
        // Every write of these tests lands in the private folder.
        ASSERT_EQ(PreferenceFile("Probe", 0).rfind(RegistryHome::Folder(), 0), 0u)
            << "the registry emulation's folders were fixed before the private folder was set";
    }
    void TearDown() override
    {
        SetInstallerApplication(m_previous);
        ResetGlobals();
    }

    static void ResetGlobals()
    {
        ::InstallerEngine.ClearCancel();
        ::InstallerState.Reset();
        ::InstallerState.m_installerGUID.clear();
        ::InstallLog.Clear();
        SetStreamingInitialized(false);
        InstallerSetTomesFolder("");
        ::Symbols.Clear();
        ::InstallerProductData.Clear();
        ::PageLocalization.Clear();
        InstallerLocalization.RevertToPermanent();
        ::Conditions.Set("PromptForRestart", false);
        ::Conditions.Set("RestartRequired", false);
    }

    // Parses a script (its root element "then", which makes no operation)
    // after an operation that sets the target and uninstall paths.
    Result Parse(const std::string& body, FileOperationList* list,
                 const std::string& target = "", const std::string& uninstall = "")
    {
        list->Add(new PathsOperation(target, uninstall));
        return ParseScript("<then>" + body + "</then>", list);
    }

    PlatformApplication m_application;
    InstallerApplication* m_previous = nullptr;
};

} // namespace WindowsFeatureTest
