#include "bridge/bridge.h"

#include "bridge/bridge_notify.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <set>
#include <unistd.h>

namespace bridge {

namespace {

using ordered = nlohmann::ordered_json;

// The one thing a signal handler may reach: the write end of the bridge's self-pipe.
int signal_write_fd = -1;

void on_signal(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    if (signal_write_fd >= 0) (void)!::write(signal_write_fd, &b, 1);
    errno = saved;
}

const char *state_name(panel_state s) {
    switch (s) {
    case panel_state::open: return "open";
    case panel_state::lost: return "lost";
    case panel_state::disabled: return "disabled";
    }
    return "lost";
}

// A retained topic's level for an object or a property: names a panel may send that would
// make a topic wild, or split it, are never published as a topic.
bool topic_safe(const std::string &name) { return valid_member_name(name); }

}  // namespace

const char *code_name(int code) {
    switch (code) {
    case OSTREL_OK: return "OSTREL_OK";
    case OSTREL_NEGATIVE: return "OSTREL_NEGATIVE";
    case OSTREL_TIMEOUT: return "OSTREL_TIMEOUT";
    case OSTREL_NOT_SENT: return "OSTREL_NOT_SENT";
    case OSTREL_NOT_OPEN: return "OSTREL_NOT_OPEN";
    case OSTREL_LOST: return "OSTREL_LOST";
    case OSTREL_TOO_SMALL: return "OSTREL_TOO_SMALL";
    case OSTREL_BAD_ARGUMENT: return "OSTREL_BAD_ARGUMENT";
    case OSTREL_WOKEN: return "OSTREL_WOKEN";
    case OSTREL_OPEN_FAILED: return "OSTREL_OPEN_FAILED";
    case OSTREL_NO_MEMORY: return "OSTREL_NO_MEMORY";
    case OSTREL_EVENTS_LOST: return "OSTREL_EVENTS_LOST";
    case OSTREL_SYSTEM: return "OSTREL_SYSTEM";
    }
    return "OSTREL_UNKNOWN";
}

bridge_loop::bridge_loop(const config &cfg, const std::string &file, logger &log)
    : cfg_(cfg), file_(file), log_(log) {}

bridge_loop::~bridge_loop() {
    for (auto &p : panels_) {
        if (p->probe_fd >= 0) ::close(p->probe_fd);
        ostrel_free(p->handle);
    }
    if (signal_pipe_[0] >= 0) {
        signal_write_fd = -1;
        ::close(signal_pipe_[0]);
        ::close(signal_pipe_[1]);
    }
}

int64_t bridge_loop::now() const {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

panel *bridge_loop::find(const std::string &name) {
    for (auto &p : panels_)
        if (p->cfg.name == name) return p.get();
    return nullptr;
}

bool bridge_loop::is_text(const panel &p, const std::string &object,
                          const std::string &property) const {
    for (const announced &a : p.cfg.objects)
        if (a.object == object && a.property == property) return a.kind == "text";
    return property == "text";
}

// ---- panels

void bridge_loop::add_panel(const panel_config &pc) {
    auto p = std::make_unique<panel>();
    p->cfg = pc;
    p->event_topic = cfg_.base_topic + "/" + pc.name + "/event";
    if (!pc.enabled) {
        p->state = panel_state::disabled;
        log_.write(level::info, "panel " + pc.name + ": disabled");
    } else {
        ostrel_options options;
        ostrel_options_init(&options);
        options.device = pc.device.c_str();
        options.baud = pc.baud;
        options.xonxoff = pc.xonxoff ? 1 : 0;
        options.query_timeout_ms = pc.query_timeout_ms;
        options.write_timeout_ms = pc.write_timeout_ms;
        const int rc = ostrel_new(&p->handle, &options);
        if (rc != OSTREL_OK) {
            p->state = panel_state::disabled;
            log_.write(level::error, "panel " + pc.name + ": " + ostrel_strerror(rc));
        } else {
            p->state = panel_state::lost;
            p->reopen_ms = 0;
            p->reopen_pause_ms = REOPEN_FIRST_MS;
        }
    }
    panels_.push_back(std::move(p));
    panels_dirty_ = true;
}

void bridge_loop::remove_panel(size_t index, bool tell) {
    panel &p = *panels_[index];
    if (p.running) finish_command(p, OSTREL_NOT_OPEN, "the panel was removed");
    while (!p.queue.empty()) {
        answer_error(p.queue.front(), "error", "OSTREL_NOT_OPEN", "the panel was removed");
        p.queue.pop_front();
    }
    if (tell) {
        p.state = panel_state::disabled;
        publish_availability(p);
        unannounce(p);
    }
    if (p.probe_fd >= 0) ::close(p.probe_fd);
    ostrel_free(p.handle);
    panels_.erase(panels_.begin() + static_cast<std::ptrdiff_t>(index));
    panels_dirty_ = true;
}

// "socket://HOST:PORT" or "rfc2217://HOST:PORT" into its host and port; false for any other.
static bool network_device(const std::string &device, std::string *host, std::string *port) {
    std::string rest;
    if (device.rfind("socket://", 0) == 0)
        rest = device.substr(9);
    else if (device.rfind("rfc2217://", 0) == 0)
        rest = device.substr(10);
    else
        return false;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find("]:");
        if (close == std::string::npos) return false;
        *host = rest.substr(1, close - 1);
        *port = rest.substr(close + 2);
    } else {
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos) return false;
        *host = rest.substr(0, colon);
        *port = rest.substr(colon + 1);
    }
    return !host->empty() && !port->empty();
}

