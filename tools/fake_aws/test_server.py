"""Self-tests of the fake AWS endpoint, with botocore as the independent client.

Run with Debian's interpreter from this folder:
    /usr/bin/python3 -m unittest -v test_server
"""

import datetime as dt
import hashlib
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import botocore.auth
import botocore.awsrequest
import botocore.credentials
import botocore.exceptions
import botocore.parsers
import botocore.serialize
import botocore.session
from botocore.config import Config

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import models  # noqa: E402
import scenario as scen  # noqa: E402
import server  # noqa: E402
import sigv4  # noqa: E402
import wire  # noqa: E402

SIGV4_SUITE = os.path.join(HERE, '..', '..', '..', 'shared', 'aws-conformance', 'sigv4')

MGMT, MEMBER, DENIED = '111111111111', '222222222222', '333333333333'
KEY, SECRET = 'AKIDTESTFAKE', 'test-secret'
TOKEN_KEY, TOKEN_SECRET, TOKEN = 'ASIATESTFAKE', 'token-secret', 'token-value'

SCENARIO = {
    'credentials': {
        KEY: {'secret_access_key': SECRET, 'account': MGMT},
        TOKEN_KEY: {'secret_access_key': TOKEN_SECRET, 'session_token': TOKEN, 'account': MGMT},
    },
    'default_account': MGMT,
    'accounts': {
        MGMT: {
            'buckets': {
                'archive-east': {},
                'data-west': {
                    'region': 'us-west-2',
                    'objects': {'a/b.txt': 'hello'},
                    'operations': {'GetBucketLifecycleConfiguration': {'Rules': [
                        {'ID': 'expire', 'Status': 'Enabled', 'Filter': {'Prefix': 'logs/'},
                         'Expiration': {'Days': 30}}]}},
                },
            },
            'services': {
                'ec2': {'us-east-1': {'DescribeInstances': {'pages': [
                    {'Reservations': [{'ReservationId': 'r-1', 'Instances': [
                        {'InstanceId': 'i-1', 'InstanceType': 't3.micro', 'LaunchTime': '2024-01-02T03:04:05Z',
                         'State': {'Name': 'running', 'Code': 16}, 'Tags': [{'Key': 'Name', 'Value': 'web'}]}]}]},
                    {'Reservations': [{'ReservationId': 'r-2', 'Instances': [{'InstanceId': 'i-2'}]}]},
                ]}}},
                'elbv2': {'us-east-1': {'DescribeLoadBalancers': {'LoadBalancers': [
                    {'LoadBalancerName': 'lb1', 'Type': 'application', 'CreatedTime': '2023-05-01T00:00:00Z',
                     'LoadBalancerArn': 'arn:aws:elasticloadbalancing:us-east-1:111111111111:loadbalancer/app/lb1/1',
                     'AvailabilityZones': [{'ZoneName': 'us-east-1a'}]}]}}},
                'cloudwatch': {'*': {'GetMetricStatistics': [
                    {'match': {'Namespace': 'AWS/EC2', 'MetricName': 'CPUUtilization',
                               'Dimensions': [{'Name': 'InstanceId', 'Value': 'i-1'}]},
                     'reply': {'Label': 'CPUUtilization', 'Datapoints': [
                         {'Timestamp': '2024-01-01T00:00:00Z', 'Average': 1.5, 'Unit': 'Percent'}]}},
                    {'reply': {'Label': 'CPUUtilization', 'Datapoints': []}},
                ]}},
                'dynamodb': {'*': {'ListTables': {'TableNames': ['orders', 'users']}}},
                'lambda': {'us-east-1': {
                    'ListFunctions': {'pages': [
                        {'Functions': [{'FunctionName': 'f1', 'Runtime': 'python3.9', 'MemorySize': 128}]},
                        {'Functions': [{'FunctionName': 'f2', 'MemorySize': 256}]}]},
                    'GetFunction': {'Configuration': {'FunctionName': 'f1', 'MemorySize': 128}},
                }},
                'athena': {'*': {'GetQueryResults': [
                    {'match': {'QueryString': {'$contains': 'FROM cur'}},
                     'reply': {'ResultSet': {'Rows': [{'Data': [{'VarCharValue': 'cost'}]},
                                                      {'Data': [{'VarCharValue': '12.5'}]}]}}}]}},
            },
        },
        MEMBER: {'services': {'ec2': {'*': {'DescribeInstances': {
            'Reservations': [{'Instances': [{'InstanceId': 'i-member'}]}]}}}}},
        DENIED: {'assume_role': 'deny'},
    },
    'faults': [
        {'service': 'ec2', 'operation': 'DescribeVolumes', 'throttle': 1},
        {'service': 'dynamodb', 'operation': 'ListTables', 'region': 'eu-west-1', 'throttle': 1},
        {'service': 'elbv2', 'operation': 'DescribeTargetGroups', 'server_error': 1},
        {'service': 'lambda', 'operation': 'GetFunction', 'truncate': 1},
        {'service': 'ec2', 'operation': 'DescribeKeyPairs', 'empty_body': 1},
        {'service': 'elbv2', 'operation': 'DescribeListeners', 'html': 1},
        {'service': 'ec2', 'operation': 'DescribeSubnets', 'malformed': 1},
        {'service': 'dynamodb', 'operation': 'DescribeLimits', 'malformed': 1},
        {'service': 'ec2', 'operation': 'DescribeVpcs', 'invalid_utf8': 1},
        {'service': 'dynamodb', 'operation': 'ListBackups', 'invalid_utf8': 1},
        {'service': 'ec2', 'operation': 'DescribeAddresses', 'match': {'PublicIps': ['203.0.113.2']}, 'throttle': 2},
    ],
}


