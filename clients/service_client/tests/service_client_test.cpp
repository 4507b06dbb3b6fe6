// The client library against the real service binary, against a closed port, and against a
// listener that hangs up without answering, which the real service never does.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service_client/chat_answers.h"
#include "service_client/service_client.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace ostrivane::client {
namespace {

using nlohmann::json;
using testing::ServiceProcess;

// Nothing listens here in the test's own network namespace.
constexpr std::uint16_t CLOSED_PORT = 8009;
constexpr std::uint16_t HANG_UP_PORT = 8010;

// Each way of asking, for the cases every request shares.
struct Request {
  const char* name;
  void (*ask)(ServiceClient& service);
};

const Request REQUESTS[] = {
    {"get", [](ServiceClient& service) { service.get("/chats"); }},
    {"post", [](ServiceClient& service) { service.post("/chats/search", json{{"query", "rye"}}); }},
    {"stream", [](ServiceClient& service) {
       service.stream("/chats/export", [](std::string_view) { return true; });
     }},
};

TEST(ServiceClientErrors, NothingAnsweringIsServiceDownWithItsPort) {
  for (const Request& request : REQUESTS) {
    ServiceClient service(CLOSED_PORT);
    try {
      request.ask(service);
      ADD_FAILURE() << request.name << " reached a closed port";
    } catch (const ServiceDown& down) {
      EXPECT_EQ(down.port(), CLOSED_PORT) << request.name;
      EXPECT_EQ(down.cause(), "Connection") << request.name;
      EXPECT_STREQ(down.what(), "nothing answers on 127.0.0.1:8009: Connection") << request.name;
    }
  }
}

// Accepts each connection on HANG_UP_PORT, reads the whole request and closes without a word:
// the client's writes all succeed, so what breaks off is always its read of the answer.
class HangingUpListener {
 public:
  HangingUpListener() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(HANG_UP_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_, 8) != 0) {
      throw std::runtime_error("cannot listen on the hang-up port");
    }
    thread_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept(socket_, nullptr, nullptr);
        if (connection < 0) return;
        read_request(connection);
        ::close(connection);
      }
    });
  }
  ~HangingUpListener() {
    ::shutdown(socket_, SHUT_RDWR);
    ::close(socket_);
    thread_.join();
  }

 private:
  // Reads the head and then as many bytes of body as its Content-Length says (none without one),
  // however the client splits them into writes.
  static void read_request(int connection) {
    std::string request;
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    char buffer[4096];
    while (head_end == std::string::npos || request.size() < head_end + length) {
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
      if (head_end != std::string::npos) continue;
      const std::size_t blank = request.find("\r\n\r\n");
      if (blank == std::string::npos) continue;
      head_end = blank + 4;
      std::string head = request.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t field = head.find("\r\ncontent-length:");
      if (field != std::string::npos) length = std::stoul(head.substr(field + 17));
    }
  }

  int socket_;
  std::thread thread_;
};

TEST(ServiceClientErrors, AnExchangeThatBreaksOffIsServiceFailed) {
  const HangingUpListener listener;
  for (const Request& request : REQUESTS) {
    ServiceClient service(HANG_UP_PORT);
    try {
      request.ask(service);
      ADD_FAILURE() << request.name << " got an answer from a listener that gives none";
    } catch (const ServiceFailed& failure) {
      EXPECT_EQ(failure.fault(), ServiceFailed::Fault::BROKE_OFF) << request.name;
      EXPECT_EQ(failure.detail(), "Read") << request.name;
      EXPECT_STREQ(failure.what(), "the exchange with the service broke off: Read") << request.name;
    }
  }
}

TEST(ServiceClientErrors, AnswersThatCannotBeReadAreServiceFailed) {
  struct Case {
    const char* name;
    void (*read)();
    const char* detail;
  } cases[] = {
      {"not JSON", [] { parse_answer("<html>"); }, "answered with a body that is not JSON"},
      {"no results", [] { read_found_chats(json{{"detail", "x"}}); },
       "answered without a list of \"results\""},
      {"no chats", [] { read_chat_listing(json{{"results", json::array()}}); },
       "answered without a list of \"chats\""},
      {"no total", [] { read_chat_listing(json{{"chats", json::array()}}); },
       "answered without the number of stored conversations"},
      {"a chat without content", [] {
         read_chat(json{{"id", "a1"}, {"title", "T"}, {"platform", "p"}, {"url", ""},
                        {"timestamp", 1}, {"summary", ""}});
       },
       "sent a malformed conversation: expected a JSON object with \"content\""},
  };
  for (const Case& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << c.name << " was read";
    } catch (const ServiceFailed& failure) {
      EXPECT_EQ(failure.fault(), ServiceFailed::Fault::UNREADABLE) << c.name;
      EXPECT_EQ(failure.detail(), c.detail) << c.name;
      EXPECT_EQ(failure.what(), "the service " + std::string(c.detail)) << c.name;
    }
  }
}

