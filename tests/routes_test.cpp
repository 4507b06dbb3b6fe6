// The HTTP application built in-process over the real backend in a temporary HOME, served on an
// ephemeral loopback port and called with a real HTTP client.
#include <sqlite3.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "main.h"
#include "support/model.h"
#include "support/service_dirs.h"
#include "support/temp_dir.h"

namespace ostrivane {
namespace {

using nlohmann::ordered_json;
using testing::per_user_store;
using testing::TempDir;

// The application in one of its backend states, serving on 127.0.0.1 until destroyed.
class App {
 public:
  enum class State { whole, summariser_missing, store_missing };

  explicit App(State state = State::whole) {
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("REPL_ID");
    const std::filesystem::path model =
        state == State::store_missing ? home_.path() / "no-model-here" : testing::model_directory();
    backend_ = load_backend({model}, console_);
    if (state == State::summariser_missing) backend_.summarize = nullptr;
    server_ = build_application(backend_, console_);
    port_ = server_->bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 1000 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~App() {
    server_->stop();
    serving_.join();
  }

  httplib::Client client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    return client;
  }

  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& type = "application/json") const {
    return client().Post(path.c_str(), body, type.c_str());
  }
  httplib::Result get(const std::string& path) const { return client().Get(path.c_str()); }

  // Console text written since the last call.
  std::string take_console() {
    std::string text = out_.str();
    out_.str("");
    return text;
  }

  const std::filesystem::path& home() const { return home_.path(); }

 private:
  TempDir home_;
  std::ostringstream out_;
  Console console_{out_};
  Backend backend_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread serving_;
};

ordered_json body_of(const httplib::Result& result) {
  return ordered_json::parse(result->body);
}

std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

std::string ingest_body(const std::string& content, const std::string& extra = "") {
  ordered_json body = {{"platform", "gpt"}, {"content", content}};
  if (!extra.empty()) body.update(ordered_json::parse(extra));
  return body.dump();
}

std::string repeat(const std::string& unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

// Sends any method, with a body when one is given.
httplib::Result send(httplib::Client& client, const std::string& method, const std::string& path,
                     const std::string& body, const httplib::Headers& headers = {}) {
  httplib::Request request;
  request.method = method;
  request.path = path;
  request.headers = headers;
  if (!body.empty()) {
    request.body = body;
    request.set_header("Content-Type", "application/json");
  }
  return client.send(request);
}

const std::vector<std::string> RESULT_KEYS = {"content", "platform", "title",
                                              "timestamp", "url", "summary"};
const std::vector<std::string> SEARCH_RESULT_KEYS = {"content", "platform", "title", "timestamp",
                                                     "url", "summary", "distance"};

TEST(RoutesTest, RootAnswersRunningInEveryState) {
  for (auto state : {App::State::whole, App::State::store_missing}) {
    App app(state);
    app.take_console();
    const auto result = app.get("/");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, R"({"status":"running","service":"Ostrivane"})");
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(app.take_console(), "");
  }
}

TEST(RoutesTest, IngestPrintsItsLinesAndAnswersStored) {
  struct Case {
    std::string content;
    std::string length;
    std::string preview;
    std::string summary_start;  // the first 50 code points of the summary
  };
  const std::string cyrillic = repeat("ж", 150);
  const std::vector<Case> cases = {
      {"Hello there.", "12", "Hello there.", "Hello there."},
      {repeat("x", 100), "100", repeat("x", 100), repeat("x", 50)},
      {cyrillic, "150", repeat("ж", 100), repeat("ж", 50)},
      {"", "0", "", ""},
      {"🙂🙂🙂 two\nlines", "13", "🙂🙂🙂 two\nlines", "🙂🙂🙂 two\nlines"},
      {"One sentence here. Another one follows! A third? And a fourth. Fifth. Sixth. Seventh.",
       "85", "One sentence here. Another one follows! A third? And a fourth. Fifth. Sixth. Seventh.",
       "One sentence here. Another one follows! A third? A"},
  };
  App app;
  app.take_console();
  for (const auto& c : cases) {
    const auto result = app.post("/ingest", ingest_body(c.content));
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
    const auto answer = body_of(result);
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"status", "id"}));
    EXPECT_EQ(answer["status"], "stored");
    const std::string id = answer["id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(app.take_console(), "--- INGESTING ---\nPlatform: gpt\nContent Length: " + c.length +
                                      "\nPreview: " + c.preview + "...\nGenerated Summary: " +
                                      c.summary_start + "...\nStored (Upsert) with ID: " + id + "\n");
  }
  // The stored summary is the whole summary: six of the seven sentences.
  const auto newest = body_of(app.get("/recents?limit=1"))["results"].at(0);
  EXPECT_EQ(newest["summary"],
            "One sentence here. Another one follows! A third? And a fourth. Fifth. Sixth.");
  EXPECT_NE(newest["summary"], newest["content"]);
}

