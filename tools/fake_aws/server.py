#!/usr/bin/python3
"""Local fake AWS endpoint for end-to-end tests and the demo.

Answers SigV4-signed requests of the query, ec2, json, rest-json and rest-xml
protocols from a scenario fixture, in AWS's real wire formats (serialised from
botocore's service models). It checks every signature, refuses any call that
could change a resource, and can inject throttling, 5xx, slow and truncated
replies, and successful replies whose body is not the operation's (empty, a
proxy's HTML page, not well-formed, invalid UTF-8). Listens on 127.0.0.1 only.
See README.md.
"""

import argparse
import base64
import datetime as dt
import hashlib
import http.server
import json
import os
import re
import secrets
import socket
import sys
import threading
import time
import traceback
import urllib.parse
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import models    # noqa: E402
import scenario as scen    # noqa: E402
import sigv4    # noqa: E402
import wire    # noqa: E402

UTC = dt.timezone.utc
READ_PREFIXES = ('Describe', 'List', 'Get', 'Head', 'Lookup', 'Search', 'BatchGet', 'Query', 'Filter')
ALLOWED_WRITES = {
    ('s3', 'PutObject'), ('s3', 'GetObject'), ('s3', 'HeadObject'),
    ('athena', 'StartQueryExecution'), ('athena', 'GetQueryExecution'), ('athena', 'GetQueryResults'),
    ('sts', 'AssumeRole'), ('sts', 'AssumeRoleWithWebIdentity'), ('sts', 'GetCallerIdentity'),
}
# Calls AWS accepts without a signature (older models do not mark them).
UNSIGNED_OPS = {('sts', 'AssumeRoleWithWebIdentity'), ('sts', 'AssumeRoleWithSAML')}
# IAM action prefixes that differ from the signing name.
IAM_PREFIX = {'monitoring': 'cloudwatch', 'tagging': 'tag'}
# S3 configuration reads that answer AWS's own "not configured" error when the
# scenario gives no entry.
S3_NOT_CONFIGURED = {
    'GetBucketLifecycleConfiguration': ('NoSuchLifecycleConfiguration', 'The lifecycle configuration does not exist'),
    'GetBucketLifecycle': ('NoSuchLifecycleConfiguration', 'The lifecycle configuration does not exist'),
    'GetBucketTagging': ('NoSuchTagSet', 'The TagSet does not exist'),
    'GetBucketPolicy': ('NoSuchBucketPolicy', 'The bucket policy does not exist'),
    'GetBucketPolicyStatus': ('NoSuchBucketPolicy', 'The bucket policy does not exist'),
    'GetBucketCors': ('NoSuchCORSConfiguration', 'The CORS configuration does not exist'),
    'GetBucketWebsite': ('NoSuchWebsiteConfiguration', 'The specified bucket does not have a website configuration'),
    'GetBucketReplication': ('ReplicationConfigurationNotFoundError', 'The replication configuration was not found'),
    'GetPublicAccessBlock': ('NoSuchPublicAccessBlockConfiguration', 'The public access block configuration was not found'),
    'GetBucketOwnershipControls': ('OwnershipControlsNotFoundError', 'The bucket ownership controls were not found'),
    'GetObjectLockConfiguration': ('ObjectLockConfigurationNotFoundError', 'Object Lock configuration does not exist for this bucket'),
    'GetBucketIntelligentTieringConfiguration': ('NoSuchConfiguration', 'The specified configuration does not exist.'),
    'GetBucketAnalyticsConfiguration': ('NoSuchConfiguration', 'The specified configuration does not exist.'),
    'GetBucketMetricsConfiguration': ('NoSuchConfiguration', 'The specified configuration does not exist.'),
    'GetBucketInventoryConfiguration': ('NoSuchConfiguration', 'The specified configuration does not exist.'),
}
# What a proxy or captive portal answers in place of the service.
PROXY_PAGE = (b'<!DOCTYPE html>\n<html><head><title>Network sign-in</title></head>\n'
              b'<body><h1>Sign in to continue</h1><p>Your request was intercepted by the proxy.</p></body></html>\n')
# Bytes that are not UTF-8 (a lead byte followed by no continuation byte).
INVALID_UTF8 = b'\xc3\x28'
SECRET_PARAM = re.compile(r'(Password|Secret|WebIdentityToken|SessionToken|SAMLAssertion|Credentials)', re.I)
PAGE_TOKEN = 'fakeaws-page-'


def log_err(msg):
    sys.stderr.write('fake_aws: ' + msg + '\n')
    sys.stderr.flush()


class Reply:
    def __init__(self, status, headers, body, outcome='ok', error=None):
        self.status = status
        self.headers = headers
        self.body = body
        self.outcome = outcome
        self.error = error
        self.slow = 0.0
        self.truncate = False


class Request:
    def __init__(self, method, target, headers, body, received=None):
        self.method = method
        self.received = received         # time.perf_counter() when the request line arrived
        if target.startswith(('http://', 'https://')):
            parts = urllib.parse.urlsplit(target)
            self.raw_path, self.raw_query = parts.path or '/', parts.query
        else:
            self.raw_path, _, self.raw_query = target.partition('?')
        self.headers = headers           # lower-case name -> list of values
        self.body = body
        self.query_pairs = []
        for item in self.raw_query.split('&') if self.raw_query else []:
            if item:
                k, _, v = item.partition('=')
                self.query_pairs.append((urllib.parse.unquote(k), urllib.parse.unquote(v)))

    def header(self, name):
        v = self.headers.get(name.lower())
        return v[0] if v else None

    def flat_headers(self):
        return {k: ','.join(v) for k, v in self.headers.items()}


class Call:
    """What one request resolved to, for dispatch and the call log."""

    def __init__(self):
        self.service = None
        self.op = None
        self.params = {}
        self.region = None
        self.account = None
        self.cred = None
        self.raw_payload = None
        self.bucket = None


class ServiceFailure(Exception):
    def __init__(self, code, message, status=400, extra=None, outcome='error', headers=None):
        super().__init__(message)
        self.code = code
        self.message = message
        self.status = status
        self.extra = extra
        self.outcome = outcome
        self.headers = headers or []


