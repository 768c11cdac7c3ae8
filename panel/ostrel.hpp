/** @file ostrel.hpp
 *  A thin C++ class over the handle interface of ostrel.h: one object owns one panel, closes
 *  and frees it on destruction, moves but never copies, and throws nothing of its own (a trace
 *  callable given to set_trace is copied or moved, which may throw what its type throws).
 */
#ifndef OSTREL_OSTREL_HPP
#define OSTREL_OSTREL_HPP

#include "ostrel.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace ostrel {

/** What the class's trace forwarding holds; not for use of its own. */
namespace detail {
/** A trace callable of any type, behind one call. */
class trace_target {
public:
    /** Lets go of the callable. */
    virtual ~trace_target() {}
    /** Hands one trace line to the callable. */
    virtual void line(ostrel_trace_kind kind, const char *text, std::size_t length) = 0;
};

/** A trace callable of type F. */
template <class F> class trace_callable final : public trace_target {
public:
    /** Keeps fn. */
    explicit trace_callable(F fn) : fn_(std::move(fn)) {}
    /** Calls fn with the line. */
    void line(ostrel_trace_kind kind, const char *text, std::size_t length) override {
        fn_(kind, text, length);
    }

private:
    F fn_;
};
} // namespace detail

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
    Panel(Panel &&other) noexcept : panel_(other.panel_), made_(other.made_), trace_(other.trace_) {
        other.panel_ = nullptr;
        other.trace_ = nullptr;
    }

    /** Frees the panel held and takes the one of other, which is left empty. */
    Panel &operator=(Panel &&other) noexcept {
        if (this != &other) {
            ostrel_free(panel_);
            delete trace_;
            panel_ = other.panel_;
            made_ = other.made_;
            trace_ = other.trace_;
            other.panel_ = nullptr;
            other.trace_ = nullptr;
        }
        return *this;
    }

    /** Closes the port and frees the panel. */
    ~Panel() {
        ostrel_free(panel_);
        delete trace_;
    }

    /** True when a panel is held. */
    bool valid() const noexcept { return panel_ != nullptr; }
    /** Why the panel could not be made, when it could not. */
    Result made() const noexcept { return made_; }
    /** The handle, for the C calls not wrapped here. */
    ostrel_panel *handle() const noexcept { return panel_; }

    /** Opens the port. */
    Result open() noexcept { return call(ostrel_open(panel_)); }
    /** Closes the port; the panel stays. */
    Result close() noexcept { return call(ostrel_close(panel_)); }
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
    /** Sends object.property set to text, quoted and escaped (see ostrel_set_text). */
    Result set_text(const char *object, const char *property, const char *text) noexcept {
        return call(ostrel_set_text(panel_, object, property, text));
    }
    /** Sends the query line of object.property and awaits its reply. */
    Result query_send(const char *object, const char *property) noexcept {
        return call(ostrel_query_send(panel_, object, property));
    }
    /** Takes the awaited reply into value (size bytes), waiting at most timeout_ms. */
    Result query_result(char *value, std::size_t size, uint32_t timeout_ms) noexcept {
        return call(ostrel_query_result(panel_, value, size, timeout_ms));
    }
    /** The same into an array. */
    template <std::size_t N> Result query_result(char (&value)[N], uint32_t timeout_ms) noexcept {
        return query_result(value, N, timeout_ms);
    }
    /** Gives up the awaited query; its reply is dropped when it comes. */
    Result query_cancel() noexcept { return call(ostrel_query_cancel(panel_)); }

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
    /** The sizes the oldest queued event needs of poll's buffers (see ostrel_event_sizes). */
    Result event_sizes(std::size_t *object_size, std::size_t *name_size,
                       std::size_t *value_size) const noexcept {
        return call(ostrel_event_sizes(panel_, object_size, name_size, value_size));
    }
    /** Drops the oldest queued event, counted as lost. */
    Result drop_event() noexcept { return call(ostrel_drop_event(panel_)); }
    /** How many events the panel has lost. */
    uint64_t events_lost() const noexcept { return panel_ ? ostrel_events_lost(panel_) : 0; }
    /** True when events or bytes are taken in but not handed over. */
    bool pending() const noexcept { return panel_ && ostrel_pending(panel_); }
    /** The descriptor to poll for readability (POSIX), -1 when none. */
    int fd() const noexcept { return panel_ ? ostrel_fd(panel_) : -1; }
    /** Ends the panel's wait at once; safe from another thread or a signal handler. */
    void wake() noexcept { if (panel_) ostrel_wake(panel_); }
    /** Sends the trace to fn (null: none). Refused from inside the trace (OSTREL_BAD_ARGUMENT),
     *  the trace then left as it was. */
    Result set_trace(ostrel_trace_fn fn, void *user) noexcept {
        if (!panel_) return Result(OSTREL_BAD_ARGUMENT);
        const int done = ostrel_set_trace(panel_, fn, user);
        if (done != OSTREL_OK) return Result(done); // the running callable is kept
        forget_trace();
        return Result();
    }
    /** Sends the trace to a copy of fn, any callable as fn(ostrel_trace_kind, const char *line,
     *  std::size_t length); it must not throw (an exception out of it ends the program).
     *  OSTREL_NO_MEMORY when the copy could not be made, or OSTREL_BAD_ARGUMENT from inside the
     *  trace, the trace then left as it was. */
    template <class F> Result set_trace(F &&fn) {
        typedef typename std::decay<F>::type callable;
        if (!panel_) return Result(OSTREL_BAD_ARGUMENT);
        detail::trace_target *target =
            new (std::nothrow) detail::trace_callable<callable>(std::forward<F>(fn));
        if (target == nullptr) return Result(OSTREL_NO_MEMORY);
        const int done = ostrel_set_trace(panel_, &Panel::forward, target);
        if (done != OSTREL_OK) {
            delete target; // refused: the callable in use stays, and so does the trace
            return Result(done);
        }
        forget_trace();
        trace_ = target;
        return Result();
    }
    /** Takes the trace away: the panel goes silent. */
    Result set_trace(std::nullptr_t) noexcept {
        return set_trace(static_cast<ostrel_trace_fn>(nullptr), nullptr);
    }
    /** The text of the last OS error; with no panel held, why this thread's last ostrel_new
     *  was refused (ostrel_os_error(NULL)), so a made() of OSTREL_SYSTEM tells its reason. */
    const char *os_error() const noexcept { return ostrel_os_error(panel_); }

private:
    Result call(int code) const noexcept { return panel_ ? Result(code) : Result(OSTREL_BAD_ARGUMENT); }

    static void forward(void *user, ostrel_trace_kind kind, const char *text, std::size_t length) noexcept {
        static_cast<detail::trace_target *>(user)->line(kind, text, length);
    }
    void forget_trace() noexcept {
        delete trace_;
        trace_ = nullptr;
    }

    ostrel_panel *panel_ = nullptr;
    int made_ = OSTREL_BAD_ARGUMENT;
    detail::trace_target *trace_ = nullptr; // the callable the trace goes to, when one is held
};

} // namespace ostrel

#endif
