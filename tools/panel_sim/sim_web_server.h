// The view's server: HTTP and the pages' links, in a thread of its own. The loop fills the feed
// (state and wire log) and takes the actions the server puts in it; the server never touches the
// simulator's records.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Bounds of the view, in one place.
constexpr size_t WEB_CONNECTIONS_MAX = 128; // connections at once, whatever the descriptors allow
constexpr int WEB_FDS_KEPT = 32;            // descriptors kept for the panel's own work
constexpr int WEB_FDS_PER_CONNECTION = 2;   // its socket and a picture being sent
constexpr size_t WEB_STREAMS_MAX = 32;      // pages linked at once
constexpr size_t WEB_HEADER_BYTES = 8192;   // request line and header fields together
constexpr size_t WEB_HEADERS_MAX = 64;      // header fields of one request
constexpr size_t WEB_BODY_MAX = 4096;       // bytes of a request's body (actions take none)
constexpr size_t WEB_MESSAGE_MAX = 1024;    // bytes of one message from a page
constexpr size_t WEB_ANSWERS_MAX = 256;     // answers a page has not taken yet
// Each page's actions are bounded on their own, so that a page that floods is refused alone:
// so many may wait for the loop, and the pages together are taken no faster than a panel's line
// carries short lines (115200 baud: about 700 a second), each at its share, after a burst of so
// many at once; what a page sends beyond its share waits in its own socket.
constexpr size_t WEB_ACTIONS_WAITING = 32;
constexpr double WEB_ACTION_RATE = 700;
constexpr double WEB_ACTION_BURST = 64;
// Of the bytes that wait for a host that reads slowly, one page's actions may hold so many, so
// that a page that floods it is refused alone.
constexpr size_t WEB_HOST_SHARE = 1024;
// Connections that have not yet had a request answered (a token checked, where one is needed)
// may hold only so many places per peer address, the oldest going for a new one; past the bound
// on connections the oldest of them makes room for a new one too ...
constexpr size_t WEB_UNPROVEN_PER_PEER = 16;
// ... but not one younger than this: a client that has its request ready sends it at once.
// (A peer's own connections cannot be told apart so: its oldest goes.)
constexpr auto WEB_UNPROVEN_GRACE = std::chrono::milliseconds(500);
constexpr size_t WEB_LOG_KEEP = 2000;         // wire log lines kept for a page that comes later
constexpr size_t WEB_LOG_BYTES = 4u << 20;    // ... and their bytes
constexpr size_t WEB_IMAGE_MAX = 16u << 20;   // bytes of one picture served
constexpr size_t WEB_DRAIN_BYTES = 64u << 10; // bytes read and dropped after a refusal
constexpr auto WEB_REQUEST_TIME = std::chrono::seconds(5); // to read one whole request
constexpr auto WEB_WRITE_TIME = std::chrono::seconds(15);  // to write one answer
// A link silent for half of this is pinged, and closed when the whole passes without a word. A
// loaded machine may hold a page's pong back (behind the news it has not read yet) for a second.
constexpr auto WEB_LINK_IDLE = std::chrono::seconds(4);
constexpr auto WEB_DRAIN_TIME = std::chrono::milliseconds(500);
constexpr auto WEB_ACCEPT_RETRY = std::chrono::milliseconds(100);
constexpr auto WEB_ACTION_STALE = std::chrono::seconds(3); // an action older than this is dropped
static_assert(WEB_STREAMS_MAX < WEB_CONNECTIONS_MAX && WEB_HEADERS_MAX * 4 < WEB_HEADER_BYTES &&
                  WEB_MESSAGE_MAX <= WEB_BODY_MAX && WEB_LOG_KEEP > 0 && WEB_ACTIONS_WAITING > 0 &&
                  WEB_ACTION_BURST >= 1 && WEB_ACTION_RATE > 0 && WEB_UNPROVEN_PER_PEER > 0 &&
                  WEB_UNPROVEN_PER_PEER < WEB_CONNECTIONS_MAX,
              "bounds of the view");

enum class action_kind { click, value, unplug, replug, acks, replies };

// A page that asked for something and wants to hear how it went (and whether the wire log
// says why already); answered in the server's thread.
struct web_client {
    virtual ~web_client() = default;
    virtual void answer(unsigned long long id, bool done, const std::string &text, bool logged) = 0;
};

// Who asks for actions: a page's link, or the plain requests of tools, all of them together.
// Shared by the server, which counts what it queues, and the loop, which counts what it takes.
struct web_asker {
    std::atomic<bool> gone{false};  // set once the asker's connection has closed
    std::atomic<size_t> waiting{0}; // its actions the loop has not taken yet
};

struct web_action {
    action_kind kind;
    std::string object;
    std::string value;
    unsigned long long id = 0;        // the page's number for it; 0: no answer
    std::weak_ptr<web_client> client; // whom to answer
    std::shared_ptr<web_asker> asker;
    std::chrono::steady_clock::time_point asked;
};

struct web_log_entry {
    unsigned long long seq;
    std::string event; // the entry as the page takes it, in JSON
};

// What the loop hands the server and the server the loop.
struct web_feed {
    std::string layout_event; // fixed before serving starts

    std::mutex lock; // guards what follows
    std::string state_event;
    unsigned long long state_seq = 0;
    std::deque<web_log_entry> log;
    size_t log_bytes = 0;
    unsigned long long log_seq = 0;
    std::deque<web_action> actions;
};

// Checks an action's parameters (by name) against the layout: "" when it may be done, else why not.
using web_checker =
    std::function<std::string(const std::function<std::string(const char *)> &param, web_action *)>;

struct web_config {
    std::string address;              // to listen on
    int port = 0;                     // 0: any free one
    std::string page_dir;             // the page's own files
    std::string images_root;          // the real path of --images, "" without
    std::vector<std::string> hosts;   // names a request's Host may give, before ":PORT"
    std::string token;                // needed by every request unless empty
    std::vector<std::string> allowed; // peer addresses that need no token
    size_t connections_max = WEB_CONNECTIONS_MAX;
    size_t streams_max = WEB_STREAMS_MAX;
    web_checker check;
    int wake_fd = -1; // written when an action waits for the loop
};

struct web_server;

// Binds and starts serving in a thread of its own; null (with why) when it cannot listen. The
// port bound is put in *port.
web_server *web_server_start(const web_config &config, web_feed *feed, int *port,
                             std::string *error);
// Tells the server the feed has changed; any thread.
void web_server_notify(web_server *server);
// Tells a page how its action went (the loop has logged why when it was not done).
void web_server_answer(web_server *server, const web_action &action, bool done,
                       const std::string &text);
// Stops serving, closes every client's socket and frees the server.
void web_server_stop(web_server *server);
