// The pure parts of the service's requests: the access policy's decision on one request, and the
// decoding of chat ids and page positions from a request's path and query.
#include <unistd.h>

#include <climits>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/access_policy.h"
#include "api/requests.h"

namespace ostrivane {
namespace {

const std::optional<std::string> none;

// One request as the policy reads it.
struct Call {
  std::optional<std::string> host;
  std::optional<std::string> origin = none;
  std::string peer = "127.0.0.1";
  std::uint16_t port = 8000;
  std::optional<std::string> fetch_site = none;
  std::optional<std::string> fetch_mode = none;
  std::string method = "GET";
};

http::Request request_of(const Call& call) {
  http::Request request;
  request.method = call.method;
  request.peer_address = call.peer;
  request.local_port = call.port;
  if (call.host) request.headers.add("Host", *call.host);
  if (call.origin) request.headers.add("Origin", *call.origin);
  if (call.fetch_site) request.headers.add("Sec-Fetch-Site", *call.fetch_site);
  if (call.fetch_mode) request.headers.add("Sec-Fetch-Mode", *call.fetch_mode);
  return request;
}

std::string describe(const Call& call) {
  return call.method + " from " + call.peer + " | Host " + call.host.value_or("(none)") +
         " | Origin " + call.origin.value_or("(none)") + " | Sec-Fetch-Site " +
         call.fetch_site.value_or("(none)") + " | port " + std::to_string(call.port);
}

// Whether `policy` admits `call` to a route for `audience`; a refusal always says why.
bool admitted(const AccessPolicy& policy, const Call& call, Audience audience) {
  try {
    policy.admit(request_of(call), audience);
    return true;
  } catch (const AccessRefused& refused) {
    EXPECT_FALSE(std::string(refused.what()).empty());
    return false;
  }
}

TEST(AccessPolicy, EveryRouteAnswersOnlyHostsThatNameThisService) {
  const AccessPolicy policy(false, {});
  const struct {
    Call call;
    bool admitted;
  } cases[] = {
      {{"localhost:8000"}, true},
      {{"127.0.0.1:8000"}, true},
      {{"[::1]:8000"}, true},
      {{"localhost"}, true},
      {{"127.0.0.1"}, true},
      {{"[::1]"}, true},
      {{"localhost", none, "127.0.0.1", 80}, true},
      {{"localhost:80", none, "127.0.0.1", 80}, true},
      {{none}, false},
      {{""}, false},
      {{"localhost:"}, false},
      {{"localhost:80"}, false},
      {{"localhost:8001"}, false},
      {{"localhost:08000"}, false},
      {{"localhost:8000 "}, false},
      {{"LOCALHOST:8000"}, false},
      {{"evil.test:8000"}, false},
      {{"evil.test"}, false},
      {{"localhost.evil.test:8000"}, false},
      {{"localhost:8000.evil.test"}, false},
      {{"127.0.0.2:8000"}, false},
      {{"127.1:8000"}, false},
      {{"::1"}, false},
      {{"[::1"}, false},
      {{"[::1]x"}, false},
      {{"[0:0:0:0:0:0:0:1]:8000"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admitted(policy, c.call, Audience::CLIENTS), c.admitted) << describe(c.call);
    EXPECT_EQ(admitted(policy, c.call, Audience::OWN_PAGE), c.admitted) << describe(c.call);
  }
}

TEST(AccessPolicy, ListeningWideAdmitsTheMachinesOwnHostName) {
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const Call by_name{lower + ":8000"};
  EXPECT_FALSE(admitted(AccessPolicy(false, {}), by_name, Audience::CLIENTS));
  EXPECT_TRUE(admitted(AccessPolicy(true, {}), by_name, Audience::CLIENTS));
  // Loopback is always an interface of this machine; other domains never name it.
  EXPECT_TRUE(admitted(AccessPolicy(true, {}), Call{"127.0.0.1:8000"}, Audience::CLIENTS));
  EXPECT_FALSE(admitted(AccessPolicy(true, {}), Call{lower + ".evil.test:8000"}, Audience::CLIENTS));
  EXPECT_FALSE(admitted(AccessPolicy(true, {}), Call{"evil.test:8000"}, Audience::CLIENTS));
  EXPECT_FALSE(admitted(AccessPolicy(true, {}), Call{"192.0.2.77:8000"}, Audience::CLIENTS));
}

TEST(AccessPolicy, TheChatApiAdmitsProgramsExtensionsPlatformsAndChosenOrigins) {
  const AccessPolicy policy(false, {"https://notes.example", "http://localhost:3000"});
  const struct {
    std::optional<std::string> origin;
    bool admitted;
  } cases[] = {
      {none, true},
      {"http://localhost:8000", true},
      {"http://127.0.0.1:8000", true},
      {"http://[::1]:8000", true},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", true},
      {"moz-extension://0b2f7c5e-8d3a-4e21-9a77-4f1c2d3e4f50", true},
      {"safari-web-extension://F00D", true},
      {"https://chatgpt.com", true},
      {"https://chat.openai.com", true},
      {"https://claude.ai", true},
      {"https://gemini.google.com", true},
      {"https://notes.example", true},
      {"http://localhost:3000", true},
      {"https://evil.example", false},
      {"http://chatgpt.com", false},
      {"https://chatgpt.com.evil.example", false},
      {"https://chatgpt.com:8443", false},
      {"https://notes.example:443", false},
      {"https://NOTES.example", false},
      {"http://localhost:8001", false},
      {"http://localhost", false},
      {"https://localhost:8000", false},
      {"http://evil.test:8000", false},
      {"chrome-extension://", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const Call call{"localhost:8000", c.origin};
    EXPECT_EQ(admitted(policy, call, Audience::CLIENTS), c.admitted) << describe(call);
    if (c.admitted) {
      EXPECT_EQ(policy.admit(request_of(call), Audience::CLIENTS), c.origin) << describe(call);
    }
  }
  http::Request twice = request_of({"localhost:8000", "https://claude.ai"});
  twice.headers.add("Origin", "https://claude.ai");
  EXPECT_THROW(policy.admit(twice, Audience::CLIENTS), AccessRefused);
  EXPECT_THROW(policy.admit(twice, Audience::OWN_PAGE), AccessRefused);
}

TEST(AccessPolicy, TheOwnPageRoutesAdmitOnlyTheOwnPageOnThisMachine) {
  const AccessPolicy policy(true, {"https://notes.example"});
  const struct {
    Call call;
    bool own_page;
    bool page;
  } cases[] = {
      {{"localhost:8000"}, true, true},
      {{"127.0.0.1:8000", "http://localhost:8000"}, true, true},
      {{"localhost:8000", "http://127.0.0.1:8000", "127.45.6.7"}, true, true},
      {{"localhost:8000", "http://[::1]:8000", "::1"}, true, true},
      {{"localhost:8000", none, "::ffff:127.0.0.1"}, true, true},
      {{"localhost", "http://localhost", "127.0.0.1", 80}, true, true},
      {{"localhost:8000", none, "127.0.0.1", 8000, "same-origin", "cors"}, true, true},
      {{"localhost:8000", none, "127.0.0.1", 8000, "none", "navigate"}, true, true},
      // Another machine, even one naming the service as this machine does.
      {{"localhost:8000", none, "10.0.0.2"}, false, false},
      {{"localhost:8000", none, "::ffff:10.0.0.2"}, false, false},
      {{"localhost:8000", none, "::2"}, false, false},
      {{"localhost:8000", none, "not an address"}, false, false},
      {{"localhost:8000", none, ""}, false, false},
      // Other sites, and origins that the chat API admits.
      {{"localhost:8000", "http://evil.test"}, false, false},
      {{"localhost:8000", "https://claude.ai"}, false, false},
      {{"localhost:8000", "https://notes.example"}, false, false},
      {{"localhost:8000", "chrome-extension://abcdefghijklmnop"}, false, false},
      {{"localhost:8000", "null"}, false, false},
      {{"localhost:8000", "https://localhost:8000"}, false, false},
      {{"localhost:8000", "http://localhost:8000/"}, false, false},
      {{"localhost:8000", "http://localhost"}, false, false},
      // Requests without Origin that the browser marks as coming from another site.
      {{"localhost:8000", none, "127.0.0.1", 8000, "cross-site", "no-cors"}, false, false},
      {{"localhost:8000", none, "127.0.0.1", 8000, "same-site", "no-cors"}, false, false},
      {{"localhost:8000", none, "127.0.0.1", 8000, "cross-site", "navigate"}, false, true},
      {{"localhost:8000", none, "127.0.0.1", 8000, "same-site", "navigate"}, false, true},
      // Preflights, whoever sends them.
      {{"localhost:8000", "http://localhost:8000", "127.0.0.1", 8000, none, none, "OPTIONS"}, false, false},
      {{"localhost:8000", none, "127.0.0.1", 8000, none, none, "OPTIONS"}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admitted(policy, c.call, Audience::OWN_PAGE), c.own_page) << describe(c.call);
    EXPECT_EQ(admitted(policy, c.call, Audience::PAGE), c.page) << describe(c.call);
    if (c.page) {
      EXPECT_EQ(policy.admit(request_of(c.call), Audience::PAGE), std::nullopt);
    }
  }
}

TEST(ChatRequests, ChatIdsAreCanonicalLowerCaseUuids) {
  EXPECT_EQ(decode_chat_id("3f2504e0-4f89-41d3-9a0c-0305e82c3301"),
            "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  for (const char* bad : {"", "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
                          "3f2504e0-4f89-41d3-9a0c-0305e82c330", "3f2504e0-4f89-41d3-9a0c-0305e82c33011",
                          "3f2504e04f8941d39a0c0305e82c3301----", "{3f2504e0-4f89-41d3-9a0c-0305e82c33}",
                          "3f2504e0-4f89-41d3-9a0c+0305e82c3301"}) {
    EXPECT_THROW(decode_chat_id(bad), RequestRefused) << bad;
  }
}

TEST(ChatRequests, PositionsReadBackExactly) {
  const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  for (double timestamp : {1765800000.1234567, 0.0, 1e-7, 0.1, -5.5, 1e300}) {
    const ChatPosition position{timestamp, id};
    EXPECT_EQ(decode_chat_position(encode_chat_position(position)), position) << timestamp;
  }
  EXPECT_EQ(encode_chat_position({1765800000.5, id}), "1765800000.5_" + id);
  EXPECT_EQ(decode_chat_position(std::nullopt), std::nullopt);
  const std::vector<std::string> malformed{"", "_" + id, "1.5", "1.5_", "1.5_x",
                                          "1e9_" + id, "nan_" + id, "inf_" + id, " 1.5_" + id,
                                          "1.5 _" + id, "1.5_" + id + "_", "0x10_" + id};
  for (const std::string& bad : malformed) {
    EXPECT_THROW(decode_chat_position(bad), RequestRefused) << bad;
  }
}

TEST(ChatRequests, PageLimitsAreAtLeastOneAndCapped) {
  EXPECT_EQ(decode_page_limit(std::nullopt, 20, 200), 20);
  EXPECT_EQ(decode_page_limit("1", 20, 200), 1);
  EXPECT_EQ(decode_page_limit("200", 20, 200), 200);
  EXPECT_EQ(decode_page_limit("9223372036854775807", 20, 200), 200);
  for (const char* bad : {"0", "-1", "", "abc", "2.5", "9223372036854775808"}) {
    EXPECT_THROW(decode_page_limit(bad, 20, 200), RequestRefused) << bad;
  }
}

}  // namespace
}  // namespace ostrivane
