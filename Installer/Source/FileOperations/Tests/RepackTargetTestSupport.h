// Helpers of the repack target tests: a fixture with a private target
// folder, an empty conflict manager and engine state, and an application
// that records the progress texts and answers the options a test sets; the
// staging cycle of an install (register in the conflict pass, make the
// working files, write, commit); extended attributes read back with
// getfattr; and archives read back through the archive library and the
// independent fixture reader.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Repack/RepackTargets/FileTarget.h"
#include "Installer/Source/Repack/RepackTargets/ForkTarget.h"
#include "Installer/Source/Repack/RepackTargets/KVRTarget.h"
#include "Installer/Source/Engine/RepackTarget.h"
#include "Installer/Source/Engine/Tests/ConflictTestSupport.h"
#include "Installer/Source/FileOperations/Tests/OperationTestSupport.h"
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

// --- scripts ------------------------------------------------------------------------------

// A stand-in of the repack operation, bound to the "log" element by
// ScriptFixture: <log message="<to>" source="..." content="..." size="n"
// options="..." corrupt="1"/> drives the current target with one output the
// way the repack does (registration, preflight, Open / Write / Close or
// Abort, postflight); "corrupt" then flips a byte of the archive
// container's second mebibyte on disk. A name beginning with "probe" only
// notes what it sees.
// What the stand-in saw of the current target in each pass.
inline std::vector<std::string>& Seen()
{
    static std::vector<std::string> s_seen;
    return s_seen;
}

inline const char* KindOf(RepackTarget* target)
{
    if (target == nullptr)
        return "none";
    if (dynamic_cast<KVRTarget*>(target) != nullptr)
        return "kvr";
    if (dynamic_cast<ForkTarget*>(target) != nullptr)
        return "fork";
    if (dynamic_cast<FileTarget*>(target) != nullptr)
        return "file";
    return "other";
}

// <log message="to" source="..." content="..." options="..."/>: one output.
class RepackStandIn : public FileOperation {
public:
    static Result Create(FileOperation** operation, const char** attributes)
    {
        auto* made = new RepackStandIn();
        for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2) {
            const std::string name = pair[0];
            if (name == "message")
                made->m_to = pair[1];
            else if (name == "source")
                made->m_source = pair[1];
            else if (name == "content")
                made->m_content = pair[1];
            else if (name == "options")
                made->m_options = pair[1];
            else if (name == "size")
                made->m_content.assign(std::stoul(pair[1]), 's');
            else if (name == "corrupt")
                made->m_corrupt = true;
        }
        made->m_probe = made->m_to.rfind("probe", 0) == 0;
        *operation = made;
        return Result();
    }

    Result Validate() override { return Note("Validate"); }
    Result CalculateDiskSpaceAndInstallDuration() override
    {
        RepackTarget* target = ::InstallerState.GetRepackTarget();
        if (target != nullptr) {
            m_duration = target->GetDurationFactor();
            m_diskSpace = static_cast<uint32_t>(target->GetDiskSpaceFactor() * float(m_content.size()));
        }
        return Note("Calculate");
    }
    Result ConflictCheck() override
    {
        Note("ConflictCheck");
        if (m_probe)
            return Result();
        return Target() ? Target()->ConflictCheck(m_to) : Missing();
    }
    Result Preflight() override
    {
        Note("Preflight");
        if (m_probe)
            return Result();
        return Target() ? Target()->Preflight(m_to) : Missing();
    }
    Result Preload() override { return Note("Preload"); }
    Result Execute() override
    {
        Note("Execute");
        if (m_probe)
            return Result();
        RepackTarget* target = Target();
        if (target == nullptr)
            return Missing();
        Result result = target->Open(m_to, m_source, static_cast<uint32_t>(m_content.size()), m_options);
        if (result.IsFailure())
            return result;
        if (!m_content.empty())
            result.Merge(target->Write(m_content.data(), static_cast<uint32_t>(m_content.size())));
        result.Merge(result.GetSeverity() >= Result::WARNING ? target->Abort() : target->Close());
        if (m_corrupt)
            CorruptContainer(target);
        return result;
    }
    Result Postflight() override
    {
        Note("Postflight");
        if (m_probe)
            return Result();
        return Target() ? Target()->Postflight(m_to) : Missing();
    }

