/*
 * Feeds made-up battery readings to the running kernel by three routes and watches what the kernel
 * makes of them. Machine writes words into mapped device memory and pulses an interrupt line,
 * SmartBattery fills registers of a stub SMBus chip, and HidBattery plays a mouse through uhid
 * that reports its charge. The results come back as uevents, which a KernelEvents thread queues
 * for wait, and as sysfs attributes read by the free functions. HidBattery and KernelEvents each
 * run a thread that sleeps in poll until an eventfd tells it to stop. Create KernelEvents before
 * causing a change, since its socket gets only what is sent after bind.
 */
#include "machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/netlink.h>
#include <linux/uhid.h>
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
// Byte offsets are divided by 4 because memory_ points to 32-bit words: 0x80 becomes index 32.
constexpr std::size_t kAdapterWord = 0x80 / 4;
constexpr std::size_t kNotifyWord = 0xC0 / 4;

}  // namespace

Machine::Machine()
{
    // O_SYNC asks for an uncached mapping, so stores reach the device instead of staying in the
    // CPU cache.
    const int fd = ::open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) return;
    void* mapped = mmap(nullptr, kTestdevBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kTestdevMemory);
    ::close(fd);
    // ioperm grants the one port to the calling thread and to threads it starts later. notify must
    // run on one of these, or its outb faults.
    if (mapped == MAP_FAILED || ioperm(kGedIrqPort, 1, 1) != 0) return;
    // Set only when both the mapping and the port are there. The setters below use it unchecked.
    memory_ = static_cast<volatile std::uint32_t*>(mapped);
}

Machine::~Machine()
{
    if (memory_ != nullptr) munmap(const_cast<std::uint32_t*>(memory_), kTestdevBytes);
}

// The index must be 0 or 1. The order of values is the memory layout: for battery 1, remaining is
// the fourth value, so it lands in word 16 + 3 = 19, byte 0x4C.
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
    // The bits go in before the line rises, so that they are already there when the interrupt is
    // handled. Raising and then lowering the line makes one pulse and leaves it ready for the
    // next.
    memory_[kNotifyWord] = bits;
    outb(1, kGedIrqPort);
    outb(0, kGedIrqPort);
}

SmartBattery::SmartBattery(int address) : address_(address)
{
    // The address list below is written out by hand, so a change of kChips has to change it too.
    static_assert(kChips == 10, "i2c-stub takes at most 10 chips");
    if (!load_module("i2c-stub", "chip_addr=0x0b,0x0c,0x0d,0x0e,0x0f,0x10,0x11,0x12,0x13,0x14 functionality=0xffffffff") ||
        !load_module("i2c-dev")) {
        return;
    }
    // The kernel picks the stub's bus number at load time, so it is looked up by adapter name. The
    // first match among 0 to 63 wins.
    for (int n = 0; n < 64 && bus_ < 0; ++n) {
        const auto name = read_file("/sys/bus/i2c/devices/i2c-" + std::to_string(n) + "/name");
        if (name && *name == "SMBus stub driver") bus_ = n;
    }
    if (bus_ < 0) return;
    fd_ = ::open(("/dev/i2c-" + std::to_string(bus_)).c_str(), O_RDWR | O_CLOEXEC);
    // Plain I2C_SLAVE is refused with EBUSY once a driver is bound to the address. The forced form
    // lets the registers change under a live driver.
    if (fd_ >= 0 && ioctl(fd_, I2C_SLAVE_FORCE, address_) != 0) {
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
    // An SMBus block carries its length in the first byte: "LION" is stored as 4, 'L', 'I', 'O',
    // 'N'. The size check above keeps the text within the 32 bytes a block can hold.
    data.block[0] = static_cast<std::uint8_t>(text.size());
    std::memcpy(data.block + 1, text.data(), text.size());
    i2c_smbus_ioctl_data request{I2C_SMBUS_WRITE, static_cast<std::uint8_t>(reg), I2C_SMBUS_BLOCK_DATA, &data};
    return ioctl(fd_, I2C_SMBUS, &request) == 0;
}

std::string SmartBattery::supply_name() const
{
    char name[32];
    // Matches the name the kernel's sbs-battery driver gives its supply, built from the I2C device
    // name: bus 3 and address 0x0b give "sbs-3-000b".
    std::snprintf(name, sizeof(name), "sbs-%d-%04x", bus_, address_);
    return name;
}

namespace {

// Buttons, X and Y in report 1, and a battery strength (Generic Device
// Controls 0x20) of 0 to 100 after them in the same report.
const std::uint8_t kMouseWithBattery[] = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x01,  // Generic Desktop, Mouse, Application, report 1
    0x09, 0x01, 0xA1, 0x00,                          // Pointer, Physical
    0x05, 0x09, 0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
    0x95, 0x01, 0x75, 0x05, 0x81, 0x01,              // padding
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06,
    0xC0,
    0x05, 0x06, 0x09, 0x20, 0x15, 0x00, 0x26, 0x64, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02,
    0xC0,
};

}  // namespace

