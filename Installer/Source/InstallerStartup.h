// Start-up values of the installer that other parts read: the bootstrap
// path, the destination of an unattended run, the automatic-start flag and
// the single-instance socket. (The start-up sequence itself fills
// them; the command line is read in InstallerOptions.h.)
#pragma once

#include <string>

// The bootstrap path recorded at start-up: the "path" option, else the
// running application's bundle; empty until recorded. Any thread may read it.
std::string InstallerBootstrapPath();
void InstallerSetBootstrapPath(const std::string& path);

// The socket whose bound name marks this installer as the running instance
// of its product (this platform's form of a registered connection name);
// start-up hands it over once it has made it. -1 when there is none.
void InstallerSetInstanceSocket(int descriptor);
int InstallerGetInstanceSocket();

// Gives up the single-instance name, so that another installer (a
// replacement about to be launched) can take it: the socket is closed and
// forgotten. Nothing happens when there is none. The name is not taken
// again.
void InstallerReleaseSingleInstance();

// The destination of an unattended run (back-slash notation, or as start-up
// recorded it); empty when none. A non-empty destination makes the
// application start the engine at launch without asking for a folder, and
// quit when the install ends. Start-up records the "destination" option;
// the patch-script generator records the install folder it found. Any
// thread may read it.
std::string InstallerDestinationPath();
void InstallerSetDestinationPath(const std::string& path);

// The automatic-start flag: the product data asks for the install to begin
// at launch (and the application quits when it ends).
bool InstallerAutostartInstall();
void InstallerSetAutostartInstall(bool autostart);
