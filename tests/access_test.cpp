// Who may call the real binary, over raw sockets: the Host and Origin rules, preflights,
// Sec-Fetch-Site on the own page's routes, Cache-Control, where it listens, and the settings of
// the service and its clients. Run in a private network namespace (tests/support/isolated): the
// tests bind ports 8000 to 8002 of its loopback.
#include <netdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/raw_connection.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace ostrivane {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::Connection;
using testing::RawAnswer;
using testing::ServiceProcess;
using testing::TempDir;

// The default port of exchange() and accepts(). The Host headers and the expected log lines below
// spell out 8000, so they hold only while this constant has that value.
constexpr int PORT = testing::SERVICE_PORT;

// "GET /recents HTTP/1.1" with `headers` (whole lines without their line break) and a JSON body.
std::string request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers, const std::string& body = "") {
  // Nothing is added that the caller did not give, not even a Host line. That is how the tests can
  // send a request with no Host, with two, or with two Origins.
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  for (const std::string& header : headers) text += header + "\r\n";
  // The length counts the bytes of the body, so {"query":"planted"} gives Content-Length: 19. For
  // any other method a body would go out with no length to announce it, so pass one with POST
  // only.
  if (method == "POST") {
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // Every header line already ends in its own line break, so this one forms the empty line that
  // ends the header block.
  return text + "\r\n" + body;
}

// The answer to `text` on a fresh connection to 127.0.0.1:`port`; status 0 when none came.
RawAnswer exchange(const std::string& text, int port = PORT) {
  // With a connection for each request, a server that closes after a refusal cannot disturb the
  // next case. Status 0 equals none of the statuses the tests expect, so a missing answer shows up
  // as an ordinary mismatch.
  Connection connection(port);
  connection.send(text);
  return connection.answer().value_or(RawAnswer{});
}

// Whether a TCP connection to `address`:`port` is accepted.
bool accepts(const std::string& address, int port = PORT) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A text that is not a numeric address also gives false, the same result as a refused
  // connection.
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  // Where the system does not support the family, socket() gives -1 and the connect on it fails,
  // so the result is again false.
  const int sock = socket(found->ai_family, SOCK_STREAM, 0);
  const bool connected = ::connect(sock, found->ai_addr, found->ai_addrlen) == 0;
  close(sock);
  // The address passed to connect lies inside this list, so the list may be freed only after the
  // attempt.
  freeaddrinfo(found);
  return connected;
}

std::string host_name() {
  // gethostname need not end a truncated name with a zero. The array starts zeroed and the call is
  // told of one byte less, so the last byte stays zero whatever happens.
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name - 1);
  std::string lower(name);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The service with `args`, in a HOME of its own; started through `binary` when given.
class Service {
 public:
  // Returns without waiting for the service to accept connections. A test must call
  // wait_until_serving(), or watch err(), before it sends anything.
  explicit Service(std::vector<std::string> args = {},
                   std::filesystem::path binary = OSTRIVANE_BINARY) {
    // The directory has to exist before the process is made, since the options below name it.
    std::filesystem::create_directory(home_.path() / "work");
    process_ = std::make_unique<ServiceProcess>(
        ServiceProcess::Options{binary, home_.path(), home_.path() / "work", {}, std::move(args)});
  }
  const std::filesystem::path& home() const { return home_.path(); }
  ServiceProcess& process() { return *process_; }

 private:
  // Declared before process_ and therefore destroyed after it, so the directory outlives the
  // process object that uses it. Keep this order.
  TempDir home_;
  std::unique_ptr<ServiceProcess> process_;
};

// A Host that the service admits on its default port, so a test that sends it sees the effect of
// its other headers alone.
const std::string OWN_HOST = "Host: localhost:8000";
// The word "planted" is what the tests search for, and what a refused answer must not contain.
// Change it together with the queries and the expected content.
const std::string INGEST_BODY = R"({"platform":"p","content":"planted by a page","url":"https://planted.example/1"})";

// The five routes' requests, each with `headers`.
std::vector<std::pair<std::string, std::string>> chat_api(const std::vector<std::string>& headers) {
  // Each entry pairs a label for failure messages with the full request text. Sending the whole
  // list includes one /ingest, so a list with admitted headers also writes to the store.
  return {{"GET /recents", request("GET", "/recents?limit=100", headers)},
          {"POST /search", request("POST", "/search", headers, R"({"query":"planted"})")},
          {"POST /suggest", request("POST", "/suggest", headers, R"({"text":"planted by"})")},
          {"POST /ingest", request("POST", "/ingest", headers, INGEST_BODY)},
          {"GET /", request("GET", "/", headers)}};
}

