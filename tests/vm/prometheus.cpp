/*
 * Runs node_exporter as a child process and turns the text it serves into a map that can be
 * compared. The constructor forks the child and gathers its standard error through a pipe until it
 * reports listening, fails or runs out of time. A scrape is then one plain HTTP request over
 * loopback, and its body is the text that samples() parses. The child's pid and the pipe's read
 * end live until stop(), which the destructor also calls.
 */
#include "prometheus.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace prometheus {

namespace {

constexpr int kPort = 9100;
constexpr int kStartBoundMs = 10000;

// `a="1",b="2"` split into labels, honouring the escapes in values.
std::vector<std::string> labels_of(const std::string& text)
{
    std::vector<std::string> labels;
    std::string current;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An escaped quote must not toggle quoted, so the backslash and the character after it are
        // copied as a pair: in `a="x\",y",b="2"` only the second comma splits.
        if (quoted && c == '\\' && i + 1 < text.size()) {
            current += c;
            current += text[++i];
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            if (!current.empty()) labels.push_back(current);
            current.clear();
            continue;
        }
        current += c;
    }
    if (!current.empty()) labels.push_back(current);
    std::sort(labels.begin(), labels.end());
    return labels;
}

}  // namespace

std::map<std::string, double> samples(const std::string& exposition)
{
    std::map<std::string, double> out;
    std::istringstream lines(exposition);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::string key;
        std::size_t value_at;
        const std::size_t brace = line.find('{');
        const std::size_t space = line.find(' ');
        // A brace after the first space is not a label set. With no space at all, npos still lets
        // the brace win.
        if (brace != std::string::npos && brace < space) {
            // The last brace closes the set, since a label's value may hold one itself.
            const std::size_t close = line.rfind('}');
            if (close == std::string::npos) continue;
            key = line.substr(0, brace) + "{";
            const auto labels = labels_of(line.substr(brace + 1, close - brace - 1));
            for (std::size_t i = 0; i < labels.size(); ++i) key += (i ? "," : "") + labels[i];
            key += "}";
            value_at = close + 1;
        } else {
            if (space == std::string::npos) continue;
            key = line.substr(0, space);
            value_at = space;
        }
        // strtod skips the blank before the value and stops at a timestamp after it.
        // `m{b="2",a="1"} 3` is stored as `m{a="1",b="2"}` with 3; a repeated key keeps its last
        // value.
        out[key] = std::strtod(line.c_str() + value_at, nullptr);
    }
    return out;
}

Exporter::Exporter(const std::string& textfile_directory)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    const std::string textfile = "--collector.textfile.directory=" + textfile_directory;
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(kPort);
    pid_ = fork();
    if (pid_ == 0) {
        // The copy on descriptor 2 loses close-on-exec, so it alone outlives the exec.
        dup2(pipe_fds[1], 2);
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl("/bin/node_exporter", "node_exporter", "--collector.disable-defaults", "--collector.powersupplyclass",
              "--collector.textfile", textfile.c_str(), listen.c_str(), "--path.sysfs=/sys", static_cast<char*>(nullptr));
        // Reached only when the exec fails; _exit skips the exit handlers and stdio buffers
        // inherited from the parent.
        _exit(127);
    }
    ::close(pipe_fds[1]);
    err_ = pipe_fds[0];
    if (pid_ < 0) return;
    // It says when it listens; that line is the event waited for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartBoundMs);
    while (!started_ && std::chrono::steady_clock::now() < deadline) {
        read_log(100);
        // The whole log is searched, so a message split between two reads is still found.
        started_ = log_.find("Listening on") != std::string::npos;
        if (log_.find("level=error") != std::string::npos) break;
    }
}

Exporter::~Exporter() { stop(); }

void Exporter::read_log(int timeout_ms)
{
    pollfd wait{err_, POLLIN, 0};
    if (poll(&wait, 1, timeout_ms) <= 0) return;
    char buffer[4096];
    const ssize_t got = ::read(err_, buffer, sizeof(buffer));
    if (got > 0) log_.append(buffer, static_cast<std::size_t>(got));
}

std::string Exporter::scrape()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        // HTTP/1.0 without keep-alive has the server close after its answer, so reading to the end
        // of the stream takes all of it.
        const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[8192];
            ssize_t got;
            while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) response.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    const std::size_t body = response.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : response.substr(body + 4);
}

void Exporter::stop()
{
    // The guard also keeps a failed fork's -1 from kill, where it would signal every process it
    // may.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (err_ >= 0) {
        // The child has been reaped, so its last words are already in the pipe and no waiting is
        // needed.
        read_log(0);
        ::close(err_);
        err_ = -1;
    }
}

}  // namespace prometheus
