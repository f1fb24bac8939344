#!/usr/bin/env python3
"""Measures what each test case of a built preset costs: wall seconds and CPU
seconds (user + system of the case's process and of the children it waited
for). ctest records only wall time; the CPU share of each case is what
tests/test_cpu_weights.tsv is made from (ctest gives a case that keeps more
than half a core busy more than one of its job slots).

    scripts/test_cpu_profile.py <preset> [--jobs N] [--out FILE] [-L label] [-LE label] [--update]

Runs the cases of build/<preset> the way ctest does (its command, working
directory and environment), N at a time, and writes one line per case:
name, wall s, CPU s, CPU/wall, exit status. --update writes the measured
weights of this preset's column into the table, and for the default preset
the seconds of the long cases. Run it on an otherwise idle
machine: a starved case waits longer and its share comes out lower.
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE = os.path.join(ROOT, "tests", "test_cpu_weights.tsv")
PRESETS = ("default", "asan", "tsan")
DEFAULT_TIMEOUT_S = 600.0
# A job slot is half a core (scripts/run_ctest.sh runs twice as many jobs as
# there are cores); a case's weight is the slots its CPU share fills.
SLOTS_PER_CORE = 2
MAX_WEIGHT = 4
# Shorter cases are over before their weight would matter.
MIN_WEIGHED_WALL_S = 1.0
# Cases this long have their seconds in the table: a fresh build directory
# has no ctest cost data, and without it the longest cases could start last
# and hold the run's end (scripts/run_ctest.sh seeds the cost data from it).
MIN_TIMED_WALL_S = 5.0


def weight_of(cpu, wall):
    if wall < MIN_WEIGHED_WALL_S:
        return 1
    return max(1, min(MAX_WEIGHT, int(SLOTS_PER_CORE * cpu / wall + 0.5)))


def read_table(path):
    """{case: {preset: weight}} from the table's tab-separated lines."""
    table = {}
    if not os.path.exists(path):
        return table
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            fields = line.rstrip("\n").split("\t")
            row = {p: int(w) for p, w in zip(PRESETS, fields[1:1 + len(PRESETS)])}
            row["seconds"] = float(fields[1 + len(PRESETS)]) if len(fields) > 1 + len(PRESETS) else 0.0
            table[fields[0]] = row
    return table


def write_table(path, table):
    with open(path) as f:
        header = [line for line in f if line.startswith("#")]
    with open(path, "w") as f:
        f.writelines(header)
        for name in sorted(table):
            weights = [table[name].get(p, 1) for p in PRESETS]
            seconds = table[name].get("seconds", 0.0)
            if max(weights) > 1 or seconds > 0:
                f.write(name + "\t" + "\t".join(str(w) for w in weights) + f"\t{seconds:.0f}\n")


def preset_environment(preset):
    """The environment ctest's test preset adds (sanitizer options)."""
    with open(os.path.join(ROOT, "CMakePresets.json")) as f:
        presets = json.load(f)
    for test_preset in presets.get("testPresets", []):
        if test_preset["name"] == preset:
            return {k: v.replace("${sourceDir}", ROOT) for k, v in test_preset.get("environment", {}).items()}
    return {}


def cases(bindir, label, exclude_label):
    listing = json.loads(subprocess.check_output(["ctest", "-N", "--show-only=json-v1"], cwd=bindir))
    for test in listing["tests"]:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        if props.get("DISABLED"):
            continue
        labels = props.get("LABELS") or []
        if (label and label not in labels) or (exclude_label and exclude_label in labels):
            continue
        yield test["name"], test["command"], props


def run_case(case, bindir, preset_env):
    name, command, props = case
    env = dict(os.environ)
    env.update(preset_env)
    for pair in props.get("ENVIRONMENT") or []:
        key, _, value = pair.partition("=")
        env[key] = value
    start = time.monotonic()
    proc = subprocess.Popen(command, cwd=props.get("WORKING_DIRECTORY", bindir), env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    # A hung case is killed with its whole process group, as ctest would.
    killer = threading.Timer(float(props.get("TIMEOUT", DEFAULT_TIMEOUT_S)),
                             lambda: os.killpg(proc.pid, signal.SIGKILL))
    killer.start()
    _, status, usage = os.wait4(proc.pid, 0)
    killer.cancel()
    wall = time.monotonic() - start
    return name, wall, usage.ru_utime + usage.ru_stime, status, int(props.get("PROCESSORS", 1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("preset")
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    parser.add_argument("--out")
    parser.add_argument("-L", dest="label")
    parser.add_argument("-LE", dest="exclude_label")
    parser.add_argument("--update", action="store_true")
    args = parser.parse_args()
    bindir = os.path.join(ROOT, "build", args.preset)
    out_path = args.out or os.path.join(bindir, "test-cpu-profile.tsv")
    preset_env = preset_environment(args.preset)
    lock = threading.Lock()
    results = []
    with open(out_path, "w") as out, ThreadPoolExecutor(args.jobs) as pool:
        for name, wall, cpu, status, slots in pool.map(lambda c: run_case(c, bindir, preset_env), cases(bindir, args.label, args.exclude_label)):
            with lock:
                ratio = cpu / wall if wall > 0 else 0.0
                out.write(f"{name}\t{wall:.2f}\t{cpu:.2f}\t{ratio:.2f}\t{status}\n")
                results.append((name, wall, cpu, status, slots))
    wall_sum = sum(r[1] for r in results)
    cpu_sum = sum(r[2] for r in results)
    print(f"{len(results)} cases: {wall_sum:.0f} wall s, {cpu_sum:.0f} CPU s ({out_path})")
    for name, _, _, status, _ in results:
        if status != 0:
            print(f"  failed here (exit status {status}): {name}")
    table = read_table(TABLE)
    for name, wall, cpu, status, slots in results:
        measured = weight_of(cpu, wall)
        if measured != slots:
            print(f"  {slots} job slot(s) now, {measured} measured ({cpu:.1f} CPU s in {wall:.1f} s): {name}")
            if args.update and status == 0 and table.get(name, {}).get(args.preset, 1) == slots:
                table.setdefault(name, {})[args.preset] = measured
    if args.update and args.preset == "default":
        for name, wall, _, status, _ in results:
            if status == 0 and " " not in name:
                if wall >= MIN_TIMED_WALL_S:
                    table.setdefault(name, {})["seconds"] = wall
                elif name in table:
                    table[name]["seconds"] = 0.0
    if args.update:
        write_table(TABLE, table)


if __name__ == "__main__":
    main()
