/*
 * Stores keyed texts and expands braced keys in other texts from them. Tables are filled either
 * entry by entry or from a LineReader through ReadTable, which stores its entries as permanent;
 * lookups, substitution and WriteTable all work on the current map. The Substitute forms share one
 * scanner, which asks the virtual UnmappedSymbolSubstitution for the text of a key it cannot find,
 * so a derived table changes only that answer and not the scan.
 */
#include "Installer/Source/ScriptLanguage/SymbolTable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/LineReader.h"
#include "Installer/Source/ScriptLanguage/LineWriter.h"

namespace {

constexpr const char* k_moduleName = "SymbolTable";
// Starting bucket count of both maps.
constexpr size_t k_bucketHint = 8;

} // namespace

class Symbols Symbols;
class InstallerProductDefs InstallerProductDefs;
class InstallerProductData InstallerProductData;
class InstallerLocalization InstallerLocalization;
class PageLocalization PageLocalization;
class PageVisuals PageVisuals;

SymbolTable::SymbolTable()
    : Tarvolin::Using::ScopedUse(k_moduleName), m_current(k_bucketHint), m_permanent(k_bucketHint)
{
    Tarvolin::Using::AddDependency(k_moduleName, Tarvolin::Using::k_memoryModule);
}

SymbolTable::~SymbolTable()
{
    m_current.clear();
    m_permanent.clear();
}

bool SymbolTable::Contains(const char* key) const
{
    return key && m_current.find(Tarvolin::SharedString::Borrow(key)) != m_current.end();
}

bool SymbolTable::Get(const char* key, std::string* value) const
{
    if (key == nullptr)
        return false;
    const auto found = m_current.find(Tarvolin::SharedString::Borrow(key));
    if (found == m_current.end())
        return false;
    if (value)
        *value = found->second;
    return true;
}

void SymbolTable::Set(const char* key, const char* value)
{
    if (key == nullptr)
        return;
    // A key set to an empty text still counts as present, so Substitute inserts nothing for it and
    // does not ask UnmappedSymbolSubstitution.
    m_current[Tarvolin::SharedString(key)] = value ? value : "";
}

void SymbolTable::SetPermanent(const char* key, const char* value)
{
    if (key == nullptr)
        return;
    const Tarvolin::SharedString shared(key);
    const char* text = value ? value : "";
    m_permanent[shared] = text;
    m_current[shared] = text;
}

// Drops keys that were only Set and restores overridden ones: after SetPermanent("a", "1"),
// Set("a", "2") and Set("b", "3"), only a = "1" remains.
void SymbolTable::RevertToPermanent() { m_current = m_permanent; }

void SymbolTable::Clear()
{
    m_current.clear();
    m_permanent.clear();
}

std::string SymbolTable::Substitute(const char* text) const
{
    if (text == nullptr)
        return std::string();
    return Substitute(std::string(text));
}

std::string SymbolTable::Substitute(const std::string& text) const
{
    std::string result;
    // On false the scanner has already filled the result up to the limit, so the resize leaves its
    // length as it is.
    if (!Substitute(text, &result))
        result.resize(k_maximumSubstitutedLength);
    return result;
}

