// Every request path of the server over loopback: Binding, the credential check and the
// nonce, Allocate, Refresh, CreatePermission and ChannelBind with their errors.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/turn_credential.hpp"
#include "net/socket.hpp"
#include "loopback_sources.hpp"
#include "relay/request_limit.hpp"
#include "server_fixture.hpp"
#include "support/ports.hpp"

namespace vemo::relay::test {
namespace {

using Transport = TurnTestClient::Transport;
using namespace std::chrono_literals;

// Type value of an Allocate request (method 0x003 with the request class), used where a test
// builds the message by hand instead of going through the client's helpers.
constexpr std::uint16_t allocate_request = 0x0003;

// Dereferences the parse result unchecked, so only well-formed address literals may be passed.
SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

// Starts one server, then tries three more configurations, each expected to fail in its own way: a
// short secret, a listen address already taken, and randomness that cannot be read.
TEST(TurnServerCreate, ListenersShareOnePortAndBadConfigFails) {
    auto config = default_turn_server_config(test_secret);
    config.listen = addr("127.0.0.1:0");
    auto server = TurnServer::create(config);
    ASSERT_TRUE(server) << server.error().text();
    // Port 0 asks the system to pick a port, so a nonzero port shows the chosen one was reported
    // back.
    EXPECT_NE((*server)->udp_address().port, 0);
    // The UDP and TCP listeners report the same address, so a single port carries both transports.
    EXPECT_EQ((*server)->udp_address(), (*server)->tcp_address());

    // 31 bytes is one short of the 32 that the error text requires.
    config.secret = std::string(31, 'x');
    auto refused = TurnServer::create(config);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid configuration (secret requires at least 32 bytes)");

    // A listener that cannot bind reports the system's error.
    config.secret = test_secret;
    // Reuses the live server's TCP address while that server still holds it, so the new TCP
    // listener's bind collides and the system's error is passed up.
    config.listen = (*server)->tcp_address();
    TurnServerEnv env;
    auto busy_tcp = TurnServer::create(config, env);
    ASSERT_FALSE(busy_tcp);
    EXPECT_TRUE(busy_tcp.error().os_error);

    TurnServerEnv no_random;
    // The randomness hook always fails, and create turns that into the fixed text checked below.
    no_random.random = [](std::span<std::uint8_t>) { return false; };
    // Back to port 0 so that binding succeeds and randomness is the only thing left to fail.
    config.listen = addr("127.0.0.1:0");
    auto no_entropy = TurnServer::create(config, no_random);
    ASSERT_FALSE(no_entropy);
    EXPECT_EQ(no_entropy.error().text(), "OS randomness unavailable");
}

class Requests : public ServerFixture {
protected:
    // 4100 Binding requests from one source at one instant, in batches that the sockets' queues
    // hold: how many were answered (the shared bucket's tokens, when the source is alone).
    int bindings_at_once(TurnTestClient& source) {
        // One encoded Binding is sent 4100 times with the same transaction id, and each copy that
        // gets an answer is counted.
        Bytes binding = encode_message(0x0001, source.new_id(), {}, std::nullopt, false);
        int answered = 0;
        // 41 batches of 100 make 4100 requests, 100 more than the 4000 tokens the bucket holds
        // while the clock stands still, so the last 100 go unanswered.
        for (int batch = 0; batch < 41; ++batch) {
            for (int i = 0; i < 100; ++i) source.send_bytes(binding);
            // Runs between batches so the receive queues never hold more than one batch of
            // requests or answers.
            pump(3);
            while (source.receive(0)) ++answered;
        }
        return answered;
    }
};

TEST_F(Requests, BindingOverUdpAndTcp) {
    start();
    for (auto t : {Transport::Udp, Transport::Tcp}) {
        auto c = client(t);
        TxId id = c->new_id();
        c->send_bytes(encode_message(0x0001, id, {}, std::nullopt, false));
        auto r = c->receive_message();
        ASSERT_TRUE(r);
        // 0x0101 is the success response of the Binding method.
        EXPECT_EQ(r->type, 0x0101);
        EXPECT_EQ(r->id, id);
        // The answer carries only XOR-MAPPED-ADDRESS and FINGERPRINT, with no MESSAGE-INTEGRITY,
        // because the request was not signed.
        EXPECT_EQ(r->types(), (std::vector<std::uint16_t>{0x0020, 0x8028}));
        // Over loopback nothing translates the client's address, so the mapped address equals its
        // local socket address.
        EXPECT_EQ(*r->address(0x0020), c->local());
        EXPECT_TRUE(r->fingerprint_valid());
    }
}

TEST_F(Requests, BindingWaitsForTheRequestBucket) {
    start();
    auto c = client();
    Bytes binding = encode_message(0x0001, c->new_id(), {}, std::nullopt, false);
    int answered = 0;
    for (int batch = 0; batch < 41; ++batch) {
        // All 100 are sent before any answer is read. The first wait is longer so the server can
        // start on the batch; the later, shorter waits only collect the rest.
        for (int i = 0; i < 100; ++i) c->send_bytes(binding);
        for (int i = 0; i < 100; ++i) {
            if (c->receive(i == 0 ? 10 : 2)) ++answered;
        }
    }
    // 4100 were sent and only 4000 answered, because the manual clock never moved during the loop.
    EXPECT_EQ(answered, 4000) << "the bucket holds 4000 requests and the clock stands still";
    // Moving the manual clock by 1 ms earns 2 tokens; one is enough for the next request.
    clock.advance(1ms);  // earns 2
    c->send_bytes(binding);
    EXPECT_TRUE(c->receive());
}

// One source sends Binding requests at 20,000 a second for three seconds; four others, one
// request every 100 ms each, allocate, create a permission, then ask for Binding and refresh in
// turn. Each millisecond of the manual clock is one step of the server.
TEST_F(Requests, AFloodingSourceLeavesOthersTheirShare) {
    start();
    auto flooder = client(Transport::Udp, "127.0.0.2");
    Bytes binding = encode_message(0x0001, flooder->new_id(), {}, std::nullopt, false);
    // Gives the other clients a peer address for their CreatePermission step.
    UdpPeer peer(*server);

    struct Other {
        std::unique_ptr<TurnTestClient> client;
        int step = 0;  // 0 allocate (learns the nonce), 1 allocate, 2 permission, then Binding and Refresh
        // Holds the id of the one request still outstanding, so an answer carrying any other id is
        // ignored.
        std::optional<TxId> waiting;
        int sent = 0, answered = 0, allocated = 0, refreshed = 0, bindings = 0;
    };
    std::vector<Other> others;
    // Users user0 to user3 give each source its own credentials and its own allocation.
    for (int i = 0; i < 4; ++i)
        others.push_back({client(Transport::Udp, "127.0.0." + std::to_string(3 + i), "user" + std::to_string(i))});

    // Chooses each source's next request by its step. Steps 0 and 1 are both Allocate: the first
    // has no nonce yet and gets the 401 challenge. Step 2 is CreatePermission. After that, odd
    // steps send Refresh and even steps send Binding. If a request goes unanswered, the step does
    // not advance, so the same kind of request is sent again with a new id.
    auto next_request = [&](Other& o) {
        TurnTestClient& c = *o.client;
        TxId id = c.new_id();
        o.waiting = id;
        ++o.sent;
        if (o.step <= 1) return c.signed_request(0x003, {transport_attr()}, id);
        // The peer attribute is built with the transaction id because the XOR encoding of an
        // address can depend on it.
        if (o.step == 2) return c.signed_request(0x008, {peer_attr(peer.address(), id)}, id);
        if (o.step % 2 == 1) return c.signed_request(0x004, {{0x000D, u32_value(600)}}, id);
        // Binding needs no credentials, so it goes out unsigned.
        return encode_message(0x0001, id, {}, std::nullopt, false);
    };
    auto take_answer = [&](Other& o, const Message& m) {
        // Answers to an earlier, replaced id are dropped here, so they neither count nor advance
        // the step.
        if (!o.waiting || m.id != *o.waiting) return;
        o.waiting.reset();
        ++o.answered;
        // Step 0's answer is the challenge, so only its NONCE is kept and its error code is not
        // checked.
        if (o.step == 0) {
            ASSERT_TRUE(m.has(0x0015));
            o.client->nonce.assign(m.find(0x0015)->value.begin(), m.find(0x0015)->value.end());
        } else {
            // An ASSERT here only returns from the lambda, so a failing answer leaves the step
            // unchanged while the test loop keeps running.
            ASSERT_EQ(m.error_code(), 0) << "step " << o.step;
            if (o.step == 1) ++o.allocated;
            if (o.step > 2 && o.step % 2 == 1) ++o.refreshed;
            if (o.step > 2 && o.step % 2 == 0) ++o.bindings;
        }
        ++o.step;
    };

    std::uint64_t flooder_answered = 0;
    // 3000 steps of 1 ms make 3 s on the manual clock.
    const int steps = 3000;
    for (int ms = 0; ms < steps; ++ms) {
        // 20 requests per millisecond come to 20,000 a second.
        for (int i = 0; i < 20; ++i) flooder->send_bytes(binding);
        for (std::size_t i = 0; i < others.size(); ++i)
            if (ms % 100 == static_cast<int>(i) * 25) others[i].client->send_bytes(next_request(others[i]));
        // A zero timeout handles whatever is queued without blocking.
        server->poll_once(0ms);
        std::uint8_t buffer[2048];
        while (::recv(flooder->fd(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++flooder_answered;
        for (auto& o : others)
            while (auto m = o.client->receive_message(0)) take_answer(o, *m);
        // The clock moves only after all answers are read, so each new step earns 2 fresh tokens.
        clock.advance(1ms);
    }

    int sent = 0, answered = 0;
    for (std::size_t i = 0; i < others.size(); ++i) {
        const Other& o = others[i];
        sent += o.sent;
        answered += o.answered;
        // At least 90% of each source's requests must be answered.
        EXPECT_GE(o.answered * 10, o.sent * 9) << "source " << i << ": " << o.answered << " of " << o.sent;
        // Exactly one allocation per source: step 1 is reached once, and a second Allocate on the
        // same 5-tuple would get 437, which fails the error-code check.
        EXPECT_EQ(o.allocated, 1) << "source " << i;
        // With 30 requests and none lost, steps 3 to 29 give 14 Refresh and 13 Binding requests.
        // The floor of 10 leaves room for a few drops.
        EXPECT_GE(o.refreshed, 10) << "source " << i;
        EXPECT_GE(o.bindings, 10) << "source " << i;
    }
    // The server's bound holds for everyone together, and the flood gets what is left of it but
    // the reserve.
    std::uint64_t bound = 4000 + 2000 * steps / 1000;
    // bound works out to 4000 + 2000 × 3 = 10000 answers across all sources together.
    EXPECT_LE(flooder_answered + static_cast<std::uint64_t>(answered), bound);
    // The reserve stays in the bucket once the flooder's share is spent, and 20 more are allowed
    // as slack.
    EXPECT_GE(flooder_answered + static_cast<std::uint64_t>(answered), bound - request_reserve - 20);
    std::printf("answered %d of %d requests of the other sources, %llu of %d of the flooding one\n", answered, sent,
                static_cast<unsigned long long>(flooder_answered), steps * 20);
}

// Callers with calls running (an allocation with a permission and a channel each, made before
// the flood) keep them going while Binding requests come at 20,000 a second from many addresses,
// each with its fair share: every 100 ms each caller sends its next Refresh, CreatePermission or
// ChannelBind. Each millisecond of the manual clock is one step of the server.
TEST_F(Requests, CallsInProgressKeepTheirUpkeepUnderAFloodFromManyAddresses) {
    struct Case {
        const char* name;
        int sources;
    };
    // 63 sources' shares refill about as fast as the server's bucket: enough to keep it empty.
    const Case cases[] = {{"256 addresses", 256}, {"63 addresses", 63}};
    // start() runs again for each case, so each case begins on a fresh server with a full bucket.
    for (const auto& c : cases) {
        start();
        UdpPeer peer(*server);
        struct Caller {
            std::unique_ptr<TurnTestClient> client;
            std::optional<TxId> waiting;
            int sent = 0, answered = 0;
        };
        std::vector<Caller> callers;
        for (int i = 0; i < 4; ++i) {
            auto& k = callers.emplace_back(
                Caller{client(Transport::Udp, "127.0.0." + std::to_string(3 + i), "caller" + std::to_string(i))});
            // The allocation and the channel are made before the flood starts, so the upkeep that
            // follows only refreshes existing state.
            ASSERT_EQ(k.client->allocate()->error_code(), 0) << c.name;
            ASSERT_EQ(k.client->channel_bind(0x4000, peer.address())->error_code(), 0) << c.name;
        }
        // Cycles through Refresh, CreatePermission and ChannelBind by the sent count, which is
        // increased in the same expression.
        auto next_request = [&](Caller& k) {
            TurnTestClient& t = *k.client;
            TxId id = t.new_id();
            k.waiting = id;
            switch (k.sent++ % 3) {
                case 0: return t.signed_request(0x004, {{0x000D, u32_value(600)}}, id);
                case 1: return t.signed_request(0x008, {peer_attr(peer.address(), id)}, id);
                default:
                    // CHANNEL-NUMBER 0x4000 followed by two zero bytes, for the peer already
                    // bound, so this refreshes the existing binding.
                    return t.signed_request(0x009, {{0x000C, Bytes{0x40, 0, 0, 0}}, peer_attr(peer.address(), id)}, id);
            }
        };

        // The flood comes from c.sources loopback addresses toward the server's UDP port.
        LoopbackSources flood(c.sources, server->udp_address());
        const int steps = 3000;
        for (int ms = 0; ms < steps; ++ms) {
            // 20 datagrams per step, spread over the sources, again 20,000 a second.
            flood.send(20);
            for (std::size_t i = 0; i < callers.size(); ++i)
                if (ms % 100 == static_cast<int>(i) * 25) callers[i].client->send_bytes(next_request(callers[i]));
            server->poll_once(0ms);
            for (auto& k : callers) {
                while (auto m = k.client->receive_message(0)) {
                    // Answers to an earlier id are skipped, so they are neither counted nor
                    // checked.
                    if (!k.waiting || m->id != *k.waiting) continue;
                    k.waiting.reset();
                    // Every upkeep answer must be a success; a dropped request would instead show
                    // up as a shortfall at 436.
                    EXPECT_EQ(m->error_code(), 0) << c.name << ": request " << k.sent;
                    ++k.answered;
                }
            }
            // Collected every 100 ms and once more after the loop, where the result is checked.
            if (ms % 100 == 99) flood.answered();
            clock.advance(1ms);
        }

        for (std::size_t i = 0; i < callers.size(); ++i) {
            Caller& k = callers[i];
            // Every upkeep request is answered even though the shared bucket stays empty, as the
            // checks below confirm.
            EXPECT_EQ(k.answered, k.sent) << c.name << ", caller " << i;
            // The call still runs: its channel carries data to the peer.
            k.client->send_channel_data(0x4000, Bytes(8, static_cast<std::uint8_t>(i)), false);
            auto got = peer.receive();
            ASSERT_TRUE(got) << c.name << ", caller " << i;
            EXPECT_EQ(got->second, Bytes(8, static_cast<std::uint8_t>(i))) << c.name;
        }
        // No allocation was lost during the flood.
        EXPECT_EQ(server->allocation_count(), callers.size()) << c.name;
        // Everything else is still held to the server's bound, and the flood took what it left:
        // the shared bucket stayed empty throughout.
        std::uint64_t flood_answered = flood.answered();
        std::uint64_t bound = 4000 + 2000 * steps / 1000;
        // Both Allocate requests of each caller were paid from the shared bucket, which is why
        // they are counted here alongside the flood.
        const std::uint64_t allocates = 2 * callers.size();  // each asked twice, for the nonce
        // The upkeep requests are left out of the sum because the allocations' own budgets paid
        // for them.
        EXPECT_LE(flood_answered + allocates, bound) << c.name;
        // No reserve is subtracted, unlike with the single flooder. These sources stay within
        // their shares, and the reserve is held back only from a source whose share is spent.
        EXPECT_GE(flood_answered + allocates, bound - 20) << c.name;
        std::printf("%s: the callers had %d of %d upkeep requests answered, the flood %llu of %d\n", c.name,
                    callers[0].answered + callers[1].answered + callers[2].answered + callers[3].answered,
                    callers[0].sent + callers[1].sent + callers[2].sent + callers[3].sent,
                    static_cast<unsigned long long>(flood_answered), steps * 20);
    }
}

// What an allocation's own budget pays for: Refresh requests on its 5-tuple with its own
// credentials, its burst and no more while the shared bucket is empty. Requests there that fail
// its key (a wrong MESSAGE-INTEGRITY, another user's credentials: what someone who only sends from
// the client's address can send) go to the shared bucket and leave the allocation's budget whole.
TEST_F(Requests, AnAllocationsOwnBudgetPaysOnlyForItsOwnCredentials) {
    struct Case {
        const char* name;
        Transport transport;
        // When set, the forged requests travel on the caller's 5-tuple before the genuine ones.
        std::optional<RestCredential> forger;  // sends first on the caller's 5-tuple, when set
        // The error each forged request would get; none is expected to arrive.
        int forged_code;
    };
    // Expiry used for the credentials built below, one hour from the clock's current time.
    const std::uint64_t until = clock.unix_now() + 3600;
    RestCredential wrong_password = rest_credential(test_secret, until, "tester");
    // Same user name, wrong password, so MESSAGE-INTEGRITY fails and the answer would be 401.
    wrong_password.password = "not the password";
    const Case cases[] = {
        {"its own credentials", Transport::Udp, std::nullopt, 0},
        {"its own credentials on a TCP connection", Transport::Tcp, std::nullopt, 0},
        {"after a wrong MESSAGE-INTEGRITY", Transport::Udp, wrong_password, 401},
        {"after another user's credentials", Transport::Udp, rest_credential(test_secret, until, "other"), 441},
    };
    // Each case starts a fresh server, so every allocation budget and the shared bucket begin
    // full.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        // Allocates as "tester", the user whose credentials the genuine burst at 508 uses.
        auto caller = client(c.transport);
        ASSERT_EQ(caller->allocate()->error_code(), 0);
        // 300 Refresh requests at one instant, signed with `credential`, in batches that the
        // sockets' queues hold; the answers counted, each expected with `code`.
        auto refresh_burst = [&](const RestCredential& credential, int code) {
            // Only builds the signed bytes, with the given credential and the caller's nonce. The
            // bytes are sent through caller, so they arrive on the caller's 5-tuple.
            TurnTestClient signer(*server, Transport::Udp);  // signs only; the caller sends
            signer.set_credentials(credential);
            signer.nonce = caller->nonce;
            int answered = 0;
            // 3 batches of 100 make 300 Refresh requests.
            for (int batch = 0; batch < 3; ++batch) {
                for (int i = 0; i < 100; ++i)
                    caller->send_bytes(signer.signed_request(0x004, {{0x000D, u32_value(600)}}, caller->new_id()));
                pump(4);
                while (auto m = caller->receive_message(0)) {
                    EXPECT_EQ(m->error_code(), code);
                    ++answered;
                }
            }
            return answered;
        };
        // Another source empties the shared bucket: whole, but for the Allocate's two.
        auto other = client(Transport::Udp, "127.0.0.9");
        // 4000 − 2: the caller's Allocate took two tokens, one for the challenge and one for the
        // request.
        EXPECT_EQ(bindings_at_once(*other), 4000 - 2);

        if (c.forger) {
            // The forged requests are charged to the shared bucket, which is now empty, so none is
            // answered, whatever its code.
            EXPECT_EQ(refresh_burst(*c.forger, c.forged_code), 0);
        }
        // Exactly the allocation's burst is answered afterwards, which shows the forged requests
        // took nothing from it.
        EXPECT_EQ(refresh_burst(rest_credential(test_secret, until, "tester"), 0),
                  static_cast<int>(allocation_request_burst));
    }
}

// Past its own budget a client is served from the shared bucket like anyone else.
TEST_F(Requests, AnUpkeepBurstPastTheAllocationsBudgetIsServedFromTheSharedBucket) {
    start();
    auto caller = client();
    ASSERT_EQ(caller->allocate()->error_code(), 0);
    int answered = 0;
    for (int batch = 0; batch < 3; ++batch) {
        for (int i = 0; i < 100; ++i)
            caller->send_bytes(caller->signed_request(0x004, {{0x000D, u32_value(600)}}, caller->new_id()));
        pump(4);
        while (auto m = caller->receive_message(0)) {
            EXPECT_EQ(m->error_code(), 0);
            ++answered;
        }
    }
    // All 300 are answered: the first burst from the allocation's budget and the rest from the
    // shared bucket, which still holds 3998.
    EXPECT_EQ(answered, 300);
    // The shared bucket paid for the Allocate's two and for what the allocation's burst did not.
    auto other = client(Transport::Udp, "127.0.0.9");
    // The shared bucket paid the Allocate's 2 plus the 300 − burst requests that the allocation's
    // budget could not cover.
    EXPECT_EQ(bindings_at_once(*other), 4000 - 2 - (300 - static_cast<int>(allocation_request_burst)));
}

struct AuthCase {
    const char* name;
    // An empty key after change means signing with the correct key; any non-empty key means
    // signing with the correct key with one bit flipped.
    std::function<void(std::vector<Attr>&, std::string& user, Bytes& key)> change;
    int code;
    // Whether the answer must carry MESSAGE-INTEGRITY, which happens only when the credentials
    // themselves are accepted.
    bool integrity;
};

TEST_F(Requests, CredentialCheckTable) {
    start();
    auto c = client();
    // Learn a nonce first.
    c->send_bytes(encode_message(0x0003, c->new_id(), {transport_attr()}, std::nullopt, true));
    auto challenge = c->receive_message();
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->error_code(), 401);
    EXPECT_EQ(challenge->reason(), "Unauthorised");
    // The challenge carries no MESSAGE-INTEGRITY because no key is known yet.
    EXPECT_FALSE(challenge->has(0x0008));
    ASSERT_TRUE(challenge->has(0x0014) && challenge->has(0x0015));
    EXPECT_EQ(Bytes(challenge->find(0x0014)->value), to_bytes("vemo-turn"));
    std::string nonce(challenge->find(0x0015)->value.begin(), challenge->find(0x0015)->value.end());
    // The length is fixed here; the "another server" case below supplies a nonce this server never
    // issued.
    EXPECT_EQ(nonce.size(), 38u);
    EXPECT_TRUE(challenge->fingerprint_valid());

    // User names take the form "<expiry>:<name>", and later is an expiry 600 s ahead.
    std::uint64_t later = clock.unix_now() + 600;
    // The first eight cases fail on the credentials and get 401 without MESSAGE-INTEGRITY. The two
    // nonce cases have valid credentials, so their 438 is signed. The last two must succeed. An
    // expiry equal to now already counts as expired.
    const AuthCase cases[] = {
        {"no USERNAME", [](auto& a, auto&, auto&) { std::erase_if(a, [](const Attr& x) { return x.type == 0x0006; }); },
         401, false},
        {"no REALM", [](auto& a, auto&, auto&) { std::erase_if(a, [](const Attr& x) { return x.type == 0x0014; }); },
         401, false},
        {"another realm",
         [](auto& a, auto&, auto&) {
             // Differs only in the case of the last letter, so the realm is compared byte for
             // byte.
             for (auto& x : a)
                 if (x.type == 0x0014) x.value = to_bytes("vemo-turN");
         },
         401, false},
        {"user name not UTF-8", [&](auto&, auto& user, auto&) { user = std::to_string(later) + ":\xff"; }, 401, false},
        {"expired user name", [&](auto&, auto& user, auto&) { user = std::to_string(clock.unix_now()) + ":a"; }, 401,
         false},
        {"user name of 257 bytes",
         [&](auto&, auto& user, auto&) {
             // Digits, a colon and 256 − digits letters make 257 bytes. With a 10-digit expiry
             // that is 10 + 1 + 246. The case at 592 uses one letter fewer, giving 256, the
             // longest name accepted.
             user = std::to_string(later) + ":" + std::string(256 - std::to_string(later).size(), 'a');
         },
         401, false},
        {"user name ending with its colon", [&](auto&, auto& user, auto&) { user = std::to_string(later) + ":"; }, 401,
         false},
        {"wrong key", [](auto&, auto&, auto& key) { key = {1}; }, 401, false},
        {"no NONCE", [](auto& a, auto&, auto&) { std::erase_if(a, [](const Attr& x) { return x.type == 0x0015; }); },
         438, true},
        {"a nonce of another server",
         [](auto& a, auto&, auto&) {
             for (auto& x : a)
                 if (x.type == 0x0015) x.value = to_bytes("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
         },
         438, true},
        {"a plus before the expiry", [&](auto&, auto& user, auto&) { user = "+" + std::to_string(later) + ":a"; }, 0,
         true},
        {"user name of 256 bytes",
         [&](auto&, auto& user, auto&) {
             user = std::to_string(later) + ":" + std::string(255 - std::to_string(later).size(), 'a');
         },
         0, true},
    };
    // Numbers the user names, such as "<later>:case0", so each case has its own user.
    int n = 0;
    for (const auto& tc : cases) {
        // A fresh client per case so an allocation made by one case does not meet the next.
        auto fresh = client();
        std::string user = std::to_string(later) + ":case" + std::to_string(n++);
        Bytes key;
        std::vector<Attr> attrs = {
            transport_attr(), {0x0006, {}}, {0x0014, to_bytes("vemo-turn")}, {0x0015, to_bytes(nonce)}};
        // The nonce was issued to the same IP address (127.0.0.1), so it holds for this client.
        tc.change(attrs, user, key);
        // Password and key come from the user name after the change, with the correct realm, so
        // only the "wrong key" case signs with a bad key.
        std::string password = turn_password(as_bytes(test_secret), user);
        auto k = long_term_key(user, "vemo-turn", password);
        Bytes good_key(k.begin(), k.end());
        if (key.empty())
            key = good_key;
        else {
            Bytes changed = good_key;
            changed[0] ^= 1;
            key = changed;
        }
        // Fills USERNAME after the change. In the "no USERNAME" case the loop finds nothing to
        // fill.
        for (auto& a : attrs)
            if (a.type == 0x0006) a.value = to_bytes(user);
        fresh->send_bytes(encode_message(allocate_request, fresh->new_id(), attrs, ByteView(key), true));
        auto r = fresh->receive_message();
        ASSERT_TRUE(r) << tc.name;
        EXPECT_EQ(r->error_code(), tc.code) << tc.name;
        EXPECT_EQ(r->has(0x0008), tc.integrity) << tc.name;
        if (tc.integrity) {
            // When the answer is signed, it is signed with the correct key, even in the 438 cases.
            EXPECT_TRUE(r->integrity_valid(good_key)) << tc.name;
        }
        // Both challenge kinds carry REALM and NONCE, so the client can retry.
        if (tc.code == 401 || tc.code == 438) {
            EXPECT_TRUE(r->has(0x0014) && r->has(0x0015)) << tc.name;
        }
        EXPECT_TRUE(r->fingerprint_valid()) << tc.name;
    }
}

TEST_F(Requests, AttributesAfterIntegrityAreNotRead) {
    start();
    auto c = client();
    // 0x0001 + 2 is Allocate.
    ASSERT_EQ(c->request(0x0001 + 2, {transport_attr()})->error_code(), 0);  // learns the nonce, allocates
    // A second client whose USERNAME sits after MESSAGE-INTEGRITY: missing, so 401.
    auto d = client();
    d->nonce = c->nonce;
    Bytes key = d->key();
    Bytes msg = encode_message(allocate_request, d->new_id(),
                               {transport_attr(), {0x0014, to_bytes("vemo-turn")}, {0x0015, to_bytes(d->nonce)}},
                               ByteView(key), false);
    // Append USERNAME after MESSAGE-INTEGRITY by hand.
    Bytes user = to_bytes(d->username());
    // USERNAME attribute header: type 0x0006, then a two-byte length whose high byte is 0, which
    // only works for names under 256 bytes.
    msg.push_back(0x00);
    msg.push_back(0x06);
    msg.push_back(0);
    msg.push_back(static_cast<std::uint8_t>(user.size()));
    msg.insert(msg.end(), user.begin(), user.end());
    while (msg.size() % 4) msg.push_back(0);
    // Rewrites the header's length field (the message size minus its 20-byte header) so the
    // appended attribute falls inside the message.
    msg[2] = static_cast<std::uint8_t>((msg.size() - 20) >> 8);
    msg[3] = static_cast<std::uint8_t>(msg.size() - 20);
    d->send_bytes(msg);
    auto r = d->receive_message();
    ASSERT_TRUE(r);
    // The USERNAME placed after MESSAGE-INTEGRITY is not read, so the request has none and gets
    // 401.
    EXPECT_EQ(r->error_code(), 401);
}

TEST_F(Requests, UnknownComprehensionRequiredAttributes) {
    start();
    auto c = client();
    // 0x0030 and 0x0031 are below 0x8000, so they must be understood, while 0x8030 is optional.
    // 0x0030 appears twice.
    auto r = c->allocate({{0x0030, {}}, {0x8030, {}}, {0x0031, Bytes(4, 0)}, {0x0030, {}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error_code(), 420);
    EXPECT_EQ(r->reason(), "Unknown Attribute");
    ASSERT_TRUE(r->has(0x000A));
    // Each unknown required type is listed once, in order of first appearance; the optional 0x8030
    // and the repeated 0x0030 are left out.
    EXPECT_EQ(r->find(0x000A)->value, (Bytes{0x00, 0x30, 0x00, 0x31}));
    // No REALM or NONCE, because this is not a challenge; the answer is still signed with the
    // client's key.
    EXPECT_FALSE(r->has(0x0014));
    EXPECT_FALSE(r->has(0x0015));
    EXPECT_TRUE(r->integrity_valid(c->key()));
    EXPECT_EQ(server->allocation_count(), 0u);
}

TEST_F(Requests, NonceWindowIpAndServer) {
    start();
    auto c = client();
    // A LIFETIME of 3600 keeps the allocation alive past the 601 s used below.
    ASSERT_EQ(c->allocate({{0x000D, u32_value(3600)}})->error_code(), 0);
    std::string first = c->nonce;
    // 600 s later the nonce still holds; at 601 s it is stale and a new one is handed out.
    clock.advance(600s);
    // At exactly 600 s the nonce is still accepted and unchanged.
    auto r = c->refresh(std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error_code(), 0);
    EXPECT_EQ(c->nonce, first);
    clock.advance(1s);
    TxId id = c->new_id();
    Bytes key = c->key();
    // Sent by hand with the first nonce, so the 438 answer itself can be inspected.
    c->send_bytes(encode_message(
        0x0004, id, {{0x0006, to_bytes(c->username())}, {0x0014, to_bytes("vemo-turn")}, {0x0015, to_bytes(first)}},
        ByteView(key), true));
    auto stale = c->receive_message();
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->error_code(), 438);
    EXPECT_EQ(stale->reason(), "Stale Nonce");
    // The credentials are good, so the Stale Nonce answer is signed with the client's key.
    EXPECT_TRUE(stale->integrity_valid(key));
    EXPECT_NE(Bytes(stale->find(0x0015)->value), to_bytes(first));

    // A nonce issued to 127.0.0.1 does not hold for 127.0.0.2.
    auto other = client(Transport::Udp, "127.0.0.2");
    other->nonce = c->nonce;
    TxId id2 = other->new_id();
    Bytes key2 = other->key();
    other->send_bytes(encode_message(allocate_request, id2,
                                     {transport_attr(),
                                      {0x0006, to_bytes(other->username())},
                                      {0x0014, to_bytes("vemo-turn")},
                                      {0x0015, to_bytes(other->nonce)}},
                                     ByteView(key2), true));
    auto foreign = other->receive_message();
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->error_code(), 438);

    // A new server refuses the old server's nonces.
    std::string old_nonce = c->nonce;
    // Replaces the server; the old server's nonces must not carry over.
    start();
    auto fresh = client();
    fresh->nonce = old_nonce;
    TxId id3 = fresh->new_id();
    Bytes key3 = fresh->key();
    fresh->send_bytes(encode_message(allocate_request, id3,
                                     {transport_attr(),
                                      {0x0006, to_bytes(fresh->username())},
                                      {0x0014, to_bytes("vemo-turn")},
                                      {0x0015, to_bytes(old_nonce)}},
                                     ByteView(key3), true));
    auto refused = fresh->receive_message();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error_code(), 438);
}

TEST_F(Requests, AllocateSuccessLifetimesAndRetransmission) {
    start();
    auto c = client();
    TxId id = c->new_id();
    // Fixing the id lets the very same transaction be sent again below.
    auto r = c->allocate({}, &id);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->error_code(), 0) << r->reason();
    EXPECT_EQ(r->type, 0x0103);
    // XOR-RELAYED-ADDRESS, XOR-MAPPED-ADDRESS, LIFETIME, SOFTWARE, MESSAGE-INTEGRITY, FINGERPRINT,
    // in that order.
    EXPECT_EQ(r->types(), (std::vector<std::uint16_t>{0x0016, 0x0020, 0x000D, 0x8022, 0x0008, 0x8028}));
    EXPECT_EQ(Bytes(r->find(0x8022)->value), to_bytes("vemo-turn"));
    // With no LIFETIME requested, 600 s is granted.
    EXPECT_EQ(r->lifetime(), 600u);
    EXPECT_TRUE(r->integrity_valid(c->key()));
    EXPECT_TRUE(r->fingerprint_valid());
    auto relayed = *r->address(0x0016);
    EXPECT_EQ(relayed.ip.to_string(), "127.0.0.1");
    EXPECT_EQ(*r->address(0x0020), c->local());
    // The relay port is the only local port the server has in use.
    EXPECT_EQ(server->used_local_ports(), std::vector<std::uint16_t>{relayed.port});

    // The same transaction again: the same answer. Another one: 437.
    auto again = c->allocate({}, &id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->error_code(), 0);
    // Same id, same answer: a retransmission, not a second allocation.
    EXPECT_EQ(*again->address(0x0016), relayed);
    auto other = c->allocate();
    ASSERT_TRUE(other);
    // A new id on a 5-tuple that already has an allocation gets 437.
    EXPECT_EQ(other->error_code(), 437);
    EXPECT_EQ(other->reason(), "Allocation Mismatch");
    EXPECT_FALSE(other->has(0x0014));

    // Another user name from the same client: 441.
    c->set_credentials(rest_credential(test_secret, clock.unix_now() + 3600, "someone-else"));
    auto wrong = c->allocate();
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->error_code(), 441);
    EXPECT_EQ(wrong->reason(), "Wrong Credentials");
    // Neither refused request added an allocation.
    EXPECT_EQ(server->allocation_count(), 1u);