TEST(RoutesTest, SameUrlTwiceKeepsTheIdAndPrintsTheUpdateLine) {
  App app;
  const std::string extra = R"({"url":"https://chat.example/c/42","title":null})";
  const std::string first = body_of(app.post("/ingest", ingest_body("first", extra)))["id"];
  app.take_console();
  const auto second = body_of(app.post("/ingest", ingest_body("second", extra)));
  EXPECT_EQ(second["status"], "stored");
  EXPECT_EQ(second["id"], first);
  EXPECT_EQ(app.take_console(),
            "--- INGESTING ---\nPlatform: gpt\nContent Length: 6\nPreview: second...\n"
            "Generated Summary: second...\n"
            "DEBUG: Found existing chat for URL https://chat.example/c/42, updating ID " + first +
                "\nStored (Upsert) with ID: " + first + "\n");
  const auto all = body_of(app.get("/recents?limit=10"))["results"];
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["content"], "second");
  EXPECT_EQ(all[0]["title"], "Chat on gpt");
}

TEST(RoutesTest, SearchSuggestAndRecentsAnswers) {
  App app;
  app.take_console();
  const auto empty = app.post("/search", R"({"query":"anything at all"})");
  EXPECT_EQ(empty->body, R"({"results":[]})");
  EXPECT_EQ(app.take_console(), "--- SEARCHING ---\nQuery: anything at all\nFound 0 results\n");

  const std::vector<std::string> topics = {
      "Baking sourdough bread with a long fermentation.", "Fixing a segfault in C++ with gdb.",
      "Hiking routes in the Alps in autumn.",             "Training a puppy to sit and stay.",
      "Tax rules for freelancers in Germany.",            "Growing tomatoes on a balcony."};
  for (const auto& topic : topics) {
    ASSERT_EQ(app.post("/ingest", ingest_body(topic, R"({"url":"u:)" + topic + "\"}"))->status, 200);
  }
  app.take_console();

  const auto searched = body_of(app.post("/search", R"({"query":"how to bake bread"})"));
  ASSERT_EQ(searched["results"].size(), 5u);  // default limit
  EXPECT_EQ(searched["results"][0]["content"], topics[0]);
  for (const auto& result : searched["results"]) {
    EXPECT_EQ(keys_of(result), SEARCH_RESULT_KEYS);
    EXPECT_TRUE(result["distance"].is_number());
  }
  EXPECT_EQ(app.take_console(), "--- SEARCHING ---\nQuery: how to bake bread\nFound 5 results\n");
  EXPECT_EQ(body_of(app.post("/search", R"({"query":"dogs","limit":1})"))["results"].size(), 1u);
  EXPECT_EQ(app.take_console(), "--- SEARCHING ---\nQuery: dogs\nFound 1 results\n");

  const auto suggested = body_of(app.post("/suggest", R"({"text":"my puppy"})"));
  ASSERT_EQ(suggested["results"].size(), 3u);  // default limit
  EXPECT_EQ(suggested["results"][0]["content"], topics[3]);
  for (const auto& result : suggested["results"]) EXPECT_EQ(keys_of(result), SEARCH_RESULT_KEYS);
  EXPECT_EQ(app.take_console(), "--- SUGGESTING (8 chars) ---\n");

  const auto recents = body_of(app.get("/recents"));
  ASSERT_EQ(recents["results"].size(), 5u);  // default limit
  EXPECT_EQ(recents["results"][0]["content"], topics.back());
  for (const auto& result : recents["results"]) EXPECT_EQ(keys_of(result), RESULT_KEYS);
  EXPECT_EQ(body_of(app.get("/recents?limit=2"))["results"].size(), 2u);
  EXPECT_EQ(body_of(app.get("/recents?limit=0"))["results"].size(), 0u);
  EXPECT_EQ(body_of(app.get("/recents?limit=-1"))["results"].size(), 0u);
  EXPECT_EQ(body_of(app.get("/recents?limit=%2B9223372036854775807"))["results"].size(), 6u);
  EXPECT_EQ(app.take_console(), "");
}

