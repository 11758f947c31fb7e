// The state file: its exact form, a round trip through save and load, every unreadable form,
// the privacy check, the atomic save and its failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "access/checks.hpp"
#include "fixture.hpp"

namespace vemo {
namespace {

using test::key_hex;
namespace fs = std::filesystem;

// Builds state-file texts by hand from small string helpers and runs them through
// load_access_state, save_access_state and decode_access_state. Each load goes into a fresh
// AccessStore made from the fixture's config and random source, so a test can see exactly what one
// file yields. Save tests compare the bytes on disk, the file mode and what is left in the folder.
// The fixture's store, draws, state_path, state_dir, dir and file_text are shared by the tests.
// write must run before load whenever a file should be present.
const std::string id_a(43, 'a');
// A second valid id, used for pairings and grants that must stay apart from id_a or be dropped.
const std::string id_b(43, 'b');
// A salt of the same 43-character length; every grant built here reuses it, so grants differ only
// in pair and scope.
const std::string salt(43, 's');

// One pairing object with its keys in the order id, key, createdAt, and createdAt fixed at 5; the
// values are pasted in unescaped, so they must hold no quote or backslash.
std::string pairing_text(const std::string& id, const std::string& key) {
    return R"({"id":")" + id + R"(","key":")" + key + R"(","createdAt":5})";
}

// Builds a members array of [key, 99, flag] triples for key_hex(first) up to key_hex(first + count
// - 1), with the first vouched entries flagged true; members_text(10, 2, 1) gives keys 10 and 11
// with the flags true and false.
std::string members_text(int first, int count, int vouched = 0) {
    std::string out = "[";
    for (int i = 0; i < count; ++i)
        out += (i ? "," : "") + std::string("[\"") + key_hex(first + i) + "\",99," + (i < vouched ? "true" : "false") +
               "]";
    return out + "]";
}

// One grant object with scope test::scope_hex(scope), the shared salt, an expiry of 2000000000 and
// the given members text; it never carries a sealed field.
std::string grant_text(const std::string& pair, int scope, const std::string& members = "[]") {
    return R"({"pair":")" + pair + R"(","scope":")" + test::scope_hex(scope) + R"(","salt":")" + salt +
           R"(","expires":2000000000,"members":)" + members + "}";
}

// Wraps already comma-joined pairing and grant texts in a version 1 document; an empty string
// gives an empty array.
std::string file_with(const std::string& pairs, const std::string& grants) {
    return R"({"version":1,"pairs":[)" + pairs + R"(],"grants":[)" + grants + "]}";
}

// Joins item(0) through item(count - 1) with commas and adds no brackets; a count of 0 gives an
// empty string.
std::string many(int count, const std::function<std::string(int)>& item) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? "," : "") + item(i);
    return out;
}

// Distinct 43-character ids for bulk pairings, made from the decimal index padded with 'x';
// token_id(12) is "12" followed by 41 x's.
std::string token_id(int i) {
    std::string id = std::to_string(i);
    return id + std::string(43 - id.size(), 'x');
}

class StateFileTest : public test::AccessFixture {
protected:
    // Creates state_dir first because the helper writes only the file; the default mode 0600 is
    // one the loader takes as private.
    void write(const std::string& text, int mode = 0600) {
        fs::create_directories(state_dir);
        test::write_text_file(state_path, text, mode);
    }
    // The fresh store keeps anything from store or an earlier load out of the result; it is kept
    // in loaded even when the load is refused, so tests can check that nothing was applied.
    ApiStatus load() {
        AccessStore fresh(store.config, draws->source());
        auto r = load_access_state(fresh);
        loaded = std::make_unique<AccessStore>(std::move(fresh));
        return r;
    }
    // Replaced on every call to load, and empty until the first one.
    std::unique_ptr<AccessStore> loaded;
};

