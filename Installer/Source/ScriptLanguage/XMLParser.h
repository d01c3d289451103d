// XMLParser: the base of the installer's XML readers (install script, text
// tables, uninstall data, component descriptions). It owns one expat parser,
// routes expat's callbacks to five virtual operations and keeps the worst
// Result that any of them returned (the merge rule of Result.h). A result of
// a callback never stops the parse: a document with failing elements is
// parsed to its end.
//
// Loaders: from a disk file, from memory, from an archive member, and from
// a file of the installer's data (found with LocateInstallerDataFile).
//
// Files and members up to k_wholeDocumentLimit (64 MiB) are read whole into
// expat's own buffer and parsed in one final piece, so that the parse stays
// linear however long a token is (fed in chunks, expat scans an unfinished
// token again with every chunk). Larger ones are fed in chunks of 128 KiB
// read straight into expat's buffer, so a document of any size needs one
// chunk of memory at a time; a memory load hands expat the whole buffer at
// once.
//
// A disk file must be a regular file: a named pipe, socket or device in its
// place is refused, never opened in a way that could wait on it.
// Every load resets the expat parser, so one object may load several
// documents in turn; the kept result is never reset between loads.
//
// The failures of a load that are not a callback's (size query, read, expat
// syntax error) are returned as fresh results: not merged into the kept
// result, and they replace whatever the callbacks reported.
#pragma once

#include <cstdint>

#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/ScriptLanguage/Result.h"

struct XML_ParserStruct;

namespace Tarvolin {
class IOUnit;
}

class XMLParser {
public:
    // Size of the chunks that file loads hand to expat.
    static constexpr uint32_t k_chunkSize = 0x20000;
    // The largest file or member that is read whole and parsed in one piece.
    static constexpr uint64_t k_wholeDocumentLimit = 64u * 1024 * 1024;

    XMLParser();
    virtual ~XMLParser();
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    // Called once per load before the first byte is parsed.
    virtual Result BeginDocument() = 0;
    // name is the element's name (UTF-8); attributes is expat's array of
    // name and value pointers, alternating, ended by a null name.
    virtual Result StartElement(const char* name, const char** attributes) = 0;
    // A piece of character data (not terminated); expat may split one run
    // of text into several pieces.
    virtual Result CharacterData(const char* text, int32_t length) = 0;
    virtual Result EndElement(const char* name) = 0;
    // Called after the last byte was parsed without an XML error.
    virtual Result EndDocument() = 0;

    // Opens the disk file (a back-slash path is taken in slash notation)
    // and parses it. The open's result is merged into the kept result;
    // below ERROR the file is parsed, else the kept result is returned. An
    // object that is not a regular file gives ERROR
    // "{File%sIsNotARegularFile} {ContactTechSupport}
    // (XMLParser::LoadXMLFromFile)" (localised) and is not opened.
    Result LoadXMLFromFile(const char* path);

    // Parses size bytes at data in one final chunk. An XML error gives
    // ERROR "Expat: <error> at line <n>. {ContactTechSupport}
    // (XMLParser::LoadXMLFromMemory)" (localised). A negative size is
    // taken as 0.
    Result LoadXMLFromMemory(const void* data, int32_t size);

    // Opens the member through KVRFile::OpenFromArchive (no content check;
    // archive 0 searches every open archive), merges the open's result, and
    // below ERROR parses it.
    Result LoadXMLFromArchive(ArchiveHandle archive, const char* name);

    // Resolves name with LocateInstallerDataFile. Nothing found: optional 1
    // returns SUCCESS at once, else the name itself is opened. The open's
    // result is assigned (not merged) to the kept result; below ERROR the
    // member is parsed and the parse merged.
    Result LoadXMLFromInstallerData(ArchiveHandle archive, const char* name, uint32_t optional);

    // The common body of the file loaders: parses the whole unit, in one
    // piece up to the whole-document limit, else in chunks. name is used
    // only in messages.
    Result InternalLoad(Tarvolin::IOUnit* unit, const char* name);

    // The whole-document limit of this parser's loads (k_wholeDocumentLimit
    // unless set otherwise; the tests lower it to reach the chunk path).
    void SetWholeDocumentLimit(uint64_t limit) { m_wholeDocumentLimit = limit; }

    // The kept result.
    const Result& GetResult() const { return m_result; }

protected:
    // expat's parser, for a reader that tunes its limits in BeginDocument
    // (every load first resets the parser to expat's defaults).
    XML_ParserStruct* GetExpatParser() const { return m_parser; }

    // expat's current line (for messages of the callbacks: the line of the
    // element being handled); 0 before any load.
    uint32_t GetCurrentLineNumber() const;

    Result m_result;

private:
    void ResetParser();
    static void OnStartElement(void* userData, const char* name, const char** attributes);
    static void OnEndElement(void* userData, const char* name);
    static void OnCharacterData(void* userData, const char* text, int length);

    XML_ParserStruct* m_parser;
    uint64_t m_wholeDocumentLimit = k_wholeDocumentLimit;
};
