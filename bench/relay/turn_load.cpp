// A TURN load client for comparing relays. It speaks only the core of RFC 5766 over UDP:
// Allocate, then ChannelBind (0x4000) or CreatePermission, then ChannelData or Send
// indications, and Refresh with lifetime 0 at the end; one TURN REST user per client. Every
// message goes to an echo peer of this process and comes back through the relay.
//
//   turn_load --server 127.0.0.1:3478 [--clients 32] [--payload 200] [--rate 0] [--window 8]
//             [--duration 10] [--warmup 2] [--mode channel|send] [--server-pid PID]
//             [--threads 4] [--echo-threads 2]
//   turn_load free-port          a port free for UDP and TCP on 127.0.0.1
//   turn_load probe IPV4:PORT    status 0 once the server answers a STUN Binding request
//
// --rate 0 is closed loop: each client keeps --window messages in flight. A positive rate is
// paced: that many messages per second in all, evenly spaced per sending thread. The secret
// is read from VEMO_TURN_SECRET; the realm is "vemo-turn".
//
// Prints one line "RESULT key=value ...": echoed messages per second, loss, RTT p50/p99 in
// microseconds, and with --server-pid the server's CPU time per echoed message (utime + stime
// from /proc/PID/stat) and its resident memory (VmRSS, and RssAnon without shared library
// pages) before the clients allocate and once their allocations exist.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/big_endian.hpp"
#include "common/crypto.hpp"
#include "common/turn_credential.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Every option, setup and protocol error ends the process with status 1 after one line on stderr.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "turn_load: %s\n", what.c_str());
    std::exit(1);
}

// A monotonic time in nanoseconds. Payload timestamps, the measurement window, pacing and loss
// timeouts all use this clock, so values taken on different threads can be compared directly.
std::uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// ---- options -------------------------------------------------------------------------------

struct Options {
    sockaddr_in server{};
    int clients = 32;
    int payload = 200;
    double rate = 0;  // messages per second in all; 0 = closed loop
    // Messages in flight per client in closed loop. It is limited to 64 by the slot arrays and the
    // 64-bit busy mask in Client.
    int window = 8;
    double duration = 10;
    double warmup = 2;
    bool channel = true;
    pid_t server_pid = 0;
    int threads = 4;
    int echo_threads = 2;
    std::string secret;
};

sockaddr_in parse_endpoint(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) die("--server must be IPV4:PORT");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) die("--server must be IPV4:PORT");
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
    return a;
}

// Arguments are read in name/value pairs, so every flag needs a value. A trailing flag without
// one, or an unknown name, ends the run.
Options parse_options(int argc, char** argv) {
    Options o;
    bool have_server = false;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (i + 1 >= argc) die(name + " needs a value");
        std::string value = argv[++i];
        if (name == "--server") {
            o.server = parse_endpoint(value);
            have_server = true;
        } else if (name == "--clients") {
            o.clients = std::stoi(value);
        } else if (name == "--payload") {
            o.payload = std::stoi(value);
        } else if (name == "--rate") {
            o.rate = std::stod(value);
        } else if (name == "--window") {
            o.window = std::stoi(value);
        } else if (name == "--duration") {
            o.duration = std::stod(value);
        } else if (name == "--warmup") {
            o.warmup = std::stod(value);
        } else if (name == "--mode") {
            if (value != "channel" && value != "send") die("--mode is channel or send");
            o.channel = value == "channel";
        } else if (name == "--server-pid") {
            o.server_pid = static_cast<pid_t>(std::stol(value));
        } else if (name == "--threads") {
            o.threads = std::stoi(value);
        } else if (name == "--echo-threads") {
            o.echo_threads = std::stoi(value);
        } else {
            die("unknown option " + name);
        }
    }
    if (!have_server) die("--server is required");
    if (o.payload < 16 || o.payload > 1200) die("--payload must be 16 to 1200 bytes");
    if (o.clients < 1 || o.threads < 1 || o.echo_threads < 1 || o.window < 1) die("counts must be positive");
    if (o.window > 64) die("--window is at most 64");
    // Written as a negated range test so that a NaN rate is rejected as well.
    if (!(o.rate >= 0 && o.rate <= 1e7)) die("--rate must be 0 to 10000000 messages per second");
    // Thread count is clamped to the client count so that no traffic thread gets an empty group. A
    // paced thread's round robin takes its cursor modulo the group size.
    o.threads = std::min(o.threads, o.clients);
    const char* secret = std::getenv("VEMO_TURN_SECRET");
    if (!secret || std::strlen(secret) < 1) die("VEMO_TURN_SECRET is not set");
    o.secret = secret;
    return o;
}

// ---- /proc -----------------------------------------------------------------------------------

