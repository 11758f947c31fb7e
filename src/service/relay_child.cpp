/*
 * Plans and starts the relay child process. plan_relay takes the relay address from VEMO_RELAY_IP
 * or from the host's `ip` address listing, checks it against the public-address rules, and builds
 * the child's command line. start_relay_child spawns the child, then probes its listener with a
 * UDP binding request until it answers, exits or the attempts run out. relay_program picks the
 * executable, by default "vemo-turn" beside the running binary.
 */
#include "service/relay_child.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "common/json.hpp"
#include "common/random.hpp"
#include "service/service_core.hpp"
#include "service/socket_deadline.hpp"

namespace vemo {

namespace asio = boost::asio;
using asio::ip::udp;

// Walks the JSON listing's interfaces and their addr_info entries, returning the first IPv4
// address that is public, or the first parseable one when a public IP was given.
std::optional<Ipv4Octets> pick_host_address(std::string_view ip_json, bool public_ip_given) {
    auto parsed = parse_json(ip_json);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    for (const auto& element : *parsed) {
        const json* info = find_field(element, "addr_info");
        // An element without an addr_info array ends the search with no address instead of being
        // skipped.
        if (!info || !info->is_array()) return std::nullopt;
        for (const auto& entry : *info) {
            const json* local = find_field(entry, "local");
            if (!local) continue;
            auto text = as_string(*local);
            if (!text || text->size() > 15) continue;
            auto address = parse_ipv4(*text);
            if (!address) continue;
            if (is_public_ipv4(*address) || public_ip_given) return address;
        }
    }
    return std::nullopt;
}

std::optional<RelayPlan> plan_relay(const TurnSettings& turn, const Environment& env,
                                    const std::function<std::optional<std::string>()>& host_lookup) {
    auto public_ip_text = env.text("VEMO_PUBLIC_IP");
    std::optional<Ipv4Octets> public_ip;
    if (public_ip_text) public_ip = parse_ipv4(*public_ip_text);
    // Only a VEMO_PUBLIC_IP that parses and is public lets a private relay address through.
    const bool public_ip_is_public = public_ip && is_public_ipv4(*public_ip);

    std::optional<Ipv4Octets> relay_ip;
    // An explicit VEMO_RELAY_IP takes priority, and the host lookup runs only without it; an
    // unparseable value gives no plan.
    if (auto given = env.text("VEMO_RELAY_IP")) {
        relay_ip = parse_ipv4(*given);
    } else if (auto output = host_lookup()) {
        relay_ip = pick_host_address(*output, public_ip_is_public);
    }
    if (!relay_ip) return std::nullopt;

    RelayPlan plan;
    plan.relay_ip = *relay_ip;
    // Local test mode needs both a loopback relay address and VEMO_LOCAL_TEST set to exactly
    // "true".
    plan.local_test = is_loopback_ipv4(*relay_ip) && env.text("VEMO_LOCAL_TEST") == std::optional<std::string>("true");
    if (!plan.local_test && !is_public_ipv4(*relay_ip) && !public_ip_is_public) return std::nullopt;
    if (public_ip_text) {
        // A given VEMO_PUBLIC_IP that is not public rejects the plan, even when the relay address
        // itself is public.
        if (!public_ip_is_public) return std::nullopt;
        plan.public_ip = *public_ip_text;
    }

    const std::string ip = format_ipv4(*relay_ip);
    plan.args = {"serve",
                 "--listen",
                 ip + ":" + std::to_string(turn.turn_port),
                 "--relay-ip",
                 ip,
                 "--relay-ports",
                 std::to_string(turn.relay_port_first) + ":" + std::to_string(turn.relay_port_last),
                 "--max-allocations",
                 std::to_string(turn.limits.max_allocations),
                 "--max-per-user",
                 std::to_string(turn.limits.max_allocations_per_user),
                 "--max-connections",
                 std::to_string(turn.limits.max_tcp_connections),
                 "--bytes-per-second",
                 std::to_string(turn.bytes_per_second)};
    if (turn.tls_enabled) {
        plan.args.insert(plan.args.end(), {"--tls-listen", ip + ":" + std::to_string(turn.tls_port), "--tls-cert",
                                           relay_tls_cert, "--tls-key", relay_tls_key});
    }
    if (plan.public_ip) plan.args.insert(plan.args.end(), {"--public-ip", *plan.public_ip});
    if (plan.local_test) plan.args.push_back("--allow-loopback-peers");
    return plan;
}

std::optional<std::string> run_ip_address_lookup() {
    for (const char* program : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        // The first executable candidate is used; later ones are not tried even if its run fails.
        if (access(program, X_OK) != 0) continue;
        // The lookup needs nothing of ours: it gets no VEMO_ variable at all.
        auto out = run_program(program, {"-j", "-4", "address", "show", "scope", "global"}, host_program_environment(),
                               65536, std::chrono::seconds(5));
        // A failed exit, output over 65536 bytes or a run past 5 s gives no listing.
        if (out.exit_status != 0 || out.too_long || out.timed_out) return std::nullopt;
        return out.out;
    }
    return std::nullopt;
}

std::string relay_program(const Environment& env) {
    if (auto given = env.text("VEMO_RELAY_BINARY")) return *given;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Without VEMO_RELAY_BINARY, the child is looked for beside this executable; if /proc/self/exe
    // cannot be read, the bare name is used.
    if (ec || !self.has_parent_path()) return "vemo-turn";
    return (self.parent_path() / "vemo-turn").string();
}

std::array<std::uint8_t, 20> binding_request(const std::array<std::uint8_t, 12>& transaction) {
    std::array<std::uint8_t, 20> m{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
    // The first eight bytes are fixed; the transaction fills bytes 8 to 19.
    std::copy(transaction.begin(), transaction.end(), m.begin() + 8);
    return m;
}

bool is_binding_answer(std::span<const std::uint8_t> d, const std::array<std::uint8_t, 12>& transaction) {
    // An answer is recognized by its first two bytes and the echoed transaction; anything shorter
    // than 20 bytes is rejected.
    return d.size() >= 20 && d[0] == 0x01 && d[1] == 0x01 &&
           std::equal(transaction.begin(), transaction.end(), d.begin() + 8);
}

namespace {

// One probe attempt: true when the relay answered in time. An ICMP error (the relay not bound
// yet) is not an answer; the attempt keeps listening until its time is up.
asio::awaitable<bool> probe_once(Ipv4Octets relay_ip, std::uint16_t port, std::chrono::milliseconds answer_time) {
    auto ex = co_await asio::this_coro::executor;
    auto deadline = std::chrono::steady_clock::now() + answer_time;
    std::array<std::uint8_t, 12> transaction{};
    // Each attempt uses a fresh random transaction; without randomness there is no probe.
    if (!os_random(transaction)) co_return false;
    boost::system::error_code ec;
    udp::socket socket(ex);
    auto relay = asio::ip::make_address_v4(asio::ip::address_v4::bytes_type(relay_ip));
    auto local = is_loopback_ipv4(relay_ip) ? asio::ip::make_address_v4("127.0.0.1") : relay;
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind({local, 0}, ec);
    // Connecting the socket lets an ICMP error from an unbound relay surface as connection_refused
    // on receive.
    if (!ec) socket.connect({relay, port}, ec);
    if (ec) co_return false;
    auto request = binding_request(transaction);
    auto [send_ec, sent] = co_await socket.async_send(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (send_ec || sent != request.size()) co_return false;

    const Sleep sleep = steady_sleep();
    std::array<std::uint8_t, 1500> buf{};
    for (int i = 0; i < 64; ++i) {  // bounded: each pass consumes one datagram or error
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        auto [recv_ec, n] = co_await with_deadline(
            socket, deadline, [&](auto token) { return socket.async_receive(asio::buffer(buf), token); },
            AtDeadline::cancel_operation);
        if (recv_ec == boost::beast::error::timeout) co_return false;  // time is up
        if (recv_ec == asio::error::connection_refused) {
            // Wait out a little of the remaining time before listening again, so repeated
            // ICMP errors do not spin.
            co_await sleep(std::chrono::milliseconds(20));
            continue;
        }
        if (recv_ec) co_return false;
        // A datagram that is not this transaction's answer is ignored, and the loop listens again.
        if (is_binding_answer(std::span(buf.data(), n), transaction)) co_return true;
    }
    co_return false;
}

}  // namespace

asio::awaitable<std::optional<ChildProcess>> start_relay_child(RelayPlan plan, std::uint16_t turn_port,
                                                               std::string program, ProbeTiming timing) {
    auto child = ChildProcess::spawn(program, plan.args, process_environment());
    if (!child) co_return std::nullopt;
    const Sleep sleep = steady_sleep();
    // Each attempt pauses, checks the child, then probes; with 5 attempts, a 200 ms pause and a
    // 300 ms answer time, start-up waits at most about 2.5 s.
    for (int attempt = 0; attempt < timing.attempts; ++attempt) {
        co_await sleep(timing.pause);
        // A child that exited during the pause gives no process and is not probed.
        if (child->has_exited()) co_return std::nullopt;
        if (co_await probe_once(plan.relay_ip, turn_port, timing.answer)) co_return std::move(child);
    }
    // A child that never answered is killed and reaped, so no stray relay is left running.
    child->kill_and_reap();
    co_return std::nullopt;
}

}  // namespace vemo
