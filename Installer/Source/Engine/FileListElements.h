// The binding of install-script elements to operation classes: every
// operation class the script can make, the element tag that makes it, and
// the class's static Create factory.
//
// The operation classes live in a library above this one, so their
// factories arrive at run time: RegisterFileOperations()
// (FileOperations/OperationTable.h) sets each kind's default factory with
// SetDefaultOperationFactory. Until then, and for a class that has not
// arrived yet, the kind has a stand-in that makes nothing and reports ERROR
// "Operation \"<class>\" is not available. {ContactTechSupport}
// (FileListParser::CreateOp)", so a script that needs it fails to load
// instead of installing without it. A program that parses scripts calls
// RegisterFileOperations() before its first parse.
//
// SetOperationFactory exchanges one factory at run time, for tests that
// record what the parser makes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Installer/Source/ScriptLanguage/Result.h"

class FileOperation;

// Create(out-pointer, attribute list): see FileOperation.h.
using OperationFactory = Result (*)(FileOperation** operation, const char** attributes);

enum class OperationKind : uint32_t {
    BeginInstall,
    FinishInstall,
    OpenPass,
    BeginNonfatal,
    EndNonfatal,
    RequestCD,
    CloseCD,
    OpenBasePath,
    CloseBasePath,
    OpenSourcePath,
    CloseSourcePath,
    OpenTargetPath,
    CloseTargetPath,
    OpenArchive,
    CloseArchive,
    OpenRepackTarget,
    CloseRepackTarget,
    Repack,
    DeleteFile,
    CreateFolder,
    MustExist,
    CreateShortcut,
    CreateRegistryKey,
    RemoveRegistryKey,
    LaunchOnShutdown,
    PadInstallSize,
    CreateUninstallData,
    UpdateUninstallData,
    Flunk,
    Warn,
    Log,
    ProgressMessage,
    InstallDirectX,
    CreateAddRemoveProgramsEntry,
    UpdateAddRemoveProgramsVersion,
    RegisterInGamesExplorer,
    GamesExplorerPlayTask,
    GamesExplorerSupportTask,
    WindowsFirewallAddApp,
    Count
};

inline constexpr uint32_t k_operationKindCount = static_cast<uint32_t>(OperationKind::Count);

// Which tag of an element makes the operation.
enum class ElementTag : uint8_t { Start, End };

struct OperationElement {
    const char* element;
    ElementTag tag;
    OperationKind kind;
};

// Every element tag that makes an operation, in the order of the element
// reference. The elements that make nothing of their own ("install", "if",
// "then", "else", "dataset", "replace", "reuse_archive", "move", "copy",
// "extract") are bound by FileListParser.
inline constexpr OperationElement k_operationElements[] = {
    {"multipass_install", ElementTag::Start, OperationKind::BeginInstall},
    {"multipass_install", ElementTag::End, OperationKind::FinishInstall},
    {"pass", ElementTag::Start, OperationKind::OpenPass},
    {"nonfatal", ElementTag::Start, OperationKind::BeginNonfatal},
    {"nonfatal", ElementTag::End, OperationKind::EndNonfatal},
    {"disc", ElementTag::Start, OperationKind::RequestCD},
    {"disc", ElementTag::End, OperationKind::CloseCD},
    {"base", ElementTag::Start, OperationKind::OpenBasePath},
    {"base", ElementTag::End, OperationKind::CloseBasePath},
    {"source", ElementTag::Start, OperationKind::OpenSourcePath},
    {"source", ElementTag::End, OperationKind::CloseSourcePath},
    {"target", ElementTag::Start, OperationKind::OpenTargetPath},
    {"target", ElementTag::End, OperationKind::CloseTargetPath},
    {"archive", ElementTag::Start, OperationKind::OpenArchive},
    {"archive", ElementTag::End, OperationKind::CloseArchive},
    {"repack_into", ElementTag::Start, OperationKind::OpenRepackTarget},
    {"repack_into", ElementTag::End, OperationKind::CloseRepackTarget},
    {"repack", ElementTag::Start, OperationKind::Repack},
    {"delete", ElementTag::Start, OperationKind::DeleteFile},
    {"create_folder", ElementTag::Start, OperationKind::CreateFolder},
    {"must_exist", ElementTag::Start, OperationKind::MustExist},
    {"create_shortcut", ElementTag::Start, OperationKind::CreateShortcut},
    {"registry_key", ElementTag::Start, OperationKind::CreateRegistryKey},
    {"remove_registry_key", ElementTag::Start, OperationKind::RemoveRegistryKey},
    {"launch_on_shutdown", ElementTag::Start, OperationKind::LaunchOnShutdown},
    {"pad_install_size", ElementTag::Start, OperationKind::PadInstallSize},
    {"create_uninstall_data", ElementTag::Start, OperationKind::CreateUninstallData},
    {"update_uninstall_data", ElementTag::Start, OperationKind::UpdateUninstallData},
    {"flunk", ElementTag::Start, OperationKind::Flunk},
    {"warn", ElementTag::Start, OperationKind::Warn},
    {"log", ElementTag::Start, OperationKind::Log},
    {"progress", ElementTag::Start, OperationKind::ProgressMessage},
    {"install_directx", ElementTag::Start, OperationKind::InstallDirectX},
    {"add_remove_programs", ElementTag::Start, OperationKind::CreateAddRemoveProgramsEntry},
    {"update_add_remove_programs_version", ElementTag::Start,
     OperationKind::UpdateAddRemoveProgramsVersion},
    {"register_games_explorer", ElementTag::Start, OperationKind::RegisterInGamesExplorer},
    {"play_task", ElementTag::Start, OperationKind::GamesExplorerPlayTask},
    {"support_task", ElementTag::Start, OperationKind::GamesExplorerSupportTask},
    {"windows_firewall_add_app", ElementTag::Start, OperationKind::WindowsFirewallAddApp},
};

inline constexpr size_t k_operationElementCount =
    sizeof(k_operationElements) / sizeof(k_operationElements[0]);

// The class name ("OpenBasePath"); "Installer::Log" for Log.
const char* GetOperationClassName(OperationKind kind);
// The factory the parser calls for the kind.
OperationFactory GetOperationFactory(OperationKind kind);
// Replaces the kind's factory and returns the one it replaced (a null
// factory puts the default one back). Safe against a parse on another
// thread, which sees either factory.
OperationFactory SetOperationFactory(OperationKind kind, OperationFactory factory);
// The kind's default factory: the registered one, else the stand-in.
OperationFactory GetDefaultOperationFactory(OperationKind kind);
// Registers the kind's default factory (a null factory puts the stand-in
// back). Safe against a parse on another thread, which sees either factory.
void SetDefaultOperationFactory(OperationKind kind, OperationFactory factory);
