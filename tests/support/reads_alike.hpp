// Reading a record straight from the text must end as reading it through the tree does.
#pragma once

#include <expected>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json_record.hpp"

namespace qh::testing {

// Checks that json::parse gives the tree's record or the tree's message, and that the
// direct reader takes the text exactly when `direct`. Returns the tree's outcome.
template <class T>
std::expected<T, json::Error> expect_reads_alike(std::string_view text, bool direct) {
    auto tree = json::parse_tree<T>(text);
    const auto got = json::parse<T>(text);
    EXPECT_EQ(got.has_value(), tree.has_value()) << (tree ? got.error().message : tree.error().message);
    if (got.has_value() == tree.has_value()) {
        if (tree) {
            EXPECT_TRUE(*got == *tree);
        } else {
            EXPECT_EQ(got.error().message, tree.error().message);
        }
    }
    EXPECT_EQ(json::parse_direct<T>(text).has_value(), direct);
    return tree;
}

}  // namespace qh::testing
