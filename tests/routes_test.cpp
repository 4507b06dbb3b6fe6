// The HTTP application built in-process over the real backend in a temporary HOME, called with
// requests of the HTTP layer's own types (the server itself is tested in src/http and against
// the real binary).
#include <sqlite3.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/request.h"
#include "main.h"
#include "routes/chat_routes.h"
#include "support/fixed_environment.h"
#include "support/model.h"
#include "support/service_dirs.h"
#include "support/temp_dir.h"

namespace ostrivane {
namespace {

using nlohmann::ordered_json;
using testing::per_user_store;
using testing::TempDir;

// The application in one of its backend states, called with requests built in-process.
class App {
 public:
  // summariser_missing loads the real backend and then takes its summarize function away, while
  // store_missing fails the load itself by naming a model directory that does not exist.
  enum class State { whole, summariser_missing, store_missing };

  // The order matters: HOME is set before load_backend, so the store lands in the temporary
  // directory, and summarize is cleared before the Application is built, so the change counts
  // however the Application holds its backend. Startup lines go to out_, which is why tests that
  // compare console text call take_console() once before their first request.
  explicit App(State state = State::whole) {
    environment_.variables["HOME"] = home_.path().string();
    const std::filesystem::path model =
        state == State::store_missing ? home_.path() / "no-model-here" : testing::model_directory();
    backend_ = load_backend({model}, console_, environment_);
    if (state == State::summariser_missing) backend_.summarize = nullptr;
    app_ = std::make_unique<Application>(backend_, console_, AccessPolicy(false, {}));
  }

  // Sends a request as a program on this machine does, addressed to "localhost" unless `headers`
  // name another Host.
  http::Answer send(const std::string& method, const std::string& target, const std::string& body,
                    const http::Headers& headers = {}) const {
    http::Request request;
    request.method = method;
    // split_target fills the parts of the request that come from the target, so tests can write
    // "/recents?limit=1" as a client would send it.
    http::split_target(target, request);
    request.headers = headers;
    // The test is made on the caller's headers and the addition on the request's copy, so a Host
    // given by a test is never doubled.
    if (!headers.contains("Host")) request.headers.add("Host", "localhost");
    request.body = body;
    request.peer_address = "127.0.0.1";
    return app_->handle(request);
  }
  http::Answer post(const std::string& path, const std::string& body,
                    const std::string& type = "application/json") const {
    // Content-Type and the default Host are the only headers sent. With no Origin among them,
    // these requests are not treated as coming from a web page; cross-origin tests call send()
    // directly.
    http::Headers headers;
    headers.add("Content-Type", type);
    return send("POST", path, body, headers);
  }
  http::Answer get(const std::string& path) const { return send("GET", path, ""); }

  // Console text written since the last call.
  std::string take_console() {
    // Reading also empties the buffer, so two calls in a row give the text and then "". A test
    // that skips a call finds the earlier lines in front of the ones it expects.
    std::string text = out_.str();
    out_.str("");
    return text;
  }

  const std::filesystem::path& home() const { return home_.path(); }
  // Dereferences without a check, so it needs a state in which the store was loaded.
  MemoryDB& db() { return *backend_.db; }

