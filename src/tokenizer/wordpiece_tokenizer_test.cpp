#include "wordpiece_tokenizer.h"

#include <gtest/gtest.h>

namespace ostrivane {
namespace {

TEST(WordPieceTokenizer, Placeholder) {}

}  // namespace
}  // namespace ostrivane
