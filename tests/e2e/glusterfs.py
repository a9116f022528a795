"""A GlusterFS volume of the tests' own, mounted twice as two machines of a cluster mount one share.

Volume(parent) makes everything under a new folder in parent, its root, named after this process (new_root): a
network namespace of the root's name with a veth pair in it (glusterd takes no loopback address for a brick), a
glusterd of its own (its volume file, working directory, pid file, sockets and logs in root; in a mount namespace of
its own where the machine's /var/lib/glusterd, /var/log/glusterfs and /run/gluster are folders of root, so that
nothing it or its brick writes reaches them), a volume of one brick in root, and two FUSE mounts of it, A and B.
restart_brick() restarts the brick under the mounts as an administrator does (kill_brick() and start_brick() take
its two halves apart). remove() undoes what was made, in reverse, also after a start that failed half-way; it acts only
on what this object made (its processes by their ids).

A run killed before remove() (a timeout's SIGKILL) leaves its root, its processes, mounts and namespace behind: before
it makes anything, a volume or an sshfs share takes down what runs that no longer run left in its parent folder,
known by the process id in their root's name (take_down_leftovers); a live run's are never touched. Of the processes
found there it ends only the programs the harness starts (HARNESS_PROGRAMS) and what they started: a shell or pager
that a person has open in a dead run's root keeps running.

Run as a program, this file is the helper that runs a command in a mount namespace of its own with folders or files
bound over others ("--bind SOURCE TARGET ... -- COMMAND..."): glusterd so, and a run on "another machine", whose
/proc/sys/kernel/random/boot_id reads another id; the FUSE mounts stay visible there.
"""
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

ADDRESS = "10.213.0.1"  # the brick's host, on the veth pair inside the namespace (no other machine sees it)
VOLUME = "korva"
BOOT_ID = "/proc/sys/kernel/random/boot_id"
TOOLS = ("glusterd", "glusterfs", "gluster", "ip", "nsenter", "umount")
# Where glusterd and its brick write whatever their options leave, each hidden behind a folder of the volume's.
MACHINE_FOLDERS = ("/var/lib/glusterd", "/var/log/glusterfs", "/run/gluster")
# The name of a volume's or share's root (new_root), with the id of the process that made it.
ROOT_NAME = re.compile(r"korva-(?:gl|sshfs|exfat)-(\d+)-\w+$")
# The programs that a volume, a share and the tests start, by their processes' names (/proc/PID/comm: the name of the
# file run, or of the program exec'd, cut to 15 characters): glusterd, the brick, the clients and the command line
# (each exec'd by nsenter or this file's helper), sshfs, the SFTP server (its wrapper script execs it), the exFAT
# client, and the runs of the program.
HARNESS_PROGRAMS = frozenset(name[:15] for name in (
    "glusterd", "glusterfsd", "glusterfs", "gluster", "sshfs", "sftp-server", "mount.exfat-fuse", "driver",
    "driver-testalgos"))

CLONE_NEWNS = 0x00020000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18
PR_SET_PDEATHSIG = 1


