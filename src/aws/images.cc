// Image resolution. The name filters sent to EC2 are checked again here,
// with owner, state and architecture: a listing that holds more than was
// asked for (a newer pending image, a Pro or minimal variant, a look-alike
// from another account) must never decide what a node boots.
#include "src/aws/images.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"

namespace tavrin::aws {
namespace {

// Turns an --image text and an instance type into one EC2 image to boot. ParseImageChoice fills an
// ImageChoice; ImageResolver::Resolve settles the default, then goes either through ByID or, once
// Architecture has named the CPU, through ByRelease or ByGPURelease. Those two send name patterns
// to EC2 and hand Newest a picker that tests each listed image again and keeps the newest.
// Architectures and images found are remembered in two maps under mu_, which is released before a
// call to EC2 and taken again to store the answer.
bool AllDigits(absl::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return absl::ascii_isdigit(static_cast<unsigned char>(c));
  });
}

// Checks the shape only: "22.04" passes and so does "99.99", while "22.4" fails on its length. The
// length test must come first, as it keeps text[2] and both substr calls in range.
bool IsRelease(absl::string_view text) {
  return text.size() == 5 && text[2] == '.' && AllDigits(text.substr(0, 2)) &&
         AllDigits(text.substr(3));
}

// EC2 says "x86_64" where Ubuntu image names say "amd64". Anything but "arm64" becomes "amd64", so
// callers pass one of the two values that UbuntuArchitecture returns.
std::string DebianArchitecture(absl::string_view architecture) {
  return architecture == "arm64" ? "arm64" : "amd64";
}

// The storage kinds of Canonical's server images: hvm-ssd up to 23.04,
// hvm-ssd-gp3 from 23.10 (24.04 and later).
constexpr absl::string_view kServerPrefixes[] = {"ubuntu/images/hvm-ssd/",
                                                 "ubuntu/images/hvm-ssd-gp3/"};

// "ubuntu-CODENAME-RELEASE-ARCH-server-YYYYMMDD[.N]" after the prefix.
bool IsServerImageName(absl::string_view name, absl::string_view release,
                       absl::string_view architecture) {
  // ConsumePrefix shortens name only when it matches, so a failed first try leaves it whole for
  // the second. The closing slash keeps "hvm-ssd/" from matching an "hvm-ssd-gp3/" name.
  bool prefixed = false;
  for (absl::string_view prefix : kServerPrefixes) {
    if (absl::ConsumePrefix(&name, prefix)) {
      prefixed = true;
      break;
    }
  }
  if (!prefixed) return false;
  // "ubuntu-jammy-22.04-amd64-server-20240101" splits into exactly six parts, with the release at
  // 2 and the architecture at 3. A variant with one more dashed word gives seven and is turned
  // down, though the "*" in the name pattern would let it through.
  std::vector<absl::string_view> parts = absl::StrSplit(name, '-');
  if (parts.size() != 6 || parts[0] != "ubuntu" || parts[2] != release ||
      parts[3] != DebianArchitecture(architecture) || parts[4] != "server") {
    return false;
  }
  // all_of is true for an empty range, so a name with two dashes in a row ("ubuntu--22.04-...")
  // needs the separate empty test.
  if (parts[1].empty() || !std::all_of(parts[1].begin(), parts[1].end(), [](char c) {
        return absl::ascii_islower(static_cast<unsigned char>(c));
      })) {
    return false;
  }
  // "20240101" gives one part and "20240101.1" two. "20240101." gives an empty second part, which
  // AllDigits refuses. The date is tested for eight digits, not for being a real day.
  std::vector<absl::string_view> serial = absl::StrSplit(parts[5], '.');
  if (serial.size() > 2 || serial[0].size() != 8 || !AllDigits(serial[0])) return false;
  return serial.size() == 1 || AllDigits(serial[1]);
}


}  // namespace

// The order decides when several fields are set: an id hides a release, as it does in Resolve.
std::string ImageChoice::ToString() const {
  if (!image_id.empty()) return image_id;
  if (!ubuntu_release.empty()) return absl::StrCat("ubuntu:", ubuntu_release);
  if (!gpu_release.empty()) {
    return absl::StrCat("AWS's Deep Learning Base GPU image for Ubuntu ", gpu_release);
  }
  return "the default image";
}