// Starts a TCP connect of the bridge's own to a network device; false when the device is not
// one, or when the connect cannot even start (the library's open then tells why).
bool bridge_loop::start_probe(panel &p, int64_t now_ms) {
    std::string host, port;
    if (!network_device(p.cfg.device, &host, &port)) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // A host name is looked up here, and that lookup blocks (as the library's would).
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr)
        return false;
    // Each address in turn, as the library's open tries them (a name may have an IPv6 address
    // the server does not listen on before its IPv4 one).
    p.probe_addresses.clear();
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(a->ai_addr);
        p.probe_addresses.emplace_back(bytes, bytes + a->ai_addrlen);
    }
    freeaddrinfo(found);
    p.probe_error.clear();
    if (!next_probe_address(p, now_ms))
        open_failed(p, "cannot connect: " + p.probe_error, now_ms);
    return true;
}

bool bridge_loop::next_probe_address(panel &p, int64_t now_ms) {
    while (!p.probe_addresses.empty()) {
        const std::vector<unsigned char> address = p.probe_addresses.front();
        p.probe_addresses.erase(p.probe_addresses.begin());
        const sockaddr *sa = reinterpret_cast<const sockaddr *>(address.data());
        const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            p.probe_error = std::strerror(errno);
            continue;
        }
        const int rc = ::connect(fd, sa, static_cast<socklen_t>(address.size()));
        const int error = errno;
        if (rc == 0 || error == EINPROGRESS) {
            p.probe_fd = fd;
            p.probe_deadline_ms = now_ms + PROBE_LIMIT_MS;
            if (rc == 0) end_probe(p, now_ms, false);
            return true;
        }
        ::close(fd);
        p.probe_error = std::strerror(error);
    }
    return false;
}

void bridge_loop::end_probe(panel &p, int64_t now_ms, bool timed_out) {
    int error = 0;
    socklen_t len = sizeof error;
    if (!timed_out) getsockopt(p.probe_fd, SOL_SOCKET, SO_ERROR, &error, &len);
    ::close(p.probe_fd);
    p.probe_fd = -1;
    if (!timed_out && error == 0) {
        p.probe_addresses.clear();
        p.probe_passed = true;
        p.reopen_ms = now_ms + PROBE_SETTLE_MS;
        return;
    }
    p.probe_error = timed_out ? "no connect within " + std::to_string(PROBE_LIMIT_MS) + " ms"
                              : std::strerror(error);
    if (next_probe_address(p, now_ms)) return;
    open_failed(p, (timed_out ? std::string() : std::string("cannot connect: ")) + p.probe_error,
                now_ms);
}

void bridge_loop::try_open(panel &p, int64_t now_ms) {
    // A network device that does not answer would hold the loop up for the library's connect
    // and greeting: the bridge reaches it without blocking first.
    if (!p.probe_passed && p.probe_fd < 0 && start_probe(p, now_ms)) return;
    if (p.probe_fd >= 0) return;
    p.probe_passed = false;
    // A single try: a serial port's never waits; a network device's, known to answer now,
    // takes its connect and greeting.
    const int rc = p.handle != nullptr ? ostrel_reopen(p.handle, 0) : OSTREL_NOT_OPEN;
    if (rc == OSTREL_OK) {
        p.state = panel_state::open;
        p.reopen_pause_ms = REOPEN_FIRST_MS;
        p.open_failure_told = false;
        p.library_lost_seen = ostrel_events_lost(p.handle);
        log_.write(level::info, "panel " + p.cfg.name + ": open on " + p.cfg.device);
        publish_availability(p);
        queue_refresh(p);
        panels_dirty_ = true;
        return;
    }
    if (rc == OSTREL_BAD_ARGUMENT) {
        p.state = panel_state::disabled;
        log_.write(level::error, "panel " + p.cfg.name + ": " + p.cfg.device + ": " +
                                     ostrel_os_error(p.handle) + " (the panel stays disabled)");
        panels_dirty_ = true;
        return;
    }
    open_failed(p, ostrel_os_error(p.handle), now_ms);
}

void bridge_loop::open_failed(panel &p, const std::string &why, int64_t now_ms) {
    log_.write(p.open_failure_told ? level::debug : level::warning,
               "panel " + p.cfg.name + ": cannot open " + p.cfg.device +
                   (why.empty() ? std::string() : ": " + why) + "; trying again in " +
                   std::to_string(p.reopen_pause_ms) + " ms, then less often");
    p.open_failure_told = true;
    p.reopen_ms = now_ms + p.reopen_pause_ms;
    p.reopen_pause_ms = std::min(REOPEN_MAX_MS, p.reopen_pause_ms * 2);
}

