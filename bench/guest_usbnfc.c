/* The USB NFC readers' benchmark, run inside the VM guest on the installed
 * reader library (tests/vm/guest/usbbench.sh plays the readers in):
 *
 *   usbnfcbench connect ROUNDS BRIDGE SERIAL_PORTS
 *                                auto_open of the first USB reader that libnfc
 *                                lists, in turns with libnfc's own nfc_init and
 *                                nfc_open of the same device, and with the
 *                                parts of our connect that libnfc's open has
 *                                not: the listing, the NFC bridge's start, the
 *                                probe of the serial ports (SERIAL_PORTS, those
 *                                that auto_open tries by default)
 *   usbnfcbench field ROUNDS     turn_on / turn_off through the library on the
 *                                first reader, in turns with the same libnfc
 *                                calls made in this process on the second one
 *                                (of the same kind), and with a bare round
 *                                trip over a socket pair
 *
 * Each round starts with the next case. Prints rows of the benchmarks'
 * table; the machine is named in each. Exits 1 when a timed call fails. */
#define _GNU_SOURCE
#include <rfdll.h>

#include <nfc/nfc.h>

#include <errno.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

#define MOST_ROUNDS 2000
#define MOST_CASES 6

static double nowUs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int byValue(const void *a, const void *b)
{
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

struct Summary {
    double median, min, max;
};

static struct Summary summarise(const double *samples, int n)
{
    static double sorted[MOST_ROUNDS];
    memcpy(sorted, samples, sizeof *samples * (size_t)n);
    qsort(sorted, (size_t)n, sizeof *sorted, byValue);
    struct Summary s = {n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2, sorted[0], sorted[n - 1]};
    return s;
}

/* The median of the ratios of each pair, and of their differences. */
static double pairedRatio(const double *side, const double *floor, int n)
{
    static double r[MOST_ROUNDS];
    for (int i = 0; i < n; ++i)
        r[i] = side[i] / floor[i];
    return summarise(r, n).median;
}

static double pairedDifference(const double *side, const double *floor, int n)
{
    static double d[MOST_ROUNDS];
    for (int i = 0; i < n; ++i)
        d[i] = side[i] - floor[i];
    return summarise(d, n).median;
}

/* "12.3 ms (min 11.0, max 15.2)": samples in µs, shown in ms where ms is set. */
static const char *figure(struct Summary s, int ms, char *text, size_t size)
{
    const double k = ms ? 1000 : 1;
    snprintf(text, size, "%.1f %s (min %.1f, max %.1f)", s.median / k, ms ? "ms" : "µs", s.min / k, s.max / k);
    return text;
}

static char gMachine[256];

/* The guest as it sees itself, and the user the benchmark runs as. */
static void nameMachine(void)
{
    long memKb = 0;
    FILE *f = fopen("/proc/meminfo", "r");
    char line[128];
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "MemTotal: %ld kB", &memKb) == 1)
            break;
    if (f)
        fclose(f);
    const struct passwd *pw = getpwuid(getuid());
    const char *how = getenv("RFBENCH_MACHINE"), *timeout = getenv("RFDLL_TIMEOUT_MS");
    snprintf(gMachine, sizeof gMachine, "the guest: %ld CPU, %ld MiB%s%s; as %s (uid %d); timeout %s ms",
             sysconf(_SC_NPROCESSORS_ONLN), memKb / 1024, how ? ", " : "", how ? how : "", pw ? pw->pw_name : "?",
             (int)getuid(), timeout ? timeout : "200");
}

typedef int (*Call)(void *);
typedef void (*Undo)(void *);

/* rounds rounds of every case, each round starting with the next case; the
 * undo of each (closing what it opened) untimed. Without samples, a warm-up:
 * untimed, and a case that fails there is let be. */
static void rotate(int rounds, int cases, Call *call, Undo *undo, void **arg, double samples[][MOST_ROUNDS])
{
    for (int r = 0; r < rounds; ++r)
        for (int k = 0; k < cases; ++k) {
            const int c = (r + k) % cases;
            const double start = nowUs();
            if (!call[c](arg[c]) && samples) {
                fprintf(stderr, "usbnfcbench: a timed call failed (case %d, round %d)\n", c, r);
                exit(1);
            }
            if (samples)
                samples[c][r] = nowUs() - start;
            if (undo[c])
                undo[c](arg[c]);
        }
}

/* The USB readers that libnfc lists, in its order. */
static size_t usbReaders(nfc_connstring *found, size_t most)
{
    nfc_context *context = NULL;
    nfc_init(&context);
    if (!context)
        return 0;
    nfc_connstring all[16];
    const size_t n = nfc_list_devices(context, all, 16);
    nfc_exit(context);
    size_t usb = 0;
    for (size_t i = 0; i < n && usb < most; ++i)
        if (!strncmp(all[i], "acr122_usb:", 11) || !strncmp(all[i], "pn53x_usb:", 10))
            memcpy(found[usb++], all[i], sizeof all[i]);
    return usb;
}

