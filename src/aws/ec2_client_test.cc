// The EC2 client: parsing of EC2's documented answer shapes, error mapping
// and retry decisions as pure functions; whole calls against a scripted
// loopback HTTP server that records what the client sent; and every action,
// fault and error mapping against the loopback EC2 endpoint
// (testing/ec2-endpoint), which checks each signature independently.
#include "src/aws/ec2_client.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "src/aws/credential_source.h"
#include "src/aws/sigv4.h"
#include "src/testing/harness.h"
#include "src/testing/http_test_server.h"

namespace tavrin::aws {
namespace {

using std::chrono::milliseconds;
using tavrin::testing::HTTPTestServer;
using tavrin::testing::RecordedRequest;
using tavrin::testing::StubAnswer;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// --- documents in the shapes EC2 answers with ---

constexpr char kRunInstancesXml[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<RunInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
    <requestId>0f4c6f6e-4b1a-4c43-9d2e-7a1c2b3d4e5f</requestId>
    <reservationId>r-0b1c2d3e4f5a6b7c8</reservationId>
    <ownerId>123456789012</ownerId>
    <groupSet/>
    <instancesSet>
        <item>
            <instanceId>i-1234567890abcdef0</instanceId>
            <imageId>ami-0abcdef1234567890</imageId>
            <instanceState>
                <code>0</code>
                <name>pending</name>
            </instanceState>
            <privateDnsName>ip-172-31-20-5.ec2.internal</privateDnsName>
            <dnsName/>
            <reason/>
            <keyName>my-key</keyName>
            <amiLaunchIndex>0</amiLaunchIndex>
            <productCodes/>
            <instanceType>t3.micro</instanceType>
            <launchTime>2024-05-01T12:00:00.000Z</launchTime>
            <placement>
                <availabilityZone>us-east-1a</availabilityZone>
                <groupName/>
                <tenancy>default</tenancy>
            </placement>
            <monitoring>
                <state>disabled</state>
            </monitoring>
            <subnetId>subnet-0123456789abcdef0</subnetId>
            <vpcId>vpc-0123456789abcdef0</vpcId>
            <privateIpAddress>172.31.20.5</privateIpAddress>
            <sourceDestCheck>true</sourceDestCheck>
            <groupSet>
                <item>
                    <groupId>sg-0123456789abcdef0</groupId>
                    <groupName>job-42-sg</groupName>
                </item>
            </groupSet>
            <stateReason>
                <code>pending</code>
                <message>pending</message>
            </stateReason>
            <architecture>x86_64</architecture>
            <rootDeviceType>ebs</rootDeviceType>
            <rootDeviceName>/dev/xvda</rootDeviceName>
            <blockDeviceMapping/>
            <virtualizationType>hvm</virtualizationType>
            <clientToken>3f1c2a9e-7d1b-4c1e-9a55-2b7a0d7e6c11</clientToken>
            <tagSet>
                <item>
                    <key>Name</key>
                    <value>job-42</value>
                </item>
            </tagSet>
            <hypervisor>xen</hypervisor>
            <networkInterfaceSet/>
            <ebsOptimized>false</ebsOptimized>
            <metadataOptions>
                <state>pending</state>
                <httpTokens>required</httpTokens>
                <httpPutResponseHopLimit>2</httpPutResponseHopLimit>
                <httpEndpoint>enabled</httpEndpoint>
            </metadataOptions>
        </item>
    </instancesSet>
</RunInstancesResponse>)";

constexpr char kDescribeInstancesXml[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
    <requestId>8f7e6d5c-4b3a-4291-8e7f-6a5b4c3d2e1f</requestId>
    <reservationSet>
        <item>
            <reservationId>r-0b1c2d3e4f5a6b7c8</reservationId>
            <ownerId>123456789012</ownerId>
            <groupSet/>
            <instancesSet>
                <item>
                    <instanceId>i-1234567890abcdef0</instanceId>
                    <imageId>ami-0abcdef1234567890</imageId>
                    <instanceState>
                        <code>16</code>
                        <name>running</name>
                    </instanceState>
                    <privateDnsName>ip-172-31-20-5.ec2.internal</privateDnsName>
                    <dnsName>ec2-203-0-113-25.compute-1.amazonaws.com</dnsName>
                    <reason/>
                    <keyName>my-key</keyName>
                    <amiLaunchIndex>0</amiLaunchIndex>
                    <productCodes/>
                    <instanceType>t3.micro</instanceType>
                    <launchTime>2024-05-01T12:00:00.000Z</launchTime>
                    <placement>
                        <availabilityZone>us-east-1a</availabilityZone>
                        <groupName/>
                        <tenancy>default</tenancy>
                    </placement>
                    <monitoring>
                        <state>disabled</state>
                    </monitoring>
                    <subnetId>subnet-0123456789abcdef0</subnetId>
                    <vpcId>vpc-0123456789abcdef0</vpcId>
                    <privateIpAddress>172.31.20.5</privateIpAddress>
                    <ipAddress>203.0.113.25</ipAddress>
                    <sourceDestCheck>true</sourceDestCheck>
                    <groupSet>
                        <item>
                            <groupId>sg-0123456789abcdef0</groupId>
                            <groupName>job-42-sg</groupName>
                        </item>
                    </groupSet>
                    <architecture>x86_64</architecture>
                    <rootDeviceType>ebs</rootDeviceType>
                    <rootDeviceName>/dev/xvda</rootDeviceName>
                    <blockDeviceMapping>
                        <item>
                            <deviceName>/dev/xvda</deviceName>
                            <ebs>
                                <volumeId>vol-0a1b2c3d4e5f67890</volumeId>
                                <status>attached</status>
                                <attachTime>2024-05-01T12:00:01.000Z</attachTime>
                                <deleteOnTermination>true</deleteOnTermination>
                            </ebs>
                        </item>
                    </blockDeviceMapping>
                    <virtualizationType>hvm</virtualizationType>
                    <clientToken>3f1c2a9e-7d1b-4c1e-9a55-2b7a0d7e6c11</clientToken>
                    <tagSet>
                        <item>
                            <key>Name</key>
                            <value>job-42</value>
                        </item>
                    </tagSet>
                    <hypervisor>xen</hypervisor>
                    <ebsOptimized>false</ebsOptimized>
                </item>
            </instancesSet>
        </item>
    </reservationSet>
</DescribeInstancesResponse>)";

constexpr char kTerminateInstancesXml[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<TerminateInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
    <requestId>5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d</requestId>
    <instancesSet>
        <item>
            <instanceId>i-1234567890abcdef0</instanceId>
            <currentState>
                <code>32</code>
                <name>shutting-down</name>
            </currentState>
            <previousState>
                <code>16</code>
                <name>running</name>
            </previousState>
        </item>
    </instancesSet>
</TerminateInstancesResponse>)";

constexpr char kCreateKeyPairXml[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<CreateKeyPairResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
    <requestId>1d2c3b4a-5f6e-4d7c-8b9a-0f1e2d3c4b5a</requestId>
    <keyName>my-key</keyName>
    <keyFingerprint>1f:51:ae:28:bf:89:e9:d8:1f:25:5d:37:2d:7d:b8:ca:9f:f5:f1:6f</keyFingerprint>
    <keyMaterial>-----BEGIN RSA PRIVATE KEY-----
MIIEpAIBAAKCAQEAEXAMPLEEXAMPLEEXAMPLEEXAMPLEEXAMPLEEXAMPLEEXAMPLE
...not a real key; real responses carry the full base64 body here...
-----END RSA PRIVATE KEY-----</keyMaterial>
    <keyPairId>key-0123456789abcdef0</keyPairId>
</CreateKeyPairResponse>)";

constexpr char kNotFoundXml[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Response>
    <Errors>
        <Error>
            <Code>InvalidInstanceID.NotFound</Code>
            <Message>The instance ID 'i-1234567890abcdef0' does not exist</Message>
        </Error>
    </Errors>
    <RequestID>ea966190-f9aa-478e-9ede-example</RequestID>
</Response>)";

std::string ErrorXml(absl::string_view code, absl::string_view message,
                     absl::string_view request_id = "req-1") {
  return absl::StrCat("<Response><Errors><Error><Code>", code,
                      "</Code><Message>", message,
                      "</Message></Error></Errors><RequestID>", request_id,
                      "</RequestID></Response>");
}

std::string DescribeXml(const std::vector<std::string>& ids,
                        absl::string_view next_token = "") {
  std::string items;
  for (const std::string& id : ids) {
    absl::StrAppend(&items, "<item><instanceId>", id,
                    "</instanceId><instanceState><code>16</code><name>running"
                    "</name></instanceState></item>");
  }
  return absl::StrCat(
      "<DescribeInstancesResponse xmlns=\"http://ec2.amazonaws.com/doc/"
      "2016-11-15/\"><requestId>r</requestId><reservationSet><item>"
      "<instancesSet>",
      items, "</instancesSet></item></reservationSet>",
      next_token.empty()
          ? ""
          : absl::StrCat("<nextToken>", next_token, "</nextToken>"),
      "</DescribeInstancesResponse>");
}

// --- parsing ---

TEST(EC2ParseTest, RunInstancesAnswer) {
  absl::StatusOr<std::vector<Instance>> instances =
      ParseInstances("RunInstances", kRunInstancesXml);
  ASSERT_TRUE(instances.ok()) << instances.status();
  ASSERT_EQ(instances->size(), 1u);
  const Instance& i = (*instances)[0];
  EXPECT_EQ(i.instance_id, "i-1234567890abcdef0");
  EXPECT_EQ(i.image_id, "ami-0abcdef1234567890");
  EXPECT_EQ(i.instance_type, "t3.micro");
  EXPECT_EQ(i.key_name, "my-key");
  EXPECT_EQ(i.availability_zone, "us-east-1a");
  EXPECT_EQ(i.state_name, "pending");
  EXPECT_EQ(i.state_code, kStatePending);
  EXPECT_EQ(i.state_reason_code, "pending");
  EXPECT_EQ(i.state_reason_message, "pending");
  EXPECT_EQ(i.public_ip_address, "");
  EXPECT_EQ(i.private_ip_address, "172.31.20.5");
  EXPECT_EQ(i.client_token, "3f1c2a9e-7d1b-4c1e-9a55-2b7a0d7e6c11");
  EXPECT_EQ(i.launch_time, "2024-05-01T12:00:00.000Z");
  EXPECT_EQ(i.tags, (std::map<std::string, std::string>{{"Name", "job-42"}}));
  EXPECT_EQ(i.DebugString(),
            "{InstanceId: i-1234567890abcdef0, InstanceType: t3.micro, "
            "ImageId: ami-0abcdef1234567890, KeyName: my-key, "
            "AvailabilityZone: us-east-1a, State: {Code: 0, Name: pending}, "
            "StateReason: {Code: pending, Message: pending}, "
            "PrivateIpAddress: 172.31.20.5, "
            "ClientToken: 3f1c2a9e-7d1b-4c1e-9a55-2b7a0d7e6c11, "
            "LaunchTime: 2024-05-01T12:00:00.000Z, Tags: {Name: job-42}}");
}

TEST(EC2ParseTest, DescribeInstancesAnswer) {
  std::string next;
  absl::StatusOr<std::vector<Instance>> instances =
      ParseInstances("DescribeInstances", kDescribeInstancesXml, &next);
  ASSERT_TRUE(instances.ok()) << instances.status();
  ASSERT_EQ(instances->size(), 1u);
  EXPECT_EQ((*instances)[0].state_name, "running");
  EXPECT_EQ((*instances)[0].state_code, kStateRunning);
  EXPECT_EQ((*instances)[0].public_ip_address, "203.0.113.25");
  EXPECT_EQ(next, "");

  // Several reservations are flattened in order; prefixes, unknown elements
  // and the high byte of the state code do not matter; nextToken is read.
  constexpr char kTwoReservations[] = R"(<?xml version="1.0"?>
<ec2:DescribeInstancesResponse xmlns:ec2="http://ec2.amazonaws.com/doc/2099-01-01/">
  <ec2:requestId>x</ec2:requestId>
  <ec2:somethingNew><ec2:instanceId>not-an-instance</ec2:instanceId></ec2:somethingNew>
  <ec2:reservationSet>
    <ec2:item><ec2:instancesSet>
      <ec2:item><ec2:instanceId>i-a</ec2:instanceId>
        <ec2:instanceState><ec2:code>272</ec2:code><ec2:name>running</ec2:name></ec2:instanceState>
        <ec2:tagSet><ec2:item><ec2:key>k</ec2:key><ec2:value/></ec2:item></ec2:tagSet>
      </ec2:item>
      <ec2:item><ec2:instanceId>i-b</ec2:instanceId></ec2:item>
    </ec2:instancesSet></ec2:item>
    <ec2:item><ec2:instancesSet>
      <ec2:item><ec2:instanceId>i-c</ec2:instanceId>
        <ec2:instanceState><ec2:code>48</ec2:code><ec2:name>terminated</ec2:name></ec2:instanceState>
        <ec2:stateReason><ec2:code>Server.SpotInstanceTermination</ec2:code><ec2:message>gone &amp; done</ec2:message></ec2:stateReason>
      </ec2:item>
    </ec2:instancesSet></ec2:item>
  </ec2:reservationSet>
  <ec2:nextToken>page2</ec2:nextToken>
</ec2:DescribeInstancesResponse>)";
  instances = ParseInstances("DescribeInstances", kTwoReservations, &next);
  ASSERT_TRUE(instances.ok()) << instances.status();
  ASSERT_EQ(instances->size(), 3u);
  EXPECT_EQ((*instances)[0].instance_id, "i-a");
  EXPECT_EQ((*instances)[0].state_code, 16);
  EXPECT_EQ((*instances)[0].tags.at("k"), "");
  EXPECT_EQ((*instances)[1].instance_id, "i-b");
  EXPECT_EQ((*instances)[2].state_code, kStateTerminated);
  EXPECT_EQ((*instances)[2].state_reason_message, "gone & done");
  EXPECT_EQ(next, "page2");

