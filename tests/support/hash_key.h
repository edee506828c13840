// Hashing under a key a test chooses, to show that an answer does not
// depend on the process's key (which is drawn at random per process).
//
// While a ScopedHashKey lives, every keyed hash in the process is taken
// under its key. Use it on the test's own thread with nothing else hashing,
// and build no table under one key to search it under another.
#pragma once

#include "platform/hash/keyed_hash.h"

namespace vesnar::testing {

class ScopedHashKey {
 public:
  explicit ScopedHashKey(platform::hash::SipKey key) noexcept : saved_(platform::hash::detail::key_slot()) {
    platform::hash::detail::key_slot() = key;
  }
  ~ScopedHashKey() { platform::hash::detail::key_slot() = saved_; }
  ScopedHashKey(const ScopedHashKey&) = delete;
  ScopedHashKey& operator=(const ScopedHashKey&) = delete;

 private:
  platform::hash::SipKey saved_;
};

}  // namespace vesnar::testing