 private:
  // Members are built in this order and destroyed in reverse. out_ has to precede console_, which
  // is initialised from it, and app_ goes first at the end, while the backend, the console and the
  // temporary home still exist.
  TempDir home_;
  testing::FixedEnvironment environment_;
  std::ostringstream out_;
  Console console_{out_};
  Backend backend_;
  std::unique_ptr<Application> app_;
};

// The value of an answer's header, empty when absent.
std::string header(const http::Answer& answer, const std::string& name) {
  // find() gives null for an absent header, so an absent header and an empty one look the same
  // here. Tests for which absence itself matters use contains() instead.
  const std::string* value = answer.headers.find(name);
  return value ? *value : "";
}

// Throws when the body is not valid JSON, which fails the calling test. ordered_json keeps members
// in the order they were written.
ordered_json body_of(const http::Answer& answer) { return ordered_json::parse(answer.body); }

// The names come out in the order of the answer, so comparing them with a list checks the order of
// the members as well as their presence.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// `extra` is the text of a JSON object merged over the two defaults: a new name is appended and an
// existing one replaced, so it could also override platform or content.
std::string ingest_body(const std::string& content, const std::string& extra = "") {
  ordered_json body = {{"platform", "gpt"}, {"content", content}};
  if (!extra.empty()) body.update(ordered_json::parse(extra));
  return body.dump();
}

// The unit is a string and not a char, so a character of several bytes can be repeated: 150 times
// "ж" is 150 code points but 300 bytes.
std::string repeat(const std::string& unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

// The members of one /recents result, in the order they are answered.
const std::vector<std::string> RESULT_KEYS = {"content", "platform", "title",
                                              "timestamp", "url", "summary"};
// Search and suggest answer the same members with the distance added at the end.
const std::vector<std::string> SEARCH_RESULT_KEYS = {"content", "platform", "title", "timestamp",
                                                     "url", "summary", "distance"};

// The root route does not depend on the backend: the same bytes are answered when the store failed
// to load, and nothing is printed.
TEST(RoutesTest, RootAnswersRunningInEveryState) {
  for (auto state : {App::State::whole, App::State::store_missing}) {
    App app(state);
    app.take_console();
    const auto result = app.get("/");
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, R"({"status":"running","service":"Ostrivane"})");
    EXPECT_EQ(result.content_type, "application/json");
    EXPECT_EQ(app.take_console(), "");
  }
}

// Lengths and cuts are counted in code points, not bytes. The preview keeps the first 100 and the
// summary line the first 50; the "..." follows even when nothing was cut, as the empty content
// shows.
TEST(RoutesTest, IngestPrintsItsLinesAndAnswersStored) {
  struct Case {
    std::string content;
    std::string length;
    std::string preview;
    std::string summary_start;  // the first 50 code points of the summary
  };
  // 300 bytes long, so a length of 300, or a preview cut after 100 bytes, would show that bytes
  // had been counted.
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
    ASSERT_EQ(result.status, 200) << result.body;
    const auto answer = body_of(result);
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"status", "id"}));
    EXPECT_EQ(answer["status"], "stored");
    const std::string id = answer["id"];
    EXPECT_EQ(id.size(), 36u);
    // The whole text is compared, so an extra, missing or reordered line fails too. The id printed
    // at the end must be the one in the answer.
    EXPECT_EQ(app.take_console(), "--- INGESTING ---\nPlatform: gpt\nContent Length: " + c.length +
                                      "\nPreview: " + c.preview + "...\nGenerated Summary: " +
                                      c.summary_start + "...\nStored (Upsert) with ID: " + id + "\n");
  }
  // The stored summary is the whole summary: six of the seven sentences.
  const auto newest = body_of(app.get("/recents?limit=1"))["results"].at(0);
  // The console shows only the start of a summary, so the whole one is read back from the store.
  // limit=1 returns the last case ingested, the one with seven sentences.
  EXPECT_EQ(newest["summary"],
            "One sentence here. Another one follows! A third? And a fourth. Fifth. Sixth.");
  EXPECT_NE(newest["summary"], newest["content"]);
}

// The URL identifies a conversation: a second ingest with the same one overwrites the row and
// keeps its id. The extra line about the existing chat comes between the summary and the stored
// line.
TEST(RoutesTest, SameUrlTwiceKeepsTheIdAndPrintsTheUpdateLine) {
  App app;
  // The null title is accepted and treated as no title, so the stored one becomes "Chat on gpt",
  // made from the platform.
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
  // The limit is well above one, so a second row for the same URL would be seen.
  const auto all = body_of(app.get("/recents?limit=10"))["results"];
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["content"], "second");
  EXPECT_EQ(all[0]["title"], "Chat on gpt");
}

