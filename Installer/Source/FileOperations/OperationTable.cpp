/*
 * Connects each OperationKind with the Create function of its class and hands the pairs to the
 * script parser as default factories. The table is built at compile time, and two static
 * assertions check it against the enumeration, so a mismatch stops the build and never shows up as
 * a missing operation at run time. RegisterFileOperations then walks the table once per process. A
 * new operation needs its kind, its include and its row, with the row at the position given by the
 * kind's value.
 */
#include "Installer/Source/FileOperations/OperationTable.h"

#include <mutex>

#include "Installer/Source/FileOperations/BeginInstall.h"
#include "Installer/Source/FileOperations/CreateAddRemoveProgramsEntry.h"
#include "Installer/Source/FileOperations/CreateFolder.h"
#include "Installer/Source/FileOperations/CreateRegistryKey.h"
#include "Installer/Source/FileOperations/CreateShortcut.h"
#include "Installer/Source/FileOperations/CreateUninstallData.h"
#include "Installer/Source/FileOperations/DeleteFile.h"
#include "Installer/Source/FileOperations/FinishInstall.h"
#include "Installer/Source/FileOperations/Flunk.h"
#include "Installer/Source/FileOperations/GamesExplorerPlayTask.h"
#include "Installer/Source/FileOperations/GamesExplorerSupportTask.h"
#include "Installer/Source/FileOperations/InstallDirectX.h"
#include "Installer/Source/FileOperations/LaunchOnShutdown.h"
#include "Installer/Source/FileOperations/Log.h"
#include "Installer/Source/FileOperations/MustExist.h"
#include "Installer/Source/FileOperations/Nonfatal.h"
#include "Installer/Source/FileOperations/OpenArchive.h"
#include "Installer/Source/FileOperations/OpenBasePath.h"
#include "Installer/Source/FileOperations/OpenPass.h"
#include "Installer/Source/FileOperations/OpenRepackTarget.h"
#include "Installer/Source/FileOperations/OpenSourceOrTargetPath.h"
#include "Installer/Source/FileOperations/PadInstallSize.h"
#include "Installer/Source/FileOperations/ProgressMessage.h"
#include "Installer/Source/FileOperations/RegisterInGamesExplorer.h"
#include "Installer/Source/FileOperations/RemoveRegistryKey.h"
#include "Installer/Source/FileOperations/Repack.h"
#include "Installer/Source/FileOperations/RequestCD.h"
#include "Installer/Source/FileOperations/UpdateAddRemoveProgramsVersion.h"
#include "Installer/Source/FileOperations/UpdateUninstallData.h"
#include "Installer/Source/FileOperations/Warn.h"
#include "Installer/Source/FileOperations/WindowsFirewallAddApp.h"
#include "Installer/Source/Engine/FileListElements.h"

