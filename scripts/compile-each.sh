#!/usr/bin/env bash
# compile-each.sh [DIR] — compiles every file of ostelsrv and ostelctl on its own, with the
# compiler and flags of scripts/run.sh's build (scripts/configure-programs.sh), checking only
# (-fsyntax-only: no code is made, so it costs the compiler's front end alone). The test build
# compiles files in batches, where a file can borrow a neighbour's include; a user's build
# cannot. Prints each failing file's errors and ends with status 1 when any file fails.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-each}
bash scripts/configure-programs.sh "$dir"
# The generated headers (the control protocol's stubs) first. Only headers: a generated source
# waits for the libraries of its target, and its text is the generator's, not a person's.
mapfile -t generated < <(sed -n 's/^build \([^:|]*\).*: CUSTOM_COMMAND.*/\1/p' "$dir/build.ninja" |
  tr ' ' '\n' | grep -E '\.h$' || true)
[ ${#generated[@]} -eq 0 ] || ninja -C "$dir" "${generated[@]}" >/dev/null
exec python3 - "$dir" "$(nproc)" src <<'EOF'
import concurrent.futures, json, os, shlex, subprocess, sys

build_dir, jobs = sys.argv[1], int(sys.argv[2])
sources = os.path.join(os.path.realpath(sys.argv[3]), "")
entries = [e for e in json.load(open(os.path.join(build_dir, "compile_commands.json")))
           if os.path.realpath(e["file"]).startswith(sources)]

def check(entry):
    args = shlex.split(entry["command"])
    if os.path.basename(args[0]) == "ccache":
        args = args[1:]
    # -fsyntax-only writes neither the object nor anything else: -o and -MF stay harmless.
    res = subprocess.run(args + ["-fsyntax-only"], cwd=entry["directory"],
                         capture_output=True, text=True)
    return entry["file"], res.returncode, res.stderr

failed = 0
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for path, rc, err in pool.map(check, entries):
        if rc != 0:
            failed += 1
            sys.stdout.write(f"--- {path} does not compile on its own:\n{err}\n")
print(f"compile-each: {len(entries) - failed} of {len(entries)} files compile on their own")
sys.exit(1 if failed else 0)
EOF
