// The installer's web views and what they may do. A view shows the one
// document it is given (licence, notes page, web page): that load, and the
// redirects of that load, are the only navigations that happen inside it.
// Every other navigation and every request for a new window is refused in
// the view; when the person asked for it (a link clicked, a form sent) and
// the address is "http", "https" or "mailto", the desktop's opener gets it
// (Tarvolin::URL::OpenURLInBrowser: xdg-open, no shell). Other schemes
// ("file", custom handlers) are refused and logged, and so is any navigation
// a page starts on its own.
//
// Settings: JavaScript on (notes pages read their locale from the address's
// query), plugins, developer tools and script-opened windows off; a file
// page cannot read other files; no context menu; software drawing.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

// A new web view with the settings and the policy above.
GtkWidget* MakeInstallerWebView();

// Loads the view's own document (the one navigation it lets through).
void LoadOwnDocument(GtkWidget* view, const std::string& address);

// Whether the last own document has finished loading (or failed).
bool OwnDocumentLoaded(GtkWidget* view);

// What happens to an address the person followed: "open" (handed to the
// opener) or "refuse". The opener can be replaced (tests).
enum class LinkDecision { k_open, k_refuse };
LinkDecision DecideLink(const std::string& address);
using LinkOpener = std::function<bool(const std::string& address)>;
void SetLinkOpener(LinkOpener opener);
// Hands an address to the opener when DecideLink lets it; false otherwise.
bool FollowLink(const std::string& address);

// "file://" followed by the path's escaped form; the path must be
// absolute.
std::string FileAddress(const std::string& path);

// Whether two addresses name the same document: compared in one normal
// form (the scheme in small letters, host and port, the path and query
// with their escapes decoded, no fragment), so an address the web engine
// re-encoded ("%3C" for "<", "%7e" or "~") is still the one it was given.
bool SameAddress(const std::string& a, const std::string& b);
