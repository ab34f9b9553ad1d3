#!/usr/bin/python3
"""A kernfs-like view of a power-supply tree, through FUSE, so the layer's
sysfs branch (descriptors held across requests, a pread at offset 0 for a
fresh record, no fstat before a read) runs in tests. Serves BACKING at
MOUNTPOINT as sysfs serves /sys/class/power_supply:

- a read at offset 0 makes the file's contents afresh from BACKING, so a
  test changes a value there between two reads of one descriptor; a read at
  a later offset continues the text that offset 0 made, as seq_file does
  (fs/kernfs/file.c);
- a file shows at most a page less its last byte: sysfs_kf_seq_show()
  (fs/sysfs/file.c) cuts a longer show() to PAGE_SIZE - 1; every file
  states a size of a page, as sysfs's do;
- a descriptor of a file that was removed, or of one whose entry was
  removed (its file in BACKING gone, or another in its place), reads
  ENODEV (kernfs_fop_read_iter finds no active node); a name looked up
  after the removal gives ENOENT;
- BACKING/ENTRY/NAME.kernfs-error holding an errno makes reads of NAME fail
  with it, and the entry's uevent as the kernel builds it from every
  property (add_prop_uevent() in drivers/power/supply/power_supply_sysfs.c):
  a property failing with ENODATA or ENODEV has no line, any other error
  fails the record whole. Such files are not shown;
- only the charge-limit attributes take writes, as a laptop's platform
  driver stores them (thinkpad_acpi's tpacpi_battery_store(), and
  power_supply_charge_behaviour_parse()), and only while their file in
  BACKING has its owner's write bit: opening any other file for writing
  gives EACCES, as kernfs does for an attribute without a store(); a value
  the driver would refuse (not a number, a start beyond 0 to 99 or above
  the end, an end beyond 1 to 100 or below the start, a behaviour the file
  does not list) gives EINVAL and changes nothing; a value taken is written
  to BACKING (and to the entry's uevent line, where it has one). A driver
  that takes only some values (lg-laptop's end of 80 or 100) is
  BACKING/ENTRY/NAME.kernfs-accepts listing them; it is not shown either.

Usage: kernfs.py BACKING MOUNTPOINT (foreground, until unmounted)."""
import errno
import os
import stat
import sys
import threading

from fusepy import FUSE, FuseOSError, Operations

PAGE = 4096
ERROR_SUFFIX = ".kernfs-error"
ACCEPTS_SUFFIX = ".kernfs-accepts"
HIDDEN = (ERROR_SUFFIX, ACCEPTS_SUFFIX)
# The attributes a driver stores, and which of the pair each is.
STARTS = ("charge_control_start_threshold", "charge_start_threshold")
ENDS = ("charge_control_end_threshold", "charge_stop_threshold")
BEHAVIOUR = "charge_behaviour"


