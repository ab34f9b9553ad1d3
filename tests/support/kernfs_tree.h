// A kernfs-like view of a power-supply tree for tests: support/kernfs.py
// serves a directory through FUSE at a mount point of its own, regenerating
// each file at every read at offset 0, capping it at a page and failing
// reads through descriptors of removed entries with ENODEV. With
// layer_test::treat_fuse_as_sysfs the layer takes it for sysfs, so its
// sysfs branch runs; a test changes values in the directory served.
#pragma once

#include <sys/types.h>

#include <string>

// Whether FUSE can be used here at all: /dev/fuse exists. Where it does, a
// mount that fails is a failure, never a skip.
bool kernfs_available();

class KernfsMount {
public:
    // Serves `backing` until destroyed; throws when it cannot be mounted.
    explicit KernfsMount(const std::string& backing);
    ~KernfsMount();
    KernfsMount(const KernfsMount&) = delete;
    KernfsMount& operator=(const KernfsMount&) = delete;

    const std::string& root() const { return root_; }

private:
    std::string root_;
    pid_t server_ = -1;
};
