// Readers of the installer's text tables: XML files holding one element
// whose character data is a list of key-value lines (SymbolTable::ReadTable
// gives the line rules).
//
//   table                   file                    element        cleared
//   InstallerProductDefs    "ProductDefs.xml"       "product_defs" yes
//   InstallerLocalization   "Localization.xml"      "localization" yes
//   InstallerProductData    "ProductData.xml"       "product_data" yes
//   PageLocalization        "PageLocalization.xml"  "localization" yes
//   PageLocalization again  the product data file   "product_data" no
//   PageVisuals             "PageVisuals.xml"       "metrics"      yes
//
// SymbolTableParser collects the text of the table element (every piece of
// character data expat delivers, also text of elements nested in it) and
// hands it to ReadTable at the element's end. Text outside the table
// element is dropped. An element of another name gives ERROR "Unknown
// element \"<name>\"! (SymbolTableParser::StartElement)" (and again at its
// end, "...::EndElement"); the parse goes on. A table element inside an
// open table element gives ERROR "Nested element \"<name>\"!
// (SymbolTableParser::StartElement)" (and again at its end) and is
// otherwise treated like an element of another name: its text joins the
// open block, which the outer element's end reads.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/ScriptLanguage/Result.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Installer/Source/ScriptLanguage/XMLParser.h"

// File and element names of the text tables.
inline constexpr const char* k_productDefsFileName = "ProductDefs.xml";
inline constexpr const char* k_localizationFileName = "Localization.xml";
inline constexpr const char* k_productDataFileName = "ProductData.xml";
inline constexpr const char* k_pageLocalizationFileName = "PageLocalization.xml";
inline constexpr const char* k_pageVisualsFileName = "PageVisuals.xml";
inline constexpr const char* k_productDefsElement = "product_defs";
inline constexpr const char* k_localizationElement = "localization";
inline constexpr const char* k_productDataElement = "product_data";
inline constexpr const char* k_metricsElement = "metrics";

// Collects the text of one table element.
class SymbolTableBlockParser {
public:
    SymbolTableBlockParser();

    void SetSymbolTable(SymbolTable* table) { m_symbolTable = table; }
    // Opens the block. A table must be set and no block open (assertions).
    Result BeginBlock();
    // Inside a block appends the bytes and returns true; outside returns
    // false and keeps nothing.
    bool AddText(const char* text, int32_t length);
    // Reads the block's text into the table, empties and closes the block,
    // and returns ReadTable's result. A block must be open (assertion).
    Result EndBlock();
    bool IsInsideBlock() const { return m_insideSymbolTableBlock; }

protected:
    SymbolTable* m_symbolTable;
    bool m_insideSymbolTableBlock;
    std::string m_text;
};

class SymbolTableParser : public XMLParser, public SymbolTableBlockParser {
public:
    // table and elementName are not owned and must outlive the parser.
    SymbolTableParser(SymbolTable* table, const char* elementName, bool clearTable);
    ~SymbolTableParser() override;

    Result BeginDocument() override;
    Result StartElement(const char* name, const char** attributes) override;
    Result CharacterData(const char* text, int32_t length) override;
    Result EndElement(const char* name) override;
    Result EndDocument() override;

private:
    SymbolTable* m_table;
    const char* m_elementName;
    bool m_clearTable;
    // Depth of table elements opened inside the open block (nested ones).
    uint32_t m_nestedDepth = 0;
};

// Builds a parser for the table and loads the disk file into it.
Result LoadTextTableFromFile(SymbolTable* table, const char* path, const char* elementName,
                             bool clearTable);
// The same from memory.
Result LoadTextTableFromMemory(SymbolTable* table, const void* data, int32_t size,
                               const char* elementName, bool clearTable);
// The same from an archive member (archive 0: every open archive).
Result LoadTextTableFromArchive(SymbolTable* table, ArchiveHandle archive, const char* name,
                                const char* elementName, bool clearTable);