// The real service on its port, in a HOME of its own, for the tests of this suite.
class RealServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new ostrivane::testing::TempDir();
    std::filesystem::create_directory(home_->path() / "work");
    process_ = new ServiceProcess({OSTRIVANE_BINARY, home_->path(), home_->path() / "work", {}, {}});
    ASSERT_TRUE(process_->wait_until_serving()) << process_->err();
  }
  static void TearDownTestSuite() {
    delete process_;
    delete home_;
  }

  ServiceClient service_{ostrivane::testing::SERVICE_PORT};

 private:
  static inline ostrivane::testing::TempDir* home_ = nullptr;
  static inline ServiceProcess* process_ = nullptr;
};

TEST_F(RealServiceTest, RefusalsCarryTheStatusAndTheServicesReason) {
  struct Case {
    const char* name;
    void (*ask)(ServiceClient& service);
    int status;
    std::string reason;
    json detail;
  } cases[] = {
      {"unknown id",
       [](ServiceClient& service) { service.get("/chats/00000000-0000-4000-8000-000000000000"); },
       404, "Chat not found", "Chat not found"},
      {"no content", [](ServiceClient& service) { service.post("/ingest", json{{"platform", "p"}}); },
       422, R"([{"loc":["body","content"],"msg":"Field required","type":"missing"}])",
       json::parse(R"([{"loc":["body","content"],"msg":"Field required","type":"missing"}])")},
      {"streamed", [](ServiceClient& service) {
         service.stream("/chats/not-an-id", [](std::string_view) {
           ADD_FAILURE() << "a refusal reached the sink";
           return true;
         });
       },
       422, "", nullptr},
  };
  for (const Case& c : cases) {
    try {
      c.ask(service_);
      ADD_FAILURE() << c.name << " was not refused";
    } catch (const ServiceRefused& refusal) {
      EXPECT_EQ(refusal.status(), c.status) << c.name;
      if (c.reason.empty()) continue;
      EXPECT_EQ(refusal.reason(), c.reason) << c.name;
      EXPECT_EQ(refusal.detail(), c.detail) << c.name;
    }
  }
}

TEST_F(RealServiceTest, AConversationSentComesBackInEveryFormTheClientsRead) {
  const ChatLog sent{"claude", "User: how long does rye bread proof?\n\nAssistant: About three hours.",
                     "Rye", "https://claude.ai/chat/5c1e", 1700000000.5};
  const json stored = parse_answer(service_.post("/ingest", ingest_body(sent)));
  ASSERT_EQ(stored.value("status", ""), "stored") << stored.dump();
  const std::string id = stored.at("id").get<std::string>();

  const ChatResult chat = read_chat(parse_answer(service_.get("/chats/" + id)));
  EXPECT_EQ(chat.id, id);
  EXPECT_EQ(chat.content, sent.content);
  EXPECT_EQ(chat.platform, "claude");
  EXPECT_EQ(chat.title, "Rye");
  EXPECT_EQ(chat.url, "https://claude.ai/chat/5c1e");
  EXPECT_EQ(chat.timestamp, 1700000000.5);

  const ChatListing listing = read_chat_listing(parse_answer(service_.get("/chats")));
  ASSERT_EQ(listing.chats.size(), 1u);
  EXPECT_EQ(listing.total, 1);
  EXPECT_EQ(listing.chats[0].id, id);
  EXPECT_EQ(listing.chats[0].content, "");  // a listing carries no content

  const std::vector<FoundChat> found =
      read_found_chats(parse_answer(service_.post("/chats/search", json{{"query", "rye bread"}})));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].chat.id, id);
  EXPECT_TRUE(found[0].chat.distance.has_value());
  EXPECT_EQ(found[0].passage.text, "User: how long does rye bread proof?");
  EXPECT_THAT(found[0].passage.terms, ::testing::ElementsAre("rye", "bread"));

  const std::vector<ChatResult> older =
      read_search_results(parse_answer(service_.post("/search", json{{"query", "rye bread"}})));
  ASSERT_EQ(older.size(), 1u);
  EXPECT_EQ(older[0].id, "");  // the five routes carry no ids
  EXPECT_EQ(older[0].content, sent.content);
  const std::vector<ChatResult> recents =
      read_recent_results(parse_answer(service_.get("/recents?limit=5")));
  ASSERT_EQ(recents.size(), 1u);
  EXPECT_EQ(recents[0].title, "Rye");
  EXPECT_FALSE(recents[0].distance.has_value());

  std::string exported;
  EXPECT_TRUE(service_.stream("/chats/export", [&](std::string_view piece) {
    exported.append(piece);
    return true;
  }));
  EXPECT_EQ(json::parse(exported.substr(0, exported.find('\n'))).at("title"), "Rye");
  EXPECT_FALSE(service_.stream("/chats/export", [](std::string_view) { return false; }));
  // The same client goes on after a stream it stopped.
  EXPECT_EQ(parse_answer(service_.get("/")).at("service"), "Ostrivane");
}

}  // namespace
}  // namespace ostrivane::client
