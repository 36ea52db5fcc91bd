"""Syntax-only compiles of the tree's sources with some clang, one file at a
time, as scripts/check-thread-safety and scripts/check-macos run them.

The sources and their flags come from the build's compile_commands.json (a
unity build's file stands for the sources it includes). Each file is parsed on
its own, so a file that leaves out an include it needs fails as it would in a
real build for that platform.

Most of the time of such a check goes into parsing the same heavy headers
in file after file: a few of Abseil's in nearly every one, gRPC with the
generated wire code in the service's files, nlohmann/json in others. Each
set of them (a tier) is parsed once per flag set into a precompiled header,
which a file gets only when it includes every header of that tier itself
(directly or through the tree's own headers), the largest such tier when
several fit: the precompiled header then holds nothing the file would not
see anyway, so it cannot hide a missing include.
"""

import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

# Included, one way or another, by nearly every source of the tree.
COMMON = ("absl/status/statusor.h", "absl/strings/str_cat.h")
# The tiers of precompiled headers. The generated wire code's headers pull
# in protobuf and gRPC, the heaviest of all.
TIERS = (
    COMMON,
    COMMON + ("nlohmann/json.hpp",),
    ("zelto.pb.h",),
    ("zelto.grpc.pb.h",),
    COMMON + ("zelto.pb.h",),
    COMMON + ("zelto.grpc.pb.h",),
    COMMON + ("zelto.grpc.pb.h", "grpcpp/grpcpp.h"),
)
# A tier fewer files would use than this is not worth its own build.
MIN_TIER_FILES = 3

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


class Source:
    """A file to check and its compiler arguments (no compiler, no -c, no
    -o, no input file)."""

    def __init__(self, path, args):
        self.path = path
        self.args = args


def _unity_members(path, root):
    """The sources a unity batch file includes (paths relative to the source
    root, or absolute)."""
    with open(path) as unity:
        names = [line.split('"')[1] for line in unity if line.startswith('#include "')]
    return [os.path.join(root, name) for name in names]


def _source_root(build_dir):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return line.split("=", 1)[1].strip()
    sys.exit("%s/CMakeCache.txt does not name the source folder" % build_dir)


def _arguments(entry):
    argv = entry.get("arguments") or shlex.split(entry["command"])
    # Drop a compiler launcher (ccache) and the compiler itself.
    while argv and not argv[0].startswith("-") and not argv[0].endswith(("c++", "g++", "clang++")):
        argv = argv[1:]
    args, skip = [], False
    for arg in argv[1:]:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg != "-c" and arg != entry["file"]:
            args.append(arg)
    return args


def load_sources(build_dir, wanted):
    """Every (path, args) of compile_commands.json whose path `wanted`
    accepts, unity builds taken apart, each path once."""
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    root, unity = _source_root(build_dir), os.path.join(build_dir, "unity") + os.sep
    sources, seen = [], set()
    for entry in entries:
        path = entry["file"]
        paths = _unity_members(path, root) if path.startswith(unity) else [path]
        for member in paths:
            if member in seen or not wanted(member):
                continue
            seen.add(member)
            sources.append(Source(member, _arguments(entry)))
    return sources


class IncludeScanner:
    """What a file includes, following the tree's own headers (those found
    under `roots`); outside headers are named, not followed."""

    def __init__(self, roots):
        self.roots = roots
        self.cache = {}

    def _resolve(self, name, here):
        for root in [here] + self.roots:
            candidate = os.path.join(root, name)
            if os.path.isfile(candidate):
                return candidate
        return None

    def includes(self, path):
        if path in self.cache:
            return self.cache[path]
        self.cache[path] = found = set()
        try:
            with open(path, errors="replace") as f:
                names = INCLUDE.findall(f.read())
        except OSError:
            return found
        for name in names:
            found.add(name)
            header = self._resolve(name, os.path.dirname(path))
            if header is not None:
                found |= self.includes(header)
        return found


def _run(argv):
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return proc.returncode, proc.stdout.decode(errors="replace")


def _precompile(name, groups, compiler, extra_args, tmp, pool):
    """Builds one precompiled header per (tier, argument set) in `groups`;
    returns the path of each that built (a file whose header failed to build
    is still checked, only slower)."""
    outputs = {}
    builds = []
    for n, (tier, args) in enumerate(groups):
        header = os.path.join(tmp, "common%d.h" % n)
        with open(header, "w") as f:
            f.write("".join('#include "%s"\n' % h for h in tier))
        outputs[(tier, args)] = out = os.path.join(tmp, "common%d.pch" % n)
        builds.append(compiler + list(args) + extra_args + ["-x", "c++-header", header, "-o", out])
    built = {}
    for key, (code, text) in zip(outputs, pool.map(_run, builds)):
        if code == 0:
            built[key] = outputs[key]
        else:
            print("%s: a precompiled header did not build; its files go without:\n%s" % (name, text))
    return built


def _largest_tier(includes, tiers):
    """The largest of `tiers` whose headers `includes` holds, or None."""
    fitting = [tier for tier in tiers if set(tier) <= includes]
    return max(fitting, key=len) if fitting else None


def _tiers(sources, scanner):
    """Each source's tier (None for none), among the tiers enough of them
    would use."""
    includes = {s.path: scanner.includes(s.path) for s in sources}
    first = [_largest_tier(includes[s.path], TIERS) for s in sources]
    kept = [tier for tier in TIERS if first.count(tier) >= MIN_TIER_FILES]
    return {s.path: _largest_tier(includes[s.path], kept) for s in sources}


def check(name, sources, compiler, extra_args, include_roots, jobs=None):
    """Compiles every source syntax-only with `compiler` (an argv prefix),
    its own arguments and `extra_args`, `jobs` at a time; prints what fails.
    Returns the number of files that failed."""
    scanner = IncludeScanner(include_roots)
    tiers = _tiers(sources, scanner)
    groups = sorted({(tiers[s.path], tuple(s.args)) for s in sources if tiers[s.path]})
    print("%s: %d files (%d of them with a precompiled header: %s)" % (
        name, len(sources), sum(1 for t in tiers.values() if t),
        ", ".join("%d with %s" % (sum(1 for t in tiers.values() if t == tier), " + ".join(tier))
                  for tier in TIERS if tier in tiers.values())))
    sys.stdout.flush()
    tmp = tempfile.mkdtemp(prefix="syntax-check.")
    try:
        with concurrent.futures.ThreadPoolExecutor(jobs or os.cpu_count() or 2) as pool:
            pch = _precompile(name, groups, compiler, extra_args, tmp, pool)
            commands = []
            for source in sources:
                tier = tiers[source.path]
                use = pch.get((tier, tuple(source.args))) if tier else None
                commands.append(compiler + source.args + extra_args + ["-fsyntax-only"] +
                                (["-include-pch", use] if use else []) + [source.path])
            failed = 0
            for code, text in pool.map(_run, commands):
                sys.stdout.write(text)
                failed += code != 0
            return failed
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
