/*
 * Turns sixteen libsodium random bytes into UUID text.
 */
#include "base/uuid.hpp"

#include <sodium.h>

#include "base/fatal.hpp"
#include "base/text.hpp"

namespace tolvdl::base {

std::string random_uuid_v4() {
  // A repeated call returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) fatal("libsodium 初始化失败");
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // The high bits carry version 4 and, in byte 8, the variant: 0xAB here becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    append_hex(text, bytes[i]);
  }
  return text;
}

}  // namespace tolvdl::base