// Pins the saved bytes exactly: the key order, the fields left out, and the file mode.
TEST_F(StateFileTest, ExactForm) {
    const std::string device = key_hex(1);
    store.insert_pairing(id_a, Pairing{id_a, device, 7});
    GrantRecord plain;
    plain.pair = id_a;
    plain.scope = test::scope_hex(1);
    plain.salt = salt;
    // The token is derived from the config secret, pair, scope and salt, and the record is keyed
    // by the token's hash, the same key the other tests use to look grants up.
    plain.token = derive_grant_token(store.config.secret, plain.pair, plain.scope, plain.salt);
    plain.expires = 9;
    store.insert_grant(token_hash_hex(plain.token), plain);
    ASSERT_TRUE(save_access_state(store));
    // The token itself is not written, and an unsealed grant without members, like a store without
    // a transport endpoint, adds no keys at all.
    EXPECT_EQ(file_text(), R"({"version":1,"pairs":[{"id":")" + id_a + R"(","key":")" + device +
                               R"(","createdAt":7}],"grants":[{"pair":")" + id_a + R"(","scope":")" +
                               test::scope_hex(1) + R"(","salt":")" + salt + R"(","expires":9}]})");

    // The record is changed in place, so the next save must write sealed, the members as [key,
    // expires, vouched] arrays, and transport_endpoint as the last key of the document.
    GrantRecord& g = store.grants.begin()->second;
    g.sealed = true;
    g.members = {{key_hex(2), 11, false}, {key_hex(3), 12, true}};
    store.config.transport_endpoint = "vemo://n";
    ASSERT_TRUE(save_access_state(store));
    // Only the tail of the file is compared, so find is used instead of equality; the streamed
    // text shows the whole file when the check fails.
    EXPECT_NE(file_text().find(R"(,"expires":9,"sealed":true,"members":[[")" + key_hex(2) + R"(",11,false],[")" +
                               key_hex(3) + R"(",12,true]]}],"transport_endpoint":"vemo://n"})"),
              std::string::npos)
        << file_text();

    struct stat st {};
    ASSERT_EQ(::stat(state_path.c_str(), &st), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits, so exactly 0600 is required.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// State is built only through the route helpers, and load reads straight from disk with no
// explicit save, so each route must leave the file saved.
TEST_F(StateFileTest, RoundTripThroughTheRoutes) {
    const std::string device = key_hex(1);
    std::string p1 = pair_device(device);
    std::string p2 = pair_device(key_hex(2));
    std::string t1 = make_grant(p1, device, test::scope_hex(1));
    std::string t2 = make_grant(p2, key_hex(2), test::scope_hex(2));
    // A second grant on p2 whose token is not kept, so grants of one pairing must round-trip side
    // by side.
    make_grant(p2, key_hex(2), test::scope_hex(3));
    add_members(p1, device, t1, {key_hex(10), key_hex(11)}, true);
    // Member key 10 vouches key 12 into t1, which gives the grant a vouched member and a voucher
    // entry.
    ASSERT_TRUE(call("/v1/grants/vouch", key_hex(10), {{"v", 1}, {"grant", t1}, {"add", {key_hex(12)}}}));
    ASSERT_TRUE(set_transport_endpoint(store, owner, "vemo://node?relay=x"));

    ASSERT_TRUE(load());
    // Every saved field comes back, and the grant tokens are derived again from the secret.
    auto persistent = [](const AccessStore& s) {
        std::map<std::string, std::string> out;
        for (const auto& [id, p] : s.pairs) out["p" + id] = p.key + std::to_string(p.created_at);
        for (const auto& [id, g] : s.grants) {
            std::string m;
            for (const auto& e : g.members) m += e.key + std::to_string(e.expires) + (e.vouched ? "v" : "o");
            out["g" + id] = g.pair + g.scope + g.salt + g.token + std::to_string(g.expires) + (g.sealed ? "S" : "") + m;
        }
        out["endpoint"] = s.config.transport_endpoint.value_or("-");
        return out;
    };
    EXPECT_EQ(persistent(*loaded), persistent(store));
    // t2 is looked up by its hash in the loaded store, so the re-derived token must hash to the id
    // it was saved under.
    EXPECT_EQ(loaded->grants.at(token_hash_hex(t2)).token, t2);
    EXPECT_TRUE(loaded->grants.at(token_hash_hex(t1)).vouchers.empty());  // never saved
    // Pending offers come back empty after a load.
    EXPECT_TRUE(loaded->offers.empty());

    // Saving the loaded store again gives the same records.
    auto decode = [](const std::string& text) {
        // A multiset of record strings compares two files regardless of record order; members are
        // compared only by their number.
        auto saved = decode_access_state(text);
        EXPECT_TRUE(saved);
        std::multiset<std::string> records;
        for (const auto& p : saved->pairs) records.insert(p.id + p.key + std::to_string(p.created_at));
        for (const auto& g : saved->grants)
            records.insert(json({g.pair, g.scope, g.salt, g.expires, g.sealed, g.members.size()}).dump());
        records.insert(saved->transport_endpoint.value_or("-"));
        return records;
    };
    // The file as the routes last wrote it, taken before the loaded store is saved over it.
    std::string first = file_text();
    ASSERT_TRUE(save_access_state(*loaded));
    EXPECT_EQ(decode(file_text()), decode(first));

    // After a restart the old token still gets credentials.
    auto r = issue_credentials(*loaded, key_hex(10), {{"grant", t1}}, now);
    // Key 10 was added as a member, so these credentials depend on the members and the token
    // surviving the reload.
    EXPECT_TRUE(r.has_value());
}

// Each refused bound sits beside an accepted one: 16 and 17 pairings, 8 and 9 vouched members, 512
// and 513 members of one pairing, 1024 and 1025 members in all, and 2048 and 2049 endpoint bytes.
TEST_F(StateFileTest, UnreadableForms) {
    const std::string good_pair = pairing_text(id_a, key_hex(1));
    const std::string good = file_with(good_pair, grant_text(id_a, 1));
    // The same key in upper-case hex; the loader accepts only lower case.
    std::string upper = key_hex(2);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Eight members, all vouched, the most a grant may hold.
    std::string nine_vouched_ok = grant_text(id_a, 1, members_text(10, 8, 8));
    // Eight grants of 64 members on id_a make 512, and a ninth grant with one member makes 513 on
    // that one pairing.
    std::string big_pairing = many(8, [&](int g) { return grant_text(id_a, g, members_text(100, 64)); }) + "," +
                              grant_text(id_a, 9, members_text(100, 1));
    const std::string id_c(43, 'c');
    // Grants 0 to 7 on id_a and 8 to 15 on id_b hold 1024 members, 512 per pairing, so only the
    // total bound is reached; the last grant, on id_c, adds the 1025th.
    std::string big_total = many(16, [&](int g) { return grant_text(g < 8 ? id_a : id_b, g, members_text(100, 64)); }) +
                            "," + grant_text(id_c, 20, members_text(100, 1));
    // Three pairings that share one device key, which the accepted 1024 case shows is allowed.
    std::string three_pairings =
        good_pair + "," + pairing_text(id_b, key_hex(1)) + "," + pairing_text(id_c, key_hex(1));
    struct Case {
        std::string name;
        std::string text;
        bool readable;
    };
    // Each case is a whole file text, the name reported when it fails, and whether load must
    // accept it.
    const Case cases[] = {
        {"good", good, true},
        {"good, keys in another order and unknown keys",
         R"({"extra":{"a":[1]},"grants":[],"pairs":[{"createdAt":5,"key":")" + key_hex(1) + R"(","id":")" + id_a +
             R"(","more":null}],"version":1})",
         true},
        {"no grants, endpoint null, white space after",
         R"({"version":1,"pairs":[],"transport_endpoint":null} )"
         "\n\t",
         true},
        {"16 pairings", file_with(many(16, [&](int i) { return pairing_text(token_id(i), key_hex(1)); }), ""), true},
        {"8 vouched", file_with(good_pair, nine_vouched_ok), true},
        {"512 members of one pairing",
         file_with(good_pair, many(8, [&](int g) { return grant_text(id_a, g, members_text(100, 64)); })), true},
        {"duplicate key", R"({"version":1,"version":1,"pairs":[]})", false},
        {"duplicate key deep inside",
         file_with(R"({"id":")" + id_a + R"(","key":")" + key_hex(1) + R"(","createdAt":5,"createdAt":5})", ""), false},
        {"missing version", R"({"pairs":[]})", false},
        {"missing pairs", R"({"version":1})", false},
        {"missing createdAt", file_with(R"({"id":")" + id_a + R"(","key":")" + key_hex(1) + R"("})", ""), false},
        {"missing salt",
         file_with(good_pair, R"({"pair":")" + id_a + R"(","scope":")" + test::scope_hex(1) + R"(","expires":1})"),
         false},
        {"trailing data", good + "x", false},
        {"a second object", good + "{}", false},
        {"not JSON", "version 1", false},
        {"empty", "", false},
        {"an array", "[1,[]]", false},
        {"version 2", R"({"version":2,"pairs":[]})", false},
        {"version 0", R"({"version":0,"pairs":[]})", false},
        {"version 257", R"({"version":257,"pairs":[]})", false},
        {"version 1.0", R"({"version":1.0,"pairs":[]})", false},
        {"version text", R"({"version":"1","pairs":[]})", false},
        {"17 pairings", file_with(many(17, [&](int i) { return pairing_text(token_id(i), key_hex(1)); }), ""), false},
        {"65 grants", file_with(good_pair, many(65, [&](int g) { return grant_text(id_a, g); })), false},
        {"grants null", R"({"version":1,"pairs":[],"grants":null})", false},
        {"pairing id too short", file_with(pairing_text(id_a.substr(1), key_hex(1)), ""), false},
        {"pairing id with +", file_with(pairing_text("+" + id_a.substr(1), key_hex(1)), ""), false},
        {"pairing key in upper case", file_with(pairing_text(id_a, upper), ""), false},
        {"createdAt negative",
         file_with(R"({"id":")" + id_a + R"(","key":")" + key_hex(1) + R"(","createdAt":-1})", ""), false},
        {"createdAt float", file_with(R"({"id":")" + id_a + R"(","key":")" + key_hex(1) + R"(","createdAt":5.5})", ""),
         false},
        {"grant pair not a token", file_with(good_pair, grant_text("short", 1)), false},
        {"member key in upper case", file_with(good_pair, grant_text(id_a, 1, "[[\"" + upper + "\",1,false]]")), false},
        {"member key off the curve",
         file_with(good_pair, grant_text(id_a, 1, "[[\"" + test::off_curve_key() + "\",1,false]]")), false},
        {"member twice",
         file_with(good_pair,
                   grant_text(id_a, 1, "[[\"" + key_hex(2) + "\",1,false],[\"" + key_hex(2) + "\",2,true]]")),
         false},
        {"member of two elements", file_with(good_pair, grant_text(id_a, 1, "[[\"" + key_hex(2) + "\",1]]")), false},
        {"member flag as text", file_with(good_pair, grant_text(id_a, 1, "[[\"" + key_hex(2) + "\",1,\"true\"]]")),
         false},
        {"sealed as text",
         file_with(good_pair, R"({"pair":")" + id_a + R"(","scope":")" + test::scope_hex(1) + R"(","salt":")" + salt +
                                  R"(","expires":1,"sealed":"true"})"),
         false},
        {"9 vouched", file_with(good_pair, grant_text(id_a, 1, members_text(10, 9, 9))), false},
        {"65 members", file_with(good_pair, grant_text(id_a, 1, members_text(10, 65))), false},
        {"513 members of one pairing", file_with(good_pair, big_pairing), false},
        {"1024 members in all", file_with(three_pairings, big_total.substr(0, big_total.rfind(",{"))), true},
        {"1025 members in all", file_with(three_pairings, big_total), false},
        {"empty transport endpoint", R"({"version":1,"pairs":[],"transport_endpoint":""})", false},
        {"transport endpoint of 2049 bytes",
         R"({"version":1,"pairs":[],"transport_endpoint":")" + std::string(2049, 'e') + "\"}", false},
        {"transport endpoint of 2048 bytes",
         R"({"version":1,"pairs":[],"transport_endpoint":")" + std::string(2048, 'e') + "\"}", true},
        {"transport endpoint a number", R"({"version":1,"pairs":[],"transport_endpoint":5})", false},
    };
    // Every case is written with mode 0600, so only the content decides the outcome.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        auto r = load();
        if (c.readable) {
            EXPECT_TRUE(r.has_value()) << c.text.substr(0, 300);
        } else {
            // ASSERT ends the whole test at the first case that wrongly loads, because r.error()
            // needs an error to be present.
            ASSERT_FALSE(r.has_value());
            // Every unreadable form gives one and the same 503 message.
            EXPECT_EQ(r.error(), api_error(503, "Pairings could not be read."));
            // Nothing of a refused file is applied.
            EXPECT_TRUE(loaded->pairs.empty());
            EXPECT_TRUE(loaded->grants.empty());
            EXPECT_FALSE(loaded->config.transport_endpoint);
        }
    }
}

