// Feeds arbitrary bytes to summarize and checks what must hold for any input:
// the sentences tile the text, and the summary is the text itself, empty, or
// some of its sentences in text order joined by single spaces. The first byte
// chooses max_sentences (-2 to 15); the rest is the text.

#include "summarizer.h"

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

// Sentences lie in text in order, with one white-space character (one to
// three bytes) between neighbours.
void check_tiling(std::string_view text, const std::vector<std::string_view>& sentences) {
  require(!sentences.empty());
  require(sentences.front().data() == text.data());
  require(sentences.back().data() + sentences.back().size() == text.data() + text.size());
  for (std::size_t i = 0; i + 1 < sentences.size(); ++i) {
    const std::ptrdiff_t gap = sentences[i + 1].data() - (sentences[i].data() + sentences[i].size());
    require(gap >= 1 && gap <= 3);
  }
}

// Checks that summary is `count` non-empty sentences with rising indices,
// joined by single spaces. Taking the lowest index whose sentence fits is
// safe: a sentence that ends at a break can never reappear inside another one
// followed by white space, since that white space would be a break too.
void check_selection(std::string_view summary, const std::vector<std::string_view>& sentences, std::size_t count) {
  std::size_t pos = 0;
  std::size_t next_index = 0;
  for (std::size_t taken = 0; taken < count; ++taken) {
    if (taken > 0) {
      require(pos < summary.size() && summary[pos] == ' ');
      ++pos;
    }
    const std::string_view rest = summary.substr(pos);
    while (true) {
      require(next_index < sentences.size());
      const std::string_view sentence = sentences[next_index++];
      const bool fits = !sentence.empty() && rest.starts_with(sentence) &&
                        (rest.size() == sentence.size() || rest[sentence.size()] == ' ');
      if (fits) {
        pos += sentence.size();
        break;
      }
    }
  }
  require(pos == summary.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int max_sentences = data[0] % 18 - 2;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::vector<std::string_view> sentences = ostrivane::split_sentences(text);
  check_tiling(text, sentences);
  for (const std::string& word : ostrivane::words(text)) require(!word.empty());

  const std::string summary = ostrivane::summarize(text, max_sentences);
  const std::size_t keep = max_sentences < 0 ? 0 : static_cast<std::size_t>(max_sentences);
  if (text.empty() || sentences.size() <= keep) {
    require(summary == text);
  } else {
    check_selection(summary, sentences, keep);
  }
  return 0;
}