// The steps form one history of a single URL and depend on their order, since each outcome is
// decided against the content and date the previous steps left in the store.
TEST(RoutesTest, DatedIngestsSayWhatBecameOfThem) {
  App app;
  const auto ingest = [&](const std::string& content, const std::string& extra) {
    return body_of(app.post("/ingest", ingest_body(content, extra)));
  };
  const std::string url = R"("url":"https://chat.example/c/7")";
  const auto added = ingest("v2", "{" + url + R"(,"timestamp":1700000000.5})");
  // A numeric timestamp adds "outcome" to the answer; an ingest without one answers just status
  // and id.
  EXPECT_EQ(keys_of(added), (std::vector<std::string>{"status", "id", "outcome"}));
  EXPECT_EQ(added["outcome"], "added");
  app.take_console();
  // 1600000000 is earlier than the stored 1700000000.5, so v2 stays. The answer still says
  // "stored" with the existing id, and the console has a line about keeping the copy in place of
  // the usual stored line.
  const auto kept = ingest("v1", "{" + url + R"(,"timestamp":1600000000})");
  EXPECT_EQ(kept, (ordered_json{{"status", "stored"}, {"id", added["id"]}, {"outcome", "kept"}}));
  EXPECT_EQ(app.take_console(),
            "--- INGESTING ---\nPlatform: gpt\nContent Length: 2\nPreview: v1...\n"
            "Generated Summary: v1...\nDEBUG: Keeping the newer stored copy of https://chat.example/c/7\n");
  // 1750000000 is later than the stored 1700000000.5, so v3 replaces v2 and its date becomes the
  // one later copies are measured against.
  EXPECT_EQ(ingest("v3", "{" + url + R"(,"timestamp":1750000000})")["outcome"], "updated");
  app.take_console();
  // The same conversation again, whatever its date, writes nothing.
  EXPECT_EQ(ingest("v3", "{" + url + R"(,"timestamp":1700000001})"),
            (ordered_json{{"status", "stored"}, {"id", added["id"]}, {"outcome", "unchanged"}}));
  // The date just sent, 1700000001, is older than the stored 1750000000, yet the outcome is
  // "unchanged" and not "kept": equal content decides before the dates do.
  EXPECT_EQ(app.take_console(),
            "--- INGESTING ---\nPlatform: gpt\nContent Length: 2\nPreview: v3...\n"
            "Generated Summary: v3...\nDEBUG: The stored copy of https://chat.example/c/7 is unchanged\n");
  // A null timestamp is a capture, dated now and answered as before.
  const auto captured = ingest("v4", "{" + url + R"(,"timestamp":null})");
  EXPECT_EQ(keys_of(captured), (std::vector<std::string>{"status", "id"}));

  // The row itself stays, as the list below still shows v4. What changes is the answer to a dated
  // copy from before this call: v5, dated 1750000000, is skipped with a reason and gets no id.
  app.db().forget_url("https://chat.example/c/7");
  EXPECT_EQ(ingest("v5", "{" + url + R"(,"timestamp":1750000000})"),
            (ordered_json{{"status", "skipped"},
                          {"reason", "the conversation was deleted after this copy was made"}}));
  const auto all = body_of(app.get("/recents?limit=10"))["results"];
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["content"], "v4");
  // v4 was dated by the clock when it was ingested, so this needs a machine whose clock is past
  // 1750000000.
  EXPECT_GT(all[0]["timestamp"], 1750000000.0);
}

// The chats have no URL, so each becomes a row of its own, and their dates lie one second apart,
// which fixes the newest-first order: "text 44" leads and "text 0" ends.
TEST(RoutesTest, ExportStreamsEveryConversationPageByPage) {
  App app;
  for (int i = 0; i < 45; ++i) {  // three pieces of the export
    app.post("/ingest", ingest_body("text " + std::to_string(i),
                                    R"({"timestamp":)" + std::to_string(1700000000 + i) + "}"));
  }
  // The export is answered as a stream function rather than a ready body. The test plays the
  // server's part and calls it until it reports the end.
  const http::Answer answer = app.get("/chats/export");
  EXPECT_EQ(answer.content_type, "application/x-ndjson");
  // Only the beginning of the name is compared, because the rest depends on the day the test runs.
  // The date format is checked at the end with a fixed time.
  EXPECT_TRUE(header(answer, "Content-Disposition").starts_with("attachment; filename=\"ostrivane-export-"));
  ASSERT_TRUE(answer.stream);
  std::vector<std::size_t> lines_per_piece;
  std::vector<ordered_json> records;
  // stream() fills the piece and returns whether more follow. The last piece arrives together with
  // false, so it has to be read before the loop condition is tested; stopping at false would lose
  // the final 5 records.
  for (bool more = true; more;) {
    std::string piece;
    more = answer.stream(piece);
    std::istringstream lines(piece);
    lines_per_piece.push_back(0);
    for (std::string line; std::getline(lines, line); ++lines_per_piece.back()) {
      // Parsing line by line also shows that no record is split between two pieces.
      records.push_back(ordered_json::parse(line));
    }
  }
  // 45 records at up to 20 a piece give 20, 20 and 5, with no empty piece at the end.
  EXPECT_EQ(lines_per_piece, (std::vector<std::size_t>{20, 20, 5}));
  ASSERT_EQ(records.size(), 45u);
  // ordered_json compares members in order, so this fixes the layout of an exported line. A chat
  // without a URL is written with an explicit null, not without the member.
  EXPECT_EQ(records.front(), (ordered_json{{"platform", "gpt"}, {"title", "Chat on gpt"}, {"url", nullptr},
                                           {"content", "text 44"}, {"timestamp", 1700000044.0},
                                           {"source", "ostrivane"}}));
  EXPECT_EQ(records.back()["content"], "text 0");
  // 1718000000 is 06:13:20 UTC on 10 June 2024.
  EXPECT_EQ(ostrivane::export_file_name(1718000000), "ostrivane-export-2024-06-10.jsonl");
}

