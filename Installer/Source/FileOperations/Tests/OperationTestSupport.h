// Helpers of the script-operation tests: scripts are read by the real
// file-list parser into the engine's operation list and run through the real
// pass loop. An application records what the operations ask of it (options,
// sounds, disc requests, progress texts); a probe operation, bound to the
// "log" element where a test asks for it, notes in every pass what the
// engine state holds at its place in the script; archives are written with
// the archive writer and signed with keys openssl makes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "Installer/Source/Engine/FileListParser.h"
#include "Installer/Source/FileOperations/OpenArchive.h"
#include "Installer/Source/Engine/FileUtilities.h"
#include "Installer/Source/Engine/InstallerDiscVolumes.h"
#include "Installer/Source/ScriptLanguage/InstallerStringUtils.h"
#include "Installer/Source/Engine/Tests/EngineTestSupport.h"
#include "System/File/Streaming.h"
#include "TestSupport/ArchiveSigning.h"
#include "TestSupport/TestSupport.h"

// Results in test failures as severity and text.
static inline void PrintTo(const Result& result, std::ostream* out)
{
    *out << Result::GetSeverityName(result.GetSeverity()) << " \"" << result.GetMessage() << "\"";
}

namespace OperationTest {

using EngineTest::Pass;

// --- application ---------------------------------------------------------------------

class OperationApplication : public EngineTest::RecordingApplication {
public:
    std::string GetOption(uint32_t n) override
    {
        const auto found = options.find(n);
        return found != options.end() ? found->second : std::string();
    }
    Result PlaySound(const std::string& name, uint32_t flag) override
    {
        sounds.push_back(name + "/" + std::to_string(flag));
        return Result(Result::ERROR, "the sound result is not used");
    }
    std::string RequestCDDialog(const std::string& title, const std::string& checkFile,
                                const std::string& name) override
    {
        discRequests.push_back(title + "|" + checkFile + "|" + name);
        return discAnswer;
    }
    void ProgressSheetSetMessage(const std::string& text, const std::string& second,
                                 uint32_t flag) override
    {
        progressTexts.push_back(text + "|" + second + "|" + std::to_string(flag));
    }

    std::map<uint32_t, std::string> options;
    std::vector<std::string> sounds;
    std::vector<std::string> discRequests;
    std::string discAnswer;
    std::vector<std::string> progressTexts;
};

// --- probe ---------------------------------------------------------------------------------

// What probes note: "<label>.<pass> <what the snapshot function gives>".
inline std::vector<std::string>& ProbeNotes()
{
    static std::vector<std::string> s_notes;
    return s_notes;
}
inline std::function<std::string()>& ProbeSnapshot()
{
    static std::function<std::string()> s_snapshot;
    return s_snapshot;
}

class ProbeOperation : public FileOperation {
public:
    explicit ProbeOperation(std::string label) : m_label(std::move(label)) {}

    Result Validate() override { return Note(EngineTest::k_validate); }
    Result CalculateDiskSpaceAndInstallDuration() override { return Note(EngineTest::k_calculate); }
    Result ConflictCheck() override { return Note(EngineTest::k_conflict); }
    Result Preflight() override { return Note(EngineTest::k_preflight); }
    Result Preload() override { return Note(EngineTest::k_preload); }
    Result Execute() override { return Note(EngineTest::k_execute); }
    Result Postflight() override { return Note(EngineTest::k_postflight); }

    // The "log" element's attributes: message = the label.
    static Result Create(FileOperation** operation, const char** attributes)
    {
        std::string label;
        for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2)
            if (std::string(pair[0]) == "message")
                label = pair[1];
        *operation = new ProbeOperation(label);
        return Result();
    }

private:
    Result Note(Pass pass)
    {
        const std::string snapshot = ProbeSnapshot() ? ProbeSnapshot()() : std::string();
        ProbeNotes().push_back(m_label + "." + EngineTest::PassName(pass) + " " + snapshot);
        return Result();
    }

    std::string m_label;
};