def _strict_xml(body):
    """Parses with expat, which holds to XML 1.0 (ValueError when not well-formed)."""
    import xml.etree.ElementTree as ET
    try:
        return ET.fromstring(body.decode('utf-8'))
    except (ET.ParseError, UnicodeDecodeError) as e:
        raise ValueError(str(e))


def normalise(value):
    """botocore's parsed reply with datetimes as our ISO text."""
    if isinstance(value, dict):
        return {k: normalise(v) for k, v in value.items() if k != 'ResponseMetadata'}
    if isinstance(value, list):
        return [normalise(v) for v in value]
    if isinstance(value, dt.datetime):
        return wire.iso_text(value)
    return value


class WireRoundTrip(unittest.TestCase):
    """Replies serialised here parse back to themselves with botocore's parsers."""

    CASES = [
        ('ec2', 'DescribeVolumes', {'Volumes': [
            {'VolumeId': 'vol-1', 'Size': 8, 'CreateTime': '2024-01-02T03:04:05Z', 'Encrypted': False, 'Iops': 3000,
             'Attachments': [{'InstanceId': 'i-1', 'State': 'attached', 'DeleteOnTermination': True}],
             'Tags': [{'Key': 'a', 'Value': 'b & <c>'}]}], 'NextToken': 'tok'}),
        ('ec2', 'DescribeSnapshots', {'Snapshots': []}),
        ('cloudwatch', 'DescribeAlarms', {'MetricAlarms': [
            {'AlarmName': 'a', 'Threshold': 1.5, 'ActionsEnabled': True,
             'StateUpdatedTimestamp': '2024-01-02T03:04:05.123000Z',
             'Dimensions': [{'Name': 'InstanceId', 'Value': 'i-1'}]}]}),
        ('sqs', 'GetQueueAttributes', {'Attributes': {'VisibilityTimeout': '30', 'DelaySeconds': '0'}}),
        ('rds', 'DescribeDBInstances', {'DBInstances': [
            {'DBInstanceIdentifier': 'db1', 'AllocatedStorage': 20,
             'VpcSecurityGroups': [{'VpcSecurityGroupId': 'sg-1', 'Status': 'active'}],
             'TagList': [{'Key': 'env', 'Value': 'prod'}]}]}),
        ('s3', 'GetBucketLifecycleConfiguration', {'Rules': [
            {'ID': 'r1', 'Status': 'Enabled', 'Filter': {'And': {'Prefix': 'logs/', 'Tags': [{'Key': 'k', 'Value': 'v'}]}},
             'Transitions': [{'Days': 30, 'StorageClass': 'GLACIER'}], 'Expiration': {'Days': 365}}]}),
        ('s3', 'GetBucketAcl', {'Owner': {'ID': 'o'}, 'Grants': [
            {'Grantee': {'Type': 'CanonicalUser', 'ID': 'o'}, 'Permission': 'FULL_CONTROL'}]}),
        ('s3', 'GetBucketEncryption', {'ServerSideEncryptionConfiguration': {'Rules': [
            {'ApplyServerSideEncryptionByDefault': {'SSEAlgorithm': 'aws:kms', 'KMSMasterKeyID': 'k'}}]}}),
        ('s3', 'GetBucketPolicy', {'Policy': '{"Version": "2012-10-17"}'}),
        ('s3', 'HeadObject', {'ContentLength': 5, 'ContentType': 'text/plain', 'ETag': '"x"',
                              'LastModified': '2024-01-02T03:04:05Z', 'Metadata': {'quillmere-scan-timestamp': 't'}}),
        ('s3', 'ListObjectsV2', {'Name': 'b', 'Prefix': 'scans/', 'KeyCount': 1, 'IsTruncated': True,
                                 'NextContinuationToken': 'n',
                                 'Contents': [{'Key': 'scans/x.json', 'Size': 3, 'LastModified': '2024-01-02T03:04:05Z'}],
                                 'CommonPrefixes': [{'Prefix': 'scans/acme/'}]}),
        ('dynamodb', 'DescribeTable', {'Table': {
            'TableName': 'orders', 'CreationDateTime': '2024-01-02T03:04:05.500000Z', 'ItemCount': 3,
            'KeySchema': [{'AttributeName': 'id', 'KeyType': 'HASH'}],
            'ProvisionedThroughput': {'ReadCapacityUnits': 5, 'WriteCapacityUnits': 5}}}),
        ('ce', 'GetCostAndUsage', {'ResultsByTime': [
            {'TimePeriod': {'Start': '2024-01-01', 'End': '2024-02-01'}, 'Estimated': False, 'Groups': [],
             'Total': {'UnblendedCost': {'Amount': '1.5', 'Unit': 'USD'}}}]}),
        ('lambda', 'GetFunction', {'Configuration': {'FunctionName': 'f', 'MemorySize': 128,
                                                     'Environment': {'Variables': {'A': '1'}}},
                                   'Tags': {'team': 'x'}}),
    ]

    @classmethod
    def setUpClass(cls):
        cls.registry = models.Registry()

    def _round_trip(self, service, op_name, reply):
        svc = self.registry.get(service)
        op = svc.operation(op_name)
        p = svc.protocol
        headers, status = [], 200
        if p == 'query':
            body = wire.encode_query_reply(svc, op, reply, 'rid')
        elif p == 'ec2':
            body = wire.encode_ec2_reply(svc, op, reply, 'rid')
        elif p == 'json':
            body = wire.encode_json_reply(svc, op, reply, 'rid')
        elif p == 'rest-json':
            status, headers, body = wire.encode_rest_json_reply(svc, op, reply, 'rid')
        else:
            status, headers, body = wire.encode_rest_xml_reply(svc, op, reply, 'rid')
        response = {'status_code': status, 'headers': botocore.awsrequest.HeadersDict(headers), 'body': body}
        return normalise(botocore.parsers.create_parser(p).parse(response, op.output_shape))

    def test_replies_parse_back_unchanged(self):
        for service, op_name, reply in self.CASES:
            with self.subTest(f'{service}.{op_name}'):
                self.assertEqual(self._round_trip(service, op_name, reply), reply)

    REQUESTS = [
        ('ec2', 'DescribeInstances', {'Filters': [{'Name': 'tag:Owner', 'Values': ['a', 'b c']}],
                                      'InstanceIds': ['i-1'], 'MaxResults': 5}),
        ('cloudwatch', 'GetMetricStatistics', {
            'Namespace': 'AWS/EC2', 'MetricName': 'CPUUtilization', 'Period': 3600,
            'Dimensions': [{'Name': 'InstanceId', 'Value': 'i-1'}], 'Statistics': ['Average', 'Maximum'],
            'StartTime': dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc),
            'EndTime': dt.datetime(2024, 1, 2, 12, 30, tzinfo=dt.timezone.utc)}),
        ('cloudwatch', 'GetMetricData', {
            'StartTime': dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc),
            'EndTime': dt.datetime(2024, 1, 2, tzinfo=dt.timezone.utc),
            'MetricDataQueries': [{'Id': 'm1', 'ReturnData': True, 'MetricStat': {
                'Metric': {'Namespace': 'AWS/Lambda', 'MetricName': 'Invocations',
                           'Dimensions': [{'Name': 'FunctionName', 'Value': 'f'}]},
                'Period': 86400, 'Stat': 'Sum'}}]}),
        ('rds', 'DescribeDBInstances', {'Filters': [{'Name': 'engine', 'Values': ['mysql', 'postgres']}]}),
        ('elbv2', 'DescribeTags', {'ResourceArns': ['arn:1', 'arn:2']}),
        ('sqs', 'GetQueueAttributes', {'QueueUrl': 'https://q', 'AttributeNames': ['All']}),
        ('ce', 'GetCostAndUsage', {'TimePeriod': {'Start': '2024-01-01', 'End': '2024-02-01'},
                                   'Granularity': 'MONTHLY', 'Metrics': ['UnblendedCost'],
                                   'GroupBy': [{'Type': 'DIMENSION', 'Key': 'SERVICE'}],
                                   'Filter': {'Dimensions': {'Key': 'REGION', 'Values': ['us-east-1']}}}),
        ('dynamodb', 'DescribeTable', {'TableName': 'orders'}),
        ('lambda', 'ListFunctions', {'MaxItems': 10, 'Marker': 'm'}),
        ('lambda', 'GetFunction', {'FunctionName': 'arn:aws:lambda:us-east-1:1:function:f', 'Qualifier': '$LATEST'}),
        ('s3', 'ListObjectsV2', {'Bucket': 'b', 'Prefix': 'scans/a b', 'Delimiter': '/', 'ContinuationToken': 't=1'}),
        ('s3', 'GetObject', {'Bucket': 'b', 'Key': 'a/b c/d+e.txt'}),
        ('s3', 'HeadObject', {'Bucket': 'b', 'Key': 'scans/latest.json'}),
        ('s3', 'PutObject', {'Bucket': 'b', 'Key': 'scans/x.json', 'Body': b'{"a": 1}',
                             'ContentType': 'application/json', 'ServerSideEncryption': 'aws:kms',
                             'CacheControl': 'no-cache, must-revalidate', 'Metadata': {'quillmere-scan-timestamp': 't'}}),
        ('s3', 'GetBucketLifecycleConfiguration', {'Bucket': 'b'}),
        ('s3', 'ListBuckets', {}),
    ]

    def test_requests_decode_to_sdk_params(self):
        app = server.FakeAws(scen.Scenario({}, self.registry), self.registry)
        for service, op_name, params in self.REQUESTS:
            with self.subTest(f'{service}.{op_name}'):
                svc = self.registry.get(service)
                op = svc.operation(op_name)
                r = botocore.serialize.create_serializer(svc.protocol).serialize_to_request(params, op)
                body = r['body']
                if isinstance(body, dict):
                    body = urllib.parse.urlencode(body)
                if isinstance(body, str):
                    body = body.encode('utf-8')
                query = r['query_string']
                if isinstance(query, dict):
                    query = urllib.parse.urlencode(query, doseq=True, quote_via=urllib.parse.quote)
                sep = '&' if '?' in r['url_path'] else '?'
                target = r['url_path'] + (sep + query if query else '')
                headers = {k.lower(): [v] for k, v in r['headers'].items()}
                if svc.protocol in ('query', 'ec2'):
                    headers['content-type'] = ['application/x-www-form-urlencoded; charset=utf-8']
                call = server.Call()
                app._identify(server.Request(r['method'], target, headers, body), call, svc.signing_name)
                self.assertEqual((call.service.name, call.op.name), (service, op_name))
                self.assertEqual(call.params, normalise(params))

    def test_errors_parse_with_code_and_message(self):
        for service in ('sts', 'ec2', 'dynamodb', 'lambda', 's3'):
            with self.subTest(service):
                svc = self.registry.get(service)
                status, headers, body = wire.encode_error(svc, 'SomeError', 'went wrong', 400, 'rid')
                response = {'status_code': status, 'headers': botocore.awsrequest.HeadersDict(headers), 'body': body}
                parsed = botocore.parsers.create_parser(svc.protocol).parse(response, None)
                self.assertEqual(parsed['Error']['Code'], 'SomeError')
                self.assertEqual(parsed['Error']['Message'], 'went wrong')
                self.assertEqual(parsed['ResponseMetadata']['RequestId'], 'rid')

    def test_examples_load(self):
        doc = scen.load_files([os.path.join(HERE, 'examples')])
        loaded = scen.Scenario(doc, self.registry)
        self.assertIn('example-logs-west', loaded.buckets)

    def test_spoilt_bodies_keep_the_document_shape(self):
        decl = b'<?xml version="1.0" encoding="UTF-8"?>\n'
        self.assertEqual(server.spoil_body('rest-xml', decl + b'<Tagging xmlns="x"><TagSet/></Tagging>', 'malformed')[0],
                         decl + b'<Tagging xmlns="x">&#0;<TagSet/></Tagging>')
        self.assertEqual(server.spoil_body('rest-xml', decl + b'<LocationConstraint xmlns="x"/>', 'invalid_utf8')[0],
                         decl + b'<LocationConstraint xmlns="x">\xc3\x28</LocationConstraint>')
        self.assertEqual(server.spoil_body('json', b'{}', 'invalid_utf8')[0], b'{"\xc3\x28": 0}')
        self.assertEqual(server.spoil_body('rest-json', b'', 'malformed')[0], b'{')
        self.assertEqual(server.spoil_body('query', b'<A/>', 'html')[1], 'text/html; charset=utf-8')
        with self.assertRaises(scen.ScenarioError):
            scen.Fault({'service': 'ec2', 'html': 1, 'malformed': 1}, 'faults[0]')

    def test_scenario_errors_name_the_path(self):
        cases = [
            ({'accounts': {'1': {'services': {'ec2': {'*': {'DescribeInstances': {'Reservation': []}}}}}}},
             "accounts.1.services.ec2.*.DescribeInstances: DescribeInstancesResult has no member 'Reservation'"),
            ({'accounts': {'1': {'services': {'ec2': {'*': {'DescribeInstances': {'Reservations': [{'Instances': {}}]}}}}}}},
             'DescribeInstances.Reservations[0].Instances: expected a list'),
            ({'accounts': {'1': {'services': {'ec2': {'*': {'DescribeInstancez': {}}}}}}},
             'ec2 has no operation DescribeInstancez'),
            ({'accounts': {'1': {'services': {'monitoring': {}}}}}, 'no such service model'),
            ({'accounts': {'1': {'services': {'sts': {'*': {'GetCallerIdentity': {'pages': [{}]}}}}}}},
             'has no paginator'),
        ]
        for doc, message in cases:
            with self.subTest(message):
                with self.assertRaises(scen.ScenarioError) as ctx:
                    scen.Scenario(doc, self.registry)
                self.assertIn(message, str(ctx.exception))


