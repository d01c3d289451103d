// The downloader's diagnostic text files. Each SessionLogger names one log
// file and appends lines to it through the core log (channel 0), flushing
// after every line. One process-wide DownloaderLogSettings record switches
// all of them on or off and holds the level that level-tagged lines must not
// exceed. Each session's files go into a folder of their own, chosen once
// per process so that two runs never mix their files.
//
// Folder and file names that come from a peer (its id) are made with the
// strict printable form (Printable(text, true)), so that they cannot name a
// path outside the logger's folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "System/Mutex.h"

namespace Tarvolin::Downloader {

class DownloaderLogSettings {
public:
    // The one record of the process: level 0, enabled.
    static DownloaderLogSettings& Get();

    void SetLevel(std::uint32_t level) { m_level.store(level, std::memory_order_relaxed); }
    std::uint32_t GetLevel() const { return m_level.load(std::memory_order_relaxed); }
    void SetEnabled(std::uint8_t enabled) { m_enabled.store(enabled, std::memory_order_relaxed); }
    std::uint8_t IsEnabled() const { return m_enabled.load(std::memory_order_relaxed); }

    // The folder chosen for a requested subfolder S: the same for the whole
    // process; the first time, S + "/" unless that folder exists, else the
    // first of S + "-1/", S + "-2/", ... whose folder does not exist (after
    // S + "-998/" that one is taken whatever). Folders are resolved as the
    // core log resolves channel 0's file names.
    std::string ChooseFolder(const std::string& subfolder);

    // Forgets every folder choice (for tests).
    void ForgetFolderChoices();

private:
    DownloaderLogSettings() = default;

    std::atomic<std::uint32_t> m_level{0};
    std::atomic<std::uint8_t> m_enabled{1};
    // Sessions open their loggers on their own threads.
    Mutex m_lock;
    std::map<std::string, std::string> m_folderChoices;
};

class SessionLogger {
public:
    SessionLogger() = default;

    // Only while logging is enabled: the path becomes the subfolder's chosen
    // folder followed by the file name, or the file name alone without a
    // subfolder (null or empty). Otherwise the logger stays silent, even if
    // logging is switched on later.
    void Open(const char* subfolder, const char* fileName);

    // The text and a line end, when the text is not null, logging is enabled
    // and the logger was opened; then the core log is flushed.
    void Write(const char* text) const;
    void Write(const std::string& text) const { Write(text.c_str()); }
    // As Write, only when the settings' level is at least the given level,
    // with " (L:<level>)" after the text.
    void WriteLevel(std::uint32_t level, const char* text) const;
    void WriteLevel(std::uint32_t level, const std::string& text) const { WriteLevel(level, text.c_str()); }
    // Whether Write writes now (opened and logging enabled): callers build
    // a line's text only then.
    bool IsOn() const { return !m_path.empty() && DownloaderLogSettings::Get().IsEnabled() != 0; }

    // The file's name as handed to the core log ("" until opened).
    const std::string& GetPath() const { return m_path; }

private:
    std::string m_path;
};

} // namespace Tarvolin::Downloader
