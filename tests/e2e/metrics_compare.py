"""Compares Picard metric files with the driver's metric tables by column name and row key.

Picard files: "##" blocks and "#" comment lines are skipped; the first table after a
"## METRICS CLASS" line is the metrics table, the one after "## HISTOGRAM" the histogram.
Driver files: sections of a title line, data lines and an empty line.

As a script: metrics_compare.py OURS PICARD KEY COLUMN[:TOL] ... (section 0 of OURS against the
Picard metrics table); prints the differences and exits 1 when there are any.
"""
import math
import sys


def _rows(lines):
    """Header and rows (lists of fields) of a TAB table, trailing empty field dropped."""
    header = lines[0].rstrip("\n").split("\t")
    if header and header[-1] == "":
        header.pop()
    rows = []
    for l in lines[1:]:
        f = l.rstrip("\n").split("\t")
        if f and f[-1] == "" and len(f) == len(header) + 1:
            f.pop()
        rows.append(f)
    return header, rows


def picard_table(path, kind="METRICS"):
    """Header and rows of Picard's metrics ("METRICS") or histogram ("HISTOGRAM") table."""
    with open(path) as f:
        lines = f.readlines()
    i = 0
    while i < len(lines) and not lines[i].startswith("## " + kind):
        i += 1
    if i == len(lines):
        return [], []
    i += 1
    block = []
    while i < len(lines) and lines[i].strip() and not lines[i].startswith("#"):
        block.append(lines[i])
        i += 1
    return _rows(block) if block else ([], [])


def our_sections(path):
    """The sections of a driver metrics file: a list of (header, rows)."""
    with open(path) as f:
        lines = f.readlines()
    out, block = [], []
    for l in lines:
        if l == "\n":
            out.append(_rows(block) if block else ([], []))
            block = []
        else:
            block.append(l)
    if block:
        out.append(_rows(block))
    return out


def as_dicts(header, rows):
    return [dict(zip(header, r)) for r in rows]


def _num(v):
    try:
        return float(v)
    except ValueError:
        return None


def compare(ours, theirs, key, columns):
    """Differences between two lists of row dicts, matched by the key column (None: by position).

    columns maps a column name to its tolerance: 0 for exact numeric equality, a number for an
    absolute tolerance, ("rel", x) for a tolerance relative to Picard's value, None for text.
    An empty Picard field (Picard's null) reads as 0.
    Returns a list of messages, empty when everything agrees.
    """
    diffs = []
    if key:
        a = {r.get(key): r for r in ours}
        b = {r.get(key): r for r in theirs}
    else:
        a = dict(enumerate(ours))
        b = dict(enumerate(theirs))
    if set(a) != set(b):
        diffs.append("keys differ: ours %s, picard %s" % (sorted(map(str, a)), sorted(map(str, b))))
    for k in sorted(set(a) & set(b), key=str):
        for col, tol in columns.items():
            x, y = a[k].get(col), b[k].get(col)
            if x is None or y is None:
                diffs.append("%s: column %s missing (ours %r, picard %r)" % (k, col, x, y))
                continue
            if tol is None:
                if x != y:
                    diffs.append("%s %s: ours %s, picard %s" % (k, col, x, y))
                continue
            if y == "":
                y = "0"
            fx, fy = _num(x), _num(y)
            if fx is None or fy is None:
                if x != y:
                    diffs.append("%s %s: ours %s, picard %s" % (k, col, x, y))
            elif math.isnan(fx) or math.isnan(fy):
                if not (math.isnan(fx) and math.isnan(fy)):
                    diffs.append("%s %s: ours %s, picard %s" % (k, col, x, y))
            else:
                limit = tol[1] * abs(fy) if isinstance(tol, tuple) else tol
                if abs(fx - fy) > limit:
                    diffs.append("%s %s: ours %s, picard %s (tolerance %r)" % (k, col, x, y, tol))
    return diffs


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    ours_path, picard_path, key = argv[1], argv[2], argv[3]
    cols = {}
    for c in argv[4:]:
        name, _, tol = c.partition(":")
        cols[name] = float(tol) if tol else 0.0
    header, rows = our_sections(ours_path)[0]
    ph, pr = picard_table(picard_path)
    diffs = compare(as_dicts(header, rows), as_dicts(ph, pr), key, cols)
    for d in diffs:
        print(d)
    return 1 if diffs else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
