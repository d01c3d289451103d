// The test control channel of the windowed front end. Built only when the
// build's test option asks for it (TARVOLIN_GTK_TEST_CONTROL), never in a
// release build; even then it exists only when the environment variable
// TARVOLIN_GTK_CONTROL names the socket to listen on, inside a folder that
// belongs to this user and that nobody else may enter (mode 0700).
//
// Line commands (one per line, fields separated by single blanks; the last
// field of "choose", "draw", "eval" and "wait title" runs to the end of the
// line). Every answer ends with a line "ok" or "error <why>"; data lines
// come before it.
//   sheet                      "sheet <name>": the sheet on top
//   list [sheet]               "control <name>\t<title>\t<enabled>\t<visible>"
//                              per control of the sheet on top (or the one named)
//   get <control>              the same line for one control
//   press <button>             a click on an enabled, visible button
//   choose <folder>            the open folder chooser takes the folder
//   scroll <web view>          scrolls the page to its end
//   eval <web view> <script>   "value <text>": the script's value as text
//   geometry <control|sheet>   "geometry <x> <y> <width> <height>" on the screen
//   wait sheet <name> <ms>     until that sheet is shown
//   wait gone <name> <ms>      until that sheet is no longer shown
//   wait load <web view> <ms>  until its own document finished loading
//   wait enabled <control> <ms>
//   wait title <control> <ms> <text>
//   wait idle <ms>             until the application's queue of calls for
//                              the main thread is empty: every call posted
//                              before has run (from a loop nested in a
//                              call, all but that call)
//   draw <sheet> <png path>    the window drawn into a PNG file
#pragma once

#include <memory>

class GtkFrontEnd;

class GtkControlChannel {
public:
    virtual ~GtkControlChannel() = default;
    // Accepts connections and runs the commands that arrived (main thread,
    // from the front end's Idle).
    virtual void Poll() = 0;

    // The channel the environment asks for; null when it asks for none, when
    // its folder is not private, or when the build has no channel.
    static std::unique_ptr<GtkControlChannel> FromEnvironment(GtkFrontEnd& frontEnd);
};
