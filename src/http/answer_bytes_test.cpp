#include "http/answer_bytes.h"

#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/gzip.h"
#include "http/limits.h"

namespace ostrivane::http {
namespace {

std::string gunzip(const std::string& data, std::size_t size) {
  std::string out(size + 1, '\0');
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

TEST(AnswerBytesTest, TheServerOwnsTheFramingAndRefusesInjectedFields) {
  Answer answer;
  answer.status = 201;
  answer.content_type = "application/json";
  answer.body = "{}";
  answer.headers.add("X-Fine", "yes");
  answer.headers.add("Content-Length", "999");
  answer.headers.add("connection", "keep-alive");
  answer.headers.add("X-Split", "a\r\nSet-Cookie: b");
  answer.headers.add("Bad Name", "c");
  EXPECT_EQ(answer_bytes(answer, {}),
            "HTTP/1.1 201 Created\r\nX-Fine: yes\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(answer_bytes(answer, {true, false, true}),
            "HTTP/1.1 201 Created\r\nX-Fine: yes\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\n");
  answer.status = 42;
  EXPECT_EQ(answer_bytes(answer, {}).substr(0, 34), "HTTP/1.1 500 Internal Server Error");
}

TEST(AnswerBytesTest, LargeAnswersAreGzippedForClientsThatAcceptIt) {
  Answer answer;
  answer.headers.add("Vary", "Origin");
  answer.body = std::string(GZIP_MIN_BYTES, 'z');
  const std::string plain = answer_bytes(answer, {false, false, false});
  EXPECT_NE(plain.find("\r\n\r\n" + answer.body), std::string::npos);
  const std::string packed = answer_bytes(answer, {false, true, false});
  EXPECT_NE(packed.find("Content-Encoding: gzip\r\n"), std::string::npos);
  EXPECT_NE(packed.find("Vary: Origin, Accept-Encoding\r\n"), std::string::npos);
  const std::string body = packed.substr(packed.find("\r\n\r\n") + 4);
  EXPECT_NE(packed.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(gunzip(body, answer.body.size()), answer.body);

  answer.body.pop_back();  // one byte short of the threshold
  EXPECT_EQ(answer_bytes(answer, {false, true, false}).find("Content-Encoding"), std::string::npos);
}

TEST(AnswerBytesTest, AcceptEncodingValues) {
  struct Case {
    std::string value;
    bool gzip;
  };
  const std::vector<Case> cases = {
      {"gzip", true},          {"GZip", true},        {"deflate, gzip;q=0.5", true},
      {"gzip, deflate, br", true}, {"x-gzip", true},  {"*", true},
      {"", false},             {"br", false},         {"identity", false},
      {"gzip;q=0", false},     {"gzip; q=0.000", false}, {"*;q=0", false},
      {"gzip;q=0, *", false},  {"*, gzip;q=0", false},   {"br;q=1, *;q=0.1", true},
      {"gzipped", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_gzip(c.value), c.gzip) << c.value;
}

}  // namespace
}  // namespace ostrivane::http
