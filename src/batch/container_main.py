# tavrin's job container on AWS Batch: fetches the job's files from S3, sets
# up its pinned packages, runs the script, and puts its --download results
# back to S3 whatever the script's exit. The image is a slim Python image, so
# only the standard library is used, and S3 requests are signed here (SigV4)
# with the job role's container credentials. The image's interpreter is
# `python` on PATH: the pins go into it and it runs the script. The daemon reads this
# program's output through CloudWatch Logs: set-up steps are announced as
# "tavrin set-up step N of M: WHAT", and lines starting "tavrin-MARK " (MARK
# is a per-job nonce no package or script is told) say where the set-up
# ends and how the script ended. Exit status: the script's (128+N for
# signal N), or 125 when the set-up failed.
import datetime
import hashlib
import hmac
import json
import os
import signal
import stat
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

E = dict(os.environ)
MARK = "tavrin-" + E.get("TAVRIN_MARK", "") + " "
BUCKET = E.get("TAVRIN_BUCKET", "")
PREFIX = E.get("TAVRIN_PREFIX", "")
REGION = E.get("TAVRIN_S3_REGION") or E.get("AWS_REGION") or "us-east-1"
PART = 64 << 20
stopping = []
child = []


def say(text):
    print(text, flush=True)


class S3Error(Exception):
    def __init__(self, status, code, text):
        Exception.__init__(self, "S3 %s %s: %s" % (status, code, text))
        self.code = code


cached = {}


def credentials(renew=False):
    if not renew and cached.get("expires", 0) > time.time() + 300:
        return cached
    rel = E.get("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")
    url = ("http://169.254.170.2" + rel) if rel else E.get(
        "AWS_CONTAINER_CREDENTIALS_FULL_URI")
    if not url:
        if not E.get("AWS_ACCESS_KEY_ID"):
            raise RuntimeError("no job role credentials in the container "
                               "(is the job definition's jobRoleArn set?)")
        cached.update(key=E["AWS_ACCESS_KEY_ID"],
                      secret=E.get("AWS_SECRET_ACCESS_KEY", ""),
                      token=E.get("AWS_SESSION_TOKEN", ""), expires=1e18)
        return cached
    token = E.get("AWS_CONTAINER_AUTHORIZATION_TOKEN", "")
    if E.get("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"):
        with open(E["AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"]) as f:
            token = f.read().strip()
    request = urllib.request.Request(url)
    if token:
        request.add_header("Authorization", token)
    with urllib.request.urlopen(request, timeout=10) as answer:
        got = json.loads(answer.read())
    expires = time.time() + 900
    if got.get("Expiration"):
        expires = datetime.datetime.strptime(
            got["Expiration"][:19], "%Y-%m-%dT%H:%M:%S").replace(
                tzinfo=datetime.timezone.utc).timestamp()
    cached.update(key=got["AccessKeyId"], secret=got["SecretAccessKey"],
                  token=got.get("Token", ""), expires=expires)
    return cached


def bucket_url():
    endpoint = E.get("AWS_ENDPOINT_URL_S3") or E.get("AWS_ENDPOINT_URL")
    if endpoint:
        return endpoint.rstrip("/") + "/" + BUCKET
    domain = ".amazonaws.com.cn" if REGION.startswith("cn-") else ".amazonaws.com"
    if "." in BUCKET:
        return "https://s3." + REGION + domain + "/" + BUCKET
    return "https://" + BUCKET + ".s3." + REGION + domain