TEST(RoutesTest, SuggestSearchesFromFiveCharacters) {
  struct Case {
    std::string text;
    std::string console;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"abcd", ""},
      {"🙂🙂🙂🙂", ""},
      {"\n\n\n\n", ""},
      {"abcde", "--- SUGGESTING (5 chars) ---\n"},
      {"     ", "--- SUGGESTING (5 chars) ---\n"},
      {"🙂🙂🙂🙂🙂", "--- SUGGESTING (5 chars) ---\n"},
      {"line\nbreak", "--- SUGGESTING (10 chars) ---\n"},
  };
  App app;
  app.take_console();
  for (const auto& c : cases) {
    const auto result = app.post("/suggest", ordered_json{{"text", c.text}}.dump());
    ASSERT_EQ(result->status, 200) << c.text;
    EXPECT_EQ(result->body, R"({"results":[]})") << c.text;
    EXPECT_EQ(app.take_console(), c.console) << c.text;
  }
}

TEST(RoutesTest, RequestsThatDoNotFitAreRefusedBeforeAnyLine) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    ordered_json loc;
    std::string type;
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<Case> cases = {
      {"POST", "/ingest", "", {"body"}, "missing"},
      {"POST", "/ingest", "[]", {"body"}, "model_attributes_type"},
      {"POST", "/ingest", "\"text\"", {"body"}, "model_attributes_type"},
      {"POST", "/ingest", "null", {"body"}, "model_attributes_type"},
      {"POST", "/ingest", R"({"platform":"p"})", {"body", "content"}, "missing"},
      {"POST", "/ingest", R"({"platform":null,"content":"c"})", {"body", "platform"}, "string_type"},
      {"POST", "/ingest", R"({"platform":7,"content":"c"})", {"body", "platform"}, "string_type"},
      {"POST", "/ingest", R"({"platform":"p","content":"c","title":5})", {"body", "title"}, "string_type"},
      {"POST", "/ingest", R"({"platform":"p","content":"c","url":[]})", {"body", "url"}, "string_type"},
      {"POST", "/search", R"({"limit":2})", {"body", "query"}, "missing"},
      {"POST", "/search", R"({"query":"q","limit":"5"})", {"body", "limit"}, "int_type"},
      {"POST", "/search", R"({"query":"q","limit":5.0})", {"body", "limit"}, "int_type"},
      {"POST", "/search", R"({"query":"q","limit":true})", {"body", "limit"}, "int_type"},
      {"POST", "/search", R"({"query":"q","limit":null})", {"body", "limit"}, "int_type"},
      {"POST", "/search", R"({"query":"q","limit":9223372036854775808})", {"body", "limit"}, "int_parsing_size"},
      {"POST", "/search", R"({"query":"q","limit":1234567890123456789012345678901234567890})", {"body", "limit"}, "int_type"},
      {"POST", "/suggest", R"({"text":null})", {"body", "text"}, "string_type"},
      {"POST", "/suggest", R"({"text":"hello","limit":1e3})", {"body", "limit"}, "int_type"},
      {"GET", "/recents?limit=abc", "", {"query", "limit"}, "int_parsing"},
      {"GET", "/recents?limit=1.5", "", {"query", "limit"}, "int_parsing"},
      {"GET", "/recents?limit=", "", {"query", "limit"}, "int_parsing"},
      {"GET", "/recents?limit=99999999999999999999", "", {"query", "limit"}, "int_parsing"},
      // Malformed input.
      {"POST", "/ingest", "{", {"body"}, "json_invalid"},
      {"POST", "/ingest", "{\"platform\":\"p\",\"content\":\"\xff\xfe\"}", {"body"}, "json_invalid"},
      {"POST", "/ingest", R"({"platform":"p","content":"\ud800"})", {"body"}, "json_invalid"},
      {"POST", "/search", R"({"query":"\udc00 lone low"})", {"body"}, "json_invalid"},
      {"POST", "/search", deep, {"body"}, "json_invalid"},
      {"POST", "/search", "{\"query\":" + std::string(100000, '{'), {"body"}, "json_invalid"},
      {"POST", "/search", R"({"query":"q","limit":1e400})", {"body"}, "json_invalid"},
  };
  App app;
  app.take_console();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 60));
    const auto result = c.method == "GET" ? app.get(c.path) : app.post(c.path, c.body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 422);
    EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), "*");
    const auto detail = body_of(result)["detail"];
    ASSERT_TRUE(detail.is_array());
    ASSERT_FALSE(detail.empty());
    EXPECT_EQ(keys_of(detail[0]), (std::vector<std::string>{"loc", "msg", "type"}));
    // A decoding failure names the body and, where the parser knows it, the byte offset.
    if (c.type == "json_invalid") {
      EXPECT_EQ(detail[0]["loc"][0], "body");
    } else {
      EXPECT_EQ(detail[0]["loc"], c.loc);
    }
    EXPECT_EQ(detail[0]["type"], c.type);
    EXPECT_EQ(app.take_console(), "");
  }
  // Nothing was stored, and serving goes on as usual.
  EXPECT_EQ(app.get("/recents?limit=100")->body, R"({"results":[]})");
  // Unknown members are ignored and any media type is read as JSON.
  const auto accepted =
      app.post("/ingest", R"({"platform":"","content":"","extra":{"x":[1,2]}})", "text/plain");
  EXPECT_EQ(body_of(accepted)["status"], "stored");
  const auto form = app.post("/search", R"({"query":"q","limit":-9223372036854775808})",
                             "application/x-www-form-urlencoded");
  EXPECT_EQ(form->body, R"({"results":[]})");
}

