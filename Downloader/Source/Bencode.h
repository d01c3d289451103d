// Bencode: the value model of the torrent file and the tracker's replies,
// the decoder and the encoders.
//
// The decoder is recursive descent over a buffer of known length. It never
// throws; every malformed element, and every container holding one, decodes
// as the none value. Its leniencies are deliberate: numbers are read as the
// C library's atoll reads them (leading zeros pass, a lone "-" is 0, "-0"
// too), dictionary keys may come in any order, and a later duplicate key
// replaces the earlier value. Its bounds: containers nest at most
// k_bencodeMaximumDepth deep, a number text is at most 63 characters, an
// integer must fit 64 bits and a string length 31 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Tarvolin::Downloader {

inline constexpr std::uint32_t k_bencodeMaximumDepth = 64;
inline constexpr std::size_t k_bencodeMaximumNumberText = 63;

class BencodeValue {
public:
    enum Kind : std::int32_t {
        None = 0,
        Integer = 1,
        String = 2,
        Dictionary = 3,
        List = 4,
    };

    // Keys are raw bytes in byte order.
    using DictionaryType = std::map<std::string, BencodeValue>;
    using ListType = std::vector<BencodeValue>;

    // The none value.
    BencodeValue();
    ~BencodeValue();
    // Copies own deep copies of the list and the dictionary.
    BencodeValue(const BencodeValue& other);
    BencodeValue& operator=(const BencodeValue& other);
    BencodeValue(BencodeValue&& other) noexcept;
    BencodeValue& operator=(BencodeValue&& other) noexcept;

    static BencodeValue MakeInteger(std::int64_t value);
    static BencodeValue MakeString(std::string text);
    static BencodeValue MakeList(ListType list = {});
    static BencodeValue MakeDictionary(DictionaryType dictionary = {});

    Kind GetKind() const { return m_kind; }
    bool IsNone() const { return m_kind == None; }
    std::int64_t GetInteger() const { return m_integer; }
    const std::string& GetText() const { return m_text; }
    // An empty list or dictionary when the value holds none.
    const ListType& GetList() const;
    const DictionaryType& GetDictionary() const;
    ListType& MutableList();              // makes one when there is none
    DictionaryType& MutableDictionary();  // makes one when there is none

    // Whether the dictionary holds the key (false for any other kind).
    bool HasKey(const std::string& key) const;
    // The value under the key; the none value when missing or when this is
    // not a dictionary.
    const BencodeValue& operator[](const std::string& key) const;

    // The one shared none value.
    static const BencodeValue& NoneValue();

private:
    std::unique_ptr<DictionaryType> m_dictionary;
    std::int64_t m_integer = 0;
    std::string m_text;
    std::unique_ptr<ListType> m_list;
    Kind m_kind = None;
};

// One element at position; on success the position stands just after it.
BencodeValue DecodeElement(const std::uint8_t* buffer, std::size_t length, std::size_t* position);
inline BencodeValue DecodeElement(const std::string& bytes, std::size_t* position)
{
    return DecodeElement(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), position);
}

// A dictionary at position, whose opening byte is skipped unseen (the
// torrent reader accepts any byte there; the tracker client checks it).
BencodeValue DecodeDictionary(const std::uint8_t* buffer, std::size_t length, std::size_t* position);
inline BencodeValue DecodeDictionary(const std::string& bytes, std::size_t* position)
{
    return DecodeDictionary(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), position);
}

// Where each value of a decoded dictionary stood in the input: [begin, end)
// byte offsets, by key (for a repeated key, the one that was kept).
using ValueSpans = std::map<std::string, std::pair<std::size_t, std::size_t>>;

// DecodeDictionary that also records the spans of its own values.
BencodeValue DecodeDictionaryWithSpans(const std::uint8_t* buffer, std::size_t length, std::size_t* position,
                                       ValueSpans* spans);

// "i", the value in decimal, "e".
std::string EncodeInteger(std::int64_t value);
// The byte count in decimal, ":", the bytes.
std::string EncodeString(const std::string& bytes);
// Any value, dictionaries in key order; the none value gives nothing.
std::string EncodeValue(const BencodeValue& value);

} // namespace Tarvolin::Downloader
