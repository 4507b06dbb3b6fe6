// libFuzzer harness for the date phrases of a query: any byte string yields at most one phrase,
// lying within the query's code points, written as the query writes it, its days starting
// before they end, and its rest the query without it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "search/date_phrases.h"

namespace {

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // A Wednesday in January, 10:00 in Berlin: the turn of a year lies within "last week".
  constexpr std::int64_t NOW = 1799226000;
  static const ostrivane::search::CivilZone zone = ostrivane::search::process_zone();
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const auto found = ostrivane::search::find_date_phrase(query, NOW, zone);
  if (!found) return 0;
  if (!(found->from < found->until)) std::abort();
  if (found->span.begin >= found->span.end || found->span.end > code_points(query)) std::abort();
  const std::size_t at = query.find(found->text);
  if (found->text.empty() || at == std::string_view::npos) std::abort();
  if (found->rest.size() != query.size() - found->text.size() + 1) std::abort();
  if (code_points(found->text) != found->span.end - found->span.begin) std::abort();
  return 0;
}
