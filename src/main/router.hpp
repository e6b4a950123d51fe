#pragma once
#include "core/app.hpp"
#include "http/router.hpp"

namespace tavik {
// The whole router: public routes, protected routes behind the authentication
// layer, and the web UI for every other path.
http::Router build_router(const SharedApp& app, const std::string& ui_root);
}  // namespace tavik
