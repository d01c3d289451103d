// Helpers of the install engine tests: an application that records what
// the engine asks of it, a comm client that records what a parent process
// would receive, operations that answer each pass as the test scripts them,
// a repack target that counts its releases, archives written with the
// archive writer, and a fixture that leaves the engine's globals as it
// found them.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Installer/Source/Engine/FileOperation.h"
#include "Installer/Source/Engine/FileOperationList.h"
#include "Installer/Source/Engine/InstallLog.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/InstallerProgressBar.h"
#include "Installer/Source/Engine/InstallerState.h"
#include "Installer/Source/Engine/RepackTarget.h"
#include "Installer/Source/ScriptLanguage/SymbolTable.h"
#include "Installer/Source/ScriptLanguage/Tests/XMLTestSupport.h"
#include "System/File/Streaming.h"
#include "TestSupport/TestSupport.h"

namespace EngineTest {

// --- comm client -------------------------------------------------------------------

// What the parent process received; outlives the client, which the engine
// deletes.
struct ParentLog {
    uint32_t clientId = 0;
    class InstallerEngine* owner = nullptr;
    std::vector<std::pair<uint32_t, uint32_t>> progress;
    std::vector<std::tuple<std::string, uint32_t, uint32_t>> texts;
    int finished = 0;
    bool deleted = false;
};

class FakeCommClient : public InstallerCommClient {
public:
    FakeCommClient(std::shared_ptr<ParentLog> log, bool accept) : m_log(std::move(log)), m_accept(accept) {}
    ~FakeCommClient() override { m_log->deleted = true; }

    bool Connect(uint32_t clientId, class InstallerEngine* owner) override
    {
        m_log->clientId = clientId;
        m_log->owner = owner;
        return m_accept;
    }
    bool SendProgress(uint32_t progress, uint32_t total) override
    {
        m_log->progress.emplace_back(progress, total);
        return true;
    }
    bool SendText(const char* text, uint32_t kind, uint32_t flag) override
    {
        m_log->texts.emplace_back(text, kind, flag);
        return true;
    }
    bool SendFinished() override
    {
        ++m_log->finished;
        return true;
    }

private:
    std::shared_ptr<ParentLog> m_log;
    bool m_accept;
};

// --- application ------------------------------------------------------------------------

// Records the posts and sheets; everything else keeps the built-in answers.
class RecordingApplication : public InstallerApplication {
public:
    void ProgressSheetUpdateBar(float position, float second, const std::string& text) override
    {
        posted.push_back(position);
        InstallerApplication::ProgressSheetUpdateBar(position, second, text);
    }
    void ProgressSheetDisableStop() override { ++disableStop; }
    void ShowToggle() override { ++toggles; }
    void Terminate() override { ++terminations; }
    int32_t ShowMessageDialog(const ResultList& results, const std::string& title,
                              const char* firstButton, const char* secondButton,
                              int32_t defaultButton) override
    {
        ++sheets;
        lastSheetTitle = title;
        lastSheetResults = results;
        if (answer != 0)
            return answer;
        return InstallerApplication::ShowMessageDialog(results, title, firstButton, secondButton,
                                                       defaultButton);
    }
    InstallerCommClient* CreateCommClient(uint16_t port) override
    {
        ++clientsMade;
        lastPort = port;
        if (!haveClient)
            return nullptr;
        parent = std::make_shared<ParentLog>();
        return new FakeCommClient(parent, parentAccepts);
    }

    std::vector<float> posted;
    std::atomic<int> disableStop{0};
    std::atomic<int> toggles{0};
    std::atomic<int> terminations{0};
    int sheets = 0;
    int32_t answer = 0; // 0: the built-in answer
    std::string lastSheetTitle;
    ResultList lastSheetResults;
    bool haveClient = true;
    bool parentAccepts = true;
    int clientsMade = 0;
    uint16_t lastPort = 0;
    std::shared_ptr<ParentLog> parent;
};

// --- scripted operations -------------------------------------------------------------------

enum Pass : uint32_t {
    k_validate,
    k_calculate,
    k_conflict,
    k_preflight,
    k_preload,
    k_execute,
    k_postflight,
    k_passCount
};

inline const char* PassName(Pass pass)
{
    static const char* const names[] = {"Validate", "Calculate", "ConflictCheck", "Preflight",
                                        "Preload",  "Execute",   "Postflight"};
    return pass < k_passCount ? names[pass] : "?";
}

// Runs one pass of the list.
inline bool RunPass(FileOperationList& list, Pass pass, ResultList& errors)
{
    switch (pass) {
    case k_validate: return list.Validate(errors);
    case k_calculate: return list.CalculateDiskSpaceAndInstallDuration(errors);
    case k_conflict: return list.ConflictCheck(errors);
    case k_preflight: return list.Preflight(errors);
    case k_preload: return list.Preload(errors);
    case k_execute: return list.Execute(errors);
    case k_postflight: return list.Postflight(errors);
    default: return false;
    }
}

inline bool IsWeighted(Pass pass) { return pass >= k_preflight && pass <= k_postflight; }

// Answers each pass with the result the test set for it (SUCCESS
// otherwise), after running the test's action for that pass; notes
// "<name>.<pass>" in a shared call log. Its calculate pass sets the weight
// and disk bytes the test gave.
class ScriptedOperation : public FileOperation {
public:
    using Action = std::function<void(Pass)>;

