"""An SFTP share of the tests' own, mounted twice with sshfs as two machines mount one share whose locks do not meet.

Share(root) makes everything under the folder root (its own): a host key and a client key (ssh-keygen), an
sshd_config, an sshd started from it in the foreground on 127.0.0.1 at a free port (its pid file, log and authorized
keys in root; in a mount namespace of its own where /run is a folder of root, so that its privilege separation folder
is not the machine's), the folder served, and two sshfs mounts of it, A and B. Each sshfs mount keeps the flock locks
taken through it to itself, so that a lock taken through A does not keep one through B waiting: two machines that
mount one NFS share "nolock" are so. remove() undoes what was made, in reverse, also after a start that failed
half-way; it acts only on what this object made (its processes by their ids, its own mounts).

A run on "another machine" is started as glusterfs.Volume starts one: in a mount namespace of its own where
/proc/sys/kernel/random/boot_id reads another id (glusterfs.py's helper); both mounts stay visible there.
"""
import fcntl
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

import glusterfs
from glusterfs import descendants, mounted_under, quiet, tail, tool

HOST = "127.0.0.1"
TOOLS = ("sshd", "sshfs", "ssh", "ssh-keygen")


def refusal():
    """Why no share can be made here (None when one can)."""
    if os.geteuid() != 0:
        return "needs root (an sshd of the tests' own, FUSE mounts)"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    missing = [t for t in TOOLS if not tool(t)]
    if missing:
        return "no %s (Debian's openssh-server and sshfs)" % ", ".join(missing)
    if not (tool("fusermount3") or tool("fusermount") or tool("umount")):
        return "nothing to unmount a FUSE mount with (fusermount3, fusermount or umount)"
    return None


