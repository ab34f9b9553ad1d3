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

#if defined(PELMORA_ON_KERNFS)
#include <memory>

#include "kernfs_tree.h"
#endif

// The same tests build twice: over the trees as they are, where the layer's
// branch for captured trees serves, and (PELMORA_ON_KERNFS) over each tree
// served kernfs-like through FUSE, where its sysfs branch serves.
class LayerTest : public ::testing::Test {
protected:
#if defined(PELMORA_ON_KERNFS)
    void SetUp() override
    {
        if (!kernfs_available()) GTEST_SKIP() << "NOTICE: /dev/fuse is absent: the sysfs branch goes untested here";
        layer_test::reset();
    }
    void TearDown() override
    {
        layer_test::reset();
        mounts_.clear();
    }

    // The tree requests read from, for the rest of the test: served as
    // sysfs serves it. Changes to `tree` show at the next read.
    void use(const FixtureTree& tree)
    {
        mounts_.push_back(std::make_unique<KernfsMount>(tree.root()));
        layer_test::use_tree(mounts_.back()->root());
        layer_test::treat_fuse_as_sysfs(true);
    }

private:
    std::vector<std::unique_ptr<KernfsMount>> mounts_;

protected:
#else
    void SetUp() override { layer_test::reset(); }
    void TearDown() override { layer_test::reset(); }

    // The tree requests read from, for the rest of the test.
    void use(const FixtureTree& tree) { layer_test::use_tree(tree.root()); }
#endif

    static const Lines& traces() { return layer_test::traces(); }
    static void clear_traces() { layer_test::clear_traces(); }
};

