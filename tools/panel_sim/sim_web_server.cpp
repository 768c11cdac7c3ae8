// The view's server, on Boost.Beast over Boost.Asio: every connection is served by one thread,
// asynchronously, so that a slow or silent client holds nothing but its own socket.
//
// Why Beast: a request is read with a deadline on the whole of it (the stream's expiry covers
// every read it takes), its header has a bound in bytes and its fields are counted before it is
// handled, a body's declared length is refused before a byte of it is read, and the pages' links
// are WebSockets of the same library on the same loop, with pings that find a vanished page.
// libmicrohttpd bounds header memory and connections too, but its time-out is an idle one, not
// a deadline, and it leaves the WebSocket framing to us; libwebsockets has both, behind a much
// larger C interface of callbacks and global settings that would be harder to keep right.
#include "tools/panel_sim/sim_web_server.h"

// Boost.Optional keeps a scalar in storage that its empty state leaves unset, and GCC's optimiser
// (a release build with sanitizers) then warns -Wmaybe-uninitialized inside Beast's parser, where
// an empty optional<uint64_t> is returned. Boost's own switch gives scalars its general storage,
// which GCC sees through. Only this file of panel_sim uses Boost: the program agrees on it.
#define BOOST_OPTIONAL_CONFIG_NO_DIRECT_STORAGE_SPEC
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using request = http::request<http::string_body>;

namespace {

// Every answer forbids framing, so that no other site can put the page under a click of its own.
const char *const FRAMING = "frame-ancestors 'none'";
const char *const PAGE_POLICY =
    "default-src 'self'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'";

// The page's files: plain names with one of these endings, inside the page's folder.
const struct {
    const char *ending;
    const char *type;
} PAGE_TYPES[] = {{".html", "text/html; charset=utf-8"},
                  {".js", "text/javascript; charset=utf-8"},
                  {".css", "text/css; charset=utf-8"},
                  {".svg", "image/svg+xml"},
                  {".png", "image/png"},
                  {".ico", "image/x-icon"}};

const struct {
    const char *ending;
    const char *type;
} IMAGE_TYPES[] = {{".gif", "image/gif"},    {".png", "image/png"}, {".jpg", "image/jpeg"},
                   {".jpeg", "image/jpeg"},  {".bmp", "image/bmp"}, {".webp", "image/webp"},
                   {".svg", "image/svg+xml"}};

bool ends_with(const std::string &text, const char *ending) {
    const size_t n = std::strlen(ending);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[text.size() - n + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != ending[i]) return false;
    }
    return true;
}

std::string lower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes (and '+' in a query) made bytes; a bad escape stays as it is.
std::string url_decode(const std::string &text, bool query) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() + 0 && hex_digit(text[i + 1]) >= 0 &&
            hex_digit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(query && text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
}

// One parameter of a query string ("" when it is not there).
std::string query_value(const std::string &query, const char *name) {
    size_t at = 0;
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string part = query.substr(at, end - at);
        const size_t equals = part.find('=');
        if (url_decode(part.substr(0, equals), true) == name)
            return equals == std::string::npos ? "" : url_decode(part.substr(equals + 1), true);
        at = end + 1;
    }
    return "";
}

// Compares in time that does not depend on where the texts differ.
bool same_secret(const std::string &given, const std::string &secret) {
    unsigned char differ = given.size() != secret.size() ? 1 : 0;
    for (size_t i = 0; i < secret.size(); ++i)
        differ |= static_cast<unsigned char>(secret[i] ^ (i < given.size() ? given[i] : 0));
    return differ == 0;
}

