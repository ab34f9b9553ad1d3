// The Prometheus text exposition as the checks compare it, and node_exporter
// run inside the guest.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace prometheus {

// Every sample, keyed by its name and its labels in name order
// (`name{a="1",b="2"}`); comments left out.
std::map<std::string, double> samples(const std::string& exposition);

// node_exporter with only the power-supply and textfile collectors, on
// 127.0.0.1:9100, over the guest's sysfs.
class Exporter {
public:
    explicit Exporter(const std::string& textfile_directory);
    ~Exporter();
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;
    // Whether it said it listens, within a bound.
    bool started() const { return started_; }
    // The body of GET /metrics; empty when it cannot be had.
    std::string scrape();
    void stop();
    // What it wrote on standard error.
    const std::string& log() const { return log_; }

private:
    void read_log(int timeout_ms);
    pid_t pid_ = -1;
    int err_ = -1;
    bool started_ = false;
    std::string log_;
};

}  // namespace prometheus
