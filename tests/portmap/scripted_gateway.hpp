#pragma once
// A scripted PCP / NAT-PMP gateway on 127.0.0.1 for the mapper's tests.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/address.hpp"
#include "common/bytes.hpp"

namespace vemo::portmap {

// Answers each datagram with what the handler returns (nothing: stays silent) and keeps every
// request it got. Bound to a port of 127.0.0.1 that the kernel picks.
class ScriptedGateway {
public:
    using Handler = std::function<std::optional<Bytes>(const Bytes& request)>;

    explicit ScriptedGateway(Handler handler = {});
    ~ScriptedGateway();
    ScriptedGateway(const ScriptedGateway&) = delete;
    ScriptedGateway& operator=(const ScriptedGateway&) = delete;

    std::uint16_t port() const { return port_; }
    void set_handler(Handler h);
    std::vector<Bytes> requests();

private:
    void serve();

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    Handler handler_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

// A NAT-PMP gateway's answer with this epoch: its external ADDRESS to an address request; to a
// map request, the suggested port (62000 when none is suggested) for the asked lifetime, and
// port 0 to a delete. Nothing to anything else.
std::optional<Bytes> natpmp_grant(const Bytes& request, std::uint32_t epoch, Ipv4Octets address);

}  // namespace vemo::portmap
