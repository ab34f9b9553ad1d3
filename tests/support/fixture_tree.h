// A power-supply tree in a fresh temporary folder, copied from a captured
// one under tests/fixtures, that a test may then change.
#pragma once

#include <filesystem>
#include <map>
#include <string>

class FixtureTree {
public:
    // An empty tree, or a copy of tests/fixtures/<captured>.
    explicit FixtureTree(const std::string& captured = "");
    ~FixtureTree();
    FixtureTree(const FixtureTree&) = delete;
    FixtureTree& operator=(const FixtureTree&) = delete;

    const std::string& root() const { return root_; }

    // Writes the attribute as sysfs shows it, with a trailing line feed, and
    // its line of the entry's uevent with it; both in place.
    void set(const std::string& entry, const std::string& attribute, const std::string& value);
    // Writes the bytes exactly (the uevent line gets them without a final
    // line feed).
    void set_raw(const std::string& entry, const std::string& attribute, const std::string& bytes);
    // Removes the attribute file and its uevent line.
    void remove(const std::string& entry, const std::string& attribute);
    // What a hostile tree holds where an attribute belongs.
    void make_fifo(const std::string& entry, const std::string& attribute);
    void make_link(const std::string& entry, const std::string& attribute, const std::string& target);
    void make_directory(const std::string& entry, const std::string& attribute);
    // Removes every file of the entry and keeps its directory, as sysfs
    // shows a removed device through a directory held open.
    void empty_entry(const std::string& entry);
    void add_entry(const std::string& entry, const std::map<std::string, std::string>& attributes);
    void copy_entry(const std::string& from, const std::string& to);
    // Writes the attribute (or the whole uevent) beside the tree and moves it
    // in over the one there, as a tool that replaces files does; its uevent
    // line is left as it was.
    void move_in(const std::string& entry, const std::string& attribute, const std::string& bytes);
    // Copies an entry beside the tree and moves the copy in under `to`.
    void move_in_entry(const std::string& from, const std::string& to);
    void remove_entry(const std::string& entry);

private:
    std::string root_;
};

// The directory of the captured trees.
std::filesystem::path fixture_directory();
