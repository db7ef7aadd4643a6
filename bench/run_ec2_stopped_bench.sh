#!/usr/bin/env bash
# Stopped-instance scan benchmark: client CPU of `quillmere scan --rules
# AWS-EC2-001` (scan file written) against botocore making the same calls.
# The account holds only stopped instances (two DescribeInstances pages of
# 1,000 by default), so the rule reads the volumes of each one. Per round,
# quillmere scans under /usr/bin/time -v, then botocore_replay.py makes the
# calls of that scan again, in order, against the same endpoint; the two
# call logs must agree. Then curl_floor sends botocore's signed requests of
# the same calls on a bare libcurl handle: the round trips alone, the floor
# under any client built on libcurl. Prints the CPU time (user + system) of
# each client process, peak RSS, the ratio and the floor, per round and as
# the median.
#
#   bench/run_ec2_stopped_bench.sh [--instances 2000] [--page-size 1000] [--rounds 3]
#
# Environment: BUILD_DIR (default build/bench), SKIP_BUILD=1 to use the
# binary as built, BENCH_WORK (default $BUILD_DIR/bench-ec2-stopped) for the
# outputs (scenario, call logs, scan files, time reports).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
. bench/lib.sh

INSTANCES=2000
PAGE_SIZE=1000
ROUNDS=3
while [ $# -gt 0 ]; do
  case $1 in
    --instances) INSTANCES=${2:?--instances needs a value}; shift 2 ;;
    --page-size) PAGE_SIZE=${2:?--page-size needs a value}; shift 2 ;;
    --rounds) ROUNDS=${2:?--rounds needs a value}; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done
for v in "$INSTANCES" "$PAGE_SIZE" "$ROUNDS"; do
  [[ "$v" =~ ^[0-9]+$ ]] || die "--instances, --page-size and --rounds take whole numbers, not '$v'"
done
[ "$ROUNDS" -ge 1 ] || die "--rounds must be at least 1"
[ -x /usr/bin/time ] || die "/usr/bin/time not found (Debian package 'time')"

BUILD_DIR=${BUILD_DIR:-build/bench}
WORK=${BENCH_WORK:-$BUILD_DIR/bench-ec2-stopped}
mkdir -p "$WORK"
[ "${SKIP_BUILD:-0}" = 1 ] || build_targets quillmere curl_floor
QM="$BUILD_DIR/quillmere"
FLOOR="$BUILD_DIR/bench/curl_floor"
[ -x "$QM" ] || die "$QM not built"
[ -x "$FLOOR" ] || die "$FLOOR not built"

"$PY" bench/bench_fixtures.py stopped-scenario --instances "$INSTANCES" --page-size "$PAGE_SIZE" \
  "$WORK/scenario.json" || die "could not write the scenario"
rm -f "$WORK"/calls.jsonl "$WORK"/round-*
start_fake_aws "$WORK/scenario.json" "$WORK" --log-file "$WORK/calls.jsonl"
export_fake_aws_env

log_lines() { if [ -f "$WORK/calls.jsonl" ]; then wc -l <"$WORK/calls.jsonl"; else echo 0; fi; }
# slice FROM TO OUT: lines FROM+1 .. TO of the call log
slice() { sed -n "$(($1 + 1)),$2p" "$WORK/calls.jsonl" >"$3"; }

for r in $(seq 1 "$ROUNDS"); do
  echo "round $r of $ROUNDS: quillmere scan, then botocore..."
  n0=$(log_lines)
  status=0
  /usr/bin/time -v -o "$WORK/round-$r.qm.time" "$QM" scan --rules AWS-EC2-001 --regions us-east-1 \
    --tenant-id bench --format json --output "$WORK/round-$r.scan.json" 2>"$WORK/round-$r.qm.stderr" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "error: quillmere scan exited with status $status; its standard error:" >&2
    tail -n 30 "$WORK/round-$r.qm.stderr" | sed 's/^/  /' >&2
    exit 1
  fi
  n1=$(log_lines)
  slice "$n0" "$n1" "$WORK/round-$r.qm.calls.jsonl"
  /usr/bin/time -v -o "$WORK/round-$r.boto.time" "$PY" bench/botocore_replay.py --endpoint "$AWS_ENDPOINT_URL" \
    --calls "$WORK/round-$r.qm.calls.jsonl" 2>"$WORK/round-$r.boto.stderr" \
    || { sed 's/^/  /' "$WORK/round-$r.boto.stderr" >&2; die "botocore_replay.py failed"; }
  n2=$(log_lines)
  slice "$n1" "$n2" "$WORK/round-$r.boto.calls.jsonl"
  # Signed just before they are sent: the endpoint refuses stale signatures.
  "$PY" bench/botocore_replay.py --endpoint "$AWS_ENDPOINT_URL" --calls "$WORK/round-$r.qm.calls.jsonl" \
    --dump-requests "$WORK/round-$r.requests.jsonl" 2>"$WORK/round-$r.dump.stderr" \
    || { sed 's/^/  /' "$WORK/round-$r.dump.stderr" >&2; die "botocore_replay.py --dump-requests failed"; }
  "$FLOOR" "$WORK/round-$r.requests.jsonl" >"$WORK/round-$r.floor.out" || die "curl_floor failed"
  slice "$n2" "$(log_lines)" "$WORK/round-$r.floor.calls.jsonl"
