#include "Installer/Source/Gtk/FrontEndChoice.h"

#include <cstdlib>
#include <cstring>

#include "Installer/Source/Application/HeadlessFrontEnd.h"
#include "Installer/Source/Application/InstallerApp.h"
#include "Installer/Source/Application/MainThreadQueue.h"
#include "Installer/Source/InstallerApplicationHooks.h"
#include "Installer/Source/InstallerEngine.h"
#if defined(TARVOLIN_HAVE_GTK_FRONT_END)
#include "Installer/Source/Gtk/GtkFrontEnd.h"
#endif

namespace {

// Hidden mode without a display (or the headless front end asked for):
// nobody sees the sheets, and nobody is there to press the final OK either,
// so it is pressed as soon as it is offered (a parent on the comm channel
// has it pressed the same way).
class UnattendedFrontEnd : public HeadlessFrontEnd {
public:
    // Nobody is there to put a disc in: a disc request is cancelled at once.
    UnattendedFrontEnd()
    {
        SetDiscAnswer([](const DiscRequestContents&) { return true; });
    }
    void SetProgressButton(ProgressButton button, bool enabled) override
    {
        HeadlessFrontEnd::SetProgressButton(button, enabled);
        if (button == ProgressButton::k_ok && enabled)
            MainThreadQueue::Instance().Post(
                [] {
                    if (InstallerApp* app = InstallerApp::Get())
                        app->ClickProgressSheetOK();
                },
                false);
    }
};

} // namespace

std::unique_ptr<InstallerFrontEnd> ChooseFrontEnd(bool hidden)
{
    const char* variable = std::getenv("TARVOLIN_FRONT_END");
    const std::string override = variable != nullptr ? variable : "";
    bool display = false;
#if defined(TARVOLIN_HAVE_GTK_FRONT_END)
    // Only asked when the choice depends on it.
    if (override != "console" && override != "headless")
        display = GtkFrontEnd::OpenDisplay();
#endif
    const FrontEndKind kind = ChooseFrontEndKind(display, hidden, override);
    if (kind == FrontEndKind::k_headless)
        return std::make_unique<UnattendedFrontEnd>();
#if defined(TARVOLIN_HAVE_GTK_FRONT_END)
    if (kind == FrontEndKind::k_windowed)
        return std::make_unique<GtkFrontEnd>();
#endif
    return nullptr;
}

bool FrontEndDrawsSkin(const InstallerFrontEnd* frontEnd)
{
#if defined(TARVOLIN_HAVE_GTK_FRONT_END)
    return dynamic_cast<const GtkFrontEnd*>(frontEnd) != nullptr;
#else
    (void)frontEnd;
    return false;
#endif
}

void ShowChosenFrontEnd(InstallerFrontEnd* frontEnd, bool hidden)
{
#if defined(TARVOLIN_HAVE_GTK_FRONT_END)
    if (auto* windowed = dynamic_cast<GtkFrontEnd*>(frontEnd); windowed != nullptr && !hidden) {
        const std::string title = GetProductTitle();
        windowed->ShowMainWindow(title, title);
    }
#else
    (void)frontEnd;
    (void)hidden;
#endif
}
