/*
 * Moves one cursor through a borrowed text, so ReadToken and ReadLine can be mixed and each
 * carries on where the other stopped. Both return copies of the bytes they pass and leave the text
 * unchanged.
 */
#include "Installer/Source/ScriptLanguage/LineReader.h"

#include "System/Assert.h"

namespace {

bool IsWhiteSpace(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

Result LineReader::SetBuffer(const void* text, uint32_t size)
{
    TARVOLIN_ASSERT(m_buffer == NULL);
    m_buffer = static_cast<const uint8_t*>(text);
    // A null text counts as empty whatever size was given, so IsAtEnd holds at once and loops over
    // it end.
    m_size = m_buffer ? size : 0;
    m_cursor = 0;
    return Result();
}

std::string LineReader::ReadToken()
{
    if (m_buffer == nullptr)
        return std::string();
    const uint32_t start = m_cursor;
    while (m_cursor < m_size && m_buffer[m_cursor] != 0 && !IsWhiteSpace(m_buffer[m_cursor]))
        ++m_cursor;
    std::string token(reinterpret_cast<const char*>(m_buffer) + start, m_cursor - start);
    // Stopping at CR or LF keeps a key without a value apart: for "key\r\nnext" the following
    // ReadLine gives "", not "next".
    while (m_cursor < m_size &&
           (m_buffer[m_cursor] == ' ' || m_buffer[m_cursor] == '\t' || m_buffer[m_cursor] == 0))
        ++m_cursor;
    return token;
}

std::string LineReader::ReadLine()
{
    if (m_buffer == nullptr)
        return std::string();
    const uint32_t start = m_cursor;
    while (m_cursor < m_size && m_buffer[m_cursor] != '\r' && m_buffer[m_cursor] != '\n')
        ++m_cursor;
    std::string line(reinterpret_cast<const char*>(m_buffer) + start, m_cursor - start);
    if (m_cursor < m_size) {
        if (m_buffer[m_cursor] == '\r' && m_cursor + 1 < m_size && m_buffer[m_cursor + 1] == '\n')
            m_cursor += 2;
        else
            ++m_cursor;
    }
    return line;
}