void bridge_loop::lost(panel &p, int code, int64_t now_ms) {
    if (p.state != panel_state::open) return;
    p.state = panel_state::lost;
    p.stalled = false;
    const std::string why = ostrel_os_error(p.handle);
    log_.write(level::warning, "panel " + p.cfg.name + ": port lost" +
                                   (why.empty() ? std::string() : ": " + why));
    publish_availability(p);
    if (p.running) finish_command(p, code, "the port was lost");
    // Nothing waits for a port that is gone: each command is answered now, never replayed.
    while (!p.queue.empty()) {
        answer_error(p.queue.front(), "error", "OSTREL_NOT_OPEN", "the panel's port is not open");
        p.queue.pop_front();
    }
    ostrel_close(p.handle);
    p.reopen_pause_ms = REOPEN_FIRST_MS;
    p.reopen_ms = now_ms + p.reopen_pause_ms;
    p.reopen_pause_ms *= 2;
    panels_dirty_ = true;
}

void bridge_loop::drain(panel &p, int64_t now_ms) {
    char object[VALUE_SIZE], name[VALUE_SIZE], value[VALUE_SIZE];
    for (int n = 0; n < EVENTS_PER_WAKE && p.state == panel_state::open; ++n) {
        const int rc = ostrel_poll(p.handle, object, sizeof object, name, sizeof name, value,
                                   sizeof value, 0);
        if (rc == OSTREL_OK) {
            on_event(p, object, name, value);
        } else if (rc == OSTREL_EVENTS_LOST) {
            const uint64_t total = ostrel_events_lost(p.handle);
            const uint64_t more = total - p.library_lost_seen;
            p.library_lost_seen = total;
            p.events_lost += more;
            panels_dirty_ = true;
            log_.write(level::warning, "panel " + p.cfg.name + ": " + std::to_string(more) +
                                           " event(s) lost by the library (" +
                                           std::to_string(p.events_lost) + " in all)");
        } else if (rc == OSTREL_TOO_SMALL) {
            ostrel_drop_event(p.handle);
        } else if (rc == OSTREL_TIMEOUT) {
            break;
        } else if (rc == OSTREL_LOST || rc == OSTREL_NOT_OPEN) {
            lost(p, OSTREL_LOST, now_ms);
            return;
        } else {
            log_.write(level::warning, "panel " + p.cfg.name + ": " + ostrel_strerror(rc));
            break;
        }
    }
    if (p.state == panel_state::open && p.query_awaited) {
        const int rc = ostrel_query_result(p.handle, value, sizeof value, 0);
        if (rc != OSTREL_TIMEOUT && rc != OSTREL_WOKEN) {
            p.query_awaited = false;
            finish_item(p, rc, value, now_ms);
        }
    }
}

void bridge_loop::on_event(panel &p, const std::string &object, const std::string &name,
                           const std::string &value) {
    ++p.events;
    panels_dirty_ = true;
    push_event(p.cfg.name, p.event_topic, event_json(object, name, value));
    // A click tells that something happened, not a value the object keeps.
    if (name != "clicked") keep_value(p, object, name, value, false);
}

void bridge_loop::keep_value(panel &p, const std::string &object, const std::string &property,
                             const std::string &value, bool at_once) {
    if (!topic_safe(object) || !topic_safe(property)) return;
    const std::string plain = is_text(p, object, property) ? unquote_text(value) : value;
    const std::string key = object + "/" + property;
    if (p.values.size() >= VALUES_MAX && p.values.count(key) == 0) {
        if (!p.values_full_told)
            log_.write(level::warning, "panel " + p.cfg.name + ": more than " +
                                           std::to_string(VALUES_MAX) +
                                           " properties seen; the others are not retained");
        p.values_full_told = true;
        return;
    }
    p.values[key] = plain;
    if (!at_once) {
        p.values_due.insert(key);
        values_due_ = true;
        return;
    }
    p.values_due.erase(key);
    link_->publish(cfg_.base_topic + "/" + p.cfg.name + "/" + key, plain, 1, true);
}

void bridge_loop::publish_values() {
    for (auto &p : panels_) {
        if (p->values_due.empty()) continue;
        if (link_->connected())
            for (const std::string &key : p->values_due)
                link_->publish(cfg_.base_topic + "/" + p->cfg.name + "/" + key, p->values[key], 1,
                               true);
        p->values_due.clear();
    }
}

void bridge_loop::queue_refresh(panel &p) {
    queued_command qc;
    qc.refresh = true;
    qc.cmd.panel = p.cfg.name;
    qc.cmd.kind = command_kind::get;
    // The announced objects, then every other property whose value is retained.
    std::set<std::string> asked;
    for (const announced &a : p.cfg.objects) {
        if (a.property.empty()) continue;
        command_item item;
        item.object = a.object;
        item.property = a.property;
        qc.cmd.items.push_back(item);
        asked.insert(a.object + "/" + a.property);
    }
    for (const auto &v : p.values) {
        if (asked.count(v.first) != 0) continue;
        command_item item;
        const size_t slash = v.first.find('/');
        item.object = v.first.substr(0, slash);
        item.property = v.first.substr(slash + 1);
        qc.cmd.items.push_back(item);
    }
    if (!qc.cmd.items.empty()) p.queue.push_front(qc);
}

// ---- commands

