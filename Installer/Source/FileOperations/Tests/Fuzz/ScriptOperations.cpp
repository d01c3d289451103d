// Arbitrary bytes as an install script read with the real operation
// classes: their attribute readers (origins, channels, signature keys,
// locations, numbers) and the passes that touch no disk (validating and
// calculating) must neither crash nor leak. Operations whose class has not
// arrived make nothing; the folder lookups point below /dev/null, where no
// folder can be made (not even by root), so nothing is created.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/Engine/FileListParser.h"
#include "Installer/Source/FileOperations/OperationTable.h"
#include "Installer/Source/Engine/FileOperationList.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"

namespace {

bool Setup()
{
    RegisterFileOperations();
    setenv("HOME", "/dev/null/tarvolin-fuzz", 1);
    setenv("XDG_CONFIG_HOME", "/dev/null/tarvolin-fuzz/config", 1);
    setenv("XDG_DATA_HOME", "/dev/null/tarvolin-fuzz/data", 1);
    ::Conditions.Set("A", true);
    ::Symbols.SetPermanent("OriginalInstallPath", "/dev/null/tarvolin-fuzz");
    ::Symbols.SetPermanent("PublicKey", "0aff/010001/text");
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_ready = Setup();
    (void)s_ready;
    if (size > (1u << 20))
        return 0;

    ::Symbols.RevertToPermanent();
    FileOperationList list;
    {
        FileListParser parser(&list);
        parser.LoadXMLFromMemory(data, static_cast<int32_t>(size));
    }
    ResultList errors;
    if (list.Validate(errors))
        list.CalculateDiskSpaceAndInstallDuration(errors);
    list.Clear();
    ::InstallerState.Reset();
    return 0;
}
