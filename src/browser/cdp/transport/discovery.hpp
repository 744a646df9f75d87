// The one reader of a browser's DevTools version endpoint (GET
// /json/version). It speaks HTTP/1.1 by hand over a plain TCP socket, so no
// proxy and no HTTP library setting can get in the way, and it copes with
// what a DevTools port (or whatever holds it) really sends: a head in
// several segments, a Content-Length shorter than what follows, a chunked
// body, no length and a peer that keeps the connection open, an error page.
// Every caller maps the reply to its own results:
//
//   auto r = read_devtools_version("http://127.0.0.1:9222", Deadline::after(5s));
//   if (r.status == 200 && r.fault == DevtoolsVersionReply::Fault::kNone)
//     use(json_str(r.doc, "webSocketDebuggerUrl"));
#pragma once
#include <string>

#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::browser::cdp {

struct DevtoolsVersionReply {
  enum class Fault {
    kNone,       // `doc` holds the parsed body
    kMalformed,  // no complete head within its first 8192 bytes
    kNotJson,    // the body is not a JSON document; `detail` says why
  };
  int status = 0;  // the status line's code; 0 when there is none
  Fault fault = Fault::kNone;
  Json doc;            // any JSON value, null included, when fault is kNone
  std::string detail;  // the parser's message when fault is kNotJson
};

// `endpoint` is a DevTools address ("http://127.0.0.1:9222", the scheme and a
// trailing "/" optional); its host defaults to 127.0.0.1 and its port to
// 9222, a path is not used. The body read is bounded (64 KiB) and a reply
// without a length ends once its braces hold a whole JSON document. Throws
// std::runtime_error "CDP 地址端口不合法: <endpoint>" for an address that
// names no usable host and port, std::runtime_error naming host and port
// when the connection fails, core::DeadlineExceeded when `deadline` passes
// first, core::Cancelled once `cancel` fires.
DevtoolsVersionReply read_devtools_version(
    const std::string& endpoint, core::Deadline deadline,
    const core::CancelToken& cancel = core::CancelToken::none());

}  // namespace korvana::browser::cdp
