// InstallLog: the HTML install log that every install adds one entry to.
// During a run the engine collects the new entry's lines in the body: the
// heading of the run, every non-empty result of every pass (warnings and
// errors with a localised prefix, other results as bare text), the conflict
// manager's notes and list of changes, and the install thread's hints. The
// body holds the lines already XML-escaped, each ending in CR LF.
//
// The log file ("{LogFileName}.html" in the install folder) is made of five
// template parts: header, then the entries from newest to oldest, then
// footer; one entry is entry start, title, title to content, the body lines,
// content to end. The parts are the installer's files
// "InstallLogTemplate/BaseHeader.html", ".../EntryStartToTitle.html",
// ".../EntryTitleToContent.html", ".../EntryContentToEnd.html" and
// ".../BaseFooter.html" (GetInstallerFilePath), or, when any of them cannot
// be read, built-in parts for all five. Open decides which older entries to
// keep; Save writes the file anew with the run's entry on top.
//
// One global instance (InstallLog). No lock: the body is filled by the
// thread that runs the pass, and passes never run at the same time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "Installer/Source/ScriptLanguage/Result.h"
#include "System/Buffers.h"

class InstallLog {
public:
    InstallLog() = default;
    InstallLog(const InstallLog&) = delete;
    InstallLog& operator=(const InstallLog&) = delete;

    // Appends the text XML-escaped (XMLEscape) and followed by CR LF.
    void AddLine(const std::string& text);
    void AddLine(const char* text);
    // Nothing for an empty message; WARNING adds "{Warning}: <message>",
    // ERROR "{Error}: <message>" (the prefix localised), any other
    // severity the message as it is; each through AddLine.
    void AddResult(const Result& result);
    // True when the body holds no bytes.
    bool IsEmpty() const { return m_body.empty(); }
    // Empties the body and the old content.
    void Clear();

    // The body's bytes (escaped lines, each ending in CR LF).
    const std::string& GetBody() const { return m_body; }

    // Largest existing log whose entries are kept (0x3FFFF bytes).
    static constexpr uint32_t k_maxKeptLogSize = 0x3FFFF;

    // "<install path>\{LogFileName}.html" (the install path with a back
    // slash ensured, the name substituted through the product data) in slash
    // notation; "" when the product data has no LogFileName, or one that
    // would leave the install folder (an absolute name, a ".." component).
    static std::string GetLogFilePath();

    // Loads the five parts at the first call of the process, then decides
    // what of the file at path to keep: the whole file when it opens, is
    // larger than the five parts together and at most k_maxKeptLogSize bytes,
    // reads whole and begins with the header part and ends with the footer
    // part; otherwise just the header and footer parts (an empty log). The
    // result of the file's reading; nothing depends on it.
    Result Open(const char* path);
    // The file's content as Save writes it: header, the new entry (its
    // title GetPatchLogTitle, then the body and moreLines, escaped lines as
    // the body holds them), then the kept content after its header (the
    // older entries and the footer).
    std::string Compose(const std::string& moreLines) const;
    // Writes Compose() under a new name beside the file (`fresh` when given,
    // a name that no other file has: the commit's name for it,
    // ConflictManager::CopyNameFor; else one of its own), flushes it to the
    // disk and renames it over the old one only when every write succeeded,
    // then flushes the folder, so a failed save leaves the earlier log as it
    // was and a successful one is on the disk when it returns. A folder on
    // the way from the install folder that is a symbolic link is refused
    // (ERROR): nothing is written through it. The worst result of the steps.
    Result Save(const char* path, const std::string& fresh = std::string());
    // Replaces the content of the regular file at path (never through a
    // link at the path) with text and the mode, flushed to the disk when
    // sync is set: the install's working copy of a file, which the commit's
    // own sync of the install folder's file system makes durable otherwise.
    // False when any step fails, with the first failure's errno in `error`
    // (0 on success) when given.
    static bool WriteWorkingFile(const std::string& path, const std::string& text, mode_t mode, bool sync,
                                 int* error = nullptr);

    // The five parts (after the first Open).
    const Tarvolin::ByteBuffer& GetHeader() const { return m_header; }
    const Tarvolin::ByteBuffer& GetFooter() const { return m_footer; }
    // Makes the next Open load the parts again. For tests.
    void ForgetTemplates() { m_templatesLoaded = false; }

protected:
    std::string m_body;
    // The part of the existing log file that the next save keeps.
    Tarvolin::ByteBuffer m_oldContent;

private:
    void LoadTemplates();

    bool m_templatesLoaded = false;
    Tarvolin::ByteBuffer m_header;
    Tarvolin::ByteBuffer m_entryStart;
    Tarvolin::ByteBuffer m_titleToContent;
    Tarvolin::ByteBuffer m_contentToEnd;
    Tarvolin::ByteBuffer m_footer;
};

extern class InstallLog InstallLog;
