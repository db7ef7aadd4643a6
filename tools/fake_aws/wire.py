"""AWS wire formats, driven by botocore's shape models.

Decoding turns a request of any of the five protocols (query, ec2, json,
rest-json, rest-xml) into the SDK's parameter shape; encoding turns a reply in
the SDK's parsed shape (as boto3 returns it: lists as lists, timestamps as ISO
text) into the body and headers AWS sends. botocore only ships request
serialisers and reply parsers, so both directions here mirror those.
"""

import base64
import datetime as dt
import email.utils
import json
import re
import urllib.parse
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape as _xml_escape

UTC = dt.timezone.utc
MISSING = object()

S3_NS = 'http://s3.amazonaws.com/doc/2006-03-01/'


class WireError(Exception):
    """A request the fake cannot decode: answered as a service error."""

    def __init__(self, code, message, status=400):
        super().__init__(message)
        self.code = code
        self.message = message
        self.status = status


# ---------------------------------------------------------------- timestamps

def parse_timestamp(value):
    """ISO 8601 text, epoch seconds or an HTTP date -> aware UTC datetime."""
    if isinstance(value, dt.datetime):
        return value if value.tzinfo else value.replace(tzinfo=UTC)
    if isinstance(value, bool):
        raise ValueError('boolean is not a timestamp')
    if isinstance(value, (int, float)):
        return dt.datetime.fromtimestamp(value, tz=UTC)
    text = str(value).strip()
    try:
        return dt.datetime.fromtimestamp(float(text), tz=UTC)
    except ValueError:
        pass
    try:
        parsed = dt.datetime.fromisoformat(text.replace('Z', '+00:00').replace('z', '+00:00'))
        return parsed if parsed.tzinfo else parsed.replace(tzinfo=UTC)
    except ValueError:
        pass
    parsed = email.utils.parsedate_to_datetime(text)
    if parsed is None:
        raise ValueError(f'not a timestamp: {value!r}')
    return parsed if parsed.tzinfo else parsed.replace(tzinfo=UTC)


def iso_text(value):
    """The text form used for timestamps in decoded parameters and logs."""
    t = parse_timestamp(value).astimezone(UTC)
    base = t.strftime('%Y-%m-%dT%H:%M:%S')
    if t.microsecond:
        base += '.%06d' % t.microsecond
    return base + 'Z'


