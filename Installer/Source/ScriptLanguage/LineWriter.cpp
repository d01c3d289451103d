/*
 * Collects text in memory and passes it to InstallerFile in whole-buffer writes at a position the
 * writer tracks itself. The Write and WriteLine forms end in the byte version of Write, which
 * decides when to flush. A failed flush is also remembered in m_lostData, so Close can still
 * report it when the caller ignored the earlier result.
 */
#include "Installer/Source/ScriptLanguage/LineWriter.h"

#include <cstring>

LineWriter::LineWriter()
{
    m_buffer.reserve(k_bufferSize);
}

LineWriter::~LineWriter()
{
    // Runs while the buffer still exists; by the time the base destructor runs, the pending bytes
    // would be gone.
    LineWriter::Close();
}

Result LineWriter::Open(const char* path)
{
    Result result = InstallerFile::Open(path);
    if (result.IsFailure())
        return result;
    m_lostData = Result();
    uint32_t size = 0;
    result.Merge(GetFileSize(&size));
    if (result.IsFailure()) {
        // Without the size, writing would start over the file's content.
        InstallerFile::Close();
        return result;
    }
    // A file of 4 GiB or more reads as 0xFFFFFFFF: every later flush is
    // then refused instead of writing at a wrapped position.
    m_writePosition = size;
    return result;
}

Result LineWriter::Write(const void* bytes, size_t length)
{
    if (length != 0 && bytes != nullptr) {
        const uint8_t* begin = static_cast<const uint8_t*>(bytes);
        // The buffer may outgrow k_bufferSize: 4000 bytes held plus 200 new ones make 4200, and
        // the flush writes them all.
        m_buffer.insert(m_buffer.end(), begin, begin + length);
    }
    if (m_buffer.size() >= k_bufferSize)
        return Flush();
    return Result();
}

Result LineWriter::Write(const char* text)
{
    return Write(text, text ? std::strlen(text) : 0);
}

Result LineWriter::Write(const std::string& text)
{
    return Write(text.data(), text.size());
}

Result LineWriter::WriteLine(const char* text)
{
    const size_t length = text ? std::strlen(text) : 0;
    // The text goes in without a size check; the Write of CR LF makes it, so a line and its ending
    // reach the file in the same flush.
    if (length != 0 && text != nullptr)
        m_buffer.insert(m_buffer.end(), text, text + length);
    return Write("\r\n", 2);
}

Result LineWriter::WriteLine(const std::string& text)
{
    m_buffer.insert(m_buffer.end(), text.begin(), text.end());
    return Write("\r\n", 2);
}

Result LineWriter::Flush()
{
    if (!IsOpen() || m_buffer.empty())
        return Result();
    Result result;
    // Subtracting from the maximum avoids an overflowing sum: at position 0xFFFFFF00, 255 bytes
    // still fit and 256 are refused.
    if (m_buffer.size() > static_cast<size_t>(0xFFFFFFFFu - m_writePosition)) {
        // The 32-bit position cannot address these bytes.
        result = Result(Result::ERROR,
                        FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} (LineWriter::Flush)", GetName()));
    } else {
        const uint32_t length = static_cast<uint32_t>(m_buffer.size());
        result = Overwrite(m_writePosition, length, m_buffer.data());
        m_writePosition += length;
    }
    m_buffer.clear();
    if (result.IsFailure())
        m_lostData.Merge(result);
    return result;
}

Result LineWriter::Close()
{
    Result result;
    if (IsOpen()) {
        result.Merge(Flush());
    } else if (!m_buffer.empty()) {
        m_buffer.clear();
        result.Merge(Result(Result::ERROR,
                            FormatLocalized("{CouldntOpenFile} {ContactTechSupport} (LineWriter::Close)")));
    }
    // Copied after the flush above, so a failure there is already included; the close result is
    // merged last and wins among equal severities.
    Result lost = m_lostData;
    lost.Merge(result);
    lost.Merge(InstallerFile::Close());
    m_lostData = Result();
    m_writePosition = 0;
    return lost;
}