// utime + stime of the whole process, in nanoseconds.
std::uint64_t process_cpu_ns(pid_t pid) {
    // The command name in /proc/PID/stat sits in parentheses and may contain spaces, so parsing
    // starts two characters after the last ')', skipping the parenthesis and the space. Ticks
    // become nanoseconds through _SC_CLK_TCK. With 100 ticks per second, each tick is 10,000,000
    // ns.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) die("cannot read /proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    std::uint64_t utime = 0, stime = 0;
    // Field 3 (state) is the first after the name; utime and stime are fields 14 and 15.
    for (int n = 3; n <= 15 && fields >> f; ++n) {
        if (n == 14) utime = std::stoull(f);
        if (n == 15) stime = std::stoull(f);
    }
    return (utime + stime) * (1000000000ull / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK)));
}

// A "Name:   123 kB" line of /proc/PID/status: VmRSS (all resident pages, shared library code
// included) or RssAnon (the process's own private memory).
std::uint64_t status_kb(pid_t pid, const std::string& name) {
    // Matches the name plus a colon at the start of a line, so "VmRSS:" matches only that line.
    // std::stoull skips the padding and stops at " kB". The result is 0 when the file or line is
    // absent.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1));
    return 0;
}

struct Resident {
    std::uint64_t rss = 0;
    std::uint64_t anon = 0;
};

// A pid of 0 means --server-pid was not given, and both figures are reported as 0.
Resident resident(pid_t pid) {
    if (!pid) return {};
    return {status_kb(pid, "VmRSS"), status_kb(pid, "RssAnon")};
}

// ---- STUN messages ---------------------------------------------------------------------------

using TxId = std::array<std::uint8_t, 12>;

struct Attr {
    std::uint16_t type;
    Bytes value;
};