// Six chats are stored, one more than the default limit of search and recents and three more than
// that of suggest, so each default visibly cuts the list.
TEST(RoutesTest, SearchSuggestAndRecentsAnswers) {
  App app;
  app.take_console();
  const auto empty = app.post("/search", R"({"query":"anything at all"})");
  EXPECT_EQ(empty.body, R"({"results":[]})");
  EXPECT_EQ(app.take_console(), "--- SEARCHING ---\nQuery: anything at all\nFound 0 results\n");

  const std::vector<std::string> topics = {
      "Baking sourdough bread with a long fermentation.", "Fixing a segfault in C++ with gdb.",
      "Hiking routes in the Alps in autumn.",             "Training a puppy to sit and stay.",
      "Tax rules for freelancers in Germany.",            "Growing tomatoes on a balcony."};
  for (const auto& topic : topics) {
    // The topic is pasted unescaped into JSON text, so topics must hold no quotes or backslashes.
    // The differing URLs keep the six as separate rows.
    ASSERT_EQ(app.post("/ingest", ingest_body(topic, R"({"url":"u:)" + topic + "\"}")).status, 200);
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
  // "my puppy" is 8 characters. Unlike search, suggest prints no line with the number of results.
  EXPECT_EQ(app.take_console(), "--- SUGGESTING (8 chars) ---\n");

  const auto recents = body_of(app.get("/recents"));
  ASSERT_EQ(recents["results"].size(), 5u);  // default limit
  // Recents runs from the newest, so the topic ingested last comes first.
  EXPECT_EQ(recents["results"][0]["content"], topics.back());
  for (const auto& result : recents["results"]) EXPECT_EQ(keys_of(result), RESULT_KEYS);
  EXPECT_EQ(body_of(app.get("/recents?limit=2"))["results"].size(), 2u);
  EXPECT_EQ(body_of(app.get("/recents?limit=0"))["results"].size(), 0u);
  EXPECT_EQ(body_of(app.get("/recents?limit=-1"))["results"].size(), 0u);
  // %2B is an encoded plus sign, and the number is the largest signed 64-bit integer. Both are
  // accepted, and the limit then returns the six rows there are. Zero and negative limits give an
  // empty list rather than a refusal.
  EXPECT_EQ(body_of(app.get("/recents?limit=%2B9223372036854775807"))["results"].size(), 6u);
  EXPECT_EQ(app.take_console(), "");
}

// Text below five characters is answered with no results and no search. The store is empty, so the
// body is the same either way and the console line is what tells whether the search was reached.
TEST(RoutesTest, SuggestSearchesFromFiveCharacters) {
  struct Case {
    std::string text;
    std::string console;
  };
  // The threshold counts code points: four emoji are 16 bytes but still too short, and five are
  // enough. Whitespace counts like other text, so five spaces search.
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
    ASSERT_EQ(result.status, 200) << c.text;
    EXPECT_EQ(result.body, R"({"results":[]})") << c.text;
    EXPECT_EQ(app.take_console(), c.console) << c.text;
  }
}

