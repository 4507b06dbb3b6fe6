// The reference fixture, testdata/minilm_reference.json, written by
// tools/make_fixture.py from the Python sentence-transformers stack: for each
// text, the reference token ids and embedding. OSTRIVANE_FIXTURE is its path.

#ifndef OSTRIVANE_SUPPORT_REFERENCE_CASES_H_
#define OSTRIVANE_SUPPORT_REFERENCE_CASES_H_

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrivane {

struct ReferenceCase {
  std::string name;
  std::string text;  // raw bytes, not always valid UTF-8
  std::vector<std::int32_t> ids;
  std::vector<float> embedding;
};

inline std::string bytes_from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

inline std::vector<ReferenceCase> read_reference_cases(const std::string& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot open " + file);
  const nlohmann::json fixture = nlohmann::json::parse(in);
  std::vector<ReferenceCase> cases;
  for (const auto& entry : fixture.at("cases")) {
    ReferenceCase reference;
    reference.name = entry.at("name").get<std::string>();
    reference.text = entry.contains("text_hex") ? bytes_from_hex(entry["text_hex"].get<std::string>())
                                                : entry.at("text").get<std::string>();
    reference.ids = entry.at("ids").get<std::vector<std::int32_t>>();
    reference.embedding = entry.at("embedding").get<std::vector<float>>();
    cases.push_back(std::move(reference));
  }
  return cases;
}

}  // namespace ostrivane

#endif  // OSTRIVANE_SUPPORT_REFERENCE_CASES_H_