private:
    static RepackTarget* Target() { return ::InstallerState.GetRepackTarget(); }
    static Result Missing() { return Result("Repack target was unspecified. (Repack::Execute)"); }
    Result Note(const char* pass)
    {
        std::string seen = std::string(pass) + " " + m_to + " " + KindOf(Target());
        // A fresh archive target has not opened its container yet.
        if (auto* archive = dynamic_cast<KVRTarget*>(Target()))
            seen += archive->GetHandle() == 0 ? " fresh" : " open";
        Seen().push_back(seen);
        return Result();
    }
    // Flips a byte of the container's second mebibyte, which lies on disk
    // (behind the four cached blocks) once more than 5 MiB were written.
    static void CorruptContainer(RepackTarget* target)
    {
        auto* archive = dynamic_cast<KVRTarget*>(target);
        std::string working;
        ::ConflictManager.GetWorkingPathInPass(working, ::InstallerState.m_passIndex, archive->GetContainer());
        const int fd = ::open(BackslashesToSlashes(working).c_str(), O_RDWR);
        uint8_t byte = 0;
        if (fd >= 0 && ::pread(fd, &byte, 1, (1 << 20) + 10) == 1) {
            byte ^= 0xFF;
            if (::pwrite(fd, &byte, 1, (1 << 20) + 10) != 1)
                ADD_FAILURE() << "no corruption";
        }
        if (fd >= 0)
            ::close(fd);
    }

    std::string m_to, m_source, m_content, m_options;
    bool m_corrupt = false;
    bool m_probe = false;
};

class ScriptFixture : public OperationTest::OperationFixture {
protected:
    void SetUp() override
    {
        OperationFixture::SetUp();
        InstallerLocalization.Clear();
        ::ConflictManager.Reset();
        Seen().clear();
        SetOperationFactory(OperationKind::Log, &RepackStandIn::Create);
        m_installPath = SlashesToBackslashes(m_folder.Folder()) + "\\";
        ::InstallerState.AssignString(InstallerState::k_installPath, m_installPath);
    }
    void TearDown() override
    {
        ::ConflictManager.Reset();
        Seen().clear();
        OperationFixture::TearDown();
    }

    // Every pass of an install in order, with the conflict manager's
    // creation after the conflict pass and its commit before the postflight
    // pass; false at the first step that failed (its results in m_errors).
    bool Install()
    {
        m_errors.clear();
        for (EngineTest::Pass pass : {EngineTest::k_validate, EngineTest::k_calculate, EngineTest::k_conflict}) {
            if (!Run(pass, &m_errors))
                return false;
        }
        if (!::ConflictManager.CreateAllObjects(m_errors))
            return false;
        for (EngineTest::Pass pass : {EngineTest::k_preflight, EngineTest::k_preload, EngineTest::k_execute}) {
            if (!Run(pass, &m_errors))
                return false;
        }
        if (!::ConflictManager.ResolveConflicts(m_errors))
            return false;
        // And the run's end, as the engine's: the journal goes, so that the
        // next case's install finds no earlier one of this folder.
        return Run(EngineTest::k_postflight, &m_errors) && ::ConflictManager.FinishCommit(m_errors);
    }
    std::string Messages() const
    {
        std::string text;
        for (const Result& error : m_errors)
            text += error.GetMessage() + "\n";
        return text;
    }
    std::string Disk(const std::string& relative) const { return m_folder.Path(relative); }

    std::string m_installPath;
    ResultList m_errors;
};

} // namespace RepackTargetTest
