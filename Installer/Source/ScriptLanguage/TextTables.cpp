/*
 * Fills a symbol table from the text inside one named XML element. The element's start opens a
 * block, character data gathers in it, and the matching end passes the whole text to
 * SymbolTable::ReadTable, so no line is read before the outer element closes. Each load function
 * builds its own parser, so tables share no block state.
 */
#include "Installer/Source/ScriptLanguage/TextTables.h"

#include <cstring>

#include "Installer/Source/ScriptLanguage/LineReader.h"
#include "System/Assert.h"

namespace {

// Room reserved for the table text of one document.
constexpr size_t k_blockReserve = 4096;

Result ElementError(const char* format, const char* name)
{
    // format must hold exactly one %s, which takes name; a null name prints as empty text.
    char message[1024];
    Tarvolin::String::FormatFixed(message, format, name ? name : "");
    return Result(Result::ERROR, message);
}

} // namespace

SymbolTableBlockParser::SymbolTableBlockParser()
    : m_symbolTable(nullptr), m_insideSymbolTableBlock(false)
{
    m_text.reserve(k_blockReserve);
}

Result SymbolTableBlockParser::BeginBlock()
{
    TARVOLIN_ASSERT(m_symbolTable);
    if (m_insideSymbolTableBlock) {
        char detail[64];
        Tarvolin::String::FormatFixed(detail, "m_insideSymbolTableBlock = %d",
                                      static_cast<int>(m_insideSymbolTableBlock));
        Tarvolin::Debug::Assert("!m_insideSymbolTableBlock", detail, __FILE__, __LINE__);
    }
    m_insideSymbolTableBlock = true;
    return Result();
}

bool SymbolTableBlockParser::AddText(const char* text, int32_t length)
{
    if (!m_insideSymbolTableBlock)
        return false;
    if (text && length > 0)
        m_text.append(text, static_cast<size_t>(length));
    return true;
}

Result SymbolTableBlockParser::EndBlock()
{
    if (!m_insideSymbolTableBlock) {
        char detail[64];
        Tarvolin::String::FormatFixed(detail, "m_insideSymbolTableBlock = %d",
                                      static_cast<int>(m_insideSymbolTableBlock));
        Tarvolin::Debug::Assert("m_insideSymbolTableBlock", detail, __FILE__, __LINE__);
    }
    Result result;
    {
        // This scope ends the reader before m_text is cleared, so the reader never outlives the
        // bytes it was given.
        LineReader reader;
        // The reader's size is 32-bit; a table text cannot reach 4 GiB
        // through expat's int-sized pieces in practice, but keep the cut
        // explicit rather than wrapping.
        const size_t size = m_text.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : m_text.size();
        reader.SetBuffer(m_text.data(), static_cast<uint32_t>(size));
        result = m_symbolTable->ReadTable(reader);
    }
    m_text.clear();
    m_insideSymbolTableBlock = false;
    return result;
}

SymbolTableParser::SymbolTableParser(SymbolTable* table, const char* elementName, bool clearTable)
    : m_table(table), m_elementName(elementName), m_clearTable(clearTable)
{
}

SymbolTableParser::~SymbolTableParser() = default;

Result SymbolTableParser::BeginDocument()
{
    // This runs only after the source has been opened, so a file or member that fails to open
    // leaves the old entries in place. An XML error found later does not bring them back.
    if (m_clearTable)
        m_table->Clear();
    SetSymbolTable(m_table);
    // A document that ended in an XML error may have left a block open.
    m_text.clear();
    m_insideSymbolTableBlock = false;
    // A depth left over from a broken document would make the next outer end tag count as nested,
    // and its block would never be read.
    m_nestedDepth = 0;
    return Result();
}

Result SymbolTableParser::StartElement(const char* name, const char**)
{
    if (!Tarvolin::String::Equal(name, m_elementName))
        return ElementError("Unknown element \"%s\"! (SymbolTableParser::StartElement)", name);
    // For table element t, "<t>a<t>b</t>c</t>" raises the depth to 1 at the inner start and
    // returns it to 0 at the inner end; the outer end then reads "abc".
    if (IsInsideBlock()) {
        ++m_nestedDepth;
        return ElementError("Nested element \"%s\"! (SymbolTableParser::StartElement)", name);
    }
    return BeginBlock();
}

Result SymbolTableParser::CharacterData(const char* text, int32_t length)
{
    // The false for text outside a block is ignored on purpose: whitespace around the table
    // element is no error.
    AddText(text, length);
    return Result();
}

Result SymbolTableParser::EndElement(const char* name)
{
    // Elements of other names never changed the depth at their start, so their ends must return
    // before it is counted down.
    if (!Tarvolin::String::Equal(name, m_elementName))
        return ElementError("Unknown element \"%s\"! (SymbolTableParser::EndElement)", name);
    if (m_nestedDepth > 0) {
        --m_nestedDepth;
        return ElementError("Nested element \"%s\"! (SymbolTableParser::EndElement)", name);
    }
    return EndBlock();
}

Result SymbolTableParser::EndDocument() { return Result(); }

Result LoadTextTableFromFile(SymbolTable* table, const char* path, const char* elementName,
                             bool clearTable)
{
    SymbolTableParser parser(table, elementName, clearTable);
    return parser.LoadXMLFromFile(path);
}

Result LoadTextTableFromMemory(SymbolTable* table, const void* data, int32_t size,
                               const char* elementName, bool clearTable)
{
    SymbolTableParser parser(table, elementName, clearTable);
    return parser.LoadXMLFromMemory(data, size);
}

Result LoadTextTableFromArchive(SymbolTable* table, ArchiveHandle archive, const char* name,
                                const char* elementName, bool clearTable)
{
    SymbolTableParser parser(table, elementName, clearTable);
    // Entries stay in the table even when the XML fails after the block has closed; only the
    // returned Result tells of it.
    return parser.LoadXMLFromArchive(archive, name);
}
