// Arbitrary bytes as an install script: the parser must neither crash nor
// leak, whatever the nesting, attributes or XML errors.

#include <cstddef>
#include <cstdint>

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/Engine/FileListElements.h"
#include "Installer/Source/Engine/FileListParser.h"
#include "Installer/Source/Engine/FileOperation.h"
#include "Installer/Source/Engine/FileOperationList.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"

namespace {

class FuzzOperation : public FileOperation {
public:
    Result Validate() override { return Result(); }
    Result Execute() override { return Result(); }
};

// Makes an operation for every other attribute count, so that both paths
// of the parser's operation handler run.
Result MakeOperation(FileOperation** operation, const char** attributes)
{
    size_t count = 0;
    for (const char** pair = attributes; pair && pair[0]; pair += 2)
        ++count;
    *operation = (count % 2 == 0) ? new FuzzOperation : nullptr;
    return count > 2 ? Result(Result::ERROR, "too many") : Result();
}

bool Setup()
{
    for (uint32_t i = 0; i < k_operationKindCount; ++i)
        SetOperationFactory(static_cast<OperationKind>(i), &MakeOperation);
    ::Conditions.Set("A", true);
    ::Conditions.Set("Win32", true);
    // Reused archives resolve under a folder that does not exist.
    ::Symbols.SetPermanent("OriginalInstallPath", "/nonexistent-tarvolin-fuzz");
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
    ::InstallerState.CloseReusedArchives();
    return 0;
}
