/*
 * Tests the embedding model's results and its handling of damaged files. The first fixture shares
 * two models across its suite, one built with default settings and one with FP32, and compares
 * them with stored references, with each other, and batched against single. The second gives each
 * test a temporary model directory: a test damages a file there, and expect_load_error() loads the
 * directory and looks for the file or tensor in the message. Tests that try several kinds of
 * damage must undo each before the next, or an earlier fault could hide a later one.
 */
#include "embedding/embedding_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/cosine.h"
#include "support/model.h"
#include "support/reference_cases.h"

namespace ostrivane {
namespace {

const std::filesystem::path MODEL_DIR = testing::model_directory();

using testing::cosine;

// Whether /proc/cpuinfo lists `flag` for the processor.
bool processor_has(const std::string& flag) {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    // The added spaces make this a whole-word match, even for the last flag on the line. Only the
    // first "flags" line is looked at; if the file cannot be opened, the loop never runs and the
    // answer is false.
    if (line.rfind("flags", 0) == 0) return (line + " ").find(" " + flag + " ") != std::string::npos;
  }
  return false;
}

// The model on the fastest path this machine offers (model_) and on fp32 (fp32_).
class EmbeddingModelTest : public ::testing::Test {
 protected:
  // Each model loads the full weights, so the pair is made once for the suite instead of once per
  // test.
  static void SetUpTestSuite() {
    model_ = new EmbeddingModel(MODEL_DIR);
    fp32_ = new EmbeddingModel(MODEL_DIR, Precision::FP32);
  }
  static void TearDownTestSuite() {
    delete model_;
    delete fp32_;
  }
  static EmbeddingModel* model_;
  static EmbeddingModel* fp32_;
};

EmbeddingModel* EmbeddingModelTest::model_ = nullptr;
EmbeddingModel* EmbeddingModelTest::fp32_ = nullptr;

TEST_F(EmbeddingModelTest, Fp32MatchesTheReferenceEmbeddings) {
  ASSERT_EQ(fp32_->dimension(), 384u);
  EXPECT_EQ(fp32_->kernel_name(), "fp32 (OpenBLAS sgemm)");
  EXPECT_EQ(fp32_->name(), "all-MiniLM-L6-v2");
  const std::vector<ReferenceCase> cases = read_reference_cases(OSTRIVANE_FIXTURE);
  // With an empty or cut fixture the loop below would check little or nothing and still pass.
  ASSERT_GE(cases.size(), 30u);
  for (const ReferenceCase& reference : cases) {
    SCOPED_TRACE(reference.name);
    const std::vector<float> embedding = fp32_->embed(reference.text);
    ASSERT_EQ(embedding.size(), reference.embedding.size());
    double norm = 0;
    // This is the squared length, summed in double so that the sum adds little rounding of its
    // own; within 1e-5 of 1 it puts the length within about 5e-6 of 1.
    for (float v : embedding) norm += static_cast<double>(v) * v;
    EXPECT_NEAR(norm, 1.0, 1e-5);
    // The reference differs only by float rounding (cosine 1 - 1e-8 here);
    // a wrong step of the encoder costs far more than 1e-5.
    EXPECT_GE(cosine(embedding, reference.embedding), 0.99999);
  }
}

// The accuracy guard: every path this machine runs keeps every fixture text
// within cosine 0.999 of the fp32 reference, one text at a time and in one
// batch. The paths that ran are printed and recorded in the test's XML
// output, so a green run on a machine without AMX cannot pass for one with it.
TEST_F(EmbeddingModelTest, EveryPathStaysWithinTheGuardOfTheReference) {
  const std::vector<ReferenceCase> cases = read_reference_cases(OSTRIVANE_FIXTURE);
  std::vector<std::vector<TokenId>> sequences;
  // The batch takes the fixture's own ids while embed() below tokenises the text, so a tokeniser
  // that disagrees with the fixture shows up as a gap between the two.
  for (const ReferenceCase& reference : cases) sequences.push_back(reference.ids);
  std::string paths;
  for (const EmbeddingModel* model : {fp32_, model_}) {
    SCOPED_TRACE(model->kernel_name());
    paths += (paths.empty() ? "" : "; ") + model->kernel_name();
    const auto batched = model->embed_pieces(sequences, 2);
    ASSERT_EQ(batched.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      const std::vector<float> single = model->embed(cases[i].text);
      EXPECT_GE(cosine(single, cases[i].embedding), 0.999);
      EXPECT_GE(cosine(batched[i], cases[i].embedding), 0.999);
      // Padding that leaked into attention or pooling would cost far more.
      EXPECT_GE(cosine(batched[i], single), 0.99999);
    }
  }
  std::cout << "embedding paths exercised: " << paths << "\n";
  RecordProperty("embedding_paths", paths);
  // A processor with AMX must get the AMX path unless oneDNN is told otherwise.
  if (processor_has("amx_bf16") && std::getenv("DNNL_MAX_CPU_ISA") == nullptr) {
    EXPECT_NE(model_->kernel_name().find("AMX"), std::string::npos) << model_->kernel_name();
  }
}

TEST_F(EmbeddingModelTest, BatchesGiveTheResultsOfSingleTextsWhateverTheirLengthsAndThreads) {
  // Lengths around the 16-row padding step, a full window and a one-piece
  // sequence, in an order that makes every sequence but one padded.
  const std::vector<std::string> texts = {
      "short", std::string(600, 'a') + " b c d e f g h i j k l m n o p q r s", "tiny",
      [] {
        // 300 words are at least 300 pieces, so encode() cuts this text to a full window.
        std::string text;
        for (int i = 0; i < 300; ++i) text += "window ";
        return text;
      }(),
      "fifteen pieces are about what this sentence holds, roughly speaking"};
  std::vector<std::vector<TokenId>> sequences;
  for (const std::string& text : texts) sequences.push_back(model_->tokenizer().encode(text));
  // The shortest sequence there can be; it has no entry in `texts`, hence the bound check on `i`
  // in the loop below.
  sequences.push_back({model_->tokenizer().cls_id()});
  // There are six sequences, so 8 threads also covers having more threads than sequences.
  for (std::size_t threads : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    const auto batched = model_->embed_pieces(sequences, threads);
    ASSERT_EQ(batched.size(), sequences.size());
    for (std::size_t i = 0; i < sequences.size(); ++i) {
      SCOPED_TRACE(i);
      // A batch of one has no longer neighbour to be padded to, which makes it the baseline for
      // the padded result.
      const std::vector<TokenId> alone[] = {sequences[i]};
      // Near equality rather than exact, because products of different shapes may round
      // differently; the check against fp32 below is looser since it may also cross precisions.
      EXPECT_GE(cosine(batched[i], model_->embed_pieces(alone).front()), 0.99999);
      if (i < texts.size()) {
        EXPECT_GE(cosine(batched[i], fp32_->embed(texts[i])), 0.999);
      }
    }
  }
}

TEST_F(EmbeddingModelTest, BadBatchesAreRefusedBeforeAnyWork) {
  const TokenId cls = model_->tokenizer().cls_id();
  // In turn: an empty sequence beside a good one, a negative id, the first id past the end of the
  // vocabulary, and 513 ids, one more than the model's 512 positions.
  const std::vector<std::vector<std::vector<TokenId>>> bad = {
      {{cls, 7592}, {}},
      {{cls, -1}},
      {{cls, 30522}},
      {std::vector<TokenId>(513, cls)},
  };
  for (const EmbeddingModel* model : {fp32_, model_}) {
    SCOPED_TRACE(model->kernel_name());
    for (const auto& batch : bad) EXPECT_THROW(model->embed_pieces(batch), std::invalid_argument);
    const std::vector<std::vector<TokenId>> good = {{cls}};
    // The batch itself is good here, so only the thread count of 0 can be the cause of the
    // refusal.
    EXPECT_THROW(model->embed_pieces(good, 0), std::invalid_argument);
    // An empty batch is no error: it gives an empty result.
    EXPECT_TRUE(model->embed_pieces({}).empty());
    // Many short sequences at once must still come back as one row each.
    EXPECT_EQ(model->embed_pieces(std::vector<std::vector<TokenId>>(40, {cls, cls}), 2).size(), 40u);
  }
}

TEST_F(EmbeddingModelTest, SeparatesUnrelatedTextsAndKeepsParaphrasesClose) {
  const auto cat = model_->embed("The cat sat on the mat.");
  const auto kitten = model_->embed("A kitten was sitting on the rug.");
  const auto tax = model_->embed("Quarterly corporate tax filings are due in April.");
  // Compares two similarities instead of fixing either one: if the cat and tax texts score 0.1,
  // the cat and kitten texts must score above 0.4.
  EXPECT_GT(cosine(cat, kitten), cosine(cat, tax) + 0.3);
}

TEST_F(EmbeddingModelTest, ConcurrentCallsGiveTheSerialResults) {
  // Covers the empty text, plain ASCII, accents, Chinese characters, one 3000-letter word and
  // bytes that are not valid UTF-8.
  const std::vector<std::string> texts = {
      "", "hello world", "Caf\u00e9 cr\u00e8me", "\u6211\u559c\u6b22\u5b66\u4e60",
      std::string(3000, 'z') + " tail", "invalid \xff\xfe bytes"};
  std::string long_text;
  // More words than a text may have pieces, so this one takes the truncating path.
  for (int i = 0; i < 300; ++i) long_text += "conversation ";
  std::vector<std::string> all = texts;
  all.push_back(long_text);

  std::vector<std::vector<float>> serial;
  // Computed before any thread starts, as the baseline the threads are held to exactly.
  for (const std::string& text : all) serial.push_back(model_->embed(text));

  constexpr int THREADS = 4;
  constexpr int ROUNDS = 3;
  // One counter per thread: distinct elements can be written concurrently without a lock.
  std::vector<int> mismatches(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < ROUNDS; ++round) {
        // Each thread walks the texts from a different starting point.
        for (std::size_t i = 0; i < all.size(); ++i) {
          // With seven texts, thread 3 goes 3, 4, 5, 6, 0, 1, 2, so different texts tend to be in
          // the model at the same time.
          const std::size_t k = (i + static_cast<std::size_t>(t)) % all.size();
          if (model_->embed(all[k]) != serial[k]) ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(THREADS, 0));
}

// Builds damaged copies of the model directory and checks the load errors.
class ModelFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel out of each other's directory;
    // the removal below clears what an earlier run with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrivane_model_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    for (const char* name : {"config.json", "vocab.txt"}) {
      std::filesystem::copy_file(MODEL_DIR / name, dir_ / name);
    }
    // Linked rather than copied because the weights are large. Until write() replaces the link,
    // this name leads to the real model file.
    std::filesystem::create_symlink(MODEL_DIR / "model.safetensors", dir_ / "model.safetensors");
  }
  // remove_all() deletes a symbolic link itself and does not follow it, so the real weights stay.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  void write(const std::string& name, const std::string& contents) {
    // Must come before the write: opening the link for output would follow it and overwrite the
    // weights in MODEL_DIR.
    std::filesystem::remove(dir_ / name);
    // The temporary stream closes at the end of this statement, so the contents are on file before
    // a model is loaded.
    std::ofstream(dir_ / name, std::ios::binary) << contents;
  }

  // Rewrites model.safetensors with `edit` applied to its JSON header.
  void edit_header(const std::function<void(nlohmann::json&)>& edit) {
    // Starts from the original file each time, so successive edits do not add up.
    const std::string original = read(MODEL_DIR / "model.safetensors");
    std::uint64_t size = 0;
    // A safetensors file opens with the header's length as 8 little-endian bytes, then the JSON
    // header, then the tensor data. The plain copy relies on a little-endian host.
    std::memcpy(&size, original.data(), sizeof size);
    nlohmann::json header = nlohmann::json::parse(original.substr(8, size));
    edit(header);
    const std::string text = header.dump();
    // The edit may change the header's length, so the prefix is rebuilt. The data can follow
    // unchanged because tensor offsets count from the end of the header.
    const std::uint64_t new_size = text.size();
    write("model.safetensors", std::string(reinterpret_cast<const char*>(&new_size), 8) + text +
                                   original.substr(8 + size));
  }

  // Loading must fail with a ModelLoadError whose message holds each of `parts`.
  void expect_load_error(const std::vector<std::string>& parts) {
    try {
      EmbeddingModel model(dir_);
      // Reached only if the constructor did not throw. An exception of another type is not caught
      // here and fails the test as well.
      ADD_FAILURE() << "the model loaded";
    } catch (const ModelLoadError& e) {
      for (const std::string& part : parts) {
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos)
            << "\"" << e.what() << "\" does not mention " << part;
      }
    }
  }

  std::filesystem::path dir_;
};

