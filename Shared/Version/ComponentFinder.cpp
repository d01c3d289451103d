/*
 * Turns located paths into component records and picks the one a blueprint asks for. FindComponent
 * walks a blueprint's locators in order, and each Decode resolves its path and hands it to the
 * decoder for its type. Descriptions from a bundle or an archive both end in
 * ParseComponentDescription, where expat callbacks build records in a DescriptionReader. Bundle
 * versions come instead from the information dictionary through GetBundleVersion. A decoder that
 * finds nothing usable returns false, which sends the search on to the next locator.
 */
#include "Shared/Version/ComponentFinder.h"

#include <climits>
#include <cstring>
#include <vector>

#include <expat.h>

#include "Shared/Version/BundleInfo.h"
#include "System/Assert.h"
#include "System/ErrorState.h"
#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/String.h"

namespace Version {

namespace {

constexpr size_t k_maximumPathLength = Tarvolin::File::kFolderPathSize;

bool JoinPieces(const std::string& first, const std::string& second, std::string& out)
{
    // Holds one character more than the limit plus the terminator, so a result one over the limit
    // can still be told from one that just fits.
    char joined[k_maximumPathLength + 2];
    Tarvolin::File::JoinPath(joined, sizeof(joined), first.c_str(), second.c_str());
    if (std::strlen(joined) > k_maximumPathLength)
        return false;
    // Assigned only after the join is complete in the local buffer, so out may be the same string
    // as first or second, and a failure leaves it as it was.
    out = joined;
    return true;
}

// --- the description reader --------------------------------------------------

enum class Element { other, component, product, name, version };

// State shared by the expat callbacks during one parse. product, name and version belong to the
// component being read; recordPath points at the caller's string, which must outlive the parse.
struct DescriptionReader {
    const std::string* recordPath;
    ComponentList records;
    // Open elements, innermost last. Unknown tags are pushed too, as Element::other, so that each
    // end tag pops its own entry and text inside them is not taken for a code.
    std::vector<Element> open;
    FourCC product;
    FourCC name;
    std::string version;
};

Element ElementOf(const XML_Char* tag)
{
    if (std::strcmp(tag, "component") == 0)
        return Element::component;
    if (std::strcmp(tag, "product") == 0)
        return Element::product;
    if (std::strcmp(tag, "name") == 0)
        return Element::name;
    if (std::strcmp(tag, "version") == 0)
        return Element::version;
    return Element::other;
}

void XMLCALL StartElement(void* userData, const XML_Char* tag, const XML_Char**)
{
    auto* reader = static_cast<DescriptionReader*>(userData);
    const Element element = ElementOf(tag);
    reader->open.push_back(element);
    // Without this reset a component that lacks, say, a version would inherit the one of the
    // component before it.
    if (element == Element::component) {
        reader->product = FourCC();
        reader->name = FourCC();
        reader->version.clear();
    }
}

void XMLCALL EndElement(void* userData, const XML_Char*)
{
    auto* reader = static_cast<DescriptionReader*>(userData);
    if (reader->open.empty())
        return;
    const Element element = reader->open.back();
    reader->open.pop_back();
    if (element == Element::component)
        reader->records.push_back({reader->product, reader->name, *reader->recordPath, reader->version});
}

void XMLCALL CharacterData(void* userData, const XML_Char* text, int length)
{
    auto* reader = static_cast<DescriptionReader*>(userData);
    // The text has no terminating zero, so the length alone says where it ends.
    if (reader->open.empty() || length < 0)
        return;
    // Each piece replaces the one before.
    const std::string piece(text, static_cast<size_t>(length));
    switch (reader->open.back()) {
    case Element::product:
        reader->product = FourCC(piece);
        break;
    case Element::name:
        reader->name = FourCC(piece);
        break;
    case Element::version:
        reader->version = piece;
        break;
    default:
        break;
    }
}

} // namespace

bool ParseComponentDescription(const char* text, size_t size, const std::string& recordPath,
                               ComponentList& records)
{
    // expat takes the length as an int, hence the upper bound. The bound must be checked before
    // the cast below.
    if (text == nullptr || size == 0 || size > static_cast<size_t>(INT_MAX))
        return false;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr)
        return false;
    // Records are collected here and reach the caller's list only after the whole text has parsed,
    // so a document that breaks off after a complete component adds nothing.
    DescriptionReader reader{&recordPath, {}, {}, {}, {}, {}};
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, StartElement, EndElement);
    XML_SetCharacterDataHandler(parser, CharacterData);
    // The last argument marks this as the final piece, which makes expat reject a text whose
    // elements are still open at the end.
    const bool parsed = XML_Parse(parser, text, static_cast<int>(size), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!parsed)
        return false;
    records.insert(records.end(), reader.records.begin(), reader.records.end());
    return true;
}

