#include "Installer/Source/ScriptLanguage/XMLParser.h"

#include "Installer/Source/ScriptLanguage/InstallerDataFolders.h"

#include <expat.h>

#include <climits>
#include <cstdint>

#include "Installer/Source/ScriptLanguage/InstallerFile.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Packages/IOUnit/IOUnit.h"
#include "System/Assert.h"
#include "System/ErrorState.h"
#include "System/File/File.h"

namespace {

Result ExpatFileError(XML_Parser parser, const char* name)
{
    return Result(Result::ERROR,
                  LocalizedFormat("Expat: %s at line %u of \"%s\". {ContactTechSupport} "
                                  "(XMLParser::InternalLoad)",
                                  XML_ErrorString(XML_GetErrorCode(parser)),
                                  static_cast<unsigned>(XML_GetCurrentLineNumber(parser)),
                                  BackslashesToSlashes(name ? name : "").c_str()));
}

} // namespace

XMLParser::XMLParser() : m_parser(XML_ParserCreate(nullptr))
{
    TARVOLIN_ASSERT(m_parser != nullptr);
}

XMLParser::~XMLParser() { XML_ParserFree(m_parser); }

uint32_t XMLParser::GetCurrentLineNumber() const
{
    const XML_Size line = XML_GetCurrentLineNumber(m_parser);
    return line > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(line);
}

void XMLParser::ResetParser()
{
    XML_ParserReset(m_parser, nullptr);
    XML_SetUserData(m_parser, this);
    XML_SetElementHandler(m_parser, &XMLParser::OnStartElement, &XMLParser::OnEndElement);
    XML_SetCharacterDataHandler(m_parser, &XMLParser::OnCharacterData);
}

void XMLParser::OnStartElement(void* userData, const char* name, const char** attributes)
{
    XMLParser* self = static_cast<XMLParser*>(userData);
    self->m_result.Merge(self->StartElement(name, attributes));
}

void XMLParser::OnEndElement(void* userData, const char* name)
{
    XMLParser* self = static_cast<XMLParser*>(userData);
    self->m_result.Merge(self->EndElement(name));
}

void XMLParser::OnCharacterData(void* userData, const char* text, int length)
{
    XMLParser* self = static_cast<XMLParser*>(userData);
    self->m_result.Merge(self->CharacterData(text, static_cast<int32_t>(length)));
}

Result XMLParser::LoadXMLFromFile(const char* path)
{
    // Only a regular file is read. The check by path comes first, so that
    // nothing else is ever opened; should the object be exchanged before
    // the open, the POSIX layer does not wait on it and the load reads no
    // more than the size that object reports (none, for a pipe or device).
    const std::string slashPath = BackslashesToSlashes(path ? path : "");
    Tarvolin::File::FileInfo info{};
    if (!slashPath.empty() && Tarvolin::File::GetFileInfo(slashPath.c_str(), &info) &&
        info.kind == Tarvolin::File::file && !info.regular) {
        return Result(Result::ERROR,
                      LocalizedFormat("{File%sIsNotARegularFile} {ContactTechSupport} "
                                      "(XMLParser::LoadXMLFromFile)",
                                      slashPath.c_str()));
    }
    InstallerFile file;
    m_result.Merge(file.Open(path));
    if (!m_result.IsOK())
        return m_result;
    return InternalLoad(file.GetIOUnit(), path);
}

Result XMLParser::LoadXMLFromMemory(const void* data, int32_t size)
{
    ResetParser();
    m_result.Merge(BeginDocument());
    if (size < 0)
        size = 0;
    if (XML_Parse(m_parser, static_cast<const char*>(data), size, 1) == XML_STATUS_ERROR) {
        return Result(Result::ERROR,
                      LocalizedFormat("Expat: %s at line %u. {ContactTechSupport} "
                                      "(XMLParser::LoadXMLFromMemory)",
                                      XML_ErrorString(XML_GetErrorCode(m_parser)),
                                      static_cast<unsigned>(XML_GetCurrentLineNumber(m_parser))));
    }
    m_result.Merge(EndDocument());
    return m_result;
}

Result XMLParser::InternalLoad(Tarvolin::IOUnit* unit, const char* name)
{
    const std::string slashName = BackslashesToSlashes(name ? name : "");
    uint64_t size = 0;
    if (unit == nullptr || !unit->GetSize(&size)) {
        return Result(Result::ERROR,
                      LocalizedFormat("{Error%dGettingSizeOf%s} (XMLParser::InternalLoad)",
                                      static_cast<int>(Tarvolin::ErrorState::GetCode()),
                                      slashName.c_str()));
    }

    ResetParser();
    m_result.Merge(BeginDocument());

    // A document up to the whole-document limit is one final chunk. A larger
    // one whose size is a multiple of the chunk size ends with a full final
    // chunk; only an empty one is parsed as one empty final chunk.
    const bool whole = size <= m_wholeDocumentLimit && size <= static_cast<uint64_t>(INT32_MAX);
    const uint64_t step = whole && size > k_chunkSize ? size : k_chunkSize;
    for (uint64_t offset = 0;; offset += step) {
        const uint64_t remaining = size - offset;
        const bool final = remaining <= step;
        const uint32_t chunk = static_cast<uint32_t>(final ? remaining : step);

        if (chunk > 0) {
            void* buffer = XML_GetBuffer(m_parser, static_cast<int>(chunk));
            // expat refuses a buffer only when the unparsed rest of the
            // document (one token that never ends) has grown past what it
            // can hold: an error of the document, reported as such.
            if (buffer == nullptr)
                return ExpatFileError(m_parser, name);
            if (!unit->Read(static_cast<uint8_t*>(buffer), static_cast<int64_t>(offset), chunk,
                            nullptr)) {
                return Result(Result::ERROR,
                              LocalizedFormat("{MediaError%dReading%sonDisk%s} {ContactTechSupport} "
                                              "(XMLParser::InternalLoad)",
                                              static_cast<int>(Tarvolin::ErrorState::GetCode()),
                                              slashName.c_str(),
                                              GetVolumeOfPath(name ? name : "").c_str()));
            }
        }
        // The empty final chunk of an empty file has no buffer of expat's
        // to name, so it goes in through XML_Parse.
        const XML_Status status =
            chunk > 0 ? XML_ParseBuffer(m_parser, static_cast<int>(chunk), final ? 1 : 0)
                      : XML_Parse(m_parser, nullptr, 0, 1);
        if (status == XML_STATUS_ERROR)
            return ExpatFileError(m_parser, name);
        if (final)
            break;
    }

    m_result.Merge(EndDocument());
    return m_result;
}

Result XMLParser::LoadXMLFromArchive(ArchiveHandle archive, const char* name)
{
    KVRFile file;
    m_result.Merge(file.OpenFromArchive(name, archive));
    if (!m_result.IsOK())
        return m_result;
    return InternalLoad(file.GetIOUnit(), name);
}

Result XMLParser::LoadXMLFromInstallerData(ArchiveHandle archive, const char* name,
                                           uint32_t optional)
{
    std::string resolved = LocateInstallerDataFile(archive, name);
    if (resolved.empty()) {
        if (optional == 1)
            return Result();
        resolved = name ? name : "";
    }
    KVRFile file;
    m_result = file.OpenFromArchive(resolved.c_str(), archive);
    if (!m_result.IsOK())
        return m_result;
    m_result.Merge(InternalLoad(file.GetIOUnit(), resolved.c_str()));
    return m_result;
}