/* The connect cases. */
struct Ours {
    int32_t handle;
};
static int connectOurs(void *a)
{
    int32_t port = 0;
    struct Ours *o = a;
    o->handle = auto_open(&port);
    return o->handle > 0;
}
static void closeOurs(void *a) { closecomm(((struct Ours *)a)->handle); }

struct Libnfc {
    const char *connstring; /* NULL: libnfc's first device, found by itself */
    nfc_context *context;
    nfc_device *device;
};
static int openLibnfc(void *a)
{
    struct Libnfc *l = a;
    nfc_init(&l->context);
    l->device = l->context ? nfc_open(l->context, l->connstring) : NULL;
    return l->device != NULL;
}
static void closeLibnfc(void *a)
{
    struct Libnfc *l = a;
    if (l->device)
        nfc_close(l->device);
    if (l->context)
        nfc_exit(l->context);
    l->device = NULL;
    l->context = NULL;
}

/* auto_open with the serial ports alone (those that it finds by default,
 * named in RFDLL_PORTS: USB readers are then left out), the part of our
 * connect that shares the guest's CPU with the listing. No reader is found. */
static int probeSerial(void *a)
{
    int32_t port = 0;
    setenv("RFDLL_PORTS", a, 1);
    const int32_t handle = auto_open(&port);
    unsetenv("RFDLL_PORTS");
    if (handle > 0)
        closecomm(handle);
    return 1;
}

static int listLibnfc(void *a)
{
    nfc_connstring found[4];
    (void)a;
    return usbReaders(found, 4) > 0;
}

/* The bridge's start by itself: spawned as the library spawns it, with
 * arguments it refuses, so that it loads (libnfc, libusb) and ends at once. */
static int startBridge(void *a)
{
    char *argv[] = {a, NULL};
    pid_t pid;
    if (posix_spawn(&pid, a, NULL, NULL, argv, environ) != 0)
        return 0;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status);
}

static int connectRows(int rounds, const char *bridge, const char *serial)
{
    nfc_connstring found[4];
    if (usbReaders(found, 4) < 1) {
        fprintf(stderr, "usbnfcbench: libnfc lists no USB reader\n");
        return 1;
    }
    struct Ours ours = {0};
    struct Libnfc byName = {found[0], NULL, NULL}, first = {NULL, NULL, NULL};
    Call call[] = {connectOurs, openLibnfc, openLibnfc, listLibnfc, startBridge, probeSerial};
    Undo undo[] = {closeOurs, closeLibnfc, closeLibnfc, NULL, NULL, NULL};
    void *arg[] = {&ours, &byName, &first, NULL, (void *)bridge, (void *)serial};
    static double s[MOST_CASES][MOST_ROUNDS];
    /* Once each, untimed: the guest's first load of the libraries. */
    rotate(1, 6, call, undo, arg, NULL);
    rotate(rounds, 6, call, undo, arg, s);
    const struct Summary us = summarise(s[0], rounds), nfc = summarise(s[1], rounds),
                         nfcFirst = summarise(s[2], rounds), list = summarise(s[3], rounds),
                         start = summarise(s[4], rounds), probe = summarise(s[5], rounds);
    char a[96], b[96], c[96], d[96], e[96], f[96];
    printf(
        "| libnfc in the guest: nfc_init and nfc_open of %s by its connection string (%s) | %s | - | - | - | - | - |\n",
        found[0], gMachine, figure(nfc, 1, a, sizeof a));
    const double ratio = us.median / nfc.median;
    printf("| connect: USB NFC reader %s, auto_open (%.1f ms more than libnfc's open, paired; of it, in the same "
           "rounds: libnfc's listing of the USB readers %s, the NFC bridge's start to its end %s, the probe of the "
           "serial ports (%s) by itself %s; libnfc's own "
           "nfc_open of its first device, which lists them too: %s, %.2f of ours; %s) | %s | %s (libnfc's open) | %.2f "
           "(paired %.2f) | - | ≤ 1.15 | %s |\n",
           found[0], pairedDifference(s[0], s[1], rounds) / 1000, figure(list, 1, b, sizeof b),
           figure(start, 1, c, sizeof c), serial, figure(probe, 1, f, sizeof f), figure(nfcFirst, 1, d, sizeof d),
           us.median / nfcFirst.median, gMachine, figure(us, 1, e, sizeof e), figure(nfc, 1, a, sizeof a), ratio,
           pairedRatio(s[0], s[1], rounds), ratio <= 1.15 ? "yes" : "**no**");
    fflush(stdout);
    return 0;
}

