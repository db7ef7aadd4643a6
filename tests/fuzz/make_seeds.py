#!/usr/bin/python3
"""Writes candidate fuzz seeds, each in the form its target reads (tests/fuzz/*.cpp).

    /usr/bin/python3 tests/fuzz/make_seeds.py build/dev/quillmere|- OUT_DIR

- the protocol test suites in ../shared/aws-conformance (or $QM_AWS_CONFORMANCE):
  their reply bodies and the paths and queries of the signature suite;
- the fake endpoint's replies for the demo scenario: every reply, page and error
  the scenario declares, through the endpoint's own encoders, and (unless the
  program is given as "-") all it sends during a demo scan (tools/fake_aws
  started in this process, one `quillmere scan` against it), built-in replies
  included: successes for the reply target of their protocol, errors for
  error_reply;
- the demo's files: the report templates with a report-shaped context, shared
  config/credentials files of the kinds the scanner reads, a credential_process
  reply, the demo's option values, and the timestamps of all of the above.

It writes OUT_DIR/<target>/<name>. Merge them into tests/fuzz/corpus/<target>
with the target's -merge=1, which keeps only inputs that add coverage.
"""
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import threading

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / 'tools' / 'fake_aws'))
import server  # noqa: E402

CONFORMANCE = pathlib.Path(os.environ.get('QM_AWS_CONFORMANCE', ROOT.parent / 'shared' / 'aws-conformance'))
# Reply headers that say nothing to the parsers; the rest are kept.
DROPPED_HEADERS = {'content-length', 'date', 'server', 'connection'}
ERROR_HEADERS = ((1, 'x-amzn-errortype'), (2, 'x-amzn-requestid'), (4, 'content-type'))
TIMESTAMP = re.compile(rb'\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(?:\.\d+)?(?:Z|[+-]\d\d:?\d\d)?'
                       rb'|[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT|\b1\d{9}(?:\.\d+)?\b')


