"""Service models for the fake endpoint, read from botocore's data files.

Models are loaded lazily (the EC2 model alone is several megabytes); a cheap
index of every model's metadata block, read from the first bytes of each file,
maps a SigV4 signing name or a JSON target prefix to the candidate services.
Hand-written models in botocore's layout (<service>/<version>/service-2.json)
under extra directories take precedence over botocore's own.
"""

import json
import os
import re
import threading

import botocore.exceptions
import botocore.loaders
import botocore.model

_META_RE = re.compile(r'"metadata"\s*:\s*\{(.*?)\}', re.S)
_KV_RE = re.compile(r'"(\w+)"\s*:\s*"([^"]*)"')


class Service:
    """One service: botocore's ServiceModel plus its paginator table."""

    def __init__(self, name, model, paginators):
        self.name = name
        self.model = model
        self.paginators = paginators
        self.protocol = model.metadata['protocol']
        self.metadata = model.metadata
        self._rest_ops = None
        self._error_statuses = None

    @property
    def signing_name(self):
        return self.metadata.get('signingName') or self.metadata['endpointPrefix']

    def operation(self, name):
        if name not in self.model.operation_names:
            return None
        return self.model.operation_model(name)

    def error_statuses(self):
        """Error code (and shape name) -> modelled HTTP status."""
        if self._error_statuses is None:
            table = {}
            for name, raw in self.model._service_description.get('shapes', {}).items():
                if not raw.get('exception'):
                    continue
                err = raw.get('error') or {}
                if 'httpStatusCode' in err:
                    table.setdefault(name, int(err['httpStatusCode']))
                    if err.get('code'):
                        table.setdefault(err['code'], int(err['httpStatusCode']))
            self._error_statuses = table
        return self._error_statuses

    def paginator(self, op_name):
        return self.paginators.get(op_name)

    def rest_operations(self):
        """(operation model, path regex, literal query pairs) for REST routing."""
        if self._rest_ops is None:
            ops = []
            for name in self.model.operation_names:
                op = self.model.operation_model(name)
                uri = op.http.get('requestUri', '/')
                path, _, query = uri.partition('?')
                labels = []

                def repl(m):
                    labels.append(m.group(1))
                    return '(.+)' if m.group(2) else '([^/]+)'

                parts = re.split(r'(\{[^}]+\})', path)
                pattern = ''
                for part in parts:
                    m = re.fullmatch(r'\{(\w+)(\+?)\}', part)
                    pattern += repl(m) if m else re.escape(part)
                # A trailing slash is optional on the wire.
                pattern = pattern.rstrip('/') if pattern != '/' else pattern
                if pattern != '/':
                    pattern += '/?'
                literal_query = []
                for item in filter(None, query.split('&')):
                    k, _, v = item.partition('=')
                    literal_query.append((k, v))
                literal_len = len(re.sub(r'\{[^}]+\}', '', path))
                ops.append((op, re.compile(pattern + r'\Z'), labels,
                            literal_query, literal_len))
            self._rest_ops = ops
        return self._rest_ops


class Registry:
    def __init__(self, extra_dirs=()):
        self._extra = [d for d in extra_dirs if os.path.isdir(d)]
        self._loader = botocore.loaders.Loader(extra_search_paths=self._extra)
        self._lock = threading.Lock()
        self._services = {}
        self._index = None

    def _build_index(self):
        index = []
        seen = set()
        for base in self._loader.search_paths:
            if not os.path.isdir(base):
                continue
            for name in sorted(os.listdir(base)):
                if name in seen or not os.path.isdir(os.path.join(base, name)):
                    continue
                versions = sorted(
                    v for v in os.listdir(os.path.join(base, name))
                    if os.path.isfile(os.path.join(base, name, v, 'service-2.json')))
                if not versions:
                    continue
                seen.add(name)
                path = os.path.join(base, name, versions[-1], 'service-2.json')
                meta = {}
                with open(path, 'r', encoding='utf-8') as f:
                    head = f.read(4096)
                m = _META_RE.search(head)
                if m:
                    meta = dict(_KV_RE.findall(m.group(1)))
                else:
                    with open(path, 'r', encoding='utf-8') as f:
                        meta = json.load(f).get('metadata', {})
                index.append((name, meta))
        return index

    def index(self):
        with self._lock:
            if self._index is None:
                self._index = self._build_index()
            return self._index

    def known(self, name):
        return any(n == name for n, _ in self.index())

    def get(self, name):
        with self._lock:
            svc = self._services.get(name)
        if svc is not None:
            return svc
        data = self._loader.load_service_model(name, 'service-2')
        try:
            pag = self._loader.load_service_model(name, 'paginators-1').get('pagination', {})
        except botocore.exceptions.DataNotFoundError:
            pag = {}
        svc = Service(name, botocore.model.ServiceModel(data, service_name=name), pag)
        with self._lock:
            self._services.setdefault(name, svc)
            return self._services[name]

    def by_signing_name(self, signing_name, preferred=()):
        """Services signing as signing_name, preferred ones first, then the
        one whose name equals the signing name."""
        names = [n for n, meta in self.index()
                 if (meta.get('signingName') or meta.get('endpointPrefix')) == signing_name]
        names.sort(key=lambda n: (n not in preferred, n != signing_name, n))
        return names

    def by_target_prefix(self, prefix):
        return [n for n, meta in self.index() if meta.get('targetPrefix') == prefix]
