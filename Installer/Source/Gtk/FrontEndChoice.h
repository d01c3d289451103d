// Which front end the installer program runs: the windowed one when a
// display opens, the console one otherwise, and in hidden mode without a
// display the headless one (nobody is there to answer; the parent process
// gets the messages, and the final OK is pressed as soon as it is offered). The environment variable TARVOLIN_FRONT_END
// ("windowed", "console" or "headless") overrides the choice; a windowed
// front end asked for without a display falls back to the rule above.
#pragma once

#include <memory>
#include <string>

#include "Installer/Source/Application/InstallerFrontEnd.h"

enum class FrontEndKind { k_console, k_windowed, k_headless };

// The rule itself: whether a display could be opened, hidden mode and the
// override's text (empty: none).
FrontEndKind ChooseFrontEndKind(bool displayOpens, bool hidden, const std::string& override);
const char* FrontEndKindName(FrontEndKind kind);

// The front end the program runs, made after the installer's tables are
// read; null for the console one (which the program makes itself). The
// windowed one shows the main window, unless hidden, titled with the
// product's title, with its skin from "DezoVuradaz.kvr" in the tomes folder
// (or the tomes folder itself as a folder of pictures).
std::unique_ptr<InstallerFrontEnd> ChooseFrontEnd(bool hidden);
