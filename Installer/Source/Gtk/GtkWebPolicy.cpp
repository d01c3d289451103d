/*
 * Builds locked-down web views and decides where an address goes when a page or a person wants to
 * leave the document. LoadOwnDocument writes the address into a ViewState attached to the view and
 * starts the load; the signal handlers then read that record to tell the view's own load from any
 * other navigation. OnDecidePolicy lets the own load through and sends what the person asked for
 * to FollowLink, which checks the scheme and calls the replaceable opener. The opener is shared by
 * all views and guarded by a mutex, while the ViewState belongs to one view and dies with it.
 */
#include "Installer/Source/Gtk/GtkWebPolicy.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "System/Net/URLDownload.h"

namespace {

// What a view remembers of its own load.
struct ViewState {
    std::string own;      // the address it was told to load
    bool loading = false; // that load has not finished yet
    bool loaded = false;
};

// Key under which MakeInstallerWebView attaches the ViewState; StateOf must look it up with the
// same one.
const char* const k_stateKey = "tarvolin-web-view-state";

// Gives null for a widget that MakeInstallerWebView did not make, so callers test the result
// before using it.
ViewState* StateOf(GtkWidget* view)
{
    return static_cast<ViewState*>(g_object_get_data(G_OBJECT(view), k_stateKey));
}

// Guards s_opener, which SetLinkOpener writes and FollowLink copies.
std::mutex s_openerLock;
LinkOpener s_opener;

void Log(const char* what, const std::string& address)
{
    std::fprintf(stderr, "Installer web view: %s %s\n", what, address.c_str());
}

// One form for an address, so that the one the view was given and the one
// the web engine re-encoded compare alike: the scheme in small letters, the
// host, the port and the decoded path and query; no fragment (it does not
// make another document). An address that does not parse stays as it is,
// without its fragment.
std::string NormalAddress(const std::string& address)
{
    // Without an "encoded" flag GLib returns the components with their escapes decoded, so "%7e"
    // and "~" give the same path. The relaxed flag lets it take addresses with unescaped
    // characters such as a space.
    GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_PARSE_RELAXED, nullptr);
    if (uri == nullptr)
        return address.substr(0, address.find('#'));
    gchar* scheme = g_ascii_strdown(g_uri_get_scheme(uri), -1);
    const char* host = g_uri_get_host(uri);
    const char* query = g_uri_get_query(uri);
    std::string normal = std::string(scheme) + "://" + (host != nullptr ? host : "");
    // GLib reports -1 when the address names no port.
    if (g_uri_get_port(uri) != -1)
        normal.append(1, ':').append(std::to_string(g_uri_get_port(uri)));
    normal += g_uri_get_path(uri);
    if (query != nullptr)
        normal += std::string("?") + query;
    g_free(scheme);
    g_uri_unref(uri);
    return normal;
}

} // namespace

bool SameAddress(const std::string& a, const std::string& b) { return NormalAddress(a) == NormalAddress(b); }

namespace {

gboolean OnDecidePolicy(WebKitWebView* webView, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE; // what a permitted load receives
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string address = uri != nullptr ? uri : "";
    ViewState* state = StateOf(GTK_WIDGET(webView));
    // An own load is recognised by the loading flag together with the address. A redirect is let
    // through whatever its target, but only until the load finishes; after that even the view's
    // own address is refused here. Requests for a new window have another decision type and never
    // take this branch.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && state != nullptr && state->loading &&
        (SameAddress(address, state->own) || webkit_navigation_action_is_redirect(action))) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The view drops the navigation first; what follows only decides whether the address goes to
    // the opener. Returning TRUE tells WebKit that the decision has been made.
    webkit_policy_decision_ignore(decision);
    const WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    // A script can navigate without any action by the person, so the address is handed on only
    // after a user gesture, a clicked link or a sent form.
    const bool asked = webkit_navigation_action_is_user_gesture(action) || kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                       kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED;
    if (!asked) {
        Log("ignored a navigation the page started to", address);
        return TRUE;
    }
    if (!FollowLink(address))
        Log("refused to open", address);
    return TRUE;
}

void OnLoadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer)
{
    ViewState* state = StateOf(GTK_WIDGET(webView));
    // WebKit also reports FINISHED after a failed load, so loaded means that loading has ended,
    // not that the document is there.
    if (state != nullptr && event == WEBKIT_LOAD_FINISHED) {
        state->loading = false;
        state->loaded = true;
    }
}

gboolean OnLoadFailed(WebKitWebView* webView, WebKitLoadEvent, gchar* uri, GError* error, gpointer)
{
    // A refused navigation ends as a failed load of its own; only the own
    // document's failure is worth a line.
    ViewState* state = StateOf(GTK_WIDGET(webView));
    // The interrupted-by-policy error is what WebKit reports when a decision stops a load, so it
    // is left out even for the own address.
    if (state != nullptr && uri != nullptr && SameAddress(uri, state->own) &&
        !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        Log("could not load", uri);
    return FALSE;
}

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
{
    return TRUE; // no menu
}

GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer)
{
    // A new window is never made; a link meant for one is followed like any
    // other the person clicked.
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // The order matters: FollowLink has the side effect of opening the address, so it is reached
    // only once a user gesture is certain.
    if (uri != nullptr && webkit_navigation_action_is_user_gesture(action) && !FollowLink(uri))
        Log("refused to open", uri);
    // Null tells WebKit that no view was made for the new window.
    return nullptr;
}

} // namespace

GtkWidget* MakeInstallerWebView()
{
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    webkit_settings_set_enable_plugins(settings, FALSE);
    webkit_settings_set_enable_java(settings, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    GtkWidget* view = webkit_web_view_new_with_settings(settings);
    // The view holds its own reference to the settings, so the one from webkit_settings_new is
    // given back.
    g_object_unref(settings);
    // Ties the ViewState to the view: GObject runs the deleter when the view is finalised, so
    // nobody else may delete it.
    g_object_set_data_full(G_OBJECT(view), k_stateKey, new ViewState(),
                           [](gpointer state) { delete static_cast<ViewState*>(state); });
    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
    g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenu), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(OnCreate), nullptr);
    return view;
}

void LoadOwnDocument(GtkWidget* view, const std::string& address)
{
    ViewState* state = StateOf(view);
    if (state == nullptr)
        return;
    state->own = address;
    // The record must be complete before the load starts, because OnDecidePolicy compares the
    // navigation with own and needs loading set to let it pass.
    state->loading = true;
    state->loaded = false;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
}

bool OwnDocumentLoaded(GtkWidget* view)
{
    ViewState* state = StateOf(view);
    return state != nullptr && state->loaded;
}

LinkDecision DecideLink(const std::string& address)
{
    char* scheme = g_uri_parse_scheme(address.c_str());
    if (scheme == nullptr)
        return LinkDecision::k_refuse;
    // Schemes are compared without regard to case, so "HTTPS" counts as "https".
    const bool web = g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0 ||
                     g_ascii_strcasecmp(scheme, "mailto") == 0;
    g_free(scheme);
    return web ? LinkDecision::k_open : LinkDecision::k_refuse;
}

void SetLinkOpener(LinkOpener opener)
{
    std::lock_guard<std::mutex> hold(s_openerLock);
    s_opener = std::move(opener);
}

bool FollowLink(const std::string& address)
{
    if (DecideLink(address) != LinkDecision::k_open)
        return false;
    // The opener is copied under the lock and called after it is released, so a slow opener holds
    // nobody up and one that calls SetLinkOpener does not deadlock.
    LinkOpener opener;
    {
        std::lock_guard<std::mutex> hold(s_openerLock);
        opener = s_opener;
    }
    if (opener)
        return opener(address);
    return Tarvolin::URL::OpenURLInBrowser(address.c_str());
}

std::string FileAddress(const std::string& path)
{
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) {
        // A path GLib cannot convert, such as a relative one, gives an empty address; the error
        // object is freed here.
        g_clear_error(&error);
        return std::string();
    }
    std::string address = uri;
    g_free(uri);
    return address;
}