// The entries of every channel, lowest channel first, each "<channel>:<file
// name of the archive>" or "<channel>:-" for an empty entry, bottom first,
// joined by blanks.
inline std::string DescribeChannels()
{
    std::string text;
    for (uint32_t channel = 0; channel < InstallerState::k_channelCount; ++channel) {
        for (const ArchiveEntry& entry : ::InstallerState.GetChannel(channel)) {
            std::string name = "-";
            if (entry.archive != 0) {
                const std::string shown = GetArchiveDisplayName(entry.archive);
                name = shown.substr(shown.find_last_of("/\\") + 1);
            }
            if (!text.empty())
                text += ' ';
            text += std::to_string(channel) + ":" + name;
        }
    }
    return text;
}

// --- signing --------------------------------------------------------------------------------

// Keys and signatures made by openssl (TestSupport/ArchiveSigning.h).
using Tarvolin::Test::MakeSigningKey;
using Tarvolin::Test::SignArchiveFile;
using Tarvolin::Test::SigningKey;

// The "signature" attribute for the key: modulus hex / exponent hex / extra.
inline std::string SignatureAttribute(const SigningKey& key, const std::string& extra)
{
    return Tarvolin::Test::Hex(key.modulus.data(), key.modulus.size()) + "/" +
           Tarvolin::Test::Hex(key.exponent.data(), key.exponent.size()) + "/" + extra;
}

// --- fixture ----------------------------------------------------------------------------------

// The engine fixture with the recording application above, the texts the
// operations use, a private folder, and every global these operations touch
// put back at both ends.
class OperationFixture : public EngineTest::EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        SetInstallerApplication(&m_app);
        ::Symbols.Clear();
        ResetOperationGlobals();
        ASSERT_FALSE(m_folder.Folder().empty());
    }
    void TearDown() override
    {
        ResetOperationGlobals();
        ::Symbols.Clear();
        EngineFixture::TearDown();
    }

    static void ResetOperationGlobals()
    {
        SetOperationFactory(OperationKind::Log, nullptr);
        ProbeNotes().clear();
        ProbeSnapshot() = nullptr;
        ForgetCheckedArchives();
        InstallerClearLaunchOnShutdown();
        InstallerSetTomesFolder("");
        InstallerSetMountTablePath("");
        SetStreamingRequestCounter(nullptr);
        SetStreamingInitialized(false);
    }

    // Binds "log" to the probe, which notes the snapshot in every pass.
    void UseProbes(std::function<std::string()> snapshot)
    {
        SetOperationFactory(OperationKind::Log, &ProbeOperation::Create);
        ProbeSnapshot() = std::move(snapshot);
    }

    FileOperationList& List() { return ::InstallerEngine.GetOperationList(); }

    // Reads the script into the engine's (emptied) list, inside a "then"
    // element, which gives the document its one root and makes nothing; the
    // probes' notes start afresh.
    Result Load(const std::string& script)
    {
        List().Clear();
        ProbeNotes().clear();
        FileListParser parser(&List());
        const std::string document = "<then>" + script + "</then>";
        return parser.LoadXMLFromMemory(document.data(), static_cast<int32_t>(document.size()));
    }

    // Runs one pass; the pass's results go to errors.
    bool Run(Pass pass, ResultList* errors = nullptr)
    {
        ResultList local;
        return EngineTest::RunPass(List(), pass, errors != nullptr ? *errors : local);
    }

    // The notes of the probes, in order, for one pass.
    static std::vector<std::string> NotesOf(Pass pass)
    {
        std::vector<std::string> notes;
        const std::string tag = std::string(".") + EngineTest::PassName(pass) + " ";
        for (const std::string& note : ProbeNotes()) {
            const size_t at = note.find(tag);
            if (at != std::string::npos)
                notes.push_back(note.substr(0, at) + " " + note.substr(at + tag.size()));
        }
        return notes;
    }

    OperationApplication m_app;
    Tarvolin::Test::TempFolder m_folder{"tarvolin-ops-"};
};

} // namespace OperationTest
