/*
 * Serves text commands over a listening Unix socket, so that another process can look at and
 * operate the windowed front end. In one Poll the channel accepts connections, reads what each
 * client has sent, runs whole lines and drops clients that have hung up. Run answers a line at
 * once, except that an unmet wait is tested again on later polls and a script is answered from a
 * WebKit callback. While either is outstanding, the client's further lines stay in its input
 * buffer, so its answers keep the order of its commands. Without the build option, just a factory
 * that returns null is compiled.
 */
#include "Installer/Source/Gtk/GtkControlChannel.h"

#if defined(TARVOLIN_GTK_TEST_CONTROL)

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Installer/Source/Application/MainThreadQueue.h"
#include "Installer/Source/Gtk/GtkFrontEnd.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the field at a zero-based index; two blanks in a row enclose an empty field. In "wait
// title disc.text 500 Two words", index 4 gives "Two words" with rest and "Two" without it. A line
// with too few fields gives an empty string.
std::string Field(const std::string& line, size_t index, bool rest = false)
{
    size_t at = 0;
    for (size_t i = 0; i < index; ++i) {
        at = line.find(' ', at);
        if (at == std::string::npos)
            return std::string();
        ++at;
    }
    if (rest)
        return line.substr(at);
    const size_t end = line.find(' ', at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

class Channel : public GtkControlChannel {
public:
    Channel(GtkFrontEnd& frontEnd, int listener) : m_frontEnd(frontEnd), m_listener(listener) { s_live = this; }
    // Clearing s_live makes a script that ends later drop its answer instead of calling into a
    // destroyed channel. The channel owns the listener and the client sockets, so it closes them
    // all here.
    ~Channel() override
    {
        s_live = nullptr;
        for (Client& client : m_clients)
            close(client.fd);
        close(m_listener);
    }

    // One round has three steps: accept, serve, remove. Removal is a pass of its own from the
    // back, so that erasing an entry does not shift those still to be visited.
    void Poll() override
    {
        for (;;) {
            // The listener does not block, so the call fails once no connection is pending and the
            // loop ends. Accepted sockets do not take over the listener's non-blocking mode on
            // Linux, so it is asked for again.
            const int fd = accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                break;
            Client client;
            client.fd = fd;
            m_clients.push_back(client);
        }
        for (size_t i = 0; i < m_clients.size(); ++i)
            Serve(m_clients[i]);
        // A client with a script running is kept even after it hung up: closing its descriptor now
        // could give a new connection the same number while the answer is still to come. It goes
        // in the first poll after Finish has cleared busy.
        for (size_t i = m_clients.size(); i-- > 0;)
            if (m_clients[i].closed && !m_clients[i].busy) {
                close(m_clients[i].fd);
                m_clients.erase(m_clients.begin() + static_cast<long>(i));
            }
    }

private:
    struct Client {
        int fd = -1;
        // Bytes received but not yet run. The end may be part of a line, which stays until its
        // line feed arrives.
        std::string input;
        bool closed = false;
        // A wait in progress: the command and its deadline.
        bool waiting = false;
        std::string wait;
        Clock::time_point deadline;
        // A script in progress: its answer comes later.
        bool busy = false;
        // The number of the script in progress. Finish compares it with the callback's number, so
        // an answer cannot reach a different script of the same descriptor.
        uint64_t serial = 0;
    };

    // Writes the whole text or marks the client closed; after a partial send it goes on behind the
    // bytes already taken. MSG_NOSIGNAL makes writing to a hung-up peer an error return instead of
    // a SIGPIPE, which would end the program.
    static void Send(Client& client, const std::string& text)
    {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = send(client.fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            // The socket does not block, so a full buffer shows as EAGAIN; the pause keeps this
            // loop from spinning while the peer reads.
            if (n < 0 && errno == EAGAIN) {
                usleep(1000);
                continue;
            }
            if (n <= 0) {
                client.closed = true;
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

    // Reads what has arrived, tests a wait in progress, then runs lines until none is complete or
    // a command leaves the client waiting or busy. When "wait gone error 500" and "press
    // path.install" arrive together, the press stays in input until the wait has ended.
    void Serve(Client& client)
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                client.input.append(buffer, static_cast<size_t>(n));
                continue;
            }
            // Zero means that the peer has closed its side. Lines received before that are still
            // run below, and the entry is removed afterwards by Poll.
            if (n == 0)
                client.closed = true;
            break;
        }
        if (client.waiting)
            CheckWait(client);
        while (!client.waiting && !client.busy) {
            const size_t end = client.input.find('\n');
            if (end == std::string::npos)
                break;
            std::string line = client.input.substr(0, end);
            client.input.erase(0, end + 1);
            // A carriage return before the line feed is dropped, so clients that end lines with
            // both characters work too.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            Run(client, line);
        }
    }

    // Tabs and line ends in the title become blanks, because they would split the record: a title
    // of two lines, "Disk" and "full", is sent as "Disk full".
    static std::string ControlLine(const GtkFrontEnd::ControlInfo& info)
    {
        std::string title = info.title;
        for (char& c : title)
            if (c == '\n' || c == '\t' || c == '\r')
                c = ' ';
        return "control " + info.name + "\t" + title + "\t" + (info.enabled ? "1" : "0") + "\t" +
               (info.visible ? "1" : "0") + "\n";
    }

    // Tests the condition of a wait command once, without blocking. An unknown kind or control
    // counts as not met, so such a wait runs into its timeout.
    bool WaitMet(const std::string& command, std::string* data)
    {
        const std::string kind = Field(command, 1);
        const std::string name = Field(command, 2);
        if (kind == "sheet")
            return m_frontEnd.IsSheetShown(name);
        // A name that no sheet has counts as not shown, so waiting for it to be gone succeeds at
        // once.
        if (kind == "gone")
            return !m_frontEnd.IsSheetShown(name);
        if (kind == "idle")
            return MainThreadQueue::Instance().Pending() == 0;
        if (kind == "load") {
            GtkWidget* view = m_frontEnd.WebViewNamed(name);
            return view != nullptr && OwnLoaded(view);
        }
        GtkFrontEnd::ControlInfo info;
        if (!m_frontEnd.FindControl(name, &info))
            return false;
        if (kind == "enabled")
            return info.enabled;
        // The title seen now is handed back as well. CheckWait sends it ahead of the timeout
        // error, so the caller learns which title stood there instead.
        if (kind == "title") {
            *data = "title " + info.title + "\n";
            return info.title == Field(command, 4, true);
        }
        return false;
    }

    // Declared here and defined further down, because OwnDocumentLoaded comes from a header
    // included after the unnamed namespace.
    static bool OwnLoaded(GtkWidget* view);

    // The condition is tested before the deadline, so a wait of 0 ms still succeeds when its
    // condition already holds.
    void CheckWait(Client& client)
    {
        std::string data;
        if (WaitMet(client.wait, &data)) {
            client.waiting = false;
            Send(client, "ok\n");
        } else if (Clock::now() >= client.deadline) {
            client.waiting = false;
            Send(client, data + "error timeout\n");
        }
    }

    // Starts the script and returns at once; the completion callback hands the answer to Finish.
    // The callback gets the descriptor and serial rather than a pointer to the client, because
    // m_clients may move its elements when clients come and go.
    void RunScript(Client& client, GtkWidget* view, const std::string& script, bool withValue)
    {
        client.busy = true;
        const uint64_t serial = ++m_serial;
        client.serial = serial;
        struct Pending {
            Channel* channel;
            int fd;
            uint64_t serial;
            bool withValue;
        };
        webkit_web_view_evaluate_javascript(
            WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* object, GAsyncResult* result, gpointer data) {
                Pending* pending = static_cast<Pending*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
                std::string answer;
                // A null value means that the script failed; the message is copied into answer
                // before the error is freed below.
                if (value == nullptr) {
                    answer = std::string("error script: ") + (error != nullptr ? error->message : "failed") + "\n";
                } else {
                    // Only eval reports a value, scroll answers with a bare "ok". Line ends in the
                    // value become blanks, so that it stays one data line.
                    if (pending->withValue) {
                        gchar* text = jsc_value_to_string(value);
                        std::string line = text != nullptr ? text : "";
                        g_free(text);
                        for (char& c : line)
                            if (c == '\n' || c == '\r')
                                c = ' ';
                        answer = "value " + line + "\n";
                    }
                    answer += "ok\n";
                    g_object_unref(value);
                }
                g_clear_error(&error);
                // The channel may be gone by the time a script ends.
                if (s_live == pending->channel)
                    pending->channel->Finish(pending->fd, pending->serial, answer);
                // The callback owns the record made for it and frees it whether or not the answer
                // could be delivered.
                delete pending;
            },
            new Pending{this, client.fd, serial, withValue});
    }

    // Clears busy and sends the answer; the client's waiting lines go on at the next poll. When no
    // client matches both descriptor and serial, the answer is dropped.
    void Finish(int fd, uint64_t serial, const std::string& answer)
    {
        for (Client& client : m_clients)
            if (client.fd == fd && client.busy && client.serial == serial) {
                client.busy = false;
                Send(client, answer);
                return;
            }
    }

    // Tries the name as a window first, then as a control. A control's offset in its top-level
    // window is added to that window's origin on the screen: origin 100, 50 and offset 20, 60 give
    // 120 110. An unrealized widget has no window to ask, so it fails.
    bool Geometry(const std::string& name, std::string* line)
    {
        GtkWidget* widget = m_frontEnd.WindowNamed(name);
        if (widget == nullptr)
            widget = m_frontEnd.WidgetNamed(name);
        if (widget == nullptr || !gtk_widget_get_realized(widget))
            return false;
        GtkWidget* top = gtk_widget_get_toplevel(widget);
        int x = 0, y = 0;
        if (widget != top && !gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y))
            return false;
        int originX = 0, originY = 0;
        gdk_window_get_origin(gtk_widget_get_window(top), &originX, &originY);
        GtkAllocation allocation;
        gtk_widget_get_allocation(widget, &allocation);
        *line = "geometry " + std::to_string(originX + x) + " " + std::to_string(originY + y) + " " +
                std::to_string(allocation.width) + " " + std::to_string(allocation.height) + "\n";
        return true;
    }

    // Has GTK paint the window into an image instead of copying the screen, so other windows lying
    // over it do not show in the file.
    bool Draw(const std::string& sheet, const std::string& path)
    {
        GtkWidget* window = m_frontEnd.WindowNamed(sheet);
        if (window == nullptr || !gtk_widget_get_visible(window))
            return false;
        const int width = gtk_widget_get_allocated_width(window);
        const int height = gtk_widget_get_allocated_height(window);
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        cairo_t* cr = cairo_create(surface);
        gtk_widget_draw(window, cr);
        cairo_destroy(cr);
        const bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
        cairo_surface_destroy(surface);
        return written;
    }

    // Runs one line. Each branch leads to one closing "ok" or "error" line, at once or, for a wait
    // or a script, later; a new command must keep to this, or the other side waits for an answer
    // that never comes.
    void Run(Client& client, const std::string& line)
    {
        const std::string command = Field(line, 0);
        const std::string name = Field(line, 1);
        std::string why;
        if (command == "sheet") {
            Send(client, "sheet " + m_frontEnd.CurrentSheet() + "\nok\n");
        } else if (command == "list") {
            std::string text;
            for (const GtkFrontEnd::ControlInfo& info : m_frontEnd.ListControls(name.empty() ? m_frontEnd.CurrentSheet() : name))
                text += ControlLine(info);
            Send(client, text + "ok\n");
        } else if (command == "get") {
            GtkFrontEnd::ControlInfo info;
            if (m_frontEnd.FindControl(name, &info))
                Send(client, ControlLine(info) + "ok\n");
            else
                Send(client, "error no such control\n");
        } else if (command == "press") {
            Send(client, m_frontEnd.PressButton(name, &why) ? std::string("ok\n") : "error " + why + "\n");
        } else if (command == "choose") {
            Send(client, m_frontEnd.ChooseFolder(Field(line, 1, true), &why) ? std::string("ok\n") : "error " + why + "\n");
        } else if (command == "scroll" || command == "eval") {
            GtkWidget* view = m_frontEnd.WebViewNamed(name);
            if (view == nullptr) {
                Send(client, "error no such web view\n");
                return;
            }
            if (command == "scroll")
                RunScript(client, view,
                          "(function(){var e=document.scrollingElement||document.documentElement;"
                          "window.scrollTo(0,e.scrollHeight);return true;})()",
                          false);
            else
                RunScript(client, view, Field(line, 2, true), true);
        } else if (command == "geometry") {
            std::string text;
            Send(client, Geometry(name, &text) ? text + "ok\n" : std::string("error no such control\n"));
        } else if (command == "wait") {
            // "wait idle 500" names no target, so its time is field 2; in "wait gone error 500" it
            // is field 3. Text that is not a number reads as 0, which leaves the condition a
            // single test.
            const std::string ms = Field(line, Field(line, 1) == "idle" ? 2 : 3);
            client.wait = line;
            client.waiting = true;
            client.deadline = Clock::now() + std::chrono::milliseconds(std::strtol(ms.c_str(), nullptr, 10));
            // Tested right away, so a condition that already holds is answered without another
            // poll.
            CheckWait(client);
        } else if (command == "draw") {
            const std::string path = Field(line, 2, true);
            Send(client, Draw(name, path) ? std::string("ok\n") : std::string("error cannot draw\n"));
        } else {
            Send(client, "error unknown command\n");
        }
    }

    // The channel alive now, which script callbacks compare with their saved pointer before they
    // use it. It is a single pointer, so the scheme serves one channel at a time.
    static Channel* s_live;
    GtkFrontEnd& m_frontEnd;
    int m_listener;
    std::vector<Client> m_clients;
    uint64_t m_serial = 0;
};

} // namespace

