#!/usr/bin/python3
"""An independent client of the tavrin daemon: Debian's grpcio with stubs
generated here from proto/zelto.proto (nothing of ours in between).

Run with /usr/bin/python3 (it needs Debian's python3-grpcio and
python3-grpc-tools). Arguments come from the environment: TAVRIN_SOURCE_DIR
(the repository) and TAVRIN_BINARY_DIR (the build directory)."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

SOURCE = os.environ.get("TAVRIN_SOURCE_DIR", os.getcwd())
BINARY = os.environ.get("TAVRIN_BINARY_DIR", os.path.join(SOURCE, "build"))


def generate_stubs(out_dir):
    from grpc_tools import protoc
    os.makedirs(out_dir, exist_ok=True)
    rc = protoc.main(["protoc", "-I" + os.path.join(SOURCE, "proto"),
                      "--python_out=" + out_dir, "--grpc_python_out=" + out_dir,
                      "zelto.proto"])
    if rc != 0:
        raise RuntimeError("protoc failed")
    sys.path.insert(0, out_dir)


def wait_for(predicate, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Background:
    """A program in the background with its output in a log file."""

    def __init__(self, argv, log, env=None):
        self.log = log
        with open(log, "wb") as out:
            self.proc = subprocess.Popen(argv, stdout=out,
                                         stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, env=env,
                                         start_new_session=True)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()

    def output(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")


class PythonClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavrin-pyclient-")
        generate_stubs(os.path.join(cls.tmp, "stubs"))
        global grpc, zelto_pb2, zelto_pb2_grpc
        import grpc
        import zelto_pb2
        import zelto_pb2_grpc

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def start_daemon(self, name, args, env=None):
        socket = os.path.join(self.tmp, name + ".sock")
        daemon = Background([os.path.join(BINARY, "tavrin-daemon"), socket,
                             "--state-dir", os.path.join(self.tmp, name + "-state")]
                            + args, os.path.join(self.tmp, name + ".log"), env)
        self.addCleanup(daemon.stop)
        # A channel that finds no socket backs off for a second or more
        # before trying again; wait for the file first.
        wait_for(lambda: os.path.exists(socket) or daemon.proc.poll() is not None,
                 15, "the daemon's socket")
        channel = grpc.insecure_channel("unix:" + socket)
        self.addCleanup(channel.close)
        stub = zelto_pb2_grpc.DaemonStub(channel)

        def answers():
            try:
                return stub.Ping(zelto_pb2.PingRequest(), timeout=1).success
            except grpc.RpcError:
                return False
        wait_for(answers, 15, "the daemon to answer: " + daemon.output())
        return stub

    def test_ping(self):
        stub = self.start_daemon("ping", ["--backend", "local"])
        self.assertTrue(stub.Ping(zelto_pb2.PingRequest(), timeout=5).success)

    def test_unary_launch_job_on_the_aws_back_end(self):
        keys = os.path.join(self.tmp, "authorized_keys")
        ec2_port = os.path.join(self.tmp, "ec2.port")
        ec2 = Background([os.path.join(SOURCE, "testing", "ec2-endpoint"),
                          "--port-file", ec2_port, "--authorized-keys", keys],
                         os.path.join(self.tmp, "ec2.log"))
        self.addCleanup(ec2.stop)
        sshd_port = os.path.join(self.tmp, "sshd.port")
        sshd_dir = os.path.join(self.tmp, "sshd")
        sshd = Background([os.path.join(SOURCE, "testing", "sshd-harness"),
                           "--authorized-keys", keys, "--dir", sshd_dir,
                           "--port-file", sshd_port],
                          os.path.join(self.tmp, "sshd.log"))
        self.addCleanup(sshd.stop)
        wait_for(lambda: os.path.exists(ec2_port) and os.path.exists(sshd_port),
                 15, "the endpoint and sshd")
        ec2_url = "http://127.0.0.1:" + open(ec2_port).read().strip()
        home = os.path.join(self.tmp, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, AWS_ACCESS_KEY_ID="AKIDTAVRINTEST",
                   AWS_SECRET_ACCESS_KEY="tavrin-test-secret",
                   AWS_ENDPOINT_URL_EC2=ec2_url,
                   # The metadata address is off this machine.
                   AWS_EC2_METADATA_DISABLED="true")
        import getpass
        stub = self.start_daemon(
            "aws", ["--ssh-user", getpass.getuser(),
                    "--remote-dir", os.path.join(sshd_dir, "remote"),
                    "--ssh-option", "Port=" + open(sshd_port).read().strip(),
                    # Never the real address service: tests stay on loopback.
                    "--checkip-url", ec2_url + "/_control/checkip"],
            env)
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
