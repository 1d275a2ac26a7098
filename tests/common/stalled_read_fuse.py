#!/usr/bin/python3
"""A FUSE file system whose one file can be opened but never read: every READ is taken
from the kernel and left unanswered, so a reader waits in the kernel as it does on a
failing card, and a SIGKILL cannot end it until the connection is aborted.

usage: stalled_read_fuse.py MOUNTPOINT

Mounts MOUNTPOINT (as root: no fusermount needed) with the single regular file "stalled",
opened for direct I/O so every read reaches this server and none is served from the page
cache. Prints "READY" once mounted. Exits when its standard input closes (the owning
test is done or gone); leaving the mount and aborting or unmounting it is the test's job.
"""
import errno
import os
import stat
import sys

import pyfuse3
import trio

FILE_NAME = b"stalled"
FILE_INODE = pyfuse3.ROOT_INODE + 1


class StalledRead(pyfuse3.Operations):
    async def getattr(self, inode, ctx=None):
        entry = pyfuse3.EntryAttributes()
        if inode == pyfuse3.ROOT_INODE:
            entry.st_mode = stat.S_IFDIR | 0o755
            entry.st_nlink = 2
        elif inode == FILE_INODE:
            entry.st_mode = stat.S_IFREG | 0o444
            entry.st_nlink = 1
            entry.st_size = 1 << 20
        else:
            raise pyfuse3.FUSEError(errno.ENOENT)
        entry.st_ino = inode
        entry.st_blksize = 4096
        entry.attr_timeout = 60
        entry.entry_timeout = 60
        return entry

    async def lookup(self, parent_inode, name, ctx=None):
        if parent_inode != pyfuse3.ROOT_INODE or name != FILE_NAME:
            raise pyfuse3.FUSEError(errno.ENOENT)
        return await self.getattr(FILE_INODE)

    async def open(self, inode, flags, ctx):
        if inode != FILE_INODE:
            raise pyfuse3.FUSEError(errno.ENOENT)
        if flags & os.O_ACCMODE != os.O_RDONLY:
            raise pyfuse3.FUSEError(errno.EACCES)
        return pyfuse3.FileInfo(fh=inode, direct_io=True)

    async def statfs(self, ctx):
        # Answered, so the test can tell the mount is this one.
        data = pyfuse3.StatvfsData()
        data.f_bsize = data.f_frsize = 4096
        data.f_namemax = 255
        return data

    async def read(self, fh, off, size):
        # Taken off the device and never answered: the reader stays in the kernel.
        await trio.sleep_forever()


async def serve():
    async with trio.open_nursery() as nursery:

        async def watch_owner():
            # Standard input closes when the test is done or gone.
            while True:
                await trio.lowlevel.wait_readable(0)
                if not os.read(0, 4096):
                    nursery.cancel_scope.cancel()
                    return

        nursery.start_soon(watch_owner)
        nursery.start_soon(pyfuse3.main)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    options = set(pyfuse3.default_options)
    options.add("fsname=stalled_read")
    pyfuse3.init(StalledRead(), sys.argv[1], options)
    print("READY", flush=True)
    try:
        trio.run(serve)
    finally:
        # An aborted connection cannot be unmounted from here; the test unmounts it.
        pyfuse3.close(unmount=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
