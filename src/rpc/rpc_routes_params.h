#pragma once
// The decoded query parameters of one request, shared by the route table and the routes
// that read them.

#include <map>
#include <string>

namespace orv::rpc {

// Decoded name to decoded value; a repeated name keeps its last value.
using RpcQueryParams = std::map<std::string, std::string>;

}  // namespace orv::rpc
