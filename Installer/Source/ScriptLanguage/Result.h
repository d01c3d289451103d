// Results of the installer: the outcome of every parser step, file call and
// operation phase, a severity and a message text, combined by keeping the
// worse of two results. Also the builders of message texts.
//
// Severities are ordered: SUCCESS < MESSAGE < WARNING < ERROR < CANCEL.
// A result counts as failed from ERROR up. A merge replaces the kept result,
// severity and text, by a new result of equal or higher severity, so of two
// results of equal severity the later one is kept. Merge loops start from
// the default (SUCCESS, empty text).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Result {
public:
    static constexpr uint32_t SUCCESS = 0;
    static constexpr uint32_t MESSAGE = 1;
    static constexpr uint32_t WARNING = 2;
    static constexpr uint32_t ERROR = 3;
    static constexpr uint32_t CANCEL = 4;

    // SUCCESS with an empty text.
    Result() = default;
    // The severity with an empty text.
    Result(uint32_t severity) : m_severity(severity) {}
    Result(int severity) : m_severity(static_cast<uint32_t>(severity)) {}
    // The severity and a copy of the text.
    Result(uint32_t severity, std::string message)
        : m_severity(severity), m_message(std::move(message))
    {
    }
    Result(int severity, std::string message)
        : m_severity(static_cast<uint32_t>(severity)), m_message(std::move(message))
    {
    }
    Result(uint32_t severity, const char* message)
        : m_severity(severity), m_message(message ? message : "")
    {
    }
    Result(int severity, const char* message)
        : m_severity(static_cast<uint32_t>(severity)), m_message(message ? message : "")
    {
    }
    // A fixed error text: severity ERROR (never SUCCESS). A null text gives
    // ERROR with an empty message.
    Result(const char* message) : m_severity(ERROR), m_message(message ? message : "") {}
    Result(std::nullptr_t) = delete;

    Result(const Result&) = default;
    Result(Result&&) noexcept = default;
    Result& operator=(const Result&) = default;
    Result& operator=(Result&&) noexcept = default;

    uint32_t GetSeverity() const { return m_severity; }
    const std::string& GetMessage() const { return m_message; }
    const char* GetText() const { return m_message.c_str(); }
    void SetMessage(std::string message) { m_message = std::move(message); }

    // ERROR or CANCEL (severity above WARNING).
    bool IsFailure() const { return m_severity > WARNING; }
    // Below ERROR: callers go on while this holds.
    bool IsOK() const { return m_severity < ERROR; }
    bool IsSuccess() const { return m_severity == SUCCESS; }

    // Keeps the worse result: other replaces this one, severity and text,
    // when its severity is greater than or equal to this one's.
    Result& Merge(const Result& other)
    {
        if (other.m_severity >= m_severity)
            *this = other;
        return *this;
    }
    Result& Merge(Result&& other)
    {
        if (other.m_severity >= m_severity)
            *this = std::move(other);
        return *this;
    }

    // The severity's name as the error log prints it, seven characters wide:
    // "SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL"; "UNKNOWN" for a
    // value above CANCEL.
    static const char* GetSeverityName(uint32_t severity);
    const char* GetSeverityName() const { return GetSeverityName(m_severity); }

    bool operator==(const Result& other) const = default;

private:
    uint32_t m_severity = SUCCESS;
    std::string m_message;
};

// A fixed text with severity CANCEL.
Result MakeCancelResult(const char* message);

// The results of one step in the order they arrived (warnings and messages
// too, despite the engine calling it "errors").
using ResultList = std::vector<Result>;

// True when any result of the list is ERROR or CANCEL.
bool ContainsFailure(const ResultList& results);
// The merge of every result of the list, in order (SUCCESS for none).
Result MergeAll(const ResultList& results);

// Message texts, at most 1023 bytes (longer texts are cut, not refused).
//
// FormatLocalized first replaces the {Key}s of the format through the
// localisation table (InstallerLocalization) and then formats the arguments
// into the result. The replaced text is used as the printf format when each
// of its conversions takes an argument that the unreplaced format supplies,
// of the kind it supplies: a translation may use fewer of the arguments, in
// order or by position ("%2$s"). A conversion the caller does not supply, or
// %n, makes the replaced text returned as it is, without formatting, so a
// data file can never make the formatter read arguments that were not
// passed. "%%" is a literal percent. Arguments are inserted after the
// replacement, so keys inside argument values stay.
std::string FormatLocalized(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same without the replacement (log lines, file names, path patterns).
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