def refusal():
    """Why no volume can be made here (None when one can)."""
    if os.geteuid() != 0:
        return "needs root (network namespace, glusterd, FUSE mounts)"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    missing = [t for t in TOOLS if not shutil.which(t, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")]
    if missing:
        return "no %s (Debian's glusterfs-server and glusterfs-client)" % ", ".join(missing)
    return None


def tool(name):
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def quiet(cmd, timeout=60):
    """Runs cmd (a list, no shell): its CompletedProcess with text output."""
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout, text=True)


def tail(path, lines=20):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def mounted_under(root):
    """The mount points at or under root in this mount namespace."""
    root = os.path.realpath(root)
    out = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape")
            if point == root or point.startswith(root + "/"):
                out.append(point)
    return out


def descendants(pid):
    """The ids of the processes under pid (its children, theirs...)."""
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                line = f.read()
        except OSError:
            continue
        kids.setdefault(int(line[line.rindex(")") + 2:].split()[1]), []).append(int(entry))
    out, todo = [], list(kids.get(pid, []))
    while todo:
        p = todo.pop()
        out.append(p)
        todo += kids.get(p, [])
    return out


def wait_mounted(point, client, log):
    """Waits until the FUSE mount at point, made by client (a Popen of the caller's, logging to log), can be read;
    raises with the log's end when the client exits or the mount does not come."""
    for _ in range(300):
        if client.poll() is not None:
            raise RuntimeError("the client of %s exited %d:\n%s" % (point, client.returncode, tail(log)))
        if point in mounted_under(point):
            try:
                os.listdir(point)
                return
            except OSError:
                pass  # not connected to its server yet
        time.sleep(0.1)
    raise RuntimeError("%s was not mounted:\n%s" % (point, tail(log)))


def unmount(point, client, fusermount=None):
    """Unmounts the FUSE mount at point (with fusermount where given, else umount) and waits for its client (a
    Popen of the caller's); raises when it stays mounted."""
    for attempt in range(50):
        if point not in mounted_under(point):
            break
        # A run still in the folder keeps it busy for a moment; the last try detaches it.
        if attempt == 49 or not fusermount:
            quiet([tool("umount")] + (["-l"] if attempt == 49 else []) + [point])
        else:
            quiet([fusermount, "-u", point])
        time.sleep(0.1)
    # A copy of the mount in another mount namespace, made when a glusterd, a brick or a run on "another machine"
    # (this test's or another's) started while it was mounted, keeps the client running after the unmount here:
    # the client is then told to end.
    try:
        client.wait(2)
    except subprocess.TimeoutExpired:
        client.terminate()
        try:
            client.wait(20)
        except subprocess.TimeoutExpired:
            client.kill()
            client.wait()
    if point in mounted_under(point):
        raise RuntimeError("%s is still mounted" % point)


def new_root(parent, kind):
    """The path (not made yet) of a new root folder in parent for a volume ("gl") or share ("sshfs") of this
    process: korva-KIND-PID-XXXXXXXX, PID this process's id."""
    os.makedirs(parent, exist_ok=True)
    d = tempfile.mkdtemp(prefix="korva-%s-%d-" % (kind, os.getpid()), dir=os.path.realpath(parent))
    os.rmdir(d)
    return d


def take_down_leftovers(parent):
    """Takes down what runs killed before they removed their volume or share left in parent: for each root whose
    process no longer runs, its processes (left_in), then its mounts, its network namespace and the folder. Raises
    naming a root it could not remove."""
    for name in sorted(os.listdir(parent)) if os.path.isdir(parent) else []:
        found = ROOT_NAME.match(name)
        if not found or os.path.exists("/proc/" + found.group(1)):
            continue
        root = os.path.join(os.path.realpath(parent), name)
        netns = "/run/netns/" + name
        ns = os.stat(netns) if os.path.exists(netns) else None
        pids = left_in(root, ns)
        for pid in pids:
            for sig in (signal.SIGCONT, signal.SIGKILL):
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass
        for pid in pids:
            wait_gone(pid)
        points = sorted(mounted_under(root), reverse=True)  # the deepest first
        for point in points:
            if quiet([tool("umount"), point]).returncode != 0:
                quiet([tool("umount"), "-l", point])
        if ns:
            quiet([tool("ip"), "netns", "delete", name])
        loops = loops_of(root)
        for loop in loops:
            quiet([tool("losetup"), "-d", loop])
        left = mounted_under(root)
        if not left:
            shutil.rmtree(root, ignore_errors=True)
        print("Took down what process %s left in %s: processes %s; mounts %s%s%s" % (
            found.group(1), root, ", ".join("%d (%s)" % p for p in sorted(pids.items())) or "none",
            ", ".join(points) or "none", "; network namespace " + name if ns else "",
            "; loop devices " + ", ".join(loops) if loops else ""), flush=True)
        if left or os.path.exists(root) or os.path.exists(netns):
            raise RuntimeError("could not take down %s (still mounted: %s)" % (root, ", ".join(left) or "none"))


def loops_of(root):
    """The loop devices whose backing file lies in root (an exFAT drive's image)."""
    if not tool("losetup"):
        return []
    listed = quiet([tool("losetup"), "--list", "--noheadings", "--raw", "--output", "NAME,BACK-FILE"])
    found = []
    for line in listed.stdout.splitlines() if listed.returncode == 0 else []:
        device, _, backing = line.partition(" ")
        if backing.startswith(root + "/"):
            found.append(device)
    return found


def left_in(root, ns):
    """The processes of the harness's programs (HARNESS_PROGRAMS) whose command line or working folder lies in root,
    or that run in the network namespace ns (an os.stat of it, or None), with their descendants: {pid: name}.
    Another program's process there (a person's shell or pager) is left running, and so are its children but those
    that are such processes themselves."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                if f.read().strip() not in HARNESS_PROGRAMS:
                    continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                words = f.read().decode(errors="replace").split("\0")
            cwd = os.readlink("/proc/%s/cwd" % entry)
            net = os.stat("/proc/%s/ns/net" % entry)
        except OSError:
            continue
        if (any(root + "/" in w or w.endswith(root) for w in words) or (cwd + "/").startswith(root + "/")
                or (ns and (net.st_dev, net.st_ino) == (ns.st_dev, ns.st_ino))):
            found += [int(entry)] + descendants(int(entry))
    names = {}
    for pid in found:
        try:
            with open("/proc/%d/comm" % pid) as f:
                names[pid] = f.read().strip()
        except OSError:
            pass  # ended meanwhile
    return names


def take_back(undo):
    """Calls each step's undo of the list undo ((what, callable) pairs), the last first, emptying it: every step is
    tried, and the failures are returned together ("what: error")."""
    failed = []
    while undo:
        what, step = undo.pop()
        try:
            step()
        except Exception as e:  # noqa: BLE001 - every step is tried; the failures are named together
            failed.append("%s: %s" % (what, e))
    return failed


def wait_gone(pid, seconds=5):
    """Waits until process pid has ended (gone, or a zombie: it holds no folder, file or mount any more)."""
    for _ in range(seconds * 20):
        try:
            with open("/proc/%d/stat" % pid) as f:
                line = f.read()
            if line[line.rindex(")") + 2] == "Z":
                return
        except OSError:
            return
        time.sleep(0.05)


class Volume:
    """A GlusterFS volume of one brick mounted twice (mount "A" and mount "B") under a new root in parent."""

    def __init__(self, parent):
        reason = refusal()
        if reason:
            raise unittest.SkipTest(reason)
        self.root = new_root(parent, "gl")
        self.netns = os.path.basename(self.root)
        self.mounts = {m: os.path.join(self.root, "mount-" + m.lower()) for m in ("A", "B")}
        self.state = os.path.join(self.root, "state")
        self.rundir = os.path.join(self.root, "run")
        self.logs = os.path.join(self.root, "log")
        self.brick = os.path.join(self.root, "brick")
        self.socket = os.path.join(self.rundir, "glusterd.socket")
        self.undo = []  # what remove() does, in reverse
        self.binds = []  # the helper's options that hide the machine's GlusterFS folders
        self.glusterd = None
        self.clients = {}
        self.brick_pids = []
        self.setup_seconds = None

    # Commands.

    def in_netns(self, cmd):
        return [tool("nsenter"), "--net=/run/netns/" + self.netns] + cmd

    def private(self, cmd, *options):
        """cmd in the network namespace and in a mount namespace of its own where the machine's GlusterFS folders
        are this volume's (gluster's command line writes there too)."""
        return self.in_netns([sys.executable, os.path.abspath(__file__)] + list(options) + self.binds + ["--"] + cmd)

    def cli(self, *args):
        return self.private([tool("gluster"), "--mode=script", "--glusterd-sock=" + self.socket,
                             "--log-file=" + os.path.join(self.logs, "cli.log")] + list(args))

    def gluster(self, *args, timeout=120):
        """A gluster command to this volume's glusterd; raises with its output when it fails."""
        p = quiet(self.cli(*args), timeout)
        if p.returncode != 0:
            raise RuntimeError("gluster %s exited %d: %s" % (" ".join(args), p.returncode, p.stdout.strip()))
        return p.stdout

    def path(self, mount, *names):
        """A path on the volume through mount "A" or "B"."""
        return os.path.join(self.mounts[mount], *names)

    def on_brick(self, *names):
        """The path of a file of the volume in its brick: what the server holds, whatever a client has cached."""
        return os.path.join(self.brick, "b", *names)

    def as_machine(self, cmd, boot_id):
        """cmd as run on another machine: in a mount namespace of its own where the kernel's boot id reads boot_id
        (the FUSE mounts stay visible there). The command is exec'd, so that the process started is the run."""
        path = os.path.join(self.root, "boot-id-" + boot_id)
        if not os.path.exists(path):
            with open(path, "w") as f:
                f.write(boot_id + "\n")
        return [sys.executable, os.path.abspath(__file__), "--bind", path, BOOT_ID, "--"] + cmd

    # Making and removing it.

    def step(self, what, undo):
        """Registers undo, which remove() calls (in reverse order) to take back what was just made."""
        self.undo.append((what, undo))

    def start(self):
        """Makes the namespace, glusterd, the volume and both mounts; raises when a step fails (remove() then takes
        back what was made)."""
        began = time.monotonic()
        take_down_leftovers(os.path.dirname(self.root))
        for d in (self.state, self.rundir, self.logs, self.brick, *self.mounts.values()):
            os.makedirs(d)
        self.make_netns()
        self.start_glusterd()
        self.make_volume()
        for m in ("A", "B"):
            self.mount(m)
        self.check_mounts()
        self.setup_seconds = time.monotonic() - began

    def make_netns(self):
        p = quiet([tool("ip"), "netns", "add", self.netns])
        if p.returncode != 0:
            raise unittest.SkipTest("no network namespace here (ip netns add: %s)" % p.stdout.strip())
        self.step("network namespace " + self.netns, lambda: self.must([tool("ip"), "netns", "delete", self.netns]))
        ip = [tool("ip"), "-n", self.netns]
        for cmd in (["link", "set", "lo", "up"],
                    ["link", "add", "kva", "type", "veth", "peer", "name", "kvb"],
                    ["addr", "add", ADDRESS + "/24", "dev", "kva"],
                    ["link", "set", "kva", "up"],
                    ["link", "set", "kvb", "up"]):
            self.must(ip + cmd)

    def must(self, cmd, timeout=60):
        p = quiet(cmd, timeout)
        if p.returncode != 0:
            raise RuntimeError("%s exited %d: %s" % (" ".join(cmd), p.returncode, p.stdout.strip()))
        return p.stdout

    def start_glusterd(self):
        volfile = os.path.join(self.root, "glusterd.vol")
        with open(volfile, "w") as f:
            f.write("volume management\n"
                    "    type mgmt/glusterd\n"
                    "    option working-directory %s\n"
                    "    option run-directory %s\n"
                    "    option glusterd-sockfile %s\n"
                    "    option transport-type socket\n"
                    "    option transport.socket.bind-address %s\n"
                    "    option transport.socket.listen-port 24007\n"
                    "    option ping-timeout 0\n"
                    "    option event-threads 1\n"
                    "end-volume\n" % (self.state, self.rundir, self.socket, ADDRESS))
        for target in MACHINE_FOLDERS:
            own = os.path.join(self.root, "machine", target.strip("/").replace("/", "-"))
            os.makedirs(own)
            # A folder the machine lacks is made by glusterd in one of ours bound over its parent.
            self.binds += ["--bind", own, target if os.path.isdir(target) else os.path.dirname(target)]
        cmd = self.private([tool("glusterd"), "-N", "-f", volfile, "-p", os.path.join(self.rundir, "glusterd.pid"),
                            "-l", os.path.join(self.logs, "glusterd.log")], "--die-with-parent")
        out = open(os.path.join(self.logs, "glusterd.out"), "wb")
        self.glusterd = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        self.step("glusterd (process %d)" % self.glusterd.pid, self.stop_glusterd)
        # On a busy machine a first question to the new glusterd may hang (seen for a minute): each is cut short
        # and asked again until the start-up's limit.
        limit = time.monotonic() + 120
        while time.monotonic() < limit:
            if self.glusterd.poll() is not None:
                raise RuntimeError("glusterd exited %d:\n%s%s" % (self.glusterd.returncode, tail(out.name),
                                                                 tail(os.path.join(self.logs, "glusterd.log"))))
            try:
                if os.path.exists(self.socket) and quiet(self.cli("volume", "list"), timeout=15).returncode == 0:
                    return
            except subprocess.TimeoutExpired:
                continue
            time.sleep(0.1)
        raise RuntimeError("glusterd did not answer:\n" + tail(os.path.join(self.logs, "glusterd.log")))

    def stop_glusterd(self):
        # Its children (a geo-replication helper it runs at start) go with it.
        others = descendants(self.glusterd.pid)
        self.glusterd.terminate()
        try:
            self.glusterd.wait(20)
        except subprocess.TimeoutExpired:
            self.glusterd.kill()
            self.glusterd.wait()
        self.kill_own(others, "gluster")

    def make_volume(self):
        self.gluster("volume", "create", VOLUME, "%s:%s" % (ADDRESS, os.path.join(self.brick, "b")), "force")
        self.step("volume " + VOLUME, lambda: self.gluster("volume", "delete", VOLUME))
        self.gluster("volume", "start", VOLUME)
        self.step("volume %s started" % VOLUME, self.stop_volume)
        self.brick_pids.append(self.wait_brick())

    def brick_pid_file(self):
        """The brick's pid file (None until glusterd has made it)."""
        pids = os.path.join(self.rundir, "vols", VOLUME)
        found = [f for f in os.listdir(pids) if f.endswith(".pid")] if os.path.isdir(pids) else []
        return os.path.join(pids, found[0]) if found else None

    def wait_brick(self, old=None):
        """The id of the brick's process once its pid file names one other than old."""
        for _ in range(300):
            path = self.brick_pid_file()
            if path:
                with open(path) as f:
                    text = f.read().strip()
                if text.isdigit() and int(text) != old:
                    return int(text)
            time.sleep(0.1)
        raise RuntimeError("no brick process of volume %s" % VOLUME)

    def restart_brick(self):
        """Restarts the brick as an administrator's maintenance does: its process killed, then started again by
        this volume's glusterd ("gluster volume start VOLUME force"). Returns once both mounts answer again (the
        clients reconnect by themselves); remove() ends the new process."""
        self.kill_brick()
        self.start_brick()

    def kill_brick(self):
        """Kills the brick's process: the mounts answer ENOTCONN until start_brick()."""
        self.kill_own([self.brick_pids[-1]], self.brick)
        # glusterd takes a brick whose pid file names a process still in /proc for running: the killed one stays
        # there until its parent, init, reaps it, which may take a while.
        os.remove(self.brick_pid_file())

    def start_brick(self):
        """Starts the brick killed by kill_brick() again; returns once both mounts answer."""
        old = self.brick_pids[-1]
        self.gluster("volume", "start", VOLUME, "force")
        self.brick_pids.append(self.wait_brick(old))
        for m in ("A", "B"):
            for _ in range(300):
                try:
                    os.statvfs(self.mounts[m])  # asked of the brick, never answered from a cache
                    break
                except OSError:
                    time.sleep(0.1)
            else:
                raise RuntimeError("mount %s did not answer after the brick's restart:\n%s" % (
                    m, tail(os.path.join(self.logs, "mount-%s.log" % m.lower()))))

    def stop_volume(self):
        try:
            self.gluster("volume", "stop", VOLUME, "force")
        finally:
            self.kill_own(self.brick_pids, self.brick)

    def kill_own(self, pids, mark):
        """Ends those of the processes pids (this object's) still running whose command line holds mark."""
        for pid in pids:
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    if mark.encode() not in f.read():
                        continue
                os.kill(pid, signal.SIGKILL)
            except (OSError, ValueError):
                continue
            wait_gone(pid)

    def mount(self, m):
        point = self.mounts[m]
        log = os.path.join(self.logs, "mount-%s.log" % m.lower())
        cmd = self.in_netns([tool("glusterfs"), "-N", "--volfile-server=" + ADDRESS, "--volfile-id=" + VOLUME,
                             "-l", log, point])
        client = self.clients[m] = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                    stderr=subprocess.DEVNULL)
        self.step("mount %s (process %d)" % (point, client.pid), lambda: self.unmount(m))
        wait_mounted(point, client, log)

    def unmount(self, m):
        unmount(self.mounts[m], self.clients[m])

    def check_mounts(self):
        """A file made through A is seen through B: the mounts are one volume's."""
        probe = ".mount-probe-%d" % os.getpid()
        with open(self.path("A", probe), "w") as f:
            f.write("A\n")
        try:
            for _ in range(50):
                if os.path.exists(self.path("B", probe)):
                    break
                time.sleep(0.1)
            with open(self.path("B", probe)) as f:
                if f.read() != "A\n":
                    raise RuntimeError("mounts A and B show different files")
        finally:
            os.remove(self.path("A", probe))

    def remove(self):
        """Takes back everything start() made, in reverse; raises naming what could not be taken back."""
        failed = take_back(self.undo)
        left = mounted_under(self.root)
        if left:
            failed.append("left mounted, so not removed: " + ", ".join(left))
        else:
            shutil.rmtree(self.root, ignore_errors=True)
        if failed:
            raise RuntimeError("GlusterFS volume not wholly removed: " + "; ".join(failed))


