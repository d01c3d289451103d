#include "Installer/Source/Engine/InstallLog.h"

#include <stdio.h>
#include <sys/stat.h>

#include <cstring>

#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/Engine/InstallerDataLookup.h"
#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/PatchRunValues.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Packages/Kivra/KFileLookup.h"
#include "System/File/File.h"
#include "System/String.h"
#include "System/Time.h"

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
    m_body.shrink_to_fit();
    m_oldContent.Resize(0);
}

// --- the log file ------------------------------------------------------------------

namespace {

const char* const k_templateNames[] = {
    "InstallLogTemplate/BaseHeader.html",
    "InstallLogTemplate/EntryStartToTitle.html",
    "InstallLogTemplate/EntryTitleToContent.html",
    "InstallLogTemplate/EntryContentToEnd.html",
    "InstallLogTemplate/BaseFooter.html",
};

void SetBuffer(Tarvolin::ByteBuffer* buffer, const std::string& text)
{
    buffer->Resize(0);
    buffer->Resize(static_cast<uint32_t>(text.size()));
    if (!text.empty())
        std::memcpy(buffer->data, text.data(), text.size());
}

bool StartsWith(const Tarvolin::ByteBuffer& bytes, const Tarvolin::ByteBuffer& part)
{
    return bytes.size >= part.size && (part.size == 0 || std::memcmp(bytes.data, part.data, part.size) == 0);
}

bool EndsWith(const Tarvolin::ByteBuffer& bytes, const Tarvolin::ByteBuffer& part)
{
    return bytes.size >= part.size &&
           (part.size == 0 || std::memcmp(bytes.data + (bytes.size - part.size), part.data, part.size) == 0);
}

// Writes the bytes at *offset and moves it past them.
Result WritePiece(InstallerFile* file, uint32_t* offset, const void* bytes, size_t size)
{
    if (size == 0)
        return Result();
    if (size > UINT32_MAX - *offset)
        return Result(Result::ERROR,
                      FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (InstallLog::Save)",
                                      file->GetName()));
    Result result = file->Overwrite(*offset, static_cast<uint32_t>(size), bytes);
    *offset += static_cast<uint32_t>(size);
    return result;
}

} // namespace

std::string InstallLog::GetLogFilePath()
{
    if (!InstallerProductData.Contains("LogFileName"))
        return std::string();
    const std::string folder =
        EnsureTrailingChar(::InstallerState.GetString(InstallerState::k_installPath), '\\');
    // A name from the product data stays inside the install folder, like
    // the script's names: no absolute name, no ".." component.
    const std::string name = InstallerProductData.Substitute("{LogFileName}.html");
    if (!Tarvolin::Kivra::IsSafeRelativeName(name.c_str()))
        return std::string();
    return BackslashesToSlashes(folder + name);
}

void InstallLog::LoadTemplates()
{
    m_templatesLoaded = true;
    Tarvolin::ByteBuffer* const parts[] = {&m_header, &m_entryStart, &m_titleToContent,
                                           &m_contentToEnd, &m_footer};
    Result worst;
    for (size_t i = 0; i < 5; ++i) {
        Result unpacked;
        const std::string path = GetInstallerFilePath(k_templateNames[i], &unpacked);
        worst.Merge(InstallerFile::Load(path.c_str(), parts[i]));
    }
    if (worst.IsOK())
        return;
    const std::string logName = InstallerProductData.Substitute("{LogFileName}");
    SetBuffer(&m_header,
              FormatText("<html>\r\n<head>\r\n"
                         "  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\r\n"
                         "  <title>%s</title>\r\n"
                         "  <style type=\"text/css\">\r\n     pre { font-family: serif }\r\n  </style>\r\n"
                         "</head>\r\n<body>\r\n",
                         XMLEscape(Tarvolin::String::FindFileName(logName.c_str())).c_str()));
    SetBuffer(&m_entryStart, "<h2>");
    SetBuffer(&m_titleToContent, "</h2>\r\n<pre>\r\n");
    SetBuffer(&m_contentToEnd, "</pre>\r\n");
    SetBuffer(&m_footer, "</body>\r\n</html>\r\n");
}

