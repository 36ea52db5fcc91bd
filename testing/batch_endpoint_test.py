#!/usr/bin/python3
"""Tests of testing/batch-endpoint (the Batch, S3, CloudWatch Logs, IAM and
STS stand-ins) against an independent client: Debian's botocore signs the
requests and parses the answers with the real models, so a shape, signature
or error-format mistake in a stand-in shows up here.

Run with /usr/bin/python3 (it needs the python3-botocore package).
"""

import base64
import hashlib
import http.client
import json
import os
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# Imported first: it keeps botocore away from the user's AWS files, AWS
# variables and instance metadata.
from ec2_endpoint_test import ACCESS_KEY, REGION, SECRET_KEY  # noqa: E402

import botocore.session  # noqa: E402
from botocore.auth import S3SigV4Auth, SigV4Auth  # noqa: E402
from botocore.awsrequest import AWSRequest  # noqa: E402
from botocore.config import Config  # noqa: E402
from botocore.credentials import Credentials  # noqa: E402
from botocore.exceptions import ClientError  # noqa: E402

import loopback  # noqa: E402

ENDPOINT = os.path.join(HERE, "batch-endpoint")
BUCKET = "tavrin-123456789012-us-west-2"
IMAGE = "public.ecr.aws/docker/library/python:3.12-slim"
EXEC_ROLE = "arn:aws:iam::123456789012:role/tavrin-exec"
TRUST = json.dumps({"Version": "2012-10-17", "Statement": [{
    "Effect": "Allow", "Principal": {"Service": "ecs-tasks.amazonaws.com"},
    "Action": "sts:AssumeRole"}]})
MiB = 1024 * 1024


