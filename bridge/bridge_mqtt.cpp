#include "bridge/bridge_mqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace bridge {

namespace {

mqtt_link *link_of(void *obj) { return static_cast<mqtt_link *>(obj); }

void on_connect(mosquitto *, void *obj, int rc, int, const mosquitto_property *) {
    link_of(obj)->got_connack(rc);
}
void on_message(mosquitto *, void *obj, const mosquitto_message *msg,
                const mosquitto_property *props) {
    link_of(obj)->got_message(msg, props);
}
void on_publish(mosquitto *, void *obj, int mid, int, const mosquitto_property *) {
    link_of(obj)->got_ack(mid);
}

// Whether more bytes wait on the socket now (TLS may hold some of its own: a later wake reads
// those).
bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

mqtt_link::mqtt_link(const config &cfg, const logger &log)
    : cfg_(cfg), log_(log), client_id_(client_id_of(cfg)),
      use_311_(cfg.brokers.size(), cfg.protocol == "3.1.1"),
      random_(std::random_device{}()) {
    // The list is tried in turn from a random one, so a fleet spreads over it.
    broker_ = cfg_.brokers.empty() ? 0 : random_() % cfg_.brokers.size();
}

mqtt_link::~mqtt_link() {
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

int mqtt_link::fd() const { return mosq_ != nullptr ? mosquitto_socket(mosq_) : -1; }

bool mqtt_link::want_write() const { return mosq_ != nullptr && mosquitto_want_write(mosq_); }

int64_t mqtt_link::due_in(int64_t now_ms) const {
    int64_t at;
    if (state_ == state::idle)
        at = next_attempt_ms_;
    else if (state_ == state::connecting)
        at = std::min(handshake_deadline_ms_, next_misc_ms_);
    else
        at = next_misc_ms_;
    return std::max<int64_t>(0, at - now_ms);
}

void mqtt_link::attempt(int64_t now_ms) {
    const broker_url &url = cfg_.brokers[broker_];
    protocol_v5_ = !use_311_[broker_];
    connect_written_ = false;
    refused_v5_ = false;
    // A fresh client each time: nothing of the last link is resent behind the bridge's back,
    // and the bridge alone decides what goes out again and in which order.
    mosq_ = mosquitto_new(client_id_.c_str(), true, this);
    if (mosq_ == nullptr) {
        drop(now_ms, std::string("cannot make an MQTT client: ") + std::strerror(errno), false);
        return;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         protocol_v5_ ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(mosq_, on_connect);
    mosquitto_message_v5_callback_set(mosq_, on_message);
    mosquitto_publish_v5_callback_set(mosq_, on_publish);
    const std::string will_topic = cfg_.base_topic + "/bridge/state";
    int rc = mosquitto_will_set_v5(mosq_, will_topic.c_str(), 7, "offline", 1, true, nullptr);
    if (rc == MOSQ_ERR_SUCCESS && !cfg_.username.empty())
        rc = mosquitto_username_pw_set(mosq_, cfg_.username.c_str(),
                                       cfg_.password.empty() ? nullptr : cfg_.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && url.tls) {
        rc = mosquitto_tls_set(mosq_, cfg_.ca_file.empty() ? nullptr : cfg_.ca_file.c_str(),
                               nullptr,
                               cfg_.cert_file.empty() ? nullptr : cfg_.cert_file.c_str(),
                               cfg_.key_file.empty() ? nullptr : cfg_.key_file.c_str(), nullptr);
        if (rc == MOSQ_ERR_SUCCESS && cfg_.insecure) rc = mosquitto_tls_insecure_set(mosq_, true);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        drop(now_ms, std::string("broker ") + url.text + ": " + mosquitto_strerror(rc), false);
        return;
    }
    log_.write(level::info, "broker " + url.text + ": connecting (MQTT " +
                                (protocol_v5_ ? "5" : "3.1.1") + ", client id " + client_id_ + ")");
    // The host name is looked up here, and that lookup blocks; the connect itself does not.
    rc = mosquitto_connect_async(mosq_, url.host.c_str(), url.port, cfg_.keepalive);
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_CONN_PENDING) {
        const std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
        drop(now_ms, "broker " + url.text + ": " + why, false);
        return;
    }
    state_ = state::connecting;
    // On the loopback the connect is often done at once, and the CONNECT written with it.
    connect_written_ = rc == MOSQ_ERR_SUCCESS && !mosquitto_want_write(mosq_);
    handshake_deadline_ms_ = now_ms + HANDSHAKE_LIMIT_MS;
    next_misc_ms_ = now_ms + MISC_EVERY_MS;
}

void mqtt_link::drop(int64_t now_ms, const std::string &why, bool early_close) {
    const bool was_connected = state_ == state::connected;
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    state_ = state::idle;
    if (was_connected) news_.disconnected = true;
    const std::string &url = cfg_.brokers[broker_].text;
    // A broker that speaks 3.1.1 only closes an MQTT 5 CONNECT, or refuses it: ask again in
    // 3.1.1 at once. A 3.1.1 try that ends the same way gives MQTT 5 its turn again later.
    if (!was_connected && protocol_v5_ && (early_close || refused_v5_) && cfg_.protocol == "5") {
        use_311_[broker_] = true;
        log_.write(level::warning, why + "; trying MQTT 3.1.1 with " + url);
        next_attempt_ms_ = now_ms;
        return;
    }
    if (!was_connected && !protocol_v5_ && early_close && cfg_.protocol == "5")
        use_311_[broker_] = false;
    // The first failure after a working link, or at the start, is told louder than the rest.
    log_.write(was_connected || (failures_ == 0 && tried_in_round_ == 0) ? level::warning
                                                                          : level::info,
               why);
    if (was_connected) {
        // The first pause after a lost link is the shortest, on the same broker.
        failures_ = 0;
        tried_in_round_ = 0;
    } else {
        broker_ = (broker_ + 1) % cfg_.brokers.size();
        if (++tried_in_round_ < cfg_.brokers.size()) {
            next_attempt_ms_ = now_ms;
            return;
        }
        tried_in_round_ = 0;
    }
    // 1 s, 2 s, 4 s, 8 s, then 10 s, each less up to a half at random (never under 1 s).
    int64_t pause = PAUSE_MIN_MS << std::min(failures_, 4);
    pause = std::min(pause, PAUSE_MAX_MS);
    std::uniform_int_distribution<int64_t> jitter(pause / 2, pause);
    pause = std::max(PAUSE_MIN_MS, jitter(random_));
    ++failures_;
    next_attempt_ms_ = now_ms + pause;
    log_.write(level::info, "broker: next try in " + std::to_string(pause) + " ms");
}

void mqtt_link::check(int rc, int64_t now_ms, const char *what) {
    if (mosq_ == nullptr) return;
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0) return;
    const std::string &url = cfg_.brokers[broker_].text;
    std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    if (rc == MOSQ_ERR_SUCCESS) why = "connection closed";
    if (!why.empty() && why.back() == '.') why.pop_back();
    // The broker closing the link after our CONNECT, before any CONNACK, is its answer to it.
    const bool early = state_ == state::connecting && rc != MOSQ_ERR_TLS &&
                       (connect_written_ || rc == MOSQ_ERR_CONN_LOST);
    if (state_ == state::connecting && !connect_written_ && rc == MOSQ_ERR_ERRNO)
        why = "cannot connect: " + why;
    drop(now_ms, "broker " + url + ": " + what + ": " + why, early);
}

void mqtt_link::on_readable(int64_t now_ms, bool hung_up) {
    if (mosq_ == nullptr) return;
    for (int i = 0; i < READS_PER_WAKE && mosq_ != nullptr; ++i) {
        const int rc = mosquitto_loop_read(mosq_, 1);
        check(rc, now_ms, "read");
        if (mosq_ == nullptr || state_ == state::idle) return;
        if (!readable_now(mosquitto_socket(mosq_))) break;
    }
    // A socket that hung up and still reads as fine (a TLS handshake that starts over on a
    // refused connect): poll would report it at once again, for ever.
    if (hung_up && mosq_ != nullptr) {
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(mosquitto_socket(mosq_), SOL_SOCKET, SO_ERROR, &error, &len);
        const bool early = state_ == state::connecting && connect_written_;
        drop(now_ms, "broker " + cfg_.brokers[broker_].text + ": " +
                         (error != 0 ? std::string("cannot connect: ") + std::strerror(error)
                                     : std::string("connection closed")),
             early && error == 0 && !cfg_.brokers[broker_].tls);
    }
}

void mqtt_link::on_writable(int64_t now_ms) {
    if (mosq_ == nullptr) return;
    const int rc = mosquitto_loop_write(mosq_, 1);
    check(rc, now_ms, "write");
    if (mosq_ != nullptr && state_ == state::connecting && !mosquitto_want_write(mosq_))
        connect_written_ = true;
}

void mqtt_link::on_timer(int64_t now_ms) {
    if (state_ == state::idle) {
        if (now_ms >= next_attempt_ms_ && !cfg_.brokers.empty()) attempt(now_ms);
        return;
    }
    if (state_ == state::connecting && now_ms >= handshake_deadline_ms_) {
        drop(now_ms, "broker " + cfg_.brokers[broker_].text + ": no CONNACK within " +
                         std::to_string(HANDSHAKE_LIMIT_MS / 1000) + " s",
             false);
        return;
    }
    if (now_ms >= next_misc_ms_) {
        next_misc_ms_ = now_ms + MISC_EVERY_MS;
        check(mosquitto_loop_misc(mosq_), now_ms, "keep-alive");
    }
}

mqtt_news mqtt_link::take_news() {
    mqtt_news out;
    std::swap(out, news_);
    return out;
}

void mqtt_link::got_connack(int rc) {
    if (rc == 0) {
        state_ = state::connected;
        failures_ = 0;
        tried_in_round_ = 0;
        news_.connected = true;
        log_.write(level::info, "broker " + cfg_.brokers[broker_].text + ": connected (MQTT " +
                                    (protocol_v5_ ? "5" : "3.1.1") + ")");
        return;
    }
    if (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION)
        refused_v5_ = true;
    // libmosquitto closes the socket after a refusal; the next check drops the client.
    log_.write(level::warning, "broker " + cfg_.brokers[broker_].text + ": refused: " +
                                   (protocol_v5_ ? mosquitto_reason_string(rc)
                                                 : mosquitto_connack_string(rc)));
}

void mqtt_link::got_message(const mosquitto_message *msg, const mosquitto_property *props) {
    mqtt_message m;
    m.topic = msg->topic != nullptr ? msg->topic : "";
    if (msg->payloadlen > 0)
        m.payload.assign(static_cast<const char *>(msg->payload),
                         static_cast<size_t>(msg->payloadlen));
    m.retain = msg->retain;
    if (props != nullptr) {
        char *topic = nullptr;
        if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &topic, false) !=
                nullptr &&
            topic != nullptr) {
            m.response_topic = topic;
            free(topic);
        }
        void *data = nullptr;
        uint16_t len = 0;
        if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len,
                                           false) != nullptr) {
            m.has_correlation = true;
            if (data != nullptr) m.correlation.assign(static_cast<const char *>(data), len);
            free(data);
        }
        uint32_t expiry = 0;
        if (mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry,
                                          false) != nullptr) {
            m.has_expiry = true;
            m.expiry_s = expiry;
        }
    }
    news_.messages.push_back(std::move(m));
}

