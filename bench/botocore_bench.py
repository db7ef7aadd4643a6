#!/usr/bin/python3
"""The Python SDK's side of the AWS client benchmark: the same calls as
aws_client_bench, made with botocore clients against the same local fake
endpoint, and botocore's own parser on the same DescribeInstances body.

  /usr/bin/python3 bench/botocore_bench.py --endpoint http://127.0.0.1:PORT \
      --instances-body FILE [--min-time 2] [--json OUT]

Prints one line per case (wall and CPU microseconds per call); --json also
writes them as {"name": {"real_us": .., "cpu_us": .., "iterations": ..}}.
"""
import argparse
import json
import sys
import time

import botocore
import botocore.config
import botocore.parsers
import botocore.session

CALLS = [("sts", "GetCallerIdentity", "get_caller_identity"),
         ("elbv2", "DescribeLoadBalancers", "describe_load_balancers"),
         ("dynamodb", "ListTables", "list_tables"),
         ("ec2", "DescribeInstances", "describe_instances")]


def measure(fn, min_time):
    """Mean wall and process CPU time of fn, in microseconds, over batches
    that together take at least min_time seconds."""
    fn()
    n = 1
    while True:
        w0, c0 = time.perf_counter(), time.process_time()
        for _ in range(n):
            fn()
        wall, cpu = time.perf_counter() - w0, time.process_time() - c0
        if wall >= min_time or n >= 10 ** 7:
            return wall / n * 1e6, cpu / n * 1e6, n
        # Grow towards min_time as Google Benchmark does.
        n = max(n + 1, int(n * min(10.0, 1.4 * min_time / max(wall, 1e-9))))


def make_session(args):
    session = botocore.session.Session()
    # Keys from the bench scenario only; no profile, file or metadata lookups.
    session.set_credentials(args.access_key, args.secret_key)
    return session


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--endpoint", required=True)
    ap.add_argument("--instances-body", required=True)
    ap.add_argument("--region", default="us-east-1")
    ap.add_argument("--access-key", default="AKIAQUILLMEREDEMO01")
    ap.add_argument("--secret-key", default="demo-secret-key-not-a-real-one")
    ap.add_argument("--min-time", type=float, default=2.0, help="seconds per case")
    ap.add_argument("--json", help="write the results here")
    args = ap.parse_args()

    session = make_session(args)
    config = botocore.config.Config(retries={"total_max_attempts": 1}, connect_timeout=10, read_timeout=60)
    results = {}

    def report(name, real, cpu, n):
        results[name] = {"real_us": real, "cpu_us": cpu, "iterations": n}
        print(f"{name:<40} {real:12.1f} us wall {cpu:12.1f} us cpu {n:10d} iterations", flush=True)

    for service, operation, method in CALLS:
        client = session.create_client(service, region_name=args.region, endpoint_url=args.endpoint, config=config)
        call = getattr(client, method)
        try:
            call()
        except Exception as e:  # a failed call makes the figures meaningless
            sys.exit(f"botocore {service} {operation} failed: {e}")
        real, cpu, n = measure(call, args.min_time)
        report(f"call/{service}:{operation}", real, cpu, n)

    with open(args.instances_body, "rb") as f:
        body = f.read()
    ec2_model = session.get_service_model("ec2")
    shape = ec2_model.operation_model("DescribeInstances").output_shape
    parser = botocore.parsers.create_parser(ec2_model.metadata["protocol"])
    response = {"status_code": 200, "headers": {"content-type": "text/xml;charset=UTF-8"}, "body": body}
    parsed = parser.parse(response, shape)
    count = sum(len(r.get("Instances", [])) for r in parsed.get("Reservations", []))
    if count == 0:
        sys.exit(f"botocore parsed no instances from {args.instances_body}")
    real, cpu, n = measure(lambda: parser.parse(response, shape), args.min_time)
    report("parse/ec2:DescribeInstances/1000", real, cpu, n)
    results["parse/ec2:DescribeInstances/1000"]["instances"] = count
    results["_meta"] = {"botocore": botocore.__version__, "python": sys.version.split()[0]}

    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
