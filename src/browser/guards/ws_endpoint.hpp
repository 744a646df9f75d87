// The browser's own WebSocket behind a DevTools address, read from
// /json/version through cdp::read_devtools_version (a hand-written HTTP/1.1
// request, so that no proxy and no HTTP library setting can get in the way).
#pragma once
#include <chrono>
#include <string>

namespace korvana::browser {

// `cdp_url` is a DevTools address ("http://127.0.0.1:9222"); host defaults
// to 127.0.0.1 and port to 9222. Answers `webSocketDebuggerUrl`. Throws
// std::runtime_error on a connection failure, a malformed reply ("CDP
// /json/version 返回不规范"), a body that is not JSON, or a reply without
// the field ("CDP 返回缺 webSocketDebuggerUrl: " + the body's first 200
// characters; the parser's message is cut alike), and
// core::DeadlineExceeded when the whole exchange takes longer than `limit`.
std::string resolve_ws_endpoint(const std::string& cdp_url,
                                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace korvana::browser
