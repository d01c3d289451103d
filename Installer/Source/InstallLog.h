// InstallLog: the HTML install log that every install adds one entry to.
// During a run the engine collects the new entry's lines in the body: the
// heading of the run, every non-empty result of every pass (warnings and
// errors with a localised prefix, other results as bare text), the conflict
// manager's notes and list of changes, and the install thread's hints. The
// body holds the lines already XML-escaped, each ending in CR LF.
//
// Writing the log file (the templates, the kept older entries, the title
// line) comes with Open and Save; the old content kept from the existing
// file lives here too so that Clear empties both.
//
// One global instance (InstallLog). No lock: the body is filled by the
// thread that runs the pass, and passes never run at the same time.
#pragma once

#include <string>

#include "Installer/Source/Result.h"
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

protected:
    std::string m_body;
    // The part of the existing log file that the next save keeps.
    Tarvolin::ByteBuffer m_oldContent;
};

extern class InstallLog InstallLog;
