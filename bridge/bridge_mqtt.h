// The bridge's side of the broker: libmosquitto driven from the bridge's own poll() loop, a
// fresh client for each connect, the broker list tried in turn with a growing pause, and MQTT 5
// given up for 3.1.1 when a broker refuses or closes an MQTT 5 CONNECT.
#ifndef OSTREL_BRIDGE_MQTT_H
#define OSTREL_BRIDGE_MQTT_H

#include "bridge/bridge_config.h"
#include "bridge/bridge_log.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace bridge {

// A message the broker delivered, with what MQTT 5 told of it.
struct mqtt_message {
    std::string topic;
    std::string payload;
    bool retain = false;
    std::string response_topic;
    std::string correlation;
    bool has_correlation = false;
    bool has_expiry = false;
    uint32_t expiry_s = 0;
};

// What the link tells after each of its calls, taken by the bridge in order.
struct mqtt_news {
    bool connected = false;     // a CONNACK that accepted us came
    bool disconnected = false;  // the link went down (or an attempt failed after connecting)
    std::vector<mqtt_message> messages;
    std::vector<int> acked;     // message ids of QoS 1 publishes the broker acknowledged
};

class mqtt_link {
public:
    mqtt_link(const config &cfg, const logger &log);
    ~mqtt_link();
    mqtt_link(const mqtt_link &) = delete;
    mqtt_link &operator=(const mqtt_link &) = delete;

    bool connected() const { return state_ == state::connected; }
    bool v5() const { return connected() && protocol_v5_; }
    // The socket to watch, -1 while there is none; and whether it waits to write.
    int fd() const;
    bool want_write() const;
    // Milliseconds until the link wants on_timer, from now_ms.
    int64_t due_in(int64_t now_ms) const;

    // hung_up: poll() reported the socket hung up or in error.
    void on_readable(int64_t now_ms, bool hung_up);
    void on_writable(int64_t now_ms);
    // Connect attempts, the keep-alive, and a handshake that takes too long.
    void on_timer(int64_t now_ms);
    // Takes what happened since the last call.
    mqtt_news take_news();

    // A publish; mid gets the message id (QoS 1). False when it could not be queued.
    bool publish(const std::string &topic, const std::string &payload, int qos, bool retain,
                 int *mid = nullptr);
    // An answer on a request's Response Topic, with its Correlation Data (MQTT 5).
    bool publish_response(const std::string &topic, const std::string &payload,
                          const std::string &correlation, bool has_correlation);
    bool subscribe(const std::string &pattern);
    // A clean DISCONNECT, after the broker acknowledged await_mids (each wait within
    // limit_ms); what was published before goes ahead of it.
    void disconnect(const std::vector<int> &await_mids, int64_t limit_ms);

    // libmosquitto's callbacks land here.
    void got_connack(int rc);
    void got_message(const mosquitto_message *msg, const mosquitto_property *props);
    void got_ack(int mid);

private:
    enum class state { idle, connecting, connected };
    void attempt(int64_t now_ms);
    void drop(int64_t now_ms, const std::string &why, bool early_close);
    void check(int rc, int64_t now_ms, const char *what);

    const config &cfg_;
    const logger &log_;
    std::string client_id_;
    mosquitto *mosq_ = nullptr;
    state state_ = state::idle;
    bool protocol_v5_ = true;
    bool connect_written_ = false;  // the CONNECT went out: a close now is the broker's answer
    bool refused_v5_ = false;       // the CONNACK said no to MQTT 5
    size_t broker_ = 0;             // the one tried now
    size_t tried_in_round_ = 0;
    std::vector<bool> use_311_;     // brokers that closed or refused an MQTT 5 CONNECT
    int failures_ = 0;              // rounds in a row that failed: the pause grows
    int64_t next_attempt_ms_ = 0;
    int64_t handshake_deadline_ms_ = 0;
    int64_t next_misc_ms_ = 0;
    std::mt19937 random_;
    mqtt_news news_;
};

}  // namespace bridge

#endif
