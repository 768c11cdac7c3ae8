/* The least a program can do to put one panel on MQTT, as the baseline of the bridge's
 * figures: each line read from the port is published as an event at QoS 1, each message on
 * BASE/NAME/OBJECT/PROPERTY/set is written to the port as "OBJECT.PROPERTY=PAYLOAD" CR.
 * No checks, no answers, no reconnects: libmosquitto's own thread for the network, a blocking
 * read of the port on the main one.
 * usage: bridge_forwarder HOST PORT BASE NAME DEVICE */
#include <fcntl.h>
#include <mosquitto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static int port_fd;
static char set_filter[512];

static void on_connect(struct mosquitto *m, void *user, int rc) {
    (void)user;
    if (rc == 0) mosquitto_subscribe(m, NULL, set_filter, 0);
}

static void on_subscribe(struct mosquitto *m, void *user, int mid, int n, const int *q) {
    const char *availability = user;
    (void)mid, (void)n, (void)q;
    mosquitto_publish(m, NULL, availability, 6, "online", 1, true);
}

/* BASE/NAME/OBJECT/PROPERTY/set: the two levels before "set" make the line. */
static void on_message(struct mosquitto *m, void *user, const struct mosquitto_message *msg) {
    char line[1024];
    const char *end = strrchr(msg->topic, '/'), *property = end, *object;
    (void)m, (void)user;
    while (property > msg->topic && property[-1] != '/') property--;
    object = property - 1;
    while (object > msg->topic && object[-1] != '/') object--;
    int n = snprintf(line, sizeof line, "%.*s.%.*s=%.*s\r", (int)(property - 1 - object), object,
                     (int)(end - property), property, msg->payloadlen, (const char *)msg->payload);
    if (n > 0 && (size_t)n < sizeof line && write(port_fd, line, (size_t)n) < 0) perror("write");
}

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: bridge_forwarder HOST PORT BASE NAME DEVICE\n");
        return 2;
    }
    char event_topic[512], availability[512];
    snprintf(event_topic, sizeof event_topic, "%s/%s/event", argv[3], argv[4]);
    snprintf(availability, sizeof availability, "%s/%s/availability", argv[3], argv[4]);
    snprintf(set_filter, sizeof set_filter, "%s/%s/+/+/set", argv[3], argv[4]);
    port_fd = open(argv[5], O_RDWR | O_NOCTTY);
    if (port_fd < 0) {
        perror(argv[5]);
        return 1;
    }
    struct termios t;
    if (tcgetattr(port_fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(port_fd, TCSANOW, &t);
    }
    mosquitto_lib_init();
    struct mosquitto *m = mosquitto_new(NULL, true, availability);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m, on_connect);
    mosquitto_subscribe_callback_set(m, on_subscribe);
    mosquitto_message_callback_set(m, on_message);
    if (mosquitto_connect(m, argv[1], atoi(argv[2]), 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "bridge_forwarder: no broker at %s:%s\n", argv[1], argv[2]);
        return 1;
    }
    /* Lines end in CR LF; an event "E+object.name=value" goes out as its JSON. */
    char buf[4096], line[1024], json[1200];
    size_t used = 0;
    for (;;) {
        ssize_t got = read(port_fd, buf, sizeof buf);
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; i++) {
            char c = buf[i];
            if (c == '\n') continue;
            if (c != '\r') {
                if (used < sizeof line - 1) line[used++] = c;
                continue;
            }
            line[used] = 0;
            used = 0;
            char *dot = strchr(line, '.'), *eq = dot ? strchr(dot, '=') : NULL;
            if (strncmp(line, "E+", 2) != 0 || !dot || !eq) continue;
            int n = snprintf(json, sizeof json, "{\"object\":\"%.*s\",\"name\":\"%.*s\",\"value\":\"%s\"}",
                             (int)(dot - line - 2), line + 2, (int)(eq - dot - 1), dot + 1, eq + 1);
            mosquitto_publish(m, NULL, event_topic, n, json, 1, false);
        }
    }
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    return 0;
}
