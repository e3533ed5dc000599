// Under an X server, as a user sees the program: a measuring X client
// (Xlib, DAMAGE and XTEST) times the real rwrf binary and its floors.
//
// - Start-up: from posix_spawn to the first damage inside the program's
//   mapped window, that is, to its first frame having reached the X server;
//   then the window is closed as a window manager does (WM_DELETE_WINDOW)
//   and the process waited for. With a warm font cache, and with a fresh
//   one (a private fontconfig cache folder, emptied before each run), as on
//   a first start. The floor is a bare Qt window with the same widgets.
//   Peak resident memory is the process's, from start to close.
// - Idle: the program connected to the virtual reader and left alone.
// - Click to status: the button's release injected through XTEST at its
//   centre, to the first damage over the status label, each run checked to
//   have changed the label's pixels. The floor is the same window doing the
//   same exchanges with the reader without the library (bench_click_floor),
//   running beside the program and clicked in turns with it.
#include "launch.h"
#include "stats.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <optional>

using namespace bench;

namespace {

// Where the form puts things, in the window's client area.
struct Rect {
    int x, y, w, h;
    bool intersects(const Rect &o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
};
constexpr Rect kLabel{8, 16, 270, 249};
constexpr Rect kConnect{328, 96, 124, 39}, kPowerOn{328, 188, 124, 39}, kPowerOff{328, 235, 124, 39};

int ignoreErrors(Display *, XErrorEvent *) { return 0; }  // a window that has gone meanwhile

// A program's window on the X server.
struct Program {
    pid_t pid = -1;
    Window window = None;
    Rect onScreen{};  // the window's area on the root window
    double startMs = 0;
    Rect toScreen(const Rect &r) const { return {onScreen.x + r.x, onScreen.y + r.y, r.w, r.h}; }
};

class XClient {
public:
    XClient()
    {
        m_dpy = XOpenDisplay(nullptr);
        int error = 0, major = 0, minor = 0;
        if (!m_dpy || !XDamageQueryExtension(m_dpy, &m_damageEvent, &error) ||
            !XTestQueryExtension(m_dpy, &error, &error, &major, &minor)) {
            std::fprintf(stderr, "bench: needs an X server with DAMAGE and XTEST\n");
            std::exit(1);
        }
        XSetErrorHandler(ignoreErrors);
        m_root = DefaultRootWindow(m_dpy);
        // Damage to the root window covers every window on it; each drawing
        // request is one event, in root coordinates.
        m_damage = XDamageCreate(m_dpy, m_root, XDamageReportRawRectangles);
        XSelectInput(m_dpy, m_root, SubstructureNotifyMask);
        m_pidAtom = XInternAtom(m_dpy, "_NET_WM_PID", False);
        m_protocols = XInternAtom(m_dpy, "WM_PROTOCOLS", False);
        m_delete = XInternAtom(m_dpy, "WM_DELETE_WINDOW", False);
        parkPointer();
        settle();
    }
    ~XClient() { XCloseDisplay(m_dpy); }

    // The pointer in the screen's far corner, away from every window.
    void parkPointer()
    {
        XTestFakeMotionEvent(m_dpy, -1, DisplayWidth(m_dpy, 0) - 1, DisplayHeight(m_dpy, 0) - 1, 0);
        XFlush(m_dpy);
    }

    // Starts program and waits for its first frame: the first damage inside
    // its window once the window is mapped.
    std::optional<Program> start(const std::string &program, const std::vector<std::string> &args,
                                 const std::vector<std::string> &env)
    {
        settle();
        Program p;
        const auto t0 = Clock::now();
        p.pid = spawn(program, args, -1, env);
        const auto deadline = t0 + std::chrono::seconds(20);
        XEvent ev;
        while (p.pid > 0 && next(ev, deadline)) {
            if (ev.type == MapNotify && ev.xmap.event == m_root && p.window == None && belongsTo(ev.xmap.window, p.pid))
                p.window = ev.xmap.window, p.onScreen = areaOf(ev.xmap.window);
            if (p.window != None && isDamage(ev) && p.onScreen.intersects(damaged(ev))) {
                p.startMs = microseconds(Clock::now() - t0) / 1000;
                return p;
            }
        }
        std::fprintf(stderr, "bench: %s showed no frame\n", program.c_str());
        return std::nullopt;
    }

