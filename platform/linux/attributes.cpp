#include "attributes.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ascii.h"
#include "diagnostics.h"
#include "layer.h"
#include "read_errors.h"
#include "tree_opens.h"

namespace layer {
namespace {

constexpr const char* kAttributeNames[] = {
#define PELMORA_ATTRIBUTE_NAME(name) #name,
    PELMORA_ATTRIBUTES(PELMORA_ATTRIBUTE_NAME)
#undef PELMORA_ATTRIBUTE_NAME
};

constexpr std::size_t kAttributeNameLengths[] = {
#define PELMORA_ATTRIBUTE_LENGTH(name) sizeof(#name) - 1,
    PELMORA_ATTRIBUTES(PELMORA_ATTRIBUTE_LENGTH)
#undef PELMORA_ATTRIBUTE_LENGTH
};
static_assert(sizeof(kAttributeNameLengths) / sizeof(kAttributeNameLengths[0]) == static_cast<int>(Attribute::Count));

constexpr std::size_t kLongestName = 30;  // charge_control_start_threshold

// The names in capitals, as a record's keys spell them.
struct KeyNames {
    char text[static_cast<int>(Attribute::Count)][kLongestName + 1];
};
constexpr KeyNames key_names()
{
    KeyNames keys{};
    for (int i = 0; i < static_cast<int>(Attribute::Count); ++i) {
        for (std::size_t at = 0; at < kAttributeNameLengths[i]; ++at) {
            const char c = kAttributeNames[i][at];
            keys.text[i][at] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        }
    }
    return keys;
}
constexpr KeyNames kKeyNames = key_names();

// A record's key as it starts a line's rest: the name in capitals and its
// `=`, so a match also ends the key where the name ends.
struct KeyLeads {
    char text[static_cast<int>(Attribute::Count)][kLongestName + 2];
    std::uint8_t length[static_cast<int>(Attribute::Count)];
};
constexpr KeyLeads key_leads()
{
    KeyLeads leads{};
    for (int i = 0; i < static_cast<int>(Attribute::Count); ++i) {
        const std::size_t length = kAttributeNameLengths[i];
        for (std::size_t at = 0; at < length; ++at) leads.text[i][at] = kKeyNames.text[i][at];
        leads.text[i][length] = '=';
        leads.length[i] = static_cast<std::uint8_t>(length + 1);
    }
    return leads;
}
constexpr KeyLeads kKeyLeads = key_leads();

// The attributes by a hash of their key's second and fifth bytes (every
// key and its `=` has five), so a line is compared with the few of its hash:
// six at most, the keys that share their first five letters (CHARG...),
// each told apart by its first word.
constexpr unsigned kKeyRows = 32;
constexpr int kMostOfOneRow = 6;
constexpr unsigned key_row(const char* lead) { return (static_cast<unsigned char>(lead[1]) + static_cast<unsigned char>(lead[4])) % kKeyRows; }
struct KeysByRow {
    std::int8_t index[kKeyRows][kMostOfOneRow + 1];
};
constexpr KeysByRow keys_by_row()
{
    KeysByRow table{};
    for (auto& row : table.index) {
        for (auto& slot : row) slot = -1;
    }
    for (int i = 0; i < static_cast<int>(Attribute::Count); ++i) {
        auto& row = table.index[key_row(kKeyLeads.text[i])];
        int k = 0;
        while (row[k] >= 0) ++k;
        // A row too full for its room is no constant: the build fails.
        if (k == kMostOfOneRow) throw "a row of keys is full";
        row[k] = static_cast<std::int8_t>(i);
    }
    return table;
}
constexpr KeysByRow kKeysByRow = keys_by_row();

std::uint64_t load8(const char* at)
{
    std::uint64_t word;
    std::memcpy(&word, at, sizeof(word));
    return word;
}
std::uint32_t load4(const char* at)
{
    std::uint32_t word;
    std::memcpy(&word, at, sizeof(word));
    return word;
}

// Whether the n bytes at a and b (5 to 32) are the same: two to four
// overlapping words, no call.
bool same_bytes(const char* a, const char* b, std::size_t n)
{
    if (n < 8) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    if (load8(a) != load8(b) || load8(a + n - 8) != load8(b + n - 8)) return false;
    if (n <= 16) return true;
    return load8(a + 8) == load8(b + 8) && (n <= 24 || load8(a + 16) == load8(b + 16));
}
static_assert(kLongestName + 1 <= 32, "same_bytes compares keys of up to 32 bytes");

// The attribute whose key and `=` start `key` (the rest of a line after
// POWER_SUPPLY_, `room` bytes to the record's end); Attribute::Count for a
// key no request reads.
Attribute attribute_of_key(const char* key, std::size_t room)
{
    if (room < 5) return Attribute::Count;
    for (const std::int8_t* candidate = kKeysByRow.index[key_row(key)]; *candidate >= 0; ++candidate) {
        const std::size_t n = kKeyLeads.length[*candidate];
        if (n <= room && same_bytes(key, kKeyLeads.text[*candidate], n)) return static_cast<Attribute>(*candidate);
    }
    return Attribute::Count;
}

// For --debug: the record has no line for the attribute (or an over-long one).
void note_missing_line(const Entry& entry, Attribute which)
{
    if (!recording_failures()) return;
    char reason[sizeof(AttributeFailure::reason)];
    std::snprintf(reason, sizeof(reason), "no POWER_SUPPLY_%s line", kKeyNames.text[static_cast<int>(which)]);
    note_failure(entry.dirfd, "uevent", kAttributeNames[static_cast<int>(which)], 0, reason);
}

long read_attribute_file(int dirfd, const char* name, char* buf)
{
    count_attribute_open();
    // A captured tree may hold anything where an attribute belongs: a FIFO
    // would block a plain open or read for ever, a link could lead anywhere.
    // Only a regular file, opened without following links, is an attribute.
    const int fd = open_in_tree(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        note_read_error(errno);
        note_failure(dirfd, name, name, errno, nullptr);
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        note_failure(dirfd, name, name, 0, "not a regular file");
        ::close(fd);
        return -1;
    }
    // One byte more than a page tells an over-long file apart.
    std::size_t length = 0;
    char extra;
    bool too_long = false;
    for (;;) {
        const ssize_t n = length < kAttributeMax ? ::read(fd, buf + length, kAttributeMax - length)
                                                 : ::read(fd, &extra, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            note_read_error(errno);
            note_failure(dirfd, name, name, errno, nullptr);
            ::close(fd);
            return -1;
        }
        if (n == 0) break;
        if (length >= kAttributeMax) {
            too_long = true;
            break;
        }
        length += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (too_long) {
        note_failure(dirfd, name, name, 0, "longer than a page");
        return -1;
    }
    if (length > 0 && buf[length - 1] == '\n') --length;
    return static_cast<long>(length);
}

}  // namespace

const char* attribute_name(Attribute which)
{
    const int index = static_cast<int>(which);
    return index >= 0 && index < static_cast<int>(Attribute::Count) ? kAttributeNames[index] : "?";
}

// One pass over the record: each POWER_SUPPLY_<NAME>=value line's value
// into its attribute's slot (the first line of a name, as a scan would find).
// A key is matched with its `=` where it starts, so only the line's end is
// searched for.
Entry::Entry(int directory, const char* text, long length) : dirfd(directory), record(text), record_length(length)
{
    constexpr char kPrefix[] = "POWER_SUPPLY_";
    constexpr std::size_t kPrefixLength = sizeof(kPrefix) - 1;
    const char* const end = text + length;
    for (const char* at = text; at < end;) {
        const std::size_t rest = static_cast<std::size_t>(end - at);
        const char* from = at;
        if (rest > kPrefixLength && load8(at) == load8(kPrefix) && load8(at + kPrefixLength - 8) == load8(kPrefix + kPrefixLength - 8)) {
            from = at + kPrefixLength;
            const Attribute which = attribute_of_key(from, rest - kPrefixLength);
            const std::uint32_t bit = 1U << static_cast<int>(which);
            if (which != Attribute::Count && (in_record & bit) == 0) {
                from += kKeyLeads.length[static_cast<int>(which)];
                const char* eol = static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
                if (eol == nullptr) eol = end;
                in_record |= bit;
                value_at[static_cast<int>(which)] = static_cast<std::uint16_t>(from - text);
                value_length[static_cast<int>(which)] = static_cast<std::uint16_t>(eol - from);
                at = eol + 1;
                continue;
            }
        }
        const char* eol = static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(end - from)));
        at = eol == nullptr ? end : eol + 1;
    }
}

