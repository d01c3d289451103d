// Symbol tables: maps from key to text, and the substitution of keys written
// in braces ("{ContactTechSupport}") in any text.
//
// A table holds two maps. The current map is what Contains and Substitute
// read; the permanent map is what RevertToPermanent goes back to. Set
// changes only the current map, SetPermanent both. Keys are compared byte
// for byte (case-sensitive, no trimming).
//
// Substitution replaces every "{key}" by the key's current value, or, for a
// key without one, by what the table's class makes of it
// (UnmappedSymbolSubstitution). The scan resumes after the inserted text, so
// inserted text is never scanned again. The key is everything strictly
// between a "{" and the first "}" after it (it may be empty, hold blanks or
// another "{"); a "{" without a "}" after it ends the scan and stays. The
// work is linear in the length of the text plus the inserted values, and
// no result is longer than k_maximumSubstitutedLength.
//
// What an unknown key becomes, by class:
//   SymbolTable, Symbols, InstallerProductDefs: "{key}" stays, and
//       "Missing symbol {key}! (SymbolTable::UnmappedSymbolSubstitution)\n"
//       is printed on standard output;
//   InstallerProductData: "Tarvolin Updater" for DisplayProductName, else
//       the empty text;
//   LocalizationTable, InstallerLocalization, PageLocalization,
//       PageVisuals: "<key>";
//   InstallerTomeSymbolTable: "?".
//
// The program-wide tables are global objects named like their classes
// (Symbols, InstallerProductDefs, InstallerProductData,
// InstallerLocalization, PageLocalization, PageVisuals). The object name
// hides the class name after this header: name the type as "class Symbols"
// where it is needed.
//
// A table has no lock; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "Installer/Source/ScriptLanguage/Result.h"
#include "System/SharedString.h"
#include "System/String.h"
#include "System/Using.h"

class LineReader;
class LineWriter;

class SymbolTable : public Tarvolin::Using::ScopedUse {
public:
    // Takes one use of the module "SymbolTable" (which depends on
    // "Tarvolin::Memory"); both maps empty.
    SymbolTable();
    virtual ~SymbolTable();
    SymbolTable(const SymbolTable&) = delete;
    SymbolTable& operator=(const SymbolTable&) = delete;

    // True when the key has a current value (an empty value counts). A null
    // key is never contained.
    bool Contains(const char* key) const;
    // The current value of key into *value; false (and *value unchanged)
    // when there is none.
    bool Get(const char* key, std::string* value) const;
    // Sets the current value only (a null value counts as empty).
    void Set(const char* key, const char* value);
    // Sets the key in the permanent map and in the current map.
    void SetPermanent(const char* key, const char* value);
    // The current map becomes a copy of the permanent map.
    void RevertToPermanent();
    // Empties both maps.
    void Clear();
    // Number of current entries.
    size_t GetCount() const { return m_current.size(); }

    // The longest text a substitution produces: a script of one long value
    // used many times could otherwise make a text far larger than memory.
    static constexpr size_t k_maximumSubstitutedLength = 1024 * 1024;

    // The text with its keys replaced (see above). A null text gives "". A
    // result that would be longer than k_maximumSubstitutedLength is cut
    // there; a caller that must not act on a cut text uses the form below.
    std::string Substitute(const char* text) const;
    std::string Substitute(const std::string& text) const;
    // The same into *out; false when the result would pass the limit (*out
    // then holds the text cut at the limit).
    bool Substitute(const std::string& text, std::string* out) const;

    // The text that replaces "{key}" when key has no current value.
    virtual std::string UnmappedSymbolSubstitution(const char* key) const;

    // Adds the key-value lines of a text as permanent values: per line a
    // token (the key) and the rest of the line (the value); lines whose key
    // is empty or starts with '#' are skipped. A key that already has a
    // current value keeps it and gives WARNING "A symbol table contains
    // multiple entries with the key \"<key>\". (SymbolTable::ReadTable)"
    // (the last duplicate's text is returned). No ERROR of its own.
    Result ReadTable(LineReader& reader);
    // Writes every current entry as one line: the XML-escaped key padded
    // to 49 characters, a blank and the XML-escaped value, then CR LF. A
    // long line is written whole (never cut). Returns the worst result of
    // the writes; a failed write does not stop the loop.
    Result WriteTable(LineWriter& writer) const;

    // Calls f(key, value) for every current entry, in the map's own order.
    template <class F>
    void ForEach(F&& f) const
    {
        for (const auto& entry : m_current)
            f(entry.first.CStr(), entry.second);
    }

private:
    using Map = std::unordered_map<Tarvolin::SharedString, std::string, Tarvolin::String::Hasher,
                                   Tarvolin::String::EqualTo>;
    Map m_current;
    Map m_permanent;
};

// The run-time table: start-up values and the install script's "replace"
// values.
class Symbols : public SymbolTable {
};

// Product definitions ("ProductDefs.xml").
class InstallerProductDefs : public SymbolTable {
};

// Product data ("ProductData.xml"): a missing value is empty, except
// DisplayProductName, which defaults to "Tarvolin Updater".
class InstallerProductData : public SymbolTable {
public:
    std::string UnmappedSymbolSubstitution(const char* key) const override;
};

// Localised texts: a missing key shows as "<key>".
class LocalizationTable : public SymbolTable {
public:
    std::string UnmappedSymbolSubstitution(const char* key) const override;
};

// The localised message texts ("Localization.xml").
class InstallerLocalization : public LocalizationTable {
};

// The localised texts of the user-interface pages ("PageLocalization.xml").
class PageLocalization : public LocalizationTable {
};

// The metrics of the user-interface pages ("PageVisuals.xml").
class PageVisuals : public LocalizationTable {
};

// A short-lived table of start-up paths (bootstrap, bundle, disc): a missing
// key becomes "?".
class InstallerTomeSymbolTable : public SymbolTable {
public:
    std::string UnmappedSymbolSubstitution(const char* key) const override;
};

// The program-wide tables.
extern class Symbols Symbols;
extern class InstallerProductDefs InstallerProductDefs;
extern class InstallerProductData InstallerProductData;
extern class InstallerLocalization InstallerLocalization;
extern class PageLocalization PageLocalization;
extern class PageVisuals PageVisuals;
