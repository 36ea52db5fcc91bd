#!/usr/bin/python3
"""Tests of testing/ec2-endpoint against an independent client: Debian's
botocore signs the requests and parses the answers with the real EC2 model,
so a shape or signature mistake in the endpoint shows up here rather than as
a puzzling failure in our own client's tests.

Run with /usr/bin/python3 (it needs the python3-botocore package).
"""

import datetime
import hashlib
import http.client
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from unittest import mock

# Keep botocore away from the user's AWS files and from instance metadata.
os.environ["AWS_CONFIG_FILE"] = os.devnull
os.environ["AWS_SHARED_CREDENTIALS_FILE"] = os.devnull
os.environ["AWS_EC2_METADATA_DISABLED"] = "true"
for var in ("AWS_PROFILE", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
            "AWS_SESSION_TOKEN", "AWS_DEFAULT_REGION", "AWS_REGION"):
    os.environ.pop(var, None)

import botocore.auth  # noqa: E402
import botocore.session  # noqa: E402
from botocore.auth import SigV4Auth  # noqa: E402
from botocore.awsrequest import AWSRequest  # noqa: E402
from botocore.config import Config  # noqa: E402
from botocore.credentials import Credentials  # noqa: E402
from botocore.exceptions import ClientError, ReadTimeoutError  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ENDPOINT = os.path.join(HERE, "ec2-endpoint")
HARNESS = os.path.join(HERE, "sshd-harness")
ACCESS_KEY = "AKIDTAVRINTEST"
SECRET_KEY = "tavrin-test-secret"
REGION = "us-west-2"
IMAGE = "ami-0828a1066dc750737"
FORM = "application/x-www-form-urlencoded; charset=utf-8"