absl::StatusOr<ImageChoice> ParseImageChoice(absl::string_view text) {
  ImageChoice choice;
  // Empty text is no error: the choice with all fields empty is what is_default() recognises, and
  // Resolve fills it in later.
  if (text.empty()) return choice;
  // The prefix is taken off a copy, so text stays whole for the error message. Once "ubuntu:" has
  // matched, a malformed release fails here and is never tried as an image id.
  if (absl::string_view release = text; absl::ConsumePrefix(&release, "ubuntu:")) {
    if (!IsRelease(release)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "--image \"", text, "\": give an Ubuntu release as ubuntu:YY.MM, "
          "e.g. ubuntu:22.04 or ubuntu:24.04"));
    }
    choice.ubuntu_release = std::string(release);
    return choice;
  }
  // The sizes count the digits after "ami-", because ConsumePrefix has already moved the view past
  // it when they are tested. All lengths from 8 to 17 pass; kFixedImageID has 17. Upper-case hex
  // digits are refused, not folded to lower case.
  absl::string_view digits = text;
  if (absl::ConsumePrefix(&digits, "ami-") && digits.size() >= 8 &&
      digits.size() <= 17 &&
      std::all_of(digits.begin(), digits.end(), [](char c) {
        return absl::ascii_isxdigit(static_cast<unsigned char>(c)) &&
               !absl::ascii_isupper(static_cast<unsigned char>(c));
      })) {
    choice.image_id = std::string(text);
    return choice;
  }
  return absl::InvalidArgumentError(absl::StrCat(
      "--image \"", text, "\": give an image id (ami-0123456789abcdef0) or "
      "an Ubuntu release (ubuntu:22.04, ubuntu:24.04)"));
}

// Returns one pattern per storage kind whatever the release, so for 24.04 on arm64 the second is
// "ubuntu/images/hvm-ssd-gp3/ubuntu-*-24.04-arm64-server-*". A "*" also spans dashes, which makes
// these looser than IsServerImageName; a change to the name form has to be made in both.
std::vector<std::string> UbuntuServerNamePatterns(absl::string_view release,
                                                  absl::string_view architecture) {
  std::vector<std::string> patterns;
  for (absl::string_view prefix : kServerPrefixes) {
    patterns.push_back(absl::StrCat(prefix, "ubuntu-*-", release, "-",
                                    DebianArchitecture(architecture), "-server-*"));
  }
  return patterns;
}

// One pass over the list, whose order does not matter. architecture is in EC2's spelling here,
// since it is compared with image.architecture; IsServerImageName translates it for the name.
std::optional<Image> NewestUbuntuServerImage(const std::vector<Image>& images,
                                             absl::string_view release,
                                             absl::string_view architecture,
                                             absl::Time now) {
  std::optional<Image> newest;
  for (const Image& image : images) {
    if (image.owner_id != kCanonicalOwnerID || image.state != "available" ||
        image.architecture != architecture || image.IsDeprecatedAt(now) ||
        !IsServerImageName(image.name, release, architecture)) {
      continue;
    }
    // EC2 writes every creation date in one ISO 8601 form, so text order is
    // time order; the name breaks ties (a later serial sorts later).
    if (!newest.has_value() || image.creation_date > newest->creation_date ||
        (image.creation_date == newest->creation_date && image.name > newest->name)) {
      newest = image;
    }
  }
  return newest;
}

// The "*" must stay the last character and the only wildcard, because NewestGPUImage cuts one
// character off the end and takes the rest as literal text.
std::string GPUImageNamePattern(absl::string_view release, absl::string_view architecture) {
  return absl::StrCat("Deep Learning ", architecture == "arm64" ? "ARM64 " : "",
                      "Base OSS Nvidia Driver GPU AMI (Ubuntu ", release, ") *");
}

