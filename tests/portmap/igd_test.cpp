// The UPnP IGD client's network side against a scripted gateway on loopback: an SSDP responder
// and an HTTP server in this process, with the mapper's gateway set to 127.0.0.1. Discovery's
// trust and stop rules, the method step's retry, read-back and clean-up, and the HTTP client's
// deadline and socket errors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "portmap/http_client.hpp"
#include "portmap/igd.hpp"
#include "portmap/igd_step.hpp"
#include "portmap/mapper.hpp"
#include "portmap/record.hpp"
#include "service/portmap_thread/portmap_thread.hpp"
#include "support/manual_clock.hpp"
#include "support/paths.hpp"

namespace vemo::portmap {

// Failures print as their texts.
void PrintTo(const PortMapError& e, std::ostream* out) { *out << e.text(); }

namespace {

using namespace std::chrono_literals;

// Builds an IPv4 socket address from dotted text and a port in host order. The inet_pton result is
// not checked, so the text must be a valid address.
sockaddr_in loopback(const char* ip, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

// Opens a socket bound to ip on a port the kernel picks. It throws if socket or bind fails, so a
// broken fixture stops the test at once.
int bound_socket(int type, const char* ip) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(ip, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
    return fd;
}

// Reads back, in host order, the port the kernel chose for fd.
std::uint16_t port_of(int fd) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    return ntohs(sa.sin_port);
}

// What the fake gateway parsed from one request. action is the text after # in the SOAPAction
// header, and body is everything after the head.
struct HttpCall {
    std::string method, path, action, body;
};

// A gateway on 127.0.0.1: answers each M-SEARCH with the scripted datagrams (each from
// 127.0.0.1 or from 127.0.0.2, another host) and each HTTP request with its handler's text.
class FakeGateway {
public:
    struct Answer {
        const char* from;  // "127.0.0.1" (the gateway) or another loopback address
        std::string text;
    };
    using Handler = std::function<std::string(const HttpCall&)>;

    FakeGateway() {
        ssdp_ = bound_socket(SOCK_DGRAM, "127.0.0.1");
        gateway_udp_ = bound_socket(SOCK_DGRAM, "127.0.0.1");
        other_udp_ = bound_socket(SOCK_DGRAM, "127.0.0.2");
        http_ = bound_socket(SOCK_STREAM, "127.0.0.1");
        ::listen(http_, 16);
        thread_ = std::thread([this] { run(); });
    }
    // Stops and joins the thread before closing any socket, so run and serve_http never use a
    // closed descriptor. Connections held open for silence are closed last.
    ~FakeGateway() {
        stop_ = true;
        thread_.join();
        for (int fd : {ssdp_, gateway_udp_, other_udp_, http_}) ::close(fd);
        for (int fd : silent_) ::close(fd);
    }

    std::uint16_t ssdp_port() const { return port_of(ssdp_); }
    std::uint16_t http_port() const { return port_of(http_); }
    // The base URL for LOCATION headers and control URLs that point at this fake's HTTP listener.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(http_port()); }

    // answers_, handler_ and calls_ are shared with the serving thread, so each is touched only
    // under mutex_. Readers get copies.
    void set_answers(std::vector<Answer> answers) {
        std::lock_guard lock(mutex_);
        answers_ = std::move(answers);
    }
    void set_handler(Handler h) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(h);
    }
    std::vector<HttpCall> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Counts every datagram received on the SSDP socket, including searches that get no answer.
    int searches() const { return searches_; }

private:
    // Polls both listeners with a 20 ms timeout, so a stop request is noticed within about that
    // time. Each wake-up handles at most one search and one HTTP connection.
    void run() {
        while (!stop_) {
            pollfd p[2] = {{ssdp_, POLLIN, 0}, {http_, POLLIN, 0}};
            if (::poll(p, 2, 20) <= 0) continue;
            if (p[0].revents & POLLIN) answer_search();
            if (p[1].revents & POLLIN) serve_http();
        }
    }