    struct Case {
        std::optional<std::uint32_t> requested;
        std::uint64_t credential_left;
        std::uint32_t granted;
    };
    // Allocate raises 10 to 600 and caps 7200 at 3600, while the credential's remaining time caps
    // everything: 100 s left gives 100 with or without a request.
    const Case cases[] = {
        {10, 3600, 600}, {7200, 7200, 3600}, {1200, 7200, 1200}, {std::nullopt, 100, 100}, {3000, 100, 100}};
    for (const auto& tc : cases) {
        // A new client for each case, so each one allocates on a fresh 5-tuple.
        auto d = client();
        d->set_credentials(rest_credential(test_secret, clock.unix_now() + tc.credential_left));
        std::vector<Attr> extra;
        if (tc.requested) extra.push_back({0x000D, u32_value(*tc.requested)});
        auto a = d->allocate(extra);
        ASSERT_TRUE(a);
        ASSERT_EQ(a->error_code(), 0);
        EXPECT_EQ(a->lifetime(), tc.granted) << (tc.requested ? *tc.requested : 0) << " with " << tc.credential_left;
    }
}

TEST_F(Requests, AllocateErrors) {
    start([](TurnServerConfig& c) { c.max_allocations_per_user = 2; });
    struct Case {
        const char* name;
        std::vector<Attr> attrs;
        int code;
        const char* reason;
    };
    // REQUESTED-TRANSPORT with protocol 6 (TCP) gets 442, and REQUESTED-ADDRESS-FAMILY 2 (IPv6)
    // gets 440 on this IPv4 relay. Family 3 and attributes of the wrong length get 400, and family
    // 1 succeeds.
    const Case cases[] = {
        {"no REQUESTED-TRANSPORT", {}, 400, "Bad Request"},
        {"REQUESTED-TRANSPORT of 3 bytes", {{0x0019, {17, 0, 0}}}, 400, "Bad Request"},
        {"TCP transport", {transport_attr(6)}, 442, "Unsupported Transport"},
        {"IPv6 family on an IPv4 relay",
         {transport_attr(), {0x0017, {2, 0, 0, 0}}},
         440,
         "Address Family Not Supported"},
        {"family 3", {transport_attr(), {0x0017, {3, 0, 0, 0}}}, 400, "Bad Request"},
        {"family of 2 bytes", {transport_attr(), {0x0017, {1, 0}}}, 400, "Bad Request"},
        {"IPv4 family", {transport_attr(), {0x0017, {1, 0, 0, 0}}}, 0, ""},
    };
    for (const auto& tc : cases) {
        auto c = client(Transport::Udp, "127.0.0.1", "errors");
        auto r = c->request(0x003, tc.attrs);
        ASSERT_TRUE(r) << tc.name;
        EXPECT_EQ(r->error_code(), tc.code) << tc.name;
        if (tc.code) {
            EXPECT_EQ(r->reason(), tc.reason) << tc.name;
            // Error answers are signed with the requester's key.
            EXPECT_TRUE(r->integrity_valid(c->key())) << tc.name;
        }
    }
    // Per-user quota: "errors" holds one allocation; one more is fine, the third is refused.
    auto second = client(Transport::Udp, "127.0.0.1", "errors");
    EXPECT_EQ(second->allocate()->error_code(), 0);
    // TCP gives a different 5-tuple, so the refusal comes from the user's quota of 2, not from a
    // mismatch.
    auto third = client(Transport::Tcp, "127.0.0.1", "errors");
    auto quota = third->allocate();
    ASSERT_TRUE(quota);
    EXPECT_EQ(quota->error_code(), 486);
    EXPECT_EQ(quota->reason(), "Allocation Quota Reached");
    EXPECT_EQ(client()->allocate()->error_code(), 0) << "another user name is not limited";
}

TEST_F(Requests, ServerWideQuotaAndUnknownMethod) {
    start([](TurnServerConfig& c) { c.max_allocations = 2; });
    // b uses TCP, so all three clients have distinct 5-tuples and only the server-wide limit of 2
    // refuses d.
    auto a = client(), b = client(Transport::Tcp), d = client();
    EXPECT_EQ(a->allocate()->error_code(), 0);
    EXPECT_EQ(b->allocate()->error_code(), 0);
    auto r = d->allocate();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error_code(), 486);
    auto unknown = d->request(0x00A, {});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->error_code(), 400);
    // 0x011A is method 0x00A with the error class bits 0x0110 added.
    EXPECT_EQ(unknown->type, 0x011A);
}