def sign(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def s3(method, key, body=b"", query="", into=None):
    """One S3 call, retried on throttling, server errors and lost answers.
    Returns the answer's body (or writes it to the file `into`) and headers."""
    url = bucket_url() + "/" + urllib.parse.quote(PREFIX + key, safe="/-_.~")
    parts = urllib.parse.urlsplit(url)
    pairs = sorted(urllib.parse.parse_qsl(query, keep_blank_values=True))
    canonical_query = "&".join(
        urllib.parse.quote(k, safe="-_.~") + "=" + urllib.parse.quote(v, safe="-_.~")
        for k, v in pairs)
    for attempt in range(6):
        creds = credentials(renew=attempt > 0 and cached.get("expired"))
        cached["expired"] = False
        now = datetime.datetime.now(datetime.timezone.utc)
        amz_date = now.strftime("%Y%m%dT%H%M%SZ")
        digest = hashlib.sha256(body).hexdigest()
        headers = {"host": parts.netloc, "x-amz-content-sha256": digest,
                   "x-amz-date": amz_date}
        if creds["token"]:
            headers["x-amz-security-token"] = creds["token"]
        names = ";".join(sorted(headers))
        canonical = "\n".join([
            method, parts.path, canonical_query,
            "".join(k + ":" + headers[k] + "\n" for k in sorted(headers)),
            names, digest])
        scope = amz_date[:8] + "/" + REGION + "/s3/aws4_request"
        to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                             hashlib.sha256(canonical.encode()).hexdigest()])
        k = sign(("AWS4" + creds["secret"]).encode(), amz_date[:8])
        for word in (REGION, "s3", "aws4_request"):
            k = sign(k, word)
        signature = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
        headers["authorization"] = (
            "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s"
            % (creds["key"], scope, names, signature))
        del headers["host"]
        request = urllib.request.Request(
            url + ("?" + canonical_query if canonical_query else ""),
            data=body if method in ("PUT", "POST") else None, method=method,
            headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=300) as answer:
                if into is None:
                    return answer.read(), answer.headers
                with open(into, "wb") as out:
                    while True:
                        chunk = answer.read(1 << 20)
                        if not chunk:
                            return b"", answer.headers
                        out.write(chunk)
        except urllib.error.HTTPError as e:
            text = e.read().decode("utf-8", "replace")
            code = text.split("<Code>")[1].split("</Code>")[0] if "<Code>" in text else ""
            if code in ("ExpiredToken", "InvalidToken"):
                cached["expired"] = True
            elif e.code < 500 and code not in ("SlowDown", "RequestTimeout"):
                raise S3Error(e.code, code, text[:300])
            last = S3Error(e.code, code, text[:300])
        except (urllib.error.URLError, OSError) as e:
            last = e
        time.sleep(min(20, 0.5 * 2 ** attempt))
    raise last


def put_file(key, path):
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        if size <= PART:
            return s3("PUT", key, f.read())
        started, _ = s3("POST", key, query="uploads")
        upload = started.decode().split("<UploadId>")[1].split("</UploadId>")[0]
        done = []
        try:
            number = 1
            while True:
                data = f.read(PART)
                if not data:
                    break
                _, headers = s3("PUT", key, data,
                                "partNumber=%d&uploadId=%s" % (number, upload))
                done.append("<Part><ETag>%s</ETag><PartNumber>%d</PartNumber></Part>"
                            % (headers["ETag"], number))
                number += 1
            body = ("<CompleteMultipartUpload>%s</CompleteMultipartUpload>"
                    % "".join(done)).encode()
            answer, _ = s3("POST", key, body, "uploadId=" + upload)
            if b"<Error>" in answer:
                raise S3Error(200, "InternalError", answer.decode("utf-8", "replace"))
        except BaseException:
            try:
                s3("DELETE", key, query="uploadId=" + upload)
            except Exception:
                pass
            raise


