#pragma once
// The gateway HTTP/1.1 client's socket side: one request on its own TCP connection, the whole
// exchange (connect, send, receive) bounded by one deadline. The response reading rules are in
// http_response.hpp.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "portmap/http_response.hpp"
#include "portmap/mapper_time.hpp"
#include "portmap/port_map_error.hpp"

namespace vemo::portmap {

// Sends the request and reads the whole answer; the status is not judged here. A deadline that
// passes gives NoAnswer, a refused reply InvalidReply with its detail, a socket error NoAnswer
// or LocalIo by its kind.
Result<HttpResponse, PortMapError> http_exchange(const HttpUrl& url, std::string_view method,
                                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                                 ByteView body, std::size_t max_body, Duration timeout);

}  // namespace vemo::portmap
