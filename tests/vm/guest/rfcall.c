/* Drives the installed reader library from a script, one command a line on
 * standard input, one line of output per command, all on one connection:
 *
 *   open | on | off | beep | close    auto_open, turn_on, turn_off, dv_beep(h, 1), closecomm
 *   say TEXT                          prints "@@ TEXT" (the host waits for these)
 *   latency                           the adapter's latency timer, from sysfs
 *   fds                               how many of our descriptors are on a ttyUSB node
 *   nofds                             waits until none is (no call made meanwhile)
 *   gone PATH | there PATH            waits until PATH is absent / present
 *   usbgone ID | usbthere ID          the same for a USB device, ID its vendor:product (072f:2200)
 *   bridges                           how many NFC bridges (rfnfcbridge) run
 *
 * Each library call prints its result and how long it took. */
#define _DEFAULT_SOURCE
#include <rfdll.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static int ttyUsbDescriptors(void)
{
    DIR *d = opendir("/proc/self/fd");
    int n = 0;
    struct dirent *e;
    while (d && (e = readdir(d))) {
        char target[256];
        ssize_t len = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
        if (len > 0) {
            target[len] = 0;
            n += strncmp(target, "/dev/ttyUSB", 11) == 0;
        }
    }
    if (d)
        closedir(d);
    return n;
}

/* Whether a USB device with this vendor:product is on the bus. */
static int usbThere(const char *id)
{
    DIR *d = opendir("/sys/bus/usb/devices");
    int found = 0;
    struct dirent *e;
    while (d && !found && (e = readdir(d))) {
        char path[512], vendor[8] = "", product[8] = "", seen[16];
        FILE *f;
        snprintf(path, sizeof path, "/sys/bus/usb/devices/%s/idVendor", e->d_name);
        if ((f = fopen(path, "r"))) {
            if (!fgets(vendor, sizeof vendor, f))
                vendor[0] = 0;
            fclose(f);
        }
        snprintf(path, sizeof path, "/sys/bus/usb/devices/%s/idProduct", e->d_name);
        if ((f = fopen(path, "r"))) {
            if (!fgets(product, sizeof product, f))
                product[0] = 0;
            fclose(f);
        }
        vendor[strcspn(vendor, "\n")] = 0;
        product[strcspn(product, "\n")] = 0;
        snprintf(seen, sizeof seen, "%s:%s", vendor, product);
        found = strcmp(seen, id) == 0;
    }
    if (d)
        closedir(d);
    return found;
}

static int bridges(void)
{
    DIR *d = opendir("/proc");
    int n = 0;
    struct dirent *e;
    while (d && (e = readdir(d))) {
        char path[300], comm[64] = "";
        snprintf(path, sizeof path, "/proc/%s/comm", e->d_name);
        FILE *f = fopen(path, "r");
        if (!f)
            continue;
        if (fgets(comm, sizeof comm, f))
            n += strcmp(comm, "rfnfcbridge\n") == 0;
        fclose(f);
    }
    if (d)
        closedir(d);
    return n;
}

/* Waits up to two minutes (a slow emulated machine) for PATH to be there or not. */
static int waitFor(const char *path, int there, int usb)
{
    long long deadline = nowMs() + 120000;
    while (nowMs() < deadline) {
        if ((usb ? usbThere(path) : access(path, F_OK) == 0) == there)
            return 1;
        usleep(50000);
    }
    return 0;
}

int main(void)
{
    int32_t handle = -1;
    char line[256];
    setvbuf(stdout, NULL, _IOLBF, 0);
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = 0;
        char *arg = strchr(line, ' ');
        if (arg)
            *arg++ = 0;
        long long t0 = nowMs();
        if (!strcmp(line, "open")) {
            int32_t port = 0;
            handle = auto_open(&port);
            printf("auto_open -> %d port %d (%lld ms)\n", handle, port, nowMs() - t0);
        } else if (!strcmp(line, "on")) {
            int32_t r = turn_on(handle);
            printf("turn_on -> %d (%lld ms)\n", r, nowMs() - t0);
        } else if (!strcmp(line, "off")) {
            int32_t r = turn_off(handle);
            printf("turn_off -> %d (%lld ms)\n", r, nowMs() - t0);
        } else if (!strcmp(line, "beep")) {
            int32_t r = dv_beep(handle, 1);
            printf("dv_beep -> %d (%lld ms)\n", r, nowMs() - t0);
        } else if (!strcmp(line, "close")) {
            closecomm(handle);
            printf("closecomm (%lld ms)\n", nowMs() - t0);
        } else if (!strcmp(line, "say") && arg) {
            printf("@@ %s\n", arg);
        } else if (!strcmp(line, "latency")) {
            char v[32] = "none";
            FILE *f = fopen("/sys/bus/usb-serial/devices/ttyUSB0/latency_timer", "r");
            if (f && fgets(v, sizeof v, f))
                v[strcspn(v, "\n")] = 0;
            if (f)
                fclose(f);
            printf("latency_timer %s\n", v);
        } else if (!strcmp(line, "fds")) {
            printf("ttyUSB descriptors %d\n", ttyUsbDescriptors());
        } else if (!strcmp(line, "nofds")) {
            long long deadline = t0 + 120000;
            while (ttyUsbDescriptors() > 0 && nowMs() < deadline)
                usleep(20000);
            printf("ttyUSB descriptors %d, waited %lld ms\n", ttyUsbDescriptors(), nowMs() - t0);
        } else if ((!strcmp(line, "gone") || !strcmp(line, "there")) && arg) {
            int ok = waitFor(arg, !strcmp(line, "there"), 0);
            printf("%s %s: %s\n", line, arg, ok ? "yes" : "timed out");
        } else if ((!strcmp(line, "usbgone") || !strcmp(line, "usbthere")) && arg) {
            int ok = waitFor(arg, !strcmp(line, "usbthere"), 1);
            printf("%s %s: %s\n", line, arg, ok ? "yes" : "timed out");
        } else if (!strcmp(line, "bridges")) {
            printf("bridges %d\n", bridges());
        } else {
            printf("unknown command: %s\n", line);
            return 2;
        }
    }
    return 0;
}
