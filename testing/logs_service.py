"""The CloudWatch Logs stand-in (JSON 1.1 protocol) of testing/batch-endpoint:
log groups, streams and events per region, as a job's awslogs driver leaves
them and as GetLogEvents reads them.

Actions: GetLogEvents, CreateLogGroup, CreateLogStream, DescribeLogGroups,
DescribeLogStreams, PutLogEvents, PutRetentionPolicy. The Batch stand-in
writes a job's output through `append`.

GetLogEvents as CloudWatch Logs answers it:
- Events become readable `lag` seconds after they are written (ingestion
  takes a moment on AWS too), so the last lines of a job can appear after
  it has stopped.
- Tokens are opaque ("f/<position>/s" forward, "b/<position>/s" backward)
  and never null. With startFromHead and a forward token the page starts
  where the token points; the token that comes back equals the one sent
  when there is nothing new (the end for now).
- A forward token with startFromHead false is refused
  (InvalidParameterException): the API reference only says it must be true
  there, and what AWS then answers is not documented, so the mistake shows.
- A stream that does not exist (yet) is ResourceNotFoundException "The
  specified log stream does not exist.".
- A page holds at most `limit` events (default 10,000) and at most 1 MB
  (each event counts its UTF-8 bytes plus 26).
"""

import re
import threading
import time

GROUP_RE = re.compile(r"^[\.\-_/#A-Za-z0-9]+$")
STREAM_RE = re.compile(r"^[^:*]*$")
TOKEN_RE = re.compile(r"^([fb])/(\d{56})/s$")
MAX_PAGE_BYTES = 1048576
RETENTION_DAYS = (1, 3, 5, 7, 14, 30, 60, 90, 120, 150, 180, 365, 400, 545,
                  731, 1096, 1827, 2192, 2557, 2922, 3288, 3653)
ACCOUNT = "123456789012"


class LogsError(Exception):
    def __init__(self, code, message, status=400):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def _not_found(what):
    return LogsError("ResourceNotFoundException",
                     "The specified log %s does not exist." % what)


def _token(kind, position):
    return "%s/%056d/s" % (kind, position)


def now_ms():
    return int(time.time() * 1000)


class Stream:
    def __init__(self, name):
        self.name = name
        self.created = now_ms()
        # (timestamp ms, message, visible from (epoch s), ingestion ms)
        self.events = []


