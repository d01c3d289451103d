// Helpers of the uninstall-data tests: a fixture that runs scripts with the
// uninstall-data operations through the real parser, pass loop and conflict
// manager in a private folder; outside readers of the written files (xmllint
// and Python's expat); golden files with the private folder's path in place
// of a marker.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Installer/Source/FileOperations/Tests/OperationTestSupport.h"
#include "TestSupport/TestSupport.h"

namespace UninstallTest {

// The marker that stands for the private folder in golden files.
inline constexpr const char* k_rootMarker = "@ROOT@";

inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A golden file of Tests/Data/UninstallData (read as bytes).
inline std::string Golden(const std::string& name)
{
    return Tarvolin::Test::ReadFile(std::string(TARVOLIN_TEST_DATA_DIR) + "/UninstallData/" + name);
}

// xmllint's complaint about a file ("" when it accepts it).
inline std::string XmllintComplaint(const std::string& path)
{
    Tarvolin::Test::ProgramOptions options;
    options.withStandardError = true;
    const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram({"xmllint", "--noout", path}, options);
    if (run.exitCode == 0)
        return {};
    return run.output.empty() ? "xmllint failed" : run.output;
}

// xmlwf's (expat's own) complaint about a file ("" when it accepts it).
inline std::string XmlwfComplaint(const std::string& path)
{
    Tarvolin::Test::ProgramOptions options;
    options.withStandardError = true;
    const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram({"xmlwf", path}, options);
    if (run.exitCode == 0 && run.output.empty())
        return {};
    return run.output.empty() ? "xmlwf failed" : run.output;
}

// Reads uninstall files with Python's expat: per file a line "== <path>",
// then one line per element of interest, in document order:
//   F<TAB>path<TAB>type<TAB>option_message   an uninstall_file
//   D<TAB>path<TAB>type<TAB>option_message   an uninstall_folder
//   P<TAB>product                            the uninstall element
//   L<TAB>name<TAB>sorted attributes         any other element without a
//                                            child below the root
// or "!<TAB>error" when expat refuses the file. Control characters are
// written as \xNN so the lines stay lines.
inline const char* const k_pythonReader = R"PY(
import sys
import xml.parsers.expat

def show(text):
    return ''.join(c if c >= ' ' and c != '\x7f' else '\\x%02X' % ord(c) for c in text)

for path in sys.argv[1:]:
    print('== ' + path)
    out = []
    depth = [0]
    def start(name, attrs):
        depth[0] += 1
        if name == 'uninstall_file' or name == 'uninstall_folder':
            out.append('\t'.join(['F' if name == 'uninstall_file' else 'D', show(attrs.get('path', '')),
                                  show(attrs.get('type', '')), show(attrs.get('option_message', ''))]))
        elif name == 'uninstall':
            out.append('P\t' + show(attrs.get('product', '')))
        elif depth[0] == 2 and name != 'localization':
            out.append('L\t' + name + '\t' + ' '.join(k + '=' + show(v) for k, v in sorted(attrs.items())))
    def end(name):
        depth[0] -= 1
    parser = xml.parsers.expat.ParserCreate()
    parser.StartElementHandler = start
    parser.EndElementHandler = end
    try:
        with open(path, 'rb') as f:
            parser.ParseFile(f)
        for line in out:
            print(line)
    except xml.parsers.expat.ExpatError as e:
        print('!\t' + str(e))
)PY";

// The Python reader's lines for each file (without the "==" lines), in the
// order of the paths; empty when python3 could not run.
inline std::vector<std::vector<std::string>> PythonRead(const std::vector<std::string>& paths)
{
    std::vector<std::string> argv = {"python3", "-c", k_pythonReader};
    argv.insert(argv.end(), paths.begin(), paths.end());
    const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram(argv);
    std::vector<std::vector<std::string>> files;
    if (run.exitCode != 0)
        return files;
    size_t start = 0;
    while (start < run.output.size()) {
        size_t end = run.output.find('\n', start);
        if (end == std::string::npos)
            end = run.output.size();
        const std::string line = run.output.substr(start, end - start);
        if (line.rfind("== ", 0) == 0)
            files.emplace_back();
        else if (!files.empty())
            files.back().push_back(line);
        start = end + 1;
    }
    return files;
}

