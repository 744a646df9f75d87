// Routing, guards, middleware, validation and CORS through App::handle,
// without sockets.
#include <spdlog/sinks/ostream_sink.h>

#include "src/context/tenant.hpp"
#include "src/core/log.hpp"
#include "src/http/http.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::http {
namespace {

// Carries one request through an App in memory: the pieces are moved into a Request, App::handle
// runs middleware, routing, guards and the handler, and the finished Response comes back by value.
// Most tests below mount routers on a fresh App, send requests through here and compare status,
// headers and body; the later validation tests call the validators directly instead. The app is
// taken as const, so routes and middleware have to be in place before the first call.
Response call(const App& app, std::string method, std::string target, Headers headers = {},
              std::string body = {}) {
  Request req(std::move(method), std::move(target), std::move(headers), std::move(body));
  return app.handle(req);
}

Json body_of(const Response& r) { return Json::parse(r.body); }

// Makes a handler that answers with its own label and the path parameters it was given, so a test
// can read from the body which route served. The label is captured by value because the argument
// is gone by the time the handler runs.
Handler says(std::string what) {
  return [what](Request& req) {
    return Response::json({{"route", what}, {"params", Json(req.path_params())}});
  };
}

TEST(RoutingTest, FirstMatchInMountOrderWithParameters) {
  Router items("/api/items");
  // The typed pattern is registered ahead of the plain one. "42" fits int and stops here, while
  // "special" does not and falls through to /{name}.
  items.get("/{id:int}", says("item-int"));
  items.get("/{name}", says("item-text"));
  items.post("", says("create"));
  Router catch_all("/api");
  // Not reachable in this app: /api/items/special already fits /{name} in the items router, which
  // is mounted first. An answer of "shadowed" would mean that a literal pattern had been preferred
  // over mount order.
  catch_all.get("/items/special", says("shadowed"));
  // A path parameter spans slashes, so /api/files/a/b.txt gives rest = "a/b.txt". A plain
  // parameter takes one segment, which is why /api/items/1/2 ends as a 404.
  catch_all.get("/files/{rest:path}", says("files"));
  App app;
  app.mount(items).mount(catch_all);

  struct Case {
    std::string method, target;
    int status;
    Json body;
  };
  // Parameters arrive percent-decoded and stay text, even for an int pattern: "42", not 42. A path
  // that some route fits under another method gives 405, and a path that no route fits gives 404.
  // The query string takes no part in matching, so /api/items?x=1 is judged as /api/items, which
  // has only a POST route.
  const std::vector<Case> cases = {
      {"GET", "/api/items/42", 200, {{"route", "item-int"}, {"params", {{"id", "42"}}}}},
      {"GET",
       "/api/items/special",
       200,
       {{"route", "item-text"}, {"params", {{"name", "special"}}}}},
      {"GET", "/api/items/%E4%B8%AD", 200, {{"route", "item-text"}, {"params", {{"name", "中"}}}}},
      {"POST", "/api/items", 200, {{"route", "create"}, {"params", Json::object()}}},
      {"GET", "/api/files/a/b.txt", 200, {{"route", "files"}, {"params", {{"rest", "a/b.txt"}}}}},
      {"GET", "/api/items/1/2", 404, {{"detail", "Not Found"}}},
      {"GET", "/nowhere", 404, {{"detail", "Not Found"}}},
      {"DELETE", "/api/items/7", 405, {{"detail", "Method Not Allowed"}}},
      {"GET", "/api/items?x=1", 405, {{"detail", "Method Not Allowed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response r = call(app, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_of(r), c.body);
  }
  // A 405 also names the methods that the path does accept, here just POST.
  EXPECT_EQ(call(app, "PUT", "/api/items").header("allow"), "POST");
  // HEAD is served by the GET route.
  EXPECT_EQ(call(app, "HEAD", "/api/items/5").status, 200);
}

TEST(RoutingTest, RoutesOfEveryOpeningShapeKeepMountOrder) {
  // Patterns opening with a parameter, with one, two or three literal
  // segments and more, and the root: whatever they open with, the first
  // mounted that fits serves.
  Router r;
  // /api/deep/x fits this pattern with first = "api" and the next one with p = "deep"; the earlier
  // one has to win.
  r.get("/{first}/deep/x", says("param-first"));
  r.get("/api/{p}/x", says("param-second"));
  // Also covered by /api/{p}/x with p = "v", so /api/v/x is expected to answer "param-second"
  // although this pattern is fully literal.
  r.get("/api/v/x", says("literal-three"));
  r.get("/", says("root"));
  r.get("/api/v/x/{rest:path}", says("deeper"));
  r.get("/{all:path}", says("catch-all"));
  App app;
  app.mount(r);
  // /api/v/x/ expects "deeper", which shows that a path parameter may match nothing after the
  // slash. /zzz/v/x fits no earlier pattern, since its middle segment is not "deep" and its first
  // is not "api", so it drops to the catch-all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/deep/x", "param-first"}, {"/api/v/x", "param-second"},
      {"/zzz/v/x", "catch-all"},      {"/", "root"},
      {"/api/v/x/1/2", "deeper"},     {"/api", "catch-all"},
      {"/api/v/x/", "deeper"},
  };
  for (const auto& [target, route] : cases) {
    SCOPED_TRACE(target);
    Response res = call(app, "GET", target);
    // Stops the test at the first non-200 answer, since an error body has no route label to
    // compare.
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(body_of(res)["route"], route);
  }
}

TEST(RoutingTest, TypedParameterOfTheWrongTypeIsAValidationDetailNot405) {
  Router tokens("/api/auth/agent-tokens");
  // For DELETE .../abc this pattern fits in shape and method and fails only on the int type. That
  // near miss has to be reported as a 422 naming token_id.
  tokens.del("/{token_id:int}", says("revoke"));
  Router pages;
  // Fits every path used in this test, but only for GET. It therefore cannot serve DELETE .../abc,
  // and its presence must not turn that 422 into a 405.
  pages.get("/{page:path}", says("page"));
  App app;
  app.mount(tokens).mount(pages);

  Response bad = call(app, "DELETE", "/api/auth/agent-tokens/abc");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(body_of(bad)["detail"], Json::array({{{"loc", {"path", "token_id"}},
                                                  {"msg", "value is not a valid integer"},
                                                  {"type", "type_error.integer"}}}));
  EXPECT_EQ(call(app, "DELETE", "/api/auth/agent-tokens/12").status, 200);
  // A route that fits the whole path still wins; another method is still 405.
  EXPECT_EQ(body_of(call(app, "GET", "/api/auth/agent-tokens/abc"))["route"], "page");
  // Here 12 satisfies the int type, so the method is the only mismatch and the answer is 405, not
  // 422.
  EXPECT_EQ(call(app, "PUT", "/api/auth/agent-tokens/12").status, 405);
}

TEST(RoutingTest, TrailingSlashRedirectsToTheRouteThatExists) {
  Router r("/api");
  r.get("/list", says("list"));
  App app;
  app.mount(r);
  // The route exists only without the trailing slash. The redirect is an absolute URL built from
  // the Host header, port included, and has to keep the query string. Status 307 makes the client
  // repeat the same method.
  Response res = call(app, "GET", "/api/list/?page=2", {{"Host", "example.test:8"}});
  EXPECT_EQ(res.status, 307);
  EXPECT_EQ(res.header("location"), "http://example.test:8/api/list?page=2");
}

TEST(RoutingTest, RequestAccessorsAndTypedParameterErrors) {
  Router r;
  // The pattern leaves id untyped, so /p/abc still reaches this handler and the conversion in
  // path_int is what fails. The result is the same 422 shape that a typed pattern gives.
  r.get("/p/{id}", [](Request& req) {
    return Response::json({{"id", req.path_int("id")},
                           {"q", req.query("q")},
                           {"tags", req.query_all("tag")},
                           {"limit", req.query_int("limit", 50)},
                           {"agent", req.header("x-agent")}});
  });
  r.get("/need", [](Request& req) { return Response::json({{"v", req.require_query("v")}}); });
  App app;
  app.mount(r);

  // In the query, "+" decodes to a space and %21 to "!", so q becomes "a b!". The repeated tag
  // yields both values in order, the absent limit falls back to 50, and X-Agent is found under its
  // lower-case name.
  Response ok = call(app, "GET", "/p/7?q=a+b%21&tag=x&tag=y", {{"X-Agent", "t"}});
  EXPECT_EQ(body_of(ok),
            (Json{{"id", 7}, {"q", "a b!"}, {"tags", {"x", "y"}}, {"limit", 50}, {"agent", "t"}}));

  Response bad_path = call(app, "GET", "/p/abc");
  EXPECT_EQ(bad_path.status, 422);
  EXPECT_EQ(body_of(bad_path)["detail"][0]["loc"], (Json{"path", "id"}));
  // The default of 50 stands in only for an absent limit. A value that is present but not a number
  // is an error.
  Response bad_query = call(app, "GET", "/p/1?limit=ten");
  EXPECT_EQ(body_of(bad_query)["detail"][0], (Json{{"loc", {"query", "limit"}},
                                                   {"msg", "value is not a valid integer"},
                                                   {"type", "type_error.integer"}}));
  Response missing = call(app, "GET", "/need");
  EXPECT_EQ(body_of(missing)["detail"][0]["type"], "value_error.missing");
}

TEST(MiddlewareTest, RunsOuterToInnerAndGuardsBeforeHandler) {
  // Filled by reference from the middleware, guards and handlers below, so its order is the order
  // in which they ran.
  std::vector<std::string> trace;
  App app;
  // Code before next runs on the way in, and code after it on the way out. Whatever is put in the
  // request context before next is visible to the guards and the handler.
  app.use([&](Request& req, const Next& next) {
    trace.push_back("outer-in");
    req.context().current_user = Json{{"user_id", 9}};
    req.context().current_company_id = "acme";
    // Sets the tenant for as long as this object lives, which covers the whole inner chain. Once
    // the middleware returns the scope ends, and the check after the first call sees "default"
    // again.
    context::TenantScope scope("acme");
    Response r = next(req);
    trace.push_back("outer-out");
    return r;
  });
  app.use([&](Request& req, const Next& next) {
    trace.push_back("inner-in");
    return next(req);
  });
  Router r("/x");
  // Belongs to the router, so it runs for each of its routes and ahead of the route's own guard.
  // Returning nothing lets the request continue.
  r.guard([&](Request&) { trace.push_back("router-guard"); });
  r.get("/who", [&](Request& req) {
     trace.push_back("handler");
     return Response::json({{"user", req.context().current_user},
                            {"company", req.context().current_company_id},
                            {"tenant", context::current_tenant()}});
   }).guard([&](Request&) { trace.push_back("route-guard"); });
  r.get("/deny", [&](Request&) {
     // Shows up in the trace only if the handler runs despite the refusing guard; the exact trace
     // comparison would then fail.
     trace.push_back("never");
     return Response::json({});
   }).guard([](Request&) { throw HttpException(401, "未登录"); });
  // Refuses by returning a Response where the previous route throws. The guard lambda has to spell
  // out std::optional<Response>, otherwise its return type would be deduced as a plain Response.
  r.get("/deny-value", [&](Request&) {
     trace.push_back("never");
     return Response::json({});
   }).guard([](Request&) -> std::optional<Response> { return Response::detail(403, "不行"); });
  app.mount(r);

  Response who = call(app, "GET", "/x/who");
  EXPECT_EQ(body_of(who),
            (Json{{"user", {{"user_id", 9}}}, {"company", "acme"}, {"tenant", "acme"}}));
  EXPECT_EQ(trace, (std::vector<std::string>{"outer-in", "inner-in", "router-guard", "route-guard",
                                             "handler", "outer-out"}));
  EXPECT_EQ(context::current_tenant(), "default");

  // The trace keeps growing across calls, so it is emptied before each request whose order is
  // compared.
  trace.clear();
  Response deny = call(app, "GET", "/x/deny");
  EXPECT_EQ(deny.status, 401);
  EXPECT_EQ(body_of(deny), (Json{{"detail", "未登录"}}));
  // The refusal comes back through the middleware as a response.
  EXPECT_EQ(trace, (std::vector<std::string>{"outer-in", "inner-in", "router-guard", "outer-out"}));

  // A guard may answer its refusal as a value instead of throwing it.
  trace.clear();
  Response denied = call(app, "GET", "/x/deny-value");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(body_of(denied), (Json{{"detail", "不行"}}));
  EXPECT_EQ(trace, (std::vector<std::string>{"outer-in", "inner-in", "router-guard", "outer-out"}));
}

// A text detail is the JSON of the text, answered again and again (the
// same text the second time, many texts past what is kept): quotes,
// backslashes and control characters escaped, bad UTF-8 replaced.
TEST(ErrorsTest, DetailTextIsTheJsonOfTheText) {
  // Covers plain text, text that needs JSON escapes, and malformed UTF-8 as named by each label.
  // The last two samples end in the middle of a sequence, where a scan must not run past the end
  // of the view.
  for (std::string_view text :
       {"Not Found", "未登录或 token 无效", "emoji 😀 ok", "", "say \"hi\"", "back\\slash",
        "tab\there\nline", "nul \x01", "del \x7f", "bad \xff byte", "overlong \xc0\xaf",
        "surrogate \xed\xa0\x80", "past the last \xf4\x90\x80\x80", "cut short \xe4\xb8",
        "cut at the end \xf0\x9f\x98"}) {
    SCOPED_TRACE(std::string(text));
    for (int again = 0; again < 2; ++again) {
      Response r = Response::detail(401, text);
      EXPECT_EQ(r.status, 401);
      // The general JSON writer is the reference: whatever route Response::detail takes to its
      // body, the bytes have to equal dump_http of the same object.
      EXPECT_EQ(r.body, dump_http(Json{{"detail", text}}));
      EXPECT_EQ(r.header("content-type"), "application/json");
      EXPECT_EQ(r.kind(), Response::Kind::kBody);
    }
  }
  for (int i = 0; i < 300; ++i) {
    // Yields 150 distinct texts, each seen twice. The padding is 0, 150 or 300 characters, and
    // because 150 is divisible by 3, i and i + 150 build the same string: 1 and 151 both give
    // number 1 with 150 x's. Every text thus returns after 149 others have been answered.
    const std::string text = "第 " + std::to_string(i % 150) + " 项" + std::string(i % 3 * 150, 'x');
    EXPECT_EQ(Response::detail(404, text).body, dump_http(Json{{"detail", text}})) << i;
  }
}

TEST(ErrorsTest, ResponseShapesAndThrowingHandler) {
  std::ostringstream logged;
  // The ostream sink keeps a reference to logged, so the sink is replaced further down, before
  // that stream goes out of scope.
  core::set_log_sink_for_tests(std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
  Router r;
  r.get("/detail", [](Request&) { return Response::detail(409, "忙"); });
  r.get("/code", [](Request&) { return Response::error(423, "lock_lost", "锁已丢失"); });
  r.get("/typed", [](Request&) -> Response {
    // The detail may be a JSON object instead of text, and the extra headers have to reach the
    // response.
    throw HttpException(403, Json{{"code", "no"}, {"message", "m"}}, {{"x-why", "r"}});
  });
  // Anything other than HttpException becomes a 500 with a fixed body. The exception's own text
  // must appear only in the log, not in the answer.
  r.get("/boom", [](Request&) -> Response { throw std::runtime_error("kaput"); });
  App app;
  app.mount(r);

  // Compared as raw text, not parsed, so this also pins the spacing, the key order and that
  // non-ASCII characters are written unescaped.
  EXPECT_EQ(call(app, "GET", "/detail").body, R"({"detail":"忙"})");
  EXPECT_EQ(call(app, "GET", "/code").body,
            R"({"detail":{"code":"lock_lost","message":"锁已丢失"}})");
  Response typed = call(app, "GET", "/typed");
  EXPECT_EQ(typed.status, 403);
  EXPECT_EQ(typed.header("x-why"), "r");
  Response boom = call(app, "GET", "/boom");
  core::set_log_sink_for_tests(nullptr);
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, R"({"detail":"Internal Server Error"})");
  std::string log = logged.str();
  // All four requests ran while the sink was in place, yet one line is expected: the deliberate
  // 409, 423 and 403 answers log nothing here, and the unexpected exception logs a single line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("GET /boom failed: kaput"), std::string::npos) << log;
}

TEST(ValidationTest, BodySchemaGivesFastApiShapedErrors) {
  // Names a field of each kind with its bounds. An optional field that is absent is filled with
  // its default, true for active, or with null when none is given, as for tags.
  const Schema schema = {Field::text("name").min_len(1).max_len(4), Field::integer("age").min(0),
                         Field::boolean("active").optional(true), Field::list("tags").optional()};
  struct Case {
    std::string body;
    Json expected;  // the validated body, or the 422 detail list
    bool ok;
  };
  // Accepted bodies come back converted: "3" becomes 3, 12 becomes "12", "no" becomes false, and
  // the unknown key extra is kept. Refused bodies list every failing field in schema order, as
  // with "abcde" (5 characters against a limit of 4) together with age -1. A body that is not an
  // object gives one error located at the body itself.
  const std::vector<Case> cases = {
      {R"({"name":"ab","age":"3"})",
       {{"name", "ab"}, {"age", 3}, {"active", true}, {"tags", nullptr}},
       true},
      {R"({"name":12,"age":1,"active":"no","extra":1})",
       {{"name", "12"}, {"age", 1}, {"active", false}, {"extra", 1}, {"tags", nullptr}},
       true},
      {R"({"age":1})",
       Json::array({{{"loc", {"body", "name"}},
                     {"msg", "field required"},
                     {"type", "value_error.missing"}}}),
       false},
      {R"({"name":"abcde","age":-1})",
       Json::array({{{"loc", {"body", "name"}},
                     {"msg", "ensure this value has at most 4 characters"},
                     {"type", "value_error.any_str.max_length"},
                     {"ctx", {{"limit_value", 4}}}},
                    {{"loc", {"body", "age"}},
                     {"msg", "ensure this value is greater than or equal to 0"},
                     {"type", "value_error.number.not_ge"},
                     {"ctx", {{"limit_value", 0}}}}}),
       false},
      {R"({"name":"a","age":"x","tags":"t"})",
       Json::array({{{"loc", {"body", "age"}},
                     {"msg", "value is not a valid integer"},
                     {"type", "type_error.integer"}},
                    {{"loc", {"body", "tags"}},
                     {"msg", "value is not a valid list"},
                     {"type", "type_error.list"}}}),
       false},
      {R"([1])",
       Json::array({{{"loc", {"body"}},
                     {"msg", "value is not a valid dict"},
                     {"type", "type_error.dict"}}}),
       false},
      {"{not json",
       Json::array({{{"loc", {"body", 0}},
                     {"msg", "Expecting value"},
                     {"type", "value_error.jsondecode"}}}),
       false},
  };
  Router r;
  // The schema is captured by reference, so it has to outlive the app. A failed validation leaves
  // validated_body as an exception, which App::handle turns into the 422 checked below.
  r.post("/p", [&](Request& req) { return Response::json(validated_body(req, schema)); });
  App app;
  app.mount(r);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Response res = call(app, "POST", "/p", {{"content-type", "application/json"}}, c.body);
    if (c.ok) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(body_of(res), c.expected);
    } else {
      EXPECT_EQ(res.status, 422);
      EXPECT_EQ(body_of(res)["detail"], c.expected);
    }
  }
}

TEST(ValidationTest, NumbersOutsideTheirTypeAreRefusedNeverCast) {
  const Schema schema = {Field::int32("max_tokens").optional(800).min(1),
                         Field::integer("id").optional(), Field::number("t").optional()};
  // Builds the expected detail list with its single error. A null limit leaves ctx out, as the
  // not-finite errors have no bound to report.
  auto refusal = [](const char* field, std::string msg, std::string type, Json limit) {
    Json item = {{"loc", {"body", field}}, {"msg", std::move(msg)}, {"type", std::move(type)}};
    if (!limit.is_null()) item["ctx"] = {{"limit_value", std::move(limit)}};
    return Json::array({item});
  };
  struct Case {
    std::string body;
    Json detail;
  };
  // 2147483648 is one above the int32 maximum. The text "1099511627776" is 2^40, whose low 32 bits
  // are all zero, so a narrowing cast would turn it into 0. 9223372036854775808 is one above the
  // int64 maximum; that limit is reported as a double, which rounds to 9.223372036854776e+18. The
  // non-finite values are sent as text because JSON has no literal for them.
  const std::vector<Case> cases = {
      {R"({"max_tokens":2147483648})",
       refusal("max_tokens", "ensure this value is less than or equal to 2147483647",
               "value_error.number.not_le", 2147483647)},
      {R"({"max_tokens":"1099511627776"})",
       refusal("max_tokens", "ensure this value is less than or equal to 2147483647",
               "value_error.number.not_le", 2147483647)},
      {R"({"max_tokens":0})",
       refusal("max_tokens", "ensure this value is greater than or equal to 1",
               "value_error.number.not_ge", 1)},
      {R"({"id":9223372036854775808})",
       refusal("id", "ensure this value is less than or equal to 9.223372036854776e+18",
               "value_error.number.not_le", 9223372036854775807.0)},
      {R"({"id":-1e300})",
       refusal("id", "ensure this value is greater than or equal to -9.223372036854776e+18",
               "value_error.number.not_ge", -9223372036854775807.0 - 1)},
      {R"({"t":"nan"})",
       refusal("t", "ensure this value is a finite number", "value_error.number.not_finite",
               nullptr)},
      {R"({"t":"-inf"})",
       refusal("t", "ensure this value is a finite number", "value_error.number.not_finite",
               nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    try {
      validate(Json::parse(c.body), schema);
      // Reached only when validate returns, so a value that slips through is a failure and does
      // not pass silently.
      ADD_FAILURE() << "accepted";
    } catch (const HttpException& e) {
      EXPECT_EQ(e.status(), 422);
      EXPECT_EQ(e.detail(), c.detail);
    }
  }
  // Values at the edge that must still pass: the int32 maximum itself, and 1e308, which is large
  // but finite.
  Json fits = validate(Json::parse(R"({"max_tokens":2147483647,"id":-9007199254740993,"t":1e308})"),
                       schema);
  EXPECT_EQ(fits["max_tokens"], 2147483647);
  // The magnitude is 2^53 + 1, which a double cannot hold exactly. Equality here shows that the
  // integer was not passed through floating point on the way.
  EXPECT_EQ(fits["id"], -9007199254740993LL);
}

// Text is bounded by its column's width (`fits`), else by the default
// bound; a width of 0 (a column without one) keeps the default.
TEST(ValidationTest, TextIsAlwaysBounded) {
  struct Case {
    Field field;
    size_t length;
    bool accepted;
  };
  // Bounds are inclusive and tested on both sides: 64 characters pass fits(64) and 65 do not. An
  // explicit max_len takes the place of the default, so 200000 characters pass under 500000.
  for (const Case& c : {Case{Field::text("t"), kTextMaxDefault, true},
                        Case{Field::text("t"), kTextMaxDefault + 1, false},
                        Case{Field::text("t").fits(64), 64, true},
                        Case{Field::text("t").fits(64), 65, false},
                        Case{Field::text("t").fits(0), kTextMaxDefault + 1, false},
                        Case{Field::text("t").max_len(500000), 200000, true}}) {
    SCOPED_TRACE(std::to_string(c.length));
    const Json body = {{"t", std::string(c.length, 'x')}};
    try {
      validate(body, {c.field});
      // Runs only if validate did not throw; the catch branch makes the opposite check, so each
      // case is judged whichever way it ends.
      EXPECT_TRUE(c.accepted);
    } catch (const HttpException& e) {
      EXPECT_FALSE(c.accepted);
      EXPECT_EQ(e.status(), 422);
      EXPECT_EQ(e.detail()[0]["type"], "value_error.any_str.max_length");
    }
  }
}

// Id lists take JSON integers only: text, fractions and nested values are
// a 422 at the list's own place.
TEST(ValidateTest, IntegerItemsOfAList) {
  EXPECT_EQ(integer_items(Json::parse(R"({"ids":[3,-1,0]})"), "ids"),
            (std::vector<int64_t>{3, -1, 0}));
  EXPECT_TRUE(integer_items(Json::parse(R"({"ids":[]})"), "ids").empty());
  // Stricter than an integer field in a schema, which accepts "3" as 3: here the text "7" is
  // refused. One bad item rejects the whole list, and the error names ids without the item's
  // index.
  for (const char* body : {R"({"ids":[1,"7"]})", R"({"ids":[2.5]})", R"({"ids":[[1]]})",
                           R"({"ids":[null]})"}) {
    SCOPED_TRACE(body);
    try {
      integer_items(Json::parse(body), "ids");
      ADD_FAILURE() << "accepted";
    } catch (const HttpException& e) {
      EXPECT_EQ(e.status(), 422);
      EXPECT_EQ(e.detail(), Json::array({{{"loc", {"body", "ids"}},
                                          {"msg", "value is not a valid integer"},
                                          {"type", "type_error.integer"}}}));
    }
  }
}

TEST(CorsTest, PreflightAndCredentialedResponses) {
  App app;
  // Installed as middleware, so it sees requests before routing and can add headers to whatever
  // comes back, errors included.
  app.use(cors(CorsOptions{{"http://127.0.0.1:8765"}}));
  Router r;
  r.get("/api/x", [](Request&) { return Response::json({{"ok", true}}); });
  r.get("/api/deny", [](Request&) -> Response { throw HttpException(403, "no"); });
  app.mount(r);

  // No route handles OPTIONS, and /api/x has no DELETE, yet the answer is 200: the preflight is
  // answered by the middleware without consulting the routes. The requested header names are
  // returned as allowed.
  Response pre = call(app, "OPTIONS", "/api/x",
                      {{"Origin", "http://127.0.0.1:8765"},
                       {"Access-Control-Request-Method", "DELETE"},
                       {"Access-Control-Request-Headers", "authorization,x-tenant-id"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("access-control-allow-origin"), "http://127.0.0.1:8765");
  EXPECT_EQ(pre.header("access-control-allow-credentials"), "true");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "authorization,x-tenant-id");
  EXPECT_NE(pre.header("access-control-allow-methods").find("DELETE"), std::string::npos);

  // An origin that is not listed gets a 400 and no allow-origin header, so a browser will not send
  // the real request.
  Response foreign =
      call(app, "OPTIONS", "/api/x",
           {{"Origin", "http://evil.test"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(foreign.status, 400);
  EXPECT_FALSE(foreign.has_header("access-control-allow-origin"));

  // The handler throws, but the refusal still has to carry the CORS headers; without them a
  // browser would hide the 403 from the calling page.
  Response simple = call(app, "GET", "/api/deny", {{"Origin", "http://127.0.0.1:8765"}});
  EXPECT_EQ(simple.status, 403);
  EXPECT_EQ(simple.header("access-control-allow-origin"), "http://127.0.0.1:8765");
  EXPECT_EQ(simple.header("access-control-allow-credentials"), "true");
  EXPECT_FALSE(call(app, "GET", "/api/x", {{"Origin", "http://evil.test"}})
                   .has_header("access-control-allow-origin"));
}

TEST(StaticFilesTest, ServesInsideTheFolderOnly) {
  testing::TempDir dir;
  testing::write_file(dir / "site/index.html", "<h1>home</h1>");
  testing::write_file(dir / "site/css/app.css", "body{}");
  // Lies beside site, not in it. The file really exists, so a 404 for it below comes from the
  // folder boundary and not from a missing file.
  testing::write_file(dir / "secret.txt", "top secret");
  // A link inside the served folder that points back to its parent. The path
  // /static/link/secret.txt contains no dots, so checking the text of the path alone would not
  // catch it; the resolved location matters.
  std::filesystem::create_directory_symlink(dir.path(), dir / "site/link");
  Router r;
  r.static_files("/static", dir / "site", true);
  App app;
  app.mount(r);

  struct Case {
    std::string target;
    int status;
    std::string type;
  };
  // The targets try to leave the folder with plain dots, with encoded dots and slashes in either
  // letter case, with an encoded backslash and through the link. Each must look exactly like the
  // missing file. /static/ with nothing after it serves the folder's index.html.
  const std::vector<Case> cases = {
      {"/static/css/app.css", 200, "text/css; charset=utf-8"},
      {"/static/", 200, "text/html; charset=utf-8"},
      {"/static/../secret.txt", 404, ""},
      {"/static/css/../../secret.txt", 404, ""},
      {"/static/%2e%2e/secret.txt", 404, ""},
      {"/static/..%2fsecret.txt", 404, ""},
      {"/static/%2E%2E%2Fsecret.txt", 404, ""},
      {"/static/..%5csecret.txt", 404, ""},
      {"/static/link/secret.txt", 404, ""},
      {"/static/missing.js", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response res = call(app, "GET", c.target);
    EXPECT_EQ(res.status, c.status);
    // Only a served file has a type to compare. Refusals leave the type column empty and are
    // checked by their JSON body instead.
    if (c.status == 200) {
      EXPECT_EQ(res.kind(), Response::Kind::kFile);
      EXPECT_EQ(res.header("content-type"), c.type);
    } else {
      EXPECT_EQ(body_of(res), (Json{{"detail", "Not Found"}}));
    }
  }
  // The file exists but is served for reading only, so another method gives 405 and not 404.
  EXPECT_EQ(call(app, "POST", "/static/css/app.css").status, 405);
}

}  // namespace
}  // namespace korvana::http