    // Answers only a search that names InternetGatewayDevice:2 and drops the other, so each round
    // yields one set of answers. The answers are copied under the lock and sent without it. Each
    // one goes from the socket bound to its from address to the searcher's own address.
    void answer_search() {
        char buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = ::recvfrom(ssdp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) return;
        ++searches_;
        // Two search targets per round: answer the first only, like a device of one version.
        if (std::string_view(buffer, static_cast<std::size_t>(n)).find("InternetGatewayDevice:2") == std::string::npos)
            return;
        std::vector<Answer> answers;
        {
            std::lock_guard lock(mutex_);
            answers = answers_;
        }
        for (const auto& a : answers) {
            int fd = std::string(a.from) == "127.0.0.1" ? gateway_udp_ : other_udp_;
            ::sendto(fd, a.text.data(), a.text.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    // Reads one request for at most 2 s. Once the head is complete, the bytes needed are the
    // head's end plus 4 plus any Content-Length value that appears before the blank line. For
    // example, a head ending at offset 200 with Content-Length: 50 needs 254 bytes. Reading stops
    // once that many bytes are in, or when the peer closes.
    void serve_http() {
        int fd = ::accept4(http_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string in;
        char buffer[4096];
        auto deadline = std::chrono::steady_clock::now() + 2s;
        std::size_t need = std::string::npos;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            in.append(buffer, static_cast<std::size_t>(n));
            auto end = in.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            if (need == std::string::npos) {
                need = end + 4;
                auto at = in.find("Content-Length: ");
                // Finds only the exact spelling Content-Length: with one space, which is the form
                // build_http_request writes.
                if (at != std::string::npos && at < end) need += std::stoul(in.substr(at + 16));
            }
            if (in.size() >= need) break;
        }
        HttpCall call;
        // The request line is split on spaces into method and path. A line with fewer than two
        // words leaves both empty.
        const std::string request_line = in.substr(0, in.find("\r\n"));
        auto words = split(request_line, ' ');
        if (words.size() >= 2) {
            call.method = std::string(words[0]);
            call.path = std::string(words[1]);
        }
        auto action = in.find("SOAPAction: \"");
        if (action != std::string::npos) {
            // The action is the text from just after # up to the next double quote.
            auto hash = in.find('#', action);
            call.action = in.substr(hash + 1, in.find('"', hash) - hash - 1);
        }
        auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) call.body = in.substr(end + 4);
        // The call is recorded and the handler copied under the lock. The handler then runs
        // without the lock held, so building a reply never blocks the test thread's getters.
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
            handler = handler_;
        }
        // With no handler the reply is empty, so the client sees the connection close with no
        // bytes. The reply text silence is a marker: that connection is kept open and never
        // answered, which makes the client wait out its deadline.
        std::string reply = handler ? handler(call) : "";
        if (reply != "silence") {
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(fd);
        } else {
            silent_.push_back(fd);  // held open until the gateway goes
        }
    }

    int ssdp_ = -1, gateway_udp_ = -1, other_udp_ = -1, http_ = -1;
    // stop_ and searches_ are atomics because both the test thread and the serving thread use them
    // without the mutex.
    std::atomic<bool> stop_{false};
    std::atomic<int> searches_{0};
    std::mutex mutex_;
    std::vector<Answer> answers_;
    Handler handler_;
    std::vector<HttpCall> calls_;
    // Connections left unanswered for the silence marker. The destructor closes them.
    std::vector<int> silent_;
    std::thread thread_;
};

// An SSDP search answer for an IGD version 2 device, pointing at the given LOCATION.
std::string search_answer(const std::string& location) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n"
           "LOCATION: " +
           location + "\r\n\r\n";
}

// A complete HTTP response whose Content-Length matches the body, so the client can tell where the
// body ends.
std::string http_reply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A minimal device description that lists one service with its type and control URL.
std::string description(const std::string& service_type, const std::string& control) {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><serviceList><service>"
           "<serviceType>" +
           service_type + "</serviceType><controlURL>" + control +
           "</controlURL></service></serviceList></device></root>";
}

// A SOAP success envelope. Its body element is the action name followed by Response, and it holds
// args as the output arguments.
std::string soap_ok(const std::string& action, const std::string& args = "") {
    return http_reply(200,
                      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                      "<s:Body><u:" +
                          action + "Response xmlns:u=\"x\">" + args + "</u:" + action +
                          "Response></s:Body></s:Envelope>");
}

// A SOAP fault with HTTP status 500 carrying a UPnP error code. Here 725 stands for a gateway that
// grants only permanent leases, 714 for a missing entry, and 718 for a conflict.
std::string soap_fault(int code) {
    return http_reply(500,
                      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
                      "<faultcode>s:Client</faultcode><detail><UPnPError><errorCode>" +
                          std::to_string(code) + "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
}

// The two WAN IP connection service versions. Only version 2 gets AddAnyPortMapping in these
// tests.
const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const std::string ip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";

// The value of one argument in a SOAP body.
std::string argument(const std::string& body, const std::string& name) {
    auto start = body.find("<" + name + ">");
    if (start == std::string::npos) return "(none)";
    start += name.size() + 2;
    return body.substr(start, body.find("</" + name + ">") - start);
}

// A router whose IGD answers the actions from a script: each action's replies are used in
// order, the last one repeated.
struct ScriptedIgd {
    // Replies for each SOAP action, used in order. The last one stays and is repeated for later
    // calls. An action with no replies at all gets an empty 500 response.
    std::map<std::string, std::deque<std::string>> replies;
    std::string description_text;

    // A GET always returns the description, whatever its path.
    std::string operator()(const HttpCall& call) {
        if (call.method == "GET") return http_reply(200, description_text);
        auto& queue = replies[call.action];
        if (queue.empty()) return http_reply(500, "");
        std::string r = queue.front();
        if (queue.size() > 1) queue.pop_front();
        return r;
    }
};

// Each test gets a fresh fake gateway. It is started when the fixture is built and stopped when
// the test ends.
class IgdTest : public ::testing::Test {
protected:
    FakeGateway gateway;

    // A mapper that uses UPnP IGD only, with both the gateway and the SSDP target on the fake, so
    // discovery and control stay on loopback. timeout bounds each request to the gateway.
    Mapper make_mapper(bool allow_permanent = true, Duration timeout = 600ms) {
        MapperConfig config;
        config.methods = {PortMapMethod::Upnp};
        config.gateway = Ipv4Octets{127, 0, 0, 1};
        config.ssdp = SocketAddress::v4({127, 0, 0, 1}, gateway.ssdp_port());
        config.request_timeout = timeout;
        config.allow_permanent = allow_permanent;
        auto m = Mapper::create(std::move(config));
        if (!m) throw std::runtime_error(m.error().text());
        return std::move(*m);
    }

    // A gateway that is found at once, with the scripted IGD behind it.
    void serve(std::shared_ptr<ScriptedIgd> igd) {
        // The single answer comes from the gateway's own address, as discovery requires.
        gateway.set_answers({{"127.0.0.1", search_answer(gateway.base() + "/rootDesc.xml")}});
        gateway.set_handler([igd](const HttpCall& c) { return (*igd)(c); });
    }

    // The mapping thread on this gateway: UPnP IGD only, two relay ports, the record in `dir`.
    MappingThreadConfig thread_config(const test::TempDir& dir, std::uint64_t min_relay_ports) {
        MappingThreadConfig config;
        config.mapper.methods = {PortMapMethod::Upnp};
        config.mapper.gateway = Ipv4Octets{127, 0, 0, 1};
        config.mapper.ssdp = SocketAddress::v4({127, 0, 0, 1}, gateway.ssdp_port());
        config.mapper.request_timeout = 600ms;
        config.record_path = dir.file("node.state.mappings");
        // Two relay ports plus the listener's UDP and TCP mappings make the four leases that the
        // thread tests count.
        config.relay_ports = 2;
        config.min_relay_ports = min_relay_ports;
        config.bind = {127, 0, 0, 1};
        config.listen_port = 40123;
        config.local_test = true;  // the documentation address of the scripted router is accepted
        return config;
    }

    // Lists the fake's calls in order, each as GET plus its path or as the SOAP action name; this
    // is the form the tests compare.
    std::vector<std::string> actions() {
        std::vector<std::string> out;
        for (const auto& c : gateway.calls()) out.push_back(c.method == "GET" ? "GET " + c.path : c.action);
        return out;
    }
};

// A UDP request for internal and external port 3478, for one hour unless a lifetime is given.
MapRequest udp_request(Duration lifetime = 3600s) {
    MapRequest r;
    r.lifetime = lifetime;
    r.internal_port = 3478;
    r.external_port = 3478;
    r.protocol = PortMapProtocol::Udp;
    return r;
}

// Output arguments of GetSpecificPortMappingEntry. The tests vary the client and the description
// to decide whether a read-back counts the entry as ours.
std::string entry_args(const std::string& client, int port, const std::string& description, int lease) {
    return "<NewInternalPort>" + std::to_string(port) + "</NewInternalPort><NewInternalClient>" + client +
           "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" + description +
           "</NewPortMappingDescription><NewLeaseDuration>" + std::to_string(lease) + "</NewLeaseDuration>";
}

// An IGD that grants every action. It reports a fixed external address, reserves port 40000 for
// AddAnyPortMapping, and returns an entry that matches udp_request with the description vemo
// relay.
std::shared_ptr<ScriptedIgd> good_igd(const std::string& service_type = ip1) {
    auto igd = std::make_shared<ScriptedIgd>();
    igd->description_text = description(service_type, "/ctl/IPConn");
    igd->replies["AddPortMapping"] = {soap_ok("AddPortMapping")};
    igd->replies["AddAnyPortMapping"] = {soap_ok("AddAnyPortMapping", "<NewReservedPort>40000</NewReservedPort>")};
    igd->replies["GetSpecificPortMappingEntry"] = {
        soap_ok("GetSpecificPortMappingEntry", entry_args("127.0.0.1", 3478, "vemo relay", 3600))};
    igd->replies["GetExternalIPAddress"] = {
        soap_ok("GetExternalIPAddress", "<NewExternalIPAddress>203.0.113.9</NewExternalIPAddress>")};
    igd->replies["DeletePortMapping"] = {soap_ok("DeletePortMapping")};
    return igd;
}

// A 30-day request is asked as 604800 s, one week, and the lease reports that lifetime. The calls
// go description, add, read-back, external address. The second request adds three calls (4 + 3 =
// 7) without a new search. Release reads the entry before it deletes it.
TEST_F(IgdTest, MapsAndKeepsTheService) {
    auto igd = good_igd();
    serve(igd);
    Mapper mapper = make_mapper();
    auto lease = mapper.request_mapping(udp_request(30 * 24h));
    ASSERT_TRUE(lease) << lease.error().text();
    EXPECT_EQ(lease->method, PortMapMethod::Upnp);
    EXPECT_EQ(lease->external, (SocketAddress::v4({203, 0, 113, 9}, 3478)));
    EXPECT_EQ(lease->internal, (SocketAddress::v4({127, 0, 0, 1}, 3478)));
    EXPECT_EQ(lease->lifetime, 604800u);
    const auto& detail = std::get<UpnpLease>(lease->detail);
    EXPECT_EQ(format_http_url(detail.control_url), gateway.base() + "/ctl/IPConn");
    EXPECT_EQ(detail.description, "vemo relay");
    EXPECT_EQ(detail.service, WanService::WanIpConnection1);
    EXPECT_EQ(mapper.external_address(), (Ipv4Octets{203, 0, 113, 9}));
    EXPECT_EQ(actions(), (std::vector<std::string>{"GET /rootDesc.xml", "AddPortMapping", "GetSpecificPortMappingEntry",
                                                   "GetExternalIPAddress"}));
    // A lifetime of 30 days is asked as one week; the request carries our address and text.
    auto add = gateway.calls()[1];
    // calls()[1] is the add, the call right after the description GET.
    EXPECT_EQ(add.path, "/ctl/IPConn");
    EXPECT_EQ(argument(add.body, "NewLeaseDuration"), "604800");
    EXPECT_EQ(argument(add.body, "NewInternalClient"), "127.0.0.1");
    EXPECT_EQ(argument(add.body, "NewPortMappingDescription"), "vemo relay");
    EXPECT_EQ(argument(add.body, "NewProtocol"), "UDP");

    // The second request reuses the service without searching again.
    int searches = gateway.searches();
    auto again = mapper.request_mapping(udp_request());
    ASSERT_TRUE(again);
    EXPECT_EQ(gateway.searches(), searches);
    EXPECT_EQ(actions().size(), 7u);

    // Release: read the entry, then delete it.
    ASSERT_TRUE(release_upnp_mapping(mapper, *again));
    auto all = actions();
    EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
              (std::vector<std::string>{"GetSpecificPortMappingEntry", "DeletePortMapping"}));
}

// On version 2 the mapper uses AddAnyPortMapping and takes the granted port 40000 as the external
// port, not the asked 3478. The read-back then asks about port 40000.
TEST_F(IgdTest, AddAnyPortMappingOnVersionTwo) {
    auto igd = good_igd(ip2);
    igd->replies["GetSpecificPortMappingEntry"] = {
        soap_ok("GetSpecificPortMappingEntry", entry_args("127.0.0.1", 3478, "vemo relay", 3600))};
    serve(igd);
    Mapper mapper = make_mapper();
    auto lease = mapper.request_mapping(udp_request());
    ASSERT_TRUE(lease) << lease.error().text();
    EXPECT_EQ(lease->external.port, 40000);
    EXPECT_EQ(std::get<UpnpLease>(lease->detail).service, WanService::WanIpConnection2);
    EXPECT_EQ(actions()[1], "AddAnyPortMapping");
    EXPECT_EQ(argument(gateway.calls()[2].body, "NewExternalPort"), "40000");  // read back at the granted port
}

// The first add, with a 3600 s lease, is refused with 725 and then retried with lease 0. An entry
// lease of 0 gives a lease with no lifetime. The second mapper does not allow permanent leases, so
// the same refusal comes back as permanent_only.
TEST_F(IgdTest, PermanentOnlyGateway) {
    auto igd = good_igd();
    igd->replies["AddPortMapping"] = {soap_fault(725), soap_ok("AddPortMapping")};
    igd->replies["GetSpecificPortMappingEntry"] = {
        soap_ok("GetSpecificPortMappingEntry", entry_args("127.0.0.1", 3478, "vemo relay", 0))};
    serve(igd);
    Mapper mapper = make_mapper();
    auto lease = mapper.request_mapping(udp_request());
    ASSERT_TRUE(lease) << lease.error().text();
    EXPECT_EQ(lease->lifetime, std::nullopt);
    auto calls = gateway.calls();
    EXPECT_EQ(argument(calls[1].body, "NewLeaseDuration"), "3600");
    EXPECT_EQ(argument(calls[2].body, "NewLeaseDuration"), "0");

    // Without permission for permanent leases, the refusal ends the request.
    auto strict = good_igd();
    strict->replies["AddPortMapping"] = {soap_fault(725)};
    // Serving a new IGD replaces the handler. The fake keeps its earlier calls, so only the error
    // is checked here.
    serve(strict);
    Mapper refusing = make_mapper(false);
    auto refused = refusing.request_with_method(PortMapMethod::Upnp, udp_request());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), PortMapError::permanent_only());
}

