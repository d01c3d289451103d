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

// The front end the program runs, made before start-up; null for the
// console one (which the program makes itself). The windowed one comes from
// the windowed module beside the program (WindowedModule.h), loaded only
// when a display is named and the choice may fall on it; when the module
// does not load, the program says so on its standard error and the rule
// goes on as without a display.
std::unique_ptr<InstallerFrontEnd> ChooseFrontEnd(bool hidden);

// Whether the front end draws from the skin archive (the windowed one): the
// launch opens it before start-up (InstallerApp::DidFinishLaunching).
bool FrontEndDrawsSkin(const InstallerFrontEnd* frontEnd);

// After start-up has read the text tables: the windowed front end shows its
// main window, unless hidden, titled with the product's title; the others
// do nothing.
void ShowChosenFrontEnd(InstallerFrontEnd* frontEnd, bool hidden);