// --- decoders ----------------------------------------------------------------

bool DecodeBundleDescription(const std::string& bundlePath, ComponentList& records)
{
    records.clear();
    std::string resources;
    std::string path;
    // resources is both input and output of the second join: it grows from "<bundle>/Contents" to
    // "<bundle>/Contents/Resources".
    if (!JoinPieces(bundlePath, "Contents", resources) || !JoinPieces(resources, "Resources", resources) ||
        !JoinPieces(resources, k_componentDescriptionName, path))
        return false;

    // Reading is all this needs: a read-only install is still found. Only a
    // regular file is read (a named pipe in its place is refused, never
    // waited on), within the size limit.
    Tarvolin::File::FileHandle handle = nullptr;
    if (!Tarvolin::File::OpenRegularFile(path.c_str(),
                                         Tarvolin::File::kOpenRead | Tarvolin::File::kOpenMustExist, &handle))
        return false;
    const uint64_t size = Tarvolin::File::PeekFileInfo(handle)->size;
    // The size is checked before the buffer is allocated, and the limit also keeps the cast to
    // uint32_t below exact.
    bool read = size <= k_maximumDescriptionSize;
    std::vector<char> text;
    if (read) {
        text.resize(static_cast<size_t>(size));
        // An empty file skips the read and is then refused by ParseComponentDescription, which
        // takes no empty text.
        read = text.empty() ||
               Tarvolin::File::ReadExactly(handle, text.data(), static_cast<uint32_t>(text.size()));
    }
    Tarvolin::File::Close(handle);
    if (!read)
        return false;
    return ParseComponentDescription(text.data(), text.size(), path, records);
}

bool DecodeArchiveDescription(const std::string& locatedPath, ComponentList& records)
{
    records.clear();
    bool decoded = false;
    if (!locatedPath.empty()) {
        // The archive's path ends at the first "#". An install folder may
        // hold a "#" of its own, so when the first "#" gives no description
        // the later ones are tried in turn, and last the whole path as an
        // archive with no inner folder.
        std::string text;
        bool found = false;
        // For "/a #1/p.KVR#Mods" the first turn tries "/a " with folder "1/p.KVR#Mods", the second
        // "/a #1/p.KVR" with "Mods". Without a "#" the first turn already takes the whole path.
        // The break on whole stops the loop before mark + 1 could wrap round to the start.
        for (size_t mark = locatedPath.find('#'); !found; mark = locatedPath.find('#', mark + 1)) {
            const bool whole = mark == std::string::npos;
            const std::string inner = whole ? std::string() : locatedPath.substr(mark + 1);
            std::string memberName = k_componentDescriptionName;
            // With nothing after the "#" the bare description name is looked up at the root. An
            // empty text counts as not found, so the search goes on to the next "#".
            if (inner.empty() || JoinPieces(inner, k_componentDescriptionName, memberName))
                found = ReadArchiveComponentDescription(whole ? locatedPath : locatedPath.substr(0, mark),
                                                        memberName, text) &&
                        !text.empty();
            if (whole)
                break;
        }
        // The first non-empty text settles the search; if it is malformed, the later marks are not
        // tried.
        if (found)
            decoded = ParseComponentDescription(text.data(), text.size(), locatedPath, records);
    }
    // A probe of a missing archive leaves no error text behind.
    Tarvolin::ErrorState::SetTexts(nullptr);
    if (!decoded)
        records.clear();
    return decoded;
}

bool DecodeBundleVersion(const std::string& locatedPath, uint32_t decodeType, ComponentList& records)
{
    records.clear();
    VersionNumber version;
    if (!GetBundleVersion(locatedPath.c_str(), version))
        return false;
    Component record;
    if (decodeType == DecodeType::k_serviceBundleVersion) {
        record.product = "Cdmk";
        record.name = "Mac";
    } else {
        record.product = version[0] != 0 ? "Ovn" : "OvnT";
        record.name = "Game";
    }
    record.path = locatedPath;
    record.version = std::to_string(version[3]);
    records.push_back(record);
    return true;
}

