// The fixture of the tests of the vector store: a store in a temporary directory of the test's
// own, opened and opened again with the Embedder each test names (the model's, or the fake one
// where the test hands in vectors of its own).

#ifndef OSTRIVANE_SUPPORT_STORE_FIXTURE_H_
#define OSTRIVANE_SUPPORT_STORE_FIXTURE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "embedding/embedder.h"
#include "support/temp_dir.h"
#include "vectorstore/vector_store.h"

namespace ostrivane::testing {

class StoreFixture : public ::testing::Test {
 protected:
  // The store's directory is `dir` under the temporary directory; the store creates it (and any
  // missing parent) on its first opening.
  explicit StoreFixture(const std::filesystem::path& dir = "store") : dir_(temp_.path() / dir) {}

  const std::filesystem::path& store_dir() const { return dir_; }
  std::filesystem::path database() const { return dir_ / "store.sqlite3"; }

  // Closes store_ when it is open, then opens store_dir() with `embedder` and `options` into
  // store_, which it returns. Throws as vectorstore::Store's constructor does, store_ then empty.
  vectorstore::Store& reopen_store(std::shared_ptr<const Embedder> embedder,
                                   const vectorstore::StoreOptions& options = {}) {
    store_.reset();
    store_ = std::make_unique<vectorstore::Store>(dir_, std::move(embedder), options);
    return *store_;
  }

  TempDir temp_;
  std::unique_ptr<vectorstore::Store> store_;  // closed before temp_ is removed

 private:
  const std::filesystem::path dir_;
};

}  // namespace ostrivane::testing

#endif  // OSTRIVANE_SUPPORT_STORE_FIXTURE_H_
