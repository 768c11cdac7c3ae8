/* fleet_pub: a plain publisher that puts on the broker what a bridge puts there for each
 * value event of its panels, so the broker's own capacity is measured the same way as the
 * fleet's. Usage: fleet_pub HOST PORT BASE PANELS COUNT FIRST QOS [RETAINED_QOS]
 * For i in FIRST..FIRST+COUNT-1, for each panel pK: BASE/pK/event gets the event's JSON at QOS,
 * and with RETAINED_QOS also BASE/pK/p/value the value, retained. Exits once all are acknowledged. */
#include <mosquitto.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static atomic_long acked;
static atomic_int connected;

static void on_connect(struct mosquitto *m, void *u, int rc) {
    (void)m; (void)u;
    if (rc == 0) atomic_store(&connected, 1);
}

static void on_publish(struct mosquitto *m, void *u, int mid) {
    (void)m; (void)u; (void)mid;
    atomic_fetch_add(&acked, 1);
}

int main(int argc, char **argv) {
    if (argc < 8) {
        fprintf(stderr, "usage: fleet_pub HOST PORT BASE PANELS COUNT FIRST QOS [RETAINED_QOS]\n");
        return 2;
    }
    const char *host = argv[1], *base = argv[3];
    int port = atoi(argv[2]), panels = atoi(argv[4]), qos = atoi(argv[7]);
    long count = atol(argv[5]), first = atol(argv[6]);
    int rqos = argc > 8 ? atoi(argv[8]) : -1;
    mosquitto_lib_init();
    char id[128];
    snprintf(id, sizeof id, "fleet-pub-%s-%d", base, (int)getpid());
    struct mosquitto *m = mosquitto_new(id, true, NULL);
    if (!m) return 1;
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m, on_connect);
    mosquitto_publish_callback_set(m, on_publish);
    if (mosquitto_connect(m, host, port, 30) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "fleet_pub: cannot connect to %s:%d\n", host, port);
        return 1;
    }
    mosquitto_loop_start(m);
    for (int i = 0; i < 1000 && !atomic_load(&connected); i++) usleep(10000);
    if (!atomic_load(&connected)) {
        fprintf(stderr, "fleet_pub: no CONNACK from %s:%d\n", host, port);
        return 1;
    }
    long sent = 0;
    char topic[160], payload[160], value[32];
    for (long i = first; i < first + count; i++) {
        for (int p = 0; p < panels; p++) {
            snprintf(topic, sizeof topic, "%s/p%d/event", base, p);
            int n = snprintf(payload, sizeof payload,
                             "{\"object\":\"p\",\"name\":\"value\",\"value\":\"%ld\"}", i);
            mosquitto_publish(m, NULL, topic, n, payload, qos, false);
            sent++;
            if (rqos >= 0) {
                snprintf(topic, sizeof topic, "%s/p%d/p/value", base, p);
                n = snprintf(value, sizeof value, "%ld", i);
                mosquitto_publish(m, NULL, topic, n, value, rqos, true);
                sent++;
            }
        }
        /* keep what waits for its acknowledgement bounded, as a bridge's queue is */
        while (sent - atomic_load(&acked) > 1000) usleep(200);
    }
    for (int i = 0; i < 6000 && atomic_load(&acked) < sent; i++) usleep(10000);
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    return atomic_load(&acked) < sent ? 1 : 0;
}
