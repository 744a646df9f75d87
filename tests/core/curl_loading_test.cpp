#include <fstream>
#include <sstream>

#include "src/core/http_client.hpp"
#include "tests/support/fake_http_server.hpp"

namespace korvana::core {
namespace {

bool curl_library_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libcurl") != std::string::npos;
}

// Run in a fresh copy of the test program (the death-test child re-runs
// only this test), so nothing earlier in the run has made a call yet.
TEST(CurlLibraryDeathTest, IsLoadedByTheFirstOutgoingCallAndNotBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool at_start = curl_library_mapped();
        testing::FakeHttpServer peer;
        peer.on("GET", "/ping", testing::FakeAnswer::json({{"ok", true}}));
        HttpRequest req;
        req.url = peer.base_url() + "/ping";
        const HttpResponse resp = http_request(req);
        const bool after_call = curl_library_mapped();
        std::exit(!at_start && after_call && resp.status == 200 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvana::core