// The read-back finds another client on the port, so the mapping is not taken as ours and no
// delete follows. The request fails as NoneGranted, and the method's own error is not_this_relays.
TEST_F(IgdTest, ReadBackOfSomeoneElsesMappingLeavesItAlone) {
    auto igd = good_igd();
    igd->replies["GetSpecificPortMappingEntry"] = {
        soap_ok("GetSpecificPortMappingEntry", entry_args("127.0.0.5", 3478, "vemo relay", 3600))};
    serve(igd);
    Mapper mapper = make_mapper();
    auto lease = mapper.request_mapping(udp_request());
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().kind, PortMapErrorKind::NoneGranted);
    EXPECT_EQ(mapper.method_errors().at(0).error, PortMapError::not_this_relays());
    EXPECT_EQ(actions(),
              (std::vector<std::string>{"GET /rootDesc.xml", "AddPortMapping", "GetSpecificPortMappingEntry"}));
}

TEST_F(IgdTest, ReadBackThatFailsIsIgnoredOnlyWhenTheGatewayAnswered) {
    // A refused read-back is ignored.
    auto igd = good_igd();
    // Fault 401 on the read-back still counts as an answer from the gateway, so the add stands.
    igd->replies["GetSpecificPortMappingEntry"] = {soap_fault(401)};
    serve(igd);
    Mapper mapper = make_mapper();
    EXPECT_TRUE(mapper.request_with_method(PortMapMethod::Upnp, udp_request()));

    // A failed external-address call removes the new mapping: the entry is read and deleted.
    auto failing = good_igd();
    // An unparsable external address counts as no external address. The mapping just made is then
    // read back and deleted, in that order.
    failing->replies["GetExternalIPAddress"] = {
        soap_ok("GetExternalIPAddress", "<NewExternalIPAddress>x</NewExternalIPAddress>")};
    serve(failing);
    Mapper second = make_mapper();
    auto lease = second.request_with_method(PortMapMethod::Upnp, udp_request());
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error(), PortMapError::invalid_reply("no external address"));
    auto all = actions();
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
              (std::vector<std::string>{"GetExternalIPAddress", "GetSpecificPortMappingEntry", "DeletePortMapping"}));
}

