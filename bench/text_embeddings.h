// Many texts embedded at once, for the benchmarks that make their inputs with the model.
#ifndef OSTRIVANE_BENCH_TEXT_EMBEDDINGS_H_
#define OSTRIVANE_BENCH_TEXT_EMBEDDINGS_H_

#include <string>
#include <vector>

namespace ostrivane::bench {

// The embeddings of `texts` by the tests' model (testing::shared_model()), row after row in the
// order given, computed on `threads` threads (each pass on one: the caller sets OpenBLAS to one
// thread). Throws what the model throws.
std::vector<float> embed_texts(const std::vector<std::string>& texts, unsigned threads);

}  // namespace ostrivane::bench

#endif  // OSTRIVANE_BENCH_TEXT_EMBEDDINGS_H_