def _auth_failure(service, kind, info=None, err=None):
    p = service.protocol if service else 'json'
    sig_msg = ('The request signature we calculated does not match the signature you provided. '
               'Check your AWS Secret Access Key and signing method. Consult the service documentation for details.')
    if kind == 'mismatch' and err is not None and err.canonical_request:
        canonical = redact_canonical(err.canonical_request)
        if p == 'rest-xml':
            return ServiceFailure('SignatureDoesNotMatch',
                                  'The request signature we calculated does not match the signature you provided. '
                                  'Check your key and signing method.', 403,
                                  {'AWSAccessKeyId': info.access_key, 'StringToSign': err.string_to_sign,
                                   'SignatureProvided': info.signature, 'CanonicalRequest': canonical},
                                  'auth_failed')
        msg = (sig_msg + "\n\nThe Canonical String for this request should have been\n'" + canonical
               + "'\n\nThe String-to-Sign should have been\n'" + err.string_to_sign + "'\n")
        code, status = {'query': ('SignatureDoesNotMatch', 403), 'ec2': ('SignatureDoesNotMatch', 403),
                        'json': ('InvalidSignatureException', 400),
                        'rest-json': ('InvalidSignatureException', 403)}[p]
        return ServiceFailure(code, msg, status, outcome='auth_failed')
    invalid_token = 'The security token included in the request is invalid.'
    table = {
        'missing': {'query': ('MissingAuthenticationToken', 403, 'Request is missing Authentication Token'),
                    'ec2': ('MissingAuthenticationToken', 401, 'Request is missing Authentication Token'),
                    'json': ('MissingAuthenticationTokenException', 400, 'Request is missing Authentication Token'),
                    'rest-json': ('MissingAuthenticationTokenException', 403, 'Request is missing Authentication Token'),
                    'rest-xml': ('AccessDenied', 403, 'Access Denied')},
        'unknown_key': {'query': ('InvalidClientTokenId', 403, invalid_token),
                        'ec2': ('AuthFailure', 401, 'AWS was not able to validate the provided access credentials'),
                        'json': ('UnrecognizedClientException', 400, invalid_token),
                        'rest-json': ('UnrecognizedClientException', 403, invalid_token),
                        'rest-xml': ('InvalidAccessKeyId', 403, 'The AWS Access Key Id you provided does not exist in our records.')},
        'bad_token': {'query': ('InvalidClientTokenId', 403, invalid_token),
                      'ec2': ('AuthFailure', 401, 'AWS was not able to validate the provided access credentials'),
                      'json': ('UnrecognizedClientException', 400, invalid_token),
                      'rest-json': ('UnrecognizedClientException', 403, invalid_token),
                      'rest-xml': ('InvalidToken', 400, 'The provided token is malformed or otherwise invalid.')},
        'expired_token': {'query': ('ExpiredToken', 403, 'The security token included in the request is expired'),
                          'ec2': ('RequestExpired', 400, 'Request has expired.'),
                          'json': ('ExpiredTokenException', 400, 'The security token included in the request is expired'),
                          'rest-json': ('ExpiredTokenException', 403, 'The security token included in the request is expired'),
                          'rest-xml': ('ExpiredToken', 400, 'The provided token has expired.')},
        'malformed': {'query': ('IncompleteSignature', 400, None), 'ec2': ('IncompleteSignature', 400, None),
                      'json': ('IncompleteSignatureException', 400, None),
                      'rest-json': ('IncompleteSignatureException', 403, None),
                      'rest-xml': ('AuthorizationHeaderMalformed', 400, None)},
        'mismatch': {'query': ('SignatureDoesNotMatch', 403, None), 'ec2': ('SignatureDoesNotMatch', 403, None),
                     'json': ('InvalidSignatureException', 400, None),
                     'rest-json': ('InvalidSignatureException', 403, None),
                     'rest-xml': ('SignatureDoesNotMatch', 403, None)},
        'skew': {'query': ('SignatureDoesNotMatch', 403, None), 'ec2': ('RequestExpired', 400, None),
                 'json': ('InvalidSignatureException', 400, None),
                 'rest-json': ('InvalidSignatureException', 403, None),
                 'rest-xml': ('RequestTimeTooSkewed', 403, 'The difference between the request time and the current time is too large.')},
        'expired': {'query': ('SignatureDoesNotMatch', 403, None), 'ec2': ('RequestExpired', 400, None),
                    'json': ('InvalidSignatureException', 400, None),
                    'rest-json': ('InvalidSignatureException', 403, None),
                    'rest-xml': ('AccessDenied', 403, 'Request has expired')},
        'content_sha': {'query': ('SignatureDoesNotMatch', 403, None), 'ec2': ('SignatureDoesNotMatch', 403, None),
                        'json': ('InvalidSignatureException', 400, None),
                        'rest-json': ('InvalidSignatureException', 403, None),
                        'rest-xml': ('XAmzContentSHA256Mismatch', 400, None)},
    }
    code, status, msg = table[kind][p]
    if msg is None:
        msg = err.message if err is not None else sig_msg
    if kind == 'malformed' and p == 'rest-xml' and err is not None and 'x-amz-content-sha256' in err.message:
        code = 'InvalidRequest'
    extra = {'AWSAccessKeyId': info.access_key} if (p == 'rest-xml' and info and kind == 'unknown_key') else None
    return ServiceFailure(code, msg, status, extra, 'auth_failed')


_TOKEN_LINE = re.compile(r'^(x-amz-security-token:).*$', re.M | re.I)
_TOKEN_QUERY = re.compile(r'(X-Amz-Security-Token=)[^&\n]*')


def redact_canonical(text):
    """A canonical request or string to sign with session tokens blanked out."""
    return _TOKEN_QUERY.sub(r'\1<redacted>', _TOKEN_LINE.sub(r'\1<redacted>', text))


def _redact(value):
    if isinstance(value, dict):
        return {k: ('<redacted>' if SECRET_PARAM.search(k) and isinstance(v, str) else _redact(v))
                for k, v in value.items()}
    if isinstance(value, list):
        return [_redact(v) for v in value]
    if isinstance(value, (bytes, bytearray)):
        return {'$bytes': len(value)}
    return value


def _set_path(doc, path, value):
    keys = path.split('.')
    for k in keys[:-1]:
        doc = doc.setdefault(k, {})
    if value is None:
        doc.pop(keys[-1], None)
    else:
        doc[keys[-1]] = value