    // Closes the window as a window manager's close box does and waits for
    // the process to end; its peak resident memory in KiB, or nothing if it
    // did not end cleanly.
    std::optional<double> close(const Program &p)
    {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = p.window;
        ev.xclient.message_type = m_protocols;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = long(m_delete);
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_dpy, p.window, False, NoEventMask, &ev);
        XFlush(m_dpy);
        int status = 0;
        rusage usage{};
        if (!waitForExit(p.pid, 10000, status, usage)) {
            ::kill(p.pid, SIGKILL);
            ::waitpid(p.pid, nullptr, 0);
            return std::nullopt;
        }
        settle();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return std::nullopt;
        return double(usage.ru_maxrss);
    }

    struct Click {
        double us = 0;
        bool changed = false;
    };

    // Moves to the button and presses it, letting the window settle after
    // each step, then releases it and times the release to the first damage
    // over the label.
    //
    // The pointer comes to the button's centre from a few pixels off, as a
    // hand's does: a pointer that jumps into the window from another one
    // brings it no motion event, and the toolkit then takes a press within
    // its double-click time of the one before, on another button, for a
    // double click, which loses the click.
    std::optional<Click> click(const Program &p, const Rect &button)
    {
        const Rect b = p.toScreen(button), label = p.toScreen(kLabel);
        XTestFakeMotionEvent(m_dpy, -1, b.x + b.w / 2 - 4, b.y + b.h / 2 - 4, 0);
        XTestFakeMotionEvent(m_dpy, -1, b.x + b.w / 2, b.y + b.h / 2, 0);
        XFlush(m_dpy);
        settle();
        XTestFakeButtonEvent(m_dpy, 1, True, 0);
        XFlush(m_dpy);
        settle();
        const std::vector<char> before = pixels(p, kLabel);

        const auto t0 = Clock::now();
        XTestFakeButtonEvent(m_dpy, 1, False, 0);
        XFlush(m_dpy);
        const auto deadline = t0 + std::chrono::seconds(3);
        XEvent ev;
        Click c;
        bool seen = false;
        while (!seen && next(ev, deadline)) {
            if (isDamage(ev) && label.intersects(damaged(ev))) {
                c.us = microseconds(Clock::now() - t0);
                seen = true;
            }
        }
        if (!seen)
            return std::nullopt;
        settle();
        c.changed = pixels(p, kLabel) != before;
        return c;
    }

private:
    // The next event, or false at the deadline.
    bool next(XEvent &ev, Clock::time_point deadline)
    {
        while (!XPending(m_dpy)) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd p{ConnectionNumber(m_dpy), POLLIN, 0};
            ::poll(&p, 1, int(left));
        }
        XNextEvent(m_dpy, &ev);
        return true;
    }

    // Waits until nothing has been drawn for 15 ms (at most 2 s).
    void settle()
    {
        XSync(m_dpy, False);
        const auto cap = Clock::now() + std::chrono::seconds(2);
        auto quietUntil = Clock::now() + std::chrono::milliseconds(15);
        XEvent ev;
        while (Clock::now() < quietUntil && Clock::now() < cap)
            if (next(ev, std::min(quietUntil, cap)) && isDamage(ev))
                quietUntil = Clock::now() + std::chrono::milliseconds(15);
        XDamageSubtract(m_dpy, m_damage, None, None);
    }

    bool isDamage(const XEvent &ev) const { return ev.type == m_damageEvent + XDamageNotify; }
    static Rect damaged(const XEvent &ev)
    {
        const auto &d = reinterpret_cast<const XDamageNotifyEvent &>(ev);
        return {d.area.x, d.area.y, d.area.width, d.area.height};
    }

    // A mapped top-level window of pid (by _NET_WM_PID), the size of the
    // form rather than one of the toolkit's small helper windows.
    bool belongsTo(Window w, pid_t pid)
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        bool ours = false;
        if (XGetWindowProperty(m_dpy, w, m_pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
                Success &&
            data && count == 1 && format == 32)
            ours = pid_t(*reinterpret_cast<unsigned long *>(data)) == pid;
        if (data)
            XFree(data);
        const Rect r = areaOf(w);
        return ours && r.w > 100 && r.h > 100;
    }

