/*
 * Turns an operation kind into its class name and into the function that makes the operation. A
 * constant table holds the defaults, and a parallel array of atomic pointers holds run-time
 * replacements; both are indexed by the kind's numeric value. A factory lookup takes the
 * replacement if one is set and falls back to the table otherwise, while a name comes from the
 * table alone. Because no search is made at run time, compile-time checks tie the table's length
 * and order to the enumeration. A kind outside the enumeration gives a placeholder name or a null
 * factory and touches neither array.
 */
#include "Installer/Source/FileListElements.h"

#include <atomic>

// Registry, Windows-only and DirectX operations.
#include "Installer/Source/FileOperations/CreateAddRemoveProgramsEntry.h"
#include "Installer/Source/FileOperations/CreateRegistryKey.h"
#include "Installer/Source/FileOperations/GamesExplorerPlayTask.h"
#include "Installer/Source/FileOperations/GamesExplorerSupportTask.h"
#include "Installer/Source/FileOperations/InstallDirectX.h"
#include "Installer/Source/FileOperations/RegisterInGamesExplorer.h"
#include "Installer/Source/FileOperations/RemoveRegistryKey.h"
#include "Installer/Source/FileOperations/UpdateAddRemoveProgramsVersion.h"
#include "Installer/Source/FileOperations/WindowsFirewallAddApp.h"
#include "Installer/Source/FileOperation.h"
// Install and finish, must-exist check, delete, create folder and shortcut.
#include "Installer/Source/FileOperations/BeginInstall.h"
#include "Installer/Source/FileOperations/CreateFolder.h"
#include "Installer/Source/FileOperations/CreateShortcut.h"
#include "Installer/Source/FileOperations/DeleteFile.h"
#include "Installer/Source/FileOperations/FinishInstall.h"
#include "Installer/Source/FileOperations/MustExist.h"
// Uninstall data.
#include "Installer/Source/FileOperations/CreateUninstallData.h"
#include "Installer/Source/FileOperations/UpdateUninstallData.h"
// Archive, path, disc, pass, nonfatal and message operations; launch on
// shutdown and install-size padding.
#include "Installer/Source/FileOperations/Flunk.h"
#include "Installer/Source/FileOperations/LaunchOnShutdown.h"
#include "Installer/Source/FileOperations/Log.h"
#include "Installer/Source/FileOperations/Nonfatal.h"
#include "Installer/Source/FileOperations/OpenArchive.h"
#include "Installer/Source/FileOperations/OpenBasePath.h"
#include "Installer/Source/FileOperations/OpenPass.h"
#include "Installer/Source/FileOperations/OpenRepackTarget.h"
#include "Installer/Source/FileOperations/OpenSourceOrTargetPath.h"
#include "Installer/Source/FileOperations/PadInstallSize.h"
#include "Installer/Source/FileOperations/ProgressMessage.h"
#include "Installer/Source/FileOperations/RequestCD.h"
// The repack operation and its converters.
#include "Installer/Source/FileOperations/Repack.h"
#include "Installer/Source/FileOperations/Warn.h"

