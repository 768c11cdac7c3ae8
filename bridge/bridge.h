// The bridge: every panel of its settings on one broker, in one thread and one poll() loop.
#ifndef OSTREL_BRIDGE_BRIDGE_H
#define OSTREL_BRIDGE_BRIDGE_H

#include "bridge/bridge_command.h"
#include "bridge/bridge_config.h"
#include "bridge/bridge_log.h"
#include "bridge/bridge_mqtt.h"

#include <ostrel/ostrel.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace bridge {

// A command waiting for its panel, and where its answer goes.
struct queued_command {
    command cmd;
    std::string response_topic;  // MQTT 5; empty: B/P/response when a transaction came
    std::string correlation;
    bool has_correlation = false;
    bool refresh = false;        // the bridge's own query of an announced object: no answer
    int64_t expires_ms = 0;      // 0: never
};

enum class panel_state { open, lost, disabled };

struct panel {
    panel_config cfg;
    std::string event_topic;  // B/P/event
    ostrel_panel *handle = nullptr;
    panel_state state = panel_state::lost;
    std::deque<queued_command> queue;
    // The command under way: its item, and the query awaited for it.
    bool running = false;
    queued_command current;
    size_t item = 0;
    bool query_awaited = false;
    int64_t query_deadline_ms = 0;
    // A line did not go out within the write time-out: until the port takes bytes again, each
    // command is answered at once rather than waiting its write time-out in the loop.
    bool stalled = false;
    std::vector<std::pair<std::string, std::string>> results;
    // Reopening a lost port.
    int64_t reopen_ms = 0;
    uint32_t reopen_pause_ms = 0;
    bool open_failure_told = false;
    // A network device's reachability, tried before the library's open.
    int probe_fd = -1;
    int64_t probe_deadline_ms = 0;
    bool probe_passed = false;
    std::vector<std::vector<unsigned char>> probe_addresses;  // the ones not tried yet
    std::string probe_error;
    // Counts for bridge/panels.
    uint64_t events = 0, sets = 0, queries = 0, errors = 0, events_lost = 0;
    uint64_t library_lost_seen = 0;
    // The last value known of each OBJECT/PROPERTY, published retained.
    std::map<std::string, std::string> values;
    bool values_full_told = false;
    std::set<std::string> values_due;  // changed by events since the last round
};

// An event on its way to the broker: kept until the broker acknowledged it.
struct outgoing_event {
    std::string panel;
    std::string topic;
    std::string payload;
    int mid = 0;  // 0: not handed to the link since the last connect
    bool acked = false;
};

class bridge_loop {
public:
    // file is the configuration's path (read again on SIGHUP), empty for the command line.
    bridge_loop(const config &cfg, const std::string &file, logger &log);
    ~bridge_loop();
    // Runs until SIGTERM or SIGINT; the exit status.
    int run();

private:
    int64_t now() const;
    void add_panel(const panel_config &pc);
    void remove_panel(size_t index, bool tell);
    void try_open(panel &p, int64_t now_ms);
    void open_failed(panel &p, const std::string &why, int64_t now_ms);
    bool start_probe(panel &p, int64_t now_ms);
    // Connects to the next address of the probe's; false when none is left.
    bool next_probe_address(panel &p, int64_t now_ms);
    void end_probe(panel &p, int64_t now_ms, bool timed_out);
    void lost(panel &p, int code, int64_t now_ms);
    void drain(panel &p, int64_t now_ms);
    void on_event(panel &p, const std::string &object, const std::string &name,
                  const std::string &value);
    // at_once: published now (a set's or a reply's); otherwise with the loop's next round, the
    // last value of a round only (events).
    void keep_value(panel &p, const std::string &object, const std::string &property,
                    const std::string &value, bool at_once);
    void publish_values();
    void step_commands(panel &p, int64_t now_ms);
    void finish_item(panel &p, int code, const std::string &value, int64_t now_ms);
    void finish_command(panel &p, int code, const std::string &error,
                        const std::string &value = std::string(), bool has_value = false);
    void answer(const queued_command &qc, const std::string &payload);
    void answer_error(const queued_command &qc, const std::string &status,
                      const std::string &code, const std::string &error);
    void answer_stalled(const queued_command &qc, const panel &p);
    void queue_refresh(panel &p);
    bool is_text(const panel &p, const std::string &object, const std::string &property) const;
    panel *find(const std::string &name);

    void on_message(const mqtt_message &m, int64_t now_ms);
    void on_connected();
    void on_acked(int mid);
    void push_event(const std::string &panel, const std::string &topic,
                    const std::string &payload);
    void flush_events();
    // The link went down: what it did not acknowledge waits again, first and in its order.
    void requeue_in_flight();
    // Drops the oldest waiting events past the queue's bound, counted and logged.
    void trim_waiting();
    void publish_availability(const panel &p);
    void publish_panels(int64_t now_ms);
    void announce(const panel &p);
    void unannounce(const panel &p);
    void reload();
    void stop();

    config cfg_;
    std::string file_;
    logger &log_;
    std::unique_ptr<mqtt_link> link_;
    std::vector<std::unique_ptr<panel>> panels_;
    // Events in their order: those handed to the link and not yet acknowledged (acknowledged
    // ones leave from the front), then those waiting for the link.
    std::deque<outgoing_event> in_flight_;
    std::deque<outgoing_event> waiting_;
    uint64_t front_seq_ = 0;  // the sequence number of in_flight_.front()
    // Each message id's events in flight, oldest first: past 65535 in flight libmosquitto gives
    // an id again, and the broker acknowledges the one it was sent first.
    std::unordered_map<int, std::deque<uint64_t>> by_mid_;
    uint64_t dropped_ = 0;
    int64_t drop_told_ms_ = -1000000;
    bool panels_dirty_ = true;
    int64_t panels_published_ms_ = -1000000;
    int64_t values_published_ms_ = -1000000;
    bool values_due_ = false;  // some panel's values_due is not empty
    int signal_pipe_[2] = {-1, -1};
};

// The name of a result code, as answers carry it: "OSTREL_TIMEOUT".
const char *code_name(int code);

}  // namespace bridge

#endif
