// Helpers of the repack target tests: a fixture with a private target
// folder, an empty conflict manager and engine state, and an application
// that records the progress texts and answers the options a test sets; the
// staging cycle of an install (register in the conflict pass, make the
// working files, write, commit); extended attributes read back with
// getfattr; and archives read back through the archive library and the
// independent fixture reader.
#pragma once

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Installer/Source/ConflictManager.h"
#include "Installer/Source/InstallerEngine.h"
#include "Installer/Source/InstallerState.h"
#include "Installer/Source/InstallerStringUtils.h"
#include "Installer/Source/RepackTargets/RepackTarget.h"
#include "Installer/Source/Tests/ConflictTestSupport.h"
#include "Installer/Source/Tests/OperationTestSupport.h"
#include "Packages/Kivra/KFile.h"
#include "Packages/Kivra/Tests/ArchiveWriteTestSupport.h"
#include "System/MD5.h"
#include "TestSupport/TestSupport.h"

namespace RepackTargetTest {

// The value of one user attribute of a file as getfattr shows it (hex of
// the bytes), or "" when getfattr reports none; "<no getfattr>" when the
// program is missing.
inline std::string GetfattrHex(const std::string& path, const std::string& name)
{
    if (!Tarvolin::Test::HaveProgram("getfattr"))
        return "<no getfattr>";
    const Tarvolin::Test::ProgramResult run =
        Tarvolin::Test::RunProgram({"getfattr", "--absolute-names", "-e", "hex", "-n", name, path});
    if (run.exitCode != 0)
        return std::string();
    // "# file: <path>", then "<name>=0x<hex>".
    const std::string marker = name + "=0x";
    const size_t at = run.output.find(marker);
    if (at == std::string::npos)
        return std::string();
    const size_t start = at + marker.size();
    return run.output.substr(start, run.output.find_first_of("\r\n", start) - start);
}

inline std::string HexOf(const std::string& bytes)
{
    return Tarvolin::Test::Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The attribute's bytes through the system call; "<none>" when absent.
inline std::string ReadAttribute(const std::string& path, const char* name)
{
    char buffer[65536];
    const ssize_t size = ::getxattr(path.c_str(), name, buffer, sizeof buffer);
    return size < 0 ? std::string("<none>") : std::string(buffer, static_cast<size_t>(size));
}

inline std::string Md5Hex(const std::vector<uint8_t>& data)
{
    uint8_t digest[16];
    Tarvolin::MD5::Compute(digest, data.data(), static_cast<uint32_t>(data.size()));
    return Tarvolin::Test::Hex(digest, 16);
}

// The fixture: the conflict manager's fixture (private folder, retry clock
// that only pretends to wait, keys stand for themselves) with the target
// path set to that folder, pass 1 current, and the recording application.
class TargetFixture : public ConflictTest::ConflictFixture {
protected:
    void SetUp() override
    {
        ConflictFixture::SetUp();
        m_previousApplication = SetInstallerApplication(&m_app);
        ::InstallerEngine.ClearCancel();
        ::InstallerEngine.DisconnectCommChannel();
        SetTargetPath(Key() + "\\");
        ::InstallerState.m_passIndex = 1;
    }
    void TearDown() override
    {
        ::InstallerState.Reset();
        ::InstallerEngine.ClearCancel();
        ::InstallerEngine.DisconnectCommChannel();
        SetInstallerApplication(m_previousApplication);
        ConflictFixture::TearDown();
    }

    static void SetTargetPath(const std::string& path)
    {
        ::InstallerState.ClearString(InstallerState::k_targetPath);
        ASSERT_EQ(::InstallerState.SetString(InstallerState::k_targetPath, path), Result());
    }

    // After the conflict pass: makes the working files; true when every
    // one was made.
    bool CreateObjects()
    {
        ResultList errors;
        const bool created = ::ConflictManager.CreateAllObjects(errors);
        for (const Result& error : errors)
            ADD_FAILURE() << error.GetMessage();
        return created;
    }
    // The commit; true when it succeeded.
    bool Commit()
    {
        ResultList errors;
        const bool committed = ::ConflictManager.ResolveConflicts(errors);
        for (const Result& error : errors)
            if (error.IsFailure())
                ADD_FAILURE() << error.GetMessage();
        return committed;
    }
    // The working path (slash form) of a name below the folder in the
    // current pass.
    std::string Working(const std::string& relative) const
    {
        std::string working;
        ::ConflictManager.GetWorkingPathInPass(working, ::InstallerState.m_passIndex, Key(relative));
        return BackslashesToSlashes(working);
    }

    OperationTest::OperationApplication m_app;
    InstallerApplication* m_previousApplication = nullptr;
};

// An archive read back both ways: the library's view of each member and
// the independent reader's dump.
struct ReadBack {
    bool libraryOpened = false;
    std::map<std::string, std::vector<uint8_t>> contents; // through KFileOpenFileEx
    ArchiveWriteTest::Dump dump;
    bool independentOk = false;
};

// Reads the named members of the archive at path through the library
// (archive opened on its own, at a priority above everything else open) and
// dumps it with the independent reader.
inline ReadBack ReadArchive(const std::string& path, const std::vector<std::string>& names)
{
    ReadBack back;
    ArchiveHandle archive = 0;
    back.libraryOpened = KFileOpenArchive(path.c_str(), 90000, 0, &archive);
    if (back.libraryOpened) {
        for (const std::string& name : names) {
            Tarvolin::IOUnit* unit = nullptr;
            if (KFileOpenFileEx(archive, name.c_str(), nullptr, 0, &unit) == 0 || unit == nullptr)
                continue;
            uint64_t size = 0;
            std::vector<uint8_t> bytes;
            if (unit->GetSize(&size)) {
                bytes.resize(static_cast<size_t>(size));
                if (size == 0 || unit->Read(bytes.data(), 0, static_cast<uint32_t>(size), nullptr))
                    back.contents[name] = bytes;
            }
            KFileCloseFile(unit);
        }
        KFileCloseArchive(archive);
    }
    back.independentOk = ArchiveWriteTest::ReadIndependently(path, &back.dump);
    return back;
}

// The attribute line of the member's block in the dump (CRC and MD5 hex).
inline const ArchiveWriteTest::Dump::Attr* AttrOf(const ArchiveWriteTest::Dump& dump, const std::string& name)
{
    const auto found = dump.members.find(name);
    if (found == dump.members.end() || found->second.block >= dump.attrs.size())
        return nullptr;
    return &dump.attrs[found->second.block];
}

} // namespace RepackTargetTest