def _token_paths(tokens):
    if isinstance(tokens, str):
        tokens = [tokens]
    return [t.split('||')[0].strip() for t in tokens]


def _insert_in_root(body, text):
    """The XML body with text inserted just inside its root element (or a
    document of that text alone when there is no root)."""
    i = 0
    while True:
        start = body.find(b'<', i)
        if start < 0:
            return b'<Reply>' + text + b'</Reply>'
        if body.startswith((b'<?', b'<!'), start):
            i = start + 2
            continue
        end = body.find(b'>', start)
        if end < 0:
            return b'<Reply>' + text + b'</Reply>'
        if body[end - 1:end] == b'/':  # <Root/>: open it up
            name = body[start + 1:end - 1].split()[0]
            return body[:start] + b'<' + body[start + 1:end - 1] + b'>' + text + b'</' + name + b'>' + body[end + 1:]
        return body[:end + 1] + text + body[end + 1:]


def spoil_body(protocol, body, kind):
    """(body, content type or None) of a reply spoilt by a body fault."""
    xml = protocol in ('query', 'ec2', 'rest-xml')
    if kind == 'empty_body':
        return b'', None
    if kind == 'html':
        return PROXY_PAGE, 'text/html; charset=utf-8'
    if kind == 'malformed':
        # XML that pugixml-style readers accept but XML 1.0 forbids; JSON cut short.
        if xml:
            return _insert_in_root(body, b'&#0;'), None
        return (body.rstrip()[:-1] if body.strip() else b'{'), None
    if kind == 'invalid_utf8':
        if xml:
            return _insert_in_root(body, INVALID_UTF8), None
        quote = body.find(b'"')
        if quote < 0:
            return b'{"' + INVALID_UTF8 + b'": 0}', None
        return body[:quote + 1] + INVALID_UTF8 + body[quote + 1:], None
    raise ValueError(kind)


def _rand(alphabet, n):
    return ''.join(secrets.choice(alphabet) for _ in range(n))