def wait_for_file(path, proc, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                text = f.read().strip()
            if text:
                return text
        if proc.poll() is not None:
            raise RuntimeError("process exited with %d before writing %s" %
                               (proc.returncode, path))
        time.sleep(0.01)
    raise RuntimeError("%s not written within %d s" % (path, timeout))


class EndpointProcess:
    """One endpoint on a free port, with its own temp dir."""

    def __init__(self, *extra):
        self.dir = tempfile.mkdtemp(prefix="ec2-endpoint-test-")
        self.authorized_keys = os.path.join(self.dir, "authorized_keys")
        port_file = os.path.join(self.dir, "port")
        self.log = open(os.path.join(self.dir, "endpoint.log"), "w+")
        self.proc = subprocess.Popen(
            [ENDPOINT, "--port", "0", "--port-file", port_file,
             "--authorized-keys", self.authorized_keys] + list(extra),
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        self.port = int(wait_for_file(port_file, self.proc))
        self.url = "http://127.0.0.1:%d" % self.port
        self.clients = []

    def stop(self):
        for client in self.clients:
            client.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def control(self, path, doc=None):
        data = None if doc is None else json.dumps(doc).encode()
        req = urllib.request.Request(self.url + "/_control/" + path, data=data,
                                     method="GET" if doc is None else "POST")
        try:
            with urllib.request.urlopen(req, timeout=10) as resp:
                return resp.status, json.loads(resp.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    def get(self, path):
        status, doc = self.control(path)
        assert status == 200, (status, doc)
        return doc

    def post(self, path, doc):
        status, answer = self.control(path, doc)
        assert status == 200, (status, answer)
        return answer

    def client(self, region=REGION, service="ec2", **config):
        config.setdefault("retries", {"total_max_attempts": 1})
        config.setdefault("connect_timeout", 5)
        config.setdefault("read_timeout", 10)
        session = botocore.session.Session()
        client = session.create_client(
            service, region_name=region, endpoint_url=self.url,
            aws_access_key_id=ACCESS_KEY, aws_secret_access_key=SECRET_KEY,
            config=Config(**config))
        self.clients.append(client)
        return client

    def raw(self, body, access_key=ACCESS_KEY, secret_key=SECRET_KEY,
            token=None, region=REGION, service="ec2", mutate=None,
            send_body=None, headers=None):
        """POSTs `body` signed by botocore (with `headers`, else a form's
        content type); `mutate(headers)` may then change the headers,
        `send_body` replaces the bytes sent."""
        req = AWSRequest(method="POST", url=self.url + "/", data=body,
                         headers=headers or {"Content-Type": FORM})
        SigV4Auth(Credentials(access_key, secret_key, token), service,
                  region).add_auth(req)
        headers = dict(req.headers.items())
        if mutate:
            mutate(headers)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("POST", "/", body=send_body or body, headers=headers)
            resp = conn.getresponse()
            return resp.status, resp.read().decode()
        finally:
            conn.close()


    def raw_json(self, target, doc, service, region):
        """POSTs `doc` as a signed JSON 1.1 call of `target`; returns the
        status and the parsed answer."""
        body = json.dumps(doc)
        status, text = self.raw(body, region=region, service=service,
                                headers={
                                    "X-Amz-Target": target,
                                    "Content-Type":
                                        "application/x-amz-json-1.1"})
        return status, json.loads(text)


def newest_jammy_image(client, arch="x86_64"):
    """The id of the newest available Canonical 22.04 server image the
    client's region has for `arch`."""
    images = client.describe_images(
        Owners=["099720109477"], Filters=[
            {"Name": "name",
             "Values": ["ubuntu/images/hvm-ssd/ubuntu-jammy-22.04-*-server-*"]},
            {"Name": "architecture", "Values": [arch]},
            {"Name": "state", "Values": ["available"]}])["Images"]
    return max(images, key=lambda i: i["CreationDate"])["ImageId"]


def error_code(xml):
    start = xml.find("<Code>")
    return xml[start + 6:xml.find("</Code>")] if start >= 0 else None


class EndpointTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ep = EndpointProcess()
        cls.ec2 = cls.ep.client()

    @classmethod
    def tearDownClass(cls):
        cls.ep.stop()

    def setUp(self):
        self.ep.post("reset", {"keypairs": True})

    def launch(self, **kwargs):
        args = dict(ImageId=IMAGE, InstanceType="t2.micro", MinCount=1,
                    MaxCount=1)
        args.update(kwargs)
        return self.ec2.run_instances(**args)["Instances"][0]

    def describe(self, instance_id):
        answer = self.ec2.describe_instances(InstanceIds=[instance_id])
        return answer["Reservations"][0]["Instances"][0]

    def assertClientError(self, code, status, call, *args, **kwargs):
        with self.assertRaises(ClientError) as caught:
            call(*args, **kwargs)
        err = caught.exception.response
        self.assertEqual(err["Error"]["Code"], code)
        self.assertEqual(err["ResponseMetadata"]["HTTPStatusCode"], status)
        self.assertTrue(err["ResponseMetadata"].get("RequestId"))
        return err

    # ------------------------------------------------------------ lifecycle

    def test_instance_lifecycle(self):
        self.ec2.create_key_pair(KeyName="zelto")
        inst = self.launch(
            KeyName="zelto", ClientToken="tok-1",
            TagSpecifications=[{"ResourceType": "instance", "Tags": [
                {"Key": "Name", "Value": "tavrin job 7"},
                {"Key": "tavrin:job", "Value": "7"}]}])
        iid = inst["InstanceId"]
        self.assertRegex(iid, r"^i-[0-9a-f]{17}$")
        self.assertEqual(inst["State"], {"Code": 0, "Name": "pending"})
        self.assertNotIn("PublicIpAddress", inst)
        self.assertEqual(inst["ImageId"], IMAGE)
        self.assertEqual(inst["InstanceType"], "t2.micro")
        self.assertEqual(inst["KeyName"], "zelto")
        self.assertEqual(inst["ClientToken"], "tok-1")
        self.assertEqual(inst["Placement"]["AvailabilityZone"], "us-west-2a")
        self.assertTrue(inst["PrivateIpAddress"])
        self.assertTrue(inst["LaunchTime"])
        self.assertEqual({t["Key"]: t["Value"] for t in inst["Tags"]},
                         {"Name": "tavrin job 7", "tavrin:job": "7"})

        # Pending for one poll (the default), then running at 127.0.0.1.
        polled = self.describe(iid)
        self.assertEqual(polled["State"]["Name"], "pending")
        polled = self.describe(iid)
        self.assertEqual(polled["State"], {"Code": 16, "Name": "running"})
        self.assertEqual(polled["PublicIpAddress"], "127.0.0.1")

        answer = self.ec2.terminate_instances(InstanceIds=[iid])
        change = answer["TerminatingInstances"][0]
        self.assertEqual(change["InstanceId"], iid)
        self.assertEqual(change["CurrentState"],
                         {"Code": 32, "Name": "shutting-down"})
        self.assertEqual(change["PreviousState"],
                         {"Code": 16, "Name": "running"})
        self.assertEqual(self.describe(iid)["State"],
                         {"Code": 48, "Name": "terminated"})
        self.assertEqual(self.ep.get("instances?live=1")["instances"], [])
        [seen] = self.ep.get("instances")["instances"]
        self.assertEqual(seen["id"], iid)
        self.assertEqual(seen["state"], "terminated")
        self.assertEqual(seen["client_token"], "tok-1")
        self.assertEqual(seen["tags"]["tavrin:job"], "7")
        self.assertEqual(seen["image_id"], IMAGE)
        self.assertEqual(seen["key_name"], "zelto")

        # Terminating again succeeds and reports the end state.
        change = self.ec2.terminate_instances(
            InstanceIds=[iid])["TerminatingInstances"][0]
        self.assertEqual(change["CurrentState"]["Name"], "terminated")
        self.assertEqual(change["PreviousState"]["Name"], "terminated")

    def test_terminate_pending_and_unknown_instances(self):
        iid = self.launch()["InstanceId"]
        change = self.ec2.terminate_instances(
            InstanceIds=[iid])["TerminatingInstances"][0]
        self.assertEqual(change["PreviousState"]["Name"], "pending")
        # One unknown id fails the whole call and terminates nothing.
        other = self.launch()["InstanceId"]
        self.assertClientError("InvalidInstanceID.NotFound", 400,
                               self.ec2.terminate_instances,
                               InstanceIds=[other, "i-0123456789abcdef0"])
        self.assertEqual([i["id"] for i in
                          self.ep.get("instances?live=1")["instances"]],
                         [other])

    def test_client_token_makes_launch_idempotent(self):
        first = self.launch(ClientToken="same")["InstanceId"]
        again = self.launch(ClientToken="same")["InstanceId"]
        self.assertEqual(first, again)
        self.assertEqual(len(self.ep.get("instances")["instances"]), 1)
        err = self.assertClientError(
            "IdempotentParameterMismatch", 400, self.launch,
            ClientToken="same", InstanceType="t3.large")
        self.assertIn("inconsistent", err["Error"]["Message"])
        other = self.launch(ClientToken="different")["InstanceId"]
        self.assertNotEqual(other, first)
        self.assertEqual(len(self.ep.get("instances")["instances"]), 2)

    def test_run_instances_rejects_bad_requests(self):
        self.assertClientError("InvalidKeyPair.NotFound", 400, self.launch,
                               KeyName="nobody")
        self.assertClientError("InvalidAMIID.Malformed", 400, self.launch,
                               ImageId="not-an-ami")
        # botocore refuses to send a request without the required counts.
        status, xml = self.ep.raw(
            "Action=RunInstances&Version=2016-11-15&ImageId=" + IMAGE +
            "&MaxCount=1")
        self.assertEqual((status, error_code(xml)), (400, "MissingParameter"))
        self.assertEqual(self.ep.get("instances")["instances"], [])

    def test_describe_filters(self):
        def tags(name, job):
            return [{"ResourceType": "instance", "Tags": [
                {"Key": "Name", "Value": name}, {"Key": "job", "Value": job}]}]

        a = self.launch(TagSpecifications=tags("alpha", "1"),
                        ClientToken="ta")["InstanceId"]
        b = self.launch(TagSpecifications=tags("beta", "2"))["InstanceId"]
        c = self.launch()["InstanceId"]
        self.ec2.terminate_instances(InstanceIds=[c])

        cases = [
            ([{"Name": "tag:Name", "Values": ["alpha"]}], [a]),
            ([{"Name": "tag:Name", "Values": ["alpha", "beta"]}], [a, b]),
            ([{"Name": "tag:Name", "Values": ["be*"]}], [b]),
            ([{"Name": "tag-key", "Values": ["job"]}], [a, b]),
            ([{"Name": "client-token", "Values": ["ta"]}], [a]),
            ([{"Name": "instance-state-name", "Values": ["terminated"]}], [c]),
            ([{"Name": "instance-state-name",
               "Values": ["pending", "running"]},
              {"Name": "tag:job", "Values": ["2"]}], [b]),
            ([{"Name": "tag:Name", "Values": ["gamma"]}], []),
        ]
        for filters, want in cases:
            with self.subTest(filters=filters):
                answer = self.ec2.describe_instances(Filters=filters)
                got = [i["InstanceId"] for r in answer["Reservations"]
                       for i in r["Instances"]]
                self.assertEqual(sorted(got), sorted(want))

        self.assertClientError("InvalidParameterValue", 400,
                               self.ec2.describe_instances,
                               Filters=[{"Name": "no-such", "Values": ["x"]}])
        err = self.assertClientError("InvalidInstanceID.NotFound", 400,
                                     self.describe, "i-0123456789abcdef0")
        self.assertIn("i-0123456789abcdef0", err["Error"]["Message"])
        self.assertClientError("InvalidInstanceID.Malformed", 400,
                               self.describe, "bogus")

    def test_regions_keep_their_own_state(self):
        west = self.ec2
        east = self.ep.client(region="eu-west-1")
        self.ep.post("config", {"pending_polls": 0})
        west.create_key_pair(KeyName="shared-name")
        # Key pair names are per region: the same name is free elsewhere,
        # and a key made in one region is unknown in the other.
        east.create_key_pair(KeyName="shared-name")
        east.create_key_pair(KeyName="east-only")
        self.assertClientError("InvalidKeyPair.NotFound", 400, self.launch,
                               KeyName="east-only")
        args = dict(InstanceType="t2.micro", MinCount=1, MaxCount=1,
                    ClientToken="same-token")
        w = west.run_instances(ImageId=IMAGE, **args)["Instances"][0]
        # Image ids are regional too: the pinned one is us-west-2's alone.
        self.assertClientError("InvalidAMIID.NotFound", 400,
                               east.run_instances, ImageId=IMAGE, **args)
        e = east.run_instances(ImageId=newest_jammy_image(east),
                               **args)["Instances"][0]
        # The same client token launches one instance in each region.
        self.assertNotEqual(w["InstanceId"], e["InstanceId"])
        self.assertEqual(e["Placement"]["AvailabilityZone"], "eu-west-1a")
        for client, mine, other in ((west, w, e), (east, e, w)):
            got = client.describe_instances(InstanceIds=[mine["InstanceId"]])
            self.assertEqual(
                got["Reservations"][0]["Instances"][0]["State"]["Name"],
                "running")
            self.assertClientError("InvalidInstanceID.NotFound", 400,
                                   client.describe_instances,
                                   InstanceIds=[other["InstanceId"]])
            self.assertClientError("InvalidInstanceID.NotFound", 400,
                                   client.terminate_instances,
                                   InstanceIds=[other["InstanceId"]])
            listed = client.describe_instances()["Reservations"]
            self.assertEqual([i["InstanceId"] for r in listed
                              for i in r["Instances"]], [mine["InstanceId"]])

        seen = self.ep.get("instances")["instances"]
        self.assertEqual([(i["id"], i["region"]) for i in seen],
                         [(w["InstanceId"], "us-west-2"),
                          (e["InstanceId"], "eu-west-1")])
        self.assertEqual(
            [i["id"] for i in self.ep.get("instances?region=eu-west-1")[
                "instances"]], [e["InstanceId"]])
        self.assertEqual(self.ep.get("keypairs?region=eu-west-1")["keypairs"],
                         ["east-only", "shared-name"])
        self.assertEqual(
            [(d["name"], d["region"]) for d in
             self.ep.get("keypairs")["details"]],
            [("east-only", "eu-west-1"), ("shared-name", "eu-west-1"),
             ("shared-name", "us-west-2")])
        self.assertEqual(
            [r["region"] for r in self.ep.get("requests")["requests"]
             if r["action"] == "RunInstances"],
            ["us-west-2", "us-west-2", "eu-west-1", "eu-west-1"])
        # Control calls reach instances of any region by id.
        self.ep.post("instance_state", {"id": e["InstanceId"],
                                        "state": "stopped"})
        self.assertEqual(self.ep.get("instances?live=1&region=eu-west-1")[
            "instances"][0]["state"], "stopped")

        line = ("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBvCmvSRs1cRsOSsP6/IUFKf"
                "Qn0hm8cIlaYqS/DxMDWm imported")
        self.ep.post("keypair", {"name": "imp", "public_key": line,
                                 "region": "eu-west-1"})
        self.assertEqual([k["KeyName"] for k in east.describe_key_pairs(
            KeyNames=["imp"])["KeyPairs"]], ["imp"])
        self.assertClientError("InvalidKeyPair.NotFound", 400,
                               west.describe_key_pairs, KeyNames=["imp"])
        status, answer = self.ep.control("keypair", {
            "name": "x", "public_key": line, "region": "mars-north-1"})
        self.assertEqual(status, 400, answer)
        self.assertEqual(self.ep.control("instances?region=mars-north-1")[0],
                         400)

    # -------------------------------------------------- requests and model

    def test_requests_ec2_cannot_read_are_refused(self):
        base = ("Action=RunInstances&Version=2016-11-15&ImageId=" + IMAGE +
                "&MinCount=1&MaxCount=1")
        cases = [
            (base + "&Bogus=1", "UnknownParameter", "Bogus"),
            (base + "&SecurityGroupIds.1=sg-1", "UnknownParameter",
             "SecurityGroupIds.1"),
            (base.replace("MinCount=1", "MinCount=one"),
             "InvalidParameterValue", "MinCount"),
            (base + "&InstanceInitiatedShutdownBehavior=explode",
             "InvalidParameterValue", "stop, terminate"),
            (base + "&DryRun=maybe", "InvalidParameterValue", "DryRun"),
            (base.replace("&MinCount=1", ""), "MissingParameter", "MinCount"),
            ("Action=DescribeInstances&Version=2016-11-15&Filter.1.Name=x"
             "&Filter.1.Valu.1=y", "UnknownParameter", "Filter.1.Valu.1"),
        ]
        for body, code, part in cases:
            with self.subTest(body):
                status, xml = self.ep.raw(body)
                self.assertEqual((status, error_code(xml)), (400, code), xml)
                self.assertIn(part, xml)
        self.assertEqual(self.ep.get("instances")["instances"], [])

    # ------------------------------------------------------------- network

    def default_network(self, client=None):
        client = client or self.ec2
        [vpc] = client.describe_vpcs(
            Filters=[{"Name": "is-default", "Values": ["true"]}])["Vpcs"]
        subnets = client.describe_subnets(Filters=[
            {"Name": "vpc-id", "Values": [vpc["VpcId"]]}])["Subnets"]
        [group] = client.describe_security_groups(Filters=[
            {"Name": "vpc-id", "Values": [vpc["VpcId"]]},
            {"Name": "group-name", "Values": ["default"]}])["SecurityGroups"]
        return vpc, subnets, group

    def test_a_new_account_has_a_default_vpc_per_region(self):
        vpc, subnets, group = self.default_network()
        self.assertEqual(vpc["CidrBlock"], "172.31.0.0/16")
        self.assertTrue(vpc["IsDefault"])
        self.assertEqual(sorted(s["AvailabilityZone"] for s in subnets),
                         ["us-west-2a", "us-west-2b", "us-west-2c"])
        self.assertTrue(all(s["DefaultForAz"] and s["MapPublicIpOnLaunch"]
                            for s in subnets))
        self.assertEqual(len({s["AvailabilityZoneId"] for s in subnets}), 3)
        # The default group admits only its own members; anything goes out.
        self.assertEqual(group["IpPermissions"], [{
            "IpProtocol": "-1", "IpRanges": [], "Ipv6Ranges": [],
            "PrefixListIds": [], "UserIdGroupPairs": [
                {"GroupId": group["GroupId"], "UserId": "123456789012"}]}])
        self.assertEqual(group["IpPermissionsEgress"][0]["IpRanges"],
                         [{"CidrIp": "0.0.0.0/0"}])

        # A launch that names no network lands in the first zone's default
        # subnet and the default group.
        inst = self.launch()
        first = [s for s in subnets if s["AvailabilityZone"] == "us-west-2a"]
        self.assertEqual(inst["SubnetId"], first[0]["SubnetId"])
        self.assertEqual(inst["VpcId"], vpc["VpcId"])
        self.assertEqual(inst["SecurityGroups"], [
            {"GroupId": group["GroupId"], "GroupName": "default"}])

        # Another region has a network of its own, the same after a reset.
        other, _, _ = self.default_network(self.ep.client(region="eu-west-1"))
        self.assertNotEqual(other["VpcId"], vpc["VpcId"])
        self.ep.post("reset", {})
        self.assertEqual(self.default_network()[0]["VpcId"], vpc["VpcId"])

    def test_security_groups(self):
        vpc, _, default = self.default_network()
        created = self.ec2.create_security_group(
            GroupName="tavrin-ssh", Description="SSH from the workstation",
            TagSpecifications=[{"ResourceType": "security-group", "Tags": [
                {"Key": "tavrin:managed", "Value": "true"}]}])
        gid = created["GroupId"]
        self.assertRegex(gid, r"^sg-[0-9a-f]{17}$")
        [found] = self.ec2.describe_security_groups(Filters=[
            {"Name": "group-name", "Values": ["tavrin-ssh"]},
            {"Name": "vpc-id", "Values": [vpc["VpcId"]]},
            {"Name": "tag:tavrin:managed", "Values": ["true"]}])[
                "SecurityGroups"]
        self.assertEqual((found["GroupId"], found["Description"]),
                         (gid, "SSH from the workstation"))
        self.assertEqual(found["IpPermissions"], [])

        ssh = {"IpProtocol": "tcp", "FromPort": 22, "ToPort": 22,
               "IpRanges": [{"CidrIp": "203.0.113.7/32",
                             "Description": "workstation"}]}
        rules = self.ec2.authorize_security_group_ingress(
            GroupId=gid, IpPermissions=[ssh])["SecurityGroupRules"]
        self.assertEqual([(r["IpProtocol"], r["FromPort"], r["CidrIpv4"],
                           r["IsEgress"]) for r in rules],
                         [("tcp", 22, "203.0.113.7/32", False)])
        [found] = self.ec2.describe_security_groups(GroupIds=[gid])[
            "SecurityGroups"]
        self.assertEqual(found["IpPermissions"][0]["IpRanges"],
                         ssh["IpRanges"])
        err = self.assertClientError(
            "InvalidPermission.Duplicate", 400,
            self.ec2.authorize_security_group_ingress, GroupId=gid,
            IpPermissions=[ssh])
        self.assertEqual(err["Error"]["Message"],
                         'the specified rule "peer: 203.0.113.7/32, TCP, '
                         'from port: 22, to port: 22, ALLOW" already exists')

        # A request holding one old rule adds nothing, not even its new one.
        other = dict(ssh, IpRanges=[{"CidrIp": "198.51.100.0/24"}])
        self.assertClientError("InvalidPermission.Duplicate", 400,
                               self.ec2.authorize_security_group_ingress,
                               GroupId=gid, IpPermissions=[other, ssh])
        [found] = self.ec2.describe_security_groups(GroupIds=[gid])[
            "SecurityGroups"]
        self.assertEqual(len(found["IpPermissions"][0]["IpRanges"]), 1)

        def authorize(cidr, **overrides):
            permission = {"IpProtocol": "tcp", "FromPort": 22, "ToPort": 22,
                          "IpRanges": [{"CidrIp": cidr}]}
            permission.update(overrides)
            return lambda: self.ec2.authorize_security_group_ingress(
                GroupId=gid, IpPermissions=[permission])

        refused = [
            ("no prefix", authorize("203.0.113.9"), "InvalidParameterValue"),
            ("host bits", authorize("203.0.113.9/24"),
             "InvalidParameterValue"),
            ("bad protocol", authorize("10.0.0.0/8", IpProtocol="ssh"),
             "InvalidParameterValue"),
            ("no ports", lambda: self.ec2.authorize_security_group_ingress(
                GroupId=gid, IpPermissions=[{"IpProtocol": "tcp", "IpRanges": [
                    {"CidrIp": "10.0.0.0/8"}]}]), "InvalidParameterValue"),
            ("twice in one request",
             lambda: self.ec2.authorize_security_group_ingress(
                 GroupId=gid, IpPermissions=[other, other]),
             "InvalidParameterValue"),
            ("unknown group", lambda: self.ec2.authorize_security_group_ingress(
                GroupId="sg-0123456789abcdef0", IpPermissions=[ssh]),
             "InvalidGroup.NotFound"),
            ("malformed group",
             lambda: self.ec2.authorize_security_group_ingress(
                 GroupId="tavrin-ssh", IpPermissions=[ssh]),
             "InvalidGroupId.Malformed"),
            ("same name", lambda: self.ec2.create_security_group(
                GroupName="tavrin-ssh", Description="x"),
             "InvalidGroup.Duplicate"),
            ("reserved name", lambda: self.ec2.create_security_group(
                GroupName="default", Description="x"),
             "InvalidGroup.Reserved"),
            ("id-like name", lambda: self.ec2.create_security_group(
                GroupName="sg-mine", Description="x"),
             "InvalidParameterValue"),
            ("unknown vpc", lambda: self.ec2.create_security_group(
                GroupName="x", Description="x",
                VpcId="vpc-0123456789abcdef0"), "InvalidVpcID.NotFound"),
        ]
        for name, call, code in refused:
            with self.subTest(name):
                self.assertClientError(code, 400, call)
        err = self.assertClientError(
            "InvalidGroup.Duplicate", 400, self.ec2.create_security_group,
            GroupName="tavrin-ssh", Description="x")
        self.assertIn(vpc["VpcId"], err["Error"]["Message"])
        # Every group of the region, the default one included.
        names = sorted(g["GroupName"] for g in
                       self.ec2.describe_security_groups()["SecurityGroups"])
        self.assertEqual(names, ["default", "tavrin-ssh"])
        self.assertEqual(default["GroupName"], "default")

    def test_account_without_a_default_vpc(self):
        self.ep.post("default_vpc", {"present": False})
        self.assertEqual(self.ec2.describe_vpcs()["Vpcs"], [])
        self.assertClientError("VPCIdNotSpecified", 400, self.launch)
        self.assertClientError("VPCIdNotSpecified", 400,
                               self.ec2.create_security_group,
                               GroupName="tavrin-ssh", Description="x")

        vpc = self.ep.post("vpc", {"cidr": "10.0.0.0/16"})
        vpc_id = vpc["vpc"]["vpc_id"]
        subnet = self.ep.post("subnet", {
            "vpc_id": vpc_id, "availability_zone": "us-west-2b",
            "cidr": "10.0.1.0/24"})["subnet"]["subnet_id"]
        self.ep.post("config", {"pending_polls": 0})
        inst = self.launch(SubnetId=subnet)
        self.assertEqual((inst["VpcId"], inst["Placement"]["AvailabilityZone"]),
                         (vpc_id, "us-west-2b"))
        self.assertEqual(inst["SecurityGroups"][0]["GroupId"],
                         vpc["default_group_id"])
        # A subnet that maps no public address gives the instance none.
        running = self.describe(inst["InstanceId"])
        self.assertEqual(running["State"]["Name"], "running")
        self.assertNotIn("PublicIpAddress", running)

        group = self.ec2.create_security_group(
            GroupName="mine", Description="x", VpcId=vpc_id)["GroupId"]
        self.launch(SubnetId=subnet, SecurityGroupIds=[group])
        other_vpc = self.ep.post("vpc", {"cidr": "10.1.0.0/16"})
        err = self.assertClientError(
            "InvalidParameter", 400, self.launch, SubnetId=subnet,
            SecurityGroupIds=[other_vpc["default_group_id"]])
        self.assertIn("belong to different networks", err["Error"]["Message"])
        self.assertClientError("InvalidSubnetID.NotFound", 400, self.launch,
                               SubnetId="subnet-0123456789abcdef0")
        self.assertClientError("InvalidGroup.NotFound", 400, self.launch,
                               SubnetId=subnet,
                               SecurityGroupIds=["sg-0123456789abcdef0"])

        self.ep.post("default_vpc", {"present": True})
        self.assertEqual(self.launch()["VpcId"], self.default_network()[0][
            "VpcId"])
        status, answer = self.ep.control("subnet", {
            "vpc_id": vpc_id, "cidr": "192.168.0.0/24"})
        self.assertEqual(status, 400, answer)

    def test_ssh_reachability_follows_the_security_groups(self):
        self.ep.post("config", {"ssh_admission": True, "pending_polls": 0,
                                "caller_ip": "203.0.113.7"})
        vpc, _, default = self.default_network()
        blocked = self.launch()["InstanceId"]
        self.assertEqual(self.describe(blocked)["PublicIpAddress"],
                         "127.0.0.254")

        group = self.ec2.create_security_group(
            GroupName="tavrin-ssh", Description="x")["GroupId"]

        def allow(group_id, protocol, cidr, from_port=22, to_port=22):
            permission = {"IpProtocol": protocol,
                          "IpRanges": [{"CidrIp": cidr}]}
            if protocol != "-1":
                permission.update(FromPort=from_port, ToPort=to_port)
            self.ec2.authorize_security_group_ingress(
                GroupId=group_id, IpPermissions=[permission])

        # Rules that do not let TCP 22 in from the caller change nothing.
        allow(group, "tcp", "198.51.100.0/24")
        allow(group, "tcp", "203.0.113.0/24", 80, 80)
        allow(group, "udp", "0.0.0.0/0", 22, 22)
        in_group = self.launch(SecurityGroupIds=[group])["InstanceId"]
        self.assertEqual(self.describe(in_group)["PublicIpAddress"],
                         "127.0.0.254")
        view = [i for i in self.ep.get("instances")["instances"]
                if i["id"] == in_group][0]
        self.assertEqual(view["public_ip"], "127.0.0.254")

        # A port range holding 22 from a network holding the caller does;
        # the next describe shows the reachable address.
        allow(group, "tcp", "203.0.113.0/24", 20, 30)
        self.assertEqual(self.describe(in_group)["PublicIpAddress"],
                         "127.0.0.1")
        self.assertEqual(self.describe(blocked)["PublicIpAddress"],
                         "127.0.0.254")
        allow(default["GroupId"], "-1", "0.0.0.0/0")
        self.assertEqual(self.describe(blocked)["PublicIpAddress"],
                         "127.0.0.1")

        # The caller's address as checkip.amazonaws.com gives it.
        with urllib.request.urlopen(self.ep.url + "/_control/checkip",
                                    timeout=10) as resp:
            self.assertEqual((resp.status, resp.read()),
                             (200, b"203.0.113.7\n"))
        self.ep.post("config", {"checkip_status": 503})
        with self.assertRaises(urllib.error.HTTPError) as caught:
            urllib.request.urlopen(self.ep.url + "/_control/checkip",
                                   timeout=10)
        self.assertEqual(caught.exception.code, 503)

    def test_unreachable_address_can_hang_like_dropped_packets(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        self.ep.post("config", {"blackhole_port": port})
        conn = socket.create_connection(("127.0.0.254", port), timeout=5)
        try:
            conn.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                conn.recv(1)  # an SSH server would have sent its banner
        finally:
            conn.close()
        self.ep.post("reset", {})
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.254", port), timeout=5)

    # ------------------------------------------------------ images, types

    def test_images(self):
        jammy = newest_jammy_image(self.ec2)
        arm = newest_jammy_image(self.ec2, "arm64")
        [image] = self.ec2.describe_images(ImageIds=[jammy])["Images"]
        self.assertEqual(image["OwnerId"], "099720109477")
        self.assertEqual(image["State"], "available")
        self.assertEqual(image["RootDeviceName"], "/dev/sda1")
        self.assertEqual(image["BlockDeviceMappings"][0]["DeviceName"],
                         "/dev/sda1")
        self.assertEqual(image["BlockDeviceMappings"][0]["Ebs"]["VolumeSize"],
                         8)
        self.assertRegex(image["Name"], r"^ubuntu/images/hvm-ssd/ubuntu-jammy-"
                         r"22\.04-amd64-server-\d{8}$")
        self.assertNotEqual(jammy, arm)

        listed = self.ec2.describe_images(Owners=["099720109477"], Filters=[
            {"Name": "name", "Values": ["ubuntu/images/*ubuntu-*-server-*"]}])[
                "Images"]
        # Both releases, both architectures; the deprecated serials are left
        # out of a listing, the pending trap is not.
        self.assertEqual({(re.search(r"ubuntu-(\w+)-", i["Name"]).group(1),
                           i["Architecture"]) for i in listed},
                         {("jammy", "x86_64"), ("jammy", "arm64"),
                          ("noble", "x86_64"), ("noble", "arm64")})
        self.assertEqual({i["State"] for i in listed}, {"available",
                                                        "pending"})
        everything = self.ec2.describe_images(
            Owners=["099720109477"], IncludeDeprecated=True, Filters=[
                {"Name": "name", "Values": ["ubuntu/images/*"]}])["Images"]
        deprecated = [i for i in everything if i not in listed]
        self.assertEqual(len(deprecated), 2)
        self.assertTrue(all(i["DeprecationTime"] for i in deprecated))
        # Asked for by id, a deprecated image is shown.
        self.assertEqual(len(self.ec2.describe_images(ImageIds=[
            deprecated[0]["ImageId"]])["Images"]), 1)
        noble = self.ec2.describe_images(Owners=["099720109477"], Filters=[
            {"Name": "name", "Values": [
                "ubuntu/images/hvm-ssd-gp3/ubuntu-noble-24.04-arm64-server-*"]
             }])["Images"]
        self.assertEqual(len(noble), 2)
        self.assertTrue(all(i["Architecture"] == "arm64" for i in noble))

        # The pinned image lives in us-west-2 only.
        self.assertEqual(self.ec2.describe_images(ImageIds=[IMAGE])["Images"][
            0]["ImageId"], IMAGE)
        east = self.ep.client(region="eu-west-1")
        err = self.assertClientError("InvalidAMIID.NotFound", 400,
                                     east.describe_images, ImageIds=[IMAGE])
        self.assertEqual(err["Error"]["Message"],
                         "The image id '[%s]' does not exist" % IMAGE)
        self.assertNotEqual(newest_jammy_image(east), jammy)
        self.assertClientError("InvalidAMIID.Malformed", 400,
                               self.ec2.describe_images, ImageIds=["ami-x"])

        pending = [i for i in listed if i["State"] == "pending"][0]
        self.assertClientError("InvalidAMIID.Unavailable", 400, self.launch,
                               ImageId=pending["ImageId"])
        added = self.ep.post("image", {"image_id": "ami-0123456789abcdef0",
                                       "architecture": "arm64"})["image"]
        self.assertEqual(self.launch(ImageId=added["image_id"],
                                     InstanceType="t4g.micro")["ImageId"],
                         "ami-0123456789abcdef0")

    def test_instance_types_and_offerings(self):
        types = {t["InstanceType"]: t for t in
                 self.ec2.describe_instance_types(InstanceTypes=[
                     "t3.micro", "t4g.micro", "m7g.large", "g4dn.xlarge"])[
                         "InstanceTypes"]}
        self.assertEqual(
            {n: t["ProcessorInfo"]["SupportedArchitectures"]
             for n, t in types.items()},
            {"t3.micro": ["x86_64"], "t4g.micro": ["arm64"],
             "m7g.large": ["arm64"], "g4dn.xlarge": ["x86_64"]})
        self.assertEqual(types["m7g.large"]["VCpuInfo"]["DefaultVCpus"], 2)
        arm = self.ec2.describe_instance_types(Filters=[{
            "Name": "processor-info.supported-architecture",
            "Values": ["arm64"]}])["InstanceTypes"]
        self.assertEqual(sorted(t["InstanceType"] for t in arm),
                         ["c7g.large", "m7g.large", "t4g.micro", "t4g.small"])
        err = self.assertClientError("InvalidInstanceType", 400,
                                     self.ec2.describe_instance_types,
                                     InstanceTypes=["t9.micro"])
        self.assertIn("t9.micro", err["Error"]["Message"])

        def offered(location_type="region", name="m7g.large"):
            return sorted(o["Location"] for o in
                          self.ec2.describe_instance_type_offerings(
                              LocationType=location_type, Filters=[{
                                  "Name": "instance-type",
                                  "Values": [name]}])["InstanceTypeOfferings"])

        self.assertEqual(offered(), ["us-west-2"])
        self.assertEqual(offered("availability-zone"),
                         ["us-west-2a", "us-west-2b", "us-west-2c"])
        self.assertEqual(offered("availability-zone-id"),
                         ["usw2-az1", "usw2-az2", "usw2-az3"])
        arm_image = newest_jammy_image(self.ec2, "arm64")
        self.ep.post("offering", {"instance_type": "m7g.large",
                                  "availability_zones": ["us-west-2b"]})
        self.assertEqual(offered("availability-zone"), ["us-west-2b"])
        err = self.assertClientError("Unsupported", 400, self.launch,
                                     ImageId=arm_image,
                                     InstanceType="m7g.large")
        self.assertIn("us-west-2b", err["Error"]["Message"])
        self.assertEqual(self.launch(
            ImageId=arm_image, InstanceType="m7g.large",
            Placement={"AvailabilityZone": "us-west-2b"})["Placement"][
                "AvailabilityZone"], "us-west-2b")
        self.ep.post("offering", {"instance_type": "m7g.large",
                                  "availability_zones": []})
        self.assertEqual(offered(), [])
        self.assertEqual(offered(name="t4g.micro"), ["us-west-2"])

        err = self.assertClientError("InvalidParameterValue", 400,
                                     self.launch, ImageId=arm_image,
                                     InstanceType="t3.micro")
        self.assertIn("architecture 'x86_64' of the specified instance type "
                      "does not match the architecture 'arm64'",
                      err["Error"]["Message"])
        self.assertClientError("InvalidParameterValue", 400, self.launch,
                               InstanceType="t9.micro")

    # ------------------------------------------- permissions and dry runs

    def test_dry_runs_and_denied_actions(self):
        err = self.assertClientError("DryRunOperation", 412, self.launch,
                                     DryRun=True)
        self.assertEqual(err["Error"]["Message"],
                         "Request would have succeeded, but DryRun flag is "
                         "set.")
        # A dry run still checks the request.
        self.assertClientError("InvalidAMIID.NotFound", 400, self.launch,
                               DryRun=True, ImageId="ami-0123456789abcdef0")
        self.assertClientError("DryRunOperation", 412,
                               self.ec2.create_security_group,
                               GroupName="x", Description="x", DryRun=True)
        self.assertEqual(self.ep.get("instances")["instances"], [])
        self.assertEqual(len(self.ec2.describe_security_groups()[
            "SecurityGroups"]), 1)

        tagged = {"TagSpecifications": [{"ResourceType": "instance",
                                         "Tags": [{"Key": "k",
                                                   "Value": "v"}]}]}
        self.ep.post("config", {"denied_actions": ["ec2:CreateTags",
                                                   "DescribeImages"]})
        for dry_run in (True, False):
            with self.subTest(dry_run=dry_run):
                err = self.assertClientError("UnauthorizedOperation", 403,
                                             self.launch, DryRun=dry_run,
                                             **tagged)
                message = err["Error"]["Message"]
                self.assertIn("is not authorized to perform: ec2:CreateTags",
                              message)
                self.assertIn("Encoded authorization failure message: ",
                              message)
        self.launch()  # untagged: no CreateTags needed
        err = self.assertClientError("UnauthorizedOperation", 403,
                                     self.ec2.describe_images,
                                     ImageIds=[IMAGE])
        self.assertEqual(err["Error"]["Message"],
                         "You are not authorized to perform this operation.")
        self.ep.post("config", {"denied_actions": ["ec2:RunInstances"]})
        err = self.assertClientError("UnauthorizedOperation", 403,
                                     self.launch, DryRun=True)
        self.assertIn("ec2:RunInstances on resource: "
                      "arn:aws:ec2:us-west-2:123456789012:instance/*",
                      err["Error"]["Message"])
        self.assertEqual(len(self.ep.get("instances")["instances"]), 1)

    # ---------------------------------------------------- launch options

    def test_launch_options_are_checked_and_recorded(self):
        inst = self.launch(
            UserData="#!/bin/sh\necho hi\n",
            InstanceInitiatedShutdownBehavior="terminate",
            BlockDeviceMappings=[{"DeviceName": "/dev/sda1", "Ebs": {
                "VolumeSize": 20, "VolumeType": "gp3",
                "DeleteOnTermination": True}}],
            TagSpecifications=[
                {"ResourceType": "instance", "Tags": [
                    {"Key": "tavrin:job", "Value": "7"},
                    {"Key": "team", "Value": "ml"}]},
                {"ResourceType": "volume", "Tags": [
                    {"Key": "tavrin:job", "Value": "7"}]}])
        self.assertEqual(inst["BlockDeviceMappings"][0]["DeviceName"],
                         "/dev/sda1")
        [seen] = self.ep.get("instances")["instances"]
        self.assertEqual(seen["user_data"], "#!/bin/sh\necho hi\n")
        self.assertEqual(seen["shutdown_behavior"], "terminate")
        self.assertEqual(seen["tags"], {"tavrin:job": "7", "team": "ml"})
        self.assertEqual(seen["volume_tags"], {"tavrin:job": "7"})
        self.assertEqual([(v["device_name"], v["volume_size"],
                           v["volume_type"]) for v in seen["block_devices"]],
                         [("/dev/sda1", 20, "gp3")])
        self.assertEqual(seen["market"], "on-demand")
        self.assertNotIn("InstanceLifecycle", inst)

        def mapping(device, **ebs):
            return [{"DeviceName": device, "Ebs": ebs}]

        refused = [
            ("smaller than the snapshot",
             dict(BlockDeviceMappings=mapping("/dev/sda1", VolumeSize=4)),
             "InvalidBlockDeviceMapping", "expect size >= 8GB"),
            ("too large",
             dict(BlockDeviceMappings=mapping("/dev/sda1", VolumeSize=20000)),
             "InvalidParameterValue", "maximum is 16384GiB"),
            ("new volume without a size",
             dict(BlockDeviceMappings=mapping("/dev/sdf", VolumeType="gp3")),
             "InvalidBlockDeviceMapping", "/dev/sdf"),
            ("tags for a group",
             dict(TagSpecifications=[{"ResourceType": "security-group",
                                      "Tags": [{"Key": "k", "Value": "v"}]}]),
             "InvalidParameterValue", "security-group"),
            ("reserved tag key",
             dict(TagSpecifications=[{"ResourceType": "instance", "Tags": [
                 {"Key": "aws:owner", "Value": "v"}]}]),
             "InvalidParameterValue", "aws:"),
            ("user data over 16 KB", dict(UserData="x" * 16385),
             "InvalidParameterValue", "16384 bytes"),
        ]
        for name, kwargs, code, part in refused:
            with self.subTest(name):
                err = self.assertClientError(code, 400, self.launch, **kwargs)
                self.assertIn(part, err["Error"]["Message"])
        status, xml = self.ep.raw(
            "Action=RunInstances&Version=2016-11-15&ImageId=" + IMAGE +
            "&MinCount=1&MaxCount=1&UserData=not%20base64!")
        self.assertEqual((status, error_code(xml)),
                         (400, "InvalidParameterValue"))
        self.assertEqual(len(self.ep.get("instances")["instances"]), 1)
        # A new volume beside the root one.
        self.launch(BlockDeviceMappings=mapping("/dev/sdf", VolumeSize=100))
        last = self.ep.get("instances")["instances"][-1]
        self.assertEqual([v["device_name"] for v in last["block_devices"]],
                         ["/dev/sda1", "/dev/sdf"])

    def test_spot_launches_capacity_and_reclaim(self):
        spot = {"MarketType": "spot", "SpotOptions": {
            "SpotInstanceType": "one-time",
            "InstanceInterruptionBehavior": "terminate"}}
        self.ep.post("config", {"pending_polls": 0})
        inst = self.launch(InstanceMarketOptions=spot, ClientToken="spot-1")
        self.assertEqual(inst["InstanceLifecycle"], "spot")
        self.assertTrue(inst["SpotInstanceRequestId"].startswith("sir-"))
        iid = inst["InstanceId"]
        self.assertEqual(self.describe(iid)["State"]["Name"], "running")
        listed = self.ec2.describe_instances(Filters=[
            {"Name": "instance-lifecycle", "Values": ["spot"]}])
        self.assertEqual([i["InstanceId"] for r in listed["Reservations"]
                          for i in r["Instances"]], [iid])

        # EC2 takes it back: shutting-down, then terminated, with the reason.
        self.ep.post("reclaim", {"id": iid})
        states = []
        for _ in range(2):
            polled = self.describe(iid)
            states.append(polled["State"]["Name"])
            self.assertEqual(polled["StateReason"]["Code"],
                             "Server.SpotInstanceTermination")
        self.assertEqual(states, ["shutting-down", "terminated"])
        on_demand = self.launch()["InstanceId"]
        status, answer = self.ep.control("reclaim", {"id": on_demand})
        self.assertEqual(status, 400, answer)

        cheap = {"MarketType": "spot", "SpotOptions": {"MaxPrice": "0.001"}}
        cases = [
            ({"spot_capacity": "none"}, spot, "InsufficientInstanceCapacity",
             500, "no Spot capacity"),
            ({"spot_capacity": "max_count_exceeded"}, spot,
             "MaxSpotInstanceCountExceeded", 400, "Max spot"),
            ({"spot_capacity": "available"}, cheap, "SpotMaxPriceTooLow", 400,
             "0.001"),
        ]
        before = len(self.ep.get("instances")["instances"])
        for config, market, code, status, part in cases:
            with self.subTest(code=code):
                self.ep.post("config", config)
                err = self.assertClientError(
                    code, status, self.launch, InstanceMarketOptions=market,
                    ClientToken="spot-2")
                self.assertIn(part, err["Error"]["Message"])
        self.assertEqual(len(self.ep.get("instances")["instances"]), before)
        # On demand is unaffected by spot capacity, and the other way round.
        self.ep.post("config", {"spot_capacity": "none"})
        self.launch()
        self.ep.post("config", {"spot_capacity": "available",
                                "on_demand_capacity": "none"})
        self.assertClientError("InsufficientInstanceCapacity", 500,
                               self.launch)
        # A refused token is still free.
        self.launch(InstanceMarketOptions=spot, ClientToken="spot-2")

    def test_capacity_refusals_by_type_zone_subnet_and_market(self):
        self.ep.post("config", {"pending_polls": 0})
        subnets = {s["AvailabilityZone"]: s["SubnetId"] for s in
                   self.ec2.describe_subnets()["Subnets"]}
        self.ep.post("capacity", {"refusals": [
            {"error": "InsufficientInstanceCapacity",
             "instance_type": "c5.large", "availability_zone": "us-west-2a"},
            {"error": "InsufficientFreeAddressesInSubnet",
             "subnet_id": subnets["us-west-2b"], "market": "on-demand"},
            {"error": "VcpuLimitExceeded", "instance_type": "m5.large"},
            {"error": "InstanceLimitExceeded", "instance_type": "t3.small",
             "market": "spot"},
        ]})
        spot = {"MarketType": "spot"}
        cases = [
            # (launch arguments, refusal code or None, HTTP status, words)
            ({"InstanceType": "c5.large"}, "InsufficientInstanceCapacity",
             500, "c5.large capacity in the Availability Zone you requested "
             "(us-west-2a)"),
            ({"InstanceType": "c5.large",
              "SubnetId": subnets["us-west-2c"]}, None, 200, ""),
            ({"InstanceType": "c5.large", "SubnetId": subnets["us-west-2b"]},
             "InsufficientFreeAddressesInSubnet", 400, subnets["us-west-2b"]),
            ({"InstanceType": "t2.micro", "SubnetId": subnets["us-west-2b"],
              "InstanceMarketOptions": spot}, None, 200, ""),
            ({"InstanceType": "m5.large", "SubnetId": subnets["us-west-2c"]},
             "VcpuLimitExceeded", 400, "vCPU limit"),
            ({"InstanceType": "t3.small", "InstanceMarketOptions": spot},
             "InstanceLimitExceeded", 400, "instance limit"),
            ({"InstanceType": "t3.small"}, None, 200, ""),
            ({"InstanceType": "c5.large", "InstanceMarketOptions": spot},
             "InsufficientInstanceCapacity", 500, "no Spot capacity"),
        ]
        for args, code, status, words in cases:
            with self.subTest(args=args):
                if code is None:
                    self.launch(**args)
                    continue
                err = self.assertClientError(code, status, self.launch,
                                             **args)
                self.assertIn(words, err["Error"]["Message"])
        self.assertEqual(len(self.ep.get("capacity")["refusals"]), 4)
        # Another region, and a reset, have none.
        self.assertEqual(self.ep.get("capacity?region=eu-west-1")["refusals"],
                         [])
        for bad in ([{"error": "NoSuchThing"}],
                    [{"error": "VcpuLimitExceeded", "color": "red"}],
                    [{"error": "VcpuLimitExceeded",
                      "availability_zone": "mars-1a"}],
                    [{"error": "VcpuLimitExceeded", "subnet_id": "subnet-0"}],
                    {"error": "VcpuLimitExceeded"}):
            with self.subTest(bad=bad):
                status, answer = self.ep.control("capacity",
                                                 {"refusals": bad})
                self.assertEqual(status, 400, answer)
        self.ep.post("reset", {})
        self.assertEqual(self.ep.get("capacity")["refusals"], [])
        self.launch(InstanceType="c5.large")

    # ------------------------------------------------------------ key pairs

    def test_key_pairs(self):
        created = self.ec2.create_key_pair(
            KeyName="zelto", TagSpecifications=[{
                "ResourceType": "key-pair",
                "Tags": [{"Key": "Name", "Value": "k"}]}])
        material = created["KeyMaterial"]
        self.assertTrue(material.startswith("-----BEGIN RSA PRIVATE KEY-----\n"))
        self.assertTrue(material.rstrip().endswith(
            "-----END RSA PRIVATE KEY-----"))
        self.assertRegex(created["KeyFingerprint"],
                         r"^([0-9a-f]{2}:){19}[0-9a-f]{2}$")
        self.assertTrue(created["KeyPairId"].startswith("key-"))
        self.assertEqual(self.ep.get("keypairs")["keypairs"], ["zelto"])

        # The material is a real key whose public half is now trusted.
        with tempfile.TemporaryDirectory() as tmp:
            key = os.path.join(tmp, "zelto.pem")
            with open(key, "w", opener=lambda p, f: os.open(p, f, 0o600)) as f:
                f.write(material)
            public = subprocess.run(["ssh-keygen", "-y", "-f", key],
                                    capture_output=True, text=True,
                                    check=True).stdout.split()[:2]
        with open(self.ep.authorized_keys) as f:
            trusted = [line.split()[:2] for line in f if line.strip()]
        self.assertEqual(trusted, [public])

        self.assertClientError("InvalidKeyPair.Duplicate", 400,
                               self.ec2.create_key_pair, KeyName="zelto")
        self.assertEqual(len(self.ec2.describe_key_pairs()["KeyPairs"]), 1)

        self.ec2.delete_key_pair(KeyName="zelto")
        self.assertEqual(self.ep.get("keypairs")["keypairs"], [])
        with open(self.ep.authorized_keys) as f:
            self.assertEqual(f.read().strip(), "")
        # Deleting a key pair that is not there succeeds, as on EC2.
        self.ec2.delete_key_pair(KeyName="zelto")
        self.assertClientError("InvalidKeyPair.NotFound", 400, self.launch,
                               KeyName="zelto")

    def test_key_pair_fingerprints_are_ec2s(self):
        def run(argv, data=None):
            return subprocess.run(argv, input=data, capture_output=True,
                                  check=True).stdout

        def colon(hex_digest):
            return ":".join(hex_digest[i:i + 2]
                            for i in range(0, len(hex_digest), 2))

        with tempfile.TemporaryDirectory() as tmp:
            # Created: SHA-1 of the private key's PKCS#8 DER.
            created = self.ec2.create_key_pair(KeyName="made")
            pem = os.path.join(tmp, "made.pem")
            with open(pem, "w") as f:
                f.write(created["KeyMaterial"])
            der = run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", pem,
                       "-outform", "DER"])
            self.assertEqual(created["KeyFingerprint"],
                             colon(hashlib.sha1(der).hexdigest()))
            # Imported RSA: MD5 of the public key's DER.
            rsa = os.path.join(tmp, "rsa")
            run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "",
                 "-m", "PEM", "-f", rsa])
            public_der = run(["openssl", "rsa", "-in", rsa, "-pubout",
                              "-outform", "DER"])
            with open(rsa + ".pub") as f:
                self.ep.post("keypair", {"name": "imported-rsa",
                                         "public_key": f.read().strip()})
            # Imported ED25519: base64 SHA-256, as OpenSSH prints it.
            ed = os.path.join(tmp, "ed")
            run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ed])
            listed = run(["ssh-keygen", "-l", "-E", "sha256", "-f",
                          ed + ".pub"]).decode().split()[1]
            with open(ed + ".pub") as f:
                ed_line = f.read().strip()
            self.ep.post("keypair", {"name": "imported-ed",
                                     "public_key": ed_line})

        pairs = {k["KeyName"]: k for k in self.ec2.describe_key_pairs(
            IncludePublicKey=True)["KeyPairs"]}
        self.assertEqual(pairs["made"]["KeyFingerprint"],
                         created["KeyFingerprint"])
        self.assertEqual(pairs["imported-rsa"]["KeyFingerprint"],
                         colon(hashlib.md5(public_der).hexdigest()))
        self.assertEqual(pairs["imported-rsa"]["KeyType"], "rsa")
        fingerprint = pairs["imported-ed"]["KeyFingerprint"]
        self.assertEqual(fingerprint.rstrip("="),
                         listed[len("SHA256:"):])
        self.assertEqual(pairs["imported-ed"]["KeyType"], "ed25519")
        self.assertEqual(pairs["imported-ed"]["PublicKey"], ed_line)
        self.assertTrue(pairs["made"]["CreateTime"])
        by_print = self.ec2.describe_key_pairs(Filters=[{
            "Name": "fingerprint", "Values": [fingerprint]}])["KeyPairs"]
        self.assertEqual([k["KeyName"] for k in by_print], ["imported-ed"])
        by_id = self.ec2.describe_key_pairs(
            KeyPairIds=[pairs["made"]["KeyPairId"]])["KeyPairs"]
        self.assertEqual([k["KeyName"] for k in by_id], ["made"])
        self.assertClientError("InvalidKeyPair.NotFound", 400,
                               self.ec2.describe_key_pairs,
                               KeyNames=["nobody"])

    def test_import_key_pair_action(self):
        with tempfile.TemporaryDirectory() as tmp:
            rsa = os.path.join(tmp, "rsa")
            subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048",
                            "-N", "", "-m", "PEM", "-C", "me@home", "-f",
                            rsa], check=True)
            public_der = subprocess.run(
                ["openssl", "rsa", "-in", rsa, "-pubout", "-outform", "DER"],
                capture_output=True, check=True).stdout
            with open(rsa + ".pub", "rb") as f:
                material = f.read()
        md5 = hashlib.md5(public_der).hexdigest()
        colon = ":".join(md5[i:i + 2] for i in range(0, len(md5), 2))

        # A dry run imports nothing.
        self.assertClientError("DryRunOperation", 412,
                               self.ec2.import_key_pair, KeyName="zelto",
                               PublicKeyMaterial=material, DryRun=True)
        self.assertEqual(self.ep.get("keypairs")["keypairs"], [])
        imported = self.ec2.import_key_pair(KeyName="zelto",
                                            PublicKeyMaterial=material)
        self.assertEqual(imported["KeyName"], "zelto")
        self.assertEqual(imported["KeyFingerprint"], colon)
        self.assertTrue(imported["KeyPairId"].startswith("key-"))
        listed = self.ec2.describe_key_pairs(KeyNames=["zelto"])["KeyPairs"]
        self.assertEqual(listed[0]["KeyFingerprint"], colon)
        with open(self.ep.authorized_keys) as f:
            self.assertIn(material.decode().split()[1], f.read())
        # Key pairs are per region: another region lacks it until imported.
        other = self.ep.client(region="eu-west-1")
        self.assertClientError("InvalidKeyPair.NotFound", 400, self.launch,
                               KeyName="nope")
        self.assertEqual(other.describe_key_pairs()["KeyPairs"], [])
        self.assertEqual(other.import_key_pair(
            KeyName="zelto", PublicKeyMaterial=material)["KeyFingerprint"],
            colon)

        self.assertClientError("InvalidKeyPair.Duplicate", 400,
                               self.ec2.import_key_pair, KeyName="zelto",
                               PublicKeyMaterial=material)
        for bad in (b"not a key", b"ssh-dss AAAAB3NzaC1kc3MAAACBAP",
                    b"\xff\xfe"):
            with self.subTest(material=bad):
                self.assertClientError("InvalidKey.Format", 400,
                                       self.ec2.import_key_pair,
                                       KeyName="bad", PublicKeyMaterial=bad)
        self.ep.post("config", {"denied_actions": ["ec2:ImportKeyPair"]})
        self.assertClientError("UnauthorizedOperation", 403,
                               self.ec2.import_key_pair, KeyName="other",
                               PublicKeyMaterial=material)

    def test_imported_key_pair_is_trusted_and_usable(self):
        line = ("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBvCmvSRs1cRsOSsP6/IUFKf"
                "Qn0hm8cIlaYqS/DxMDWm imported")
        self.ep.post("keypair", {"name": "mine", "public_key": line})
        self.assertEqual(self.ep.get("keypairs")["keypairs"], ["mine"])
        with open(self.ep.authorized_keys) as f:
            self.assertIn(line, f.read())
        self.launch(KeyName="mine")
        self.assertClientError("InvalidKeyPair.Duplicate", 400,
                               self.ec2.create_key_pair, KeyName="mine")

    # ----------------------------------------------------------- signatures

    def test_signature_checks(self):
        body = "Action=DescribeInstances&Version=2016-11-15"

        def drop(name):
            return lambda h: h.pop(name)

        def replace_auth(old, new):
            def mutate(h):
                h["Authorization"] = h["Authorization"].replace(old, new)
            return mutate

        def set_header(name, value):
            return lambda h: h.__setitem__(name, value)

        cases = [
            ("valid", {}, 200, None),
            ("session token", {"token": "FQoGZXIvYXdzEXAMPLETOKEN"}, 200, None),
            ("wrong secret", {"secret_key": "nope"}, 403,
             "SignatureDoesNotMatch"),
            ("unknown access key", {"access_key": "AKIDOTHER"}, 401,
             "AuthFailure"),
            ("region not served", {"region": "mars-north-1"}, 403,
             "SignatureDoesNotMatch"),
            ("wrong service", {"service": "s3"}, 403, "SignatureDoesNotMatch"),
            ("body changed", {"send_body": body + "&InstanceId.1=i-00000000"},
             403, "SignatureDoesNotMatch"),
            ("no authorization", {"mutate": drop("Authorization")}, 403,
             "MissingAuthenticationToken"),
            ("no x-amz-date", {"mutate": drop("X-Amz-Date")}, 400,
             "IncompleteSignature"),
            ("date differs from scope",
             {"mutate": set_header("X-Amz-Date", "20150830T123600Z")}, 403,
             "SignatureDoesNotMatch"),
            ("other algorithm",
             {"mutate": replace_auth("AWS4-HMAC-SHA256", "AWS4-HMAC-SHA1")},
             400, "IncompleteSignature"),
            ("no signature field",
             {"mutate": replace_auth(", Signature=", ", Sig=")}, 400,
             "IncompleteSignature"),
            ("short credential", {"mutate": replace_auth("/ec2/", "/")}, 400,
             "IncompleteSignature"),
            ("host not signed",
             {"mutate": replace_auth("SignedHeaders=content-type;host;",
                                     "SignedHeaders=content-type;")},
             400, "IncompleteSignature"),
            ("signature not hex",
             {"mutate": lambda h: h.__setitem__(
                 "Authorization", h["Authorization"][:-64] + "z" * 64)},
             400, "IncompleteSignature"),
        ]
        for name, kwargs, status, code in cases:
            with self.subTest(name):
                got_status, xml = self.ep.raw(body, **kwargs)
                self.assertEqual(got_status, status, xml)
                if code is None:
                    self.assertIn("<DescribeInstancesResponse", xml)
                else:
                    self.assertEqual(error_code(xml), code)
                    self.assertIn("<RequestID>", xml)

    def test_stale_request_is_expired(self):
        req = AWSRequest(method="POST", url=self.ep.url + "/",
                         data="Action=DescribeInstances&Version=2016-11-15",
                         headers={"Content-Type": FORM})
        # Sign as if the clock were 20 minutes behind.
        clock = mock.MagicMock()
        clock.datetime.utcnow.return_value = (
            datetime.datetime.utcnow() - datetime.timedelta(minutes=20))
        with mock.patch.object(botocore.auth, "datetime", clock):
            SigV4Auth(Credentials(ACCESS_KEY, SECRET_KEY), "ec2",
                      REGION).add_auth(req)
        conn = http.client.HTTPConnection("127.0.0.1", self.ep.port, timeout=10)
        try:
            conn.request("POST", "/", body=req.body,
                         headers=dict(req.headers.items()))
            resp = conn.getresponse()
            xml = resp.read().decode()
        finally:
            conn.close()
        self.assertEqual((resp.status, error_code(xml)),
                         (400, "RequestExpired"))

    def test_required_session_token(self):
        self.ep.post("config", {"session_token": "the-token"})
        body = "Action=DescribeInstances&Version=2016-11-15"
        self.assertEqual(self.ep.raw(body, token="the-token")[0], 200)
        status, xml = self.ep.raw(body, token="other-token")
        self.assertEqual((status, error_code(xml)), (401, "AuthFailure"))
        status, xml = self.ep.raw(body)
        self.assertEqual((status, error_code(xml)), (401, "AuthFailure"))

    def test_action_and_version_checks(self):
        cases = [
            ("Action=Frobnicate&Version=2016-11-15", "InvalidAction"),
            ("Version=2016-11-15", "MissingAction"),
            ("Action=DescribeInstances", "MissingParameter"),
            ("Action=DescribeInstances&Version=2014-06-15", "NoSuchVersion"),
        ]
        for body, code in cases:
            with self.subTest(body):
                status, xml = self.ep.raw(body)
                self.assertEqual((status, error_code(xml)), (400, code))

    # --------------------------------------------------------------- faults

    def test_throttle_then_success_for_matching_action_only(self):
        self.ep.post("fault", {"kind": "throttle", "count": 2,
                               "action": "DescribeInstances"})
        # Another action is not affected.
        iid = self.launch()["InstanceId"]
        for _ in range(2):
            err = self.assertClientError("RequestLimitExceeded", 503,
                                         self.describe, iid)
            self.assertEqual(err["Error"]["Message"], "Request limit exceeded.")
        self.assertEqual(self.describe(iid)["InstanceId"], iid)
        log = self.ep.get("requests")["requests"]
        self.assertEqual([(r["action"], r["status"], r["fault"]) for r in log], [
            ("RunInstances", 200, None),
            ("DescribeInstances", 503, "throttle"),
            ("DescribeInstances", 503, "throttle"),
            ("DescribeInstances", 200, None),
        ])

    def test_server_error_for_any_action(self):
        self.ep.post("fault", {"kind": "server_error", "count": 1})
        self.assertClientError("InternalError", 500, self.launch)
        self.assertEqual(self.ep.get("instances")["instances"], [])
        self.launch()

    def test_terminate_fails(self):
        iid = self.launch()["InstanceId"]
        self.ep.post("fault", {"kind": "terminate_fails", "count": 2})
        self.describe(iid)  # unaffected
        for _ in range(2):
            self.assertClientError("InternalError", 500,
                                   self.ec2.terminate_instances,
                                   InstanceIds=[iid])
            self.assertEqual(len(self.ep.get("instances?live=1")["instances"]),
                             1)
        self.ec2.terminate_instances(InstanceIds=[iid])
        self.assertEqual(self.ep.get("instances?live=1")["instances"], [])

    def test_timeout_fault_sends_no_answer(self):
        self.ep.post("fault", {"kind": "timeout", "count": 1,
                               "hang_seconds": 30})
        impatient = self.ep.client(read_timeout=0.5)
        started = time.monotonic()
        with self.assertRaises(ReadTimeoutError):
            impatient.describe_instances()
        # The next call is answered at once, and a reset frees the hung one.
        self.assertEqual(impatient.describe_instances()["Reservations"], [])
        self.assertLess(time.monotonic() - started, 20)
        [hung, answered] = self.ep.get("requests")["requests"]
        self.assertEqual((hung["fault"], hung["status"]), ("timeout", 0))
        self.assertEqual(answered["status"], 200)

    def test_faults_that_carry_the_call_out(self):
        # The launch happens but its answer never comes: a retry with the
        # same client token must find that instance, not start another.
        self.ep.post("fault", {"kind": "timeout", "count": 1, "perform": True,
                               "action": "RunInstances", "hang_seconds": 30})
        impatient = self.ep.client(read_timeout=0.5)
        args = dict(ImageId=IMAGE, MinCount=1, MaxCount=1, ClientToken="lost")
        with self.assertRaises(ReadTimeoutError):
            impatient.run_instances(**args)
        [created] = self.ep.get("instances")["instances"]
        again = impatient.run_instances(**args)["Instances"][0]
        self.assertEqual(again["InstanceId"], created["id"])
        self.assertEqual(len(self.ep.get("instances")["instances"]), 1)

        # A terminate that worked although its answer says it failed.
        self.ep.post("fault", {"kind": "terminate_fails", "count": 1,
                               "perform": True})
        self.assertClientError("InternalError", 500,
                               self.ec2.terminate_instances,
                               InstanceIds=[created["id"]])
        self.assertEqual(self.ep.get("instances?live=1")["instances"], [])

    def test_bad_control_requests(self):
        cases = [
            ("fault", {"kind": "meteor"}),
            ("fault", {"kind": "throttle", "count": -1}),
            ("fault", {"kind": "throttle", "action": "Nope"}),
            ("fault", {"kind": "throttle", "perform": True}),
            ("config", {"pending_polls": "many"}),
            ("config", {"no_such_key": 1}),
            ("config", {"launch_fails_to": "stopped"}),
            ("instance_state", {"id": "i-0123456789abcdef0",
                                "state": "exploded"}),
            ("keypair", {"public_key": "ssh-ed25519 AAAA"}),
        ]
        for path, doc in cases:
            with self.subTest(path=path, doc=doc):
                status, answer = self.ep.control(path, doc)
                self.assertEqual(status, 400)
                self.assertIn("error", answer)
        status, _ = self.ep.control("instance_state",
                                    {"id": "i-0123456789abcdef0",
                                     "state": "stopped"})
        self.assertEqual(status, 404)
        self.assertEqual(self.ep.control("nowhere")[0], 404)

    # --------------------------------------------------------------- config

    def test_config_changes_new_instances(self):
        self.ep.post("config", {"pending_polls": 0, "public_ip": "127.0.0.2"})
        iid = self.launch()["InstanceId"]
        self.assertEqual(self.describe(iid)["PublicIpAddress"], "127.0.0.2")

        self.ep.post("config", {"no_public_ip": True})
        iid = self.launch()["InstanceId"]
        polled = self.describe(iid)
        self.assertEqual(polled["State"]["Name"], "running")
        self.assertNotIn("PublicIpAddress", polled)

        self.ep.post("config", {"no_public_ip": False, "pending_polls": 3})
        iid = self.launch()["InstanceId"]
        states = [self.describe(iid)["State"]["Name"] for _ in range(4)]
        self.assertEqual(states, ["pending"] * 3 + ["running"])

    def test_pending_seconds_hold_an_instance_whoever_polls(self):
        self.ep.post("config", {"pending_polls": 0, "pending_seconds": 0.5})
        launched = time.time()
        iid = self.launch()["InstanceId"]
        self.assertEqual(self.describe(iid)["State"]["Name"], "pending")
        [shown] = self.ep.get("instances?live=1")["instances"]
        self.assertIsNone(shown["running_since"])
        while self.describe(iid)["State"]["Name"] == "pending":
            self.assertLess(time.time() - launched, 10)
            time.sleep(0.05)
        self.assertGreaterEqual(time.time() - launched, 0.5)
        [shown] = self.ep.get("instances?live=1")["instances"]
        self.assertGreaterEqual(shown["running_since"], launched + 0.5)
        # It turned running when its time came, not at the poll that saw it.
        self.ec2.terminate_instances(InstanceIds=[iid])
        launched = time.time()
        iid = self.launch()["InstanceId"]
        time.sleep(1.0)
        seen = time.time()
        self.assertEqual(self.describe(iid)["State"]["Name"], "running")
        [shown] = self.ep.get("instances?live=1")["instances"]
        self.assertGreaterEqual(shown["running_since"], launched + 0.5)
        self.assertLess(shown["running_since"], seen)
        for bad in (-1, True, "1", 3601):
            with self.subTest(pending_seconds=bad):
                self.assertEqual(
                    self.ep.control("config", {"pending_seconds": bad})[0], 400)

    def test_user_data_scripts_run_in_cloud_inits_final_stage(self):
        node = tempfile.mkdtemp(prefix="ec2-endpoint-node-")
        self.addCleanup(shutil.rmtree, node, True)
        self.addCleanup(self.ep.post, "boot", {"node_dir": None})
        self.ep.post("config", {"pending_polls": 0})
        self.ep.post("boot", {"node_dir": node, "final_stage_seconds": 0.5})

        def launch_writing(name):
            iid = self.launch(UserData="#!/bin/sh\necho %s > \"$HOME/%s\"\n" %
                              (name, name))["InstanceId"]
            self.assertEqual(self.describe(iid)["State"]["Name"], "running")
            return iid, os.path.join(node, "home", name)

        # Running is not booted: the script waits for the final stage.
        _, ran = launch_writing("booted")
        self.assertFalse(os.path.exists(ran))
        deadline = time.monotonic() + 10
        while not os.path.exists(ran) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(ran))

        # An instance terminated while it boots never gets there.
        iid, ran = launch_writing("terminated")
        self.ec2.terminate_instances(InstanceIds=[iid])
        time.sleep(1.0)
        self.assertFalse(os.path.exists(ran))

        for bad in (-1, True, "1"):
            with self.subTest(final_stage_seconds=bad):
                self.assertEqual(self.ep.control("boot", {
                    "node_dir": node, "final_stage_seconds": bad})[0], 400)

    def test_launch_fails_to_terminated(self):
        self.ep.post("config", {"launch_fails_to": "terminated"})
        iid = self.launch()["InstanceId"]
        self.assertEqual(self.describe(iid)["State"]["Name"], "pending")
        polled = self.describe(iid)
        self.assertEqual(polled["State"], {"Code": 48, "Name": "terminated"})
        self.assertEqual(polled["StateReason"]["Code"],
                         "Server.InsufficientInstanceCapacity")
        self.assertNotIn("PublicIpAddress", polled)
        self.assertEqual(self.ep.get("instances?live=1")["instances"], [])

    def test_notfound_describes_for_new_instances(self):
        self.ep.post("config", {"notfound_describes": 2, "pending_polls": 0})
        iid = self.launch()["InstanceId"]
        # Filter-only describes do not see it yet, nor use up its NotFounds.
        self.assertEqual(self.ec2.describe_instances()["Reservations"], [])
        for _ in range(2):
            self.assertClientError("InvalidInstanceID.NotFound", 400,
                                   self.describe, iid)
        self.assertEqual(self.describe(iid)["State"]["Name"], "running")

    def test_delayed_run_instances_answer(self):
        self.ep.post("config", {"run_instances_delay_ms": 1500})
        answers = []
        worker = threading.Thread(target=lambda: answers.append(
            self.launch(ClientToken="slow")["InstanceId"]))
        worker.start()
        deadline = time.monotonic() + 10
        while (not self.ep.get("instances")["instances"] and
               time.monotonic() < deadline):
            time.sleep(0.01)
        [created] = self.ep.get("instances")["instances"]
        # The instance exists while the caller still waits for the answer.
        self.assertTrue(worker.is_alive())
        self.ep.post("config", {"run_instances_delay_ms": 0})
        retried = self.launch(ClientToken="slow")["InstanceId"]
        worker.join(10)
        self.assertEqual(answers, [created["id"]])
        self.assertEqual(retried, created["id"])
        self.assertEqual(len(self.ep.get("instances")["instances"]), 1)

    # -------------------------------------------------------------- control

    def test_request_log_reset_and_instance_state(self):
        iid = self.launch(ClientToken="ct")["InstanceId"]
        self.assertClientError("InvalidInstanceID.NotFound", 400,
                               self.describe, "i-0123456789abcdef0")
        self.ep.raw("Action=DescribeInstances&Version=2016-11-15",
                    secret_key="wrong")
        log = self.ep.get("requests")["requests"]
        self.assertEqual(
            [(r["action"], r["status"], r["error_code"], r["client_token"])
             for r in log],
            [("RunInstances", 200, None, "ct"),
             ("DescribeInstances", 400, "InvalidInstanceID.NotFound", None),
             ("DescribeInstances", 403, "SignatureDoesNotMatch", None)])
        self.assertEqual(log[0]["params"]["ImageId"], IMAGE)
        self.assertEqual(log[0]["access_key"], ACCESS_KEY)

        for state, live in (("stopped", True), ("running", True),
                            ("terminated", False)):
            with self.subTest(state=state):
                self.ep.post("instance_state", {
                    "id": iid, "state": state, "reason": "Test.Reason"})
                polled = self.describe(iid)
                self.assertEqual(polled["State"]["Name"], state)
                self.assertEqual(polled["StateReason"]["Code"], "Test.Reason")
                live_ids = [i["id"] for i in
                            self.ep.get("instances?live=1")["instances"]]
                self.assertEqual(live_ids, [iid] if live else [])

        self.ep.post("config", {"pending_polls": 5})
        self.ep.post("fault", {"kind": "throttle", "count": 5})
        self.ep.post("reset", {})
        self.assertEqual(self.ep.get("instances")["instances"], [])
        self.assertEqual(self.ep.get("requests")["requests"], [])
        self.assertEqual(self.ep.get("config")["config"]["pending_polls"], 1)
        # No fault is left: the next call succeeds.
        self.assertEqual(self.ec2.describe_instances()["Reservations"], [])


