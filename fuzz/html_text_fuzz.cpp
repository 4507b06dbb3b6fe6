// libFuzzer harness for the text of HTML. Every input must give text that is valid UTF-8
// whenever the input is and, unless the input holds a <pre> (whose white space stands as
// written), neither ends with white space nor holds three line breaks in a row (it may begin
// with the indentation of a nested list's item);
// anything else (an exception, a crash, undefined behaviour) is a finding.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "importer/html_text.h"

namespace {

// Whether `text` is UTF-8: each sequence whole, shortest, and no surrogate or code point past
// U+10FFFF.
bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                               : lead >= 0xF0 && lead < 0xF5                 ? 4
                                                                             : 0;
    if (length == 0 || i + length > text.size()) return false;
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string text = ostrivane::importer::html_text(html);
  if (is_utf8(html) && !is_utf8(text)) std::abort();
  std::string lowered(html);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered.find("<pre") != std::string::npos || text.empty()) return 0;
  constexpr std::string_view BLANKS = " \t\r\n\f";
  if (BLANKS.find(text.back()) != std::string_view::npos || text.find("\n\n\n") != std::string::npos) {
    std::abort();
  }
  return 0;
}
