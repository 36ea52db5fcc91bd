// The IAM and STS clients (Query protocol with <ActionResult> answers)
// against a scripted loopback server, with answers in the shapes the IAM and
// STS API references document.
#include "src/aws/api/iam_client.h"

#include <map>
#include <string>

#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/aws/api/sts_client.h"
#include "src/aws/api/test_clients.h"
#include "src/aws/sigv4.h"
#include "src/testing/http_test_server.h"

namespace tavrin::aws {
namespace {

using std::chrono::milliseconds;
using tavrin::testing::HTTPTestServer;
using tavrin::testing::RecordedRequest;
using tavrin::testing::StubAnswer;
using ::testing::HasSubstr;

// The test below turns this text into a CreateRole answer by renaming the first and last
// GetRoleResponse and GetRoleResult, so each name must occur just twice, in its opening and its
// closing tag. The trust policy is percent-encoded here and must decode to exactly the `trust`
// string of that test.
constexpr char kRoleXml[] =
    R"(<GetRoleResponse xmlns="https://iam.amazonaws.com/doc/2010-05-08/">
  <GetRoleResult>
    <Role>
      <Path>/</Path>
      <AssumeRolePolicyDocument>%7B%22Version%22%3A%222012-10-17%22%2C%22Statement%22%3A%5B%7B%22Effect%22%3A%22Allow%22%2C%22Principal%22%3A%7B%22Service%22%3A%22ecs-tasks.amazonaws.com%22%7D%2C%22Action%22%3A%22sts%3AAssumeRole%22%7D%5D%7D</AssumeRolePolicyDocument>
      <RoleId>AROADBQP57FF2AEXAMPLE</RoleId>
      <RoleName>tavrin-job</RoleName>
      <Arn>arn:aws:iam::123456789012:role/tavrin-job</Arn>
      <CreateDate>2024-05-01T12:00:00Z</CreateDate>
      <Tags><member><Key>app</Key><Value>tavrin</Value></member></Tags>
    </Role>
  </GetRoleResult>
  <ResponseMetadata><RequestId>df37e965-9967-11e1-a4c3-270EXAMPLE04</RequestId></ResponseMetadata>
</GetRoleResponse>)";

// Code and message go into the XML unescaped, so callers must pass text without "<" or "&". The
// request id is the same in every answer.
std::string ErrorXml(const std::string& code, const std::string& message) {
  return "<ErrorResponse xmlns=\"https://iam.amazonaws.com/doc/2010-05-08/\">"
         "<Error><Type>Sender</Type><Code>" +
         code + "</Code><Message>" + message +
         "</Message></Error><RequestId>r-9</RequestId>"
         "</ErrorResponse>";
}

// Reads a form-encoded request body back into a map. Only values are decoded, so names are
// compared as they were sent. When a name is repeated the last value wins, and a missing name
// makes the callers' at() throw, which fails the test.
std::map<std::string, std::string> Params(const std::string& body) {
  std::map<std::string, std::string> params;
  for (absl::string_view pair : absl::StrSplit(body, '&')) {
    // Only the first "=" splits, so "a=b=c" gives "a" and "b=c", and a piece without "=" gets an
    // empty value.
    std::pair<std::string, std::string> kv =
        absl::StrSplit(pair, absl::MaxSplits('=', 1));
    // Decoding has to come after both splits: an encoded "&" or "=" inside a policy document would
    // otherwise be taken for a separator.
    params[kv.first] = UriDecode(kv.second);
  }
  return params;
}

// The region given here is what the signature checks look for, unless a test replaces it as the
// STS one does.
AWSClientOptions IAMOptions(const std::string& endpoint) {
  return TestClientOptions(endpoint, "us-east-1", /*attempts=*/2);
}

// Each call gets its answer queued just before it, and the recorded requests are checked together
// at the end by position: GetRole, CreateRole, PutRolePolicy, ListAttachedRolePolicies,
// CreateServiceLinkedRole. Adding or moving a call shifts the indexes used there.
TEST(IAMClientTest, RolesAndPoliciesAsIAMSendsThem) {
  HTTPTestServer server;
  std::unique_ptr<IAMClient> iam = *IAMClient::Create(IAMOptions(server.url()));
  const std::string trust =
      R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"Service":"ecs-tasks.amazonaws.com"},"Action":"sts:AssumeRole"}]})";

  server.Enqueue(StubAnswer::Xml(404, ErrorXml("NoSuchEntity",
                                               "The role with name tavrin-job "
                                               "cannot be found.")));
  absl::Status missing = iam->GetRole("tavrin-job").status();
  EXPECT_EQ(missing.code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(std::string(missing.message()),
              HasSubstr("IAM GetRole: NoSuchEntity: The role with name"));

  // find() renames the opening tag, and rfind() then meets the closing one. The counts 15 and 13
  // are the lengths of "GetRoleResponse" and "GetRoleResult".
  std::string created(kRoleXml);
  created.replace(created.find("GetRoleResponse"), 15, "CreateRoleResponse");
  created.replace(created.rfind("GetRoleResponse"), 15, "CreateRoleResponse");
  created.replace(created.find("GetRoleResult"), 13, "CreateRoleResult");
  created.replace(created.rfind("GetRoleResult"), 13, "CreateRoleResult");
  server.Enqueue(StubAnswer::Xml(200, created));
  CreateRoleRequest request;
  request.role_name = "tavrin-job";
  request.assume_role_policy_document = trust;
  request.tags = {{"app", "tavrin"}};
  absl::StatusOr<IAMRole> role = iam->CreateRole(request);
  ASSERT_TRUE(role.ok()) << role.status();
  EXPECT_EQ(role->arn, "arn:aws:iam::123456789012:role/tavrin-job");
  // IAM sends the trust policy URL-encoded; it reads back as sent.
  EXPECT_EQ(role->assume_role_policy_document, trust);
  EXPECT_EQ(role->tags.at("app"), "tavrin");

  // The answer has metadata but no result element, and that alone must count as success.
  server.Enqueue(StubAnswer::Xml(
      200,
      "<PutRolePolicyResponse><ResponseMetadata><RequestId>1</RequestId>"
      "</ResponseMetadata></PutRolePolicyResponse>"));
  ASSERT_TRUE(iam->PutRolePolicy("tavrin-job", "bucket", "{}").ok());
  server.Enqueue(StubAnswer::Xml(
      200,
      "<ListAttachedRolePoliciesResponse><ListAttachedRolePoliciesResult>"
      "<AttachedPolicies><member><PolicyName>P</PolicyName><PolicyArn>"
      "arn:aws:iam::aws:policy/service-role/AmazonECSTaskExecutionRolePolicy"
      "</PolicyArn></member></AttachedPolicies><IsTruncated>false"
      "</IsTruncated></ListAttachedRolePoliciesResult>"
      "</ListAttachedRolePoliciesResponse>"));
  absl::StatusOr<std::vector<std::string>> attached =
      iam->ListAttachedRolePolicies("tavrin-exec");
  ASSERT_TRUE(attached.ok()) << attached.status();
  EXPECT_EQ(attached->size(), 1u);
  // The code InvalidInput is a general one and only the message says that the name is taken, yet
  // the caller must see kAlreadyExists.
  server.Enqueue(StubAnswer::Xml(
      400, ErrorXml("InvalidInput",
                    "Service role name AWSServiceRoleForBatch has been taken "
                    "in this account, please try a different suffix.")));
  EXPECT_EQ(iam->CreateServiceLinkedRole("batch.amazonaws.com").status().code(),
            absl::StatusCode::kAlreadyExists);

  std::vector<RecordedRequest> sent = server.requests();
  // Five calls gave five requests, so neither the 404 nor the 400 was sent a second time although
  // two attempts are allowed. This is an ASSERT because the indexing below relies on the count.
  ASSERT_EQ(sent.size(), 5u);
  for (const RecordedRequest& r : sent) {
    EXPECT_EQ(r.method, "POST");
    // The credential scope in a SigV4 header ends in region, service and "aws4_request", so this
    // checks both region and signing name.
    EXPECT_THAT(r.Header("authorization"),
                HasSubstr("/us-east-1/iam/aws4_request"));
    EXPECT_EQ(Params(r.body).at("Version"), "2010-05-08");
  }
  std::map<std::string, std::string> create = Params(sent[1].body);
  EXPECT_EQ(create.at("Action"), "CreateRole");
  EXPECT_EQ(create.at("AssumeRolePolicyDocument"), trust);
  // The Query protocol flattens a list into numbered parameters, and the numbers start at 1, not
  // 0.
  EXPECT_EQ(create.at("Tags.member.1.Key"), "app");
  std::map<std::string, std::string> put = Params(sent[2].body);
  EXPECT_EQ(put.at("PolicyName"), "bucket");
  EXPECT_EQ(put.at("PolicyDocument"), "{}");
  EXPECT_EQ(Params(sent[4].body).at("AWSServiceName"), "batch.amazonaws.com");
}

