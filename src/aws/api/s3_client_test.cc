// The S3 client against a scripted loopback server: what goes on the wire
// for each call (path-style, as for any configured endpoint), how S3's
// answers and errors read, and the multipart and ranged transfers.
#include "src/aws/api/s3_client.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/aws/api/test_clients.h"
#include "src/aws/sigv4.h"
#include "src/testing/http_test_server.h"

namespace tavrin::aws {
namespace {

using std::chrono::milliseconds;
using tavrin::testing::HTTPTestServer;
using tavrin::testing::RecordedRequest;
using tavrin::testing::StubAnswer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The body takes the XML form of StubAnswer, and the extra headers are appended after those
// StubAnswer::Xml may have set.
StubAnswer Answer(int status, std::string body, HTTPHeaders headers = {}) {
  StubAnswer answer = StubAnswer::Xml(status, std::move(body));
  for (auto& header : headers) answer.headers.push_back(std::move(header));
  return answer;
}

// An error document in S3's shape. The code and message go in unescaped, so callers must pass text
// without XML markup.
std::string S3Error(const std::string& code, const std::string& message) {
  return absl::StrCat("<Error><Code>", code, "</Code><Message>", message,
                      "</Message><RequestId>req-1</RequestId></Error>");
}

class S3ClientTest : public ::testing::Test {
 protected:
  // Path-style addressing keeps the bucket name in the request target, so one loopback host serves
  // for each bucket and the tests can compare whole targets.
  std::unique_ptr<S3Client> Client(const std::string& region = "eu-west-1") {
    return MakeTestClient<S3Client>(
        TestClientOptions(server_.url(), region, /*attempts=*/2),
        S3Addressing::kPath);
  }

  // The test framework builds a new fixture for each test, so requests() starts empty. The request
  // counts and indexes below rely on that.
  HTTPTestServer server_;
};

// The calls are made first and checked afterwards by position: sent[i] belongs to the i-th call,
// so a call added in the middle moves each later index.
TEST_F(S3ClientTest, EachCallSendsItsRequest) {
  // A PUT with a query is a bucket setting and gets an empty answer. One without a query gets an
  // ETag, which PutObject must hand back. CreateBucket gets that ETag too, and its result is only
  // a status.
  server_.SetHandler([](const RecordedRequest& request) {
    if (request.method == "PUT" && absl::StrContains(request.target, "?")) {
      return Answer(200, "");
    }
    if (request.method == "PUT") return Answer(200, "", {{"ETag", "\"e1\""}});
    if (request.method == "DELETE") return Answer(204, "");
    return Answer(200, "");
  });
  std::unique_ptr<S3Client> s3 = Client();
  ASSERT_TRUE(s3->CreateBucket("tavrin-123456789012-eu-west-1").ok());
  ASSERT_TRUE(s3->PutPublicAccessBlock("b-1").ok());
  ASSERT_TRUE(s3->PutBucketEncryption("b-1").ok());
  ASSERT_TRUE(s3->PutBucketLifecycleConfiguration(
                    "b-1", {{"expire-jobs", "jobs/", 7, 1}})
                  .ok());
  PutObjectOptions put;
  put.metadata["tavrin-job"] = "j1";
  // The space and the plus sign are there to test the encoding. They must arrive as %20 and %2B,
  // while the slashes of a key stay as they are in the path.
  absl::StatusOr<std::string> etag =
      s3->PutObject("b-1", "jobs/j 1/bundle+x.tar", "data", put);
  ASSERT_TRUE(etag.ok()) << etag.status();
  EXPECT_EQ(*etag, "\"e1\"");
  ASSERT_TRUE(s3->DeleteObject("b-1", "jobs/a").ok());
  // An upload id travels in the query, where a slash is encoded too: up/1+2 becomes up%2F1%2B2.
  ASSERT_TRUE(s3->AbortMultipartUpload("b-1", "k", "up/1+2").ok());

  std::vector<RecordedRequest> sent = server_.requests();
  // This has to stop the test on a mismatch, since the loop below indexes the seven entries of
  // want by the number of requests sent.
  ASSERT_EQ(sent.size(), 7u);
  struct Want {
    const char* method;
    const char* target;
  } want[] = {
      {"PUT", "/tavrin-123456789012-eu-west-1"},
      {"PUT", "/b-1?publicAccessBlock"},
      {"PUT", "/b-1?encryption"},
      {"PUT", "/b-1?lifecycle"},
      {"PUT", "/b-1/jobs/j%201/bundle%2Bx.tar"},
      {"DELETE", "/b-1/jobs/a"},
      {"DELETE", "/b-1/k?uploadId=up%2F1%2B2"},
  };
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].method, want[i].method);
    EXPECT_EQ(sent[i].target, want[i].target);
    // Every request carries its body's hash, and it is signed.
    EXPECT_EQ(sent[i].Header("x-amz-content-sha256"), SHA256Hex(sent[i].body));
    // The credential scope must name the client's region and the s3 service, or real S3 would
    // refuse the signature.
    EXPECT_THAT(sent[i].Header("authorization"),
                HasSubstr("/eu-west-1/s3/aws4_request"));
    // The authorization header lists the names of the signed headers, so finding the name there
    // shows that the hash is covered by the signature.
    EXPECT_THAT(sent[i].Header("authorization"),
                HasSubstr("x-amz-content-sha256"));
  }
  EXPECT_THAT(sent[0].body,
              HasSubstr("<LocationConstraint>eu-west-1</LocationConstraint>"));
  // The configuration PUTs carry the Content-MD5 S3 requires of them.
  for (int i : {1, 2, 3}) {
    EXPECT_EQ(sent[i].Header("content-md5"), ContentMD5(sent[i].body)) << i;
  }
  EXPECT_THAT(sent[1].body, HasSubstr("<BlockPublicPolicy>true<"));
  EXPECT_THAT(sent[2].body, HasSubstr("<SSEAlgorithm>AES256<"));
  // The rule passed above was {"expire-jobs", "jobs/", 7, 1}: objects under the prefix expire
  // after 7 days, and unfinished multipart uploads are dropped after 1.
  EXPECT_THAT(sent[3].body,
              HasSubstr("<ID>expire-jobs</ID><Filter><Prefix>jobs/</Prefix>"
                        "</Filter><Status>Enabled</Status><Expiration><Days>7"
                        "</Days></Expiration><AbortIncompleteMultipartUpload>"
                        "<DaysAfterInitiation>1</DaysAfterInitiation>"));
  EXPECT_EQ(sent[4].body, "data");
  // The options set only metadata, so the encryption and content type checked here are what
  // PutObject sends when not asked for anything else.
  EXPECT_EQ(sent[4].Header("x-amz-server-side-encryption"), "AES256");
  EXPECT_EQ(sent[4].Header("x-amz-meta-tavrin-job"), "j1");
  EXPECT_EQ(sent[4].Header("content-type"), "application/octet-stream");
}

