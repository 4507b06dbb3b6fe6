#include "base/code_points.h"

namespace ostrivane {
namespace {

bool continues_sequence(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (char byte : text) {
    if (!continues_sequence(byte)) ++count;
  }
  return count;
}

std::string_view first_code_points(std::string_view text, std::size_t n) {
  std::size_t starts = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!continues_sequence(text[i]) && starts++ == n) return text.substr(0, i);
  }
  return text;
}

}  // namespace ostrivane
