#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

The layers, bottom up: base <- json <- table <- portal <- export_rest / export_bi <- service; the OData feed's
rules (odata) stand on table and below, and service uses them. The front door (http)
stands on base alone, and main.cpp joins http and service. Tests, benchmarks and fuzz targets may include
anything. Usage: check_layers.py [project root]
"""
import pathlib
import re
import sys

# What each folder of src/ may include, besides itself.
ALLOWED = {
    "base": set(),
    "json": {"base"},
    "table": {"base", "json"},
    "http": {"base"},
    "odata": {"base", "json", "table"},
    "portal": {"base", "json", "table"},
    "export_rest": {"base", "json", "table", "portal"},
    "export_bi": {"base", "json", "table", "portal"},
    "service": {"base", "json", "table", "odata", "portal", "export_rest", "export_bi"},
    "": {"base", "http", "service"},  # main.cpp
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    src = root / "src"
    problems = []
    checked = 0
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        relative = path.relative_to(src)
        layer = relative.parts[0] if len(relative.parts) > 1 else ""
        if layer not in ALLOWED:
            problems.append(f"{relative}: folder {layer!r} is not a known layer")
            continue
        checked += 1
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            target_layer = target.split("/")[0] if "/" in target else ""
            if target_layer == layer:
                continue
            if target_layer not in ALLOWED[layer]:
                problems.append(f"{relative}:{number}: includes {target} from a layer it may not use")
    for problem in problems:
        print(problem)
    print(f"{checked} files checked, {len(problems)} layer violations")
    return 1 if problems or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