// A run of consecutive UDP ports on 127.0.0.1 that are free right now.
std::uint16_t free_port_run(std::uint16_t count) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        // A start between 20000 and 49999, mixed from the process id and the attempt number, so
        // concurrent test processes tend to try different ranges.
        std::uint16_t base = static_cast<std::uint16_t>(20000 + (::getpid() * 131 + attempt * 977) % 30000);
        std::vector<UniqueFd> held;
        bool ok = true;
        for (std::uint16_t i = 0; i < count && ok; ++i) {
            SocketAddress a{IpAddress::v4({127, 0, 0, 1}), static_cast<std::uint16_t>(base + i)};
            auto fd = open_bound_udp(a, false);
            if (fd)
                held.push_back(std::move(*fd));
            else
                ok = false;
        }
        // The held sockets close when the vector goes out of scope, so the ports are free on
        // return but could be taken again at any time.
        if (ok) return base;
    }
    // 0 means no run was found; callers assert it is nonzero.
    return 0;
}

TEST_F(Requests, RelayPortRangeRoundRobinAndExhaustion) {
    std::uint16_t base = free_port_run(4);
    ASSERT_NE(base, 0);
    start([&](TurnServerConfig& c) {
        // An inclusive range from base to base + 3, so 4 relay ports.
        c.relay_port_range = RelayPortRange{base, static_cast<std::uint16_t>(base + 3)};
        // The per-user limit is raised so that only the port range can run out.
        c.max_allocations_per_user = 100;
    });
    std::vector<std::unique_ptr<TurnTestClient>> clients;
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(client());
        auto r = clients.back()->allocate();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->error_code(), 0);
        ports.push_back(r->address(0x0016)->port);
    }
    EXPECT_EQ(ports,
              (std::vector<std::uint16_t>{base, static_cast<std::uint16_t>(base + 1),
                                          static_cast<std::uint16_t>(base + 2), static_cast<std::uint16_t>(base + 3)}));
    auto extra = client();
    auto r = extra->allocate();
    ASSERT_TRUE(r);
    // With all 4 ports taken, the fifth Allocate gets 508.
    EXPECT_EQ(r->error_code(), 508);
    EXPECT_EQ(r->reason(), "Insufficient Capacity");
    // Freeing the second port: the cursor goes on from where it stopped and finds it.
    EXPECT_EQ(clients[1]->refresh(0)->lifetime(), 0u);
    auto again = extra->allocate();
    ASSERT_TRUE(again);
    ASSERT_EQ(again->error_code(), 0);
    // The cursor goes on past base + 3, wraps to base, which is still busy, and finds base + 1.
    EXPECT_EQ(again->address(0x0016)->port, base + 1);
}

