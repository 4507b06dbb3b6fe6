// libFuzzer harness for the reading of one export record from its text, whichever the format
// (JSON Lines records and the deletion lines of backups, and ChatGPT and Claude conversations by
// their shape), and for the canonical URL rules. A record must be read or refused with MalformedConversation; a URL must
// come back unchanged or in one of the platforms' canonical forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "importer/export_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ostrivane::importer::PlatformTable& platforms = ostrivane::importer::PlatformTable::builtin();
  try {
    ostrivane::importer::read_export_record(text, platforms);
  } catch (const ostrivane::importer::MalformedConversation&) {
  }
  const std::string url = platforms.canonical_url(text);
  if (url != text && !url.starts_with("https://chatgpt.com/c/") && !url.starts_with("https://claude.ai/chat/") &&
      !url.starts_with("https://gemini.google.com/app/") && !url.starts_with("https://grok.com/c/")) {
    std::abort();
  }
  return 0;
}