  // An empty reservation set is no instance, not an error.
  EXPECT_THAT(*ParseInstances("DescribeInstances",
                              "<DescribeInstancesResponse><reservationSet/>"
                              "</DescribeInstancesResponse>"),
              ::testing::IsEmpty());
}

TEST(EC2ParseTest, TerminateAndKeyPairAnswers) {
  absl::StatusOr<std::vector<InstanceStateChange>> changes =
      ParseTerminateInstances(kTerminateInstancesXml);
  ASSERT_TRUE(changes.ok()) << changes.status();
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].DebugString(),
            "{InstanceId: i-1234567890abcdef0, CurrentState: {Code: 32, Name: "
            "shutting-down}, PreviousState: {Code: 16, Name: running}}");

  absl::StatusOr<KeyPair> key = ParseCreateKeyPair(kCreateKeyPairXml);
  ASSERT_TRUE(key.ok()) << key.status();
  EXPECT_EQ(key->name, "my-key");
  EXPECT_EQ(key->fingerprint,
            "1f:51:ae:28:bf:89:e9:d8:1f:25:5d:37:2d:7d:b8:ca:9f:f5:f1:6f");
  EXPECT_EQ(key->key_pair_id, "key-0123456789abcdef0");
  EXPECT_EQ(
      key->material,
      "-----BEGIN RSA PRIVATE KEY-----\n"
      "MIIEpAIBAAKCAQEAEXAMPLEEXAMPLEEXAMPLEEXAMPLEEXAMPLEEXAMPLEEXAMPLE\n"
      "...not a real key; real responses carry the full base64 body here...\n"
      "-----END RSA PRIVATE KEY-----");
  EXPECT_THAT(key->DebugString(),
              AllOf(HasSubstr("my-key"), Not(HasSubstr("PRIVATE KEY")),
                    HasSubstr(absl::StrCat(key->material.size(), " bytes"))));
}

TEST(EC2ParseTest, MalformedAnswers) {
  struct Case {
    const char* xml;
    absl::StatusCode want;
  } cases[] = {
      {"", absl::StatusCode::kInternal},
      {"<DescribeInstancesResponse><reservationSet>",
       absl::StatusCode::kInternal},
      {"<html>Service Unavailable</html>", absl::StatusCode::kInternal},
      {"<RunInstancesResponse/>", absl::StatusCode::kInternal},  // wrong action
      // An error document in a 200 answer is still an error.
      {kNotFoundXml, absl::StatusCode::kNotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInstances("DescribeInstances", c.xml).status().code(),
              c.want)
        << c.xml;
  }
  EXPECT_EQ(ParseCreateKeyPair("<CreateKeyPairResponse><keyName>k</keyName>"
                               "</CreateKeyPairResponse>")
                .status()
                .code(),
            absl::StatusCode::kInternal);
}

// --- errors and retry decisions ---

TEST(EC2ErrorTest, ErrorDocumentBecomesStatus) {
  absl::Status status = ErrorFromAnswer("DescribeInstances", 400, kNotFoundXml);
  EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(status.message(),
            "DescribeInstances: InvalidInstanceID.NotFound: The instance ID "
            "'i-1234567890abcdef0' does not exist (request id "
            "ea966190-f9aa-478e-9ede-example)");
  EXPECT_EQ(AWSErrorCode(status), "InvalidInstanceID.NotFound");
  EXPECT_EQ(AWSRequestID(status), "ea966190-f9aa-478e-9ede-example");

  // Other services' error shape, and answers that are not XML at all.
  absl::Status generic = ErrorFromAnswer(
      "RunInstances", 403,
      "<ErrorResponse><Error><Code>SignatureDoesNotMatch</Code><Message>bad"
      "</Message></Error><RequestId>rid</RequestId></ErrorResponse>");
  EXPECT_EQ(generic.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(AWSErrorCode(generic), "SignatureDoesNotMatch");
  EXPECT_EQ(AWSRequestID(generic), "rid");

  absl::Status gateway =
      ErrorFromAnswer("RunInstances", 502, "<html>Bad\n Gateway</html>");
  EXPECT_EQ(gateway.code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(gateway.message(),
            "RunInstances: HTTP 502: <html>Bad Gateway</html>");
  EXPECT_EQ(AWSErrorCode(gateway), "");
  EXPECT_EQ(AWSErrorCode(absl::InternalError("x")), "");
}

TEST(EC2ErrorTest, CodeMappingAndRetryDecision) {
  using Code = absl::StatusCode;
  struct Case {
    const char* code;
    int http;
    Code want;
    bool retry;
  } cases[] = {
      // Throttling and transient server trouble: retried.
      {"RequestLimitExceeded", 503, Code::kUnavailable, true},
      {"RequestLimitExceeded", 400, Code::kUnavailable, true},
      {"Throttling", 400, Code::kUnavailable, true},
      {"EC2ThrottledException", 503, Code::kUnavailable, true},
      {"InternalError", 500, Code::kUnavailable, true},
      {"ServiceUnavailable", 503, Code::kUnavailable, true},
      {"Unavailable", 503, Code::kUnavailable, true},
      {"RequestTimeout", 400, Code::kUnavailable, true},
      {"", 500, Code::kUnavailable, true},
      {"", 502, Code::kUnavailable, true},
      {"", 504, Code::kUnavailable, true},
      {"", 429, Code::kUnavailable, true},
      {"SomethingNew", 503, Code::kUnavailable, true},
      // Credentials, permissions, account, quotas, capacity, settings.
      {"AuthFailure", 401, Code::kFailedPrecondition, false},
      {"UnauthorizedOperation", 403, Code::kFailedPrecondition, false},
      {"OptInRequired", 401, Code::kFailedPrecondition, false},
      {"Blocked", 403, Code::kFailedPrecondition, false},
      {"SignatureDoesNotMatch", 403, Code::kFailedPrecondition, false},
      {"IncompleteSignature", 400, Code::kFailedPrecondition, false},
      {"InvalidClientTokenId", 403, Code::kFailedPrecondition, false},
      {"ExpiredToken", 400, Code::kFailedPrecondition, false},
      {"RequestExpired", 400, Code::kFailedPrecondition, false},
      {"InvalidAMIID.NotFound", 400, Code::kFailedPrecondition, false},
      {"InvalidAMIID.Malformed", 400, Code::kFailedPrecondition, false},
      {"InvalidKeyPair.NotFound", 400, Code::kFailedPrecondition, false},
      {"Unsupported", 400, Code::kFailedPrecondition, false},
      {"VPCIdNotSpecified", 400, Code::kFailedPrecondition, false},
      {"InvalidBlockDeviceMapping", 400, Code::kFailedPrecondition, false},
      {"SpotMaxPriceTooLow", 400, Code::kFailedPrecondition, false},
      {"MaxSpotInstanceCountExceeded", 400, Code::kFailedPrecondition, false},
      // The thing exists already: for some callers, success.
      {"InvalidKeyPair.Duplicate", 400, Code::kAlreadyExists, false},
      {"InvalidGroup.Duplicate", 400, Code::kAlreadyExists, false},
      {"InvalidPermission.Duplicate", 400, Code::kAlreadyExists, false},
      {"InstanceLimitExceeded", 400, Code::kFailedPrecondition, false},
      {"VcpuLimitExceeded", 400, Code::kFailedPrecondition, false},
      {"IdempotentParameterMismatch", 400, Code::kFailedPrecondition, false},
      {"InsufficientInstanceCapacity", 500, Code::kFailedPrecondition, false},
      {"InsufficientAddressCapacity", 503, Code::kFailedPrecondition, false},
      {"", 403, Code::kFailedPrecondition, false},
      // Missing things.
      {"InvalidInstanceID.NotFound", 400, Code::kNotFound, false},
      {"InvalidGroup.NotFound", 400, Code::kNotFound, false},
      // Everything else.
      {"InvalidParameterValue", 400, Code::kInternal, false},
      {"InvalidInstanceID.Malformed", 400, Code::kInternal, false},
      {"", 400, Code::kInternal, false},
      {"", 404, Code::kInternal, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusCodeForAWSError(c.code, c.http), c.want)
        << c.code << " " << c.http;
    EXPECT_EQ(IsRetryableAWSError(c.code, c.http), c.retry)
        << c.code << " " << c.http;
  }
}

TEST(EC2RetryTest, BackoffDelay) {
  RetryPolicy policy;  // base 500 ms, cap 10 s
  struct Case {
    int retry;
    double random;
    long long want_ms;
  } cases[] = {
      {0, 1.0, 500},   {1, 1.0, 1000},   {2, 1.0, 2000},     {4, 1.0, 8000},
      {5, 1.0, 10000}, {60, 1.0, 10000}, {1000, 1.0, 10000}, {3, 0.5, 2000},
      {3, 0.0, 0},     {2, 7.0, 2000},   {2, -1.0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackoffDelay(policy, c.retry, c.random).count(), c.want_ms)
        << c.retry << " " << c.random;
  }
}

TEST(EC2WireTest, EncodeQuery) {
  EXPECT_EQ(EncodeQuery({{"Action", "DescribeInstances"},
                         {"Filter.2.Name", "tag:Name"},
                         {"Filter.2.Value.1", "job 42/x+y*~"}}),
            "Action=DescribeInstances&Filter.2.Name=tag%3AName&"
            "Filter.2.Value.1=job%2042%2Fx%2By%2A~");
  EXPECT_EQ(EncodeQuery({}), "");
}

// --- whole calls against the loopback stub ---

constexpr char kKeyID[] = "AKIDTESTKEY00001";
constexpr char kNeverPrintedSecret[] = "test-secret-never-printed";

class EC2ClientTest : public ::testing::Test {
 protected:
  EC2ClientOptions Options() {
    EC2ClientOptions options;
    options.region = "us-west-2";
    options.endpoint = server_.url();
    options.credentials.access_key_id = kKeyID;
    options.credentials.secret_access_key = kNeverPrintedSecret;
    options.credentials.source = "test";
    options.retry.max_attempts = 3;
    options.total_timeout = milliseconds(5000);
    // A clock that moves one second per reading, so every signature has its
    // own X-Amz-Date.
    options.clock = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return absl::FromUnixSeconds(1714564800 + ticks_++);
    };
    options.sleep = [this](milliseconds d) {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps_.push_back(d);
    };
    options.log = [this](absl::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      logs_.emplace_back(line);
    };
    return options;
  }
  std::unique_ptr<EC2Client> Client(EC2ClientOptions options) {
    absl::StatusOr<std::unique_ptr<EC2Client>> client =
        EC2Client::Create(std::move(options));
    EXPECT_TRUE(client.ok()) << client.status();
    return client.ok() ? *std::move(client) : nullptr;
  }
  std::unique_ptr<EC2Client> Client() { return Client(Options()); }

  // Checks that `request` carries a valid SigV4 signature for EC2 in
  // us-west-2 made with `key_id` / `secret`.
  void ExpectSigned(const RecordedRequest& request,
                    absl::string_view key_id = kKeyID,
                    absl::string_view secret = kNeverPrintedSecret) {
    SigV4Request sig;
    sig.method = request.method;
    sig.path = request.target;
    sig.payload = request.body;
    std::string authorization = request.Header("authorization");
    for (const char* name :
         {"content-type", "host", "x-amz-date", "x-amz-security-token"}) {
      if (name == std::string("x-amz-security-token") &&
          request.Header(name).empty()) {
        continue;
      }
      sig.headers.emplace_back(name, request.Header(name));
    }
    absl::StatusOr<SigV4Signature> want =
        SignV4(sig, {std::string(key_id), std::string(secret), "us-west-2",
                     "ec2", request.Header("x-amz-date")});
    ASSERT_TRUE(want.ok()) << want.status();
    EXPECT_EQ(authorization, want->authorization);
  }

  static std::map<std::string, std::string> Params(const std::string& body) {
    std::map<std::string, std::string> params;
    for (absl::string_view pair : absl::StrSplit(body, '&')) {
      std::pair<std::string, std::string> kv =
          absl::StrSplit(pair, absl::MaxSplits('=', 1));
      params.insert(kv);
    }
    return params;
  }

  HTTPTestServer server_;
  std::mutex mu_;
  int ticks_ = 0;
  std::vector<milliseconds> sleeps_;
  std::vector<std::string> logs_;
};

TEST_F(EC2ClientTest, EachActionSendsTheExactSignedRequest) {
  server_.Enqueue(StubAnswer::Xml(200, kRunInstancesXml));
  server_.Enqueue(StubAnswer::Xml(200, kDescribeInstancesXml));
  server_.Enqueue(StubAnswer::Xml(200, kTerminateInstancesXml));
  server_.Enqueue(StubAnswer::Xml(200, kCreateKeyPairXml));
  server_.Enqueue(StubAnswer::Xml(
      200,
      "<DeleteKeyPairResponse><return>true</return></DeleteKeyPairResponse>"));
  std::unique_ptr<EC2Client> client = Client();

  RunInstancesRequest run;
  run.image_id = "ami-0828a1066dc750737";
  run.instance_type = "t2.micro";
  run.key_name = "tavrin key";
  run.client_token = "job-42-launch";
  run.tags = {{"tavrin-job", "42"}, {"Name", "tavrin/job 42"}};
  run.instance_initiated_shutdown_behavior = "terminate";
  absl::StatusOr<std::vector<Instance>> launched = client->RunInstances(run);
  ASSERT_TRUE(launched.ok()) << launched.status();
  EXPECT_EQ((*launched)[0].instance_id, "i-1234567890abcdef0");

  absl::StatusOr<std::vector<Instance>> described =
      client->DescribeInstances({"i-1234567890abcdef0", "i-2"});
  ASSERT_TRUE(described.ok()) << described.status();
  EXPECT_EQ((*described)[0].public_ip_address, "203.0.113.25");

  absl::StatusOr<std::vector<InstanceStateChange>> terminated =
      client->TerminateInstances({"i-1234567890abcdef0"});
  ASSERT_TRUE(terminated.ok()) << terminated.status();
  EXPECT_EQ((*terminated)[0].current_state.name, "shutting-down");

  absl::StatusOr<KeyPair> key = client->CreateKeyPair("tavrin");
  ASSERT_TRUE(key.ok()) << key.status();
  EXPECT_THAT(key->material, HasSubstr("\nMIIEpAIBAAKCAQEA"));
  EXPECT_TRUE(client->DeleteKeyPair("tavrin").ok());

  std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].body,
            "Action=RunInstances&Version=2016-11-15"
            "&ImageId=ami-0828a1066dc750737&InstanceType=t2.micro"
            "&MinCount=1&MaxCount=1&KeyName=tavrin%20key"
            "&ClientToken=job-42-launch"
            "&InstanceInitiatedShutdownBehavior=terminate"
            "&TagSpecification.1.ResourceType=instance"
            "&TagSpecification.1.Tag.1.Key=Name"
            "&TagSpecification.1.Tag.1.Value=tavrin%2Fjob%2042"
            "&TagSpecification.1.Tag.2.Key=tavrin-job"
            "&TagSpecification.1.Tag.2.Value=42");
  EXPECT_EQ(requests[1].body,
            "Action=DescribeInstances&Version=2016-11-15"
            "&InstanceId.1=i-1234567890abcdef0&InstanceId.2=i-2");
  EXPECT_EQ(requests[2].body,
            "Action=TerminateInstances&Version=2016-11-15"
            "&InstanceId.1=i-1234567890abcdef0");
  EXPECT_EQ(requests[3].body,
            "Action=CreateKeyPair&Version=2016-11-15&KeyName=tavrin");
  EXPECT_EQ(requests[4].body,
            "Action=DeleteKeyPair&Version=2016-11-15&KeyName=tavrin");
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/");
    EXPECT_EQ(request.Header("content-type"),
              "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(request.Header("host"),
              absl::StrCat("127.0.0.1:", server_.port()));
    EXPECT_EQ(request.Header("x-amz-security-token"), "");
    EXPECT_THAT(
        request.Header("authorization"),
        AllOf(HasSubstr(absl::StrCat("Credential=", kKeyID, "/")),
              HasSubstr("/us-west-2/ec2/aws4_request"),
              HasSubstr("SignedHeaders=content-type;host;x-amz-date,")));
    ExpectSigned(request);
  }
  EXPECT_EQ(requests[0].Header("x-amz-date"), "20240501T120000Z");
}

