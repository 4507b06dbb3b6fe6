#include "embedding/cross_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ostrivane {
namespace {

const std::filesystem::path RERANKER_DIR = OSTRIVANE_RERANKER_DIR;
constexpr TokenId CLS = 101, SEP = 102, BANG = 999, A = 1037, B = 1038, HELLO = 7592, WORLD = 2088;

std::string repeated(const std::string& word, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += word + " ";
  return text;
}

std::vector<TokenId> ids_of(std::initializer_list<std::vector<TokenId>> parts) {
  std::vector<TokenId> ids;
  for (const auto& part : parts) ids.insert(ids.end(), part.begin(), part.end());
  return ids;
}

class CrossEncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { model_ = new CrossEncoder(RERANKER_DIR, Precision::FP32); }
  static void TearDownTestSuite() { delete model_; }
  static CrossEncoder* model_;
};

CrossEncoder* CrossEncoderTest::model_ = nullptr;

TEST_F(CrossEncoderTest, PairsAreCutAndTypedAsTheHeaderSays) {
  struct Case {
    const char* name;
    std::string query, passage;
    std::vector<TokenId> ids;
    std::size_t passage_start;
  };
  const Case cases[] = {
      {"both short", "Hello", "world!", {CLS, HELLO, SEP, WORLD, BANG, SEP}, 3},
      {"both empty", "", "", {CLS, SEP, SEP}, 2},
      {"a long query is cut first", repeated("hello", 100), "a b",
       ids_of({{CLS}, std::vector<TokenId>(64, HELLO), {SEP, A, B, SEP}}), 66},
      {"a long passage fills what is left", "hello world", repeated("a", 300),
       ids_of({{CLS, HELLO, WORLD, SEP}, std::vector<TokenId>(251, A), {SEP}}), 4},
      {"both long", repeated("b", 80), repeated("a", 300),
       ids_of({{CLS}, std::vector<TokenId>(64, B), {SEP}, std::vector<TokenId>(189, A), {SEP}}),
       66},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PairPieces pair = model_->pair_pieces(c.query, c.passage);
    EXPECT_EQ(pair.ids, c.ids);
    EXPECT_EQ(pair.passage_start, c.passage_start);
    EXPECT_LE(pair.ids.size(), CrossEncoder::MAX_PIECES);
  }
}

TEST_F(CrossEncoderTest, ScoresRankRelevantPassagesFirstWhateverTheBatchAndThreads) {
  EXPECT_EQ(model_->name(), "ms-marco-MiniLM-L6-v2");
  EXPECT_EQ(model_->kernel_name(), "fp32 (OpenBLAS sgemm)");
  const std::string query = "How many people live in Berlin?";
  const std::vector<std::string> passages = {
      "New York City is famous for the Metropolitan Museum of Art.",
      "Berlin has a population of 3,520,031 registered inhabitants in an area of 891.82 square "
      "kilometers.",
      "",
      repeated("The city of Berlin counts its residents every year.", 40),
  };
  const std::vector<float> alone = [&] {
    std::vector<float> scores;
    for (const std::string& passage : passages) {
      scores.push_back(model_->score(query, std::span(&passage, 1)).front());
    }
    return scores;
  }();
  EXPECT_GT(alone[1], alone[0] + 5);
  EXPECT_GT(alone[3], alone[0]);
  for (std::size_t threads : {1u, 2u, 5u}) {
    SCOPED_TRACE(threads);
    const std::vector<float> batched = model_->score(query, passages, threads);
    ASSERT_EQ(batched.size(), passages.size());
    // Products of another shape may round otherwise: float rounding, far below a logit's step.
    for (std::size_t i = 0; i < passages.size(); ++i) EXPECT_NEAR(batched[i], alone[i], 1e-4);
  }
  EXPECT_TRUE(model_->score(query, {}).empty());
  EXPECT_THROW(model_->score(query, passages, 0), std::invalid_argument);
}

// A folder of a crafted reranker of the same files: the real vocabulary, a config of hidden
// size 4 and one layer, and a safetensors file written here from the tensors of `tensors()`.
class CraftedRerankerTest : public ::testing::Test {
 protected:
  struct Tensor {
    std::string dtype = "F32";
    std::vector<std::int64_t> shape;
  };

