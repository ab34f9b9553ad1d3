#include "read_errors.h"

#include <cerrno>

namespace layer {

DWORD ReadErrors::win32_error() const
{
    switch (request_error) {
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EIO: return ERROR_IO_DEVICE;
    default: return ERROR_GEN_FAILURE;
    }
}

NTSTATUS ReadErrors::status() const
{
    switch (request_error) {
    case EACCES:
    case EPERM: return STATUS_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return STATUS_TOO_MANY_OPENED_FILES;
    case ENOMEM: return STATUS_NO_MEMORY;
    case EIO: return STATUS_IO_DEVICE_ERROR;
    default: return STATUS_UNSUCCESSFUL;
    }
}

bool means_absent(int error)
{
    switch (error) {
    // No such file, or something else in its place (a link not followed, a
    // directory, a FIFO or device node).
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case EISDIR:
    case ENXIO:
    // The entry's device is gone (a read through a held descriptor).
    case ENODEV:
    // What power-supply drivers give for a property they cannot report
    // (drivers/power/supply/power_supply_sysfs.c passes get_property's
    // error on): the attribute is unknown, not unreadable.
    case ENODATA:
    case EINVAL:
    case EOPNOTSUPP:
    case ENOSYS: return true;
    default: return false;
    }
}

void note_read_error(int error)
{
    if (!means_absent(error) && request_error == 0) request_error = error;
}

}  // namespace layer
