// Start-up values of the installer that other parts read: the bootstrap
// path and the single-instance socket. (The start-up sequence itself fills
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