void mqtt_link::got_ack(int mid) { news_.acked.push_back(mid); }

bool mqtt_link::publish(const std::string &topic, const std::string &payload, int qos,
                        bool retain, int *mid) {
    if (!connected()) return false;
    const int rc = mosquitto_publish_v5(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()),
                                        payload.data(), qos, retain, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        log_.write(level::warning, "publish " + topic + ": " + mosquitto_strerror(rc));
        return false;
    }
    return true;
}

bool mqtt_link::publish_response(const std::string &topic, const std::string &payload,
                                 const std::string &correlation, bool has_correlation) {
    if (!connected()) return false;
    mosquitto_property *props = nullptr;
    if (protocol_v5_ && has_correlation &&
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<uint16_t>(correlation.size())) !=
            MOSQ_ERR_SUCCESS) {
        mosquitto_property_free_all(&props);
        return false;
    }
    const int rc = mosquitto_publish_v5(mosq_, nullptr, topic.c_str(),
                                        static_cast<int>(payload.size()), payload.data(), 1,
                                        false, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) {
        log_.write(level::warning, "answer on " + topic + ": " + mosquitto_strerror(rc));
        return false;
    }
    return true;
}

bool mqtt_link::subscribe(const std::string &pattern) {
    if (!connected()) return false;
    // Under MQTT 5 the bridge never gets its own messages back: an answer sent to a Response
    // Topic that is one of its command topics is not taken as a command.
    const int options = protocol_v5_ ? MQTT_SUB_OPT_NO_LOCAL : 0;
    const int rc = mosquitto_subscribe_v5(mosq_, nullptr, pattern.c_str(), 0, options, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        log_.write(level::error, "subscribe " + pattern + ": " + mosquitto_strerror(rc));
        return false;
    }
    return true;
}