Result InstallLog::Open(const char* path)
{
    if (!m_templatesLoaded)
        LoadTemplates();
    const uint64_t partsSize = uint64_t(m_header.size) + m_entryStart.size + m_titleToContent.size +
                               m_contentToEnd.size + m_footer.size;

    Result result;
    Tarvolin::ByteBuffer existing;
    bool keep = false;
    {
        InstallerFile file;
        result = file.Open(path != nullptr ? path : "");
        uint32_t size = 0;
        if (result.IsOK())
            result.Merge(file.GetFileSize(&size));
        if (result.IsOK() && size > partsSize && size <= k_maxKeptLogSize) {
            existing.Resize(size);
            result.Merge(file.Read(0, size, existing.data));
            keep = result.IsOK() && StartsWith(existing, m_header) && EndsWith(existing, m_footer);
        }
    }
    if (keep) {
        m_oldContent = std::move(existing);
        return result;
    }
    m_oldContent.Resize(0);
    m_oldContent.Resize(m_header.size + m_footer.size);
    if (m_header.size != 0)
        std::memcpy(m_oldContent.data, m_header.data, m_header.size);
    if (m_footer.size != 0)
        std::memcpy(m_oldContent.data + m_header.size, m_footer.data, m_footer.size);
    return result;
}

Result InstallLog::Save(const char* path)
{
    const std::string title = GetPatchLogTitle();
    const std::string target = BackslashesToSlashes(path != nullptr ? path : "");
    // Never through a link inside the install folder ("Logs" -> elsewhere).
    const std::string link = FindLinkBetween(::InstallerState.GetString(InstallerState::k_installPath), target);
    if (!link.empty())
        return LinkInInstallFolderError(link, "InstallLog::Save");

    // The new content goes to a fresh name beside the log first.
    InstallerFile file;
    std::string fresh;
    Result result;
    for (int attempt = 0; attempt < 8; ++attempt) {
        fresh = FormatText("%s.%08X.new", target.c_str(), static_cast<unsigned>(Tarvolin::Random::Next()));
        struct stat st;
        if (lstat(fresh.c_str(), &st) == 0)
            continue;
        result = file.Create(fresh.c_str());
        break;
    }
    if (!file.IsOpen())
        return result.IsFailure() ? result
                                  : Result(Result::ERROR,
                                           FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} "
                                                           "(InstallLog::Save)",
                                                           target.c_str()));

    uint32_t offset = 0;
    result.Merge(WritePiece(&file, &offset, m_header.data, m_header.size));
    result.Merge(WritePiece(&file, &offset, m_entryStart.data, m_entryStart.size));
    result.Merge(WritePiece(&file, &offset, title.data(), title.size()));
    result.Merge(WritePiece(&file, &offset, m_titleToContent.data, m_titleToContent.size));
    result.Merge(WritePiece(&file, &offset, m_body.data(), m_body.size()));
    result.Merge(WritePiece(&file, &offset, m_contentToEnd.data, m_contentToEnd.size));
    if (m_oldContent.size > m_header.size)
        result.Merge(WritePiece(&file, &offset, m_oldContent.data + m_header.size,
                                m_oldContent.size - m_header.size));
    result.Merge(file.Close());
    if (!result.IsOK()) {
        Tarvolin::File::Delete(fresh.c_str());
        return result;
    }

    // The log keeps the permissions it had.
    struct stat old;
    if (stat(target.c_str(), &old) == 0)
        chmod(fresh.c_str(), old.st_mode & 0777);
    // The file stack's Move never replaces a file; replacing it in one step
    // is the system's rename.
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
        Tarvolin::File::Delete(fresh.c_str());
        result.Merge(Result(Result::ERROR,
                            FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (InstallLog::Save)",
                                            target.c_str())));
    }
    return result;
}
