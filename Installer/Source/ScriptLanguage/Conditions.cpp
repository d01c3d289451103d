#include "Installer/Source/ScriptLanguage/Conditions.h"

#include <climits>
#include <cstdio>

#include "Installer/Source/ScriptLanguage/AttributeParser.h"
#include "Installer/Source/ScriptLanguage/ConditionHooks.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "System/SystemInfo.h"

namespace {

constexpr const char* k_moduleName = "Conditions";

// Appended to the texts of malformed "if", "else" and "dataset" elements.
Result WithLine(const Result& result, uint32_t line)
{
    return Result(result.GetSeverity(),
                  FormatText("%s (Used on line %u of the installer file list.)", result.GetText(),
                             static_cast<unsigned>(line)));
}

} // namespace

int32_t ParseLeadingInteger(const char* text)
{
    if (text == nullptr)
        return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // Accumulate the magnitude up to one past INT32_MAX, then stop growing.
    constexpr int64_t k_limit = static_cast<int64_t>(INT32_MAX) + 1;
    int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > k_limit)
            magnitude = k_limit;
    }
    const int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX)
        return INT32_MAX;
    return static_cast<int32_t>(value); // -2^31 at most in magnitude
}

// --- Conditions ---------------------------------------------------------------

class Conditions Conditions;

Conditions::Conditions() : Tarvolin::Using::ScopedUse(k_moduleName)
{
    Tarvolin::Using::AddDependency(k_moduleName, Tarvolin::Using::k_memoryModule);
}

Conditions::~Conditions()
{
    Tarvolin::Mutex::ScopedLock lock(m_lock);
    m_persistent.clear();
    m_temporary.clear();
}

void Conditions::Change(NameSet& set, const char* name, bool value)
{
    if (name == nullptr)
        return;
    if (value) {
        if (set.find(Tarvolin::SharedString::Borrow(name)) == set.end())
            set.insert(Tarvolin::SharedString(name));
    } else {
        const auto found = set.find(Tarvolin::SharedString::Borrow(name));
        if (found != set.end())
            set.erase(found);
    }
}

void Conditions::Set(const char* name, bool value)
{
    Tarvolin::Mutex::ScopedLock lock(m_lock);
    Change(m_persistent, name, value);
}

void Conditions::SetTemporary(const char* name, bool value)
{
    Tarvolin::Mutex::ScopedLock lock(m_lock);
    Change(m_temporary, name, value);
}

void Conditions::ClearTemporary()
{
    Tarvolin::Mutex::ScopedLock lock(m_lock);
    m_temporary.clear();
}

bool Conditions::IsSet(const char* name) const
{
    if (name == nullptr)
        return false;
    const Tarvolin::SharedString key = Tarvolin::SharedString::Borrow(name);
    Tarvolin::Mutex::ScopedLock lock(m_lock);
    return m_persistent.find(key) != m_persistent.end() ||
           m_temporary.find(key) != m_temporary.end();
}

uint64_t Conditions::GetCpuMegahertz(uint64_t cpuFrequencyHz)
{
    constexpr uint64_t k_rounding = 20000000;
    const uint64_t sum =
        cpuFrequencyHz > UINT64_MAX - k_rounding ? UINT64_MAX : cpuFrequencyHz + k_rounding;
    return sum / 1000000;
}

void Conditions::SetSystemFigureConditions(uint64_t physicalMemoryBytes, uint64_t cpuFrequencyHz,
                                           int32_t requiredMegabytes, int32_t requiredMegahertz)
{
    // The requirements compare as unsigned 32-bit numbers: a negative one
    // counts as a very large one.
    const auto isEnough = [](uint64_t figure, int32_t required) {
        return figure > UINT32_MAX ||
               static_cast<uint32_t>(figure) >= static_cast<uint32_t>(required);
    };
    const bool enoughRAM = physicalMemoryBytes == 0 ||
                           isEnough(physicalMemoryBytes >> 20, requiredMegabytes);
    const bool enoughCPU =
        cpuFrequencyHz == 0 || isEnough(GetCpuMegahertz(cpuFrequencyHz), requiredMegahertz);
    if (enoughRAM)
        Set("EnoughRAM", true);
    if (enoughCPU)
        Set("EnoughCPU", true);
}

void Conditions::SetPlatformConditions()
{
    Set("MacOS", true);
    if (InstallerUserIsAdmin())
        Set("IsAdmin", true);

    int32_t requiredMegabytes =
        ParseLeadingInteger(InstallerProductData.Substitute("{MacOS_SuggestedRAM}").c_str());
    if (requiredMegabytes == 0)
        requiredMegabytes =
            ParseLeadingInteger(InstallerProductData.Substitute("{SuggestedRAM}").c_str());
    const int32_t requiredMegahertz =
        ParseLeadingInteger(InstallerProductData.Substitute("{Intel_SuggestedMHz}").c_str());

    SetSystemFigureConditions(Tarvolin::System::GetPhysicalMemory(),
                              Tarvolin::System::GetCpuFrequency(), requiredMegabytes,
                              requiredMegahertz);
    SetPatcherConditions(*this);
}

// --- ComparisonParser -------------------------------------------------------

namespace {

// The condition being evaluated: every attribute is one step, applied in
// document order with no precedence.
struct ConditionEvaluation {
    const class Conditions* conditions = &::Conditions;
    bool value = false;

