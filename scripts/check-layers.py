#!/usr/bin/env python3
"""The one-way rule of the source tree: a layer includes only its own headers and those of the layers below.

Usage: check-layers.py SRC_DIR

The layers, lowest first: base, output, readdata (with readdata/cram), driver, algo. A file's layer is its first
folder under SRC_DIR; an included header's layer is the first component of its path ("driver/algo.h" is in driver).
Includes whose first component is no layer ("generic_crc.h", "cram/cram.h" of htslib) are not the project's.
Inside algo each area (its second folder) may include only itself and the areas AREAS lists for it; a folder
missing from AREAS fails until someone decides where it sits, and so does a source directly in src/algo. No file
under SRC_DIR includes tests/ or tools/.
The namespaces of base, output, readdata, driver and algo/common are inline namespaces of korva, and inline must be
written at every opening ("namespace korva::inline readdata {"): a translation unit whose first opening lacks
it does not compile, so an opening without it is refused wherever it stands. Every other algo area has an
ordinary namespace of its own name (src/algo/vcall: korva::vcall), so a name used across areas is written
with its area. A file opens the namespace of its own layer or area; it may open another namespace of korva
only to declare classes of it ahead ("namespace korva::sv {" followed by "class TNsv;" lines and "}").
Prints one line per include or opening against the rules, e.g.
    src/readdata/read.cpp:15: readdata includes driver/runstatus.h, a layer above it
and exits 1; exits 0 when there is none.
"""
import os
import re
import sys

LAYERS = ["base", "output", "readdata", "driver", "algo"]

# Areas of src/algo and the areas each may include. common holds what several areas share and includes no other
# area. No source sits directly in src/algo: such a file (area TOP) fails like a folder missing from the table.
TOP = "(top)"
AREAS = {
    "assembler": {"common"},
    "common": set(),
    "dedup": {"common", "readwriter"},
    "metrics": {"common"},
    "onco": {"common", "assembler", "pairhmm", "sv", "vcall"},
    "pairhmm": {"common"},
    "readproc": {"common", "readwriter"},
    "readwriter": {"common"},
    "sv": {"common"},
    "varcal": {"common"},
    "vcall": {"common", "assembler", "pairhmm"},
}

# The inline namespaces of korva; an opening of one of them without "inline" in front of its name.
INLINE_NAMESPACES = ("base", "output", "readdata", "driver", "common")
PLAIN_OPENING = re.compile(r'^\s*namespace\s+(?:korva::)?(%s)\s*\{' % "|".join(INLINE_NAMESPACES))
KORVA_OPENING = re.compile(r'^namespace korva(?:::(inline )?(\w+))?\s*\{(.*)$')
FORWARD = re.compile(r'^\s*(?:template <[^>]*> *)?(?:class|struct) \w+;\s*(//.*)?$')
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SOURCES = (".h", ".hpp", ".c", ".cc", ".cpp")


def area_of(parts):
    """Area of a path under src/algo given as its components after "algo"."""
    return TOP if len(parts) == 1 else parts[0]


def check_file(src, rel, out):
    parts = rel.split("/")
    layer = parts[0]
    if layer not in LAYERS:
        return
    area = area_of(parts[1:]) if layer == "algo" else None
    if area == TOP:
        out.append("src/%s: a file directly in src/algo; algo sources sit in an area folder" % rel)
        area = None
    elif area is not None and area not in AREAS:
        out.append("src/%s: algo area %s is not in the area table of scripts/check-layers.py" % (rel, area))
        area = None
    own = area if area is not None else layer
    if own == "algo":
        own = None
    ahead = None  # (line number, namespace) of an opening that may hold forward declarations only
    with open(os.path.join(src, rel), encoding="utf-8", errors="replace") as f:
        for no, line in enumerate(f, 1):
            if ahead is not None:
                if line.startswith("}"):
                    ahead = None
                elif line.strip() and not FORWARD.match(line):
                    out.append("src/%s:%d: namespace korva::%s opened in %s holds more than class declarations"
                               % (rel, ahead[0], ahead[1], own))
                    ahead = None
            m = PLAIN_OPENING.match(line)
            if m:
                out.append("src/%s:%d: namespace korva::%s opened without inline (namespace korva::inline %s)"
                           % (rel, no, m.group(1), m.group(1)))
                continue
            m = KORVA_OPENING.match(line)
            if m and own is not None:
                name = m.group(2)
                if name is None:
                    out.append("src/%s:%d: opens namespace korva itself; open korva::%s%s"
                               % (rel, no, "inline " if own in INLINE_NAMESPACES else "", own))
                elif name != own:
                    if m.group(3).strip():
                        out.append("src/%s:%d: namespace korva::%s opened in %s holds more than class declarations"
                                   % (rel, no, name, own))
                    else:
                        ahead = (no, name)
                continue
            m = INCLUDE.match(line)
            if not m:
                continue
            path = m.group(2)
            if ".." in path.split("/"):
                # A relative path: where it lands decides.
                target = os.path.normpath(os.path.join(os.path.dirname(rel), path))
                if target.startswith(".."):
                    out.append("src/%s:%d: includes %s, outside src" % (rel, no, path))
                    continue
                path = target
            head = path.split("/")[0]
            if head in ("tests", "tools"):
                out.append("src/%s:%d: includes %s, a file of %s" % (rel, no, path, head))
                continue
            if head not in LAYERS or "/" not in path:
                continue
            if LAYERS.index(head) > LAYERS.index(layer):
                out.append("src/%s:%d: %s includes %s, a layer above it" % (rel, no, layer, path))
                continue
            if area is not None and head == "algo":
                target = area_of(path.split("/")[1:])
                if target != area and target not in AREAS[area]:
                    out.append("src/%s:%d: algo area %s includes %s, an area it may not use" % (rel, no, area, path))


def main():
    if len(sys.argv) != 2:
        print("usage: check-layers.py SRC_DIR", file=sys.stderr)
        return 2
    src = sys.argv[1]
    if not os.path.isdir(src):
        print("check-layers.py: %s is not a folder" % src, file=sys.stderr)
        return 2
    files = []
    for d, dirs, names in os.walk(src):
        dirs.sort()
        for n in sorted(names):
            if n.endswith(SOURCES):
                files.append(os.path.relpath(os.path.join(d, n), src).replace(os.sep, "/"))
    out = []
    for rel in files:
        check_file(src, rel, out)
    for line in out:
        print(line)
    if out:
        return 1
    print("layers: %d files, every include runs one way, every layer namespace opens inline, every file opens "
          "its own namespace" % len(files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
