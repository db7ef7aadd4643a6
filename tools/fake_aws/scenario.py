"""Scenario fixtures: loading, checking against the service models, lookup.

See README.md for the format. Every reply in a scenario is checked against the
operation's output shape when the scenario loads, so a misspelt member fails
at start-up with its path instead of silently vanishing from the wire.
"""

import copy
import glob
import json
import os

import wire

ENTRY_KEYS = ('reply', 'pages', 'error')
# Faults that replace a successful reply's body (see BODY_FAULTS in server.py).
BODY_FAULTS = ('empty_body', 'html', 'malformed', 'invalid_utf8')
FAULT_KINDS = ('throttle', 'server_error', 'slow', 'truncate') + BODY_FAULTS
DEFAULT_ACCOUNT = '123456789012'


class ScenarioError(ValueError):
    pass


class Entry:
    def __init__(self, match, kind, value, where):
        self.match = match
        self.kind = kind
        self.value = value
        self.where = where


def _merge(into, other):
    for k, v in other.items():
        if k in ('faults', 'allow_operations'):
            into.setdefault(k, []).extend(v)
        elif isinstance(v, dict) and isinstance(into.get(k), dict):
            _merge(into[k], v)
        else:
            into[k] = copy.deepcopy(v)
    return into


def load_files(paths):
    """Merge the JSON files (or directories of *.json) into one document."""
    doc = {}
    files = []
    for p in paths:
        if os.path.isdir(p):
            files.extend(sorted(glob.glob(os.path.join(p, '*.json'))))
        else:
            files.append(p)
    for f in files:
        try:
            with open(f, 'r', encoding='utf-8') as fh:
                part = json.load(fh)
        except (OSError, ValueError) as e:
            raise ScenarioError(f'{f}: {e}')
        if not isinstance(part, dict):
            raise ScenarioError(f'{f}: a scenario is a JSON object')
        _merge(doc, part)
    return doc


def _entries(raw, where):
    items = raw if isinstance(raw, list) else [raw]
    out = []
    for i, item in enumerate(items):
        w = f'{where}[{i}]' if isinstance(raw, list) else where
        if not isinstance(item, dict):
            raise ScenarioError(f'{w}: an operation entry is an object')
        kinds = [k for k in ENTRY_KEYS if k in item]
        if not kinds and 'match' not in item:
            out.append(Entry(None, 'reply', item, w))
            continue
        if len(kinds) != 1:
            raise ScenarioError(f'{w}: give exactly one of "reply", "pages" or "error"')
        extra = set(item) - set(ENTRY_KEYS) - {'match'}
        if extra:
            raise ScenarioError(f'{w}: unknown keys {sorted(extra)}')
        out.append(Entry(item.get('match'), kinds[0], item[kinds[0]], w))
    return out


def matches(pattern, value):
    """Subset match of request parameters against a scenario pattern."""
    if isinstance(pattern, dict):
        if set(pattern) == {'$contains'}:
            return isinstance(value, str) and pattern['$contains'] in value
        if not isinstance(value, dict):
            return False
        for k, p in pattern.items():
            if k not in value or value[k] is None:
                if p is not None:
                    return False
            elif not matches(p, value[k]):
                return False
        return True
    if isinstance(pattern, list):
        if not isinstance(value, list) or len(value) != len(pattern):
            return False
        unused = list(value)
        for p in pattern:
            for i, v in enumerate(unused):
                if matches(p, v):
                    del unused[i]
                    break
            else:
                return False
        return True
    if pattern is None:
        return value is None
    if isinstance(pattern, bool) or isinstance(value, bool):
        return pattern == value or str(pattern).lower() == str(value).lower()
    if pattern == value:
        return True
    if isinstance(pattern, (int, float)) or isinstance(value, (int, float)):
        try:
            return float(pattern) == float(value)
        except (TypeError, ValueError):
            return False
    if isinstance(pattern, str) and isinstance(value, str):
        try:
            return wire.parse_timestamp(pattern) == wire.parse_timestamp(value)
        except (ValueError, TypeError, OverflowError):
            return False
    return False


class Fault:
    def __init__(self, raw, where):
        self.service = raw.get('service')
        self.operation = raw.get('operation')
        self.region = raw.get('region')
        self.account = raw.get('account')
        self.match = raw.get('match')
        if self.match is not None and not isinstance(self.match, dict):
            raise ScenarioError(f'{where}: "match" of a fault is an object of request parameters')
        kinds = [k for k in FAULT_KINDS if k in raw]
        if len(kinds) != 1:
            raise ScenarioError(f'{where}: give exactly one of ' + ', '.join(f'"{k}"' for k in FAULT_KINDS))
        self.kind = kinds[0]
        v = raw[self.kind]
        if self.kind == 'slow':
            self.seconds = float(v)
            self.count = raw.get('count')
        elif v is True:
            self.count = None
        else:
            self.count = int(v)
        self.status = int(raw.get('status', 500))
        if self.kind == 'server_error' and not 500 <= self.status <= 599:
            raise ScenarioError(f'{where}: "status" of a server error is 500..599')
        self.seen = 0

    def applies(self, service, operation, region, account, params):
        return ((self.service in (None, '*', service))
                and (self.operation in (None, '*', operation))
                and (self.region in (None, '*', region))
                and (self.account in (None, '*', account))
                and (self.match is None or matches(self.match, params)))


