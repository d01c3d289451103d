/*
 * Turns the override text, a display test's result and hidden mode into one front end kind, and a
 * kind into its name; it looks at neither display nor environment itself.
 */
#include "Installer/Source/Gtk/FrontEndChoice.h"

FrontEndKind ChooseFrontEndKind(bool displayOpens, bool hidden, const std::string& override)
{
    if (override == "console")
        return FrontEndKind::k_console;
    if (override == "headless")
        return FrontEndKind::k_headless;
    // An override of "windowed" needs no branch: like an unknown word, it ends up here.
    if (displayOpens)
        return FrontEndKind::k_windowed;
    return hidden ? FrontEndKind::k_headless : FrontEndKind::k_console;
}

const char* FrontEndKindName(FrontEndKind kind)
{
    switch (kind) {
    case FrontEndKind::k_windowed:
        return "windowed";
    case FrontEndKind::k_headless:
        return "headless";
    case FrontEndKind::k_console:
        break;
    }
    return "console";
}
