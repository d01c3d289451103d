// Assertions: a failed assertion is reported on standard error and appended
// to "Errors/Assert.log" in the user's state folder (File::GetStateFolderPath),
// and the process aborts.
// There is no way to continue after a failed assertion.
#pragma once

#include <cstdint>

namespace Tarvolin::Debug {

// (expression, message, source path, line)
using AssertionHandler = void (*)(const char* expression, const char* message,
                                  const char* sourcePath, int32_t line);

// Calls the assertion handler (the default handler below; the system never
// changes it). Callers pass the expression's text, a detail text (such as
// one made with Tarvolin::String::FormatFixed<N>), their source path and line.
[[noreturn]] void Assert(const char* expression, const char* message, const char* sourcePath,
                         int32_t line);
// The same with an empty message.
[[noreturn]] void AssertExpression(const char* expression, const char* sourcePath, int32_t line);

// The default handler: writes
//   "YYYY/MM/DD hh:mm:ss  <path>(<line>) : Assertion failed: <expr>  \"<message>\"\n"
// (UTC, '\' in the path turned into '/') to standard error and appends it to
// <state folder>Errors/Assert.log (~/.local/state/Tarvolin/Errors/Assert.log
// unless $XDG_STATE_HOME says otherwise), then aborts. A folder or log that
// cannot be made leaves only the standard-error line.
[[noreturn]] void DefaultAssertionHandler(const char* expression, const char* message,
                                          const char* sourcePath, int32_t line);

// A diagnostic: a broken condition reported exactly as a failed assertion
// is (the same line on standard error and in Errors/Assert.log), after which
// the caller goes on. For code that reports what it cannot repair and then
// carries on as designed.
void ReportDiagnostic(const char* expression, const char* message, const char* sourcePath,
                      int32_t line);

} // namespace Tarvolin::Debug

#define TARVOLIN_ASSERT(expr)                                                                     \
    ((expr) ? static_cast<void>(0) : ::Tarvolin::Debug::AssertExpression(#expr, __FILE__, __LINE__))

// Reports a diagnostic (the text as its message) and goes on.
#define TARVOLIN_DIAGNOSTIC(expr, text)                                                           \
    ::Tarvolin::Debug::ReportDiagnostic((expr), (text), __FILE__, __LINE__)

#define TARVOLIN_ASSERT_TEXT(expr, text)                                                          \
    ((expr) ? static_cast<void>(0) : ::Tarvolin::Debug::Assert(#expr, (text), __FILE__, __LINE__))
