"""Starting tavrin's loopback stack from Python: the EC2 endpoint stand-in,
the sshd harness and the daemon, each a background process with its output
in a log file, plus gRPC stubs generated from proto/zelto.proto.

Shared by bench/run and testing/python_client_test.py. Needs Debian's
python3-grpcio and python3-grpc-tools for the stubs (run with
/usr/bin/python3). Everything listens on 127.0.0.1; nothing here reaches
another machine.
"""

import os
import signal
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ACCESS_KEY = "AKIDTAVRINTEST"
SECRET_KEY = "tavrin-test-secret"
START_TIMEOUT = 20.0


class LoopbackError(Exception):
    """A stand-in or the daemon did not start, or went away."""


class Background:
    """A program in its own process group with its output in a log file."""

    def __init__(self, argv, log_path, env=None):
        self.argv = argv
        self.log_path = log_path
        with open(log_path, "wb") as out:
            self.proc = subprocess.Popen(argv, stdout=out,
                                         stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, env=env,
                                         start_new_session=True)

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def output(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def stop(self, grace=20.0):
        """SIGTERM to the group, SIGKILL after `grace`; always reaps."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.proc.wait()


def wait_for(predicate, timeout, what):
    """Polls `predicate` until it is true; LoopbackError after `timeout`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise LoopbackError("timed out waiting for " + what)


def wait_for_port_file(path, process, what, timeout=START_TIMEOUT):
    """The port a stand-in writes to `path` once it listens."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                text = f.read().strip()
            if text.isdigit():
                return int(text)
        except OSError:
            pass
        if not process.running():
            raise LoopbackError("%s exited before listening:\n%s" %
                                (what, process.output()[-3000:]))
        time.sleep(0.02)
    raise LoopbackError("%s did not start within %.0f s:\n%s" %
                        (what, timeout, process.output()[-3000:]))


def generate_stubs(out_dir):
    """Generates the gRPC stubs into `out_dir` and imports them; returns
    (grpc, zelto_pb2, zelto_pb2_grpc)."""
    try:
        from grpc_tools import protoc
    except ImportError as e:
        raise LoopbackError("needs Debian's python3-grpcio and "
                            "python3-grpc-tools (run with /usr/bin/python3): "
                            "%s" % e)
    os.makedirs(out_dir, exist_ok=True)
    rc = protoc.main(["protoc", "-I" + os.path.join(REPO, "proto"),
                      "--python_out=" + out_dir,
                      "--grpc_python_out=" + out_dir, "zelto.proto"])
    if rc != 0:
        raise LoopbackError("generating stubs from proto/zelto.proto failed")
    sys.path.insert(0, out_dir)
    import grpc
    import zelto_pb2
    import zelto_pb2_grpc
    return grpc, zelto_pb2, zelto_pb2_grpc


def start_ec2_endpoint(tmp, authorized_keys, extra_args=(), name="ec2"):
    """testing/ec2-endpoint on a free port; returns (process, port)."""
    port_file = os.path.join(tmp, name + ".port")
    process = Background(
        [os.path.join(REPO, "testing", "ec2-endpoint"), "--port", "0",
         "--port-file", port_file, "--access-key", ACCESS_KEY,
         "--secret-key", SECRET_KEY, "--authorized-keys", authorized_keys]
        + list(extra_args),
        os.path.join(tmp, name + ".log"))
    return process, wait_for_port_file(port_file, process, "ec2-endpoint")


def start_sshd_harness(tmp, authorized_keys, state_dir, name="sshd"):
    """testing/sshd-harness on a free port; returns (process, port)."""
    port_file = os.path.join(tmp, name + ".port")
    process = Background(
        [os.path.join(REPO, "testing", "sshd-harness"),
         "--authorized-keys", authorized_keys, "--dir", state_dir,
         "--port-file", port_file],
        os.path.join(tmp, name + "-harness.log"))
    return process, wait_for_port_file(port_file, process, "sshd-harness")


def daemon_environment(ec2_port, home, region=None):
    """The environment for a daemon on the AWS back end that talks to the
    loopback endpoint with test credentials, and to nothing else."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env.update({
        "AWS_ACCESS_KEY_ID": ACCESS_KEY,
        "AWS_SECRET_ACCESS_KEY": SECRET_KEY,
        "AWS_ENDPOINT_URL_EC2": "http://127.0.0.1:%d" % ec2_port,
        # The metadata address is off this machine.
        "AWS_EC2_METADATA_DISABLED": "true",
        "HOME": home,
    })
    if region:
        env["AWS_REGION"] = region
    return env


def aws_daemon_args(ec2_port, ssh_port, remote_dir, user=None):
    """Daemon options that point the AWS back end at the stand-ins."""
    import getpass
    return ["--ssh-user", user or getpass.getuser(),
            "--remote-dir", remote_dir,
            "--ssh-option", "Port=%d" % ssh_port,
            # Never the real address service.
            "--checkip-url",
            "http://127.0.0.1:%d/_control/checkip" % ec2_port]


def start_daemon(build_dir, socket, state_dir, args, log_path, env=None):
    """tavrin-daemon on `socket`; returns the process once the socket file
    exists (see connect for waiting until it answers)."""
    process = Background([os.path.join(build_dir, "tavrin-daemon"), socket,
                          "--state-dir", state_dir] + list(args),
                         log_path, env)
    # A channel that finds no socket backs off for a second or more before
    # trying again; wait for the file first.
    deadline = time.monotonic() + START_TIMEOUT
    while not os.path.exists(socket):
        if not process.running() or time.monotonic() > deadline:
            process.stop()
            raise LoopbackError("the daemon did not start:\n" +
                                process.output()[-3000:])
        time.sleep(0.02)
    return process


def connect(grpc_modules, socket, process, timeout=START_TIMEOUT):
    """A channel and stub for the daemon on `socket`, once a Ping answers."""
    grpc, pb, pb_grpc = grpc_modules
    channel = grpc.insecure_channel("unix:" + socket)
    stub = pb_grpc.DaemonStub(channel)
    deadline = time.monotonic() + timeout
    while True:
        try:
            stub.Ping(pb.PingRequest(), timeout=1)
            return channel, stub
        except grpc.RpcError:
            if time.monotonic() > deadline or not process.running():
                channel.close()
                raise LoopbackError("the daemon does not answer:\n" +
                                    process.output()[-3000:])
            time.sleep(0.05)
