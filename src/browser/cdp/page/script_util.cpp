/*
 * Turns objects found in a frame's utility world into element handles of its main world, and
 * classifies script sources and error texts. Both adopt functions that return handles first ask
 * the page for the main context, then go through DOM.describeNode and DOM.resolveNode: the backend
 * node id from the first names the node independently of any script world, so the second can wrap
 * it in another. They share no state and throw whatever a call or its wait throws.
 */
#include "src/browser/cdp/page/script_util.hpp"

#include <cctype>

namespace korvana::browser::cdp::detail {

// Judges by the first tokens alone, without parsing the body: after optional space and "async"
// come "function", a parenthesised list or a bare name, the last two counting when "=>" follows.
bool is_function_source(const std::string& source) {
  size_t i = 0;
  auto skip = [&] {
    while (i < source.size() && std::isspace(static_cast<unsigned char>(source[i]))) ++i;
  };
  skip();
  if (source.compare(i, 5, "async") == 0) {
    i += 5;
    skip();
  }
  if (source.compare(i, 8, "function") == 0) return true;
  // The depth count finds the parenthesis that closes the parameter list, past nested ones as in
  // "(a = f(1)) => a". What follows decides: "(a, b) => a" is a function, "(1 + 2) * 3" is an
  // expression.
  if (i < source.size() && source[i] == '(') {
    int depth = 0;
    for (; i < source.size(); ++i) {
      if (source[i] == '(') ++depth;
      if (source[i] == ')' && --depth == 0) break;
    }
    ++i;
    skip();
    return source.compare(i, 2, "=>") == 0;
  }
  // A single unparenthesised parameter: "el => el.id" stops after "el" and finds "=>", while
  // "document.title" stops at the dot and is an expression.
  size_t start = i;
  while (i < source.size() &&
         (std::isalnum(static_cast<unsigned char>(source[i])) || source[i] == '_' || source[i] == '$')) {
    ++i;
  }
  // No name character here, as with "[1, 2]" or empty source, means an expression.
  if (i == start) return false;
  skip();
  return source.compare(i, 2, "=>") == 0;
}

// The object passed in stays alive; releasing it is left to the caller.
std::string adopt_object(const std::shared_ptr<Session>& s, const std::string& object_id,
                         int64_t context_id, Deadline d, const CancelToken& cancel) {
  Json node = s->call("DOM.describeNode", {{"objectId", object_id}}, d, cancel);
  int64_t backend = json_int(node.value("node", Json::object()), "backendNodeId");
  Json r = s->call("DOM.resolveNode", {{"backendNodeId", backend}, {"executionContextId", context_id}},
                   d, cancel);
  return json_str(r.value("object", Json::object()), "objectId");
}

std::optional<ElementHandle> adopt_main(const std::shared_ptr<PageImpl>& page,
                                        const std::string& frame_id, const Json& remote,
                                        Deadline d, const CancelToken& cancel) {
  std::string oid = json_str(remote, "objectId");
  if (oid.empty() || json_str(remote, "subtype") == "null") return std::nullopt;
  auto main = page->context(frame_id, World::kMain, d, cancel);
  std::string adopted = adopt_object(main.session, oid, main.id, d, cancel);
  // Released after adoption, since DOM.describeNode needs the object while it runs. Posted, so the
  // caller does not wait for the answer.
  main.session->post("Runtime.releaseObject", {{"objectId", oid}});
  return ElementHandle(page, main.session, frame_id, adopted);
}

std::vector<ElementHandle> adopt_array(const std::shared_ptr<PageImpl>& page,
                                       const std::string& frame_id, const Json& remote,
                                       Deadline d, const CancelToken& cancel) {
  std::vector<ElementHandle> out;
  std::string oid = json_str(remote, "objectId");
  if (oid.empty()) return out;
  auto main = page->context(frame_id, World::kMain, d, cancel);
  Json props = main.session->call("Runtime.getProperties", {{"objectId", oid}, {"ownProperties", true}},
                                  d, cancel);
  std::vector<std::pair<int, std::string>> items;
  for (const auto& p : props.value("result", Json::array())) {
    std::string name = json_str(p, "name");
    // Own properties of an array include "length" beside the indexes; names that do not start with
    // a digit are no elements.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string eid = json_str(p.value("value", Json::object()), "objectId");
    if (!eid.empty()) items.emplace_back(std::stoi(name), eid);
  }
  // Sorts by the numeric index, so element 10 follows element 2, which a sort by name would
  // reverse.
  std::sort(items.begin(), items.end());
  // Resolve all in one round trip.
  std::vector<std::shared_ptr<CallState>> describe;
  // Every describe call goes out before the first wait, and each resolve call as soon as its
  // describe answer is read, so the time does not grow by two round trips per element. Waiting in
  // the order of sending keeps the handles in array order.
  for (auto& [i, eid] : items) describe.push_back(main.session->send("DOM.describeNode", {{"objectId", eid}}));
  std::vector<std::shared_ptr<CallState>> resolve;
  for (auto& c : describe) {
    Json node = main.session->wait(c, d, cancel);
    int64_t backend = json_int(node.value("node", Json::object()), "backendNodeId");
    resolve.push_back(main.session->send("DOM.resolveNode",
                                         {{"backendNodeId", backend}, {"executionContextId", main.id}}));
  }
  for (auto& c : resolve) {
    Json r = main.session->wait(c, d, cancel);
    out.emplace_back(page, main.session, frame_id, json_str(r.value("object", Json::object()), "objectId"));
  }
  main.session->post("Runtime.releaseObject", {{"objectId", oid}});
  return out;
}

// Matches parts of the text, case-sensitively. "detached" also covers calls failed because their
// session ended with "session ... detached", and the last text covers a script world that is gone.
bool is_detached_error(const std::string& what) {
  return what.find("not attached to the DOM") != std::string::npos ||
         what.find("detached") != std::string::npos ||
         what.find("Could not find node with given id") != std::string::npos ||
         what.find("Cannot find context with specified id") != std::string::npos;
}

}  // namespace korvana::browser::cdp::detail
