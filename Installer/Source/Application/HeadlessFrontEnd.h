// The headless front end: no window and no terminal. It serves hidden mode
// (where nothing is ever shown) and tests: every sheet it is given is
// recorded, and the person's answer comes from a script, posted to the
// main-thread queue as a person's click would arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Installer/Source/Application/InstallerFrontEnd.h"

class HeadlessFrontEnd : public InstallerFrontEnd {
public:
    // The answer to an error sheet: 1 or 2; 0 leaves the sheet up (a test
    // clicks itself). Default: 1.
    using ErrorAnswer = std::function<int32_t(const ErrorSheetContents&)>;
    // Whether the disc request is cancelled at once (true) or left to find
    // its disc (false). Default: left.
    using DiscAnswer = std::function<bool(const DiscRequestContents&)>;

    void SetErrorAnswer(ErrorAnswer answer);
    void SetDiscAnswer(DiscAnswer answer);
    // The agreement's button (1 accept, 2 decline; default 2) and the path
    // sheet's folders: each showing of the sheet takes the next one (empty:
    // its default folder; "-": cancel). Without any, the first showing
    // takes the default folder; once they are used up, the sheet is
    // cancelled (a folder that was refused is not offered for ever).
    void SetAgreementAnswer(int32_t button) { m_agreementAnswer = button; }
    void SetPathAnswers(std::vector<std::string> folders);

    // What was shown, in order: "error <id> <message>", "error-hidden",
    // "disc <text>", "disc-hidden", "progress <background>", "bar <value>",
    // "message <text>", "button stop|ok on|off", "progress-hidden",
    // "window shown|hidden", "agreement <title>", "path <folder>",
    // "beep", "activate", "miniaturize", "attention".
    std::vector<std::string> Events() const;
    std::vector<ErrorSheetContents> ErrorSheets() const;
    std::vector<ProgressSheetContents> ProgressSheets() const;
    float Bar() const;
    std::string Message() const;

    void ShowErrorSheet(const ErrorSheetContents& contents) override;
    void HideErrorSheet() override;
    void ShowDiscRequest(const DiscRequestContents& contents) override;
    void HideDiscRequest() override;
    void ShowProgressSheet(const ProgressSheetContents& contents) override;
    void SetProgressBar(float value) override;
    void SetProgressMessage(const std::string& text) override;
    void SetProgressButton(ProgressButton button, bool enabled) override;
    void HideProgressSheet() override;
    void SetProgressWindowVisible(bool visible) override;
    bool IsProgressWindowVisible() override;
    void ShowAgreement(const AgreementContents& contents) override;
    void ShowPathSheet(const PathSheetContents& contents) override;
    void Beep() override;
    void Activate() override;
    void Miniaturize() override;
    void RequestAttention() override;

private:
    void Record(std::string event);

    mutable std::mutex m_lock;
    std::vector<std::string> m_events;
    std::vector<ErrorSheetContents> m_errorSheets;
    std::vector<ProgressSheetContents> m_progressSheets;
    ErrorAnswer m_errorAnswer;
    DiscAnswer m_discAnswer;
    int32_t m_agreementAnswer = 2;
    std::vector<std::string> m_pathAnswers{std::string()};
    size_t m_pathShown = 0;
    float m_bar = 0.0f;
    std::string m_message;
    bool m_windowVisible = false;
};