TEST_F(ModelFilesTest, MissingFilesAreNamed) {
  for (const char* name : {"config.json", "vocab.txt", "model.safetensors"}) {
    SCOPED_TRACE(name);
    // Reading follows the link, so putting the weights back leaves a real copy in its place.
    const std::string saved = read(dir_ / name);
    std::filesystem::remove(dir_ / name);
    expect_load_error({(dir_ / name).string()});
    // Restored so that the next round has exactly one file missing.
    write(name, saved);
  }
}

TEST_F(ModelFilesTest, DamagedConfigAndVocabularyAreNamed) {
  const std::string config = read(dir_ / "config.json");
  const std::string vocabulary = read(dir_ / "vocab.txt");
  struct Case {
    const char* file;
    std::string contents;
  };
  // Each case breaks one thing in one file. The config cases go from broken JSON and a wrong
  // top-level type to single missing or unusable values; in the vocabulary cases, the halved list
  // and the two-word list fall short of vocab_size.
  const Case cases[] = {
      {"config.json", "{\"hidden_size\": 384"},
      {"config.json", "[1, 2]"},
      {"config.json", [&] {
         auto json = nlohmann::json::parse(config);
         json.erase("num_attention_heads");
         return json.dump();
       }()},
      {"config.json", [&] {
         auto json = nlohmann::json::parse(config);
         // Converted to an unsigned size without a check, this would become a huge number.
         json["hidden_size"] = -384;
         return json.dump();
       }()},
      {"config.json", [&] {
         auto json = nlohmann::json::parse(config);
         json["hidden_act"] = "relu";
         return json.dump();
       }()},
      {"config.json", [&] {
         auto json = nlohmann::json::parse(config);
         // Fewer than the 256 pieces a text may have, which load_config() refuses.
         json["max_position_embeddings"] = 128;
         return json.dump();
       }()},
      {"config.json", [&] {
         auto json = nlohmann::json::parse(config);
         // A value of the wrong type must end in a ModelLoadError too, not in an exception of the
         // JSON library.
         json["hidden_act"] = 5;
         return json.dump();
       }()},
      {"config.json", [&] {
         auto json = nlohmann::json::parse(config);
         // The key is present but null, which differs from the key being absent.
         json["position_embedding_type"] = nullptr;
         return json.dump();
       }()},
      {"config.json", [&] {
         auto json = nlohmann::json::parse(config);
         // Finite as a double but far beyond the largest float, about 3.4e38.
         json["layer_norm_eps"] = 1e300;
         return json.dump();
       }()},
      {"vocab.txt", vocabulary.substr(0, vocabulary.size() / 2)},
      {"vocab.txt", "hello\nworld\n"},
      {"vocab.txt", [&] {
         std::string renamed = vocabulary;
         // Keeps the number of lines, so the size check passes and the missing special token
         // itself has to be noticed.
         renamed.replace(renamed.find("[SEP]"), 5, "[SEPX]");
         return renamed;
       }()},
  };
  for (const Case& c : cases) {
    // A prefix is enough to tell the cases apart; a whole vocabulary would flood the output.
    SCOPED_TRACE(c.contents.substr(0, 60));
    write(c.file, c.contents);
    expect_load_error({(dir_ / c.file).string()});
    // Both files are restored, whichever was damaged, so each case starts from a good directory.
    write("config.json", config);
    write("vocab.txt", vocabulary);
  }
}

