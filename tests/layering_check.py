#!/usr/bin/env python3
"""Fails when a source file under src/ includes a header of an area below its own.

The areas stand in order from platform at the top down to app at the bottom. Each area
of src/ may include headers of its own area and of the areas above it, never of one
below: that keeps every area buildable and testable with only the areas above it,
and keeps a change in an area further down from rebuilding the ones above. Each area's
library compiles against an include folder of its own area and those above it, which
stops a wrong-way include written from src/; one written relative to the including file
("../../services/...") reaches past that folder, and this check finds both.

Usage: layering_check.py [SOURCE_DIR]   (SOURCE_DIR defaults to the repository root)
       layering_check.py --self-test     (the check against a small tree of its own)
"""
import os
import re
import sys

# From the top. An area may use every area before it in this list (the areas above it).
# History sits above the services: the server assembly picks a history back end, and the
# history and write services call it, so the services use history and never the other
# way round.
ORDER = ["platform", "types", "messages", "address_space", "stack", "history", "services", "app"]

# Areas outside the chain, with the areas they may use besides their own. The document
# store needs no OPC UA code; only the application (and the program's entry point, which
# lives at the root of src/) uses it.
SIDE = {"store": {"platform"}}
USERS_OF_SIDE = {"store": {"app"}}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc", ".ipp")


def may_use(user, used):
    """Whether area `user` may include a header of area `used`."""
    if user == used:
        return True
    if user in SIDE:
        return used in SIDE[user]
    if used in SIDE:
        return user in USERS_OF_SIDE[used]
    if user in ORDER and used in ORDER:
        return ORDER.index(used) < ORDER.index(user)
    return False


def area_of(rel):
    """The area of a path relative to src/, or None for files at its root."""
    parts = rel.split("/")
    return parts[0] if len(parts) > 1 else None


def resolve(src, including_rel, target):
    """The header's path relative to src/: as written from the include root, else next to
    the including file. None when it is not a file of src/."""
    if os.path.isfile(os.path.join(src, target)):
        return os.path.normpath(target)
    local = os.path.normpath(os.path.join(os.path.dirname(including_rel), target))
    if not local.startswith("..") and os.path.isfile(os.path.join(src, local)):
        return local
    return None


def violations(src):
    known = set(ORDER) | set(SIDE)
    found = []
    unknown = set()
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SUFFIXES):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            user = area_of(rel)
            if user is None:
                continue  # the program's entry point may use anything
            if user not in known:
                unknown.add(user)
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                target = resolve(src, rel, m.group(1))
                if target is None:
                    continue  # a generated or outside header
                used = area_of(target.replace(os.sep, "/"))
                if used is None or may_use(user, used):
                    continue
                line = text.count("\n", 0, m.start()) + 1
                found.append((rel, line, user, m.group(1), used))
    return found, unknown


def self_test():
    """The check on a small tree of its own: each wrong way is found, the right ways pass."""
    sys.dont_write_bytecode = True
    from small_tree import small_tree

    files = {
        "platform/error.h": "",
        "types/codec.h": '#include "platform/error.h"\n',
        "address_space/ui/app.h": '#include "types/codec.h"\n#include "services/ui/sessions.h"\n',
        "address_space/ui/local.cpp": '#include "app.h"\n',
        "stack/ui/endpoint.h": '#include "address_space/ui/app.h"\n',
        "history/hd/db.h": '#include "stack/ui/endpoint.h"\n',
        "services/ui/sessions.h": '#include "history/hd/db.h"\n',
        "store/doc.h": '#include "platform/error.h"\n  #  include "types/codec.h"\n',
        "app/main.cpp": '#include "store/doc.h"\n#include "services/ui/sessions.h"\n',
        "main.cpp": '#include "app/main.cpp"\n',
        "types/missing.cpp": '#include "types/generated.h"\n',
    }
    with small_tree({"src/" + rel: text for rel, text in files.items()}) as root:
        found, unknown = violations(os.path.join(root, "src"))
        got = sorted((v[0], v[1], v[3]) for v in found)
        want = [("address_space/ui/app.h", 2, "services/ui/sessions.h"), ("store/doc.h", 2, "types/codec.h")]
        if got != want or unknown:
            print(f"layering check self-test: found {got}, unknown areas {sorted(unknown)}; want {want}")
            return 1
    print("layering check self-test: ok")
    return 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    src = os.path.join(root, "src")
    if not os.path.isdir(src):
        print(f"layering check: no source folder {src}")
        return 2
    found, unknown = violations(src)
    for rel, line, user, header, used in found:
        print(f"src/{rel}:{line}: {user} includes \"{header}\" of {used}, an area below it")
    for area in sorted(unknown):
        print(f"src/{area}/ is in no layer: add it to the check's order")
    if found or unknown:
        print(f"layering check: {len(found)} wrong-way include(s)")
        return 1
    print("layering check: every include points up")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
