// The UPnP IGD texts: search messages and answers, device descriptions and control URLs, SOAP
// envelopes, answers and faults, and the out-arguments of each action.
#include <gtest/gtest.h>

#include <string>

#include "portmap/igd_wire.hpp"
#include "portmap/ssdp.hpp"

namespace vemo::portmap {
namespace {

// Default description location for table cases that give none. Its three fields are a path, four
// octets and a port. Relative control URLs resolve against it, so a control URL of "/ctl/IPConn"
// comes out on port 5000 with that path.
const HttpUrl gateway_root{"/rootDesc.xml", {192, 168, 1, 1}, 5000};

// Checks the exact bytes of the search. Lines end in CRLF, the MAN value is quoted, MX is 2, the
// first search target is used, and an empty line closes the message.
TEST(SsdpTest, SearchMessage) {
    EXPECT_EQ(ssdp_search_message("239.255.255.250:1900", igd_search_targets[0]),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
              "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n\r\n");
    // Index 0 is the version 2 device type and index 1 the version 1 type, so this test pins that
    // order of targets.
    EXPECT_EQ(igd_search_targets[1], "urn:schemas-upnp-org:device:InternetGatewayDevice:1");
}

// Each datagram maps either to the formatted LOCATION URL or to the error text the reader returns.
TEST(SsdpTest, SearchAnswers) {
    struct Case {
        std::string datagram;
        std::string want;
    };
    // Status line and two headers without the closing blank line, so each case appends its own
    // ending or none.
    const std::string ok = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: x\r\n";
    // Traced cases: a URL without a port is formatted with port 80. Header names match regardless
    // of case and need no space after the colon. Extra blank lines and a missing final CRLF are
    // both accepted. Two LOCATION headers differing only in case still count as duplicates. Any
    // text after the blank line is a bad header. A byte 0xFF in a header value is refused as not
    // text.
    const Case cases[] = {
        {ok + "LOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n", "http://192.168.1.1:5000/rootDesc.xml"},
        {ok + "Location:http://192.168.1.1/d\r\n\r\n\r\n\r\n", "http://192.168.1.1:80/d"},
        {ok + "LOCATION: http://192.168.1.1/d", "http://192.168.1.1:80/d"},
        {ok + "\r\n", "no location"},
        {ok + "LOCATION: http://192.168.1.1/a\r\nlocation: http://192.168.1.1/a\r\n\r\n", "more than one location"},
        {ok + "LOCATION: https://192.168.1.1/a\r\n\r\n", "not an http URL"},
        {ok + "LOCATION: http://router/a\r\n\r\n", "host is not an IPv4 literal"},
        {"HTTP/1.1 404 Not Found\r\nLOCATION: http://192.168.1.1/a\r\n\r\n", "not a search answer"},
        {"NOTIFY * HTTP/1.1\r\nLOCATION: http://192.168.1.1/a\r\n\r\n", "not an HTTP response"},
        {ok + "X: \xFF\r\n\r\n", "not text"},
        {ok + "LOCATION: http://192.168.1.1/a\r\n\r\n" + std::string(2048, ' '), "oversized"},
        {ok + "LOCATION: http://192.168.1.1/a\r\nX: y\r\n\r\nbody", "bad header"},
    };
    for (const auto& c : cases) {
        auto r = read_search_answer(as_bytes(c.datagram));
        // Formatting the success case lets both outcomes compare as one string; the datagram is
        // streamed on failure to show which case broke.
        EXPECT_EQ(r ? format_http_url(*r) : std::string(r.error()), c.want) << c.datagram;
    }
    // A datagram one byte below the buffer is still read.
    std::string big = ok + "LOCATION: http://192.168.1.1/a\r\nX: ";
    // Pads the datagram to exactly 2048 bytes, still without a final CRLF, which the third case
    // shows is allowed. The oversized case above carries 2048 spaces on top of its headers.
    big += std::string(2048 - big.size(), 'x');
    EXPECT_TRUE(read_search_answer(as_bytes(big)));
}

// The type and control URL are pasted in verbatim, so cases can add surrounding whitespace or
// malformed URLs; the serviceId is fixed and not checked by any case.
std::string service(std::string_view type, std::string_view control) {
    return "<service><serviceType>" + std::string(type) + "</serviceType><serviceId>x</serviceId><controlURL>" +
           std::string(control) + "</controlURL></service>";
}

// Services sit in a device nested inside the root device, so the reader has to search below the
// top level. An empty url_base leaves out the URLBase element entirely.
std::string description(const std::string& services, const std::string& url_base = "") {
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + url_base +
           "<device><deviceList><device><serviceList>" + services +
           "</serviceList></device></deviceList></device></root>";
}

TEST(DescriptionTest, Table) {
    const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
    const std::string ip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
    const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
    const std::string other = "urn:schemas-upnp-org:service:Layer3Forwarding:1";
    // Each case pairs a description text and its location with either "service url" or the error
    // detail.
    struct Case {
        std::string name;
        std::string text;
        HttpUrl location;
        std::string want;  // "service url" or the detail
    };
    // Ranking: a WANIPConnection:2 after a PPP service still wins. Equal services keep the first.
    // A worse service later is never resolved, so its "//bad" URL raises no error. Service type
    // and control URL text are trimmed. "ctl/IPConn" against "/desc/root.xml?x=1" drops the last
    // segment and the query, giving "/desc/ctl/IPConn". A trimmed URLBase replaces the location, a
    // blank one is ignored, and a bad one fails the whole read. An absolute control URL with an
    // upper-case scheme is accepted.
    const Case cases[] = {
        {"one service", description(service(ip1, "/ctl/IPConn")), gateway_root,
         "WANIPConnection:1 http://192.168.1.1:5000/ctl/IPConn"},
        {"better service later", description(service(ppp, "/ppp") + service(ip2, "/ip2")), gateway_root,
         "WANIPConnection:2 http://192.168.1.1:5000/ip2"},
        {"equal services: the first", description(service(ip1, "/first") + service(ip1, "/second")), gateway_root,
         "WANIPConnection:1 http://192.168.1.1:5000/first"},
        {"worse service later is not resolved", description(service(ip1, "/a") + service(ppp, "//bad")), gateway_root,
         "WANIPConnection:1 http://192.168.1.1:5000/a"},
        {"trimmed type", description(service(" \n" + ip1 + "\t", " /a ")), gateway_root,
         "WANIPConnection:1 http://192.168.1.1:5000/a"},
        {"relative under a query",
         description(service(ip1, "ctl/IPConn")),
         {"/desc/root.xml?x=1", {10, 0, 0, 1}, 8080},
         "WANIPConnection:1 http://10.0.0.1:8080/desc/ctl/IPConn"},
        {"URLBase", description(service(ip1, "ctl"), "<URLBase> http://192.168.1.1:49152/base/ </URLBase>"),
         gateway_root, "WANIPConnection:1 http://192.168.1.1:49152/base/ctl"},
        {"empty URLBase", description(service(ip1, "ctl"), "<URLBase> </URLBase>"), gateway_root,
         "WANIPConnection:1 http://192.168.1.1:5000/ctl"},
        {"bad URLBase", description(service(ip1, "ctl"), "<URLBase>http://host/</URLBase>"), gateway_root,
         "host is not an IPv4 literal"},
        {"absolute control URL", description(service(ip1, "HTTP://10.9.9.9:1234/c")), gateway_root,
         "WANIPConnection:1 http://10.9.9.9:1234/c"},
        {"network-path reference", description(service(ip1, "//10.0.0.1/c")), gateway_root, "network-path reference"},
        {"https control URL", description(service(ip1, "https://192.168.1.1/c")), gateway_root, "not an http URL"},
        {"control URL with a fragment", description(service(ip1, "/c#x")), gateway_root, "bad path"},
        {"empty control URL", description(service(ip1, "")), gateway_root,
         "WANIPConnection:1 http://192.168.1.1:5000/"},
        {"control URL too long", description(service(ip1, "/" + std::string(512, 'a'))), gateway_root, "URL too long"},
        {"resolved path too long",
         description(service(ip1, std::string(500, 'a'))),
         {"/" + std::string(20, 'd') + "/x", {10, 0, 0, 1}, 80},
         "bad path"},
        {"no service", description(service(other, "/l3f")), gateway_root, "no WAN connection service"},
        {"no control URL", description("<service><serviceType>" + ip1 + "</serviceType></service>"), gateway_root,
         "no WAN connection service"},
        {"not a description", "<scpd/>", gateway_root, "not a device description"},
        {"not XML", "<root>", gateway_root, "unclosed element"},
    };
    // Length traces: "/" plus 512 characters is 513 and fails as too long. The 500-character
    // relative URL passes that check, but joined to the 22-character directory "/ddd…d/" it makes
    // a 522-character path, refused as a bad path. A service without a control URL counts as no
    // service at all.
    for (const auto& c : cases) {
        auto r = read_device_description(c.text, c.location);
        // Success is printed as the service name and the resolved control URL, matching the want
        // format.
        std::string got =
            r ? std::string(wan_service_name(r->service)) + " " + format_http_url(r->control) : std::string(r.error());
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// Names are matched exactly and case-sensitively. Only the three known services parse, so PPP
// version 2 yields nullopt.
TEST(DescriptionTest, ServiceNames) {
    EXPECT_EQ(wan_service_from_name("WANIPConnection:2"), WanService::WanIpConnection2);
    EXPECT_EQ(wan_service_from_name("WANIPConnection:1"), WanService::WanIpConnection1);
    EXPECT_EQ(wan_service_from_name("WANPPPConnection:1"), WanService::WanPppConnection1);
    EXPECT_EQ(wan_service_from_name("wanipconnection:1"), std::nullopt);
    EXPECT_EQ(wan_service_from_name("WANPPPConnection:2"), std::nullopt);
}

TEST(SoapTest, EnvelopeAndHeaders) {
    // Argument order here is protocol, external port, internal client, internal port, description,
    // lease. The description carries all five XML special characters to check escaping.
    auto args = add_port_mapping_arguments("UDP", 3478, {192, 168, 1, 20}, 3479, "a<b>&\"c'", 0);
    // Elements appear in the order the action requires. NewRemoteHost is empty and NewEnabled is
    // 1, although neither was passed. The service type goes in the xmlns:u namespace, and the
    // envelope ends with CRLF.
    EXPECT_EQ(soap_envelope("AddPortMapping", WanService::WanIpConnection1, args),
              "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
              "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
              "<NewRemoteHost></NewRemoteHost><NewExternalPort>3478</NewExternalPort><NewProtocol>UDP</NewProtocol>"
              "<NewInternalPort>3479</NewInternalPort><NewInternalClient>192.168.1.20</NewInternalClient>"
              "<NewEnabled>1</NewEnabled><NewPortMappingDescription>a&lt;b&gt;&amp;&quot;c&apos;"
              "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration></u:AddPortMapping>"
              "</s:Body></s:Envelope>\r\n");
    // Exactly two headers in a fixed order. The SOAPAction value is quoted and joins service type
    // and action with '#'.
    auto headers = soap_headers("GetExternalIPAddress", WanService::WanPppConnection1);
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0], (std::pair<std::string, std::string>("Content-Type", "text/xml; charset=\"utf-8\"")));
    EXPECT_EQ(headers[1],
              (std::pair<std::string, std::string>(
                  "SOAPAction", "\"urn:schemas-upnp-org:service:WANPPPConnection:1#GetExternalIPAddress\"")));
    // The key is remote host, external port and protocol, in that order. The port appears as its
    // decimal text.
    auto key = port_mapping_key("TCP", 80);
    ASSERT_EQ(key.size(), 3u);
    EXPECT_EQ(key[0].first, "NewRemoteHost");
    EXPECT_EQ(key[1].second, "80");
    EXPECT_EQ(key[2].second, "TCP");
}

// Answers use a bare LF after the declaration, unlike the CRLF in the requests built above, so the
// reader has to accept either.
std::string envelope(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           body + "</s:Body></s:Envelope>";
}

// Wraps a UPnPError detail, or nothing, in the SOAP fault shape with status 500 expected
// alongside.
std::string fault(const std::string& detail) {
    return envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>" + detail +
                    "</detail></s:Fault>");
}

TEST(SoapTest, Answers) {
    struct Case {
        std::string name;
        std::uint16_t status;
        std::string body;
        // Cases separate three outcomes: arguments read from a 200 answer, a gateway refusal with
        // a code, and an answer that could not be read at all.
        std::string want;  // "name=value;..." or "refused <code> <text>" or "invalid <detail>"
    };
    // Out-argument values are trimmed. A response element for another action is refused. The error
    // code is found at any depth, trimmed, and may carry a '+'. Each code maps to fixed text, with
    // unknown codes reading "unknown error". A code that is not a number or exceeds 65535 counts
    // as missing. A 500 with no fault is an unexpected status, and a DOCTYPE is refused outright.
    const Case cases[] = {
        {"out-arguments", 200,
         envelope("<u:GetExternalIPAddressResponse xmlns:u=\"x\"><NewExternalIPAddress> 203.0.113.7 \n"
                  "</NewExternalIPAddress></u:GetExternalIPAddressResponse>"),
         "NewExternalIPAddress=203.0.113.7;"},
        {"no out-arguments", 200, envelope("<u:GetExternalIPAddressResponse/>"), ""},
        {"another action's answer", 200, envelope("<u:AddPortMappingResponse/>"), "invalid no action response"},
        {"fault 718", 500,
         fault("<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>718</errorCode>"
               "<errorDescription>ConflictInMappingEntry</errorDescription></UPnPError>"),
         "refused 718 conflict with another mapping"},
        {"fault deep and trimmed", 500, fault("<x><UPnPError><errorCode> +725 </errorCode></UPnPError></x>"),
         "refused 725 only permanent leases supported"},
        {"fault unknown code", 500, fault("<UPnPError><errorCode>999</errorCode></UPnPError>"),
         "refused 999 unknown error"},
        {"fault without UPnPError", 500, fault(""), "invalid fault without a UPnP error code"},
        {"fault code not a number", 500, fault("<UPnPError><errorCode>x</errorCode></UPnPError>"),
         "invalid fault without a UPnP error code"},
        {"fault code too large", 500, fault("<UPnPError><errorCode>65536</errorCode></UPnPError>"),
         "invalid fault without a UPnP error code"},
        {"error status without a fault", 500, envelope(""), "invalid unexpected HTTP status"},
        {"no body", 200, "<s:Envelope/>", "invalid no SOAP body"},
        {"not an envelope", 200, "<html/>", "invalid not a SOAP envelope"},
        {"not XML", 200, "<!DOCTYPE x><x/>", "invalid document type declarations are refused"},
        {"not text", 200, "\xFF", "invalid not text"},
    };
    for (const auto& c : cases) {
        // Fixed action, so every 200 case needs a GetExternalIPAddressResponse element to succeed.
        std::string action = "GetExternalIPAddress";
        auto r = read_soap_answer(action, c.status, as_bytes(c.body));
        std::string got;
        if (r) {
            for (const auto& [n, v] : *r) got += n + "=" + v + ";";
        } else if (r.error().code) {
            got = "refused " + std::to_string(*r.error().code) + " " + std::string(r.error().detail);
        } else {
            got = "invalid " + std::string(r.error().detail);
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(SoapTest, OutArguments) {
    // The value must be four plain decimal octets; an octet written "07" is refused the same way
    // as a missing argument.
    EXPECT_EQ(*read_external_ip_address({{"NewExternalIPAddress", "203.0.113.7"}}), (Ipv4Octets{203, 0, 113, 7}));
    EXPECT_EQ(read_external_ip_address({{"NewExternalIPAddress", "203.0.113.07"}}).error(), "no external address");
    EXPECT_EQ(read_external_ip_address({}).error(), "no external address");
    // A leading '+' is accepted, while 0 and values above 65535 are both refused.
    EXPECT_EQ(*read_reserved_port({{"NewReservedPort", "+3478"}}), 3478);
    EXPECT_EQ(read_reserved_port({{"NewReservedPort", "0"}}).error(), "no reserved port");
    EXPECT_EQ(read_reserved_port({{"NewReservedPort", "65536"}}).error(), "no reserved port");

    // A complete, valid entry; each case below alters one argument of a copy.
    SoapArguments entry = {{"NewInternalPort", "3478"},
                           {"NewInternalClient", "192.168.1.20"},
                           {"NewEnabled", "1"},
                           {"NewPortMappingDescription", "vemo relay"},
                           {"NewLeaseDuration", "3600"}};
    auto e = read_port_mapping_entry(entry);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->internal_port, 3478);
    EXPECT_EQ(e->internal_client, (Ipv4Octets{192, 168, 1, 20}));
    EXPECT_EQ(e->lease_duration, 3600u);
    EXPECT_TRUE(e->enabled);
    EXPECT_EQ(e->description, "vemo relay");

    struct Case {
        std::string name, value, want;  // want: "enabled", "disabled" or the detail
    };
    // Only "1", "true" and "yes" mean enabled. Any other value, "TRUE" included, gives disabled
    // rather than an error. The internal port accepts '+' but the lease does not. The lease may
    // reach 4294967295 and no further. An empty description is accepted.
    const Case cases[] = {
        {"NewEnabled", "true", "enabled"},
        {"NewEnabled", "yes", "enabled"},
        {"NewEnabled", "TRUE", "disabled"},
        {"NewEnabled", "0", "disabled"},
        {"NewInternalPort", "65536", "bad internal port"},
        {"NewInternalPort", "+1", "enabled"},
        {"NewInternalClient", "host", "bad internal client"},
        {"NewLeaseDuration", "4294967296", "bad lease"},
        {"NewLeaseDuration", "+5", "bad lease"},
        {"NewLeaseDuration", "4294967295", "enabled"},
        {"NewPortMappingDescription", "", "enabled"},
    };
    for (const auto& c : cases) {
        SoapArguments args = entry;
        for (auto& a : args)
            if (a.first == c.name) a.second = c.value;
        auto r = read_port_mapping_entry(args);
        EXPECT_EQ(r ? (r->enabled ? "enabled" : "disabled") : std::string(r.error()), c.want) << c.name << c.value;
        // Removing any one of the five arguments must fail with the same error, so each is
        // required.
        SoapArguments without;
        for (const auto& a : entry)
            if (a.first != c.name) without.push_back(a);
        EXPECT_EQ(read_port_mapping_entry(without).error(), "missing SOAP argument") << c.name;
    }
}

}  // namespace
}  // namespace vemo::portmap
