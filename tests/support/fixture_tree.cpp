#include "fixture_tree.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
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

namespace {

void write_in_place(const fs::path& path, const std::string& bytes)
{
    // Truncated and rewritten, never replaced: the file keeps its inode, as
    // a sysfs attribute does, so a descriptor held on it reads the change.
    std::ofstream file(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    file << bytes;
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The entry's uevent with the attribute's line set to `value`, or removed
// (null), in place; nothing when the entry has no uevent.
void sync_uevent(const fs::path& entry, const std::string& attribute, const std::string* value)
{
    const fs::path uevent = entry / "uevent";
    if (attribute == "uevent" || !fs::is_regular_file(uevent)) return;
    std::string key = "POWER_SUPPLY_";
    for (char c : attribute) key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    key += "=";
    std::istringstream lines(read_file(uevent));
    std::string out, line;
    bool placed = false;
    while (std::getline(lines, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            if (value != nullptr && !placed) out += key + *value + "\n";
            placed = true;
            continue;
        }
        out += line + "\n";
    }
    if (value != nullptr && !placed) out += key + *value + "\n";
    write_in_place(uevent, out);
}

}  // namespace

void FixtureTree::set_raw(const std::string& entry, const std::string& attribute, const std::string& bytes)
{
    const fs::path directory = fs::path(root_) / entry;
    fs::create_directories(directory);
    write_in_place(directory / attribute, bytes);
    // The record shows the value as the file does, without its line feed.
    const std::string value = !bytes.empty() && bytes.back() == '\n' ? bytes.substr(0, bytes.size() - 1) : bytes;
    sync_uevent(directory, attribute, &value);
}

void FixtureTree::remove(const std::string& entry, const std::string& attribute)
{
    fs::remove(fs::path(root_) / entry / attribute);
    sync_uevent(fs::path(root_) / entry, attribute, nullptr);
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
    // A uevent, as every real entry has, that set() then keeps in step.
    fs::create_directories(fs::path(root_) / entry);
    write_in_place(fs::path(root_) / entry / "uevent", "POWER_SUPPLY_NAME=" + entry + "\n");
    for (const auto& [name, value] : attributes) set(entry, name, value);
}

void FixtureTree::copy_entry(const std::string& from, const std::string& to)
{
    fs::copy(fs::path(root_) / from, fs::path(root_) / to, fs::copy_options::recursive);
}

// Beside the tree, on its file system, where no watch of it looks.
void FixtureTree::move_in(const std::string& entry, const std::string& attribute, const std::string& bytes)
{
    const fs::path beside = root_ + ".moving";
    write_in_place(beside, bytes);
    fs::rename(beside, fs::path(root_) / entry / attribute);
}

void FixtureTree::move_in_entry(const std::string& from, const std::string& to)
{
    const fs::path beside = root_ + ".moving";
    fs::copy(fs::path(root_) / from, beside, fs::copy_options::recursive);
    fs::rename(beside, fs::path(root_) / to);
}

void FixtureTree::remove_entry(const std::string& entry) { fs::remove_all(fs::path(root_) / entry); }
