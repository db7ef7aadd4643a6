#!/usr/bin/python3
"""botocore making the calls of a fake-endpoint call log again, in order,
against the same endpoint: the Python SDK's side of the EC2 scan benchmark.
Each logged request (service, region, operation, parameters, page token
included) is made once through a botocore client; every reply is parsed and
then dropped, nothing is written. Run it under /usr/bin/time to get the
client's CPU time.

  /usr/bin/python3 bench/botocore_replay.py --endpoint http://127.0.0.1:PORT --calls CALLS.jsonl

Exits non-zero when a call fails, since the figures would then mean nothing.

With --dump-requests FILE nothing is sent: each call's request is built and
signed by botocore as usual and written to FILE (JSON lines: method, url,
headers, body in base64) for curl_floor, and a canned empty reply stands in
for the endpoint's. The signatures hold for a few minutes.
"""
import argparse
import base64
import json
import sys

import botocore
import botocore.awsrequest
import botocore.config
import botocore.session


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--endpoint", required=True)
    ap.add_argument("--calls", required=True, help="the fake endpoint's call log (JSON lines)")
    ap.add_argument("--access-key", default="AKIAQUILLMEREDEMO01")
    ap.add_argument("--secret-key", default="demo-secret-key-not-a-real-one")
    ap.add_argument("--dump-requests", metavar="FILE", help="write the signed requests instead of sending them")
    args = ap.parse_args()

    with open(args.calls, encoding="utf-8") as f:
        calls = [json.loads(line) for line in f if line.strip()]
    session = botocore.session.Session()
    # Keys from the bench scenario only; no profile, file or metadata lookups.
    session.set_credentials(args.access_key, args.secret_key)
    config = botocore.config.Config(retries={"total_max_attempts": 1}, connect_timeout=10, read_timeout=60)
    clients = {}
    dumped = []
    for n, call in enumerate(calls, 1):
        key = (call["service"], call["region"])
        client = clients.get(key)
        if client is None:
            client = clients[key] = session.create_client(call["service"], region_name=call["region"],
                                                          endpoint_url=args.endpoint, config=config)
            if args.dump_requests:
                client.meta.events.register("before-send", lambda request, event_name, **_: dump(request, event_name, dumped))
        method = getattr(client, botocore.xform_name(call["operation"]))
        try:
            method(**call.get("params", {}))
        except Exception as e:  # a failed call makes the figures meaningless
            sys.exit(f"call {n} ({call['service']}:{call['operation']}) failed: {e}")
    if args.dump_requests:
        with open(args.dump_requests, "w", encoding="utf-8") as f:
            for record in dumped:
                f.write(json.dumps(record) + "\n")
        print(f"botocore {botocore.__version__}: {len(dumped)} requests written", file=sys.stderr)
        return
    print(f"botocore {botocore.__version__}: {len(calls)} calls made", file=sys.stderr)


class CannedBody:
    """The body of a reply that stands in for the endpoint's: no members, so every parser takes it."""

    def __init__(self, body):
        self.body = body

    def stream(self, **_):
        yield self.body


def dump(request, event_name, out):
    body = request.body or b""
    if isinstance(body, str):
        body = body.encode("utf-8")
    elif not isinstance(body, bytes):
        body = body.read()
    out.append({"method": request.method, "url": request.url,
                "headers": [[k, v.decode() if isinstance(v, bytes) else v] for k, v in request.headers.items()],
                "body": base64.b64encode(body).decode()})
    content_type = request.headers.get("Content-Type") or ""
    if isinstance(content_type, bytes):
        content_type = content_type.decode()
    op = event_name.rsplit(".", 1)[-1]
    canned = b"{}" if "json" in content_type else f"<{op}Response><{op}Result/></{op}Response>".encode()
    return botocore.awsrequest.AWSResponse(request.url, 200, {}, CannedBody(canned))


if __name__ == "__main__":
    main()