// Works like NewestUbuntuServerImage, but identifies the owner by alias and the name by a fixed
// prefix followed by exactly eight digits, with no ".N" allowed. An arm64 name fails the x86_64
// prefix, since "ARM64" stands where "Base" is expected.
std::optional<Image> NewestGPUImage(const std::vector<Image>& images, absl::string_view release,
                                    absl::string_view architecture, absl::Time now) {
  const std::string pattern = GPUImageNamePattern(release, architecture);
  // prefix is a view into pattern, so pattern has to be a named local that outlives the loop.
  const absl::string_view prefix = absl::string_view(pattern).substr(0, pattern.size() - 1);
  std::optional<Image> newest;
  for (const Image& image : images) {
    absl::string_view serial = image.name;
    // The order of these tests matters: ConsumePrefix cuts serial down to what follows the prefix,
    // and only then do the length and digit tests see the serial alone.
    if (image.owner_alias != kAmazonOwnerAlias || image.state != "available" ||
        image.architecture != architecture || image.IsDeprecatedAt(now) ||
        !absl::ConsumePrefix(&serial, prefix) || serial.size() != 8 ||
        !std::all_of(serial.begin(), serial.end(), absl::ascii_isdigit)) {
      continue;
    }
    // Names that get this far differ only in their eight-digit serial, so on equal creation dates
    // the greater name is the one with the later serial.
    if (!newest.has_value() || image.creation_date > newest->creation_date ||
        (image.creation_date == newest->creation_date && image.name > newest->name)) {
      newest = image;
    }
  }
  return newest;
}

// x86_64 is tried first, so a type that lists both gets x86_64 whatever order EC2 lists them in.
// An empty list ends in the error too, with wording of its own.
absl::StatusOr<std::string> UbuntuArchitecture(const InstanceTypeInfo& type) {
  const std::vector<std::string>& supported = type.supported_architectures;
  for (const char* architecture : {"x86_64", "arm64"}) {
    if (std::find(supported.begin(), supported.end(), architecture) != supported.end()) {
      return std::string(architecture);
    }
  }
  return absl::FailedPreconditionError(absl::StrCat(
      "instance type ", type.instance_type, " runs no Ubuntu server image (it supports ",
      supported.empty() ? "no architecture EC2 names" : absl::StrJoin(supported, ", "),
      "); pick an x86_64 or arm64 type with --instance-type"));
}

std::string ResolvedImage::Describe() const {
  std::string text = absl::StrCat(image.image_id, " (",
                                  image.name.empty() ? "unnamed" : image.name,
                                  image.architecture.empty() ? "" : ", ",
                                  image.architecture, ")");
  // Resolve writes the release it fell back to into choice, so a default that was resolved by
  // release also ends in " for ubuntu:22.04". An image chosen by id gets no such ending.
  if (!choice.ubuntu_release.empty() || !choice.gpu_release.empty()) absl::StrAppend(&text, " for ", choice.ToString());
  return text;
}

// An empty std::function tests false and is replaced by the real time, so clock_ can be called
// without a check everywhere else.
ImageResolver::ImageResolver(std::function<absl::Time()> clock)
    : clock_(clock ? std::move(clock) : [] { return absl::Now(); }) {}

// Only a successful answer is stored; after any failure the next call asks EC2 again. The region
// is part of the key because a type offered in one region may be absent from another.
absl::StatusOr<std::string> ImageResolver::Architecture(EC2Client& ec2,
                                                       const std::string& instance_type) {
  const std::string key = absl::StrCat(ec2.region(), "/", instance_type);
  {
    // The block ends the lock before the EC2 call below. The returned string is copied while the
    // lock is still held, so a later write to the map cannot touch it.
    absl::MutexLock lock(&mu_);
    auto known = architectures_.find(key);
    if (known != architectures_.end()) return known->second;
  }
  absl::StatusOr<std::vector<InstanceTypeInfo>> types =
      ec2.DescribeInstanceTypes({instance_type});
  // Tested before the general failure below, because this code means that the region lacks the
  // type, which the user can mend with another --instance-type.
  if (!types.ok() && AWSErrorCode(types.status()) == "InvalidInstanceType") {
    return absl::FailedPreconditionError(absl::StrCat(
        "instance type ", instance_type, " is not offered in region ", ec2.region(),
        "; pick another with --instance-type (e.g. t3.micro, or t4g.micro for "
        "arm64)"));
  }
  if (!types.ok()) {
    return WithStep(types.status(),
                   absl::StrCat("looking up instance type ", instance_type));
  }
  // The entry is looked up by name, not taken as the first one, so an empty list or one without
  // this type ends as "not offered".
  auto type = std::find_if(types->begin(), types->end(), [&](const InstanceTypeInfo& t) {
    return t.instance_type == instance_type;
  });
  if (type == types->end()) {
    return absl::FailedPreconditionError(absl::StrCat(
        "instance type ", instance_type, " is not offered in region ", ec2.region(),
        "; pick another with --instance-type"));
  }
  absl::StatusOr<std::string> architecture = UbuntuArchitecture(*type);
  if (!architecture.ok()) return architecture.status();
  absl::MutexLock lock(&mu_);
  architectures_[key] = *architecture;
  return *architecture;
}

