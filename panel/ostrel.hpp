/** @file ostrel.hpp
 *  A thin C++ class over the handle interface of ostrel.h: one object owns one panel, closes
 *  and frees it on destruction, moves but never copies, and throws nothing.
 */
#ifndef OSTREL_OSTREL_HPP
#define OSTREL_OSTREL_HPP

#include "ostrel.h"

#include <cstddef>
#include <cstdint>

namespace ostrel {

/** The outcome of a call: true when done; code() and message() tell what happened. */
class Result {
public:
    /** Wraps an ostrel_result code. */
    constexpr Result(int code = OSTREL_OK) noexcept : code_(code) {}
    /** True for OSTREL_OK. */
    constexpr explicit operator bool() const noexcept { return code_ == OSTREL_OK; }
    /** The ostrel_result code. */
    constexpr int code() const noexcept { return code_; }
    /** The code in words. */
    const char *message() const noexcept { return ostrel_strerror(code_); }

private:
    int code_;
};

/** One panel on one serial port. */
class Panel {
public:
    /** An empty object that holds no panel. */
    Panel() noexcept = default;

    /** Makes a closed panel with these options; valid() says whether it was made. */
    explicit Panel(const ostrel_options &options) noexcept { made_ = ostrel_new(&panel_, &options); }

    /** Makes a closed panel on device with the other options at their defaults. */
    explicit Panel(const char *device) noexcept {
        ostrel_options options;
        ostrel_options_init(&options);
        options.device = device;
        made_ = ostrel_new(&panel_, &options);
    }

    Panel(const Panel &) = delete;
    Panel &operator=(const Panel &) = delete;

    /** Takes the panel of other, which is left empty. */
    Panel(Panel &&other) noexcept : panel_(other.panel_), made_(other.made_) { other.panel_ = nullptr; }

    /** Frees the panel held and takes the one of other, which is left empty. */
    Panel &operator=(Panel &&other) noexcept {
        if (this != &other) {
            ostrel_free(panel_);
            panel_ = other.panel_;
            made_ = other.made_;
            other.panel_ = nullptr;
        }
        return *this;
    }

    /** Closes the port and frees the panel. */
    ~Panel() { ostrel_free(panel_); }

    /** True when a panel is held. */
    bool valid() const noexcept { return panel_ != nullptr; }
    /** Why the panel could not be made, when it could not. */
    Result made() const noexcept { return made_; }
    /** The handle, for the C calls not wrapped here. */
    ostrel_panel *handle() const noexcept { return panel_; }

    /** Opens the port. */
    Result open() noexcept { return call(ostrel_open(panel_)); }
    /** Closes the port; the panel stays. */
    void close() noexcept { if (panel_) ostrel_close(panel_); }
    /** Tries to open the port again until timeout_ms has passed. */
    Result reopen(uint32_t timeout_ms) noexcept { return call(ostrel_reopen(panel_, timeout_ms)); }
    /** True while the port is open. */
    bool is_open() const noexcept { return panel_ && ostrel_is_open(panel_); }

    /** Sends object.property=value. */
    Result set(const char *object, const char *property, const char *value) noexcept {
        return call(ostrel_set(panel_, object, property, value));
    }
    /** Asks for object.property and writes the answer into value (size bytes). */
    Result query(const char *object, const char *property, char *value, std::size_t size) noexcept {
        return call(ostrel_query(panel_, object, property, value, size));
    }
    /** The same into an array. */
    template <std::size_t N>
    Result query(const char *object, const char *property, char (&value)[N]) noexcept {
        return query(object, property, value, N);
    }

    /** One event's fields, each with room for a whole line, so that every event fits. */
    struct Event {
        char object[OSTREL_LINE_MAX + 1]; /**< the object's name */
        char name[OSTREL_LINE_MAX + 1];   /**< the event's name, such as clicked */
        char value[OSTREL_LINE_MAX + 1];  /**< its value */
    };
    /** Takes the oldest event into event, waiting at most timeout_ms. */
    Result poll(Event &event, uint32_t timeout_ms) noexcept {
        return call(ostrel_poll(panel_, event.object, sizeof event.object, event.name,
                                sizeof event.name, event.value, sizeof event.value, timeout_ms));
    }
    /** True when events or bytes are taken in but not handed over. */
    bool pending() const noexcept { return panel_ && ostrel_pending(panel_); }
    /** The descriptor to poll for readability (POSIX), -1 when none. */
    int fd() const noexcept { return panel_ ? ostrel_fd(panel_) : -1; }
    /** Ends the panel's wait at once; safe from another thread or a signal handler. */
    void wake() noexcept { if (panel_) ostrel_wake(panel_); }
    /** Sends the trace to fn (null: none). */
    void set_trace(ostrel_trace_fn fn, void *user) noexcept { if (panel_) ostrel_set_trace(panel_, fn, user); }
    /** The text of the last OS error. */
    const char *os_error() const noexcept { return panel_ ? ostrel_os_error(panel_) : ""; }

private:
    Result call(int code) const noexcept { return panel_ ? Result(code) : Result(OSTREL_BAD_ARGUMENT); }

    ostrel_panel *panel_ = nullptr;
    int made_ = OSTREL_BAD_ARGUMENT;
};

} // namespace ostrel

#endif
