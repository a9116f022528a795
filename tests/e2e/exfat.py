"""An exFAT drive of the tests' own, mounted through FUSE: a file system that looks names up without regard to case.

Drive(parent) makes everything under a new folder in parent, its root, named after this process (glusterfs.new_root):
an image file formatted as exFAT, the loop device it is attached to (the FUSE client takes only a block device), and
its mount. As on a Windows drive, an SMB share or exFAT media, "o.BAM" names "o.bam"; through FUSE each spelling
gets an inode number of its own. remove() undoes what was made, in reverse, also after a start that failed half-way;
it acts only on what this object made. What a killed run left (its client, mount and loop device) is taken down first,
as for a GlusterFS volume (glusterfs.take_down_leftovers).
"""
import os
import shutil
import subprocess
import time
import unittest

import glusterfs
from glusterfs import mounted_under, quiet, tool

TOOLS = ("losetup", "mkfs.exfat", "mount.exfat-fuse")


def refusal():
    """Why no drive can be made here (None when one can)."""
    if os.geteuid() != 0:
        return "needs root (a loop device, a FUSE mount)"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    missing = [t for t in TOOLS if not tool(t)]
    if missing:
        return "no %s (Debian's exfat-fuse and exfatprogs)" % ", ".join(missing)
    if quiet([tool("losetup"), "--find"]).returncode != 0:
        return "no free loop device"
    return None


class Drive:
    """An exFAT image attached to a loop device and mounted through FUSE at `mount`."""

    def __init__(self, parent):
        reason = refusal()
        if reason:
            raise unittest.SkipTest(reason)
        self.parent = parent
        self.root = glusterfs.new_root(parent, "exfat")
        self.image = os.path.join(self.root, "image")
        self.mount = os.path.join(self.root, "mount")
        self.undo = []  # what remove() does, in reverse

    def must(self, cmd):
        p = quiet(cmd)
        if p.returncode != 0:
            raise RuntimeError("%s exited %d: %s" % (" ".join(cmd), p.returncode, p.stdout))
        return p.stdout.strip()

    def start(self):
        """Makes the image, its loop device and the mount; raises when a step fails (remove() then takes back what
        was made)."""
        glusterfs.take_down_leftovers(self.parent)
        os.makedirs(self.mount)
        self.undo.append(("folder " + self.root, lambda: shutil.rmtree(self.root, ignore_errors=True)))
        with open(self.image, "wb") as f:
            f.truncate(64 << 20)
        self.must([tool("mkfs.exfat"), self.image])
        device = self.must([tool("losetup"), "--find", "--show", self.image])
        self.undo.append(("loop device " + device, lambda: self.must([tool("losetup"), "-d", device])))
        # The client goes to the background once the mount is made; fusermount ends it.
        self.must([tool("mount.exfat-fuse"), device, self.mount])
        self.undo.append(("mount " + self.mount, self.unmount))
        for _ in range(100):
            if self.mount in mounted_under(self.mount):
                return self
            time.sleep(0.1)
        raise RuntimeError("%s was not mounted" % self.mount)

    def unmount(self):
        fusermount = tool("fusermount3") or tool("fusermount")
        for attempt in range(50):
            if self.mount not in mounted_under(self.mount):
                return
            quiet([fusermount, "-u", self.mount] if fusermount and attempt < 49 else [tool("umount"), "-l", self.mount])
            time.sleep(0.1)
        raise RuntimeError("%s is still mounted" % self.mount)

    def remove(self):
        """Takes back everything start() made, in reverse; raises naming what could not be taken back."""
        failed = glusterfs.take_back(self.undo)
        if failed:
            raise RuntimeError("exFAT drive not wholly removed: " + "; ".join(failed))

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.remove()
            raise

    def __exit__(self, *exc):
        self.remove()
