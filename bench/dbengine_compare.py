#!/usr/bin/env python3
"""Runs bench_dbengine_compare one process per (workload, configuration), with
repetitions, and prints each fair pair as a ratio (engine over other, > 1: the
engine is faster) with the spread of the repetitions.

  python3 bench/dbengine_compare.py BINARY [--reps 5] [--workloads a,b]
                                    [--configs a,b] [--save out.json]
                                    [--interleave]
  python3 bench/dbengine_compare.py --load out.json   (print a saved run)

Pairs compared: the default engine with SQLite WAL synchronous=OFF and with
LMDB without sync; the synced engine (files committed to disk) with SQLite
WAL synchronous=FULL and with LMDB with sync. The engine without its log is
not atomic: it is listed alone, never compared with an atomic configuration.
"""
import argparse
import json
import statistics
import subprocess
import sys

WORKLOADS = ["insert_1_per_txn", "insert_1000_per_txn", "find_hot", "find_512_pages", "set_walk_1000",
             "delete_half", "commit_latency"]
CONFIGS = ["orla_default", "orla_sync", "orla_nolog", "sqlite_off_wal", "sqlite_off_delete", "sqlite_full_wal",
           "lmdb_nosync", "lmdb_sync"]
PAIRS = [("orla_default", "sqlite_off_wal"), ("orla_default", "lmdb_nosync"), ("orla_sync", "sqlite_full_wal"),
         ("orla_sync", "lmdb_sync")]


def run_one(binary, workload, config, reps):
    """One process: the pair's repetitions. Returns a list of runs (dicts)."""
    cmd = [binary, "--benchmark_filter=^%s/%s/" % (workload, config), "--benchmark_repetitions=%d" % reps,
           "--benchmark_format=json"]
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    runs = []
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        runs.append({k: b[k] for k in ("items_per_s", "peak_rss_MB", "p50_us", "p99_us", "label") if k in b})
    return runs


def spread(values):
    med = statistics.median(values)
    return med, min(values), max(values)


def fmt_rate(v):
    return "%.3g" % v


def report(results):
    print("Absolute (median items/s, min..max, peak RSS MB):")
    for w in WORKLOADS:
        for c in CONFIGS:
            runs = results.get(w, {}).get(c)
            if not runs:
                continue
            med, lo, hi = spread([r["items_per_s"] for r in runs])
            extra = ""
            if "p50_us" in runs[0]:
                p50 = statistics.median(r["p50_us"] for r in runs)
                p99 = statistics.median(r["p99_us"] for r in runs)
                extra = "  p50 %.1f us  p99 %.1f us" % (p50, p99)
            label = runs[0].get("label", "")
            print("  %-20s %-18s %10s  (%s..%s)  rss %.0f%s%s" %
                  (w, c, fmt_rate(med), fmt_rate(lo), fmt_rate(hi), max(r["peak_rss_MB"] for r in runs), extra,
                   ("  [" + label + "]") if label else ""))
    print()
    print("Ratios, engine over other (median of each; spread: worst..best pairing of repetitions):")
    for e, o in PAIRS:
        print("  %s vs %s" % (e, o))
        for w in WORKLOADS:
            er = results.get(w, {}).get(e)
            orr = results.get(w, {}).get(o)
            if not er or not orr:
                continue
            em, elo, ehi = spread([r["items_per_s"] for r in er])
            om, olo, ohi = spread([r["items_per_s"] for r in orr])
            note = ""
            if w == "find_512_pages" and o.startswith("lmdb"):
                note = "  (LMDB has no cache bound: its whole map stays resident)"
            line = "    %-20s %5.2f  (%.2f..%.2f)%s" % (w, em / om, elo / ohi, ehi / olo, note)
            if "p50_us" in er[0] and "p50_us" in orr[0]:
                ep = statistics.median(r["p50_us"] for r in er)
                op = statistics.median(r["p50_us"] for r in orr)
                line += "  p50 %.1f us vs %.1f us" % (ep, op)
            print(line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--workloads", default=",".join(WORKLOADS))
    ap.add_argument("--configs", default=",".join(CONFIGS))
    ap.add_argument("--save")
    ap.add_argument("--interleave", action="store_true",
                    help="one process per repetition, the configurations taking turns (a loaded machine "
                    "then slows both sides of a pair alike)")
    ap.add_argument("--load")
    a = ap.parse_args()
    if a.load:
        with open(a.load) as f:
            report(json.load(f))
        return 0
    if not a.binary:
        ap.error("the benchmark binary is needed")
    results = {}
    if a.interleave:
        for r in range(a.reps):
            for w in a.workloads.split(","):
                for c in a.configs.split(","):
                    results.setdefault(w, {}).setdefault(c, []).extend(run_one(a.binary, w, c, 1))
            print("done repetition %d" % (r + 1), file=sys.stderr, flush=True)
    else:
        for w in a.workloads.split(","):
            for c in a.configs.split(","):
                results.setdefault(w, {})[c] = run_one(a.binary, w, c, a.reps)
                print("done %s/%s" % (w, c), file=sys.stderr, flush=True)
    if a.save:
        with open(a.save, "w") as f:
            json.dump(results, f, indent=1)
    report(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
