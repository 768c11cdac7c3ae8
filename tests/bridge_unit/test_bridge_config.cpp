// The settings' readers: a file that does not read is told by its line, and no secret leaks.
#include "bridge/bridge_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace bridge;

namespace {

// A folder of the test's own, removed at the end.
struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/i29b_unit_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() { (void)!std::system(("rm -rf '" + path + "'").c_str()); }
    std::string write(const std::string &name, const std::string &text, mode_t mode = 0600) {
        const std::string file = path + "/" + name;
        std::ofstream(file) << text;
        chmod(file.c_str(), mode);
        return file;
    }
};

}  // namespace

TEST(BridgeConfig, TheInstalledSampleReads) {
    config cfg;
    std::string why;
    ASSERT_TRUE(load_config_file(OSTREL_BRIDGE_SAMPLE, &cfg, &why)) << why;
    ASSERT_TRUE(finish_config(&cfg, OSTREL_BRIDGE_SAMPLE, &why)) << why;
    ASSERT_EQ(1u, cfg.brokers.size());
    EXPECT_EQ("127.0.0.1", cfg.brokers[0].host);
    EXPECT_EQ(1883, cfg.brokers[0].port);
    ASSERT_EQ(1u, cfg.panels.size());
    EXPECT_EQ("lobby", cfg.panels[0].name);
    ASSERT_EQ(4u, cfg.panels[0].objects.size());
    EXPECT_EQ("b1", cfg.panels[0].objects[2].object);
    EXPECT_EQ("", cfg.panels[0].objects[2].property);
}

TEST(BridgeConfig, BadFilesAreToldByTheirLine) {
    struct bad {
        const char *label;
        std::string text;
        int line;
        std::string why;
    };
    const std::string head = "broker:\n  url: mqtt://127.0.0.1:1883\n";
    const std::vector<bad> cases = {
        {"no broker", "base_topic: x\n", 1, "url is missing"},
        {"a broker that is not a URL", "broker:\n  url: http://x\n", 2, "not mqtt://"},
        {"a port out of range", "broker:\n  url: [mqtt://a:1883, mqtt://b:70000]\n", 2,
         "port"},
        {"an unknown key", head + "panles: []\n", 3, "unknown key panles"},
        {"a wild base topic", head + "base_topic: a/+\n", 3, "base_topic"},
        {"a panel name with a slash", head + "panels:\n  - name: a/b\n    device: /dev/null\n", 4,
         "letters, digits"},
        {"a panel name '#'", head + "panels:\n  - name: '#'\n    device: /dev/null\n", 4,
         "letters, digits"},
        {"a panel named twice",
         head + "panels:\n  - name: a\n    device: /dev/x\n  - name: a\n    device: /dev/y\n", 6,
         "a twice"},
        {"a panel without a device", head + "panels:\n  - name: a\n", 4, "no device"},
        {"a baud that is no number", head + "panels:\n  - name: a\n    device: /dev/x\n    baud: fast\n",
         6, "baud"},
        {"an unknown kind of object",
         head + "panels:\n  - name: a\n    device: /dev/x\n    objects: {e1.text: txt}\n", 6,
         "kind txt"},
        {"a protocol that is not one", "broker:\n  url: mqtt://a\n  protocol: 4\n", 3, "protocol"},
        {"a password in the file", "broker:\n  url: mqtt://a\n  password: hunter2\n", 3,
         "password_file"},
        {"mqtts without a CA", "broker:\n  url: mqtts://a\n", 1, "ca_file"},
        {"YAML that does not parse", head + "panels: [\n", 4, ""},
        {"a queue of 0", head + "queue: 0\n", 3, "queue"},
    };
    temp_dir dir;
    for (const bad &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = dir.write("bad.yaml", c.text);
        config cfg;
        std::string why;
        const bool ok = load_config_file(file, &cfg, &why) && finish_config(&cfg, file, &why);
        ASSERT_FALSE(ok);
        const std::string where = file + ":" + std::to_string(c.line) + ": ";
        EXPECT_EQ(0u, why.rfind(where, 0)) << why;
        EXPECT_NE(std::string::npos, why.find(c.why)) << why;
        EXPECT_EQ(std::string::npos, why.find("hunter2")) << why;
    }
}

TEST(BridgeConfig, APasswordFileOthersMayReadIsRefused) {
    temp_dir dir;
    const std::string loose = dir.write("loose.pass", "hunter2\n", 0644);
    const std::string tight = dir.write("tight.pass", "hunter2\n", 0600);
    std::string password, why;
    EXPECT_FALSE(read_password_file(loose, &password, &why));
    EXPECT_NE(std::string::npos, why.find("group or others")) << why;
    EXPECT_EQ(std::string::npos, why.find("hunter2"));
    EXPECT_TRUE(read_password_file(tight, &password, &why)) << why;
    EXPECT_EQ("hunter2", password);

    const std::string file =
        dir.write("c.yaml", "broker:\n  url: mqtt://a\n  username: u\n  password_file: " + loose + "\n");
    config cfg;
    EXPECT_FALSE(load_config_file(file, &cfg, &why));
    EXPECT_EQ(0u, why.rfind(file + ":4: ", 0)) << why;
    EXPECT_EQ(std::string::npos, why.find("hunter2"));
}

TEST(BridgeConfig, BrokerUrls) {
    struct row {
        std::string text;
        bool ok;
        bool tls;
        std::string host;
        int port;
    };
    const std::vector<row> rows = {
        {"mqtt://127.0.0.1:1883", true, false, "127.0.0.1", 1883},
        {"mqtt://broker", true, false, "broker", 1883},
        {"mqtts://broker", true, true, "broker", 8883},
        {"mqtts://[::1]:8884", true, true, "::1", 8884},
        {"mqtt://a:0", false, false, "", 0},
        {"mqtt://a:", false, false, "", 0},
        {"mqtt://:1883", false, false, "", 0},
        {"mqtt://a b:1883", false, false, "", 0},
        {"tcp://a:1883", false, false, "", 0},
        {"mqtt://[::1", false, false, "", 0},
        {"mqtt://bridge:hunter2@broker", false, false, "", 0},
    };
    for (const row &r : rows) {
        broker_url url;
        std::string why;
        ASSERT_EQ(r.ok, parse_broker_url(r.text, &url, &why)) << r.text << ": " << why;
        EXPECT_EQ(std::string::npos, why.find("hunter2")) << why;
        if (!r.ok) continue;
        EXPECT_EQ(r.tls, url.tls) << r.text;
        EXPECT_EQ(r.host, url.host) << r.text;
        EXPECT_EQ(r.port, url.port) << r.text;
    }
}

TEST(BridgeConfig, NamesThatWouldMakeATopicWild) {
    std::string why;
    for (const char *bad : {"", "a+", "a#", "a/b", "bridge", "a b", "\xc3\xa9"})
        EXPECT_FALSE(valid_panel_name(bad, &why)) << bad;
    EXPECT_FALSE(valid_panel_name(std::string("a\0b", 3), &why));
    for (const char *good : {"lobby", "dock-2", "Kiosk_3"}) EXPECT_TRUE(valid_panel_name(good, &why));
    for (const char *bad : {"", "/a", "a/", "a//b", "a/+", "#", "$SYS"})
        EXPECT_FALSE(valid_base_topic(bad, &why)) << bad;
    EXPECT_TRUE(valid_base_topic("site/hall/ostrel", &why));
}