// A request is checked in full before its handler prints or stores anything. The refusal is a 422
// whose detail gives the place, a message and a type, and the type separates text that is not JSON
// from JSON of the wrong shape.
TEST(RoutesTest, RequestsThatDoNotFitAreRefusedBeforeAnyLine) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    ordered_json loc;
    std::string type;
  };
  // The brackets are balanced, so the depth alone makes this unreadable. If it were parsed, it
  // would be an array and be refused as model_attributes_type instead of json_invalid.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Neighbouring cases mark the borders. Timestamp 946684799.5 is half a second before the year
  // 2000 in UTC, and 4102444800, the first second of 2100, is already refused. A bare limit of
  // 9223372036854775808, one above the signed 64-bit maximum, is int_parsing_size, but the same
  // digits in quotes, or a 40-digit number, are int_type. 1e308 is a readable number out of range,
  // while 1e400 overflows a double and makes the body invalid.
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
      {"POST", "/ingest", R"({"platform":"p","content":"c","timestamp":"1700000000"})", {"body", "timestamp"}, "float_type"},
      {"POST", "/ingest", R"({"platform":"p","content":"c","timestamp":true})", {"body", "timestamp"}, "float_type"},
      {"POST", "/ingest", R"({"platform":"p","content":"c","timestamp":946684799.5})", {"body", "timestamp"}, "timestamp_range"},
      {"POST", "/ingest", R"({"platform":"p","content":"c","timestamp":-1})", {"body", "timestamp"}, "timestamp_range"},
      {"POST", "/ingest", R"({"platform":"p","content":"c","timestamp":4102444800})", {"body", "timestamp"}, "timestamp_range"},
      {"POST", "/ingest", R"({"platform":"p","content":"c","timestamp":1e308})", {"body", "timestamp"}, "timestamp_range"},
      {"POST", "/search", R"({"limit":2})", {"body", "query"}, "missing"},
      {"POST", "/search", R"({"query":"q","limit":"5.0"})", {"body", "limit"}, "int_type"},
      {"POST", "/search", R"({"query":"q","limit":"abc"})", {"body", "limit"}, "int_type"},
      {"POST", "/search", R"({"query":"q","limit":" 5"})", {"body", "limit"}, "int_type"},
      {"POST", "/search", R"({"query":"q","limit":""})", {"body", "limit"}, "int_type"},
      {"POST", "/search", R"({"query":"q","limit":"9223372036854775808"})", {"body", "limit"}, "int_type"},
      {"POST", "/search", R"({"query":"q","limit":2.5})", {"body", "limit"}, "int_type"},
      {"POST", "/search", R"({"query":"q","limit":1e19})", {"body", "limit"}, "int_type"},
      {"POST", "/search", R"({"query":"q","limit":-9.3e18})", {"body", "limit"}, "int_type"},
      {"POST", "/search", R"({"query":"q","limit":true})", {"body", "limit"}, "int_type"},
      {"POST", "/search", R"({"query":"q","limit":null})", {"body", "limit"}, "int_type"},
      {"POST", "/search", R"({"query":"q","limit":9223372036854775808})", {"body", "limit"}, "int_parsing_size"},
      {"POST", "/search", R"({"query":"q","limit":1234567890123456789012345678901234567890})", {"body", "limit"}, "int_type"},
      {"POST", "/suggest", R"({"text":null})", {"body", "text"}, "string_type"},
      {"POST", "/suggest", R"({"text":"hello","limit":1e-3})", {"body", "limit"}, "int_type"},
      {"GET", "/recents?limit=abc", "", {"query", "limit"}, "int_parsing"},
      {"GET", "/recents?limit=1.5", "", {"query", "limit"}, "int_parsing"},
      {"GET", "/recents?limit=", "", {"query", "limit"}, "int_parsing"},
      {"GET", "/recents?limit=99999999999999999999", "", {"query", "limit"}, "int_parsing"},
      // Malformed input.
      {"POST", "/ingest", "{", {"body"}, "json_invalid"},
      {"POST", "/ingest", "{\"platform\":\"p\",\"content\":\"\xff\xfe\"}", {"body"}, "json_invalid"},
      {"POST", "/ingest", R"({"platform":"p","content":"\ud80"})", {"body"}, "json_invalid"},
      {"POST", "/search", R"({"query":"\q"})", {"body"}, "json_invalid"},
      {"POST", "/search", deep, {"body"}, "json_invalid"},
      {"POST", "/search", "{\"query\":" + std::string(100000, '{'), {"body"}, "json_invalid"},
      {"POST", "/search", R"({"query":"q","limit":1e400})", {"body"}, "json_invalid"},
  };
  // One application serves all the cases, so a refusal that disturbed it would show in those that
  // follow.
  App app;
  app.take_console();
  for (const auto& c : cases) {
    // Cut to 60 bytes, because some bodies run to 100000 bytes or more and would flood the failure
    // output.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 60));
    const auto result = c.method == "GET" ? app.get(c.path) : app.post(c.path, c.body);
    EXPECT_EQ(result.status, 422);
    EXPECT_EQ(header(result, "Cache-Control"), "no-store");
    const auto detail = body_of(result)["detail"];
    ASSERT_TRUE(detail.is_array());
    // Fatal, because detail[0] is read next and indexing a const JSON array beyond its end is
    // undefined.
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
  EXPECT_EQ(app.get("/recents?limit=100").body, R"({"results":[]})");
  // Unknown members are ignored and any media type is read as JSON.
  const auto accepted =
      app.post("/ingest", R"({"platform":"","content":"","extra":{"x":[1,2]}})", "text/plain");
  // Empty strings are valid for platform and content; a field is refused when it is missing or not
  // a string.
  EXPECT_EQ(body_of(accepted)["status"], "stored");
  const auto form = app.post("/search", R"({"query":"q","limit":-9223372036854775808})",
                             "application/x-www-form-urlencoded");
  // One chat is stored by now, so the empty list comes from the limit, the lowest signed 64-bit
  // integer, which is still taken as a number.
  EXPECT_EQ(form.body, R"({"results":[]})");
}

// Checking does not stop at the first problem. The entries follow the order platform, content,
// title, with the missing fields ahead of the wrongly typed title.
TEST(RoutesTest, EveryProblemOfOneBodyIsListed) {
  App app;
  const auto detail = body_of(app.post("/ingest", R"({"title":3})"))["detail"];
  ASSERT_EQ(detail.size(), 3u);
  // Two plain strings in braces make a JSON array here, not an object member.
  EXPECT_EQ(detail[0]["loc"], ordered_json({"body", "platform"}));
  EXPECT_EQ(detail[1]["loc"], ordered_json({"body", "content"}));
  EXPECT_EQ(detail[2]["loc"], ordered_json({"body", "title"}));
}

