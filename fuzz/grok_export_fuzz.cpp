// libFuzzer harness for the reader of one Grok export conversation. Every input that parses as
// JSON must either give a conversation with turn text and a URL, or be refused with
// MalformedConversation; anything else (another exception, a crash, a leak, undefined behaviour)
// is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "importer/grok_export.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json object = nlohmann::json::parse(data, data + size, nullptr, false);
  if (object.is_discarded()) return 0;
  try {
    const ostrivane::ChatLog conversation =
        ostrivane::importer::grok_conversation(object, ostrivane::importer::PlatformTable::builtin());
    if (conversation.content.empty() || !conversation.url) std::abort();
  } catch (const ostrivane::importer::MalformedConversation&) {
  }
  return 0;
}
