// Checks the signer against the official AWS SigV4 test suite
// (testdata/sigv4, one folder per case) and against two signed EC2 requests
// produced by botocore. Every case of the suite is run; none is skipped (see
// kSkipped below for the policy).
#include "src/aws/sigv4.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin::aws {
namespace {

namespace fs = std::filesystem;

constexpr char kAccessKey[] = "AKIDEXAMPLE";
constexpr char kExampleSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr char kDate[] = "20150830T123600Z";
constexpr char kVanillaSessionToken[] =
    "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267";

// Cases that are not run, with the reason. Empty: the signer handles the whole
// suite, including the cases botocore's own runner skips (get-space and the
// repeated-query-key cases), because it reads the request line itself and
// sorts repeated keys by value.
const std::map<std::string, std::string>& kSkipped =
    *new std::map<std::string, std::string>{};

// Cases whose .sreq Authorization line is known not to match its .authz.
const std::map<std::string, std::string>& kStaleSignedRequest =
    *new std::map<std::string, std::string>{
        {"get-vanilla-with-session-token",
         "the .sreq shows the get-vanilla signature; the .authz matches the "
         ".sts and is the expected value"},
    };

fs::path SuiteDir() {
  if (const char* root = std::getenv("TAVRIN_SOURCE_DIR")) {
    return fs::path(root) / "testdata" / "sigv4";
  }
  // Test discovery runs without the ctest environment; fall back to the
  // source tree the test was built from (__FILE__ may be relative when the
  // build goes through ccache).
  return fs::path(TAVRIN_SOURCE_ROOT) / "testdata" / "sigv4";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

struct VectorCase {
  std::string name;
  fs::path dir;
};

void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.name; }

std::vector<VectorCase> FindCases() {
  std::vector<VectorCase> cases;
  std::error_code error;
  for (const auto& entry :
       fs::recursive_directory_iterator(SuiteDir(), error)) {
    if (!entry.is_directory()) continue;
    std::string name = entry.path().filename().string();
    if (fs::exists(entry.path() / (name + ".req")) &&
        kSkipped.count(name) == 0) {
      cases.push_back({name, entry.path()});
    }
  }
  std::sort(
      cases.begin(), cases.end(),
      [](const VectorCase& a, const VectorCase& b) { return a.name < b.name; });
  return cases;
}

// Reads a .req file: request line (the target may hold spaces), headers
// without a space after the colon, folded continuation lines, optional body.
SigV4Request ParseReq(const std::string& text) {
  SigV4Request request;
  std::string head = text;
  size_t blank = text.find("\n\n");
  if (blank != std::string::npos) {
    head = text.substr(0, blank);
    request.payload = text.substr(blank + 2);
  }
  std::vector<std::string> lines = absl::StrSplit(head, '\n');
  const std::string& first = lines[0];
  size_t space = first.find(' ');
  size_t version = first.rfind(" HTTP/");
  request.method = first.substr(0, space);
  std::string target = first.substr(space + 1, version - space - 1);
  size_t question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos)
    request.query = target.substr(question + 1);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) continue;  // a few .req files end with a line break
    if (line[0] == ' ' || line[0] == '\t') {
      request.headers.back().second += "\n" + line;
      continue;
    }
    size_t colon = line.find(':');
    request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  return request;
}

