// The service manager's datagrams: to a socket by path or in the abstract namespace.
#include "bridge/bridge_notify.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace bridge;

namespace {

// A datagram socket bound to name ('@' first: abstract); what arrives on it.
struct listener {
    int fd = -1;
    explicit listener(const std::string &name) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        if (name[0] == '@') addr.sun_path[0] = '\0';
        if (name[0] != '@') unlink(name.c_str());
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&addr), len)) << std::strerror(errno);
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~listener() { close(fd); }
    std::string take() {
        char buf[256];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
};

}  // namespace

TEST(BridgeNotify, TellsTheServiceManagerByPathAndInTheAbstractNamespace) {
    const std::string path = "/tmp/i29b_unit_notify_" + std::to_string(getpid());
    const std::string abstract = "@i29b_unit_notify_" + std::to_string(getpid());
    for (const std::string &name : {path, abstract}) {
        SCOPED_TRACE(name);
        listener l(name);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        EXPECT_TRUE(notify("READY=1"));
        EXPECT_EQ("READY=1", l.take());
        EXPECT_TRUE(notify("RELOADING=1"));
        const std::string reloading = l.take();
        EXPECT_EQ(0u, reloading.rfind("RELOADING=1\nMONOTONIC_USEC=", 0)) << reloading;
        EXPECT_TRUE(notify("STOPPING=1"));
        EXPECT_EQ("STOPPING=1", l.take());
    }
    unlink(path.c_str());
    // Without a manager there is nobody to tell, and that is no failure.
    unsetenv("NOTIFY_SOCKET");
    EXPECT_TRUE(notify("READY=1"));
}
