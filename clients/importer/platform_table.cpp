#include "importer/platform_table.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "importer/export_errors.h"
#include "platforms_json.h"

namespace ostrivane::importer {
namespace {

constexpr std::string_view ID_SEGMENT = "{id}";
constexpr std::string_view ANY_SEGMENT = "*";

bool is_id_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The segments of a path after its leading '/', without the empty one a trailing '/' leaves.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.ends_with('/')) path.remove_suffix(1);
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    if (path.empty()) parts.emplace_back();
  }
  return parts;
}

bool is_id(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_id_character);
}

std::string with_id(const std::string& pattern, std::string_view id) {
  std::string url = pattern;
  const std::size_t at = url.find("{id}");
  url.replace(at, 4, id);
  return url;
}

}  // namespace

const PlatformTable& PlatformTable::builtin() {
  static const PlatformTable table(PLATFORMS_JSON);
  return table;
}

PlatformTable::PlatformTable(std::string_view json) {
  try {
    const nlohmann::json document = nlohmann::json::parse(json);
    for (const nlohmann::json& entry : document.at("platforms")) {
      Rule rule{entry.at("name").get<std::string>(), {}, {}, entry.at("canonical").get<std::string>()};
      for (const nlohmann::json& host : entry.at("hosts")) rule.hosts.push_back(lower(host.get<std::string>()));
      for (const nlohmann::json& entry_path : entry.at("paths")) {
        const std::string path = entry_path.get<std::string>();
        PathPattern pattern;
        for (std::string_view segment : segments(path)) pattern.emplace_back(segment);
        if (std::count(pattern.begin(), pattern.end(), ID_SEGMENT) != 1) {
          throw std::invalid_argument("a path without exactly one {id}: " + path);
        }
        rule.paths.push_back(std::move(pattern));
      }
      if (rule.canonical.find("{id}") == std::string::npos) {
        throw std::invalid_argument("canonical address without {id}: " + rule.canonical);
      }
      rules_.push_back(std::move(rule));
    }
  } catch (const nlohmann::json::exception& error) {
    throw std::invalid_argument(std::string("not a platform table: ") + error.what());
  }
}

const PlatformTable::Rule& PlatformTable::rule_named(std::string_view platform) const {
  for (const Rule& rule : rules_) {
    if (rule.name == platform) return rule;
  }
  throw MalformedConversation("unknown platform " + std::string(platform));
}

std::string PlatformTable::conversation_url(std::string_view platform, std::string_view id) const {
  const Rule& rule = rule_named(platform);
  if (!is_id(id)) {
    throw MalformedConversation("the conversation's id is missing or not a plain id");
  }
  return with_id(rule.canonical, id);
}

std::string PlatformTable::canonical_url(std::string_view url) const {
  std::optional<Conversation> conversation = conversation_at(url);
  return conversation ? std::move(conversation->url) : std::string(url);
}

std::optional<PlatformTable::Conversation> PlatformTable::conversation_at(std::string_view url) const {
  const std::string scheme = lower(url.substr(0, url.find("://")));
  if (url.find("://") == std::string_view::npos || (scheme != "https" && scheme != "http")) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  authority = authority.substr(0, authority.find(':'));
  const std::string host = lower(authority);
  const std::vector<std::string_view> parts = segments(path);
  for (const Rule& rule : rules_) {
    if (std::find(rule.hosts.begin(), rule.hosts.end(), host) == rule.hosts.end()) continue;
    for (const PathPattern& pattern : rule.paths) {
      if (pattern.size() != parts.size()) continue;
      std::string_view id;
      bool matches = true;
      for (std::size_t i = 0; i < parts.size() && matches; ++i) {
        if (pattern[i] == ID_SEGMENT) {
          id = parts[i];
          matches = is_id(id);
        } else {
          matches = pattern[i] == ANY_SEGMENT ? !parts[i].empty() : pattern[i] == parts[i];
        }
      }
      if (matches) return Conversation{rule.name, with_id(rule.canonical, id)};
    }
  }
  return std::nullopt;
}

}  // namespace ostrivane::importer