// An add that the gateway answers only after the deadline may still have been granted, and
// nothing would track it: the mapping on the asked port is taken back when it is ours, and only
// then. An add the gateway refused in time leaves everything alone.
TEST_F(IgdTest, AddAnsweredTooLateIsTakenBackWhenTheMappingIsOurs) {
    // Three read-back texts: the request's own entry, one that forwards to another client, and one
    // with another description. Only the first is ours.
    const std::string ours = soap_ok("GetSpecificPortMappingEntry", entry_args("127.0.0.1", 3478, "vemo relay", 3600));
    const std::string neighbours =
        soap_ok("GetSpecificPortMappingEntry", entry_args("127.0.0.5", 3478, "vemo relay", 3600));
    const std::string other_text =
        soap_ok("GetSpecificPortMappingEntry", entry_args("127.0.0.1", 3478, "someone else", 3600));
    // after_discovery is the call list after this mapper's description GET. error is what the
    // request returns.
    struct Case {
        const char* name;
        std::deque<std::string> add;
        std::string entry;
        PortMapError error;
        std::vector<std::string> after_discovery;
    };
    // The silence reply keeps the add's connection open, so the add ends at the 600 ms deadline as
    // no answer. Where 725 comes first, the permanent retry is the silent add.
    const Case cases[] = {
        {"late and ours",
         {"silence"},
         ours,
         PortMapError::no_answer(),
         {"AddPortMapping", "GetSpecificPortMappingEntry", "DeletePortMapping"}},
        {"late, then the port holds another client's mapping",
         {"silence"},
         neighbours,
         PortMapError::no_answer(),
         {"AddPortMapping", "GetSpecificPortMappingEntry"}},
        {"late, then the port holds a mapping with another description",
         {"silence"},
         other_text,
         PortMapError::no_answer(),
         {"AddPortMapping", "GetSpecificPortMappingEntry"}},
        {"late on the permanent retry",
         {soap_fault(725), "silence"},
         ours,
         PortMapError::no_answer(),
         {"AddPortMapping", "AddPortMapping", "GetSpecificPortMappingEntry", "DeletePortMapping"}},
        {"refused in time",
         {soap_fault(718)},
         ours,
         PortMapError::refused(PortMapMethod::Upnp, 718, "conflict with another mapping"),
         {"AddPortMapping"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto igd = good_igd();
        igd->replies["AddPortMapping"] = c.add;
        igd->replies["GetSpecificPortMappingEntry"] = {c.entry};
        serve(igd);
        // Skips calls from earlier cases; the +1 below also skips the description GET that each
        // new mapper makes.
        const std::size_t before = gateway.calls().size();
        Mapper mapper = make_mapper();
        auto lease = mapper.request_with_method(PortMapMethod::Upnp, udp_request());
        ASSERT_FALSE(lease);
        EXPECT_EQ(lease.error(), c.error);
        auto all = actions();
        ASSERT_GE(all.size(), before + 1);
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before) + 1, all.end()),
                  c.after_discovery);
        // Every delete in the fake's history, across all cases so far, must name the asked port
        // 3478 over UDP.
        for (const auto& call : gateway.calls())
            if (call.action == "DeletePortMapping") {
                EXPECT_EQ(argument(call.body, "NewExternalPort"), "3478");
                EXPECT_EQ(argument(call.body, "NewProtocol"), "UDP");
            }
    }
}

