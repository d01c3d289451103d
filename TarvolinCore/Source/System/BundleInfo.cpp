#include "System/BundleInfo.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <expat.h>
#include <plist/plist.h>

#include "System/File/File.h"
#include "System/File/Path.h"

namespace Tarvolin {

namespace {

// Reads a whole regular file through the file stack, opened for reading
// only. False for a missing file, a folder or another object that is not a
// regular file, a file larger than limit, or a short read.
bool ReadWholeFile(const char* path, size_t limit, std::vector<char>& bytes)
{
    bytes.clear();
    File::FileHandle handle = nullptr;
    if (!File::OpenRegularFile(path, File::kOpenRead | File::kOpenMustExist, &handle))
        return false;
    const uint64_t size = File::PeekFileInfo(handle)->size;
    bool read = size <= limit;
    if (read) {
        bytes.resize(static_cast<size_t>(size));
        read = bytes.empty() || File::ReadExactly(handle, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    File::Close(handle);
    if (!read)
        bytes.clear();
    return read;
}

// --- checks before the property list parser sees the bytes ------------------

// The XML form: well-formed XML whose elements nest no deeper than the
// limit. The check runs on the stream parser, which keeps its element stack
// on the heap, and stops at the first element too deep.
struct XMLDepth {
    XML_Parser parser;
    uint32_t depth;
    bool tooDeep;
};

void XMLCALL XMLDepthStart(void* userData, const XML_Char*, const XML_Char**)
{
    auto* state = static_cast<XMLDepth*>(userData);
    if (++state->depth > k_maximumInfoDictionaryDepth) {
        state->tooDeep = true;
        XML_StopParser(state->parser, XML_FALSE);
    }
}

void XMLCALL XMLDepthEnd(void* userData, const XML_Char*)
{
    --static_cast<XMLDepth*>(userData)->depth;
}

bool XMLDepthWithinLimit(const char* data, size_t size)
{
    // The property list parser takes blanks before the declaration and
    // ignores whatever follows the root element; so does this check, which
    // cannot change the depth of what the parser reads.
    while (size > 0 && (*data == ' ' || *data == '\t' || *data == '\r' || *data == '\n')) {
        ++data;
        --size;
    }
    if (size > static_cast<size_t>(INT_MAX))
        return false;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr)
        return false;
    XMLDepth state{parser, 0, false};
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, XMLDepthStart, XMLDepthEnd);
    const bool parsed = XML_Parse(parser, data, static_cast<int>(size), XML_TRUE) == XML_STATUS_OK ||
                        (XML_GetErrorCode(parser) == XML_ERROR_JUNK_AFTER_DOC_ELEMENT && state.depth == 0);
    XML_ParserFree(parser);
    return parsed && !state.tooDeep;
}

uint64_t BigEndian(const uint8_t* bytes, size_t count)
{
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// The binary form: a walk of its object graph from the top object, without
// recursion. Containers (arrays, sets, dictionaries) must nest no deeper
// than the limit, must not contain themselves, and the tree the parser
// would build (one copy of an object per reference) must stay within the
// value limit. Every offset, count and reference is checked against the
// file before it is followed; memory grows only with the containers met.
class BinaryWalk {
public:
    BinaryWalk(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool WithinLimits()
    {
        constexpr uint64_t k_trailer = 32;
        if (m_size < k_header + k_trailer)
            return false;
        const uint8_t* trailer = m_data + m_size - k_trailer;
        m_offsetSize = trailer[6];
        m_referenceSize = trailer[7];
        m_objectCount = BigEndian(trailer + 8, 8);
        const uint64_t top = BigEndian(trailer + 16, 8);
        m_tableOffset = BigEndian(trailer + 24, 8);
        const uint64_t tableEnd = m_size - k_trailer;
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_referenceSize < 1 || m_referenceSize > 8)
            return false;
        if (m_tableOffset < k_header || m_tableOffset > tableEnd || m_objectCount == 0 || top >= m_objectCount)
            return false;
        if (m_objectCount > (tableEnd - m_tableOffset) / m_offsetSize)
            return false;

        Measure measure;
        if (!Enter(top, measure))
            return false;
        while (!m_stack.empty()) {
            Frame& frame = m_stack.back();
            if (frame.next < frame.count) {
                const uint64_t child =
                    BigEndian(m_data + frame.references + frame.next * m_referenceSize, m_referenceSize);
                ++frame.next;
                if (child >= m_objectCount)
                    return false;
                const auto seen = m_containers.find(child);
                if (seen != m_containers.end()) {
                    if (seen->second.open)
                        return false;  // a container inside itself
                    Add(frame, seen->second);
                    continue;
                }
                const size_t depth = m_stack.size();
                if (!Enter(child, measure))
                    return false;
                // `frame` may have moved; a container child is walked next.
                if (m_stack.size() == depth)
                    Add(m_stack.back(), measure);
                continue;
            }
            const Measure done{frame.height + 1u, frame.values, false};
            m_containers[frame.index] = done;
            m_stack.pop_back();
            if (m_stack.empty())
                measure = done;
            else
                Add(m_stack.back(), done);
        }
        return measure.height <= k_maximumInfoDictionaryDepth && measure.values <= k_maximumInfoDictionaryValues;
    }

private:
    static constexpr uint64_t k_header = 8;

    struct Measure {
        uint32_t height;  // 0 for a leaf, else one more than the deepest child
        uint64_t values;  // the object and everything below it, capped
        bool open;        // being walked
    };

    struct Frame {
        uint64_t index;
        uint64_t references;  // file offset of the first reference
        uint64_t count;       // references
        uint64_t next;
        uint32_t height;      // of the deepest child so far
        uint64_t values;      // this container and its children so far
    };

    static void Add(Frame& frame, const Measure& child)
    {
        frame.height = std::max(frame.height, child.height);
        frame.values = std::min(frame.values + child.values, k_maximumInfoDictionaryValues + 1);
    }

    // Starts on an object: a leaf answers its measure at once; a container
    // is pushed to be walked. False when the object cannot be read, the
    // containers nest too deep, or too many of them were met.
    bool Enter(uint64_t index, Measure& measure)
    {
        const uint64_t offset = BigEndian(m_data + m_tableOffset + index * m_offsetSize, m_offsetSize);
        if (offset < k_header || offset >= m_tableOffset)
            return false;
        const uint8_t marker = m_data[offset];
        const uint8_t kind = marker >> 4;
        measure = {0, 1, false};
        if (kind != 0xA && kind != 0xC && kind != 0xD)
            return true;
        uint64_t position = offset + 1;
        uint64_t count = marker & 0xF;
        if (count == 0xF) {
            // The count follows as an integer object of 1, 2, 4 or 8 bytes.
            if (position >= m_tableOffset)
                return false;
            const uint8_t countMarker = m_data[position++];
            if ((countMarker >> 4) != 0x1 || (countMarker & 0xF) > 3)
                return false;
            const uint64_t bytes = uint64_t(1) << (countMarker & 0xF);
            if (bytes > m_tableOffset - position)
                return false;
            count = BigEndian(m_data + position, static_cast<size_t>(bytes));
            position += bytes;
        }
        if (kind == 0xD) {  // keys, then values
            if (count > UINT64_MAX / 2)
                return false;
            count *= 2;
        }
        if (count > (m_tableOffset - position) / m_referenceSize)
            return false;
        if (m_stack.size() >= k_maximumInfoDictionaryDepth || m_containers.size() >= k_maximumInfoDictionaryValues)
            return false;
        m_containers[index] = {0, 0, true};
        m_stack.push_back({index, position, count, 0, 0, 1});
        return true;
    }

    const uint8_t* m_data;
    size_t m_size;
    uint32_t m_offsetSize = 0;
    uint32_t m_referenceSize = 0;
    uint64_t m_objectCount = 0;
    uint64_t m_tableOffset = 0;
    std::unordered_map<uint64_t, Measure> m_containers;
    std::vector<Frame> m_stack;
};

bool WithinParserLimits(const char* data, size_t size)
{
    if (size >= 8 && std::memcmp(data, "bplist00", 8) == 0)
        return BinaryWalk(reinterpret_cast<const uint8_t*>(data), size).WithinLimits();
    return XMLDepthWithinLimit(data, size);
}

} // namespace

BundleInfoDictionary::~BundleInfoDictionary() { Unload(); }

void BundleInfoDictionary::Unload()
{
    if (m_root != nullptr)
        plist_free(static_cast<plist_t>(m_root));
    m_root = nullptr;
}

bool BundleInfoDictionary::LoadFromBundle(const char* bundlePath)
{
    Unload();
    if (bundlePath == nullptr || *bundlePath == '\0')
        return false;
    char path[File::kFolderPathSize + 2];
    File::JoinPath(path, sizeof(path), bundlePath, "Contents/Info.plist");
    if (std::strlen(path) > File::kFolderPathSize)
        return false;
    std::vector<char> bytes;
    if (!ReadWholeFile(path, k_maximumInfoDictionarySize, bytes))
        return false;
    return LoadFromMemory(bytes.data(), bytes.size());
}

bool BundleInfoDictionary::LoadFromMemory(const void* data, size_t size)
{
    Unload();
    if (data == nullptr || size == 0 || size > k_maximumInfoDictionarySize)
        return false;
    if (!WithinParserLimits(static_cast<const char*>(data), size))
        return false;
    plist_t root = nullptr;
    plist_from_memory(static_cast<const char*>(data), static_cast<uint32_t>(size), &root);
    if (root == nullptr)
        return false;
    if (plist_get_node_type(root) != PLIST_DICT) {
        plist_free(root);
        return false;
    }
    m_root = root;
    return true;
}

bool BundleInfoDictionary::GetString(const char* key, std::string& value) const
{
    if (key == nullptr || m_root == nullptr)
        return false;
    plist_t node = plist_dict_get_item(static_cast<plist_t>(m_root), key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING)
        return false;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (text == nullptr)
        return false;
    value.assign(text, strnlen(text, static_cast<size_t>(length)));
    return true;
}

} // namespace Tarvolin
