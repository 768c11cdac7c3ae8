// The panel's view in a browser. The HTTP server runs in its own threads; the page's actions
// reach the wait loop through a queue and an eventfd it polls, and the loop hands the state and
// the wire log to the server's threads, which push them to each page as server-sent events.
#include "tools/panel_sim/sim_web.h"
#include "tools/panel_sim/sim.h"
#include "tools/panel_sim/sim_text.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#ifndef PANEL_SIM_WEB_DIR
#error "PANEL_SIM_WEB_DIR must name the folder of the view's page files"
#endif

using json = nlohmann::json;

namespace {

constexpr size_t WEB_LOG_KEEP = 2000;     // wire log lines kept for a page that comes later
constexpr size_t WEB_ACTIONS_MAX = 256;   // page actions waiting for the loop
constexpr size_t WEB_VALUE_MAX = 11;      // characters of a number the page sets ("-2147483648")
constexpr size_t WEB_IMAGE_MAX = 16 << 20; // bytes of one picture served
constexpr size_t WEB_THREADS = 16;        // connections served at once (each open page holds one)
constexpr auto WEB_HEARTBEAT = std::chrono::seconds(15);
constexpr auto WEB_START_LIMIT = std::chrono::seconds(5);
static_assert(WEB_LOG_KEEP > 0 && WEB_ACTIONS_MAX > 0 && WEB_THREADS > 1, "sizes of the view");

enum class action_kind { click, value, unplug, replug, acks, replies };

struct web_action {
    action_kind kind;
    std::string object;
    std::string value;
};

struct log_entry {
    unsigned long long seq;
    std::string event; // the entry as the page takes it, in JSON
};

// The page's own files, the only ones served besides the pictures.
struct page_file {
    const char *path;
    const char *file;
    const char *type;
};
// The paths are patterns that match the whole path (hence the escaped dots).
const page_file PAGE_FILES[] = {{"/", "index.html", "text/html; charset=utf-8"},
                                {R"(/view\.js)", "view.js", "text/javascript; charset=utf-8"},
                                {R"(/view\.css)", "view.css", "text/css; charset=utf-8"},
                                {R"(/favicon\.svg)", "favicon.svg", "image/svg+xml"}};

} // namespace

struct web_view {
    httplib::Server server;
    std::thread thread;
    int wake_fd = -1;
    int port = 0;
    std::string images_root;           // the real path of --images, "" without
    std::vector<std::string> hosts;    // Host headers taken; empty: any
    std::string layout_event;          // fixed once serving starts
    std::string last_state;            // the loop's own: what it sent last

    std::mutex lock; // guards what follows
    std::condition_variable changed;
    bool stopping = false;
    std::deque<web_action> actions;
    std::string state_event;
    unsigned long long state_seq = 0;
    std::deque<log_entry> log;
    unsigned long long log_seq = 0;
};

