#pragma once
// The two refusals of the mesh, as error codes beside the socket's own errors. Nobody reports
// them: they end a connection or an attempt, and the connected-peers count shows the rest.
#include <boost/system/error_code.hpp>

namespace vemo::mesh {

enum class MeshErrc { peer_link_refused = 1, private_route_unavailable = 2 };

const boost::system::error_category& mesh_category();

inline boost::system::error_code make_error_code(MeshErrc e) { return {static_cast<int>(e), mesh_category()}; }
inline boost::system::error_code peer_link_refused() { return make_error_code(MeshErrc::peer_link_refused); }
inline boost::system::error_code private_route_unavailable() {
    return make_error_code(MeshErrc::private_route_unavailable);
}

}  // namespace vemo::mesh