/* The field cases. */
struct Field {
    int32_t handle;
    int n;
};
static int fieldOurs(void *a)
{
    struct Field *f = a;
    return (++f->n % 2 ? turn_on(f->handle) : turn_off(f->handle)) == 0;
}

struct InProcess {
    nfc_device *device;
    int timeoutMs, n;
};
static int fieldLibnfc(void *a)
{
    struct InProcess *p = a;
    return nfc_device_set_property_int(p->device, NP_TIMEOUT_COMMAND, p->timeoutMs) == 0 &&
           nfc_device_set_property_bool(p->device, NP_ACTIVATE_FIELD, ++p->n % 2) == 0;
}

/* A bare round trip of the bridge's message sizes (6 bytes out, 11 back)
 * to a child that sleeps in poll() between requests. */
static int gSocket = -1;
static int bareRoundTrip(void *a)
{
    char m[64] = {0};
    (void)a;
    if (send(gSocket, m, 6, MSG_NOSIGNAL) != 6)
        return 0;
    struct pollfd p = {gSocket, POLLIN, 0};
    return poll(&p, 1, 5000) == 1 && recv(gSocket, m, sizeof m, 0) == 11;
}
static pid_t startAnswering(void)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        char m[64] = {0};
        close(pair[0]);
        for (;;) {
            struct pollfd p = {pair[1], POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR)
                _exit(1);
            if (recv(pair[1], m, sizeof m, 0) <= 0 || send(pair[1], m, 11, MSG_NOSIGNAL) != 11)
                _exit(0);
        }
    }
    close(pair[1]);
    gSocket = pair[0];
    return child;
}

static int fieldRows(int rounds)
{
    nfc_connstring found[4];
    if (usbReaders(found, 4) < 2) {
        fprintf(stderr, "usbnfcbench: libnfc lists fewer than two USB readers\n");
        return 1;
    }
    int32_t port = 0;
    const int32_t handle = auto_open(&port); /* the first that libnfc lists */
    nfc_context *context = NULL;
    nfc_init(&context);
    nfc_device *device = context ? nfc_open(context, found[1]) : NULL;
    const pid_t child = startAnswering();
    if (handle <= 0 || !device || child < 0) {
        fprintf(stderr, "usbnfcbench: not opened (auto_open %d, libnfc %s)\n", handle, device ? "yes" : "no");
        return 1;
    }
    /* What the bridge gives libnfc's USB drivers: the call's timeout and
     * their own allowance (nfcbridge/nfc.cpp). */
    const char *t = getenv("RFDLL_TIMEOUT_MS");
    struct Field ours = {handle, 0};
    struct InProcess theirs = {device, (t ? atoi(t) : 200) + 225, 0};
    Call call[] = {fieldOurs, fieldLibnfc, bareRoundTrip};
    Undo undo[] = {NULL, NULL, NULL};
    void *arg[] = {&ours, &theirs, NULL};
    static double s[MOST_CASES][MOST_ROUNDS];
    rotate(2, 3, call, undo, arg, NULL);
    rotate(rounds, 3, call, undo, arg, s);
    closecomm(handle);
    nfc_close(device);
    nfc_exit(context);
    close(gSocket);
    waitpid(child, NULL, 0);
    const struct Summary us = summarise(s[0], rounds), nfc = summarise(s[1], rounds), bare = summarise(s[2], rounds);
    char a[96], b[96], c[96];
    const double ratio = us.median / nfc.median;
    printf("| command: RF field on/off, USB NFC reader %s through the NFC bridge (%.0f µs added, paired; a bare "
           "round trip of its messages over a socket pair: %s; %s) | %s | %s (the same libnfc calls in this "
           "process, on %s) | %.2f (paired %.2f) | - | ≤ 1.5 | %s |\n",
           found[0], pairedDifference(s[0], s[1], rounds), figure(bare, 0, c, sizeof c), gMachine,
           figure(us, 0, a, sizeof a), figure(nfc, 0, b, sizeof b), found[1], ratio, pairedRatio(s[0], s[1], rounds),
           ratio <= 1.5 ? "yes" : "**no**");
    fflush(stdout);
    return 0;
}

int main(int argc, char **argv)
{
    const int rounds = argc > 2 ? atoi(argv[2]) : 0;
    if (argc < 3 || rounds < 1 || rounds > MOST_ROUNDS) {
        fprintf(stderr, "usage: usbnfcbench connect ROUNDS BRIDGE SERIAL_PORTS | field ROUNDS\n");
        return 2;
    }
    nameMachine();
    if (!strcmp(argv[1], "connect") && argc > 4)
        return connectRows(rounds, argv[3], argv[4]);
    if (!strcmp(argv[1], "field"))
        return fieldRows(rounds);
    fprintf(stderr, "usage: usbnfcbench connect ROUNDS BRIDGE SERIAL_PORTS | field ROUNDS\n");
    return 2;
}