void mqtt_link::disconnect(const std::vector<int> &await_mids, int64_t limit_ms) {
    if (mosq_ == nullptr) return;
    if (connected()) {
        // The last messages acknowledged first: a socket closed with the broker's answers
        // unread is reset, and the broker may then lose the DISCONNECT and send the will.
        std::vector<int> waiting = await_mids;
        for (int64_t waited = 0; waited < limit_ms && !waiting.empty() && mosq_ != nullptr;
             waited += 20) {
            pollfd p{mosquitto_socket(mosq_),
                     static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if ((p.revents & POLLOUT) && mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) break;
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) &&
                mosquitto_loop_read(mosq_, 1) != MOSQ_ERR_SUCCESS)
                break;
            for (int mid : news_.acked)
                waiting.erase(std::remove(waiting.begin(), waiting.end(), mid), waiting.end());
            news_.acked.clear();
        }
        if (mosq_ != nullptr && mosquitto_socket(mosq_) >= 0) {
            mosquitto_disconnect_v5(mosq_, 0, nullptr);
            for (int64_t waited = 0; waited < limit_ms && mosquitto_socket(mosq_) >= 0 &&
                                     mosquitto_want_write(mosq_);
                 waited += 20) {
                pollfd p{mosquitto_socket(mosq_), POLLOUT, 0};
                if (::poll(&p, 1, 20) > 0 && mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS)
                    break;
            }
        }
    }
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    state_ = state::idle;
}

}  // namespace bridge
