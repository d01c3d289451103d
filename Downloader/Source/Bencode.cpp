/*
 * Holds the bencode value class and turns bytes into values and back. The public decoders check
 * their pointers and enter one recursive descent, in which DecodeAt picks the form by the first
 * byte and the list and dictionary readers call it again for what they hold. Failure travels up as
 * the none value, which no encoded form produces, so one bad item turns the whole result to none.
 * Each reader works on its own copy of the position and stores it back only on success. Encoding
 * goes by the kind of each value and appends to one string.
 */
#include "Downloader/Source/Bencode.h"

#include <climits>
#include <cstdio>

namespace Tarvolin::Downloader {

// ---- the value ------------------------------------------------------------------

BencodeValue::BencodeValue() = default;
BencodeValue::~BencodeValue() = default;

// Cloning the map or vector copies its values through this same constructor, so the whole tree is
// duplicated and nothing is shared. A missing container stays missing.
BencodeValue::BencodeValue(const BencodeValue& other)
    : m_dictionary(other.m_dictionary ? std::make_unique<DictionaryType>(*other.m_dictionary) : nullptr),
      m_integer(other.m_integer),
      m_text(other.m_text),
      m_list(other.m_list ? std::make_unique<ListType>(*other.m_list) : nullptr),
      m_kind(other.m_kind)
{
}

BencodeValue& BencodeValue::operator=(const BencodeValue& other)
{
    if (this != &other) {
        // The copy is complete before anything here is released. That matters when other lies
        // inside this value, as in v = v.GetList()[0], where the move frees the list that holds
        // it.
        BencodeValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// The default move empties the pointers of the source but only copies its kind, so a moved-from
// list or dictionary keeps its kind with no container behind it. The null checks in the getters
// and lookups cover that state.
BencodeValue::BencodeValue(BencodeValue&& other) noexcept = default;
BencodeValue& BencodeValue::operator=(BencodeValue&& other) noexcept = default;

BencodeValue BencodeValue::MakeInteger(std::int64_t value)
{
    BencodeValue result;
    result.m_kind = Integer;
    result.m_integer = value;
    return result;
}

BencodeValue BencodeValue::MakeString(std::string text)
{
    BencodeValue result;
    result.m_kind = String;
    result.m_text = std::move(text);
    return result;
}

BencodeValue BencodeValue::MakeList(ListType list)
{
    BencodeValue result;
    result.m_kind = List;
    result.m_list = std::make_unique<ListType>(std::move(list));
    return result;
}

BencodeValue BencodeValue::MakeDictionary(DictionaryType dictionary)
{
    BencodeValue result;
    result.m_kind = Dictionary;
    result.m_dictionary = std::make_unique<DictionaryType>(std::move(dictionary));
    return result;
}

const BencodeValue::ListType& BencodeValue::GetList() const
{
    static const ListType s_empty;
    return m_list ? *m_list : s_empty;
}

const BencodeValue::DictionaryType& BencodeValue::GetDictionary() const
{
    static const DictionaryType s_empty;
    return m_dictionary ? *m_dictionary : s_empty;
}

BencodeValue::ListType& BencodeValue::MutableList()
{
    // Only the container is made; the kind stays as it is. A none value whose list is filled this
    // way is still none, and EncodeValue still gives nothing for it.
    if (!m_list)
        m_list = std::make_unique<ListType>();
    return *m_list;
}

BencodeValue::DictionaryType& BencodeValue::MutableDictionary()
{
    if (!m_dictionary)
        m_dictionary = std::make_unique<DictionaryType>();
    return *m_dictionary;
}

bool BencodeValue::HasKey(const std::string& key) const
{
    return m_kind == Dictionary && m_dictionary && m_dictionary->count(key) != 0;
}

const BencodeValue& BencodeValue::operator[](const std::string& key) const
{
    // A miss gives the shared none value, whose own lookups miss too, so value["a"]["b"] needs no
    // check between the steps.
    if (m_kind != Dictionary || !m_dictionary)
        return NoneValue();
    const auto found = m_dictionary->find(key);
    return found != m_dictionary->end() ? found->second : NoneValue();
}

const BencodeValue& BencodeValue::NoneValue()
{
    static const BencodeValue s_none;
    return s_none;
}

// ---- decoding ---------------------------------------------------------------------

namespace {

bool IsDigit(std::uint8_t c)
{
    return c >= '0' && c <= '9';
}

// A number: a digit or '-' first, digits after it, at most 63 characters;
// its value as atoll gives it, where it fits 64 bits.
bool ReadNumber(const std::uint8_t* buffer, std::size_t length, std::size_t* position, std::int64_t* value)
{
    std::size_t p = *position;
    if (p >= length || (!IsDigit(buffer[p]) && buffer[p] != '-'))
        return false;
    const std::size_t start = p++;
    while (p < length && IsDigit(buffer[p])) {
        ++p;
        // The count includes the sign. It also ends long runs of zeros, which the range check
        // below would let through.
        if (p - start > k_bencodeMaximumNumberText)
            return false;
    }
    const bool negative = buffer[start] == '-';
    const std::uint64_t limit = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
    std::uint64_t magnitude = 0;
    for (std::size_t i = start + (negative ? 1 : 0); i < p; ++i) {
        const std::uint64_t digit = buffer[i] - '0';
        // Tests magnitude * 10 + digit against the limit without computing it, as it could wrap.
        // For 9223372036854775808 the last step compares 922337203685477580 with (limit - 8) / 10:
        // that is 922337203685477579 for a positive number, so it is refused, and
        // 922337203685477580 for a negative one, so it passes.
        if (magnitude > (limit - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    // A magnitude of 2^63 does not fit the signed type, so it cannot be cast and negated like the
    // others.
    if (negative)
        *value = magnitude == std::uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    else
        *value = static_cast<std::int64_t>(magnitude);
    *position = p;
    return true;
}

// Reads the count, the colon and the bytes. As the count goes through ReadNumber, "-0:" passes as
// an empty string, while "-1:" is refused below.
bool ReadString(const std::uint8_t* buffer, std::size_t length, std::size_t* position, std::string* text)
{
    std::size_t p = *position;
    std::int64_t count = 0;
    if (!ReadNumber(buffer, length, &p, &count) || p >= length || buffer[p] != ':')
        return false;
    ++p;
    // The colon was inside the buffer, so p is at most length and length - p cannot wrap. The
    // count is compared with what is left before it is added to p.
    if (count < 0 || count > INT32_MAX || static_cast<std::uint64_t>(count) > length - p)
        return false;
    text->assign(reinterpret_cast<const char*>(buffer + p), static_cast<std::size_t>(count));
    *position = p + static_cast<std::size_t>(count);
    return true;
}

BencodeValue DecodeAt(const std::uint8_t* buffer, std::size_t length, std::size_t* position, std::uint32_t depth);

// The range check is needed here because DecodeDictionaryWithSpans calls this directly, while the
// list reader is reached only through DecodeAt, which has already made it. Depths 0 to 63 are
// accepted, so a container inside 64 others fails, and the whole input with it.
BencodeValue DecodeDictionaryAt(const std::uint8_t* buffer, std::size_t length, std::size_t* position,
                                std::uint32_t depth, ValueSpans* spans)
{
    if (depth >= k_bencodeMaximumDepth || *position >= length)
        return BencodeValue::NoneValue();
    std::size_t p = *position + 1;
    BencodeValue result = BencodeValue::MakeDictionary();
    BencodeValue::DictionaryType& entries = result.MutableDictionary();
    for (;;) {
        if (p >= length)
            return BencodeValue::NoneValue();
        if (buffer[p] == 'e') {
            ++p;
            break;
        }
        std::string key;
        if (!ReadString(buffer, length, &p, &key))
            return BencodeValue::NoneValue();
        const std::size_t valueStart = p;
        BencodeValue value = DecodeAt(buffer, length, &p, depth + 1);
        if (value.IsNone())
            return BencodeValue::NoneValue();
        // Must come before the key is moved away below. In "d1:ai5ee" the value of "a" gets the
        // span 4 to 7. Both maps overwrite on a repeated key, so span and value stay a pair.
        if (spans != nullptr)
            (*spans)[key] = {valueStart, p};
        entries.insert_or_assign(std::move(key), std::move(value));
    }
    *position = p;
    return result;
}

BencodeValue DecodeListAt(const std::uint8_t* buffer, std::size_t length, std::size_t* position,
                          std::uint32_t depth)
{
    if (depth >= k_bencodeMaximumDepth)
        return BencodeValue::NoneValue();
    std::size_t p = *position + 1;
    BencodeValue result = BencodeValue::MakeList();
    BencodeValue::ListType& items = result.MutableList();
    for (;;) {
        if (p >= length)
            return BencodeValue::NoneValue();
        if (buffer[p] == 'e') {
            ++p;
            break;
        }
        // DecodeAt moves p past the item, so the next turn starts at another item or at the
        // closing 'e'. "le" ends at once and gives an empty list, which is not none.
        BencodeValue item = DecodeAt(buffer, length, &p, depth + 1);
        if (item.IsNone())
            return BencodeValue::NoneValue();
        items.push_back(std::move(item));
    }
    *position = p;
    return result;
}

BencodeValue DecodeAt(const std::uint8_t* buffer, std::size_t length, std::size_t* position, std::uint32_t depth)
{
    std::size_t p = *position;
    if (buffer == nullptr || p >= length)
        return BencodeValue::NoneValue();
    switch (buffer[p]) {
    case 'i': {
        ++p;
        std::int64_t value = 0;
        if (p >= length || !ReadNumber(buffer, length, &p, &value) || p >= length || buffer[p] != 'e')
            return BencodeValue::NoneValue();
        *position = p + 1;
        return BencodeValue::MakeInteger(value);
    }
    case 'l':
        return DecodeListAt(buffer, length, position, depth);
    case 'd':
        return DecodeDictionaryAt(buffer, length, position, depth, nullptr);
    // Any other byte has to begin a string's count; ReadString refuses it if it cannot start a
    // number.
    default: {
        std::string text;
        if (!ReadString(buffer, length, &p, &text))
            return BencodeValue::NoneValue();
        *position = p;
        return BencodeValue::MakeString(std::move(text));
    }
    }
}

} // namespace

// Bytes after the element are not looked at, so a caller can read a run of elements by passing the
// same position again. On failure the position stays where it was.
BencodeValue DecodeElement(const std::uint8_t* buffer, std::size_t length, std::size_t* position)
{
    if (position == nullptr)
        return BencodeValue::NoneValue();
    return DecodeAt(buffer, length, position, 0);
}

BencodeValue DecodeDictionary(const std::uint8_t* buffer, std::size_t length, std::size_t* position)
{
    return DecodeDictionaryWithSpans(buffer, length, position, nullptr);
}

BencodeValue DecodeDictionaryWithSpans(const std::uint8_t* buffer, std::size_t length, std::size_t* position,
                                       ValueSpans* spans)
{
    if (buffer == nullptr || position == nullptr)
        return BencodeValue::NoneValue();
    // The spans are gathered aside, so a dictionary that breaks off halfway hands over an empty
    // map, not a partial one. Nested dictionaries are decoded with a null pointer and record
    // nothing.
    ValueSpans found;
    BencodeValue result = DecodeDictionaryAt(buffer, length, position, 0, spans != nullptr ? &found : nullptr);
    if (spans != nullptr)
        *spans = result.IsNone() ? ValueSpans() : std::move(found);
    return result;
}

// ---- encoding ---------------------------------------------------------------------

std::string EncodeInteger(std::int64_t value)
{
    // The longest text is that of INT64_MIN: 22 characters with the 'i' and 'e', and the closing
    // zero.
    char text[32];
    std::snprintf(text, sizeof text, "i%llde", static_cast<long long>(value));
    return text;
}

std::string EncodeString(const std::string& bytes)
{
    // The count comes from size(), so zero bytes inside the string are counted and written like
    // any others.
    return std::to_string(bytes.size()) + ":" + bytes;
}

namespace {

void EncodeInto(const BencodeValue& value, std::string* out)
{
    switch (value.GetKind()) {
    case BencodeValue::Integer:
        *out += EncodeInteger(value.GetInteger());
        break;
    case BencodeValue::String:
        *out += EncodeString(value.GetText());
        break;
    case BencodeValue::List:
        *out += 'l';
        for (const BencodeValue& item : value.GetList())
            EncodeInto(item, out);
        *out += 'e';
        break;
    case BencodeValue::Dictionary:
        *out += 'd';
        // The output can differ from the input a value was decoded from: "d1:bi07e1:ai1ee" comes
        // back as "d1:ai1e1:bi7ee", with keys sorted and the leading zero gone. Where the original
        // bytes matter, the recorded spans lead to them.
        for (const auto& [key, item] : value.GetDictionary()) {
            *out += EncodeString(key);
            EncodeInto(item, out);
        }
        *out += 'e';
        break;
    case BencodeValue::None:
        break;
    }
}

} // namespace

std::string EncodeValue(const BencodeValue& value)
{
    std::string out;
    EncodeInto(value, &out);
    return out;
}

} // namespace Tarvolin::Downloader