void bridge_loop::step_commands(panel &p, int64_t now_ms) {
    while (p.state == panel_state::open) {
        if (p.running && p.query_awaited) {
            if (now_ms < p.query_deadline_ms) return;
            // A reply that came while the loop was held up elsewhere is still in time.
            drain(p, now_ms);
            if (!p.query_awaited || p.state != panel_state::open) continue;
            ostrel_query_cancel(p.handle);
            p.query_awaited = false;
            finish_item(p, OSTREL_TIMEOUT, std::string(), now_ms);
            continue;
        }
        if (!p.running) {
            if (p.queue.empty()) return;
            if (p.stalled) {
                while (!p.queue.empty()) {
                    answer_stalled(p.queue.front(), p);
                    p.queue.pop_front();
                }
                return;
            }
            p.current = std::move(p.queue.front());
            p.queue.pop_front();
            if (p.current.expires_ms != 0 && now_ms >= p.current.expires_ms) {
                log_.write(level::info, "panel " + p.cfg.name +
                                            ": a command past its expiry is not carried out");
                continue;
            }
            p.running = true;
            p.item = 0;
            p.results.clear();
        }
        if (p.item >= p.current.cmd.items.size()) {
            finish_command(p, OSTREL_OK, std::string());
            continue;
        }
        const command_item &it = p.current.cmd.items[p.item];
        if (p.current.cmd.kind == command_kind::set) {
            const int rc = it.text ? ostrel_set_text(p.handle, it.object.c_str(),
                                                     it.property.c_str(), it.value.c_str())
                                   : ostrel_set(p.handle, it.object.c_str(), it.property.c_str(),
                                                it.value.c_str());
            finish_item(p, rc, it.value, now_ms);
        } else {
            const int rc = ostrel_query_send(p.handle, it.object.c_str(), it.property.c_str());
            if (rc != OSTREL_OK) {
                finish_item(p, rc, std::string(), now_ms);
            } else {
                p.query_awaited = true;
                p.query_deadline_ms = now_ms + p.cfg.query_timeout_ms;
                // The reply may be in already; otherwise the descriptor tells.
                drain(p, now_ms);
                if (p.query_awaited) return;
            }
        }
    }
}