// A stop asked for while an add waits on a silent gateway: the mapping thread's release must end
// soon after, so the add's read-back (one more exchange) is skipped; without a stop it is made.
// A permanent mapping would never run out, so its read-back is made even then.
TEST_F(IgdTest, AddTooLateIsNotReadBackOnceAStopWasAsked) {
    struct Case {
        const char* name;
        bool stop;
        std::deque<std::string> add;
        std::vector<std::string> after_discovery;
    };
    const Case cases[] = {
        {"a stop during the add", true, {"silence"}, {"AddPortMapping"}},
        {"no stop", false, {"silence"}, {"AddPortMapping", "GetSpecificPortMappingEntry", "DeletePortMapping"}},
        {"a stop during the permanent retry",
         true,
         {soap_fault(725), "silence"},
         {"AddPortMapping", "AddPortMapping", "GetSpecificPortMappingEntry", "DeletePortMapping"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto igd = good_igd();
        igd->replies["AddPortMapping"] = c.add;
        igd->replies["GetSpecificPortMappingEntry"] = {
            soap_ok("GetSpecificPortMappingEntry", entry_args("127.0.0.1", 40123, "vemo relay", 7200))};
        // The stop is set from the fake's serving thread while the worker is still waiting on the
        // add.
        auto stop = std::make_shared<StopSignal>();
        gateway.set_answers({{"127.0.0.1", search_answer(gateway.base() + "/rootDesc.xml")}});
        gateway.set_handler([igd, stop, &c](const HttpCall& call) {
            if (c.stop && call.action == "AddPortMapping") stop->set();  // the supervisor's stop arrives
            return (*igd)(call);
        });
        const std::size_t before = gateway.calls().size();
        test::TempDir dir;
        // The worker's events are read from receiver after set_up returns. The last one must be a
        // failure with reason NoAnswer.
        auto [sender, receiver] = make_mapping_queue();
        MappingWorker worker(thread_config(dir, 2), stop, sender);
        // Every add is answered with silence, because the last scripted reply repeats, so set_up
        // fails.
        EXPECT_FALSE(worker.set_up());
        auto all = actions();
        ASSERT_GE(all.size(), before + 1);
        // The first call after earlier cases is this worker's description GET.
        EXPECT_EQ(all[before], "GET /rootDesc.xml");
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before) + 1, all.end()),
                  c.after_discovery);
        std::optional<MappingEvent> last;
        while (auto e = receiver.try_receive()) last = std::move(e);
        ASSERT_TRUE(last);
        EXPECT_EQ(std::get<mapping_event::Failed>(*last).reason, MappingReason::NoAnswer);
    }
}

