// Feeds arbitrary bytes to the turns of a conversation and the merge of an update, and checks what
// must hold for any input: the turns tile the text, each starting a line with a marker but the
// first; a merge with itself is SAME; the merged text holds the stored or the update's turns as
// its kind says. The first byte says where the stored text ends and the update begins.

#include "routes/turn_merge.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_tiling(std::string_view text) {
  const std::vector<std::string_view> turns = ostrivane::split_turns(text);
  require(turns.empty() == text.empty());
  const char* at = text.data();
  for (std::size_t i = 0; i < turns.size(); ++i) {
    require(turns[i].data() == at && !turns[i].empty());
    if (i > 0) require(turns[i].starts_with("User:") || turns[i].starts_with("Assistant:"));
    at += turns[i].size();
  }
  require(at == text.data() + text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = rest.empty() ? 0 : data[0] % (rest.size() + 1);
  const std::string_view stored = rest.substr(0, cut);
  const std::string_view update = rest.substr(cut);
  check_tiling(stored);
  check_tiling(update);
  for (std::string_view turn : ostrivane::split_turns(rest)) {
    const std::string normalised = ostrivane::normalised_turn(turn);
    require(normalised == ostrivane::normalised_turn(normalised));
  }
  require(ostrivane::merge_turns(stored, stored).kind == ostrivane::TurnMergeKind::SAME);
  const ostrivane::TurnMerge merge = ostrivane::merge_turns(stored, update);
  switch (merge.kind) {
    case ostrivane::TurnMergeKind::KEEP_STORED: require(merge.text == stored); break;
    case ostrivane::TurnMergeKind::MERGE:
      require(merge.text.size() <= stored.size() + update.size() + 2);
      break;
    default: require(merge.text == update); break;
  }
  return 0;
}