// A limit may be a number with a whole value in any notation, or a string holding a plain integer
// with an optional sign. Strings such as "5.0" or " 5" are refused, as the 422 cases show.
TEST(RoutesTest, LooseIntegerFormsOfLimitAreTaken) {
  App app;
  for (const std::string topic : {"bread", "dogs", "hiking"}) {
    ASSERT_EQ(body_of(app.post("/ingest", ingest_body(topic)))["status"], "stored");
  }
  struct Case {
    std::string limit;
    std::size_t results;
  };
  // Three chats are stored, so 2 and 0 differ from what a default limit would return. 0.2e1 is 2,
  // 1e3 asks for 1000 and gets the three there are, and the last value is exactly -2^63, which a
  // double holds without rounding.
  const std::vector<Case> cases = {
      {"2", 2}, {"2.0", 2}, {"2e0", 2}, {"0.2e1", 2}, {"\"2\"", 2}, {"\"+2\"", 2},
      {"-0.0", 0}, {"\"0\"", 0}, {"1e3", 3}, {"\"-3\"", 0}, {"-9223372036854775808.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const auto result = app.post("/search", R"({"query":"q","limit":)" + c.limit + "}");
    ASSERT_EQ(result.status, 200) << result.body;
    EXPECT_EQ(body_of(result)["results"].size(), c.results);
    // The text has 11 characters, past the five that suggest needs, so the limit really decides
    // the count.
    const auto suggested = app.post("/suggest", R"({"text":"long enough","limit":)" + c.limit + "}");
    ASSERT_EQ(suggested.status, 200) << suggested.body;
    EXPECT_EQ(body_of(suggested)["results"].size(), c.results);
  }
}

TEST(RoutesTest, LoneSurrogateEscapesReadAsReplacementCharacters) {
  App app;
  struct Case {
    std::string escaped;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {R"(cut in the middle \ud83d)", "cut in the middle \xEF\xBF\xBD"},
      {R"(\udc00 low first)", "\xEF\xBF\xBD low first"},
      {R"(two highs \ud83d\ud83d then a pair \ud83d\ude00)",
       "two highs \xEF\xBF\xBD\xEF\xBF\xBD then a pair \xF0\x9F\x98\x80"},
      {R"(reversed \ude00\ud83d)", "reversed \xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"(escaped backslash \\ud800 is text)", "escaped backslash \\ud800 is text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    // The body is joined by hand because dump() would escape the backslashes and the escapes under
    // test would arrive as ordinary text.
    const auto result =
        app.post("/ingest", R"({"platform":"p","url":null,"content":")" + c.escaped + "\"}");
    ASSERT_EQ(result.status, 200) << result.body;
    EXPECT_EQ(body_of(app.get("/recents?limit=1"))["results"][0]["content"], c.stored);
  }
  // The other fields of the record are read as usual next to a repaired one.
  const auto search = app.post("/search", R"({"limit":"1","query":"\ud83d"})");
  // Five chats are stored, so the single result also shows that the quoted limit was read.
  EXPECT_EQ(body_of(search)["results"].size(), 1u);
}

// Two million empty objects in one member: hours of work for a parse that scans the parent
// container whenever an object closes.
TEST(RoutesTest, WideBodiesAreReadAndRefusedOneLevelTooDeep) {
  App app;
  // Left open on purpose: it ends after a comma inside the array, so each use adds a last element
  // and then closes the array and the object. The repeated part alone is 6,000,000 bytes.
  const std::string ballast = R"({"query":"q","ballast":[)" + repeat("{},", 2'000'000);
  const auto accepted = app.post("/search", ballast + "{}]}");
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, R"({"results":[]})");
  // The object and its array are two levels and the 63 brackets make 65, which is refused. The
  // deep part comes last, so the whole wide part has been read before the refusal.
  const auto too_deep = app.post("/search", ballast + repeat("[", 63) + repeat("]", 63) + "]}");
  EXPECT_EQ(too_deep.status, 422);
  EXPECT_EQ(body_of(too_deep)["detail"][0]["msg"], "JSON decode error: nested too deeply");
}

TEST(RoutesTest, RefusalsOfTheHttpLayerAreJsonForNoOrigin) {
  struct Case {
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {400, R"({"detail":"Bad Request"})"},
      {404, R"({"detail":"Not Found"})"},
      {405, R"({"detail":"Method Not Allowed"})"},
      {411, R"({"detail":"Length Required"})"},
      {413, R"({"detail":"Payload Too Large"})"},
      {431, R"({"detail":"Request Header Fields Too Large"})"},
      {500, R"({"detail":"Internal Server Error"})"},
      {503, R"({"detail":"Service Unavailable"})"},
  };
  for (const auto& c : cases) {
    // Called on the class, without an application or a request, so the answer can depend on
    // nothing but the status.
    const auto answer = Application::refusal(c.status);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.content_type, "application/json");
    // The layer refuses before it knows whose request it was: no page may read the refusal.
    EXPECT_FALSE(answer.headers.contains("Access-Control-Allow-Origin"));
  }
}