def enter(argv):
    """The helper: [--die-with-parent] [--bind SOURCE TARGET]... -- COMMAND...: COMMAND exec'd in a mount namespace
    of its own (mounts made there stay there) with each SOURCE bound over its TARGET."""
    libc = ctypes.CDLL(None, use_errno=True)

    def check(result, what):
        if result != 0:
            err = ctypes.get_errno()
            sys.exit("%s: %s" % (what, os.strerror(err)))

    binds, i = [], 0
    if argv[i] == "--die-with-parent":
        check(libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0), "prctl")
        i += 1
    while argv[i] == "--bind":
        binds.append((argv[i + 1], argv[i + 2]))
        i += 3
    if argv[i] != "--":
        sys.exit("usage: glusterfs.py [--die-with-parent] [--bind SOURCE TARGET]... -- COMMAND...")
    check(libc.unshare(CLONE_NEWNS), "unshare")
    check(libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "mount --make-rprivate /")
    for source, target in binds:
        check(libc.mount(source.encode(), target.encode(), None, MS_BIND, None), "mount --bind %s %s" % (source,
                                                                                                      target))
    cmd = argv[i + 1:]
    os.execvp(cmd[0], cmd)


def new_boot_id():
    return str(uuid.uuid4())


if __name__ == "__main__":
    enter(sys.argv[1:])