// Writes a STUN attribute as type, unpadded length and value, then zero-pads to a 4-byte boundary.
// A 9-byte realm takes 4 + 9 + 3 = 16 bytes.
void put_attr(Bytes& b, std::uint16_t type, const Bytes& value) {
    vemo::append_u16_be(b, type);
    vemo::append_u16_be(b, static_cast<std::uint16_t>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
    while (b.size() % 4) b.push_back(0);
}

// The STUN length field counts the bytes after the 20-byte header. extra lets it announce
// attributes not yet appended, which MESSAGE-INTEGRITY and FINGERPRINT need because each covers a
// header that already includes itself.
void set_length(Bytes& b, std::size_t extra) {
    std::size_t n = b.size() - 20 + extra;
    b[2] = static_cast<std::uint8_t>(n >> 8);
    b[3] = static_cast<std::uint8_t>(n);
}

// Writes the header with a zero length and the magic cookie, then the id and the attributes. With
// a key, the length first includes the 24-byte MESSAGE-INTEGRITY (4 header bytes plus a 20-byte
// HMAC-SHA1) before the HMAC is taken over everything so far. It then includes the 8-byte
// FINGERPRINT before the CRC32 is taken and XORed with 0x5354554E. The last set_length records the
// real size in both cases.
Bytes encode(std::uint16_t type, const TxId& id, const std::vector<Attr>& attrs, const Bytes* key) {
    Bytes b;
    vemo::append_u16_be(b, type);
    vemo::append_u16_be(b, 0);
    vemo::append_u32_be(b, 0x2112A442);
    b.insert(b.end(), id.begin(), id.end());
    for (const auto& a : attrs) put_attr(b, a.type, a.value);
    if (key) {
        set_length(b, 24);
        auto mac = vemo::hmac_sha1(vemo::ByteView(*key), vemo::ByteView(b));
        put_attr(b, 0x0008, Bytes(mac.begin(), mac.end()));
        set_length(b, 8);
        Bytes fp;
        vemo::append_u32_be(fp, vemo::crc32(vemo::ByteView(b)) ^ 0x5354554E);
        put_attr(b, 0x8028, fp);
    }
    set_length(b, 0);
    return b;
}

// XOR-PEER-ADDRESS for IPv4: a zero byte, family 1, the port XORed with the top half of the
// cookie, and the address XORed with the whole cookie. Port 4000 (0x0FA0) becomes 0x2EB2.
Bytes xor_peer(const sockaddr_in& a, const TxId&) {
    Bytes v{0, 1};
    vemo::append_u16_be(v, static_cast<std::uint16_t>(ntohs(a.sin_port) ^ 0x2112));
    std::uint32_t ip = ntohl(a.sin_addr.s_addr) ^ 0x2112A442;
    vemo::append_u32_be(v, ip);
    return v;
}

struct Reply {
    std::uint16_t type = 0;
    int error = 0;
    std::string nonce;
};

// Rejects datagrams shorter than a header, those whose top two bits are set (ChannelData), and
// those whose transaction id differs. Attributes are walked with 4-byte padding. An ERROR-CODE
// with class 4 and number 1 gives 401. A truncated attribute ends the walk and keeps what was
// already read.
std::optional<Reply> parse_reply(const std::uint8_t* p, std::size_t n, const TxId& id) {
    if (n < 20 || (p[0] & 0xC0) != 0 || std::memcmp(p + 8, id.data(), 12) != 0) return std::nullopt;
    Reply r;
    r.type = vemo::read_u16_be(p);
    std::size_t pos = 20;
    while (pos + 4 <= n) {
        std::uint16_t t = vemo::read_u16_be(p + pos);
        std::size_t len = vemo::read_u16_be(p + pos + 2);
        if (pos + 4 + len > n) break;
        if (t == 0x0009 && len >= 4) r.error = p[pos + 6] * 100 + p[pos + 7];
        if (t == 0x0015) r.nonce.assign(reinterpret_cast<const char*>(p + pos + 4), len);
        pos += 4 + ((len + 3) & ~std::size_t{3});
    }
    return r;
}

// ---- one client ------------------------------------------------------------------------------

struct Client {
    // Socket connected to the server, so send and recv need no address and only the server's
    // datagrams arrive.
    int fd = -1;
    std::uint32_t index = 0;
    std::string username;
    Bytes key;
    std::string nonce;
    // Counts requests, so each new transaction id differs from this client's earlier ones.
    std::uint32_t tx = 0;
    // Sequence number of the next relayed message; it goes into the payload and comes back in the
    // echo.
    std::uint32_t next_seq = 0;
    // Closed loop: the messages in flight, each in a slot with its sequence number and send
    // time; a bit of `busy` per slot in use.
    std::array<std::uint32_t, 64> slot_seq{};
    std::array<std::uint64_t, 64> slot_sent{};
    std::uint64_t busy = 0;
};

// Bytes 0 to 3 hold the client index and bytes 4 to 7 the request counter, both in host byte
// order, so ids differ between clients and between requests.
TxId new_tx(Client& c) {
    TxId id{};
    ++c.tx;
    std::memcpy(id.data(), &c.index, 4);
    std::memcpy(id.data() + 4, &c.tx, 4);
    id[11] = 0x77;
    return id;
}

// A signed request with the 401/438 nonce round; the answer's type and error code, or nothing
// when no answer came after the retransmissions.
std::optional<Reply> exchange(Client& c, std::uint16_t type, const std::vector<Attr>& attrs) {
    // Up to six sends, each waiting up to one second. A timeout resends the same id as a
    // retransmission. A 401 or 438 carrying a nonce stores the nonce and starts a fresh request
    // with a new id, and that uses up one attempt. Any other matching answer, error or not, is
    // returned.
    TxId id{};
    bool fresh = true;  // a new request, not a retransmission of the last one
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (fresh) id = new_tx(c);
        fresh = false;
        std::vector<Attr> all = attrs;
        // The first request goes without credentials and learns the nonce from its 401.
        // XOR-PEER-ADDRESS values do not depend on the id for IPv4.
        bool sign = !c.nonce.empty();
        if (sign) {
            all.push_back({0x0006, Bytes(c.username.begin(), c.username.end())});
            all.push_back({0x0014, Bytes{'v', 'e', 'm', 'o', '-', 't', 'u', 'r', 'n'}});
            all.push_back({0x0015, Bytes(c.nonce.begin(), c.nonce.end())});
        }
        Bytes msg = encode(type, id, all, sign ? &c.key : nullptr);
        if (::send(c.fd, msg.data(), msg.size(), 0) < 0) die(std::string("send: ") + std::strerror(errno));
        auto deadline = now_ns() + 1000000000ull;
        for (;;) {
            std::uint64_t now = now_ns();
            if (now >= deadline) break;
            pollfd p{c.fd, POLLIN, 0};
            // One millisecond is added because integer division would otherwise give poll a zero
            // timeout in the last sub-millisecond before the deadline and make it spin.
            if (::poll(&p, 1, static_cast<int>((deadline - now) / 1000000 + 1)) <= 0) continue;
            std::uint8_t buf[2048];
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n <= 0) continue;
            auto r = parse_reply(buf, static_cast<std::size_t>(n), id);
            if (!r) continue;  // a stray datagram
            if ((r->error == 401 || r->error == 438) && !r->nonce.empty()) {
                c.nonce = r->nonce;
                fresh = true;
                break;  // ask again with the nonce
            }
            return *r;
        }
    }
    return std::nullopt;
}

// Used for setup steps where any failure or silence ends the run, with `what` naming the step in
// the message.
Reply request(Client& c, std::uint16_t type, const std::vector<Attr>& attrs, const char* what) {
    auto r = exchange(c, type, attrs);
    if (!r) die(std::string(what) + ": no answer");
    if (r->error != 0) die(std::string(what) + " failed with " + std::to_string(r->error));
    return *r;
}

