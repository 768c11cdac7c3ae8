// The wire: the pty pair the host talks over, the lines both ways, the watch for its open.
#include "tools/panel_sim/sim.h"
#include "tools/panel_sim/sim_text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char *const HOST_LINE = "a line from the host";

void host_line(const std::string &line, size_t length) {
    traffic("host  -> panel", sim_show(line));
    line_cut_note(HOST_LINE, length);
    // A line longer than any the panel takes is one it does not understand.
    const std::string answer =
        length > line.size() ? (sim.panel.acks ? "C?" : "") : sim_panel_answer(&sim.panel, line);
    lines_add(&sim.host_lines, line);
    if (answer.empty()) return;
    // A host that sends and never reads gets no more answers than the panel holds for it.
    if (sim.out_queue.size() >= OUT_QUEUE_MAX) {
        if (sim.answers_dropped++ == 0)
            info("the host does not read its port: " + std::to_string(sim.out_queue.size()) +
                 " bytes wait for it; the panel's answers are dropped until it reads");
        return;
    }
    traffic("panel -> host ", sim_show(answer));
    sim.out_queue += answer + sim.opt.eol;
}

// The host ends each line with one carriage return; anything else is part of the line.
void host_bytes(const char *bytes, size_t n) {
    sim.host_spoke = true;
    while (n > 0) {
        const char *end = static_cast<const char *>(std::memchr(bytes, '\r', n));
        const size_t run = end != nullptr ? static_cast<size_t>(end - bytes) : n;
        line_add(&sim.host_partial, bytes, run, HOST_LINE);
        if (end == nullptr) return;
        size_t length = 0;
        const std::string line = line_take(&sim.host_partial, &length);
        host_line(line, length);
        bytes += run + 1;
        n -= run + 1;
    }
}

} // namespace

void line_add(line_part *line, const char *bytes, size_t n, const char *whose) {
    const size_t room = LINE_KEEP - line->kept.size();
    line->kept.append(bytes, n < room ? n : room);
    if (line->length <= LINE_KEEP && n > LINE_KEEP - line->length)
        info(std::string(whose) + " passes " + std::to_string(LINE_KEEP) +
             " bytes; the rest of it is counted, not kept");
    line->length += n;
}

std::string line_take(line_part *line, size_t *length) {
    *length = line->length;
    std::string kept;
    kept.swap(line->kept);
    line->length = 0;
    return kept;
}

void line_cut_note(const char *whose, size_t length) {
    if (length > LINE_KEEP)
        info(std::string(whose) + " of " + std::to_string(length) +
             " bytes is shown cut to its first " + std::to_string(LINE_KEEP));
}

// Lines the cursor has passed are looked at no more, unless all are kept for the end.
static void lines_trim(line_list *list) {
    while (!list->whole && list->first < list->cursor && !list->kept.empty()) {
        list->bytes -= list->kept.front().size() + LINE_OVERHEAD;
        list->kept.pop_front();
        ++list->first;
    }
}

void lines_add(line_list *list, std::string line) {
    if (!list->watched && !list->whole) {
        list->cursor = ++list->first;
        return;
    }
    list->bytes += line.size() + LINE_OVERHEAD;
    list->kept.push_back(std::move(line));
    lines_trim(list);
    while (list->kept.size() > LINES_KEPT_MAX || list->bytes > LINES_KEPT_BYTES) {
        if (!list->told)
            info("more " + std::string(list->name) + " wait than are kept (" +
                 std::to_string(LINES_KEPT_MAX) + " lines, " +
                 std::to_string(LINES_KEPT_BYTES >> 20) + " MiB): the oldest go, counted");
        list->told = true;
        list->bytes -= list->kept.front().size() + LINE_OVERHEAD;
        list->kept.pop_front();
        ++list->first;
    }
}

size_t lines_gap(line_list *list) {
    if (list->cursor >= list->first) return 0;
    const size_t gone = list->first - list->cursor;
    list->cursor = list->first;
    return gone;
}

bool lines_next(line_list *list, std::string *line) {
    if (list->cursor < list->first || list->cursor >= list->count()) return false;
    *line = list->kept[list->cursor - list->first];
    ++list->cursor;
    lines_trim(list);
    return true;
}

void lines_pass(line_list *list) {
    list->cursor = list->count();
    lines_trim(list);
}