// Ids share images_ with the release lookups. Keys such as "us-west-2/ami-..." and
// "us-west-2/ubuntu:22.04/x86_64" cannot collide, as the part after the region starts differently.
// A remembered image comes back even when deprecated by now; Resolve tests for that.
absl::StatusOr<Image> ImageResolver::ByID(EC2Client& ec2, const std::string& image_id) {
  const std::string key = absl::StrCat(ec2.region(), "/", image_id);
  {
    absl::MutexLock lock(&mu_);
    auto known = images_.find(key);
    if (known != images_.end()) return known->second;
  }
  // Shared by the two ways EC2 can say no: an InvalidAMIID error, or a good answer that does not
  // hold the id.
  auto missing = [&] {
    return absl::FailedPreconditionError(absl::StrCat(
        "image ", image_id, " does not exist in region ", ec2.region(),
        " (image ids differ from region to region); ", kImageWayOut));
  };
  DescribeImagesRequest request;
  request.image_ids = {image_id};
  absl::StatusOr<std::vector<Image>> found = ec2.DescribeImages(request);
  if (!found.ok() && absl::StartsWith(AWSErrorCode(found.status()), "InvalidAMIID.")) {
    return missing();
  }
  if (!found.ok()) return WithStep(found.status(), absl::StrCat("looking up image ", image_id));
  auto image = std::find_if(found->begin(), found->end(),
                            [&](const Image& i) { return i.image_id == image_id; });
  if (image == found->end()) return missing();
  absl::MutexLock lock(&mu_);
  images_[key] = *image;
  return *image;
}

// The filters only shorten the listing; the picker decides. The key holds release and architecture
// because each pair has its own newest image, as in "us-west-2/ubuntu:24.04/arm64".
absl::StatusOr<Image> ImageResolver::ByRelease(EC2Client& ec2, const std::string& release,
                                               const std::string& architecture) {
  DescribeImagesRequest request;
  request.owners = {kCanonicalOwnerID};
  request.filters = {{"name", UbuntuServerNamePatterns(release, architecture)},
                     {"architecture", {architecture}},
                     {"state", {"available"}}};
  return Newest(
      ec2, absl::StrCat(ec2.region(), "/ubuntu:", release, "/", architecture), request,
      [&](const std::vector<Image>& found) {
        // The clock is read when the picker runs, after EC2 has answered. Capturing by reference
        // works because Newest calls the picker before it returns.
        return NewestUbuntuServerImage(found, release, architecture, clock_());
      },
      absl::StrCat("Canonical's Ubuntu ", release, " images"),
      absl::StrCat("Canonical publishes no current Ubuntu ", release, " server image for ",
                   architecture, " in region ", ec2.region(),
                   "; use a release it does, e.g. --image ubuntu:24.04"));
}

// The "gpu:" in the key keeps this image apart from the plain server image of the same release and
// architecture, which sits in the same map under "ubuntu:".
absl::StatusOr<Image> ImageResolver::ByGPURelease(EC2Client& ec2, const std::string& release,
                                                  const std::string& architecture) {
  DescribeImagesRequest request;
  request.owners = {kAmazonOwnerAlias};
  request.filters = {{"name", {GPUImageNamePattern(release, architecture)}},
                     {"architecture", {architecture}},
                     {"state", {"available"}}};
  return Newest(
      ec2, absl::StrCat(ec2.region(), "/gpu:", release, "/", architecture), request,
      [&](const std::vector<Image>& found) {
        return NewestGPUImage(found, release, architecture, clock_());
      },
      absl::StrCat("AWS's Deep Learning Base GPU images for Ubuntu ", release),
      absl::StrCat("AWS publishes no current Deep Learning Base GPU image for Ubuntu ",
                   release, " on ", architecture, " in region ", ec2.region(),
                   "; start the daemon with --image naming an image that has the GPU "
                   "driver"));
}

