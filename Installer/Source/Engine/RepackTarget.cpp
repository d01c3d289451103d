/*
 * Gives repack targets their default answers and the shared steps for putting files under the
 * conflict manager. Operations a target does not support answer 0, null or an error here, so a
 * derived target overrides only what it can do. A file is registered for the current pass first;
 * its working path can be asked for once it counts as created in that pass.
 */
#include "Installer/Source/Engine/RepackTarget.h"

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/Engine/OutputWriters.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"

// "a/1/b/2" gives (a, 1) and (b, 2). The first empty key or value ends the list, so a key without
// a value is dropped.
RepackOptionPairs ReadRepackOptions(const std::string& options)
{
    RepackOptionPairs pairs;
    for (uint32_t field = 0;; field += 2) {
        std::string key = GetField(options.c_str(), '/', field);
        std::string value = GetField(options.c_str(), '/', field + 1);
        if (key.empty() || value.empty())
            break;
        pairs.emplace_back(std::move(key), std::move(value));
    }
    return pairs;
}

uint32_t RepackTarget::CopyFromFile(int /*descriptor*/, uint64_t /*offset*/, uint32_t /*size*/)
{
    return 0;
}

std::shared_ptr<OutputWriters::Output> RepackTarget::DeferOutput(bool /*stopsRun*/) { return nullptr; }

Result RepackTarget::DoKVRCopy(KVRFile& /*file*/, const std::string& /*name*/)
{
    return Result(Result::ERROR, "Current target is not an KVR archive. (RepackTarget::DoKVRCopy)");
}

Result RepackTarget::GetKVRArchive(ArchiveHandle* /*archive*/)
{
    return Result(Result::ERROR, "Current target is not an KVR archive. (RepackTarget::GetKVRArchive)");
}

std::string RepackTarget::GetOutputPath(const std::string& name)
{
    // Joined without a separator, so the target path has to bring its own.
    return ::InstallerState.GetString(InstallerState::k_targetPath) + name;
}

Result RepackTarget::RegisterPath(const std::string& path)
{
    // Without uninstall information of its own the target registers files as normal ones.
    const UninstallInfo& info = m_uninstall != nullptr ? *m_uninstall : UninstallInfo::Normal();
    return ::ConflictManager.AddFileOrWarn(::InstallerState.m_passIndex, path, info, m_conflict, false);
}

Result RepackTarget::GetStagedWorkingPath(const std::string& path, const char* method, std::string* workingPath)
{
    const uint32_t pass = ::InstallerState.m_passIndex;
    // On failure workingPath is left untouched; method only names the caller in the message.
    if (!::ConflictManager.IsCreatedInPass(pass, path)) {
        return Result(Result::ERROR, FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (%s)",
                                                     BackslashesToSlashes(path).c_str(), method));
    }
    std::string working;
    ::ConflictManager.GetWorkingPathInPass(working, pass, path);
    *workingPath = BackslashesToSlashes(working);
    return Result();
}

void RepackTarget::DiscardOutput(const std::string& /*name*/) {}

void RepackTarget::DiscardRegisteredOutput(const std::string& name)
{
    ::ConflictManager.DiscardCreatedFile(::InstallerState.m_passIndex, GetOutputPath(name));
}