TEST_F(Requests, RelayPortMappingsAdvertisePublicPorts) {
    std::uint16_t base = free_port_run(2);
    ASSERT_NE(base, 0);
    start([&](TurnServerConfig& c) {
        c.relay_port_mappings =
            std::vector<RelayPortMapping>{{base, 61000}, {static_cast<std::uint16_t>(base + 1), 61001}};
        c.advertised_ip = IpAddress::v4({127, 0, 0, 9});
    });
    auto c = client();
    auto r = c->allocate();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->error_code(), 0);
    // The answer advertises the mapped public port and the configured IP, not the local port.
    EXPECT_EQ(r->address(0x0016)->to_string(), "127.0.0.9:61000");
    // Locally the server still binds the first port of the mapping.
    EXPECT_EQ(server->used_local_ports(), std::vector<std::uint16_t>{base});
}

TEST_F(Requests, RefreshLifetimesAndRemoval) {
    start();
    auto c = client();
    ASSERT_EQ(c->allocate()->error_code(), 0);
    auto check = [&](std::optional<std::uint32_t> asked, std::uint32_t granted) {
        auto r = c->refresh(asked);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->error_code(), 0);
        EXPECT_EQ(r->type, 0x0104);
        // A Refresh success carries only LIFETIME, MESSAGE-INTEGRITY and FINGERPRINT.
        EXPECT_EQ(r->types(), (std::vector<std::uint16_t>{0x000D, 0x0008, 0x8028}));
        EXPECT_EQ(r->lifetime(), granted);
    };
    // Refresh grants 30 as asked, unlike Allocate, which raised 10 to 600.
    check(30, 30);
    check(std::nullopt, 600);
    // 9999 is capped at the maximum of 3600.
    check(9999, 3600);
    // Wrong family and a malformed LIFETIME.
    auto fam = c->request(0x004, {{0x0017, {2, 0, 0, 0}}});
    // REQUESTED-ADDRESS-FAMILY IPv6 on an IPv4 allocation gets 443.
    EXPECT_EQ(fam->error_code(), 443);
    EXPECT_EQ(fam->reason(), "Peer Address Family Mismatch");
    EXPECT_EQ(c->request(0x004, {{0x0017, {1, 0}}})->error_code(), 400);
    EXPECT_EQ(c->request(0x004, {{0x000D, {0, 0, 1}}})->error_code(), 400);
    // The credential caps the lifetime, rounded up.
    clock.advance(3600s - 100s - 500ms);
    check(600, 101);
    // LIFETIME 0 answers 0 and removes the allocation.
    check(0, 0);
    EXPECT_EQ(server->allocation_count(), 0u);
    auto gone = c->refresh(600);
    // The allocation is gone, so a further Refresh gets 437.
    EXPECT_EQ(gone->error_code(), 437);
}

