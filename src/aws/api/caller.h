// The request layer every AWS service client stands on: one endpoint, one
// set of credentials, and a Call that signs a request with SigV4, sends it,
// reads an error answer the service's way, renews credentials AWS calls
// expired, and retries throttling and transient failures with jittered
// exponential back-off. A retried request is signed again (fresh
// X-Amz-Date) but keeps its exact body, so an idempotency token in it (EC2's
// ClientToken, Batch's job name) is sent again unchanged.
//
// Outcome of a call that may have taken effect. An attempt that got no
// answer (timed out, connection lost) or a server error (5xx other than
// throttling) may still have been carried out by AWS. Once that has happened
// in a call, the call never ends with FAILED_PRECONDITION or
// INVALID_ARGUMENT, the two codes callers read as "certainly not carried
// out": a refusal of a later retry (say AuthFailure because the credentials
// expired meanwhile) becomes UNAVAILABLE, keeping the refusal's message
// (with a note added), its AWS error code and request id. Every status of
// such a call also carries a mark that MayHaveTakenEffect() reads. A refusal
// on the first attempt, or after attempts AWS answered with a refusal of its
// own (throttling), keeps its code.
#ifndef TAVRIN_AWS_API_CALLER_H_
#define TAVRIN_AWS_API_CALLER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "src/aws/api/errors.h"
#include "src/aws/api/request_pacer.h"
#include "src/aws/credential_source.h"
#include "src/aws/credentials.h"
#include "src/util/cancel.h"
#include "src/util/http.h"

namespace tavrin::aws {

struct RetryPolicy {
  int max_attempts = 5;  // in total, the first one included
  std::chrono::milliseconds base_delay{500};
  std::chrono::milliseconds max_delay{10000};
};

// Delay before retry number `retry` (0 for the first retry):
// random01 * min(base * 2^retry, cap), with random01 in [0, 1].
std::chrono::milliseconds BackoffDelay(const RetryPolicy& policy, int retry,
                                       double random01);

// What every AWS service client is made with.
struct AWSClientOptions {
  std::string region;    // signing region, e.g. "us-west-2"
  std::string endpoint;  // base URL, e.g. "https://ec2.us-west-2.amazonaws.com"
  // Used as they are when there is no credential_source: an answer saying
  // they expired is the call's error.
  Credentials credentials;
  // When set, every call takes its credentials from this shared source
  // (which caches and refreshes them), `credentials` are ignored, and an
  // answer saying the credentials expired (ExpiredToken, or RequestExpired
  // for temporary ones) makes the source fetch new ones before the one
  // retry.
  std::shared_ptr<CredentialSource> credential_source;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{30000};
  RetryPolicy retry;
  // Shared by the clients of one account and region: a throttling answer
  // to any of them holds back the next request of all (see
  // request_pacer.h). Null: each call backs off on its own only.
  std::shared_ptr<RequestPacer> pacer;
  // Test hooks. Defaults: absl::Now, std::this_thread::sleep_for, and
  // LogLine (one line per retry, naming the call and the error).
  std::function<absl::Time()> clock;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(absl::string_view)> log;
};

// How one AWS service is signed and how it words its errors.
struct AWSService {
  std::string signing_name;  // the SigV4 service: "ec2", "s3", "logs", ...
  std::string display;       // for messages about the client: "EC2", "S3"
  // Put before the action in error messages ("S3 " gives "S3 PutObject:
  // NoSuchBucket: ..."); EC2's messages name the action alone.
  std::string label_prefix;
  // Reads an error answer (any status but 2xx, or a 2xx answer of a
  // request that says errors may come in one).
  std::function<AWSErrorDetails(const HTTPResponse&)> parse_error;
  // S3's rules: every request carries x-amz-content-sha256 (the body's
  // SHA-256, signed), and the canonical path is the path as sent (encoded
  // once, never normalised).
  bool s3_signing = false;
};

// One request, before signing.
struct AWSRequest {
  // Names the call in messages: "RunInstances", "PutObject".
  std::string action;
  std::string method = "POST";  // GET, PUT, POST, DELETE or HEAD
  // Put before the endpoint's host (S3's virtual-hosted "bucket.").
  std::string host_prefix;
  // Appended to the endpoint's path, percent-encoded as it is to be sent
  // ("/bucket/key"); empty: the endpoint's own path.
  std::string path;
  // Query string as sent, without "?" (appended to the endpoint's own).
  std::string query;
  // Headers besides Host, X-Amz-Date, X-Amz-Security-Token and
  // Authorization (which every attempt adds); all are signed.
  HTTPHeaders headers;
  std::string body;
  // S3's CompleteMultipartUpload may answer 200 and then an <Error>: when
  // set, a 2xx answer whose body parse_error reads a code from is treated as
  // a server error (retried when its code allows).
  bool error_may_come_in_200 = false;
  // Stops the transfer (and the retries) when cancelled. May be null.
  CancelToken* cancel = nullptr;
  // False for a call that must not be sent twice (Batch's SubmitJob, which
  // has no idempotency token): once an attempt may have been carried out
  // (no answer, or a server error) it is not retried; the call ends with
  // that error, marked MayHaveTakenEffect, for the caller to find out (for
  // a job: ListJobs with its unique name). Throttling is still retried: it
  // carries nothing out.
  bool idempotent = true;
};

// Calls one AWS endpoint. Safe to use from several threads.
class AWSCaller {
 public:
  // Returns INVALID_ARGUMENT for a malformed region or endpoint URL, or for
  // credentials without a key id or secret (when there is no
  // credential_source); the messages name `service.display`.
  static absl::StatusOr<std::unique_ptr<AWSCaller>> Create(
      AWSClientOptions options, AWSService service);