namespace {

// The stand-in of an operation class that has not arrived yet: it makes
// nothing, so the parse reports the script as unusable.
template <OperationKind Kind>
Result PendingCreate(FileOperation** operation, const char** /*attributes*/)
{
    if (operation != nullptr)
        *operation = nullptr;
    return Result(Result::ERROR,
                  FormatLocalized("Operation \"%s\" is not available. {ContactTechSupport} "
                                  "(FileListParser::CreateOp)",
                                  GetOperationClassName(Kind)));
}

// One row of the table. Lookups find a row by its position, so the kind stored in it serves the
// compile-time order check and is not compared at run time.
struct OperationClass {
    OperationKind kind;
    // Spelled like the enumerator except in the Log row, which reads "Installer::Log", so the text
    // cannot be derived from the enumerator's spelling.
    const char* name;
    OperationFactory factory;
};

#define TARVOLIN_PENDING_OPERATION(kind, name)                                                     \
    {OperationKind::kind, name, &PendingCreate<OperationKind::kind>}

// Every operation class, in the order of OperationKind. When a class
// arrives, its row becomes {OperationKind::X, "X", &X::Create} (with the
// class's header included above).
constexpr OperationClass k_operationClasses[] = {
    {OperationKind::BeginInstall, "BeginInstall", &BeginInstall::Create},
    {OperationKind::FinishInstall, "FinishInstall", &FinishInstall::Create},
    {OperationKind::OpenPass, "OpenPass", &OpenPass::Create},
    {OperationKind::BeginNonfatal, "BeginNonfatal", &BeginNonfatal::Create},
    {OperationKind::EndNonfatal, "EndNonfatal", &EndNonfatal::Create},
    {OperationKind::RequestCD, "RequestCD", &RequestCD::Create},
    {OperationKind::CloseCD, "CloseCD", &CloseCD::Create},
    {OperationKind::OpenBasePath, "OpenBasePath", &OpenBasePath::Create},
    {OperationKind::CloseBasePath, "CloseBasePath", &CloseBasePath::Create},
    {OperationKind::OpenSourcePath, "OpenSourcePath", &OpenSourcePath::Create},
    {OperationKind::CloseSourcePath, "CloseSourcePath", &CloseSourcePath::Create},
    {OperationKind::OpenTargetPath, "OpenTargetPath", &OpenTargetPath::Create},
    {OperationKind::CloseTargetPath, "CloseTargetPath", &CloseTargetPath::Create},
    {OperationKind::OpenArchive, "OpenArchive", &OpenArchive::Create},
    {OperationKind::CloseArchive, "CloseArchive", &CloseArchive::Create},
    {OperationKind::OpenRepackTarget, "OpenRepackTarget", &OpenRepackTarget::Create},
    {OperationKind::CloseRepackTarget, "CloseRepackTarget", &CloseRepackTarget::Create},
    {OperationKind::Repack, "Repack", &Repack::Create},
    {OperationKind::DeleteFile, "DeleteFile", &DeleteFile::Create},
    {OperationKind::CreateFolder, "CreateFolder", &CreateFolder::Create},
    {OperationKind::MustExist, "MustExist", &MustExist::Create},
    {OperationKind::CreateShortcut, "CreateShortcut", &CreateShortcut::Create},
    {OperationKind::CreateRegistryKey, "CreateRegistryKey", &CreateRegistryKey::Create},
    {OperationKind::RemoveRegistryKey, "RemoveRegistryKey", &RemoveRegistryKey::Create},
    {OperationKind::LaunchOnShutdown, "LaunchOnShutdown", &LaunchOnShutdown::Create},
    {OperationKind::PadInstallSize, "PadInstallSize", &PadInstallSize::Create},
    {OperationKind::CreateUninstallData, "CreateUninstallData", &CreateUninstallData::Create},
    {OperationKind::UpdateUninstallData, "UpdateUninstallData", &UpdateUninstallData::Create},
    {OperationKind::Flunk, "Flunk", &Flunk::Create},
    {OperationKind::Warn, "Warn", &Warn::Create},
    {OperationKind::Log, "Installer::Log", &Installer::Log::Create},
    {OperationKind::ProgressMessage, "ProgressMessage", &ProgressMessage::Create},
    {OperationKind::InstallDirectX, "InstallDirectX", &InstallDirectX::Create},
    {OperationKind::CreateAddRemoveProgramsEntry, "CreateAddRemoveProgramsEntry", &CreateAddRemoveProgramsEntry::Create},
    {OperationKind::UpdateAddRemoveProgramsVersion, "UpdateAddRemoveProgramsVersion", &UpdateAddRemoveProgramsVersion::Create},
    {OperationKind::RegisterInGamesExplorer, "RegisterInGamesExplorer", &RegisterInGamesExplorer::Create},
    {OperationKind::GamesExplorerPlayTask, "GamesExplorerPlayTask", &GamesExplorerPlayTask::Create},
    {OperationKind::GamesExplorerSupportTask, "GamesExplorerSupportTask", &GamesExplorerSupportTask::Create},
    {OperationKind::WindowsFirewallAddApp, "WindowsFirewallAddApp", &WindowsFirewallAddApp::Create},
};

#undef TARVOLIN_PENDING_OPERATION

// A kind added to the enumeration without a row here would let a valid index run past the table's
// end, so the build stops when the counts differ.
static_assert(sizeof(k_operationClasses) / sizeof(k_operationClasses[0]) == k_operationKindCount,
              "one row per operation kind");

// Proves at compile time that row i carries the kind whose number is i. The count check cannot see
// two rows swapped: the length would still agree, and each of the two kinds would then make the
// other's operation.
constexpr bool RowsFollowKinds()
{
    // Row 0 has to be BeginInstall, row 1 FinishInstall and so on; the first mismatch fails the
    // whole check. Indexing up to the kind count relies on the count check above.
    for (uint32_t i = 0; i < k_operationKindCount; ++i)
        if (static_cast<uint32_t>(k_operationClasses[i].kind) != i)
            return false;
    return true;
}
static_assert(RowsFollowKinds(), "rows in the order of OperationKind");

// Factories exchanged at run time (null: the table's own).
std::atomic<OperationFactory> s_overrides[k_operationKindCount] = {};

// Guards every index into the table and the overrides. The comparison is unsigned, so a negative
// number cast to a kind would turn into a huge one and fail the same single test.
bool IsValid(OperationKind kind) { return static_cast<uint32_t>(kind) < k_operationKindCount; }

} // namespace