TEST_F(Requests, ExpiredAllocationIsRemovedAndAnswered437) {
    start();
    auto c = client();
    auto r = c->allocate({{0x000D, u32_value(600)}});
    ASSERT_EQ(r->error_code(), 0);
    // Exactly the granted 600 s: the allocation counts as expired.
    clock.advance(600s);
    // Expired but not yet swept: a Refresh removes it and answers 437.
    auto late = c->refresh(600);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->error_code(), 437);
    EXPECT_EQ(server->allocation_count(), 0u);
    // Housekeeping removes another one within a second of its expiry.
    auto d = client();
    ASSERT_EQ(d->allocate()->error_code(), 0);
    EXPECT_EQ(server->allocation_count(), 1u);
    // pass is used here because this removal is done by housekeeping, not by a request.
    pass(600s);
    pass(1s);
    EXPECT_EQ(server->allocation_count(), 0u);
    // Housekeeping also released the relay port.
    EXPECT_TRUE(server->used_local_ports().empty());
    // An Allocate after expiry starts afresh.
    auto e = client();
    ASSERT_EQ(e->allocate({{0x000D, u32_value(600)}})->error_code(), 0);
    // 601 s is past the 600 granted, so this Allocate starts a new allocation instead of getting
    // 437.
    clock.advance(601s);
    auto fresh = e->allocate();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->error_code(), 0);
}