// ---- shared counters -------------------------------------------------------------------------

struct Window {
    // A half-open interval [start, end) of now_ns times.
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool contains(std::uint64_t t) const { return t >= start && t < end; }
};

// Each traffic thread owns one, so the counters need no atomics. main adds them up after joining
// the threads. RTTs are stored in nanoseconds, clipped to 32 bits, about 4.29 s.
struct ThreadStats {
    std::uint64_t sent_in_window = 0;
    std::uint64_t echoed_of_window = 0;    // echoes of messages sent in the window
    std::uint64_t received_in_window = 0;  // echoes that arrived in the window
    std::uint64_t lost_declared = 0;
    std::vector<std::uint32_t> rtt_ns;
};

// The largest number of datagrams handled by one recvmmsg or sendmmsg call.
constexpr std::size_t batch = 64;

// Payload: client index, sequence number, send time; then zeros.
void fill_payload(std::uint8_t* p, int size, std::uint32_t client, std::uint32_t seq, std::uint64_t t) {
    // The first 16 bytes are read back from the echo: sequence number at offset 4 and send time at
    // offset 8. This is why --payload has a minimum of 16.
    std::memset(p, 0, static_cast<std::size_t>(size));
    std::memcpy(p, &client, 4);
    std::memcpy(p + 4, &seq, 4);
    std::memcpy(p + 8, &t, 8);
}

class Framer {
public:
    // Keeps a reference to the options, so they must outlive the Framer.
    Framer(const Options& o, const sockaddr_in& peer) : options_(o), peer_(peer) {}
    // One relayed message carrying the payload; returns its length in out.
    std::size_t frame(std::uint8_t* out, std::uint32_t client, std::uint32_t seq, std::uint64_t t) {
        // ChannelData on channel 0x4000 with no padding after the payload. A 200-byte payload
        // gives a 204-byte datagram.
        if (options_.channel) {
            out[0] = 0x40;
            out[1] = 0x00;
            out[2] = static_cast<std::uint8_t>(options_.payload >> 8);
            out[3] = static_cast<std::uint8_t>(options_.payload);
            fill_payload(out + 4, options_.payload, client, seq, t);
            return 4 + static_cast<std::size_t>(options_.payload);
        }
        // A Send indication carrying XOR-PEER-ADDRESS and DATA. The header plus the 12-byte peer
        // attribute plus the 4-byte DATA header make 36 bytes. A 201-byte payload pads to 204, so
        // total is 240 and the length field holds 220.
        TxId id{};
        std::memcpy(id.data(), &seq, 4);
        std::memcpy(id.data() + 4, &client, 4);
        Bytes header;
        vemo::append_u16_be(header, 0x0016);
        vemo::append_u16_be(header, 0);
        vemo::append_u32_be(header, 0x2112A442);
        header.insert(header.end(), id.begin(), id.end());
        put_attr(header, 0x0012, xor_peer(peer_, id));
        vemo::append_u16_be(header, 0x0013);
        vemo::append_u16_be(header, static_cast<std::uint16_t>(options_.payload));
        std::size_t padded = (static_cast<std::size_t>(options_.payload) + 3) & ~std::size_t{3};
        std::size_t total = header.size() + padded;
        header[2] = static_cast<std::uint8_t>((total - 20) >> 8);
        header[3] = static_cast<std::uint8_t>(total - 20);
        std::memcpy(out, header.data(), header.size());
        // The padding is zeroed here because fill_payload clears only the payload's own bytes.
        std::memset(out + header.size(), 0, padded);
        fill_payload(out + header.size(), options_.payload, client, seq, t);
        return total;
    }

    // The payload inside an echoed message (ChannelData or a Data indication), or null.
    static const std::uint8_t* payload_of(const std::uint8_t* p, std::size_t n) {
        // If the top two bits are 01 the datagram is ChannelData, with the payload after a 4-byte
        // header. Otherwise only a Data indication is accepted, and its attributes are walked to
        // DATA. Any other STUN message, a truncated attribute or a payload under 16 bytes gives
        // null.
        if (n >= 4 && (p[0] & 0xC0) == 0x40) return n >= 4 + 16 ? p + 4 : nullptr;
        if (n < 20 || vemo::read_u16_be(p) != 0x0017) return nullptr;
        std::size_t pos = 20;
        while (pos + 4 <= n) {
            std::uint16_t t = vemo::read_u16_be(p + pos);
            std::size_t len = vemo::read_u16_be(p + pos + 2);
            if (pos + 4 + len > n) return nullptr;
            if (t == 0x0013) return len >= 16 ? p + pos + 4 : nullptr;
            pos += 4 + ((len + 3) & ~std::size_t{3});
        }
        return nullptr;
    }

private:
    const Options& options_;
    sockaddr_in peer_;
};

