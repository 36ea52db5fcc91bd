// Which machine image a node boots: an AMI id as given, or Canonical's
// newest Ubuntu server image of a release for the region and the instance
// type's architecture. Image ids differ between regions, so the default is
// the long-standing fixed id only where it exists (us-west-2) and
// "ubuntu:22.04" resolved in the region everywhere else.
#ifndef TAVRIN_AWS_IMAGES_H_
#define TAVRIN_AWS_IMAGES_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "src/aws/ec2_client.h"

namespace tavrin::aws {

inline constexpr char kCanonicalOwnerID[] = "099720109477";
inline constexpr char kFixedImageID[] = "ami-0828a1066dc750737";
inline constexpr char kFixedImageRegion[] = "us-west-2";
inline constexpr char kDefaultUbuntuRelease[] = "22.04";

// What --image asks for: an AMI id, an Ubuntu release, or (both empty) the
// default.
struct ImageChoice {
  std::string image_id;        // "ami-…"
  std::string ubuntu_release;  // "22.04"
  // AWS's Deep Learning Base GPU image (NVIDIA driver and CUDA) of this
  // Ubuntu release, which GPU jobs get unless --image says otherwise.
  std::string gpu_release;

  bool is_default() const {
    return image_id.empty() && ubuntu_release.empty() && gpu_release.empty();
  }
  // "ami-…", "ubuntu:22.04" or "the default image".
  std::string ToString() const;
};

// Reads --image: "" (the default), "ami-" and hex digits, or
// "ubuntu:YY.MM". INVALID_ARGUMENT for anything else, with examples.
absl::StatusOr<ImageChoice> ParseImageChoice(absl::string_view text);

// The name patterns (with "*") of Canonical's official server images of
// `release` for `architecture` ("x86_64" or "arm64").
std::vector<std::string> UbuntuServerNamePatterns(absl::string_view release,
                                                  absl::string_view architecture);

// Of `images`, the newest by creation date that is Canonical's, available,
// of `architecture`, not deprecated at `now`, and named as an official
// server image of `release`; nullopt when none is.
std::optional<Image> NewestUbuntuServerImage(const std::vector<Image>& images,
                                             absl::string_view release,
                                             absl::string_view architecture,
                                             absl::Time now);

// The owner alias of AWS's Deep Learning AMIs, and the Ubuntu release whose
// Deep Learning Base GPU image GPU jobs get.
inline constexpr char kAmazonOwnerAlias[] = "amazon";
inline constexpr char kGPUImageRelease[] = "22.04";

// The name pattern (with "*") of AWS's Deep Learning Base GPU images of
// `release` for `architecture`: "Deep Learning Base OSS Nvidia Driver GPU
// AMI (Ubuntu 22.04) *" (x86_64), with "ARM64 " after "Deep Learning " for
// arm64.
std::string GPUImageNamePattern(absl::string_view release, absl::string_view architecture);

// Of `images`, the newest available one of `architecture`, owned by Amazon
// (alias "amazon"), not deprecated at `now`, whose name is the pattern's
// with a date serial; nullopt when none is.
std::optional<Image> NewestGPUImage(const std::vector<Image>& images, absl::string_view release,
                                    absl::string_view architecture, absl::Time now);

// The architecture of the Ubuntu image an instance type boots: "x86_64"
// when it supports that, else "arm64" (Graviton). FAILED_PRECONDITION for a
// type that supports neither (e.g. Mac instances).
absl::StatusOr<std::string> UbuntuArchitecture(const InstanceTypeInfo& type);

// The image a job gets: the image as EC2 describes it and how it was asked
// for.
struct ResolvedImage {
  Image image;
  ImageChoice choice;

  // "ami-… (ubuntu/images/…, x86_64)" with ", for ubuntu:22.04" when it was
  // resolved from a release.
  std::string Describe() const;
};

// Resolves image choices, remembering the answers per region for the life of
// the daemon (an image's deprecation is judged anew at each use). Safe to
// use from several jobs at once; two jobs that miss the same entry both
// ask EC2 (read-only calls), and no lock is held while they do.
class ImageResolver {
 public:
  explicit ImageResolver(std::function<absl::Time()> clock = {});

  // The image for `choice` and `instance_type` in ec2's region. Errors
  // (FAILED_PRECONDITION, each naming the way out): an AMI id the region
  // does not have (InvalidAMIID.NotFound/.Malformed), one that is
  // deprecated or not available, no current Canonical image for a release
  // and architecture, an instance type the region does not offer (for
  // choices that need its architecture); refusals (missing permissions) as
  // EC2 gave them, with the permission named; UNAVAILABLE when EC2 cannot be
  // reached.
  absl::StatusOr<ResolvedImage> Resolve(EC2Client& ec2, const ImageChoice& choice,
                                        const std::string& instance_type)
      ABSL_LOCKS_EXCLUDED(mu_);

  // The Ubuntu architecture of `instance_type` in ec2's region (see
  // UbuntuArchitecture), from DescribeInstanceTypes, remembered. Errors as
  // Resolve's.
  absl::StatusOr<std::string> Architecture(EC2Client& ec2,
                                           const std::string& instance_type)
      ABSL_LOCKS_EXCLUDED(mu_);

  // Forgets a remembered image (EC2 no longer knows it).
  void Forget(const std::string& region, const std::string& image_id)
      ABSL_LOCKS_EXCLUDED(mu_);

 private:
  absl::StatusOr<Image> ByID(EC2Client& ec2, const std::string& image_id)
      ABSL_LOCKS_EXCLUDED(mu_);
  absl::StatusOr<Image> ByRelease(EC2Client& ec2, const std::string& release,
                                  const std::string& architecture)
      ABSL_LOCKS_EXCLUDED(mu_);
  absl::StatusOr<Image> ByGPURelease(EC2Client& ec2, const std::string& release,
                                     const std::string& architecture)
      ABSL_LOCKS_EXCLUDED(mu_);
  // The image remembered under `key` while it is not deprecated, else the
  // one `pick` chooses of what `request` finds (remembered); `what` names
  // the images in messages, `none` is the error when pick finds none.
  absl::StatusOr<Image> Newest(
      EC2Client& ec2, const std::string& key, const DescribeImagesRequest& request,
      const std::function<std::optional<Image>(const std::vector<Image>&)>& pick,
      absl::string_view what, absl::string_view none) ABSL_LOCKS_EXCLUDED(mu_);

  std::function<absl::Time()> clock_;
  absl::Mutex mu_;
  // "region/type" -> architecture.
  std::map<std::string, std::string> architectures_ ABSL_GUARDED_BY(mu_);
  // "region/ami-…" or "region/ubuntu:22.04/x86_64" -> image.
  std::map<std::string, Image> images_ ABSL_GUARDED_BY(mu_);
};

// The error text's way out for an image that cannot be used.
inline constexpr char kImageWayOut[] =
    "start the daemon with --image ubuntu:24.04 (or ubuntu:22.04) to use "
    "Canonical's current Ubuntu image of the region";

}  // namespace tavrin::aws

#endif  // TAVRIN_AWS_IMAGES_H_