long attribute_text(const Entry& entry, Attribute which, char* buf, const char*& text)
{
    text = buf;
    if (entry.record == nullptr) return read_attribute_file(entry.dirfd, attribute_name(which), buf);
    const int index = static_cast<int>(which);
    if ((entry.in_record & (1U << index)) == 0) {
        note_missing_line(entry, which);
        return -1;
    }
    text = entry.record + entry.value_at[index];
    return static_cast<long>(entry.value_length[index]);
}

long read_named_file(int dirfd, const char* name, char* buf) { return read_attribute_file(dirfd, name, buf); }

long added_attribute_text(const Entry& entry, Attribute which, char* buf, const char*& text)
{
    const int index = static_cast<int>(which);
    if (entry.record != nullptr && (entry.in_record & (1U << index)) != 0) return attribute_text(entry, which, buf, text);
    text = buf;
    return read_attribute_file(entry.dirfd, attribute_name(which), buf);
}

long read_attribute(const Entry& entry, Attribute which, char* buf)
{
    const char* text;
    const long length = attribute_text(entry, which, buf, text);
    if (length > 0 && text != buf) std::memcpy(buf, text, static_cast<std::size_t>(length));
    return length;
}

namespace {

// The eight bytes at `at` read as eight decimal digits, when they are: one
// load and three multiplications instead of a loop (little-endian only).
bool eight_digits(const char* at, std::uint32_t& value)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::uint64_t word = load8(at) - 0x3030303030303030ULL;
    // A byte past 9 passes 0x7F once 0x76 is added, one below '0' borrows
    // to 0x80 or more; no carry crosses a byte that is not flagged itself.
    if (((word | (word + 0x7676767676767676ULL)) & 0x8080808080808080ULL) != 0) return false;
    word = word * 10 + (word >> 8);
    word = (((word & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
            (((word >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >> 32;
    value = static_cast<std::uint32_t>(word);
    return true;
#else
    (void)at;
    (void)value;
    return false;
#endif
}

}  // namespace

std::optional<std::int64_t> parse_number(const char* text, long length)
{
    long i = 0;
    while (i < length && is_blank(text[i])) ++i;
    bool negative = false;
    if (i < length && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i >= length || !is_digit(text[i])) return std::nullopt;
    std::uint64_t magnitude = 0;
    // Sixteen digits cannot pass 64 bits: they go eight at a time, unchecked.
    std::uint32_t eight;
    for (int chunk = 0; chunk < 2 && length - i >= 8 && eight_digits(text + i, eight); ++chunk, i += 8) {
        magnitude = magnitude * 100000000 + eight;
    }
    for (; i < length && is_digit(text[i]); ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Past 64 bits: no division per digit, one compare against the
        // largest magnitude that may take one more digit.
        constexpr std::uint64_t kRoom = UINT64_MAX / 10;
        if (magnitude > kRoom || (magnitude == kRoom && digit > UINT64_MAX % 10)) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    while (i < length && is_blank(text[i])) ++i;
    if (i != length) return std::nullopt;
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(INT64_MAX) + 1 : INT64_MAX;
    if (magnitude > limit) return std::nullopt;
    if (negative) return magnitude == limit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> read_number(const Entry& entry, Attribute which)
{
    // A record's value is parsed where it lies; only a file needs the room.
    char buf[kAttributeMax];
    const char* text;
    const long length = attribute_text(entry, which, buf, text);
    if (length < 0) return std::nullopt;
    const auto number = parse_number(text, length);
    if (!number) {
        const char* name = attribute_name(which);
        note_failure(entry.dirfd, entry.record != nullptr ? "uevent" : name, name, 0, "not a whole number");
    }
    return number;
}

bool text_is(const Entry& entry, Attribute which, const char* expected)
{
    char buf[kAttributeMax];
    const char* text;
    const long length = attribute_text(entry, which, buf, text);
    return length >= 0 && static_cast<std::size_t>(length) == std::strlen(expected) &&
           std::memcmp(text, expected, static_cast<std::size_t>(length)) == 0;
}

}  // namespace layer