class Endpoint:
    """One batch-endpoint on a free port, with its own directory."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="batch-endpoint-test-")
        port_file = os.path.join(self.dir, "port")
        self.proc = loopback.Background(
            [ENDPOINT, "--port", "0", "--port-file", port_file, "--fast",
             "--state-dir", os.path.join(self.dir, "state")],
            os.path.join(self.dir, "endpoint.log"))
        self.port = loopback.wait_for_port_file(port_file, self.proc,
                                                "batch-endpoint")
        self.url = "http://127.0.0.1:%d" % self.port
        self.clients = []

    def stop(self):
        for client in self.clients:
            client.close()
        self.proc.stop()

    def control(self, path, doc=None):
        data = None if doc is None else json.dumps(doc).encode()
        req = urllib.request.Request(self.url + "/_control/" + path,
                                     data=data,
                                     method="GET" if doc is None else "POST")
        with urllib.request.urlopen(req, timeout=10) as resp:
            return json.loads(resp.read())

    def client(self, service, region=REGION, **config):
        config.setdefault("retries", {"total_max_attempts": 1})
        config.setdefault("read_timeout", 10)
        client = botocore.session.Session().create_client(
            service, region_name=region, endpoint_url=self.url,
            aws_access_key_id=ACCESS_KEY, aws_secret_access_key=SECRET_KEY,
            config=Config(**config))
        self.clients.append(client)
        return client

    def raw(self, service, method, path, body=b"", headers=None,
            region=REGION, secret=SECRET_KEY, send_body=None):
        """Sends one request signed by botocore (over `body`; `send_body`, when
        given, is sent instead). Returns (status, headers, body)."""
        req = AWSRequest(method=method, url=self.url + path, data=body,
                         headers=dict(headers or {}))
        auth = S3SigV4Auth if service == "s3" else SigV4Auth
        auth(Credentials(ACCESS_KEY, secret), service, region).add_auth(req)
        sent = dict(req.headers.items())
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path, body=send_body or body, headers=sent)
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()


class StandInTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ep = Endpoint()
        cls.s3 = cls.ep.client("s3")
        cls.batch = cls.ep.client("batch")
        cls.logs = cls.ep.client("logs")
        cls.iam = cls.ep.client("iam", "us-east-1")

    @classmethod
    def tearDownClass(cls):
        cls.ep.stop()

    def setUp(self):
        self.ep.control("reset", {})

    def assertError(self, code, status, call, *args, **kwargs):
        with self.assertRaises(ClientError) as caught:
            call(*args, **kwargs)
        err = caught.exception.response
        self.assertEqual(err["Error"]["Code"], code, err)
        self.assertEqual(err["ResponseMetadata"]["HTTPStatusCode"], status)
        return err

    def requests(self, service):
        return [r for r in self.ep.control("requests")["requests"]
                if r["service"] == service]


class SigningAndModelTest(StandInTest):
    def test_each_service_refuses_a_bad_signature_its_own_way(self):
        cases = [
            ("s3", "GET", "/" + BUCKET, b"", {}, 403, "SignatureDoesNotMatch"),
            ("batch", "POST", "/v1/describejobqueues", b"{}",
             {"Content-Type": "application/json"}, 403,
             "InvalidSignatureException"),
            ("logs", "POST", "/", b"{}",
             {"Content-Type": "application/x-amz-json-1.1",
              "X-Amz-Target": "Logs_20140328.DescribeLogGroups"}, 403,
             "InvalidSignatureException"),
            ("iam", "POST", "/", b"Action=ListRolePolicies&Version="
             b"2010-05-08&RoleName=r", {"Content-Type":
                                        "application/x-www-form-urlencoded"},
             403, "SignatureDoesNotMatch"),
        ]
        for service, method, path, body, headers, status, code in cases:
            with self.subTest(service=service):
                got, answer_headers, text = self.ep.raw(
                    service, method, path, body, headers,
                    region="us-east-1" if service == "iam" else REGION,
                    secret="wrong-secret")
                self.assertEqual(got, status, text)
                self.assertIn(code.encode(), text + json.dumps(
                    answer_headers).encode())

    def test_iam_is_signed_for_us_east_1_only(self):
        iam = self.ep.client("iam", "eu-west-1")
        self.assertError("SignatureDoesNotMatch", 403, iam.get_role,
                         RoleName="r")

    def test_s3_checks_the_payload_hash_and_content_md5(self):
        self.s3.create_bucket(Bucket=BUCKET, CreateBucketConfiguration={
            "LocationConstraint": REGION})
        # A correct signature over a hash that is not the body's.
        status, _, text = self.ep.raw("s3", "PUT", "/%s/k" % BUCKET,
                                      b"other", send_body=b"OTHER")
        self.assertEqual((status, b"XAmzContentSHA256Mismatch" in text),
                         (400, True), text)
        md5 = base64.b64encode(hashlib.md5(b"other").digest()).decode()
        status, _, text = self.ep.raw("s3", "PUT", "/%s/k" % BUCKET, b"data",
                                      headers={"Content-MD5": md5})
        self.assertEqual((status, b"BadDigest" in text), (400, True), text)
        # The configuration PUTs must carry a Content-MD5.
        status, _, text = self.ep.raw(
            "s3", "PUT", "/%s?encryption" % BUCKET,
            b"<ServerSideEncryptionConfiguration><Rule>"
            b"<ApplyServerSideEncryptionByDefault><SSEAlgorithm>AES256"
            b"</SSEAlgorithm></ApplyServerSideEncryptionByDefault></Rule>"
            b"</ServerSideEncryptionConfiguration>")
        self.assertEqual((status, b"Content-Md5" in text), (400, True), text)

    def test_requests_are_checked_against_the_models(self):
        cases = [
            ("batch", "/v1/submitjob", b'{"jobName": "j", "bogus": 1}',
             {"Content-Type": "application/json"}, "ClientException"),
            ("logs", "/", b'{"logGroupName": "g"}',
             {"Content-Type": "application/x-amz-json-1.1",
              "X-Amz-Target": "Logs_20140328.GetLogEvents"},
             "InvalidParameterException"),
            ("iam", "/", b"Action=GetRole&Version=2010-05-08&RoleName=r&"
             b"Bogus=1", {"Content-Type": "application/x-www-form-"
                          "urlencoded"}, "ValidationError"),
        ]
        for service, path, body, headers, code in cases:
            with self.subTest(service=service):
                status, answer_headers, text = self.ep.raw(
                    service, "POST", path, body, headers,
                    region="us-east-1" if service == "iam" else REGION)
                self.assertEqual(status, 400, text)
                self.assertIn(code.encode(), text)


class S3Test(StandInTest):
    def test_create_bucket_follows_the_location_rules(self):
        east = self.ep.client("s3", "us-east-1")
        east.create_bucket(Bucket="b-east")
        east.create_bucket(Bucket="b-east")  # us-east-1: 200 again
        self.assertError("InvalidLocationConstraint", 400, east.create_bucket,
                         Bucket="b-2", CreateBucketConfiguration={
                             "LocationConstraint": "us-east-1"})
        self.assertError("IllegalLocationConstraintException", 400,
                         self.s3.create_bucket, Bucket="b-west")
        self.s3.create_bucket(Bucket="b-west", CreateBucketConfiguration={
            "LocationConstraint": REGION})
        self.assertError("BucketAlreadyOwnedByYou", 409,
                         self.s3.create_bucket, Bucket="b-west",
                         CreateBucketConfiguration={
                             "LocationConstraint": REGION})
        self.ep.control("s3/foreign_bucket", {"name": "taken"})
        self.assertError("BucketAlreadyExists", 409, self.s3.create_bucket,
                         Bucket="taken", CreateBucketConfiguration={
                             "LocationConstraint": REGION})
        self.assertError("403", 403, self.s3.head_bucket, Bucket="taken")
        self.assertError("404", 404, self.s3.head_bucket, Bucket="nope")
        # A bucket answers only in its own region, and says which (botocore
        # follows that to the right region by itself).
        status, headers, text = self.ep.raw("s3", "HEAD", "/b-west",
                                            region="us-east-1")
        self.assertEqual((status, text), (400, b""))
        self.assertEqual(headers["x-amz-bucket-region"], REGION)
        status, headers, text = self.ep.raw("s3", "GET",
                                            "/b-west?list-type=2",
                                            region="us-east-1")
        self.assertEqual(status, 400)
        self.assertIn(b"<Code>AuthorizationHeaderMalformed</Code>", text)
        self.assertIn(b"<Region>us-west-2</Region>", text)
        self.assertEqual(east.list_objects_v2(Bucket="b-west")["KeyCount"], 0)
        self.assertError("InvalidBucketName", 400, self.s3.create_bucket,
                         Bucket="Bad_Name", CreateBucketConfiguration={
                             "LocationConstraint": REGION})

    def test_bucket_configuration_round_trips(self):
        self.s3.create_bucket(Bucket=BUCKET, CreateBucketConfiguration={
            "LocationConstraint": REGION})
        self.assertError("NoSuchPublicAccessBlockConfiguration", 404,
                         self.s3.get_public_access_block, Bucket=BUCKET)
        block = {"BlockPublicAcls": True, "IgnorePublicAcls": True,
                 "BlockPublicPolicy": True, "RestrictPublicBuckets": True}
        self.s3.put_public_access_block(
            Bucket=BUCKET, PublicAccessBlockConfiguration=block)
        self.assertEqual(self.s3.get_public_access_block(Bucket=BUCKET)[
            "PublicAccessBlockConfiguration"], block)
        self.s3.put_bucket_encryption(
            Bucket=BUCKET, ServerSideEncryptionConfiguration={"Rules": [{
                "ApplyServerSideEncryptionByDefault": {
                    "SSEAlgorithm": "AES256"}}]})
        rule = self.s3.get_bucket_encryption(Bucket=BUCKET)[
            "ServerSideEncryptionConfiguration"]["Rules"][0]
        self.assertEqual(rule["ApplyServerSideEncryptionByDefault"][
            "SSEAlgorithm"], "AES256")
        self.s3.put_bucket_lifecycle_configuration(
            Bucket=BUCKET, LifecycleConfiguration={"Rules": [{
                "ID": "expire-jobs", "Filter": {"Prefix": "jobs/"},
                "Status": "Enabled", "Expiration": {"Days": 7},
                "AbortIncompleteMultipartUpload": {
                    "DaysAfterInitiation": 1}}]})
        rules = self.s3.get_bucket_lifecycle_configuration(Bucket=BUCKET)[
            "Rules"]
        self.assertEqual(rules[0]["Expiration"]["Days"], 7)
        self.assertEqual(rules[0]["Filter"]["Prefix"], "jobs/")

    def test_objects_ranges_listings_and_deletes(self):
        self.s3.create_bucket(Bucket=BUCKET, CreateBucketConfiguration={
            "LocationConstraint": REGION})
        put = self.s3.put_object(Bucket=BUCKET, Key="jobs/j 1/a+b.txt",
                                 Body=b"0123456789", Metadata={"k": "v"})
        self.assertEqual(put["ServerSideEncryption"], "AES256")
        got = self.s3.get_object(Bucket=BUCKET, Key="jobs/j 1/a+b.txt",
                                 Range="bytes=2-5", IfMatch=put["ETag"])
        self.assertEqual(got["Body"].read(), b"2345")
        self.assertEqual(got["ContentRange"], "bytes 2-5/10")
        self.assertEqual(got["Metadata"], {"k": "v"})
        self.assertError("PreconditionFailed", 412, self.s3.get_object,
                         Bucket=BUCKET, Key="jobs/j 1/a+b.txt",
                         IfMatch='"other"')
        self.assertError("InvalidRange", 416, self.s3.get_object,
                         Bucket=BUCKET, Key="jobs/j 1/a+b.txt",
                         Range="bytes=20-30")
        self.assertEqual(self.s3.head_object(
            Bucket=BUCKET, Key="jobs/j 1/a+b.txt")["ContentLength"], 10)
        self.assertError("NoSuchKey", 404, self.s3.get_object, Bucket=BUCKET,
                         Key="jobs/none")
        self.assertError("404", 404, self.s3.head_object, Bucket=BUCKET,
                         Key="jobs/none")
        for i in range(5):
            self.s3.put_object(Bucket=BUCKET, Key="jobs/j2/f%d" % i, Body=b"")
        page = self.s3.list_objects_v2(Bucket=BUCKET, Prefix="jobs/",
                                       Delimiter="/")
        self.assertEqual([p["Prefix"] for p in page["CommonPrefixes"]],
                         ["jobs/j 1/", "jobs/j2/"])
        keys, token = [], None
        while True:
            args = {"Bucket": BUCKET, "Prefix": "jobs/j2/", "MaxKeys": 2}
            if token:
                args["ContinuationToken"] = token
            page = self.s3.list_objects_v2(**args)
            keys += [o["Key"] for o in page.get("Contents", [])]
            if not page["IsTruncated"]:
                break
            token = page["NextContinuationToken"]
        self.assertEqual(keys, ["jobs/j2/f%d" % i for i in range(5)])
        deleted = self.s3.delete_objects(Bucket=BUCKET, Delete={
            "Objects": [{"Key": k} for k in keys + ["jobs/absent"]]})
        self.assertEqual(len(deleted["Deleted"]), 6)
        self.s3.delete_object(Bucket=BUCKET, Key="jobs/absent")
        self.assertNotIn("Contents", self.s3.list_objects_v2(
            Bucket=BUCKET, Prefix="jobs/j2/"))

    def test_multipart_uploads_as_s3_checks_them(self):
        self.s3.create_bucket(Bucket=BUCKET, CreateBucketConfiguration={
            "LocationConstraint": REGION})
        key = "jobs/j/bundle.tar"
        upload = self.s3.create_multipart_upload(Bucket=BUCKET, Key=key)[
            "UploadId"]
        data = [b"a" * (5 * MiB), b"b" * (5 * MiB), b"c" * 100]
        parts = []
        for n, chunk in enumerate(data, 1):
            etag = self.s3.upload_part(Bucket=BUCKET, Key=key, UploadId=upload,
                                       PartNumber=n, Body=chunk)["ETag"]
            parts.append({"PartNumber": n, "ETag": etag})
        self.assertError("InvalidPartOrder", 400,
                         self.s3.complete_multipart_upload, Bucket=BUCKET,
                         Key=key, UploadId=upload,
                         MultipartUpload={"Parts": parts[::-1]})
        self.assertError("InvalidPart", 400,
                         self.s3.complete_multipart_upload, Bucket=BUCKET,
                         Key=key, UploadId=upload, MultipartUpload={
                             "Parts": [{"PartNumber": 1, "ETag": '"x"'}]})
        done = self.s3.complete_multipart_upload(
            Bucket=BUCKET, Key=key, UploadId=upload,
            MultipartUpload={"Parts": parts})
        digest = hashlib.md5(b"".join(hashlib.md5(d).digest()
                                      for d in data)).hexdigest()
        self.assertEqual(done["ETag"], '"%s-3"' % digest)
        self.assertEqual(self.s3.get_object(Bucket=BUCKET, Key=key)[
            "Body"].read(), b"".join(data))
        self.assertError("NoSuchUpload", 404, self.s3.upload_part,
                         Bucket=BUCKET, Key=key, UploadId=upload,
                         PartNumber=1, Body=b"x")
        # Every part but the last is at least 5 MiB.
        upload = self.s3.create_multipart_upload(Bucket=BUCKET, Key=key)[
            "UploadId"]
        small = [{"PartNumber": n, "ETag": self.s3.upload_part(
            Bucket=BUCKET, Key=key, UploadId=upload, PartNumber=n,
            Body=b"s")["ETag"]} for n in (1, 2)]
        self.assertError("EntityTooSmall", 400,
                         self.s3.complete_multipart_upload, Bucket=BUCKET,
                         Key=key, UploadId=upload,
                         MultipartUpload={"Parts": small})
        self.s3.abort_multipart_upload(Bucket=BUCKET, Key=key,
                                       UploadId=upload)
        self.assertEqual(self.ep.control("s3")["buckets"][0]["uploads"], [])


class LogsAndIAMTest(StandInTest):
    def test_forward_tokens_repeat_at_the_end(self):
        self.ep.control("logs/config", {"lag_seconds": 0})
        group, stream = "/aws/batch/job", "d/default/t1"
        self.assertError("ResourceNotFoundException", 400,
                         self.logs.get_log_events, logGroupName=group,
                         logStreamName=stream, startFromHead=True)
        self.logs.create_log_group(logGroupName=group)
        self.assertError("ResourceAlreadyExistsException", 400,
                         self.logs.create_log_group, logGroupName=group)
        self.logs.create_log_stream(logGroupName=group, logStreamName=stream)
        now = int(time.time() * 1000)
        self.logs.put_log_events(logGroupName=group, logStreamName=stream,
                                 logEvents=[{"timestamp": now + i,
                                             "message": "line %d" % i}
                                            for i in range(3)])
        page = self.logs.get_log_events(logGroupName=group,
                                        logStreamName=stream,
                                        startFromHead=True, limit=2)
        self.assertEqual([e["message"] for e in page["events"]],
                         ["line 0", "line 1"])
        page = self.logs.get_log_events(
            logGroupName=group, logStreamName=stream, startFromHead=True,
            nextToken=page["nextForwardToken"])
        self.assertEqual([e["message"] for e in page["events"]], ["line 2"])
        token = page["nextForwardToken"]
        again = self.logs.get_log_events(logGroupName=group,
                                         logStreamName=stream,
                                         startFromHead=True, nextToken=token)
        self.assertEqual((again["events"], again["nextForwardToken"]),
                         ([], token))
        self.assertError("InvalidParameterException", 400,
                         self.logs.get_log_events, logGroupName=group,
                         logStreamName=stream, nextToken=token)
        # Newest first without startFromHead.
        latest = self.logs.get_log_events(logGroupName=group,
                                          logStreamName=stream, limit=1)
        self.assertEqual(latest["events"][0]["message"], "line 2")

    def test_events_are_readable_after_the_lag(self):
        self.ep.control("logs/config", {"lag_seconds": 3})
        self.logs.create_log_group(logGroupName="g")
        self.logs.create_log_stream(logGroupName="g", logStreamName="s")
        written = time.monotonic()
        self.logs.put_log_events(logGroupName="g", logStreamName="s",
                                 logEvents=[{"timestamp": 1, "message": "x"}])
        first = self.logs.get_log_events(logGroupName="g", logStreamName="s",
                                         startFromHead=True)
        self.assertEqual(first["events"], [])
        token = first["nextForwardToken"]
        while True:
            page = self.logs.get_log_events(logGroupName="g",
                                            logStreamName="s",
                                            startFromHead=True,
                                            nextToken=token)
            if page["events"]:
                break
            self.assertEqual(page["nextForwardToken"], token)
            self.assertLess(time.monotonic() - written, 10)
            time.sleep(0.1)
        self.assertGreaterEqual(time.monotonic() - written, 3)

    def test_roles_and_policies(self):
        self.assertError("NoSuchEntity", 404, self.iam.get_role,
                         RoleName="tavrin-job")
        role = self.iam.create_role(RoleName="tavrin-job",
                                    AssumeRolePolicyDocument=TRUST,
                                    Tags=[{"Key": "app", "Value": "tavrin"}])
        self.assertEqual(role["Role"]["Arn"],
                         "arn:aws:iam::123456789012:role/tavrin-job")
        self.assertError("EntityAlreadyExists", 409, self.iam.create_role,
                         RoleName="TAVRIN-JOB", AssumeRolePolicyDocument=TRUST)
        got = self.iam.get_role(RoleName="tavrin-job")["Role"]
        # botocore decodes the URL-encoded policy into a document.
        self.assertEqual(got["AssumeRolePolicyDocument"], json.loads(TRUST))
        self.assertError("MalformedPolicyDocument", 400,
                         self.iam.put_role_policy, RoleName="tavrin-job",
                         PolicyName="p", PolicyDocument="{not json")
        self.iam.put_role_policy(RoleName="tavrin-job", PolicyName="bucket",
                                 PolicyDocument=json.dumps({
                                     "Version": "2012-10-17",
                                     "Statement": [{"Effect": "Allow",
                                                    "Action": "s3:GetObject",
                                                    "Resource": "*"}]}))
        policy = self.iam.get_role_policy(RoleName="tavrin-job",
                                          PolicyName="bucket")
        self.assertEqual(policy["PolicyDocument"]["Statement"][0]["Action"],
                         "s3:GetObject")
        arn = ("arn:aws:iam::aws:policy/service-role/"
               "AmazonECSTaskExecutionRolePolicy")
        self.iam.attach_role_policy(RoleName="tavrin-job", PolicyArn=arn)
        self.iam.attach_role_policy(RoleName="tavrin-job", PolicyArn=arn)
        self.assertEqual([p["PolicyArn"] for p in
                          self.iam.list_attached_role_policies(
                              RoleName="tavrin-job")["AttachedPolicies"]],
                         [arn])
        self.iam.create_service_linked_role(
            AWSServiceName="batch.amazonaws.com")
        err = self.assertError("InvalidInput", 400,
                               self.iam.create_service_linked_role,
                               AWSServiceName="batch.amazonaws.com")
        self.assertIn("has been taken", err["Error"]["Message"])
        sts = self.ep.client("sts")
        self.assertEqual(sts.get_caller_identity()["Account"], "123456789012")


class BatchTest(StandInTest):
    """Jobs on a Fargate queue, with the timing --fast gives unless a test
    sets its own."""

    def setUp(self):
        super().setUp()
        self.batch.create_compute_environment(
            computeEnvironmentName="tavrin-fargate", type="MANAGED",
            computeResources={"type": "FARGATE", "maxvCpus": 4,
                              "subnets": ["subnet-1"],
                              "securityGroupIds": ["sg-1"]})
        self.wait_for(lambda: self.batch.describe_compute_environments()[
            "computeEnvironments"][0]["status"] == "VALID")
        self.batch.create_job_queue(
            jobQueueName="tavrin", priority=1, computeEnvironmentOrder=[
                {"order": 1, "computeEnvironment": "tavrin-fargate"}])
        self.wait_for(lambda: self.batch.describe_job_queues()["jobQueues"][
            0]["status"] == "VALID")
        self.register()

    def register(self, name="tavrin-py312", **props):
        container = {"image": IMAGE, "executionRoleArn": EXEC_ROLE,
                     "command": ["python", "-c", "print('default')"],
                     "resourceRequirements": [
                         {"type": "VCPU", "value": "0.25"},
                         {"type": "MEMORY", "value": "512"}],
                     "networkConfiguration": {"assignPublicIp": "ENABLED"}}
        container.update(props)
        return self.batch.register_job_definition(
            jobDefinitionName=name, type="container",
            platformCapabilities=["FARGATE"], containerProperties=container)

    def wait_for(self, predicate, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.05)
        self.fail("timed out waiting")

    def job(self, job_id):
        return self.batch.describe_jobs(jobs=[job_id])["jobs"][0]

    def run_job(self, code, wait=20, **submit):
        submit.setdefault("jobName", "tavrin-j1")
        submit.setdefault("jobQueue", "tavrin")
        submit.setdefault("jobDefinition", "tavrin-py312")
        if code is not None:
            submit.setdefault("containerOverrides", {})["command"] = [
                "python", "-u", "-c", code]
        job_id = self.batch.submit_job(**submit)["jobId"]
        self.wait_for(lambda: self.job(job_id)["status"] in
                      ("SUCCEEDED", "FAILED"), wait)
        return self.job(job_id)

    def output(self, job):
        stream = job["container"]["logStreamName"]
        events = self.logs.get_log_events(logGroupName="/aws/batch/job",
                                          logStreamName=stream,
                                          startFromHead=True)["events"]
        return [e["message"] for e in events]

    def test_set_up_checks(self):
        self.assertError("ClientException", 400, self.batch.create_job_queue,
                         jobQueueName="q2", priority=1,
                         computeEnvironmentOrder=[{
                             "order": 1, "computeEnvironment": "none"}])
        self.assertError("ClientException", 400,
                         self.batch.create_compute_environment,
                         computeEnvironmentName="bad", type="MANAGED",
                         computeResources={"type": "FARGATE", "maxvCpus": 4,
                                           "subnets": ["subnet-1"]})
        self.assertError("ClientException", 400, self.register,
                         executionRoleArn="")
        second = self.register()
        self.assertEqual(second["revision"], 2)
        self.batch.deregister_job_definition(jobDefinition="tavrin-py312:1")
        active = self.batch.describe_job_definitions(
            jobDefinitionName="tavrin-py312", status="ACTIVE")[
                "jobDefinitions"]
        self.assertEqual([d["revision"] for d in active], [2])
        self.assertError("ClientException", 400, self.batch.submit_job,
                         jobName="j", jobQueue="tavrin",
                         jobDefinition="tavrin-py312:1")
        self.assertError("ClientException", 400, self.batch.submit_job,
                         jobName="j", jobQueue="nope",
                         jobDefinition="tavrin-py312")
        self.assertError("ClientException", 400, self.batch.submit_job,
                         jobName="j", jobQueue="tavrin",
                         jobDefinition="tavrin-py312",
                         timeout={"attemptDurationSeconds": 30})

    def test_a_job_walks_the_states_and_writes_its_output(self):
        self.ep.control("batch/config", {"submitted_seconds": 0.3,
                                         "runnable_seconds": 0.3,
                                         "starting_seconds": 0.3})
        code = ("import os, sys, time; print('out', os.environ['TAVRIN_X']);"
                "print('err', file=sys.stderr); time.sleep(0.5);"
                "print(os.environ['AWS_BATCH_JOB_ATTEMPT'],"
                "os.environ['AWS_BATCH_JQ_NAME'], os.environ['AWS_REGION'])")
        job_id = self.batch.submit_job(
            jobName="tavrin-j1", jobQueue="tavrin",
            jobDefinition="tavrin-py312",
            containerOverrides={"command": ["python", "-u", "-c", code],
                                "environment": [{"name": "TAVRIN_X",
                                                 "value": "42"}]})["jobId"]
        seen = []
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            job = self.job(job_id)
            if not seen or seen[-1] != job["status"]:
                seen.append(job["status"])
            if job["status"] in ("SUCCEEDED", "FAILED"):
                break
            time.sleep(0.05)
        walk = ["SUBMITTED", "RUNNABLE", "STARTING", "RUNNING", "SUCCEEDED"]
        history = [j for j in self.ep.control("batch")["regions"][REGION][
            "jobs"] if j["jobId"] == job_id][0]["history"]
        self.assertEqual([h["status"] for h in history], walk)
        # What DescribeJobs showed on the way went the same way (a slow
        # poll may miss a state, never reorder them).
        self.assertEqual(seen, [s for s in walk if s in seen])
        self.assertGreaterEqual(len(seen), 3)
        self.assertEqual(job["container"]["exitCode"], 0)
        self.assertTrue(job["container"]["logStreamName"].startswith(
            "tavrin-py312/default/"))
        self.assertLessEqual(job["createdAt"], job["startedAt"])
        self.assertLessEqual(job["startedAt"], job["stoppedAt"])
        self.assertEqual(self.output(job), ["out 42", "err",
                                            "1 tavrin us-west-2"])

    def test_exit_codes_and_retry_strategies(self):
        code = "import os, sys; print(os.environ['AWS_BATCH_JOB_ATTEMPT']);" \
               "sys.exit(3)"
        # No rule matches: retried until the attempts run out.
        job = self.run_job(code, retryStrategy={"attempts": 2})
        self.assertEqual(job["status"], "FAILED")
        self.assertEqual(job["statusReason"],
                         "Essential container in task exited")
        self.assertEqual([a["container"]["exitCode"] for a in
                          job["attempts"]], [3, 3])
        self.assertEqual(self.output(job), ["2"])
        # An EXIT rule on the exit code: one attempt.
        job = self.run_job(code, jobName="tavrin-j2", retryStrategy={
            "attempts": 3, "evaluateOnExit": [
                {"onExitCode": "3", "action": "EXIT"}]})
        self.assertEqual(len(job["attempts"]), 1)
        # Success ends the retries.
        job = self.run_job("print('ok')", jobName="tavrin-j3",
                           retryStrategy={"attempts": 3})
        self.assertEqual((job["status"], len(job["attempts"])),
                         ("SUCCEEDED", 1))

    def test_timeout_and_terminate_stop_the_process(self):
        self.ep.control("batch/config", {"timeout_scale": 0.01,
                                         "stop_grace_seconds": 5})
        job = self.run_job("import time; print('up'); time.sleep(60)",
                           timeout={"attemptDurationSeconds": 60},
                           retryStrategy={"attempts": 3})
        self.assertEqual(job["statusReason"],
                         "Job attempt duration exceeded timeout")
        self.assertEqual(len(job["attempts"]), 1)  # a timeout is not retried
        self.assertEqual(job["container"]["exitCode"], 143)

        job_id = self.batch.submit_job(
            jobName="tavrin-j2", jobQueue="tavrin",
            jobDefinition="tavrin-py312", containerOverrides={
                "command": ["python", "-u", "-c",
                            "import time; print('up', flush=True);"
                            "time.sleep(60)"]})["jobId"]
        self.wait_for(lambda: self.job(job_id)["status"] == "RUNNING")
        pid = [j for j in self.ep.control("batch")["regions"][REGION]["jobs"]
               if j["jobId"] == job_id][0]["pid"]
        self.batch.terminate_job(jobId=job_id, reason="cancelled by the user")
        self.wait_for(lambda: self.job(job_id)["status"] == "FAILED")
        job = self.job(job_id)
        self.assertEqual(job["statusReason"], "cancelled by the user")
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)
        # Terminating an ended job changes nothing.
        self.batch.terminate_job(jobId=job_id, reason="again")
        self.assertEqual(self.job(job_id)["statusReason"],
                         "cancelled by the user")

    def test_jobs_that_cannot_run(self):
        # Invalid Fargate pair: RUNNABLE with Batch's reason; terminating it
        # fails it at once.
        job_id = self.batch.submit_job(
            jobName="tavrin-big", jobQueue="tavrin",
            jobDefinition="tavrin-py312", containerOverrides={
                "resourceRequirements": [{"type": "VCPU", "value": "1"},
                                         {"type": "MEMORY", "value": "512"}]})[
            "jobId"]
        self.wait_for(lambda: self.job(job_id).get("statusReason", "")
                      .startswith("MISCONFIGURATION:JOB_RESOURCE_REQUIREMENT"))
        self.assertEqual(self.job(job_id)["status"], "RUNNABLE")
        self.batch.terminate_job(jobId=job_id, reason="waited too long")
        self.assertEqual(self.job(job_id)["status"], "FAILED")
        self.assertEqual(self.job(job_id)["attempts"], [])
        # No public IP and no NAT: the image cannot be pulled.
        self.register(networkConfiguration={"assignPublicIp": "DISABLED"})
        job = self.run_job("print(1)", jobName="tavrin-nat")
        self.assertEqual(job["statusReason"], "Task failed to start")
        self.assertIn("CannotPullContainerError",
                      job["attempts"][0]["container"]["reason"])
        self.assertNotIn("exitCode", job["attempts"][0]["container"])
        self.register(image="public.ecr.aws/docker/library/python:3.99-slim")
        job = self.run_job("print(1)", jobName="tavrin-tag")
        self.assertIn("not found", job["attempts"][0]["container"]["reason"])

    def test_faults_and_retries_on_them(self):
        retry = {"attempts": 2, "evaluateOnExit": [
            {"onStatusReason": "Task failed to start", "action": "RETRY"},
            {"onStatusReason": "Your Spot Task was interrupted.",
             "action": "RETRY"},
            {"onReason": "*", "action": "EXIT"}]}
        self.ep.control("batch/fault", {"kind": "image_pull",
                                        "job_name": "tavrin-pull"})
        job = self.run_job("print('ran')", jobName="tavrin-pull",
                           retryStrategy=retry)
        self.assertEqual(job["status"], "SUCCEEDED")
        self.assertEqual(job["attempts"][0]["statusReason"],
                         "Task failed to start")
        self.ep.control("batch/fault", {"kind": "spot_interruption",
                                        "after_seconds": 0.3})
        job = self.run_job("import time; time.sleep(2); print('done')",
                           jobName="tavrin-spot", retryStrategy=retry)
        self.assertEqual(job["status"], "SUCCEEDED")
        self.assertEqual(job["attempts"][0]["statusReason"],
                         "Your Spot Task was interrupted.")
        self.assertEqual(job["attempts"][0]["container"]["exitCode"], 143)
        self.ep.control("batch/fault", {"kind": "stuck_runnable"})
        job_id = self.batch.submit_job(jobName="tavrin-stuck",
                                       jobQueue="tavrin",
                                       jobDefinition="tavrin-py312")["jobId"]
        self.wait_for(lambda: self.job(job_id).get("statusReason", "")
                      .startswith("CAPACITY:"))
        self.assertEqual(self.job(job_id)["status"], "RUNNABLE")

    def test_array_jobs(self):
        code = ("import os, sys; i = int(os.environ["
                "'AWS_BATCH_JOB_ARRAY_INDEX']); print(i, os.environ["
                "'AWS_BATCH_JOB_ARRAY_SIZE']); sys.exit(1 if i == 2 else 0)")
        parent = self.run_job(code, arrayProperties={"size": 3})
        self.assertEqual(parent["status"], "FAILED")
        self.assertEqual(parent["arrayProperties"]["size"], 3)
        self.assertEqual(parent["arrayProperties"]["statusSummary"][
            "SUCCEEDED"], 2)
        children = self.batch.list_jobs(arrayJobId=parent["jobId"],
                                        jobStatus="SUCCEEDED")[
                                            "jobSummaryList"]
        self.assertEqual(sorted(c["arrayProperties"]["index"]
                                for c in children), [0, 1])
        child = self.job(parent["jobId"] + ":1")
        self.assertEqual(self.output(child), ["1 3"])

    def test_list_jobs_finds_a_job_by_name(self):
        self.run_job("print(1)", jobName="tavrin-abc")
        self.assertEqual(self.batch.list_jobs(jobQueue="tavrin")[
            "jobSummaryList"], [])  # only RUNNING without a filter
        found = self.batch.list_jobs(jobQueue="tavrin", filters=[
            {"name": "JOB_NAME", "values": ["TAVRIN-ABC"]}])["jobSummaryList"]
        self.assertEqual([j["jobName"] for j in found], ["tavrin-abc"])
        self.assertEqual(len(self.batch.list_jobs(jobQueue="tavrin", filters=[
            {"name": "JOB_NAME", "values": ["tavrin-*"]}])[
                "jobSummaryList"]), 1)

    def test_job_role_credentials_reach_s3_within_the_policy(self):
        self.s3.create_bucket(Bucket=BUCKET, CreateBucketConfiguration={
            "LocationConstraint": REGION})
        self.iam.create_role(RoleName="tavrin-job",
                             AssumeRolePolicyDocument=TRUST)
        self.iam.put_role_policy(
            RoleName="tavrin-job", PolicyName="bucket",
            PolicyDocument=json.dumps({"Version": "2012-10-17", "Statement": [{
                "Effect": "Allow", "Action": ["s3:PutObject"],
                "Resource": "arn:aws:s3:::%s/jobs/j1/*" % BUCKET}]}))
        self.register(jobRoleArn="arn:aws:iam::123456789012:role/tavrin-job")
        # The container uses this machine's botocore, which reads the
        # container credentials and AWS_ENDPOINT_URL... except that 1.29
        # does not read AWS_ENDPOINT_URL, so the script passes it.
        code = (
            "import os, botocore.session\n"
            "from botocore.exceptions import ClientError\n"
            "s3 = botocore.session.get_session().create_client('s3', "
            "endpoint_url=os.environ['AWS_ENDPOINT_URL'])\n"
            "s3.put_object(Bucket='%s', Key='jobs/j1/out', Body=b'r')\n"
            "try:\n"
            "    s3.put_object(Bucket='%s', Key='jobs/j2/out', Body=b'r')\n"
            "except ClientError as e:\n"
            "    print(e.response['Error']['Code'])\n" % (BUCKET, BUCKET))
        job = self.run_job(code, jobName="tavrin-role")
        self.assertEqual(job["status"], "SUCCEEDED", self.output(job))
        self.assertEqual(self.output(job), ["AccessDenied"])
        self.assertEqual(base64.b64decode(self.ep.control(
            "s3/object?bucket=%s&key=jobs/j1/out" % BUCKET)["base64"]), b"r")


if __name__ == "__main__":
    unittest.main()
