// The panel's view in a browser, the loop's side: the state and the wire log handed to the
// server (sim_web_server.cpp, in a thread of its own), the page's actions taken from it and
// carried out in the loop's thread, and where the view listens and who may use it.
#include "tools/panel_sim/sim_web.h"
#include "tools/panel_sim/sim.h"
#include "tools/panel_sim/sim_text.h"
#include "tools/panel_sim/sim_web_server.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ifaddrs.h>
#include <map>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef PANEL_SIM_WEB_DIR
#error "PANEL_SIM_WEB_DIR must name the folder of the view's page files"
#endif

using json = nlohmann::json;

namespace {

constexpr size_t WEB_VALUE_MAX = 11;   // characters of a number the page sets ("-2147483648")
constexpr size_t WEB_TOKEN_BYTES = 16; // random bytes of the token, shown in hex
// Every page at its share still leaves half the host's queue to the others and the answers.
static_assert(WEB_HOST_SHARE * (WEB_STREAMS_MAX + 1) <= OUT_QUEUE_MAX / 2 + WEB_HOST_SHARE,
              "the pages' shares of the host's queue");

// Where each line an asker's actions put in the host's queue ends, in the queue's count of
// bytes (out_gone and after), and its length.
using queued_lines = std::deque<std::pair<unsigned long long, size_t>>;

} // namespace

struct web_view {
    web_feed feed;
    web_server *server = nullptr;
    int wake_fd = -1;
    std::string last_state; // the loop's own: what it handed over last
    std::map<std::shared_ptr<web_asker>, queued_lines> for_host; // the loop's own
};