// ---- the echo peer ---------------------------------------------------------------------------

void echo_loop(int fd, const std::atomic<bool>& stop) {
    // Each echo socket shares one port. Received datagrams are sent back through the same headers:
    // msg_name still holds each sender's address, so every datagram returns to the relay address
    // it came from. The headers are rebuilt on every pass because each send shortens the iov
    // lengths to the received sizes.
    std::vector<std::array<std::uint8_t, 2048>> buffers(batch);
    std::vector<sockaddr_in> from(batch);
    std::vector<iovec> iov(batch);
    std::vector<mmsghdr> msgs(batch);
    while (!stop.load(std::memory_order_relaxed)) {
        for (std::size_t i = 0; i < batch; ++i) {
            iov[i] = {buffers[i].data(), buffers[i].size()};
            msgs[i].msg_hdr = {};
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // MSG_WAITFORONE blocks until one datagram arrives, then takes only what is already
        // queued, up to 64.
        int n = ::recvmmsg(fd, msgs.data(), batch, MSG_WAITFORONE, nullptr);
        if (n <= 0) continue;  // the receive timeout lets the stop flag be seen
        for (int i = 0; i < n; ++i) iov[i].iov_len = msgs[i].msg_len;
        int done = 0;
        while (done < n) {
            int m = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(n - done), 0);
            // A failed send drops the rest of the batch. The clients count those messages as
            // unanswered.
            if (m <= 0) break;
            done += m;
        }
    }
}

// ---- the traffic threads ---------------------------------------------------------------------

struct Shared {
    // All fields except stop are set by main before the traffic threads start and are only read
    // afterwards.
    const Options* options;
    sockaddr_in peer;
    Window window;
    std::uint64_t pace_start = 0;  // paced: the first thread's first send
    // Traffic threads keep receiving for this long, one second past the window, so late echoes of
    // window messages are still counted.
    std::uint64_t drain_end = 0;
    std::atomic<bool> stop{false};
};