#include "Installer/Source/Gtk/GtkWebPolicy.h"

Channel* Channel::s_live = nullptr;

bool Channel::OwnLoaded(GtkWidget* view) { return OwnDocumentLoaded(view); }

// Any failing step returns null, and the front end then runs without a channel. The path must be
// absolute and must fit sun_path with its closing zero: a field of 108 bytes takes 107 characters.
std::unique_ptr<GtkControlChannel> GtkControlChannel::FromEnvironment(GtkFrontEnd& frontEnd)
{
    const char* path = std::getenv("TARVOLIN_GTK_CONTROL");
    if (path == nullptr || path[0] != '/')
        return nullptr;
    const std::string socketPath = path;
    sockaddr_un address{};
    if (socketPath.size() >= sizeof address.sun_path)
        return nullptr;
    // Only a private folder of this user's holds the socket.
    const std::string folder = socketPath.substr(0, socketPath.find_last_of('/'));
    struct stat info;
    // lstat does not follow a symbolic link, so a link to a folder is refused. The mask 077
    // refuses any right of group or others: mode 0700 passes, 0750 does not. A socket directly
    // under the root gives an empty folder name and is refused too.
    if (folder.empty() || lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & 077) != 0) {
        std::fprintf(stderr, "Installer: the control channel's folder %s is not private; no channel\n", folder.c_str());
        return nullptr;
    }
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return nullptr;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // A socket file left by an earlier run would make bind fail, so the name is removed first.
    unlink(socketPath.c_str());
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0) {
        close(listener);
        return nullptr;
    }
    return std::make_unique<Channel>(frontEnd, listener);
}

#else

std::unique_ptr<GtkControlChannel> GtkControlChannel::FromEnvironment(GtkFrontEnd&) { return nullptr; }

#endif