namespace {

// Bytes that are not valid UTF-8 are shown as U+FFFD rather than failing the page.
std::string to_json(const json &value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The panel shows a text without the double quotes it was sent in.
std::string shown_text(const std::string &value) {
    // The length test keeps a single quote mark from counting as both the opening and the closing
    // one; two quote marks alone give an empty text.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        return value.substr(1, value.size() - 2);
    return value;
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
    // "link" is true under the condition that take() sets for unplug and replug, so the page can
    // know beforehand whether they are possible.
    return to_json({{"source", layout.source},
                    {"width", layout.width},
                    {"height", layout.height},
                    {"pages", pages},
                    {"images", images},
                    {"link", !sim.opt.link.empty() || sim.opt.tcp}});
}

// The state a page draws, from the loop's records.
std::string state_event() {
    json objects = json::object();
    std::string visible;
    for (const layout_page &page : sim.panel.layout.pages) {
        const auto found = sim.panel.objects.find(page.name);
        // The first page in layout order whose visible is "1" is the one drawn. If several are
        // marked, the later ones are passed over; if none is, the name stays empty.
        if (visible.empty() && found != sim.panel.objects.end() &&
            found->second.count("visible") != 0 && found->second.at("visible") == "1")
            visible = page.name;
        for (const layout_object &object : page.objects) {
            const auto held = sim.panel.objects.find(object.name);
            json properties = json::object();
            // An object without a record is still sent, with empty properties, so the page gets an
            // entry for each object of the layout.
            if (held != sim.panel.objects.end())
                for (const auto &property : held->second)
                    properties[property.first] = property.second;
            // What the object shows, as the panel draws it.
            std::string shows;
            // Texts and buttons show their text property, and a button without one shows its own
            // name. Other kinds show their value, or nothing when none is set.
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
    // "plugged" and "unplugged" are not opposites: after a plain close both can be false, and the
    // page can tell the two cases apart.
    return to_json({{"page", visible},
                    {"objects", objects},
                    {"acks", sim.panel.acks},
                    {"replies", sim.panel.replies},
                    {"plugged", !sim.closed},
                    {"unplugged", sim.unplugged},
                    {"device", device_path()},
                    {"host", host}});
}

// Accepts an optional minus and digits that fit an int. The length limit keeps strtoll well inside
// its own range, so the comparison at the end is exact: "2147483647" passes, while "2147483648"
// gets through the digit test and fails there. A lone "-" is refused.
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
std::string check_action(const std::function<std::string(const char *)> &param,
                         web_action *action) {
    const std::string what = param("do");
    const std::string object = param("object");
    const std::string value = param("value");
    const layout_object *found = layout_find(sim.panel.layout, object);
    if (what == "click") {
        if (found == nullptr || found->kind != "button") return "no button \"" + object + "\"";
        action->kind = action_kind::click;
        action->object = object;
        return "";
    }
    if (what == "value") {
        if (found == nullptr || (found->kind != "number" && found->kind != "slider"))
            return "no number \"" + object + "\"";
        if (!parse_value(value)) return "the value must be a whole number";
        action->kind = action_kind::value;
        action->object = object;
        action->value = value;
        return "";
    }
    if (what == "unplug" || what == "replug") {
        action->kind = what == "unplug" ? action_kind::unplug : action_kind::replug;
        return "";
    }
    if (what == "acks" || what == "replies") {
        if (value != "on" && value != "off") return what + " needs on or off";
        action->kind = what == "acks" ? action_kind::acks : action_kind::replies;
        action->value = value;
        return "";
    }
    return "unknown action \"" + what + "\"";
}

// An action in the words of the script command that does the same.
std::string describe(const web_action &action) {
    // Used for log lines about actions that were not carried out, so that they read like the
    // script.
    switch (action.kind) {
    case action_kind::click:
        return "click " + action.object;
    case action_kind::value:
        return "value " + action.object + " " + action.value;
    case action_kind::unplug:
        return "unplug";
    case action_kind::replug:
        return "replug";
    case action_kind::acks:
        return "acks " + action.value;
    case action_kind::replies:
        return "replies " + action.value;
    }
    return "";
}

// The bytes of an asker's actions that the host has not taken yet.
size_t waiting_for_host(const std::shared_ptr<web_asker> &asker) {
    auto &all = sim.web->for_host;
    // What the host has taken (or lost with its port) no longer counts against anyone.
    for (auto at = all.begin(); at != all.end();) {
        while (!at->second.empty() && at->second.front().first <= sim.out_gone)
            at->second.pop_front();
        at = at->second.empty() ? all.erase(at) : std::next(at);
    }
    const auto found = all.find(asker);
    size_t bytes = 0;
    if (found != all.end())
        for (const auto &line : found->second)
            bytes += line.second;
    return bytes;
}

// A line from the panel to the host, sent only while there is a host to take it; "" when it
// went out, else why not.
std::string page_send(const std::string &line, const std::shared_ptr<web_asker> &asker) {
    flush_out();
    std::string why;
    if (sim.closed)
        why = std::string("not sent, the device is ") + (sim.unplugged ? "unplugged" : "closed");
    else if (sim.host.exited && !sim.host.running)
        why = "not sent, the host has ended (it exited with " + describe_status(sim.host.status) +
              ")";
    else if (!host_ready())
        why = "not sent, the host has not opened the port yet";
    else if (host_deaf() || sim.out_queue.size() >= OUT_QUEUE_MAX)
        why = "not sent, the host does not read its port (" + std::to_string(sim.out_queue.size()) +
              " bytes wait for it)";
    else if (asker && waiting_for_host(asker) >= WEB_HOST_SHARE)
        why = "not sent, the host has not yet taken the " + std::to_string(WEB_HOST_SHARE) +
              " bytes this page's actions sent it";
    if (!why.empty()) {
        info(why + ": " + sim_show(line));
        return why;
    }
    traffic("panel -> host ", sim_show(line));
    sim.out_queue += line + sim.opt.eol;
    if (asker)
        sim.web->for_host[asker].emplace_back(sim.out_gone + sim.out_queue.size(),
                                              line.size() + sim.opt.eol.size());
    flush_out();
    return "";
}

// Carries out an action as its script command does; "" when done, else why not.
std::string take(const web_action &action) {
    std::string why;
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
            why = "not sent, " + refusal;
            info(why + ": " + sim_show(line));
            return why;
        }
        if (!click) sim_panel_store(&sim.panel, action.object + ".value=" + action.value);
        return page_send(line, action.asker);
    }
    case action_kind::unplug:
    case action_kind::replug: {
        const bool out = action.kind == action_kind::unplug;
        if (sim.opt.link.empty() && !sim.opt.tcp)
            why = std::string(out ? "unplug" : "replug") +
                  " needs --link PATH (or --tcp), the host's device name";
        else if (out && sim.unplugged)
            why = "the device is already unplugged";
        else if (!out && !sim.closed)
            why = "replug needs the device unplugged first";
        if (!why.empty()) {
            info(why);
            return why;
        }
        if (out)
            unplug();
        else if (!replug())
            return "replug failed";
        return "";
    }
    case action_kind::acks:
    case action_kind::replies:
        (action.kind == action_kind::acks ? sim.panel.acks : sim.panel.replies) =
            action.value == "on";
        info(std::string(action.kind == action_kind::acks ? "acks " : "replies ") + action.value);
        return "";
    }
    return "";
}

bool is_loopback(const std::string &address) {
    return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

std::string url_host(const std::string &address) {
    // A colon occurs in IPv6 addresses but not in IPv4 ones or host names: "::1" becomes "[::1]".
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// The address in the form the server compares peers with; "" when it is none.
std::string normal_address(const std::string &text) {
    char shown[INET6_ADDRSTRLEN];
    in_addr v4;
    in6_addr v6;
    // Parsing and printing again gives each address one spelling, so "0:0:0:0:0:0:0:1" comes out
    // as "::1" and can be compared as text. A host name fails both parses.
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return inet_ntop(AF_INET, &v4, shown, sizeof shown) ? shown : "";
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return inet_ntop(AF_INET6, &v6, shown, sizeof shown) ? shown : "";
    return "";
}

// The addresses of the machine's interfaces that one can put in a URL: IPv4 ones, and IPv6 ones
// for a listen on "::" (not link-local ones, which need an interface named with them).
std::vector<std::string> own_addresses(bool v6) {
    std::vector<std::string> found;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (const ifaddrs *at = list; at != nullptr; at = at->ifa_next) {
        if (at->ifa_addr == nullptr) continue;
        char shown[INET6_ADDRSTRLEN];
        if (at->ifa_addr->sa_family == AF_INET) {
            const auto *ip = reinterpret_cast<const sockaddr_in *>(at->ifa_addr);
            if (inet_ntop(AF_INET, &ip->sin_addr, shown, sizeof shown)) found.push_back(shown);
        } else if (v6 && at->ifa_addr->sa_family == AF_INET6) {
            const auto *ip = reinterpret_cast<const sockaddr_in6 *>(at->ifa_addr);
            if (!IN6_IS_ADDR_LINKLOCAL(&ip->sin6_addr) &&
                inet_ntop(AF_INET6, &ip->sin6_addr, shown, sizeof shown))
                found.push_back(shown);
        }
    }
    freeifaddrs(list);
    std::vector<std::string> unique;
    for (const std::string &address : found)
        if (std::find(unique.begin(), unique.end(), address) == unique.end())
            unique.push_back(address);
    return unique;
}

// The --web-allow names as addresses; false (with why) for a name that names none.
bool allowed_addresses(std::vector<std::string> *out, std::string *error) {
    for (const std::string &name : sim.opt.web_allow) {
        // A numeric address is taken as it is; only a name goes through the resolver.
        const std::string address = normal_address(name);
        if (!address.empty()) {
            out->push_back(address);
            continue;
        }
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
            *error = "--web-allow " + name + ": no such host";
            return false;
        }
        // One name may stand for several addresses, and a peer may arrive from any of them. Each
        // is printed in numeric form and then normalized, so it compares equal to the same address
        // written otherwise.
        for (const addrinfo *at = found; at != nullptr; at = at->ai_next) {
            char shown[NI_MAXHOST];
            if (getnameinfo(at->ai_addr, at->ai_addrlen, shown, sizeof shown, nullptr, 0,
                            NI_NUMERICHOST) == 0)
                out->push_back(normal_address(shown));
        }
        freeaddrinfo(found);
    }
    return true;
}

bool make_token(std::string *token) {
    unsigned char bytes[WEB_TOKEN_BYTES];
    // Fewer bytes than asked for count as a failure, so a token is not built from a partly filled
    // array.
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
    static const char HEX[] = "0123456789abcdef";
    token->clear();
    for (const unsigned char byte : bytes) {
        // High half first, so byte 0x3f becomes "3f" and 16 bytes give 32 characters.
        token->push_back(HEX[byte >> 4]);
        token->push_back(HEX[byte & 15]);
    }
    return true;
}

// Connections take descriptors; the panel keeps enough for its pty, its host and a replug.
size_t connection_bound() {
    rlimit limit{};
    // Without a known limit, the fixed maximum applies.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return WEB_CONNECTIONS_MAX;
    // Signed on purpose: a limit below the kept share gives a negative number, which the next line
    // catches, where an unsigned one would wrap round to a huge value.
    const long spare = static_cast<long>(limit.rlim_cur) - WEB_FDS_KEPT;
    // Room for fewer than two connections is reported as 0, which web_start turns into an error.
    if (spare < 2 * WEB_FDS_PER_CONNECTION) return 0;
    return std::min(WEB_CONNECTIONS_MAX, static_cast<size_t>(spare / WEB_FDS_PER_CONNECTION));
}

} // namespace

bool web_start(std::string *error) {
    // Held by unique_ptr until the server runs, so the early returns below free it.
    auto view = std::make_unique<web_view>();
    web_config config;
    if (!sim.opt.images.empty()) {
        // The server gets the folder as an absolute path with links resolved, so it does not
        // depend on the working directory.
        char real[PATH_MAX];
        struct stat info;
        if (realpath(sim.opt.images.c_str(), real) == nullptr || stat(real, &info) != 0 ||
            !S_ISDIR(info.st_mode)) {
            *error = "--images " + sim.opt.images + ": not a folder";
            return false;
        }
        config.images_root = real;
    }
    const std::string &address = sim.opt.web_address;
    const bool loopback = is_loopback(address);
    // A view on a loopback address runs without a token; on others a failure to make one stops the
    // start.
    if (!loopback && !make_token(&config.token)) {
        *error = std::string("getrandom: ") + std::strerror(errno);
        return false;
    }
    if (!allowed_addresses(&config.allowed, error)) return false;
    config.connections_max = connection_bound();
    if (config.connections_max == 0) {
        *error = "too few descriptors for the view (ulimit -n): it keeps " +
                 std::to_string(WEB_FDS_KEPT) + " for the panel";
        return false;
    }
    // Streams get at most half of the connections, so open ones leave room for other requests: of
    // 10 connections, 5 at most. There is room for at least one stream.
    config.streams_max = std::max<size_t>(1, std::min(WEB_STREAMS_MAX, config.connections_max / 2));
    config.address = address;
    config.port = sim.opt.web_port;
    config.page_dir = PANEL_SIM_WEB_DIR;
    config.check = check_action;
    view->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (view->wake_fd < 0) {
        *error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    config.wake_fd = view->wake_fd;
    // Filled in before the server starts, so the layout is there for its first request.
    view->feed.layout_event = layout_event(sim.panel.layout, !config.images_root.empty());

    // Where the view can be reached, and the names a request for it may give as its Host.
    std::vector<std::string> usable;
    // The normal form also recognizes other spellings of the two "listen everywhere" addresses,
    // such as "0::0".
    const std::string unspecified = normal_address(address);
    if (unspecified == "0.0.0.0" || unspecified == "::") {
        usable = own_addresses(unspecified == "::");
        // Moves loopback addresses to the back and keeps the order otherwise, so the addresses
        // other machines can use are printed first.
        std::stable_partition(usable.begin(), usable.end(),
                              [](const std::string &a) { return !is_loopback(a); });
    } else {
        usable.push_back(address);
    }
    const std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
    char machine[HOST_NAME_MAX + 1] = "";
    // A view open to other machines may also be asked for by the machine's name.
    if (!loopback && gethostname(machine, sizeof machine) == 0 && machine[0] != '\0')
        usable.push_back(machine);

    for (const std::string &name : usable)
        config.hosts.push_back(url_host(name));
    // The loopback names are added whatever the address is, so a request from this machine may use
    // them as its Host.
    for (const std::string &name : names)
        config.hosts.push_back(url_host(name));

    int port = 0;
    std::string why;
    // The URLs below use the port the server gives back here and not the one in the options.
    view->server = web_server_start(config, &view->feed, &port, &why);
    if (view->server == nullptr) {
        *error = "cannot listen on " + url_host(address) + ":" + std::to_string(sim.opt.web_port) +
                 ": " + why;
        // The unique_ptr frees the view but knows nothing of the descriptor, so it is closed by
        // hand.
        close(view->wake_fd);
        return false;
    }
    // sim.web must be set before web_sync, which does nothing without it. The first call finds
    // last_state empty and so hands over the starting state.
    sim.web = view.release();
    web_sync();
    // With a token, the printed address carries it, so opening that address is enough to be let
    // in.
    const std::string query = config.token.empty() ? "" : "?token=" + config.token;
    if (!loopback) {
        std::string who = "only requests that bring its token (in the address below)";
        if (!sim.opt.web_allow.empty()) {
            who += " or come from";
            for (const std::string &name : sim.opt.web_allow)
                who += " " + name;
        }
        std::fprintf(stderr,
                     "panel_sim: warning: the view on %s:%d can be reached from other machines; it "
                     "answers %s\n",
                     url_host(address).c_str(), port, who.c_str());
        std::fflush(stderr);
    }
    // The machine's name may not resolve elsewhere, so it is printed only when there is no other
    // address to give.
    for (const std::string &name : usable)
        if (name != machine || usable.size() == 1)
            say("Panel view: http://" + url_host(name) + ":" + std::to_string(port) + "/" + query);
    return true;
}

// The server is stopped first because it works with the wake descriptor and the feed, which go
// away after it. A second call finds sim.web null and returns.
void web_stop() {
    web_view *view = sim.web;
    if (view == nullptr) return;
    web_server_stop(view->server);
    close(view->wake_fd);
    sim.web = nullptr;
    delete view;
}

// Gives -1 when there is no view, so the caller need not look into sim.web.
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
        std::lock_guard<std::mutex> hold(view->feed.lock);
        actions.swap(view->feed.actions);
    }
    for (const web_action &action : actions) {
        if (action.asker) --action.asker->waiting;
        // What nobody waits for any more is not done late.
        if (action.asker && action.asker->gone.load()) {
            info("not done, its page has gone: " + describe(action));
            continue;
        }
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - action.asked);
        if (waited > WEB_ACTION_STALE) {
            const std::string why = "not done, it waited " + std::to_string(waited.count()) + " ms";
            info(why + ": " + describe(action));
            web_server_answer(view->server, action, false, why);
            continue;
        }
        const std::string why = take(action);
        web_server_answer(view->server, action, why.empty(), why);
    }
}