// Answers a string literal in both cases, so the result is never null, can go straight into a
// message format and needs no freeing.
const char* GetOperationClassName(OperationKind kind)
{
    return IsValid(kind) ? k_operationClasses[static_cast<uint32_t>(kind)].name : "<unknown>";
}

// Answers the table's own factory even while an override is set, which makes it the way to get the
// built-in behaviour regardless of earlier exchanges.
OperationFactory GetDefaultOperationFactory(OperationKind kind)
{
    return IsValid(kind) ? k_operationClasses[static_cast<uint32_t>(kind)].factory : nullptr;
}

// The factory in force at this moment: the override if there is one, else the table's row. The
// answer is a snapshot, so a later exchange does not change a pointer already fetched.
OperationFactory GetOperationFactory(OperationKind kind)
{
    if (!IsValid(kind))
        return nullptr;
    // The acquire load pairs with the release half of the exchange in SetOperationFactory: a
    // thread that sees a new factory also sees what the setting thread wrote before it installed
    // it.
    const OperationFactory factory =
        s_overrides[static_cast<uint32_t>(kind)].load(std::memory_order_acquire);
    return factory != nullptr ? factory : GetDefaultOperationFactory(kind);
}

// Installs an override for one kind and answers the factory that was in force before. A null
// factory removes the override, so the table's row applies again.
OperationFactory SetOperationFactory(OperationKind kind, OperationFactory factory)
{
    // Nothing is stored for an invalid kind. Null is an unambiguous sign of that, because a valid
    // kind has a table row to fall back on.
    if (!IsValid(kind))
        return nullptr;
    // Reading the old pointer and storing the new one is a single atomic step, so of two threads
    // setting the same kind, the later one receives the earlier one's factory and none is lost.
    const OperationFactory previous =
        s_overrides[static_cast<uint32_t>(kind)].exchange(factory, std::memory_order_acq_rel);
    // An empty slot is reported as the table's factory, so a caller can restore the old behaviour
    // by passing the answer back. For example, setting X for OpenBasePath the first time answers
    // OpenBasePath::Create; setting null next answers X.
    return previous != nullptr ? previous : GetDefaultOperationFactory(kind);
}