TEST_F(EC2ClientTest, SessionTokenIsSentAndSignedAndEndpointPathIsKept) {
  EC2ClientOptions options = Options();
  options.endpoint = absl::StrCat("http://127.0.0.1:", server_.port(), "/ec2/");
  options.credentials.session_token = "session-token-value";
  server_.Enqueue(StubAnswer::Xml(200, DescribeXml({"i-1"})));
  std::unique_ptr<EC2Client> client = Client(options);
  ASSERT_TRUE(client->DescribeInstances({"i-1"}).ok());
  RecordedRequest request = server_.requests().at(0);
  EXPECT_EQ(request.target, "/ec2/");
  EXPECT_EQ(request.Header("x-amz-security-token"), "session-token-value");
  EXPECT_THAT(request.Header("authorization"),
              HasSubstr("SignedHeaders=content-type;host;x-amz-date;"
                        "x-amz-security-token,"));
  ExpectSigned(request);
}

TEST_F(EC2ClientTest, FiltersFollowPages) {
  server_.SetHandler([](const RecordedRequest& request) {
    std::map<std::string, std::string> params = Params(request.body);
    if (params.count("NextToken") == 0) {
      return StubAnswer::Xml(200, DescribeXml({"i-1", "i-2"}, "tok%2F1"));
    }
    if (params["NextToken"] == "tok%252F1") {
      return StubAnswer::Xml(200, DescribeXml({}, "tok2"));
    }
    return StubAnswer::Xml(200, DescribeXml({"i-3"}));
  });
  std::unique_ptr<EC2Client> client = Client();
  absl::StatusOr<std::vector<Instance>> instances =
      client->DescribeInstancesByFilters(
          {{"tag:tavrin-job", {"42"}},
           {"instance-state-name", {"pending", "running"}}});
  ASSERT_TRUE(instances.ok()) << instances.status();
  std::vector<std::string> ids;
  for (const Instance& i : *instances) ids.push_back(i.instance_id);
  EXPECT_THAT(ids, ElementsAre("i-1", "i-2", "i-3"));
  std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body,
            "Action=DescribeInstances&Version=2016-11-15"
            "&Filter.1.Name=tag%3Atavrin-job&Filter.1.Value.1=42"
            "&Filter.2.Name=instance-state-name&Filter.2.Value.1=pending"
            "&Filter.2.Value.2=running");
  EXPECT_TRUE(absl::EndsWith(requests[1].body, "&NextToken=tok%252F1"));
  EXPECT_TRUE(absl::EndsWith(requests[2].body, "&NextToken=tok2"));

  // A server that keeps handing out the same token is not followed forever.
  server_.SetHandler([](const RecordedRequest&) {
    return StubAnswer::Xml(200, DescribeXml({"i-1"}, "same"));
  });
  EXPECT_EQ(
      client->DescribeInstancesByFilters({{"tag:x", {"y"}}}).status().code(),
      absl::StatusCode::kInternal);
}

TEST_F(EC2ClientTest, RetriedLaunchKeepsItsBodyAndClientToken) {
  // Throttled, then a dropped connection, then success: one launch, three
  // identical bodies, each signed afresh.
  server_.Enqueue(StubAnswer::Xml(
      503, ErrorXml("RequestLimitExceeded", "Request limit exceeded.")));
  server_.Enqueue(StubAnswer::Close());
  server_.Enqueue(StubAnswer::Xml(200, kRunInstancesXml));
  std::unique_ptr<EC2Client> client = Client();
  RunInstancesRequest run;
  run.image_id = "ami-1";
  run.instance_type = "t2.micro";  // no client token: the client makes one
  absl::StatusOr<std::vector<Instance>> launched = client->RunInstances(run);
  ASSERT_TRUE(launched.ok()) << launched.status();

  std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::string token = Params(requests[0].body)["ClientToken"];
  EXPECT_FALSE(token.empty());
  EXPECT_LE(token.size(), 64u);
  std::set<std::string> dates;
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.body, requests[0].body);
    dates.insert(request.Header("x-amz-date"));
    ExpectSigned(request);
  }
  EXPECT_EQ(dates.size(), 3u);

  // Two back-off pauses, each within its jitter window.
  ASSERT_EQ(sleeps_.size(), 2u);
  EXPECT_LE(sleeps_[0], milliseconds(500));
  EXPECT_LE(sleeps_[1], milliseconds(1000));
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_THAT(logs_[0], AllOf(HasSubstr("RunInstances: RequestLimitExceeded"),
                              HasSubstr("attempt 2 of 3")));
  EXPECT_THAT(logs_[1], HasSubstr("attempt 3 of 3"));

  // A second launch gets a token of its own.
  server_.Enqueue(StubAnswer::Xml(200, kRunInstancesXml));
  ASSERT_TRUE(client->RunInstances(run).ok());
  EXPECT_NE(Params(server_.requests().back().body)["ClientToken"], token);
}

TEST_F(EC2ClientTest, TimeoutsAreRetried) {
  EC2ClientOptions options = Options();
  options.total_timeout = milliseconds(300);
  server_.Enqueue(StubAnswer::Hang(milliseconds(20000)));
  server_.Enqueue(StubAnswer::Xml(200, DescribeXml({"i-1"})));
  std::unique_ptr<EC2Client> client = Client(options);
  absl::StatusOr<std::vector<Instance>> instances =
      client->DescribeInstances({"i-1"});
  ASSERT_TRUE(instances.ok()) << instances.status();
  EXPECT_EQ(server_.requests().size(), 2u);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_THAT(logs_[0], HasSubstr("timed out"));
}

