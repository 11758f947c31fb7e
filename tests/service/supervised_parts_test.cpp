// The pieces of supervised mode without the program: the supervisor lines and their writer,
// the standard-input watch, the named threads, the supervised access state, the relay handle
// and the readiness switch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "access/routes.hpp"
#include "access/state_file.hpp"
#include "common/errors.hpp"
#include "common/named_thread.hpp"
#include "link/relay_set.hpp"
#include "service/entry.hpp"
#include "service/supervised/access_state.hpp"
#include "service/supervised/emitter.hpp"
#include "service/supervised/handler.hpp"
#include "service/supervised/relay_thread.hpp"
#include "service/supervised/stdin_watch.hpp"
#include "supervised_cases.hpp"
#include "support/descriptors.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"

namespace vemo::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

SupervisedOptions sample_options() {
    SupervisedOptions o;
    o.turn_secret = good_secret;
    o.pairing_key = generator_key;
    o.state_file = "/tmp/unused.json";
    o.bind = {192, 168, 1, 10};
    o.listen_port = 3478;
    o.public_ip = {93, 184, 216, 34};
    o.public_udp_port = 3478;
    o.public_tcp_port = 3479;
    o.relay_port_map = {{50000, 40000}, {50001, 40001}};
    return o;
}

// ---- supervisor lines --------------------------------------------------------------------------

TEST(SupervisorLines, AreCompactWithKeysInByteOrder) {
    const auto o = sample_options();
    EXPECT_EQ(write_json(status_event_json({0, 0, std::nullopt})),
              R"({"allocations":0,"bytesRelayed":0,"event":"status","lastAllocation":null,"v":1})");
    EXPECT_EQ(write_json(status_event_json({2, 1234, 1700000000})),
              R"({"allocations":2,"bytesRelayed":1234,"event":"status","lastAllocation":1700000000,"v":1})");
    EXPECT_EQ(write_json(control_event_json(2)), R"({"event":"control","relays":2,"v":1})");
    EXPECT_EQ(
        write_json(ready_event_json(o, "vemo://k?relay=x", "PID")),
        R"({"endpoint":"vemo://k?relay=x","event":"ready","pairing":"PID","relayPortMap":[[50000,40000],)"
        R"([50001,40001]],"urls":["turn:93.184.216.34:3478?transport=udp","turn:93.184.216.34:3479?transport=tcp"],"v":1})");
    EXPECT_EQ(write_json(urls_event_json(o)),
              R"({"event":"urls","relayPortMap":[[50000,40000],[50001,40001]],"urls":["turn:93.184.216.34:3478?)"
              R"(transport=udp","turn:93.184.216.34:3479?transport=tcp"],"v":1})");
}

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) read = fds[0], write = fds[1];
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    std::string drain() const {
        ::fcntl(read, F_SETFL, O_NONBLOCK);
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(read, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
};

TEST(SupervisorLineWriter, WritesWholeLines) {
    Pipe pipe;
    SupervisorLineWriter writer(pipe.write);
    writer.write_line("a", R"({"a":1})");
    writer.write_line("b", R"({"b":2})");
    EXPECT_EQ(pipe.drain(), "{\"a\":1}\n{\"b\":2}\n");
    EXPECT_FALSE(writer.broken());
    EXPECT_EQ(writer.waiting(), 0u);
}

// A pipe filled to the brim without blocking: a supervisor that stopped reading.
void fill_to_the_brim(const Pipe& pipe) {
    const int flags = ::fcntl(pipe.write, F_GETFL);
    ::fcntl(pipe.write, F_SETFL, flags | O_NONBLOCK);
    const std::string block(512, 'x');
    while (::write(pipe.write, block.data(), block.size()) > 0) {}
    ::fcntl(pipe.write, F_SETFL, flags);
}

// A supervisor that stops reading and later reads again. Meanwhile no line waits for room; the
// lines that tell what happened are dropped whole, the newest line of each state is kept. Once
// the pipe has room, the kept lines go out first, in the order they were made, then every new
// line as it comes.
TEST(SupervisorLineWriter, ASupervisorThatReadsAgainGetsTheNewestStateFirstThenEveryLine) {
    Pipe pipe;
    fill_to_the_brim(pipe);
    SupervisorLineWriter writer(pipe.write, 200ms);
    const std::string ready = R"({"endpoint":"vemo://k","event":"ready","v":1})";
    const std::string status_old = R"({"allocations":0,"bytesRelayed":0,"event":"status","v":1})";
    const std::string lost = R"({"event":"portmap","reason":"expired","state":"lost","v":1})";
    const std::string urls = R"({"event":"urls","urls":["turn:a"],"v":1})";
    const std::string status_new = R"({"allocations":1,"bytesRelayed":9,"event":"status","v":1})";
    const std::string control = R"({"event":"control","relays":0,"v":1})";
    const std::string released = R"({"event":"portmap","removed":6,"remaining":0,"state":"released","v":1})";

    const auto start = std::chrono::steady_clock::now();
    writer.write_line("ready", ready);
    writer.write_line("status", status_old);
    writer.write_line("portmap", lost);
    writer.write_line("urls", urls);
    writer.write_line("status", status_new);
    writer.write_line("control", control);
    writer.retry();                                              // still no room: nothing changes
    EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);  // never the 200 ms of patience
    EXPECT_EQ(writer.waiting(), 4u);

    EXPECT_EQ(pipe.drain().find_first_not_of('x'), std::string::npos);  // the reader catches up
    writer.retry();
    writer.write_line("portmap", released);
    EXPECT_EQ(pipe.drain(), ready + "\n" + urls + "\n" + status_new + "\n" + control + "\n" + released + "\n");
    EXPECT_EQ(writer.waiting(), 0u);
    EXPECT_FALSE(writer.broken());
}