void bridge_loop::finish_item(panel &p, int code, const std::string &value, int64_t now_ms) {
    if (!p.running) return;
    const command_item it = p.current.cmd.items[p.item];
    const std::string key = it.object + "." + it.property;
    const bool set = p.current.cmd.kind == command_kind::set;
    if (code == OSTREL_OK) {
        if (set) {
            ++p.sets;
            keep_value(p, it.object, it.property, value, true);
        } else {
            ++p.queries;
            keep_value(p, it.object, it.property, value, true);
            const std::string plain = is_text(p, it.object, it.property) ? unquote_text(value) : value;
            p.results.emplace_back(key, plain);
        }
        panels_dirty_ = true;
        ++p.item;
        return;
    }
    ++p.errors;
    panels_dirty_ = true;
    if (!set) ++p.queries;
    std::string error;
    bool has_value = false;
    std::string shown = value;
    switch (code) {
    case OSTREL_TIMEOUT:
        error = "no reply within " + std::to_string(p.cfg.query_timeout_ms) + " ms";
        break;
    case OSTREL_NEGATIVE:
        error = "the panel refused " + key;
        has_value = true;
        if (is_text(p, it.object, it.property)) shown = unquote_text(value);
        break;
    case OSTREL_NOT_SENT:
        error = "the line did not go out whole within " +
                std::to_string(p.cfg.write_timeout_ms) + " ms";
        break;
    default:
        error = ostrel_strerror(code);
        break;
    }
    const std::string object = key;
    if (code == OSTREL_NOT_SENT && !p.stalled) {
        p.stalled = true;
        log_.write(level::warning, "panel " + p.cfg.name + ": a line did not go out within " +
                                       std::to_string(p.cfg.write_timeout_ms) +
                                       " ms; commands are refused until the port takes bytes again");
    }
    queued_command qc = p.current;
    p.running = false;
    p.query_awaited = false;
    if (qc.refresh) {
        log_.write(level::debug, "panel " + p.cfg.name + ": refresh of " + key + ": " + error);
        // The refresh goes on with the next announced object.
        qc.cmd.items.erase(qc.cmd.items.begin(),
                           qc.cmd.items.begin() + static_cast<std::ptrdiff_t>(p.item) + 1);
        if (!qc.cmd.items.empty() && code != OSTREL_LOST && code != OSTREL_NOT_OPEN)
            p.queue.push_front(qc);
    } else {
        // What a get took before the error goes with it.
        std::string data;
        if (!p.results.empty()) {
            ordered done = ordered::object();
            for (const auto &r : p.results) done[r.first] = r.second;
            data = done.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        answer(qc, bridge::answer_error("error", code_name(code), error, qc.cmd, object, shown,
                                        has_value, data));
    }
    if (code == OSTREL_LOST || code == OSTREL_NOT_OPEN) lost(p, OSTREL_LOST, now_ms);
}

void bridge_loop::finish_command(panel &p, int code, const std::string &error,
                                 const std::string &value, bool has_value) {
    if (!p.running) return;
    const queued_command qc = p.current;
    p.running = false;
    p.query_awaited = false;
    if (qc.refresh) return;
    if (code == OSTREL_OK) {
        ordered data = ordered::object();
        for (const auto &r : p.results) data[r.first] = r.second;
        answer(qc, answer_ok(data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                             qc.cmd));
    } else {
        ++p.errors;
        panels_dirty_ = true;
        answer(qc, bridge::answer_error("error", code_name(code), error, qc.cmd, std::string(),
                                        value, has_value));
    }
}

void bridge_loop::answer(const queued_command &qc, const std::string &payload) {
    if (qc.refresh) return;
    if (!qc.response_topic.empty()) {
        link_->publish_response(qc.response_topic, payload, qc.correlation, qc.has_correlation);
    } else if (qc.cmd.has_transaction && !qc.cmd.panel.empty()) {
        link_->publish_response(cfg_.base_topic + "/" + qc.cmd.panel + "/response", payload,
                                std::string(), false);
    }
}

void bridge_loop::answer_stalled(const queued_command &qc, const panel &p) {
    answer_error(qc, "error", "OSTREL_NOT_SENT",
                 "the panel is not taking its lines (one did not go out within " +
                     std::to_string(p.cfg.write_timeout_ms) + " ms)");
}

void bridge_loop::answer_error(const queued_command &qc, const std::string &status,
                               const std::string &code, const std::string &error) {
    answer(qc, bridge::answer_error(status, code, error, qc.cmd));
}

void bridge_loop::on_message(const mqtt_message &m, int64_t now_ms) {
    if (cfg_.homeassistant && m.topic == cfg_.ha_prefix + "/status") {
        if (m.payload == "online") {
            log_.write(level::info, "Home Assistant is online: announcing the panels again");
            for (const auto &p : panels_) announce(*p);
        }
        return;
    }
    queued_command qc;
    qc.response_topic = m.response_topic;
    qc.correlation = m.correlation;
    qc.has_correlation = m.has_correlation;
    command_context context;
    context.panel_exists = [this](const std::string &name) { return find(name) != nullptr; };
    context.is_text = [this](const std::string &name, const std::string &object,
                             const std::string &property) {
        const panel *p = find(name);
        return p != nullptr && is_text(*p, object, property);
    };
    std::string why;
    const parse_status st = parse_command(cfg_.base_topic, m.topic, m.payload.data(),
                                          m.payload.size(), context, &qc.cmd, &why);
    if (st == parse_status::not_ours) return;
    if (m.retain) {
        // A retained command would be carried out again at every start.
        log_.write(level::warning, m.topic + ": a retained command is not carried out");
        return;
    }
    if (m.has_expiry && m.expiry_s == 0) {
        log_.write(level::info, m.topic + ": a command past its expiry is not carried out");
        return;
    }
    if (st == parse_status::refused) {
        log_.write(level::info, m.topic + ": refused: " + why);
        answer_error(qc, "error", "OSTREL_BAD_ARGUMENT", why);
        return;
    }
    panel *p = find(qc.cmd.panel);
    if (p == nullptr) return;
    if (p->state != panel_state::open) {
        answer_error(qc, "error", "OSTREL_NOT_OPEN", "the panel's port is not open");
        return;
    }
    if (p->stalled) {
        answer_stalled(qc, *p);
        return;
    }
    if (p->queue.size() >= COMMAND_QUEUE_MAX) {
        log_.write(level::info, "panel " + p->cfg.name + ": queue full, a command answered busy");
        answer_error(qc, "busy", "busy",
                     "the panel has " + std::to_string(COMMAND_QUEUE_MAX) + " commands waiting");
        return;
    }
    if (m.has_expiry) qc.expires_ms = now_ms + static_cast<int64_t>(m.expiry_s) * 1000;
    p->queue.push_back(std::move(qc));
}

// ---- the broker side

void bridge_loop::push_event(const std::string &panel_name, const std::string &topic,
                             const std::string &payload) {
    outgoing_event e;
    e.panel = panel_name;
    e.topic = topic;
    e.payload = payload;
    waiting_.push_back(std::move(e));
    flush_events();
    trim_waiting();
}

void bridge_loop::trim_waiting() {
    while (waiting_.size() > cfg_.queue) {
        // The oldest goes.
        const outgoing_event &old = waiting_.front();
        ++dropped_;
        if (panel *p = find(old.panel)) {
            ++p->events_lost;
            panels_dirty_ = true;
        }
        const int64_t t = now();
        if (t - drop_told_ms_ >= DROP_TELL_EVERY_MS) {
            drop_told_ms_ = t;
            log_.write(level::warning, "event queue full (" + std::to_string(cfg_.queue) +
                                           "): the oldest dropped, " + std::to_string(dropped_) +
                                           " so far");
        }
        waiting_.pop_front();
    }
}

void bridge_loop::flush_events() {
    if (!link_->connected()) return;
    while (!waiting_.empty() && in_flight_.size() < IN_FLIGHT_MAX) {
        outgoing_event &e = waiting_.front();
        int mid = 0;
        if (!link_->publish(e.topic, e.payload, 1, false, &mid)) return;
        e.mid = mid;
        by_mid_[mid].push_back(front_seq_ + in_flight_.size());
        in_flight_.push_back(std::move(e));
        waiting_.pop_front();
    }
}

void bridge_loop::requeue_in_flight() {
    by_mid_.clear();
    while (!in_flight_.empty()) {
        outgoing_event e = std::move(in_flight_.back());
        in_flight_.pop_back();
        if (e.acked) continue;
        e.mid = 0;
        waiting_.push_front(std::move(e));
    }
    front_seq_ = 0;
    // What the broker never acknowledged counts as kept, within the bound.
    trim_waiting();
}

void bridge_loop::on_acked(int mid) {
    const auto it = by_mid_.find(mid);
    if (it == by_mid_.end()) return;
    const uint64_t index = it->second.front() - front_seq_;
    it->second.pop_front();
    if (it->second.empty()) by_mid_.erase(it);
    if (index < in_flight_.size()) in_flight_[index].acked = true;
    while (!in_flight_.empty() && in_flight_.front().acked) {
        in_flight_.pop_front();
        ++front_seq_;
    }
}

void bridge_loop::publish_availability(const panel &p) {
    link_->publish(cfg_.base_topic + "/" + p.cfg.name + "/availability",
                   p.state == panel_state::open ? "online" : "offline", 1, true);
}

void bridge_loop::publish_panels(int64_t now_ms) {
    if (!link_->connected()) return;
    ordered list = ordered::array();
    for (const auto &p : panels_) {
        ordered item;
        item["name"] = p->cfg.name;
        item["device"] = p->cfg.device;
        item["state"] = state_name(p->state);
        item["events"] = p->events;
        item["sets"] = p->sets;
        item["queries"] = p->queries;
        item["errors"] = p->errors;
        item["events_lost"] = p->events_lost;
        list.push_back(item);
    }
    ordered doc;
    doc["panels"] = list;
    doc["events_queued"] = in_flight_.size() + waiting_.size();
    doc["events_dropped"] = dropped_;
    if (link_->publish(cfg_.base_topic + "/bridge/panels",
                       doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 1,
                       true)) {
        panels_dirty_ = false;
        panels_published_ms_ = now_ms;
    }
}

void bridge_loop::on_connected() {
    const std::string &b = cfg_.base_topic;
    // Commands first, so nothing asked right after "online" is missed.
    link_->subscribe(b + "/+/set");
    link_->subscribe(b + "/+/get");
    link_->subscribe(b + "/+/+/+/set");
    link_->subscribe(b + "/+/+/+/get");
    if (cfg_.homeassistant) link_->subscribe(cfg_.ha_prefix + "/status");
    link_->publish(b + "/bridge/state", "online", 1, true);
    // A broker without persistence forgot the retained topics: all of them again.
    for (const auto &p : panels_) {
        publish_availability(*p);
        for (const auto &v : p->values)
            link_->publish(b + "/" + p->cfg.name + "/" + v.first, v.second, 1, true);
        announce(*p);
    }
    panels_dirty_ = true;
    // Events the broker never acknowledged go out first again, in their order.
    requeue_in_flight();
    flush_events();
}

// ---- Home Assistant

void bridge_loop::announce(const panel &p) {
    if (!cfg_.homeassistant || !link_->connected() || p.state == panel_state::disabled) return;
    const std::string &b = cfg_.base_topic;
    std::string node = "ostrel_" + b + "_" + p.cfg.name;
    for (char &c : node)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) c = '_';
    ordered device;
    device["identifiers"] = ordered::array({node});
    device["name"] = p.cfg.name;
    device["model"] = "ostrel panel";
    ordered availability = ordered::array();
    availability.push_back({{"topic", b + "/bridge/state"}});
    availability.push_back({{"topic", b + "/" + p.cfg.name + "/availability"}});
    const std::string base = b + "/" + p.cfg.name + "/";
    for (const announced &a : p.cfg.objects) {
        const std::string id = a.property.empty() ? a.object : a.object + "_" + a.property;
        ordered c;
        c["name"] = a.key;
        c["unique_id"] = node + "_" + id;
        c["device"] = device;
        c["availability"] = availability;
        c["availability_mode"] = "all";
        std::string component;
        if (a.kind == "text") {
            component = "text";
            c["command_topic"] = base + a.object + "/" + a.property + "/set";
            c["state_topic"] = base + a.object + "/" + a.property;
        } else if (a.kind == "number" || a.kind == "slider") {
            component = "number";
            c["command_topic"] = base + a.object + "/" + a.property + "/set";
            c["state_topic"] = base + a.object + "/" + a.property;
            if (a.kind == "slider") c["mode"] = "slider";
        } else if (a.kind == "picture") {
            component = "sensor";
            c["state_topic"] = base + a.object + "/" + a.property;
        } else {
            component = "event";
            c["state_topic"] = base + "event";
            c["event_types"] = ordered::array({"clicked"});
            c["value_template"] = "{% if value_json.object == '" + a.object +
                                  "' %}{\"event_type\":\"{{ value_json.name }}\"}{% endif %}";
            ordered t;
            t["automation_type"] = "trigger";
            t["topic"] = base + "event";
            t["type"] = "button_short_press";
            t["subtype"] = a.object;
            t["payload"] = a.object + ".clicked";
            t["value_template"] = "{{ value_json.object }}.{{ value_json.name }}";
            t["device"] = device;
            link_->publish(cfg_.ha_prefix + "/device_automation/" + node + "/" + id + "/config",
                           t.dump(), 1, true);
        }
        link_->publish(cfg_.ha_prefix + "/" + component + "/" + node + "/" + id + "/config",
                       c.dump(), 1, true);
    }
}