// Each thread serves its own group of clients through one epoll set, with each event pointing back
// at its Client. No other thread touches those clients until the join.
void traffic_loop(Shared& shared, std::vector<Client*> clients, ThreadStats& stats, int thread_count,
                  int thread_index) {
    const Options& o = *shared.options;
    Framer framer(o, shared.peer);
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (auto* c : clients) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    }
    std::vector<std::array<std::uint8_t, 2048>> in(batch), out(batch);
    std::vector<iovec> in_iov(batch), out_iov(batch);
    std::vector<mmsghdr> in_msgs(batch), out_msgs(batch);
    // Receive and send headers are set once. msg_name stays null because every socket is
    // connected, and only the send lengths change per message.
    for (std::size_t i = 0; i < batch; ++i) {
        in_iov[i] = {in[i].data(), in[i].size()};
        in_msgs[i].msg_hdr = {};
        in_msgs[i].msg_hdr.msg_iov = &in_iov[i];
        in_msgs[i].msg_hdr.msg_iovlen = 1;
        out_msgs[i].msg_hdr = {};
        out_msgs[i].msg_hdr.msg_iov = &out_iov[i];
        out_msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const bool paced = o.rate > 0;
    // The per-thread interval makes the threads together send at the given rate. A rate of 1000
    // with 4 threads has each thread send every 4 ms.
    const std::uint64_t interval = paced ? static_cast<std::uint64_t>(1e9 * thread_count / o.rate) : 0;
    // The threads take turns: thread k sends k/threads of an interval after thread 0.
    std::uint64_t next_send = shared.pace_start + interval * static_cast<std::uint64_t>(thread_index) /
                                                      static_cast<std::uint64_t>(thread_count);
    // Zero makes the first loss check happen on the first pass.
    std::uint64_t next_loss_check = 0;
    std::size_t cursor = 0;
    const std::uint64_t send_end = shared.window.end;  // nothing is sent after the window

    // One timestamp is used for the whole batch. count is at most 64: the window, the echoes of
    // one receive, or the slots freed by a loss check.
    auto send_batch = [&](Client& c, int count) {
        std::uint64_t t = now_ns();
        for (int i = 0; i < count; ++i) {
            std::size_t len = framer.frame(out[static_cast<std::size_t>(i)].data(), c.index, c.next_seq++, t);
            out_iov[static_cast<std::size_t>(i)] = {out[static_cast<std::size_t>(i)].data(), len};
        }
        int done = 0;
        while (done < count) {
            int m = ::sendmmsg(c.fd, out_msgs.data() + done, static_cast<unsigned>(count - done), 0);
            if (m <= 0) break;  // counted as lost when it does not come back
            done += m;
        }
        // Counted by send time, including messages whose sendmmsg failed.
        if (shared.window.contains(t)) stats.sent_in_window += static_cast<std::uint64_t>(count);
        if (!paced) {
            for (int i = 0; i < count; ++i) {
                int slot = std::countr_one(c.busy);  // free: a send only replaces an answered or lost one
                c.busy |= std::uint64_t{1} << slot;
                // Recovers the sequence number of the i-th message of the batch: with count 3 and
                // next_seq now 10, the slots get 7, 8 and 9.
                c.slot_seq[static_cast<std::size_t>(slot)] = c.next_seq - static_cast<std::uint32_t>(count - i);
                c.slot_sent[static_cast<std::size_t>(slot)] = t;
            }
        }
    };
    // Closed loop: frees the slot of an echoed message; false for an echo of a message
    // already given up as lost (or a duplicate).
    auto answered = [](Client& c, std::uint32_t seq) {
        // Scans only the busy slots, lowest bit first, and frees the one holding seq.
        for (std::uint64_t b = c.busy; b != 0; b &= b - 1) {
            int slot = std::countr_zero(b);
            if (c.slot_seq[static_cast<std::size_t>(slot)] == seq) {
                c.busy &= ~(std::uint64_t{1} << slot);
                return true;
            }
        }
        return false;
    };

    // Closed loop starts by filling every client's window.
    if (!paced) {
        for (auto* c : clients) send_batch(*c, o.window);
    }
    epoll_event events[64];
    for (;;) {
        std::uint64_t now = now_ns();
        if (now >= shared.drain_end) break;
        // Paced threads wait until the next due send. Otherwise a 20 ms timeout keeps the drain
        // end and loss checks on time when no echoes arrive.
        timespec timeout{0, 0};
        if (paced && now < send_end) {
            std::uint64_t wait = next_send > now ? next_send - now : 0;
            timeout = {static_cast<time_t>(wait / 1000000000ull), static_cast<long>(wait % 1000000000ull)};
        } else {
            timeout = {0, 20000000};
        }
        int n = ::epoll_pwait2(ep, events, 64, &timeout, nullptr);
        for (int e = 0; e < n; ++e) {
            Client& c = *static_cast<Client*>(events[e].data.ptr);
            for (;;) {
                // Each receive gives every buffer its full 2048 bytes.
                for (std::size_t i = 0; i < batch; ++i) in_iov[i].iov_len = in[i].size();
                int got = ::recvmmsg(c.fd, in_msgs.data(), batch, MSG_DONTWAIT, nullptr);
                if (got <= 0) break;
                std::uint64_t t = now_ns();
                int echoes = 0;
                for (int i = 0; i < got; ++i) {
                    const std::uint8_t* p = Framer::payload_of(in[static_cast<std::size_t>(i)].data(),
                                                               in_msgs[static_cast<std::size_t>(i)].msg_len);
                    if (!p) continue;
                    std::uint32_t seq;
                    std::uint64_t sent;
                    std::memcpy(&seq, p + 4, 4);
                    std::memcpy(&sent, p + 8, 8);
                    // Arrival time feeds throughput, while send time feeds loss and RTT. An echo
                    // of a window message that arrives in the drain second therefore still counts
                    // as answered.
                    if (shared.window.contains(t)) ++stats.received_in_window;
                    if (shared.window.contains(sent)) {
                        ++stats.echoed_of_window;
                        stats.rtt_ns.push_back(
                            static_cast<std::uint32_t>(std::min<std::uint64_t>(t - sent, 0xFFFFFFFFu)));
                    }
                    // Only echoes that free a slot trigger a new send, so duplicates and late
                    // echoes of messages already declared lost never raise the number in flight
                    // above the window.
                    if (!paced && answered(c, seq)) ++echoes;
                }
                if (echoes > 0 && t < send_end) send_batch(c, echoes);
                // A short batch means the socket is drained.
                if (got < static_cast<int>(batch)) break;
            }
        }
        now = now_ns();
        if (paced) {
            // Every due message, round robin over this thread's clients.
            while (now < send_end && next_send <= now) {
                send_batch(*clients[cursor], 1);
                cursor = (cursor + 1) % clients.size();
                next_send += interval;
            }
        } else if (now < send_end && now >= next_loss_check) {
            // A message not back after half a second is lost; another takes its place, so the
            // window stays full.
            next_loss_check = now + 100000000ull;
            for (auto* c : clients) {
                int lost = 0;
                for (std::uint64_t b = c->busy; b != 0; b &= b - 1) {
                    int slot = std::countr_zero(b);
                    if (now - c->slot_sent[static_cast<std::size_t>(slot)] > 500000000ull) {
                        c->busy &= ~(std::uint64_t{1} << slot);
                        ++lost;
                    }
                }
                stats.lost_declared += static_cast<std::uint64_t>(lost);
                if (lost > 0) send_batch(*c, lost);
            }
        }
    }
    ::close(ep);
}

