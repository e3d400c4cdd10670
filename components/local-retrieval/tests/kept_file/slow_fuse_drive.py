"""A FUSE drive that reads steadily at a fixed rate, as a weak network share
or a files-on-demand drive does: one file, "slow.bin", whose every read
request takes its size over the rate to come back, after a delay of its own
where one is given (a share far away), one request at a time.

    slow_fuse_drive.py MOUNTPOINT SIZE BYTES_PER_SECOND REQUESTS_LOG [DELAY_SECONDS]

Runs in the foreground until it is unmounted. Each request's size is
appended to REQUESTS_LOG as it comes, so the test sees what the kernel asked.
"""

import errno
import os
import stat
import sys
import time

import fusepy


def content(size):
    # Bytes a test can check: each position's low byte.
    return bytes(i & 0xFF for i in range(size))


class SlowDrive(fusepy.Operations):
    def __init__(self, size, rate, log, delay):
        self.data = content(size)
        self.rate = rate
        self.delay = delay
        self.log = log
        self.now = int(time.time())

    def init(self, path):
        # Mounted: the test may read.
        print("mounted", flush=True)

    def getattr(self, path, fh=None):
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_uid=os.getuid(), st_gid=os.getgid(),
                        st_mtime=self.now, st_ctime=self.now, st_atime=self.now)
        if path == "/slow.bin":
            return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=len(self.data), st_uid=os.getuid(),
                        st_gid=os.getgid(), st_mtime=self.now, st_ctime=self.now, st_atime=self.now)
        raise fusepy.FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", "slow.bin"]

    def open(self, path, flags):
        if path != "/slow.bin":
            raise fusepy.FuseOSError(errno.ENOENT)
        return 0

    def read(self, path, size, offset, fh):
        with open(self.log, "a") as log:
            log.write(f"{size}\n")
        piece = self.data[offset:offset + size]
        time.sleep(self.delay + len(piece) / self.rate)
        return piece


def main():
    mountpoint, size, rate, log = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    delay = float(sys.argv[5]) if len(sys.argv) > 5 else 0.0
    # One thread: the drive brings one request at a time, at its rate.
    fusepy.FUSE(SlowDrive(size, rate, log, delay), mountpoint, foreground=True, nothreads=True, ro=True)


if __name__ == "__main__":
    main()
