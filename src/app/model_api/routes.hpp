#pragma once
// The model routes: GET and PATCH on "/api", "/api/" and "/api/*path", for the
// program's route table to put behind its authentication layer.
//
// Both handlers derive the pointer from the request path itself (the same
// segments the role rules checked), so one handler serves all three patterns.
// The read never blocks: it is tried on the async worker first.
#include <functional>
#include <string>

#include "http/router.hpp"
#include "model_api/model_api.hpp"

namespace tavik {

// The user id of the caller that the layers in front of the routes attached to
// the request; nullptr when none is attached (a patch is then refused with 500).
using CallerId = std::function<const std::string*(const http::Request&)>;

http::Router model_api_routes(ModelBackend model, CallerId caller_id);

}  // namespace tavik
