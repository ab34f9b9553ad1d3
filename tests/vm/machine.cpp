#include "machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/netlink.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/io.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vm {

namespace {

constexpr off_t kTestdevMemory = 0xFF000000;
constexpr std::size_t kTestdevBytes = 0x1000;
// pc-testdev sets ISA IRQ line n to what is written at port 0x2000 + n.
constexpr unsigned short kGedIrqPort = 0x2000 + 7;
// batteries.asl's layout: a battery's block of words, the adapter, the
// Notify bits.
constexpr std::size_t kBatteryWords[2] = {0x00 / 4, 0x40 / 4};
constexpr std::size_t kAdapterWord = 0x80 / 4;
constexpr std::size_t kNotifyWord = 0xC0 / 4;

}  // namespace

Machine::Machine()
{
    const int fd = ::open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) return;
    void* mapped = mmap(nullptr, kTestdevBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kTestdevMemory);
    ::close(fd);
    if (mapped == MAP_FAILED || ioperm(kGedIrqPort, 1, 1) != 0) return;
    memory_ = static_cast<volatile std::uint32_t*>(mapped);
}

Machine::~Machine()
{
    if (memory_ != nullptr) munmap(const_cast<std::uint32_t*>(memory_), kTestdevBytes);
}

void Machine::set_battery(int index, const AcpiBattery& battery)
{
    volatile std::uint32_t* words = memory_ + kBatteryWords[index];
    const std::uint32_t values[] = {battery.absent ? 1u : 0u, battery.state,  battery.rate,
                                    battery.remaining,         battery.voltage, battery.full,
                                    battery.design,            battery.design_voltage, battery.cycles};
    for (std::size_t i = 0; i < sizeof(values) / sizeof(values[0]); ++i) words[i] = values[i];
}

void Machine::set_adapter(bool online) { memory_[kAdapterWord] = online ? 1 : 0; }

void Machine::notify(std::uint32_t bits)
{
    memory_[kNotifyWord] = bits;
    outb(1, kGedIrqPort);
    outb(0, kGedIrqPort);
}