def free_port():
    """A TCP port on HOST that no one listens on now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class Share:
    """A folder served over SFTP by an sshd of this object's, mounted with sshfs twice (mount "A" and mount "B")."""

    def __init__(self, root):
        reason = refusal()
        if reason:
            raise unittest.SkipTest(reason)
        self.root = os.path.realpath(root)
        self.served = os.path.join(self.root, "served")
        self.mounts = {m: os.path.join(self.root, "mount-" + m.lower()) for m in ("A", "B")}
        self.keys = os.path.join(self.root, "keys")
        self.logs = os.path.join(self.root, "log")
        self.run_dir = os.path.join(self.root, "run")  # the sshd's /run
        self.config = os.path.join(self.root, "sshd_config")
        self.host_key = os.path.join(self.keys, "host_ed25519")
        self.client_key = os.path.join(self.keys, "client_ed25519")
        self.user = pwd.getpwuid(os.geteuid()).pw_name
        self.port = None
        self.undo = []  # what remove() does, in reverse
        self.sshd = None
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
        """Makes the keys, the sshd and both mounts; raises when a step fails (remove() then takes back what was
        made)."""
        began = time.monotonic()
        os.makedirs(self.root)
        self.step("folder " + self.root, self.remove_root)
        for d in (self.served, self.keys, self.logs, os.path.join(self.run_dir, "sshd"), *self.mounts.values()):
            os.makedirs(d)
        # sshd wants its privilege separation folder root's and writable by root alone.
        os.chmod(os.path.join(self.run_dir, "sshd"), 0o755)
        self.make_keys()
        self.start_sshd()
        for m in ("A", "B"):
            self.mount(m)
        self.check_mounts()
        self.setup_seconds = time.monotonic() - began

    def must(self, cmd, timeout=60):
        p = quiet(cmd, timeout)
        if p.returncode != 0:
            raise RuntimeError("%s exited %d: %s" % (" ".join(cmd), p.returncode, p.stdout.strip()))
        return p.stdout

    def make_keys(self):
        for key, comment in ((self.host_key, "korva-test-host"), (self.client_key, "korva-test-client")):
            self.must([tool("ssh-keygen"), "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", key])
        shutil.copy(self.client_key + ".pub", os.path.join(self.keys, "authorized_keys"))

    def write_config(self):
        with open(self.config, "w") as f:
            f.write("ListenAddress %s:%d\n"
                    "HostKey %s\n"
                    "PidFile %s\n"
                    "AuthorizedKeysFile %s\n"
                    "AllowUsers %s\n"
                    # Keys only: the test logs in as the user it runs as, root.
                    "PermitRootLogin prohibit-password\n"
                    "PubkeyAuthentication yes\n"
                    "PasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\n"
                    "UsePAM no\n"
                    # The keys lie in a scratch folder whose parents sshd would find too open.
                    "StrictModes no\n"
                    "AllowTcpForwarding no\n"
                    "AllowAgentForwarding no\n"
                    "X11Forwarding no\n"
                    "PermitTTY no\n"
                    "PrintMotd no\n"
                    "PrintLastLog no\n"
                    "UseDNS no\n"
                    "LogLevel INFO\n"
                    "Subsystem sftp internal-sftp\n"
                    % (HOST, self.port, self.host_key, os.path.join(self.run_dir, "sshd.pid"),
                       os.path.join(self.keys, "authorized_keys"), self.user))

    def own_run(self, cmd, *options):
        """cmd exec'd by glusterfs.py's helper in a mount namespace of its own where /run is this share's."""
        return [sys.executable, glusterfs.__file__] + list(options) + ["--bind", self.run_dir, "/run", "--"] + cmd

    def start_sshd(self):
        """Starts the sshd on a free port (another if a process took the one chosen before sshd did)."""
        log = os.path.join(self.logs, "sshd.log")
        for attempt in range(5):
            self.port = free_port()
            self.write_config()
            self.must(self.own_run([tool("sshd"), "-t", "-f", self.config]))
            cmd = self.own_run([tool("sshd"), "-D", "-e", "-f", self.config], "--die-with-parent")
            with open(log, "ab") as out:
                self.sshd = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            self.step("sshd (process %d)" % self.sshd.pid, self.stop_sshd)
            listening = "Server listening on %s port %d." % (HOST, self.port)
            for _ in range(300):
                if self.sshd.poll() is not None:
                    break
                if listening in tail(log, 50):
                    return
                time.sleep(0.05)
            else:
                raise RuntimeError("sshd did not listen on port %d:\n%s" % (self.port, tail(log)))
            if "Address already in use" not in tail(log, 5) or attempt == 4:
                raise RuntimeError("sshd exited %d:\n%s" % (self.sshd.returncode, tail(log)))

    def stop_sshd(self):
        # The processes of its connections that have not ended with their mounts go with it.
        sessions = descendants(self.sshd.pid)
        self.sshd.terminate()
        try:
            self.sshd.wait(20)
        except subprocess.TimeoutExpired:
            self.sshd.kill()
            self.sshd.wait()
        for pid in sessions:
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    if b"sshd" not in f.read():
                        continue
                os.kill(pid, signal.SIGKILL)
            except (OSError, ValueError):
                continue

    def mount(self, m):
        point = self.mounts[m]
        log = os.path.join(self.logs, "mount-%s.log" % m.lower())
        options = ",".join(["IdentityFile=" + self.client_key, "IdentitiesOnly=yes", "BatchMode=yes",
                            "StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null", "LogLevel=ERROR",
                            "port=%d" % self.port])
        # -F /dev/null: no ssh configuration of the machine's or of the user's.
        cmd = [tool("sshfs"), "-f", "-F", "/dev/null", "-o", options, "%s@%s:%s" % (self.user, HOST, self.served),
               point]
        with open(log, "ab") as out:
            client = self.clients[m] = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out,
                                                        stderr=subprocess.STDOUT)
        self.step("mount %s (process %d)" % (point, client.pid), lambda: self.unmount(m))
        for _ in range(300):
            if client.poll() is not None:
                raise RuntimeError("sshfs of %s exited %d:\n%s" % (point, client.returncode, tail(log)))
            if point in mounted_under(point):
                try:
                    os.listdir(point)
                    return
                except OSError:
                    pass
            time.sleep(0.05)
        raise RuntimeError("%s was not mounted:\n%s" % (point, tail(log)))

    def unmount(self, m):
        point, client = self.mounts[m], self.clients[m]
        fusermount = tool("fusermount3") or tool("fusermount")
        for attempt in range(50):
            if point not in mounted_under(point):
                break
            # A run still in the folder keeps it busy for a moment; the last try detaches it.
            if attempt == 49 or not fusermount:
                quiet([tool("umount")] + (["-l"] if attempt == 49 else []) + [point])
            else:
                quiet([fusermount, "-u", point])
            time.sleep(0.1)
        try:
            client.wait(20)
        except subprocess.TimeoutExpired:
            client.kill()
            client.wait()
        if point in mounted_under(point):
            raise RuntimeError("%s is still mounted" % point)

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
        failed = []
        while self.undo:
            what, undo = self.undo.pop()
            try:
                undo()
            except Exception as e:  # noqa: BLE001 - every step is tried; the failures are named together
                failed.append("%s: %s" % (what, e))
        if failed:
            raise RuntimeError("sshfs share not wholly removed: " + "; ".join(failed))
