#include "Downloader/Source/SessionLogger.h"

#include <cstring>

#include "System/File/File.h"
#include "System/File/FileStack.h"
#include "System/Log.h"

namespace Tarvolin::Downloader {

namespace {

constexpr int k_lastCandidate = 998;

// Whether the folder that the core log would put "<candidate>dummy.txt" in
// exists already.
bool CandidateExists(const std::string& candidate)
{
    char path[512];
    Log::MakeFilePath(Log::kChannelDefault, (candidate + "dummy.txt").c_str(), path, sizeof path, false);
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr)
        return false;
    *slash = '\0';
    return File::IsDirectory(path);
}

} // namespace

DownloaderLogSettings& DownloaderLogSettings::Get()
{
    static DownloaderLogSettings s_settings;
    return s_settings;
}

std::string DownloaderLogSettings::ChooseFolder(const std::string& subfolder)
{
    const std::string requested = subfolder + "/";
    // The core log asks the file stack while it holds its own lock; the
    // stack's first start takes the module registry's lock, which the
    // registry holds when it shuts the log down. Starting the stack here
    // keeps those two locks from ever being taken in both orders.
    File::EnsureDefaultFileStack();
    Mutex::ScopedLock hold(m_lock);
    const auto found = m_folderChoices.find(requested);
    if (found != m_folderChoices.end())
        return found->second;
    std::string chosen;
    for (int n = 0; n <= k_lastCandidate; ++n) {
        chosen = n == 0 ? requested : subfolder + "-" + std::to_string(n) + "/";
        if (!CandidateExists(chosen))
            break;
    }
    m_folderChoices.emplace(requested, chosen);
    return chosen;
}

void DownloaderLogSettings::ForgetFolderChoices()
{
    Mutex::ScopedLock hold(m_lock);
    m_folderChoices.clear();
}

void SessionLogger::Open(const char* subfolder, const char* fileName)
{
    DownloaderLogSettings& settings = DownloaderLogSettings::Get();
    if (!settings.IsEnabled())
        return;
    const std::string name = fileName != nullptr ? fileName : "";
    if (subfolder == nullptr || subfolder[0] == '\0')
        m_path = name;
    else
        m_path = settings.ChooseFolder(subfolder) + name;
}

void SessionLogger::Write(const char* text) const
{
    if (text == nullptr || !DownloaderLogSettings::Get().IsEnabled() || m_path.empty())
        return;
    Log::Write(Log::kChannelDefault, m_path.c_str(), "%s\n", text);
    Log::Flush(Log::kChannelDefault);
}

void SessionLogger::WriteLevel(std::uint32_t level, const char* text) const
{
    if (text == nullptr || !DownloaderLogSettings::Get().IsEnabled() || m_path.empty())
        return;
    if (DownloaderLogSettings::Get().GetLevel() < level)
        return;
    Log::Write(Log::kChannelDefault, m_path.c_str(), "%s (L:%d)\n", text, static_cast<int>(level));
    Log::Flush(Log::kChannelDefault);
}

} // namespace Tarvolin::Downloader
