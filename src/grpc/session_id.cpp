#include "grpc/session_id.h"

#include <sys/random.h>
#include <uuid/uuid.h>

namespace agent::grpc {

std::string NewSessionId() {
  uuid_t id;
  // The kernel's random bytes in one call. The library's own random UUIDs mix
  // in the process, parent, thread and user ids, six system calls each, and
  // every transfer call and every push takes one.
  if (getrandom(id, sizeof id, 0) == static_cast<ssize_t>(sizeof id)) {
    id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);  // version 4
    id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  } else {
    uuid_generate_random(id);
  }
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace agent::grpc
