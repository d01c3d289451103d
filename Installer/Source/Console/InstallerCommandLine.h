// What the installer program answers from its command line alone, before
// any front end or start-up: the usage text ("--help", "-h"), the version
// ("--version"), a warning that names an option the reading stopped at
// (unknown, or missing its value), and the folder options that cannot work:
// "--tomes", "--path" or "--destination" given as a relative path, and a
// "--tomes" or "--path" that does not exist (or a "--tomes" that is no
// folder).
#pragma once

#include <cstdio>
#include <string>

// The exit statuses of tarvolin-installer.
inline constexpr int k_exitInstalled = 0; // a successful install (and --help, --version)
inline constexpr int k_exitNotInstalled = 1; // the install failed or was stopped
inline constexpr int k_exitRefused = 2; // start-up (or the command line) refused the run
inline constexpr int k_exitIncomplete = 3; // installed, but something the script asked for was not done

// The program's version: the four-part version of its bundle when it runs
// inside one that has a version, else the one it was built as.
std::string InstallerProgramVersion();

// Reads the command line (the options keep their values) and answers what
// the line alone decides: -1 when the run goes on, else the exit status
// (the text printed: usage and version to out, the rest to error). A
// warning does not stop the run.
int AnswerCommandLine(int argc, const char* const* argv, FILE* out, FILE* error);