namespace {

// Bytes that are not valid UTF-8 are shown as U+FFFD rather than failing the page.
std::string to_json(const json &value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The panel shows a text without the double quotes it was sent in.
std::string shown_text(const std::string &value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        return value.substr(1, value.size() - 2);
    return value;
}

bool is_loopback(const std::string &address) {
    return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

std::string url_host(const std::string &address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

bool read_whole(const std::string &path, size_t limit, std::string *out) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    out->clear();
    char buffer[16384];
    bool fits = true;
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        out->append(buffer, n);
        if (out->size() > limit) {
            fits = false;
            break;
        }
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return fits && !failed;
}

const char *image_type(const std::string &name) {
    const size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == "gif") return "image/gif";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "bmp") return "image/bmp";
    if (ext == "webp") return "image/webp";
    if (ext == "svg") return "image/svg+xml";
    return nullptr;
}

// A picture's name may hold folders, but never "..", an absolute path or a way out through a
// symbolic link: the real path must lie inside the real --images folder.
bool image_path(const web_view *view, const std::string &name, std::string *path) {
    if (view->images_root.empty() || name.empty() || name.size() > PATH_MAX / 2 ||
        name[0] == '/' || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return false;
    size_t at = 0;
    while (at <= name.size()) {
        size_t end = name.find('/', at);
        if (end == std::string::npos) end = name.size();
        const std::string part = name.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    char real[PATH_MAX];
    if (realpath((view->images_root + "/" + name).c_str(), real) == nullptr) return false;
    const std::string resolved = real;
    if (resolved.compare(0, view->images_root.size() + 1, view->images_root + "/") != 0)
        return false;
    struct stat info;
    if (stat(real, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    *path = resolved;
    return true;
}

std::string layout_event(const panel_layout &layout, bool images) {
    json pages = json::array();
    for (const layout_page &page : layout.pages) {
        json objects = json::array();
        for (const layout_object &object : page.objects)
            objects.push_back({{"kind", object.kind},
                               {"name", object.name},
                               {"x", object.x},
                               {"y", object.y},
                               {"width", object.width},
                               {"height", object.height}});
        pages.push_back({{"name", page.name}, {"objects", objects}});
    }
    return to_json({{"source", layout.source},
                    {"width", layout.width},
                    {"height", layout.height},
                    {"pages", pages},
                    {"images", images},
                    {"link", !sim.opt.link.empty()}});
}

// The state a page draws, from the loop's records.
std::string state_event() {
    json objects = json::object();
    std::string visible;
    for (const layout_page &page : sim.panel.layout.pages) {
        const auto found = sim.panel.objects.find(page.name);
        if (visible.empty() && found != sim.panel.objects.end() &&
            found->second.count("visible") != 0 && found->second.at("visible") == "1")
            visible = page.name;
        for (const layout_object &object : page.objects) {
            const auto held = sim.panel.objects.find(object.name);
            json properties = json::object();
            if (held != sim.panel.objects.end())
                for (const auto &property : held->second)
                    properties[property.first] = property.second;
            // What the object shows, as the panel draws it.
            std::string shows;
            if (object.kind == "text" || object.kind == "button")
                shows = properties.contains("text") ? shown_text(properties["text"])
                                                    : (object.kind == "button" ? object.name : "");
            else if (properties.contains("value"))
                shows = shown_text(properties["value"]);
            objects[object.name] = {{"properties", properties}, {"shows", shows}};
        }
    }
    std::string host = "none";
    if (sim.host.running)
        host = "running";
    else if (sim.host.exited)
        host = "exited with " + describe_status(sim.host.status);
    return to_json({{"page", visible},
                    {"objects", objects},
                    {"acks", sim.panel.acks},
                    {"replies", sim.panel.replies},
                    {"plugged", !sim.closed},
                    {"unplugged", sim.unplugged},
                    {"device", device_path()},
                    {"host", host}});
}

std::string sse(const char *event, const std::string &data) {
    return std::string("event: ") + event + "\ndata: " + data + "\n\n";
}

// What a page has not had yet: everything at its start, then what changed.
struct sse_cursor {
    bool fresh = true;
    unsigned long long state_seq = 0;
    unsigned long long log_seq = 0;
};

std::string pending_events(web_view *view, sse_cursor *cursor) {
    std::string out;
    if (cursor->fresh) {
        out += sse("hello", view->layout_event);
        cursor->fresh = false;
    }
    if (cursor->state_seq != view->state_seq) {
        out += sse("state", view->state_event);
        cursor->state_seq = view->state_seq;
    }
    if (cursor->log_seq != view->log_seq) {
        std::string lines = "[";
        for (const log_entry &entry : view->log) {
            if (entry.seq <= cursor->log_seq) continue;
            if (lines.size() > 1) lines += ",";
            lines += entry.event;
        }
        out += sse("log", lines + "]");
        cursor->log_seq = view->log_seq;
    }
    return out;
}

bool parse_value(const std::string &text) {
    if (text.empty() || text.size() > WEB_VALUE_MAX) return false;
    const size_t start = text[0] == '-' ? 1 : 0;
    if (start == text.size()) return false;
    for (size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return value >= INT_MIN && value <= INT_MAX;
}

// Checks what the page asks for against the layout; "" when it may be done, else why not.
std::string check_action(const httplib::Request &request, web_action *action) {
    const std::string what = request.get_param_value("do");
    const std::string object = request.get_param_value("object");
    const std::string value = request.get_param_value("value");
    const layout_object *found = layout_find(sim.panel.layout, object);
    if (what == "click") {
        if (found == nullptr || found->kind != "button") return "no button \"" + object + "\"";
        *action = {action_kind::click, object, ""};
        return "";
    }
    if (what == "value") {
        if (found == nullptr || (found->kind != "number" && found->kind != "slider"))
            return "no number \"" + object + "\"";
        if (!parse_value(value)) return "the value must be a whole number";
        *action = {action_kind::value, object, value};
        return "";
    }
    if (what == "unplug" || what == "replug") {
        *action = {what == "unplug" ? action_kind::unplug : action_kind::replug, "", ""};
        return "";
    }
    if (what == "acks" || what == "replies") {
        if (value != "on" && value != "off") return what + " needs on or off";
        *action = {what == "acks" ? action_kind::acks : action_kind::replies, "", value};
        return "";
    }
    return "unknown action \"" + what + "\"";
}

void routes(web_view *view) {
    httplib::Server &server = view->server;
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                {"Cache-Control", "no-store"},
                                {"Referrer-Policy", "no-referrer"}});
    // Against DNS rebinding: on loopback, only requests for our own address are answered.
    server.set_pre_routing_handler([view](const httplib::Request &request,
                                          httplib::Response &response) {
        if (view->hosts.empty()) return httplib::Server::HandlerResponse::Unhandled;
        const std::string host = request.get_header_value("Host");
        for (const std::string &allowed : view->hosts)
            if (host == allowed) return httplib::Server::HandlerResponse::Unhandled;
        response.status = 403;
        response.set_content("unknown Host\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    for (const page_file &file : PAGE_FILES) {
        server.Get(file.path, [file](const httplib::Request &, httplib::Response &response) {
            std::string body;
            if (!read_whole(std::string(PANEL_SIM_WEB_DIR) + "/" + file.file, WEB_IMAGE_MAX,
                            &body)) {
                response.status = 500;
                response.set_content(std::string("cannot read the page file ") + file.file + "\n",
                                     "text/plain");
                return;
            }
            response.set_header("Content-Security-Policy",
                                "default-src 'self'; img-src 'self'; connect-src 'self'");
            response.set_content(body, file.type);
        });
    }
    server.Get(R"(/images/(.+))", [view](const httplib::Request &request,
                                         httplib::Response &response) {
        std::string path, body;
        const std::string name = request.matches[1];
        const char *type = image_type(name);
        if (type == nullptr || !image_path(view, name, &path)) {
            response.status = 404;
            response.set_content("no such picture\n", "text/plain");
            return;
        }
        struct stat info;
        if (stat(path.c_str(), &info) == 0 && static_cast<size_t>(info.st_size) > WEB_IMAGE_MAX) {
            response.status = 403;
            response.set_content("larger than " + std::to_string(WEB_IMAGE_MAX >> 20) +
                                     " MiB, more than the view serves\n",
                                 "text/plain");
            return;
        }
        if (!read_whole(path, WEB_IMAGE_MAX, &body)) {
            response.status = 404;
            response.set_content("cannot read the picture\n", "text/plain");
            return;
        }
        response.set_header("Content-Security-Policy", "sandbox");
        response.set_content(body, type);
    });
    server.Get("/events", [view](const httplib::Request &, httplib::Response &response) {
        auto cursor = std::make_shared<sse_cursor>();
        response.set_chunked_content_provider(
            "text/event-stream", [view, cursor](size_t, httplib::DataSink &sink) {
                std::string out;
                {
                    std::unique_lock<std::mutex> hold(view->lock);
                    if (!cursor->fresh)
                        view->changed.wait_for(hold, WEB_HEARTBEAT, [&] {
                            return view->stopping || cursor->state_seq != view->state_seq ||
                                   cursor->log_seq != view->log_seq;
                        });
                    if (view->stopping) return false;
                    out = pending_events(view, cursor.get());
                }
                // A comment now and then finds out a page that has gone.
                if (out.empty()) out = ": idle\n\n";
                return sink.write(out.data(), out.size());
            });
    });
    // Actions need the page's own header, which a form or image on another site cannot send.
    server.Post("/act", [view](const httplib::Request &request, httplib::Response &response) {
        if (request.get_header_value("X-Panel-View") != "1") {
            response.status = 403;
            response.set_content("actions come from the panel's page\n", "text/plain");
            return;
        }
        web_action action{};
        const std::string why = check_action(request, &action);
        if (!why.empty()) {
            response.status = 400;
            response.set_content(why + "\n", "text/plain");
            return;
        }
        {
            std::lock_guard<std::mutex> hold(view->lock);
            if (view->actions.size() >= WEB_ACTIONS_MAX) {
                response.status = 503;
                response.set_content("too many actions waiting\n", "text/plain");
                return;
            }
            view->actions.push_back(action);
        }
        const uint64_t one = 1;
        if (write(view->wake_fd, &one, sizeof one) < 0) {
            // The counter is full: the loop has a wake-up pending anyway.
        }
        response.status = 202;
        response.set_content("queued\n", "text/plain");
    });
    server.set_error_handler([](const httplib::Request &, httplib::Response &response) {
        if (response.body.empty())
            response.set_content(std::to_string(response.status) + "\n", "text/plain");
    });
}

// A line from the panel to the host, sent only while there is a host to take it.
void page_send(const std::string &line) {
    if (sim.closed) {
        info(std::string("not sent, the device is ") +
             (sim.unplugged ? "unplugged: " : "closed: ") + sim_show(line));
        return;
    }
    if (!host_ready()) {
        info("not sent, the host has not opened the port yet: " + sim_show(line));
        return;
    }
    traffic("panel -> host ", sim_show(line));
    sim.out_queue += line + sim.opt.eol;
    flush_out();
}

void take(const web_action &action) {
    switch (action.kind) {
    case action_kind::click:
    case action_kind::value: {
        // What is not on the screen cannot be worked, even by a request that comes anyway.
        const bool click = action.kind == action_kind::click;
        const std::string line =
            "E+" + action.object + (click ? ".clicked=1" : ".value=" + action.value);
        const std::string refusal =
            sim_panel_refusal(&sim.panel, action.object, click ? nullptr : &action.value);
        if (!refusal.empty()) {
            info("not sent, " + refusal + ": " + sim_show(line));
            return;
        }
        if (!click) sim_panel_store(&sim.panel, action.object + ".value=" + action.value);
        page_send(line);
        return;
    }
    case action_kind::unplug:
    case action_kind::replug: {
        const bool out = action.kind == action_kind::unplug;
        if (sim.opt.link.empty() && !sim.opt.tcp)
            info(std::string(out ? "unplug" : "replug") + " needs --link PATH (or --tcp), the host's device name");
        else if (out && sim.unplugged)
            info("the device is already unplugged");
        else if (out)
            unplug();
        else if (!sim.closed)
            info("replug needs the device unplugged first");
        else
            replug();
        return;
    }
    case action_kind::acks:
    case action_kind::replies:
        (action.kind == action_kind::acks ? sim.panel.acks : sim.panel.replies) =
            action.value == "on";
        info(std::string(action.kind == action_kind::acks ? "acks " : "replies ") + action.value);
        return;
    }
}

} // namespace

bool web_start(std::string *error) {
    auto view = std::make_unique<web_view>();
    if (!sim.opt.images.empty()) {
        char real[PATH_MAX];
        struct stat info;
        if (realpath(sim.opt.images.c_str(), real) == nullptr || stat(real, &info) != 0 ||
            !S_ISDIR(info.st_mode)) {
            *error = "--images " + sim.opt.images + ": not a folder";
            return false;
        }
        view->images_root = real;
    }
    view->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (view->wake_fd < 0) {
        *error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    view->layout_event = layout_event(sim.panel.layout, !view->images_root.empty());
    routes(view.get());
    view->server.new_task_queue = [] { return new httplib::ThreadPool(WEB_THREADS); };
    view->server.set_tcp_nodelay(true);
    // One request a connection: an idle connection kept open would be watched by the server.
    view->server.set_keep_alive_max_count(1);
    view->server.set_keep_alive_timeout(1);

    const std::string &address = sim.opt.web_address;
    errno = 0;
    int port = sim.opt.web_port;
    const bool bound = port == 0 ? (port = view->server.bind_to_any_port(address)) > 0
                                 : view->server.bind_to_port(address, port);
    if (!bound) {
        const int why = errno;
        *error = "cannot listen on " + url_host(address) + ":" + std::to_string(sim.opt.web_port) +
                 (why != 0 ? std::string(": ") + std::strerror(why) : std::string());
        close(view->wake_fd);
        return false;
    }
    view->port = port;
    const std::string where = url_host(address) + ":" + std::to_string(port);
    if (is_loopback(address))
        view->hosts = {where, "localhost:" + std::to_string(port),
                       "127.0.0.1:" + std::to_string(port), "[::1]:" + std::to_string(port)};
    web_view *serving = view.get();
    // The loop's signals go to the loop: the server's threads start with them blocked, so
    // that none of their waits is cut short. A page gone mid-write is an error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t block, before;
    sigemptyset(&block);
    for (const int number : {SIGCHLD, SIGINT, SIGTERM, SIGPIPE})
        sigaddset(&block, number);
    pthread_sigmask(SIG_BLOCK, &block, &before);
    view->thread = std::thread([serving] { serving->server.listen_after_bind(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // Stopping works only once the server runs, so the start waits for that.
    const Clock::time_point limit = Clock::now() + WEB_START_LIMIT;
    while (!view->server.is_running() && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sim.web = view.release();
    web_sync();
    say("Panel view: http://" + where + "/");
    return true;
}

void web_stop() {
    web_view *view = sim.web;
    if (view == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(view->lock);
        view->stopping = true;
    }
    view->changed.notify_all();
    view->server.stop();
    if (view->thread.joinable()) view->thread.join();
    close(view->wake_fd);
    sim.web = nullptr;
    delete view;
}

int web_wake_fd() {
    return sim.web != nullptr ? sim.web->wake_fd : -1;
}

void web_take_actions() {
    web_view *view = sim.web;
    if (view == nullptr) return;
    uint64_t count = 0;
    if (read(view->wake_fd, &count, sizeof count) < 0) {
        // Nothing was pending; the queue says what there is.
    }
    std::deque<web_action> actions;
    {
        std::lock_guard<std::mutex> hold(view->lock);
        actions.swap(view->actions);
    }
    for (const web_action &action : actions)
        take(action);
}

void web_log(const std::string &who, const std::string &text) {
    web_view *view = sim.web;
    if (view == nullptr) return;
    // The page tells the five sources apart by a short name.
    const char *source = "sim";
    if (who.rfind("host  ->", 0) == 0)
        source = "host";
    else if (who.rfind("panel ->", 0) == 0)
        source = "panel";
    else if (who.rfind("host stdout", 0) == 0)
        source = "stdout";
    else if (who.rfind("host stderr", 0) == 0)
        source = "stderr";
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    {
        std::lock_guard<std::mutex> hold(view->lock);
        ++view->log_seq;
        view->log.push_back(
            {view->log_seq,
             to_json({{"seq", view->log_seq}, {"time", now}, {"who", source}, {"text", text}})});
        if (view->log.size() > WEB_LOG_KEEP) view->log.pop_front();
    }
    view->changed.notify_all();
}

void web_sync() {
    web_view *view = sim.web;
    if (view == nullptr) return;
    std::string state = state_event();
    if (state == view->last_state) return;
    view->last_state = state;
    {
        std::lock_guard<std::mutex> hold(view->lock);
        view->state_event = std::move(state);
        ++view->state_seq;
    }
    view->changed.notify_all();
}
