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

// `setup` with one chat open, as open_candidate leaves it: row 1001 张三
// selected and its detail shown (keys already in `setup` stay).
inline Json with_open_chat(Json setup = Json::object()) {
  if (!setup.contains("rows"))
    setup["rows"] = Json::array({{{"id", "1001"}, {"name", "张三"}, {"job", "客服"}, {"msg", "你好"}}});
  if (!setup.contains("selected")) setup["selected"] = "1001";
  if (!setup.contains("detail")) setup["detail"] = "张三 28岁 本科";
  return setup;
}

}  // namespace korvana::testing