    Rect areaOf(Window w)
    {
        XWindowAttributes a{};
        Window child = None;
        int x = 0, y = 0;
        if (!XGetWindowAttributes(m_dpy, w, &a) || !XTranslateCoordinates(m_dpy, w, m_root, 0, 0, &x, &y, &child))
            return {};
        return {x, y, a.width, a.height};
    }

    // The pixels of r in p's window.
    std::vector<char> pixels(const Program &p, const Rect &r)
    {
        XImage *image = XGetImage(m_dpy, p.window, r.x, r.y, unsigned(r.w), unsigned(r.h), AllPlanes, ZPixmap);
        if (!image)
            return {};
        std::vector<char> bytes(image->data, image->data + std::size_t(image->bytes_per_line) * std::size_t(r.h));
        XDestroyImage(image);
        return bytes;
    }

    Display *m_dpy = nullptr;
    Window m_root = None;
    Damage m_damage = None;
    int m_damageEvent = 0;
    Atom m_pidAtom = None, m_protocols = None, m_delete = None;
};

// CPU time of every thread of pid so far, in nanoseconds.
double cpuNs(pid_t pid)
{
    double total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *dir = opendir(tasks.c_str())) {
        while (dirent *e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream f(tasks + "/" + e->d_name + "/schedstat");
            double ns = 0;
            if (f >> ns)
                total += ns;
        }
        closedir(dir);
    }
    return total;
}

[[noreturn]] void failed(const char *what)
{
    std::fprintf(stderr, "bench: %s\n", what);
    std::exit(1);
}

// Start-up and peak memory of the program against its floor, in turns.
struct StartUps {
    Pairs ms, kib;
};

StartUps startUps(XClient &x, int rounds, const std::string &ours, const std::string &floor,
                  const std::vector<std::string> &env, const std::function<void()> &beforeEach)
{
    StartUps s;
    for (int i = 0; i < rounds; ++i) {
        double ms[2], kib[2];
        for (int k = 0; k < 2; ++k) {
            const int which = (i + k) % 2;  // 0: ours, 1: the floor; each goes first in every other round
            if (beforeEach)
                beforeEach();
            const auto p = x.start(which == 0 ? ours : floor, {}, env);
            const auto peak = p ? x.close(*p) : std::nullopt;
            if (!peak)
                failed("a start-up run failed");
            ms[which] = p->startMs;
            kib[which] = *peak;
        }
        s.ms.add(ms[0], ms[1]);
        s.kib.add(kib[0], kib[1]);
    }
    return s;
}

// Start-up to the first frame, with a warm font cache and a fresh one, and
// the peak resident memory.
void startUpRows(XClient &x, const std::string &rwrf, const std::string &startupFloor, const std::string &work)
{
    // Start-up with a warm font cache, after a first run of each.
    constexpr int kStartUps = 15;
    startUps(x, 1, rwrf, startupFloor, {}, {});
    const StartUps warm = startUps(x, kStartUps, rwrf, startupFloor, {}, {});
    row("start-up to the first frame on the X server, warm font cache", figure(warm.ms.sideSummary(), "ms"),
        figure(warm.ms.floorSummary(), "ms"), ratios(warm.ms), "-", "≤ 1.10", warm.ms.ratioOfMedians() <= 1.1);

    // With a fresh font cache: fontconfig with the system's fonts and rules,
    // but a private cache folder, emptied before each run.
    const std::filesystem::path cache = work + "/fontconfig-cache", config = work + "/fonts.conf";
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                             "<fontconfig>\n  <dir>/usr/share/fonts</dir>\n  <dir>/usr/local/share/fonts</dir>\n"
                             "  <cachedir>"
                          << cache.string()
                          << "</cachedir>\n  <include ignore_missing=\"yes\">/etc/fonts/conf.d</include>\n"
                             "</fontconfig>\n";
    const StartUps fresh = startUps(x, kStartUps, rwrf, startupFloor, {"FONTCONFIG_FILE=" + config.string()}, [&] {
        std::filesystem::remove_all(cache);
        std::filesystem::create_directories(cache);
    });
    row("start-up to the first frame on the X server, fresh font cache (a first start)",
        figure(fresh.ms.sideSummary(), "ms"), figure(fresh.ms.floorSummary(), "ms"), ratios(fresh.ms), "-", "≤ 1.10",
        fresh.ms.ratioOfMedians() <= 1.1);
    row("peak resident memory, start to close", figure(warm.kib.sideSummary(), "KiB", "%.0f"),
        figure(warm.kib.floorSummary(), "KiB", "%.0f"), ratios(warm.kib), "-", "≤ 1.10",
        warm.kib.ratioOfMedians() <= 1.1);
}

