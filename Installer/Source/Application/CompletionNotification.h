// The completion notification: when an install has finished and the
// installer's own window is not the active one (always, for the console
// and headless front ends), the front end is asked for attention (a
// window's urgency hint) and the desktop notification service on the
// session bus (org.freedesktop.Notifications) gets a Notify call: the
// product title as summary, the message as body, the bundle's
// "Contents/Resources/Icon.png" as icon when it is there. The texts travel
// as D-Bus string arguments, never inside a script. The call goes through
// GDBus, which needs no display; with no session bus, or no owner of the
// service's name, nothing is posted and nothing fails.
#pragma once

#include <string>

// Posts the Notify call: true when the service answered it.
// iconPath may be empty; timeoutMs bounds the whole exchange.
bool PostDesktopNotification(const std::string& title, const std::string& message,
                             const std::string& iconPath, int timeoutMs = 5000);

// What the engine calls at the end of a successful install: nothing when
// the installer is in front; otherwise the attention request and the
// notification (icon from the bundle; empty: this program's bundle).
void PostCompletionNotification(const std::string& title, const std::string& message,
                                const std::string& bundle = std::string());