TEST(RoutesTest, EveryProblemOfOneBodyIsListed) {
  App app;
  const auto detail = body_of(app.post("/ingest", R"({"title":3})"))["detail"];
  ASSERT_EQ(detail.size(), 3u);
  EXPECT_EQ(detail[0]["loc"], ordered_json({"body", "platform"}));
  EXPECT_EQ(detail[1]["loc"], ordered_json({"body", "content"}));
  EXPECT_EQ(detail[2]["loc"], ordered_json({"body", "title"}));
}

TEST(RoutesTest, BodiesAboveTheCapAreRefused) {
  App app;
  const auto result = app.post("/ingest", std::string((std::size_t{64} << 20) + 1, ' '));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 413);
  EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(app.take_console().find("INGESTING"), std::string::npos);
  EXPECT_EQ(app.get("/")->status, 200);
}

TEST(RoutesTest, CrossOriginPolicyCoversEveryAnswer) {
  App app;
  auto client = app.client();
  const httplib::Headers origin = {{"Origin", "https://any.example"}};
  struct Simple {
    std::string method;
    std::string path;
    std::string body;
  };
  const std::vector<Simple> simple = {
      {"GET", "/", ""},          {"GET", "/recents", ""},  {"POST", "/search", R"({"query":"hi"})"},
      {"POST", "/search", "{"},  {"GET", "/missing", ""},  {"DELETE", "/ingest", ""},
  };
  for (const auto& c : simple) {
    const auto result = send(client, c.method, c.path, c.body, origin);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), "*") << result->status;
    EXPECT_FALSE(result->has_header("Access-Control-Allow-Credentials"));
  }

  app.take_console();
  struct Preflight {
    std::string path;
    std::string method;
    std::string headers;
    bool private_network;
  };
  const std::vector<Preflight> preflights = {
      {"/ingest", "POST", "content-type", false},
      {"/search", "POST", "content-type, x-anything, authorization", false},
      {"/", "DELETE", "", false},
      {"/nowhere", "PATCH", "x-custom", false},
      {"/recents", "GET", "", true},
  };
  for (const auto& p : preflights) {
    SCOPED_TRACE(p.path + " " + p.method);
    httplib::Headers headers = {{"Origin", "https://any.example"},
                                {"Access-Control-Request-Method", p.method}};
    if (!p.headers.empty()) headers.emplace("Access-Control-Request-Headers", p.headers);
    if (p.private_network) headers.emplace("Access-Control-Request-Private-Network", "true");
    const auto result = send(client, "OPTIONS", p.path, "", headers);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->status == 200 || result->status == 204);
    EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(result->get_header_value("Access-Control-Allow-Methods"), p.method);
    if (!p.headers.empty()) {
      EXPECT_EQ(result->get_header_value("Access-Control-Allow-Headers"), p.headers);
    }
    EXPECT_TRUE(result->has_header("Access-Control-Max-Age"));
    EXPECT_FALSE(result->has_header("Access-Control-Allow-Credentials"));
    EXPECT_EQ(result->has_header("Access-Control-Allow-Private-Network"), p.private_network);
  }
  EXPECT_EQ(app.take_console(), "");  // preflights reach no handler
}

