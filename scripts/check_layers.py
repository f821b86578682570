#!/usr/bin/env python3
"""Fails when a file includes a header of a folder later in the layer order.

platform <- base <- net <- resolver <- access <- proxy, mapper <- core <- cli:
a folder may include its own headers and those of folders before it; proxy
and mapper stand side by side and include neither the other. tests/, bench/
and fuzz/ may include anything.
"""
import pathlib
import re
import sys

ORDER = ["platform", "base", "net", "resolver", "access", ("proxy", "mapper"), "core", "cli"]
RANK = {}
for rank, entry in enumerate(ORDER):
    for folder in entry if isinstance(entry, tuple) else (entry,):
        RANK[folder] = rank

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"')


def main() -> int:
    top = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    faults = []
    for folder, rank in RANK.items():
        for path in sorted((top / folder).glob("*")):
            if path.suffix not in (".h", ".cc"):
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match or match.group(1) not in RANK:
                    continue
                target = match.group(1)
                if target != folder and RANK[target] >= rank:
                    faults.append(f"{path.relative_to(top)}:{number}: {folder}/ includes {target}/ "
                                  f"(order: platform base net resolver access proxy|mapper core cli)")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
