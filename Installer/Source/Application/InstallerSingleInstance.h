// One running installer per product and user.
//
// The running installer holds a Unix-domain stream socket whose path names
// the product: "<runtime folder>/tarvolin-<digest>", the digest being the
// first 16 bytes of the SHA-1 of "(Tarvolin) {ProductName} Installer" (the
// product data's substitution) in 32 lower-case hexadecimal digits. (A
// path too long for a socket address gives no name: the run goes on.) The
// runtime folder is the user's private one: $XDG_RUNTIME_DIR when it is an
// absolute path of a folder of this user, not a link, with mode 0700;
// otherwise "<temporary folder>/tarvolin-runtime-<uid>", made with mode
// 0700 and used only when it passes the same checks.
//
// A second launch connects to the socket, checks that the process
// listening on it belongs to the same user (SO_PEERCRED), sends the
// wake-up request "wakeUp\n" and waits (at most two seconds) for the answer
// "ok\n"; it then ends. A socket that nobody listens on, or one that a
// process of another user listens on, is not a running instance: the path
// is cleared and taken over. The running installer's listener thread
// accepts connections, answers only peers of its own user, and hands each
// wake-up request to the wake-up handler (on the main thread: the
// application's WakeUp, which brings its window forward).
//
// The self-update gives the name up before it launches a replacement
// (InstallerReleaseSingleInstance, InstallerStartup.h): the listener is
// stopped and the socket path removed.
#pragma once

#include <functional>
#include <string>

// The request a second launch sends, and the answer it waits for.
inline constexpr const char k_wakeUpRequest[] = "wakeUp\n";
inline constexpr const char k_wakeUpAnswer[] = "ok\n";

// The user's private runtime folder (no trailing slash), made when needed;
// empty when no folder passes the checks.
std::string InstallerRuntimeFolder();

// The socket path for an instance name (the text that is digested).
std::string InstallerInstanceSocketPath(const std::string& instanceName);

// The check for an instance name. True when another installer of the name
// runs for this user and took the wake-up request; false when this process
// now holds the name (or when no name could be taken at all: the run goes
// on, a single-instance failure never stops an install).
bool InstallerCheckSingleInstanceNamed(const std::string& instanceName);

// What a wake-up request does; the default posts InstallerApp::WakeUp to the
// main thread. Called on the listener's thread. An empty function puts the
// default back.
void InstallerSetWakeUpHandler(std::function<void()> handler);

// Stops the listener and removes the socket path (the self-update and the
// shutdown, and tests). Nothing when no name is held.
void InstallerStopSingleInstance();