class Scenario:
    def __init__(self, doc, registry):
        self.doc = doc
        self.registry = registry
        self.credentials = {}
        for ak, c in (doc.get('credentials') or {}).items():
            if isinstance(c, str):
                c = {'secret_access_key': c}
            if 'secret_access_key' not in c:
                raise ScenarioError(f'credentials.{ak}: needs "secret_access_key"')
            self.credentials[ak] = c
        self.default_account = str(doc.get('default_account') or next(
            (a for a in (doc.get('accounts') or {}) if a != '*'), DEFAULT_ACCOUNT))
        self.allowed = set(doc.get('allow_operations') or [])
        self.accounts = {}
        self.buckets = {}       # name -> (account, bucket spec)
        for acct, spec in (doc.get('accounts') or {}).items():
            self.accounts[acct] = self._load_account(acct, spec or {})
        # Buckets named only in an explicit ListBuckets reply exist too, in us-east-1.
        for acct, spec in self.accounts.items():
            for entries in (spec['services'].get('s3') or {}).values():
                for e in entries.get('ListBuckets', []):
                    pages = e.value if e.kind == 'pages' else [e.value] if e.kind == 'reply' else []
                    for page in pages:
                        for b in page.get('Buckets') or []:
                            if b.get('Name') and b['Name'] not in self.buckets:
                                self.buckets[b['Name']] = (acct, {'region': 'us-east-1', 'operations': {}})
        self.faults = [Fault(f, f'faults[{i}]') for i, f in enumerate(doc.get('faults') or [])]

    # ------------------------------------------------------------ loading

    def _load_account(self, acct, spec):
        where = f'accounts.{acct}'
        known = {'services', 'buckets', 'assume_role'}
        extra = set(spec) - known
        if extra:
            raise ScenarioError(f'{where}: unknown keys {sorted(extra)} (known: {sorted(known)})')
        services = {}
        for svc_name, regions in (spec.get('services') or {}).items():
            if not self.registry.known(svc_name):
                raise ScenarioError(f'{where}.services.{svc_name}: no such service model '
                                    '(use the SDK client name, e.g. "cloudwatch", "elbv2")')
            svc = self.registry.get(svc_name)
            services[svc_name] = {}
            for region, ops in (regions or {}).items():
                services[svc_name][region] = {}
                for op_name, raw in (ops or {}).items():
                    w = f'{where}.services.{svc_name}.{region}.{op_name}'
                    services[svc_name][region][op_name] = self._load_entries(svc, op_name, raw, w)
        buckets = {}
        for name, b in (spec.get('buckets') or {}).items():
            b = dict(b or {})
            b.setdefault('region', 'us-east-1')
            w = f'{where}.buckets.{name}'
            ops = {}
            if b.get('operations'):
                s3 = self.registry.get('s3')
                for op_name, raw in b['operations'].items():
                    ops[op_name] = self._load_entries(s3, op_name, raw, f'{w}.operations.{op_name}')
            b['operations'] = ops
            buckets[name] = b
            if name in self.buckets:
                raise ScenarioError(f'{w}: bucket names are global; {name} is already in account {self.buckets[name][0]}')
            self.buckets[name] = (acct, b)
        ar = spec.get('assume_role', 'allow')
        if isinstance(ar, str):
            if ar not in ('allow', 'deny'):
                raise ScenarioError(f'{where}.assume_role: "allow", "deny" or an object')
            ar = {'deny': ar == 'deny'}
        extra = set(ar) - {'deny', 'role_names', 'external_id', 'error'}
        if extra:
            raise ScenarioError(f'{where}.assume_role: unknown keys {sorted(extra)}')
        return {'services': services, 'buckets': buckets, 'assume_role': ar}

    def _load_entries(self, svc, op_name, raw, where):
        op = svc.operation(op_name)
        if op is None:
            raise ScenarioError(f'{where}: {svc.name} has no operation {op_name}')
        entries = _entries(raw, where)
        for e in entries:
            try:
                if e.kind == 'reply' and op.output_shape is not None:
                    wire.validate(op.output_shape, e.value, e.where)
                elif e.kind == 'pages':
                    if not svc.paginator(op_name):
                        raise ScenarioError(f'{e.where}: {svc.name}.{op_name} has no paginator; use "reply"')
                    if not isinstance(e.value, list) or not e.value:
                        raise ScenarioError(f'{e.where}: "pages" is a non-empty list of replies')
                    for i, page in enumerate(e.value):
                        if op.output_shape is not None:
                            wire.validate(op.output_shape, page, f'{e.where}.pages[{i}]')
                elif e.kind == 'error':
                    if not isinstance(e.value, dict) or 'code' not in e.value:
                        raise ScenarioError(f'{e.where}: an error needs "code" (and optionally "message", "status")')
            except ValueError as err:
                raise ScenarioError(str(err))
        return entries

    # ------------------------------------------------------------ lookup

    def find(self, account, service, region, operation, params):
        for acct in (account, '*'):
            spec = self.accounts.get(acct)
            if not spec:
                continue
            regions = spec['services'].get(service) or {}
            for r in (region, '*'):
                for e in (regions.get(r) or {}).get(operation, []):
                    if e.match is None or matches(e.match, params):
                        return e
        return None

    def find_bucket_op(self, bucket, operation, params):
        owner = self.buckets.get(bucket)
        if not owner:
            return None
        for e in owner[1]['operations'].get(operation, []):
            if e.match is None or matches(e.match, params):
                return e
        return None

    def bucket(self, name):
        entry = self.buckets.get(name)
        return entry[1] if entry else None

    def bucket_owner(self, name):
        entry = self.buckets.get(name)
        return entry[0] if entry else None

    def buckets_of(self, account):
        spec = self.accounts.get(account)
        return dict(spec['buckets']) if spec else {}