// A new line that finds room before the next retry finds the kept lines still waiting: they go
// out first.
TEST(SupervisorLineWriter, KeptLinesGoBeforeANewLine) {
    Pipe pipe;
    fill_to_the_brim(pipe);
    SupervisorLineWriter writer(pipe.write);
    writer.write_line("status", R"({"event":"status","n":1})");
    pipe.drain();
    writer.write_line("portmap", R"({"event":"portmap","state":"changed"})");
    EXPECT_EQ(pipe.drain(), "{\"event\":\"status\",\"n\":1}\n{\"event\":\"portmap\",\"state\":\"changed\"}\n");
}

TEST(SupervisorLineWriter, LosesLinesSilentlyWhenTheReaderHasGone) {
    ::signal(SIGPIPE, SIG_IGN);  // as the program does at start
    Pipe pipe;
    ::close(pipe.read);
    pipe.read = -1;
    SupervisorLineWriter writer(pipe.write);
    writer.write_line("status", R"({"event":"status"})");
    writer.write_line("status", R"({"event":"status"})");
    writer.retry();
    EXPECT_FALSE(writer.broken());
}

// An output that is not a pipe (here a non-blocking stream socket with a small buffer) may take
// only part of a long line: the rest waits for room up to the patience. A reader that drains
// meanwhile gets the line whole; one that never does leaves the writer broken, and nothing more
// is written, so no later line can be glued to the half one.
TEST(SupervisorLineWriter, ALineThatWentOutInPartIsFinishedOrTheOutputGivenUp) {
    for (const bool reader_drains : {true, false}) {
        SCOPED_TRACE(reader_drains ? "the reader drains" : "the reader never reads");
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        const int small = 4096;
        ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
        const std::string text(256 * 1024, 'x');  // far more than the socket holds at once
        SupervisorLineWriter writer(fds[0], 500ms);
        std::string received;
        std::thread reader;
        if (reader_drains)
            reader = std::thread([&] {
                char buf[65536];
                while (received.size() < text.size() + 1) {  // bounded: ends at the line's end or EOF
                    const ssize_t n = ::read(fds[1], buf, sizeof buf);
                    if (n <= 0) break;
                    received.append(buf, static_cast<std::size_t>(n));
                }
            });
        writer.write_line("portmap", text);
        if (reader_drains) {
            reader.join();
            EXPECT_FALSE(writer.broken());
            EXPECT_EQ(received, text + "\n");
        } else {
            EXPECT_TRUE(writer.broken());
            // Drained now, the output has room again, but a broken writer writes nothing more.
            char buf[65536];
            while (::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT) > 0) {}
            writer.write_line("status", R"({"event":"status"})");
            writer.retry();
            EXPECT_LT(::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT), 1) << "a line after the half one";
        }
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

