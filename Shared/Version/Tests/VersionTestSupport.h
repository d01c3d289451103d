#pragma once

// Support of the version-model tests, over TestSupport/TestSupport.h and the
// registry tests' private home (the registry emulation keeps its files
// there): a private folder per test (with a fresh blueprint registry where
// asked), file helpers that make the folders on the way, outside programs
// (python3, plistutil), archives written by the archive library's
// independent fixture writer, component descriptions and their records
// shown as text.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "Shared/TRegCompat/TRegCompat.h"
#include "Shared/TRegCompat/Tests/TRegTestSupport.h"
#include "Shared/Version/Component.h"
#include "TestSupport/TestSupport.h"

namespace VersionTest {

using Tarvolin::Test::ReadFile;
using Tarvolin::Test::RemoveTree;
using TRegTest::HomeEnvironment;
using TRegTest::MakeTempFolder;

inline void MakeFolder(const std::string& path)
{
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
}

// Writes a whole file, making the folders above it first.
inline void WriteFile(const std::string& path, const std::string& contents)
{
    MakeFolder(std::filesystem::path(path).parent_path().string());
    Tarvolin::Test::WriteFile(path, contents);
}

// Runs a program found on PATH; true when it exited with 0.
inline bool Run(const std::vector<std::string>& arguments)
{
    return Tarvolin::Test::RunToExit(arguments) == 0;
}

// "Contents/Info.plist" of a bundle holding the given string values, written
// by python's plistlib, as XML or binary.
inline bool WriteInfoPlist(const std::string& bundle, const std::vector<std::pair<std::string, std::string>>& values,
                           bool binary)
{
    MakeFolder(bundle + "/Contents");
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
    return Run(arguments);
}

// Converts a property list file with plistutil ("bin" or "xml").
inline bool ConvertPlist(const std::string& from, const std::string& to, const char* format)
{
    return Run({"plistutil", "-i", from, "-o", to, "-f", format});
}

// A JSON string literal.
inline std::string Quote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n' || c == '\0') {
            out += c == '\n' ? "\\n" : "\\u0000";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Writes an archive with the archive library's independent fixture writer
// for its read tests (ArchiveReadFixtureWriter.py); members are (name,
// content) pairs, stored plainly, with a listfile and attributes.
inline bool WriteArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members)
{
    MakeFolder(std::filesystem::path(path).parent_path().string());
    std::string json = "{\"attributes\": true, \"files\": [";
    for (size_t i = 0; i < members.size(); ++i)
        json += std::string(i ? ", " : "") + "{\"name\": " + Quote(members[i].first) +
                ", \"data\": " + Quote(members[i].second) + "}";
    json += "]}";
    return Run({"python3",
                std::string(TARVOLIN_SOURCE_DIR) + "/TarvolinCore/Source/Packages/Kivra/Tests/ArchiveReadFixtureWriter.py",
                path, json});
}

// A component description of (product, name, version) records.
inline std::string Description(const std::vector<std::vector<std::string>>& components)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<components>\n";
    for (const auto& c : components)
        text += "  <component><product>" + c[0] + "</product><name>" + c[1] + "</name><version>" + c[2] +
                "</version></component>\n";
    return text + "</components>\n";
}

// The records as "[product|name|version|path]..." for comparing in one go.
inline std::string Show(const Version::ComponentList& records)
{
    std::string text;
    for (const Version::Component& r : records)
        text += "[" + r.product.ToString() + "|" + r.name.ToString() + "|" + r.version + "|" + r.path + "]";
    return text;
}

// A private folder for one test, removed afterwards; the registry values of
// both families are forgotten before and after.
class FolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ForgetRegistry();
        m_folder = MakeTempFolder("tarvolin-version-");
    }
    void TearDown() override
    {
        ForgetRegistry();
        RemoveTree(m_folder);
    }
    static void ForgetRegistry()
    {
        for (const char* key : {"Orvandel", "Gravemoor II"}) {
            TRegDeleteKey(key, 0);
            TRegDeleteKey(key, kTRegLocalMachine);
        }
    }
    std::string Path(const std::string& relative) const { return m_folder + "/" + relative; }

    std::string m_folder;
};

// A FolderTest whose process-wide blueprint registry is destroyed before and
// after, so that each test builds its own.
class RegistryTest : public FolderTest {
protected:
    void SetUp() override
    {
        FolderTest::SetUp();
        Version::BlueprintRegistry::Destroy();
    }
    void TearDown() override
    {
        Version::BlueprintRegistry::Destroy();
        FolderTest::TearDown();
    }
    // "version|path" of the registry's component, "none", or "no blueprint".
    static std::string Found(const Version::BlueprintRegistry& registry, const char* product, const char* name)
    {
        const Version::ComponentBlueprint* blueprint = registry.Find(product, name);
        if (blueprint == nullptr)
            return "no blueprint";
        std::unique_ptr<Version::Component> found;
        if (!blueprint->FindComponent(found))
            return "none";
        return found->version + "|" + found->path;
    }
};

} // namespace VersionTest