SmartBattery::SmartBattery()
{
    if (!load_module("i2c-stub", "chip_addr=0x0b functionality=0xffffffff") || !load_module("i2c-dev")) return;
    for (int n = 0; n < 64 && bus_ < 0; ++n) {
        const auto name = read_file("/sys/bus/i2c/devices/i2c-" + std::to_string(n) + "/name");
        if (name && *name == "SMBus stub driver") bus_ = n;
    }
    if (bus_ < 0) return;
    fd_ = ::open(("/dev/i2c-" + std::to_string(bus_)).c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ >= 0 && ioctl(fd_, I2C_SLAVE_FORCE, kAddress) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

SmartBattery::~SmartBattery()
{
    if (fd_ >= 0) ::close(fd_);
}

bool SmartBattery::set_word(int reg, std::uint16_t value)
{
    i2c_smbus_data data{};
    data.word = value;
    i2c_smbus_ioctl_data request{I2C_SMBUS_WRITE, static_cast<std::uint8_t>(reg), I2C_SMBUS_WORD_DATA, &data};
    return ioctl(fd_, I2C_SMBUS, &request) == 0;
}

bool SmartBattery::set_block(int reg, const std::string& text)
{
    i2c_smbus_data data{};
    if (text.empty() || text.size() > I2C_SMBUS_BLOCK_MAX) return false;
    data.block[0] = static_cast<std::uint8_t>(text.size());
    std::memcpy(data.block + 1, text.data(), text.size());
    i2c_smbus_ioctl_data request{I2C_SMBUS_WRITE, static_cast<std::uint8_t>(reg), I2C_SMBUS_BLOCK_DATA, &data};
    return ioctl(fd_, I2C_SMBUS, &request) == 0;
}

std::string SmartBattery::supply_name() const
{
    char name[32];
    std::snprintf(name, sizeof(name), "sbs-%d-%04x", bus_, kAddress);
    return name;
}

std::string Uevent::field(const std::string& key) const
{
    const auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

KernelEvents::KernelEvents()
{
    fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Room for a burst of events (a module's load).
    const int bytes = 4 << 20;
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes));
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (fd_ >= 0 && stop_ >= 0) listener_ = std::thread([this] { listen(); });
}

KernelEvents::~KernelEvents()
{
    const std::uint64_t one = 1;
    if (stop_ >= 0 && ::write(stop_, &one, sizeof(one)) != sizeof(one)) std::abort();
    if (listener_.joinable()) listener_.join();
    if (fd_ >= 0) ::close(fd_);
    if (stop_ >= 0) ::close(stop_);
}

void KernelEvents::listen()
{
    for (;;) {
        pollfd waits[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) continue;
        if (waits[1].revents != 0) return;
        char message[8192];
        sockaddr_nl sender{};
        socklen_t length = sizeof(sender);
        const ssize_t got = recvfrom(fd_, message, sizeof(message) - 1, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&sender), &length);
        // The kernel's own only: the checks forge events too.
        if (got <= 0 || sender.nl_pid != 0) continue;
        message[got] = '\0';
        Uevent event;
        event.at_us = now_us();
        const char* sign = std::strchr(message, '@');
        if (sign == nullptr) continue;
        event.action.assign(message, static_cast<std::size_t>(sign - message));
        event.devpath = sign + 1;
        const char* end = message + got;
        for (const char* at = message + std::strlen(message) + 1; at < end; at += std::strlen(at) + 1) {
            const char* equals = std::strchr(at, '=');
            if (equals != nullptr) event.fields[std::string(at, equals)] = equals + 1;
        }
        const std::lock_guard<std::mutex> hold(lock_);
        queued_.push_back(std::move(event));
        arrived_.notify_all();
    }
}

std::optional<Uevent> KernelEvents::wait(const std::function<bool(const Uevent&)>& match, int bound_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        for (auto event = queued_.begin(); event != queued_.end(); ++event) {
            if (!match(*event)) continue;
            Uevent found = *event;
            queued_.erase(event);
            return found;
        }
        if (arrived_.wait_until(hold, deadline) == std::cv_status::timeout) {
            // One more look at what came with the bound.
            for (auto event = queued_.begin(); event != queued_.end(); ++event) {
                if (!match(*event)) continue;
                Uevent found = *event;
                queued_.erase(queued_.begin(), event + 1);
                return found;
            }
            return std::nullopt;
        }
    }
}

std::optional<Uevent> KernelEvents::wait_supply(const std::string& action, const std::string& name, int bound_ms)
{
    return wait(
        [&](const Uevent& event) {
            return event.action == action && event.field("SUBSYSTEM") == "power_supply" &&
                   event.field("POWER_SUPPLY_NAME") == name;
        },
        bound_ms);
}

void KernelEvents::drain()
{
    const std::lock_guard<std::mutex> hold(lock_);
    queued_.clear();
}

std::uint64_t now_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

std::optional<std::string> read_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    if (got < 0) return std::nullopt;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

bool write_file(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

std::optional<std::string> attribute(const std::string& name, const std::string& file)
{
    return read_file("/sys/class/power_supply/" + name + "/" + file);
}

std::optional<long long> number_attribute(const std::string& name, const std::string& file)
{
    const auto text = attribute(name, file);
    if (!text) return std::nullopt;
    char* end = nullptr;
    const long long value = std::strtoll(text->c_str(), &end, 10);
    if (end == text->c_str()) return std::nullopt;
    return value;
}

bool load_module(const std::string& name, const std::string& parameters)
{
    const int fd = ::open(("/modules/" + name + ".ko").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const long loaded = syscall(SYS_finit_module, fd, parameters.c_str(), 0);
    const int error = errno;
    ::close(fd);
    return loaded == 0 || error == EEXIST;
}

bool unload_module(const std::string& name)
{
    std::string kernel_name = name;
    for (char& c : kernel_name)
        if (c == '-') c = '_';
    return syscall(SYS_delete_module, kernel_name.c_str(), O_NONBLOCK) == 0;
}

int open_descriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* item = readdir(dir))
        if (item->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1;  // the listing's own
}

Run run(const std::string& command)
{
    Run result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.out.append(buffer, got);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace vm