// The longest line supervised mode can write, "ready" with a node URI of its greatest length and
// 64 relay port pairs of five-digit ports, fits in PIPE_BUF: a pipe with room takes it whole.
TEST(SupervisorLines, TheLongestLineFitsInOnePipeWrite) {
    auto o = sample_options();
    o.public_ip = {255, 255, 255, 255};
    o.public_udp_port = o.public_tcp_port = 65535;
    o.relay_port_map.clear();
    for (std::uint16_t i = 0; i < max_relay_port_pairs; ++i)
        o.relay_port_map.push_back({static_cast<std::uint16_t>(65400 + i), static_cast<std::uint16_t>(65400 + i)});
    const std::string pairing(43, 'p');
    const std::string line = write_json(ready_event_json(o, std::string(link::max_node_uri, 'u'), pairing)) + "\n";
    EXPECT_LE(line.size(), static_cast<std::size_t>(PIPE_BUF));
}

TEST(SupervisorEmitter, HandsCompactTextAndItsEventToTheOutput) {
    struct Collected final : SupervisorOutput {
        std::vector<std::pair<std::string, std::string>> lines;
        void write_line(std::string_view event, std::string_view text) override { lines.emplace_back(event, text); }
    };
    auto output = std::make_shared<Collected>();
    emit_supervisor_event(output, control_event_json(0));
    EXPECT_EQ(
        output->lines,
        (std::vector<std::pair<std::string, std::string>>{{"control", R"({"event":"control","relays":0,"v":1})"}}));
}

TEST(TickReporter, ControlLinesWhenTheLiveCountCrossesZeroAndStatusEveryFifthTickWhenChanged) {
    TickReporter reporter({0, 0, std::nullopt});
    StatusSnapshot stats{0, 0, std::nullopt};
    int reads = 0;
    auto read = [&] {
        ++reads;
        return stats;
    };
    struct Step {
        std::size_t live;
        StatusSnapshot stats;
        std::vector<std::string> lines;
    };
    const std::vector<Step> steps = {
        {0, {0, 0, std::nullopt}, {}},                                             // tick 1
        {2, {1, 100, std::nullopt}, {R"({"event":"control","relays":2,"v":1})"}},  // 0 -> 2
        {1, {1, 100, std::nullopt}, {}},                                           // 2 -> 1: nothing
        {1, {1, 100, std::nullopt}, {}},
        {0,
         {1, 100, std::nullopt},  // tick 5 compares
         {R"({"event":"control","relays":0,"v":1})",
          R"({"allocations":1,"bytesRelayed":100,"event":"status","lastAllocation":null,"v":1})"}},
        {0, {1, 200, 1700000000}, {}},  // changed, but only tick 10 looks
        {0, {1, 200, 1700000000}, {}},
        {0, {1, 200, 1700000000}, {}},
        {0, {1, 200, 1700000000}, {}},
        {0,
         {1, 200, 1700000000},
         {R"({"allocations":1,"bytesRelayed":200,"event":"status","lastAllocation":1700000000,"v":1})"}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        stats = steps[i].stats;
        std::vector<std::string> written;
        for (const auto& line : reporter.tick(steps[i].live, read)) written.push_back(write_json(line));
        EXPECT_EQ(written, steps[i].lines) << "tick " << i + 1;
    }
    EXPECT_EQ(reads, 2);
    // Five more ticks with nothing changed write nothing.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(reporter.tick(0, read).empty());
}

// ---- standard-input watch ----------------------------------------------------------------------

// Runs the task on an io_context in this thread, at most `limit`; true when it completed.
bool run_task(asio::io_context& io, asio::awaitable<void> task, std::chrono::milliseconds limit = 2s) {
    bool done = false;
    asio::co_spawn(io, std::move(task), [&done](std::exception_ptr) { done = true; });
    io.run_for(limit);
    return done;
}

TEST(StdinWatch, AnEndToldBeforeTheWaitIsNotLost) {
    auto watch = std::make_shared<StdinWatch>();
    watch->notify(true);
    asio::io_context io;
    EXPECT_TRUE(run_task(io, watch->wait()));
    EXPECT_TRUE(watch->read_failed());
    EXPECT_TRUE(watch->closed());
}

TEST(StdinWatch, WakesATaskWaitingOnIt) {
    auto watch = std::make_shared<StdinWatch>();
    asio::io_context io;
    std::thread teller([watch] {
        std::this_thread::sleep_for(50ms);
        watch->notify(false);
    });
    EXPECT_TRUE(run_task(io, watch->wait()));
    teller.join();
    EXPECT_FALSE(watch->read_failed());
}

TEST(StdinWatch, AWaitThatLosesARaceEndsAndAnotherWaitStillSeesTheEnd) {
    using namespace asio::experimental::awaitable_operators;
    auto watch = std::make_shared<StdinWatch>();
    asio::io_context io;
    std::size_t winner = 99;
    auto race = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto r = co_await (watch->wait() || timer.async_wait(asio::use_awaitable));
        winner = r.index();
    };
    EXPECT_TRUE(run_task(io, race()));
    EXPECT_EQ(winner, 1u);
    watch->notify(false);
    io.restart();
    EXPECT_TRUE(run_task(io, race()));
    EXPECT_EQ(winner, 0u);
}

