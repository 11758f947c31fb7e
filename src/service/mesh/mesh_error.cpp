/*
 * Gives MeshErrc values a Boost.System error category so they travel in boost::system::error_code
 * beside socket errors.
 */
#include "service/mesh/mesh_error.hpp"

#include <string>

namespace vemo::mesh {
namespace {

class MeshCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "vemo.mesh"; }
    std::string message(int value) const override {
        switch (static_cast<MeshErrc>(value)) {
            case MeshErrc::peer_link_refused: return "peer link refused";
            case MeshErrc::private_route_unavailable: return "Private peer route is unavailable";
        }
        // Values outside the enum get this generic message.
        return "mesh error";
    }
};

}  // namespace

const boost::system::error_category& mesh_category() {
    // The function-local static is created once, so every mesh error code refers to the same
    // category object and compares equal.
    static const MeshCategory category;
    return category;
}

}  // namespace vemo::mesh