void bridge_loop::unannounce(const panel &p) {
    if (!cfg_.homeassistant || !link_->connected()) return;
    std::string node = "ostrel_" + cfg_.base_topic + "_" + p.cfg.name;
    for (char &c : node)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) c = '_';
    for (const announced &a : p.cfg.objects) {
        const std::string id = a.property.empty() ? a.object : a.object + "_" + a.property;
        const char *component = a.kind == "text"                          ? "text"
                                : a.kind == "number" || a.kind == "slider" ? "number"
                                : a.kind == "picture"                      ? "sensor"
                                                                           : "event";
        link_->publish(cfg_.ha_prefix + "/" + component + "/" + node + "/" + id + "/config", "",
                       1, true);
        if (a.kind == "button")
            link_->publish(cfg_.ha_prefix + "/device_automation/" + node + "/" + id + "/config", "",
                           1, true);
    }
}

// ---- SIGHUP and the stop

void bridge_loop::reload() {
    notify("RELOADING=1");
    if (file_.empty()) {
        log_.write(level::warning, "SIGHUP: no configuration file to read again");
        notify("READY=1");
        return;
    }
    config next;
    std::string why;
    if (!load_config_file(file_, &next, &why) || !finish_config(&next, file_, &why)) {
        log_.write(level::error, "SIGHUP: " + why + "; the running settings stay");
        notify("READY=1");
        return;
    }
    const bool link_same =
        next.protocol == cfg_.protocol && next.keepalive == cfg_.keepalive &&
        client_id_of(next) == client_id_of(cfg_) && next.username == cfg_.username &&
        next.password == cfg_.password && next.ca_file == cfg_.ca_file &&
        next.cert_file == cfg_.cert_file && next.key_file == cfg_.key_file &&
        next.insecure == cfg_.insecure && next.base_topic == cfg_.base_topic &&
        next.homeassistant == cfg_.homeassistant && next.ha_prefix == cfg_.ha_prefix &&
        next.brokers.size() == cfg_.brokers.size() &&
        std::equal(next.brokers.begin(), next.brokers.end(), cfg_.brokers.begin(),
                   [](const broker_url &a, const broker_url &b) { return a.text == b.text; });
    if (!link_same)
        log_.write(level::warning, "SIGHUP: the broker's settings, the base topic and Home "
                                   "Assistant take a restart; the panels' changes are made now");
    cfg_.queue = next.queue;
    // Panels gone or changed are closed; new or changed ones opened; the others untouched.
    for (size_t i = panels_.size(); i-- > 0;) {
        const panel_config &old = panels_[i]->cfg;
        const auto it = std::find_if(next.panels.begin(), next.panels.end(),
                                     [&](const panel_config &n) { return n.name == old.name; });
        if (it == next.panels.end()) {
            log_.write(level::info, "SIGHUP: panel " + old.name + " removed");
            remove_panel(i, true);
        } else if (!same_settings(old, *it)) {
            log_.write(level::info, "SIGHUP: panel " + old.name + " changed: opened again");
            const bool announced_before = cfg_.homeassistant;
            if (announced_before && link_->connected()) unannounce(*panels_[i]);
            remove_panel(i, false);
        }
    }
    for (const panel_config &pc : next.panels) {
        if (find(pc.name) != nullptr) continue;
        log_.write(level::info, "SIGHUP: panel " + pc.name + " on " + pc.device);
        add_panel(pc);
        panel &p = *panels_.back();
        publish_availability(p);
        announce(p);
    }
    // The stored settings follow the file for the panels; the link keeps its own.
    cfg_.panels = next.panels;
    panels_dirty_ = true;
    notify("READY=1");
}