struct EndRecord {
    std::vector<std::chrono::seconds> sleeps;
    std::vector<int> exits;
    StdinWatchEnd end() {
        return {[this](std::chrono::seconds s) { sleeps.push_back(s); },
                [this](int status) { exits.push_back(status); }};
    }
};

TEST(ParentStdinWatch, EndOfFileAfterDataTellsTheWatchThenExitsZeroAfterTheGrace) {
    Pipe pipe;
    const std::string data(10000, 'd');  // read and ignored
    std::thread writer([&] {
        (void)!::write(pipe.write, data.data(), data.size());
        ::close(pipe.write);
    });
    auto watch = std::make_shared<StdinWatch>();
    EndRecord record;
    watch_parent_stdin(pipe.read, watch, record.end());
    writer.join();
    pipe.write = -1;
    EXPECT_TRUE(watch->closed());
    EXPECT_FALSE(watch->read_failed());
    EXPECT_EQ(record.sleeps, std::vector<std::chrono::seconds>{5s});
    EXPECT_EQ(record.exits, std::vector<int>{0});
}

TEST(ParentStdinWatch, WithoutAWatchExitsAtOnce) {
    Pipe pipe;
    ::close(pipe.write);
    pipe.write = -1;
    EndRecord record;
    watch_parent_stdin(pipe.read, nullptr, record.end());
    EXPECT_TRUE(record.sleeps.empty());
    EXPECT_EQ(record.exits, std::vector<int>{0});
}

TEST(ParentStdinWatch, AClosedDescriptorIsEndOfFileAndAReadErrorExitsOne) {
    EndRecord closed;
    auto watch = std::make_shared<StdinWatch>();
    watch_parent_stdin(-1, watch, closed.end());
    EXPECT_EQ(closed.exits, std::vector<int>{0});
    EXPECT_FALSE(watch->read_failed());

    int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // read() fails with EISDIR
    ASSERT_GE(directory, 0);
    EndRecord failed;
    auto failing = std::make_shared<StdinWatch>();
    watch_parent_stdin(directory, failing, failed.end());
    ::close(directory);
    EXPECT_TRUE(failing->closed());
    EXPECT_TRUE(failing->read_failed());
    EXPECT_EQ(failed.exits, std::vector<int>{1});
}

// ---- named threads -----------------------------------------------------------------------------

// glibc keeps the stacks of threads that have ended and hands a 2 MiB request any cached stack
// up to four times larger, so a thread started after another one has ended may run on that
// thread's 8 MiB. The name and the stack are therefore read in a fresh process of this program
// (GoogleTest's "threadsafe" death-test style runs the case again from the start), whose
// default stack is set to 8 MiB there first: only a start that asks for 2 MiB gets it.
TEST(NamedThread, CarriesItsNameCutToFifteenBytesAndATwoMebibyteStack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto check = [] {
        pthread_attr_t defaults;
        if (::pthread_attr_init(&defaults) != 0 || ::pthread_attr_setstacksize(&defaults, 8u << 20) != 0 ||
            ::pthread_setattr_default_np(&defaults) != 0) {
            std::fprintf(stderr, "could not set the default stack\n");
            std::_Exit(1);
        }
        ::pthread_attr_destroy(&defaults);
        std::promise<std::pair<std::string, std::size_t>> seen;
        auto started = start_named_thread("vemo-parent-lifetime", [&seen] {
            char name[32] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            pthread_attr_t attr;
            std::size_t stack = 0;
            if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
                ::pthread_attr_getstacksize(&attr, &stack);
                ::pthread_attr_destroy(&attr);
            }
            seen.set_value({name, stack});
        });
        if (!started) {
            std::fprintf(stderr, "no thread: %s\n", started.error().message().c_str());
            std::_Exit(1);
        }
        auto [name, stack] = seen.get_future().get();
        ::pthread_join(*started, nullptr);
        std::fprintf(stderr, "name \"%s\", stack %zu\n", name.c_str(), stack);
        std::_Exit(0);
    };
    EXPECT_EXIT(check(), testing::ExitedWithCode(0),
                "^name \"vemo-parent-lif\", stack " + std::to_string(named_thread_stack) + "\n$");
}