def fetch(work, manifest):
    """Set-up step 1: the job's files into `work`, its variables out of S3."""
    bundle = os.path.join(work, "..", "bundle.tar")
    s3("GET", "bundle.tar", into=bundle)
    with tarfile.open(bundle) as tar:
        for member in tar:
            name = os.path.normpath(member.name)
            if name.startswith(("/", "..")) or not (member.isdir() or member.isfile()):
                continue
            target = os.path.join(work, name)
            if member.isdir():
                os.makedirs(target, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with tar.extractfile(member) as src, open(target, "wb") as out:
                while True:
                    chunk = src.read(1 << 20)
                    if not chunk:
                        break
                    out.write(chunk)
            os.chmod(target, member.mode & 0o755)
    os.unlink(bundle)
    variables = {}
    if manifest.get("secrets"):
        text, _ = s3("GET", manifest["secrets"])
        s3("DELETE", manifest["secrets"])
        for name, value in json.loads(text).items():
            variables[name] = bytes.fromhex(value).decode("utf-8", "surrogateescape")
    return variables


def set_up(work, manifest):
    """Returns the job's variables, or exits 125 naming the failed step."""
    pins = manifest.get("pins", [])
    steps = ["fetch the job's files"] + (["install the pinned packages"] if pins else [])
    variables = {}
    for number, name in enumerate(steps, 1):
        say("tavrin set-up step %d of %d: %s" % (number, len(steps), name))
        if number == 1:
            try:
                variables = fetch(work, manifest)
                status = 0
            except Exception as e:
                say("tavrin: %s" % e)
                status = 1
        else:
            env = dict(E, PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_INPUT="1",
                       PIP_ROOT_USER_ACTION="ignore")
            env = {k: v for k, v in env.items() if not k.startswith("TAVRIN_")}
            status = subprocess.call(["python", "-m", "pip", "install"] + pins,
                                     env=env, stdin=subprocess.DEVNULL,
                                     stderr=subprocess.STDOUT)
        if stopping:
            sys.exit(143)
        if status != 0:
            say(MARK + "set-up failed: step %d status %d" % (number, status))
            sys.exit(125)
    return variables


def run(work, manifest, variables):
    env = {k: v for k, v in E.items() if not k.startswith("TAVRIN_")}
    env.update(variables)
    env["PYTHONUNBUFFERED"] = "1"
    # The daemon's count of a job with --retries comes with its variables.
    if "TAVRIN_ATTEMPT" not in variables:
        env["TAVRIN_ATTEMPT"] = E.get("AWS_BATCH_JOB_ATTEMPT", "1")
    if "AWS_BATCH_JOB_ARRAY_INDEX" in E:
        env["TAVRIN_TASK_INDEX"] = E["AWS_BATCH_JOB_ARRAY_INDEX"]
    argv = [bytes.fromhex(a).decode("utf-8", "surrogateescape")
            for a in manifest.get("arguments", [])]
    say(MARK + "script starts")
    proc = subprocess.Popen(["python", "-u", manifest["script"]] + argv,
                            cwd=work, env=env, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    child.append(proc)
    if stopping:
        stop(signal.SIGTERM, None)
    code = proc.wait()
    say(MARK + ("script ended: signal %d" % -code if code < 0
                else "script ended: exit %d" % code))
    return 128 - code if code < 0 else code


def locate(work, path):
    """As the daemon judges a --download path: ok, missing or outside."""
    full = os.path.join(work, path)
    if not os.path.lexists(full):
        return "missing"
    real = os.path.realpath(full)
    root = os.path.realpath(work)
    if not os.path.exists(real) or not (real == root or real.startswith(root + os.sep)):
        return "outside"
    return "ok"


def pack(work, path, into):
    """`path` (links as links, never followed) as a tar file."""
    with tarfile.open(into, "w", format=tarfile.PAX_FORMAT) as tar:
        pending = [path]
        while pending:
            rel = pending.pop()
            full = os.path.join(work, rel)
            info = tarfile.TarInfo(rel)
            st = os.lstat(full)
            info.mtime = int(st.st_mtime)
            info.mode = st.st_mode & 0o755
            if stat.S_ISLNK(st.st_mode):
                info.type = tarfile.SYMTYPE
                info.linkname = os.readlink(full)
                tar.addfile(info)
            elif stat.S_ISDIR(st.st_mode):
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
                pending.extend(os.path.join(rel, n) for n in sorted(os.listdir(full), reverse=True))
            elif stat.S_ISREG(st.st_mode):
                info.size = st.st_size
                with open(full, "rb") as f:
                    tar.addfile(info, f)


def put_results(work, manifest):
    results = []
    for number, path in enumerate(manifest.get("downloads", [])):
        entry = {"path": path, "state": locate(work, path)}
        if entry["state"] == "ok":
            packed = os.path.join(work, "..", "result.tar")
            try:
                pack(work, path, packed)
                entry["key"] = "results/%d.tar" % number
                put_file(entry["key"], packed)
            except Exception as e:
                entry = {"path": path, "state": "error", "error": str(e)[:500]}
                say("tavrin: could not put %s back: %s" % (path, e))
            finally:
                if os.path.exists(packed):
                    os.unlink(packed)
        results.append(entry)
    s3("PUT", "results.json", json.dumps({"paths": results}).encode())


def stop(signum, frame):
    stopping.append(signum)
    for proc in child:
        try:
            os.killpg(proc.pid, signum)
        except OSError:
            pass


def main():
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    root = tempfile.mkdtemp(prefix="tavrin-", dir=os.path.expanduser("~"))
    work = os.path.join(root, "work")
    os.makedirs(work)
    try:
        manifest = json.loads(s3("GET", "job.json")[0])
    except Exception as e:
        say("tavrin set-up step 1 of 1: fetch the job's files")
        say("tavrin: %s" % e)
        say(MARK + "set-up failed: step 1 status 1")
        return 125
    variables = set_up(work, manifest)
    code = run(work, manifest, variables)
    if manifest.get("downloads"):
        try:
            put_results(work, manifest)
        except Exception as e:
            say("tavrin: could not put the results back: %s" % e)
    return code


if __name__ == "__main__":
    try:
        status = main()
    finally:
        say(MARK + "done")
    sys.exit(status)
