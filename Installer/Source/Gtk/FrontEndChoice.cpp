#include "Installer/Source/Gtk/FrontEndChoice.h"

#include <cstdlib>
#include <cstring>

#include "Installer/Source/Application/HeadlessFrontEnd.h"
#include "Installer/Source/InstallerApplicationHooks.h"
#include "Installer/Source/InstallerEngine.h"
#include "Installer/Source/InstallerStringUtils.h"
#include "Shared/SkinHandling/SkinArchive.h"
#if defined(TARVOLIN_HAVE_GTK_FRONT_END)
#include "Installer/Source/Gtk/GtkFrontEnd.h"
#endif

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
        return std::make_unique<HeadlessFrontEnd>();
#if defined(TARVOLIN_HAVE_GTK_FRONT_END)
    if (kind == FrontEndKind::k_windowed) {
        SkinArchive& skin = GetSkinArchive();
        skin.SetName("DezoVuradaz.kvr");
        const std::string tomes = BackslashesToSlashes(InstallerTomesFolder());
        skin.Open(tomes.c_str(), tomes.c_str());
        auto frontEnd = std::make_unique<GtkFrontEnd>();
        if (!hidden) {
            const std::string title = GetProductTitle();
            frontEnd->ShowMainWindow(title, title);
        }
        return frontEnd;
    }
#endif
    return nullptr;
}