bool ComponentLocator::Decode(ComponentList& records) const
{
    records.clear();
    std::string path;
    // Comes before the type is looked at, so a locator that locates nothing answers false even
    // when its type is invalid.
    if (!Locate(path))
        return false;
    const uint32_t type = GetDecodeType();
    switch (type) {
    case DecodeType::k_invalid:
        // The assertion ends the process, so this case does not run on into the next one.
        Tarvolin::Debug::Assert("GetDecodeType() != DecodeType::k_invalid",
                                "Attempting to decode invalid locator", __FILE__, __LINE__);
    case DecodeType::k_bundleDescription:
    case DecodeType::k_serviceDescription:
        return DecodeBundleDescription(path, records);
    case DecodeType::k_gameBundleVersion:
    case DecodeType::k_serviceBundleVersion:
        return DecodeBundleVersion(path, type, records);
    case DecodeType::k_archiveDescription:
        return DecodeArchiveDescription(path, records);
    default:
        break;
    }
    if (type >= DecodeType::k_firstUnknown) {
        char message[1200];
        Tarvolin::String::FormatFixed(message, "Unrecognized decode type '%d' for '%s'",
                                      static_cast<int>(type), path.c_str());
        Tarvolin::Debug::Assert("GetDecodeType() < DecodeType::k_firstUnknown", message, __FILE__,
                                __LINE__);
    }
    // 1, 2, 3, 7 and 10: nothing to read on this platform.
    return false;
}

bool ComponentBlueprint::FindComponent(std::unique_ptr<Component>& found) const
{
    found.reset();
    ComponentList records;
    // Locator order is the order of preference. A locator that decodes but lacks the wanted pair
    // does not end the search. The list can be reused because Decode empties it first.
    for (const auto& locator : m_locators) {
        if (!locator->Decode(records))
            continue;
        for (const Component& record : records) {
            if (record.product == m_product && record.name == m_name) {
                found = std::make_unique<Component>(record);
                return true;
            }
        }
    }
    return false;
}

// --- bundle versions ---------------------------------------------------------

bool GetBundleVersion(const char* path, VersionNumber& version)
{
    version.Clear(0);
    if (path == nullptr || *path == '\0')
        return false;
    // Slash notation, at most 1023 characters; a longer path names nothing
    // rather than a cut one.
    if (std::strlen(path) > 1023)
        return false;
    char unixPath[1024];
    Tarvolin::String::MakeUnixPath(path, unixPath, sizeof(unixPath));

    BundleInfoDictionary dictionary;
    if (!dictionary.LoadFromBundle(unixPath))
        return false;

    int32_t parts[VersionNumber::k_size] = {0, 0, 0, 0};
    std::string text;
    // All four numbers are required here; a shorter text such as "7.8.9" falls through to
    // CFBundleVersion.
    if (dictionary.GetString("TarvolinFileVersion", text) &&
        ScanVersionParts(text.c_str(), parts, VersionNumber::k_size) == VersionNumber::k_size) {
        for (int32_t i = 0; i < VersionNumber::k_size; ++i)
            version[i] = parts[i];
        return true;
    }
    if (dictionary.GetString("CFBundleVersion", text)) {
        const int32_t read = ScanVersionParts(text.c_str(), parts, VersionNumber::k_size);
        if (read >= 1) {
            for (int32_t i = 0; i < read; ++i)
                version[i] = parts[i];
            return true;
        }
    }
    return false;
}

bool GetFileVersion(const char* path, VersionNumber* version)
{
    if (version == nullptr || path == nullptr || *path == '\0')
        return false;
    // GetBundleVersion zeroes its argument before it reads anything, so working on a copy is what
    // keeps the caller's version intact on failure.
    VersionNumber copy = *version;
    if (!GetBundleVersion(path, copy))
        return false;
    *version = copy;
    return true;
}

bool GetFileVersion(const std::string& path, VersionNumber* version)
{
    return GetFileVersion(path.c_str(), version);
}

bool FileVersionReader(const char* path, VersionNumber* version)
{
    // A local target lets a caller pass a null version just to ask whether the file has one, which
    // GetFileVersion itself would refuse.
    VersionNumber read;
    if (!GetFileVersion(path, &read))
        return false;
    if (version != nullptr)
        *version = read;
    return true;
}

bool ProductVersionReader(const char* path, VersionNumber* version)
{
    if (path == nullptr || *path == '\0' || version == nullptr)
        return false;
    return GetBundleVersion(path, *version);
}

} // namespace Version