class EndpointProcessTest(unittest.TestCase):
    def test_port_file_banner_and_clean_exit_on_sigterm(self):
        ep = EndpointProcess("--region", "eu-west-1", "--pending-polls", "0")
        try:
            self.assertGreater(ep.port, 0)
            ep.log.flush()
            ep.log.seek(0)
            self.assertIn("ec2-endpoint listening on http://127.0.0.1:%d" %
                          ep.port, ep.log.read())
            session = botocore.session.Session()
            ec2 = session.create_client(
                "ec2", region_name="eu-west-1", endpoint_url=ep.url,
                aws_access_key_id=ACCESS_KEY, aws_secret_access_key=SECRET_KEY)
            ep.clients.append(ec2)
            inst = ec2.run_instances(ImageId=newest_jammy_image(ec2),
                                     MinCount=1, MaxCount=1)["Instances"][0]
            self.assertEqual(inst["Placement"]["AvailabilityZone"],
                             "eu-west-1a")
            polled = ec2.describe_instances(InstanceIds=[inst["InstanceId"]])
            self.assertEqual(
                polled["Reservations"][0]["Instances"][0]["State"]["Name"],
                "running")
            # A hung answer must not keep the process from stopping.
            ep.post("fault", {"kind": "timeout", "count": 1})
            threading.Thread(target=lambda: ep.raw(
                "Action=DescribeInstances&Version=2016-11-15"),
                daemon=True).start()
            time.sleep(0.2)
            ep.proc.send_signal(signal.SIGTERM)
            self.assertEqual(ep.proc.wait(timeout=10), 0)
        finally:
            ep.stop()


