/*
 * Collects the log body in memory as escaped lines; results are turned into text by severity and
 * take the same path through AddLine, so escaping happens in one place.
 */
#include "Installer/Source/InstallLog.h"

#include "Installer/Source/InstallerStringUtils.h"

// The object hides the class of the same name, so the type needs the word class in front.
class InstallLog InstallLog;

void InstallLog::AddLine(const std::string& text)
{
    m_body += XMLEscape(text);
    m_body += "\r\n";
}

void InstallLog::AddLine(const char* text) { AddLine(std::string(text != nullptr ? text : "")); }

void InstallLog::AddResult(const Result& result)
{
    const std::string& message = result.GetMessage();
    if (message.empty())
        return;
    switch (result.GetSeverity()) {
    case Result::WARNING:
        AddLine(FormatLocalized("{Warning}: %s", message.c_str()));
        break;
    case Result::ERROR:
        AddLine(FormatLocalized("{Error}: %s", message.c_str()));
        break;
    default:
        AddLine(message);
        break;
    }
}

void InstallLog::Clear()
{
    m_body.clear();
    // clear may keep the memory of a long log, so the string is also asked to give it back.
    m_body.shrink_to_fit();
    m_oldContent.Resize(0);
}