HidBattery::HidBattery()
{
    // hid goes first because the other two use its symbols, and finit_module does not load
    // dependencies by itself.
    if (!load_module("hid") || !load_module("uhid") || !load_module("hid-generic")) return;
    const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    uhid_event create{};
    create.type = UHID_CREATE2;
    std::snprintf(reinterpret_cast<char*>(create.u.create2.name), sizeof(create.u.create2.name), "Pelmora VM mouse");
    std::snprintf(reinterpret_cast<char*>(create.u.create2.uniq), sizeof(create.u.create2.uniq), "%s", kUniq);
    create.u.create2.rd_size = sizeof(kMouseWithBattery);
    create.u.create2.bus = 0x05;  // BUS_BLUETOOTH
    create.u.create2.vendor = 0x1234;
    create.u.create2.product = 0x5678;
    std::memcpy(create.u.create2.rd_data, kMouseWithBattery, sizeof(kMouseWithBattery));
    if (::write(fd, &create, sizeof(create)) != static_cast<ssize_t>(sizeof(create))) {
        ::close(fd);
        return;
    }
    // Kept only once the device is created: the destructor takes a negative fd_ to mean there is
    // no device and no thread.
    fd_ = fd;
    stop_ = eventfd(0, EFD_CLOEXEC);
    // Started last, because serve reads both fd_ and stop_.
    server_ = std::thread([this] { serve(); });
}

HidBattery::~HidBattery()
{
    if (fd_ < 0) return;
    uhid_event destroy{};
    destroy.type = UHID_DESTROY;
    if (::write(fd_, &destroy, sizeof(destroy)) < 0) {
        // Closing the descriptor destroys the device all the same.
    }
    const std::uint64_t one = 1;
    // The thread must be woken and joined before the descriptors are closed. Otherwise it could
    // poll a number that has since been given to another file.
    if (::write(stop_, &one, sizeof(one)) != sizeof(one)) std::abort();
    server_.join();
    ::close(fd_);
    ::close(stop_);
}

void HidBattery::serve()
{
    for (;;) {
        pollfd waits[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) continue;
        // The eventfd is never read here, so it stays readable and the stop cannot be missed.
        if (waits[1].revents != 0) return;
        uhid_event event{};
        if (::read(fd_, &event, sizeof(event)) <= 0) continue;
        // Other events are read and dropped, which keeps poll from waking for the same one again.
        if (event.type != UHID_GET_REPORT) continue;
        uhid_event reply{};
        reply.type = UHID_GET_REPORT_REPLY;
        // The kernel pairs the answer with its request by this id. Refusing with EIO at once
        // spares the kernel's caller from waiting until its timeout.
        reply.u.get_report_reply.id = event.u.get_report.id;
        reply.u.get_report_reply.err = EIO;
        if (::write(fd_, &reply, sizeof(reply)) < 0) continue;
    }
}

