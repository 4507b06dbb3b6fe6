// The pure parts of the local-only routes: the guard's decision on one request, and the
// decoding of chat ids and page positions from a request's path and query.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "local_guard.h"
#include "requests.h"

namespace ostrivane {
namespace {

TEST(LocalGuard, AdmitsOnlyLoopbackPeersNamingThisServiceFromItsOwnOrigin) {
  const std::optional<std::string_view> none;
  const struct {
    const char* peer;
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    int port;
    bool admitted;
  } cases[] = {
      {"127.0.0.1", "localhost:8000", none, 8000, true},
      {"127.0.0.1", "127.0.0.1:8000", "http://localhost:8000", 8000, true},
      {"127.45.6.7", "localhost:8000", "http://127.0.0.1:8000", 8000, true},
      {"::1", "localhost:8000", none, 8000, true},
      {"::ffff:127.0.0.1", "localhost:8000", none, 8000, true},
      {"127.0.0.1", "localhost", "http://localhost", 80, true},
      {"10.0.0.2", "localhost:8000", none, 8000, false},
      {"::ffff:10.0.0.2", "localhost:8000", none, 8000, false},
      {"::2", "localhost:8000", none, 8000, false},
      {"not an address", "localhost:8000", none, 8000, false},
      {"", "localhost:8000", none, 8000, false},
      {"127.0.0.1", none, none, 8000, false},
      {"127.0.0.1", "", none, 8000, false},
      {"127.0.0.1", "localhost", none, 8000, false},
      {"127.0.0.1", "localhost:80", none, 8000, false},
      {"127.0.0.1", "localhost:8000 ", none, 8000, false},
      {"127.0.0.1", "localhost:08000", none, 8000, false},
      {"127.0.0.1", "evil.test:8000", none, 8000, false},
      {"127.0.0.1", "localhost.evil.test:8000", none, 8000, false},
      {"127.0.0.1", "[::1]:8000", none, 8000, false},
      {"127.0.0.1", "localhost:8000", "http://evil.test", 8000, false},
      {"127.0.0.1", "localhost:8000", "null", 8000, false},
      {"127.0.0.1", "localhost:8000", "", 8000, false},
      {"127.0.0.1", "localhost:8000", "https://localhost:8000", 8000, false},
      {"127.0.0.1", "localhost:8000", "http://localhost:8000/", 8000, false},
      {"127.0.0.1", "localhost:8000", "http://localhost", 8000, false},
  };
  for (const auto& c : cases) {
    const auto refusal = refuse_foreign(RequestSource{c.peer, c.host, c.origin, c.port});
    EXPECT_EQ(!refusal.has_value(), c.admitted)
        << c.peer << " | " << c.host.value_or("(none)") << " | " << c.origin.value_or("(none)");
    if (refusal) {
      EXPECT_FALSE(refusal->empty());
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
