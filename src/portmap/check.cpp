/*
 * Carries the port-mapping check command from its arguments to an exit status. run_portmap_check
 * parses the arguments into help, a usage error or options, then picks the test port. run_check
 * builds a Mapper, asks for a 120-second mapping of the same internal and external port for each
 * protocol, and releases each grant at once. The CheckReport is the only state passed on:
 * format_check_report turns it into lines that end in a verdict, and check_exit_status reads the
 * same fields to decide success.
 */
#include "portmap/check.hpp"

#include <cstdio>
#include <string>

#include "common/address.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "portmap/address_class.hpp"
#include "portmap/check_report.hpp"
#include "portmap/renewal.hpp"

namespace vemo {

namespace portmap {

namespace {

// Ports below this are refused by --port, and random_test_port never yields one below it.
constexpr std::uint16_t lowest_test_port = 1024;

// A lease without a lifetime is reported as permanent; otherwise its seconds are shown, so 120
// gives "lease 120 s".
std::string lease_text(const Lease& lease) {
    if (!lease.lifetime) return "permanent lease";
    return "lease " + std::to_string(*lease.lifetime) + " s";
}

std::string_view class_text(AddressClass c) {
    switch (c) {
        case AddressClass::Public: return "public address";
        case AddressClass::Shared:
            return "shared provider address (carrier-grade NAT): nothing outside can reach this computer";
        case AddressClass::Private: return "private address: a second router sits between this one and the internet";
        case AddressClass::Unusable: return "not a usable internet address";
    }
    // Reached only for a value outside the four enumerators, which is treated like Unusable.
    return "not a usable internet address";
}

constexpr std::string_view verdict_not_set_up =
    "Your router didn't allow automatic setup. Turn on UPnP in its settings, or ask whoever runs your network.";
constexpr std::string_view verdict_partly = "Automatic setup only partly worked; see the lines above.";

// A run counts as working only if some protocol was granted and every release that was tried
// succeeded. Otherwise the wording depends on whether the mapper settled on a method at all. When
// the run works, the class of the external address decides, and a report without an external
// address is judged as Public.
std::string_view verdict(const CheckReport& report) {
    bool granted = false;
    bool all_removed = true;
    for (const auto& r : report.results) {
        if (r.lease) granted = true;
        if (r.release_tried && r.release_error) all_removed = false;
    }
    if (!granted || !all_removed) return report.sticky_method ? verdict_partly : verdict_not_set_up;
    switch (report.external_address ? classify_external_address(*report.external_address) : AddressClass::Public) {
        case AddressClass::Public:
            return "Automatic port opening works here. Reachability from outside is not tested by this check.";
        case AddressClass::Shared:
            return "The router opened the port, but your internet provider shares one address between many customers, "
                   "so nothing outside can reach this computer.";
        case AddressClass::Private:
            return "The router opened the port, but there's a second router between you and the internet. Automatic "
                   "setup can't open it.";
        case AddressClass::Unusable:
            return "The router opened the port but reported an address that can't be reached from the internet.";
    }
    // Reached only for a class value outside the enumerators.
    return verdict_partly;
}

}  // namespace

std::optional<PortMapProtocol> parse_protocol_word(std::string_view word) {
    if (iequals_ascii(word, "udp")) return PortMapProtocol::Udp;
    if (iequals_ascii(word, "tcp")) return PortMapProtocol::Tcp;
    return std::nullopt;
}

// Takes index by reference so the caller's loop skips the value. With args {"check", "--port",
// "5000"} and index 1, index becomes 2 and the result is "5000". With index 2 of that list the
// result is "missing value" and index is unchanged.
Result<std::string_view, std::string_view> next_option_value(const std::vector<std::string>& args, std::size_t& index) {
    if (index + 1 >= args.size()) return {in_place_error, "missing value"};
    ++index;
    if (!is_valid_utf8(args[index])) return {in_place_error, "arguments must be text"};
    return {in_place_value, std::string_view(args[index])};
}

CheckCommand parse_check_arguments(const std::vector<std::string>& args) {
    if (args.empty() || args[0] == "-h" || args[0] == "help" || args[0] == "--help") return CheckHelp{};
    // The text test comes before the command-name test, so a non-UTF-8 first word reports
    // "arguments must be text" rather than an unknown command.
    if (!is_valid_utf8(args[0])) return CheckUsageError{"arguments must be text"};
    if (args[0] != "check") return CheckUsageError{"unknown portmap command"};
    CheckOptions options;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& option = args[i];
        // Help returns as soon as it is met, so options after it are never checked, while errors
        // in options before it are still reported.
        if (option == "--help" || option == "-h") return CheckHelp{};
        // Only these three names are options. An unknown word that is also not UTF-8 gets the text
        // error instead of "unknown option".
        if (option != "--port" && option != "--protocol" && option != "--gateway") {
            if (!is_valid_utf8(option)) return CheckUsageError{"arguments must be text"};
            return CheckUsageError{"unknown option"};
        }
        // Moves i onto the value, so the loop's own increment then lands on the next option.
        auto value = next_option_value(args, i);
        if (!value) return CheckUsageError{std::string(value.error())};
        if (option == "--port") {
            auto port = parse_plus_decimal(*value);
            // Values above 65535 are rejected before the narrowing cast. "--port 80" passes this
            // test but fails the next one.
            if (!port || *port > 65535) return CheckUsageError{"invalid --port"};
            if (*port < lowest_test_port) return CheckUsageError{"--port must be 1024 or higher"};
            options.port = static_cast<std::uint16_t>(*port);
        } else if (option == "--protocol") {
            // "both" is matched exactly, while udp and tcp are accepted in any letter case.
            if (*value == "both") {
                options.protocols = {PortMapProtocol::Udp, PortMapProtocol::Tcp};
            } else if (auto protocol = parse_protocol_word(*value)) {
                options.protocols = {*protocol};
            } else {
                return CheckUsageError{"invalid --protocol"};
            }
        } else {
            auto gateway = parse_ipv4(*value);
            if (!gateway) return CheckUsageError{"invalid --gateway"};
            options.gateway = *gateway;
        }
    }
    return options;
}

// Setting the two top bits of the high byte keeps the port in 49152-65535. Bytes {0x12, 0x34}
// become 0xD2 0x34, which is port 53812. A failed source leaves {0, 0}, which gives 0xC000 =
// 49152.
std::uint16_t random_test_port(const RandomSource& random) {
    std::array<std::uint8_t, 2> bytes{};
    if (!random(bytes)) bytes = {0, 0};
    bytes[0] |= 0xc0;
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// When the mapper can't be made, the report returned carries only startup_error and port.
CheckReport run_check(const CheckOptions& options, std::uint16_t port, const Mapper::RouteLookup& lookup) {
    CheckReport report;
    report.port = port;
    MapperConfig config;
    config.gateway = options.gateway;
    auto made = Mapper::create(std::move(config), lookup);
    if (!made) {
        report.startup_error = made.error();
        return report;
    }
    Mapper& mapper = *made;
    report.gateway = mapper.gateway();
    report.route_interface = mapper.route_interface();
    report.local_address = mapper.local_address();
    // Judged by the name of the route's interface alone.
    report.vpn = is_vpn_interface(mapper.route_interface());

    for (PortMapProtocol protocol : options.protocols) {
        MapRequest request{std::chrono::seconds(120), port, port, protocol};
        auto lease = mapper.request_mapping(request);
        // The errors are copied only while the report has no sticky method yet. The ones kept
        // therefore come from the request that first made a method stick, or from the latest
        // request if none did.
        if (!report.sticky_method) report.method_errors = mapper.method_errors();
        report.sticky_method = mapper.sticky_method();
        ProtocolResult result;
        result.protocol = protocol;
        if (!lease) {
            // NoneGranted ends the loop, so the remaining protocols are not tried. Other errors
            // are recorded and the next protocol is still asked for.
            const bool none_granted = lease.error().kind == PortMapErrorKind::NoneGranted;
            result.error = lease.error();
            report.results.push_back(std::move(result));
            if (none_granted) break;
            continue;
        }
        // Nothing listens on the test port: the mapping goes again at once.
        auto released = release_lease(mapper, *lease);
        result.release_tried = true;
        if (!released) result.release_error = released.error();
        // Each granted lease overwrites this, so with the default order of UDP then TCP, a grant
        // for both leaves TCP's address here.
        report.external_address = lease->external.ip.v4_octets();
        result.lease = std::move(*lease);
        report.results.push_back(std::move(result));
    }
    return report;
}

// After a startup failure only the failure lines are written. Otherwise the gateway, local address
// and port lines come first, the per-protocol lines follow, and the verdict is always the last
// line.
std::string format_check_report(const CheckReport& report) {
    std::string out;
    auto line = [&out](const std::string& text) {
        out += text;
        out += '\n';
    };
    if (report.startup_error) {
        line("Could not start: " + report.startup_error->text() + ".");
        // Only a missing gateway gets the advice about the home network; any other failure
        // is named by the line above.
        if (report.startup_error->kind == PortMapErrorKind::NoGateway)
            line("No default gateway was found. Connect to your home network and try again.");
        return out;
    }
    std::string gateway = "Gateway: " + format_ipv4(report.gateway);
    if (report.route_interface) gateway += " (via " + *report.route_interface + ")";
    line(gateway);
    line("This computer: " + format_ipv4(report.local_address));
    line("Test port: " + std::to_string(report.port));
    for (const auto& failure : report.method_errors)
        line(std::string(method_display_name(failure.method)) + ": " + failure.error.text());
    if (report.sticky_method) line(std::string(method_display_name(*report.sticky_method)) + ": granted");
    if (report.external_address)
        line("External address: " + format_ipv4(*report.external_address) + " (" +
             std::string(class_text(classify_external_address(*report.external_address))) + ")");
    bool permanent = false;
    for (const auto& r : report.results) {
        const std::string head =
            std::string(protocol_display_name(r.protocol)) + " " + std::to_string(report.port) + ": ";
        if (r.lease) {
            if (!r.lease->lifetime) permanent = true;
            const std::uint16_t external = r.lease->external.port;
            // A changed external port is flagged, so asking for 50000 and getting 50001 reads
            // "external port 50001 (translated)".
            line(head + "external port " + std::to_string(external) + (external != report.port ? " (translated)" : "") +
                 ", " + lease_text(*r.lease));
        } else if (r.error && r.error->kind == PortMapErrorKind::NoneGranted) {
            // NoneGranted already says everything, so no detail follows.
            line(head + "not granted");
        } else {
            // The "no answer" text appears only for a result with neither lease nor error, and
            // run_check sets one of the two on every result.
            line(head + "not granted (" + (r.error ? r.error->text() : std::string("no answer")) + ")");
        }
        if (r.release_tried) {
            if (!r.release_error)
                line(head + "removed");
            else
                line(head + "NOT removed (" + r.release_error->text() +
                     "); it ends when its lease does, or remove it in the router's settings");
        }
    }
    // Printed once if any granted lease had no lifetime.
    if (permanent)
        line(
            "This router grants only permanent mappings. A relay removes them when it stops and again on its next "
            "launch, but one may outlive a crash.");
    if (report.vpn) line("A VPN appears to be on. People can't reach a relay behind it.");
    line(std::string(verdict(report)));
    return out;
}

void print_check_report(const CheckReport& report) {
    const std::string text = format_check_report(report);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Uses the same success test as the verdict. Any failed release gives 1 at once, even when
// something was granted, and a run with no grant at all also gives 1.
int check_exit_status(const CheckReport& report) {
    if (report.startup_error) return 1;
    bool granted = false;
    for (const auto& r : report.results) {
        if (r.lease) granted = true;
        if (r.release_tried && r.release_error) return 1;
    }
    return granted ? 0 : 1;
}

}  // namespace portmap

// Exit status is 0 for help and 2 for a usage error, which goes to standard error followed by the
// usage text. Otherwise the check's own 0 or 1 is returned.
int run_portmap_check(const std::vector<std::string>& args) {
    using namespace portmap;
    CheckCommand command = parse_check_arguments(args);
    if (std::holds_alternative<CheckHelp>(command)) {
        std::fwrite(check_usage_text.data(), 1, check_usage_text.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (const auto* error = std::get_if<CheckUsageError>(&command)) {
        std::string text = "vemo-node portmap: " + error->text + ".\n\n" + std::string(check_usage_text);
        std::fwrite(text.data(), 1, text.size(), stderr);
        return 2;
    }
    const auto& options = std::get<CheckOptions>(command);
    // An explicit --port is used as given; otherwise the port is drawn from the default random
    // source.
    const std::uint16_t port = options.port ? *options.port : random_test_port();
    CheckReport report = run_check(options, port);
    print_check_report(report);
    return check_exit_status(report);
}

}  // namespace vemo