// Binds to a kernel-chosen loopback port and connects to the server. It requests 4 MiB buffers
// each way.
int open_connected_udp(const sockaddr_in& to) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) die("bind");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) die("connect");
    return fd;
}

// 0 once the server answers a STUN Binding request within two seconds.
int probe_command(const std::string& server) {
    // Twenty Binding requests, each given up to 100 ms. Success needs a Binding success response
    // type (0x0101) with the same id.
    int fd = open_connected_udp(parse_endpoint(server));
    for (int attempt = 0; attempt < 20; ++attempt) {
        TxId id{};
        id[0] = static_cast<std::uint8_t>(attempt);
        id[11] = 0x42;
        Bytes msg = encode(0x0001, id, {}, nullptr);
        (void)::send(fd, msg.data(), msg.size(), 0);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            std::uint8_t buf[1500];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n >= 20 && buf[0] == 0x01 && buf[1] == 0x01 && std::memcmp(buf + 8, id.data(), 12) == 0) return 0;
        }
    }
    return 1;
}

int free_port_command() {
    // The kernel picks a UDP port and a TCP bind to that port is tried. Both sockets are closed
    // before the port is printed, so it was free for both only at the time of the check.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
        socklen_t len = sizeof a;
        ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
        int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(t);
        ::close(u);
        if (ok) {
            std::printf("%u\n", ntohs(a.sin_port));
            return 0;
        }
    }
    die("no free port");
}

// Reorders v in place with nth_element. The index is q times the size, clamped to the last
// element: 1000 samples at 0.99 give index 990.
std::uint64_t percentile(std::vector<std::uint32_t>& v, double q) {
    if (v.empty()) return 0;
    std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

}  // namespace