void lines_unwatch(line_list *list) {
    list->watched = false;
    if (list->whole) return;
    list->first = list->cursor = list->count();
    list->kept.clear();
    list->bytes = 0;
}

void drop_out() {
    sim.out_gone += sim.out_queue.size();
    sim.out_queue.clear();
    sim.out_waiting = false;
}

bool host_deaf() {
    return sim.out_waiting && Clock::now() - sim.out_progress >= HOST_DEAF_TIME;
}

void flush_out() {
    while (!sim.out_queue.empty() && !sim.closed && sim.master >= 0) {
        const ssize_t n = write(sim.master, sim.out_queue.data(), sim.out_queue.size());
        if (n > 0) {
            sim.out_queue.erase(0, static_cast<size_t>(n));
            sim.out_gone += static_cast<size_t>(n);
            sim.out_progress = Clock::now();
            if (sim.out_queue.empty() && sim.answers_dropped != 0) {
                info("the host reads its port again; " + std::to_string(sim.answers_dropped) +
                     " answers of the panel were dropped");
                sim.answers_dropped = 0;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN)
            fail(std::string("writing to the pty: ") + std::strerror(errno));
        break;
    }
    // How long bytes have waited without the port taking any tells a host that does not read.
    if (sim.out_queue.empty()) {
        sim.out_waiting = false;
    } else if (!sim.out_waiting) {
        sim.out_waiting = true;
        sim.out_progress = Clock::now();
    }
}

// In packet mode each read gives either data after a 0 byte or a status byte.
void master_read() {
    unsigned char buffer[4097];
    if (sim.master < 0) return;
    // A TCP connection carries the host's bytes as they are, and its end is the host gone.
    while (sim.opt.tcp) {
        const ssize_t n = read(sim.master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) return tcp_drop();
        sim.last_traffic = Clock::now();
        host_bytes(reinterpret_cast<const char *>(buffer), static_cast<size_t>(n));
    }
    for (;;) {
        const ssize_t n = read(sim.master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (buffer[0] == TIOCPKT_DATA) {
            sim.last_traffic = Clock::now();
            host_bytes(reinterpret_cast<const char *>(buffer + 1), static_cast<size_t>(n - 1));
        } else if (buffer[0] & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)) {
            // The host flushes its port when it opens it.
            if (!sim.flush_seen && !sim.open_seen) info("host opened the port");
            sim.flush_seen = true;
            sim.last_flush = Clock::now();
        }
    }
}

void open_watch_read() {
    alignas(inotify_event) char events[4096];
    bool opened = false;
    while (read(sim.open_watch, events, sizeof events) > 0) opened = true;
    if (!opened) return;
    if (!sim.flush_seen && !sim.open_seen) info("host opened the port");
    sim.open_seen = true;
    sim.last_open = Clock::now();
}

// Stops watching the slave's path for opens.
void close_open_watch() {
    if (sim.open_watch >= 0) close(sim.open_watch);
    sim.open_watch = -1;
    sim.open_seen = false;
}

bool host_ready() {
    return sim.host_spoke || (sim.flush_seen && Clock::now() - sim.last_flush >= OPEN_SETTLE) ||
           (sim.open_seen && Clock::now() - sim.last_open >= OPEN_SETTLE_UNFLUSHED);
}

bool ensure_host_ready() {
    if (host_ready()) return true;
    info("waiting for the host to open the port");
    const bool ready =
        serve_until([] { return host_ready() || (sim.host.exited && !sim.host.running); },
                    after_ms(sim.opt.open_timeout_ms));
    if (ready && host_ready()) return true;
    if (sim.interrupted) return false;
    if (sim.host.exited)
        fail("the host exited with " + describe_status(sim.host.status) +
             " before it opened the port");
    else
        fail("the host did not open the port within " + std::to_string(sim.opt.open_timeout_ms) +
             " ms");
    return false;
}

// Sends lines (each with the end mark) or raw bytes, or adds them to the burst being built.
bool panel_send(const std::string &bytes, const std::string &shown) {
    if (sim.bursting) {
        sim.burst_bytes += bytes;
        sim.burst_shown.push_back(shown);
        return true;
    }
    if (!panel_end_open()) return false;
    if (!ensure_host_ready()) return false;
    traffic("panel -> host ", shown);
    sim.out_queue += bytes;
    flush_out();
    return true;
}

bool send_line(const std::string &line) {
    return panel_send(line + sim.opt.eol, sim_show(line));
}

bool panel_end_open() {
    if (!sim.closed) return true;
    fail(sim.unplugged ? "the device is unplugged; nothing can be sent before a replug"
                       : "the panel's end is closed; nothing more can be sent");
    return false;
}

const std::string &device_path() {
    return sim.opt.link.empty() ? sim.tty : sim.opt.link;
}

void close_panel() {
    if (sim.closed) return;
    flush_out();
    if (sim.opt.tcp) {
        tcp_close();
        sim.closed = true;
        info("closed the panel's port");
        return;
    }
    close(sim.master);
    close(sim.slave);
    sim.master = sim.slave = -1;
    close_open_watch();
    sim.closed = true;
    info("closed the panel's end of the pty");
}

// A symbolic link that points nowhere, as a killed run leaves its link behind.
bool dangling_link(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool make_link(std::string *error) {
    const char *path = sim.opt.link.c_str();
    int made = symlink(sim.tty.c_str(), path);
    int cause = errno;
    // Only a dangling link is replaced; a file, a directory or a live link keeps the name.
    if (made != 0 && cause == EEXIST && dangling_link(sim.opt.link)) {
        info("replacing " + sim.opt.link + ", a link to nothing that an earlier run left");
        made = unlink(path) == 0 ? symlink(sim.tty.c_str(), path) : -1;
        cause = errno;
    }
    if (made != 0) {
        *error = "cannot link " + sim.opt.link + ": " + std::strerror(cause);
        return false;
    }
    sim.linked = true;
    return true;
}

void remove_link() {
    // Only a link of our own is removed, never what another took the name for meanwhile.
    if (sim.linked) unlink(sim.opt.link.c_str());
    sim.linked = false;
}

void unplug() {
    // The name goes first, so that a host that sees the loss finds no device to open.
    remove_link();
    flush_out();
    if (!sim.out_queue.empty())
        info(std::to_string(sim.out_queue.size()) + " bytes for the host went with the cable");
    drop_out();
    if (sim.opt.tcp) {
        tcp_close();
        sim.closed = true;
    } else if (!sim.closed) {
        close(sim.master);
        close(sim.slave);
        sim.master = sim.slave = -1;
        close_open_watch();
        sim.closed = true;
    }
    sim.unplugged = true;
    info("unplugged: " + device_path() + " is gone");
}

bool replug() {
    remove_link();
    std::string error;
    if (sim.opt.tcp ? !tcp_listen(&error) : !open_pty(&error) || !make_link(&error)) {
        if (sim.master >= 0) close(sim.master);
        if (sim.slave >= 0) close(sim.slave);
        sim.master = sim.slave = -1;
        fail("replug: " + error);
        return false;
    }
    // A new device: the host has yet to open it, and a line cut by the unplug is lost.
    sim.closed = false;
    sim.unplugged = false;
    sim.flush_seen = false;
    sim.host_spoke = false;
    sim.host_partial = line_part{};
    drop_out();
    info(sim.opt.tcp ? "replugged: listening on " + sim.tty
                     : "replugged: " + sim.opt.link + " -> " + sim.tty);
    return true;
}

bool open_pty(std::string *error) {
    termios raw;
    std::memset(&raw, 0, sizeof raw);
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&raw, B115200);
    cfsetospeed(&raw, B115200);
    char name[256];
    if (openpty(&sim.master, &sim.slave, name, &raw, nullptr) != 0) {
        *error = std::string("openpty: ") + std::strerror(errno);
        sim.master = sim.slave = -1;
        return false;
    }
    sim.tty = name;
    fcntl(sim.master, F_SETFD, FD_CLOEXEC);
    // The slave stays open here too, so the master never reads EIO while no host holds it.
    fcntl(sim.slave, F_SETFD, FD_CLOEXEC);
    set_nonblocking(sim.master);
    // Packet mode reports the host's flushes, which tell that it has opened its port.
    int on = 1;
    if (ioctl(sim.master, TIOCPKT, &on) != 0) {
        *error = std::string("TIOCPKT: ") + std::strerror(errno);
        return false;
    }
    // A host that opens the device and flushes nothing (a serial server in front of it, raw)
    // is seen by its open of the slave's path.
    close_open_watch();
    sim.open_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (sim.open_watch >= 0 && inotify_add_watch(sim.open_watch, name, IN_OPEN) < 0)
        close_open_watch();
    return true;
}
