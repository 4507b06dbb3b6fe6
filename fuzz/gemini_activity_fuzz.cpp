// libFuzzer harness for the reading of a Gemini Takeout: the input, split at NUL bytes, is a
// series of activity items, each read and gathered as the importer does. Every item that parses
// as JSON must be read or refused with MalformedConversation, and every conversation gathered
// must have turn text, a URL and a date; anything else (another exception, a crash, a leak,
// undefined behaviour) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "importer/gemini_activity.h"
#include "importer/gemini_conversations.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ostrivane::importer::GeminiConversations gathered;
  while (!input.empty()) {
    const std::string_view item = input.substr(0, input.find('\0'));
    input.remove_prefix(std::min(input.size(), item.size() + 1));
    const nlohmann::json object = nlohmann::json::parse(item, nullptr, false);
    if (object.is_discarded()) continue;
    try {
      gathered.add(ostrivane::importer::gemini_activity(object, ostrivane::importer::PlatformTable::builtin()));
    } catch (const ostrivane::importer::MalformedConversation&) {
    }
  }
  for (const ostrivane::ChatLog& conversation : gathered.take_conversations()) {
    if (conversation.content.empty() || !conversation.url || !conversation.timestamp) std::abort();
  }
  return 0;
}