    Result Or(const char* name)
    {
        value = value || conditions->IsSet(name);
        return Result();
    }
    Result OrNot(const char* name)
    {
        value = value || !conditions->IsSet(name);
        return Result();
    }
    Result And(const char* name)
    {
        value = value && conditions->IsSet(name);
        return Result();
    }
    Result AndNot(const char* name)
    {
        value = value && !conditions->IsSet(name);
        return Result();
    }
};

#define TARVOLIN_NUMBERED_CONDITION(prefix, member)                                                \
    {prefix, member}, {prefix "1", member}, {prefix "2", member}, {prefix "3", member},            \
        {prefix "4", member}, {prefix "5", member}, {prefix "6", member}, {prefix "7", member},    \
        {prefix "8", member}, {prefix "9", member}

const AttributeParser<ConditionEvaluation>& GetConditionTable()
{
    static const AttributeParser<ConditionEvaluation> s_table = {
        {"true_condition", &ConditionEvaluation::Or},
        {"false_condition", &ConditionEvaluation::OrNot},
        TARVOLIN_NUMBERED_CONDITION("or_true_condition", &ConditionEvaluation::Or),
        TARVOLIN_NUMBERED_CONDITION("or_false_condition", &ConditionEvaluation::OrNot),
        TARVOLIN_NUMBERED_CONDITION("and_true_condition", &ConditionEvaluation::And),
        TARVOLIN_NUMBERED_CONDITION("and_false_condition", &ConditionEvaluation::AndNot),
    };
    return s_table;
}

#undef TARVOLIN_NUMBERED_CONDITION

} // namespace

Result ComparisonParser::StartIf(const char** attributes)
{
    ConditionEvaluation evaluation;
    Result result = GetConditionTable().Parse(&evaluation, attributes);
    // A condition that could not be read skips its content.
    bool skip = !evaluation.value;
    if (result.IsFailure()) {
        result = WithLine(result, GetCurrentLineNumber());
        skip = true;
    }

    ++m_depth;
    if (m_lostLevels != 0 || (m_comparisonStack & 0x80000000u) != 0) {
        // Shifting would drop a skipping level. Everything here is inside
        // skipped content already; count the level so that its end and its
        // "else" leave the kept levels alone.
        ++m_lostLevels;
        result.Merge(Result(
            Result::ERROR,
            LocalizedFormat("An <if> tag is nested too deeply. (Used on line %u of the "
                            "installer file list.) {ContactTechSupport} (ComparisonParser::StartIf)",
                            static_cast<unsigned>(GetCurrentLineNumber()))));
        return result;
    }
    m_comparisonStack = (m_comparisonStack << 1) | (skip ? 1u : 0u);
    return result;
}

Result ComparisonParser::EndIf(const char** /*attributes*/)
{
    // Every "/if" has had its "if" (the XML nesting guarantees it), so the
    // depth is never 0 here; stay balanced even so.
    if (m_depth == 0)
        return Result();
    --m_depth;
    if (m_lostLevels != 0)
        --m_lostLevels;
    else
        m_comparisonStack >>= 1;
    return Result();
}

Result ComparisonParser::StartElse(const char** /*attributes*/)
{
    // Outside any "if" the inversion acts on the empty stack: the content is
    // skipped and the end restores the stack. That is harmless and scripts
    // may hold it, so it is only noted.
    if (m_depth == 0) {
        std::printf("An <else> tag is outside any <if> tag. (Used on line %u of the installer file "
                    "list.) (ComparisonParser::StartElse)\n",
                    static_cast<unsigned>(GetCurrentLineNumber()));
        std::fflush(stdout);
    }
    if (m_lostLevels == 0)
        m_comparisonStack ^= 1u;
    return Result();
}

Result ComparisonParser::EndElse(const char** /*attributes*/)
{
    if (m_lostLevels == 0)
        m_comparisonStack ^= 1u;
    return Result();
}

Result ComparisonParser::StartThen(const char** /*attributes*/) { return Result(); }

Result ComparisonParser::EndThen(const char** /*attributes*/) { return Result(); }

// --- DatasetParser ----------------------------------------------------------

namespace {

struct DatasetAttributes {
    std::vector<std::string>* names;
    uint32_t added = 0;

    Result SetName(const char* value)
    {
        names->emplace_back(value ? value : "");
        ++added;
        return Result();
    }
};

} // namespace

Result DatasetParser::StartDataset(const char** attributes)
{
    static const AttributeParser<DatasetAttributes> s_table = {
        {"name", &DatasetAttributes::SetName},
    };
    DatasetAttributes dataset{&m_names};
    Result result = s_table.Parse(&dataset, attributes);
    if (result.IsFailure()) {
        result = WithLine(result, GetCurrentLineNumber());
    } else if (dataset.added == 0) {
        result.Merge(Result(Result::ERROR,
                            LocalizedFormat("A dataset tag is missing its name. (Used on line %u "
                                            "of the installer file list.) {ContactTechSupport} "
                                            "(DatasetParser::StartDataset)",
                                            static_cast<unsigned>(GetCurrentLineNumber()))));
    }
    // A malformed dataset never applies its content.
    m_open.push_back(OpenDataset{dataset.added, result.IsFailure()});
    if (result.IsFailure())
        ++m_malformedOpen;
    UpdateValidity();
    return result;
}

Result DatasetParser::EndDataset(const char** /*attributes*/)
{
    if (m_open.empty())
        return Result();
    uint32_t added = m_open.back().addedNames;
    if (m_open.back().malformed)
        --m_malformedOpen;
    m_open.pop_back();
    while (added-- > 0 && !m_names.empty())
        m_names.pop_back();
    UpdateValidity();
    return Result();
}

void DatasetParser::UpdateValidity()
{
    if (m_open.empty()) {
        m_isValidSet = true;
        return;
    }
    m_isValidSet = m_malformedOpen == 0 && InstallerDatasetsEnabled(m_names);
}