// Fault 714 on the read-back means the entry is gone, so release succeeds without a delete. An
// entry with another description makes release fail as not_this_relays, also without a delete.
TEST_F(IgdTest, ReleaseOfAForgottenOrChangedMapping) {
    auto igd = good_igd();
    serve(igd);
    Mapper mapper = make_mapper();
    auto lease = mapper.request_mapping(udp_request());
    ASSERT_TRUE(lease);
    igd->replies["GetSpecificPortMappingEntry"] = {soap_fault(714)};
    EXPECT_TRUE(release_upnp_mapping(mapper, *lease));
    igd->replies["GetSpecificPortMappingEntry"] = {
        soap_ok("GetSpecificPortMappingEntry", entry_args("127.0.0.1", 3478, "changed", 3600))};
    auto foreign = release_upnp_mapping(mapper, *lease);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), PortMapError::not_this_relays());
    for (const auto& a : actions()) EXPECT_NE(a, "DeletePortMapping");
}

// A version 2 gateway that reserves the asked port, so the lease stays on 3478.
TEST_F(IgdTest, RenewAndVerify) {
    auto igd = good_igd(ip2);
    igd->replies["AddAnyPortMapping"] = {soap_ok("AddAnyPortMapping", "<NewReservedPort>3478</NewReservedPort>")};
    serve(igd);
    Mapper mapper = make_mapper();
    auto lease = mapper.request_mapping(udp_request(7200s));
    ASSERT_TRUE(lease) << lease.error().text();

    // Renewal uses AddPortMapping even on version 2, with the lease's own duration.
    igd->replies["GetExternalIPAddress"] = {
        soap_ok("GetExternalIPAddress", "<NewExternalIPAddress>203.0.113.10</NewExternalIPAddress>")};
    // The renewal's add is the second-to-last call, just before the external-address call.
    auto renewed = renew_upnp_lease(mapper, *lease).result;
    ASSERT_TRUE(renewed) << renewed.error().text();
    auto calls = gateway.calls();
    EXPECT_EQ(calls[calls.size() - 2].action, "AddPortMapping");
    EXPECT_EQ(argument(calls[calls.size() - 2].body, "NewLeaseDuration"), "7200");
    // The renewed lease takes the new external address and keeps the 7200 s duration.
    EXPECT_EQ(renewed->external, (SocketAddress::v4({203, 0, 113, 10}, 3478)));
    EXPECT_EQ(renewed->lifetime, 7200u);

    // A permanent lease stays permanent and is renewed with duration 0.
    Lease permanent = *lease;
    permanent.lifetime.reset();
    auto kept = renew_upnp_lease(mapper, permanent).result;
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->lifetime, std::nullopt);
    calls = gateway.calls();
    EXPECT_EQ(argument(calls[calls.size() - 2].body, "NewLeaseDuration"), "0");

    auto check = [&](const Lease& l) { return *verify_upnp_lease(mapper, l); };
    EXPECT_TRUE(check(*lease));
    // A disabled entry makes verification false. Fault 714 also gives false, since the entry is
    // missing. Other faults such as 501 are returned as errors.
    igd->replies["GetSpecificPortMappingEntry"] = {
        soap_ok("GetSpecificPortMappingEntry",
                "<NewInternalPort>3478</NewInternalPort><NewInternalClient>127.0.0.1</NewInternalClient><NewEnabled>0"
                "</NewEnabled><NewPortMappingDescription>vemo relay</NewPortMappingDescription><NewLeaseDuration>10"
                "</NewLeaseDuration>")};
    EXPECT_FALSE(check(*lease));
    igd->replies["GetSpecificPortMappingEntry"] = {soap_fault(714)};
    EXPECT_FALSE(check(*lease));
    igd->replies["GetSpecificPortMappingEntry"] = {soap_fault(501)};
    EXPECT_EQ(verify_upnp_lease(mapper, *lease).error(),
              PortMapError::refused(PortMapMethod::Upnp, 501, "action failed"));

    Lease pcp = *lease;
    pcp.method = PortMapMethod::Pcp;
    pcp.detail = PcpLease{};
    EXPECT_EQ(verify_upnp_lease(mapper, pcp).error(), PortMapError::other_method());
    Lease elsewhere = *lease;
    elsewhere.gateway = {127, 0, 0, 9};
    EXPECT_EQ(renew_upnp_lease(mapper, elsewhere).result.error(), PortMapError::not_local_gateway());
}

