// portmap_lease_probe: run by router tests inside the client namespace. It keeps one lease
// through its life and prints a line per step:
//   portmap_lease_probe pcp|natpmp|upnp PORT RECORD_PATH
// Maps UDP PORT for 3600 s with that one method ("granted ..."), records it in the mapping
// record at RECORD_PATH and reads it back ("recorded ..."), renews it asking for 7200 s
// ("renewed ..."), and for UPnP IGD also checks it ("verify ..."), reads the router's entry
// ("entry-lease ...", the time left rounded up to ten seconds), renews it as a permanent lease and tries a release under another
// description ("foreign ..."). Then releases it ("released" or "release-failed TEXT"), and for
// UPnP IGD releases it again and checks it once more. Exit status 0 when every step ran.
#include <cstdio>
#include <string>

#include "portmap/igd.hpp"
#include "portmap/mapper.hpp"
#include "portmap/record.hpp"
#include "portmap/renewal.hpp"
#include "probe_support.hpp"

using namespace vemo;
using namespace vemo::portmap;
using namespace vemo::portmap::probe;

namespace {

std::string lifetime_text(const Lease& lease) {
    return lease.lifetime ? std::to_string(*lease.lifetime) : std::string("permanent");
}

std::string verify_text(Mapper& mapper, const Lease& lease) {
    auto present = verify_upnp_lease(mapper, lease);
    if (!present) return "verify error " + present.error().text();
    return *present ? "verify true" : "verify false";
}

std::string entry_lease_text(const Lease& lease) {
    const auto& upnp = std::get<UpnpLease>(lease.detail);
    auto entry = get_specific_port_mapping_entry(IgdService{upnp.control_url, upnp.service}, lease.protocol,
                                                 lease.external.port);
    if (!entry) return "entry-lease error " + entry.error().text();
    return "entry-lease " + lease_left_text(entry->lease_duration);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 64;
    const PortMapMethod method = method_from_word(argv[1]);
    const auto port = port_argument(argv[2]);

    auto made = Mapper::create(MapperConfig{});
    if (!made) {
        say("failed " + made.error().text());
        return 1;
    }
    Mapper& mapper = *made;
    auto lease = mapper.request_with_method(method, {std::chrono::seconds(3600), port, port, PortMapProtocol::Udp});
    if (!lease) {
        say("failed " + lease.error().text());
        return 1;
    }
    say("granted lifetime=" + lifetime_text(*lease) + " external=" + endpoint_text(lease->external));

    MappingRecordFile record{argv[3], {}};
    auto entry = record_entry_for_lease(*lease, 1000);
    auto written = write_mapping_record(record, entries_with(record.entries, entry));
    auto read = read_mapping_record(argv[3]);
    if (!written || !read || read->entries != std::vector<MappingRecord>{entry}) {
        say("record-failed");
        return 1;
    }
    say("recorded expiry=" + (entry.expiry ? std::to_string(*entry.expiry) : std::string("permanent")));

    Lease asked = *lease;
    asked.requested_lifetime = std::chrono::seconds(7200);
    auto renewed = renew_lease(mapper, asked);
    if (!renewed) {
        say("renew-failed " + renewed.error().text());
        return 1;
    }
    say("renewed lifetime=" + lifetime_text(renewed->lease) + " external=" + endpoint_text(renewed->lease.external) +
        " changed=" + std::to_string(renewed->endpoint_changed) +
        " restarted=" + std::to_string(renewed->gateway_restarted));
    Lease current = renewed->lease;

    if (method == PortMapMethod::Upnp) {
        say(verify_text(mapper, current));
        say(entry_lease_text(current));
        Lease permanent = current;
        permanent.lifetime.reset();
        auto kept = renew_lease(mapper, permanent);
        if (!kept) {
            say("renew-failed " + kept.error().text());
            return 1;
        }
        say("renewed-permanent lifetime=" + lifetime_text(kept->lease));
        say(entry_lease_text(kept->lease));
        Lease foreign = kept->lease;
        std::get<UpnpLease>(foreign.detail).description = "someone else";
        auto refused = release_lease(mapper, foreign);
        say(refused ? std::string("foreign released") : "foreign " + refused.error().text());
        say(verify_text(mapper, kept->lease));
        current = kept->lease;
    } else {
        auto verified = verify_upnp_lease(mapper, current);
        say(verified ? std::string("verify accepted") : "verify " + verified.error().text());
    }

    auto released = release_lease(mapper, current);
    say(released ? std::string("released") : "release-failed " + released.error().text());
    if (method == PortMapMethod::Upnp) {
        auto again = release_lease(mapper, current);
        say(again ? std::string("released-again") : "release-again-failed " + again.error().text());
        say(verify_text(mapper, current));
    }
    return 0;
}