// ---- supervised access state -------------------------------------------------------------------

TEST(SupervisedPairingId, IsTheKeyedHashOfTheAppKey) {
    // Computed apart: HMAC-SHA256 with Python's hmac module, URL-safe base64 without padding.
    EXPECT_EQ(supervised_pairing_id(good_secret, generator_key), "viE6b8stN0jipPv-TzonYlZwlTM0vIMmmiz-9s3KYRs");
    // A key longer than the hash block is hashed first, as HMAC prescribes.
    const std::string long_secret(100, 's');
    EXPECT_EQ(supervised_pairing_id(long_secret, generator_key).size(), 43u);
    EXPECT_NE(supervised_pairing_id(long_secret, generator_key), supervised_pairing_id(good_secret, generator_key));
}

class SupervisedAccessState : public testing::Test {
protected:
    TempDir dir;
    SupervisedOptions options = [this] {
        auto o = sample_options();
        o.state_file = dir.file("state.json");
        return o;
    }();
    const std::string endpoint = "vemo://" + generator_key + "?relay=wss%3A%2F%2Frelay.example.com%2F";

    SupervisedAccess load(std::uint64_t now) {
        auto access = supervised_state(options, endpoint, now);
        if (!access) throw std::runtime_error(std::string(access.error()));
        return std::move(*access);
    }
    // A grant of the supervised pairing, saved.
    void add_grant(SupervisedAccess& access, std::uint64_t now) {
        auto created = create_grant(access.store, options.pairing_key,
                                    json{{"pairing", access.pairing_id}, {"scope", std::string(64, 'a')}}, now);
        ASSERT_TRUE(created);
    }
};

TEST_F(SupervisedAccessState, FirstRunWritesAPrivateFileWithTheOnePairing) {
    auto access = load(1700000000);
    EXPECT_EQ(access.pairing_id, supervised_pairing_id(good_secret, generator_key));
    const AccessConfig& head = access.store.config;
    EXPECT_EQ(head.status, "Vemo is starting.");
    EXPECT_EQ(head.room_seal, RoomSeal::Required);
    EXPECT_FALSE(head.ready);
    EXPECT_FALSE(head.public_relaying);
    EXPECT_EQ(head.transport_endpoint, endpoint);
    EXPECT_EQ(head.turn_urls, (std::vector<std::string>{"turn:93.184.216.34:3478?transport=udp",
                                                        "turn:93.184.216.34:3479?transport=tcp"}));
    EXPECT_TRUE(head.is_owner(generator_key));

    struct stat st {};
    ASSERT_EQ(::stat(options.state_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    auto saved = decode_access_state(read_text_file(options.state_file));
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->pairs.size(), 1u);
    EXPECT_EQ(saved->pairs[0], (Pairing{access.pairing_id, generator_key, 1700000000}));
    EXPECT_TRUE(saved->grants.empty());
}

// The pairing's file is renamed into place, then its folder cannot be flushed: the file holds the
// pairing, so the start goes on with it instead of stopping over a save that happened.
TEST_F(SupervisedAccessState, FirstRunGoesOnWhenOnlyTheFolderFlushFails) {
    {
        // A first save elsewhere: the undefined-behaviour checker opens a pipe the first time it
        // checks a type, which the descriptor limit below would refuse.
        auto elsewhere = options;
        elsewhere.state_file = dir.file("elsewhere.json");
        ASSERT_TRUE(supervised_state(elsewhere, endpoint, 1700000000));
    }
    Result<SupervisedAccess, std::string_view> first = supervised_msg::state_file_failed;
    {
        test::OneDescriptorLeft scarce;
        first = supervised_state(options, endpoint, 1700000000);
    }
    ASSERT_TRUE(first) << first.error();
    auto saved = decode_access_state(read_text_file(options.state_file));
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->pairs.size(), 1u);
    EXPECT_EQ(saved->pairs[0], first->store.pairs.at(first->pairing_id));
    EXPECT_EQ(load(1700000100).store.pairs.at(first->pairing_id).created_at, 1700000000u);
}

