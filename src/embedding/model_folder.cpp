#include "embedding/model_folder.h"

#include <string>
#include <vector>

#include "embedding/model_load_error.h"

namespace ostrivane {

std::string model_folder_name(const std::filesystem::path& dir) {
  const std::filesystem::path normal = dir.lexically_normal();
  // "models/all-MiniLM-L6-v2/" has an empty last component.
  return (normal.has_filename() ? normal : normal.parent_path()).filename().string();
}

BertConfig read_model_config(const std::filesystem::path& file, std::size_t max_pieces) {
  BertConfig config = read_bert_config(file);
  if (config.max_position_embeddings < max_pieces) {
    throw ModelLoadError(file.string() + " has fewer positions than the " +
                         std::to_string(max_pieces) + " pieces a text may have");
  }
  return config;
}

WordPieceTokenizer read_model_tokenizer(const std::filesystem::path& file, std::size_t vocab_size,
                                        std::size_t max_pieces) {
  std::vector<std::string> vocabulary;
  try {
    vocabulary = read_vocabulary(file);
  } catch (const VocabularyError& e) {
    throw ModelLoadError(e.what());
  }
  if (vocabulary.size() != vocab_size) {
    throw ModelLoadError(file.string() + " has " + std::to_string(vocabulary.size()) +
                         " pieces, but the model's vocab_size is " + std::to_string(vocab_size));
  }
  try {
    return WordPieceTokenizer(vocabulary, max_pieces);
  } catch (const VocabularyError& e) {
    throw ModelLoadError(file.string() + ": " + e.what());
  }
}

}  // namespace ostrivane