void web_log(const std::string &who, const std::string &text) {
    web_view *view = sim.web;
    if (view == nullptr) return;
    // The page tells the five sources apart by a short name.
    const char *source = "sim";
    // The sources are told apart by the start of the label, spaces included: "host  ->" has two,
    // so with one space it would fall through to "sim". "panel -> host " starts with "panel ->"
    // and gives "panel".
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
        web_feed &feed = view->feed;
        std::lock_guard<std::mutex> hold(feed.lock);
        ++feed.log_seq;
        feed.log.push_back(
            {feed.log_seq,
             to_json({{"seq", feed.log_seq}, {"time", now}, {"who", source}, {"text", text}})});
        // Counts the finished JSON and not the raw text; the trimming below subtracts the same
        // measure, so the sum stays true to what the log holds.
        feed.log_bytes += feed.log.back().event.size();
        // Kept by count and by bytes, the oldest going first; one line is always kept.
        while (feed.log.size() > 1 &&
               (feed.log.size() > WEB_LOG_KEEP || feed.log_bytes > WEB_LOG_BYTES)) {
            feed.log_bytes -= feed.log.front().event.size();
            feed.log.pop_front();
        }
    }
    // Called after the lock is released, so a server thread woken by it does not run straight into
    // a held mutex.
    web_server_notify(view->server);
}

void web_sync() {
    web_view *view = sim.web;
    if (view == nullptr) return;
    std::string state = state_event();
    // An unchanged state is not handed over again, so calling this often causes no traffic.
    // Comparing the text works because the JSON library keeps object keys sorted, so equal states
    // give equal strings.
    if (state == view->last_state) return;
    // Copied before the string is moved into the feed below.
    view->last_state = state;
    {
        std::lock_guard<std::mutex> hold(view->feed.lock);
        view->feed.state_event = std::move(state);
        // Raised under the same lock as the text it counts, so a reader holding the lock sees the
        // two together.
        ++view->feed.state_seq;
    }
    web_server_notify(view->server);
}