// 131072 bytes is the largest file accepted; the padding is trailing white space, which the reader
// allows after the document.
TEST_F(StateFileTest, SizeLimit) {
    const std::string base = R"({"version":1,"pairs":[]})";
    // Padded to exactly 131072 bytes.
    write(base + std::string(131072 - base.size(), ' '));
    EXPECT_TRUE(load());
    // One byte over the limit.
    write(base + std::string(131073 - base.size(), ' '));
    EXPECT_EQ(load().error(), api_error(503, "Pairings could not be read."));
    // Too large is refused before the permission check.
    write(base + std::string(131073 - base.size(), ' '), 0644);
    EXPECT_EQ(load().error(), api_error(503, "Pairings could not be read."));

    // A store too large for the file is not saved.
    store.insert_pairing(id_a, Pairing{id_a, key_hex(1), 1});
    for (int g = 0; g < 40; ++g) {
        GrantRecord r;
        r.pair = id_a;
        r.scope = test::scope_hex(g);
        r.salt = salt;
        r.expires = now + 100;
        for (int m = 0; m < 64; ++m) r.members.push_back({key_hex(m), now + 100, false});
        store.insert_grant(std::to_string(g), r);
    }
    // The file left by the last write above; the failed save must not touch it.
    std::string before = file_text();
    EXPECT_EQ(save_access_state(store).error(), api_error(503, "Pairing could not be saved."));
    EXPECT_EQ(file_text(), before);
}