void bridge_loop::stop() {
    notify("STOPPING=1");
    log_.write(level::info, "stopping");
    std::vector<int> mids;
    int mid = 0;
    if (link_->connected()) {
        for (auto &p : panels_)
            if (link_->publish(cfg_.base_topic + "/" + p->cfg.name + "/availability", "offline",
                               1, true, &mid))
                mids.push_back(mid);
        if (link_->publish(cfg_.base_topic + "/bridge/state", "offline", 1, true, &mid))
            mids.push_back(mid);
    }
    link_->disconnect(mids, STOP_FLUSH_MS);
}

int bridge_loop::run() {
    if (::pipe(signal_pipe_) != 0) {
        log_.write(level::error, std::string("pipe: ") + std::strerror(errno));
        return 1;
    }
    for (int fd : signal_pipe_) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    signal_write_fd = signal_pipe_[1];
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    link_ = std::make_unique<mqtt_link>(cfg_, log_);
    for (const panel_config &pc : cfg_.panels) add_panel(pc);
    log_.write(level::info, "ostrel_bridge: " + std::to_string(panels_.size()) +
                                " panel(s), base topic " + cfg_.base_topic);
    notify("READY=1");

    std::vector<pollfd> fds;
    std::vector<panel *> fd_panels;
    std::vector<panel *> probe_panels;
    for (;;) {
        int64_t t = now();
        // Timers: reopens, awaited queries, the broker's, bridge/panels.
        link_->on_timer(t);
        for (auto &p : panels_) {
            if (p->probe_fd >= 0 && t >= p->probe_deadline_ms) end_probe(*p, t, true);
            if (p->state == panel_state::lost && p->handle != nullptr && p->probe_fd < 0 &&
                t >= p->reopen_ms) {
                try_open(*p, t);
                t = now();
            }
        }
        mqtt_news news = link_->take_news();
        if (news.connected) on_connected();
        for (const mqtt_message &m : news.messages) on_message(m, t);
        for (int mid : news.acked) on_acked(mid);
        if (!news.acked.empty()) flush_events();
        if (!news.acked.empty()) flush_events();
        if (news.disconnected) {
            requeue_in_flight();
        }
        for (auto &p : panels_) step_commands(*p, t);
        if (values_due_ && t - values_published_ms_ >= VALUES_EVERY_MS) {
            publish_values();
            values_due_ = false;
            values_published_ms_ = t;
        }
        if (panels_dirty_ && t - panels_published_ms_ >= PANELS_EVERY_MS) publish_panels(t);

        int64_t wait = link_->due_in(t);
        bool pending = false;
        fds.clear();
        fd_panels.clear();
        probe_panels.clear();
        fds.push_back({signal_pipe_[0], POLLIN, 0});
        const int mfd = link_->fd();
        if (mfd >= 0) {
            fds.push_back({mfd, static_cast<short>(POLLIN | (link_->want_write() ? POLLOUT : 0)), 0});
        }
        for (auto &p : panels_) {
            if (p->probe_fd >= 0)
                wait = std::min(wait, std::max<int64_t>(0, p->probe_deadline_ms - t));
            else if (p->state == panel_state::lost && p->handle != nullptr)
                wait = std::min(wait, std::max<int64_t>(0, p->reopen_ms - t));
            if (p->state != panel_state::open) continue;
            if (p->query_awaited) wait = std::min(wait, std::max<int64_t>(0, p->query_deadline_ms - t));
            if (ostrel_pending(p->handle)) pending = true;
            const int pfd = ostrel_fd(p->handle);
            if (pfd >= 0) {
                fds.push_back({pfd, static_cast<short>(POLLIN | (p->stalled ? POLLOUT : 0)), 0});
                fd_panels.push_back(p.get());
            }
        }
        for (auto &p : panels_)
            if (p->probe_fd >= 0) {
                fds.push_back({p->probe_fd, POLLOUT, 0});
                probe_panels.push_back(p.get());
            }
        if (values_due_)
            wait = std::min(wait, std::max<int64_t>(0, values_published_ms_ + VALUES_EVERY_MS - t));
        if (panels_dirty_ && link_->connected())
            wait = std::min(wait, std::max<int64_t>(0, panels_published_ms_ + PANELS_EVERY_MS - t));
        if (pending) wait = 0;
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(wait, 60000)));
        if (n < 0 && errno != EINTR) {
            log_.write(level::error, std::string("poll: ") + std::strerror(errno));
            stop();
            return 1;
        }
        t = now();
        if (n > 0 && (fds[0].revents & POLLIN)) {
            unsigned char sigs[16];
            bool quit = false, hup = false;
            for (ssize_t got; (got = ::read(signal_pipe_[0], sigs, sizeof sigs)) > 0;)
                for (ssize_t i = 0; i < got; ++i) {
                    if (sigs[i] == SIGHUP) hup = true;
                    else quit = true;
                }
            if (quit) {
                stop();
                return 0;
            }
            if (hup) {
                reload();
                continue;  // the panels' list changed under fds
            }
        }
        size_t at = 1;
        if (mfd >= 0) {
            const short ev = fds[at].revents;
            if (ev & (POLLIN | POLLHUP | POLLERR))
                link_->on_readable(t, (ev & (POLLHUP | POLLERR)) != 0);
            if ((ev & POLLOUT) && link_->fd() == mfd) link_->on_writable(t);
            ++at;
        }
        for (size_t i = 0; i < fd_panels.size(); ++i) {
            panel &p = *fd_panels[i];
            if ((fds[at + i].revents & POLLOUT) && p.stalled) {
                p.stalled = false;
                log_.write(level::info, "panel " + p.cfg.name + ": the port takes bytes again");
            }
            if ((fds[at + i].revents & ~POLLOUT) != 0 || ostrel_pending(p.handle)) drain(p, t);
        }
        at += fd_panels.size();
        for (size_t i = 0; i < probe_panels.size(); ++i)
            if (fds[at + i].revents != 0 && probe_panels[i]->probe_fd == fds[at + i].fd)
                end_probe(*probe_panels[i], t, false);
        // A handle may hold what it took in while sending (a query's reply among them).
        for (auto &p : panels_)
            if (p->state == panel_state::open && ostrel_pending(p->handle)) drain(*p, t);
    }
}

}  // namespace bridge
