// Reads a shared bucket's level for the pacing tests: the service never asks it, it only waits its turn.
#pragma once

#include <mutex>

#include "portal/bucket_model.h"

namespace btx::testing {

struct SharedBucketLevel {
  // The mirror's level drained to the bucket's clock now.
  static double now(SharedBucket& bucket) {
    std::lock_guard lock(bucket.mutex_);
    return bucket.bucket_.level(bucket.waits_.now());
  }
};

}  // namespace btx::testing