  // Sends `request` with retries. Returns the 2xx answer, or an error status
  // (see errors.h and "Outcome of a call that may have taken effect"):
  // the service's error answer as a status, UNAVAILABLE after the last
  // attempt at a network error, throttling or server error ("[gave up after
  // N attempts]"), FAILED_PRECONDITION when credentials cannot be had, the
  // token's reason when `request.cancel` is cancelled.
  absl::StatusOr<HTTPResponse> Call(const AWSRequest& request);

  // "LABEL" of `action` in messages: the service's prefix and the action.
  std::string Label(absl::string_view action) const;

  // The URL `request` goes to: the endpoint exactly as configured for a
  // request that adds nothing to it, else the endpoint with the host prefix,
  // path and query added.
  std::string URLFor(const AWSRequest& request) const;

  const AWSClientOptions& options() const { return options_; }
  const AWSService& service() const { return service_; }

 private:
  struct Outcome;

  AWSCaller(AWSClientOptions options, AWSService service, ParsedURL endpoint);

  // One signed attempt at `request` with `creds`.
  Outcome Attempt(const AWSRequest& request, const Credentials& creds);
  // The headers to send `request` with: its own, Host, the payload hash
  // (S3), X-Amz-Date, the session token and the SigV4 Authorization.
  absl::StatusOr<HTTPHeaders> Sign(const AWSRequest& request,
                                   const Credentials& creds) const;
  // What an answer to `request` signed with `creds` comes to.
  Outcome Read(const AWSRequest& request, const Credentials& creds,
               HTTPResponse answer) const;
  // Waits out a pause the shared pacer holds every request in.
  void WaitForPacer();
  // Tells the shared pacer whether `outcome` was throttled; a new pause is
  // logged.
  void TellPacer(const Outcome& outcome);
  // The credentials to sign with: the source's, or the fixed ones.
  absl::StatusOr<Credentials> CurrentCredentials();

  const AWSClientOptions options_;
  const AWSService service_;
  const ParsedURL endpoint_;
};

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_API_CALLER_H_