bool HidBattery::report(int strength)
{
    uhid_event input{};
    input.type = UHID_INPUT2;
    // Report id, buttons, X, Y, strength, in the descriptor's order. The zeros mean no button and
    // no movement, so a strength of 50 is sent as 01 00 00 00 32. The descriptor declares 0 to
    // 100.
    const std::uint8_t data[] = {0x01, 0, 0, 0, static_cast<std::uint8_t>(strength)};
    input.u.input2.size = sizeof(data);
    std::memcpy(input.u.input2.data, data, sizeof(data));
    return ::write(fd_, &input, sizeof(input)) == static_cast<ssize_t>(sizeof(input));
}

// A missing key and a key with an empty value both give an empty string.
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
    // Group 1 carries the kernel's own broadcasts; udev sends its processed events to another
    // group.
    address.nl_groups = 1;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Room for a burst of events (a module's load).
    const int bytes = 4 << 20;
    // SO_RCVBUFFORCE may exceed the system's rmem_max, given CAP_NET_ADMIN. The size is 4194304
    // bytes.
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
        // One byte is held back for the terminator added below. MSG_DONTWAIT keeps the thread from
        // blocking here, where it could not see stop_.
        const ssize_t got = recvfrom(fd_, message, sizeof(message) - 1, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&sender), &length);
        // The kernel's own only: the checks forge events too.
        if (got <= 0 || sender.nl_pid != 0) continue;
        message[got] = '\0';
        Uevent event;
        // The time of receipt, on the same clock that now_us gives to callers.
        event.at_us = now_us();
        const char* sign = std::strchr(message, '@');
        if (sign == nullptr) continue;
        // A message is a header and then KEY=value strings, each ended by a NUL. From
        // "change@/devices/x" the action is "change" and the devpath "/devices/x"; the loop below
        // starts past the header's NUL and splits each string at its first '='.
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
    // Fixed once, so that unrelated events waking the loop do not extend the bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        // Events queued before the call count too, so call drain first if only new ones matter.
        // match runs with lock_ held and may see the same event again after each wake; it must not
        // call wait or drain on this object.
        for (auto event = queued_.begin(); event != queued_.end(); ++event) {
            if (!match(*event)) continue;
            // Copied before the erase, which invalidates the iterator.
            Uevent found = *event;
            queued_.erase(event);
            return found;
        }
        // Releases lock_ while asleep, which lets listen add events.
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
    // Clears what listen has already queued; a message still in the socket is queued afterwards.
    queued_.clear();
}

std::uint64_t now_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole microseconds, rounded down: 12 s and 345678 ns give 12000345.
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
    // got keeps the last read's result: 0 at the end of the file, negative on an error. An empty
    // file therefore gives an empty string, and a failed read gives nothing.
    if (got < 0) return std::nullopt;
    // sysfs ends a value with a newline; one is removed, so "55\n" compares equal to "55".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

bool write_file(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The text goes out in a single write because sysfs takes each write as a complete value. The
    // file must already exist, as nothing here creates or truncates it.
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
    // No digits were consumed, as with "Full". Text after a number is ignored, so "85%" gives 85.
    if (end == text->c_str()) return std::nullopt;
    return value;
}

bool load_module(const std::string& name, const std::string& parameters)
{
    const int fd = ::open(("/modules/" + name + ".ko").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const long loaded = syscall(SYS_finit_module, fd, parameters.c_str(), 0);
    // Saved before close, which may change errno.
    const int error = errno;
    ::close(fd);
    // A module that is already loaded counts as success, but it keeps its earlier parameters.
    return loaded == 0 || error == EEXIST;
}

bool unload_module(const std::string& name)
{
    std::string kernel_name = name;
    // The kernel lists modules with underscores, so "i2c-stub" has to be removed as "i2c_stub".
    for (char& c : kernel_name)
        if (c == '-') c = '_';
    // With O_NONBLOCK a module still in use makes the call fail at once.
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
    // With 0, 1 and 2 open, opendir adds a fourth entry, and 4 - 1 gives 3.
    return count - 1;  // the listing's own
}

// Collects standard output only, and reads it to the end before pclose so that the command cannot
// stall on a full pipe.
Run run(const std::string& command)
{
    Run result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.out.append(buffer, got);
    const int status = pclose(pipe);
    // A command ended by a signal has no exit code and gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace vm