// S3 does not accept us-east-1 as a LocationConstraint. A bucket there is made by leaving the
// constraint out, so the body must be empty.
TEST_F(S3ClientTest, CreateBucketInUSEast1SendsNoConstraint) {
  server_.Enqueue(Answer(200, ""));
  ASSERT_TRUE(Client("us-east-1")->CreateBucket("b-1").ok());
  EXPECT_EQ(server_.requests().at(0).body, "");
}

TEST_F(S3ClientTest, ErrorsReadAsS3MeansThem) {
  // One scripted answer, one call and the three ways its error is read. HEAD answers have no body,
  // so their error has to come from the status and headers: 404 reads as NotFound, and 301 takes
  // the region from x-amz-bucket-region. The two 409 answers differ only in their code and
  // message, yet owning the bucket already is kAlreadyExists while a name held by another account
  // is kFailedPrecondition.
  struct Case {
    std::string what;
    StubAnswer answer;
    std::function<absl::Status(S3Client&)> call;
    absl::StatusCode want;
    // What AWSErrorCode must return; empty when the error carries no AWS code, as for a bare 403
    // or a name refused before sending.
    std::string code;
    // A part of the message, not the whole of it.
    std::string says;
  } cases[] = {
      {"missing key", Answer(404, S3Error("NoSuchKey", "gone")),
       [](S3Client& s3) { return s3.GetObject("b-1", "k").status(); },
       absl::StatusCode::kNotFound, "NoSuchKey", "S3 GetObject: NoSuchKey"},
      {"HEAD of a missing object has no body", Answer(404, ""),
       [](S3Client& s3) { return s3.HeadObject("b-1", "k").status(); },
       absl::StatusCode::kNotFound, "NotFound", "S3 HeadObject: NotFound"},
      {"bucket in another region",
       Answer(301, "", {{"x-amz-bucket-region", "ap-south-1"}}),
       [](S3Client& s3) { return s3.HeadBucket("b-1"); },
       absl::StatusCode::kFailedPrecondition, "PermanentRedirect",
       "the bucket is in region ap-south-1"},
      {"someone else's bucket", Answer(403, ""),
       [](S3Client& s3) { return s3.HeadBucket("b-1"); },
       absl::StatusCode::kFailedPrecondition, "", "HTTP 403"},
      {"our bucket already",
       Answer(409, S3Error("BucketAlreadyOwnedByYou", "yours")),
       [](S3Client& s3) { return s3.CreateBucket("b-1"); },
       absl::StatusCode::kAlreadyExists, "BucketAlreadyOwnedByYou", "yours"},
      {"the name is taken",
       Answer(409, S3Error("BucketAlreadyExists", "taken")),
       [](S3Client& s3) { return s3.CreateBucket("b-1"); },
       absl::StatusCode::kFailedPrecondition, "BucketAlreadyExists", "taken"},
      {"bad name, nothing sent", Answer(500, ""),
       [](S3Client& s3) { return s3.CreateBucket("My_Bucket"); },
       absl::StatusCode::kInvalidArgument, "", "invalid S3 bucket name"},
  };
  std::unique_ptr<S3Client> s3 = Client();
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The server keeps the requests of all the cases so far, so a call that sends nothing is
    // recognized by an unchanged count.
    size_t before = server_.requests().size();
    // A name refused by the client never reaches the server, so no answer is queued for it.
    if (c.want != absl::StatusCode::kInvalidArgument) server_.Enqueue(c.answer);
    absl::Status status = c.call(*s3);
    EXPECT_EQ(status.code(), c.want) << status;
    EXPECT_EQ(AWSErrorCode(status), c.code);
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.says));
    if (c.want == absl::StatusCode::kInvalidArgument) {
      EXPECT_EQ(server_.requests().size(), before);
    }
  }
}

