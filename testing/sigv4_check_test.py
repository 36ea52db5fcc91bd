#!/usr/bin/env python3
"""sigv4_check against the AWS SigV4 test suite in testdata/sigv4: for each
case, the canonical request, string to sign and signature the stand-ins
compute must be the suite's own, and a request that differs from the signed
one in any signed part must be refused."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import sigv4_check  # noqa: E402
from ec2_model import ApiError  # noqa: E402

SUITE = os.path.join(os.path.dirname(HERE), "testdata", "sigv4")
SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"

# Requests the stand-ins never meet: a client sends the query already
# percent-encoded, and EC2 is always called on "/", so the path is never
# normalised.
NOT_ON_THE_WIRE = {
    "get-vanilla-utf8-query": "raw UTF-8 in the query",
    "get-relative": "path normalisation",
    "get-relative-relative": "path normalisation",
    "get-slash-dot-slash": "path normalisation",
    "get-slash-pointless-dot": "path normalisation",
    "get-slashes": "path normalisation",
}


class Headers:
    """Just what canonical_request asks of http.client's headers."""

    def __init__(self, pairs):
        self.pairs = pairs

    def get_all(self, name):
        values = [v for k, v in self.pairs if k.lower() == name.lower()]
        return values or None


def read_request(path):
    """(method, raw path, Headers, body bytes) of a .req or .sreq file."""
    with open(path, "rb") as f:
        head, _, body = f.read().partition(b"\n\n")
    lines = head.decode("utf-8").split("\n")
    method, _, rest = lines[0].partition(" ")
    raw_path = rest.rsplit(" ", 1)[0]
    pairs = []
    for line in lines[1:]:
        if line[:1] in (" ", "\t") and pairs:
            name, value = pairs[-1]
            pairs[-1] = (name, value + "\n" + line)
        else:
            name, _, value = line.partition(":")
            pairs.append((name, value))
    return method, raw_path, Headers(pairs), body


def cases():
    for root, _, files in sorted(os.walk(SUITE)):
        name = os.path.basename(root)
        if name + ".req" in files and name not in NOT_ON_THE_WIRE:
            yield name, os.path.join(root, name)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class SuiteTest(unittest.TestCase):
    def test_every_step_matches_the_suite(self):
        seen = 0
        for name, base in cases():
            with self.subTest(case=name):
                # The signed request as a service receives it (with the
                # token header where there is one); its Authorization from
                # .authz, since one case's .sreq carries a stale signature.
                method, raw_path, headers, body = read_request(base + ".sreq")
                auth = sigv4_check.parse_authorization([read(base + ".authz")])
                amz_date = sigv4_check.parse_amz_date(
                    (headers.get_all("X-Amz-Date") or [None])[0])
                canonical = sigv4_check.canonical_request(
                    method, raw_path, headers, auth.signed_headers, body)
                self.assertEqual(canonical, read(base + ".creq"))
                text = sigv4_check.string_to_sign(
                    amz_date, auth.credential_scope, canonical)
                self.assertEqual(text, read(base + ".sts"))
                self.assertEqual(
                    sigv4_check.signature(SECRET, auth.scope, text),
                    auth.signature)
                sigv4_check.check_signature(auth, SECRET, method, raw_path,
                                            headers, body, amz_date)
                seen += 1
        # A moved or emptied suite must not pass by checking nothing.
        self.assertGreater(seen, 15)

    def test_a_changed_request_is_refused(self):
        base = os.path.join(SUITE, "post-x-www-form-urlencoded",
                            "post-x-www-form-urlencoded")
        method, raw_path, headers, body = read_request(base + ".req")
        auth = sigv4_check.parse_authorization([read(base + ".authz")])
        changes = {
            "body": (method, raw_path, headers, body + b"&x=1", SECRET),
            "method": ("PUT", raw_path, headers, body, SECRET),
            "path": (method, "/other", headers, body, SECRET),
            "query": (method, "/?a=b", headers, body, SECRET),
            "secret": (method, raw_path, headers, body, SECRET + "x"),
            "signed header": (method, raw_path, Headers(
                [(k, v + "x" if k == "Host" else v)
                 for k, v in headers.pairs]), body, SECRET),
        }
        for what, (m, p, h, b, secret) in changes.items():
            with self.subTest(changed=what):
                with self.assertRaises(ApiError) as e:
                    sigv4_check.check_signature(auth, secret, m, p, h, b,
                                                "20150830T123600Z")
                self.assertEqual(e.exception.code, "SignatureDoesNotMatch")


class ParseTest(unittest.TestCase):
    GOOD = ("AWS4-HMAC-SHA256 Credential=AKID/20150830/us-east-1/ec2/"
            "aws4_request, SignedHeaders=host;x-amz-date, Signature=" +
            "0" * 64)

    def test_good_header(self):
        auth = sigv4_check.parse_authorization([self.GOOD])
        self.assertEqual(auth.access_key, "AKID")
        self.assertEqual((auth.scope_date, auth.region, auth.service),
                         ("20150830", "us-east-1", "ec2"))
        self.assertEqual(auth.signed_list, ["host", "x-amz-date"])

    def test_bad_headers(self):
        g = self.GOOD
        bad = {
            "missing": ([], 403, "MissingAuthenticationToken"),
            "twice": ([g, g], 400, "IncompleteSignature"),
            "algorithm": ([g.replace("HMAC-SHA256", "HMAC-SHA1")], 400,
                          "IncompleteSignature"),
            "field missing": ([g.split(", Signature")[0]], 400,
                              "IncompleteSignature"),
            "field twice": ([g + ", Signature=" + "0" * 64], 400,
                            "IncompleteSignature"),
            "short scope": ([g.replace("/ec2/", "/")], 400,
                            "IncompleteSignature"),
            "scope date": ([g.replace("20150830", "2015083")], 400,
                           "IncompleteSignature"),
            "upper-case signed header": ([g.replace("host;", "Host;")], 400,
                                         "IncompleteSignature"),
            "date not signed": ([g.replace(";x-amz-date", "")], 400,
                                "IncompleteSignature"),
            "signature": ([g.replace("0" * 64, "0" * 63)], 400,
                          "IncompleteSignature"),
        }
        for what, (values, status, code) in bad.items():
            with self.subTest(what):
                with self.assertRaises(ApiError) as e:
                    sigv4_check.parse_authorization(values)
                self.assertEqual((e.exception.status, e.exception.code),
                                 (status, code))

    def test_dates_and_scope(self):
        self.assertEqual(sigv4_check.parse_amz_date(" 20150830T123600Z "),
                         "20150830T123600Z")
        for bad in (None, "20150830T1236Z", "2015-08-30T12:36:00Z"):
            with self.subTest(date=bad):
                with self.assertRaises(ApiError):
                    sigv4_check.parse_amz_date(bad)
        auth = sigv4_check.parse_authorization([self.GOOD])
        sigv4_check.check_scope(auth, "20150830T123600Z", "ec2", ["us-east-1"])
        for date, service, regions in (
                ("20150831T000000Z", "ec2", ["us-east-1"]),
                ("20150830T123600Z", "sts", ["us-east-1"]),
                ("20150830T123600Z", "ec2", ["us-west-2"])):
            with self.subTest(date=date, service=service, regions=regions):
                with self.assertRaises(ApiError) as e:
                    sigv4_check.check_scope(auth, date, service, regions)
                self.assertEqual(e.exception.code, "SignatureDoesNotMatch")


if __name__ == "__main__":
    unittest.main()
