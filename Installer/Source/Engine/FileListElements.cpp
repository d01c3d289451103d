#include "Installer/Source/Engine/FileListElements.h"

#include <atomic>

namespace {

// The stand-in of an operation class whose factory is not registered: it
// makes nothing, so the parse reports the script as unusable.
template <OperationKind Kind>
Result PendingCreate(FileOperation** operation, const char** /*attributes*/)
{
    // The caller tells from a null operation that nothing was made, so the pointer is cleared
    // whatever it held before.
    if (operation != nullptr)
        *operation = nullptr;
    return Result(Result::ERROR,
                  FormatLocalized("Operation \"%s\" is not available. {ContactTechSupport} "
                                  "(FileListParser::CreateOp)",
                                  GetOperationClassName(Kind)));
}

// A row's position must equal the number of its kind, since lookups index the table and never
// search it.
struct OperationClass {
    OperationKind kind;
    const char* name;
    OperationFactory factory;
};

#define TARVOLIN_OPERATION_CLASS(kind, name)                                                       \
    {OperationKind::kind, name, &PendingCreate<OperationKind::kind>}

// Every operation class, in the order of OperationKind, with the stand-in
// that answers until the operations register their factories
// (RegisterFileOperations, FileOperations/OperationTable.h).
constexpr OperationClass k_operationClasses[] = {
    TARVOLIN_OPERATION_CLASS(BeginInstall, "BeginInstall"),
    TARVOLIN_OPERATION_CLASS(FinishInstall, "FinishInstall"),
    TARVOLIN_OPERATION_CLASS(OpenPass, "OpenPass"),
    TARVOLIN_OPERATION_CLASS(BeginNonfatal, "BeginNonfatal"),
    TARVOLIN_OPERATION_CLASS(EndNonfatal, "EndNonfatal"),
    TARVOLIN_OPERATION_CLASS(RequestCD, "RequestCD"),
    TARVOLIN_OPERATION_CLASS(CloseCD, "CloseCD"),
    TARVOLIN_OPERATION_CLASS(OpenBasePath, "OpenBasePath"),
    TARVOLIN_OPERATION_CLASS(CloseBasePath, "CloseBasePath"),
    TARVOLIN_OPERATION_CLASS(OpenSourcePath, "OpenSourcePath"),
    TARVOLIN_OPERATION_CLASS(CloseSourcePath, "CloseSourcePath"),
    TARVOLIN_OPERATION_CLASS(OpenTargetPath, "OpenTargetPath"),
    TARVOLIN_OPERATION_CLASS(CloseTargetPath, "CloseTargetPath"),
    TARVOLIN_OPERATION_CLASS(OpenArchive, "OpenArchive"),
    TARVOLIN_OPERATION_CLASS(CloseArchive, "CloseArchive"),
    TARVOLIN_OPERATION_CLASS(OpenRepackTarget, "OpenRepackTarget"),
    TARVOLIN_OPERATION_CLASS(CloseRepackTarget, "CloseRepackTarget"),
    TARVOLIN_OPERATION_CLASS(Repack, "Repack"),
    TARVOLIN_OPERATION_CLASS(DeleteFile, "DeleteFile"),
    TARVOLIN_OPERATION_CLASS(CreateFolder, "CreateFolder"),
    TARVOLIN_OPERATION_CLASS(MustExist, "MustExist"),
    TARVOLIN_OPERATION_CLASS(CreateShortcut, "CreateShortcut"),
    TARVOLIN_OPERATION_CLASS(CreateRegistryKey, "CreateRegistryKey"),
    TARVOLIN_OPERATION_CLASS(RemoveRegistryKey, "RemoveRegistryKey"),
    TARVOLIN_OPERATION_CLASS(LaunchOnShutdown, "LaunchOnShutdown"),
    TARVOLIN_OPERATION_CLASS(PadInstallSize, "PadInstallSize"),
    TARVOLIN_OPERATION_CLASS(CreateUninstallData, "CreateUninstallData"),
    TARVOLIN_OPERATION_CLASS(UpdateUninstallData, "UpdateUninstallData"),
    TARVOLIN_OPERATION_CLASS(Flunk, "Flunk"),
    TARVOLIN_OPERATION_CLASS(Warn, "Warn"),
    TARVOLIN_OPERATION_CLASS(Log, "Installer::Log"),
    TARVOLIN_OPERATION_CLASS(ProgressMessage, "ProgressMessage"),
    TARVOLIN_OPERATION_CLASS(InstallDirectX, "InstallDirectX"),
    TARVOLIN_OPERATION_CLASS(CreateAddRemoveProgramsEntry, "CreateAddRemoveProgramsEntry"),
    TARVOLIN_OPERATION_CLASS(UpdateAddRemoveProgramsVersion, "UpdateAddRemoveProgramsVersion"),
    TARVOLIN_OPERATION_CLASS(RegisterInGamesExplorer, "RegisterInGamesExplorer"),
    TARVOLIN_OPERATION_CLASS(GamesExplorerPlayTask, "GamesExplorerPlayTask"),
    TARVOLIN_OPERATION_CLASS(GamesExplorerSupportTask, "GamesExplorerSupportTask"),
    TARVOLIN_OPERATION_CLASS(WindowsFirewallAddApp, "WindowsFirewallAddApp"),
};

#undef TARVOLIN_OPERATION_CLASS

static_assert(sizeof(k_operationClasses) / sizeof(k_operationClasses[0]) == k_operationKindCount,
              "one row per operation kind");

// Catches what the count cannot: two swapped rows would leave the count right but give each kind
// the other's name and factory.
constexpr bool RowsFollowKinds()
{
    for (uint32_t i = 0; i < k_operationKindCount; ++i)
        if (static_cast<uint32_t>(k_operationClasses[i].kind) != i)
            return false;
    return true;
}
static_assert(RowsFollowKinds(), "rows in the order of OperationKind");

// Factories registered by the operation classes (null: the stand-in).
std::atomic<OperationFactory> s_registered[k_operationKindCount] = {};

// Factories exchanged at run time (null: the default one).
std::atomic<OperationFactory> s_overrides[k_operationKindCount] = {};

// Count is rejected too, as it equals k_operationKindCount. The accessors test this before they
// use the kind as an index.
bool IsValid(OperationKind kind) { return static_cast<uint32_t>(kind) < k_operationKindCount; }

} // namespace