std::string TestName(const ::testing::TestParamInfo<VectorCase>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class SigV4SuiteTest : public ::testing::TestWithParam<VectorCase> {};

TEST_P(SigV4SuiteTest, MatchesEveryStage) {
  const VectorCase& c = GetParam();
  auto file = [&](absl::string_view ext) {
    return ReadFile(c.dir / (c.name + std::string(ext)));
  };
  SigV4Request request = ParseReq(file(".req"));
  if (c.name == "get-vanilla-with-session-token") {
    // The suite expects the signer to add the token header itself.
    request.headers.emplace_back("X-Amz-Security-Token", kVanillaSessionToken);
  }
  absl::StatusOr<SigV4Signature> signature =
      SignV4(request, {kAccessKey, kExampleSecret, "us-east-1", "service", kDate});
  ASSERT_TRUE(signature.ok()) << signature.status();
  EXPECT_EQ(signature->canonical_request, file(".creq"));
  EXPECT_EQ(signature->string_to_sign, file(".sts"));
  EXPECT_EQ(signature->authorization, file(".authz"));

  if (kStaleSignedRequest.count(c.name) == 0) {
    std::string signed_request = file(".sreq");
    size_t at = signed_request.find("\nAuthorization: ");
    ASSERT_NE(at, std::string::npos);
    std::string line = signed_request.substr(at + 16);
    line = line.substr(0, line.find('\n'));
    EXPECT_EQ(line, signature->authorization);
  }
}

INSTANTIATE_TEST_SUITE_P(Official, SigV4SuiteTest,
                         ::testing::ValuesIn(FindCases()), TestName);

TEST(SigV4SuiteDataTest, SuiteIsPresent) {
  // A missing or moved data folder must fail loudly rather than silently
  // instantiate no cases.
  std::vector<VectorCase> cases = FindCases();
  EXPECT_EQ(cases.size() + kSkipped.size(), 34u) << "looked in " << SuiteDir();
}

// EC2 requests signed by botocore's SigV4Auth (service "ec2", us-east-1).
TEST(SigV4EC2Test, SignsBotocoreExamples) {
  struct Example {
    const char* body;
    const char* token;
    const char* canonical_hash;
    const char* signature;
  } examples[] = {
      {"Action=DescribeInstances&Version=2016-11-15&InstanceId.1=i-"
       "1234567890abcdef0",
       "", "0f23110d0baeda116260f83e0a1a628083e79b555b51eee8389d9c358b443e48",
       "14c3ed54313c5a74d433ccb4e9e56ee06c9dc535b8ad8d820f52150a2314a841"},
      {"Action=TerminateInstances&Version=2016-11-15&InstanceId.1=i-"
       "1234567890abcdef0",
       "FQoGZXIvYXdzEXAMPLETOKEN",
       "4e4b42ac815e53cde6db41509501ecbbacb48948f04dbdf0e8da56c6da7c964d",
       "1fd40a26451ee6f6e2f15d6eca36bedf3711cab223da83a1a866363bc4801dea"},
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(e.body);
    SigV4Request request;
    request.method = "POST";
    request.path = "/";
    request.payload = e.body;
    request.headers = {
        {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
        {"Host", "ec2.us-east-1.amazonaws.com"},
        {"X-Amz-Date", kDate}};
    std::string signed_headers = "content-type;host;x-amz-date";
    if (*e.token != '\0') {
      request.headers.emplace_back("X-Amz-Security-Token", e.token);
      signed_headers += ";x-amz-security-token";
    }
    absl::StatusOr<SigV4Signature> signature =
        SignV4(request, {kAccessKey, kExampleSecret, "us-east-1", "ec2", kDate});
    ASSERT_TRUE(signature.ok()) << signature.status();
    EXPECT_EQ(signature->string_to_sign,
              std::string("AWS4-HMAC-SHA256\n20150830T123600Z\n"
                          "20150830/us-east-1/ec2/aws4_request\n") +
                  e.canonical_hash);
    EXPECT_EQ(signature->authorization,
              std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/"
                          "us-east-1/ec2/aws4_request, SignedHeaders=") +
                  signed_headers + ", Signature=" + e.signature);
  }
}

TEST(SigV4Test, RejectsBadInputWithoutEchoingTheSecret) {
  SigV4Request request;
  request.method = "POST";
  request.headers = {{"Host", "h"}};
  struct Case {
    SigV4Scope scope;
    const char* why;
  } cases[] = {
      {{kAccessKey, kExampleSecret, "us-east-1", "ec2", "2015-08-30T12:36:00Z"},
       "date"},
      {{kAccessKey, kExampleSecret, "us-east-1", "ec2", ""}, "empty date"},
      {{"", kExampleSecret, "us-east-1", "ec2", kDate}, "no key id"},
      {{"AKID/X", kExampleSecret, "us-east-1", "ec2", kDate}, "slash in key id"},
      {{kAccessKey, "", "us-east-1", "ec2", kDate}, "no secret"},
      {{kAccessKey, kExampleSecret, "us east/1", "ec2", kDate}, "region"},
      {{kAccessKey, kExampleSecret, "us-east-1", "", kDate}, "service"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<SigV4Signature> signature = SignV4(request, c.scope);
    EXPECT_EQ(signature.status().code(), absl::StatusCode::kInvalidArgument)
        << c.why;
    EXPECT_THAT(std::string(signature.status().message()),
                ::testing::Not(::testing::HasSubstr(kExampleSecret)));
  }
  request.headers.clear();
  EXPECT_EQ(SignV4(request, {kAccessKey, kExampleSecret, "us-east-1", "ec2", kDate})
                .status()
                .code(),
            absl::StatusCode::kInvalidArgument);
}

TEST(SigV4Test, Helpers) {
  EXPECT_EQ(FormatAmzDate(absl::FromUnixSeconds(1440938160)), kDate);
  EXPECT_EQ(SHA256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(UriEncode("a b/c~*+=&\xE1\x88\xB4"),
            "a%20b%2Fc~%2A%2B%3D%26%E1%88%B4");
  EXPECT_EQ(UriEncode("/a b/", /*keep_slash=*/true), "/a%20b/");
}

}  // namespace
}  // namespace tavrin::aws