TEST(RoutesTest, UnknownPathsAndWrongMethods) {
  App app;
  auto client = app.client();
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  const std::string not_found = R"({"detail":"Not Found"})";
  const std::string not_allowed = R"({"detail":"Method Not Allowed"})";
  const std::vector<Case> cases = {
      {"GET", "/nope", 404, not_found},       {"POST", "/ingest/", 404, not_found},
      {"GET", "/ingest", 405, not_allowed},   {"PUT", "/search", 405, not_allowed},
      {"POST", "/recents", 405, not_allowed}, {"DELETE", "/", 405, not_allowed},
      {"OPTIONS", "/suggest", 405, not_allowed},
  };
  for (const auto& c : cases) {
    const auto result = send(client, c.method, c.path, c.method == "GET" ? "" : "{}");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(result->body, c.body);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  }
}

TEST(RoutesTest, StoreMissingFailsEachRouteAtItsStep) {
  App app(App::State::store_missing);
  const std::string start = app.take_console();
  EXPECT_EQ(start.rfind("CRITICAL ERROR: Failed to import backend modules: ", 0), 0u) << start;
  EXPECT_NE(start.find("no-model-here"), std::string::npos) << start;
  EXPECT_EQ(start.find("DEBUG: Using DB Path: "), std::string::npos);
  EXPECT_EQ(std::count(start.begin(), start.end(), '\n'), 1);

  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string console;
  };
  const std::vector<Case> cases = {
      {"POST", "/ingest", ingest_body("abc"), 500,
       "--- INGESTING ---\nPlatform: gpt\nContent Length: 3\nPreview: abc...\n"},
      {"POST", "/search", R"({"query":"q"})", 500, "--- SEARCHING ---\nQuery: q\n"},
      {"GET", "/recents", "", 500, ""},
      {"POST", "/suggest", R"({"text":"abcd"})", 200, ""},
      {"POST", "/suggest", R"({"text":"abcde"})", 500, "--- SUGGESTING (5 chars) ---\n"},
      {"GET", "/", "", 200, ""},
  };
  for (int round = 0; round < 2; ++round) {  // serving goes on after each failure
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      const auto result = c.method == "GET" ? app.get(c.path) : app.post(c.path, c.body);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, c.status);
      if (c.status == 500) {
        EXPECT_EQ(result->body, R"({"detail":"Internal Server Error"})");
      }
      EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(app.take_console(), c.console);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(per_user_store(app.home())));
}

TEST(RoutesTest, SummariserMissingFailsOnlyIngest) {
  App app(App::State::summariser_missing);
  app.take_console();
  const auto ingest = app.post("/ingest", ingest_body("abc"));
  EXPECT_EQ(ingest->status, 500);
  EXPECT_EQ(app.take_console(),
            "--- INGESTING ---\nPlatform: gpt\nContent Length: 3\nPreview: abc...\n");
  EXPECT_EQ(app.get("/recents")->body, R"({"results":[]})");
  EXPECT_EQ(app.post("/search", R"({"query":"q"})")->status, 200);
  EXPECT_EQ(app.post("/suggest", R"({"text":"abcdef"})")->status, 200);
}

// Holds the store's write lock from a second SQLite connection, so that the service's next write
// fails once its busy timeout runs out.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& database) {
    EXPECT_EQ(sqlite3_open(database.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST(RoutesTest, StoreFailureOnIngestIsAnsweredAsError) {
  App app;
  const auto database = per_user_store(app.home()) / "store.sqlite3";
  ASSERT_TRUE(std::filesystem::exists(database));
  app.take_console();
  {
    WriteLock lock(database);
    const auto result = app.post("/ingest", ingest_body("abc"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    const auto answer = body_of(result);
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"status", "message"}));
    EXPECT_EQ(answer["status"], "error");
    const std::string message = answer["message"];
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(app.take_console(),
              "--- INGESTING ---\nPlatform: gpt\nContent Length: 3\nPreview: abc...\n"
              "Generated Summary: abc...\nError storing: " + message + "\n");
  }
  EXPECT_EQ(body_of(app.post("/ingest", ingest_body("abc")))["status"], "stored");
  EXPECT_EQ(body_of(app.get("/recents"))["results"].size(), 1u);
}

}  // namespace
}  // namespace ostrivane