TEST_F(IgdTest, DiscoveryTrustsOnlyTheGateway) {
    struct Case {
        std::string name;
        std::vector<FakeGateway::Answer> answers;
        std::string description_text;
        PortMapError want;
    };
    const std::string good = search_answer(gateway.base() + "/rootDesc.xml");
    const Case cases[] = {
        {"silence", {}, "", PortMapError::no_answer()},
        {"a valid answer from another host", {{"127.0.0.2", good}}, description(ip1, "/c"), PortMapError::no_answer()},
        {"a location on another host",
         {{"127.0.0.1", search_answer("http://127.0.0.2:80/d.xml")}},
         "",
         PortMapError::not_local_gateway()},
        {"not a search answer",
         {{"127.0.0.1", "HTTP/1.1 404 Not Found\r\n\r\n"}},
         "",
         PortMapError::invalid_reply("not a search answer")},
        {"oversized", {{"127.0.0.1", good + std::string(2048, ' ')}}, "", PortMapError::invalid_reply("oversized")},
        {"no WAN service",
         {{"127.0.0.1", good}},
         description("urn:x:service:Other:1", "/c"),
         PortMapError::no_wan_service()},
        {"control URL on another host",
         {{"127.0.0.1", good}},
         description(ip1, "http://127.0.0.2:5000/c"),
         PortMapError::not_local_gateway()},
        {"bad description",
         {{"127.0.0.1", good}},
         "<!DOCTYPE x><root/>",
         PortMapError::invalid_reply("document type declarations are refused")},
    };
    for (const auto& c : cases) {
        gateway.set_answers(c.answers);
        std::string text = c.description_text;
        gateway.set_handler([text](const HttpCall&) { return http_reply(200, text); });
        Mapper mapper = make_mapper(true, 300ms);
        auto found = discover_igd(mapper);
        ASSERT_FALSE(found) << c.name;
        EXPECT_EQ(found.error(), c.want) << c.name << ": " << found.error().text();
    }
    EXPECT_TRUE(gateway.calls().size() <= 3u);  // only the cases whose location was the gateway's
}

// Ten answers repeat five locations twice each. Each location is fetched only once and only the
// first four are fetched, so the fifth is never asked. Every fetch gets 404, which leaves
// description unavailable.
TEST_F(IgdTest, DiscoveryFetchesEachLocationOnceAndAtMostFour) {
    std::vector<FakeGateway::Answer> answers;
    for (int i = 1; i <= 5; ++i) {
        std::string a = search_answer(gateway.base() + "/d" + std::to_string(i) + ".xml");
        answers.push_back({"127.0.0.1", a});
        answers.push_back({"127.0.0.1", a});
    }
    gateway.set_answers(answers);
    gateway.set_handler([](const HttpCall&) { return http_reply(404, ""); });
    Mapper mapper = make_mapper(true, 400ms);
    auto found = discover_igd(mapper);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), PortMapError::invalid_reply("description unavailable"));
    std::vector<std::string> paths;
    for (const auto& c : gateway.calls()) paths.push_back(c.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/d1.xml", "/d2.xml", "/d3.xml", "/d4.xml"}));
}

// A router that grants only permanent leases and later refuses to keep one relay port: the
// mapping thread gives that port up, but the router may still forward it, so its record entry
// stays for the next start to remove.
TEST_F(IgdTest, GivenUpPermanentRelayMappingStaysRecorded) {
    // Set after set_up to the fourth lease's port; from then on the handler refuses adds on that
    // port with 501.
    std::atomic<int> refused_port{0};
    gateway.set_answers({{"127.0.0.1", search_answer(gateway.base() + "/rootDesc.xml")}});
    // Adds with a nonzero lease get 725, so only permanent adds succeed. The read-back reports an
    // entry for whatever port was asked, with lease 0.
    gateway.set_handler([&refused_port](const HttpCall& c) -> std::string {
        if (c.method == "GET") return http_reply(200, description(ip1, "/ctl/IPConn"));
        const std::string port = argument(c.body, "NewExternalPort");
        if (c.action == "AddPortMapping") {
            if (port == std::to_string(refused_port.load())) return soap_fault(501);
            if (argument(c.body, "NewLeaseDuration") != "0") return soap_fault(725);
            return soap_ok("AddPortMapping");
        }
        if (c.action == "GetSpecificPortMappingEntry")
            return soap_ok("GetSpecificPortMappingEntry", entry_args("127.0.0.1", std::stoi(port), "vemo relay", 0));
        if (c.action == "GetExternalIPAddress")
            return soap_ok("GetExternalIPAddress", "<NewExternalIPAddress>203.0.113.9</NewExternalIPAddress>");
        return soap_ok(c.action);
    });

    // A manual clock makes each upkeep cycle run at an exact chosen time.
    test::ManualClock clock;
    const auto start = clock.monotonic();
    test::TempDir dir;
    MappingThreadConfig config = thread_config(dir, 1);
    config.mapper.clock = &clock;
    auto [sender, receiver] = make_mapping_queue();
    auto stop = std::make_shared<StopSignal>();
    MappingWorker worker(config, stop, sender);
    ASSERT_TRUE(worker.set_up());
    ASSERT_EQ(worker.leases().size(), 4u);
    for (const auto& t : worker.leases()) ASSERT_FALSE(t.lease.lifetime);
    const std::uint16_t given_up = worker.leases()[3].lease.external.port;
    refused_port = given_up;

    // Renewed every 1800 s; the refused one is retried every 30 s and asked afresh after its
    // fifth failure, which is refused too: it is dropped.
    for (std::int64_t s : {1800, 1830, 1860, 1890, 1920}) {
        clock.set_monotonic(start + std::chrono::seconds(s));
        ASSERT_TRUE(worker.upkeep_cycle());
    }
    // One lease has been dropped, but the record still lists all four. The dropped one's entry has
    // no expiry, because its lease was permanent.
    ASSERT_EQ(worker.leases().size(), 3u);
    auto recorded = read_mapping_record(config.record_path);
    ASSERT_TRUE(recorded);
    ASSERT_EQ(recorded->entries.size(), 4u);
    auto kept = std::find_if(recorded->entries.begin(), recorded->entries.end(),
                             [&](const MappingRecord& e) { return e.external_port == given_up; });
    ASSERT_NE(kept, recorded->entries.end());
    EXPECT_FALSE(kept->expiry);

    // The final event reports 3 removed and 1 remaining; the given-up port is still counted.
    worker.finish();
    std::optional<MappingEvent> last;
    while (auto e = receiver.try_receive()) last = std::move(e);
    ASSERT_TRUE(last);
    EXPECT_EQ(std::get<mapping_event::Released>(*last).removed, 3u);
    EXPECT_EQ(std::get<mapping_event::Released>(*last).remaining, 1u);
}