// A tiny S3 for one multipart upload: records parts, completes them.
class MultipartServer {
 public:
  // The handler captures this, so no request may reach the server once this object is gone until
  // another handler is set. Part numbers start at 1, so the default fail_part of 0 refuses none.
  explicit MultipartServer(HTTPTestServer& server, int fail_part = 0) {
    server.SetHandler([this, fail_part](const RecordedRequest& request) {
      std::lock_guard<std::mutex> lock(mu_);
      // Starting and completing an upload are both POSTs. The start is told apart by its target
      // and must be tested first, or it would be taken for a completion.
      if (request.method == "POST" &&
          absl::EndsWith(request.target, "?uploads")) {
        return Answer(200,
                      "<InitiateMultipartUploadResult><UploadId>U1</UploadId>"
                      "</InitiateMultipartUploadResult>");
      }
      if (request.method == "PUT") {
        int part = 0;
        // Skips the 11 characters of "partNumber=" and reads one digit, which is enough for parts
        // 1 to 9; the uploads here have three.
        std::string target = request.target;
        (void)absl::SimpleAtoi(
            target.substr(target.find("partNumber=") + 11, 1), &part);
        // A refused part is not recorded, and its 403 is what UploadFile has to report.
        if (part == fail_part)
          return Answer(403, S3Error("AccessDenied", "no"));
        parts_[part] = request.body;
        // Each part gets an ETag of its own, "p1" for part 1, so the completion body shows whether
        // ETags and numbers were paired correctly.
        return Answer(200, "", {{"ETag", absl::StrCat("\"p", part, "\"")}});
      }
      if (request.method == "POST") {
        completed_ = request.body;
        return Answer(200,
                      "<CompleteMultipartUploadResult><ETag>\"all-3\"</ETag>"
                      "</CompleteMultipartUploadResult>");
      }
      // What remains is the DELETE that aborts an upload.
      aborted_ = request.method == "DELETE";
      return Answer(204, "");
    });
  }
  // Keyed by part number, so the parts can be joined in order however they arrived. The handler
  // fills these fields under mu_; the tests read them without it, once UploadFile has returned.
  std::map<int, std::string> parts_;
  std::string completed_;
  bool aborted_ = false;
  std::mutex mu_;
};

