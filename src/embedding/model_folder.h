// The folder a model of src/embedding loads from: its name, its config.json and its vocab.txt,
// read with the checks every such model makes.

#ifndef OSTRIVANE_EMBEDDING_MODEL_FOLDER_H_
#define OSTRIVANE_EMBEDDING_MODEL_FOLDER_H_

#include <cstddef>
#include <filesystem>
#include <string>

#include "embedding/bert_weights.h"
#include "tokenizer/wordpiece_tokenizer.h"

namespace ostrivane {

// The last component of `dir`, a trailing "/" aside: the model's name.
std::string model_folder_name(const std::filesystem::path& dir);

// The config.json `file` (read_bert_config), which must give at least `max_pieces` positions.
// Throws ModelLoadError naming the file otherwise.
BertConfig read_model_config(const std::filesystem::path& file, std::size_t max_pieces);

// The tokeniser over the vocab.txt `file`, which must hold `vocab_size` pieces, encoding at most
// `max_pieces` ids. Throws ModelLoadError naming the file when it cannot be read, has another
// size or lacks a marker.
WordPieceTokenizer read_model_tokenizer(const std::filesystem::path& file, std::size_t vocab_size,
                                        std::size_t max_pieces);

}  // namespace ostrivane

#endif  // OSTRIVANE_EMBEDDING_MODEL_FOLDER_H_