TEST_F(StateFileTest, NotARegularFileOrNotPrivate) {
    const std::string good = file_with(pairing_text(id_a, key_hex(1)), "");
    const ApiError unreadable = api_error(503, "Pairings could not be read.");
    const ApiError not_private = api_error(503, "Pairings are not private.");
    // Any group or other bit, whether read, write or execute, makes the file not private.
    for (int mode : {0640, 0604, 0660, 0601, 0610, 0666}) {
        SCOPED_TRACE(mode);
        write(good, mode);
        EXPECT_EQ(load().error(), not_private);
    }
    // Owner bits alone pass, whether read-only or with execute.
    for (int mode : {0600, 0400, 0700}) {
        write(good, mode);
        EXPECT_TRUE(load()) << mode;
    }
    fs::remove(state_path);
    test::write_text_file(dir.file("elsewhere.json"), good);
    // A symbolic link to a private regular file is refused, and so are a dangling link, a folder
    // and a FIFO; only a path with nothing at it counts as missing.
    fs::create_symlink(dir.file("elsewhere.json"), state_path);
    EXPECT_EQ(load().error(), unreadable);
    fs::remove(state_path);
    fs::create_symlink(dir.file("missing.json"), state_path);  // a dangling link exists too
    EXPECT_EQ(load().error(), unreadable);
    fs::remove(state_path);
    fs::create_directory(state_path);
    EXPECT_EQ(load().error(), unreadable);
    fs::remove(state_path);
    ASSERT_EQ(mkfifo(state_path.c_str(), 0600), 0);
    EXPECT_EQ(load().error(), unreadable);
    fs::remove(state_path);

    // Loading never changes the file.
    write(good, 0640);
    // A refused load leaves both the mode and the bytes exactly as they were.
    EXPECT_FALSE(load());
    struct stat st {};
    ASSERT_EQ(::stat(state_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(file_text(), good);
}

// A file that group or others may read is not private, even when its owner (this process)
// may not read it; the mode is judged before the file is opened. Root reads every file, so
// there the load runs in a child that has given up root for an unprivileged user id.
TEST_F(StateFileTest, NotPrivateEvenWhenItsOwnerMayNotReadIt) {
    const std::string good = file_with(pairing_text(id_a, key_hex(1)), "");
    // In these modes the owner has no read bit, while group or others may read or write.
    for (int mode : {0044, 0060, 0004}) {
        SCOPED_TRACE(mode);
        write(good, mode);
        // Without root this process cannot open the file, so the not-private answer shows that the
        // mode is judged first.
        if (::geteuid() != 0) {
            EXPECT_EQ(load().error(), api_error(503, "Pairings are not private."));
            continue;
        }
        constexpr uid_t nobody = 65534;
        // The file is handed to the unprivileged id, so the child will run as its owner.
        ASSERT_EQ(::chown(state_path.c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chmod(state_path.c_str(), static_cast<mode_t>(mode)), 0);
        // Mode 0711 lets the child pass through both folders to reach the file without being able
        // to list them.
        for (const std::string& folder : {dir.path(), state_dir}) ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child ends through _exit with a code the parent checks, so it never returns into the
        // test framework.
        if (child == 0) {
            // The group is dropped first, because after setuid the process could no longer change
            // it.
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(10);
            AccessStore fresh(store.config, draws->source());
            auto r = load_access_state(fresh);
            if (r) ::_exit(11);
            ::_exit(r.error() == api_error(503, "Pairings are not private.")     ? 0
                    : r.error() == api_error(503, "Pairings could not be read.") ? 12
                                                                                 : 13);
        }
        int status = 0;
        // waitpid reaps this child; a normal exit with code 0 means the child saw the not-private
        // refusal.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop root, 11: loaded, 12: could not be read";
    }
}

TEST_F(StateFileTest, MissingFileAndApplyRules) {
    EXPECT_TRUE(load());  // no folder, no file: a new node
    EXPECT_TRUE(loaded->pairs.empty());
    // Loading does not create the folder either.
    EXPECT_FALSE(fs::exists(state_dir));

    // The later of two equal ids wins; a grant of a missing pairing is dropped silently.
    write(file_with(pairing_text(id_a, key_hex(1)) + "," + pairing_text(id_a, key_hex(2)),
                    grant_text(id_a, 1) + "," + grant_text(id_b, 2)));
    // Both pairings use id_a and the later key is kept; the grant on id_b has no pairing, so only
    // one grant remains.
    ASSERT_TRUE(load());
    ASSERT_EQ(loaded->pairs.size(), 1u);
    EXPECT_EQ(loaded->pairs.at(id_a).key, key_hex(2));
    ASSERT_EQ(loaded->grants.size(), 1u);
    EXPECT_EQ(loaded->grants.begin()->second.pair, id_a);
    // Saving the loaded store shows that the dropped grant is gone from the file too.
    ASSERT_TRUE(save_access_state(*loaded));
    EXPECT_EQ(file_text().find(id_b), std::string::npos);

    AccessStore none(store.config, draws->source());
    // With no state path, both load and save succeed without touching any file.
    none.config.state_path.reset();
    EXPECT_TRUE(load_access_state(none));
    EXPECT_TRUE(none.pairs.empty());
    none.insert_pairing(id_b, Pairing{id_b, key_hex(3), 1});
    EXPECT_TRUE(save_access_state(none));  // nothing to write to
    // The file is still the one saved above.
    EXPECT_EQ(file_text().find(id_b), std::string::npos);
}

TEST_F(StateFileTest, SaveCreatesTheFolderAndFailsWhereItMust) {
    // The save creates the three missing folders.
    store.config.state_path = dir.file("a/b/c/pairings.json");
    store.insert_pairing(id_a, Pairing{id_a, key_hex(1), 1});
    ASSERT_TRUE(save_access_state(store));
    EXPECT_TRUE(fs::is_regular_file(dir.file("a/b/c/pairings.json")));

    const ApiError not_saved = api_error(503, "Pairing could not be saved.");
    // A folder reached through a symbolic link is refused.
    fs::create_directory_symlink(dir.file("a/b/c"), dir.file("link"));
    // Doubled slashes and dot segments are refused the same way, so they do not hide the link.
    for (const char* spelling :
         {"link/pairings.json", "link//pairings.json", "link/./pairings.json", "link/.//pairings.json"}) {
        store.config.state_path = dir.file(spelling);
        EXPECT_EQ(save_access_state(store).error(), not_saved) << spelling;
    }
    // A path without a folder part, and a parent that is a file.
    store.config.state_path = "pairings.json";
    EXPECT_EQ(save_access_state(store).error(), not_saved);
    test::write_text_file(dir.file("plain"), "x");
    // A parent that is a plain file.
    store.config.state_path = dir.file("plain/pairings.json");
    EXPECT_EQ(save_access_state(store).error(), not_saved);

    // Without entropy there is no temporary name.
    store.config.state_path = state_path;
    // With the random source failing, no temporary name can be drawn, and no state file appears.
    draws->failing = true;
    EXPECT_EQ(save_access_state(store).error(), not_saved);
    draws->failing = false;
    EXPECT_FALSE(fs::exists(state_path));

    // A temporary name that exists is not ours: the save fails and leaves it alone.
    fs::create_directories(state_dir);
    // A copy of the draws yields the same next token the save will draw, which predicts its
    // temporary name .pairing-<token>.new in state_dir; the copy must be taken before the save
    // draws.
    test::Draws copy = *draws;
    auto name = random_token(copy.source());
    test::write_text_file(state_dir + "/.pairing-" + *name + ".new", "someone else's");
    // The save neither opens nor replaces a temporary file that is already there.
    EXPECT_EQ(save_access_state(store).error(), not_saved);
    EXPECT_EQ(test::read_text_file(state_dir + "/.pairing-" + *name + ".new"), "someone else's");
    EXPECT_FALSE(fs::exists(state_path));

    // The rename fails on a folder in the file's place; no temporary file stays behind.
    fs::create_directories(state_path + "/inside");
    EXPECT_EQ(save_access_state(store).error(), not_saved);
    int temporaries = 0;
    for (const auto& entry : fs::directory_iterator(state_dir))
        if (entry.path().filename().string().starts_with(".pairing-")) ++temporaries;
    EXPECT_EQ(temporaries, 1);  // only the one that was someone else's
}

}  // namespace
}  // namespace vemo