// The letters repeat every 23 bytes, which does not divide a 5 MiB part: part 2 starts 7 letters
// into the cycle and part 3 starts 14 in. Swapped or repeated parts therefore change the joined
// data.
std::string WriteFile(const std::string& name, size_t size) {
  std::string path = ::testing::TempDir() + name;
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its path is returned.
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

TEST_F(S3ClientTest, LargeFilesGoUpInPartsAndFailedUploadsAreAborted) {
  const size_t size = 11 << 20;  // two 5 MiB parts and a 1 MiB one
  std::string path = WriteFile("upload.bin", size);
  UploadOptions options;
  // Set between the two file sizes used here: 11 MiB goes up in parts and 100 bytes in a single
  // PUT.
  options.multipart_threshold = 1 << 20;
  options.part_size = 1;  // raised to S3's 5 MiB least
  {
    MultipartServer s3(server_);
    absl::StatusOr<std::string> etag =
        Client()->UploadFile("b-1", "jobs/j/bundle", path, options);
    ASSERT_TRUE(etag.ok()) << etag.status();
    EXPECT_EQ(*etag, "\"all-3\"");
    // Stops here on a wrong count, since operator[] on the map below would quietly add a missing
    // part as an empty string.
    ASSERT_EQ(s3.parts_.size(), 3u);
    EXPECT_EQ(s3.parts_[1].size(), 5u << 20);
    EXPECT_EQ(s3.parts_[3].size(), 1u << 20);
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(s3.parts_[1] + s3.parts_[2] + s3.parts_[3], data);
    // S3 wants the parts listed in ascending order, each with the ETag its upload returned, quotes
    // included.
    EXPECT_THAT(s3.completed_,
                HasSubstr("<Part><ETag>\"p1\"</ETag><PartNumber>1</PartNumber>"
                          "</Part><Part><ETag>\"p2\"</ETag>"));
    EXPECT_FALSE(s3.aborted_);
  }
  {
    // Part 2 is refused. The upload must then be aborted, because S3 keeps and bills stored parts
    // until an upload is completed or aborted.
    MultipartServer s3(server_, /*fail_part=*/2);
    absl::Status status =
        Client()->UploadFile("b-1", "jobs/j/bundle", path, options).status();
    // The caller must see the error of the failed part, not the outcome of the abort that follows
    // it.
    EXPECT_EQ(AWSErrorCode(status), "AccessDenied") << status;
    EXPECT_TRUE(s3.aborted_);
    EXPECT_TRUE(s3.completed_.empty());
  }
  // Small files go in one PUT.
  server_.SetHandler([](const RecordedRequest&) {
    return Answer(200, "", {{"ETag", "\"one\""}});
  });
  std::string small = WriteFile("small.bin", 100);
  EXPECT_EQ(*Client()->UploadFile("b-1", "k", small, options), "\"one\"");
  EXPECT_EQ(server_.requests().back().method, "PUT");
  // No options are given here: a file that cannot be read is an invalid argument whatever the
  // thresholds are.
  EXPECT_EQ(Client()->UploadFile("b-1", "k", "/no/such/file").status().code(),
            absl::StatusCode::kInvalidArgument);
}

TEST_F(S3ClientTest, DownloadsInRangesCheckedAgainstTheETag) {
  // 28 bytes, so parts of 8 give the ranges 0-7, 8-15, 16-23 and a short last one, 24-27.
  const std::string object = "0123456789abcdefghij-the-end";
  // The HEAD gives the size the ranges are cut from and the ETag they are tied to.
  server_.SetHandler([&object](const RecordedRequest& request) {
    if (request.method == "HEAD") {
      return Answer(200, "",
                    {{"ETag", "\"v1\""},
                     {"Content-Length", absl::StrCat(object.size())}});
    }
    std::string range = request.Header("range");  // bytes=a-b
    // Drops the 6 characters of "bytes=". Both ends of an HTTP range are inclusive, hence the + 1
    // in the length below.
    std::pair<std::string, std::string> ends =
        absl::StrSplit(range.substr(6), '-');
    size_t first = std::stoul(ends.first), last = std::stoul(ends.second);
    return Answer(206, object.substr(first, last - first + 1));
  });
  std::string got;
  // The callback only appends, so the comparison with the object also proves that the parts are
  // delivered in order and without overlap.
  absl::Status status = Client()->GetObjectStreamed(
      "b-1", "k",
      [&got](absl::string_view part) {
        got.append(part.data(), part.size());
        return absl::OkStatus();
      },
      /*part_size=*/8);
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_EQ(got, object);
  std::vector<RecordedRequest> sent = server_.requests();
  ASSERT_EQ(sent.size(), 5u);  // HEAD and four ranges
  EXPECT_EQ(sent[1].Header("range"), "bytes=0-7");
  EXPECT_EQ(sent[4].Header("range"), "bytes=24-27");
  // If-Match makes S3 refuse a range when the object has been replaced since the HEAD, so one
  // download cannot mix two versions.
  EXPECT_EQ(sent[4].Header("if-match"), "\"v1\"");
}

TEST_F(S3ClientTest, ListingsFollowTokensAndDeletesGoInThousands) {
  // Answers are used in the order they are queued. The first page is truncated and carries a
  // token; the second ends the listing.
  server_.Enqueue(Answer(
      200,
      "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>jobs/a"
      "</Key><Size>3</Size><ETag>\"x\"</ETag></Contents>"
      "<NextContinuationToken>t/1=</NextContinuationToken></"
      "ListBucketResult>"));
  server_.Enqueue(Answer(
      200,
      "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>jobs/b"
      "</Key><Size>4</Size></Contents></ListBucketResult>"));
  absl::StatusOr<std::vector<S3Object>> listed =
      Client()->ListObjectsV2("b-1", "jobs/");
  ASSERT_TRUE(listed.ok()) << listed.status();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].key, "jobs/a");
  EXPECT_EQ((*listed)[1].size, 4);
  std::vector<RecordedRequest> sent = server_.requests();
  EXPECT_EQ(sent[0].target, "/b-1?list-type=2&prefix=jobs%2F");
  // The token is opaque and may hold reserved characters: t/1= has to go back as t%2F1%3D, with
  // the prefix repeated.
  EXPECT_EQ(sent[1].target,
            "/b-1?list-type=2&prefix=jobs%2F&continuation-token=t%2F1%3D");

  std::vector<std::string> keys;
  // One more key than the 1,000 S3 takes in a request, so jobs/k1000 is left alone in a second
  // one.
  for (int i = 0; i < 1001; ++i) keys.push_back(absl::StrCat("jobs/k", i));
  server_.Enqueue(Answer(200, "<DeleteResult/>"));
  server_.Enqueue(Answer(200,
                         "<DeleteResult><Error><Key>jobs/k1000</Key><Code>"
                         "AccessDenied</Code><Message>no</Message></Error>"
                         "</DeleteResult>"));
  absl::StatusOr<DeleteObjectsResult> deleted =
      Client()->DeleteObjects("b-1", keys);
  ASSERT_TRUE(deleted.ok()) << deleted.status();
  // Neither answer names a deleted key, so this count has to come from the keys sent, less those
  // reported as errors.
  EXPECT_EQ(deleted->deleted.size(), 1000u);
  // A key that S3 refuses is listed in the result and does not fail the whole call.
  ASSERT_EQ(deleted->errors.size(), 1u);
  EXPECT_EQ(deleted->errors[0].first, "jobs/k1000");
  sent = server_.requests();
  // Two listing pages and two deletes, all on the same server.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].target, "/b-1?delete");
  EXPECT_EQ(sent[2].Header("content-md5"), ContentMD5(sent[2].body));
  EXPECT_THAT(sent[3].body, HasSubstr("<Key>jobs/k1000</Key>"));
}

