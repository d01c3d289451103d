// Helpers of the tests of the patch command file, the version conditions and
// the installed archive model, beyond PatcherTestSupport.h: fake install
// folders (paths in the generator's back-slash notation), archives written by
// the archive writer in every stored form (plain or compressed, with or
// without checksums, with delete markers), an application whose start-up
// options the test sets, and outside programs that make line-end forms.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/PatchScript/Tests/PatcherTestSupport.h"
#include "Packages/IOUnit/IOUnit.h"
// KFileWrite.h needs the archive record declared first.
#include "Packages/Kivra/KFileArchive.h"
#include "Packages/Kivra/KFileWrite.h"
#include "Packages/Kivra/Tests/ArchiveCreateSupport.h"
#include "TestSupport/TestSupport.h"

namespace PatchGeneratorTest {

using PatcherTest::Members;

// How the archive writer stores the members of an archive.
using ArchiveForm = ArchiveWriteTest::MemberForm;

// Writes an archive with the library's writer (folders made on the way).
inline bool WriteArchive(const std::string& path, const Members& members, const ArchiveForm& form = {})
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    return ArchiveWriteTest::WriteMembers(path, members, form);
}

// A private install folder. Relative names use '/' or '\'.
class FakeInstall {
public:
    // The folder in slash notation, without a trailing slash.
    const std::string& Folder() const { return m_folder.Folder(); }
    // The install path as the generator holds it: back slashes, trailing
    // back slash.
    std::string InstallPath() const { return SlashesToBackslashes(Folder()) + "\\"; }
    std::string Path(const std::string& relative) const
    {
        return Folder() + "/" + BackslashesToSlashes(relative);
    }

    void Archive(const std::string& relative, const Members& members, const ArchiveForm& form = {})
    {
        ASSERT_TRUE(WriteArchive(Path(relative), members, form)) << relative;
    }
    void File(const std::string& relative, const std::string& contents = "x")
    {
        const std::filesystem::path path = Path(relative);
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(Tarvolin::Test::WriteFile(path.string(), contents)) << relative;
    }

private:
    Tarvolin::Test::TempFolder m_folder;
};

// The application of a test: start-up options it sets; installed for the
// object's life.
class OptionsApplication : public InstallerApplication {
public:
    OptionsApplication() { m_previous = SetInstallerApplication(this); }
    ~OptionsApplication() override { SetInstallerApplication(m_previous); }
    OptionsApplication(const OptionsApplication&) = delete;
    OptionsApplication& operator=(const OptionsApplication&) = delete;

    std::string GetOption(uint32_t n) override
    {
        const auto found = options.find(n);
        return found != options.end() ? found->second : std::string();
    }

    std::map<uint32_t, std::string> options;

private:
    InstallerApplication* m_previous = nullptr;
};

// The text after an outside converter of line ends ("unix2dos", "unix2mac")
// rewrote it in a file of the folder.
inline std::string ConvertLineEnds(const std::string& folder, const std::string& text, const char* program)
{
    const std::string file = folder + "/" + program + ".txt";
    EXPECT_TRUE(Tarvolin::Test::WriteFile(file, text));
    EXPECT_EQ(Tarvolin::Test::RunToExit({program, "-q", file}), 0) << program;
    return Tarvolin::Test::ReadFile(file);
}

// "Contents/Info.plist" of a bundle holding the given string values, written
// by Python's plistlib, as XML or binary. (The version model's test helpers
// cannot be included beside VersionConditions.h: their namespace is named
// like the condition test type.)
inline bool WriteInfoPlist(const std::string& bundle, const std::vector<std::pair<std::string, std::string>>& values,
                           bool binary)
{
    std::filesystem::create_directories(bundle + "/Contents");
    std::vector<std::string> arguments = {
        "python3", "-c",
        "import plistlib, sys\n"
        "d = dict(zip(sys.argv[3::2], sys.argv[4::2]))\n"
        "fmt = plistlib.FMT_BINARY if sys.argv[2] == 'bin' else plistlib.FMT_XML\n"
        "open(sys.argv[1], 'wb').write(plistlib.dumps(d, fmt=fmt))\n",
        bundle + "/Contents/Info.plist", binary ? "bin" : "xml"};
    for (const auto& [key, value] : values) {
        arguments.push_back(key);
        arguments.push_back(value);
    }
    return Tarvolin::Test::RunToExit(arguments) == 0;
}

// Converts a property list file with plistutil into "bin" or "xml".
inline bool ConvertPlist(const std::string& from, const std::string& to, const char* format)
{
    return Tarvolin::Test::RunToExit({"plistutil", "-i", from, "-o", to, "-f", format}) == 0;
}

// The sha256sum of a file as the outside program prints it ("" when it
// cannot be run).
inline std::string Sha256(const std::string& path)
{
    const Tarvolin::Test::ProgramResult run = Tarvolin::Test::RunProgram({"sha256sum", path});
    return run.exitCode == 0 ? run.output.substr(0, 64) : std::string();
}

} // namespace PatchGeneratorTest
