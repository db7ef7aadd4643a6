#!/usr/bin/env bash
# Large-account scan benchmark: generates a large account's scenario, starts
# the fake endpoint with a fixed latency per call, runs
# `quillmere scan --rules AWS-EC2-001,AWS-ELB-001,AWS-NGW-001` against it
# under /usr/bin/time -v, and reports wall time, API calls, peak memory and
# wall time / (calls x latency).
#
#   bench/run_scan_bench.sh [--latency-ms L] [-- gen_large_scenario.py flags]
#   e.g. bench/run_scan_bench.sh --latency-ms 5 -- --instances 8000 --regions us-east-1,eu-west-1
#
# Environment: BUILD_DIR (default build/bench), SKIP_BUILD=1 to use the
# binary as built, BENCH_WORK (default $BUILD_DIR/bench-scan) for the
# outputs (scenario, call log, scan result, time report).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
. bench/lib.sh

LATENCY_MS=5
GEN_ARGS=()
while [ $# -gt 0 ]; do
  case $1 in
    --latency-ms) LATENCY_MS=${2:?--latency-ms needs a value}; shift 2 ;;
    --) shift; GEN_ARGS=("$@"); break ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done
[[ "$LATENCY_MS" =~ ^[0-9]+([.][0-9]+)?$ ]] || die "--latency-ms takes a number of milliseconds, not '$LATENCY_MS'"
[ -x /usr/bin/time ] || die "/usr/bin/time not found (Debian package 'time')"

BUILD_DIR=${BUILD_DIR:-build/bench}
WORK=${BENCH_WORK:-$BUILD_DIR/bench-scan}
mkdir -p "$WORK"
[ "${SKIP_BUILD:-0}" = 1 ] || build_targets quillmere
QM="$BUILD_DIR/quillmere"
[ -x "$QM" ] || die "$QM not built"

"$PY" bench/gen_large_scenario.py "$WORK/scenario.json" "${GEN_ARGS[@]}" || die "could not generate the scenario"
rm -f "$WORK/calls.jsonl" "$WORK/scan.json" "$WORK/time.txt"
start_fake_aws "$WORK/scenario.json" "$WORK" --latency-ms "$LATENCY_MS" --log-file "$WORK/calls.jsonl"
export_fake_aws_env
CPU_BEFORE=$(fake_aws_cpu_seconds)

echo "scanning (latency ${LATENCY_MS} ms per call)..."
status=0
/usr/bin/time -v -o "$WORK/time.txt" "$QM" scan --rules AWS-EC2-001,AWS-ELB-001,AWS-NGW-001 \
  --tenant-id bench --format json --output "$WORK/scan.json" 2>"$WORK/scan.stderr" || status=$?
CPU_AFTER=$(fake_aws_cpu_seconds)
stop_fake_aws
if [ "$status" -ne 0 ] && [ "$status" -ne 3 ]; then
  echo "error: quillmere scan failed (exit status $status); its standard error:" >&2
  tail -n 30 "$WORK/scan.stderr" | sed 's/^/  /' >&2
  exit 1
fi

"$PY" - "$WORK" "$LATENCY_MS" "$status" "$CPU_BEFORE" "$CPU_AFTER" <<'PYEOF'
import collections, json, re, sys
work, latency_ms, status, cpu0, cpu1 = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
t = {}
for line in open(f"{work}/time.txt", encoding="utf-8"):
    k, _, v = line.strip().rpartition(": ")
    t[k] = v
def seconds(text):  # "h:mm:ss" or "m:ss.ss"
    s = 0.0
    for part in text.split(":"):
        s = s * 60 + float(part)
    return s
wall = seconds(t["Elapsed (wall clock) time (h:mm:ss or m:ss)"])
rss_mb = int(t["Maximum resident set size (kbytes)"]) / 1024
cpu = float(t["User time (seconds)"]) + float(t["System time (seconds)"])
calls, outcomes, ops = 0, collections.Counter(), collections.Counter()
server_s = 0.0  # the fake endpoint's own time, summed over the calls
for line in open(f"{work}/calls.jsonl", encoding="utf-8"):
    rec = json.loads(line)
    calls += 1
    server_s += rec.get("server_ms", 0.0) / 1000
    outcomes[rec.get("outcome")] += 1
    ops[f"{rec.get('service')}:{rec.get('operation')}"] += 1
scan = json.load(open(f"{work}/scan.json", encoding="utf-8"))
findings = scan.get("findings", []) if isinstance(scan, dict) else []
by_rule = collections.Counter(f.get("rule_id") for f in findings)
floor = calls * latency_ms / 1000
print()
print(f"scan wall time         {wall:10.2f} s   (exit status {status}{', partial scan' if status == 3 else ''})")
print(f"API calls made         {calls:10d}     ({', '.join(f'{v} {k}' for k, v in outcomes.most_common())})")
print(f"peak memory (max RSS)  {rss_mb:10.1f} MiB")
print(f"calls x latency        {floor:10.2f} s   ({latency_ms:g} ms per call)")
ratio = f"{wall / floor:10.2f}" if floor else "       n/a"
print(f"wall / (calls x lat.)  {ratio}")
print(f"fake endpoint own time {server_s:10.2f} s   (its time per call, {1000 * server_s / max(calls, 1):.3f} ms, "
      "from the call log; against AWS it is not ours)")
ratio = f"{(wall - server_s) / floor:10.3f}" if floor else "       n/a"
print(f"(wall - that) / (calls x lat.) {ratio}   (1.0: the scan costs nothing but the latency of its calls)")
print(f"quillmere CPU time     {cpu:10.2f} s   (user + system)")
try:
    fake_cpu = float(cpu1) - float(cpu0)
    print(f"fake endpoint CPU time {fake_cpu:10.2f} s   (Python; on the critical path, as the scan waits for each reply)")
    print(f"rest of the wall time  {wall - floor - cpu - fake_cpu:10.2f} s   (wall - calls x latency - both CPU times)")
except ValueError:
    pass
print(f"findings               {len(findings):10d}     ({', '.join(f'{v} {k}' for k, v in sorted(by_rule.items()))})")
print("calls by operation:    " + ", ".join(f"{k} {v}" for k, v in ops.most_common()))
PYEOF
machine_line