def _read_suite_request(path):
    """(method, target, headers, body) of one .sreq file; folded header lines
    continue the previous value, as the suite means them."""
    with open(path, encoding='utf-8') as f:
        head, _, body = f.read().partition('\n\n')
    lines = head.split('\n')
    method, rest = lines[0].split(' ', 1)
    target = rest.rsplit(' ', 1)[0]
    headers, last = {}, None
    for line in lines[1:]:
        if line[:1] in (' ', '\t') and last:
            headers[last][-1] += ' ' + line.strip()
            continue
        name, _, value = line.partition(':')
        last = name.lower()
        headers.setdefault(last, []).append(value.strip())
    return method, target, headers, body.encode('utf-8')


@unittest.skipUnless(os.path.isdir(SIGV4_SUITE), f'AWS SigV4 test suite not found at {SIGV4_SUITE}')
class SigV4Conformance(unittest.TestCase):
    """The signature check accepts every request of AWS's SigV4 suite, and
    only with the right secret."""

    SECRET = 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY'
    WHEN = dt.datetime(2015, 8, 30, 12, 36, tzinfo=dt.timezone.utc)

    def test_suite_requests_verify(self):
        cases = [os.path.join(dp, f) for dp, _, fs in os.walk(SIGV4_SUITE) for f in fs if f.endswith('.sreq')]
        self.assertTrue(cases)
        for path in sorted(cases):
            with self.subTest(os.path.relpath(path, SIGV4_SUITE)):
                method, target, headers, body = _read_suite_request(path)
                # The .authz file holds the signature; one .sreq in the suite is stale.
                with open(path[:-len('.sreq')] + '.authz', encoding='utf-8') as f:
                    headers['authorization'] = [f.read().strip()]
                raw_path, _, raw_query = target.partition('?')
                pairs = [tuple(p.split('=', 1)) if '=' in p else (p, '') for p in raw_query.split('&') if p]
                info = sigv4.parse(headers, pairs)
                sigv4.verify(info, self.SECRET, method, raw_path, raw_query, headers, body, False, now=self.WHEN)
                with self.assertRaises(sigv4.AuthError) as ctx:
                    sigv4.verify(info, self.SECRET + 'x', method, raw_path, raw_query, headers, body, False,
                                 now=self.WHEN)
                self.assertEqual(ctx.exception.kind, 'mismatch')


class ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix='fake_aws_test_')
        path = os.path.join(cls.tmp, 'scenario.json')
        with open(path, 'w') as f:
            json.dump(SCENARIO, f)
        cls.log_path = os.path.join(cls.tmp, 'calls.jsonl')
        cls.stderr = open(os.path.join(cls.tmp, 'stderr.txt'), 'w')
        cls.proc = subprocess.Popen([sys.executable, os.path.join(HERE, 'server.py'), '--scenario', path,
                                     '--port', '0', '--log-file', cls.log_path],
                                    stdout=subprocess.PIPE, stderr=cls.stderr, text=True)
        line = cls.proc.stdout.readline()
        if not line.startswith('listening on 127.0.0.1:'):
            cls.proc.kill()
            raise RuntimeError(f'server did not start: {line!r}')
        cls.port = int(line.rsplit(':', 1)[1])
        cls.endpoint = f'http://127.0.0.1:{cls.port}'
        cls.session = botocore.session.get_session()

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(timeout=10)
        cls.proc.stdout.close()
        cls.stderr.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def client(self, service, region='us-east-1', key=KEY, secret=SECRET, token=None, attempts=3):
        c = self.session.create_client(
            service, region_name=region, endpoint_url=self.endpoint, aws_access_key_id=key,
            aws_secret_access_key=secret, aws_session_token=token,
            config=Config(retries={'mode': 'standard', 'max_attempts': attempts}, signature_version=(
                's3v4' if service == 's3' else None)))
        self.addCleanup(c.close)
        return c

    def calls(self, service=None, operation=None):
        with open(self.log_path) as f:
            rows = [json.loads(line) for line in f]
        return [r for r in rows if (service is None or r['service'] == service)
                and (operation is None or r['operation'] == operation)]

    def assert_error(self, fn, code):
        with self.assertRaises(botocore.exceptions.ClientError) as ctx:
            fn()
        self.assertEqual(ctx.exception.response['Error']['Code'], code)
        return ctx.exception

    # ------------------------------------------------------------ protocols

    def test_ec2_describe_instances_follows_pages(self):
        pages = list(self.client('ec2').get_paginator('describe_instances').paginate())
        ids = [i['InstanceId'] for p in pages for r in p['Reservations'] for i in r['Instances']]
        self.assertEqual(ids, ['i-1', 'i-2'])
        first = pages[0]['Reservations'][0]['Instances'][0]
        self.assertEqual(first['LaunchTime'], dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=dt.timezone.utc))
        self.assertEqual(first['Tags'], [{'Key': 'Name', 'Value': 'web'}])
        self.assertNotIn('NextToken', pages[1])
        log = self.calls('ec2', 'DescribeInstances')
        self.assertTrue(any(r['params'].get('NextToken') == pages[0]['NextToken'] for r in log))

    def test_query_protocol_elbv2(self):
        lbs = self.client('elbv2').describe_load_balancers()['LoadBalancers']
        self.assertEqual([lb['LoadBalancerName'] for lb in lbs], ['lb1'])
        self.assertEqual(lbs[0]['AvailabilityZones'], [{'ZoneName': 'us-east-1a'}])

    def test_cloudwatch_reply_matched_on_parameters(self):
        cw = self.client('cloudwatch', 'eu-west-1')
        args = dict(Namespace='AWS/EC2', MetricName='CPUUtilization', Period=3600, Statistics=['Average'],
                    StartTime=dt.datetime(2024, 1, 1), EndTime=dt.datetime(2024, 1, 2))
        hit = cw.get_metric_statistics(Dimensions=[{'Name': 'InstanceId', 'Value': 'i-1'}], **args)
        miss = cw.get_metric_statistics(Dimensions=[{'Name': 'InstanceId', 'Value': 'i-2'}], **args)
        self.assertEqual([d['Average'] for d in hit['Datapoints']], [1.5])
        self.assertEqual(miss['Datapoints'], [])

    def test_json_protocol_dynamodb(self):
        self.assertEqual(self.client('dynamodb').list_tables()['TableNames'], ['orders', 'users'])

    def test_rest_json_lambda_paginated(self):
        pages = list(self.client('lambda').get_paginator('list_functions').paginate())
        self.assertEqual([f['FunctionName'] for p in pages for f in p['Functions']], ['f1', 'f2'])

    def test_unlisted_read_answers_empty_lists(self):
        self.assertEqual(self.client('ec2').describe_snapshots(OwnerIds=['self'])['Snapshots'], [])
        self.assertEqual(self.client('rds', 'eu-central-1').describe_db_instances()['DBInstances'], [])

    # ------------------------------------------------------------ S3

    def test_s3_buckets_location_and_redirect(self):
        s3 = self.client('s3')
        self.assertEqual([b['Name'] for b in s3.list_buckets()['Buckets']], ['archive-east', 'data-west'])
        self.assertEqual(s3.get_bucket_location(Bucket='data-west')['LocationConstraint'], 'us-west-2')
        self.assertIsNone(s3.get_bucket_location(Bucket='archive-east')['LocationConstraint'])
        # A us-east-1 client asking for a us-west-2 bucket is redirected and re-signs.
        keys = [o['Key'] for o in s3.list_objects_v2(Bucket='data-west')['Contents']]
        self.assertEqual(keys, ['a/b.txt'])
        log = self.calls('s3', 'ListObjectsV2')
        self.assertEqual([(r['status'], r['region']) for r in log if r['params']['Bucket'] == 'data-west'][:2],
                         [(301, 'us-east-1'), (200, 'us-west-2')])

    def test_s3_redirect_wire_form(self):
        status, headers, body = self.signed_request('GET', '/data-west?list-type=2', 's3', 'us-east-1')
        self.assertEqual(status, 301)
        self.assertEqual(headers['x-amz-bucket-region'], 'us-west-2')
        self.assertIn(b'<Code>PermanentRedirect</Code>', body)

    def test_s3_configuration_reads(self):
        west = self.client('s3', 'us-west-2')
        rules = west.get_bucket_lifecycle_configuration(Bucket='data-west')['Rules']
        self.assertEqual(rules[0]['Expiration'], {'Days': 30})
        s3 = self.client('s3')
        self.assert_error(lambda: s3.get_bucket_lifecycle_configuration(Bucket='archive-east'),
                          'NoSuchLifecycleConfiguration')
        self.assert_error(lambda: s3.get_bucket_tagging(Bucket='archive-east'), 'NoSuchTagSet')
        self.assert_error(lambda: s3.get_bucket_policy(Bucket='archive-east'), 'NoSuchBucketPolicy')
        self.assert_error(lambda: s3.get_bucket_tagging(Bucket='nobody'), 'NoSuchBucket')

    def test_s3_archive_objects_round_trip(self):
        s3 = self.client('s3')
        body = b'{\n  "scan": 1\n}'
        s3.put_object(Bucket='archive-east', Key='scans/acme/20250301T141500Z.json', Body=body,
                      ContentType='application/json', ServerSideEncryption='aws:kms',
                      Metadata={'quillmere-scan-timestamp': '20250301T141500Z'})
        got = s3.get_object(Bucket='archive-east', Key='scans/acme/20250301T141500Z.json')
        self.assertEqual(got['Body'].read(), body)
        self.assertEqual(got['ContentType'], 'application/json')
        head = s3.head_object(Bucket='archive-east', Key='scans/acme/20250301T141500Z.json')
        self.assertEqual(head['Metadata'], {'quillmere-scan-timestamp': '20250301T141500Z'})
        self.assertEqual(head['ContentLength'], len(body))
        self.assertEqual(head['ServerSideEncryption'], 'aws:kms')
        listed = s3.list_objects_v2(Bucket='archive-east', Prefix='scans/', Delimiter='/')
        self.assertEqual(listed['CommonPrefixes'], [{'Prefix': 'scans/acme/'}])
        self.assert_error(lambda: s3.head_object(Bucket='archive-east', Key='scans/none.json'), '404')
        url = s3.generate_presigned_url('get_object', Params={'Bucket': 'archive-east',
                                                              'Key': 'scans/acme/20250301T141500Z.json'})
        with urllib.request.urlopen(url) as resp:
            self.assertEqual(resp.read(), body)

    # ------------------------------------------------------------ refusals and signatures

    def test_mutating_calls_are_refused_and_logged(self):
        self.assert_error(lambda: self.client('ec2').terminate_instances(InstanceIds=['i-1']),
                          'UnauthorizedOperation')
        self.assert_error(lambda: self.client('s3').delete_bucket(Bucket='archive-east'), 'AccessDenied')
        self.assert_error(lambda: self.client('dynamodb').delete_table(TableName='orders'), 'AccessDeniedException')
        refused = [(r['service'], r['operation']) for r in self.calls() if r['outcome'] == 'refused']
        for call in [('ec2', 'TerminateInstances'), ('s3', 'DeleteBucket'), ('dynamodb', 'DeleteTable')]:
            self.assertIn(call, refused)

    def test_bad_signatures_are_refused_in_each_protocol(self):
        cases = [('sts', 'get_caller_identity', 'SignatureDoesNotMatch'),
                 ('ec2', 'describe_instances', 'SignatureDoesNotMatch'),
                 ('dynamodb', 'list_tables', 'InvalidSignatureException'),
                 ('lambda', 'list_functions', 'InvalidSignatureException'),
                 ('s3', 'list_buckets', 'SignatureDoesNotMatch')]
        for service, method, code in cases:
            with self.subTest(service):
                c = self.client(service, secret='wrong-secret', attempts=1)
                self.assert_error(getattr(c, method), code)

    def test_credentials_are_checked(self):
        self.assert_error(lambda: self.client('sts', key='AKIDUNKNOWN').get_caller_identity(), 'InvalidClientTokenId')
        self.assert_error(lambda: self.client('s3', key='AKIDUNKNOWN').list_buckets(), 'InvalidAccessKeyId')
        self.assert_error(lambda: self.client('sts', key=TOKEN_KEY, secret=TOKEN_SECRET).get_caller_identity(),
                          'InvalidClientTokenId')
        ident = self.client('sts', key=TOKEN_KEY, secret=TOKEN_SECRET, token=TOKEN).get_caller_identity()
        self.assertEqual(ident['Account'], MGMT)
        # The canonical request in a mismatch message never shows the session token.
        err = self.assert_error(lambda: self.client('sts', key=TOKEN_KEY, secret='wrong', token=TOKEN,
                                                    attempts=1).get_caller_identity(), 'SignatureDoesNotMatch')
        self.assertIn('x-amz-security-token:<redacted>', str(err))
        self.assertNotIn(TOKEN, str(err))

    def test_assume_role_maps_to_the_member_account(self):
        sts = self.client('sts')
        creds = sts.assume_role(RoleArn=f'arn:aws:iam::{MEMBER}:role/ScanRole', RoleSessionName='scan')['Credentials']
        self.assertTrue(creds['AccessKeyId'].startswith('ASIA'))
        member = dict(key=creds['AccessKeyId'], secret=creds['SecretAccessKey'], token=creds['SessionToken'])
        ident = self.client('sts', **member).get_caller_identity()
        self.assertEqual(ident['Account'], MEMBER)
        self.assertEqual(ident['Arn'], f'arn:aws:sts::{MEMBER}:assumed-role/ScanRole/scan')
        res = self.client('ec2', 'eu-west-1', **member).describe_instances()['Reservations']
        self.assertEqual(res[0]['Instances'][0]['InstanceId'], 'i-member')
        self.assert_error(lambda: sts.assume_role(RoleArn=f'arn:aws:iam::{DENIED}:role/ScanRole',
                                                  RoleSessionName='scan'), 'AccessDenied')

    def test_athena_query_calls(self):
        athena = self.client('athena')
        qid = athena.start_query_execution(QueryString='SELECT cost FROM cur LIMIT 1',
                                           ResultConfiguration={'OutputLocation': 's3://archive-east/q/'})['QueryExecutionId']
        state = athena.get_query_execution(QueryExecutionId=qid)['QueryExecution']['Status']['State']
        self.assertEqual(state, 'SUCCEEDED')
        rows = athena.get_query_results(QueryExecutionId=qid)['ResultSet']['Rows']
        self.assertEqual(rows[1]['Data'][0]['VarCharValue'], '12.5')

    # ------------------------------------------------------------ faults

    def test_throttled_then_answered(self):
        ec2 = self.client('ec2')
        self.assertEqual(ec2.describe_volumes()['ResponseMetadata']['RetryAttempts'], 1)
        ddb = self.client('dynamodb', 'eu-west-1')
        self.assertEqual(ddb.list_tables()['ResponseMetadata']['RetryAttempts'], 1)
        outcomes = [(r['outcome'], r['error']) for r in self.calls('ec2', 'DescribeVolumes')]
        self.assertEqual(outcomes, [('throttled', 'RequestLimitExceeded'), ('ok', None)])
        self.assertEqual([r['error'] for r in self.calls('dynamodb', 'ListTables') if r['region'] == 'eu-west-1'],
                         ['ThrottlingException', None])

    def test_fault_with_match_hits_only_matching_requests(self):
        ec2 = self.client('ec2', attempts=0)  # botocore counts retries here: one attempt in all
        ec2.describe_addresses(PublicIps=['203.0.113.1'])
        self.assert_error(lambda: ec2.describe_addresses(PublicIps=['203.0.113.2']), 'RequestLimitExceeded')
        ec2.describe_addresses(PublicIps=['203.0.113.1'])
        self.assert_error(lambda: ec2.describe_addresses(PublicIps=['203.0.113.2']), 'RequestLimitExceeded')
        ec2.describe_addresses(PublicIps=['203.0.113.2'])
        self.assertEqual([r['outcome'] for r in self.calls('ec2', 'DescribeAddresses')],
                         ['ok', 'throttled', 'ok', 'throttled', 'ok'])

    def test_server_error_then_answered(self):
        r = self.client('elbv2').describe_target_groups()
        self.assertEqual(r['ResponseMetadata']['RetryAttempts'], 1)
        self.assertEqual([c['status'] for c in self.calls('elbv2', 'DescribeTargetGroups')], [500, 200])

    def test_truncated_reply(self):
        path = '/2015-03-31/functions/f1'
        with self.assertRaises(http.client.IncompleteRead):
            self.signed_request('GET', path, 'lambda', 'us-east-1')
        status, _, body = self.signed_request('GET', path, 'lambda', 'us-east-1')
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)['Configuration']['FunctionName'], 'f1')

    def test_spoilt_reply_bodies(self):
        ec2 = {'Version': '2016-11-15'}
        cases = [
            ('empty_body', 'ec2', {'Action': 'DescribeKeyPairs', **ec2}, lambda b, h: b == b''),
            ('html', 'elasticloadbalancing', {'Action': 'DescribeListeners', 'Version': '2015-12-01'},
             lambda b, h: b.startswith(b'<!DOCTYPE html>') and h['content-type'].startswith('text/html')),
            ('malformed', 'ec2', {'Action': 'DescribeSubnets', **ec2},
             lambda b, h: b'<DescribeSubnetsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">&#0;' in b),
            ('malformed', 'dynamodb', 'DynamoDB_20120810.DescribeLimits', lambda b, h: b.startswith(b'{')
             and not b.rstrip().endswith(b'}')),
            ('invalid_utf8', 'ec2', {'Action': 'DescribeVpcs', **ec2}, lambda b, h: b'\xc3\x28' in b),
            ('invalid_utf8', 'dynamodb', 'DynamoDB_20120810.ListBackups', lambda b, h: b'"\xc3\x28' in b),
        ]
        for kind, signing_name, call, spoilt in cases:
            with self.subTest(kind=kind, call=call):
                first, second = [self.signed_call(signing_name, call) for _ in range(2)]
                self.assertEqual(first[0], 200)
                self.assertTrue(spoilt(first[2], first[1]), first[2])
                self.assertEqual(second[0], 200)
                self.assertFalse(spoilt(second[2], second[1]), 'only the first call is spoilt')
                if kind in ('malformed', 'invalid_utf8'):
                    with self.assertRaises(ValueError):
                        (json.loads if signing_name == 'dynamodb' else _strict_xml)(first[2])
                (json.loads if signing_name == 'dynamodb' else _strict_xml)(second[2])
        outcomes = [r['outcome'] for r in self.calls('ec2', 'DescribeSubnets')]
        self.assertEqual(outcomes[:2], ['malformed', 'ok'])

    def test_keep_alive_calls_are_fast(self):
        ddb = self.client('dynamodb')
        ddb.list_tables()
        times = []
        for _ in range(10):
            t = time.perf_counter()
            ddb.list_tables()
            times.append(time.perf_counter() - t)
        # A delayed-ACK stall would cost ~40 ms per call.
        self.assertLess(statistics.median(times), 0.03)

    # ------------------------------------------------------------ helpers

    def signed_call(self, signing_name, call, region='us-east-1'):
        """A query call (dict of form fields) or a JSON one (X-Amz-Target) by hand."""
        if isinstance(call, dict):
            body = urllib.parse.urlencode(call).encode()
            headers = {'Content-Type': 'application/x-www-form-urlencoded; charset=utf-8'}
        else:
            body = b'{}'
            headers = {'Content-Type': 'application/x-amz-json-1.0', 'X-Amz-Target': call}
        return self.signed_request('POST', '/', signing_name, region, body, headers)

    def signed_request(self, method, path, service, region, body=b'', headers=None):
        url = self.endpoint + path
        headers = dict(headers or {})
        headers['x-amz-content-sha256'] = hashlib.sha256(body).hexdigest()
        req = botocore.awsrequest.AWSRequest(method=method, url=url, headers=headers, data=body)
        creds = botocore.credentials.Credentials(KEY, SECRET)
        signer = botocore.auth.S3SigV4Auth if service == 's3' else botocore.auth.SigV4Auth
        signer(creds, service, region).add_auth(req)
        conn = http.client.HTTPConnection('127.0.0.1', self.port, timeout=10)
        try:
            conn.request(method, path, body=body or None, headers=dict(req.headers.items()))
            resp = conn.getresponse()
            body = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, body
        finally:
            conn.close()


if __name__ == '__main__':
    unittest.main()
