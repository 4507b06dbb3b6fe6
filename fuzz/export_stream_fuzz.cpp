// libFuzzer harness for the splitting of a conversations file into records. Every input must end
// in records and then either the end or an ExportError; the records of an array must start with
// a character that can start a JSON value, and no record may hold a line break in JSON Lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "importer/export_errors.h"
#include "importer/export_stream.h"

namespace {

class BytesSource : public ostrivane::importer::ByteSource {
 public:
  explicit BytesSource(std::string_view bytes) : bytes_(bytes) {}
  // Hands out at most 7 bytes at a time so that records straddle reads.
  std::size_t read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, bytes_.size(), std::size_t{7}});
    bytes_.copy(buffer, n);
    bytes_.remove_prefix(n);
    return n;
  }
  std::uint64_t size() const override { return 0; }

 private:
  std::string_view bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BytesSource source(std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    ostrivane::importer::ExportStream stream(source);
    while (std::optional<ostrivane::importer::ExportItem> item = stream.next()) {
      if (item->text.empty() && !item->problem) std::abort();
      if (item->position.starts_with("line") && item->text.find('\n') != std::string::npos) std::abort();
      if (item->position.starts_with("conversation") &&
          std::string_view(",] \t\r\n").find(item->text.front()) != std::string_view::npos) {
        std::abort();
      }
    }
  } catch (const ostrivane::importer::ExportError&) {
  }
  return 0;
}