// One service is shared by all tests of this suite, so conversations stored by one test are
// visible to the next. Tests therefore compare counts before and after, or ingest a conversation
// of their own, and do not rely on an empty store.
class DefaultServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pointer is set before the assertion, so TearDownTestSuite deletes the service even when
    // it never began to serve.
    service_ = new Service();
    ASSERT_TRUE(service_->process().wait_until_serving()) << service_->process().err();
  }
  static void TearDownTestSuite() {
    // The services of AccessSettingsTest use the same default port, so this one has to be gone
    // before that suite starts.
    delete service_;
    service_ = nullptr;
  }
  static std::size_t stored() {
    // Counts the results returned for a limit of 1000, so it is a measure of change for small
    // stores and not a true total.
    return json::parse(exchange(request("GET", "/recents?limit=1000", {OWN_HOST})).body)["results"].size();
  }

  static Service* service_;
};
Service* DefaultServiceTest::service_ = nullptr;

TEST_F(DefaultServiceTest, ListensOnLoopbackOnlyAndSaysWhere) {
  EXPECT_TRUE(accepts("127.0.0.1"));
  EXPECT_TRUE(accepts("::1"));
  EXPECT_FALSE(accepts("127.0.0.2"));
  EXPECT_NE(service_->process().err().find(
                "listening on http://127.0.0.1:8000 and http://[::1]:8000\n"),
            std::string::npos)
      << service_->process().err();
}

// A name without a port is admitted, but a port that is given must be the service's own: localhost
// passes and localhost:8001 does not. A request with no Host at all is refused with 403 like a
// foreign one.
TEST_F(DefaultServiceTest, EveryRouteAnswersOnlyHostsNamingThisService) {
  const struct {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{"Host: localhost:8000"}, 200},
      {{"Host: 127.0.0.1:8000"}, 200},
      {{"Host: [::1]:8000"}, 200},
      {{"Host: localhost"}, 200},
      {{"Host: 127.0.0.1"}, 200},
      {{"Host: localhost:8001"}, 403},
      {{"Host: evil.test:8000"}, 403},
      {{"Host: evil.test"}, 403},
      {{"Host: " + host_name() + ":8000"}, 403},  // only when listening wide
      {{}, 403},
  };
  for (const auto& c : cases) {
    // The last case has no headers, and front() on an empty vector is undefined.
    const std::string host = c.headers.empty() ? "(none)" : c.headers.front();
    for (const auto& [name, text] :
         std::vector<std::pair<std::string, std::string>>{
             {"GET /", request("GET", "/", c.headers)},
             {"GET /recents", request("GET", "/recents", c.headers)},
             {"GET /chats", request("GET", "/chats", c.headers)},
             {"GET /app", request("GET", "/app", c.headers)}}) {
      const RawAnswer answer = exchange(text);
      EXPECT_EQ(answer.status, c.status) << name << " " << host;
      if (c.status == 403) {
        EXPECT_TRUE(json::parse(answer.body)["detail"].is_string()) << name << " " << host;
        EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "") << name << " " << host;
      }
    }
  }
  // Two Host lines make the request malformed, so the answer is 400 and not 403, although the
  // first line alone would be admitted. The connection is held here, not in exchange(), because
  // the test must also see the server close it.
  Connection twice(PORT);
  twice.send(request("GET", "/recents", {"Host: localhost:8000", "Host: evil.test"}));
  const auto answer = twice.answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_TRUE(twice.closed_within(seconds(30)));
}

