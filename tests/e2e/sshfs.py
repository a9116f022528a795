"""An SFTP share of the tests' own, mounted twice with sshfs as two machines mount one share whose locks do not meet.

Share(parent) makes everything under a new folder in parent, its root, named after this process (glusterfs.new_root):
the folder served and two sshfs mounts of it, A and B.
Each mount talks SFTP to an sftp-server of its own that serves the folder, started by sshfs through a command of
the share's in place of ssh (no sshd, no keys, no network: sshfs speaks SFTP to it as to a remote one). Each sshfs mount
keeps the flock locks taken through it to itself, so that a lock taken through A does not keep one through B
waiting: two machines that mount one NFS share "nolock" are so. remove() undoes what was made, in reverse, also
after a start that failed half-way; it acts only on what this object made (its processes, its own mounts). What a
killed run left is taken down first, as a GlusterFS volume does (glusterfs.take_down_leftovers).

A run on "another machine" is started as glusterfs.Volume starts one: in a mount namespace of its own where
/proc/sys/kernel/random/boot_id reads another id (glusterfs.py's helper); both mounts stay visible there.
"""
import fcntl
import os
import shutil
import subprocess
import sys
import time
import unittest

import glusterfs
from glusterfs import mounted_under, tool

SFTP_SERVER = "/usr/lib/openssh/sftp-server"


def refusal():
    """Why no share can be made here (None when one can)."""
    if os.geteuid() != 0:
        return "needs root (FUSE mounts)"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if not tool("sshfs") or not os.access(SFTP_SERVER, os.X_OK):
        return "no sshfs or %s (Debian's sshfs and openssh-sftp-server)" % SFTP_SERVER
    if not (tool("fusermount3") or tool("fusermount") or tool("umount")):
        return "nothing to unmount a FUSE mount with (fusermount3, fusermount or umount)"
    return None


class Share:
    """A folder served over SFTP, mounted with sshfs twice (mount "A" and mount "B")."""

    def __init__(self, parent):
        reason = refusal()
        if reason:
            raise unittest.SkipTest(reason)
        self.root = glusterfs.new_root(parent, "sshfs")
        self.served = os.path.join(self.root, "served")
        self.mounts = {m: os.path.join(self.root, "mount-" + m.lower()) for m in ("A", "B")}
        self.logs = os.path.join(self.root, "log")
        # What sshfs runs in place of ssh: the SFTP server, whatever ssh's arguments it is given, in the folder
        # served (sshfs does not wait for it: a killed run's server is found by its working folder).
        self.server = os.path.join(self.root, "sftp-server")
        self.undo = []  # what remove() does, in reverse
        self.clients = {}
        self.setup_seconds = None

    # Paths and commands.

    def path(self, mount, *names):
        """A path in the share through mount "A" or "B"."""
        return os.path.join(self.mounts[mount], *names)

    def on_server(self, *names):
        """The path of a file of the share in the folder served: what the server holds, whatever a mount caches."""
        return os.path.join(self.served, *names)

    # The same command as a GlusterFS volume's: it uses only self.root, where it keeps the boot id's file.
    as_machine = glusterfs.Volume.as_machine

    # Making and removing it.

    def step(self, what, undo):
        """Registers undo, which remove() calls (in reverse order) to take back what was just made."""
        self.undo.append((what, undo))

    def start(self):
        """Makes the folders and both mounts; raises when a step fails (remove() then takes back what was made)."""
        began = time.monotonic()
        glusterfs.take_down_leftovers(os.path.dirname(self.root))
        os.makedirs(self.root)
        self.step("folder " + self.root, self.remove_root)
        for d in (self.served, self.logs, *self.mounts.values()):
            os.makedirs(d)
        with open(self.server, "w") as f:
            f.write("#!%s\nimport os\nos.chdir(%r)\nos.execv(%r, [%r])\n" % (sys.executable, self.served, SFTP_SERVER,
                                                                            SFTP_SERVER))
        os.chmod(self.server, 0o755)
        for m in ("A", "B"):
            self.mount(m)
        self.check_mounts()
        self.setup_seconds = time.monotonic() - began

    def mount(self, m):
        point = self.mounts[m]
        log = os.path.join(self.logs, "mount-%s.log" % m.lower())
        cmd = [tool("sshfs"), "-f", "-o", "ssh_command=" + self.server, "localhost:" + self.served, point]
        with open(log, "ab") as out:
            client = self.clients[m] = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out,
                                                        stderr=subprocess.STDOUT)
        self.step("mount %s (process %d)" % (point, client.pid), lambda: self.unmount(m))
        glusterfs.wait_mounted(point, client, log)

    def unmount(self, m):
        glusterfs.unmount(self.mounts[m], self.clients[m], tool("fusermount3") or tool("fusermount"))

    def check_mounts(self):
        """A file made through A is seen through B and in the folder served: the mounts are the share's."""
        probe = ".mount-probe-%d" % os.getpid()
        with open(self.path("A", probe), "w") as f:
            f.write("A\n")
        try:
            for where in (self.path("B", probe), self.on_server(probe)):
                with open(where) as f:
                    if f.read() != "A\n":
                        raise RuntimeError("mount A and %s show different files" % where)
        finally:
            os.remove(self.path("A", probe))

    def locks_meet(self):
        """Whether an flock lock taken through mount A keeps one through mount B from being taken (and, as a check
        that locks are kept at all, whether it keeps one through A from being taken)."""
        probe = ".lock-probe-%d" % os.getpid()
        held = os.open(self.path("A", probe), os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(held, fcntl.LOCK_EX)
            found = {}
            for m in ("A", "B"):
                fd = os.open(self.path(m, probe), os.O_RDWR)
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    found[m] = False
                except BlockingIOError:
                    found[m] = True
                finally:
                    os.close(fd)
            return found
        finally:
            os.close(held)
            os.remove(self.path("A", probe))

    def remove_root(self):
        left = mounted_under(self.root)
        if left:
            raise RuntimeError("left mounted, so not removed: " + ", ".join(left))
        shutil.rmtree(self.root, ignore_errors=True)

    def remove(self):
        """Takes back everything start() made, in reverse; raises naming what could not be taken back."""
        failed = glusterfs.take_back(self.undo)
        if failed:
            raise RuntimeError("sshfs share not wholly removed: " + "; ".join(failed))
