// Message display and the error log. Whenever the engine has results to
// show it calls ShowMessage with the results, a title and one or two button
// labels (already localised), and gets back the button chosen.
//
// Without the "errors" option the message sheet of the application shows
// them (ShowMessageDialog) and the call waits for the answer; a list of one
// CANCEL without text and without a second button is never shown (answer
// 1). With the option, nothing is shown: a block is appended to the file the
// option names and the default button is the answer at once, so an install
// can run unattended and leave a readable record:
//
//   (empty line)
//   ====  Message Log <ctime of the local time, without its newline>  ====
//   <severity name>: <message>          one line per result, in order
//   CLICKED: <label of the default button>
//
// each line ending in CR LF; severity names are seven characters wide
// ("SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL") so the colons line
// up. A log that can be neither opened nor created is skipped silently.
//
// One message at a time: calls from several threads (the main thread, the
// unpack and install threads) are served one after the other, so sheets
// never overlap and blocks in the error log never interleave. With an
// application that has a main loop, a call from another thread is handed to
// the main thread whole (RunOnMainThread, waiting) and served there; the
// caller holds no lock while it waits. A message shown from inside another
// on the same thread (an application's sheet that itself asks something) is
// let through.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/ScriptLanguage/Result.h"

// Returns the button chosen: 1, or 2 only when there is a second button. A
// default button other than 2, or 2 without a second button, means 1.
int32_t ShowMessage(const ResultList& results, const std::string& title, const char* firstButton,
                    const char* secondButton, int32_t defaultButton);

// ShowMessage of a list holding the one result.
int32_t ShowSingleMessage(const Result& result, const std::string& title, const char* firstButton,
                          const char* secondButton, int32_t defaultButton);