class FakeAws:
    def __init__(self, scenario, registry, latency_ms=0, log_path=None):
        self.scenario = scenario
        self.registry = registry
        self.latency = latency_ms / 1000.0
        self.lock = threading.Lock()
        self.log_file = open(log_path, 'a', encoding='utf-8') if log_path else None
        self.seq = 0
        self.issued = {}
        self.executions = {}
        self.objects = {}
        self.preferred = set()
        for spec in scenario.accounts.values():
            self.preferred.update(spec['services'])
        if any(spec['buckets'] for spec in scenario.accounts.values()):
            self.preferred.add('s3')
        now = dt.datetime.now(UTC)
        for name, (_, b) in scenario.buckets.items():
            store = self.objects.setdefault(name, {})
            for key, obj in (b.get('objects') or {}).items():
                if not isinstance(obj, dict) or 'body' not in obj:
                    obj = {'body': obj}
                body = obj['body']
                data = body.encode('utf-8') if isinstance(body, str) else json.dumps(body, indent=2).encode('utf-8')
                store[key] = self._new_object(data, obj.get('content_type', 'application/octet-stream'),
                                              obj.get('metadata') or {}, obj.get('last_modified') or now,
                                              obj.get('cache_control'), obj.get('server_side_encryption'))

    # ------------------------------------------------------------ entry point

    def handle(self, req):
        call = Call()
        try:
            reply = self._handle(req, call)
        except ServiceFailure as f:
            reply = self._failure(call, f, req)
        except wire.WireError as e:
            reply = self._failure(call, ServiceFailure(e.code, e.message, e.status), req)
        except Exception:
            log_err('internal error:\n' + traceback.format_exc())
            reply = self._failure(call, ServiceFailure('InternalFailure', 'The fake endpoint failed on this request.', 500, outcome='internal_error'), req)
        if self.latency:
            time.sleep(self.latency)
        self._log(call, req, reply)
        return reply

    def _failure(self, call, f, req):
        svc = call.service
        status, headers, body = wire.encode_error(svc, f.code, f.message, f.status, self._request_id(),
                                                  f.extra, head=req.method == 'HEAD')
        return Reply(status, headers + f.headers, body, f.outcome, f.code)

    @staticmethod
    def _request_id():
        return str(uuid.uuid4())

    def _log(self, call, req, reply):
        if self.log_file is None:
            return
        with self.lock:
            self.seq += 1
            rec = {'seq': self.seq, 'time': dt.datetime.now(UTC).isoformat(),
                   'service': call.service.name if call.service else None,
                   'operation': call.op.name if call.op else None,
                   'region': call.region, 'account': call.account,
                   'method': req.method, 'path': req.raw_path,
                   'params': _redact(call.params), 'status': reply.status,
                   'outcome': reply.outcome, 'error': reply.error}
            if req.received is not None:
                # The endpoint's own time on this call so far (reading and
                # answering it), without the injected latency: what a
                # benchmark takes out of the client's wall time.
                own = time.perf_counter() - req.received - self.latency
                rec['server_ms'] = round(max(own, 0.0) * 1000, 3)
            self.log_file.write(json.dumps(rec, default=str) + '\n')
            self.log_file.flush()

    # ------------------------------------------------------------ pipeline

    def _handle(self, req, call):
        try:
            auth = sigv4.parse(req.headers, req.query_pairs)
            auth_err = None
        except sigv4.AuthError as e:
            auth, auth_err = None, e
        signing_name = auth.service if auth else None
        if auth_err is not None:
            m = re.search(r'Credential=[^/]*/[^/]*/([^/]*)/([^/,]*)/', req.header('authorization') or '')
            if m:
                signing_name = m.group(2)
        call.region = auth.region if auth else 'us-east-1'
        self._identify(req, call, signing_name)
        if auth_err is not None:
            raise _auth_failure(call.service, 'malformed', None, auth_err)
        self._authenticate(req, call, auth)
        return self._serve(req, call)

    def _identify(self, req, call, signing_name):
        form = {}
        ctype = req.header('content-type') or ''
        if ctype.startswith('application/x-www-form-urlencoded') and req.body:
            form = dict(urllib.parse.parse_qsl(req.body.decode('utf-8'), keep_blank_values=True))
        qdict = dict(req.query_pairs)
        target = req.header('x-amz-target')
        action = form.get('Action') or qdict.get('Action')
        if signing_name:
            names = self.registry.by_signing_name(signing_name, self.preferred)
        elif target:
            names = self.registry.by_target_prefix(target.rpartition('.')[0])
        elif action:
            names = ['sts'] + sorted(self.preferred - {'sts'})
        else:
            # Unsigned or SigV2 REST requests: answer as S3 would.
            names = ['s3']
        if not names:
            raise ServiceFailure('UnrecognizedClientException',
                                 f'No service signs as {signing_name!r}' if signing_name else
                                 'Request is missing Authentication Token', 403, outcome='unknown_operation')
        services = [self.registry.get(n) for n in names]
        call.service = services[0]
        if target:
            prefix, _, op_name = target.rpartition('.')
            for svc in services:
                if svc.protocol == 'json' and svc.metadata.get('targetPrefix') == prefix:
                    call.service = svc
                    op = svc.operation(op_name)
                    if op is None:
                        break
                    call.op = op
                    call.params = wire.decode_json_body(op.input_shape, req.body.decode('utf-8'))
                    return
            raise ServiceFailure('UnknownOperationException', f'Unknown operation {target}', 400,
                                 outcome='unknown_operation')
        if action:
            params = dict(qdict)
            params.update(form)
            version = params.get('Version')
            for strict in (True, False):
                for svc in services:
                    if svc.protocol not in ('query', 'ec2'):
                        continue
                    if strict and version and svc.metadata.get('apiVersion') != version:
                        continue
                    op = svc.operation(action)
                    if op is not None:
                        call.service, call.op = svc, op
                        call.params = wire.decode_query(op.input_shape, params, svc.protocol == 'ec2')
                        return
            call.service = next((s for s in services if s.protocol in ('query', 'ec2')), services[0])
            raise ServiceFailure('InvalidAction', f'Could not find operation {action} for version {version}', 400,
                                 outcome='unknown_operation')
        for svc in services:
            if svc.protocol not in ('rest-json', 'rest-xml'):
                continue
            path = req.raw_path
            if svc.name == 's3':
                bucket = self._virtual_host_bucket(req.header('host') or '')
                if bucket:
                    path = '/' + bucket + ('' if path == '/' else path)
            found = wire.match_rest(svc, req.method, path, req.query_pairs, req.headers)
            if found:
                op, labels = found
                call.service, call.op = svc, op
                call.params, call.raw_payload = wire.decode_rest(op, labels, req.query_pairs,
                                                                 req.flat_headers(), req.body, svc.protocol)
                return
        call.service = next((s for s in services if s.protocol in ('rest-json', 'rest-xml')), services[0])
        if call.service.protocol == 'rest-xml':
            raise ServiceFailure('MethodNotAllowed', 'The specified method is not allowed against this resource.',
                                 405, outcome='unknown_operation')
        raise ServiceFailure('UnknownOperationException', f'No operation matches {req.method} {req.raw_path}', 404,
                             outcome='unknown_operation')

    @staticmethod
    def _virtual_host_bucket(host):
        host = host.rsplit(':', 1)[0] if not host.startswith('[') else host
        m = re.match(r'^(.+)\.s3[.-]', host)
        if m:
            return m.group(1)
        m = re.match(r'^(.+)\.localhost$', host)
        return m.group(1) if m else None

    def _authenticate(self, req, call, auth):
        svc, op = call.service, call.op
        if auth is None:
            if (req.header('authorization') or '').startswith('AWS ') or any(
                    k in ('AWSAccessKeyId', 'Signature') for k, _ in req.query_pairs):
                raise ServiceFailure('InvalidRequest', 'The authorization mechanism you have provided is not '
                                     'supported. Please use AWS4-HMAC-SHA256.', 400, outcome='auth_failed')
            if op.auth_type == 'none' or (svc.name, op.name) in UNSIGNED_OPS:
                m = re.match(r'arn:aws[\w-]*:iam::(\d{12}):', str(call.params.get('RoleArn', '')))
                call.account = m.group(1) if m else self.scenario.default_account
                return
            raise _auth_failure(svc, 'missing')
        with self.lock:
            cred = self.issued.get(auth.access_key)
        if cred is None:
            cred = self.scenario.credentials.get(auth.access_key)
        if cred is None:
            raise _auth_failure(svc, 'unknown_key', auth)
        expected = cred.get('session_token')
        if (expected or None) != (auth.security_token or None):
            raise _auth_failure(svc, 'bad_token', auth)
        if 'expiration' in cred and dt.datetime.now(UTC) >= cred['expiration']:
            raise _auth_failure(svc, 'expired_token', auth)
        try:
            sigv4.verify(auth, cred['secret_access_key'], req.method, req.raw_path, req.raw_query,
                         req.headers, req.body, svc.name == 's3')
        except sigv4.AuthError as e:
            if e.kind == 'mismatch':
                log_err(f'signature mismatch for {svc.name}:{op.name}; expected canonical request:\n'
                        f'{redact_canonical(e.canonical_request)}\nstring to sign:\n{e.string_to_sign}')
            raise _auth_failure(svc, e.kind, auth, e)
        call.cred = cred
        call.account = str(cred.get('account') or self.scenario.default_account)

    def _identity_arn(self, call):
        cred = call.cred or {}
        return cred.get('arn') or f'arn:aws:iam::{call.account}:user/fake-user'

    def _serve(self, req, call):
        svc, op = call.service, call.op
        fault_slow = 0.0
        truncate = False
        body_fault = None
        with self.lock:
            for f in self.scenario.faults:
                if not f.applies(svc.name, op.name, call.region, call.account, call.params):
                    continue
                if f.count is not None and f.seen >= f.count:
                    continue
                f.seen += 1
                if f.kind == 'throttle':
                    raise self._throttle(svc)
                if f.kind == 'server_error':
                    code = 'ServiceUnavailable' if f.status == 503 else (
                        'InternalError' if svc.protocol in ('ec2', 'rest-xml') else 'InternalFailure')
                    raise ServiceFailure(code, 'We encountered an internal error. Please try again.', f.status,
                                         outcome='server_error')
                if f.kind == 'slow':
                    fault_slow = max(fault_slow, f.seconds)
                if f.kind == 'truncate':
                    truncate = True
                if f.kind in scen.BODY_FAULTS and body_fault is None:
                    body_fault = f.kind
        if not self._is_allowed(svc, op):
            log_err(f'refused mutating call {svc.name}:{op.name} (account {call.account}, region {call.region})')
            raise self._refusal(svc, op, call)
        if svc.name == 's3':
            call.bucket = call.params.get('Bucket')
            if call.bucket is not None:
                self._check_bucket(req, call)
        reply = self._dispatch(req, call)
        if body_fault and reply.status < 300 and req.method != 'HEAD':
            body, ctype = spoil_body(svc.protocol, reply.body, body_fault)
            headers = [(k, v) for k, v in reply.headers
                       if k.lower() != 'content-length' and not (ctype and k.lower() == 'content-type')]
            if ctype:
                headers.append(('Content-Type', ctype))
            reply = Reply(200, headers, body, outcome=body_fault)
        reply.slow = fault_slow
        reply.truncate = truncate
        if truncate and reply.outcome == 'ok':
            reply.outcome = 'truncated'
        return reply

    def _is_allowed(self, svc, op):
        if (svc.name, op.name) in ALLOWED_WRITES:
            return True
        if f'{svc.name}:{op.name}' in self.scenario.allowed:
            return True
        return op.name.startswith(READ_PREFIXES)

    def _throttle(self, svc):
        p = svc.protocol
        if p == 'query':
            return ServiceFailure('Throttling', 'Rate exceeded', 400, outcome='throttled')
        if p == 'ec2':
            return ServiceFailure('RequestLimitExceeded', 'Request limit exceeded.', 503, outcome='throttled')
        if p == 'rest-xml':
            return ServiceFailure('SlowDown', 'Please reduce your request rate.', 503, outcome='throttled')
        if p == 'rest-json':
            if 'TooManyRequestsException' in svc.error_statuses():
                return ServiceFailure('TooManyRequestsException', 'Rate exceeded', 429, outcome='throttled')
            return ServiceFailure('ThrottlingException', 'Rate exceeded', 429, outcome='throttled')
        return ServiceFailure('ThrottlingException', 'Rate exceeded', 400, outcome='throttled')

    def _refusal(self, svc, op, call):
        action = f'{IAM_PREFIX.get(svc.signing_name, svc.signing_name)}:{op.name}'
        why = (f'User: {self._identity_arn(call)} is not authorized to perform: {action} because no '
               f'identity-based policy allows the {action} action (the fake endpoint refuses calls that change resources)')
        p = svc.protocol
        if p == 'ec2':
            return ServiceFailure('UnauthorizedOperation', 'You are not authorized to perform this operation. ' + why,
                                  403, outcome='refused')
        if p == 'query':
            return ServiceFailure('AccessDenied', why, 403, outcome='refused')
        if p == 'rest-xml':
            return ServiceFailure('AccessDenied', 'Access Denied', 403, outcome='refused')
        return ServiceFailure('AccessDeniedException', why, 403 if p == 'rest-json' else 400, outcome='refused')

    def _check_bucket(self, req, call):
        b = self.scenario.bucket(call.bucket)
        if b is None:
            raise ServiceFailure('NoSuchBucket', 'The specified bucket does not exist', 404,
                                 {'BucketName': call.bucket})
        region = b['region']
        if call.op.name != 'GetBucketLocation' and region != call.region:
            host = f'{call.bucket}.s3.amazonaws.com' if region == 'us-east-1' else f'{call.bucket}.s3.{region}.amazonaws.com'
            raise ServiceFailure('PermanentRedirect',
                                 'The bucket you are attempting to access must be addressed using the specified '
                                 'endpoint. Please send all future requests to this endpoint.', 301,
                                 {'Endpoint': host, 'Bucket': call.bucket}, outcome='redirect',
                                 headers=[('x-amz-bucket-region', region)])

    # ------------------------------------------------------------ replies

    def _dispatch(self, req, call):
        svc, op = call.service, call.op
        match_params = call.params
        if svc.name == 'athena' and op.name in ('GetQueryExecution', 'GetQueryResults'):
            with self.lock:
                ex = self.executions.get(call.params.get('QueryExecutionId'))
            if ex is not None:
                match_params = dict(call.params, QueryString=ex['QueryString'])
        entry = None
        if call.bucket is not None:
            entry = self.scenario.find_bucket_op(call.bucket, op.name, match_params)
        if entry is None:
            entry = self.scenario.find(call.account, svc.name, call.region, op.name, match_params)
        if entry is not None:
            if entry.kind == 'error':
                e = entry.value
                status = e.get('status') or wire.modeled_error_status(svc, e['code']) or (
                    404 if svc.name == 's3' and (e['code'].startswith('NoSuch') or e['code'].endswith('NotFoundError'))
                    else 403 if 'AccessDenied' in e['code'] or 'Unauthorized' in e['code'] else 400)
                raise ServiceFailure(e['code'], e.get('message', e['code']), int(status), e.get('fields'))
            if entry.kind == 'pages':
                reply = self._page(svc, op, entry, call.params)
            else:
                reply = json.loads(json.dumps(entry.value))
            reply = self._after_scenario_reply(call, reply)
            return self._encode(req, call, reply)
        return self._builtin(req, call)

    def _page(self, svc, op, entry, params):
        pag = svc.paginator(op.name)
        in_tokens = pag['input_token'] if isinstance(pag['input_token'], list) else [pag['input_token']]
        token = params.get(in_tokens[0])
        index = 0
        if token:
            if not (isinstance(token, str) and token.startswith(PAGE_TOKEN) and token[len(PAGE_TOKEN):].isdigit()
                    and 0 < int(token[len(PAGE_TOKEN):]) < len(entry.value)):
                code = 'InvalidArgument' if svc.protocol == 'rest-xml' else (
                    'InvalidParameterValue' if svc.protocol == 'ec2' else 'InvalidNextToken')
                raise ServiceFailure(code, f'The pagination token {token!r} is invalid.', 400)
            index = int(token[len(PAGE_TOKEN):])
        reply = json.loads(json.dumps(entry.value[index]))
        last = index == len(entry.value) - 1
        for path in _token_paths(pag['output_token']):
            _set_path(reply, path, None if last else f'{PAGE_TOKEN}{index + 1}')
        if pag.get('more_results'):
            _set_path(reply, pag['more_results'], not last)
        return reply

    def _after_scenario_reply(self, call, reply):
        svc, op = call.service, call.op
        if svc.name == 'athena' and op.name == 'StartQueryExecution':
            reply.setdefault('QueryExecutionId', str(uuid.uuid4()))
            self._remember_query(call, reply['QueryExecutionId'])
        if svc.name == 'athena' and op.name == 'GetQueryExecution':
            qe = reply.setdefault('QueryExecution', {})
            qe.setdefault('QueryExecutionId', call.params.get('QueryExecutionId'))
        return reply

    def _remember_query(self, call, qid):
        with self.lock:
            self.executions[qid] = {
                'QueryString': call.params.get('QueryString', ''),
                'Submitted': dt.datetime.now(UTC),
                'ResultConfiguration': call.params.get('ResultConfiguration'),
                'WorkGroup': call.params.get('WorkGroup'),
                'QueryExecutionContext': call.params.get('QueryExecutionContext'),
            }

    def _builtin(self, req, call):
        svc, op = call.service, call.op
        name = (svc.name, op.name)
        if name == ('sts', 'GetCallerIdentity'):
            return self._encode(req, call, self._caller_identity(call))
        if name in (('sts', 'AssumeRole'), ('sts', 'AssumeRoleWithWebIdentity')):
            return self._encode(req, call, self._assume_role(call))
        if svc.name == 's3':
            return self._s3_builtin(req, call)
        if svc.name == 'athena':
            r = self._athena_builtin(call)
            if r is not None:
                return self._encode(req, call, r)
        return self._encode(req, call, wire.empty_reply(op.output_shape))

    def _encode(self, req, call, reply):
        svc, op = call.service, call.op
        rid = self._request_id()
        p = svc.protocol
        headers = []
        if p == 'query':
            status, body = 200, wire.encode_query_reply(svc, op, reply, rid)
            headers.append(('x-amzn-RequestId', rid))
            headers.append(('Content-Type', 'text/xml'))
        elif p == 'ec2':
            status, body = 200, wire.encode_ec2_reply(svc, op, reply, rid)
            headers.append(('Content-Type', 'text/xml;charset=UTF-8'))
        elif p == 'json':
            status, body = 200, wire.encode_json_reply(svc, op, reply, rid)
            headers.append(('x-amzn-RequestId', rid))
            headers.append(('Content-Type', wire.content_type(svc)))
        elif p == 'rest-json':
            status, hdrs, body = wire.encode_rest_json_reply(svc, op, reply, rid)
            headers.extend(hdrs)
            headers.append(('x-amzn-RequestId', rid))
            if body and not any(k.lower() == 'content-type' for k, _ in headers):
                headers.append(('Content-Type', 'application/json'))
        else:
            if svc.name == 's3':
                reply = self._s3_url_encode(call, reply)
            status, hdrs, body = wire.encode_rest_xml_reply(svc, op, reply, rid)
            headers.extend(hdrs)
            headers.append(('x-amz-request-id', rid))
            headers.append(('x-amz-id-2', wire._host_id(rid)))
            if body and not any(k.lower() == 'content-type' for k, _ in headers):
                headers.append(('Content-Type', 'application/xml'))
        if req.method == 'HEAD':
            if not any(k.lower() == 'content-length' for k, _ in headers):
                headers.append(('Content-Length', str(len(body))))
            body = b''
        return Reply(status, headers, body)

    # ------------------------------------------------------------ STS

    def _caller_identity(self, call):
        cred = call.cred or {}
        if cred.get('assumed_arn'):
            return {'UserId': cred['user_id'], 'Account': call.account, 'Arn': cred['assumed_arn']}
        ak = next((k for k, v in self.scenario.credentials.items() if v is cred), 'AKIA')
        user_id = cred.get('user_id') or 'AIDA' + hashlib.sha256(ak.encode()).hexdigest()[:17].upper()
        return {'UserId': user_id, 'Account': call.account, 'Arn': self._identity_arn(call)}

    def _assume_role(self, call):
        params = call.params
        role_arn = str(params.get('RoleArn', ''))
        m = re.match(r'^arn:aws[\w-]*:iam::(\d{12}):role/(?:.*/)?([\w+=,.@-]+)$', role_arn)
        if not m:
            raise ServiceFailure('ValidationError', f'{role_arn} is not a valid role ARN', 400)
        account, role = m.groups()
        spec = self.scenario.accounts.get(account)
        rule = spec['assume_role'] if spec else {'deny': True}
        caller = self._identity_arn(call) if call.op.name == 'AssumeRole' else 'arn:aws:sts::web-identity'
        denied = (rule.get('deny')
                  or (rule.get('role_names') and role not in rule['role_names'])
                  or (rule.get('external_id') and params.get('ExternalId') != rule['external_id']))
        if denied:
            err = rule.get('error') or {}
            raise ServiceFailure(err.get('code', 'AccessDenied'),
                                 err.get('message', f'User: {caller} is not authorized to perform: '
                                                    f'sts:{call.op.name} on resource: {role_arn}'),
                                 int(err.get('status', 403)), outcome='error')
        session = str(params.get('RoleSessionName', 'session'))
        duration = int(params.get('DurationSeconds') or 3600)
        expiration = (dt.datetime.now(UTC) + dt.timedelta(seconds=duration)).replace(microsecond=0)
        ak = 'ASIA' + _rand('ABCDEFGHIJKLMNOPQRSTUVWXYZ234567', 16)
        role_id = 'AROA' + hashlib.sha256(role_arn.encode()).hexdigest()[:17].upper()
        assumed = f'arn:aws:sts::{account}:assumed-role/{role}/{session}'
        cred = {'secret_access_key': _rand('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/', 40),
                'session_token': base64.b64encode(secrets.token_bytes(96)).decode(),
                'account': account, 'expiration': expiration, 'assumed_arn': assumed,
                'user_id': f'{role_id}:{session}', 'arn': assumed}
        with self.lock:
            self.issued[ak] = cred
        reply = {'Credentials': {'AccessKeyId': ak, 'SecretAccessKey': cred['secret_access_key'],
                                 'SessionToken': cred['session_token'], 'Expiration': wire.iso_text(expiration)},
                 'AssumedRoleUser': {'AssumedRoleId': cred['user_id'], 'Arn': assumed}}
        if call.op.name == 'AssumeRoleWithWebIdentity':
            reply['SubjectFromWebIdentityToken'] = 'fake-subject'
            reply['Audience'] = 'sts.amazonaws.com'
        return reply

    # ------------------------------------------------------------ Athena

    def _athena_builtin(self, call):
        op = call.op.name
        if op == 'StartQueryExecution':
            qid = str(uuid.uuid4())
            self._remember_query(call, qid)
            return {'QueryExecutionId': qid}
        qid = call.params.get('QueryExecutionId')
        if op in ('GetQueryExecution', 'GetQueryResults'):
            with self.lock:
                ex = self.executions.get(qid)
            if ex is None:
                raise ServiceFailure('InvalidRequestException', f'QueryExecution {qid} was not found', 400)
            if op == 'GetQueryResults':
                return {'ResultSet': {'Rows': [], 'ResultSetMetadata': {'ColumnInfo': []}}}
            qe = {'QueryExecutionId': qid, 'Query': ex['QueryString'], 'StatementType': 'DML',
                  'Status': {'State': 'SUCCEEDED', 'SubmissionDateTime': wire.iso_text(ex['Submitted']),
                             'CompletionDateTime': wire.iso_text(ex['Submitted'])}}
            for k in ('ResultConfiguration', 'WorkGroup', 'QueryExecutionContext'):
                if ex.get(k):
                    qe[k] = ex[k]
            return {'QueryExecution': qe}
        return None

    # ------------------------------------------------------------ S3

    @staticmethod
    def _new_object(data, content_type, metadata, last_modified, cache_control=None, sse=None, kms_key=None):
        return {'body': data, 'ContentType': content_type, 'Metadata': dict(metadata),
                'LastModified': wire.iso_text(last_modified), 'ETag': '"%s"' % hashlib.md5(data).hexdigest(),
                'CacheControl': cache_control, 'ServerSideEncryption': sse, 'SSEKMSKeyId': kms_key}

    def _s3_builtin(self, req, call):
        op, params, bucket = call.op.name, call.params, call.bucket
        if op == 'ListBuckets':
            owned = sorted(self.scenario.buckets_of(call.account).items())
            return self._encode(req, call, {
                'Buckets': [{'Name': n, 'CreationDate': b.get('creation_date', '2024-01-01T00:00:00Z')} for n, b in owned],
                'Owner': {'DisplayName': 'fake-owner', 'ID': hashlib.sha256(call.account.encode()).hexdigest()}})
        if op == 'GetBucketLocation':
            region = self.scenario.bucket(bucket)['region']
            return self._encode(req, call, {'LocationConstraint': '' if region == 'us-east-1' else region})
        if op == 'HeadBucket':
            r = self._encode(req, call, {})
            r.headers.append(('x-amz-bucket-region', self.scenario.bucket(bucket)['region']))
            return r
        if op == 'PutObject':
            data = call.raw_payload or b''
            obj = self._new_object(data, params.get('ContentType', 'binary/octet-stream'), params.get('Metadata') or {},
                                   dt.datetime.now(UTC), params.get('CacheControl'),
                                   params.get('ServerSideEncryption'), params.get('SSEKMSKeyId'))
            with self.lock:
                self.objects.setdefault(bucket, {})[params['Key']] = obj
            reply = {'ETag': obj['ETag']}
            for k in ('ServerSideEncryption', 'SSEKMSKeyId'):
                if obj[k]:
                    reply[k] = obj[k]
            return self._encode(req, call, reply)
        if op in ('GetObject', 'HeadObject'):
            with self.lock:
                obj = self.objects.get(bucket, {}).get(params['Key'])
            if obj is None:
                raise ServiceFailure('NoSuchKey', 'The specified key does not exist.', 404, {'Key': params['Key']})
            reply = {k: v for k, v in obj.items() if k != 'body' and v is not None}
            reply['ContentLength'] = len(obj['body'])
            reply['AcceptRanges'] = 'bytes'
            if op == 'GetObject':
                reply['Body'] = obj['body']
            return self._encode(req, call, reply)
        if op == 'DeleteObject':
            with self.lock:
                self.objects.get(bucket, {}).pop(params['Key'], None)
            return self._encode(req, call, {})
        if op in ('ListObjectsV2', 'ListObjects'):
            return self._encode(req, call, self._list_objects(call))
        if op == 'GetBucketEncryption':
            return self._encode(req, call, {'ServerSideEncryptionConfiguration': {'Rules': [
                {'ApplyServerSideEncryptionByDefault': {'SSEAlgorithm': 'AES256'}, 'BucketKeyEnabled': False}]}})
        if op in S3_NOT_CONFIGURED:
            code, msg = S3_NOT_CONFIGURED[op]
            raise ServiceFailure(code, msg, 404, {'BucketName': bucket})
        return self._encode(req, call, wire.empty_reply(call.op.output_shape))

    def _list_objects(self, call):
        p = call.params
        v2 = call.op.name == 'ListObjectsV2'
        prefix = p.get('Prefix', '')
        delim = p.get('Delimiter')
        max_keys = int(p.get('MaxKeys', 1000))
        if v2:
            token = p.get('ContinuationToken')
            start = p.get('StartAfter', '')
            if token:
                try:
                    start = base64.urlsafe_b64decode(token.encode()).decode('utf-8')
                except ValueError:
                    raise ServiceFailure('InvalidArgument', 'The continuation token provided is incorrect', 400)
        else:
            start = p.get('Marker', '')
        with self.lock:
            items = sorted(self.objects.get(call.bucket, {}).items())
        contents, prefixes, last, truncated = [], [], None, False
        for key, obj in items:
            if not key.startswith(prefix) or key <= start:
                continue
            if delim:
                cut = key.find(delim, len(prefix))
                if cut >= 0:
                    cp = key[:cut + len(delim)]
                    if prefixes and prefixes[-1] == cp:
                        continue
                    if cp <= start:
                        continue
                    if len(contents) + len(prefixes) >= max_keys:
                        truncated = True
                        break
                    prefixes.append(cp)
                    last = cp
                    continue
            if len(contents) + len(prefixes) >= max_keys:
                truncated = True
                break
            contents.append({'Key': key, 'LastModified': obj['LastModified'], 'ETag': obj['ETag'],
                             'Size': len(obj['body']), 'StorageClass': 'STANDARD'})
            last = key
        reply = {'Name': call.bucket, 'Prefix': prefix, 'MaxKeys': max_keys, 'IsTruncated': truncated,
                 'Contents': contents, 'CommonPrefixes': [{'Prefix': c} for c in prefixes]}
        if delim:
            reply['Delimiter'] = delim
        if p.get('EncodingType'):
            reply['EncodingType'] = p['EncodingType']
        if v2:
            reply['KeyCount'] = len(contents) + len(prefixes)
            if p.get('ContinuationToken'):
                reply['ContinuationToken'] = p['ContinuationToken']
            if p.get('StartAfter'):
                reply['StartAfter'] = p['StartAfter']
            if truncated:
                reply['NextContinuationToken'] = base64.urlsafe_b64encode(last.encode('utf-8')).decode()
        else:
            reply['Marker'] = p.get('Marker', '')
            if truncated and delim:
                reply['NextMarker'] = last
        if not contents:
            del reply['Contents']
        if not prefixes:
            del reply['CommonPrefixes']
        return reply

    @staticmethod
    def _s3_url_encode(call, reply):
        """With EncodingType=url S3 sends keys and prefixes URL-encoded."""
        if call.op.name not in ('ListObjects', 'ListObjectsV2', 'ListObjectVersions'):
            return reply
        if call.params.get('EncodingType') != 'url':
            return reply
        q = lambda s: urllib.parse.quote_plus(s, safe='/')  # noqa: E731
        reply = dict(reply, EncodingType='url')
        for k in ('Prefix', 'Delimiter', 'StartAfter', 'Marker', 'NextMarker', 'KeyMarker', 'NextKeyMarker'):
            if isinstance(reply.get(k), str):
                reply[k] = q(reply[k])
        for list_key, field in (('Contents', 'Key'), ('Versions', 'Key'), ('DeleteMarkers', 'Key'),
                                ('CommonPrefixes', 'Prefix')):
            if isinstance(reply.get(list_key), list):
                reply[list_key] = [dict(e, **{field: q(e[field])}) if isinstance(e.get(field), str) else e
                                   for e in reply[list_key]]
        return reply


