#include "portmap/pcp_natpmp.hpp"

#include "portmap/igd_step.hpp"
#include "portmap/mapper.hpp"
#include "portmap/natpmp_wire.hpp"
#include "portmap/pcp_wire.hpp"

namespace vemo::portmap {

namespace {

// Runs an exchange whose check decodes a T; the decoded value of the accepted answer.
template <class T, class Check>
Result<T, PortMapError> exchange_for(Ipv4Octets gateway, std::uint16_t port, Duration timeout, ByteView request,
                                     Check check) {
    std::optional<T> accepted;
    auto answer = exchange_with_gateway(gateway, port, timeout, request, [&](ByteView bytes) -> AnswerVerdict {
        Checked<T> checked = check(bytes);
        if (auto* value = std::get_if<T>(&checked)) {
            accepted = *value;
            return Accepted{};
        }
        if (auto* rejected = std::get_if<Rejected>(&checked)) return *rejected;
        return std::get<PortMapError>(std::move(checked));
    });
    if (!answer) return answer.error();
    return *accepted;
}

// The lease of a mapping the gateway granted to this computer.
Lease granted_lease(const Mapper& mapper, const MapRequest& request, PortMapMethod method, LeaseDetail detail,
                    std::uint32_t lifetime, Ipv4Endpoint external) {
    Lease lease;
    lease.detail = std::move(detail);
    lease.requested_lifetime = request.lifetime;
    lease.granted_at = mapper.now();
    lease.lifetime = lifetime;
    lease.gateway = mapper.gateway();
    lease.internal = {mapper.local_address(), request.internal_port};
    lease.external = external;
    lease.protocol = request.protocol;
    lease.method = method;
    return lease;
}

}  // namespace

Result<GatewayGrant, PortMapError> pcp_map(const Mapper& mapper, const PcpNonce& nonce, PortMapProtocol protocol,
                                           std::uint16_t internal_port, std::uint16_t suggested_port,
                                           Ipv4Octets suggested_address, std::uint32_t lifetime) {
    PcpMapRequest request{mapper.local_address(), nonce,   protocol, internal_port, suggested_port,
                          suggested_address,      lifetime};
    auto bytes = encode_pcp_map(request);
    return exchange_for<GatewayGrant>(mapper.gateway(), mapper.config().gateway_port, mapper.config().request_timeout,
                                      bytes, [&](ByteView b) { return check_pcp_map_answer(request, b); });
}

Result<ExternalAddressAnswer, PortMapError> natpmp_external_address(Mapper& mapper) {
    auto bytes = encode_natpmp_external_address_request();
    auto answer = exchange_for<NatPmpExternalAddress>(
        mapper.gateway(), mapper.config().gateway_port, mapper.config().request_timeout, bytes,
        [](ByteView b) { return check_natpmp_external_address_answer(b); });
    if (!answer) return answer.error();
    bool restarted = mapper.check_gateway_epoch(answer->epoch);
    mapper.set_external_address(answer->address);
    return ExternalAddressAnswer{answer->address, restarted};
}

Result<GatewayGrant, PortMapError> natpmp_map(Ipv4Octets gateway, std::uint16_t gateway_port, PortMapProtocol protocol,
                                              std::uint16_t internal_port, std::uint16_t suggested_port,
                                              std::uint32_t lifetime, Duration timeout) {
    NatPmpMapRequest request{protocol, internal_port, suggested_port, lifetime};
    auto bytes = encode_natpmp_map(request);
    return exchange_for<GatewayGrant>(gateway, gateway_port, timeout, bytes,
                                      [&](ByteView b) { return check_natpmp_map_answer(request, b); });
}

Result<Lease, PortMapError> request_pcp_mapping(Mapper& mapper, const MapRequest& request, const RandomSource& random) {
    PcpNonce nonce{};
    if (!random(nonce)) return PortMapError::local_io(IoErrorKind::Other);
    auto grant = pcp_map(mapper, nonce, request.protocol, request.internal_port, request.external_port,
                         Ipv4Octets{0, 0, 0, 0}, wire_lifetime(request.lifetime));
    if (!grant) return grant.error();
    mapper.set_external_address(grant->external_address);
    mapper.check_gateway_epoch(grant->epoch);
    return granted_lease(mapper, request, PortMapMethod::Pcp, PcpLease{nonce}, grant->lifetime,
                         {grant->external_address, grant->external_port});
}

Result<Lease, PortMapError> request_natpmp_mapping(Mapper& mapper, const MapRequest& request) {
    auto external = natpmp_external_address(mapper);
    if (!external) return external.error();
    auto grant = natpmp_map(mapper.gateway(), mapper.config().gateway_port, request.protocol, request.internal_port,
                            request.external_port, wire_lifetime(request.lifetime), mapper.config().request_timeout);
    if (!grant) return grant.error();
    mapper.check_gateway_epoch(grant->epoch);
    return granted_lease(mapper, request, PortMapMethod::NatPmp, NatPmpLease{}, grant->lifetime,
                         {external->address, grant->external_port});
}

Result<void, PortMapError> release_lease(Mapper& mapper, const Lease& lease) {
    if (lease.gateway != mapper.gateway()) return PortMapError::not_local_gateway();
    if (const auto* pcp = std::get_if<PcpLease>(&lease.detail)) {
        auto grant = pcp_map(mapper, pcp->nonce, lease.protocol, lease.internal.port, lease.external.port,
                             lease.external.address, 0);
        if (!grant) return grant.error();
        return {};
    }
    if (std::holds_alternative<NatPmpLease>(lease.detail)) {
        auto grant = natpmp_map(mapper.gateway(), mapper.config().gateway_port, lease.protocol, lease.internal.port, 0,
                                0, mapper.config().request_timeout);
        if (!grant) return grant.error();
        return {};
    }
    return release_upnp_mapping(mapper, lease);
}

}  // namespace vemo::portmap
