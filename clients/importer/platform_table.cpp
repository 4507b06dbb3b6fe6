#include "importer/platform_table.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "importer/conversation.h"
#include "importer/platforms_json.h"

namespace ostrivane::importer {
namespace {

// Longer URLs are not conversation addresses; the bound also keeps std::regex's recursion shallow.
constexpr std::size_t MAX_CANONICAL_URL_BYTES = 2048;

bool is_id_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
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
      Rule rule{entry.at("name").get<std::string>(), {},
                std::regex(entry.at("path").get<std::string>(), std::regex::ECMAScript),
                entry.at("canonical").get<std::string>()};
      for (const nlohmann::json& host : entry.at("hosts")) rule.hosts.push_back(lower(host.get<std::string>()));
      if (rule.canonical.find("{id}") == std::string::npos) {
        throw std::invalid_argument("canonical address without {id}: " + rule.canonical);
      }
      rules_.push_back(std::move(rule));
    }
  } catch (const nlohmann::json::exception& error) {
    throw std::invalid_argument(std::string("not a platform table: ") + error.what());
  } catch (const std::regex_error& error) {
    throw std::invalid_argument(std::string("a platform's path is not a regular expression: ") +
                                error.what());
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
  if (id.empty() || !std::all_of(id.begin(), id.end(), is_id_character)) {
    throw MalformedConversation("the conversation's id is missing or not a plain id");
  }
  return with_id(rule.canonical, id);
}

std::string PlatformTable::canonical_url(std::string_view url) const {
  if (url.size() > MAX_CANONICAL_URL_BYTES) return std::string(url);
  const std::string scheme = lower(url.substr(0, url.find("://")));
  if (url.find("://") == std::string_view::npos || (scheme != "https" && scheme != "http")) {
    return std::string(url);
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
  for (const Rule& rule : rules_) {
    if (std::find(rule.hosts.begin(), rule.hosts.end(), host) == rule.hosts.end()) continue;
    std::match_results<std::string_view::const_iterator> match;
    if (std::regex_match(path.begin(), path.end(), match, rule.path) && match.size() > 1) {
      return with_id(rule.canonical, std::string(match[1].first, match[1].second));
    }
  }
  return std::string(url);
}

}  // namespace ostrivane::importer
