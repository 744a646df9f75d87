// One request of the client to the cloud server, made the way every link
// call is: address and credential from server_auth at the moment of the
// call, no proxy from the environment, a time limit, and any status outside
// 200..299 a failure. Used by the push and the pulls; not a public API.
#pragma once
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "src/core/cancel.hpp"
#include "src/core/http_client.hpp"
#include "src/core/json.hpp"

namespace korvana::client_sync::detail {

// A refused call: the status and the first 200 characters of the reply.
// `from_server`: the refusal is the server's own (link::read_server_reply);
// one that is not (a proxy's page, another shape) is a failed try only.
class LinkStatusError : public std::runtime_error {
 public:
  LinkStatusError(long status, const std::string& body, bool from_server = true);
  long status() const { return status_; }
  bool from_server() const { return from_server_; }

 private:
  long status_;
  bool from_server_;
};

// Sends `req` (url and headers already set) and decodes the JSON reply (an
// empty reply is an empty object). Throws LinkStatusError for a status
// outside 200..299 or a 2xx that is not the server's own, core::HttpError for transport failures and time-outs,
// and nlohmann's parse error for a reply that is not JSON.
Json link_json(core::HttpRequest req);
// The same on `session`'s connections.
Json link_json(core::HttpSession& session, core::HttpRequest req);

// The waits between attempts of the retrying calls; tests replace them.
void link_sleep(std::chrono::milliseconds d);
void set_link_sleep(core::SleepFn sleep);

}  // namespace korvana::client_sync::detail
