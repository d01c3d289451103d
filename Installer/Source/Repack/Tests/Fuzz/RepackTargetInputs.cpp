// What the repack targets read from outside: the data-fork payload's
// version trailer (from an archive member), and the option texts of the
// "repack" and "repack_into" elements with the archive target's container
// options. The trailer never asks to write more than the payload holds;
// option pairs are never empty; the archive target's options parse to
// finite factors or to what strtod makes of them, without opening anything.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Installer/Source/Repack/RepackTargets/ForkTarget.h"
#include "Installer/Source/Repack/RepackTargets/KVRTarget.h"
#include "Installer/Source/Engine/RepackTarget.h"
#include "Installer/Source/ScriptLanguage/TypeAndCreator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint32_t length = static_cast<uint32_t>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size);
    const ForkTarget::Trailer trailer = ForkTarget::ReadTrailer(data, length);
    if (trailer.length > length || (!trailer.present && trailer.length != length))
        __builtin_trap();
    if (trailer.present && trailer.length != length && trailer.length != length - ForkTarget::k_trailerSize)
        __builtin_trap();

    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& [key, value] : ReadRepackOptions(text)) {
        if (key.empty() || value.empty() || key.find('/') != std::string::npos ||
            value.find('/') != std::string::npos)
            __builtin_trap();
        TypeAndCreator codes;
        if (TypeAndCreator::FromText(value, &codes) != (value.size() == 8))
            __builtin_trap();
    }
    // The archive target reads its container options at construction and
    // touches no file before its first use.
    KVRTarget* target = KVRTarget::Create("/nonexistent-fuzz/pack.KVR", ConflictResolution(), nullptr, text);
    if (target->GetHandle() != 0)
        __builtin_trap();
    (void)target->GetDiskSpaceFactor();
    (void)KVRTarget::GetMemberCreateFlags(text);
    delete target;
    return 0;
}