const char* GetOperationClassName(OperationKind kind)
{
    return IsValid(kind) ? k_operationClasses[static_cast<uint32_t>(kind)].name : "<unknown>";
}

OperationFactory GetDefaultOperationFactory(OperationKind kind)
{
    if (!IsValid(kind))
        return nullptr;
    // Loaded once into a local, so that the value tested for null is also the value returned, even
    // if another thread registers a factory in between.
    const OperationFactory registered =
        s_registered[static_cast<uint32_t>(kind)].load(std::memory_order_acquire);
    return registered != nullptr ? registered : k_operationClasses[static_cast<uint32_t>(kind)].factory;
}

void SetDefaultOperationFactory(OperationKind kind, OperationFactory factory)
{
    if (IsValid(kind))
        s_registered[static_cast<uint32_t>(kind)].store(factory, std::memory_order_release);
}

OperationFactory GetOperationFactory(OperationKind kind)
{
    if (!IsValid(kind))
        return nullptr;
    const OperationFactory factory =
        s_overrides[static_cast<uint32_t>(kind)].load(std::memory_order_acquire);
    return factory != nullptr ? factory : GetDefaultOperationFactory(kind);
}

// Returns the factory that was in force, which is the default when nothing had been exchanged.
// Handing that default back later stores it as an exchanged factory that hides later
// registrations; null makes the kind follow them again.
OperationFactory SetOperationFactory(OperationKind kind, OperationFactory factory)
{
    if (!IsValid(kind))
        return nullptr;
    // One atomic exchange, so that two threads replacing the same factory each get the one they
    // really displaced.
    const OperationFactory previous =
        s_overrides[static_cast<uint32_t>(kind)].exchange(factory, std::memory_order_acq_rel);
    return previous != nullptr ? previous : GetDefaultOperationFactory(kind);
}
