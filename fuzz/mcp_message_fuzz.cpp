// libFuzzer harness for the MCP server's reading of its input: one line taken as a JSON-RPC
// message, the session's answer to it, and the checking of tools/call arguments. Every input must
// give a request, a dropped response, or InvalidMessage; tool calls must be read or refused with
// ProtocolError or InvalidArguments; every answer must serialise to one line. Anything else (another
// exception, a crash, a leak, undefined behaviour) is a finding. Tool calls are checked but never
// run, so the harness makes no network calls.
//
// Build and run (clang):
//   CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -DOSTRIVANE_FUZZ=ON -DOSTRIVANE_BENCH=OFF
//   cmake --build build/fuzz --target mcp_message_fuzz
//   build/fuzz/mcp_message_fuzz -max_total_time=60 -max_len=4096 CORPUS_DIR
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "mcp/json_rpc.h"
#include "mcp/session.h"
#include "mcp/tools.h"

namespace {

using namespace ostrivane::mcp;

void require_one_line(const Json& message) {
  if (serialize(message).find('\n') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<Request> request;
  try {
    request = parse_message(input);
  } catch (const InvalidMessage& invalid) {
    if (!invalid.id().is_null() && !invalid.id().is_string() && !invalid.id().is_number_integer()) {
      std::abort();
    }
    if (invalid.code() != PARSE_ERROR && invalid.code() != INVALID_REQUEST) std::abort();
    require_one_line(error_response(invalid.id(), invalid.code(), invalid.what()));
    return 0;
  }
  if (!request) return 0;
  if (request->method == "tools/call") {
    try {
      require_one_line(read_tool_call(request->params).arguments);
    } catch (const InvalidArguments&) {
    } catch (const ProtocolError& refused) {
      if (refused.code() != INVALID_PARAMS) std::abort();
    }
    return 0;
  }
  Session session(ostrivane::DEFAULT_PORT);
  if (const auto answer = session.answer(input, false)) require_one_line(*answer);
  return 0;
}
