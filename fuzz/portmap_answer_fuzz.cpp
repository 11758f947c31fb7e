// libFuzzer target over the gateway's UDP answers: a PCP MAP answer and the two NAT-PMP answers.
// The first byte picks the request the answer is checked against: bit 0 takes the nonce,
// protocol and internal port from the answer itself (so the fuzzer reaches the checks past
// "another mapping"), bit 1 asks for a delete (lifetime 0). An accepted grant must carry what
// the checks promise; a rejection has a detail, a failure a text. Built by scripts/fuzz.
#include <algorithm>
#include <cstdint>
#include <variant>

#include "check.hpp"
#include "portmap/natpmp_wire.hpp"
#include "portmap/pcp_wire.hpp"

using namespace vemo;
using namespace vemo::portmap;

using vemo::fuzz::check;

namespace {

template <class T>
void check_verdict(const Checked<T>& verdict) {
    if (auto* r = std::get_if<Rejected>(&verdict)) check(!r->detail.empty());
    if (auto* e = std::get_if<PortMapError>(&verdict)) check(!e->text().empty());
}

std::uint16_t u16(ByteView b, std::size_t at) {
    return b.size() >= at + 2 ? static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool echo = data[0] & 1;
    const std::uint32_t lifetime = (data[0] & 2) ? 0 : 3600;
    ByteView answer(data + 1, size - 1);

    PcpMapRequest pcp{{192, 168, 1, 20}, {}, PortMapProtocol::Udp, 50000, 50001, {}, lifetime};
    if (echo && answer.size() >= pcp_map_size) {
        std::copy(answer.begin() + 24, answer.begin() + 36, pcp.nonce.begin());
        pcp.protocol = answer[36] == 6 ? PortMapProtocol::Tcp : PortMapProtocol::Udp;
        pcp.internal_port = u16(answer, 40);
    }
    auto pcp_verdict = check_pcp_map_answer(pcp, answer);
    check_verdict(pcp_verdict);
    if (auto* grant = std::get_if<GatewayGrant>(&pcp_verdict)) {
        check(answer.size() >= pcp_map_size && answer.size() <= pcp_max_answer && answer.size() % 4 == 0);
        if (lifetime != 0)
            check(grant->lifetime != 0 && grant->external_port != 0 && grant->external_address != Ipv4Octets{});
    }

    NatPmpMapRequest natpmp{PortMapProtocol::Udp, 50000, 50001, lifetime};
    if (echo && answer.size() >= 10) {
        natpmp.protocol = (answer[1] & 0x7f) == 2 ? PortMapProtocol::Tcp : PortMapProtocol::Udp;
        natpmp.internal_port = u16(answer, 8);
    }
    auto map_verdict = check_natpmp_map_answer(natpmp, answer);
    check_verdict(map_verdict);
    if (auto* grant = std::get_if<GatewayGrant>(&map_verdict)) {
        check(answer.size() == 16 && grant->external_address == Ipv4Octets{});
        if (lifetime != 0) check(grant->lifetime != 0 && grant->external_port != 0);
    }

    auto address_verdict = check_natpmp_external_address_answer(answer);
    check_verdict(address_verdict);
    if (std::holds_alternative<NatPmpExternalAddress>(address_verdict)) check(answer.size() == 12);

    // Only one of the two protocols can accept the same bytes.
    check(!(std::holds_alternative<GatewayGrant>(pcp_verdict) && std::holds_alternative<GatewayGrant>(map_verdict)));
    return 0;
}