// The policy is applied around the routes: a listed origin is named in successes, validation
// errors, 404s and 405s alike, and a foreign one gets 403 whatever the path or method.
TEST(RoutesTest, CrossOriginPolicyCoversEveryAnswer) {
  App app;
  http::Headers origin;
  origin.add("Origin", "https://claude.ai");
  http::Headers foreign;
  foreign.add("Origin", "https://any.example");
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
    SCOPED_TRACE(c.method + " " + c.path);
    const auto result = app.send(c.method, c.path, c.body, origin);
    EXPECT_NE(result.status, 403);
    EXPECT_EQ(header(result, "Access-Control-Allow-Origin"), "https://claude.ai");
    // The answer differs by origin, and Vary keeps a cache from handing one origin's copy to
    // another.
    EXPECT_EQ(header(result, "Vary"), "Origin");
    EXPECT_FALSE(result.headers.contains("Access-Control-Allow-Credentials"));
    const auto refused = app.send(c.method, c.path, c.body, foreign);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(body_of(refused)["detail"], "This service does not answer pages of https://any.example.");
    // Without this header the browser keeps the page from reading even the text of the refusal.
    EXPECT_FALSE(refused.headers.contains("Access-Control-Allow-Origin"));
  }

  // Drops the lines the searches above printed, so that the check at the end sees the preflights
  // alone.
  app.take_console();
  struct Preflight {
    std::string path;
    std::string method;
    std::string headers;
    bool private_network;
  };
  // The path and method need not exist: a PATCH of /nowhere is approved, because a preflight is
  // answered before routing. The real request would then get its own 404 or 405.
  const std::vector<Preflight> preflights = {
      {"/ingest", "POST", "content-type", false},
      {"/search", "POST", "content-type, x-anything, authorization", false},
      {"/", "DELETE", "", false},
      {"/nowhere", "PATCH", "x-custom", false},
      {"/recents", "GET", "", true},
  };
  for (const auto& p : preflights) {
    SCOPED_TRACE(p.path + " " + p.method);
    http::Headers headers = origin;
    // Written in lower case while the others are capitalised, since header names must be found
    // regardless of case.
    headers.add("access-control-request-method", p.method);
    if (!p.headers.empty()) headers.add("Access-Control-Request-Headers", p.headers);
    if (p.private_network) headers.add("Access-Control-Request-Private-Network", "true");
    const auto result = app.send("OPTIONS", p.path, "", headers);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(header(result, "Access-Control-Allow-Origin"), "https://claude.ai");
    // The answer repeats the method asked for, and below the headers asked for, rather than a
    // fixed list.
    EXPECT_EQ(header(result, "Access-Control-Allow-Methods"), p.method);
    if (!p.headers.empty()) {
      EXPECT_EQ(header(result, "Access-Control-Allow-Headers"), p.headers);
    }
    EXPECT_EQ(header(result, "Access-Control-Max-Age"), "600");
    EXPECT_EQ(header(result, "Vary"),
              "Origin, Access-Control-Request-Method, Access-Control-Request-Headers, "
              "Access-Control-Request-Private-Network");
    EXPECT_FALSE(result.headers.contains("Access-Control-Allow-Credentials"));
    // Private network access is granted only when the preflight asks for it.
    EXPECT_EQ(result.headers.contains("Access-Control-Allow-Private-Network"), p.private_network);
    http::Headers refused_headers = foreign;
    refused_headers.add("Access-Control-Request-Method", p.method);
    const auto refused = app.send("OPTIONS", p.path, "", refused_headers);
    EXPECT_EQ(refused.status, 403);
    EXPECT_FALSE(refused.headers.contains("Access-Control-Allow-Methods"));
  }
  EXPECT_EQ(app.take_console(), "");  // preflights reach no handler
}