class Seeds:
    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.count = 0
        self.timestamps = set()

    def add(self, target, name, data):
        if isinstance(data, str):
            data = data.encode()
        path = self.out_dir / target / re.sub(r'[^A-Za-z0-9_.-]', '_', name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        self.count += 1
        self.timestamps.update(TIMESTAMP.findall(data))


def listed_operations():
    """(service, operation) in the order of the scanner's operation index."""
    ops = []
    for line in (ROOT / 'tools' / 'aws_operations.txt').read_text().splitlines():
        words = line.split('#', 1)[0].split()
        if len(words) >= 2:
            ops.append((words[0], words[1]))
    # The index compares std::string_view: byte order.
    return sorted(set(ops), key=lambda op: (op[0].encode(), op[1].encode()))


class Operations:
    def __init__(self, registry):
        self.all = listed_operations()
        self.index = {op: i for i, op in enumerate(self.all)}
        self.by_protocol = {}
        for service, operation in self.all:
            self.by_protocol.setdefault(registry.get(service).protocol, []).append((service, operation))

    def reply_seed(self, protocol, pick, headers, body):
        """reply_<protocol>: a byte picking the operation, header lines, a blank line, the body."""
        head = ''.join(f'{k.lower()}: {v}\n' for k, v in headers) + '\n'
        return 'reply_' + protocol.replace('-', '_'), bytes([pick]) + head.encode() + body

    def error_seed(self, op_index, status, headers, body):
        """error_reply: two bytes picking the operation, the status, which headers follow, them, the body."""
        named = {k.lower(): v for k, v in headers}
        kind, fields = 0, b''
        for bit, header in ERROR_HEADERS:
            if header in named:
                kind |= bit
                fields += named[header].encode() + b'\0'
        return bytes([op_index >> 8, op_index & 0xff, (status - 300) % 300, kind]) + fields + body


def conformance_seeds(seeds, ops):
    # The suites' operations are not ours: their bodies go to our operations in
    # turn, for the readers of each protocol to meet every construct.
    for suite_file in sorted((CONFORMANCE / 'protocols' / 'output').glob('*.json')):
        protocol = 'json' if suite_file.stem == 'json_1_0' else suite_file.stem
        ours = ops.by_protocol[protocol]
        n = 0
        for suite in json.loads(suite_file.read_text()):
            for case in suite['cases']:
                response = case['response']
                headers = list((response.get('headers') or {}).items())
                body = (response.get('body') or '').encode()
                status = response.get('status_code', 200)
                name = f'conformance_{suite_file.stem}_{case.get("id") or n}'
                if status < 300:
                    target, data = ops.reply_seed(protocol, n % len(ours), headers, body)
                else:
                    target, data = 'error_reply', ops.error_seed(ops.index[ours[n % len(ours)]], status, headers, body)
                seeds.add(target, name, data)
                n += 1
    for req in sorted((CONFORMANCE / 'sigv4').rglob('*.req')):
        line = req.read_text(errors='replace').splitlines()[0]
        target = line.split(' ')[1] if ' ' in line else '/'
        path, _, query = target.partition('?')
        data = b'\0' + path.encode() + b'\0'
        for item in filter(None, query.split('&')):
            name, _, value = item.partition('=')
            data += name.encode() + b'\0' + value.encode() + b'\0'
        seeds.add('sigv4_encoding', 'conformance_' + req.stem, data)


def scenario_reply_seeds(seeds, ops, app):
    """Every reply and error the demo scenario declares, through the fake endpoint's own encoders."""
    scenario = app.scenario
    declared = []
    for spec in scenario.accounts.values():
        for svc_name, regions in spec['services'].items():
            for ops_by_name in regions.values():
                declared += [(svc_name, op_name, entries) for op_name, entries in ops_by_name.items()]
        for bucket in spec['buckets'].values():
            declared += [('s3', op_name, entries) for op_name, entries in bucket['operations'].items()]
    seen = {}
    for svc_name, op_name, entries in declared:
        if (svc_name, op_name) not in ops.index:
            continue
        svc = app.registry.get(svc_name)
        call = server.Call()
        call.service, call.op, call.region, call.params = svc, svc.operation(op_name), 'us-east-1', {}
        req = server.Request('GET', '/', {}, b'')
        for entry in entries:
            n = seen[(svc_name, op_name)] = seen.get((svc_name, op_name), 0) + 1
            name = f'scenario_{svc_name}_{op_name}_{n}'
            if entry.kind == 'error':
                e = entry.value
                status = int(e.get('status') or server.wire.modeled_error_status(svc, e['code']) or 400)
                status, headers, body = server.wire.encode_error(svc, e['code'], e.get('message', e['code']), status,
                                                                 'req-1', e.get('fields'))
                seeds.add('error_reply', name, ops.error_seed(ops.index[(svc_name, op_name)], status, headers, body))
                continue
            pages = entry.value if entry.kind == 'pages' else [entry.value]
            for page in range(len(pages)):
                params = {}
                if entry.kind == 'pages' and page:
                    token = svc.paginator(op_name)['input_token']
                    params[token[0] if isinstance(token, list) else token] = f'{server.PAGE_TOKEN}{page}'
                reply = (app._page(svc, call.op, entry, params) if entry.kind == 'pages'
                         else json.loads(json.dumps(entry.value)))
                reply = app._encode(req, call, reply)
                headers = [(k, v) for k, v in reply.headers if k.lower() not in DROPPED_HEADERS]
                pick = ops.by_protocol[svc.protocol].index((svc_name, op_name))
                target, data = ops.reply_seed(svc.protocol, pick, headers, reply.body)
                seeds.add(target, f'{name}_page{page}', data)


def fake_endpoint_seeds(seeds, ops, app, quillmere):
    captured = []
    calls = threading.local()
    handle, resolve = app.handle, app._handle

    # handle() makes the Call that says which operation a request was;
    # _handle() is where it can be seen.
    def remembering_resolve(req, call):
        calls.current = call
        return resolve(req, call)

    def recording_handle(req):
        calls.current = None
        reply = handle(req)
        captured.append((req, reply, calls.current))
        return reply

    app._handle = remembering_resolve
    app.handle = recording_handle
    server.Handler.app = app
    httpd = server.Server(('127.0.0.1', 0), server.Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    env = {k: v for k, v in os.environ.items() if k not in ('AWS_PROFILE', 'AWS_SESSION_TOKEN')}
    env.update({
        'AWS_ENDPOINT_URL': f'http://127.0.0.1:{httpd.server_address[1]}',
        'AWS_ACCESS_KEY_ID': 'AKIAQUILLMEREDEMO01',
        'AWS_SECRET_ACCESS_KEY': 'demo-secret-key-not-a-real-one',
        'AWS_REGION': 'us-east-1',
        'AWS_CONFIG_FILE': '/dev/null', 'AWS_SHARED_CREDENTIALS_FILE': '/dev/null',
        'AWS_EC2_METADATA_DISABLED': 'true',
    })
    with tempfile.TemporaryDirectory() as out:
        result = subprocess.run([str(quillmere), 'scan', '--scan-profile', 'audit', '--tenant-id', 'demo',
                                 '--format', 'json', '--output-dir', out], env=env, capture_output=True, text=True)
    httpd.shutdown()
    if result.returncode not in (0, 3):
        sys.exit(f'{result.stderr}the demo scan failed (exit status {result.returncode})')

    seen = set()
    for req, reply, call in captured:
        if call is None or call.service is None or call.op is None or req.method == 'HEAD':
            continue
        service, operation = call.service.name, call.op.name
        key = (service, operation, reply.status)
        if (service, operation) not in ops.index or key in seen:
            continue
        seen.add(key)
        headers = [(k, v) for k, v in reply.headers if k.lower() not in DROPPED_HEADERS]
        body = reply.body if isinstance(reply.body, bytes) else reply.body.encode()
        name = f'fake_{service}_{operation}_{reply.status}'
        protocol = call.service.protocol
        if 200 <= reply.status < 300:
            pick = ops.by_protocol[protocol].index((service, operation))
            target, data = ops.reply_seed(protocol, pick, headers, body)
            seeds.add(target, name, data)
        elif 300 <= reply.status < 600:
            seeds.add('error_reply', name, ops.error_seed(ops.index[(service, operation)], reply.status, headers, body))
    return len(captured)


# A context with the names the report templates use, a finding of each kind
# of value (text, number, null, lists, nested objects).
REPORT_CONTEXT = {
    'provider': 'aws', 'tenant_id': 'demo', 'scan_profile': 'audit', 'scanned_at': '2026-01-02T03:04:05Z',
    'manifest_hash': 'sha256:0f3c', 'regions': ['us-east-1', 'eu-west-1'], 'accounts': ['111111111111'],
    'is_partial': True, 'finding_count': 2, 'total_monthly_waste_usd': 1234.5, 'total_annual_waste_usd': 14814.0,
    'discount_factor': 0.92, 'pricing_basis': 'on-demand list price', 'degraded_read_count': 1,
    'counts_by_confidence': {'HIGH': 1, 'MEDIUM': 1, 'UNKNOWN': 0},
    'priority_counts': {'P1': 1, 'P2': 1, 'P9': 0},
    'category_breakdown': [{'key': 'orphaned', 'label': 'Orphaned', 'count': 1, 'monthly_waste': 1200.0,
                            'annual_waste': 14400.0}],
    'top_finding': {'resource_id': 'vol-0abc', 'rule_id': 'AWS-EBS-001', 'category': 'orphaned',
                    'estimated_monthly_waste_usd': 1200.0},
    'findings': [
        {'resource_id': 'vol-0abc', 'resource_type': 'ebs_volume', 'rule_id': 'AWS-EBS-001', 'region': 'us-east-1',
         'confidence': 'HIGH', 'impact_scope': 'resource', 'estimated_monthly_waste_usd': 1200.0,
         'category': 'orphaned', 'priority_label': 'P1', 'name_tag': 'db <backup> & "old"', 'owner_tag': None,
         'main_evidence': ['unattached for 90 days', 'size 12000 GiB'], 'explanation': 'Nothing uses it.',
         'risk_summary': 'Data loss unless snapshotted.', 'reversible': False,
         'rollback_steps': ['Restore from the snapshot'], 'cli_script': 'aws ec2 delete-volume --volume-id vol-0abc',
         'terraform': None, 'openops': None},
        {'resource_id': 'i-0def', 'resource_type': 'ec2_instance', 'rule_id': 'AWS-EC2-001', 'region': 'eu-west-1',
         'confidence': 'MEDIUM', 'impact_scope': 'resource', 'estimated_monthly_waste_usd': None,
         'category': 'idle', 'priority_label': 'P2', 'name_tag': None, 'owner_tag': 'team-a',
         'main_evidence': [], 'explanation': '', 'risk_summary': '', 'reversible': True, 'rollback_steps': [],
         'cli_script': None, 'terraform': None, 'openops': None}],
    'quick_wins': [], 'failed_accounts': [{'account_id': '222222222222', 'error': 'AccessDenied'}],
    'failed_rules': [{'rule_id': 'AWS-RDS-001', 'error': 'timeout'}],
    'degraded_reads': [{'rule_id': 'AWS-S3-001', 'operation': 's3:GetBucketTagging', 'reason': 'AccessDenied'}],
    'coverage_rules': [{'rule_id': 'AWS-EBS-001', 'status': 'ran'}], 'coverage_categories': [],
    'narrative': {'headline': 'Two findings', 'recommendations': ['Delete vol-0abc', 'Stop i-0def']},
    'category_rows': [{'label': 'Orphaned', 'pct': 97.2, 'color': '#c00', 'monthly_waste': 1200.0}],
    'hit_list': [{'resource_id': 'vol-0abc', 'effort_minutes': 5, 'monthly_waste': 1200.0}],
}

INI_FILES = {
    'config': """[default]
region = us-east-1
output = json

[profile dev]
region=eu-west-1
role_arn = arn:aws:iam::222222222222:role/quillmere-read
source_profile = default
external_id = ext-123
duration_seconds = 3600
role_session_name = quillmere

[profile helper]
credential_process = /usr/local/bin/aws-helper --profile "my dev" 'a b'

[profile web]
web_identity_token_file = /var/run/secrets/token
role_arn = arn:aws:iam::333333333333:role/ci

[profile meta]
credential_source = Ec2InstanceMetadata
role_arn = arn:aws:iam::444444444444:role/x
s3 =
  addressing_style = path
  max_attempts = 3
# a comment
; another comment
[sso-session corp]
sso_start_url = https://example.awsapps.com/start
sso_region = us-east-1
""",
    'credentials': """[default]
aws_access_key_id = AKIAIOSFODNN7EXAMPLE
aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY

[temp]
aws_access_key_id=ASIAEXAMPLE
aws_secret_access_key=secret
aws_session_token = FQoGZXIvYXdzEBYaDExample==
""",
}


def demo_file_seeds(seeds):
    context = json.dumps(REPORT_CONTEXT, separators=(',', ':'))
    for template in sorted((ROOT / 'data' / 'templates').glob('*.j2')):
        seeds.add('template', 'demo_' + template.name, template.read_bytes() + b'\0' + context.encode())
    for name, text in INI_FILES.items():
        seeds.add('ini', 'demo_' + name, text)
    seeds.add('credential_process', 'demo_helper',
              '/usr/local/bin/aws-helper --profile "my dev" \'a b\' c\\ d\0'
              '{"Version": 1, "AccessKeyId": "ASIAEXAMPLE", "SecretAccessKey": "secret",'
              ' "SessionToken": "token", "Expiration": "2026-01-02T03:04:05Z"}')
    for i, text in enumerate(['us-east-1,eu-west-1', 'AWS-EBS-001', 'AWS-EC2-001:cpu_percent=5',
                              'aws-rds-001:idle_days=14.5']):
        seeds.add('options', f'demo_{i}', text)


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    quillmere = pathlib.Path(argv[1]).resolve() if argv[1] != '-' else None
    out_dir = pathlib.Path(argv[2])
    seeds = Seeds(out_dir)
    with tempfile.TemporaryDirectory() as tmp:
        scenario = pathlib.Path(tmp) / 'scenario.json'
        subprocess.run(['/usr/bin/python3', str(ROOT / 'demo' / 'build_scenario.py'),
                        str(ROOT / 'demo' / 'scenario'), str(scenario)], check=True)
        app = server.build([str(scenario)])
    ops = Operations(app.registry)
    conformance_seeds(seeds, ops)
    scenario_reply_seeds(seeds, ops, app)
    replies = fake_endpoint_seeds(seeds, ops, app, quillmere) if quillmere else 0
    demo_file_seeds(seeds)
    for i, stamp in enumerate(sorted(seeds.timestamps)):
        seeds.add('timestamps', f'found_{i}', stamp)
    print(f'{seeds.count} seeds ({replies} fake endpoint replies) in {out_dir}')


if __name__ == '__main__':
    main(sys.argv)
