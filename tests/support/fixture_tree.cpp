#include "fixture_tree.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

fs::path fixture_directory() { return fs::path(PELMORA_FIXTURES); }

FixtureTree::FixtureTree(const std::string& captured)
{
    std::string pattern = (fs::temp_directory_path() / "pelmora-tree-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    if (!captured.empty()) fs::copy(fixture_directory() / captured, root_, fs::copy_options::recursive);
}

FixtureTree::~FixtureTree()
{
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void FixtureTree::set(const std::string& entry, const std::string& attribute, const std::string& value)
{
    set_raw(entry, attribute, value + "\n");
}

void FixtureTree::set_raw(const std::string& entry, const std::string& attribute, const std::string& bytes)
{
    fs::create_directories(fs::path(root_) / entry);
    std::ofstream file(fs::path(root_) / entry / attribute, std::ios::binary | std::ios::trunc);
    file << bytes;
    if (!file) throw std::runtime_error("cannot write " + entry + "/" + attribute);
}

void FixtureTree::remove(const std::string& entry, const std::string& attribute)
{
    fs::remove(fs::path(root_) / entry / attribute);
}

void FixtureTree::make_fifo(const std::string& entry, const std::string& attribute)
{
    const fs::path path = fs::path(root_) / entry / attribute;
    fs::remove(path);
    if (mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed: " + path.string());
}

void FixtureTree::make_link(const std::string& entry, const std::string& attribute, const std::string& target)
{
    const fs::path path = fs::path(root_) / entry / attribute;
    fs::remove(path);
    fs::create_symlink(target, path);
}

void FixtureTree::make_directory(const std::string& entry, const std::string& attribute)
{
    const fs::path path = fs::path(root_) / entry / attribute;
    fs::remove(path);
    fs::create_directory(path);
}

void FixtureTree::empty_entry(const std::string& entry)
{
    for (const auto& item : fs::directory_iterator(fs::path(root_) / entry)) fs::remove_all(item.path());
}

void FixtureTree::add_entry(const std::string& entry, const std::map<std::string, std::string>& attributes)
{
    fs::create_directories(fs::path(root_) / entry);
    for (const auto& [name, value] : attributes) set(entry, name, value);
}

void FixtureTree::copy_entry(const std::string& from, const std::string& to)
{
    fs::copy(fs::path(root_) / from, fs::path(root_) / to, fs::copy_options::recursive);
}

void FixtureTree::remove_entry(const std::string& entry) { fs::remove_all(fs::path(root_) / entry); }
