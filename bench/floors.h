// The least work that answers each request: plain code that opens and reads,
// by path, each attribute the answer needs exactly once. Every library
// figure is reported as a ratio to one of these, measured in the same run.
#pragma once

#include <cstdint>
#include <string>

namespace floors {

// Files and directories the floors opened, for the budgets' comparison.
extern int attribute_opens;
extern int directory_opens;

// What a battery request is asked of, and what the request must check: the
// battery is present and its identity (maker, model, serial number) is the
// one the tag names.
struct Entry {
    std::string root;  // the power-supply tree
    std::string name;  // the battery's entry
};

std::uint32_t tag(const Entry& e);
// Level 0: chemistry, capacities, cycle count.
std::uint64_t information(const Entry& e);
std::uint64_t temperature(const Entry& e);
std::uint64_t manufacture_date(const Entry& e);
// The level-6 text (one of the identity texts, read once).
std::uint64_t manufacturer(const Entry& e);
// State, remaining capacity, voltage, rate, and the line over the tree.
std::uint64_t status(const Entry& e);
// Over the whole tree: line, percentage, remaining capacity and time.
std::uint64_t system_power(const std::string& root);
// Every figure of the full report: each attribute it needs, read once.
std::uint64_t full_report(const std::string& root);

}  // namespace floors