TEST(STSClientTest, CallerIdentity) {
  HTTPTestServer server;
  AWSClientOptions options = IAMOptions(server.url());
  // A region other than the one IAMOptions sets lets the scope check below show that the option
  // reaches the signature.
  options.region = "eu-west-1";
  std::unique_ptr<STSClient> sts = *STSClient::Create(options);
  server.Enqueue(StubAnswer::Xml(
      200,
      "<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/"
      "2011-06-15/\"><GetCallerIdentityResult><Arn>arn:aws:iam::123456789012:"
      "user/alice</Arn><UserId>AIDAEXAMPLE</UserId><Account>123456789012"
      "</Account></GetCallerIdentityResult><ResponseMetadata><RequestId>x"
      "</RequestId></ResponseMetadata></GetCallerIdentityResponse>"));
  absl::StatusOr<CallerIdentity> me = sts->GetCallerIdentity();
  ASSERT_TRUE(me.ok()) << me.status();
  EXPECT_EQ(me->account, "123456789012");
  EXPECT_EQ(me->arn, "arn:aws:iam::123456789012:user/alice");
  RecordedRequest sent = server.requests().at(0);
  // Comparing the whole body also fixes the order of the parameters and rules out extra ones.
  EXPECT_EQ(sent.body, "Action=GetCallerIdentity&Version=2011-06-15");
  EXPECT_THAT(sent.Header("authorization"),
              HasSubstr("/eu-west-1/sts/aws4_request"));

  // A 403 for an expired token becomes kFailedPrecondition, and AWSErrorCode still recovers the
  // AWS code from the status.
  server.Enqueue(
      StubAnswer::Xml(403, ErrorXml("ExpiredToken",
                                    "The security token included in the "
                                    "request is expired")));
  absl::Status expired = sts->GetCallerIdentity().status();
  EXPECT_EQ(expired.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(AWSErrorCode(expired), "ExpiredToken");
  // This 200 answer has an Account but neither Arn nor UserId. It must be an error and not a
  // half-filled identity.
  server.Enqueue(StubAnswer::Xml(
      200,
      "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>12"
      "</Account></GetCallerIdentityResult></GetCallerIdentityResponse>"));
  EXPECT_EQ(sts->GetCallerIdentity().status().code(),
            absl::StatusCode::kInternal);
}

}  // namespace
}  // namespace tavrin::aws