TEST_F(SupervisedAccessState, SecondRunLeavesTheFileUntouched) {
    {
        auto first = load(1700000000);
        add_grant(first, 1700000000);
    }
    const std::string before = read_text_file(options.state_file);
    struct stat st_before {};
    ::stat(options.state_file.c_str(), &st_before);
    auto second = load(1700009999);
    EXPECT_EQ(read_text_file(options.state_file), before);
    struct stat st_after {};
    ::stat(options.state_file.c_str(), &st_after);
    EXPECT_EQ(st_after.st_ino, st_before.st_ino);  // not replaced
    EXPECT_EQ(second.store.pairs.at(second.pairing_id).created_at, 1700000000u);
    EXPECT_EQ(second.store.grants.size(), 1u);
}

TEST_F(SupervisedAccessState, AnotherPairingGoesWithItsGrantsAndOursKeepsItsOwn) {
    {
        auto first = load(1700000000);
        add_grant(first, 1700000000);
        const std::string other = "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
        const std::string other_id(43, 'A');
        first.store.insert_pairing(other_id, Pairing{other_id, other, 1600000000});
        first.store.config.owner_keys.insert(other);
        auto grant =
            create_grant(first.store, other, json{{"pairing", other_id}, {"scope", std::string(64, 'b')}}, 1700000000);
        ASSERT_TRUE(grant);
        ASSERT_EQ(first.store.grants.size(), 2u);
    }
    auto again = load(1700000100);
    EXPECT_EQ(again.store.pairs.size(), 1u);
    EXPECT_EQ(again.store.pairs.at(again.pairing_id).created_at, 1700000000u);
    ASSERT_EQ(again.store.grants.size(), 1u);
    EXPECT_EQ(again.store.grants.begin()->second.pair, again.pairing_id);
    auto saved = decode_access_state(read_text_file(options.state_file));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->pairs.size(), 1u);
    EXPECT_EQ(saved->grants.size(), 1u);
}

TEST_F(SupervisedAccessState, ANewSecretStartsAFreshPairingWithoutGrants) {
    {
        auto first = load(1700000000);
        add_grant(first, 1700000000);
    }
    options.turn_secret = std::string(good_secret) + "-rotated";
    auto rotated = load(1700000500);
    EXPECT_NE(rotated.pairing_id, supervised_pairing_id(good_secret, generator_key));
    EXPECT_EQ(rotated.store.pairs.size(), 1u);
    EXPECT_EQ(rotated.store.pairs.at(rotated.pairing_id).created_at, 1700000500u);
    EXPECT_TRUE(rotated.store.grants.empty());
}

TEST_F(SupervisedAccessState, RefusesAKeyOffTheCurveAndAFileOthersCanRead) {
    options.pairing_key = std::string(63, '0') + "5";  // x = 5 is not on the curve
    auto off_curve = supervised_state(options, endpoint, 1);
    ASSERT_FALSE(off_curve);
    EXPECT_EQ(off_curve.error(), supervised_msg::pairing_key);

    options.pairing_key = generator_key;
    write_text_file(options.state_file, R"({"version":1,"pairs":[],"grants":[]})", 0644);
    auto open_file = supervised_state(options, endpoint, 1);
    ASSERT_FALSE(open_file);
    EXPECT_EQ(open_file.error(), supervised_msg::state_file_failed);
    EXPECT_EQ(read_text_file(options.state_file), R"({"version":1,"pairs":[],"grants":[]})");
}

TEST_F(SupervisedAccessState, ReadinessSwitchSetsTheUrlsThenTheFlag) {
    ServiceState state(load(1).store);
    set_relay_status(state, std::nullopt, true);
    {
        auto store = state.store.lock();
        EXPECT_TRUE((*store)->config.ready);
        EXPECT_EQ((*store)->config.turn_urls.size(), 2u);
    }
    set_relay_status(state, std::vector<std::string>{"turn:1.2.3.4:5000?transport=udp"}, false);
    auto store = state.store.lock();
    EXPECT_FALSE((*store)->config.ready);
    EXPECT_EQ((*store)->config.turn_urls, std::vector<std::string>{"turn:1.2.3.4:5000?transport=udp"});
}