namespace {

// One pairing of a kind with the function that makes its operation. The factories share one
// signature, which is why closing operations such as CloseSourcePath::Create accept an attribute
// list that they ignore.
struct OperationRow {
    OperationKind kind;
    OperationFactory factory;
};

// Every operation class, in the order of OperationKind.
constexpr OperationRow k_operationRows[] = {
    {OperationKind::BeginInstall, &BeginInstall::Create},
    {OperationKind::FinishInstall, &FinishInstall::Create},
    {OperationKind::OpenPass, &OpenPass::Create},
    {OperationKind::BeginNonfatal, &BeginNonfatal::Create},
    {OperationKind::EndNonfatal, &EndNonfatal::Create},
    {OperationKind::RequestCD, &RequestCD::Create},
    {OperationKind::CloseCD, &CloseCD::Create},
    {OperationKind::OpenBasePath, &OpenBasePath::Create},
    {OperationKind::CloseBasePath, &CloseBasePath::Create},
    {OperationKind::OpenSourcePath, &OpenSourcePath::Create},
    {OperationKind::CloseSourcePath, &CloseSourcePath::Create},
    {OperationKind::OpenTargetPath, &OpenTargetPath::Create},
    {OperationKind::CloseTargetPath, &CloseTargetPath::Create},
    {OperationKind::OpenArchive, &OpenArchive::Create},
    {OperationKind::CloseArchive, &CloseArchive::Create},
    {OperationKind::OpenRepackTarget, &OpenRepackTarget::Create},
    {OperationKind::CloseRepackTarget, &CloseRepackTarget::Create},
    {OperationKind::Repack, &Repack::Create},
    {OperationKind::DeleteFile, &DeleteFile::Create},
    {OperationKind::CreateFolder, &CreateFolder::Create},
    {OperationKind::MustExist, &MustExist::Create},
    {OperationKind::CreateShortcut, &CreateShortcut::Create},
    {OperationKind::CreateRegistryKey, &CreateRegistryKey::Create},
    {OperationKind::RemoveRegistryKey, &RemoveRegistryKey::Create},
    {OperationKind::LaunchOnShutdown, &LaunchOnShutdown::Create},
    {OperationKind::PadInstallSize, &PadInstallSize::Create},
    {OperationKind::CreateUninstallData, &CreateUninstallData::Create},
    {OperationKind::UpdateUninstallData, &UpdateUninstallData::Create},
    {OperationKind::Flunk, &Flunk::Create},
    {OperationKind::Warn, &Warn::Create},
    {OperationKind::Log, &Installer::Log::Create},
    {OperationKind::ProgressMessage, &ProgressMessage::Create},
    {OperationKind::InstallDirectX, &InstallDirectX::Create},
    {OperationKind::CreateAddRemoveProgramsEntry, &CreateAddRemoveProgramsEntry::Create},
    {OperationKind::UpdateAddRemoveProgramsVersion, &UpdateAddRemoveProgramsVersion::Create},
    {OperationKind::RegisterInGamesExplorer, &RegisterInGamesExplorer::Create},
    {OperationKind::GamesExplorerPlayTask, &GamesExplorerPlayTask::Create},
    {OperationKind::GamesExplorerSupportTask, &GamesExplorerSupportTask::Create},
    {OperationKind::WindowsFirewallAddApp, &WindowsFirewallAddApp::Create},
};

// The array takes its length from its initializers, so a forgotten row would only make it shorter.
// This comparison turns that into a build error. It also lets RowsFollowKinds use
// k_operationKindCount as its bound without passing the end or leaving extra rows unchecked.
static_assert(sizeof(k_operationRows) / sizeof(k_operationRows[0]) == k_operationKindCount,
              "one row per operation kind");

// Checks that row i holds the kind whose value is i. BeginInstall must therefore be 0,
// FinishInstall 1 and RequestCD 5. If the rows of DeleteFile and CreateFolder changed places, the
// first of the two would differ from its index and the result would be false.
constexpr bool RowsFollowKinds()
{
    for (uint32_t i = 0; i < k_operationKindCount; ++i)
        if (static_cast<uint32_t>(k_operationRows[i].kind) != i)
            return false;
    return true;
}
// Registration goes by row.kind and not by position, so the order matters for what it proves:
// together with the count, it shows that each kind has exactly one row. A row pasted twice with
// its kind left unchanged fails here, where the count alone could still be right.
static_assert(RowsFollowKinds(), "rows in the order of OperationKind");

} // namespace

// May be called again at no cost: later calls skip the loop. For the same reason a second call
// does not put back a default factory that was replaced after the first one.
void RegisterFileOperations()
{
    static std::once_flag s_registered;
    // Callers that arrive while the first is still registering wait for it, so the whole table is
    // in place when any of them returns. The lambda captures nothing because the rows have static
    // storage.
    std::call_once(s_registered, [] {
        for (const OperationRow& row : k_operationRows)
            SetDefaultOperationFactory(row.kind, row.factory);
    });
}