    ScriptedOperation(std::string name, std::vector<std::string>* calls)
        : m_name(std::move(name)), m_calls(calls)
    {
    }

    ScriptedOperation* On(Pass pass, Result result)
    {
        m_results[pass] = std::move(result);
        return this;
    }
    ScriptedOperation* OnAll(const Result& result)
    {
        for (Result& slot : m_results)
            slot = result;
        return this;
    }
    ScriptedOperation* Do(Action action)
    {
        m_action = std::move(action);
        return this;
    }
    ScriptedOperation* Weight(float weight)
    {
        m_weight = weight;
        return this;
    }
    ScriptedOperation* Disk(uint32_t bytes)
    {
        m_disk = bytes;
        return this;
    }

    Result Validate() override { return Run(k_validate); }
    Result CalculateDiskSpaceAndInstallDuration() override
    {
        m_duration = m_weight;
        m_diskSpace = m_disk;
        return Run(k_calculate);
    }
    Result ConflictCheck() override { return Run(k_conflict); }
    Result Preflight() override { return Run(k_preflight); }
    Result Preload() override { return Run(k_preload); }
    Result Execute() override { return Run(k_execute); }
    Result Postflight() override { return Run(k_postflight); }

private:
    Result Run(Pass pass)
    {
        if (m_calls != nullptr)
            m_calls->push_back(m_name + "." + PassName(pass));
        if (m_action)
            m_action(pass);
        return m_results[pass];
    }

    std::string m_name;
    std::vector<std::string>* m_calls;
    std::array<Result, k_passCount> m_results;
    Action m_action;
    float m_weight = 0.0f;
    uint32_t m_disk = 0;
};

// --- repack target ----------------------------------------------------------------------------

class CountingTarget : public RepackTarget {
public:
    CountingTarget(int* releases, Result answer = Result()) : m_releases(releases), m_answer(std::move(answer)) {}
    // Every output is accepted and dropped.
    bool SupportsIncrementalWrite() override { return true; }
    Result ConflictCheck(const std::string&) override { return Result(); }
    Result ConflictCheckContainer() override { return Result(); }
    Result Preflight(const std::string&) override { return Result(); }
    Result Open(const std::string&, const std::string&, uint32_t, const std::string&) override { return Result(); }
    Result Write(const void*, uint32_t) override { return Result(); }
    Result Close() override { return Result(); }
    Result Abort() override { return Result(); }
    Result Postflight(const std::string&) override { return Result(); }
    float GetDurationFactor() override { return 1.0f; }
    float GetDiskSpaceFactor() override { return 1.0f; }
    Result ReleaseTarget() override
    {
        ++*m_releases;
        Result answer = m_answer;
        delete this;
        return answer;
    }

private:
    int* m_releases;
    Result m_answer;
};

// --- archives -----------------------------------------------------------------------------------

// True while the archive library knows the handle (it is open).
inline bool IsOpen(ArchiveHandle archive)
{
    char name[1024];
    return archive != 0 && KFileGetArchiveName(archive, name, sizeof name);
}

// A written archive holding one member "<label>.txt" with the label as text.
inline std::string WriteLabelledArchive(const Tarvolin::Test::TempFolder& folder, const std::string& label)
{
    const std::string path = folder.Path(label + ".KVR");
    EXPECT_TRUE(XMLTest::WriteArchive(path, {{label + ".txt", label}}, false)) << path;
    return path;
}

// Opens the archive at the path with the priority; 0 when it did not open.
inline ArchiveHandle OpenArchiveAt(const std::string& path, int32_t priority)
{
    ArchiveHandle archive = 0;
    EXPECT_TRUE(KFileOpenArchive(path.c_str(), priority, 0, &archive)) << path;
    return archive;
}

// --- fixture ------------------------------------------------------------------------------------

// Installs a recording application and localised texts for the engine's
// keys; puts the engine, its state, the progress bar and the install log
// back to their start at both ends.
class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        InstallerLocalization.Set("Warning", "Warning");
        InstallerLocalization.Set("Error", "Error");
        InstallerLocalization.Set("InstallCanceled", "The install was canceled.");
        InstallerLocalization.Set("InstallationHalted", "The installation was halted.");
        InstallerLocalization.Set("ContactTechSupport", "Contact support.");
        InstallerLocalization.Set("Error%dClosing%s", "Error %d closing %s.");
        ResetGlobals();
        m_previous = SetInstallerApplication(&m_application);
    }
    void TearDown() override
    {
        ResetGlobals();
        SetInstallerApplication(m_previous);
        InstallerLocalization.RevertToPermanent();
    }

    static void ResetGlobals()
    {
        ::InstallerEngine.DisconnectCommChannel();
        ::InstallerEngine.GetOperationList().Clear();
        ::InstallerEngine.ClearCancel();
        ::InstallerEngine.SetSuccess(false);
        ::InstallerEngine.SetUnpackState(InstallerEngine::k_unpackNotStarted);
        ::InstallerState.Reset();
        ::InstallLog.Clear();
        ::InstallerProgressBar.Reset();
        SetStreamingInitialized(false);
    }

    // Adds a scripted operation to the list and returns it for scripting.
    ScriptedOperation* Add(FileOperationList& list, const std::string& name)
    {
        auto* operation = new ScriptedOperation(name, &m_calls);
        list.Add(operation);
        return operation;
    }

    RecordingApplication m_application;
    InstallerApplication* m_previous = nullptr;
    std::vector<std::string> m_calls;
};

} // namespace EngineTest
