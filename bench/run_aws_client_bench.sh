#!/usr/bin/env bash
# AWS client benchmark: our client (aws_client_bench) and botocore make the
# same calls against the same local fake endpoint, one after the other, and
# parse the same 1,000-instance DescribeInstances body; prints a table.
#
#   bench/run_aws_client_bench.sh [--min-time SECONDS]
#
# Environment: BUILD_DIR (default build/bench), SKIP_BUILD=1 to use the
# binary as built, BENCH_WORK (default $BUILD_DIR/bench-client) for the
# outputs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
. bench/lib.sh

MIN_TIME=2
while [ $# -gt 0 ]; do
  case $1 in
    --min-time) MIN_TIME=${2:?--min-time needs a value}; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done

BUILD_DIR=${BUILD_DIR:-build/bench}
WORK=${BENCH_WORK:-$BUILD_DIR/bench-client}
mkdir -p "$WORK"
[ "${SKIP_BUILD:-0}" = 1 ] || build_targets aws_client_bench
BIN="$BUILD_DIR/bench/aws_client_bench"
[ -x "$BIN" ] || die "$BIN not built (configure with -DQM_BUILD_BENCH=ON)"

"$PY" bench/bench_fixtures.py client-scenario "$WORK/scenario.json" || die "could not write the bench scenario"
"$PY" bench/bench_fixtures.py instances-body --count 1000 "$WORK/describe_instances_1000.xml" \
  || die "could not encode the DescribeInstances body"

start_fake_aws "$WORK/scenario.json" "$WORK"
ENDPOINT="http://127.0.0.1:$FAKE_PORT"
export_fake_aws_env  # for botocore: no user profile or config file

echo "== ours (aws_client_bench) =="
"$BIN" --endpoint="$ENDPOINT" --instances-body="$WORK/describe_instances_1000.xml" \
  --benchmark_min_time="$MIN_TIME" --benchmark_out="$WORK/ours.json" --benchmark_out_format=json \
  || die "aws_client_bench failed"
echo
echo "== botocore =="
"$PY" bench/botocore_bench.py --endpoint "$ENDPOINT" --instances-body "$WORK/describe_instances_1000.xml" \
  --min-time "$MIN_TIME" --json "$WORK/botocore.json" || die "botocore_bench.py failed"
stop_fake_aws

echo
"$PY" - "$WORK/ours.json" "$WORK/botocore.json" <<'PYEOF'
import json, sys
ours_doc = json.load(open(sys.argv[1]))
boto = json.load(open(sys.argv[2]))
scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
ours = {}
for b in ours_doc["benchmarks"]:
    if b.get("error_occurred"):
        sys.exit(f"{b['name']}: {b.get('error_message')}")
    name = b.get("run_name", b["name"]).replace("/real_time", "")
    f = scale[b.get("time_unit", "ns")]
    ours[name] = (b["real_time"] * f, b["cpu_time"] * f)
    if "instances" in b and name in boto and int(b["instances"]) != boto[name].get("instances"):
        print(f"warning: {name}: ours parsed {int(b['instances'])} instances, botocore {boto[name].get('instances')}")
rows = [n for n in ours if n in boto]
print("times per call in microseconds; ratio = botocore / ours (how many times faster ours is)")
print("wall = round trip incl. the fake endpoint's own time; cpu = the client process's CPU time")
hdr = f"{'operation':<34} {'ours wall':>10} {'boto wall':>10} {'ratio':>7}   {'ours cpu':>9} {'boto cpu':>9} {'ratio':>7}"
print(hdr)
print("-" * len(hdr))
for n in rows:
    ow, oc = ours[n]
    bw, bc = boto[n]["real_us"], boto[n]["cpu_us"]
    print(f"{n:<34} {ow:10.1f} {bw:10.1f} {bw / ow:7.2f}   {oc:9.1f} {bc:9.1f} {bc / oc if oc else float('nan'):7.2f}")
ctx = ours_doc.get("context", {})
print(f"\nbotocore {boto['_meta']['botocore']} on Python {boto['_meta']['python']}; "
      f"Google Benchmark build type {ctx.get('library_build_type', '?')}")
PYEOF
machine_line