TEST_F(EC2ClientTest, GivesUpAfterTheLastAttempt) {
  struct Case {
    StubAnswer answer;
    std::string want_message;
    std::string want_code;
  } cases[] = {
      {StubAnswer::Xml(503,
                       ErrorXml("RequestLimitExceeded", "Slow down", "rid-9")),
       "TerminateInstances: RequestLimitExceeded: Slow down (request id rid-9) "
       "[gave up after 3 attempts]",
       "RequestLimitExceeded"},
      {StubAnswer::Xml(500, ""),
       "TerminateInstances: HTTP 500 [gave up after 3 attempts]", ""},
      {StubAnswer::Close(), "[gave up after 3 attempts]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_message);
    HTTPTestServer server;
    server.SetHandler([&](const RecordedRequest&) { return c.answer; });
    EC2ClientOptions options = Options();
    options.endpoint = server.url();
    std::unique_ptr<EC2Client> client = Client(options);
    absl::StatusOr<std::vector<InstanceStateChange>> result =
        client->TerminateInstances({"i-1"});
    EXPECT_EQ(result.status().code(), absl::StatusCode::kUnavailable);
    EXPECT_THAT(std::string(result.status().message()),
                HasSubstr(c.want_message));
    EXPECT_EQ(AWSErrorCode(result.status()), c.want_code);
    EXPECT_EQ(server.requests().size(), 3u);
  }
}

TEST_F(EC2ClientTest, PermanentErrorsReturnAtOnceWithCodeAndMessage) {
  struct Case {
    int http;
    std::string code;
    absl::StatusCode want;
  } cases[] = {
      {400, "InvalidInstanceID.NotFound", absl::StatusCode::kNotFound},
      {401, "AuthFailure", absl::StatusCode::kFailedPrecondition},
      {500, "InsufficientInstanceCapacity",
       absl::StatusCode::kFailedPrecondition},
      {400, "InvalidParameterValue", absl::StatusCode::kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    HTTPTestServer server;
    server.SetHandler([&](const RecordedRequest&) {
      return StubAnswer::Xml(c.http,
                             ErrorXml(c.code, "what went wrong", "rid-7"));
    });
    EC2ClientOptions options = Options();
    options.endpoint = server.url();
    std::unique_ptr<EC2Client> client = Client(options);
    absl::StatusOr<std::vector<Instance>> result =
        client->DescribeInstances({"i-1"});
    EXPECT_EQ(result.status().code(), c.want);
    EXPECT_EQ(result.status().message(),
              absl::StrCat("DescribeInstances: ", c.code,
                           ": what went wrong (request id rid-7)"));
    EXPECT_EQ(AWSErrorCode(result.status()), c.code);
    EXPECT_EQ(AWSRequestID(result.status()), "rid-7");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_THAT(std::string(result.status().message()),
                Not(HasSubstr(kNeverPrintedSecret)));
  }
}

// Credentials as the daemon gets them: from a shared source, here one whose
// every fetch is `fetch`'s answer (as a credential_process's would be), on
// the clock `now` reads.
std::shared_ptr<CredentialSource> SourceFetching(
    std::function<absl::StatusOr<Credentials>()> fetch, std::function<absl::Time()> now) {
  class Provider : public CredentialProvider {
   public:
    explicit Provider(std::function<absl::StatusOr<Credentials>()> fetch)
        : fetch_(std::move(fetch)) {}
    absl::StatusOr<Credentials> Fetch() override { return fetch_(); }
    std::string Describe() const override { return "the test's credential process"; }

   private:
    std::function<absl::StatusOr<Credentials>()> fetch_;
  };
  ResolveOptions resolve;
  resolve.clock = std::move(now);
  return std::make_shared<CredentialSource>(std::make_unique<Provider>(std::move(fetch)),
                                            std::move(resolve), [](absl::string_view) {});
}

Credentials TestKeys(absl::string_view id, absl::string_view secret,
                     absl::string_view token = "") {
  Credentials keys;
  keys.access_key_id = std::string(id);
  keys.secret_access_key = std::string(secret);
  keys.session_token = std::string(token);
  keys.source = "test";
  return keys;
}

constexpr absl::Time kTestStart = absl::FromUnixSeconds(1714564800);

TEST_F(EC2ClientTest, ExpiredTokenRenewsTheSourceOnceACall) {
  EC2ClientOptions options = Options();
  int fetches = 0;
  options.credential_source = SourceFetching(
      [&]() -> absl::StatusOr<Credentials> {
        ++fetches;
        return fetches == 1 ? TestKeys(kKeyID, kNeverPrintedSecret)
                            : TestKeys("AKIDFRESHKEY0002", "fresh-secret", "fresh-token");
      },
      [] { return kTestStart; });
  server_.Enqueue(StubAnswer::Xml(400, ErrorXml("ExpiredToken", "expired")));
  server_.Enqueue(StubAnswer::Xml(200, kTerminateInstancesXml));
  std::unique_ptr<EC2Client> client = Client(options);
  ASSERT_TRUE(client->TerminateInstances({"i-1234567890abcdef0"}).ok());
  EXPECT_EQ(fetches, 2);
  std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  ExpectSigned(requests[0]);
  ExpectSigned(requests[1], "AKIDFRESHKEY0002", "fresh-secret");
  EXPECT_EQ(requests[1].Header("x-amz-security-token"), "fresh-token");

  // Expired again straight away: one renewal, then the call's error.
  server_.SetHandler([](const RecordedRequest&) {
    return StubAnswer::Xml(400, ErrorXml("ExpiredToken", "expired"));
  });
  absl::StatusOr<std::vector<InstanceStateChange>> again =
      client->TerminateInstances({"i-1"});
  EXPECT_EQ(again.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(AWSErrorCode(again.status()), "ExpiredToken");
  EXPECT_EQ(fetches, 3);
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(EC2ClientTest, FixedCredentialsThatExpiredAreTheCallsError) {
  server_.SetHandler([](const RecordedRequest&) {
    return StubAnswer::Xml(400, ErrorXml("ExpiredToken", "expired"));
  });
  absl::StatusOr<std::vector<InstanceStateChange>> result =
      Client()->TerminateInstances({"i-1"});
  EXPECT_EQ(result.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(AWSErrorCode(result.status()), "ExpiredToken");
  EXPECT_EQ(server_.requests().size(), 1u);
}

// The outcome rule: once an attempt may have been carried out, no later
// refusal may read as "certainly not carried out".
TEST_F(EC2ClientTest, RefusalAfterAnUncertainAttemptIsNotARefusal) {
  using Code = absl::StatusCode;
  const StubAnswer kAuthFailure = StubAnswer::Xml(
      401, ErrorXml("AuthFailure", "credentials expired", "req-auth"));
  const StubAnswer kInternal =
      StubAnswer::Xml(500, ErrorXml("InternalError", "oops"));
  const StubAnswer kThrottled =
      StubAnswer::Xml(503, ErrorXml("RequestLimitExceeded", "slow down"));
  const StubAnswer kBadValue =
      StubAnswer::Xml(400, ErrorXml("InvalidParameterValue", "bad"));
  struct Case {
    std::string what;
    std::vector<StubAnswer> answers;
    Code want;
    bool marked;
    std::string aws_code;
  } cases[] = {
      {"timeout, then refused",
       {StubAnswer::Hang(milliseconds(5000)), kAuthFailure},
       Code::kUnavailable,
       true,
       "AuthFailure"},
      {"lost connection, then refused",
       {StubAnswer::Close(), kAuthFailure},
       Code::kUnavailable,
       true,
       "AuthFailure"},
      {"server error, then refused",
       {kInternal, kAuthFailure},
       Code::kUnavailable,
       true,
       "AuthFailure"},
      {"timeout, then another error",
       {StubAnswer::Close(), kBadValue},
       Code::kInternal,
       true,
       "InvalidParameterValue"},
      {"every attempt lost",
       {StubAnswer::Close(), StubAnswer::Close(), StubAnswer::Close()},
       Code::kUnavailable,
       true,
       ""},
      // Throttling is EC2 turning the call away: nothing was done.
      {"throttled, then refused",
       {kThrottled, kAuthFailure},
       Code::kFailedPrecondition,
       false,
       "AuthFailure"},
      {"refused at once",
       {kAuthFailure},
       Code::kFailedPrecondition,
       false,
       "AuthFailure"},
  };
  EC2ClientOptions options = Options();
  options.total_timeout = milliseconds(300);
  std::unique_ptr<EC2Client> client = Client(options);
  RunInstancesRequest run;
  run.image_id = "ami-0828a1066dc750737";
  run.instance_type = "t2.micro";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const StubAnswer& answer : c.answers) server_.Enqueue(answer);
    absl::Status status = client->RunInstances(run).status();
    EXPECT_EQ(status.code(), c.want) << status;
    EXPECT_EQ(MayHaveTakenEffect(status), c.marked) << status;
    EXPECT_EQ(AWSErrorCode(status), c.aws_code);
    if (c.aws_code == "AuthFailure") {
      // The refusal's own words stay.
      EXPECT_THAT(std::string(status.message()),
                  HasSubstr("AuthFailure: credentials expired"));
      EXPECT_EQ(AWSRequestID(status), "req-auth");
    }
  }
}

TEST_F(EC2ClientTest, CredentialsThatRunOutDuringRetriesAreNotARefusal) {
  // The keys expire between the first attempt (lost) and the retry, and
  // cannot be renewed: the launch may still have happened.
  std::atomic<int64_t> now_s{absl::ToUnixSeconds(kTestStart)};
  bool fetched = false;
  EC2ClientOptions options = Options();
  options.total_timeout = milliseconds(300);
  options.credential_source = SourceFetching(
      [&]() -> absl::StatusOr<Credentials> {
        if (fetched) return absl::FailedPreconditionError("SSO login expired");
        fetched = true;
        Credentials keys = TestKeys(kKeyID, kNeverPrintedSecret, "session");
        keys.expiration = kTestStart + absl::Minutes(60);
        return keys;
      },
      [&] { return absl::FromUnixSeconds(now_s.load()); });
  server_.SetHandler([&](const RecordedRequest&) {
    now_s = absl::ToUnixSeconds(kTestStart + absl::Minutes(61));
    return StubAnswer::Close();
  });
  RunInstancesRequest run;
  run.image_id = "ami-0828a1066dc750737";
  run.instance_type = "t2.micro";
  absl::Status status = Client(options)->RunInstances(run).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable) << status;
  EXPECT_TRUE(MayHaveTakenEffect(status));
  EXPECT_THAT(std::string(status.message()),
              AllOf(HasSubstr("SSO login expired"),
                    HasSubstr("may have been carried out")));
  EXPECT_EQ(server_.requests().size(), 1u);

  // ExpiredToken after a lost attempt, with no fresh keys to be had.
  options = Options();
  options.total_timeout = milliseconds(300);
  int fetches = 0;
  options.credential_source = SourceFetching(
      [&]() -> absl::StatusOr<Credentials> {
        if (++fetches > 1) return absl::FailedPreconditionError("no fresh keys");
        return TestKeys(kKeyID, kNeverPrintedSecret);
      },
      [] { return kTestStart; });
  server_.SetHandler([](const RecordedRequest&) { return StubAnswer::Xml(500, ""); });
  server_.Enqueue(StubAnswer::Close());
  server_.Enqueue(StubAnswer::Xml(400, ErrorXml("ExpiredToken", "expired")));
  status = Client(options)->TerminateInstances({"i-1"}).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable) << status;
  EXPECT_EQ(AWSErrorCode(status), "ExpiredToken");
  EXPECT_THAT(std::string(status.message()), HasSubstr("no fresh keys"));
}

TEST_F(EC2ClientTest, LaunchOptionsGoOutAsEC2NamesThem) {
  server_.Enqueue(StubAnswer::Xml(200, kRunInstancesXml));
  server_.Enqueue(StubAnswer::Xml(
      412, ErrorXml("DryRunOperation",
                    "Request would have succeeded, but DryRun flag is set.")));
  server_.Enqueue(StubAnswer::Xml(
      403, ErrorXml("UnauthorizedOperation",
                    "You are not authorized to perform this operation. User: "
                    "arn:aws:iam::123456789012:user/x is not authorized to "
                    "perform: ec2:CreateTags on resource: arn:aws:ec2:us-west-"
                    "2:123456789012:instance/* because no identity-based "
                    "policy allows the ec2:CreateTags action. Encoded "
                    "authorization failure message: AbC-dE_f")));
  std::unique_ptr<EC2Client> client = Client();
  RunInstancesRequest run;
  run.image_id = "ami-0828a1066dc750737";
  run.instance_type = "t4g.micro";
  run.key_name = "k";
  run.client_token = "tok";
  run.tags = {{"tavrin-job", "42"}};
  run.user_tags = {{"team", "ml"}};
  run.volume_tags = {{"tavrin-job", "42"}};
  run.instance_initiated_shutdown_behavior = "terminate";
  run.security_group_ids = {"sg-1", "sg-2"};
  run.subnet_id = "subnet-1";
  run.user_data = "#!/bin/sh\necho hi\n";
  run.spot = SpotMarketOptions{};
  run.spot->max_price = "0.05";
  BlockDeviceMapping root;
  root.device_name = "/dev/sda1";
  root.ebs = EbsBlockDevice{};
  root.ebs->volume_size_gib = 40;
  root.ebs->volume_type = "gp3";
  root.ebs->delete_on_termination = true;
  run.block_device_mappings = {root};
  ASSERT_TRUE(client->RunInstances(run).ok());
  EXPECT_TRUE(client->RunInstancesDryRun(run).ok());
  absl::Status denied = client->RunInstancesDryRun(run);
  EXPECT_EQ(denied.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(UnauthorizedAction(denied), "ec2:CreateTags");
  EXPECT_EQ(UnauthorizedAction(absl::InternalError("x")), "");

  std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body,
            "Action=RunInstances&Version=2016-11-15"
            "&ImageId=ami-0828a1066dc750737&InstanceType=t4g.micro"
            "&MinCount=1&MaxCount=1&KeyName=k&ClientToken=tok"
            "&InstanceInitiatedShutdownBehavior=terminate"
            "&TagSpecification.1.ResourceType=instance"
            "&TagSpecification.1.Tag.1.Key=tavrin-job"
            "&TagSpecification.1.Tag.1.Value=42"
            "&TagSpecification.1.Tag.2.Key=team"
            "&TagSpecification.1.Tag.2.Value=ml"
            "&TagSpecification.2.ResourceType=volume"
            "&TagSpecification.2.Tag.1.Key=tavrin-job"
            "&TagSpecification.2.Tag.1.Value=42"
            "&SecurityGroupId.1=sg-1&SecurityGroupId.2=sg-2"
            "&SubnetId=subnet-1"
            "&UserData=IyEvYmluL3NoCmVjaG8gaGkK"
            "&InstanceMarketOptions.MarketType=spot"
            "&InstanceMarketOptions.SpotOptions.MaxPrice=0.05"
            "&InstanceMarketOptions.SpotOptions.SpotInstanceType=one-time"
            "&InstanceMarketOptions.SpotOptions.InstanceInterruptionBehavior="
            "terminate"
            "&BlockDeviceMapping.1.DeviceName=%2Fdev%2Fsda1"
            "&BlockDeviceMapping.1.Ebs.DeleteOnTermination=true"
            "&BlockDeviceMapping.1.Ebs.VolumeSize=40"
            "&BlockDeviceMapping.1.Ebs.VolumeType=gp3");
  // A dry run carries no client token (it launches nothing to repeat).
  std::map<std::string, std::string> dry = Params(requests[1].body);
  EXPECT_EQ(dry["DryRun"], "true");
  EXPECT_EQ(dry.count("ClientToken"), 0u);

  RunInstancesRequest bad_run;
  bad_run.image_id = "ami-1";
  bad_run.instance_type = "t2.micro";
  bad_run.tags = {{"tavrin-job", "1"}};
  std::vector<RunInstancesRequest> bad(7, bad_run);
  bad[0].user_tags = {{"tavrin-job", "mine"}};  // ours cannot be overridden
  bad[1].user_tags = {{"aws:owner", "x"}};
  bad[2].user_data = std::string(16385, 'x');
  bad[3].spot = SpotMarketOptions{};
  bad[3].spot->spot_instance_type = "forever";
  bad[4].block_device_mappings = {BlockDeviceMapping{}};
  bad[5].security_group_ids = {""};
  bad[6].block_device_mappings = {root};
  bad[6].block_device_mappings[0].ebs->volume_size_gib = 0;
  for (const RunInstancesRequest& r : bad) {
    EXPECT_EQ(client->RunInstances(r).status().code(),
              absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(client->RunInstancesDryRun(r).code(),
              absl::StatusCode::kInvalidArgument);
  }
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(EC2ClientTest, NetworkCallsSendAndReadEC2Shapes) {
  constexpr char kGroups[] =
      R"(<DescribeSecurityGroupsResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>r</requestId>
  <securityGroupInfo>
    <item>
      <ownerId>123456789012</ownerId><groupId>sg-0a</groupId>
      <groupName>tavrin-ssh</groupName><groupDescription>ssh</groupDescription>
      <vpcId>vpc-1</vpcId>
      <ipPermissions>
        <item><ipProtocol>tcp</ipProtocol><fromPort>22</fromPort><toPort>22</toPort>
          <groups/><ipRanges><item><cidrIp>203.0.113.7/32</cidrIp><description>me</description></item></ipRanges>
          <ipv6Ranges/><prefixListIds/></item>
        <item><ipProtocol>-1</ipProtocol>
          <groups><item><userId>123456789012</userId><groupId>sg-0a</groupId></item></groups>
          <ipRanges/></item>
      </ipPermissions>
      <ipPermissionsEgress>
        <item><ipProtocol>-1</ipProtocol><groups/><ipRanges><item><cidrIp>0.0.0.0/0</cidrIp></item></ipRanges></item>
      </ipPermissionsEgress>
      <tagSet><item><key>tavrin:managed</key><value>true</value></item></tagSet>
    </item>
  </securityGroupInfo>
</DescribeSecurityGroupsResponse>)";
  constexpr char kVpcs[] =
      R"(<DescribeVpcsResponse><requestId>r</requestId><vpcSet>
  <item><vpcId>vpc-1</vpcId><state>available</state><cidrBlock>172.31.0.0/16</cidrBlock><isDefault>true</isDefault><tagSet/></item>
</vpcSet><nextToken>p2</nextToken></DescribeVpcsResponse>)";
  constexpr char kVpcs2[] =
      R"(<DescribeVpcsResponse><requestId>r</requestId><vpcSet>
  <item><vpcId>vpc-2</vpcId><state>available</state><cidrBlock>10.0.0.0/16</cidrBlock><isDefault>false</isDefault></item>
</vpcSet></DescribeVpcsResponse>)";
  constexpr char kSubnets[] =
      R"(<DescribeSubnetsResponse><requestId>r</requestId><subnetSet>
  <item><subnetId>subnet-1</subnetId><vpcId>vpc-1</vpcId><availabilityZone>us-west-2a</availabilityZone>
    <cidrBlock>172.31.0.0/20</cidrBlock><state>available</state><availableIpAddressCount>4091</availableIpAddressCount>
    <defaultForAz>true</defaultForAz><mapPublicIpOnLaunch>true</mapPublicIpOnLaunch></item>
</subnetSet></DescribeSubnetsResponse>)";
  server_.Enqueue(StubAnswer::Xml(200, kVpcs));
  server_.Enqueue(StubAnswer::Xml(200, kVpcs2));
  server_.Enqueue(StubAnswer::Xml(200, kSubnets));
  server_.Enqueue(StubAnswer::Xml(200, kGroups));
  server_.Enqueue(StubAnswer::Xml(
      200,
      "<CreateSecurityGroupResponse><requestId>r</requestId><return>true"
      "</return><groupId>sg-0b</groupId></CreateSecurityGroupResponse>"));
  server_.Enqueue(StubAnswer::Xml(
      200,
      "<AuthorizeSecurityGroupIngressResponse><requestId>r</requestId>"
      "<return>true</return></AuthorizeSecurityGroupIngressResponse>"));
  server_.Enqueue(StubAnswer::Xml(
      400, ErrorXml("InvalidPermission.Duplicate",
                    "the specified rule \"peer: 203.0.113.7/32, TCP, from "
                    "port: 22, to port: 22, ALLOW\" already exists")));
  std::unique_ptr<EC2Client> client = Client();

  absl::StatusOr<std::vector<Vpc>> vpcs =
      client->DescribeVpcs({}, {{"is-default", {"true"}}});
  ASSERT_TRUE(vpcs.ok()) << vpcs.status();
  ASSERT_EQ(vpcs->size(), 2u);  // two pages
  EXPECT_TRUE((*vpcs)[0].is_default);
  EXPECT_EQ((*vpcs)[0].cidr_block, "172.31.0.0/16");
  EXPECT_FALSE((*vpcs)[1].is_default);
  absl::StatusOr<std::vector<Subnet>> subnets =
      client->DescribeSubnets({"subnet-1"});
  ASSERT_TRUE(subnets.ok()) << subnets.status();
  EXPECT_EQ((*subnets)[0].availability_zone, "us-west-2a");
  EXPECT_TRUE((*subnets)[0].default_for_az);
  EXPECT_TRUE((*subnets)[0].map_public_ip_on_launch);
  EXPECT_EQ((*subnets)[0].available_ip_address_count, 4091);

  absl::StatusOr<std::vector<SecurityGroup>> groups =
      client->DescribeSecurityGroups(
          {}, {{"group-name", {"tavrin-ssh"}}, {"vpc-id", {"vpc-1"}}});
  ASSERT_TRUE(groups.ok()) << groups.status();
  ASSERT_EQ(groups->size(), 1u);
  const SecurityGroup& group = (*groups)[0];
  EXPECT_EQ(group.group_id, "sg-0a");
  EXPECT_EQ(group.tags.at("tavrin:managed"), "true");
  ASSERT_EQ(group.ingress.size(), 2u);
  EXPECT_EQ(group.ingress[0].from_port, 22);
  EXPECT_EQ(group.ingress[0].ip_ranges[0].description, "me");
  EXPECT_FALSE(group.ingress[1].from_port.has_value());
  EXPECT_EQ(group.ingress[1].source_groups[0].group_id, "sg-0a");
  EXPECT_EQ(group.egress[0].ip_ranges[0].cidr_ip, "0.0.0.0/0");
  EXPECT_TRUE(AdmitsTCP(group.ingress, 22, "203.0.113.7"));
  EXPECT_FALSE(AdmitsTCP(group.ingress, 22, "203.0.113.8"));
  EXPECT_FALSE(AdmitsTCP(group.ingress, 23, "203.0.113.7"));

  CreateSecurityGroupRequest create;
  create.group_name = "tavrin-ssh";
  create.description = "SSH from this workstation";
  create.vpc_id = "vpc-1";
  create.tags = {{"tavrin:managed", "true"}};
  absl::StatusOr<std::string> created = client->CreateSecurityGroup(create);
  ASSERT_TRUE(created.ok()) << created.status();
  EXPECT_EQ(*created, "sg-0b");
  IpPermission ssh;
  ssh.ip_protocol = "tcp";
  ssh.from_port = 22;
  ssh.to_port = 22;
  ssh.ip_ranges = {{"203.0.113.7/32", "workstation"}};
  EXPECT_TRUE(client->AuthorizeSecurityGroupIngress("sg-0b", {ssh}).ok());
  absl::Status again = client->AuthorizeSecurityGroupIngress("sg-0b", {ssh});
  EXPECT_TRUE(absl::IsAlreadyExists(again)) << again;
  EXPECT_EQ(AWSErrorCode(again), "InvalidPermission.Duplicate");

  std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].body,
            "Action=DescribeVpcs&Version=2016-11-15"
            "&Filter.1.Name=is-default&Filter.1.Value.1=true");
  EXPECT_EQ(requests[1].body,
            "Action=DescribeVpcs&Version=2016-11-15"
            "&Filter.1.Name=is-default&Filter.1.Value.1=true&NextToken=p2");
  EXPECT_EQ(requests[2].body,
            "Action=DescribeSubnets&Version=2016-11-15&SubnetId.1=subnet-1");
  EXPECT_EQ(requests[4].body,
            "Action=CreateSecurityGroup&Version=2016-11-15"
            "&GroupName=tavrin-ssh"
            "&GroupDescription=SSH%20from%20this%20workstation&VpcId=vpc-1"
            "&TagSpecification.1.ResourceType=security-group"
            "&TagSpecification.1.Tag.1.Key=tavrin%3Amanaged"
            "&TagSpecification.1.Tag.1.Value=true");
  EXPECT_EQ(requests[5].body,
            "Action=AuthorizeSecurityGroupIngress&Version=2016-11-15"
            "&GroupId=sg-0b&IpPermissions.1.FromPort=22"
            "&IpPermissions.1.IpProtocol=tcp"
            "&IpPermissions.1.IpRanges.1.CidrIp=203.0.113.7%2F32"
            "&IpPermissions.1.IpRanges.1.Description=workstation"
            "&IpPermissions.1.ToPort=22");
  for (const RecordedRequest& request : requests) ExpectSigned(request);

  EXPECT_EQ(client->DescribeVpcs({""}).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(client->CreateSecurityGroup({}).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(client->AuthorizeSecurityGroupIngress("sg-0b", {}).code(),
            absl::StatusCode::kInvalidArgument);
  IpPermission no_source = ssh;
  no_source.ip_ranges.clear();
  EXPECT_EQ(client->AuthorizeSecurityGroupIngress("sg-0b", {no_source}).code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(server_.requests().size(), 7u);
}

TEST(EC2RecordTest, AdmitsTCPAndDeprecation) {
  IpPermission all;
  all.ip_protocol = "-1";
  all.ip_ranges = {{"0.0.0.0/0", ""}};
  IpPermission range;
  range.ip_protocol = "tcp";
  range.from_port = 20;
  range.to_port = 30;
  range.ip_ranges = {{"10.1.0.0/16", ""}};
  IpPermission udp = range;
  udp.ip_protocol = "udp";
  udp.ip_ranges = {{"0.0.0.0/0", ""}};
  struct Case {
    std::vector<IpPermission> rules;
    int port;
    const char* address;
    bool want;
  } cases[] = {
      {{all}, 22, "198.51.100.1", true},
      {{range}, 22, "10.1.200.3", true},
      {{range}, 31, "10.1.200.3", false},
      {{range}, 22, "10.2.0.1", false},
      {{udp}, 22, "10.1.0.1", false},
      {{range}, 22, "not an address", false},
      {{range}, 22, "10.1.0.0/16", false},
      {{}, 22, "10.1.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AdmitsTCP(c.rules, c.port, c.address), c.want)
        << c.address << ":" << c.port;
  }

  Image image;
  absl::Time now = absl::FromUnixSeconds(1714564800);  // 2024-05-01
  EXPECT_FALSE(image.IsDeprecatedAt(now));
  image.deprecation_time = "2024-04-30T12:00:00.000Z";
  EXPECT_TRUE(image.IsDeprecatedAt(now));
  image.deprecation_time = "2026-04-30T12:00:00.000Z";
  EXPECT_FALSE(image.IsDeprecatedAt(now));
  image.deprecation_time = "soon";
  EXPECT_TRUE(image.IsDeprecatedAt(now));
}

TEST_F(EC2ClientTest, RejectsBadArgumentsWithoutSending) {
  std::unique_ptr<EC2Client> client = Client();
  RunInstancesRequest run;
  run.image_id = "ami-1";
  run.instance_type = "t2.micro";
  std::vector<RunInstancesRequest> bad(6, run);
  bad[0].image_id = "";
  bad[1].instance_type = "";
  bad[2].min_count = 0;
  bad[3].max_count = 0;
  bad[4].client_token = std::string(65, 'x');
  bad[5].instance_initiated_shutdown_behavior = "hibernate";
  for (const RunInstancesRequest& r : bad) {
    EXPECT_EQ(client->RunInstances(r).status().code(),
              absl::StatusCode::kInvalidArgument);
  }
  EXPECT_EQ(client->DescribeInstances({}).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(client->DescribeInstances({""}).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(client->DescribeInstancesByFilters({}).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(client->DescribeInstancesByFilters({{"tag:x", {}}}).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(client->TerminateInstances({}).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(client->CreateKeyPair("").status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(client->DeleteKeyPair("").code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(server_.requests().empty());

  std::vector<EC2ClientOptions> bad_options(4, Options());
  bad_options[0].region = "";
  bad_options[1].region = "us-west-2/x";
  bad_options[2].endpoint = "ec2.us-west-2.amazonaws.com";
  bad_options[3].credentials.secret_access_key = "";
  for (EC2ClientOptions& o : bad_options) {
    absl::StatusOr<std::unique_ptr<EC2Client>> created =
        EC2Client::Create(std::move(o));
    EXPECT_EQ(created.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_THAT(std::string(created.status().message()),
                Not(HasSubstr(kNeverPrintedSecret)));
  }
}

// --- against the loopback EC2 endpoint ---

using tavrin::testing::EC2Endpoint;
using json = nlohmann::json;

class EC2EndpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    absl::StatusOr<std::unique_ptr<EC2Endpoint>> started = EC2Endpoint::Start();
    ASSERT_TRUE(started.ok()) << started.status();
    endpoint_ = started->release();
  }
  static void TearDownTestSuite() {
    delete endpoint_;
    endpoint_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(endpoint_, nullptr);
    ASSERT_TRUE(endpoint_->Reset(/*keypairs=*/true).ok());
  }

  EC2ClientOptions Options() {
    EC2ClientOptions options;
    options.region = endpoint_->region();
    options.endpoint = endpoint_->url();
    options.credentials.access_key_id = tavrin::testing::kTestAccessKey;
    options.credentials.secret_access_key = tavrin::testing::kTestSecretKey;
    options.retry = {5, milliseconds(1), milliseconds(5)};
    options.total_timeout = milliseconds(3000);
    options.log = [](absl::string_view) {};
    return options;
  }
  std::unique_ptr<EC2Client> Client(EC2ClientOptions options) {
    absl::StatusOr<std::unique_ptr<EC2Client>> client =
        EC2Client::Create(std::move(options));
    EXPECT_TRUE(client.ok()) << client.status();
    return client.ok() ? *std::move(client) : nullptr;
  }
  std::unique_ptr<EC2Client> Client() { return Client(Options()); }

  static RunInstancesRequest Launch(const std::string& token) {
    RunInstancesRequest run;
    run.image_id = "ami-0828a1066dc750737";
    run.instance_type = "t2.micro";
    run.client_token = token;
    run.tags = {{"tavrin-job", token}};
    run.instance_initiated_shutdown_behavior = "terminate";
    return run;
  }

  // The endpoint's log entries for `action`.
  static std::vector<json> Logged(absl::string_view action) {
    std::vector<json> out;
    absl::StatusOr<json> requests = endpoint_->Requests();
    EXPECT_TRUE(requests.ok()) << requests.status();
    if (!requests.ok()) return out;
    for (const json& r : *requests) {
      if (r["action"] == std::string(action)) out.push_back(r);
    }
    return out;
  }
  static size_t InstanceCount() {
    absl::StatusOr<json> all = endpoint_->Instances();
    EXPECT_TRUE(all.ok()) << all.status();
    return all.ok() ? all->size() : 0;
  }
  static void Fault(const json& fault) {
    absl::Status status = endpoint_->Fault(fault);
    ASSERT_TRUE(status.ok()) << status;
  }

  static EC2Endpoint* endpoint_;
};

EC2Endpoint* EC2EndpointTest::endpoint_ = nullptr;

TEST_F(EC2EndpointTest, EveryActionFromKeyPairToTermination) {
  std::unique_ptr<EC2Client> client = Client();
  absl::StatusOr<KeyPair> key = client->CreateKeyPair("tavrin-it");
  ASSERT_TRUE(key.ok()) << key.status();
  EXPECT_EQ(key->name, "tavrin-it");
  EXPECT_THAT(key->material,
              AllOf(HasSubstr("PRIVATE KEY-----\n"), HasSubstr("\n-----END")));
  EXPECT_FALSE(key->fingerprint.empty());
  EXPECT_THAT(*endpoint_->KeyPairs(), ElementsAre("tavrin-it"));

  RunInstancesRequest run = Launch("it-every-action");
  run.key_name = "tavrin-it";
  absl::StatusOr<std::vector<Instance>> launched = client->RunInstances(run);
  ASSERT_TRUE(launched.ok()) << launched.status();
  ASSERT_EQ(launched->size(), 1u);
  const Instance& instance = (*launched)[0];
  EXPECT_EQ(instance.state_name, "pending");
  EXPECT_EQ(instance.instance_type, "t2.micro");
  EXPECT_EQ(instance.image_id, "ami-0828a1066dc750737");
  EXPECT_EQ(instance.key_name, "tavrin-it");
  EXPECT_EQ(instance.client_token, "it-every-action");
  EXPECT_EQ(instance.tags.at("tavrin-job"), "it-every-action");
  EXPECT_FALSE(instance.availability_zone.empty());

  // One pending poll (the endpoint's default), then running with an address.
  absl::StatusOr<std::vector<Instance>> polled;
  for (int i = 0; i < 3; ++i) {
    polled = client->DescribeInstances({instance.instance_id});
    ASSERT_TRUE(polled.ok()) << polled.status();
    ASSERT_EQ(polled->size(), 1u);
    if ((*polled)[0].state_name == "running") break;
  }
  EXPECT_EQ((*polled)[0].state_code, kStateRunning);
  EXPECT_EQ((*polled)[0].public_ip_address, "127.0.0.1");

  absl::StatusOr<std::vector<Instance>> tagged =
      client->DescribeInstancesByFilters(
          {{"tag:tavrin-job", {"it-every-action"}},
           {"instance-state-name", {"pending", "running"}}});
  ASSERT_TRUE(tagged.ok()) << tagged.status();
  ASSERT_EQ(tagged->size(), 1u);
  EXPECT_EQ((*tagged)[0].instance_id, instance.instance_id);

  absl::StatusOr<std::vector<InstanceStateChange>> terminated =
      client->TerminateInstances({instance.instance_id});
  ASSERT_TRUE(terminated.ok()) << terminated.status();
  ASSERT_EQ(terminated->size(), 1u);
  EXPECT_EQ((*terminated)[0].instance_id, instance.instance_id);
  EXPECT_EQ((*terminated)[0].previous_state.name, "running");
  EXPECT_EQ((*terminated)[0].current_state.code, kStateShuttingDown);
  EXPECT_THAT(*endpoint_->LiveInstances(), ::testing::IsEmpty());
  // Terminating again succeeds, as on EC2.
  EXPECT_TRUE(client->TerminateInstances({instance.instance_id}).ok());

  ASSERT_TRUE(client->DeleteKeyPair("tavrin-it").ok());
  EXPECT_THAT(*endpoint_->KeyPairs(), ::testing::IsEmpty());

  // Every call was accepted by the endpoint's own signature check.
  absl::StatusOr<json> requests = endpoint_->Requests();
  ASSERT_TRUE(requests.ok());
  for (const json& r : *requests) {
    EXPECT_EQ(r["status"], 200) << r.dump();
    EXPECT_EQ(r["access_key"], tavrin::testing::kTestAccessKey);
  }
}

TEST_F(EC2EndpointTest, RetriedFaultsLaunchOneInstanceWithOneClientToken) {
  struct Case {
    json fault;
    std::string first_error;  // error code logged for the failed attempts
  } cases[] = {
      {{{"kind", "throttle"}, {"count", 2}, {"action", "RunInstances"}},
       "RequestLimitExceeded"},
      {{{"kind", "server_error"}, {"count", 2}, {"action", "RunInstances"}},
       "InternalError"},
      {{{"kind", "timeout"},
        {"count", 1},
        {"action", "RunInstances"},
        {"hang_seconds", 30}},
       ""},
  };
  EC2ClientOptions options = Options();
  options.total_timeout = milliseconds(500);
  std::unique_ptr<EC2Client> client = Client(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    ASSERT_TRUE(endpoint_->Reset().ok());
    Fault(c.fault);
    absl::StatusOr<std::vector<Instance>> launched =
        client->RunInstances(Launch("it-retry"));
    ASSERT_TRUE(launched.ok()) << launched.status();
    std::vector<json> calls = Logged("RunInstances");
    ASSERT_EQ(calls.size(), c.fault["count"].get<size_t>() + 1);
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i]["client_token"], "it-retry");
      EXPECT_EQ(calls[i]["params"], calls[0]["params"]);
      if (i + 1 < calls.size() && !c.first_error.empty()) {
        EXPECT_EQ(calls[i]["error_code"], c.first_error);
      }
    }
    EXPECT_EQ(calls.back()["status"], 200);
    EXPECT_EQ(InstanceCount(), 1u);
  }
}

TEST_F(EC2EndpointTest, LostLaunchAnswerNeverMakesASecondInstance) {
  // The instance is made but every answer comes too late: each retry carries
  // the same ClientToken, so the endpoint hands back that same instance.
  ASSERT_TRUE(endpoint_->Config({{"run_instances_delay_ms", 2000}}).ok());
  EC2ClientOptions options = Options();
  options.total_timeout = milliseconds(300);
  options.retry.max_attempts = 3;
  std::unique_ptr<EC2Client> client = Client(options);
  absl::StatusOr<std::vector<Instance>> lost =
      client->RunInstances(Launch("it-lost"));
  EXPECT_EQ(lost.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(
      std::string(lost.status().message()),
      AllOf(HasSubstr("timed out"), HasSubstr("gave up after 3 attempts")));
  EXPECT_EQ(Logged("RunInstances").size(), 3u);
  EXPECT_EQ(InstanceCount(), 1u);

  // Asking again with the same token finds the instance made the first time.
  ASSERT_TRUE(endpoint_->Config({{"run_instances_delay_ms", 0}}).ok());
  absl::StatusOr<std::vector<Instance>> again =
      client->RunInstances(Launch("it-lost"));
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(InstanceCount(), 1u);
  EXPECT_EQ((*again)[0].instance_id, (*endpoint_->Instances())[0]["id"]);
}

TEST_F(EC2EndpointTest, OtherActionsRetryThroughFaults) {
  std::unique_ptr<EC2Client> client = Client();
  absl::StatusOr<std::vector<Instance>> launched =
      client->RunInstances(Launch("it-x"));
  ASSERT_TRUE(launched.ok()) << launched.status();
  std::string id = (*launched)[0].instance_id;

  Fault({{"kind", "server_error"},
         {"count", 2},
         {"action", "DescribeInstances"}});
  ASSERT_TRUE(client->DescribeInstances({id}).ok());
  EXPECT_EQ(Logged("DescribeInstances").size(), 3u);

  Fault({{"kind", "throttle"}, {"count", 1}, {"action", "CreateKeyPair"}});
  ASSERT_TRUE(client->CreateKeyPair("it-key").ok());
  EXPECT_EQ(Logged("CreateKeyPair").size(), 2u);

  Fault({{"kind", "terminate_fails"}, {"count", 3}});
  ASSERT_TRUE(client->TerminateInstances({id}).ok());
  EXPECT_EQ(Logged("TerminateInstances").size(), 4u);
  EXPECT_THAT(*endpoint_->LiveInstances(), ::testing::IsEmpty());
}

TEST_F(EC2EndpointTest, RetriesRunOutWithTheLastErrorsCodeAndMessage) {
  Fault({{"kind", "terminate_fails"}, {"count", 100}});
  std::unique_ptr<EC2Client> client = Client();
  absl::StatusOr<std::vector<Instance>> launched =
      client->RunInstances(Launch("it-y"));
  ASSERT_TRUE(launched.ok()) << launched.status();
  absl::StatusOr<std::vector<InstanceStateChange>> result =
      client->TerminateInstances({(*launched)[0].instance_id});
  EXPECT_EQ(result.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(AWSErrorCode(result.status()), "InternalError");
  std::vector<json> calls = Logged("TerminateInstances");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(result.status().message(),
            absl::StrCat("TerminateInstances: InternalError: An internal error "
                         "has occurred (request id ",
                         calls.back()["request_id"].get<std::string>(),
                         ") [gave up after 5 attempts]"));
  EXPECT_EQ(AWSRequestID(result.status()), calls.back()["request_id"]);
  EXPECT_EQ(endpoint_->LiveInstances()->size(), 1u);
}

TEST_F(EC2EndpointTest, ErrorAnswersReachTheCallerUnretried) {
  std::unique_ptr<EC2Client> client = Client();
  ASSERT_TRUE(client->CreateKeyPair("taken").ok());
  absl::StatusOr<std::vector<Instance>> first =
      client->RunInstances(Launch("it-z"));
  ASSERT_TRUE(first.ok()) << first.status();

  EC2ClientOptions wrong_secret = Options();
  wrong_secret.credentials.secret_access_key = "not-the-secret";
  EC2ClientOptions wrong_key = Options();
  wrong_key.credentials.access_key_id = "AKIDSOMEONEELSE";
  EC2ClientOptions wrong_region = Options();
  wrong_region.region = "mars-north-1";
  std::unique_ptr<EC2Client> bad_secret = Client(wrong_secret);
  std::unique_ptr<EC2Client> bad_key = Client(wrong_key);
  std::unique_ptr<EC2Client> bad_region = Client(wrong_region);

  RunInstancesRequest bad_image = Launch("it-bad-image");
  bad_image.image_id = "ami-nothex";
  RunInstancesRequest no_key = Launch("it-no-key");
  no_key.key_name = "missing";
  RunInstancesRequest mismatch = Launch("it-z");
  mismatch.instance_type = "t3.large";

  struct Case {
    std::string what;
    std::function<absl::Status()> call;
    absl::StatusCode want;
    std::string code;
    std::string message_part;
  } cases[] = {
      {"unknown instance",
       [&] {
         return client->DescribeInstances({"i-0123456789abcdef0"}).status();
       },
       absl::StatusCode::kNotFound, "InvalidInstanceID.NotFound",
       "i-0123456789abcdef0"},
      {"malformed image",
       [&] { return client->RunInstances(bad_image).status(); },
       absl::StatusCode::kFailedPrecondition, "InvalidAMIID.Malformed",
       "ami-nothex"},
      {"missing key pair",
       [&] { return client->RunInstances(no_key).status(); },
       absl::StatusCode::kFailedPrecondition, "InvalidKeyPair.NotFound",
       "missing"},
      {"token reused", [&] { return client->RunInstances(mismatch).status(); },
       absl::StatusCode::kFailedPrecondition, "IdempotentParameterMismatch",
       "idempotent"},
      {"duplicate key pair",
       [&] { return client->CreateKeyPair("taken").status(); },
       absl::StatusCode::kAlreadyExists, "InvalidKeyPair.Duplicate", "taken"},
      {"wrong secret",
       [&] { return bad_secret->DescribeInstances({"i-1"}).status(); },
       absl::StatusCode::kFailedPrecondition, "SignatureDoesNotMatch",
       "signature"},
      {"unknown key",
       [&] { return bad_key->DescribeInstances({"i-1"}).status(); },
       absl::StatusCode::kFailedPrecondition, "AuthFailure", "credentials"},
      {"region not served",
       [&] { return bad_region->DescribeInstances({"i-1"}).status(); },
       absl::StatusCode::kFailedPrecondition, "SignatureDoesNotMatch",
       "mars-north-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    absl::StatusOr<json> before = endpoint_->Requests();
    ASSERT_TRUE(before.ok());
    absl::Status status = c.call();
    EXPECT_EQ(status.code(), c.want) << status;
    EXPECT_EQ(AWSErrorCode(status), c.code);
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.message_part));
    absl::StatusOr<json> after = endpoint_->Requests();
    ASSERT_TRUE(after.ok());
    ASSERT_EQ(after->size(), before->size() + 1)
        << "a permanent error was retried";
    EXPECT_EQ(AWSRequestID(status), after->back()["request_id"]);
    EXPECT_THAT(std::string(status.message()),
                Not(HasSubstr(tavrin::testing::kTestSecretKey)));
  }
  EXPECT_EQ(InstanceCount(), 1u);
}

TEST_F(EC2EndpointTest, EventuallyConsistentDescribeIsNotFoundUntilItIsnt) {
  ASSERT_TRUE(endpoint_->Config({{"notfound_describes", 2}}).ok());
  std::unique_ptr<EC2Client> client = Client();
  absl::StatusOr<std::vector<Instance>> launched =
      client->RunInstances(Launch("it-nf"));
  ASSERT_TRUE(launched.ok()) << launched.status();
  std::string id = (*launched)[0].instance_id;
  // NotFound is the caller's to retry (it cannot tell a new instance from a
  // wrong id), so each call is one request.
  for (int i = 0; i < 2; ++i) {
    absl::StatusOr<std::vector<Instance>> early =
        client->DescribeInstances({id});
    EXPECT_EQ(early.status().code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(AWSErrorCode(early.status()), "InvalidInstanceID.NotFound");
  }
  EXPECT_TRUE(client->DescribeInstances({id}).ok());
  EXPECT_EQ(Logged("DescribeInstances").size(), 3u);
}

TEST_F(EC2EndpointTest, SessionTokenIsRequiredAndAccepted) {
  ASSERT_TRUE(endpoint_->Config({{"session_token", "it-session-token"}}).ok());
  EC2ClientOptions with_token = Options();
  with_token.credentials.session_token = "it-session-token";
  EXPECT_TRUE(
      Client(with_token)->DescribeInstancesByFilters({{"tag:x", {"y"}}}).ok());
  absl::StatusOr<std::vector<Instance>> without =
      Client()->DescribeInstancesByFilters({{"tag:x", {"y"}}});
  EXPECT_EQ(without.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(AWSErrorCode(without.status()), "AuthFailure");
}

TEST_F(EC2EndpointTest, ClockSkewIsRequestExpired) {
  EC2ClientOptions options = Options();
  options.clock = [] { return absl::Now() - absl::Hours(1); };
  absl::StatusOr<std::vector<Instance>> result =
      Client(options)->DescribeInstances({"i-1"});
  EXPECT_EQ(result.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(AWSErrorCode(result.status()), "RequestExpired");
  EXPECT_EQ(Logged("DescribeInstances").size(), 1u);
}

TEST_F(EC2EndpointTest, ConcurrentClientsEachLaunchTheirOwn) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<EC2Client> client = Client();
      if (!client) return;
      std::string token = absl::StrCat("it-concurrent-", t);
      absl::StatusOr<std::vector<Instance>> launched =
          client->RunInstances(Launch(token));
      if (!launched.ok()) return;
      absl::StatusOr<std::vector<InstanceStateChange>> done =
          client->TerminateInstances({(*launched)[0].instance_id});
      if (done.ok()) ++good;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good, 6);
  EXPECT_EQ(InstanceCount(), 6u);
  EXPECT_THAT(*endpoint_->LiveInstances(), ::testing::IsEmpty());
}

TEST_F(EC2EndpointTest, ManagedGroupAndLaunchIntoTheDefaultNetwork) {
  std::unique_ptr<EC2Client> client = Client();
  absl::StatusOr<std::vector<Vpc>> vpcs =
      client->DescribeVpcs({}, {{"is-default", {"true"}}});
  ASSERT_TRUE(vpcs.ok()) << vpcs.status();
  ASSERT_EQ(vpcs->size(), 1u);
  const std::string vpc_id = (*vpcs)[0].vpc_id;
  absl::StatusOr<std::vector<Subnet>> subnets = client->DescribeSubnets(
      {}, {{"vpc-id", {vpc_id}}, {"availability-zone", {"us-west-2b"}}});
  ASSERT_TRUE(subnets.ok()) << subnets.status();
  ASSERT_EQ(subnets->size(), 1u);

  // Find or create the group, then make sure of its rule: the second time
  // both steps say the thing exists already.
  CreateSecurityGroupRequest create;
  create.group_name = "tavrin-ssh";
  create.description = "SSH from this workstation";
  create.vpc_id = vpc_id;
  create.tags = {{"tavrin:managed", "true"}};
  absl::StatusOr<std::string> group_id = client->CreateSecurityGroup(create);
  ASSERT_TRUE(group_id.ok()) << group_id.status();
  absl::StatusOr<std::string> again = client->CreateSecurityGroup(create);
  EXPECT_TRUE(absl::IsAlreadyExists(again.status())) << again.status();
  EXPECT_EQ(AWSErrorCode(again.status()), "InvalidGroup.Duplicate");
  IpPermission ssh;
  ssh.ip_protocol = "tcp";
  ssh.from_port = 22;
  ssh.to_port = 22;
  ssh.ip_ranges = {{"203.0.113.7/32", "tavrin workstation"}};
  ASSERT_TRUE(client->AuthorizeSecurityGroupIngress(*group_id, {ssh}).ok());
  EXPECT_TRUE(absl::IsAlreadyExists(
      client->AuthorizeSecurityGroupIngress(*group_id, {ssh})));
  absl::StatusOr<std::vector<SecurityGroup>> groups =
      client->DescribeSecurityGroups(
          {}, {{"group-name", {"tavrin-ssh"}}, {"vpc-id", {vpc_id}}});
  ASSERT_TRUE(groups.ok()) << groups.status();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].group_id, *group_id);
  EXPECT_EQ((*groups)[0].tags.at("tavrin:managed"), "true");
  EXPECT_TRUE(AdmitsTCP((*groups)[0].ingress, 22, "203.0.113.7"));
  absl::StatusOr<std::vector<SecurityGroup>> by_id =
      client->DescribeSecurityGroups({*group_id});
  ASSERT_TRUE(by_id.ok()) << by_id.status();
  EXPECT_EQ(by_id->size(), 1u);

  // With SSH admission on, only the group's rule makes the node reachable.
  ASSERT_TRUE(endpoint_
                  ->Config({{"ssh_admission", true},
                            {"caller_ip", "203.0.113.7"},
                            {"pending_polls", 0}})
                  .ok());
  RunInstancesRequest run = Launch("it-network");
  run.subnet_id = (*subnets)[0].subnet_id;
  run.security_group_ids = {*group_id};
  absl::StatusOr<std::vector<Instance>> launched = client->RunInstances(run);
  ASSERT_TRUE(launched.ok()) << launched.status();
  RunInstancesRequest plain = Launch("it-default-group");
  absl::StatusOr<std::vector<Instance>> blocked = client->RunInstances(plain);
  ASSERT_TRUE(blocked.ok()) << blocked.status();
  absl::StatusOr<std::vector<Instance>> polled = client->DescribeInstances(
      {(*launched)[0].instance_id, (*blocked)[0].instance_id});
  ASSERT_TRUE(polled.ok()) << polled.status();
  ASSERT_EQ(polled->size(), 2u);
  const Instance& node = (*polled)[0];
  EXPECT_EQ(node.availability_zone, "us-west-2b");
  EXPECT_EQ(node.subnet_id, (*subnets)[0].subnet_id);
  EXPECT_EQ(node.vpc_id, vpc_id);
  EXPECT_THAT(node.security_group_ids, ElementsAre(*group_id));
  EXPECT_EQ(node.architecture, "x86_64");
  EXPECT_EQ(node.root_device_name, "/dev/sda1");
  EXPECT_EQ(node.public_ip_address, "127.0.0.1");
  EXPECT_EQ((*polled)[1].public_ip_address, "127.0.0.254");

  // An account without a default VPC cannot make the group in it.
  ASSERT_TRUE(endpoint_->SetDefaultVPC(false).ok());
  create.vpc_id = "";
  absl::StatusOr<std::string> none = client->CreateSecurityGroup(create);
  EXPECT_EQ(none.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(AWSErrorCode(none.status()), "VPCIdNotSpecified");
}

TEST_F(EC2EndpointTest, ImagesTypesAndKeyPairsAsEC2DescribesThem) {
  std::unique_ptr<EC2Client> client = Client();
  DescribeImagesRequest ubuntu;
  ubuntu.owners = {"099720109477"};
  ubuntu.filters = {
      {"name", {"ubuntu/images/hvm-ssd/ubuntu-jammy-22.04-arm64-server-*"}},
      {"architecture", {"arm64"}},
      {"state", {"available"}}};
  absl::StatusOr<std::vector<Image>> images = client->DescribeImages(ubuntu);
  ASSERT_TRUE(images.ok()) << images.status();
  ASSERT_EQ(images->size(), 3u);  // the deprecated serial is not listed
  const Image* newest = &(*images)[0];
  for (const Image& image : *images) {
    EXPECT_EQ(image.owner_id, "099720109477");
    EXPECT_FALSE(image.IsDeprecatedAt(absl::Now()));
    if (image.creation_date > newest->creation_date) newest = &image;
  }
  EXPECT_EQ(newest->root_device_name, "/dev/sda1");
  ASSERT_FALSE(newest->block_device_mappings.empty());
  EXPECT_EQ(newest->block_device_mappings[0].device_name, "/dev/sda1");
  EXPECT_EQ(newest->block_device_mappings[0].ebs->volume_size_gib, 8);
  ubuntu.include_deprecated = true;
  images = client->DescribeImages(ubuntu);
  ASSERT_TRUE(images.ok()) << images.status();
  ASSERT_EQ(images->size(), 4u);
  int deprecated = 0;
  for (const Image& image : *images) {
    deprecated += image.IsDeprecatedAt(absl::Now()) ? 1 : 0;
  }
  EXPECT_EQ(deprecated, 1);

  DescribeImagesRequest elsewhere;
  elsewhere.image_ids = {"ami-0828a1066dc750737"};
  EC2ClientOptions eu = Options();
  eu.region = "eu-west-1";
  absl::StatusOr<std::vector<Image>> missing =
      Client(eu)->DescribeImages(elsewhere);
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(AWSErrorCode(missing.status()), "InvalidAMIID.NotFound");

  absl::StatusOr<std::vector<InstanceTypeInfo>> types =
      client->DescribeInstanceTypes({"t4g.micro", "t3.micro"});
  ASSERT_TRUE(types.ok()) << types.status();
  ASSERT_EQ(types->size(), 2u);
  std::map<std::string, std::vector<std::string>> arch;
  for (const InstanceTypeInfo& t : *types) {
    arch[t.instance_type] = t.supported_architectures;
  }
  EXPECT_THAT(arch["t4g.micro"], ElementsAre("arm64"));
  EXPECT_THAT(arch["t3.micro"], ElementsAre("x86_64"));
  absl::StatusOr<std::vector<InstanceTypeInfo>> unknown =
      client->DescribeInstanceTypes({"t9.micro"});
  EXPECT_EQ(AWSErrorCode(unknown.status()), "InvalidInstanceType");
  ASSERT_TRUE(endpoint_->SetOffering("m7g.large", {}).ok());
  absl::StatusOr<std::vector<InstanceTypeOffering>> offered =
      client->DescribeInstanceTypeOfferings(
          "region", {{"instance-type", {"m7g.large", "t4g.micro"}}});
  ASSERT_TRUE(offered.ok()) << offered.status();
  ASSERT_EQ(offered->size(), 1u);
  EXPECT_EQ((*offered)[0].instance_type, "t4g.micro");
  EXPECT_EQ((*offered)[0].location, "us-west-2");

  absl::StatusOr<KeyPair> key = client->CreateKeyPair("it-fingerprint");
  ASSERT_TRUE(key.ok()) << key.status();
  absl::StatusOr<std::vector<KeyPairInfo>> keys =
      client->DescribeKeyPairs({"it-fingerprint"});
  ASSERT_TRUE(keys.ok()) << keys.status();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].key_fingerprint, key->fingerprint);
  EXPECT_EQ((*keys)[0].key_type, "rsa");
  absl::StatusOr<std::vector<KeyPairInfo>> absent =
      client->DescribeKeyPairs({"nobody"});
  EXPECT_EQ(AWSErrorCode(absent.status()), "InvalidKeyPair.NotFound");
}

TEST_F(EC2EndpointTest, LaunchOptionsDryRunsAndRefusals) {
  std::unique_ptr<EC2Client> client = Client();
  RunInstancesRequest run = Launch("it-options");
  run.user_tags = {{"team", "ml"}};
  run.volume_tags = {{"tavrin-job", "it-options"}};
  run.user_data = "#!/bin/sh\nshutdown -h +60\n";
  run.spot = SpotMarketOptions{};
  BlockDeviceMapping root;
  root.device_name = "/dev/sda1";
  root.ebs = EbsBlockDevice{};
  root.ebs->volume_size_gib = 30;
  root.ebs->volume_type = "gp3";
  root.ebs->delete_on_termination = true;
  run.block_device_mappings = {root};
  EXPECT_TRUE(client->RunInstancesDryRun(run).ok());
  EXPECT_EQ(InstanceCount(), 0u);

  absl::StatusOr<std::vector<Instance>> launched = client->RunInstances(run);
  ASSERT_TRUE(launched.ok()) << launched.status();
  EXPECT_EQ((*launched)[0].instance_lifecycle, "spot");
  EXPECT_FALSE((*launched)[0].spot_instance_request_id.empty());
  json seen = (*endpoint_->Instances())[0];
  EXPECT_EQ(seen["user_data"], run.user_data);
  EXPECT_EQ(seen["shutdown_behavior"], "terminate");
  EXPECT_EQ(seen["market"], "spot");
  EXPECT_EQ(seen["tags"], json({{"tavrin-job", "it-options"}, {"team", "ml"}}));
  EXPECT_EQ(seen["volume_tags"], json({{"tavrin-job", "it-options"}}));
  EXPECT_EQ(seen["block_devices"][0]["volume_size"], 30);
  EXPECT_EQ(seen["block_devices"][0]["volume_type"], "gp3");

  // EC2 takes the spot node back; the reason says so.
  ASSERT_TRUE(
      endpoint_->ReclaimSpotInstance((*launched)[0].instance_id, 0).ok());
  absl::StatusOr<std::vector<Instance>> gone =
      client->DescribeInstances({(*launched)[0].instance_id});
  ASSERT_TRUE(gone.ok()) << gone.status();
  EXPECT_EQ((*gone)[0].state_code, kStateTerminated);
  EXPECT_EQ((*gone)[0].state_reason_code, "Server.SpotInstanceTermination");

  struct Case {
    std::string what;
    json config;
    std::function<void(RunInstancesRequest&)> change;
    absl::StatusCode want;
    std::string code;
    std::string missing_permission;
  } cases[] = {
      {"no permission to launch",
       {{"denied_actions", {"ec2:RunInstances"}}},
       [](RunInstancesRequest&) {},
       absl::StatusCode::kFailedPrecondition,
       "UnauthorizedOperation",
       "ec2:RunInstances"},
      {"no permission to tag",
       {{"denied_actions", {"ec2:CreateTags"}}},
       [](RunInstancesRequest&) {},
       absl::StatusCode::kFailedPrecondition,
       "UnauthorizedOperation",
       "ec2:CreateTags"},
      {"no spot capacity",
       {{"spot_capacity", "none"}},
       [](RunInstancesRequest&) {},
       absl::StatusCode::kFailedPrecondition,
       "InsufficientInstanceCapacity",
       ""},
      {"root volume below the image's", json::object(),
       [](RunInstancesRequest& r) {
         r.block_device_mappings[0].ebs->volume_size_gib = 4;
       },
       absl::StatusCode::kFailedPrecondition, "InvalidBlockDeviceMapping", ""},
      {"image of another architecture", json::object(),
       [](RunInstancesRequest& r) { r.instance_type = "t4g.micro"; },
       absl::StatusCode::kInternal, "InvalidParameterValue", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(endpoint_->Reset().ok());
    if (!c.config.empty()) {
      ASSERT_TRUE(endpoint_->Config(c.config).ok());
    }
    RunInstancesRequest changed = run;
    changed.client_token = "it-refused";
    c.change(changed);
    for (bool dry_run : {true, false}) {
      absl::Status status = dry_run ? client->RunInstancesDryRun(changed)
                                    : client->RunInstances(changed).status();
      if (dry_run && c.code == "InsufficientInstanceCapacity") {
        EXPECT_TRUE(status.ok()) << status;  // capacity is not known ahead
        continue;
      }
      EXPECT_EQ(status.code(), c.want) << status;
      EXPECT_EQ(AWSErrorCode(status), c.code);
      EXPECT_EQ(UnauthorizedAction(status), c.missing_permission);
      EXPECT_FALSE(MayHaveTakenEffect(status));
    }
    EXPECT_EQ(Logged("RunInstances").size(), 2u) << "a refusal was retried";
    EXPECT_EQ(InstanceCount(), 0u);
  }
}

TEST_F(EC2EndpointTest, LaunchWhoseAnswerIsLostAndRetryRefusedIsUnknown) {
  // The launch is carried out but its answer never comes; meanwhile the
  // caller loses the right to launch (its credentials expired), so the
  // retry is refused. The instance exists: the outcome must not read as a
  // refusal.
  Fault({{"kind", "timeout"},
         {"count", 1},
         {"action", "RunInstances"},
         {"perform", true},
         {"hang_seconds", 30}});
  EC2ClientOptions options = Options();
  options.total_timeout = milliseconds(1500);
  std::unique_ptr<EC2Client> client = Client(options);
  std::atomic<bool> denied{false};
  std::thread revoke([&] {
    for (int i = 0; i < 1000 && InstanceCount() == 0; ++i) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    denied = endpoint_->DenyActions({"ec2:RunInstances"}).ok();
  });
  absl::StatusOr<std::vector<Instance>> launched =
      client->RunInstances(Launch("it-lost-then-denied"));
  revoke.join();
  ASSERT_TRUE(denied);
  EXPECT_EQ(launched.status().code(), absl::StatusCode::kUnavailable)
      << launched.status();
  EXPECT_EQ(AWSErrorCode(launched.status()), "UnauthorizedOperation");
  EXPECT_TRUE(MayHaveTakenEffect(launched.status()));
  EXPECT_EQ(InstanceCount(), 1u);
  std::vector<json> calls = Logged("RunInstances");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["error_code"], "UnauthorizedOperation");
}

TEST_F(EC2EndpointTest, EachRegionIsItsOwnPlace) {
  std::unique_ptr<EC2Client> west = Client();
  EC2ClientOptions eu = Options();
  eu.region = "eu-west-1";
  std::unique_ptr<EC2Client> east = Client(eu);
  absl::StatusOr<std::vector<Instance>> launched =
      west->RunInstances(Launch("it-regions"));
  ASSERT_TRUE(launched.ok()) << launched.status();
  absl::StatusOr<std::vector<Instance>> there =
      east->DescribeInstances({(*launched)[0].instance_id});
  EXPECT_EQ(there.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(AWSErrorCode(there.status()), "InvalidInstanceID.NotFound");
  // The pinned image is us-west-2's alone.
  absl::StatusOr<std::vector<Instance>> refused =
      east->RunInstances(Launch("it-regions-eu"));
  EXPECT_EQ(AWSErrorCode(refused.status()), "InvalidAMIID.NotFound");
  EXPECT_EQ((*endpoint_->Instances())[0]["region"], "us-west-2");
}

}  // namespace
}  // namespace tavrin::aws
