/* fleet_sink: a counting subscriber. Usage: fleet_sink HOST PORT FILTER EXPECTED IDLE_MS
 * Subscribes to FILTER at QoS 1, prints "ready" once subscribed, then counts the event
 * messages per topic ("value":"N" increasing by one per topic) until EXPECTED distinct ones
 * came or none came for IDLE_MS, and prints one JSON line with the counts and the times
 * (CLOCK_MONOTONIC, nanoseconds) of the first and the last message. */
#include <mosquitto.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Counts messages on one thread: main drives mosquitto_loop, which runs the callbacks from inside
   it, so the counters and the topic table are shared without locks. A successful connect leads to
   the subscription, and each message then goes through find to its topic's entry, where its number
   is compared with the last one taken. The loop in main only watches the totals to decide when to
   stop. */
enum { MAX_TOPICS = 8192, TOPIC_MAX = 128 };

struct topic_count {
    char name[TOPIC_MAX];
    long last;
    int used;
};

static struct topic_count topics[MAX_TOPICS];
/* Each message ends up in exactly one of distinct, repeated or unread, so those three add up to
   messages; gaps counts skipped numbers, not messages. */
static long messages, distinct, repeated, gaps, topic_count, unread;
static int64_t first_ns, last_ns;
static int subscribed;

static int64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* Hashes the name with FNV-1a and probes linearly from there. Entries are never removed, so the
   first free slot proves the name is new and is claimed for it; NULL means the table is full. */
static struct topic_count *find(const char *name) {
    uint64_t h = 1469598103934665603ull;
    for (const char *c = name; *c; c++) h = (h ^ (unsigned char)*c) * 1099511628211ull;
    for (unsigned i = 0; i < MAX_TOPICS; i++) {
        struct topic_count *t = &topics[(h + i) % MAX_TOPICS];
        if (!t->used) {
            t->used = 1;
            t->last = -1;
            snprintf(t->name, sizeof t->name, "%s", name);
            topic_count++;
            return t;
        }
        if (strcmp(t->name, name) == 0) return t;
    }
    return NULL;
}

static void on_message(struct mosquitto *m, void *u, const struct mosquitto_message *msg) {
    (void)m; (void)u;
    int64_t t = now_ns();
    if (!messages) first_ns = t;
    last_ns = t;
    messages++;
    char buf[256];
    /* The payload carries no terminator, so at most 255 bytes are copied, leaving room for one. */
    int n = msg->payloadlen < (int)sizeof buf - 1 ? msg->payloadlen : (int)sizeof buf - 1;
    memcpy(buf, msg->payload, (size_t)n);
    buf[n] = '\0';
    /* the key "value", not the name "value": the one followed by a colon */
    const char *v = buf;
    /* In {"name":"value","value":"7"} the first match is followed by a comma, so the search goes
       on; the second has the colon and leaves v at 7. */
    while ((v = strstr(v, "\"value\"")) != NULL) {
        v += 7;
        while (*v == ' ') v++;
        if (*v != ':') continue;
        v++;
        while (*v == ' ') v++;
        if (*v == '"') v++;
        break;
    }
    struct topic_count *tc = find(msg->topic);
    if (!v || !tc || *v < '0' || *v > '9') {
        unread++;
        return;
    }
    long value = strtol(v, NULL, 10);
    /* A new topic's last is -1, so its first number is accepted whatever it is. */
    if (tc->last >= 0 && value <= tc->last) {
        repeated++;
        return;
    }
    /* With last at 4, a 7 adds 2 for the missing 5 and 6. */
    if (tc->last >= 0 && value != tc->last + 1) gaps += value - tc->last - 1;
    tc->last = value;
    distinct++;
}

static void on_subscribe(struct mosquitto *m, void *u, int mid, int n, const int *q) {
    (void)m; (void)u; (void)mid; (void)n; (void)q;
    subscribed = 1;
    printf("ready\n");
    /* Into a pipe stdout is fully buffered, so without the flush a waiting reader would not see
       the line yet. */
    fflush(stdout);
}

static const char *filter;

static void on_connect(struct mosquitto *m, void *u, int rc) {
    (void)u;
    /* Subscribing here also covers reconnects, since a clean session keeps no subscriptions. */
    if (rc == 0) mosquitto_subscribe(m, NULL, filter, 1);
}

int main(int argc, char **argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: fleet_sink HOST PORT FILTER EXPECTED IDLE_MS\n");
        return 2;
    }
    filter = argv[3];
    long expected = atol(argv[4]);
    int64_t idle_ns = atol(argv[5]) * 1000000ll;
    mosquitto_lib_init();
    struct mosquitto *m = mosquitto_new(NULL, true, NULL);
    if (!m) return 1;
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m, on_connect);
    mosquitto_subscribe_callback_set(m, on_subscribe);
    mosquitto_message_callback_set(m, on_message);
    if (mosquitto_connect(m, argv[1], atoi(argv[2]), 30) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "fleet_sink: cannot connect to %s:%s\n", argv[1], argv[2]);
        return 1;
    }
    int64_t quiet_since = now_ns();
    long seen = 0;
    while (distinct < expected) {
        int rc = mosquitto_loop(m, 100, 1);
        if (rc != MOSQ_ERR_SUCCESS) mosquitto_reconnect(m);
        if (messages != seen) {
            /* Any message restarts the idle clock, even a repeated or unread one. */
            seen = messages;
            quiet_since = now_ns();
        } else if (subscribed && now_ns() - quiet_since > idle_ns) {
            break;
        }
    }
    printf("{\"messages\":%ld,\"distinct\":%ld,\"repeated\":%ld,\"gaps\":%ld,\"topics\":%ld,"
           "\"unread\":%ld,\"first_ns\":%lld,\"last_ns\":%lld}\n",
           messages, distinct, repeated, gaps, topic_count, unread, (long long)first_ns,
           (long long)last_ns);
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    return 0;
}