// A peer's address as the allow list names it (an IPv4 address mapped into IPv6 as IPv4).
std::string peer_address(const tcp::socket &socket) {
    beast::error_code ec;
    net::ip::address address = socket.remote_endpoint(ec).address();
    if (ec) return "";
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

// True when the peer has closed its end (or reset it): what it asked is asked by nobody now.
bool peer_gone(tcp::socket &socket) {
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// A picture's name may hold folders, but never "..", an absolute path or a way out through a
// symbolic link: the real path must lie inside the real --images folder.
bool image_path(const std::string &root, const std::string &name, std::string *path) {
    if (root.empty() || name.empty() || name.size() > PATH_MAX / 2 || name[0] == '/' ||
        name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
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
    if (realpath((root + "/" + name).c_str(), real) == nullptr) return false;
    const std::string resolved = real;
    if (resolved.compare(0, root.size() + 1, root + "/") != 0) return false;
    struct stat info;
    if (stat(real, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    *path = resolved;
    return true;
}

// A page file's name: letters, digits, '-' and '_', then a known ending; its type, or null.
const char *page_type(const std::string &name) {
    const size_t dot = name.find('.');
    if (dot == 0 || dot == std::string::npos || name.find('.', dot + 1) != std::string::npos)
        return nullptr;
    for (size_t i = 0; i < dot; ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_'))
            return nullptr;
    }
    for (const auto &known : PAGE_TYPES)
        if (name.substr(dot) == known.ending) return known.type;
    return nullptr;
}

const char *image_type(const std::string &name) {
    for (const auto &known : IMAGE_TYPES)
        if (ends_with(name, known.ending)) return known.type;
    return nullptr;
}

bool read_small(const std::string &path, std::string *out) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    out->clear();
    char buffer[16384];
    for (size_t n;
         (n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && out->size() <= WEB_IMAGE_MAX;)
        out->append(buffer, n);
    const bool good = std::ferror(file) == 0 && out->size() <= WEB_IMAGE_MAX;
    std::fclose(file);
    return good;
}

// The answer written at once to a connection refused or ended to make room: 503 and why.
std::string unavailable(const char *why) {
    const std::string body = std::string(why) + "\n";
    return "HTTP/1.1 503 Service Unavailable\r\nServer: panel_sim\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n"
           "X-Frame-Options: DENY\r\nContent-Security-Policy: " +
           std::string(FRAMING) +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// Writes what the socket takes at once, then closes it.
void say_and_close(tcp::socket &socket, const std::string &answer) {
    beast::error_code ec;
    socket.non_blocking(true, ec);
    socket.write_some(net::buffer(answer), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

// Actions come no faster than a panel's line carries them: a bucket of WEB_ACTION_BURST,
// refilled at a share of WEB_ACTION_RATE a second, one taken for each action.
struct action_bucket {
    double tokens = WEB_ACTION_BURST;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();

    void refill(double rate) {
        const auto now = std::chrono::steady_clock::now();
        tokens = std::min(WEB_ACTION_BURST,
                          tokens + std::chrono::duration<double>(now - last).count() * rate);
        last = now;
    }
    bool take(double rate) {
        refill(rate);
        if (tokens < 1) return false;
        tokens -= 1;
        return true;
    }
    // How long until one more may come.
    std::chrono::microseconds wait(double rate) {
        refill(rate);
        if (tokens >= 1) return std::chrono::microseconds(0);
        return std::chrono::microseconds(static_cast<long long>((1 - tokens) / rate * 1e6) + 1);
    }
};

template <class Message> void dress(Message &message, const char *policy) {
    message.set(http::field::server, "panel_sim");
    message.set("X-Content-Type-Options", "nosniff");
    message.set(http::field::cache_control, "no-store");
    message.set("Referrer-Policy", "no-referrer");
    message.set("X-Frame-Options", "DENY");
    message.set("Content-Security-Policy", policy);
}

// The feed's news for one page: everything at its start, then what changed.
struct feed_cursor {
    bool fresh = true;
    unsigned long long state_seq = 0;
    unsigned long long log_seq = 0;
};

std::string event(const char *name, const std::string &data) {
    return std::string("{\"event\":\"") + name + "\",\"data\":" + data + "}";
}

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The events a page has not had yet, as one JSON array ("" when there are none).
std::string news(web_feed *feed, feed_cursor *cursor, std::deque<std::string> *answers) {
    std::string out;
    const auto add = [&out](const std::string &one) { out += (out.empty() ? "[" : ",") + one; };
    {
        std::lock_guard<std::mutex> hold(feed->lock);
        if (cursor->fresh) {
            add(event("hello", feed->layout_event));
            cursor->fresh = false;
            // A new page starts with the log as it is kept now.
            cursor->log_seq = feed->log.empty() ? feed->log_seq : feed->log.front().seq - 1;
        }
        if (cursor->state_seq != feed->state_seq) {
            add(event("state", feed->state_event));
            cursor->state_seq = feed->state_seq;
        }
        if (cursor->log_seq != feed->log_seq) {
            std::string lines;
            const unsigned long long first =
                feed->log.empty() ? feed->log_seq + 1 : feed->log.front().seq;
            if (cursor->log_seq + 1 < first)
                lines =
                    json({{"seq", 0},
                          {"time", now_ms()},
                          {"who", "sim"},
                          {"text", std::to_string(first - cursor->log_seq - 1) +
                                       " lines of the log went by while this page fell behind"}})
                        .dump();
            for (size_t i = cursor->log_seq + 1 < first ? 0 : cursor->log_seq + 1 - first;
                 i < feed->log.size(); ++i)
                lines += (lines.empty() ? "" : ",") + feed->log[i].event;
            add(event("log", "[" + lines + "]"));
            cursor->log_seq = feed->log_seq;
        }
    }
    for (const std::string &answer : *answers)
        add(answer);
    answers->clear();
    return out.empty() ? out : out + "]";
}

} // namespace

namespace {
class link_session;
} // namespace

// The session of each connection registers itself, so that stopping can close every socket.
struct web_session {
    virtual ~web_session() = default;
    virtual void shut() = 0;
    // Ends a connection that has proven nothing yet, to make room for another: 503 and the close.
    virtual void evict() = 0;
    std::string peer; // its peer's address
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

struct web_server {
    web_config config;
    web_feed *feed = nullptr;
    std::vector<std::string> hosts; // the Host headers answered

    // The server thread's own.
    size_t connections = 0;
    size_t streams = 0;
    std::unordered_set<web_session *> live;
    std::unordered_set<link_session *> links;
    // Connections that have had no request answered yet, the oldest first.
    std::list<web_session *> unproven;
    // The plain requests of tools ask together, bounded as one page is.
    std::shared_ptr<web_asker> tools = std::make_shared<web_asker>();
    action_bucket tools_bucket;

    std::atomic<bool> kicked{false};
    std::atomic<bool> stopping{false};
    // Declared last, so it goes first and its handlers' sessions find the above still there.
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    net::steady_timer retry{io};
    std::thread thread;

    void accept();
    bool make_room(const std::string &peer);
    std::string queue(web_action &&action, tcp::socket &socket,
                      const std::shared_ptr<web_asker> &asker, const char *whose);
};

namespace {

// Counts a connection for its whole life (or until it is evicted), lists it for the stop, and
// among the unproven until it has had a request answered.
class counted : public web_session {
  public:
    counted(web_server &server, std::string address, bool proven) : server_(server) {
        peer = std::move(address);
        ++server_.connections;
        server_.live.insert(this);
        if (!proven) place_ = server_.unproven.insert(server_.unproven.end(), this);
        listed_ = !proven;
    }
    ~counted() override {
        prove();
        if (!evicted_) --server_.connections;
        server_.live.erase(this);
    }

    // It has had a request answered (with its token, where one is needed): it keeps its place.
    void prove() {
        if (listed_) server_.unproven.erase(place_);
        listed_ = false;
    }

    void evict() override {
        prove();
        evicted_ = true;
        --server_.connections;
        say_and_close(lowest(), unavailable("too many connections"));
    }

  protected:
    virtual tcp::socket &lowest() = 0;
    web_server &server_;

  private:
    std::list<web_session *>::iterator place_;
    bool listed_ = false;
    bool evicted_ = false;
};

// One page's link: its news go out as they come, one message at a time; its actions come in.
class link_session : public counted,
                     public web_client,
                     public std::enable_shared_from_this<link_session> {
  public:
    link_session(web_server &server, beast::tcp_stream &&stream, const std::string &address)
        : counted(server, address, true), ws_(std::move(stream)), pause_(server.io),
          asker_(std::make_shared<web_asker>()) {
        ++server_.streams;
        server_.links.insert(this);
    }
    ~link_session() override {
        asker_->gone.store(true);
        --server_.streams;
        server_.links.erase(this);
    }

    void start(request &&req) {
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = WEB_REQUEST_TIME;
        limits.idle_timeout = WEB_LINK_IDLE;
        limits.keep_alive_pings = true;
        ws_.set_option(limits);
        ws_.read_message_max(WEB_MESSAGE_MAX);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type &answer) { dress(answer, FRAMING); }));
        auto self = shared_from_this();
        ws_.async_accept(req, [self](beast::error_code ec) {
            if (ec) return self->close();
            self->open_ = true;
            self->pump();
            self->read();
        });
    }

    // Sends what the page has not had yet, unless a message is on its way.
    void pump() {
        if (!open_ || writing_ || server_.stopping) return;
        out_ = news(server_.feed, &cursor_, &answers_);
        if (out_.empty()) return;
        writing_ = true;
        ws_.text(true);
        auto self = shared_from_this();
        ws_.async_write(net::buffer(out_), [self](beast::error_code ec, size_t) {
            self->writing_ = false;
            if (ec) return self->close();
            self->pump();
        });
    }

    void answer(unsigned long long id, bool done, const std::string &text, bool logged) override {
        if (!open_) return;
        // A page that asks and never reads is not kept waiting on.
        if (answers_.size() >= WEB_ANSWERS_MAX) return close();
        answers_.push_back(
            event("done", json({{"id", id}, {"done", done}, {"text", text}, {"logged", logged}})
                              .dump(-1, ' ', false, json::error_handler_t::replace)));
        pump();
    }

    void shut() override {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

  protected:
    tcp::socket &lowest() override { return beast::get_lowest_layer(ws_).socket(); }

  private:
    void read() {
        auto self = shared_from_this();
        ws_.async_read(in_, [self](beast::error_code ec, size_t) {
            if (ec) return self->close();
            self->bucket_.take(self->rate());
            self->take(beast::buffers_to_string(self->in_.data()));
            self->in_.consume(self->in_.size());
            self->next();
        });
    }

    // A page that asks faster than a panel's line carries is read no faster: the rest of what
    // it sends waits in its own socket, and costs the other pages nothing.
    void next() {
        const auto wait = bucket_.wait(rate());
        if (wait.count() == 0) return read();
        auto self = shared_from_this();
        pause_.expires_after(wait);
        pause_.async_wait([self](beast::error_code ec) {
            if (ec || !self->open_) return;
            self->read();
        });
    }

    // A message is an action: {"id": N, "do": "click", "object": "b1", "value": ...}.
    void take(const std::string &text) {
        const json message = json::parse(text, nullptr, false);
        unsigned long long id = 0;
        if (message.is_object() && message.contains("id") && message["id"].is_number_unsigned())
            id = message["id"].get<unsigned long long>();
        if (!message.is_object() || id == 0)
            return answer(0, false, "a message is an action with its id", false);
        const auto param = [&message](const char *name) {
            const auto found = message.find(name);
            return found != message.end() && found->is_string() ? found->get<std::string>()
                                                                : std::string();
        };
        web_action action{};
        const std::string why = server_.config.check(param, &action);
        if (!why.empty()) return answer(id, false, why, false);
        action.id = id;
        action.client = std::weak_ptr<web_client>(shared_from_this());
        const std::string refused = server_.queue(std::move(action), lowest(), asker_, "this page");
        if (!refused.empty()) answer(id, false, refused, false);
    }

    // The pages share the line: each is taken at its share of what the line carries.
    double rate() const {
        return WEB_ACTION_RATE / static_cast<double>(std::max<size_t>(1, server_.streams));
    }

    void close() {
        open_ = false;
        asker_->gone.store(true);
        shut();
    }

    websocket::stream<beast::tcp_stream> ws_;
    net::steady_timer pause_;
    beast::flat_buffer in_;
    std::string out_;
    std::deque<std::string> answers_;
    feed_cursor cursor_;
    std::shared_ptr<web_asker> asker_;
    action_bucket bucket_;
    bool open_ = false;
    bool writing_ = false;
};

// One HTTP connection: requests one after the other, each read whole within its deadline.
class http_session : public counted, public std::enable_shared_from_this<http_session> {
  public:
    http_session(web_server &server, tcp::socket &&socket, const std::string &address)
        : counted(server, address, false), stream_(std::move(socket)), linger_(server.io) {
        for (const std::string &allowed : server_.config.allowed)
            allowed_ = allowed_ || peer == allowed;
    }

    void read() {
        parser_.emplace();
        parser_->header_limit(WEB_HEADER_BYTES);
        parser_->body_limit(WEB_BODY_MAX);
        stream_.expires_after(WEB_REQUEST_TIME);
        auto self = shared_from_this();
        http::async_read_header(stream_, buffer_, *parser_,
                                [self](beast::error_code ec, size_t) { self->on_header(ec); });
    }

    void shut() override {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

  protected:
    tcp::socket &lowest() override { return stream_.socket(); }

  private:
    void on_header(beast::error_code ec) {
        if (ec == http::error::header_limit)
            return refuse(http::status::request_header_fields_too_large,
                          "the request's header is larger than " +
                              std::to_string(WEB_HEADER_BYTES) + " bytes");
        // The parser measures a declared length against the bound as soon as the header is in.
        if (ec == http::error::body_limit) return body_too_large();
        // A client that left or ran out of time gets no answer; one that sent nonsense does.
        const bool unreadable =
            ec && &ec.category() == &beast::error_code(http::error::bad_target).category();
        if (ec &&
            (!unreadable || ec == http::error::end_of_stream || ec == http::error::partial_message))
            return shut();
        if (ec) return refuse(http::status::bad_request, "a request this server cannot read");
        const request &req = parser_->get();
        if (static_cast<size_t>(std::distance(req.begin(), req.end())) > WEB_HEADERS_MAX)
            return refuse(http::status::request_header_fields_too_large,
                          "more than " + std::to_string(WEB_HEADERS_MAX) + " header fields");
        if (parser_->is_done()) return handle();
        auto self = shared_from_this();
        http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, size_t) {
            if (ec == http::error::body_limit) return self->body_too_large();
            if (ec) return self->shut();
            self->handle();
        });
    }

    template <class Body> void send(std::shared_ptr<http::response<Body>> answer, bool close) {
        answer->keep_alive(!close && parser_ && parser_->get().keep_alive());
        answer->prepare_payload();
        close = !answer->keep_alive();
        stream_.expires_after(WEB_WRITE_TIME);
        auto self = shared_from_this();
        http::async_write(stream_, *answer, [self, answer, close](beast::error_code ec, size_t) {
            if (ec) return self->shut();
            if (close) return self->linger();
            self->read();
        });
    }

    void text(http::status status, const std::string &body, bool close = false) {
        auto answer = std::make_shared<http::response<http::string_body>>(status, 11);
        dress(*answer, FRAMING);
        answer->set(http::field::content_type, "text/plain; charset=utf-8");
        answer->body() = body + "\n";
        send(answer, close);
    }

    void body_too_large() {
        refuse(http::status::payload_too_large,
               "a request's body takes at most " + std::to_string(WEB_BODY_MAX) + " bytes");
    }

    // An answer after which the connection ends, whatever else the client has sent.
    void refuse(http::status status, const std::string &why) { text(status, why, true); }

    // After the last answer the connection is held a moment (reading and dropping at most
    // WEB_DRAIN_BYTES of what the client still sends), so that the answer reaches it before the
    // close resets the connection.
    void linger() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.expires_never();
        auto self = shared_from_this();
        linger_.expires_after(WEB_DRAIN_TIME);
        linger_.async_wait([self](beast::error_code) { self->shut(); });
        drain();
    }
    void drain() {
        auto self = shared_from_this();
        stream_.socket().async_read_some(net::buffer(scrap_),
                                         [self](beast::error_code ec, size_t n) {
                                             self->drained_ += n;
                                             if (ec) {
                                                 self->linger_.cancel();
                                                 return;
                                             }
                                             if (self->drained_ < WEB_DRAIN_BYTES) self->drain();
                                         });
    }

    std::string host() const { return lower(std::string(parser_->get()[http::field::host])); }

    // The token, from the query (the page's link and pictures) or a header (tools). Never from
    // a cookie: a browser sends those to every server of the host, whatever its port.
    bool token_given(const std::string &query) const {
        const std::string &token = server_.config.token;
        return same_secret(query_value(query, "token"), token) ||
               same_secret(std::string(parser_->get()["X-Panel-Token"]), token);
    }

    // A page's own requests come from its own origin, when the browser names one.
    bool own_origin() const {
        const auto origin = parser_->get()[http::field::origin];
        return origin.empty() || lower(std::string(origin)) == "http://" + host();
    }

    void handle() {
        const request &req = parser_->get();
        const std::string target(req.target());
        const size_t mark = target.find('?');
        const std::string path = url_decode(target.substr(0, mark), false);
        const std::string query = mark == std::string::npos ? "" : target.substr(mark + 1);

        // Against DNS rebinding: only requests naming one of our own addresses are answered.
        const std::string asked = host();
        bool known = false;
        for (const std::string &name : server_.hosts)
            known = known || asked == name;
        if (!known) return refuse(http::status::forbidden, "unknown Host");
        // The page's own files are the same for everyone and hold nothing of the panel's: they
        // come without the token, so that a reload works once the page has taken the token out
        // of the address bar. What shows or works the panel needs it.
        const bool panel = path == "/link" || path == "/act" || path.rfind("/images/", 0) == 0;
        if (panel && !server_.config.token.empty() && !allowed_ && !token_given(query))
            return refuse(http::status::forbidden,
                          "this view needs its token: open the address panel_sim printed");
        prove();

        if (path == "/link") return link();
        if (path == "/act") return act();
        if (req.method() != http::verb::get)
            return text(http::status::method_not_allowed, "only GET here");
        if (path.rfind("/images/", 0) == 0) return image(path.substr(8));
        const std::string name = path == "/" ? "index.html" : path.substr(1);
        const char *type = page_type(name);
        std::string body;
        if (type == nullptr || !read_small(server_.config.page_dir + "/" + name, &body))
            return text(http::status::not_found, "not found");
        auto answer = std::make_shared<http::response<http::string_body>>(http::status::ok, 11);
        dress(*answer, PAGE_POLICY);
        answer->set(http::field::content_type, type);
        answer->body() = std::move(body);
        send(answer, false);
    }

    void image(const std::string &name) {
        std::string path;
        if (image_type(name) == nullptr || !image_path(server_.config.images_root, name, &path))
            return text(http::status::not_found, "no such picture");
        http::file_body::value_type file;
        beast::error_code ec;
        file.open(path.c_str(), beast::file_mode::scan, ec);
        if (ec) return text(http::status::not_found, "no such picture");
        if (file.size() > WEB_IMAGE_MAX)
            return text(http::status::forbidden, "larger than " +
                                                     std::to_string(WEB_IMAGE_MAX >> 20) +
                                                     " MiB, more than the view serves");
        auto answer = std::make_shared<http::response<http::file_body>>(
            std::piecewise_construct, std::make_tuple(std::move(file)),
            std::make_tuple(http::status::ok, 11));
        dress(*answer, (std::string("sandbox; ") + FRAMING).c_str());
        answer->set(http::field::content_type, image_type(name));
        send(answer, false);
    }

    // The page's link: a WebSocket, while there is room for one more.
    void link() {
        request &req = parser_->get();
        if (!own_origin())
            return refuse(http::status::forbidden, "the link is for the panel's own page");
        if (server_.streams >= server_.config.streams_max)
            return refuse(http::status::service_unavailable,
                          "too many pages are open (" + std::to_string(server_.config.streams_max) +
                              "); close one and reload this one");
        if (!websocket::is_upgrade(req))
            return text(http::status::upgrade_required, "the link is a WebSocket");
        std::make_shared<link_session>(server_, std::move(stream_), peer)
            ->start(parser_->release());
    }

    // An action by plain request, for scripts and tools; the page's own go over its link.
    void act() {
        const request &req = parser_->get();
        // The page's own header, which a form or image on another site cannot send.
        if (req.method() != http::verb::post || req["X-Panel-View"] != "1" || !own_origin())
            return refuse(http::status::forbidden, "actions come from the panel's page");
        const std::string target(req.target());
        const size_t mark = target.find('?');
        const std::string query = mark == std::string::npos ? "" : target.substr(mark + 1);
        const auto param = [&query](const char *name) { return query_value(query, name); };
        web_action action{};
        const std::string why = server_.config.check(param, &action);
        if (!why.empty()) return text(http::status::bad_request, why);
        // Plain requests come on connections of their own: past the rate they are refused.
        if (!server_.tools_bucket.take(WEB_ACTION_RATE))
            return text(http::status::service_unavailable,
                        "more actions by request than a panel's line carries (" +
                            std::to_string(static_cast<int>(WEB_ACTION_RATE)) + " a second)");
        const std::string refused =
            server_.queue(std::move(action), stream_.socket(), server_.tools, "the requests");
        if (refused == "gone") return shut();
        if (!refused.empty()) return text(http::status::service_unavailable, refused);
        text(http::status::accepted, "queued");
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    net::steady_timer linger_;
    std::array<char, 4096> scrap_;
    size_t drained_ = 0;
    bool allowed_ = false; // the peer is on the allow list
};

} // namespace

void web_server::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || stopping) return;
        if (ec) {
            // Out of descriptors, say: wait a moment rather than spin.
            retry.expires_after(WEB_ACCEPT_RETRY);
            retry.async_wait([this](beast::error_code failed) {
                if (!failed) accept();
            });
            return;
        }
        // Small messages go at once, not held back for the peer's acknowledgement.
        beast::error_code quiet;
        socket.set_option(tcp::no_delay(true), quiet);
        const std::string peer = peer_address(socket);
        if (make_room(peer))
            std::make_shared<http_session>(*this, std::move(socket), peer)->read();
        else
            say_and_close(socket, unavailable("too many connections"));
        accept();
    });
}

// Room for one more connection of peer: a peer with its share of unproven connections loses
// its oldest one, and past the bound the oldest unproven connection of anyone goes, so that
// connections without the token cannot lock out one that has it (of other peers, none goes that
// is too young to have sent its request). False when there is no room.
bool web_server::make_room(const std::string &peer) {
    const auto old = std::chrono::steady_clock::now() - WEB_UNPROVEN_GRACE;
    web_session *oldest = nullptr;
    size_t held = 0;
    for (web_session *session : unproven)
        if (session->peer == peer && held++ == 0) oldest = session;
    if (held >= WEB_UNPROVEN_PER_PEER) oldest->evict();
    if (connections >= config.connections_max && !unproven.empty() &&
        unproven.front()->since <= old)
        unproven.front()->evict();
    return connections < config.connections_max;
}

// Puts an action in the loop's queue, within its asker's bounds; "" when queued, "gone" when its
// client has left already, else why not.
std::string web_server::queue(web_action &&action, tcp::socket &socket,
                              const std::shared_ptr<web_asker> &asker, const char *whose) {
    if (peer_gone(socket)) return "gone";
    if (asker->waiting.load() >= WEB_ACTIONS_WAITING)
        return std::string("too many actions of ") + whose + " waiting (" +
               std::to_string(WEB_ACTIONS_WAITING) + ")";
    action.asked = std::chrono::steady_clock::now();
    action.asker = asker;
    ++asker->waiting;
    {
        std::lock_guard<std::mutex> hold(feed->lock);
        feed->actions.push_back(std::move(action));
    }
    const uint64_t one = 1;
    if (write(config.wake_fd, &one, sizeof one) < 0) {
        // The counter is full: the loop has a wake-up pending anyway.
    }
    return "";
}

web_server *web_server_start(const web_config &config, web_feed *feed, int *port,
                             std::string *error) {
    auto server = std::make_unique<web_server>();
    server->config = config;
    server->feed = feed;
    beast::error_code ec;
    tcp::resolver resolver(server->io);
    const auto found =
        resolver.resolve(config.address, std::to_string(config.port), tcp::resolver::passive, ec);
    if (ec || found.empty()) {
        *error = ec ? ec.message() : "no such address";
        return nullptr;
    }
    const tcp::endpoint where = found.begin()->endpoint();
    server->acceptor.open(where.protocol(), ec);
    if (!ec) server->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) server->acceptor.bind(where, ec);
    if (!ec) server->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        *error = ec.message();
        return nullptr;
    }
    *port = server->acceptor.local_endpoint().port();
    // Host names are compared without case, with the port (which a browser leaves out for 80).
    for (const std::string &name : config.hosts) {
        server->hosts.push_back(lower(name) + ":" + std::to_string(*port));
        if (*port == 80) server->hosts.push_back(lower(name));
    }
    server->accept();
    // The loop's signals go to the loop: the server's thread starts with them blocked, so that
    // none of its waits is cut short. A page gone mid-write is an error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t block, before;
    sigemptyset(&block);
    for (const int number : {SIGCHLD, SIGINT, SIGTERM, SIGPIPE})
        sigaddset(&block, number);
    pthread_sigmask(SIG_BLOCK, &block, &before);
    web_server *serving = server.get();
    server->thread = std::thread([serving] { serving->io.run(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return server.release();
}

void web_server_notify(web_server *server) {
    if (server->kicked.exchange(true)) return;
    net::post(server->io, [server] {
        server->kicked = false;
        for (link_session *link : server->links)
            link->pump();
    });
}

void web_server_answer(web_server *server, const web_action &action, bool done,
                       const std::string &text) {
    if (action.id == 0) return;
    net::post(server->io, [client = action.client, id = action.id, done, text] {
        if (const auto asker = client.lock()) asker->answer(id, done, text, true);
    });
}

void web_server_stop(web_server *server) {
    if (server == nullptr) return;
    server->stopping = true;
    server->io.stop();
    if (server->thread.joinable()) server->thread.join();
    // Every client's socket is closed now, whatever the client was doing.
    beast::error_code ec;
    server->acceptor.close(ec);
    for (web_session *session : server->live)
        session->shut();
    delete server;
}
