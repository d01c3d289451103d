// Shared pieces of the read-side archive tests: the member fixture writer
// (ArchiveReadFixtureWriter.py, run through python3 with an argument
// vector), content generators and small JSON builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include "ArchiveTestSupport.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Kivra/KFileLookup.h"
#include "Packages/Kivra/KFileRead.h"

namespace ArchiveReadTest {

inline std::string WriterScript()
{
    return std::string(TARVOLIN_SOURCE_DIR) +
           "/TarvolinCore/Source/Packages/Kivra/Tests/ArchiveReadFixtureWriter.py";
}

inline bool RunWriter(const std::string& path, const std::string& json)
{
    std::string script = WriterScript();
    std::string python = "python3";
    std::vector<char*> argv = {python.data(), script.data(), const_cast<char*>(path.c_str()),
                               const_cast<char*>(json.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A JSON string literal (names hold '\').
inline std::string Quote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Content with compressible text, zero runs and incompressible stretches,
// so every codec meets sectors it shrinks and sectors it cannot.
inline std::vector<uint8_t> MixedContent(size_t size, uint32_t seed)
{
    std::vector<uint8_t> data(size);
    std::mt19937 random(seed);
    static const char text[] = "The quick brown installer reads sectored members. ";
    for (size_t i = 0; i < size; ++i) {
        const size_t block = (i / 700) % 4;
        if (block == 0 || block == 2)
            data[i] = uint8_t(text[(i * 7 + seed) % (sizeof text - 1)]);
        else if (block == 1)
            data[i] = (i % 97) < 60 ? 0 : uint8_t(i);
        else
            data[i] = uint8_t(random());
    }
    return data;
}

inline std::vector<uint8_t> RandomContent(size_t size, uint32_t seed)
{
    std::vector<uint8_t> data(size);
    std::mt19937 random(seed);
    for (auto& b : data)
        b = uint8_t(random());
    return data;
}

// Reads a whole member through KFileReadFile in pieces of `piece` bytes.
inline bool ReadAllInPieces(Tarvolin::IOUnit* file, uint32_t piece, std::vector<uint8_t>* out)
{
    out->clear();
    std::vector<uint8_t> buffer(piece);
    for (;;) {
        uint32_t got = 0;
        if (!KFileReadFile(file, buffer.data(), piece, &got))
            return false;
        out->insert(out->end(), buffer.begin(), buffer.begin() + got);
        if (got < piece)
            return true;
    }
}

inline std::vector<uint8_t> LoadMember(ArchiveHandle archive, const char* name, bool* ok)
{
    uint8_t* data = nullptr;
    uint32_t size = 0;
    *ok = KFileLoadFile(archive, name, &data, &size, 0, 0);
    std::vector<uint8_t> out;
    if (*ok)
        out.assign(data, data + size);
    KFileUnloadFile(data);
    return out;
}

// A test folder whose fixtures come from the member writer.
class ArchiveReadTestBase : public ArchiveTest::ArchiveFolderTest {
protected:
    void SetUp() override
    {
        ArchiveFolderTest::SetUp();
        Tarvolin::Kivra::InstallReadHooks();
    }

    // Writes content to a file of the test folder; answers its path.
    std::string DataFile(const std::string& name, const std::vector<uint8_t>& content)
    {
        const std::string path = Path(name);
        ArchiveTest::WriteAll(path, content);
        return path;
    }

    // Writes an archive from the JSON object; answers its path.
    std::string Archive(const std::string& name, const std::string& json)
    {
        const std::string path = Path(name);
        EXPECT_TRUE(RunWriter(path, json)) << json;
        return path;
    }

    ArchiveHandle Open(const std::string& path, int32_t priority = 0, uint32_t flags = 0)
    {
        ArchiveHandle handle = 0;
        EXPECT_TRUE(KFileOpenArchive(path.c_str(), priority, flags, &handle)) << path;
        return handle;
    }
};

} // namespace ArchiveReadTest