// Descriptors open in this process.
std::size_t open_descriptors() {
    // F_GETFD returns -1 for a descriptor that is not open; descriptors from 4096 up are not
    // counted.
    std::size_t n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

TEST_F(Requests, AUdpClientsSocketOutlivesItsAllocationBrieflyThenCloses) {
    start();
    auto c = client();
    UdpPeer peer(*server);
    // Counted after the client and the peer exist, so their own sockets are included in before.
    std::size_t before = open_descriptors();
    ASSERT_EQ(c->allocate()->error_code(), 0);
    // Refresh with 0 removes the allocation at once.
    ASSERT_EQ(c->refresh(0)->error_code(), 0);
    // Still open and read: a request gets the listener's answer.
    EXPECT_EQ(c->create_permission({peer.address()})->error_code(), 437);

    // Allocating again at once closes the old socket first, so the new one gets every datagram.
    auto again = c->allocate();
    ASSERT_EQ(again->error_code(), 0);
    SocketAddress relayed = *again->address(0x0016);
    ASSERT_EQ(c->channel_bind(0x4000, peer.address())->error_code(), 0);
    for (int i = 0; i < 20; ++i) {
        c->send_channel_data(0x4000, Bytes(30, static_cast<std::uint8_t>(i)), false);
        auto out = peer.receive();
        ASSERT_TRUE(out) << i;
        peer.send_to(relayed, Bytes(30, static_cast<std::uint8_t>(i)));
        auto back = c->receive();
        ASSERT_TRUE(back) << i;
        // 34 bytes are the 4-byte ChannelData header plus the 30-byte payload.
        EXPECT_EQ(back->size(), 34u) << i;
    }

    // After Refresh 0 and after expiry alike, the socket closes within a few seconds; the
    // client is answered throughout.
    ASSERT_EQ(c->refresh(0)->error_code(), 0);
    // Three seconds after the allocation's removal its relay socket is closed, and the count is
    // back to before.
    pass(3s);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(c->create_permission({peer.address()})->error_code(), 437);
    ASSERT_EQ(c->allocate({{0x000D, u32_value(600)}})->error_code(), 0);
    // 600 s plus 1 s lets the allocation expire and be swept.
    pass(600s);
    pass(1s);
    EXPECT_EQ(server->allocation_count(), 0u);
    EXPECT_EQ(c->create_permission({peer.address()})->error_code(), 437);
    pass(3s);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(c->create_permission({peer.address()})->error_code(), 437);
}

TEST_F(Requests, CreatePermissionLimitsAndErrors) {
    start();
    auto c = client();
    ASSERT_EQ(c->allocate()->error_code(), 0);
    // Distinct IPv4 peers at port 9. The last octet is i % 250 + 1, so it is never 0; for example,
    // i = 260 gives 8.8.1.11.
    auto peers = [](int from, int count) {
        std::vector<SocketAddress> out;
        for (int i = from; i < from + count; ++i)
            out.push_back(SocketAddress{
                IpAddress::v4({8, 8, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250 + 1)}), 9});
        return out;
    };
    auto r = c->create_permission(peers(0, 20));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error_code(), 0);
    EXPECT_EQ(r->type, 0x0108);
    // Only MESSAGE-INTEGRITY and FINGERPRINT in the answer.
    EXPECT_EQ(r->types(), (std::vector<std::uint16_t>{0x0008, 0x8028}));
    // 20 + 13 new ones would be 33: refused, none installed, so 12 new ones still fit.
    EXPECT_EQ(c->create_permission(peers(100, 13))->error_code(), 508);
    EXPECT_EQ(c->create_permission(peers(100, 12))->error_code(), 0);
    // Peers 0 to 19 and 100 to 111 already hold 32 permissions, and peers 20 to 31 would add 12
    // more, so the request gets 508.
    EXPECT_EQ(c->create_permission(peers(0, 32))->error_code(), 508);
    EXPECT_EQ(c->create_permission(peers(0, 20))->error_code(), 0) << "refreshing existing ones needs no room";
    // Errors.
    EXPECT_EQ(c->create_permission({})->error_code(), 400);
    // A 3-byte XOR-PEER-ADDRESS is malformed and gets 400.
    EXPECT_EQ(c->request(0x008, {{0x0012, {0, 1, 0}}})->error_code(), 400);
    EXPECT_EQ(c->create_permission({addr("[2a00::1]:9")})->error_code(), 443);
    // After 300 s the permissions are gone and there is room again.
    clock.advance(300s);
    // All earlier permissions have expired, so 32 new ones fit.
    EXPECT_EQ(c->create_permission(peers(200, 32))->error_code(), 0);
}