def _iso_wire(t):
    t = t.astimezone(UTC)
    frac = '%03d' % (t.microsecond // 1000) if t.microsecond % 1000 == 0 else '%06d' % t.microsecond
    return t.strftime('%Y-%m-%dT%H:%M:%S.') + frac + 'Z'


def _epoch_wire(t):
    seconds = t.timestamp()
    return int(seconds) if seconds == int(seconds) else round(seconds, 6)


def http_date(t):
    return email.utils.format_datetime(t.astimezone(UTC), usegmt=True)


def format_timestamp(shape, value, default):
    fmt = (shape.serialization.get('timestampFormat') or default).lower()
    t = parse_timestamp(value)
    if fmt == 'iso8601':
        return _iso_wire(t)
    if fmt == 'rfc822':
        return http_date(t)
    return _epoch_wire(t)


# ---------------------------------------------------------------- scalars

def _to_bytes(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    if isinstance(value, str):
        return value.encode('utf-8')
    return json.dumps(value).encode('utf-8')


def _b64(value):
    return base64.b64encode(_to_bytes(value)).decode('ascii')


def _as_int(value):
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return int(value)
    try:
        return int(value)
    except ValueError:
        return int(float(value))


def _num_text(value):
    if isinstance(value, float):
        return repr(value)
    return str(value)


def _scalar_text(shape, value, ts_default):
    t = shape.type_name
    if t == 'boolean':
        if isinstance(value, str):
            return value.lower()
        return 'true' if value else 'false'
    if t == 'timestamp':
        return str(format_timestamp(shape, value, ts_default))
    if t == 'blob':
        return _b64(value)
    if t in ('integer', 'long'):
        return str(_as_int(value))
    if t in ('float', 'double'):
        return _num_text(float(value))
    if isinstance(value, (dict, list)):
        return json.dumps(value)
    return str(value)


def _decode_scalar(shape, text):
    t = shape.type_name
    if t == 'boolean':
        return text.strip().lower() == 'true'
    if t in ('integer', 'long'):
        return int(text)
    if t in ('float', 'double'):
        return float(text)
    if t == 'timestamp':
        try:
            return iso_text(text)
        except ValueError:
            return text
    return text


# ---------------------------------------------------------------- query / ec2 requests

def _indices(params, prefix):
    found = set()
    start = prefix + '.'
    for key in params:
        if key.startswith(start):
            head = key[len(start):].split('.', 1)[0]
            if head.isdigit():
                found.add(int(head))
    return sorted(found)


def _query_member_name(name, shape, ec2):
    ser = shape.serialization
    if ec2:
        if ser.get('queryName'):
            return ser['queryName']
        if ser.get('name'):
            return ser['name'][0].upper() + ser['name'][1:]
        return name
    return ser.get('name', name)


def _q_decode(shape, prefix, params, ec2):
    t = shape.type_name
    if t == 'structure':
        out = {}
        for mname, ms in shape.members.items():
            key = _query_member_name(mname, ms, ec2)
            v = _q_decode(ms, f'{prefix}.{key}' if prefix else key, params, ec2)
            if v is not MISSING:
                out[mname] = v
        return out if out or not prefix else MISSING
    if t == 'list':
        if ec2:
            list_prefix = prefix
        elif shape.serialization.get('flattened'):
            list_prefix = prefix
            if shape.member.serialization.get('name'):
                list_prefix = '.'.join(prefix.split('.')[:-1] + [shape.member.serialization['name']])
        else:
            list_prefix = f"{prefix}.{shape.member.serialization.get('name', 'member')}"
        idx = _indices(params, list_prefix)
        if not idx:
            return [] if params.get(prefix) == '' else MISSING
        items = []
        for i in idx:
            v = _q_decode(shape.member, f'{list_prefix}.{i}', params, ec2)
            if v is not MISSING:
                items.append(v)
        return items
    if t == 'map':
        full = prefix if shape.serialization.get('flattened') else f'{prefix}.entry'
        ks = shape.key.serialization.get('name', 'key')
        vs = shape.value.serialization.get('name', 'value')
        out = {}
        for i in _indices(params, full):
            k = params.get(f'{full}.{i}.{ks}')
            if k is None:
                continue
            v = _q_decode(shape.value, f'{full}.{i}.{vs}', params, ec2)
            out[k] = None if v is MISSING else v
        return out if out else MISSING
    if prefix not in params:
        return MISSING
    try:
        return _decode_scalar(shape, params[prefix])
    except ValueError:
        raise WireError('ValidationError' if not ec2 else 'InvalidParameterValue',
                        f'Invalid value for parameter {prefix}: {params[prefix]!r}')


def decode_query(input_shape, params, ec2):
    if input_shape is None:
        return {}
    return _q_decode(input_shape, '', params, ec2)


# ---------------------------------------------------------------- json bodies

def _json_decode(shape, value):
    t = shape.type_name
    if value is None:
        return None
    if t == 'structure':
        if not isinstance(value, dict):
            raise WireError('SerializationException', f'Expected an object for {shape.name}')
        out = {}
        for mname, ms in shape.members.items():
            if ms.serialization.get('location'):
                continue
            key = ms.serialization.get('name', mname)
            if key in value:
                out[mname] = _json_decode(ms, value[key])
        return out
    if t == 'list':
        if not isinstance(value, list):
            raise WireError('SerializationException', f'Expected a list for {shape.name}')
        return [_json_decode(shape.member, v) for v in value]
    if t == 'map':
        if not isinstance(value, dict):
            raise WireError('SerializationException', f'Expected an object for {shape.name}')
        return {k: _json_decode(shape.value, v) for k, v in value.items()}
    if t == 'timestamp':
        try:
            return iso_text(value)
        except ValueError:
            return value
    return value


def decode_json_body(shape, body):
    if shape is None:
        return {}
    if not body.strip():
        return {}
    try:
        doc = json.loads(body)
    except ValueError:
        raise WireError('SerializationException', 'Request body is not valid JSON')
    return _json_decode(shape, doc)


# ---------------------------------------------------------------- xml bodies (rest-xml input)

def _local(tag):
    return tag.rsplit('}', 1)[-1]


def _xml_children(node):
    by_name = {}
    for child in node:
        by_name.setdefault(_local(child.tag), []).append(child)
    return by_name


def _xml_decode(shape, node):
    t = shape.type_name
    if t == 'structure':
        kids = _xml_children(node)
        out = {}
        for mname, ms in shape.members.items():
            if ms.serialization.get('location'):
                continue
            if ms.serialization.get('xmlAttribute'):
                continue
            name = ms.serialization.get('name', mname)
            if ms.type_name == 'list' and ms.serialization.get('flattened'):
                name = ms.member.serialization.get('name', name)
                if name in kids:
                    out[mname] = [_xml_decode(ms.member, n) for n in kids[name]]
            elif name in kids:
                out[mname] = _xml_decode(ms, kids[name][0])
        return out
    if t == 'list':
        item = shape.member.serialization.get('name', 'member')
        return [_xml_decode(shape.member, n) for n in node if _local(n.tag) == item]
    if t == 'map':
        out = {}
        ks = shape.key.serialization.get('name', 'key')
        vs = shape.value.serialization.get('name', 'value')
        for entry in node:
            kids = _xml_children(entry)
            if ks in kids:
                k = kids[ks][0].text or ''
                out[k] = _xml_decode(shape.value, kids[vs][0]) if vs in kids else None
        return out
    return _decode_scalar(shape, node.text or '')


def decode_xml_body(shape, body):
    if not body.strip():
        return {}
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        raise WireError('MalformedXML', 'The XML you provided was not well-formed or did not '
                        'validate against our published schema')
    return _xml_decode(shape, root)


# ---------------------------------------------------------------- REST routing and decoding

def match_rest(service, method, path, query_pairs, headers):
    """Best (operation, labels) for a REST request, or None.

    Literal query keys of the request URI must be present ('x-id' is optional,
    AWS ignores it); required query-string and header members must be present
    (PutObject and CopyObject differ only in x-amz-copy-source); the most
    specific template wins."""
    lower_headers = {k.lower() for k in headers}
    qkeys = {}
    for k, v in query_pairs:
        qkeys.setdefault(k, v)
    best = None
    for op, regex, labels, literal_query, literal_len in service.rest_operations():
        if op.http.get('method', 'POST').upper() != method:
            continue
        m = regex.match(path)
        if not m:
            continue
        ok = True
        score = 0
        for k, v in literal_query:
            if k == 'x-id':
                continue
            if k not in qkeys or (v and qkeys[k] != v):
                ok = False
                break
            score += 1
        if not ok:
            continue
        shape = op.input_shape
        if shape is not None:
            for req in shape.required_members:
                ms = shape.members[req]
                loc = ms.serialization.get('location')
                if loc == 'querystring':
                    if ms.serialization.get('name', req) not in qkeys:
                        ok = False
                        break
                    score += 1
                elif loc == 'header':
                    if ms.serialization.get('name', req).lower() not in lower_headers:
                        ok = False
                        break
                    score += 1
        if not ok:
            continue
        rank = (score, literal_len, not getattr(op, 'deprecated', False))
        if best is None or rank > best[0]:
            best = (rank, op, dict(zip(labels, (urllib.parse.unquote(g) for g in m.groups()))))
    return None if best is None else (best[1], best[2])


def decode_rest(op, labels, query_pairs, headers, body, protocol):
    """Parameters of a REST request in the SDK's shape. Returns (params, raw
    payload bytes or None)."""
    shape = op.input_shape
    params = {}
    if shape is None:
        return params, None
    headers = {k.lower(): v for k, v in headers.items()}
    qmulti = {}
    for k, v in query_pairs:
        qmulti.setdefault(k, []).append(v)
    bound_query = set()
    for mname, ms in shape.members.items():
        ser = ms.serialization
        loc = ser.get('location')
        name = ser.get('name', mname)
        if loc == 'uri':
            if name in labels:
                params[mname] = _decode_scalar(ms, labels[name])
        elif loc == 'querystring':
            if ms.type_name == 'map':
                continue
            if name in qmulti:
                bound_query.add(name)
                if ms.type_name == 'list':
                    params[mname] = [_decode_scalar(ms.member, v) for v in qmulti[name]]
                else:
                    params[mname] = _decode_scalar(ms, qmulti[name][0])
        elif loc == 'header':
            value = headers.get(name.lower())
            if value is not None:
                if ms.type_name == 'list':
                    params[mname] = [_decode_scalar(ms.member, v.strip()) for v in value.split(',')]
                elif ms.type_name == 'timestamp':
                    params[mname] = iso_text(value)
                elif ser.get('jsonvalue'):
                    try:
                        params[mname] = json.loads(base64.b64decode(value))
                    except ValueError:
                        params[mname] = value
                else:
                    params[mname] = _decode_scalar(ms, value)
        elif loc == 'headers':
            prefix = name.lower()
            found = {k[len(prefix):]: v for k, v in headers.items() if k.lower().startswith(prefix)}
            if found:
                params[mname] = found
    for mname, ms in shape.members.items():
        if ms.serialization.get('location') == 'querystring' and ms.type_name == 'map':
            rest = {k: v[0] for k, v in qmulti.items() if k not in bound_query}
            if rest:
                params[mname] = rest
    raw_payload = None
    payload = shape.serialization.get('payload')
    if payload:
        ps = shape.members[payload]
        if ps.type_name in ('blob', 'string'):
            raw_payload = body
            if body:
                if ps.type_name == 'string':
                    params[payload] = body.decode('utf-8', 'replace')
                else:
                    params[payload] = body
        elif body.strip():
            if protocol == 'rest-json':
                params[payload] = decode_json_body(ps, body.decode('utf-8'))
            else:
                params[payload] = decode_xml_body(ps, body)
    elif any(not ms.serialization.get('location') for ms in shape.members.values()):
        if protocol == 'rest-json':
            params.update(decode_json_body(shape, body.decode('utf-8')))
        else:
            params.update(decode_xml_body(shape, body))
    return params, raw_payload


# ---------------------------------------------------------------- XML replies

def _attr_escape(s):
    return _xml_escape(s, {'"': '&quot;'})


def _xml_element(name, shape, value, ts_default, extra_attrs=''):
    attrs = extra_attrs
    ns = shape.serialization.get('xmlNamespace')
    if isinstance(ns, dict) and ns.get('uri'):
        if ns.get('prefix'):
            attrs += f' xmlns:{ns["prefix"]}="{_attr_escape(ns["uri"])}"'
        else:
            attrs += f' xmlns="{_attr_escape(ns["uri"])}"'
    t = shape.type_name
    if t == 'structure':
        for mname, ms in shape.members.items():
            if ms.serialization.get('xmlAttribute') and value.get(mname) is not None:
                attrs += f' {ms.serialization.get("name", mname)}="{_attr_escape(_scalar_text(ms, value[mname], ts_default))}"'
        inner = ''.join(_xml_members(shape, value, ts_default))
    elif t == 'list':
        item = shape.member.serialization.get('name', 'member')
        inner = ''.join(_xml_element(item, shape.member, v, ts_default) for v in value)
    elif t == 'map':
        inner = ''.join('<entry>' + _xml_map_entry(shape, k, v, ts_default) + '</entry>'
                        for k, v in value.items())
    else:
        inner = _xml_escape(_scalar_text(shape, value, ts_default))
    return f'<{name}{attrs}>{inner}</{name}>'


def _xml_map_entry(shape, key, value, ts_default):
    ks = shape.key.serialization.get('name', 'key')
    vs = shape.value.serialization.get('name', 'value')
    return (f'<{ks}>{_xml_escape(str(key))}</{ks}>'
            + _xml_element(vs, shape.value, value, ts_default))


def _xml_members(shape, value, ts_default):
    out = []
    for mname, ms in shape.members.items():
        v = value.get(mname)
        if v is None:
            continue
        ser = ms.serialization
        if ser.get('location') or ser.get('xmlAttribute'):
            continue
        name = ser.get('name', mname)
        if ms.type_name == 'list' and ser.get('flattened'):
            item = ms.member.serialization.get('name', name)
            out.extend(_xml_element(item, ms.member, e, ts_default) for e in v)
        elif ms.type_name == 'map' and ser.get('flattened'):
            out.extend(f'<{name}>' + _xml_map_entry(ms, k, e, ts_default) + f'</{name}>'
                       for k, e in v.items())
        else:
            out.append(_xml_element(name, ms, v, ts_default))
    return out


def query_namespace(service):
    ns = service.metadata.get('xmlNamespace')
    if ns:
        return ns
    return f"https://{service.metadata['endpointPrefix']}.amazonaws.com/doc/{service.metadata['apiVersion']}/"


def encode_query_reply(service, op, reply, request_id):
    ns = query_namespace(service)
    parts = [f'<{op.name}Response xmlns="{_attr_escape(ns)}">']
    shape = op.output_shape
    if shape is not None:
        wrapper = shape.serialization.get('resultWrapper')
        members = ''.join(_xml_members(shape, reply, 'iso8601'))
        if wrapper:
            parts.append(f'<{wrapper}>{members}</{wrapper}>')
        else:
            parts.append(members)
    parts.append(f'<ResponseMetadata><RequestId>{request_id}</RequestId></ResponseMetadata>')
    parts.append(f'</{op.name}Response>')
    return ''.join(parts).encode('utf-8')


def encode_ec2_reply(service, op, reply, request_id):
    ns = service.metadata.get('xmlNamespace') or 'http://ec2.amazonaws.com/doc/%s/' % service.metadata['apiVersion']
    if not ns.endswith('/'):
        ns += '/'
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n',
             f'<{op.name}Response xmlns="{_attr_escape(ns)}">',
             f'<requestId>{request_id}</requestId>']
    if op.output_shape is not None:
        parts.extend(_xml_members(op.output_shape, reply, 'iso8601'))
    parts.append(f'</{op.name}Response>')
    return ''.join(parts).encode('utf-8')


# Root element names S3 uses for replies whose body is the output structure.
_S3_ROOTS = {
    'ListBuckets': 'ListAllMyBucketsResult',
    'ListObjects': 'ListBucketResult',
    'ListObjectsV2': 'ListBucketResult',
    'ListObjectVersions': 'ListVersionsResult',
    'ListMultipartUploads': 'ListMultipartUploadsResult',
    'ListParts': 'ListPartsResult',
    'GetBucketLifecycleConfiguration': 'LifecycleConfiguration',
    'GetBucketLifecycle': 'LifecycleConfiguration',
    'GetBucketTagging': 'Tagging',
    'GetObjectTagging': 'Tagging',
    'GetBucketVersioning': 'VersioningConfiguration',
    'GetBucketAcl': 'AccessControlPolicy',
    'GetObjectAcl': 'AccessControlPolicy',
    'GetBucketLogging': 'BucketLoggingStatus',
    'GetBucketCors': 'CORSConfiguration',
    'GetBucketWebsite': 'WebsiteConfiguration',
    'GetBucketRequestPayment': 'RequestPaymentConfiguration',
    'GetBucketAccelerateConfiguration': 'AccelerateConfiguration',
    'GetBucketNotificationConfiguration': 'NotificationConfiguration',
    'ListBucketAnalyticsConfigurations': 'ListBucketAnalyticsConfigurationResult',
    'ListBucketMetricsConfigurations': 'ListMetricsConfigurationsResult',
    'ListBucketInventoryConfigurations': 'ListInventoryConfigurationsResult',
    'ListBucketIntelligentTieringConfigurations': 'ListBucketIntelligentTieringConfigurationsOutput',
}


def _header_text(ms, value):
    if ms.type_name == 'timestamp':
        return str(format_timestamp(ms, value, 'rfc822'))
    if ms.type_name == 'list':
        return ','.join(_scalar_text(ms.member, v, 'rfc822') for v in value)
    if ms.serialization.get('jsonvalue'):
        return _b64(json.dumps(value))
    return _scalar_text(ms, value, 'rfc822')


def _rest_headers_and_status(shape, reply, status):
    headers = []
    for mname, ms in shape.members.items():
        v = reply.get(mname)
        if v is None:
            continue
        loc = ms.serialization.get('location')
        if loc == 'header':
            headers.append((ms.serialization.get('name', mname), _header_text(ms, v)))
        elif loc == 'headers':
            prefix = ms.serialization.get('name', '')
            headers.extend((prefix + k, str(x)) for k, x in v.items())
        elif loc == 'statusCode':
            status = int(v)
    return headers, status


def encode_rest_xml_reply(service, op, reply, request_id):
    """(status, headers, body) of an S3-style reply."""
    status = op.http.get('responseCode', 200)
    shape = op.output_shape
    if shape is None:
        return status, [], b''
    headers, status = _rest_headers_and_status(shape, reply, status)
    ns = service.metadata.get('xmlNamespace', S3_NS if service.name == 's3' else None)
    ns_attr = f' xmlns="{ns}"' if ns else ''
    if op.name == 'GetBucketLocation':
        loc = reply.get('LocationConstraint')
        if loc:
            body = f'<LocationConstraint{ns_attr}>{_xml_escape(loc)}</LocationConstraint>'
        else:
            body = f'<LocationConstraint{ns_attr}/>'
        return status, headers, ('<?xml version="1.0" encoding="UTF-8"?>\n' + body).encode('utf-8')
    payload = shape.serialization.get('payload')
    if payload:
        ps = shape.members[payload]
        v = reply.get(payload)
        if v is None:
            return status, headers, b''
        if ps.type_name in ('blob', 'string'):
            return status, headers, _to_bytes(v)
        root = ps.serialization.get('name', ps.name)
        body = _xml_element(root, ps, v, 'iso8601', ns_attr if not ps.serialization.get('xmlNamespace') else '')
        return status, headers, ('<?xml version="1.0" encoding="UTF-8"?>\n' + body).encode('utf-8')
    body_members = [m for m, ms in shape.members.items() if not ms.serialization.get('location')]
    if not body_members:
        return status, headers, b''
    root = _S3_ROOTS.get(op.name) or shape.serialization.get('name') or re.sub(r'(Output|Result)$', '', shape.name) + 'Result'
    inner = ''.join(_xml_members(shape, reply, 'iso8601'))
    body = f'<?xml version="1.0" encoding="UTF-8"?>\n<{root}{ns_attr}>{inner}</{root}>'
    return status, headers, body.encode('utf-8')


# ---------------------------------------------------------------- JSON replies

def _json_value(shape, value, ts_default='unixTimestamp'):
    t = shape.type_name
    if t == 'structure':
        if shape.metadata.get('document'):
            return value
        out = {}
        for mname, ms in shape.members.items():
            v = value.get(mname)
            if v is None or ms.serialization.get('location'):
                continue
            out[ms.serialization.get('name', mname)] = _json_value(ms, v, ts_default)
        return out
    if t == 'list':
        return [_json_value(shape.member, v, ts_default) for v in value]
    if t == 'map':
        return {str(k): _json_value(shape.value, v, ts_default) for k, v in value.items()}
    if t == 'timestamp':
        return format_timestamp(shape, value, ts_default)
    if t == 'blob':
        return _b64(value)
    if t in ('integer', 'long'):
        return _as_int(value)
    if t in ('float', 'double'):
        return float(value)
    if t == 'boolean':
        return value if isinstance(value, bool) else str(value).lower() == 'true'
    if isinstance(value, (dict, list)):
        return json.dumps(value)
    return value if isinstance(value, str) else str(value)


def encode_json_reply(service, op, reply, request_id):
    shape = op.output_shape
    body = {} if shape is None else _json_value(shape, reply)
    return json.dumps(body).encode('utf-8')


def encode_rest_json_reply(service, op, reply, request_id):
    status = op.http.get('responseCode', 200)
    shape = op.output_shape
    if shape is None:
        return status, [], b''
    headers, status = _rest_headers_and_status(shape, reply, status)
    payload = shape.serialization.get('payload')
    if payload:
        ps = shape.members[payload]
        v = reply.get(payload)
        if v is None:
            return status, headers, b''
        if ps.type_name in ('blob', 'string'):
            return status, headers, _to_bytes(v)
        return status, headers, json.dumps(_json_value(ps, v)).encode('utf-8')
    return status, headers, json.dumps(_json_value(shape, reply)).encode('utf-8')


# ---------------------------------------------------------------- empty replies and validation

def empty_reply(shape):
    """A valid reply with every top-level list and map empty."""
    out = {}
    if shape is None:
        return out
    for mname, ms in shape.members.items():
        if ms.serialization.get('location'):
            continue
        if ms.type_name == 'list':
            out[mname] = []
        elif ms.type_name == 'map':
            out[mname] = {}
    return out


def validate(shape, value, where):
    """Raise ValueError naming the path of the first member of value the
    shape does not have or whose kind does not fit."""
    t = shape.type_name
    if value is None:
        return
    if t == 'structure':
        if shape.metadata.get('document'):
            return
        if not isinstance(value, dict):
            raise ValueError(f'{where}: expected an object ({shape.name}), got {type(value).__name__}')
        for k, v in value.items():
            if k == 'ResponseMetadata':
                continue
            if k not in shape.members:
                known = ', '.join(shape.members) or 'none'
                raise ValueError(f'{where}: {shape.name} has no member {k!r} (members: {known})')
            validate(shape.members[k], v, f'{where}.{k}')
    elif t == 'list':
        if not isinstance(value, list):
            raise ValueError(f'{where}: expected a list ({shape.name}), got {type(value).__name__}')
        for i, v in enumerate(value):
            validate(shape.member, v, f'{where}[{i}]')
    elif t == 'map':
        if not isinstance(value, dict):
            raise ValueError(f'{where}: expected an object ({shape.name}), got {type(value).__name__}')
        for k, v in value.items():
            validate(shape.value, v, f'{where}.{k}')
    elif t == 'timestamp':
        try:
            parse_timestamp(value)
        except (ValueError, TypeError):
            raise ValueError(f'{where}: not a timestamp: {value!r}')
    elif t in ('integer', 'long', 'float', 'double'):
        try:
            if isinstance(value, bool):
                raise ValueError
            number = float(value)
            if t in ('integer', 'long') and number != int(number):
                raise ValueError
        except (TypeError, ValueError, OverflowError):
            kind = 'a whole number' if t in ('integer', 'long') else 'a number'
            raise ValueError(f'{where}: expected {kind}, got {value!r}')
    elif t == 'boolean':
        if not isinstance(value, bool):
            raise ValueError(f'{where}: expected true or false, got {value!r}')
    # Text members also take an object or list (sent as its JSON text), which
    # keeps policy documents readable in fixtures.


# ---------------------------------------------------------------- errors

def content_type(service):
    protocol = service.protocol
    if protocol == 'json':
        return 'application/x-amz-json-%s' % service.metadata.get('jsonVersion', '1.0')
    if protocol == 'rest-json':
        return 'application/json'
    if protocol == 'rest-xml':
        return 'application/xml'
    return 'text/xml'


def encode_error(service, code, message, status, request_id, extra=None, head=False):
    """(status, headers, body) of an error reply in the service's format.

    extra: further elements of an S3 error body (Endpoint, Bucket, Region...).
    """
    protocol = service.protocol if service is not None else 'json'
    headers = []
    if protocol == 'query':
        ns = query_namespace(service)
        kind = 'Receiver' if status >= 500 else 'Sender'
        body = (f'<ErrorResponse xmlns="{_attr_escape(ns)}"><Error><Type>{kind}</Type>'
                f'<Code>{_xml_escape(code)}</Code><Message>{_xml_escape(message)}</Message>'
                f'</Error><RequestId>{request_id}</RequestId></ErrorResponse>')
        headers.append(('x-amzn-RequestId', request_id))
        ctype = 'text/xml'
    elif protocol == 'ec2':
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Response><Errors><Error>'
                f'<Code>{_xml_escape(code)}</Code><Message>{_xml_escape(message)}</Message>'
                f'</Error></Errors><RequestID>{request_id}</RequestID></Response>')
        ctype = 'text/xml;charset=UTF-8'
    elif protocol == 'rest-xml':
        more = ''.join(f'<{k}>{_xml_escape(str(v))}</{k}>' for k, v in (extra or {}).items())
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error>'
                f'<Code>{_xml_escape(code)}</Code><Message>{_xml_escape(message)}</Message>'
                f'{more}<RequestId>{request_id}</RequestId><HostId>{_host_id(request_id)}</HostId></Error>')
        headers.append(('x-amz-request-id', request_id))
        headers.append(('x-amz-id-2', _host_id(request_id)))
        ctype = 'application/xml'
    elif protocol == 'rest-json':
        headers.append(('x-amzn-RequestId', request_id))
        headers.append(('x-amzn-ErrorType', code))
        body = json.dumps({'Type': 'Service' if status >= 500 else 'User', 'message': message})
        ctype = 'application/json'
    else:
        headers.append(('x-amzn-RequestId', request_id))
        prefix = 'com.amazonaws.%s#' % (service.metadata['endpointPrefix'] if service else 'aws')
        body = json.dumps({'__type': prefix + code, 'message': message})
        ctype = content_type(service) if service else 'application/x-amz-json-1.1'
    headers.append(('Content-Type', ctype))
    data = b'' if head else body.encode('utf-8')
    return status, headers, data


def _host_id(request_id):
    return base64.b64encode(('fake-aws/' + request_id).encode()).decode()


def modeled_error_status(service, code):
    """HTTP status the model gives an error code, or None."""
    if service is None:
        return None
    return service.error_statuses().get(code)