// Paths match exactly, so a trailing slash gives 404. A known path with the wrong method gives 405
// and lists the accepted ones in Allow. Methods are case-sensitive, and an OPTIONS request without
// an Origin is no preflight but just another wrong method.
TEST(RoutesTest, UnknownPathsAndWrongMethods) {
  App app;
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
    std::string allow;
  };
  const std::string not_found = R"({"detail":"Not Found"})";
  const std::string not_allowed = R"({"detail":"Method Not Allowed"})";
  const std::vector<Case> cases = {
      {"GET", "/nope", 404, not_found, ""},
      {"POST", "/ingest/", 404, not_found, ""},
      {"GET", "//", 404, not_found, ""},
      {"GET", "/ingest", 405, not_allowed, "POST"},
      {"PUT", "/search", 405, not_allowed, "POST"},
      {"POST", "/recents", 405, not_allowed, "GET, HEAD"},
      {"DELETE", "/", 405, not_allowed, "GET, HEAD"},
      {"OPTIONS", "/suggest", 405, not_allowed, "POST"},
      {"get", "/", 405, not_allowed, "GET, HEAD"},
      {"HEAD", "/", 200, R"({"status":"running","service":"Ostrivane"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // "{}" lacks the fields the POST routes require, so a 405 here also shows that the method is
    // judged before the body.
    const auto result = app.send(c.method, c.path, c.method == "GET" ? "" : "{}");
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.body);
    EXPECT_EQ(result.content_type, "application/json");
    // header() returns "" for an absent header, so the cases with an empty allow expect no Allow
    // at all.
    EXPECT_EQ(header(result, "Allow"), c.allow);
    EXPECT_EQ(header(result, "Cache-Control"), "no-store");
  }
}

// A failed load does not stop the application from starting. Each route runs until it needs the
// backend, and the lines printed up to there show how far it got.
TEST(RoutesTest, StoreMissingFailsEachRouteAtItsStep) {
  App app(App::State::store_missing);
  const std::string start = app.take_console();
  // rfind with position 0 can match only at the very start, so this tests the prefix.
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
  // Ingest stops after its preview and search after its query line. Suggest with four characters
  // still answers 200, because it returns before it needs the backend, while five characters reach
  // it and fail.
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
      EXPECT_EQ(result.status, c.status);
      if (c.status == 500) {
        EXPECT_EQ(result.body, R"({"detail":"Internal Server Error"})");
      }
      EXPECT_EQ(header(result, "Cache-Control"), "no-store");
      EXPECT_EQ(app.take_console(), c.console);
    }
  }
  // The failed load must not leave a store behind in the home directory.
  EXPECT_FALSE(std::filesystem::exists(per_user_store(app.home())));
}

// Ingest stops between the preview and the summary line, before anything is written, so recents
// stays empty. The suggest text has six characters, enough to really search.
TEST(RoutesTest, SummariserMissingFailsOnlyIngest) {
  App app(App::State::summariser_missing);
  app.take_console();
  const auto ingest = app.post("/ingest", ingest_body("abc"));
  EXPECT_EQ(ingest.status, 500);
  EXPECT_EQ(app.take_console(),
            "--- INGESTING ---\nPlatform: gpt\nContent Length: 3\nPreview: abc...\n");
  EXPECT_EQ(app.get("/recents").body, R"({"results":[]})");
  EXPECT_EQ(app.post("/search", R"({"query":"q"})").status, 200);
  EXPECT_EQ(app.post("/suggest", R"({"text":"abcdef"})").status, 200);
}

// Holds the store's write lock from a second SQLite connection, so that the service's next write
// fails once its busy timeout runs out.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& database) {
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_EQ(sqlite3_open(database.c_str(), &db_), SQLITE_OK);
    // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until the first
    // statement that needs it.
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

// A failure while storing is answered with status 200 and an "error" body holding a message,
// unlike a missing backend part, which gives a 500.
TEST(RoutesTest, StoreFailureOnIngestIsAnsweredAsError) {
  App app;
  const auto database = per_user_store(app.home()) / "store.sqlite3";
  // sqlite3_open would create a missing file, and the lock would then be held on a database the
  // service does not use.
  ASSERT_TRUE(std::filesystem::exists(database));
  app.take_console();
  {
    // The lock lives as long as this block. It must be released before the ingest below, which is
    // expected to succeed.
    WriteLock lock(database);
    const auto result = app.post("/ingest", ingest_body("abc"));
    EXPECT_EQ(result.status, 200);
    const auto answer = body_of(result);
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"status", "message"}));
    EXPECT_EQ(answer["status"], "error");
    const std::string message = answer["message"];
    EXPECT_FALSE(message.empty());
    // The summary line is there, so the failure came at the write, and the console carries the
    // same message as the answer.
    EXPECT_EQ(app.take_console(),
              "--- INGESTING ---\nPlatform: gpt\nContent Length: 3\nPreview: abc...\n"
              "Generated Summary: abc...\nError storing: " + message + "\n");
  }
  EXPECT_EQ(body_of(app.post("/ingest", ingest_body("abc")))["status"], "stored");
  // One row, from the second attempt: the failed ingest left nothing behind.
  EXPECT_EQ(body_of(app.get("/recents"))["results"].size(), 1u);
}

}  // namespace
}  // namespace ostrivane