@unittest.skipUnless(os.access("/usr/sbin/sshd", os.X_OK), "needs sshd")
class KeyPairLoginTest(unittest.TestCase):
    """A key pair created through the endpoint logs in to the sshd harness,
    and stops working once deleted."""

    def test_created_key_logs_in_until_deleted(self):
        ep = EndpointProcess()
        state = tempfile.mkdtemp(prefix="sshd-harness-test-")
        port_file = os.path.join(state, "port")
        harness = subprocess.Popen(
            [HARNESS, "--authorized-keys", ep.authorized_keys,
             "--dir", os.path.join(state, "sshd"), "--port-file", port_file],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        try:
            port = wait_for_file(port_file, harness)
            ec2 = ep.client()
            material = ec2.create_key_pair(KeyName="zelto")["KeyMaterial"]
            key = os.path.join(state, "zelto.pem")
            with open(key, "w", opener=lambda p, f: os.open(p, f, 0o600)) as f:
                f.write(material)
            ssh = ["ssh", "-p", port, "-i", key, "-o", "BatchMode=yes",
                   "-o", "IdentitiesOnly=yes",
                   "-o", "UserKnownHostsFile=" + os.path.join(state, "kh"),
                   "-o", "StrictHostKeyChecking=accept-new",
                   "-o", "ConnectTimeout=10",
                   "%s@127.0.0.1" % pwd.getpwuid(os.geteuid()).pw_name]
            done = subprocess.run(ssh + ["echo hi"], capture_output=True,
                                  text=True, timeout=30)
            self.assertEqual((done.returncode, done.stdout), (0, "hi\n"),
                             done.stderr)
            ec2.delete_key_pair(KeyName="zelto")
            done = subprocess.run(ssh + ["echo hi"], capture_output=True,
                                  text=True, timeout=30)
            self.assertEqual(done.returncode, 255)
            self.assertIn("Permission denied", done.stderr)
        finally:
            harness.terminate()
            harness.wait(timeout=10)
            ep.stop()
            shutil.rmtree(state, ignore_errors=True)


class PricesTest(unittest.TestCase):
    """Spot price history and the Price List's GetProducts, through
    botocore, as the daemon asks for them."""

    @classmethod
    def setUpClass(cls):
        cls.ep = EndpointProcess()
        cls.ec2 = cls.ep.client()
        cls.pricing = cls.ep.client(region="us-east-1", service="pricing")

    @classmethod
    def tearDownClass(cls):
        cls.ep.stop()

    def test_spot_price_of_a_type_in_a_zone(self):
        now = datetime.datetime.now(datetime.timezone.utc)
        answer = self.ec2.describe_spot_price_history(
            InstanceTypes=["t3.micro"], AvailabilityZone="us-west-2b",
            ProductDescriptions=["Linux/UNIX"], StartTime=now)
        rows = answer["SpotPriceHistory"]
        self.assertEqual(len(rows), 1, rows)
        self.assertEqual(rows[0]["SpotPrice"], "0.0035")
        self.assertEqual(rows[0]["AvailabilityZone"], "us-west-2b")
        self.ep.post("config", {"spot_price": "0.0041"})
        rows = self.ec2.describe_spot_price_history(
            InstanceTypes=["t3.micro", "c5.large"],
            Filters=[{"Name": "product-description",
                      "Values": ["Linux/UNIX"]}])["SpotPriceHistory"]
        self.assertEqual(sorted({(r["InstanceType"], r["AvailabilityZone"])
                                 for r in rows}),
                         [(t, "us-west-2" + z) for t in ("c5.large",
                                                         "t3.micro")
                          for z in "abc"])
        self.assertEqual({r["SpotPrice"] for r in rows}, {"0.0041"})
        with self.assertRaises(ClientError) as caught:
            self.ec2.describe_spot_price_history(
                Filters=[{"Name": "price", "Values": ["1"]}])
        self.assertEqual(caught.exception.response["Error"]["Code"],
                         "InvalidParameterValue")

    def test_gpu_types_and_deep_learning_images(self):
        types = {t["InstanceType"]: t for t in
                 self.ec2.describe_instance_types(InstanceTypes=[
                     "g4dn.xlarge", "g5.xlarge", "g6.xlarge", "m5.xlarge"])[
                         "InstanceTypes"]}
        self.assertEqual(
            {n: (t["GpuInfo"]["Gpus"][0]["Name"],
                 t["GpuInfo"]["Gpus"][0]["Manufacturer"],
                 t["GpuInfo"]["Gpus"][0]["Count"])
             for n, t in types.items() if "GpuInfo" in t},
            {"g4dn.xlarge": ("T4", "NVIDIA", 1),
             "g5.xlarge": ("A10G", "NVIDIA", 1),
             "g6.xlarge": ("L4", "NVIDIA", 1)})
        self.assertEqual(types["g5.xlarge"]["GpuInfo"]["TotalGpuMemoryInMiB"],
                         24576)
        self.assertEqual(types["m5.xlarge"]["MemoryInfo"]["SizeInMiB"], 16384)
        # AWS's Deep Learning Base GPU images, found by owner alias and
        # name as the daemon finds them; the look-alike is another owner's.
        pattern = ("Deep Learning Base OSS Nvidia Driver GPU AMI "
                   "(Ubuntu 22.04) *")
        mine = self.ec2.describe_images(Owners=["amazon"], Filters=[
            {"Name": "name", "Values": [pattern]},
            {"Name": "architecture", "Values": ["x86_64"]}])["Images"]
        self.assertEqual(len(mine), 2)
        self.assertEqual({i["ImageOwnerAlias"] for i in mine}, {"amazon"})
        anyone = self.ec2.describe_images(Filters=[
            {"Name": "name", "Values": [pattern]}])["Images"]
        self.assertEqual(len(anyone), 3)

    def test_products_are_matched_paged_and_checked(self):
        wanted = [{"Type": "TERM_MATCH", "Field": f, "Value": v} for f, v in (
            ("regionCode", "us-west-2"), ("operatingSystem", "Linux"),
            ("tenancy", "Shared"), ("preInstalledSw", "NA"),
            ("capacitystatus", "Used"))]
        first = self.pricing.get_products(
            ServiceCode="AmazonEC2", FormatVersion="aws_v1", Filters=wanted,
            MaxResults=10)
        self.assertEqual(len(first["PriceList"]), 10)
        rest = self.pricing.get_products(
            ServiceCode="AmazonEC2", FormatVersion="aws_v1", Filters=wanted,
            MaxResults=100, NextToken=first["NextToken"])
        self.assertNotIn("NextToken", rest)
        items = [json.loads(i) for i in first["PriceList"] + rest["PriceList"]]
        prices = {}
        for item in items:
            attributes = item["product"]["attributes"]
            self.assertEqual(attributes["preInstalledSw"], "NA")
            (term,) = item["terms"]["OnDemand"].values()
            (dimension,) = term["priceDimensions"].values()
            self.assertEqual(dimension["unit"], "Hrs")
            prices[attributes["instanceType"]] = dimension["pricePerUnit"][
                "USD"]
        self.assertEqual(prices["t3.micro"], "0.0104000000")
        self.assertEqual(len(prices), len(items))
        storage = self.pricing.get_products(
            ServiceCode="AmazonEC2", Filters=[
                {"Type": "TERM_MATCH", "Field": "regionCode",
                 "Value": "eu-west-1"},
                {"Type": "TERM_MATCH", "Field": "volumeApiName",
                 "Value": "gp3"}])["PriceList"]
        self.assertEqual(len(storage), 1)
        self.assertIn('"GB-Mo"', storage[0])
        # What botocore would refuse to send, sent anyway, is refused.
        status, answer = self.ep.raw_json(
            "AWSPriceListService.GetProducts",
            {"ServiceCode": "AmazonEC2", "Colour": "red"}, service="pricing",
            region="us-east-1")
        self.assertEqual((status, answer["__type"]),
                         (400, "ValidationException"), answer)
        # A fault that names GetProducts.
        self.ep.post("fault", {"kind": "server_error",
                               "action": "GetProducts"})
        with self.assertRaises(ClientError) as caught:
            self.pricing.get_products(ServiceCode="AmazonEC2")
        self.assertEqual(caught.exception.response["Error"]["Code"],
                         "InternalErrorException")
        self.assertEqual(len(self.pricing.get_products(
            ServiceCode="AmazonEC2", MaxResults=1)["PriceList"]), 1)


class LostNodeTest(unittest.TestCase):
    """A lost node: EC2 still shows it running, but its SSH sessions end at
    once and its address answers nothing any more."""

    def test_lose_ends_sessions_and_hides_the_node(self):
        ep = EndpointProcess()
        state = tempfile.mkdtemp(prefix="sshd-harness-test-")
        node = os.path.join(state, "sshd")
        port_file = os.path.join(state, "port")
        harness = subprocess.Popen(
            [HARNESS, "--authorized-keys", ep.authorized_keys,
             "--dir", node, "--port-file", port_file],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        try:
            port = wait_for_file(port_file, harness)
            ec2 = ep.client()
            ep.post("config", {"pending_polls": 0})
            material = ec2.create_key_pair(KeyName="zelto")["KeyMaterial"]
            key = os.path.join(state, "zelto.pem")
            with open(key, "w", opener=lambda p, f: os.open(p, f, 0o600)) as f:
                f.write(material)
            iid = ec2.run_instances(ImageId=IMAGE, InstanceType="t2.micro",
                                    MinCount=1, MaxCount=1, KeyName="zelto"
                                    )["Instances"][0]["InstanceId"]
            status, answer = ep.control("lose", {"id": iid})
            self.assertEqual(status, 400, answer)  # no stand-in node yet
            ep.post("boot", {"node_dir": node})
            running = ec2.describe_instances(InstanceIds=[iid])[
                "Reservations"][0]["Instances"][0]
            self.assertEqual(running["PublicIpAddress"], "127.0.0.1")

            ssh = ["ssh", "-p", port, "-i", key, "-o", "BatchMode=yes",
                   "-o", "IdentitiesOnly=yes",
                   "-o", "UserKnownHostsFile=" + os.path.join(state, "kh"),
                   "-o", "StrictHostKeyChecking=accept-new",
                   "%s@127.0.0.1" % pwd.getpwuid(os.geteuid()).pw_name,
                   "echo started; sleep 60"]
            session = subprocess.Popen(ssh, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True)
            self.assertEqual(session.stdout.readline(), "started\n")
            started = time.monotonic()
            lost = ep.post("lose", {"id": iid})
            self.assertEqual(lost["sessions_ended"], 1)
            self.assertEqual(session.wait(timeout=30), 255)
            session.stdout.close()
            self.assertLess(time.monotonic() - started, 20)

            shown = ec2.describe_instances(InstanceIds=[iid])[
                "Reservations"][0]["Instances"][0]
            self.assertEqual(shown["State"]["Name"], "running")
            self.assertEqual(shown["PublicIpAddress"], "127.0.0.254")
            self.assertTrue(ep.get("instances")["instances"][0]["lost"])
            # A new instance is reachable as before; a gone one cannot be
            # lost.
            other = ec2.run_instances(ImageId=IMAGE, InstanceType="t2.micro",
                                      MinCount=1, MaxCount=1
                                      )["Instances"][0]["InstanceId"]
            shown = ec2.describe_instances(InstanceIds=[other])[
                "Reservations"][0]["Instances"][0]
            self.assertEqual(shown["PublicIpAddress"], "127.0.0.1")
            ec2.terminate_instances(InstanceIds=[other])
            status, answer = ep.control("lose", {"id": other})
            self.assertEqual(status, 400, answer)
            status, answer = ep.control("lose", {"id": "i-0000000000000000"})
            self.assertEqual(status, 404, answer)

            # A spot node EC2 takes back shuts down: its sessions end too.
            spot = ec2.run_instances(
                ImageId=IMAGE, InstanceType="t2.micro", MinCount=1,
                MaxCount=1, KeyName="zelto",
                InstanceMarketOptions={"MarketType": "spot"}
            )["Instances"][0]["InstanceId"]
            session = subprocess.Popen(ssh, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True)
            self.assertEqual(session.stdout.readline(), "started\n")
            reclaimed = ep.post("reclaim", {"id": spot})
            self.assertEqual(reclaimed["sessions_ended"], 1)
            self.assertEqual(reclaimed["instance"]["state"], "shutting-down")
            self.assertEqual(session.wait(timeout=30), 255)
            session.stdout.close()
        finally:
            harness.terminate()
            harness.wait(timeout=10)
            ep.stop()
            shutil.rmtree(state, ignore_errors=True)



if __name__ == "__main__":
    unittest.main(verbosity=2)