// ---- the relay ---------------------------------------------------------------------------------

TEST(SupervisedRelay, ConfigurationFollowsTheOptions) {
    auto o = sample_options();
    o.max_allocations = 4;
    o.max_per_user = 3;
    o.max_tcp_connections = 5;
    o.bytes_per_second = 1000;
    o.aggregate_bytes_per_second = 2000;
    auto c = relay_config(o);
    EXPECT_EQ(c.secret, good_secret);
    EXPECT_EQ(c.listen.to_string(), "192.168.1.10:3478");
    EXPECT_EQ(c.relay_ip, IpAddress::v4({192, 168, 1, 10}));
    EXPECT_EQ(c.advertised_ip, IpAddress::v4({93, 184, 216, 34}));
    ASSERT_TRUE(c.relay_port_mappings);
    ASSERT_EQ(c.relay_port_mappings->size(), 2u);
    EXPECT_EQ((*c.relay_port_mappings)[1].local, 50001);
    EXPECT_EQ((*c.relay_port_mappings)[1].public_port, 40001);
    EXPECT_FALSE(c.relay_port_range);
    EXPECT_EQ(c.max_allocations, 4u);
    EXPECT_EQ(c.max_allocations_per_user, 3u);
    EXPECT_EQ(c.max_tcp_connections, 5u);
    EXPECT_EQ(c.allocation_bytes_per_second, 1000u);
    EXPECT_EQ(c.global_bytes_per_second, 2000u);
    EXPECT_EQ(c.realm, "vemo-turn");
    EXPECT_FALSE(c.allow_loopback_peers);
    EXPECT_FALSE(c.peer_bridging);

    // With router mappings the pairs bound the allocations; loopback peers only in local tests.
    o.map_ports = MapPortsOptions{};
    o.bind = {127, 0, 0, 1};
    o.local_test = true;
    c = relay_config(o);
    EXPECT_EQ(c.max_allocations, 2u);
    EXPECT_EQ(c.max_allocations_per_user, 2u);
    EXPECT_TRUE(c.allow_loopback_peers);
}

SupervisedOptions loopback_options() {
    auto o = sample_options();
    o.local_test = true;
    o.bind = o.public_ip = {127, 0, 0, 1};
    o.listen_port = o.public_udp_port = o.public_tcp_port = free_port(SOCK_DGRAM, true);
    const std::uint16_t relay_port = free_port_outside(SOCK_DGRAM, false, o.listen_port, o.listen_port);
    o.relay_port_map = {{relay_port, relay_port}};
    return o;
}

TEST(SupervisedRelay, StatisticsReadAsTheStatusLineGivesThem) {
    relay::RelayStats stats;
    EXPECT_EQ(status_snapshot(stats), (StatusSnapshot{0, 0, std::nullopt}));
    stats.allocations.store(2);
    stats.bytes_relayed.store(777);
    stats.last_allocation.store(1600000000);
    EXPECT_EQ(status_snapshot(stats), (StatusSnapshot{2, 777, 1600000000}));
    auto carried = carried_totals(stats);
    EXPECT_EQ(carried.bytes, 777u);
    EXPECT_EQ(carried.last_allocation, 1600000000u);
}

TEST(SupervisedRelay, ThreadOnTheOptionsPortsRunsUntilStopped) {
    auto o = loopback_options();
    auto relay = relay::spawn_relay_thread(relay_config(o));
    ASSERT_TRUE(relay) << relay.error().text();
    std::this_thread::sleep_for(120ms);  // a few steps of the thread
    EXPECT_FALSE(relay->finished());
    EXPECT_EQ(status_snapshot(*relay->stats()), (StatusSnapshot{0, 0, std::nullopt}));
    // While it runs its listener is taken: a second relay on the same ports cannot start.
    EXPECT_FALSE(relay::spawn_relay_thread(relay_config(o)));
    relay->stop();
    EXPECT_TRUE(relay->finished());
    auto again = relay::spawn_relay_thread(relay_config(o));
    EXPECT_TRUE(again) << again.error().text();
}

// What the stop of a run that threw would write, and its status.
StopReport report_of(const std::function<void()>& run) {
    try {
        run();
    } catch (...) {
        return stop_report(RunMode::Supervised, std::current_exception());
    }
    return stop_report(RunMode::Supervised, nullptr);
}

