/*
 * The constructor reads the calling thread's capabilities, clears two effective bits and writes
 * the result back; the destructor restores the saved effective words, and does so only if
 * something was cleared.
 */
#include "support/file_permissions.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

namespace {
bool Get(__user_cap_data_struct (&data)[2]) {
  // Version 3 describes 64 capabilities as two 32-bit words, hence the array of two; pid 0 means
  // the calling thread.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &hdr, data) == 0;
}
bool Set(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &hdr, data) == 0;
}
}  // namespace

PermissionsEnforced::PermissionsEnforced() {
  __user_cap_data_struct data[2]{};
  if (!Get(data)) throw std::runtime_error("capget failed");
  savedEffective_[0] = data[0].effective;
  savedEffective_[1] = data[1].effective;
  uint32_t drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  if ((data[0].effective & drop) == 0) return;  // not privileged: permissions already count
  // Only the effective set shrinks. The permitted set keeps both bits, which is what lets the
  // destructor raise them again.
  data[0].effective &= ~drop;
  if (!Set(data)) throw std::runtime_error("capset failed");
  changed_ = true;
}

PermissionsEnforced::~PermissionsEnforced() {
  if (!changed_) return;
  __user_cap_data_struct data[2]{};
  if (!Get(data)) return;
  data[0].effective = savedEffective_[0];
  data[1].effective = savedEffective_[1];
  Set(data);
}

}  // namespace testsupport
