// The HTTP server layer: include this in route modules.
//
//   Router r("/api/items");
//   r.get("/{id:int}", [](Request& req) {
//     return Response::json({{"id", req.path_int("id")}});
//   }).guard(require_login);
//   app.mount(r);
#pragma once
#include "src/http/request.hpp"
#include "src/http/response.hpp"
#include "src/http/router.hpp"
#include "src/http/server.hpp"
#include "src/http/validate.hpp"
