// The chat-page fixture (tests/browser/fixtures/chat_page.html) with its
// starting state, for suites that drive the site's chat page on chromium.
#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "src/core/json.hpp"

namespace korvana::testing {

// The fixture's page with `setup` as its starting state (rows, selected,
// conversation, detail, ...; see the fixture's script).
inline std::string chat_page_fixture(const Json& setup = Json::object()) {
  std::ifstream in(std::filesystem::path(KORVANA_SOURCE_ROOT) / "tests/browser/fixtures/chat_page.html");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string html = ss.str();
  html.replace(html.find("/*SETUP*/"), 9, "window.SETUP = " + dump_http(setup) + ";");
  return html;
}

}  // namespace korvana::testing