std::vector<std::string> texts(const std::vector<json>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(write_json(line));
    return out;
}

// While the relay moves to new router ports the loop holds no relay thread: the tick still
// reports the live control relays and leaves the statistics to a tick with a relay. A relay
// thread whose body has returned without the loop asking ends the run at the next tick.
TEST(SupervisedTick, ControlLinesGoOnWhileTheRelayMovesAndAnEndedRelayStopsTheRun) {
    TickReporter reporter({0, 0, std::nullopt});
    const std::optional<relay::RelayThread> moving;
    const std::string control_two = R"({"event":"control","relays":2,"v":1})";
    const std::string control_zero = R"({"event":"control","relays":0,"v":1})";
    EXPECT_EQ(texts(supervised_tick(reporter, moving, 2)), std::vector<std::string>{control_two});  // tick 1
    for (int tick = 2; tick <= 4; ++tick) EXPECT_TRUE(supervised_tick(reporter, moving, 2).empty()) << tick;
    EXPECT_EQ(texts(supervised_tick(reporter, moving, 0)), std::vector<std::string>{control_zero});  // tick 5

    // The new relay runs; its own stop flag is the one its body watches.
    auto flag = std::make_shared<relay::RelayStopFlag>(false);
    relay::RelayThreadSetup setup;
    setup.stop = flag;
    std::optional<relay::RelayThread> running;
    {
        auto spawned = relay::spawn_relay_thread(relay_config(loopback_options()), {5, 0}, std::move(setup));
        ASSERT_TRUE(spawned) << spawned.error().text();
        running.emplace(std::move(*spawned));
    }
    for (int i = 0; i < 200 && status_snapshot(*running->stats()).bytes_relayed != 5; ++i)
        std::this_thread::sleep_for(10ms);
    for (int tick = 6; tick <= 9; ++tick) EXPECT_TRUE(supervised_tick(reporter, running, 0).empty()) << tick;
    EXPECT_EQ(
        texts(supervised_tick(reporter, running, 0)),  // tick 10 compares: the carried bytes show
        std::vector<std::string>{R"({"allocations":0,"bytesRelayed":5,"event":"status","lastAllocation":null,"v":1})"});

    flag->store(true);  // the body returns; nobody asked through the handle
    for (int i = 0; i < 200 && !running->finished(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(running->finished());
    const StopReport report = report_of([&] { supervised_tick(reporter, running, 0); });
    EXPECT_EQ(report.text, "Vemo supervised mode stopped: the embedded relay stopped.");
    EXPECT_EQ(report.status, 1);
}

// Moving the relay: while the old server still holds the ports every attempt fails, with a pause
// of 100 ms between two; after ten the run stops with the listener sentence. Ports freed
// meanwhile are taken at the next attempt, with the old totals carried on.
TEST(SupervisedRelay, RestartTriesTenTimesWithAPauseBetweenAttempts) {
    const auto config = relay_config(loopback_options());
    int attempts = 0;
    const RelayStarter start = [&attempts](relay::TurnServerConfig c, relay::CarriedRelayTotals t) {
        ++attempts;
        return relay::spawn_relay_thread(std::move(c), t);
    };
    std::vector<std::chrono::milliseconds> pauses;
    std::optional<relay::RelayThread> holder;
    {
        auto held = relay::spawn_relay_thread(config);
        ASSERT_TRUE(held) << held.error().text();
        holder.emplace(std::move(*held));
    }
    const StopReport report = report_of([&] {
        if (!restart_relay(config, {}, start, [&pauses](auto d) { pauses.push_back(d); }))
            throw setup_error(supervised_msg::listener);
    });
    EXPECT_EQ(attempts, 10);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(9, 100ms));
    EXPECT_EQ(report.text, "Vemo supervised mode stopped: the relay could not open its listener.");
    EXPECT_EQ(report.status, 1);

    attempts = 0;
    int paused = 0;
    auto moved = restart_relay(config, {777, 1600000000}, start, [&](auto) {
        if (++paused == 2) holder.reset();  // the old server lets go during the second pause
    });
    ASSERT_TRUE(moved);
    EXPECT_EQ(attempts, 3);
    for (int i = 0; i < 200 && status_snapshot(*moved->stats()).bytes_relayed != 777; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(status_snapshot(*moved->stats()), (StatusSnapshot{0, 777, 1600000000}));
}

}  // namespace
}  // namespace vemo::test
