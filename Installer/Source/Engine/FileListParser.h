// FileListParser: turns an install script ("InstallerFileList.xml") into the
// engine's list of operations.
//
// Its start and end callbacks look the element name up in two static
// element tables and call the element's handler. Most handlers make one
// operation through that class's Create (FileListElements.h) and append it
// to the list, in document order (a closing tag's operation after those of
// the element's content); "if", "then", "else" and "dataset" drive the skip
// state (Conditions.h); "replace" and "reuse_archive" act at once while the
// script is parsed; "install", "move", "copy" and "extract" are rewritten
// into sequences of other elements. Names are matched exactly and
// case-sensitively; text content, comments and processing instructions are
// ignored.
//
// Every problem becomes a Result merged into the parser's kept result and
// the parse runs on to the end of the document (or to an XML error);
// operations made before or after an error stay in the list. An element
// name that no table binds is reported even inside skipped content.
//
// One object parses one document on one thread.
#pragma once

#include <cstdint>

#include "Installer/Source/ScriptLanguage/Conditions.h"
#include "Installer/Source/Engine/FileListElements.h"
#include "Installer/Source/ScriptLanguage/KVRArchive.h"
#include "Installer/Source/ScriptLanguage/Result.h"
#include "Installer/Source/ScriptLanguage/XMLParser.h"

class FileOperationList;

class FileListParser : public XMLParser, public ComparisonParser, public DatasetParser {
public:
    // Appends to list, which it does not own.
    explicit FileListParser(FileOperationList* list);
    ~FileListParser() override;

    // Revert the global Symbols to their permanent values (dropping what an
    // earlier script's "replace" set), parse the script into list and
    // return the parse's result; ERROR or worse means the script failed.
    static Result LoadFromFile(const char* path, FileOperationList* list);
    static Result LoadFromArchive(ArchiveHandle archive, const char* name,
                                  FileOperationList* list);

    Result BeginDocument() override;
    Result StartElement(const char* name, const char** attributes) override;
    Result CharacterData(const char* text, int32_t length) override;
    Result EndElement(const char* name) override;
    Result EndDocument() override;

    // --- element handlers (bound in the element tables) -------------------

    // Skip test, then the kind's Create with the attributes; an operation
    // that comes back is appended and the Create result returned as it is.
    // No operation with a SUCCESS or MESSAGE result gives ERROR "Unknown XML
    // parse error on line %u. {ContactTechSupport} (FileListParser::CreateOp)".
    template <OperationKind Kind>
    Result CreateOp(const char** attributes)
    {
        return CreateOperation(Kind, attributes);
    }
    Result CreateOperation(OperationKind kind, const char** attributes);

    // "replace": sets the current value of "symbol" in Symbols to the text
    // of "with" as written (no substitution).
    Result CreateSymbol(const char** attributes);
    // "reuse_archive": opens "{OriginalInstallPath}\<path>" at the priority
    // counter's value plus 6 (the counter then grows by one) and keeps it for
    // the whole install; an archive that does not open is not reported.
    Result ReuseArchive(const char** attributes);
    // "install": "multipass_install" then "pass"; its end adds, under the
    // "Win32" condition, the uninstall-data steps, then "/multipass_install".
    Result SynthesizeInstallStart(const char** attributes);
    Result SynthesizeInstallEnd(const char** attributes);
    // The deprecated "move", and "copy" / "extract": WARNING naming the line,
    // then the equivalent "delete", "repack_into", "nonfatal" and "repack".
    // An attribute whose symbols expand past the substitution limit of
    // SymbolTable gives an ERROR naming the line instead, and nothing.
    Result SynthesizeMoveOp(const char** attributes);
    Result SynthesizeCopyOp(const char** attributes);
    // Accepts the tag and does nothing.
    Result DoNothing(const char** attributes);

    // The line expat is at: the line of the element being handled.
    uint32_t GetCurrentLineNumber() const override;

private:
    bool IsSkippingElement() const
    {
        return ComparisonParser::IsSkipping() || DatasetParser::IsSkipping();
    }
    // The ERROR of an attribute whose substitution passes the limit.
    Result SubstitutionTooLong(const char* method) const;
    // Runs the start or end handler that the tables bind to element.
    Result CallStartHandler(const char* element, const char** attributes);
    Result CallEndHandler(const char* element);

    FileOperationList* m_operations;
};