// Idle: the connected program left alone.
void idleRow(const Program &ours)
{
    ::poll(nullptr, 0, 500);
    const double before = cpuNs(ours.pid);
    ::poll(nullptr, 0, 5000);
    const double idleMs = (cpuNs(ours.pid) - before) / 1e6;
    row("idle: CPU time over 5 s, connected", number(idleMs, "%.3f") + " ms", "0 ms", "-", "-", "< 10 ms", idleMs < 10);
}

void clickRows(XClient &x, const Program &ours, const Program &floor)
{
    // Clicks, Power ON and Power OFF by turns (each changes the label's
    // text), on the program and on the floor by turns. A click that draws
    // nothing over the label within its deadline was lost on the way (the
    // handler did not run): it is counted, and the same click made again.
    constexpr int kClicks = 150;
    struct Button {
        const char *name;
        Rect where;
        Pairs pairs;
        int unchanged = 0;
    } buttons[] = {{"Power ON", kPowerOn, {}}, {"Power OFF", kPowerOff, {}}};
    int lost[2] = {0, 0};
    for (int i = 0; i < kClicks; ++i)
        for (Button &b : buttons) {
            std::optional<XClient::Click> c[2];
            for (int k = 0; k < 2; ++k) {
                const int which = (i + k) % 2;  // 0: ours, 1: the floor
                for (int attempt = 0; !c[which]; ++attempt) {
                    if (attempt == 3)
                        failed("three clicks in a row drew nothing over the label");
                    c[which] = x.click(which == 0 ? ours : floor, b.where);
                    lost[which] += !c[which];
                }
            }
            if (c[0]->changed && c[1]->changed)
                b.pairs.add(c[0]->us, c[1]->us);
            else
                ++b.unchanged;
        }
    const std::string lostNote = lost[0] || lost[1] ? "; clicks lost and made again: " + std::to_string(lost[0]) +
                                                          " on the program, " + std::to_string(lost[1]) +
                                                          " on the floor, of " + std::to_string(2 * kClicks) + " each"
                                                    : "";
    for (const Button &b : buttons) {
        const std::string note =
            b.unchanged ? "; " + std::to_string(b.unchanged) + " pairs left out: a label unchanged" : "";
        row(std::string("click to status, end to end: ") + b.name + " (" + std::to_string(b.pairs.side.size()) +
                " pairs" + note + lostNote + ")",
            figure(b.pairs.sideSummary(), "µs"), figure(b.pairs.floorSummary(), "µs"), ratios(b.pairs),
            realLine(15 + 16), "≤ 1.25", b.pairs.ratioOfMedians() <= 1.25 && !b.unchanged);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: bench_desktop RWRF STARTUP_FLOOR CLICK_FLOOR RFEMU WORKDIR\n");
        return 2;
    }
    const std::string rwrf = argv[1], startupFloor = argv[2], clickFloor = argv[3], emu = argv[4], work = argv[5];
    unsetenv("RFDLL_TRACE");
    XClient x;
    startUpRows(x, rwrf, startupFloor, work);

    // The program and the click floor side by side, each with a virtual
    // reader of its own, both connected.
    const std::string ourLink = work + "/click-reader", floorLink = work + "/click-floor-reader";
    helper(spawn(emu, {"--link", ourLink}));
    helper(spawn(emu, {"--link", floorLink}));
    if (!waitForPath(ourLink) || !waitForPath(floorLink))
        failed("no virtual reader");
    const auto ours = x.start(rwrf, {}, {"RFDLL_PORTS=" + ourLink});
    const auto floor = x.start(clickFloor, {"900", "110"}, {"RFDLL_PORTS=" + floorLink});
    if (!ours || !floor || ours->onScreen.intersects(floor->onScreen))
        failed("the two windows are not side by side");
    for (const Program *p : {&*ours, &*floor}) {
        const auto c = x.click(*p, kConnect);
        if (!c || !c->changed)
            failed("a connect click changed nothing");
    }
    x.parkPointer();

    idleRow(*ours);
    clickRows(x, *ours, *floor);
    for (const Program *p : {&*ours, &*floor})
        if (!x.close(*p))
            failed("a window did not close");
    return 0;
}