class LogsService:
    """Every group of every region; all methods take self.lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.lag = 0.0  # seconds from writing an event to its being readable
        self.reset()

    def reset(self):
        with self.lock:
            self.groups = {}  # (region, group) -> {"streams": {}, ...}

    # ------------------------------------------------------------ writing

    def ensure_group(self, region, group):
        with self.lock:
            return self._group(region, group, create=True)

    def append(self, region, group, stream, lines):
        """Writes `lines` (text, one event each) to the stream, creating
        group and stream as the awslogs driver does with create-group."""
        written = time.time()
        with self.lock:
            g = self._group(region, group, create=True)
            s = g["streams"].setdefault(stream, Stream(stream))
            for line in lines:
                stamp = int(written * 1000)
                s.events.append((stamp, line, written + self.lag,
                                 int((written + self.lag) * 1000)))

    def has_group(self, region, group):
        with self.lock:
            return (region, group) in self.groups

    def events(self, region, group, stream):
        """Every event of a stream, readable or not (control interface)."""
        with self.lock:
            g = self.groups.get((region, group))
            s = g["streams"].get(stream) if g else None
            return [{"timestamp": e[0], "message": e[1]}
                    for e in (s.events if s else [])]

    def _group(self, region, group, create=False):
        key = (region, group)
        if key not in self.groups:
            if not create:
                raise _not_found("group")
            self.groups[key] = {"streams": {}, "created": now_ms(),
                                "retention": None}
        return self.groups[key]

    # ------------------------------------------------------------ actions

    def call(self, region, action, params):
        handler = {
            "GetLogEvents": self.get_log_events,
            "CreateLogGroup": self.create_log_group,
            "CreateLogStream": self.create_log_stream,
            "DescribeLogGroups": self.describe_log_groups,
            "DescribeLogStreams": self.describe_log_streams,
            "PutLogEvents": self.put_log_events,
            "PutRetentionPolicy": self.put_retention_policy,
        }.get(action)
        if handler is None:
            raise LogsError("UnknownOperationException",
                            "The action %s is not supported here" % action)
        return handler(region, params)

    def get_log_events(self, region, params):
        group = params["logGroupName"]
        head = params.get("startFromHead", False)
        token = params.get("nextToken")
        limit = params.get("limit", 10000)
        if not 1 <= limit <= 10000:
            raise LogsError("InvalidParameterException",
                            "limit must be between 1 and 10000")
        kind, position = None, None
        if token is not None:
            m = TOKEN_RE.match(token)
            if not m:
                raise LogsError("InvalidParameterException",
                                "The specified nextToken is invalid.")
            kind, position = m.group(1), int(m.group(2))
            if kind == "f" and not head:
                raise LogsError(
                    "InvalidParameterException",
                    "startFromHead must be true when nextToken is a forward "
                    "token")
        now = time.time()
        with self.lock:
            g = self.groups.get((region, group))
            if g is None:
                raise _not_found("group")
            s = g["streams"].get(params["logStreamName"])
            if s is None:
                raise _not_found("stream")
            visible = [e for e in s.events if e[2] <= now and
                       self._in_window(e[0], params)]
        if kind == "b" or (kind is None and not head):
            end = len(visible) if position is None else min(position,
                                                             len(visible))
            page = self._page(visible[:end], limit, from_end=True)
            start = end - len(page)
        else:
            start = 0 if position is None else min(position, len(visible))
            page = self._page(visible[start:], limit, from_end=False)
        return {
            "events": [{"timestamp": e[0], "message": e[1],
                        "ingestionTime": e[3]} for e in page],
            "nextForwardToken": _token("f", start + len(page)),
            "nextBackwardToken": _token("b", start),
        }

    @staticmethod
    def _in_window(stamp, params):
        if "startTime" in params and stamp < params["startTime"]:
            return False
        return "endTime" not in params or stamp < params["endTime"]

    @staticmethod
    def _page(events, limit, from_end):
        order = reversed(events) if from_end else iter(events)
        page, size = [], 0
        for event in order:
            cost = len(event[1].encode("utf-8")) + 26
            if len(page) >= limit or (page and size + cost > MAX_PAGE_BYTES):
                break
            page.append(event)
            size += cost
        return list(reversed(page)) if from_end else page

    def create_log_group(self, region, params):
        name = params["logGroupName"]
        if not GROUP_RE.match(name) or len(name) > 512:
            raise LogsError("InvalidParameterException",
                            "1 validation error detected: Value '%s' at "
                            "'logGroupName' failed to satisfy constraint"
                            % name)
        with self.lock:
            if (region, name) in self.groups:
                raise LogsError("ResourceAlreadyExistsException",
                                "The specified log group already exists")
            self._group(region, name, create=True)
        return {}

    def create_log_stream(self, region, params):
        name = params["logStreamName"]
        if not STREAM_RE.match(name):
            raise LogsError("InvalidParameterException",
                            "logStreamName must not contain ':' or '*'")
        with self.lock:
            g = self._group(region, params["logGroupName"])
            if name in g["streams"]:
                raise LogsError("ResourceAlreadyExistsException",
                                "The specified log stream already exists")
            g["streams"][name] = Stream(name)
        return {}

    def describe_log_groups(self, region, params):
        prefix = params.get("logGroupNamePrefix", "")
        with self.lock:
            names = sorted(n for (r, n) in self.groups
                           if r == region and n.startswith(prefix))
            return {"logGroups": [{
                "logGroupName": n,
                "creationTime": self.groups[(region, n)]["created"],
                "retentionInDays": self.groups[(region, n)]["retention"],
                "arn": "arn:aws:logs:%s:%s:log-group:%s:*" % (region, ACCOUNT,
                                                            n)}
                for n in names]}

    def describe_log_streams(self, region, params):
        prefix = params.get("logStreamNamePrefix", "")
        with self.lock:
            g = self._group(region, params["logGroupName"])
            streams = [s for n, s in sorted(g["streams"].items())
                       if n.startswith(prefix)]
            return {"logStreams": [{
                "logStreamName": s.name, "creationTime": s.created,
                "lastEventTimestamp": s.events[-1][0] if s.events else None}
                for s in streams]}

    def put_log_events(self, region, params):
        with self.lock:
            g = self._group(region, params["logGroupName"])
            s = g["streams"].get(params["logStreamName"])
            if s is None:
                raise _not_found("stream")
            now = time.time()
            for event in params["logEvents"]:
                s.events.append((event["timestamp"], event["message"],
                                 now + self.lag,
                                 int((now + self.lag) * 1000)))
        return {"nextSequenceToken": "0"}

    def put_retention_policy(self, region, params):
        days = params["retentionInDays"]
        if days not in RETENTION_DAYS:
            raise LogsError("InvalidParameterException",
                            "retentionInDays must be one of %s" %
                            ", ".join(map(str, RETENTION_DAYS)))
        with self.lock:
            self._group(region, params["logGroupName"])["retention"] = days
        return {}
