/*
 * Lets credentialed clients look up and fetch the stored bundle for their platform. A guard checks
 * the request headers first; both routes then resolve the bundle through one helper, which ends
 * the request with a 404 if there is none.
 */
#include "webapp/routers/client_update_api.hpp"

#include "src/auth/client_credentials.hpp"
#include "src/http/http.hpp"
#include "src/update/bundle_store.hpp"

namespace korvana::webapp {
namespace {

using http::HttpException;
using http::Request;
using http::Response;

update::StoredBundle client_update_bundle(const Request& req) {
  const std::string os = req.query("os", "linux");
  auto bundle = update::find_bundle(os);
  if (!bundle) throw HttpException(404, "no client bundle for os " + os);
  return *bundle;
}

}  // namespace

http::Router client_update_router() {
  http::Router router(kClientBundlePrefix);
  router.guard([](Request& req) {
    // The returned identity is dropped; a request is refused here by the check throwing.
    auth::check_token(req.header("X-Sync-Token"), req.header("Authorization"));
  });

  // method  path       handler
  // GET     /info      the platform's bundle description
  // GET     /download  the platform's archive
  router.get("/info", [](Request& req) {
    // This default must match the one in client_update_bundle, or the description would name
    // another platform.
    return Response::json(client_update_bundle(req).info(req.query("os", "linux")));
  });
  router.get("/download", [](Request& req) {
    update::StoredBundle b = client_update_bundle(req);
    Response resp =
        Response::file(b.archive, "application/gzip", "kelm-bundle-" + b.version + ".tar.gz");
    resp.set_header("X-Bundle-Version", b.version);
    resp.set_header("X-Bundle-Sha256", b.sha256);
    resp.set_header("X-Bundle-Signature", b.signature);
    return resp;
  });
  return router;
}

}  // namespace korvana::webapp
