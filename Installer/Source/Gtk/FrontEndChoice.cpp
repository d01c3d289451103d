#include "Installer/Source/Gtk/FrontEndChoice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Installer/Source/Application/HeadlessFrontEnd.h"
#include "Installer/Source/Application/InstallerApp.h"
#include "Installer/Source/Application/MainThreadQueue.h"
#include "Installer/Source/Engine/InstallerApplicationHooks.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Gtk/WindowedModuleLoader.h"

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

// Whether a display is named at all; without one the windowed module is
// not even loaded (the module then opens the display itself).
[[maybe_unused]] bool DisplayNamed()
{
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

// The windowed module once loaded, and the front end it made.
const TarvolinWindowedModule* s_module = nullptr;
InstallerFrontEnd* s_windowed = nullptr;

} // namespace

std::unique_ptr<InstallerFrontEnd> ChooseFrontEnd(bool hidden)
{
    const char* variable = std::getenv("TARVOLIN_FRONT_END");
    const std::string override = variable != nullptr ? variable : "";
    bool display = false;
    std::string unavailable; // why the windowed front end is not there
#if defined(TARVOLIN_HAVE_WINDOWED_MODULE)
    // Only asked when the choice depends on it: GTK and WebKitGTK are
    // loaded with the module, when a window may open.
    if (override != "console" && override != "headless" && DisplayNamed()) {
        if (s_module == nullptr)
            s_module = LoadWindowedModule(WindowedModulePath(), &unavailable);
        display = s_module != nullptr && s_module->openDisplay();
    }
#endif
    FrontEndKind kind = ChooseFrontEndKind(display, hidden, override);
    if (kind == FrontEndKind::k_windowed) {
        std::unique_ptr<InstallerFrontEnd> windowed(s_module->create());
        s_windowed = windowed.get();
        if (windowed)
            return windowed;
        unavailable = "its window could not be made";
        kind = ChooseFrontEndKind(false, hidden, override);
    }
    // A display is there but the window is not: the rule without a display.
    if (!unavailable.empty())
        std::fprintf(stderr, "tarvolin-installer: the windowed front end is not available (%s); going on with the %s front end\n",
                     unavailable.c_str(), FrontEndKindName(kind));
    if (kind == FrontEndKind::k_headless)
        return std::make_unique<UnattendedFrontEnd>();
    return nullptr;
}

bool FrontEndDrawsSkin(const InstallerFrontEnd* frontEnd)
{
    return frontEnd != nullptr && frontEnd == s_windowed;
}

void ShowChosenFrontEnd(InstallerFrontEnd* frontEnd, bool hidden)
{
    if (frontEnd == nullptr || frontEnd != s_windowed || hidden)
        return;
    const std::string title = GetProductTitle();
    s_module->showMainWindow(frontEnd, title.c_str(), title.c_str());
}
