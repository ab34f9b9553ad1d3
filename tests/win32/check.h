// A few checks for the Windows hosts, which run under Wine without a test
// framework, and the capture of the library's trace lines.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace check {

inline int failures = 0;
inline std::vector<std::string> lines;
// The cases the checks run in, outermost first: each failure says where.
inline std::vector<std::string> cases;

// Names the case the checks below it run in, for as long as it lives.
class Case {
public:
    explicit Case(std::string name) { cases.push_back(std::move(name)); }
    ~Case() { cases.pop_back(); }
    Case(const Case&) = delete;
    Case& operator=(const Case&) = delete;
};

// "in discovery: two / battery 2: " for a failure's line; empty outside a case.
inline std::string where()
{
    std::string out;
    for (const std::string& c : cases) out += (out.empty() ? "in " : " / ") + c;
    return out.empty() ? out : out + ": ";
}

// OutputDebugStringA raises DBG_PRINTEXCEPTION_C before it looks for a
// debugger; a vectored handler sees every text, in order, in-process.
inline LONG CALLBACK capture(EXCEPTION_POINTERS* info)
{
    if (info->ExceptionRecord->ExceptionCode != DBG_PRINTEXCEPTION_C) return EXCEPTION_CONTINUE_SEARCH;
    lines.emplace_back(reinterpret_cast<const char*>(info->ExceptionRecord->ExceptionInformation[1]));
    return EXCEPTION_CONTINUE_EXECUTION;
}

inline void start() { AddVectoredExceptionHandler(1, capture); }

inline std::vector<std::string> take_traces()
{
    std::vector<std::string> taken;
    taken.swap(lines);
    return taken;
}

inline std::string join(const std::vector<std::string>& texts)
{
    std::string out;
    for (const std::string& text : texts) out += "[" + text + "]";
    return out;
}

template <typename A, typename B>
void equal(const A& actual, const B& expected, const char* what, const char* file, int line)
{
    if (actual == expected) return;
    ++failures;
    std::printf("%s:%d: %s%s: got %lld, want %lld\n", file, line, where().c_str(), what, static_cast<long long>(actual),
                static_cast<long long>(expected));
}

inline void traces(const std::vector<std::string>& expected, const char* what, const char* file, int line)
{
    const std::vector<std::string> actual = take_traces();
    if (actual == expected) return;
    ++failures;
    std::printf("%s:%d: %s%s: traces %s, want %s\n", file, line, where().c_str(), what, join(actual).c_str(),
                join(expected).c_str());
}

inline int finish(const char* name)
{
    std::printf("%s: %s (%d failed)\n", name, failures == 0 ? "passed" : "FAILED", failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace check

#define CHECK_EQ(actual, expected) check::equal((actual), (expected), #actual, __FILE__, __LINE__)
#define CHECK(condition) check::equal(static_cast<bool>(condition), true, #condition, __FILE__, __LINE__)
#define CHECK_TRACES(...) check::traces(std::vector<std::string>{__VA_ARGS__}, "traces", __FILE__, __LINE__)
