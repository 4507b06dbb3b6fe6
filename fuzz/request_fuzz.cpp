// libFuzzer harness for the decoding of request bodies and query values. Every input must be
// either accepted, giving a record, or refused with RequestRefused carrying at least one problem;
// anything else (another exception, a crash, a leak, undefined behaviour) is a finding.
//
// Build and run (clang):
//   CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -DOSTRIVANE_FUZZ=ON -DOSTRIVANE_BENCH=OFF
//   cmake --build build/fuzz --target request_fuzz
//   build/fuzz/request_fuzz -max_total_time=60 -max_len=4096 CORPUS_DIR
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/requests.h"

namespace {

template <class Decode>
void accept_or_refuse(Decode decode, std::string_view input) {
  try {
    decode(input);
  } catch (const ostrivane::RequestRefused& refused) {
    if (refused.detail().empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  accept_or_refuse(ostrivane::decode_chat_log, input);
  accept_or_refuse(ostrivane::decode_search_query, input);
  accept_or_refuse(ostrivane::decode_suggest_query, input);
  accept_or_refuse(ostrivane::decode_chat_search_query, input);
  accept_or_refuse(ostrivane::decode_tombstones, input);
  accept_or_refuse([](std::string_view value) { return ostrivane::decode_limit_parameter(value, 5); },
                   input);
  accept_or_refuse(ostrivane::decode_chat_id, input);
  accept_or_refuse(
      [](std::string_view value) { return ostrivane::decode_page_limit(value, 20, 200); }, input);
  accept_or_refuse([](std::string_view value) { return ostrivane::decode_chat_position(value); },
                   input);
  return 0;
}