TEST_F(Requests, ChannelBindRules) {
    start();
    auto c = client();
    ASSERT_EQ(c->allocate()->error_code(), 0);
    auto p1 = addr("8.8.8.8:1000"), p2 = addr("8.8.4.4:1000");
    auto ok = c->channel_bind(0x4000, p1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->error_code(), 0);
    EXPECT_EQ(ok->type, 0x0109);
    EXPECT_EQ(ok->types(), (std::vector<std::uint16_t>{0x0008, 0x8028}));
    EXPECT_EQ(c->channel_bind(0x4001, p2)->error_code(), 0);
    EXPECT_EQ(c->channel_bind(0x4001, p1)->error_code(), 400) << "p1 is bound to 0x4000";
    EXPECT_EQ(c->channel_bind(0x4000, p2)->error_code(), 400) << "0x4000 is bound to p1";
    EXPECT_EQ(c->channel_bind(0x4000, p1)->error_code(), 0) << "a refresh";
    // 0x3FFF is just below the channel numbers accepted and 0x5000 lies above them; both get 400.
    EXPECT_EQ(c->channel_bind(0x3FFF, addr("8.8.8.9:1"))->error_code(), 400);
    EXPECT_EQ(c->channel_bind(0x5000, addr("8.8.8.9:1"))->error_code(), 400);
    EXPECT_EQ(c->channel_bind(0x4002, addr("[2a00::1]:1"))->error_code(), 443);
    // A private-range peer gets 403.
    EXPECT_EQ(c->channel_bind(0x4002, addr("10.0.0.1:1"))->error_code(), 403);
    // A 2-byte CHANNEL-NUMBER with no peer attribute gets 400.
    EXPECT_EQ(c->request(0x009, {{0x000C, {0x40, 0x03}}})->error_code(), 400);
    // 32 channels at most.
    for (std::uint16_t i = 2; i < 32; ++i)
        ASSERT_EQ(c->channel_bind(static_cast<std::uint16_t>(0x4000 + i),
                                  SocketAddress{IpAddress::v4({9, 9, 9, static_cast<std::uint8_t>(i)}), 5})
                      ->error_code(),
                  0);
    // Channels 2 to 31 were added on top of 0x4000 and 0x4001, making 32, so a 33rd gets 508 even
    // though 0x4100 is a valid number.
    EXPECT_EQ(c->channel_bind(0x4100, addr("9.9.9.200:5"))->error_code(), 508);
    // Without an allocation: 437.
    auto d = client();
    // d has no allocation, so both requests get 437.
    EXPECT_EQ(d->channel_bind(0x4000, p1)->error_code(), 437);
    EXPECT_EQ(d->create_permission({p1})->error_code(), 437);
}

