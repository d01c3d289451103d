// Which elements of an install script take effect.
//
// Conditions: the one global set of named flags that scripts test (the
// platform, administrator rights, enough memory and processor speed, flags
// of the command line and flags the engine sets while it installs). It has
// a persistent part and a temporary part that the engine empties at each
// reset. Names are compared exactly and case-sensitively.
//
// ComparisonParser: the condition attributes of "if" and, for the nesting of
// "if", "then" and "else", one bit per level telling whether that level's
// content is skipped (innermost level in bit 0).
//
// DatasetParser: the open "dataset" elements and whether their content
// applies; on this platform the content of every named dataset is skipped.
//
// FileListParser derives from both parsers and asks them, for every element
// that makes or changes something, whether to skip it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "Installer/Source/ScriptLanguage/Result.h"
#include "System/Mutex.h"
#include "System/SharedString.h"
#include "System/String.h"
#include "System/Using.h"

// The leading decimal integer of a text as the condition and script code
// reads numbers: leading blanks, an optional sign, then digits; 0 when
// there are none (also for null). A value outside the signed 32-bit range
// is clamped to it instead of overflowing.
int32_t ParseLeadingInteger(const char* text);

// The condition set. Safe to use from several threads at once: the
// self-update thread sets a condition while the engine reads them; every
// operation takes the set's lock.
class Conditions : public Tarvolin::Using::ScopedUse {
public:
    // Takes one use of the module "Conditions" (which depends on
    // "Tarvolin::Memory"); both parts empty.
    Conditions();
    ~Conditions();
    Conditions(const Conditions&) = delete;
    Conditions& operator=(const Conditions&) = delete;

    // On true adds a copy of the name to the persistent part, on false
    // removes it. Setting a name again or removing an absent one changes
    // nothing; a null name is ignored.
    void Set(const char* name, bool value);
    // The same on the temporary part.
    void SetTemporary(const char* name, bool value);
    // Empties the temporary part.
    void ClearTemporary();
    // True when the name is in either part (null: false).
    bool IsSet(const char* name) const;

    // Sets the system conditions: "MacOS" (the platform name install
    // scripts of this installer test), "IsAdmin" when the user is an
    // administrator, "EnoughRAM" and "EnoughCPU" from the machine's figures
    // against the product data's "{MacOS_SuggestedRAM}" (or, when that reads
    // as 0, "{SuggestedRAM}") in MiB and "{Intel_SuggestedMHz}"; then hands
    // the set to SetPatcherConditions.
    void SetPlatformConditions();

    // The memory and speed part of SetPlatformConditions for given figures:
    // memory in bytes, processor clock in Hz (0 for a figure the system does
    // not report), and the requirements as read from the product data.
    // "EnoughRAM" is set when memory >> 20 does not fit in 32 bits or is at
    // least the requirement taken as unsigned 32-bit (a negative requirement
    // counts as a very large one); "EnoughCPU" likewise for
    // (Hz + 20,000,000) / 1,000,000. A figure of 0 means unknown and counts
    // as enough: a machine is not refused for what it cannot tell us.
    void SetSystemFigureConditions(uint64_t physicalMemoryBytes, uint64_t cpuFrequencyHz,
                                   int32_t requiredMegabytes, int32_t requiredMegahertz);

    // Processor speed in MHz as the conditions count it:
    // (Hz + 20,000,000) / 1,000,000 in unsigned 64-bit arithmetic (saturating).
    static uint64_t GetCpuMegahertz(uint64_t cpuFrequencyHz);

private:
    using NameSet = std::unordered_set<Tarvolin::SharedString, Tarvolin::String::Hasher,
                                       Tarvolin::String::EqualTo>;
    static void Change(NameSet& set, const char* name, bool value);

    mutable Tarvolin::Mutex m_lock;
    NameSet m_persistent;
    NameSet m_temporary;
};

extern class Conditions Conditions;

// The "if", "then" and "else" handlers. Each returns a Result; the element
// tables of FileListParser bind them.
class ComparisonParser {
public:
    // Levels that fit in m_comparisonStack.
    static constexpr uint32_t k_maximumLevels = 32;

    ComparisonParser() = default;
    virtual ~ComparisonParser() = default;
    ComparisonParser(const ComparisonParser&) = delete;
    ComparisonParser& operator=(const ComparisonParser&) = delete;

    // True while some open level skips its content.
    bool IsSkipping() const { return m_comparisonStack != 0 || m_lostLevels != 0; }

    // Evaluates the condition attributes strictly left to right, starting
    // from false (see the table in Conditions.cpp), and opens a level that
    // skips its content when the condition is false. An attribute that no
    // condition name binds gives ERROR with the line number; the level is
    // still opened, skipping its content, so that "/if" stays balanced.
    // Opening a level while the outermost of 32 kept levels skips would lose
    // that level: that gives ERROR with the line number, and the level is
    // counted so that its "/if" and "else" stay balanced (its content is
    // skipped anyway).
    Result StartIf(const char** attributes);
    // Closes the innermost level.
    Result EndIf(const char** attributes);
    // Invert the innermost level for the content of "else". An "else"
    // outside any "if" still inverts (so its content is skipped and "/else"
    // restores the empty stack); it is noted on standard output with the
    // line number, and is no error.
    Result StartElse(const char** attributes);
    Result EndElse(const char** attributes);
    // Change nothing.
    Result StartThen(const char** attributes);
    Result EndThen(const char** attributes);

    uint32_t GetComparisonStack() const { return m_comparisonStack; }
    // Open "if" levels, kept and lost.
    uint32_t GetDepth() const { return m_depth; }

protected:
    // The line of the script being parsed, for messages.
    virtual uint32_t GetCurrentLineNumber() const = 0;

    // One bit per kept level, innermost in bit 0; a 1 skips.
    uint32_t m_comparisonStack = 0;

private:
    // Open "if" levels.
    uint32_t m_depth = 0;
    // Levels opened past the 32 kept ones (all inside skipped content).
    uint32_t m_lostLevels = 0;
};

// The "dataset" handlers.
class DatasetParser {
public:
    DatasetParser() = default;
    virtual ~DatasetParser() = default;
    DatasetParser(const DatasetParser&) = delete;
    DatasetParser& operator=(const DatasetParser&) = delete;

    // True while the content of the open datasets does not apply.
    bool IsSkipping() const { return !m_isValidSet; }

    // Applies the attributes ("name" appends its value to the open names)
    // and updates the validity. Every "dataset" element counts as one open
    // element whatever its attributes: one without a name, or with an
    // attribute the table does not bind, gives ERROR with the line number
    // and skips its content, and its end removes only what its start added.
    Result StartDataset(const char** attributes);
    // Removes the names that the matching start added; SUCCESS.
    Result EndDataset(const char** attributes);

    const std::vector<std::string>& GetNames() const { return m_names; }
    // Open "dataset" elements.
    size_t GetDepth() const { return m_open.size(); }

protected:
    virtual uint32_t GetCurrentLineNumber() const = 0;

    bool m_isValidSet = true;

private:
    void UpdateValidity();

    struct OpenDataset {
        uint32_t addedNames;
        bool malformed;
    };

    // Names of the open datasets, outermost first.
    std::vector<std::string> m_names;
    // One record per open "dataset" element.
    std::vector<OpenDataset> m_open;
    // How many of m_open are malformed, so that the validity is known
    // without walking every open element (deep nesting stays linear).
    size_t m_malformedOpen = 0;
};