  void SetUp() override {
    std::filesystem::copy_file(RERANKER_DIR / "vocab.txt", dir() / "vocab.txt");
    write_config(2);
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

  void write_config(int types) {
    const nlohmann::json config = {
        {"architectures", {"BertForSequenceClassification"}},
        {"hidden_size", 4}, {"num_hidden_layers", 1}, {"num_attention_heads", 2},
        {"intermediate_size", 8}, {"vocab_size", 30522}, {"max_position_embeddings", 256},
        {"type_vocab_size", types}, {"layer_norm_eps", 1e-12}, {"hidden_act", "gelu"}};
    std::ofstream(dir() / "config.json") << config.dump();
  }

  // The tensors of a reranker of that shape, by name.
  static std::map<std::string, Tensor> tensors(int types = 2) {
    std::map<std::string, Tensor> all = {
        {"bert.embeddings.word_embeddings.weight", {"F32", {30522, 4}}},
        {"bert.embeddings.position_embeddings.weight", {"F32", {256, 4}}},
        {"bert.embeddings.token_type_embeddings.weight", {"F32", {types, 4}}},
        {"bert.embeddings.LayerNorm.weight", {"F32", {4}}},
        {"bert.embeddings.LayerNorm.bias", {"F32", {4}}},
        {"bert.pooler.dense.weight", {"F32", {4, 4}}},
        {"bert.pooler.dense.bias", {"F32", {4}}},
        {"classifier.weight", {"F32", {1, 4}}},
        {"classifier.bias", {"F32", {1}}},
    };
    const std::string layer = "bert.encoder.layer.0.";
    for (const char* name : {"attention.self.query", "attention.self.key", "attention.self.value",
                             "attention.output.dense"}) {
      all[layer + name + ".weight"] = {"F32", {4, 4}};
      all[layer + name + ".bias"] = {"F32", {4}};
    }
    all[layer + "intermediate.dense.weight"] = {"F32", {8, 4}};
    all[layer + "intermediate.dense.bias"] = {"F32", {8}};
    all[layer + "output.dense.weight"] = {"F32", {4, 8}};
    all[layer + "output.dense.bias"] = {"F32", {4}};
    for (const char* norm : {"attention.output.LayerNorm", "output.LayerNorm"}) {
      all[layer + norm + ".weight"] = {"F32", {4}};
      all[layer + norm + ".bias"] = {"F32", {4}};
    }
    return all;
  }

  // Writes model.safetensors holding `all`, each value a small number of its own.
  void write_weights(const std::map<std::string, Tensor>& all) {
    nlohmann::json header = nlohmann::json::object();
    std::string data;
    for (const auto& [name, tensor] : all) {
      std::int64_t count = 1;
      for (std::int64_t size : tensor.shape) count *= size;
      const std::size_t begin = data.size();
      for (std::int64_t i = 0; i < count; ++i) {
        const auto seed = static_cast<std::int64_t>(name.size());
        const float value = static_cast<float>((i * 7 + seed) % 13) / 26.0f;
        char bytes[sizeof value];
        std::memcpy(bytes, &value, sizeof value);
        data.append(bytes, sizeof value);
      }
      header[name] = {{"dtype", tensor.dtype}, {"shape", tensor.shape},
                      {"data_offsets", {begin, data.size()}}};
    }
    const std::string text = header.dump();
    const std::uint64_t size = text.size();
    std::ofstream out(dir() / "model.safetensors", std::ios::binary);
    out.write(reinterpret_cast<const char*>(&size), sizeof size);
    out << text << data;
  }

  // Loading must fail with a ModelLoadError whose message holds each of `parts`.
  void expect_load_error(const std::vector<std::string>& parts) {
    try {
      CrossEncoder model(dir());
      ADD_FAILURE() << "the model loaded";
    } catch (const ModelLoadError& e) {
      for (const std::string& part : parts) {
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos)
            << "\"" << e.what() << "\" does not mention " << part;
      }
    }
  }

  testing::TempDir dir_;
};

TEST_F(CraftedRerankerTest, AModelOfTheseFilesLoadsAndScores) {
  write_weights(tensors());
  const CrossEncoder model(dir());
  const std::vector<std::string> passages = {"world", ""};
  for (float score : model.score("hello", passages, 2)) EXPECT_TRUE(std::isfinite(score));
}

TEST_F(CraftedRerankerTest, MissingFilesAreNamed) {
  write_weights(tensors());
  for (const char* name : {"config.json", "vocab.txt", "model.safetensors"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path kept = dir() / "kept";
    std::filesystem::rename(dir() / name, kept);
    expect_load_error({(dir() / name).string()});
    std::filesystem::rename(kept, dir() / name);
  }
}

TEST_F(CraftedRerankerTest, TensorsOfAnotherShapeOrNameAreNamed) {
  const std::string weights = (dir() / "model.safetensors").string();
  struct Case {
    const char* name;
    std::function<void(std::map<std::string, Tensor>&)> edit;
    std::string tensor;
  };
  const Case cases[] = {
      {"two labels", [](auto& all) { all["classifier.weight"].shape = {2, 4}; },
       "classifier.weight"},
      {"no pooler", [](auto& all) { all.erase("bert.pooler.dense.weight"); },
       "bert.pooler.dense.weight"},
      {"a pooler of another width",
       [](auto& all) { all["bert.pooler.dense.weight"].shape = {4, 8}; },
       "bert.pooler.dense.weight"},
      {"a classifier in half precision", [](auto& all) { all["classifier.bias"].dtype = "F16"; },
       "classifier.bias"},
      {"a bare BertModel's names",
       [](auto& all) {
         std::map<std::string, Tensor> bare;
         for (auto& [name, tensor] : all) {
           bare[name.starts_with("bert.") ? name.substr(5) : name] = tensor;
         }
         all = bare;
       },
       "bert.embeddings.word_embeddings.weight"},
      {"one token type in a file of two",
       [](auto& all) { all["bert.embeddings.token_type_embeddings.weight"].shape = {1, 4}; },
       "bert.embeddings.token_type_embeddings.weight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, Tensor> all = tensors();
    c.edit(all);
    write_weights(all);
    expect_load_error({weights, c.tensor});
  }
}

TEST_F(CraftedRerankerTest, AModelOfOneTokenTypeIsRefused) {
  write_config(1);
  write_weights(tensors(1));
  expect_load_error({(dir() / "config.json").string(), "token type"});
}

}  // namespace
}  // namespace ostrivane