TEST_F(DefaultServiceTest, TheChatApiAnswersProgramsExtensionsAndPlatformsButNoOtherSite) {
  const std::size_t before = stored();
  for (const std::string& origin :
       {std::string("https://evil.example"), std::string("http://chatgpt.com"),
        std::string("null"), std::string("http://localhost:8001")}) {
    for (const auto& [name, text] : chat_api({OWN_HOST, "Origin: " + origin})) {
      const RawAnswer answer = exchange(text);
      EXPECT_EQ(answer.status, 403) << name << " " << origin;
      EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "") << name << " " << origin;
      EXPECT_EQ(answer.body.find("planted"), std::string::npos);
    }
  }
  // The first of the two origins is admitted on its own, so a check that looked at the first line
  // only would let this request through.
  for (const auto& [name, text] :
       chat_api({OWN_HOST, "Origin: https://claude.ai", "Origin: https://evil.example"})) {
    EXPECT_EQ(exchange(text).status, 403) << name << " with two origins";
  }
  // Five ingests were sent above, one for each of the four origins and one with two origins. A
  // status of 403 alone would not show that the refusal came before the write.
  EXPECT_EQ(stored(), before) << "a refused ingest stored its conversation";

  // No origin stands for a program that is not a browser page. It is admitted, and the answer then
  // carries no Access-Control-Allow-Origin; every other case must get its own origin back, not a
  // wildcard.
  const struct {
    std::optional<std::string> origin;
  } admitted[] = {{std::nullopt},
                  {"http://localhost:8000"},
                  {"http://[::1]:8000"},
                  {"chrome-extension://abcdefghijklmnopabcdefghijklmnop"},
                  {"moz-extension://0b2f7c5e-8d3a-4e21-9a77-4f1c2d3e4f50"},
                  {"https://chatgpt.com"},
                  {"https://gemini.google.com"}};
  for (const auto& c : admitted) {
    std::vector<std::string> headers{OWN_HOST};
    if (c.origin) headers.push_back("Origin: " + *c.origin);
    for (const auto& [name, text] : chat_api(headers)) {
      const RawAnswer answer = exchange(text);
      EXPECT_EQ(answer.status, 200) << name << " " << c.origin.value_or("(none)");
      EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), c.origin.value_or(""))
          << name << " " << c.origin.value_or("(none)");
      // Expected even for a request without an Origin, since a cache must not reuse that answer
      // for a page that does send one.
      EXPECT_EQ(answer.header("Vary"), "Origin") << name;
    }
  }
  // The search that a platform's page makes reads what was stored.
  const RawAnswer found = exchange(request("POST", "/search", {OWN_HOST, "Origin: https://claude.ai"},
                                           R"({"query":"planted","limit":1})"));
  EXPECT_EQ(json::parse(found.body)["results"][0]["content"], "planted by a page");
}

// The admitted answer names the method and header that were asked for. /recents is asked about
// with POST too, although the tests fetch it with GET, so the preflight does not depend on the
// route's real method.
TEST_F(DefaultServiceTest, PreflightsAreAnsweredForAdmittedOriginsOnly) {
  for (const std::string path : {"/ingest", "/search", "/suggest", "/recents"}) {
    const std::vector<std::string> asks{OWN_HOST, "Access-Control-Request-Method: POST",
                                        "Access-Control-Request-Headers: content-type",
                                        "Access-Control-Request-Private-Network: true"};
    auto platform = asks;
    platform.push_back("Origin: https://chatgpt.com");
    const RawAnswer admitted = exchange(request("OPTIONS", path, platform));
    EXPECT_EQ(admitted.status, 200) << path;
    EXPECT_EQ(admitted.header("Access-Control-Allow-Origin"), "https://chatgpt.com") << path;
    EXPECT_EQ(admitted.header("Access-Control-Allow-Methods"), "POST") << path;
    EXPECT_EQ(admitted.header("Access-Control-Allow-Headers"), "content-type") << path;
    EXPECT_EQ(admitted.header("Access-Control-Allow-Private-Network"), "true") << path;
    auto foreign = asks;
    foreign.push_back("Origin: https://evil.example");
    const RawAnswer refused = exchange(request("OPTIONS", path, foreign));
    EXPECT_EQ(refused.status, 403) << path;
    // Checks the names by prefix, so a refusal that leaked any one of the permissions would fail,
    // whichever it was.
    for (const auto& [name, value] : refused.headers) {
      EXPECT_FALSE(name.starts_with("Access-Control-Allow")) << path << " " << name;
    }
  }
}

