"""Server side of AWS Signature Version 4: parse and check a request's signature.

The canonical request is rebuilt from the bytes on the wire the way AWS does:
S3 signs the path as sent, other services the normalised path encoded once
more; query names and values are decoded and re-encoded (RFC 3986, '~' kept);
the payload hash is S3's x-amz-content-sha256 header, otherwise the body's.
"""

import datetime as dt
import email.utils
import hashlib
import hmac
import re
import urllib.parse

ALGORITHM = 'AWS4-HMAC-SHA256'
MAX_SKEW = dt.timedelta(minutes=15)
_AUTH_RE = re.compile(r'^AWS4-HMAC-SHA256\s+(.*)$', re.S)


class AuthError(Exception):
    """kind: malformed | mismatch | skew | expired | content_sha."""

    def __init__(self, kind, message, canonical_request='', string_to_sign=''):
        super().__init__(message)
        self.kind = kind
        self.message = message
        self.canonical_request = canonical_request
        self.string_to_sign = string_to_sign


class AuthInfo:
    def __init__(self, access_key, date, region, service, signed_headers, signature,
                 amz_date, security_token, presigned, expires=None):
        self.access_key = access_key
        self.date = date
        self.region = region
        self.service = service
        self.signed_headers = signed_headers
        self.signature = signature
        self.amz_date = amz_date
        self.security_token = security_token
        self.presigned = presigned
        self.expires = expires


def _parse_credential(text):
    parts = text.split('/')
    if len(parts) != 5 or parts[4] != 'aws4_request':
        raise AuthError('malformed', f"Credential should be scoped correctly: 'ACCESS_KEY/DATE/REGION/SERVICE/aws4_request' (got '{text}')")
    return parts[:4]


def parse(headers, query_pairs):
    """AuthInfo of a signed request, or None when it carries no signature.

    headers: mapping of lower-case name -> list of values."""
    query = dict(query_pairs)
    if 'X-Amz-Signature' in query or 'X-Amz-Algorithm' in query:
        if query.get('X-Amz-Algorithm') != ALGORITHM:
            raise AuthError('malformed', 'X-Amz-Algorithm only supports "AWS4-HMAC-SHA256"')
        for key in ('X-Amz-Credential', 'X-Amz-Date', 'X-Amz-SignedHeaders', 'X-Amz-Signature', 'X-Amz-Expires'):
            if key not in query:
                raise AuthError('malformed', f'Query-string authentication requires the {key} parameter')
        ak, date, region, service = _parse_credential(query['X-Amz-Credential'])
        try:
            expires = int(query['X-Amz-Expires'])
        except ValueError:
            raise AuthError('malformed', 'X-Amz-Expires should be a number')
        return AuthInfo(ak, date, region, service, query['X-Amz-SignedHeaders'].split(';'),
                        query['X-Amz-Signature'], query['X-Amz-Date'],
                        query.get('X-Amz-Security-Token'), True, expires)
    auth = (headers.get('authorization') or [None])[0]
    if auth is None:
        return None
    m = _AUTH_RE.match(auth.strip())
    if not m:
        raise AuthError('malformed', f"Authorization header requires the {ALGORITHM} algorithm")
    fields = {}
    for item in m.group(1).split(','):
        k, sep, v = item.strip().partition('=')
        if not sep:
            raise AuthError('malformed', "Authorization header requires 'Credential', 'Signature' and 'SignedHeaders' parameters")
        fields[k] = v
    for key in ('Credential', 'SignedHeaders', 'Signature'):
        if key not in fields:
            raise AuthError('malformed', f"Authorization header requires '{key}' parameter.")
    ak, date, region, service = _parse_credential(fields['Credential'])
    amz_date = (headers.get('x-amz-date') or [None])[0]
    if amz_date is None:
        raw = (headers.get('date') or [None])[0]
        if raw is None:
            raise AuthError('malformed', "Authorization header requires existence of either a 'X-Amz-Date' or a 'Date' header.")
        parsed = email.utils.parsedate_to_datetime(raw)
        amz_date = parsed.astimezone(dt.timezone.utc).strftime('%Y%m%dT%H%M%SZ')
    token = (headers.get('x-amz-security-token') or [None])[0]
    return AuthInfo(ak, date, region, service, fields['SignedHeaders'].split(';'),
                    fields['Signature'], amz_date, token, False)


def _remove_dot_segments(path):
    # As the SDKs do: drop empty and '.' segments, resolve '..'.
    if not path:
        return '/'
    out = []
    for seg in path.split('/'):
        if seg and seg != '.':
            if seg == '..':
                if out:
                    out.pop()
            else:
                out.append(seg)
    first = '/' if path[0] == '/' else ''
    last = '/' if path[-1] == '/' and out else ''
    return first + '/'.join(out) + last