# ---------------------------------------------------------------- HTTP

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    server_version = 'fake-aws'
    app = None
    verbose = False

    def setup(self):
        # Without this, keep-alive calls wait ~40 ms on delayed ACKs because
        # headers and body go out in separate writes.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super().setup()

    def version_string(self):
        return self.server_version

    def parse_request(self):
        # Called as soon as the request line is in: the start of this call's
        # own time in the call log.
        self.received = time.perf_counter()
        return super().parse_request()

    def log_message(self, fmt, *args):
        if self.verbose:
            super().log_message(fmt, *args)

    def _read_body(self):
        if 'chunked' in (self.headers.get('Transfer-Encoding') or '').lower():
            chunks = []
            while True:
                line = self.rfile.readline()
                size = int(line.split(b';', 1)[0].strip() or b'0', 16)
                if size == 0:
                    while self.rfile.readline() not in (b'\r\n', b'\n', b''):
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b''.join(chunks)
        length = int(self.headers.get('Content-Length') or 0)
        return self.rfile.read(length) if length else b''

    def _serve(self):
        body = self._read_body()
        headers = {}
        for k, v in self.headers.items():
            headers.setdefault(k.lower(), []).append(v)
        req = Request(self.command, self.path, headers, body, getattr(self, 'received', None))
        reply = self.app.handle(req)
        if reply.slow:
            time.sleep(reply.slow)
        self.send_response(reply.status)
        has_length = False
        for k, v in reply.headers:
            if k.lower() == 'content-length':
                if self.command != 'HEAD':
                    continue
                has_length = True
            self.send_header(k, v)
        if not has_length:
            self.send_header('Content-Length', str(len(reply.body)))
        if self.command == 'HEAD':
            self.end_headers()
            return
        if reply.truncate:
            self.end_headers()
            self.wfile.write(reply.body[:len(reply.body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        # Status line, headers and body in one write, as a server sends a
        # small reply: in two, the client wakes up twice for every call.
        self._headers_buffer.append(b'\r\n')
        head = b''.join(self._headers_buffer)
        self._headers_buffer = []
        self.wfile.write(head + reply.body)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = _serve


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def build(scenario_paths, latency_ms=0, log_path=None, models_dirs=()):
    registry = models.Registry(list(models_dirs) + [os.path.join(HERE, '..', 'aws_models')])
    doc = scen.load_files(scenario_paths)
    scenario = scen.Scenario(doc, registry)
    return FakeAws(scenario, registry, latency_ms, log_path)


def main(argv=None):
    ap = argparse.ArgumentParser(description='Local fake AWS endpoint (test only).')
    ap.add_argument('--scenario', action='append', default=[], metavar='FILE',
                    help='scenario JSON file or directory of *.json files; repeatable, merged in order')
    ap.add_argument('--port', type=int, default=0, help='port on 127.0.0.1 (0 = a free one)')
    ap.add_argument('--latency-ms', type=float, default=0, help='fixed delay added to every call')
    ap.add_argument('--port-file', help='write the port here once listening')
    ap.add_argument('--log-file', help='append one JSON line per request here')
    ap.add_argument('--models-dir', action='append', default=[],
                    help='extra model directory in botocore layout (tools/aws_models is always searched)')
    ap.add_argument('--verbose', action='store_true', help='log each HTTP request to stderr')
    args = ap.parse_args(argv)
    try:
        app = build(args.scenario, args.latency_ms, args.log_file, args.models_dir)
    except scen.ScenarioError as e:
        log_err(f'scenario error: {e}')
        return 2
    Handler.app = app
    Handler.verbose = args.verbose
    try:
        server = Server(('127.0.0.1', args.port), Handler)
    except OSError as e:
        log_err(f'cannot listen on 127.0.0.1:{args.port}: {e}')
        return 2
    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + '.tmp'
        with open(tmp, 'w') as f:
            f.write(f'{port}\n')
        os.replace(tmp, args.port_file)
    print(f'listening on 127.0.0.1:{port}', flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


def _on_sigterm(*_):
    raise KeyboardInterrupt


if __name__ == '__main__':
    import signal
    signal.signal(signal.SIGTERM, _on_sigterm)
    sys.exit(main())
