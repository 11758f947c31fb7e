/*
 * Runs the PCP and NAT-PMP exchanges with the mapper's gateway and turns their grants into leases.
 * Each public step reads the Mapper (gateway, local address, config, clock) and performs one or
 * two exchanges through exchange_for. It returns a StepOutcome whose facts carry the external
 * address and each gateway epoch learned, even when a later exchange fails. A PCP lease keeps its
 * random nonce in the lease detail, and renewal and release send a MAP with that same nonce.
 * NAT-PMP asks for the external address before each mapping request, because its mapping answer
 * carries none.
 */
#include "portmap/pcp_natpmp.hpp"

#include "portmap/mapper.hpp"
#include "portmap/pcp_wire.hpp"

namespace vemo::portmap {

namespace {

// Runs an exchange whose check decodes a T; the decoded value of the accepted answer.
template <class T, class Check>
Result<T, PortMapError> exchange_for(Ipv4Octets gateway, std::uint16_t port, Duration timeout, ByteView request,
                                     Check check) {
    // Filled only inside the check when it accepts an answer and read unchecked afterwards, so a
    // successful exchange is taken to come from an Accepted verdict.
    std::optional<T> accepted;
    auto answer = exchange_with_gateway(gateway, port, timeout, request, [&](ByteView bytes) -> AnswerVerdict {
        Checked<T> checked = check(bytes);
        // Checked<T> holds a decoded value, a Rejected or a PortMapError. The decoded value is
        // kept and the answer accepted, a rejection is passed on as it is, and a PortMapError is
        // handed back as the verdict.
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
                    std::uint32_t lifetime, SocketAddress external) {
    // The internal endpoint is this computer's local address with the requested internal port.
    // requested_lifetime keeps what the caller asked for, lifetime what the gateway granted, and
    // granted_at the mapper's clock at that moment.
    Lease lease;
    lease.detail = std::move(detail);
    lease.requested_lifetime = request.lifetime;
    lease.granted_at = mapper.now();
    lease.lifetime = lifetime;
    lease.gateway = mapper.gateway();
    lease.internal = SocketAddress::v4(mapper.local_address(), request.internal_port);
    lease.external = external;
    lease.protocol = request.protocol;
    lease.method = method;
    return lease;
}

// The old lease with what a renewal granted.
Lease renewed_lease(const Mapper& mapper, const Lease& old, std::uint32_t lifetime, SocketAddress external) {
    // Everything else of the old lease carries over unchanged: its detail (so a PCP nonce stays
    // the same), gateway, internal endpoint, protocol, method and requested lifetime.
    Lease lease = old;
    lease.granted_at = mapper.now();
    lease.lifetime = lifetime;
    lease.external = external;
    return lease;
}

void learn_epoch(const Mapper& mapper, GatewayFacts& facts, std::uint32_t epoch) {
    // Appends rather than replaces, so a NAT-PMP step, which talks to the gateway twice, records
    // two epoch readings, each with the time it was learned.
    facts.epochs.push_back({epoch, mapper.now()});
}

// NAT-PMP's mapping answer carries no address: it comes from an exchange of its own first.
struct NatPmpGrant {
    // The external address from the separate address exchange, paired with the mapping grant.
    Ipv4Octets address{};
    GatewayGrant grant;
};

StepOutcome<NatPmpGrant> natpmp_step(const Mapper& mapper, PortMapProtocol protocol, std::uint16_t internal_port,
                                     std::uint16_t suggested_port, std::uint32_t lifetime) {
    StepOutcome<NatPmpGrant> out{PortMapError::no_answer(), {}};
    auto external = natpmp_external_address(mapper);
    if (!external) {
        out.result = external.error();
        return out;
    }
    // The address and epoch go into the facts before the mapping exchange, so they reach the
    // caller even if that exchange fails.
    learn_epoch(mapper, out.facts, external->epoch);
    out.facts.external_address = external->address;
    auto grant = natpmp_map(mapper.gateway(), mapper.config().gateway_port, protocol, internal_port, suggested_port,
                            lifetime, mapper.config().request_timeout);
    if (!grant) {
        out.result = grant.error();
        return out;
    }
    learn_epoch(mapper, out.facts, grant->epoch);
    out.result = NatPmpGrant{external->address, *grant};
    return out;
}

}  // namespace

Result<GatewayGrant, PortMapError> pcp_map(const Mapper& mapper, const PcpNonce& nonce, PortMapProtocol protocol,
                                           std::uint16_t internal_port, std::uint16_t suggested_port,
                                           Ipv4Octets suggested_address, std::uint32_t lifetime) {
    // The check below captures this same request, so the answer's nonce, protocol and internal
    // port are compared with exactly what was sent.
    PcpMapRequest request{mapper.local_address(), nonce,   protocol, internal_port, suggested_port,
                          suggested_address,      lifetime};
    auto bytes = encode_pcp_map(request);
    return exchange_for<GatewayGrant>(mapper.gateway(), mapper.config().gateway_port, mapper.config().request_timeout,
                                      bytes, [&](ByteView b) { return check_pcp_map_answer(request, b); });
}

Result<NatPmpExternalAddress, PortMapError> natpmp_external_address(const Mapper& mapper) {
    auto bytes = encode_natpmp_external_address_request();
    return exchange_for<NatPmpExternalAddress>(mapper.gateway(), mapper.config().gateway_port,
                                               mapper.config().request_timeout, bytes,
                                               [](ByteView b) { return check_natpmp_external_address_answer(b); });
}

Result<GatewayGrant, PortMapError> natpmp_map(Ipv4Octets gateway, std::uint16_t gateway_port, PortMapProtocol protocol,
                                              std::uint16_t internal_port, std::uint16_t suggested_port,
                                              std::uint32_t lifetime, Duration timeout) {
    NatPmpMapRequest request{protocol, internal_port, suggested_port, lifetime};
    auto bytes = encode_natpmp_map(request);
    return exchange_for<GatewayGrant>(gateway, gateway_port, timeout, bytes,
                                      [&](ByteView b) { return check_natpmp_map_answer(request, b); });
}

StepOutcome<Lease> request_pcp_mapping(const Mapper& mapper, const MapRequest& request, const RandomSource& random) {
    // This initial error is what a failed nonce fill returns: LocalIo of kind Other, with no
    // facts.
    StepOutcome<Lease> out{PortMapError::local_io(IoErrorKind::Other), {}};
    PcpNonce nonce{};
    if (!random(nonce)) return out;
    auto grant = pcp_map(mapper, nonce, request.protocol, request.internal_port, request.external_port,
                         Ipv4Octets{0, 0, 0, 0}, wire_lifetime(request.lifetime));
    if (!grant) {
        out.result = grant.error();
        return out;
    }
    out.facts.external_address = grant->external_address;
    learn_epoch(mapper, out.facts, grant->epoch);
    // The nonce goes into the lease detail so renew_pcp_lease and release_pcp_lease can name the
    // same mapping. The external endpoint is the one the gateway granted.
    out.result = granted_lease(mapper, request, PortMapMethod::Pcp, PcpLease{nonce}, grant->lifetime,
                               SocketAddress::v4(grant->external_address, grant->external_port));
    return out;
}

StepOutcome<Lease> request_natpmp_mapping(const Mapper& mapper, const MapRequest& request) {
    auto step = natpmp_step(mapper, request.protocol, request.internal_port, request.external_port,
                            wire_lifetime(request.lifetime));
    StepOutcome<Lease> out{PortMapError::no_answer(), std::move(step.facts)};
    if (!step.result) {
        out.result = step.result.error();
        return out;
    }
    out.result = granted_lease(mapper, request, PortMapMethod::NatPmp, NatPmpLease{}, step.result->grant.lifetime,
                               SocketAddress::v4(step.result->address, step.result->grant.external_port));
    return out;
}

StepOutcome<Lease> renew_pcp_lease(const Mapper& mapper, const Lease& lease, std::uint32_t seconds) {
    // A lease without a PcpLease detail fails with OtherMethod before anything is sent.
    StepOutcome<Lease> out{PortMapError::other_method(), {}};
    const auto* pcp = std::get_if<PcpLease>(&lease.detail);
    if (!pcp) return out;
    // Sends the same nonce, the current external port and address as suggestions, and seconds as
    // given, with no wire_lifetime conversion here.
    auto grant = pcp_map(mapper, pcp->nonce, lease.protocol, lease.internal.port, lease.external.port,
                         lease.external.ip.v4_octets(), seconds);
    if (!grant) {
        out.result = grant.error();
        return out;
    }
    out.facts.external_address = grant->external_address;
    learn_epoch(mapper, out.facts, grant->epoch);
    out.result =
        renewed_lease(mapper, lease, grant->lifetime, SocketAddress::v4(grant->external_address, grant->external_port));
    return out;
}

StepOutcome<Lease> renew_natpmp_lease(const Mapper& mapper, const Lease& lease, std::uint32_t seconds) {
    // Any lease is taken here, whatever its detail. The mapping is named by protocol and internal
    // port, with the current external port as the suggestion.
    auto step = natpmp_step(mapper, lease.protocol, lease.internal.port, lease.external.port, seconds);
    StepOutcome<Lease> out{PortMapError::no_answer(), std::move(step.facts)};
    if (!step.result) {
        out.result = step.result.error();
        return out;
    }
    out.result = renewed_lease(mapper, lease, step.result->grant.lifetime,
                               SocketAddress::v4(step.result->address, step.result->grant.external_port));
    return out;
}

Result<void, PortMapError> release_pcp_lease(const Mapper& mapper, const Lease& lease) {
    const auto* pcp = std::get_if<PcpLease>(&lease.detail);
    if (!pcp) return PortMapError::other_method();
    // Lifetime 0 deletes. The grant's contents are not used, only whether the exchange succeeded.
    auto grant = pcp_map(mapper, pcp->nonce, lease.protocol, lease.internal.port, lease.external.port,
                         lease.external.ip.v4_octets(), 0);
    if (!grant) return grant.error();
    return {};
}

Result<void, PortMapError> release_natpmp_lease(const Mapper& mapper, const Lease& lease) {
    // Suggested port 0 with lifetime 0 deletes the mapping for this protocol and internal port.
    // The lease's external port and detail are not consulted.
    auto grant = natpmp_map(mapper.gateway(), mapper.config().gateway_port, lease.protocol, lease.internal.port, 0, 0,
                            mapper.config().request_timeout);
    if (!grant) return grant.error();
    return {};
}

}  // namespace vemo::portmap
