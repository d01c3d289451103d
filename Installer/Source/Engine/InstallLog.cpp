#include "Installer/Source/Engine/InstallLog.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>

#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/Engine/InstallerDataLookup.h"
#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/PatchRunValues.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Packages/Kivra/KFileLookup.h"
#include "System/File/Beneath.h"
#include "System/File/File.h"
#include "System/File/NoFollowRoots.h"
#include "System/String.h"
#include "System/Time.h"

class InstallLog InstallLog;

namespace Beneath = Tarvolin::File::Beneath;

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

std::string InstallLog::Compose(const std::string& moreLines) const
{
    const std::string title = GetPatchLogTitle();
    std::string text;
    const auto append = [&text](const void* bytes, size_t size) {
        if (size != 0)
            text.append(static_cast<const char*>(bytes), size);
    };
    append(m_header.data, m_header.size);
    append(m_entryStart.data, m_entryStart.size);
    append(title.data(), title.size());
    append(m_titleToContent.data, m_titleToContent.size);
    append(m_body.data(), m_body.size());
    append(moreLines.data(), moreLines.size());
    append(m_contentToEnd.data, m_contentToEnd.size);
    if (m_oldContent.size > m_header.size)
        append(m_oldContent.data + m_header.size, m_oldContent.size - m_header.size);
    return text;
}

namespace {

// Writes the whole text through the descriptor.
bool WriteAll(int fd, const std::string& text)
{
    for (size_t written = 0; written < text.size();) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count > 0) {
            written += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        // A write that takes nothing sets no errno of its own.
        if (count == 0)
            errno = EIO;
        return false;
    }
    return true;
}

// The same, then flushed to the disk.
bool WriteAndSync(int fd, const std::string& text)
{
    return WriteAll(fd, text) && ::fsync(fd) == 0;
}

// A name the log's files go by: beneath the install folder (a no-link root
// of the file layer while an install runs) it is resolved from the root's
// open folder with no link followed at any component; elsewhere by path,
// never through a link at its last component.
struct LogName {
    explicit LogName(const std::string& unixPath) : path(unixPath)
    {
        beneath = Tarvolin::File::NoFollow::Find(path.c_str(), &place);
    }
    int Open(int flags, mode_t mode = 0) const
    {
        if (beneath)
            return Beneath::Open(place.Folder(), place.Relative(), flags, mode);
        return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    // The permission bits of the file at the name, when one is there.
    bool FileMode(mode_t* mode) const
    {
        if (beneath) {
            Beneath::Probe probe;
            if (!Beneath::ProbeName(place.Folder(), place.Relative(), &probe) || probe.kind != Beneath::Kind::File)
                return false;
            *mode = probe.mode & 0777;
            return true;
        }
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        *mode = st.st_mode & 0777;
        return true;
    }
    void Remove() const
    {
        if (beneath)
            Beneath::Remove(place.Folder(), place.Relative(), false);
        else
            ::unlink(path.c_str());
    }
    std::string path;
    bool beneath = false;
    Tarvolin::File::NoFollow::Place place;
};

// The fresh file, beside the target, takes the target's name in one step,
// replacing what is there; beneath a root with no link followed.
bool ReplaceWith(const LogName& fresh, const LogName& target)
{
    if (fresh.beneath != target.beneath || (fresh.beneath && fresh.place.root != target.place.root))
        return false;
    if (!fresh.beneath)
        return ::rename(fresh.path.c_str(), target.path.c_str()) == 0;
    return Beneath::Rename(fresh.place.Folder(), fresh.place.Relative(), target.place.Folder(),
                           target.place.Relative(), Beneath::RenameMode::Replace);
}

// The folder of the name, found the way the name itself was: beneath the
// install folder from the root's open folder (the root itself included, which
// its path may reach through links of the person's own), elsewhere by path.
bool SyncFolderOf(const std::string& path)
{
    const LogName name(path);
    int fd = -1;
    if (name.beneath) {
        const std::string relative = name.place.Relative();
        const size_t slash = relative.find_last_of('/');
        fd = Beneath::Open(name.place.Folder(), slash == std::string::npos ? "" : relative.substr(0, slash).c_str(),
                           O_RDONLY | O_DIRECTORY);
    } else {
        const size_t slash = path.find_last_of('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        fd = LogName(folder).Open(O_RDONLY | O_DIRECTORY);
    }
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

} // namespace

bool InstallLog::WriteWorkingFile(const std::string& path, const std::string& text, mode_t mode, bool sync,
                                  int* error)
{
    int failure = 0;
    const auto failed = [&failure](int code) {
        if (failure == 0)
            failure = code != 0 ? code : EIO;
    };
    const int fd = LogName(path).Open(O_WRONLY | O_TRUNC);
    if (fd < 0) {
        failed(errno);
    } else {
        struct stat st;
        if (::fstat(fd, &st) != 0)
            failed(errno);
        else if (!S_ISREG(st.st_mode))
            failed(EISDIR);
        else if (::fchmod(fd, mode) != 0 || !WriteAll(fd, text) || (sync && ::fdatasync(fd) != 0))
            failed(errno);
        if (::close(fd) != 0)
            failed(errno);
    }
    if (error != nullptr)
        *error = failure;
    return failure == 0;
}

Result InstallLog::Save(const char* path, const std::string& freshName)
{
    const std::string target = BackslashesToSlashes(path != nullptr ? path : "");
    const Result failed(Result::ERROR,
                        FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (InstallLog::Save)", target.c_str()));
    // Never through a link inside the install folder ("Logs" -> elsewhere).
    const std::string link = FindLinkBetween(::InstallerState.GetString(InstallerState::k_installPath), target);
    if (!link.empty())
        return LinkInInstallFolderError(link, "InstallLog::Save");

    // The new content goes to a fresh name beside the log first, whole and
    // on the disk, and then takes the log's name in one step, which is made
    // durable with the log's folder.
    std::string fresh;
    int fd = -1;
    if (!freshName.empty()) {
        fresh = BackslashesToSlashes(freshName);
        fd = LogName(fresh).Open(O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            return failed;
    }
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        fresh = FormatText("%s.%08X.new", target.c_str(), static_cast<unsigned>(Tarvolin::Random::Next()));
        fd = LogName(fresh).Open(O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno != EEXIST)
            return failed;
    }
    if (fd < 0)
        return failed;
    // The log keeps the permissions it had; a new one gets the usual ones.
    mode_t mode = 0644;
    const LogName targetName(target);
    const LogName freshFile(fresh);
    targetName.FileMode(&mode);
    bool ok = ::fchmod(fd, mode) == 0 && WriteAndSync(fd, Compose(std::string()));
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        freshFile.Remove();
        return Result(Result::ERROR,
                      FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (InstallLog::Save)", target.c_str()));
    }
    // The file stack's Move never replaces a file; this replaces it in one
    // step.
    if (!ReplaceWith(freshFile, targetName)) {
        freshFile.Remove();
        return failed;
    }
    if (!SyncFolderOf(target))
        return Result(Result::ERROR,
                      FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (InstallLog::Save)", target.c_str()));
    return Result();
}