def canonical_uri(raw_path, is_s3):
    if is_s3:
        return raw_path or '/'
    return urllib.parse.quote(_remove_dot_segments(raw_path), safe='/~')


def canonical_query(raw_query, drop_signature):
    pairs = []
    for item in raw_query.split('&') if raw_query else []:
        if not item:
            continue
        k, _, v = item.partition('=')
        k = urllib.parse.unquote(k)
        v = urllib.parse.unquote(v)
        if drop_signature and k == 'X-Amz-Signature':
            continue
        pairs.append((urllib.parse.quote(k, safe='-_.~'), urllib.parse.quote(v, safe='-_.~')))
    pairs.sort()
    return '&'.join(f'{k}={v}' for k, v in pairs)


def _sign(key, msg):
    return hmac.new(key, msg.encode('utf-8'), hashlib.sha256).digest()


def signing_key(secret, date, region, service):
    k = _sign(('AWS4' + secret).encode('utf-8'), date)
    k = _sign(k, region)
    k = _sign(k, service)
    return _sign(k, 'aws4_request')


def _parse_amz_date(text):
    try:
        return dt.datetime.strptime(text, '%Y%m%dT%H%M%SZ').replace(tzinfo=dt.timezone.utc)
    except ValueError:
        raise AuthError('malformed', f"Invalid date format '{text}': expected yyyyMMdd'T'HHmmss'Z'")


def verify(info, secret, method, raw_path, raw_query, headers, body, is_s3, now=None):
    """Raise AuthError unless the request's signature is the one secret gives."""
    now = now or dt.datetime.now(dt.timezone.utc)
    when = _parse_amz_date(info.amz_date)
    if info.amz_date[:8] != info.date:
        raise AuthError('mismatch', f'Date in Credential scope does not match YYYYMMDD from ISO-8601 version of date from HTTP: \'{info.date}\' != \'{info.amz_date[:8]}\'')
    if info.presigned:
        if info.expires > 604800 or info.expires < 1:
            raise AuthError('malformed', 'X-Amz-Expires must be between 1 and 604800 seconds')
        if now > when + dt.timedelta(seconds=info.expires):
            raise AuthError('expired', 'Request has expired')
    elif abs(now - when) > MAX_SKEW:
        raise AuthError('skew', f"Signature expired: {info.amz_date} is now earlier than "
                                f"{(now - MAX_SKEW).strftime('%Y%m%dT%H%M%SZ')} ({now.strftime('%Y%m%dT%H%M%SZ')} - 15 min.)")
    signed = [h.strip().lower() for h in info.signed_headers]
    if 'host' not in signed:
        raise AuthError('malformed', "'Host' or ':authority' must be a 'SignedHeader' in the AWS Authorization.")
    body_hash = hashlib.sha256(body).hexdigest()
    if info.presigned:
        payload_hash = 'UNSIGNED-PAYLOAD' if is_s3 else body_hash
    elif is_s3:
        declared = (headers.get('x-amz-content-sha256') or [None])[0]
        if declared is None:
            raise AuthError('malformed', 'Missing required header for this request: x-amz-content-sha256')
        if declared.startswith('STREAMING-'):
            raise AuthError('malformed', 'This fake endpoint does not accept streaming (aws-chunked) payloads')
        if declared != 'UNSIGNED-PAYLOAD' and declared != body_hash:
            raise AuthError('content_sha', "The provided 'x-amz-content-sha256' header does not match what was computed.")
        payload_hash = declared
    else:
        payload_hash = body_hash
    lines = [method, canonical_uri(raw_path, is_s3), canonical_query(raw_query, info.presigned)]
    for name in signed:
        values = headers.get(name)
        if values is None:
            values = []
        lines.append(name + ':' + ','.join(' '.join(v.strip().split()) for v in values))
    canonical = '\n'.join(lines) + '\n\n' + ';'.join(signed) + '\n' + payload_hash
    scope = f'{info.date}/{info.region}/{info.service}/aws4_request'
    to_sign = '\n'.join([ALGORITHM, info.amz_date, scope,
                         hashlib.sha256(canonical.encode('utf-8')).hexdigest()])
    expected = hmac.new(signing_key(secret, info.date, info.region, info.service),
                        to_sign.encode('utf-8'), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(expected, info.signature.strip().lower()):
        raise AuthError('mismatch', 'signature mismatch', canonical, to_sign)