bool SymbolTable::Substitute(const std::string& text, std::string* out) const
{
    // The searches for braces stop at a NUL byte; whatever follows one is
    // kept unchanged.
    const char* data = text.data();
    const size_t limit = std::strlen(text.c_str());

    std::string& result = *out;
    // Cleared before the text is read, so out must not point to the string passed as text.
    result.clear();
    result.reserve(std::min(text.size(), k_maximumSubstitutedLength));
    // Appends a piece unless the result would pass the limit; then the
    // result is kept at the limit, cut there.
    const auto append = [&result](const char* piece, size_t length) {
        // The result never exceeds the limit, so the subtraction cannot wrap, and comparing this
        // way avoids overflow in a sum of lengths.
        if (length > k_maximumSubstitutedLength - result.size()) {
            result.append(piece, k_maximumSubstitutedLength - result.size());
            return false;
        }
        result.append(piece, length);
        return true;
    };
    size_t position = 0;
    while (position < limit) {
        const void* open = std::memchr(data + position, '{', limit - position);
        if (open == nullptr)
            break;
        const size_t openAt = static_cast<const char*>(open) - data;
        // With "a{b}c" the brace positions are 1 and 3: "a" is appended, "b" is looked up, and the
        // scan resumes at 4, leaving "c" for the final append.
        const void* close = std::memchr(data + openAt + 1, '}', limit - openAt - 1);
        if (close == nullptr)
            break;
        const size_t closeAt = static_cast<const char*>(close) - data;

        if (!append(data + position, openAt - position))
            return false;
        // Copied because the lookup and the virtual call take a NUL-terminated key; the scan ends
        // before the first NUL, so the key holds none and is not shortened.
        const std::string key(data + openAt + 1, closeAt - openAt - 1);
        const auto found = m_current.find(Tarvolin::SharedString::Borrow(key.c_str()));
        if (found != m_current.end()) {
            if (!append(found->second.data(), found->second.size()))
                return false;
        } else {
            const std::string unmapped = UnmappedSymbolSubstitution(key.c_str());
            if (!append(unmapped.data(), unmapped.size()))
                return false;
        }
        // Go on after the closing brace: the inserted text is not scanned.
        position = closeAt + 1;
    }
    // Measured to text.size() and not to limit, so an unclosed brace, the plain tail and the bytes
    // from a NUL onwards are all carried over.
    return append(data + position, text.size() - position);
}

std::string SymbolTable::UnmappedSymbolSubstitution(const char* key) const
{
    // The flush makes the notice appear at once instead of waiting in the output buffer.
    std::printf("Missing symbol {%s}! (SymbolTable::UnmappedSymbolSubstitution)\n", key);
    std::fflush(stdout);
    std::string result("{");
    result.append(key);
    result.push_back('}');
    return result;
}

Result SymbolTable::ReadTable(LineReader& reader)
{
    Result result;
    while (!reader.IsAtEnd()) {
        const std::string key = reader.ReadToken();
        // Read even for lines that are then skipped, since this moves the cursor past the line end
        // and lets the loop finish. A line starting with a blank gives an empty key, and its
        // remainder is consumed here too.
        const std::string value = reader.ReadLine();
        if (key.empty() || key[0] == '#')
            continue;
        // Tests the current map, so a value made earlier with Set also blocks the line, and the
        // key then gets no permanent value from it.
        if (Contains(key.c_str())) {
            char message[1024];
            Tarvolin::String::FormatFixed(
                message,
                "A symbol table contains multiple entries with the key \"%s\". "
                "(SymbolTable::ReadTable)",
                key.c_str());
            result.Merge(Result(Result::WARNING, message));
            continue;
        }
        SetPermanent(key.c_str(), value.c_str());
    }
    return result;
}

std::string InstallerProductData::UnmappedSymbolSubstitution(const char* key) const
{
    if (std::strcmp(key, "DisplayProductName") == 0)
        return "Tarvolin Updater";
    // Unlike the base version this prints nothing, so a missing product value vanishes from the
    // text without notice.
    return std::string();
}

std::string LocalizationTable::UnmappedSymbolSubstitution(const char* key) const
{
    std::string result("<");
    result.append(key);
    result.push_back('>');
    return result;
}

std::string InstallerTomeSymbolTable::UnmappedSymbolSubstitution(const char*) const
{
    return "?";
}

Result SymbolTable::WriteTable(LineWriter& writer) const
{
    // Each line is "%-49s %s" of the escaped key and value, built whole:
    // a long value is written in full, never cut to a buffer.
    constexpr size_t k_keyWidth = 49;
    Result result;
    std::string line;
    for (const auto& entry : m_current) {
        line = XMLEscape(entry.first.CStr());
        // The width counts escaped characters: a 10-character key gets 39 blanks and the
        // separator, so its value starts after 50 characters. A key of 49 or more gets the
        // separator alone.
        if (line.size() < k_keyWidth)
            line.append(k_keyWidth - line.size(), ' ');
        line.push_back(' ');
        line.append(XMLEscape(entry.second));
        // Lines follow the unordered map's iteration order, so two tables with equal entries may
        // be written in different orders.
        result.Merge(writer.WriteLine(line));
    }
    return result;
}
