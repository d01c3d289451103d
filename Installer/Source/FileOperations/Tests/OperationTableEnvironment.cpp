// Registers the real operation classes before the first test of the
// program, as the installer's start-up does, for the tests that parse
// scripts. It only sets the element table's factories: nothing else of the
// process (the random generator, folders, symbols) is touched, so a test
// that needs a fresh process still gets one.

#include <gtest/gtest.h>

#include "Installer/Source/FileOperations/OperationTable.h"

namespace {

class OperationTableEnvironment : public ::testing::Environment {
public:
    void SetUp() override { RegisterFileOperations(); }
};

// A plain object of the test program (not an archive member), so the
// linker keeps it and its registration runs before main.
[[maybe_unused]] ::testing::Environment* const s_environment =
    ::testing::AddGlobalTestEnvironment(new OperationTableEnvironment);

} // namespace