class Kernfs(Operations):
    def __init__(self, backing):
        self.backing = os.path.realpath(backing)
        self.guard = threading.Lock()
        self.open_files = {}  # fh: [backing path, (dev, ino) at open, text made at offset 0, backing fd]
        self.next_fh = 1

    def _path(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    def _lstat(self, path):
        try:
            return os.lstat(self._path(path))
        except OSError as error:
            raise FuseOSError(error.errno)

    def getattr(self, path, fh=None):
        if path.endswith(HIDDEN):
            raise FuseOSError(errno.ENOENT)
        info = self._lstat(path)
        out = {key: getattr(info, key) for key in ("st_mode", "st_nlink", "st_uid", "st_gid", "st_atime",
                                                     "st_mtime", "st_ctime")}
        if stat.S_ISREG(info.st_mode):
            out["st_size"] = PAGE
        elif stat.S_ISLNK(info.st_mode):
            out["st_size"] = info.st_size
        return out

    def readlink(self, path):
        try:
            return os.readlink(self._path(path))
        except OSError as error:
            raise FuseOSError(error.errno)

    def readdir(self, path, fh):
        try:
            names = os.listdir(self._path(path))
        except OSError as error:
            raise FuseOSError(error.errno)
        return [".", ".."] + [n for n in names if not n.endswith(HIDDEN)]

    def _writable(self, path):
        info = self._lstat(path)
        name = os.path.basename(path)
        if name not in STARTS + ENDS + (BEHAVIOUR,) or not info.st_mode & stat.S_IWUSR:
            raise FuseOSError(errno.EACCES)

    def open(self, path, fi):
        info = self._lstat(path)
        if not stat.S_ISREG(info.st_mode):
            raise FuseOSError(errno.EINVAL)
        if fi.flags & os.O_ACCMODE != os.O_RDONLY:
            self._writable(path)
        # The backing file is held open while the descriptor is: a removed
        # file's inode number is free for the next file made (ext4 hands it
        # out again at once), so only a held inode tells its file from a new
        # one under the same name.
        try:
            pin = os.open(self._path(path), os.O_RDONLY | os.O_NOFOLLOW)
        except OSError as error:
            raise FuseOSError(error.errno)
        pinned = os.fstat(pin)
        with self.guard:
            fh = self.next_fh
            self.next_fh += 1
            self.open_files[fh] = [self._path(path), (pinned.st_dev, pinned.st_ino), b"", pin]
        fi.fh = fh
        # No page cache: every read reaches read() below, as on sysfs.
        fi.direct_io = True
        return 0

    def release(self, path, fi):
        with self.guard:
            state = self.open_files.pop(fi.fh, None)
        if state is not None:
            os.close(state[3])
        return 0

    def _injected_errors(self, backing):
        """{property: errno} armed for this file, or for every property of
        its entry when it is the uevent."""
        entry, name = os.path.split(backing)
        names = os.listdir(entry) if name == "uevent" else [name]
        out = {}
        for property_name in names:
            property_name = property_name.removesuffix(ERROR_SUFFIX)
            marker = os.path.join(entry, property_name + ERROR_SUFFIX)
            try:
                with open(marker, encoding="ascii") as f:
                    out[property_name] = int(f.read().strip())
            except (OSError, ValueError):
                continue
        return out

    def read(self, path, size, offset, fi):
        with self.guard:
            state = self.open_files.get(fi.fh)
        if state is None:
            raise FuseOSError(errno.EBADF)
        backing, identity = state[0], state[1]
        try:
            info = os.lstat(backing)
        except OSError:
            raise FuseOSError(errno.ENODEV)
        if (info.st_dev, info.st_ino) != identity:
            raise FuseOSError(errno.ENODEV)  # another file in its place: a new node
        if offset == 0:
            injected = self._injected_errors(backing)
            uevent = os.path.basename(backing) == "uevent"
            for error in injected.values():
                if not uevent or error not in (errno.ENODATA, errno.ENODEV):
                    raise FuseOSError(error)
            try:
                with open(backing, "rb") as f:
                    text = f.read(PAGE)
            except OSError as error:
                raise FuseOSError(error.errno)
            # The properties the driver could not report have no line.
            leads = tuple(b"POWER_SUPPLY_" + name.upper().encode() + b"=" for name in injected)
            if leads:
                text = b"".join(line for line in text.splitlines(keepends=True) if not line.startswith(leads))
            state[2] = text[:PAGE - 1]
        return state[2][offset:offset + size]

    def truncate(self, path, length, fh=None):
        # A shell's `>` truncates first; kernfs takes that and ignores it.
        self._writable(path)
        return 0

    def _number(self, data):
        """The value as kstrtoul() reads it: digits and one final line feed."""
        text = data[:-1] if data.endswith(b"\n") else data
        if not text.isdigit():
            raise FuseOSError(errno.EINVAL)
        return int(text)

    def _sibling(self, entry, names):
        for name in names:
            try:
                with open(os.path.join(entry, name), "rb") as f:
                    return int(f.read().strip())
            except (OSError, ValueError):
                continue
        return None

    def _stored(self, entry, name, data):
        """The file's new text, or EINVAL as the driver refuses it."""
        try:
            with open(os.path.join(entry, name + ACCEPTS_SUFFIX), "rb") as f:
                if self._number(data) not in {int(word) for word in f.read().split()}:
                    raise FuseOSError(errno.EINVAL)
        except FileNotFoundError:
            pass
        if name in STARTS:
            value, end = self._number(data), self._sibling(entry, ENDS)
            if value > 99 or (end is not None and value > end):
                raise FuseOSError(errno.EINVAL)
            return b"%d\n" % value
        if name in ENDS:
            value, start = self._number(data), self._sibling(entry, STARTS)
            if value < 1 or value > 100 or (start is not None and value < start):
                raise FuseOSError(errno.EINVAL)
            return b"%d\n" % value
        with open(os.path.join(entry, name), "rb") as f:
            listed = [word.strip(b"[]") for word in f.read().split()]
        wanted = data[:-1] if data.endswith(b"\n") else data
        if wanted not in listed:
            raise FuseOSError(errno.EINVAL)
        return b" ".join(b"[%s]" % word if word == wanted else word for word in listed) + b"\n"

    def write(self, path, data, offset, fi):
        with self.guard:
            state = self.open_files.get(fi.fh)
        if state is None:
            raise FuseOSError(errno.EBADF)
        if offset != 0:
            raise FuseOSError(errno.EINVAL)
        backing = state[0]
        entry, name = os.path.split(backing)
        with self.guard:
            text = self._stored(entry, name, bytes(data))
            with open(backing, "r+b") as f:
                f.write(text)
                f.truncate()
            self._store_uevent_line(entry, name, text)
        return len(data)

    def _store_uevent_line(self, entry, name, text):
        lead = b"POWER_SUPPLY_" + name.upper().encode() + b"="
        path = os.path.join(entry, "uevent")
        try:
            with open(path, "rb") as f:
                lines = f.read().splitlines(keepends=True)
        except OSError:
            return
        # The record shows the one behaviour in force, without the list.
        value = text.split(b"[")[1].split(b"]")[0] + b"\n" if name == BEHAVIOUR else text
        changed = [lead + value if line.startswith(lead) else line for line in lines]
        if changed != lines:
            with open(path, "wb") as f:
                f.write(b"".join(changed))

    def statfs(self, path):
        return {"f_bsize": PAGE, "f_namemax": 255}


def main():
    backing, mountpoint = sys.argv[1:3]
    # Nothing cached in the kernel: every lookup and stat reaches the tree,
    # as on kernfs, whose nodes answer for themselves.
    FUSE(Kernfs(backing), mountpoint, foreground=True, raw_fi=True, allow_other=True, entry_timeout=0,
         attr_timeout=0, negative_timeout=0)


if __name__ == "__main__":
    main()
