#!/usr/bin/python3
"""An independent client of the tavrin daemon: Debian's grpcio with stubs
generated here from proto/zelto.proto (nothing of ours in between).

Run with /usr/bin/python3 (it needs Debian's python3-grpcio and
python3-grpc-tools). Arguments come from the environment: TAVRIN_SOURCE_DIR
(the repository) and TAVRIN_BINARY_DIR (the build directory)."""

import json
import os
import shutil
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import loopback  # noqa: E402

SOURCE = os.environ.get("TAVRIN_SOURCE_DIR", os.getcwd())
BINARY = os.environ.get("TAVRIN_BINARY_DIR", os.path.join(SOURCE, "build"))


class PythonClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-pyclient-")
        cls.grpc_modules = loopback.generate_stubs(os.path.join(cls.tmp, "stubs"))
        global zelto_pb2
        zelto_pb2 = cls.grpc_modules[1]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def start_daemon(self, name, args, env=None):
        socket = os.path.join(self.tmp, name + ".sock")
        daemon = loopback.start_daemon(
            BINARY, socket, os.path.join(self.tmp, name + "-state"), args,
            os.path.join(self.tmp, name + ".log"), env)
        self.addCleanup(daemon.stop)
        channel, stub = loopback.connect(self.grpc_modules, socket, daemon)
        self.addCleanup(channel.close)
        return stub

    def test_ping(self):
        stub = self.start_daemon("ping", ["--backend", "local"])
        self.assertTrue(stub.Ping(zelto_pb2.PingRequest(), timeout=5).success)

    def test_unary_launch_job_on_the_aws_back_end(self):
        keys = os.path.join(self.tmp, "authorized_keys")
        ec2, ec2_port = loopback.start_ec2_endpoint(self.tmp, keys)
        self.addCleanup(ec2.stop)
        sshd_dir = os.path.join(self.tmp, "sshd")
        sshd, sshd_port = loopback.start_sshd_harness(self.tmp, keys, sshd_dir)
        self.addCleanup(sshd.stop)
        ec2_url = "http://127.0.0.1:%d" % ec2_port
        home = os.path.join(self.tmp, "home")
        os.makedirs(home)
        stub = self.start_daemon(
            "aws", loopback.aws_daemon_args(ec2_port, sshd_port,
                                            os.path.join(sshd_dir, "remote")),
            loopback.daemon_environment(ec2_port, home))
        script = os.path.join(self.tmp, "exit4.py")
        with open(script, "w") as f:
            f.write("print('hi')\nraise SystemExit(4)\n")
        job = zelto_pb2.Job(script=script, pythonVersion="3.11.2",
                            pythonPackages={"numpy": "1.26.4"})
        reply = stub.LaunchJob(zelto_pb2.LaunchJobRequest(job=job), timeout=120)
        self.assertFalse(reply.success)
        self.assertEqual(reply.exitCode, 4)
        self.assertTrue(reply.instanceId.startswith("i-"), reply.instanceId)

        with open(script, "w") as f:
            f.write("print('fine')\n")
        reply = stub.LaunchJob(zelto_pb2.LaunchJobRequest(job=job), timeout=120)
        self.assertTrue(reply.success)
        self.assertEqual(reply.exitCode, 0)

        with urllib.request.urlopen(ec2_url + "/_control/instances?live=1") as r:
            self.assertEqual(json.load(r)["instances"], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
