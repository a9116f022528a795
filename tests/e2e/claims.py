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
KEYS = 11  # the bits a key sets in a filter
BITS = (SLOT - LINE) * 8
MASK = 0xFFFFFFFFFFFFFFFF
INDEX_ENDINGS = (".bai", ".crai", ".csi", ".tbi", ".idx")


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


def key_bits(key):
    """The bits a key sets in a claim's filter: draws of a splitmix64 stream seeded with the key's FNV-1a hash."""
    h, bits = fnv(key.encode()), []
    for _ in range(KEYS):
        h = (h + 0x9e3779b97f4a7c15) & MASK
        z = ((h ^ (h >> 30)) * 0xbf58476d1ce4e5b9) & MASK
        z = ((z ^ (z >> 27)) * 0x94d049bb133111eb) & MASK
        bits.append((z ^ (z >> 31)) % BITS)
    return bits


def former(number, pid, host, names):
    """The slot of a claim of the form before ("korvamid claim ..."), numbered so, of a run of process pid on host that
    may change the files names: each named as that form named it, an index by its data or its stem."""
    bits = bytearray(BITS // 8)
    for name in names:
        key = next((name[:-len(e)] for e in INDEX_ENDINGS if name.endswith(e) and len(name) > len(e)), name)
        for bit in key_bits(key):
            bits[bit // 8] |= 1 << (bit % 8)
    head = b"korvamid claim %d %d AAAAAA %s" % (number, pid, host.encode())
    line = head + b" %016x" % fnv(bytes(bits), fnv(head))
    return line.ljust(LINE - 1, b" ") + b"\n" + bytes(bits)