TEST_F(Requests, PeerAddressPolicyThroughCreatePermission) {
    start([](TurnServerConfig& c) { c.allow_loopback_peers = false; });
    auto c = client();
    ASSERT_EQ(c->allocate()->error_code(), 0);
    // Forbidden peers include unspecified, link-local, loopback, private, shared (100.64/10),
    // multicast, broadcast and documentation addresses, and any peer with port 0.
    const std::pair<const char*, int> cases[] = {
        {"0.0.0.0:80", 403},
        {"169.254.169.254:80", 403},
        {"127.0.0.1:80", 403},
        {"10.1.2.3:80", 403},
        {"192.168.1.1:80", 403},
        {"100.64.0.1:80", 403},
        {"224.0.0.1:80", 403},
        {"255.255.255.255:80", 403},
        {"192.0.2.1:80", 403},
        {"8.8.8.8:0", 403},
        {"8.8.8.8:80", 0},
        {"1.1.1.1:53", 0},
        // An IPv6 peer on an IPv4 allocation is answered 443 before the policy runs.
        {"[::ffff:127.0.0.1]:80", 443},
        {"[::ffff:8.8.8.8]:80", 443},
        {"[64:ff9b::a9fe:a9fe]:80", 443},
        {"[2a00::1]:80", 443},
    };
    for (auto [peer, code] : cases) {
        auto r = c->create_permission({addr(peer)});
        ASSERT_TRUE(r) << peer;
        EXPECT_EQ(r->error_code(), code) << peer;
        if (code == 403) {
            EXPECT_EQ(r->reason(), "Forbidden") << peer;
        }
    }
}

bool ipv6_loopback_available() {
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // Binding UDP to [::1] with port 0 shows whether this host can use IPv6 loopback at all.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

TEST_F(Requests, PeerAddressPolicyOnAnIpv6Relay) {
    if (!ipv6_loopback_available()) GTEST_SKIP() << "this host has no IPv6 loopback";
    start([](TurnServerConfig& c) {
        c.listen = *SocketAddress::parse("[::1]:0");
        c.relay_ip = *IpAddress::parse("::1");
        c.allow_loopback_peers = false;
    });
    auto c = client(Transport::Udp, "::1");
    ASSERT_EQ(c->allocate({{0x0017, {2, 0, 0, 0}}})->error_code(), 0);
    // A new id on the same 5-tuple gets 437, so the allocation made above exists.
    EXPECT_EQ(c->allocate()->error_code(), 437) << "the allocation exists (retransmission aside)";
    const std::pair<const char*, int> cases[] = {
        {"[::]:80", 403},
        {"[::1]:80", 403},
        {"[ff02::1]:80", 403},
        {"[fe80::1]:80", 403},
        {"[fd00::1]:80", 403},
        {"[2001:db8::1]:80", 403},
        {"[::ffff:8.8.8.8]:80", 403},
        {"[::ffff:127.0.0.1]:80", 403},
        {"[::ffff:169.254.169.254]:80", 403},
        {"[::127.0.0.1]:80", 403},
        {"[::169.254.169.254]:80", 403},
        {"[::0.0.0.0]:80", 403},
        {"[64:ff9b::7f00:1]:80", 403},
        {"[64:ff9b::a9fe:a9fe]:80", 403},
        {"[64:ff9b::a00:1]:80", 403},
        {"[2002:7f00:1::1]:80", 403},
        {"[2002:a9fe:a9fe::1]:80", 403},
        {"[2002:0:0::1]:80", 403},
        {"[64:ff9b::808:808]:80", 0},
        {"[2002:808:808::1]:80", 0},
        {"[2a00::1]:80", 0},
        {"8.8.8.8:80", 443},
        {"127.0.0.1:80", 443},
    };
    for (auto [peer, code] : cases) {
        auto r = c->create_permission({addr(peer)});
        ASSERT_TRUE(r) << peer;
        EXPECT_EQ(r->error_code(), code) << peer;
    }
}

}  // namespace
}  // namespace vemo::relay::test
