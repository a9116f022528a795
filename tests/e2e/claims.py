"""The claims runs add to a folder's commit lock (.tmp-commit-lock), read and written by tests as another run would.

The file is a ring of SLOTS pages of SLOT bytes; a claim sits in slot (number % SLOTS): a line padded to LINE bytes,
"korvamid names NUMBER PID LETTERS HOST FOLDER CHECK", then the filter of the names its run may change. CHECK is
FNV-1a (64 bits, in hex) of the line before it and of the filter, so that a slot holding anything else is no claim.
Claims of the form before ("korvamid claim NUMBER PID LETTERS HOST CHECK") are read too. Tests read a run's claim, and
write claims as runs of other machines would: copies of a real claim under other numbers.
"""
import os

SLOT = 4096
SLOTS = 512
LINE = 256


def fnv(data, h=14695981039346656037):
    for c in data:
        h = ((h ^ c) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


def parse(slot):
    """The claim a slot holds as a dict (number, pid, host, line, filter), or None."""
    if len(slot) != SLOT or slot[LINE - 1:LINE] != b"\n":
        return None
    line = slot[:LINE - 1].rstrip(b" ")
    head, _, check = line.rpartition(b" ")
    fields = head.split(b" ")
    if (len(fields), fields[:2]) not in ((7, [b"korvamid", b"names"]), (6, [b"korvamid", b"claim"])) or \
            check != b"%016x" % fnv(slot[LINE:], fnv(head)):
        return None
    return {"number": int(fields[2]), "pid": int(fields[3]), "host": fields[5].decode(), "line": head,
            "filter": slot[LINE:]}


def slots(path):
    """Every slot of the lock file at path (a slot past its end is empty)."""
    with open(path, "rb") as f:
        data = f.read()
    data = data.ljust(SLOT * SLOTS, b"\0")
    return [data[k * SLOT:(k + 1) * SLOT] for k in range(SLOTS)]


def claims(path):
    """The claims of the lock file at path, by number."""
    found = {}
    for slot in slots(path):
        c = parse(slot)
        if c:
            found[c["number"]] = c
    return found


def of(path, pid):
    """The claim of process pid in the lock file at path."""
    mine = [c for c in claims(path).values() if c["pid"] == pid]
    assert len(mine) == 1, (pid, sorted(claims(path)))
    return mine[0]


def forged(claim, number, pid=None):
    """The slot of a copy of claim under another number (and process id): the same names, a check of its own."""
    fields = claim["line"].split(b" ")
    fields[2] = b"%d" % number
    if pid is not None:
        fields[3] = b"%d" % pid
    head = b" ".join(fields)
    line = head + b" %016x" % fnv(claim["filter"], fnv(head))
    return line.ljust(LINE - 1, b" ") + b"\n" + claim["filter"]


def write(path, number, slot):
    """Writes slot where the claim numbered so goes, as a run of another machine would, and makes it durable."""
    fd = os.open(path, os.O_WRONLY)
    try:
        os.pwrite(fd, slot, (number % SLOTS) * SLOT)
        os.fsync(fd)
    finally:
        os.close(fd)
