/*
 * Plays a virtual USB reader to a usbredir client over a Unix socket. serve makes a private
 * folder, listens there and polls three descriptors: the signal descriptor, the listener while no
 * host is attached, and the attached host's socket. Each Session wraps one usbredirparser whose
 * static callbacks find the Session through priv and route host requests to Face. Control and bulk
 * OUT transfers are answered at once. Bulk IN requests are queued per endpoint and answered later
 * by pump once Face has bytes. Each loop turn runs pump, then the hang-up check, then write, then
 * poll, then accept or read.
 */
#include "usbredir.h"

#include "usbnfc.h"

#include <usbredirparser.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace rfemu::usb {

namespace {

// One connection from a host: the parser, the reader it sees, and the
// transfers it waits on.
class Session {
public:
    // m_face is built from options before the parser exists, and every callback is installed
    // before usbredirparser_init. If usbredirparser_create fails the constructor returns early and
    // ok() reports false; no other member may then be used, since they all dereference m_parser.
    Session(int fd, const Options &options, const Log &log) : m_fd(fd), m_log(log), m_face(options.usb, options, log)
    {
        m_parser = usbredirparser_create();
        if (!m_parser)
            return;
        // Each callback below is a capture-less lambda that casts priv back to this Session, so
        // the object must stay at one address; copying is deleted and serve holds it through a
        // unique_ptr.
        m_parser->priv = this;
        watchLine();
        answerSettings();
        answerPackets();
        // Among the capabilities announced, 64-bit ids and 32-bit bulk lengths are what let bulk()
        // and sendBulk() use length_high and 64-bit packet ids.
        std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
        for (const int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_ep_info_max_packet_size,
                              usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length})
            usbredirparser_caps_set_cap(caps, cap);
        // The usb_host flag makes this parser the side that owns the device, so the client is the
        // one that sends requests to it.
        usbredirparser_init(m_parser, "rfemu " RFEMU_VERSION, caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
    }
    // The Session owns m_fd; the parser is destroyed before the socket it writes to is closed.
    ~Session()
    {
        if (m_parser)
            usbredirparser_destroy(m_parser);
        ::close(m_fd);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool ok() const { return m_parser != nullptr; }
    int fd() const { return m_fd; }
    // serve adds POLLOUT to the host's socket only while this is true.
    bool wantsToWrite() const { return usbredirparser_has_data_to_write(m_parser) != 0; }
    // False once the host has gone.
    bool read() { return usbredirparser_do_read(m_parser) != usbredirparser_read_io_error; }
    // False when usbredirparser_do_write reports an error; serve then treats the host as gone.
    bool write() { return usbredirparser_do_write(m_parser) == 0; }
    const Face &face() const { return m_face; }

    // Gives every waiting IN transfer what is due for it; returns when the
    // next is due, if one is waited on.
    std::optional<Clock::time_point> pump()
    {
        // Requests on each IN endpoint are answered in arrival order for as long as Face::take
        // yields bytes for the front request's length; the first refusal leaves that queue for a
        // later turn. next becomes the earliest due time among endpoints that still have requests.
        // For example, with endpoint 0x81 due in 5 ms and 0x83 due in 2 ms, both waiting, the 2 ms
        // time is returned. An empty queue never sets next, so serve's poll can block without a
        // timeout.
        std::optional<Clock::time_point> next;
        for (Waiting &w : m_waiting) {
            while (!w.ids.empty()) {
                auto bytes = m_face.take(w.endpoint, w.ids.front().length);
                if (!bytes)
                    break;
                sendBulk(w.ids.front().id, w.endpoint, usb_redir_success, *bytes);
                w.ids.pop_front();
            }
            const auto due = m_face.due(w.endpoint);
            if (!w.ids.empty() && due && (!next || *due < *next))
                next = due;
        }
        return next;
    }

    // The reader goes, as unplugged.
    void unplug()
    {
        usbredirparser_send_device_disconnect(m_parser);
        // Written out at once because serve breaks out of its loop right after this and destroys
        // the session. The socket is non-blocking, so this is a single attempt.
        usbredirparser_do_write(m_parser);
    }

private:
    // The parser's log, its reads and writes on the socket, the host's hello
    // and reset.
    void watchLine()
    {
        m_parser->log_func = [](void *priv, int level, const char *msg) {
            // Lower usbredir levels are more severe, so only errors and warnings reach the log.
            if (level <= usbredirparser_warning)
                static_cast<Session *>(priv)->m_log.say(std::string("usbredir: ") + msg);
        };
        m_parser->read_func = [](void *priv, std::uint8_t *data, int count) {
            // The socket is non-blocking. Returning 0 tells the parser there is nothing to read
            // yet; -1 makes usbredirparser_do_read report an I/O error, which makes read() return
            // false.
            const ssize_t n = ::recv(static_cast<Session *>(priv)->m_fd, data, std::size_t(count), 0);
            if (n > 0)
                return int(n);
            return n < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : -1;  // 0 bytes: the host has gone
        };
        m_parser->write_func = [](void *priv, std::uint8_t *data, int count) {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, so it returns -1
            // instead of raising SIGPIPE and ending the process.
            const ssize_t n = ::send(static_cast<Session *>(priv)->m_fd, data, std::size_t(count), MSG_NOSIGNAL);
            if (n >= 0)
                return int(n);
            return errno == EAGAIN || errno == EINTR ? 0 : -1;
        };
        // The device is described and connected only after the host's hello has arrived.
        m_parser->hello_func = [](void *priv, usb_redir_hello_header *) { static_cast<Session *>(priv)->plugIn(); };
        m_parser->reset_func = [](void *priv) { static_cast<Session *>(priv)->m_log.say("usb reset"); };
    }

    // The configuration, the alternate settings and the interrupt
    // receiving: the one each the reader has.
    void answerSettings()
    {
        // Any configuration value is passed to Face and acknowledged as a success.
        m_parser->set_configuration_func = [](void *priv, std::uint64_t id, usb_redir_set_configuration_header *h) {
            auto *s = static_cast<Session *>(priv);
            s->m_face.setConfiguration(h->configuration);
            s->m_log.say("usb configuration " + std::to_string(h->configuration));
            usb_redir_configuration_status_header status{usb_redir_success, h->configuration};
            usbredirparser_send_configuration_status(s->m_parser, id, &status);
        };
        m_parser->get_configuration_func = [](void *priv, std::uint64_t id) {
            auto *s = static_cast<Session *>(priv);
            usb_redir_configuration_status_header status{usb_redir_success, s->m_face.configuration()};
            usbredirparser_send_configuration_status(s->m_parser, id, &status);
        };
        m_parser->set_alt_setting_func = [](void *priv, std::uint64_t id, usb_redir_set_alt_setting_header *h) {
            auto *s = static_cast<Session *>(priv);
            // Only interface 0 with alternate setting 0 is accepted; any other pair gets
            // usb_redir_inval. The reply reports alternate setting 0 either way.
            usb_redir_alt_setting_status_header status{
                std::uint8_t(h->interface == 0 && h->alt == 0 ? usb_redir_success : usb_redir_inval), h->interface, 0};
            usbredirparser_send_alt_setting_status(s->m_parser, id, &status);
        };
        m_parser->get_alt_setting_func = [](void *priv, std::uint64_t id, usb_redir_get_alt_setting_header *h) {
            auto *s = static_cast<Session *>(priv);
            // Every interface reports alternate setting 0.
            usb_redir_alt_setting_status_header status{usb_redir_success, h->interface, 0};
            usbredirparser_send_alt_setting_status(s->m_parser, id, &status);
        };
        m_parser->start_interrupt_receiving_func = [](void *priv, std::uint64_t id,
                                                      usb_redir_start_interrupt_receiving_header *h) {
            auto *s = static_cast<Session *>(priv);
            // Starting and stopping interrupt receiving are only acknowledged; nothing in this
            // Session sends interrupt IN data.
            usb_redir_interrupt_receiving_status_header status{usb_redir_success, h->endpoint};
            usbredirparser_send_interrupt_receiving_status(s->m_parser, id, &status);
        };
        m_parser->stop_interrupt_receiving_func = [](void *priv, std::uint64_t id,
                                                     usb_redir_stop_interrupt_receiving_header *h) {
            auto *s = static_cast<Session *>(priv);
            usb_redir_interrupt_receiving_status_header status{usb_redir_success, h->endpoint};
            usbredirparser_send_interrupt_receiving_status(s->m_parser, id, &status);
        };
    }

    // The transfers: control, bulk, interrupt, and a cancel.
    void answerPackets()
    {
        m_parser->cancel_data_packet_func = [](void *priv, std::uint64_t id) {
            static_cast<Session *>(priv)->cancel(id);
        };
        m_parser->control_packet_func = [](void *priv, std::uint64_t id, usb_redir_control_packet_header *h,
                                           std::uint8_t *data,
                                           int length) { static_cast<Session *>(priv)->control(id, *h, data, length); };
        m_parser->bulk_packet_func = [](void *priv, std::uint64_t id, usb_redir_bulk_packet_header *h,
                                        std::uint8_t *data,
                                        int length) { static_cast<Session *>(priv)->bulk(id, *h, data, length); };
        m_parser->interrupt_packet_func = [](void *priv, std::uint64_t id, usb_redir_interrupt_packet_header *h,
                                             std::uint8_t *data, int) {
            auto *s = static_cast<Session *>(priv);
            // The parser hands packet data to the callback, which must free it; here it is freed
            // first. The header is then echoed back with status inval and length 0.
            usbredirparser_free_packet_data(s->m_parser, data);
            usb_redir_interrupt_packet_header reply = *h;
            reply.status = usb_redir_inval;  // no interrupt OUT endpoint
            reply.length = 0;
            usbredirparser_send_interrupt_packet(s->m_parser, id, &reply, nullptr, 0);
        };
    }

    // One pending bulk IN transfer: the host's packet id and the byte count it asked for.
    struct Request {
        std::uint64_t id;
        std::size_t length;
    };
    // The pending requests of one IN endpoint, oldest first. plugIn makes one for each IN endpoint
    // that Face lists.
    struct Waiting {
        std::uint8_t endpoint;
        std::deque<Request> ids;
    };

    // The host has said hello: the reader is plugged in.
    void plugIn()
    {
        // The client is told about the interface first, then the endpoints, then sent the device
        // connect.
        usb_redir_interface_info_header interfaces{};
        const Identity &id = m_face.identity();
        interfaces.interface_count = 1;
        interfaces.interface_class[0] = id.interfaceClass;
        interfaces.interface_subclass[0] = id.interfaceSubClass;
        interfaces.interface_protocol[0] = id.interfaceProtocol;
        usbredirparser_send_interface_info(m_parser, &interfaces);

        usb_redir_ep_info_header endpoints{};
        // Every slot starts invalid. Slots 0 and 16 are the OUT and IN halves of control endpoint
        // 0, each with 64-byte packets.
        std::fill(std::begin(endpoints.type), std::end(endpoints.type), std::uint8_t(usb_redir_type_invalid));
        endpoints.type[0] = endpoints.type[16] = usb_redir_type_control;
        endpoints.max_packet_size[0] = endpoints.max_packet_size[16] = 64;
        for (const Endpoint &e : m_face.endpoints()) {
            // The direction bit 0x80 becomes 0x10 and is combined with the endpoint number. For
            // example, 0x81 maps to 16 | 1 = 17, and 0x02 maps to 2.
            const int i = ((e.address & 0x80) >> 3) | (e.address & 0x0F);
            endpoints.type[i] = e.type;
            endpoints.interval[i] = e.interval;
            endpoints.max_packet_size[i] = e.maxPacket;
            // Only IN endpoints get a queue; OUT data is passed straight to Face in bulk().
            if (e.address & 0x80)
                m_waiting.push_back({e.address, {}});
        }
        usbredirparser_send_ep_info(m_parser, &endpoints);

        usb_redir_device_connect_header connect{};
        connect.speed = usb_redir_speed_full;
        connect.vendor_id = id.vendor;
        connect.product_id = id.product;
        connect.device_version_bcd = id.release;
        usbredirparser_send_device_connect(m_parser, &connect);
        m_log.say("usb plugged in");
    }

    void control(std::uint64_t id, usb_redir_control_packet_header h, std::uint8_t *data, int length)
    {
        // When the packet carries no data, the span is empty rather than built from a null
        // pointer.
        const Setup setup{h.requesttype, h.request, h.value, h.index, h.length};
        const auto reply = m_face.control(setup, std::span<const std::uint8_t>(data, data ? std::size_t(length) : 0));
        usbredirparser_free_packet_data(m_parser, data);
        // A request that Face refuses (nullopt) is answered with a stall.
        h.status = reply ? usb_redir_success : usb_redir_stall;
        // When the 0x80 bit is set the transfer is device-to-host, so the reply data is returned
        // and the header length is set to its size. The const_cast is needed only because the
        // parser's send function takes a non-const pointer.
        if (h.requesttype & 0x80) {
            h.length = reply ? std::uint16_t(reply->size()) : 0;
            usbredirparser_send_control_packet(
                m_parser, id, &h, reply && !reply->empty() ? const_cast<std::uint8_t *>(reply->data()) : nullptr,
                h.length);
        } else {
            // For host-to-device requests the header comes back with only its status changed and
            // no data.
            usbredirparser_send_control_packet(m_parser, id, &h, nullptr, 0);
        }
    }

    void bulk(std::uint64_t id, const usb_redir_bulk_packet_header &h, std::uint8_t *data, int length)
    {
        // With 32-bit bulk lengths the high half comes from length_high. For example, length_high
        // 1 and length 0x0010 give 65552.
        const std::size_t asked = std::size_t(h.length_high) << 16 | h.length;
        // An IN request carries no useful data, so it is freed and the request is queued for pump
        // to answer later. An IN endpoint without a queue is refused with inval straight away.
        if (h.endpoint & 0x80) {
            usbredirparser_free_packet_data(m_parser, data);
            for (Waiting &w : m_waiting) {
                if (w.endpoint == h.endpoint) {
                    w.ids.push_back({id, asked});
                    return;
                }
            }
            sendBulk(id, h.endpoint, usb_redir_inval, {});
            return;
        }
        // OUT data is handed to Face, then acknowledged with the host's header echoed back and
        // status success.
        m_face.bulkOut(h.endpoint, std::span<const std::uint8_t>(data, data ? std::size_t(length) : 0));
        usbredirparser_free_packet_data(m_parser, data);
        usb_redir_bulk_packet_header reply = h;
        reply.status = usb_redir_success;
        usbredirparser_send_bulk_packet(m_parser, id, &reply, nullptr, 0);
    }

    // Only queued IN requests can be cancelled. An id that is not found, for example one that pump
    // has already answered, gets no reply here.
    void cancel(std::uint64_t id)
    {
        for (Waiting &w : m_waiting) {
            const auto at = std::find_if(w.ids.begin(), w.ids.end(), [id](const Request &r) { return r.id == id; });
            if (at != w.ids.end()) {
                w.ids.erase(at);
                sendBulk(id, w.endpoint, usb_redir_cancelled, {});
                return;
            }
        }
    }

    // This is the inverse of the split read in bulk(). For example, 70000 bytes go out as length
    // 4464 with length_high 1.
    void sendBulk(std::uint64_t id, std::uint8_t endpoint, int status, std::span<const std::uint8_t> bytes)
    {
        usb_redir_bulk_packet_header h{};
        h.endpoint = endpoint;
        h.status = std::uint8_t(status);
        h.length = std::uint16_t(bytes.size());
        h.length_high = std::uint16_t(bytes.size() >> 16);
        usbredirparser_send_bulk_packet(m_parser, id, &h, const_cast<std::uint8_t *>(bytes.data()), int(bytes.size()));
    }

    // This descriptor is non-blocking (it comes from accept4), and the destructor closes it.
    int m_fd;
    // Refers to serve's Log, which must outlive the Session.
    const Log &m_log;
    Face m_face;
    usbredirparser *m_parser = nullptr;
    // Filled by plugIn and searched by bulk and cancel.
    std::vector<Waiting> m_waiting;
};

// The socket in folder that the host connects to; -1, said on standard
// error, where it cannot be had.
int listenAt(const std::string &folder, const std::string &path)
{
    // On every failure path the folder is removed again; nothing has been bound inside it at that
    // point.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The path must fit together with its terminating NUL, so its length has to be strictly below
    // sizeof sun_path.
    if (path.size() >= sizeof address.sun_path || listener < 0) {
        std::fprintf(stderr, "rfemu: cannot make a socket at %s\n", path.c_str());
        ::rmdir(folder.c_str());
        return -1;
    }
    // Copies path.size() + 1 bytes so that the terminating NUL is included.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A backlog of 1 matches serving one host at a time.
    if (::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0) {
        std::fprintf(stderr, "rfemu: cannot listen at %s: %s\n", path.c_str(), std::strerror(errno));
        ::close(listener);
        ::rmdir(folder.c_str());
        return -1;
    }
    return listener;
}

}  // namespace

int serve(const Options &options, int signals)
{
    const char *tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X characters and creates a folder that only this user can open. An
    // empty TMPDIR falls back to /tmp.
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/rfemu-usb.XXXXXX";
    if (!::mkdtemp(folder.data())) {
        std::fprintf(stderr, "rfemu: cannot make a folder for the socket: %s\n", std::strerror(errno));
        return 1;
    }
    // The socket is named after options.usb, the same value that picks Face's reader.
    const std::string path = folder + "/" + options.usb;
    const int listener = listenAt(folder, path);
    if (listener < 0)
        return 1;

    const Log log(signals);
    // The socket path is the first line logged, so whoever starts the program can find the socket.
    log.say(path);
    std::unique_ptr<Session> session;
    for (;;) {
        std::optional<Clock::time_point> next;
        if (session) {
            next = session->pump();
            // When the chip hangs up, the device is unplugged and the loop ends, which ends serve.
            if (session->face().hungUp()) {
                log.say("hang up");
                session->unplug();
                break;
            }
            // A failed write drops only the session. The loop continues, and the listener is
            // polled again for the next host.
            if (!session->write()) {
                log.say("usb host gone");
                session.reset();
                continue;
            }
        }
        // poll ignores entries whose fd is -1. The listener is watched only while no session
        // exists, so a second host waits in the backlog. POLLOUT is asked for only while output is
        // pending.
        pollfd fds[3] = {
            {signals, POLLIN, 0},
            {session ? -1 : listener, POLLIN, 0},
            {session ? session->fd() : -1, short(POLLIN | (session && session->wantsToWrite() ? POLLOUT : 0)), 0}};
        // The timeout runs until the next due IN transfer, or is infinite when there is none.
        // EINTR simply starts another turn.
        if (::poll(fds, 3, next ? msUntil(*next) : -1) < 0 && errno != EINTR)
            break;
        // Any readable signal ends serving; the signal itself is not read here.
        if (fds[0].revents & POLLIN)
            break;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                session = std::make_unique<Session>(fd, options, log);  // a reader just plugged in
                if (!session->ok())
                    session.reset();
            }
        }
        // POLLHUP and POLLERR also lead to a read so that the parser sees the error or end of
        // stream and read() returns false.
        if (session && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) && !session->read()) {
            log.say("usb host gone");
            session.reset();
        }
    }
    // Destroying the session first closes the host's socket. The listener is closed next, then the
    // socket file is unlinked and the folder removed.
    session.reset();
    ::close(listener);
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
    return 0;
}

}  // namespace rfemu::usb
