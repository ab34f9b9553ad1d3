// The base of every native test: a clean layer before and after each test,
// trace lines captured.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Pelmora.h"
#include "fixture_tree.h"
#include "layer_controls.h"

using Lines = std::vector<std::string>;

class LayerTest : public ::testing::Test {
protected:
    void SetUp() override { layer_test::reset(); }
    void TearDown() override { layer_test::reset(); }

    // The tree requests read from, for the rest of the test.
    void use(const FixtureTree& tree) { layer_test::use_tree(tree.root()); }

    static const Lines& traces() { return layer_test::traces(); }
    static void clear_traces() { layer_test::clear_traces(); }
};

