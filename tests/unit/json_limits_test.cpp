// The reader's limit on the number of values, at its edge: documents of
// sixteen million values, too large for the quick loop's program, so they
// are in the slow one (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"

namespace {

qm::JsonFailure failure(std::string text) {
    auto doc = qm::readDocument(std::move(text));
    return doc ? qm::JsonFailure::none : doc.error();
}

// The root array and kMaxValues zeros: one value too many, refused before
// any tree is built.
TEST(JsonLimits, AnArrayOfOneValueTooMany) {
    std::string zeros = "[0";
    for (size_t i = 1; i < qm::kMaxValues; ++i) zeros += ",0";
    EXPECT_EQ(failure(zeros + "]"), qm::JsonFailure::tooMany);
}

TEST(JsonLimits, AnObjectOfOneMemberTooMany) {
    std::string members = "{";
    for (size_t i = 0; i < qm::kMaxValues; ++i) members += i ? ",\"\":0" : "\"\":0";
    EXPECT_EQ(failure(members + "}"), qm::JsonFailure::tooMany);
}

}  // namespace
