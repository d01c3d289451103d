// Assertions: report the broken invariant, then stop the process.
#include "System/Assert.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstring>

#include "System/File/File.h"
#include "System/File/Path.h"
#include "System/String.h"
#include "System/Time.h"

namespace Tarvolin::Debug {

namespace {

// Set at start to the default handler and not changed by the system.
const AssertionHandler g_assertionHandler = DefaultAssertionHandler;

// An assertion that fails while the report of another is being written
// (on the same thread) only aborts.
thread_local bool t_reporting = false;

// Whether a debugger traces this process (TracerPid in /proc/self/status).
bool DebuggerAttached()
{
    FILE* status = fopen("/proc/self/status", "re");
    if (status == nullptr)
        return false;
    char line[256];
    bool attached = false;
    while (fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            attached = atoi(line + 10) != 0;
            break;
        }
    }
    fclose(status);
    return attached;
}

void AppendToLog(const char* line)
{
    // In the user's state folder: the application's own folder is
    // read-only once installed.
    char folder[1024];
    if (!File::GetStateFolderPath(folder, sizeof folder))
        return;
    // A path that does not fit is not cut and used: the log is skipped.
    if (String::Length(folder) + String::Length("Errors/Assert.log") + 1 > sizeof folder)
        return;
    String::Append(folder, "Errors", sizeof folder);
    // A folder that cannot be made (a read-only state folder) leaves only
    // the standard-error line.
    File::CreateDirectoryEx(folder, true, false);
    String::Append(folder, "/Assert.log", sizeof folder);
    char path[1024];
    String::MakeUnixPath(folder, path, sizeof path);
    FILE* log = fopen(path, "ae");
    if (log == nullptr)
        return;
    fputs(line, log);
    fclose(log);
}

// Writes the report line to standard error and the log; false when a report
// of this thread is being written already (an assertion inside the report).
bool WriteReport(const char* expression, const char* message, const char* sourcePath,
                 int32_t line)
{
    if (t_reporting)
        return false;
    t_reporting = true;
    Time::Calendar calendar{};
    Time::ToCalendar(Time::GetTimestamp(), calendar);
    char source[256];
    String::MakeUnixPath(sourcePath != nullptr ? sourcePath : "", source, sizeof source);
    char text[2048];
    String::Format(text, sizeof text,
                   "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n",
                   calendar.year, calendar.month, calendar.day, calendar.hour, calendar.minute,
                   calendar.second, source, line, expression != nullptr ? expression : "",
                   message != nullptr ? message : "");
    fputs(text, stderr);
    fflush(stderr);
    AppendToLog(text);
    t_reporting = false;
    return true;
}

} // namespace

void DefaultAssertionHandler(const char* expression, const char* message, const char* sourcePath,
                             int32_t line)
{
    if (WriteReport(expression, message, sourcePath, line)) {
        t_reporting = true;
        if (DebuggerAttached())
            raise(SIGTRAP);
    }
    abort();
}

void ReportDiagnostic(const char* expression, const char* message, const char* sourcePath,
                      int32_t line)
{
    WriteReport(expression, message, sourcePath, line);
}

void Assert(const char* expression, const char* message, const char* sourcePath, int32_t line)
{
    g_assertionHandler(expression, message, sourcePath, line);
    abort();
}

void AssertExpression(const char* expression, const char* sourcePath, int32_t line)
{
    Assert(expression, "", sourcePath, line);
}

} // namespace Tarvolin::Debug
