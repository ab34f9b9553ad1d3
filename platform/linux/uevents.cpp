/*
 * Two independent filters for received uevents, one on the message's bytes and one on its sender's
 * port; drain_uevents() counts a message as activity only when both pass.
 */
#include "uevents.h"

#include <cstring>
#include <string_view>

#include "layer.h"

namespace layer {

bool is_power_supply_uevent(const char* message, std::size_t length)
{
    if (message == nullptr) return false;
    const char* const end = message + length;
    const auto* header_end = static_cast<const char*>(std::memchr(message, '\0', length));
    if (header_end == nullptr) return false;
    const std::string_view header(message, static_cast<std::size_t>(header_end - message));
    // The first string needs an '@' with an action before it, so "libudev" and "@/devices/x" are
    // both refused.
    const std::size_t at_sign = header.find('@');
    if (at_sign == 0 || at_sign == std::string_view::npos) return false;
    for (const char* field = header_end + 1; field < end;) {
        const auto* field_end = static_cast<const char*>(std::memchr(field, '\0', static_cast<std::size_t>(end - field)));
        if (field_end == nullptr) return false;  // the kernel ends every field
        // The whole field must match, not a prefix; fields after a match are not looked at.
        if (std::string_view(field, static_cast<std::size_t>(field_end - field)) == "SUBSYSTEM=power_supply") return true;
        field = field_end + 1;
    }
    return false;
}

bool from_kernel(std::uint32_t sender_port)
{
    // Zero here means that no port besides the kernel's 0 is accepted.
    const std::uint32_t trusted = trusted_uevent_sender();
    return sender_port == 0 || (trusted != 0 && sender_port == trusted);
}

}  // namespace layer