// A remembered image is used until it is deprecated or forgotten, even if a newer one has been
// published since, so later nodes keep getting the same image.
absl::StatusOr<Image> ImageResolver::Newest(
    EC2Client& ec2, const std::string& key, const DescribeImagesRequest& request,
    const std::function<std::optional<Image>(const std::vector<Image>&)>& pick,
    absl::string_view what, absl::string_view none) {
  {
    // clock_ runs with mu_ held here, and absl::Mutex is not reentrant, so a clock must not call
    // back into this resolver.
    absl::MutexLock lock(&mu_);
    auto known = images_.find(key);
    // A remembered image that has since been deprecated is looked up anew.
    if (known != images_.end() && !known->second.IsDeprecatedAt(clock_())) {
      return known->second;
    }
  }
  absl::StatusOr<std::vector<Image>> found = ec2.DescribeImages(request);
  if (!found.ok()) return WithStep(found.status(), absl::StrCat("looking up ", what));
  std::optional<Image> newest = pick(*found);
  // Finding nothing is not remembered, so an image published later is found by the next call.
  if (!newest.has_value()) return absl::FailedPreconditionError(none);
  absl::MutexLock lock(&mu_);
  images_[key] = *newest;
  return *newest;
}

// Works on a copy of the choice, so the result tells what a default turned into while the caller's
// choice stays as it was.
absl::StatusOr<ResolvedImage> ImageResolver::Resolve(EC2Client& ec2, const ImageChoice& choice,
                                                     const std::string& instance_type) {
  ResolvedImage resolved;
  resolved.choice = choice;
  if (choice.is_default()) {
    // The fixed image is an x86_64 one of us-west-2 only.
    bool fixed = ec2.region() == kFixedImageRegion;
    // The architecture is asked for only where the fixed id could apply. In us-west-2 an arm64
    // type such as t4g.micro clears fixed and gets the release instead; the second Architecture
    // call below is then answered from memory.
    if (fixed) {
      absl::StatusOr<std::string> architecture = Architecture(ec2, instance_type);
      if (!architecture.ok()) return architecture.status();
      fixed = *architecture == "x86_64";
    }
    if (fixed) {
      // From here on the fixed id is treated like one the user named, with the same deprecation
      // and state tests.
      resolved.choice.image_id = kFixedImageID;
    } else {
      resolved.choice.ubuntu_release = kDefaultUbuntuRelease;
    }
  }
  if (!resolved.choice.image_id.empty()) {
    absl::StatusOr<Image> image = ByID(ec2, resolved.choice.image_id);
    if (!image.ok()) return image.status();
    // Tested at each use, since ByID may have answered from memory with an image that was still
    // current when it was looked up.
    if (image->IsDeprecatedAt(clock_())) {
      return absl::FailedPreconditionError(absl::StrCat(
          "image ", image->image_id, " (", image->name, ") in region ", ec2.region(),
          " is deprecated since ", image->deprecation_time, "; ", kImageWayOut));
    }
    if (image->state != "available") {
      return absl::FailedPreconditionError(absl::StrCat(
          "image ", image->image_id, " in region ", ec2.region(), " is ",
          image->state.empty() ? "not available" : image->state,
          ", not available; ", kImageWayOut));
    }
    resolved.image = *std::move(image);
    return resolved;
  }
  absl::StatusOr<std::string> architecture = Architecture(ec2, instance_type);
  if (!architecture.ok()) return architecture.status();
  // With no id and no default left, at least one release is set here; the GPU release wins if both
  // are.
  absl::StatusOr<Image> image =
      resolved.choice.gpu_release.empty()
          ? ByRelease(ec2, resolved.choice.ubuntu_release, *architecture)
          : ByGPURelease(ec2, resolved.choice.gpu_release, *architecture);
  if (!image.ok()) return image.status();
  resolved.image = *std::move(image);
  return resolved;
}

// Compares the stored image, not the key, since one image can sit under its id and under a release
// as well. The added "/" keeps one region's name from matching a longer one that starts with it.
// Remembered architectures stay.
void ImageResolver::Forget(const std::string& region, const std::string& image_id) {
  absl::MutexLock lock(&mu_);
  for (auto it = images_.begin(); it != images_.end();) {
    if (absl::StartsWith(it->first, region + "/") && it->second.image_id == image_id) {
      it = images_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tavrin::aws
