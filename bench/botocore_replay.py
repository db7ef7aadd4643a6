#!/usr/bin/python3
"""botocore making the calls of a fake-endpoint call log again, in order,
against the same endpoint: the Python SDK's side of the EC2 scan benchmark.
Each logged request (service, region, operation, parameters, page token
included) is made once through a botocore client; every reply is parsed and
then dropped, nothing is written. Run it under /usr/bin/time to get the
client's CPU time.

  /usr/bin/python3 bench/botocore_replay.py --endpoint http://127.0.0.1:PORT --calls CALLS.jsonl

Exits non-zero when a call fails, since the figures would then mean nothing.
"""
import argparse
import json
import sys

import botocore
import botocore.config
import botocore.session


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--endpoint", required=True)
    ap.add_argument("--calls", required=True, help="the fake endpoint's call log (JSON lines)")
    ap.add_argument("--access-key", default="AKIAQUILLMEREDEMO01")
    ap.add_argument("--secret-key", default="demo-secret-key-not-a-real-one")
    args = ap.parse_args()

    with open(args.calls, encoding="utf-8") as f:
        calls = [json.loads(line) for line in f if line.strip()]
    session = botocore.session.Session()
    # Keys from the bench scenario only; no profile, file or metadata lookups.
    session.set_credentials(args.access_key, args.secret_key)
    config = botocore.config.Config(retries={"total_max_attempts": 1}, connect_timeout=10, read_timeout=60)
    clients = {}
    for n, call in enumerate(calls, 1):
        key = (call["service"], call["region"])
        client = clients.get(key)
        if client is None:
            client = clients[key] = session.create_client(call["service"], region_name=call["region"],
                                                          endpoint_url=args.endpoint, config=config)
        method = getattr(client, botocore.xform_name(call["operation"]))
        try:
            method(**call.get("params", {}))
        except Exception as e:  # a failed call makes the figures meaningless
            sys.exit(f"call {n} ({call['service']}:{call['operation']}) failed: {e}")
    print(f"botocore {botocore.__version__}: {len(calls)} calls made", file=sys.stderr)


if __name__ == "__main__":
    main()
