// Versioned reading records, for every reading call alike (the batteries,
// the system, the supplies): the sizes a caller may set, and handing out as
// much of this version's record as the caller's holds.
#pragma once

#include <cstddef>
#include <cstring>

namespace pelmora {

// A reading record's size as its caller set it: at least the first
// version's record (`smallest`), a whole number of its alignment, so every
// reading of an array is aligned, and no larger than any version of the
// record will grow to, so a garbage size cannot send the stride far past the
// caller's array.
constexpr unsigned kReadingBound = 4096;
template <typename Record>
bool sound_size(unsigned size, std::size_t smallest = sizeof(Record))
{
    return size >= smallest && size <= kReadingBound && size % alignof(Record) == 0;
}

// A figure a later version appended, and where its field ends: a record
// shorter than that has no room for it.
struct AppendedFigure {
    unsigned figure;
    std::size_t end;
};

// Versioned records, for every reading call alike: the library fills a
// whole record of this version, then hands the caller the first `size`
// bytes (its version's record; a sound_size), with the figures whose field
// lies past them in neither bit set. Nothing past `size` is written, so a
// host built with an earlier header keeps every byte after its record.
template <typename Record, std::size_t N>
void hand_out(const Record& filled, Record* out, unsigned size, const AppendedFigure (&appended)[N])
{
    Record copy = filled;
    copy.size = size;
    for (const AppendedFigure& a : appended) {
        if (size < a.end) {
            copy.known &= ~a.figure;
            copy.failed &= ~a.figure;
        }
    }
    std::memcpy(static_cast<void*>(out), &copy, size < sizeof(Record) ? size : sizeof(Record));
}
// A record that no later version has appended to yet.
template <typename Record>
void hand_out(const Record& filled, Record* out, unsigned size)
{
    static constexpr AppendedFigure kNothing[] = {{0, 0}};
    hand_out(filled, out, size, kNothing);
}

}  // namespace pelmora