done
stop_fake_aws

"$PY" - "$WORK" "$ROUNDS" <<'PYEOF'
import collections, json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])

def time_report(path):
    t = {}
    for line in open(path, encoding="utf-8"):
        k, _, v = line.strip().rpartition(": ")
        t[k] = v
    return (float(t["User time (seconds)"]) + float(t["System time (seconds)"]),
            int(t["Maximum resident set size (kbytes)"]) / 1024)

def calls(path):
    out = []
    for line in open(path, encoding="utf-8"):
        rec = json.loads(line)
        out.append((rec["service"], rec["region"], rec["operation"], json.dumps(rec.get("params"), sort_keys=True),
                    rec.get("outcome")))
    return out

def floor_cpu(path):
    fields = open(path, encoding="utf-8").read().split()
    return float(fields[fields.index("cpu_seconds") + 1])

rows = []
for r in range(1, rounds + 1):
    ours, boto = calls(f"{work}/round-{r}.qm.calls.jsonl"), calls(f"{work}/round-{r}.boto.calls.jsonl")
    floor = calls(f"{work}/round-{r}.floor.calls.jsonl")
    for name, theirs in (("botocore", boto), ("curl_floor", floor)):
        if ours != theirs:
            sys.exit(f"round {r}: {name}'s calls differ from quillmere's ({len(theirs)} against {len(ours)})")
    bad = collections.Counter(c[4] for c in ours + boto + floor if c[4] != "ok")
    if bad:
        sys.exit(f"round {r}: calls that did not succeed: {dict(bad)}")
    scan = json.load(open(f"{work}/round-{r}.scan.json", encoding="utf-8"))
    (qc, qm), (bc, bm) = time_report(f"{work}/round-{r}.qm.time"), time_report(f"{work}/round-{r}.boto.time")
    rows.append((qc, qm, bc, bm, len(ours), scan.get("finding_count"), collections.Counter(c[2] for c in ours),
                 floor_cpu(f"{work}/round-{r}.floor.out")))

print()
print("client CPU = user + system time of the client process alone (/usr/bin/time); ratio = botocore / quillmere")
print("curl floor = CPU of the same signed requests sent on a bare libcurl handle, replies read and dropped, "
      "nothing else;\n  botocore / floor is the most any client built on libcurl can reach on this machine")
hdr = (f"{'round':<7} {'calls':>6} {'quillmere CPU':>14} {'botocore CPU':>13} {'ratio':>7} {'curl floor':>11} "
       f"{'boto/floor':>11} {'quillmere RSS':>14} {'botocore RSS':>13}")
print(hdr)
print("-" * len(hdr))

def line(label, qc, qm, bc, bm, n, fc):
    div = lambda a, b: a / b if b else float("nan")
    print(f"{label:<7} {n:6d} {qc:12.2f} s {bc:11.2f} s {div(bc, qc):7.1f} {fc:9.2f} s {div(bc, fc):11.1f} "
          f"{qm:10.1f} MiB {bm:9.1f} MiB")

for i, (qc, qm, bc, bm, n, _, _, fc) in enumerate(rows, 1):
    line(str(i), qc, qm, bc, bm, n, fc)
med = lambda k: statistics.median(row[k] for row in rows)
line("median", med(0), med(1), med(2), med(3), rows[0][4], med(7))
print(f"findings in the scan file: {rows[0][5]}; calls by operation: "
      + ", ".join(f"{k} {v}" for k, v in rows[0][6].most_common()))
PYEOF
machine_line