int main(int argc, char** argv) {
    // Subcommands are matched before the options are parsed, so they need neither --server nor the
    // secret.
    if (argc == 2 && std::string(argv[1]) == "free-port") return free_port_command();
    if (argc == 3 && std::string(argv[1]) == "probe") return probe_command(argv[2]);
    Options o = parse_options(argc, argv);
    ::prctl(PR_SET_TIMERSLACK, 1000UL);

    // Server memory before this run allocates anything.
    Resident idle = resident(o.server_pid);

    // The echo peer: one port, several sockets sharing it.
    std::vector<int> echo_fds;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The first socket binds port 0 and getsockname writes the chosen port into peer. Later
    // sockets bind that same port through SO_REUSEPORT. The 100 ms receive timeout bounds how long
    // an echo thread takes to see stop.
    for (int i = 0; i < o.echo_threads; ++i) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1, size = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        timeval tv{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) die("bind echo peer");
        socklen_t len = sizeof peer;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&peer), &len);
        echo_fds.push_back(fd);
    }
    Shared shared;
    shared.options = &o;
    shared.peer = peer;
    std::vector<std::thread> echoes;
    for (int fd : echo_fds) echoes.emplace_back(echo_loop, fd, std::cref(shared.stop));

    // Every client allocates and binds its channel (or permission) before traffic starts.
    std::vector<Client> clients(static_cast<std::size_t>(o.clients));
    // The username is the expiry one hour ahead followed by ":bench-" and the index, one user per
    // client.
    std::uint64_t expiry = static_cast<std::uint64_t>(std::time(nullptr)) + 3600;
    for (int i = 0; i < o.clients; ++i) {
        Client& c = clients[static_cast<std::size_t>(i)];
        c.index = static_cast<std::uint32_t>(i);
        c.username = std::to_string(expiry) + ":bench-" + std::to_string(i);
        std::string password = vemo::turn_password(vemo::as_bytes(o.secret), c.username);
        auto key = vemo::long_term_key(c.username, "vemo-turn", password);
        c.key.assign(key.begin(), key.end());
        // A server may still hold an allocation for a port an earlier run used (437): that
        // client moves to another port.
        for (int attempt = 0;; ++attempt) {
            // A new socket per attempt gives a new local port. Only 437 is retried, with up to
            // five attempts in all.
            c.fd = open_connected_udp(o.server);
            // Allocate with REQUESTED-TRANSPORT 17 (UDP).
            auto r = exchange(c, 0x0003, {{0x0019, Bytes{17, 0, 0, 0}}});
            if (!r) die("Allocate: no answer");
            if (r->error == 0) break;
            if (r->error != 437 || attempt == 4) die("Allocate failed with " + std::to_string(r->error));
            ::close(c.fd);
        }
        if (o.channel) {
            TxId unused{};
            // ChannelBind of channel 0x4000 to the echo peer. Otherwise CreatePermission for the
            // peer's address.
            request(c, 0x0009, {{0x000C, Bytes{0x40, 0x00, 0, 0}}, {0x0012, xor_peer(peer, unused)}}, "ChannelBind");
        } else {
            TxId unused{};
            request(c, 0x0008, {{0x0012, xor_peer(peer, unused)}}, "CreatePermission");
        }
    }
    // Server memory once every client holds its allocation.
    Resident allocated = resident(o.server_pid);

    std::uint64_t start = now_ns();
    shared.pace_start = start + 1000000;  // once every thread has started
    // With the defaults the window runs from 2 s to 12 s after start and the drain ends at 13 s.
    shared.window.start = start + static_cast<std::uint64_t>(o.warmup * 1e9);
    shared.window.end = shared.window.start + static_cast<std::uint64_t>(o.duration * 1e9);
    shared.drain_end = shared.window.end + 1000000000ull;

    std::vector<ThreadStats> stats(static_cast<std::size_t>(o.threads));
    std::vector<std::vector<Client*>> groups(static_cast<std::size_t>(o.threads));
    // Clients are dealt out round robin: 10 clients on 4 threads give groups of 3, 3, 2 and 2.
    for (std::size_t i = 0; i < clients.size(); ++i) groups[i % groups.size()].push_back(&clients[i]);
    std::vector<std::thread> traffic;
    for (std::size_t t = 0; t < groups.size(); ++t)
        traffic.emplace_back(traffic_loop, std::ref(shared), groups[t], std::ref(stats[t]), o.threads,
                             static_cast<int>(t));

    // The server's CPU time over the measured window.
    std::uint64_t cpu_start = 0, cpu_end = 0;
    // clock_nanosleep returns the error number itself instead of setting errno, so an interrupted
    // absolute sleep is simply resumed.
    auto sleep_until = [](std::uint64_t t) {
        timespec ts{static_cast<time_t>(t / 1000000000ull), static_cast<long>(t % 1000000000ull)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
    };
    sleep_until(shared.window.start);
    // Server CPU time is read at the window's start and end only.
    if (o.server_pid) cpu_start = process_cpu_ns(o.server_pid);
    sleep_until(shared.window.end);
    if (o.server_pid) cpu_end = process_cpu_ns(o.server_pid);
    for (auto& t : traffic) t.join();

    for (auto& c : clients) {
        // Refresh with lifetime 0 ends the allocation; the figures are taken by now, so an
        // answer that does not come is only reported.
        auto ended = exchange(c, 0x0004, {{0x000D, Bytes{0, 0, 0, 0}}});
        if (!ended || ended->error != 0) std::fprintf(stderr, "turn_load: a Refresh 0 was not answered with success\n");
        ::close(c.fd);
    }
    // Set once every client socket is closed; each echo thread leaves after its next receive
    // timeout.
    shared.stop = true;
    for (auto& t : echoes) t.join();

    ThreadStats total;
    for (auto& s : stats) {
        total.sent_in_window += s.sent_in_window;
        total.echoed_of_window += s.echoed_of_window;
        total.received_in_window += s.received_in_window;
        total.lost_declared += s.lost_declared;
        total.rtt_ns.insert(total.rtt_ns.end(), s.rtt_ns.begin(), s.rtt_ns.end());
    }
    // Throughput counts echoes by arrival time over the window's length. Loss compares echoes and
    // sends by send time, and is clamped at zero when printed because duplicate echoes are counted
    // too.
    double per_second = static_cast<double>(total.received_in_window) / o.duration;
    double loss = total.sent_in_window == 0
                      ? 0
                      : 1.0 - static_cast<double>(total.echoed_of_window) / static_cast<double>(total.sent_in_window);
    // CPU nanoseconds divided by 1000 give microseconds per echoed message.
    double cpu_per_msg_us = total.received_in_window == 0 ? 0
                                                          : static_cast<double>(cpu_end - cpu_start) / 1000.0 /
                                                                static_cast<double>(total.received_in_window);
    std::printf(
        "RESULT echoed_per_s=%.0f loss=%.5f rtt_p50_us=%.1f rtt_p99_us=%.1f server_cpu_s=%.3f "
        "server_cpu_us_per_msg=%.3f sent=%llu echoed=%llu rss_idle_kb=%llu rss_allocations_kb=%llu "
        "anon_idle_kb=%llu anon_allocations_kb=%llu allocations=%d\n",
        per_second, std::max(0.0, loss), static_cast<double>(percentile(total.rtt_ns, 0.50)) / 1000.0,
        static_cast<double>(percentile(total.rtt_ns, 0.99)) / 1000.0, static_cast<double>(cpu_end - cpu_start) / 1e9,
        cpu_per_msg_us, static_cast<unsigned long long>(total.sent_in_window),
        static_cast<unsigned long long>(total.echoed_of_window), static_cast<unsigned long long>(idle.rss),
        static_cast<unsigned long long>(allocated.rss), static_cast<unsigned long long>(idle.anon),
        static_cast<unsigned long long>(allocated.anon), o.clients);
    return 0;
}