TEST_F(ModelFilesTest, TruncatedOrCorruptWeightsAreNamed) {
  const std::string weights = read(MODEL_DIR / "model.safetensors");
  const std::string safetensors = (dir_ / "model.safetensors").string();
  // The first five cut the file at different depths, from nothing at all through half of the
  // 8-byte length to one byte short. The last three have a full length field, followed by text
  // that is not JSON, by JSON that is not an object, or stating a length far beyond the file.
  // Their explicit sizes (8 + 8 = 16 and 8 + 2 = 10) are needed because a string literal would
  // otherwise end at its first zero byte.
  const std::string cases[] = {
      "",
      weights.substr(0, 4),
      weights.substr(0, 64),                       // the header is cut
      weights.substr(0, weights.size() / 2),       // the tensors are cut
      weights.substr(0, weights.size() - 1),
      std::string("\x08\0\0\0\0\0\0\0not json", 16),
      std::string("\x02\0\0\0\0\0\0\0[]", 10),
      std::string("\xff\xff\xff\xff\xff\xff\xff\xff{}", 10),
  };
  for (const std::string& contents : cases) {
    SCOPED_TRACE(contents.size());
    write("model.safetensors", contents);
    expect_load_error({safetensors});
  }
}

TEST_F(ModelFilesTest, TensorsThatDisagreeWithTheConfigAreNamed) {
  const std::string safetensors = (dir_ / "model.safetensors").string();
  // A tensor from the middle of the model, so its name in the message shows that the error points
  // at the right one.
  const std::string query = "encoder.layer.3.attention.self.query.weight";

  edit_header([&](nlohmann::json& header) { header.erase(query); });
  expect_load_error({safetensors, query});

  // I32 is as wide as F32, so the byte count still fits and only the type can give the fault away.
  edit_header([&](nlohmann::json& header) { header[query]["dtype"] = "I32"; });
  expect_load_error({safetensors, query, "I32"});

  // 192 * 768 = 384 * 384 = 147456, so the element count is right and only comparing the shape
  // itself can catch it.
  edit_header([&](nlohmann::json& header) { header[query]["shape"] = {192, 768}; });
  expect_load_error({safetensors, query, "[192, 768]"});

  // One column too many: 384 * 385 needs 384 more floats than the tensor's data holds.
  edit_header([&](nlohmann::json& header) { header[query]["shape"] = {384, 385}; });
  expect_load_error({safetensors, query});

  edit_header([&](nlohmann::json& header) {
    // An end offset of 2^40 bytes, well past the end of the file.
    header[query]["data_offsets"] = {0, std::uint64_t{1} << 40};
  });
  expect_load_error({safetensors, query});

  // A fractional dimension must be refused, not rounded down to the 384 that would fit.
  edit_header([&](nlohmann::json& header) { header[query]["shape"] = {384.5, 384}; });
  expect_load_error({safetensors, query});

  // Neither offset fits an unsigned 64-bit integer: one is negative and fractional, the other too
  // large.
  edit_header([&](nlohmann::json& header) { header[query]["data_offsets"] = {-1.5, 1e30}; });
  expect_load_error({safetensors, query});

  // A weight that is not a number.
  {
    std::string weights = read(MODEL_DIR / "model.safetensors");
    std::uint64_t size = 0;
    std::memcpy(&size, weights.data(), sizeof size);
    const auto header = nlohmann::json::parse(weights.substr(8, size));
    const std::uint64_t first = header[query]["data_offsets"][0];
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The tensor's bytes begin at 8 + size + first; the NaN replaces its fifth float, so a check
    // of the first value alone would miss it.
    std::memcpy(weights.data() + 8 + size + first + 4 * sizeof(float), &nan, sizeof nan);
    write("model.safetensors", weights);
    expect_load_error({safetensors, query});
  }

  // A config describing a bigger model than the weights.
  write("model.safetensors", read(MODEL_DIR / "model.safetensors"));
  auto config = nlohmann::json::parse(read(dir_ / "config.json"));
  // In each layer the tensors read before the intermediate weight depend on the hidden size alone,
  // so layer 0's intermediate weight is the first to disagree.
  config["intermediate_size"] = 2048;
  write("config.json", config.dump());
  expect_load_error({safetensors, "encoder.layer.0.intermediate.dense.weight"});
}

}  // namespace
}  // namespace ostrivane