// The UDP listener is asked for before any method is sticky, for 7200 s; granted over UPnP IGD it
// is renewed at once for the hour that every later UPnP IGD request asks for, and recorded so.
TEST_F(IgdTest, UdpListenerLeaseGrantedOverUpnpIsRenewedToAnHourAtOnce) {
    gateway.set_answers({{"127.0.0.1", search_answer(gateway.base() + "/rootDesc.xml")}});
    gateway.set_handler([](const HttpCall& c) -> std::string {
        if (c.method == "GET") return http_reply(200, description(ip1, "/ctl/IPConn"));
        const std::string port = argument(c.body, "NewExternalPort");
        if (c.action == "GetSpecificPortMappingEntry")
            return soap_ok("GetSpecificPortMappingEntry", entry_args("127.0.0.1", std::stoi(port), "vemo relay", 3600));
        if (c.action == "GetExternalIPAddress")
            return soap_ok("GetExternalIPAddress", "<NewExternalIPAddress>203.0.113.9</NewExternalIPAddress>");
        return soap_ok(c.action);
    });
    test::TempDir dir;
    const MappingThreadConfig config = thread_config(dir, 2);
    auto [sender, receiver] = make_mapping_queue();
    MappingWorker worker(config, std::make_shared<StopSignal>(), sender);
    // Wall-clock readings before and after set_up bound the recorded expiry, which must lie 3600 s
    // after some time between them.
    const std::uint64_t before = now_unix();
    ASSERT_TRUE(worker.set_up());
    const std::uint64_t after = now_unix();

    std::vector<std::string> adds;
    for (const auto& c : gateway.calls())
        if (c.action == "AddPortMapping")
            adds.push_back(argument(c.body, "NewProtocol") + " " + argument(c.body, "NewExternalPort") + " " +
                           argument(c.body, "NewLeaseDuration"));
    // Five adds in all: the listener's UDP at 7200 s, its renewal at 3600 s, the TCP listener,
    // then the two relay ports, all at 3600 s.
    ASSERT_EQ(adds.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(adds.begin(), adds.begin() + 3),
              (std::vector<std::string>{"UDP 40123 7200", "UDP 40123 3600", "TCP 40123 3600"}));
    for (std::size_t i = 3; i < adds.size(); ++i) EXPECT_TRUE(adds[i].ends_with(" 3600")) << adds[i];

    // The first lease is the UDP listener, which now has one hour both granted and requested.
    const Lease& udp = worker.leases()[0].lease;
    EXPECT_EQ(udp.lifetime, 3600u);
    EXPECT_EQ(udp.requested_lifetime, Duration(3600s));
    auto recorded = read_mapping_record(config.record_path);
    ASSERT_TRUE(recorded);
    ASSERT_EQ(recorded->entries.size(), 4u);
    const auto& entry = recorded->entries[0];
    EXPECT_EQ(entry.protocol, PortMapProtocol::Udp);
    EXPECT_EQ(entry.external_port, 40123);
    ASSERT_TRUE(entry.expiry);
    EXPECT_GE(*entry.expiry, before + 3600);
    EXPECT_LE(*entry.expiry, after + 3600);
    worker.finish();
}

// The silent handler makes the client wait out its 200 ms deadline. The 1500 ms upper bound checks
// that it does not wait much longer.
TEST_F(IgdTest, HttpDeadlineAndSocketErrors) {
    HttpUrl url{"/", {127, 0, 0, 1}, gateway.http_port()};
    gateway.set_handler([](const HttpCall&) { return std::string("silence"); });
    auto start = std::chrono::steady_clock::now();
    auto silent = http_exchange(url, "GET", {}, {}, 100, 200ms);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), PortMapError::no_answer());
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 1500ms);

    gateway.set_handler(
        [](const HttpCall&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234"); });
    // A response that promises 10 bytes but sends 5 before the fake closes is reported as
    // truncated.
    EXPECT_EQ(http_exchange(url, "GET", {}, {}, 100, 1s).error(), PortMapError::invalid_reply("truncated"));

    // A 204 with no length and no body ends when the fake closes, and counts as a success.
    gateway.set_handler([](const HttpCall&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); });
    auto empty = http_exchange(url, "POST", {}, {}, 100, 1s);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 204);
    EXPECT_EQ(gateway.calls().back().method, "POST");

    // Nothing listens on this port.
    int closed = bound_socket(SOCK_STREAM, "127.0.0.1");
    // The socket is closed after its port is read, so nothing listens there and the connection is
    // refused.
    HttpUrl nowhere{"/", {127, 0, 0, 1}, port_of(closed)};
    ::close(closed);
    EXPECT_EQ(http_exchange(nowhere, "GET", {}, {}, 100, 1s).error(),
              PortMapError::local_io(IoErrorKind::ConnectionRefused));
    // A timeout of zero gives no answer, not a socket error.
    EXPECT_EQ(http_exchange(url, "GET", {}, {}, 100, 0ms).error(), PortMapError::no_answer());
}

}  // namespace
}  // namespace vemo::portmap
