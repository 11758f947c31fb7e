// How supervised mode with --map-ports ends, run as the real program against a scripted NAT-PMP
// gateway on 127.0.0.1: a mapping lost in the main loop, and a supervisor that closes the node's
// standard input. Every datagram stays on loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>

#include "common/big_endian.hpp"
#include "scripted_gateway.hpp"
#include "supervised_cases.hpp"
#include "supervised_harness.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"

namespace vemo::test {
namespace {

using namespace std::chrono_literals;

constexpr Ipv4Octets documentation_address{203, 0, 113, 7};  // only ever written into answers
constexpr std::uint32_t epoch_start = 5000;

// A NAT-PMP gateway: PCP requests get the answer of a gateway that speaks only NAT-PMP (its own
// version with the answer bit), so the node goes on to NAT-PMP at once. `lifetime` overrides the
// lifetime of every grant (0: the one asked for); `silent` answers nothing.
struct NatPmpScript {
    std::atomic<bool> silent{false};
    std::atomic<std::uint32_t> lifetime{0};
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    std::optional<Bytes> answer(const Bytes& request) {
        if (silent) return std::nullopt;
        const auto epoch = static_cast<std::uint32_t>(
            epoch_start +
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
        if (request.size() == 60 && request[0] == 2) {
            Bytes other_version{0, static_cast<std::uint8_t>(0x80 | request[1]), 0, 1, 0, 0, 0, 0};
            write_u32_be(&other_version[4], epoch);
            return other_version;
        }
        auto granted = portmap::natpmp_grant(request, epoch, documentation_address);
        const bool map = granted && granted->size() == 16 && read_u32_be(request.data() + 8) != 0;
        if (map && lifetime.load() != 0) write_u32_be(&(*granted)[12], lifetime.load());
        return granted;
    }
};

struct MappedRun {
    MappedRun() : gateway([this](const Bytes& r) { return script.answer(r); }) {}

    std::vector<std::string> options() const {
        return {"--exit-on-stdin-close",
                "--pairing-key",
                generator_key,
                "--state-file",
                dir.file("state.json"),
                "--control-relay",
                "ws://127.0.0.1:" + std::to_string(free_port(SOCK_STREAM)) + "/",
                "--bind",
                "127.0.0.1",
                "--listen-port",
                std::to_string(free_port(SOCK_DGRAM, true)),
                "--map-ports",
                "--gateway",
                "127.0.0.1",
                "--gateway-port",
                std::to_string(gateway.port()),
                "--ssdp",
                "127.0.0.1:" + std::to_string(free_port(SOCK_DGRAM)),
                "--max-allocations",
                "4"};
    }
    std::string err() const { return read_text_file(dir.file("node.err")); }

    NatPmpScript script;
    portmap::ScriptedGateway gateway;
    TempDir dir;
};

std::vector<std::string> node_env() {
    return {"VEMO_TURN_SECRET=supervised-ends-test-secret-0123456789", "VEMO_LOCAL_TEST=true"};
}

// The "portmap" lines, as written.
std::vector<json> portmap_lines(const SupervisedNode& node) {
    std::vector<json> lines;
    for (const auto& text : node.lines()) {
        auto line = json::parse(text, nullptr, false);
        if (line.is_object() && line.value("event", "") == "portmap") lines.push_back(line);
    }
    return lines;
}

// The gateway stops answering right after "ready" while its grants last 4 s: the listener leases
// run out unrenewed, the mapping is lost in the main loop, and the node ends with status 3 and
// its stop text after reporting "lost" and then the release (nothing could be released).
TEST(SupervisedEnds, AMappingLostInTheMainLoopEndsWithStatusThree) {
    MappedRun run;
    run.script.lifetime = 4;
    SupervisedNode node(run.options(), node_env(), run.dir.file("node.err"));
    ASSERT_TRUE(node.next_event("ready", 20s)) << run.err();
    run.script.silent = true;

    EXPECT_EQ(node.wait(40s), 3) << run.err();
    EXPECT_EQ(run.err(), "Vemo supervised mode stopped: automatic port opening did not succeed.\n");
    EXPECT_TRUE(node.output_ended(2s));
    const auto lines = portmap_lines(node);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["state"], "mapped");
    EXPECT_EQ(lines[1], json::parse(R"({"event":"portmap","reason":"expired","state":"lost","v":1})"));
    EXPECT_EQ(lines[2], json::parse(R"({"event":"portmap","removed":0,"remaining":6,"state":"released","v":1})"));
}

// The supervisor closes the node's standard input: the node releases its six mappings, says so,
// and ends with status 0 well within the 5 s that the standard-input watch grants it.
TEST(SupervisedEnds, StandardInputClosedReleasesTheMappingsAndEndsWithStatusZero) {
    MappedRun run;
    SupervisedNode node(run.options(), node_env(), run.dir.file("node.err"));
    ASSERT_TRUE(node.next_event("ready", 20s)) << run.err();

    const auto closed = std::chrono::steady_clock::now();
    node.close_stdin();
    auto released = node.next_event("portmap", 5s);
    ASSERT_TRUE(released) << run.err();
    EXPECT_EQ(*released, json::parse(R"({"event":"portmap","removed":6,"remaining":0,"state":"released","v":1})"));
    EXPECT_EQ(node.wait(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s);
    EXPECT_EQ(run.err(), "");
    EXPECT_TRUE(node.output_ended(1s));
    EXPECT_EQ(node.partial_line(), "");
}

}  // namespace
}  // namespace vemo::test