TEST_F(DefaultServiceTest, TheOwnPageRoutesRefuseRequestsFromOtherSites) {
  // Ingested here so that the paths with an id name a conversation that exists, whichever tests
  // ran before.
  const RawAnswer ingested = exchange(request("POST", "/ingest", {OWN_HOST}, INGEST_BODY));
  const std::string id = json::parse(ingested.body)["id"];
  const struct {
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"GET", "/chats", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors"}, 403},
      {"GET", "/chats", {"Sec-Fetch-Site: same-site", "Sec-Fetch-Mode: cors"}, 403},
      {"GET", "/chats/" + id, {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate"}, 403},
      {"DELETE", "/chats/" + id, {"Sec-Fetch-Site: same-site"}, 403},
      {"GET", "/chats/export", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate"}, 403},
      {"GET", "/chats/export", {"Origin: https://chatgpt.com"}, 403},
      {"GET", "/app", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors"}, 403},
      {"GET", "/chats", {"Origin: https://chatgpt.com"}, 403},
      {"GET", "/chats", {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Mode: cors"}, 200},
      {"GET", "/chats/" + id, {"Sec-Fetch-Site: none", "Sec-Fetch-Mode: navigate"}, 200},
      {"GET", "/app", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate"}, 200},
      {"GET", "/app", {"Sec-Fetch-Site: same-site", "Sec-Fetch-Mode: navigate"}, 200},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers.push_back(OWN_HOST);
    const RawAnswer answer = exchange(request(c.method, c.path, headers));
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << " " << c.headers.front();
    // Holds for the admitted cases too: these routes grant no other origin the right to read them.
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "");
  }
  // Proves that the refused DELETE above removed nothing, and that a request without any
  // Sec-Fetch-Site is admitted.
  EXPECT_EQ(exchange(request("GET", "/chats/" + id, {OWN_HOST})).status, 200);  // still stored
}

TEST_F(DefaultServiceTest, NoAnswerThatCarriesConversationsMayBeCached) {
  const RawAnswer ingested = exchange(request("POST", "/ingest", {OWN_HOST}, INGEST_BODY));
  EXPECT_EQ(ingested.header("Cache-Control"), "no-store");
  const std::string id = json::parse(ingested.body)["id"];
  // DELETE comes last because the request for /chats/ with the same id needs the conversation to
  // be there still.
  for (const std::string& text :
       {request("GET", "/recents", {OWN_HOST}),
        request("POST", "/search", {OWN_HOST}, R"({"query":"planted"})"),
        request("POST", "/suggest", {OWN_HOST}, R"({"text":"planted by"})"),
        request("GET", "/chats", {OWN_HOST}),
        request("POST", "/chats/search", {OWN_HOST}, R"({"query":"planted"})"),
        request("GET", "/chats/" + id, {OWN_HOST}), request("GET", "/app", {OWN_HOST}),
        request("DELETE", "/chats/" + id, {OWN_HOST})}) {
    const RawAnswer answer = exchange(text);
    EXPECT_EQ(answer.status, 200) << text;
    EXPECT_EQ(answer.header("Cache-Control"), "no-store") << text;
  }
}

TEST(AccessSettingsTest, ChosenOriginsAreAdmittedAndTheOptionBeatsTheVariable) {
  // Set before the services start, since each reads its environment from this process. Both
  // variables stay in force for the two blocks below, so the first shows options winning over them
  // and the second shows them at work.
  setenv("OSTRIVANE_ORIGINS", "https://env-one.example, https://env-two.example", 1);
  setenv("OSTRIVANE_PORT", "8002", 1);
  {
    // Gives the option once with its value as a separate argument and once after an equals sign;
    // both forms must add to the same list.
    Service service({"--allow-origin", "https://notes.example", "--allow-origin=http://localhost:3000",
                     "--port", "8001"});
    ASSERT_TRUE(service.process().wait_until_serving(8001)) << service.process().err();
    EXPECT_FALSE(accepts("127.0.0.1", 8002));
    EXPECT_FALSE(accepts("127.0.0.1", 8000));
    // The options replace the variable's list and do not extend it, hence 403 for env-one. The
    // service's own origin follows the chosen port: localhost:8001 is admitted and localhost:8000
    // no longer is.
    const struct {
      std::string origin;
      int status;
    } cases[] = {{"https://notes.example", 200},
                 {"http://localhost:3000", 200},
                 {"http://localhost:8001", 200},
                 {"http://localhost:8000", 403},
                 {"https://env-one.example", 403}};
    for (const auto& c : cases) {
      const RawAnswer answer =
          exchange(request("GET", "/recents", {"Host: localhost:8001", "Origin: " + c.origin}), 8001);
      EXPECT_EQ(answer.status, c.status) << c.origin;
    }
    EXPECT_EQ(exchange(request("GET", "/", {"Host: localhost:8000"}), 8001).status, 403);
  }
  {
    // No arguments, so port and origins come from the variables. The list there has a space after
    // its comma, and the second origin is admitted only if that space is dropped.
    Service service;
    ASSERT_TRUE(service.process().wait_until_serving(8002)) << service.process().err();
    for (const std::string origin : {"https://env-one.example", "https://env-two.example"}) {
      const RawAnswer answer =
          exchange(request("GET", "/recents", {"Host: 127.0.0.1:8002", "Origin: " + origin}), 8002);
      EXPECT_EQ(answer.status, 200) << origin;
      EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), origin);
    }
    EXPECT_EQ(exchange(request("GET", "/recents", {"Host: 127.0.0.1:8002", "Origin: https://notes.example"}), 8002).status,
              403);
  }
  // Later tests start services that expect the default port, and the programs run through the
  // shell inherit this environment as well.
  unsetenv("OSTRIVANE_ORIGINS");
  unsetenv("OSTRIVANE_PORT");
}

TEST(AccessSettingsTest, ListeningWideAdmitsTheMachinesNames) {
  Service service({"--listen", "0.0.0.0"});
  ASSERT_TRUE(service.process().wait_until_serving()) << service.process().err();
  EXPECT_TRUE(accepts("127.0.0.2"));
  EXPECT_FALSE(accepts("::1"));
  EXPECT_NE(service.process().err().find("listening on http://0.0.0.0:8000\n"), std::string::npos);
  EXPECT_NE(service.process().err().find("Warning: any host that reaches this address"),
            std::string::npos);
  EXPECT_EQ(exchange(request("GET", "/recents", {"Host: " + host_name() + ":8000"})).status, 200);
  EXPECT_EQ(exchange(request("GET", "/recents", {"Host: " + host_name()})).status, 200);
  EXPECT_EQ(exchange(request("GET", "/recents", {"Host: evil.test:8000"})).status, 403);
  EXPECT_EQ(exchange(request("GET", "/recents", {"Host: " + host_name() + ".evil.test"})).status, 403);
}

TEST(AccessSettingsTest, ASystemWithoutIpv6ServesOn127001Alone) {
  // The service in a network namespace of its own whose loopback has no ::1.
  TempDir scripts;
  const auto script = scripts.path() / "without-ipv6";
  // IPv6 is disabled before the loopback is brought up, so ::1 never appears on it. The binary's
  // path is the argument after the inner script and so becomes its $0. Each step uses exec, which
  // keeps one process id throughout, so the SIGTERM below reaches the service itself. The
  // temporary stream closes at the end of this statement, before the script is run.
  std::ofstream(script) << "#!/bin/sh\nexec unshare -n sh -c 'echo 1 > "
                           "/proc/sys/net/ipv6/conf/lo/disable_ipv6 && ip link set lo up && exec \"$0\"' '"
                        << OSTRIVANE_BINARY << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  Service service({}, script);
  // The service's loopback belongs to another network namespace, so no connection from this
  // process can reach it. Its log is the sign of progress instead.
  const auto started = [&] {
    return service.process().err().find("listening on") != std::string::npos;
  };
  // Waits at most 900 times 100 ms, which is 90 seconds, and stops early if the process ends.
  for (int attempt = 0; attempt < 900 && service.process().running() && !started(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string err = service.process().err();
  EXPECT_NE(err.find("Warning: not listening on http://[::1]:8000 (bind: "), std::string::npos) << err;
  EXPECT_NE(err.find("listening on http://127.0.0.1:8000\n"), std::string::npos) << err;
  service.process().send(SIGTERM);
  EXPECT_EQ(service.process().wait_for_exit(), 0) << err;
}

// Runs `command` through the shell; returns its exit status and what it wrote on standard output.
std::pair<int, std::string> run(const std::string& command) {
  // The pipe carries standard output alone; a command that wants its error output here must
  // redirect it. Reading to the end before pclose keeps the command from blocking on a full pipe.
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char chunk[4096];
  for (std::size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, got);
  const int status = pclose(pipe);
  // A command ended by a signal has no exit status and gives -1, which no test accepts. For a
  // pipeline the status is that of its last program.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(AccessSettingsTest, BadSettingsEndStartUpWithAClearMessage) {
  // The shell parses these texts, so the asterisk is quoted against file name expansion, and a
  // variable assignment in front of the program applies to that one run. Each message is only the
  // beginning of the expected output.
  const struct {
    std::string program;
    std::string arguments;
    std::string message;
  } cases[] = {
      {OSTRIVANE_BINARY, "--port 0", "ostrivane: --port: \"0\" is not a port number (1 to 65535)"},
      {OSTRIVANE_BINARY, "--listen localhost", "ostrivane: --listen: \"localhost\" is not an IP address"},
      {OSTRIVANE_BINARY, "--allow-origin '*'", "ostrivane: --allow-origin: \"*\" is not an origin"},
      {"OSTRIVANE_PORT=http " OSTRIVANE_BINARY, "", "ostrivane: OSTRIVANE_PORT: \"http\" is not a port number"},
      {OSTRIVANE_BINARY, "--verbose", "ostrivane: unknown option --verbose"},
      {OSTRIVANE_BINARY, "serve", "ostrivane: unexpected argument serve"},
      {OSTRIVANE_IMPORT, "--port 70000 x.jsonl", "--port: \"70000\" is not a port number (1 to 65535)"},
      {OSTRIVANE_MCP, "--port", "ostrivane-mcp: --port needs a value"},
      {"OSTRIVANE_PORT=-1 " OSTRIVANE_MCP, "", "ostrivane-mcp: OSTRIVANE_PORT: \"-1\" is not a port number"},
  };
  for (const auto& c : cases) {
    // The order of the redirections matters: standard error is first sent to the pipe, then
    // standard output is discarded, so `err` holds error output alone. The empty standard input
    // keeps a program that reads it from waiting.
    const auto [status, err] = run(c.program + " " + c.arguments + " 2>&1 >/dev/null </dev/null");
    EXPECT_EQ(status, 2) << c.program << " " << c.arguments;
    EXPECT_TRUE(err.starts_with(c.message)) << err;
    EXPECT_NE(err.find("usage: "), std::string::npos) << err;
  }
  for (const std::string program : {OSTRIVANE_BINARY, OSTRIVANE_IMPORT, OSTRIVANE_MCP}) {
    // Here standard error is the one discarded, so help that was asked for must arrive on standard
    // output, with status 0 and not 2.
    const auto [status, out] = run(program + " --help 2>/dev/null </dev/null");
    EXPECT_EQ(status, 0) << program;
    EXPECT_NE(out.find("--port N"), std::string::npos) << out;
  }
}

TEST(AccessSettingsTest, TheClientsCallTheServiceOnThePortOfTheirSettings) {
  Service service({"--port", "8001"});
  ASSERT_TRUE(service.process().wait_until_serving(8001)) << service.process().err();
  // The importer gets its port from the option and the MCP program below from the variable, so
  // both ways are covered. Nothing listens on the default port in this test.
  const auto [imported, report] =
      run(std::string(OSTRIVANE_IMPORT) + " --port 8001 " + OSTRIVANE_IMPORTER_TESTDATA "/records.jsonl 2>&1");
  EXPECT_NE(report.find("imported "), std::string::npos) << report;
  // printf repeats its format for each argument, which puts one JSON-RPC message on each line.
  // When it ends, the MCP program sees the end of its input and can exit, which run() waits for.
  const auto [status, answers] = run(
      "printf '%s\\n' "
      "'{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-11-25\","
      "\"capabilities\":{},\"clientInfo\":{\"name\":\"t\",\"version\":\"1\"}}}' "
      "'{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"recent_conversations\","
      "\"arguments\":{\"limit\":50}}}' | OSTRIVANE_PORT=8001 " OSTRIVANE_MCP " 2>/dev/null");
  EXPECT_EQ(status, 0);
  // The first line answers initialize, so parsing starts after the first line break. If there were
  // none, npos + 1 wraps to 0 and the whole text would be parsed.
  const json listed = json::parse(answers.substr(answers.find('\n') + 1));
  ASSERT_FALSE(listed["result"]["isError"].get<bool>()) << answers;
  const json stored = json::parse(exchange(request("GET", "/chats?limit=200", {"Host: localhost:8001"}), 8001).body);
  // Without this, two empty lists would satisfy the comparison below.
  EXPECT_GT(stored["total"].get<int>(), 0);
  // The two sides ask with different limits, 50 and 200, so the sizes can agree only while the
  // test data holds no more than 50 conversations.
  EXPECT_EQ(listed["result"]["structuredContent"]["conversations"].size(), stored["chats"].size());
}

}  // namespace
}  // namespace ostrivane
