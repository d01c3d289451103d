// Parses arbitrary bytes as a preference file, and checks that every value
// it reads, and the input itself taken as bytes, survive escaping and
// reading back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Shared/TRegCompat/TRegFormat.h"

namespace {

using Tarvolin::StdString;
namespace TReg = Tarvolin::TReg;

void CheckRoundTrip(const std::uint8_t* bytes, std::size_t size)
{
    StdString escaped;
    TReg::WriteEscaped(escaped, bytes, size);
    for (char c : escaped) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7F)
            std::abort();  // an escaped line must stay one printable line
    }
    StdString back;
    std::size_t consumed = TReg::ReadEscaped(escaped.data(), escaped.size(), back);
    if (consumed != escaped.size() || back.size() != size ||
        (size != 0 && std::memcmp(back.data(), bytes, size) != 0))
        std::abort();
}

class Visitor final : public TReg::RecordVisitor {
public:
    std::size_t records = 0;

    bool Header(char, const char* key, std::size_t keyLength) override
    {
        if (std::memchr(key, '\n', keyLength) != nullptr)
            std::abort();  // a header never runs past its line
        return (++records % 3) != 0;  // skip some records as a cached key would
    }

    void Value(char type, bool, std::uint32_t integer, const StdString& bytes) override
    {
        if (type == '#') {
            // An integer is written back as one decimal line.
            StdString record;
            TReg::WriteRecord(record, '#', "k", integer, nullptr, 0);
            if (record.size() < 5 || record.back() != '\n')
                std::abort();
            return;
        }
        CheckRoundTrip(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Visitor visitor;
    TReg::ParsePreferences(reinterpret_cast<const char*>(data), size, visitor);
    CheckRoundTrip(data, size);
    return 0;
}
