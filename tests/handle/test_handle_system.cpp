// What a handle asks of the system: a handle that cannot get its descriptors says so with its
// own code and the system's reason; its descriptors do not leak into a program that another
// thread starts; and letting go of a port waits for the handle's own write time-out.
#include "panel/ostrel.h"
#include "panel/ostrel.hpp"
#include "panel/panel_private.h"
#include "tests/handle/handle_util.h"
#include "tests/pty_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace handle_test;

namespace {

// A pty counts none of its output as queued, so a device that takes nothing is played here:
// the port whose descriptor this holds reports bytes still waiting in its output queue.
std::atomic<int> stalled_fd{-1};

} // namespace

// The system's ioctl, except for the output queue of the stalled port.
extern "C" int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (request == TIOCOUTQ && fd == stalled_fd.load()) {
        *static_cast<int *>(arg) = 100;
        return 0;
    }
    using ioctl_fn = int (*)(int, unsigned long, ...);
    static const ioctl_fn real = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, arg);
}

namespace {

// With every descriptor taken, ostrel_new fails with OSTREL_SYSTEM and the thread that called
// it reads why; another thread reads nothing, and the next ostrel_new that succeeds clears it.
TEST(HandleSystem, NoDescriptorsLeftIsASystemRefusalWithItsReason) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = dup(0)) >= 0;)
        taken.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    ostrel_options options;
    ostrel_options_init(&options);
    options.device = "/dev/null";
    ostrel_panel *p = reinterpret_cast<ostrel_panel *>(&options);
    const int r = ostrel_new(&p, &options);
    const std::string reason = ostrel_os_error(nullptr);
    const ostrel::Panel refused(options);
    const std::string told = refused.os_error();
    for (const int fd : taken)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    // Read with descriptors free again: a sanitizer's checks in a new thread may need some.
    EXPECT_EQ(ostrel_os_error(nullptr), reason) << "the reason stays until the next ostrel_new";
    std::string elsewhere = "unread";
    std::thread([&] { elsewhere = ostrel_os_error(nullptr); }).join();

    EXPECT_EQ(r, OSTREL_SYSTEM) << ostrel_strerror(r);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(reason, std::strerror(EMFILE));
    EXPECT_EQ(elsewhere, "");
    EXPECT_EQ(refused.made().code(), OSTREL_SYSTEM);
    EXPECT_FALSE(refused.valid());
    EXPECT_EQ(told, reason) << "the C++ class tells why it holds no panel";
    EXPECT_STREQ(ostrel_strerror(OSTREL_SYSTEM), "system resource refused");

    ASSERT_EQ(ostrel_new(&p, &options), OSTREL_OK);
    EXPECT_STREQ(ostrel_os_error(nullptr), "");
    ostrel_free(p);
}

// The descriptors of p that a child must not get: the port and both ends of the wake-up pipe.
std::vector<int> handle_fds(ostrel_panel *p) {
    return {ostrel_fd(p), static_cast<int>(p->link.wake.signal_read),
            static_cast<int>(p->link.wake.signal_write)};
}

// A program started by exec finds none of the handle's descriptors open.
TEST(HandleSystem, AProgramStartedMeanwhileGetsNoneOfItsDescriptors) {
    pty_peer peer;
    handle_ptr handle = make_handle(peer.path);
    ASSERT_TRUE(handle);
    ASSERT_EQ(ostrel_open(handle.get()), OSTREL_OK);
    std::vector<std::string> args = {"/bin/sh", "-c",
                                     "for fd; do [ -e /proc/self/fd/$fd ] && exit 1; done; exit 0",
                                     "sh"};
    for (const int fd : handle_fds(handle.get())) {
        ASSERT_GE(fd, 0);
        args.push_back(std::to_string(fd));
    }
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a descriptor of the handle was open in the child";
}

// A child forked while another thread makes handles keeps no pipe that exec would pass on:
// the pipe closes on exec from the moment it exists.
TEST(HandleSystem, NoWakeUpPipeLeaksIntoAChildForkedWhileHandlesAreMade) {
    // Pipes the test was started with are not the library's.
    bool inherited[1024] = {};
    for (int fd = 3; fd < 1024; ++fd) {
        struct stat st;
        inherited[fd] = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    }
    std::atomic<bool> stop{false};
    std::thread maker([&] {
        ostrel_options options;
        ostrel_options_init(&options);
        options.device = "/dev/null";
        while (!stop) {
            ostrel_panel *p = nullptr;
            if (ostrel_new(&p, &options) == OSTREL_OK) ostrel_free(p);
        }
    });
    int leaks = 0, children = 0;
    const clock_type::time_point begun = clock_type::now();
    while (ms_since(begun) < 1500 && leaks == 0) {
        const pid_t child = fork();
        if (child < 0) break;
        if (child == 0) {
            // Only async-signal-safe calls here: a pipe that exec would keep open fails the child.
            for (int fd = 3; fd < 1024; ++fd) {
                struct stat st;
                const int flags = fcntl(fd, F_GETFD);
                if (!inherited[fd] && flags >= 0 && !(flags & FD_CLOEXEC) && fstat(fd, &st) == 0 &&
                    S_ISFIFO(st.st_mode))
                    _exit(1);
            }
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ++children;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++leaks;
    }
    stop = true;
    maker.join();
    EXPECT_GT(children, 0);
    EXPECT_EQ(leaks, 0) << "children that would have kept a wake-up pipe, of " << children;
}

// How letting go of a port with output still queued is asked for.
struct release_case {
    const char *name;
    std::function<void(ostrel_panel *)> let_go;
};

const release_case RELEASE_CASES[] = {
    {"Close", [](ostrel_panel *p) { ostrel_close(p); }},
    {"OpenAgain", [](ostrel_panel *p) { ostrel_open(p); }},
    {"Reopen", [](ostrel_panel *p) { ostrel_reopen(p, 0); }},
};

void PrintTo(const release_case &c, std::ostream *out) {
    *out << c.name;
}

class HandleRelease : public ::testing::TestWithParam<release_case> {};

// The device is given the handle's write time-out to take what was sent, short or long.
TEST_P(HandleRelease, WaitsTheHandlesWriteTimeOutForTheOutput) {
    for (const uint32_t write_timeout : {200u, 2500u}) {
        SCOPED_TRACE("write time-out " + std::to_string(write_timeout) + " ms");
        pty_peer peer;
        handle_ptr handle =
            make_handle(peer.path, [&](ostrel_options &o) { o.write_timeout_ms = write_timeout; });
        ASSERT_TRUE(handle);
        ASSERT_EQ(ostrel_open(handle.get()), OSTREL_OK);
        stalled_fd = ostrel_fd(handle.get());
        const clock_type::time_point begun = clock_type::now();
        GetParam().let_go(handle.get());
        const long long took = ms_since(begun);
        stalled_fd = -1;
        EXPECT_GE(took, write_timeout - 20);
        EXPECT_LT(took, write_timeout + 700);
    }
}

INSTANTIATE_TEST_SUITE_P(LetGo, HandleRelease, ::testing::ValuesIn(RELEASE_CASES),
                         [](const ::testing::TestParamInfo<release_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
