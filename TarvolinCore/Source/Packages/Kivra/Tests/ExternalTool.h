#pragma once
// Runs an outside program (no shell) with bytes on its standard input and
// collects its standard output, for checking our codecs against the real
// tools.

#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport/TestSupport.h"

namespace ToolTest {

struct ToolResult {
    int exitCode = -1; // -1: could not be started or did not exit normally
    std::vector<uint8_t> output;
};

// Finds a program on PATH; empty when it is not there.
using Tarvolin::Test::FindProgram;

inline ToolResult RunTool(const std::vector<std::string>& argv, const std::vector<uint8_t>& input)
{
    Tarvolin::Test::ProgramOptions options;
    options.input.assign(input.begin(), input.end());
    const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram(argv, options);
    ToolResult result;
    result.exitCode = run.exitCode;
    result.output.assign(run.output.begin(), run.output.end());
    return result;
}

} // namespace ToolTest
