#!/usr/bin/python3
"""Tests of the identity stand-ins in testing/ec2-endpoint (testing/
aws_identity.py) against an independent client: Debian's botocore signs and
serialises the requests with the real sts, sso and sso-oidc models and
parses the answers, and its own instance and container metadata fetchers
read the credentials, so a shape the real services would not produce shows
up here.

Run with /usr/bin/python3 (it needs the python3-botocore package).
"""

import time
import unittest
import urllib.error
import urllib.request

# Imported first: it keeps botocore away from the user's AWS files, AWS
# variables and instance metadata.
from ec2_endpoint_test import (ACCESS_KEY, REGION, SECRET_KEY,  # noqa: E402
                               EndpointProcess)

import botocore.session  # noqa: E402
from botocore import UNSIGNED  # noqa: E402
from botocore.config import Config  # noqa: E402
from botocore.exceptions import ClientError  # noqa: E402
from botocore.utils import (ContainerMetadataFetcher,  # noqa: E402
                            InstanceMetadataFetcher)

ROLE = "arn:aws:iam::123456789012:role/dev"


class IdentityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ep = EndpointProcess()

    @classmethod
    def tearDownClass(cls):
        cls.ep.stop()

    def setUp(self):
        self.ep.post("reset", {})

    def client(self, service, creds=None, path="", signed=True):
        config = Config(retries={"total_max_attempts": 1},
                        parameter_validation=False,
                        **({} if signed else {"signature_version": UNSIGNED}))
        keys = {}
        if signed:
            creds = creds or {"AccessKeyId": ACCESS_KEY,
                              "SecretAccessKey": SECRET_KEY}
            keys = dict(aws_access_key_id=creds["AccessKeyId"],
                        aws_secret_access_key=creds["SecretAccessKey"],
                        aws_session_token=creds.get("SessionToken"))
        client = botocore.session.Session().create_client(
            service, region_name=REGION, endpoint_url=self.ep.url + path,
            config=config, **keys)
        self.ep.clients.append(client)
        return client

    def assertError(self, code, status, call, **kwargs):
        with self.assertRaises(ClientError) as caught:
            call(**kwargs)
        err = caught.exception.response
        self.assertEqual((err["Error"]["Code"],
                          err["ResponseMetadata"]["HTTPStatusCode"]),
                         (code, status))

    def assume(self, creds=None, **kwargs):
        args = dict(RoleArn=ROLE, RoleSessionName="tavrin-test")
        args.update(kwargs)
        return self.client("sts", creds, "/sts").assume_role(**args)

    def test_issued_credentials_work_for_ec2_and_sts_until_they_expire(self):
        self.ep.post("identity", {"credential_seconds": 2})
        answer = self.assume()
        creds = answer["Credentials"]
        self.assertTrue(creds["AccessKeyId"].startswith("ASIA"))
        self.assertEqual(answer["AssumedRoleUser"]["Arn"],
                         "arn:aws:sts::123456789012:assumed-role/dev/"
                         "tavrin-test")
        ec2 = self.client("ec2", creds)
        self.assertEqual(ec2.describe_instances()["Reservations"], [])
        who = self.client("sts", creds, "/sts").get_caller_identity()
        self.assertEqual(who["Arn"], answer["AssumedRoleUser"]["Arn"])
        # Chained: the role's credentials assume another role.
        chained = self.assume(creds, RoleArn=ROLE + "2")["Credentials"]
        issued = {i["access_key"]: i for i in
                  self.ep.get("identity")["issued"]}
        self.assertEqual(issued[chained["AccessKeyId"]]["parent"],
                         creds["AccessKeyId"])

        # The session token belongs to the key: another one is refused.
        forged = dict(creds, SessionToken="IQoJforged")
        self.assertError("AuthFailure", 401,
                         self.client("ec2", forged).describe_instances)
        self.assertError("InvalidClientTokenId", 403,
                         self.client("sts", forged, "/sts").get_caller_identity)

        time.sleep(2.2)
        self.assertError("RequestExpired", 400, ec2.describe_instances)
        self.assertError("ExpiredToken", 403, self.assume, creds=creds)
        # The long-term key is not affected.
        self.assertEqual(len(self.assume()["Credentials"]["AccessKeyId"]), 20)

    def test_assume_role_refusals(self):
        self.ep.post("identity", {"mfa_roles": [ROLE],
                                  "external_ids": {ROLE + "x": "ext-1"}})
        cases = [
            ("mfa required", {}, "AccessDenied", 403),
            ("external id missing", {"RoleArn": ROLE + "x"}, "AccessDenied",
             403),
            ("duration too short",
             {"RoleArn": ROLE + "x", "ExternalId": "ext-1",
              "DurationSeconds": 100}, "ValidationError", 400),
            ("bad session name",
             {"RoleArn": ROLE + "x", "ExternalId": "ext-1",
              "RoleSessionName": "has space"}, "ValidationError", 400),
            ("not a role", {"RoleArn": "arn:aws:iam::1:user/x"},
             "ValidationError", 400),
        ]
        for name, kwargs, code, status in cases:
            with self.subTest(name):
                self.assertError(code, status, self.assume, **kwargs)
        self.assertIn("Credentials", self.assume(
            RoleArn=ROLE + "x", ExternalId="ext-1", DurationSeconds=7200))
        # A role's credentials may not ask for more than an hour.
        creds = self.assume(RoleArn=ROLE + "2")["Credentials"]
        self.assertError("ValidationError", 400, self.assume, creds=creds,
                         RoleArn=ROLE + "x", ExternalId="ext-1",
                         DurationSeconds=7200)

    def test_web_identity_is_unsigned_and_checks_the_token(self):
        self.ep.post("identity", {"web_identity_tokens": {
            "good-jwt": "valid", "old-jwt": "expired"}})
        sts = self.client("sts", path="/sts", signed=False)
        answer = sts.assume_role_with_web_identity(
            RoleArn=ROLE, RoleSessionName="pod", WebIdentityToken="good-jwt")
        self.assertIn("SessionToken", answer["Credentials"])
        self.assertEqual(self.client("ec2", answer["Credentials"])
                         .describe_instances()["Reservations"], [])
        for token, code in (("old-jwt", "ExpiredTokenException"),
                            ("forged", "InvalidIdentityToken")):
            with self.subTest(token):
                self.assertError(code, 400, sts.assume_role_with_web_identity,
                                 RoleArn=ROLE, RoleSessionName="pod",
                                 WebIdentityToken=token)
        logged = [r for r in self.ep.get("requests")["requests"]
                  if r.get("service") == "sts"]
        self.assertTrue(all(r["params"]["WebIdentityToken"] == "<redacted>"
                            for r in logged))

    def test_sso_role_credentials_and_token_refresh(self):
        self.ep.post("identity", {"sso_roles": [["123456789012", "Admin"]],
                                  "sso_token_seconds": 600})
        login = self.ep.post("sso_login", {"refresh": True})
        sso = self.client("sso", path="/sso", signed=False)
        role = sso.get_role_credentials(
            roleName="Admin", accountId="123456789012",
            accessToken=login["accessToken"])["roleCredentials"]
        self.assertGreater(role["expiration"], time.time() * 1000)
        creds = {"AccessKeyId": role["accessKeyId"],
                 "SecretAccessKey": role["secretAccessKey"],
                 "SessionToken": role["sessionToken"]}
        self.assertEqual(self.client("ec2", creds).describe_instances()
                         ["Reservations"], [])
        self.assertError("ForbiddenException", 403, sso.get_role_credentials,
                         roleName="Other", accountId="123456789012",
                         accessToken=login["accessToken"])

        oidc = self.client("sso-oidc", path="/oidc", signed=False)
        refresh = dict(clientId=login["clientId"],
                       clientSecret=login["clientSecret"],
                       grantType="refresh_token",
                       refreshToken=login["refreshToken"])
        token = oidc.create_token(**refresh)
        self.assertEqual(token["expiresIn"], 600)
        self.assertNotEqual(token["refreshToken"], login["refreshToken"])
        self.assertIn("roleCredentials", sso.get_role_credentials(
            roleName="Admin", accountId="123456789012",
            accessToken=token["accessToken"]))
        # Refresh tokens are used once; a wrong client secret is refused.
        self.assertError("InvalidGrantException", 400, oidc.create_token,
                         **refresh)
        self.assertError("InvalidClientException", 401, oidc.create_token,
                         **dict(refresh, refreshToken=token["refreshToken"],
                                clientSecret="wrong"))

        expired = self.ep.post("sso_login", {"expires_in": -5})
        self.assertError("UnauthorizedException", 401,
                         sso.get_role_credentials, roleName="Admin",
                         accountId="123456789012",
                         accessToken=expired["accessToken"])

    def test_instance_metadata_v2(self):
        fetcher = InstanceMetadataFetcher(timeout=2, num_attempts=1,
                                          base_url=self.ep.url,
                                          env={"AWS_EC2_METADATA_DISABLED":
                                               "false"})
        creds = fetcher.retrieve_iam_role_credentials()
        self.assertEqual(creds["role_name"], "tavrin-instance-role")
        self.assertEqual(self.client("ec2", {
            "AccessKeyId": creds["access_key"],
            "SecretAccessKey": creds["secret_key"],
            "SessionToken": creds["token"]}).describe_instances()
            ["Reservations"], [])
        # IMDSv1 (no token) is refused while tokens are required; an
        # instance without a role has nothing to give.
        conn_url = self.ep.url + "/latest/meta-data/iam/security-credentials/"
        with self.assertRaises(urllib.error.HTTPError) as caught:
            urllib.request.urlopen(conn_url, timeout=5)
        self.assertEqual(caught.exception.code, 401)
        caught.exception.close()
        self.ep.post("identity", {"imds_role": None})
        self.assertEqual(fetcher.retrieve_iam_role_credentials(), {})

    def test_container_credentials_check_the_authorization_token(self):
        self.ep.post("identity", {"container_token": "Bearer pod-token"})
        fetcher = ContainerMetadataFetcher()
        url = self.ep.url.replace("127.0.0.1", "localhost") + "/container/v1"
        creds = fetcher.retrieve_full_uri(
            url, headers={"Authorization": "Bearer pod-token"})
        creds["SessionToken"] = creds.pop("Token")
        self.assertEqual(self.client("ec2", creds).describe_instances()
                         ["Reservations"], [])
        fetcher._sleep = lambda seconds: None
        with self.assertRaises(Exception):
            fetcher.retrieve_full_uri(url, headers={"Authorization": "wrong"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