// A part size is raised to S3's 5 MiB minimum, and raised again when the file would need over
// 10,000 parts. 200 GiB in parts of 16 MiB would be 12,800; at 32 MiB it is 6,400.
TEST(S3HelpersTest, BucketNamesAndPartSizes) {
  for (const char* good : {"abc", "tavrin-123456789012-us-west-2", "a.b-c"}) {
    EXPECT_TRUE(CheckBucketName(good).ok()) << good;
  }
  // In order: too short, a capital, an underscore, a hyphen at the start and at the end, adjacent
  // dots, an IP address, a reserved prefix, a reserved suffix and a space.
  for (const char* bad : {"ab", "Abc", "a_b", "-ab", "ab-", "a..b",
                          "192.168.1.1", "xn--ab", "ab-s3alias", "a b"}) {
    EXPECT_EQ(CheckBucketName(bad).code(), absl::StatusCode::kInvalidArgument)
        << bad;
  }
  constexpr int64_t kMiB = 1 << 20;
  EXPECT_EQ(PartSizeFor(100 * kMiB, 1), 5 * kMiB);
  // 100 MiB at this size is only 7 parts, so the wish is kept.
  EXPECT_EQ(PartSizeFor(100 * kMiB, 16 * kMiB), 16 * kMiB);
  // 10,000 parts of 16 MiB hold 156 GiB; more needs larger parts.
  EXPECT_EQ(PartSizeFor(int64_t{200} << 30, 16 * kMiB), 32 * kMiB);
  // Known value: MD5("") is 1B2M2Y8AsgTpgAmY7PhCfg==.
  EXPECT_EQ(ContentMD5(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

}  // namespace
}  // namespace tavrin::aws