// The engine fixture with an empty conflict manager, the product data and
// localisation tables emptied, and the paths of a private folder.
class UninstallFixture : public OperationTest::OperationFixture {
protected:
    void SetUp() override
    {
        OperationFixture::SetUp();
        ::ConflictManager.Reset();
        ::InstallerLocalization.Clear();
        ::InstallerProductData.Clear();
    }
    void TearDown() override
    {
        ::ConflictManager.Reset();
        ::InstallerProductData.Clear();
        ::InstallerProductData.RevertToPermanent();
        OperationFixture::TearDown();
    }

    // The disk path of a name below the private folder ("" for the folder).
    std::string Disk(const std::string& relative = {}) const
    {
        return relative.empty() ? m_folder.Folder() : m_folder.Path(relative);
    }
    // The same in back-slash form, as the conflict manager holds it.
    std::string Key(const std::string& relative = {}) const { return SlashesToBackslashes(Disk(relative)); }

    void MakeFile(const std::string& relative, const std::string& contents) const
    {
        std::filesystem::create_directories(std::filesystem::path(Disk(relative)).parent_path());
        ASSERT_TRUE(Tarvolin::Test::WriteFile(Disk(relative), contents)) << relative;
    }
    std::string Read(const std::string& relative) const { return Tarvolin::Test::ReadFile(Disk(relative)); }
    bool Exists(const std::string& relative) const
    {
        std::error_code error;
        return std::filesystem::symlink_status(Disk(relative), error).type() !=
               std::filesystem::file_type::not_found;
    }
    // Writes into the working path a pass writes to.
    void WriteWorking(uint32_t pass, const std::string& relative, const std::string& contents) const
    {
        std::string working;
        ::ConflictManager.GetWorkingPathInPass(working, pass, Key(relative));
        ASSERT_TRUE(Tarvolin::Test::WriteFile(BackslashesToSlashes(working), contents)) << working;
    }
    // The state of a path's entry for the pass, -1 when there is none.
    int State(const std::string& relative, uint32_t pass) const
    {
        const auto& objects = ::ConflictManager.GetObjects();
        const auto found = objects.find(Key(relative));
        if (found == objects.end() || found->second.pass.size() <= pass)
            return -1;
        return static_cast<int>(found->second.pass[pass].state);
    }
    // The text with the private folder's path replaced by the marker.
    std::string Marked(const std::string& text) const { return ReplaceAll(text, Disk(), k_rootMarker); }

    // The install folder ("user" location): the private folder's "Game",
    // in back-slash form with its closing separator.
    void UseGameFolder() { ::InstallerState.AssignString(InstallerState::k_installPath, Key("Game") + "\\"); }

    // Reads the script and runs validate, calculate and conflict passes;
    // the conflict pass's results go to errors.
    void Prepare(const std::string& script, ResultList* errors = nullptr)
    {
        ASSERT_EQ(Load(script), Result());
        ASSERT_TRUE(Run(EngineTest::k_validate));
        ASSERT_TRUE(Run(EngineTest::k_calculate));
        ResultList local;
        ResultList& results = errors != nullptr ? *errors : local;
        ASSERT_TRUE(Run(EngineTest::k_conflict, &results)) << MergeAll(results).GetMessage();
    }
    // Creates the objects, calls beforeExecute (which writes what the other
    // operations of the test's plan would write), runs the execute pass
    // (results to errors) and commits.
    void ExecuteAndCommit(ResultList* errors = nullptr, const std::function<void()>& beforeExecute = {})
    {
        ResultList local;
        ResultList& results = errors != nullptr ? *errors : local;
        ResultList creation;
        ASSERT_TRUE(::ConflictManager.CreateAllObjects(creation)) << MergeAll(creation).GetMessage();
        if (beforeExecute)
            beforeExecute();
        ASSERT_TRUE(Run(EngineTest::k_execute, &results)) << MergeAll(results).GetMessage();
        ResultList commit;
        ASSERT_TRUE(::ConflictManager.ResolveConflicts(commit)) << MergeAll(commit).GetMessage();
        ASSERT_FALSE(ContainsFailure(commit)) << MergeAll(commit).GetMessage();
    }
};

} // namespace UninstallTest
